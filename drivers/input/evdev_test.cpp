// Event devices as their files see them: node names, reads of complete
// packets, the overflow marker, the ioctls with their sizes and limits,
// grabs, clocks, keycodes, injection, and unplugging under a waiting read.
#include <asm/uaccess.h>
#include <zelvo/input.h>
#include <zelvo/input_ff.h>
#include <zelvo/input_mt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/poll.h>
#include <zelvo/timekeeping.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_tasks.h"
#include "evdev.h"
#include "ktest_input.h"

namespace zelvo {

using ktest_input::node_file;
using ktest_input::test_device;
using ktest_input::KEY_A;
using ktest_input::KEY_B;

namespace {


constexpr u32 ioc(u32 dir, u32 nr, u32 size) { return (dir << 29) | (size << 16) | ('E' << 8) | nr; }
constexpr u32 RD = 2, WR = 4;

// The event handler registered for one test and gone after it.
struct evdev_up {
  evdev_up() {
    ktest_input::input_up();
    KASSERT_EQ(evdev_init(), 0);
  }
  ~evdev_up() { evdev_exit(); }
};

// A keyboard-like device with its event node; the minor of the node.
int event_minor(input_dev* dev) { return ktest_input::node_minor(dev, "evdev", 64, "event"); }

input_handle* evdev_handle(input_dev* dev) { return ktest_input::handle_of(dev, "evdev"); }

// The records read at once as "type code value;" texts.
const char* read_text(node_file& f, int* result = nullptr) {
  static char text[1024];
  event_record recs[64];
  ssize_t n = f.read(recs, sizeof recs);
  if (result) *result = static_cast<int>(n);
  int len = 0;
  text[0] = 0;
  for (ssize_t i = 0; n > 0 && i < n / 16; ++i)
    len += scnprintf(text + len, sizeof text - static_cast<size_t>(len), "%u %u %d;", recs[i].type, recs[i].code,
                     recs[i].value);
  return text;
}

event_value val(u32 type, u32 code, int value) { return {static_cast<u16>(type), static_cast<u16>(code), value}; }

}  // namespace

KTEST(evdev, nodes_are_named_after_their_minor) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, KEY_A);
    KASSERT_EQ(d.add(), 0);
    input_handle* h = evdev_handle(d.dev);
    KASSERT(h);
    int minor = event_minor(d.dev);
    KEXPECT(minor >= 64 && minor < 96);
    // A full legacy range sends the next node to the dynamic minors.
    int taken[32];
    u32 ntaken = 0;
    for (;;) {
      int m = input_get_new_minor(64, 32, false);
      if (m < 0) break;
      taken[ntaken++] = m;
    }
    test_device d2;
    input_set_capability(d2.dev, EV_KEY, KEY_A);
    KASSERT_EQ(d2.add(), 0);
    input_handle* h2 = evdev_handle(d2.dev);
    KASSERT(h2);
    char want[16];
    int dyn = event_minor(d2.dev);
    KEXPECT(dyn >= 256);
    snprintf(want, sizeof want, "event%d", dyn);
    KEXPECT_STREQ(h2->name, want);
    snprintf(want, sizeof want, "event%d", minor - 64);
    KEXPECT_STREQ(h->name, want);
    // The node's place under /dev comes from the class: input/eventN.
    device* node = device_find_child(&d.dev->dev, const_cast<char*>(h->name), [](device* dev, void* name) {
      return strcmp(dev_name(dev), static_cast<const char*>(name)) == 0 ? 1 : 0;
    });
    KASSERT(node);
    u16 mode = 0;
    const char* tmp = nullptr;
    const char* nodename = device_get_devnode(node, &mode, &tmp);
    snprintf(want, sizeof want, "input/event%d", minor - 64);
    KEXPECT_STREQ(nodename, want);
    KEXPECT_EQ(node->devt, MKDEV(INPUT_MAJOR, static_cast<u32>(minor)));
    kfree(tmp);
    put_device(node);
    for (u32 i = 0; i < ntaken; ++i) input_free_minor(static_cast<u32>(taken[i]));
  });
}

