// Disk events on a removable test disk: the event attributes, polling only
// once an interval is set, one uevent per media change until an opener
// clears it, and blocking.
#include <zelvo/block_dev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "../lib/kobject_test_util.h"
#include "blk_test_disk.h"

namespace zelvo {

extern device_attribute dev_attr_events, dev_attr_events_async, dev_attr_events_poll_msecs;

namespace {

using blk_test::ram_disk;

template <typename Body> void in_thread(Body body) {
  blk_test::workers_up();
  KASSERT(ktest::run_in_thread(body, 1000000, ktest::tick_once));
}

const char* show(ram_disk* rd, device_attribute* attr) {
  static char buf[PAGE_SIZE];
  long n = attr->show(disk_to_dev(rd->disk), attr, buf);
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

long store(ram_disk* rd, const char* text) {
  return dev_attr_events_poll_msecs.store(disk_to_dev(rd->disk), &dev_attr_events_poll_msecs, text, strlen(text));
}

// The media-change uevents the listener got since it was last drained.
int media_change_uevents(kobject_test::uevent_listener* l) {
  static char text[4096];
  int n = 0, len;
  while ((len = l->next(text, sizeof(text))) >= 0)
    if (len > 0 && !strncmp(text, "change@", 7) && kobject_test::has_var(text, len, "DISK_MEDIA_CHANGE=1")) n++;
  return n;
}

KTEST(disk_events, attributes_show_events_and_refuse_bad_intervals) {
  in_thread([] {
    ram_disk rd(64, "ev0");
    rd.make_removable(8, 64);
    add_disk(rd.disk);
    (void)KEXPECT_STREQ(show(&rd, &dev_attr_events), "media_change eject_request\n");
    (void)KEXPECT_STREQ(show(&rd, &dev_attr_events_async), "");
    (void)KEXPECT_STREQ(show(&rd, &dev_attr_events_poll_msecs), "-1\n");
    static const struct {
      const char* text;
      long result;
      const char* reads;
    } cases[] = {
        {"-2", -EINVAL, "-1\n"}, {"x", -EINVAL, "-1\n"}, {"", -EINVAL, "-1\n"},
        {"2000", 4, "2000\n"},   {"-1", 2, "-1\n"},
    };
    for (const auto& c : cases) {
      KEXPECT_EQ(store(&rd, c.text), c.result);
      (void)KEXPECT_STREQ(show(&rd, &dev_attr_events_poll_msecs), c.reads);
    }
    del_gendisk(rd.disk);
  });
}

KTEST(disk_events, polling_starts_with_an_interval_and_reports_a_change_once) {
  in_thread([] {
    kobject_test::uevent_listener listener;
    ram_disk rd(64, "ev1");
    rd.make_removable(8, 80);
    add_disk(rd.disk);
    schedule_timeout_uninterruptible(5);
    // The default interval is 0: one check when the disk appeared, no more.
    KEXPECT_EQ(rd.event_checks, 1u);
    schedule_timeout_uninterruptible(100);
    KEXPECT_EQ(rd.event_checks, 1u);
    media_change_uevents(&listener);

    KEXPECT_EQ(store(&rd, "20"), 2);
    schedule_timeout_uninterruptible(105);
    KEXPECT(rd.event_checks >= 5u && rd.event_checks <= 8u);
    rd.media_events = DISK_EVENT_MEDIA_CHANGE;  // the drive keeps saying so
    schedule_timeout_uninterruptible(100);
    KEXPECT_EQ(media_change_uevents(&listener), 1);
    // An opener collects it; then the drive has nothing to say.
    KEXPECT_EQ(check_disk_change(&rd.bdev), 1);
    KEXPECT_EQ(rd.media_events, 0u);
    KEXPECT_EQ(check_disk_change(&rd.bdev), 0);
    // Blocked, the disk is not polled.
    disk_block_events(rd.disk);
    u32 before = rd.event_checks;
    schedule_timeout_uninterruptible(100);
    KEXPECT_EQ(rd.event_checks, before);
    disk_unblock_events(rd.disk);
    schedule_timeout_uninterruptible(50);
    KEXPECT(rd.event_checks > before);
    rd.media_events = DISK_EVENT_MEDIA_CHANGE;
    schedule_timeout_uninterruptible(50);
    KEXPECT_EQ(media_change_uevents(&listener), 1);
    del_gendisk(rd.disk);
  });
}

}  // namespace
}  // namespace zelvo
