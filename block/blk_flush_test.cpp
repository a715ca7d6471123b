// Flush sequencing on a test disk with a volatile write cache: the steps a
// request becomes for each kind of device, what survives a crash, flush
// errors, and concurrent flushes sharing one flush command.
#include <zelvo/block_dev.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "blk_test_disk.h"

namespace zelvo {
namespace {

using blk_test::bio_result;
using blk_test::ram_disk;

// Waits, a jiffy at a time, until every result has its completion.
bool wait_all(bio_result* res, int n) {
  for (int t = 0; t < 10000; ++t) {
    int done = 0;
    for (int i = 0; i < n; ++i) done += res[i].calls;
    if (done == n) return true;
    schedule_timeout_uninterruptible(1);
  }
  return false;
}

// A one-page write of fill at sector, submitted with extra flags and
// waited for; the bio's error.
int write_page(ram_disk* rd, u64 sector, u8 fill, u32 extra) {
  page* pg = alloc_page(GFP_KERNEL);
  memset(page_address(pg), fill, PAGE_SIZE);
  bio_result res;
  submit_bio(WRITE | extra, blk_test::page_bio(rd, sector, pg, &res));
  bool done = wait_all(&res, 1);
  __free_page(pg);
  return done ? res.error : -ETIMEDOUT;
}

// What the disk served, as text: F a cache flush, W a write, w a write
// with forced unit access.
const char* served_steps(ram_disk* rd, u32 from) {
  static char text[ram_disk::MAX_SERVED + 1];
  u32 n = 0;
  for (u32 i = from; i < rd->nr_served && i < ram_disk::MAX_SERVED; ++i) {
    const auto& s = rd->served[i];
    text[n++] = !s.bytes ? 'F' : (s.flags & IOF_FUA) ? 'w' : 'W';
  }
  text[n] = 0;
  return text;
}

template <typename Body> void in_thread(Body body) {
  blk_test::workers_up();
  KASSERT(ktest::run_in_thread(body, 1000000, ktest::tick_once));
}

KTEST(blk_flush, requests_become_the_steps_the_device_needs) {
  in_thread([] {
    static const struct {
      bool fua_device;
      u32 request;
      const char* steps;
    } cases[] = {
        {false, WRITE_SYNC | IOF_FLUSH, "FW"},            // no post-flush unless asked
        {false, WRITE_SYNC | IOF_FUA, "WF"},              // forced unit access by a flush
        {false, WRITE_SYNC | IOF_FLUSH | IOF_FUA, "FWF"},
        {true, WRITE_SYNC | IOF_FLUSH | IOF_FUA, "Fw"},   // the device does FUA itself
        {true, WRITE_SYNC | IOF_FUA, "w"},                // data only: straight to the driver
    };
    for (const auto& c : cases) {
      ram_disk rd(64, "fl0");
      rd.enable_write_cache(c.fua_device);
      KEXPECT_EQ(write_page(&rd, 8, 0x5a, c.request & ~WRITE), 0);
      (void)KEXPECT_STREQ(served_steps(&rd, 0), c.steps);
      KEXPECT_EQ(rd.media[8 * SECTOR_SIZE], (c.request & IOF_FUA) ? 0x5a : 0);
    }
  });
}

KTEST(blk_flush, what_was_flushed_or_forced_survives_a_crash) {
  in_thread([] {
    ram_disk rd(64, "fl1");
    rd.enable_write_cache(false);
    KEXPECT_EQ(write_page(&rd, 0, 0x11, 0), 0);
    KEXPECT_EQ(write_page(&rd, 8, 0x22, WRITE_SYNC | IOF_FUA), 0);
    KEXPECT_EQ(write_page(&rd, 16, 0x33, 0), 0);
    KEXPECT_EQ(blkdev_issue_flush(&rd.bdev), 0);
    KEXPECT_EQ(write_page(&rd, 24, 0x44, 0), 0);
    rd.crash();
    static const struct {
      u64 sector;
      u8 survives;
    } after[] = {{0, 0x11}, {8, 0x22}, {16, 0x33}, {24, 0}};
    for (const auto& a : after) KEXPECT_EQ(rd.data[a.sector * SECTOR_SIZE], a.survives);
  });
}

KTEST(blk_flush, failed_preflush_ends_the_request_without_its_data) {
  in_thread([] {
    ram_disk rd(64, "fl2");
    rd.enable_write_cache(false);
    rd.fail_flush = -EIO;
    KEXPECT_EQ(write_page(&rd, 8, 0x77, WRITE_SYNC | IOF_FLUSH), -EIO);
    (void)KEXPECT_STREQ(served_steps(&rd, 0), "F");
    KEXPECT_EQ(rd.data[8 * SECTOR_SIZE], 0);
    KEXPECT_EQ(blkdev_issue_flush(&rd.bdev), -EIO);
  });
}

KTEST(blk_flush, device_without_cache_ends_empty_flush_at_once) {
  in_thread([] {
    ram_disk rd(64, "fl3");
    KEXPECT_EQ(blkdev_issue_flush(&rd.bdev), 0);
    KEXPECT_EQ(rd.nr_served, 0u);
    KEXPECT_EQ(write_page(&rd, 0, 0x66, WRITE_SYNC | IOF_FLUSH | IOF_FUA), 0);
    (void)KEXPECT_STREQ(served_steps(&rd, 0), "W");
  });
}

// Flushes arriving while one is in flight wait for it and then share one.
KTEST(blk_flush, concurrent_flushes_share_one_flush_command) {
  in_thread([] {
    ram_disk rd(64, "fl4");
    rd.enable_write_cache(false);
    rd.set_timing(2, 0, 0);
    constexpr int NR = 4;
    bio_result res[NR];
    for (auto& r : res) {
      bio* b = bio_alloc(GFP_KERNEL, 0);
      b->bi_bdev = &rd.bdev;
      b->bi_end_io = blk_test::record_end_io;
      b->bi_private = &r;
      submit_bio(WRITE_FLUSH, b);
    }
    KEXPECT(wait_all(res, NR));
    for (auto& r : res) KEXPECT_EQ(r.error, 0);
    (void)KEXPECT_STREQ(served_steps(&rd, 0), "FF");
  });
}

}  // namespace
}  // namespace zelvo