KTEST(evdev, reads_return_complete_packets_only) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_REL, REL_X);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    u8 small[8];
    KEXPECT_EQ(f.read(small, 8), -EINVAL);
    f.nonblocking(true);
    KEXPECT_EQ(f.read(small, 0), -EAGAIN);
    KEXPECT_EQ(f.poll(), POLLOUT | POLLWRNORM);
    // Values without their sync report stay invisible.
    event_value rel = val(EV_REL, REL_X, 5);
    ktest_input::deliver(evdev_handle(d.dev), &rel, 1);
    KEXPECT_EQ(f.read(small, 0), -EAGAIN);
    KEXPECT_EQ(f.poll() & POLLIN, 0u);
    event_value sync = val(EV_SYN, SYN_REPORT, 1);
    ktest_input::deliver(evdev_handle(d.dev), &sync, 1);
    KEXPECT_EQ(f.poll(), POLLOUT | POLLWRNORM | POLLIN | POLLRDNORM);
    KEXPECT_EQ(f.read(small, 0), 0);
    // A buffer for one and a half records takes one.
    event_record recs[2];
    KEXPECT_EQ(f.read(recs, 24), 16);
    KEXPECT_EQ(recs[0].type, EV_REL);
    KEXPECT_EQ(recs[0].value, 5);
    KEXPECT_STREQ(read_text(f), "0 0 1;");
    int n = 0;
    read_text(f, &n);
    KEXPECT_EQ(n, -EAGAIN);
  });
}

KTEST(evdev, a_full_ring_keeps_a_drop_marker_and_the_newest_records) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_REL, REL_X);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    input_handle* h = evdev_handle(d.dev);
    // One axis: 9 values per packet, room for eight packets rounds up to a
    // ring of 128 records; 63 packets of two fill 126.
    for (int i = 1; i <= 63; ++i) {
      event_value pkt[] = {val(EV_REL, REL_X, i), val(EV_SYN, SYN_REPORT, 1)};
      ktest_input::deliver(h, pkt, 2);
    }
    event_value burst[] = {val(EV_REL, REL_X, 100), val(EV_REL, REL_X, 101)};
    ktest_input::deliver(h, burst, 2);
    // Overflowed: nothing at all can be read until the next sync report.
    int n = 0;
    read_text(f, &n);
    KEXPECT_EQ(n, -EAGAIN);
    event_value sync = val(EV_SYN, SYN_REPORT, 1);
    ktest_input::deliver(h, &sync, 1);
    KEXPECT_STREQ(read_text(f), "0 3 0;2 0 101;0 0 1;");
  });
}

KTEST(evdev, bitmap_and_text_queries_copy_what_fits) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    d.dev->phys = "usb-test/input0";
    input_set_capability(d.dev, EV_KEY, 36);
    input_set_capability(d.dev, EV_KEY, 0x2fe);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    u8 buf[600];
    struct query_case {
      u32 cmd;
      int want;
    };
    static const query_case cases[] = {
        {ioc(RD, 0x06, 5), 5},                   // name cut, without its terminator
        {ioc(RD, 0x06, 100), 12},                // "test device" and the terminator
        {ioc(RD, 0x07, 100), 16},                // phys
        {ioc(RD, 0x08, 100), -ENOENT},           // no unique id
        {ioc(RD, 0x20, 100), 4},                 // the type bitmap
        {ioc(RD, 0x21, 512), 96},                // keys: 24 words
        {ioc(RD, 0x21, 10), 10},
        {ioc(RD, 0x22, 100), 4},                 // relative
        {ioc(RD, 0x35, 100), 16},                // force feedback: 128 bits
        {ioc(RD, 0x26, 100), -EINVAL},           // type 6 has no bitmap
        {ioc(RD, 0x18, 100), 96},                // pressed keys
        {ioc(RD, 0x19, 100), 4},
        {ioc(RD, 0x09, 2), 2},                   // properties, cut
        {ioc(RD, 0x40, 24), -EINVAL},            // no axis table
        {0x40044501, 0},                         // version
    };
    for (const query_case& c : cases) KEXPECT_EQ(f.ioctl_on(c.cmd, buf), c.want);
    // Old programs passed the highest key where the size belongs.
    for (int i = 0; i < 10001; ++i) ktest::tick_once();  // past any earlier warning's quiet time
    memset(buf, 0xee, sizeof buf);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x21, 511), buf), 64);
    KEXPECT(strstr(ktest::log_since(mark),
                   "evdev: (EVIOCGBIT): Suspicious buffer size 511, limiting output to 64 bytes.") != nullptr);
    KEXPECT_EQ(buf[64], 0xee);
    KEXPECT_EQ(buf[4], 0x10);  // key 36 of the table below
    mark = ktest::log_mark();
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x21, 511), buf), 64);
    KEXPECT(strstr(ktest::log_since(mark), "Suspicious") == nullptr);  // at most once per 10 s
    u32 version = 0;
    f.ioctl_on(0x40044501, &version);
    KEXPECT_EQ(version, 0x10001u);
  });
}

KTEST(evdev, junk_requests_fail_without_touching_the_device) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, KEY_A);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    u8 buf[128] = {};
    struct junk_case {
      u32 cmd;
      int want;
    };
    static const junk_case cases[] = {
        {0, -EINVAL},
        {0x00004501, -EINVAL},          // no direction
        {0x40044599, -EINVAL},          // an unknown number
        {0x40044620, -EINVAL},          // another group
        {0xc0084502, -EINVAL},          // both directions
        {0x20004590, -EINVAL},          // grab without a direction
        {0x40104501, -EINVAL},          // version with the wrong size
        {0x40084503, -ENOSYS},          // repeat on a device without it
        {0x80084503, -ENOSYS},
        {0x80044581, -ENOSYS},          // erase without force feedback
        {ioc(WR, 0x80, 44), -ENOSYS},   // upload without force feedback
        {0x40044584, 0},                // no effects
        {ioc(RD, 0x0a, 100), -EINVAL},  // multi-touch values without slots
        {ioc(WR, 0xc0, 24), -EINVAL},   // axis write without a table
    };
    memset(buf, 0xee, sizeof buf);
    buf[0] = buf[1] = 0xff;  // effect id -1 for the upload
    for (const junk_case& c : cases) KEXPECT_EQ(f.ioctl_on(c.cmd, buf), c.want);
    s32 clock = 7;
    KEXPECT_EQ(f.ioctl_on(0x800445a0, &clock), -EINVAL);
    // Kernel memory named by a user caller.
    set_fs(USER_DS);
    KEXPECT_EQ(f.ioctl_on(0x40044501, buf), -EFAULT);
    KEXPECT_EQ(f.ioctl_on(0x40084502, buf), -EFAULT);
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x21, 96), buf), -EFAULT);
    set_fs(KERNEL_DS);
  });
}

KTEST(evdev, axis_parameters_read_and_write_but_not_the_slot_count) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_ABS, ABS_X);
    input_set_abs_params(d.dev, ABS_X, -10, 10, 1, 2);
    KASSERT_EQ(input_mt_init_slots(d.dev, 2, 0), 0);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    axis_info a = {};
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x40 + ABS_X, 24), &a), 0);
    KEXPECT_EQ(a.minimum, -10);
    KEXPECT_EQ(a.maximum, 10);
    KEXPECT_EQ(a.flat, 2);
    axis_info w = {5, 0, 100, 4, 3, 7};
    KEXPECT_EQ(f.ioctl_on(ioc(WR, 0xc0 + ABS_MT_SLOT, 24), &w), -EINVAL);
    KEXPECT_EQ(d.dev->absinfo[ABS_MT_SLOT].maximum, 1);
    // An old 20-byte record: the resolution becomes 0.
    d.dev->absinfo[ABS_X].resolution = 9;
    KEXPECT_EQ(f.ioctl_on(ioc(WR, 0xc0 + ABS_X, 20), &w), 0);
    KEXPECT_EQ(d.dev->absinfo[ABS_X].maximum, 100);
    KEXPECT_EQ(d.dev->absinfo[ABS_X].resolution, 0);

    // Multi-touch values: the code word in, one value per slot out.
    input_mt_slot(d.dev, 1);
    input_event(d.dev, EV_ABS, ABS_MT_TRACKING_ID, 7);
    input_sync(d.dev);
    s32 mt[4] = {static_cast<s32>(ABS_MT_TRACKING_ID), 99, 99, 99};
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x0a, 16), mt), 0);
    KEXPECT_EQ(mt[1], -1);
    KEXPECT_EQ(mt[2], 7);
    KEXPECT_EQ(mt[3], 99);  // only as many values as slots
    mt[0] = static_cast<s32>(ABS_MT_TRACKING_ID);
    mt[1] = 99;
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x0a, 8), mt), 0);  // room for one value
    KEXPECT_EQ(mt[1], -1);
    KEXPECT_EQ(mt[2], 7);
    // A buffer too small for the code word takes nothing.
    mt[1] = 99;
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x0a, 2), mt), -EINVAL);
    KEXPECT_EQ(mt[1], 99);
    mt[0] = ABS_MT_SLOT;
    KEXPECT_EQ(f.ioctl_on(ioc(RD, 0x0a, 16), mt), -EINVAL);
  });
}

KTEST(evdev, one_reader_grabs_and_only_it_may_release) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, KEY_A);
    KASSERT_EQ(d.add(), 0);
    u32 minor = static_cast<u32>(event_minor(d.dev));
    node_file a(minor, O_RDWR | O_NONBLOCK), b(minor, O_RDWR | O_NONBLOCK);
    KASSERT_EQ(a.err, 0);
    KASSERT_EQ(b.err, 0);
    KEXPECT_EQ(a.ioctl(0x80044590, 1), 0);
    KEXPECT_EQ(b.ioctl(0x80044590, 1), -EBUSY);
    KEXPECT_EQ(b.ioctl(0x80044590, 0), -EINVAL);
    d.ev(EV_KEY, KEY_A, 1);
    d.sync();
    KEXPECT_STREQ(read_text(a), "1 704 1;0 0 0;");
    int n = 0;
    read_text(b, &n);
    KEXPECT_EQ(n, -EAGAIN);
    // Closing the holder releases it.
    a.close();
    d.ev(EV_KEY, KEY_A, 0);
    d.sync();
    KEXPECT_STREQ(read_text(b), "1 704 0;0 0 0;");
    KEXPECT_EQ(b.ioctl(0x80044590, 1), 0);
    KEXPECT_EQ(b.ioctl(0x80044590, 0), 0);
  });
}

KTEST(evdev, records_carry_the_clock_the_reader_chose) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, KEY_A);
    KASSERT_EQ(d.add(), 0);
    u32 minor = static_cast<u32>(event_minor(d.dev));
    node_file real(minor, O_RDWR | O_NONBLOCK), mono(minor, O_RDWR | O_NONBLOCK);
    s32 clk = 2;
    KEXPECT_EQ(mono.ioctl_on(0x800445a0, &clk), -EINVAL);
    clk = 1;
    KEXPECT_EQ(mono.ioctl_on(0x800445a0, &clk), 0);
    ktime_t mono_before = ktime_get(), real_before = ktime_get_real();
    d.ev(EV_KEY, KEY_A, 1);
    d.sync();
    ktime_t mono_after = ktime_get(), real_after = ktime_get_real();
    auto within = [](const event_record& r, ktime_t lo, ktime_t hi) {
      s64 t = static_cast<s64>(r.sec) * 1000000 + r.usec;
      return t >= static_cast<s64>(lo.sec) * 1000000 + lo.nsec / 1000 &&
             t <= static_cast<s64>(hi.sec) * 1000000 + hi.nsec / 1000;
    };
    event_record rm[2], rr[2];
    KASSERT_EQ(mono.read(rm, sizeof rm), 32);
    KASSERT_EQ(real.read(rr, sizeof rr), 32);
    KEXPECT(within(rm[0], mono_before, mono_after));
    KEXPECT(within(rm[1], mono_before, mono_after));
    KEXPECT(within(rr[0], real_before, real_after));
    // One stamp for the whole packet.
    KEXPECT_EQ(rr[0].usec, rr[1].usec);
  });
}

KTEST(evdev, keycodes_through_the_old_and_the_new_requests) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    u16 table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    d.dev->keycode = table;
    d.dev->keycodemax = 8;
    d.dev->keycodesize = 2;
    for (u32 k = 1; k <= 8; ++k) input_set_capability(d.dev, EV_KEY, k);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    u32 pair[2] = {3, 0};
    KEXPECT_EQ(f.ioctl_on(0x40084504, pair), 0);
    KEXPECT_EQ(pair[1], 4u);
    pair[1] = 200;
    KEXPECT_EQ(f.ioctl_on(0x80084504, pair), 0);
    KEXPECT_EQ(table[3], 200);
    pair[0] = 8;
    KEXPECT_EQ(f.ioctl_on(0x40084504, pair), -EINVAL);  // past the table
    keymap_entry ke = {};
    ke.flags = INPUT_KEYMAP_BY_INDEX;
    ke.index = 5;
    KEXPECT_EQ(f.ioctl_on(0x40284504, &ke), 0);
    KEXPECT_EQ(ke.keycode, 6u);
    KEXPECT_EQ(ke.len, 4);
    ke.len = 33;  // longer than the scancode bytes
    KEXPECT_EQ(f.ioctl_on(0x80284504, &ke), -EINVAL);
    KEXPECT_EQ(f.ioctl_on(0x40284504, &ke), -EINVAL);
    ke.len = 1;
    ke.flags = 0;
    ke.scancode[0] = 6;
    ke.keycode = KEY_MAX + 1;
    KEXPECT_EQ(f.ioctl_on(0x80284504, &ke), -EINVAL);
    ke.keycode = 0x2ff;
    KEXPECT_EQ(f.ioctl_on(0x80284504, &ke), 0);
    KEXPECT_EQ(table[6], 0x2ff);
  });
}

KTEST(evdev, writes_inject_whole_records) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_LED, LED_CAPSL);
    input_set(d.dev->evbit, EV_REP);
    KASSERT_EQ(d.add(), 0);
    node_file f(static_cast<u32>(event_minor(d.dev)));
    KASSERT_EQ(f.err, 0);
    event_record recs[3] = {{0, 0, static_cast<u16>(EV_LED), static_cast<u16>(LED_CAPSL), 1},
                            {0, 0, static_cast<u16>(EV_SYN), 0, 0},
                            {}};
    KEXPECT_EQ(f.write(recs, 8), -EINVAL);
    KEXPECT_EQ(f.write(recs, 0), 0);
    KEXPECT_EQ(f.write(recs, 40), 32);  // whole records only
    KEXPECT(input_test(d.dev->led, LED_CAPSL));
    KEXPECT_EQ(d.sent[d.nsent - 1].type, EV_LED);
    // Repeat parameters go through the device as events.
    s32 rep[2] = {400, 40};
    KEXPECT_EQ(f.ioctl_on(0x80084503, rep), 0);
    KEXPECT_EQ(d.dev->rep[REP_DELAY], 400);
    KEXPECT_EQ(d.dev->rep[REP_PERIOD], 40);
    rep[0] = rep[1] = 0;
    KEXPECT_EQ(f.ioctl_on(0x40084503, rep), 0);
    KEXPECT_EQ(rep[1], 40);
    // Kernel memory named by a user caller: nothing is injected.
    recs[0].value = 0;
    set_fs(USER_DS);
    KEXPECT_EQ(f.write(recs, 32), -EFAULT);
    set_fs(KERNEL_DS);
    KEXPECT(input_test(d.dev->led, LED_CAPSL));
  });
}

KTEST(evdev, unplugging_wakes_a_waiting_reader_and_ends_every_call) {
  evdev_up up;
  test_device d;
  input_set_capability(d.dev, EV_KEY, KEY_A);
  KASSERT_EQ(d.add(), 0);
  node_file f(static_cast<u32>(event_minor(d.dev)));
  KASSERT_EQ(f.err, 0);
  ssize_t got = 1;
  int rounds = 0;
  bool done = ktest::run_in_thread(
      [&] {
        event_record r;
        got = f.read(&r, sizeof r);
      },
      1000, [&] {
        if (++rounds == 5) d.remove();
      });
  KEXPECT(done);
  KEXPECT_EQ(got, -ENODEV);
  KEXPECT(rounds >= 5);
  event_record r = {};
  KEXPECT_EQ(f.read(&r, sizeof r), -ENODEV);
  KEXPECT_EQ(f.write(&r, sizeof r), -ENODEV);
  KEXPECT_EQ(f.ioctl_on(0x40044501, &r), -ENODEV);
  // The sync that ended the released keys is still there to read.
  KEXPECT_EQ(f.poll(), POLLHUP | POLLERR | POLLIN | POLLRDNORM);
  f.close();
}

KTEST(evdev, force_feedback_effects_belong_to_their_file) {
  ktest_input::in_kthread([&] {
    evdev_up up;
    test_device d;
    input_set_capability(d.dev, EV_FF, FF_PERIODIC);
    input_set_capability(d.dev, EV_FF, FF_SINE);
    input_set_capability(d.dev, EV_FF, FF_GAIN);
    KASSERT_EQ(input_ff_create(d.dev, 2), 0);
    KASSERT_EQ(d.add(), 0);
    u32 minor = static_cast<u32>(event_minor(d.dev));
    node_file a(minor), b(minor);
    s32 n = 0;
    KEXPECT_EQ(a.ioctl_on(0x40044584, &n), 0);
    KEXPECT_EQ(n, 2);
    ff_effect_desc e = {};
    e.type = FF_RUMBLE;  // advertised because periodic is
    e.id = -1;
    KEXPECT_EQ(a.ioctl_on(ioc(WR, 0x80, 44), &e), 0);
    KEXPECT_EQ(e.id, 0);  // the new id was written back
    KEXPECT_EQ(d.dev->ff->effects[0].type, FF_PERIODIC);
    KEXPECT_EQ(d.dev->ff->effects[0].u.periodic.magnitude, 0x7fff);
    KEXPECT_EQ(a.ioctl_on(ioc(WR, 0x80, 40), &e), -EFAULT);  // not the 44-byte record
    KEXPECT_EQ(b.ioctl(0x80044581, 0), -EACCES);
    e.type = FF_RUMBLE;
    e.id = -1;
    KEXPECT_EQ(b.ioctl_on(ioc(WR, 0x80, 44), &e), 0);
    KEXPECT_EQ(e.id, 1);
    e.id = -1;
    KEXPECT_EQ(b.ioctl_on(ioc(WR, 0x80, 44), &e), -ENOSPC);
    KEXPECT_EQ(e.id, -1);
    // Closing a file erases its own effects only.
    b.close();
    KEXPECT(d.dev->ff->effect_owners[1] == nullptr);
    KEXPECT(d.dev->ff->effect_owners[0] == &a.f);
    KEXPECT_EQ(a.ioctl(0x80044581, 0), 0);
    KEXPECT(d.dev->ff->effect_owners[0] == nullptr);
  });
}

namespace {

// The device a program's run unplugs some rounds after the program opened
// its node (the device then has a user).
test_device* unplug_target;
int unplug_rounds;
void unplug_round() {
  ktest::tick_once();
  if (!unplug_target || !unplug_target->dev || !__atomic_load_n(&unplug_target->dev->users, __ATOMIC_ACQUIRE)) return;
  if (++unplug_rounds == 50) unplug_target->remove();
}

void run_program(const char* mode, test_device& d, void (*round)()) {
  ktest::ramfs_type();
  char minor[12];
  snprintf(minor, sizeof minor, "%d", event_minor(d.dev));
  ktest::exec_env env;
  env.round = round;
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "input_evdev", mode, minor);
  for (int i = 0; i < 20; ++i) {
    ktest::run_in_thread([] {}, 1000, ktest::tick_once);
  }
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(ktest::log_since(mark), "");
}

}  // namespace

// user/programs/input_evdev.c: queries, injection, reads and poll, grab,
// clock, junk requests and bad addresses through the system calls.
KTEST(evdev, a_program_queries_injects_and_reads_its_node) {
  evdev_up up;
  test_device d("event program");
  input_set_capability(d.dev, EV_KEY, KEY_A);
  input_set_capability(d.dev, EV_LED, LED_CAPSL);
  KASSERT_EQ(d.add(), 0);
  run_program("basic", d, nullptr);
}

// The same program waiting in poll while the device is unplugged.
KTEST(evdev, a_program_polling_its_node_sees_the_unplug) {
  evdev_up up;
  test_device d("event program");
  input_set_capability(d.dev, EV_KEY, KEY_A);
  KASSERT_EQ(d.add(), 0);
  unplug_target = &d;
  unplug_rounds = 0;
  run_program("unplug", d, unplug_round);
  unplug_target = nullptr;
  KEXPECT_EQ(unplug_rounds, 50);
}

}  // namespace zelvo
