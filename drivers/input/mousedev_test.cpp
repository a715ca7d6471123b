// Mouse devices as their readers see them: PS/2 packets from relative,
// absolute and touchpad devices, the protocol switches by magic sequences,
// taps, the mixer of all mice, and unplugging.
#include <zelvo/input.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/poll.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_tasks.h"
#include "ktest_input.h"
#include "evdev.h"
#include "mousedev.h"
#include <zelvo/string.h>

namespace zelvo {

using ktest_input::node_file;
using ktest_input::test_device;

namespace {

constexpr u32 MICE_MINOR = 63;

struct mousedev_up {
  mousedev_up() {
    ktest_input::input_up();
    KASSERT_EQ(mousedev_init(), 0);
  }
  ~mousedev_up() { mousedev_exit(); }
};

void relative_mouse(test_device& d) {
  input_set_capability(d.dev, EV_REL, REL_X);
  input_set_capability(d.dev, EV_REL, REL_Y);
  input_set_capability(d.dev, EV_REL, REL_WHEEL);
  for (u32 b = BTN_LEFT; b <= BTN_EXTRA; ++b) input_set_capability(d.dev, EV_KEY, b);
}

u32 mouse_minor(input_dev* dev) { return static_cast<u32>(ktest_input::node_minor(dev, "mousedev", 32, "mouse")); }

// Everything a reader can take now, as bytes in hexadecimal.
const char* drain(node_file& f) {
  static char text[512];
  int len = 0;
  text[0] = 0;
  u8 buf[64];
  for (;;) {
    ssize_t n = f.read(buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && len < 500; ++i)
      len += scnprintf(text + len, sizeof text - static_cast<size_t>(len), "%02x ", buf[i]);
  }
  return text;
}

void motion(test_device& d, int dx, int dy, int wheel = 0) {
  if (dx) d.ev(EV_REL, REL_X, dx);
  if (dy) d.ev(EV_REL, REL_Y, dy);
  if (wheel) d.ev(EV_REL, REL_WHEEL, wheel);
  d.sync();
}

}  // namespace

KTEST(mousedev, large_motion_is_split_into_packets_of_at_most_127) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device d;
    relative_mouse(d);
    KASSERT_EQ(d.add(), 0);
    node_file f(mouse_minor(d.dev), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    KEXPECT_EQ(f.poll(), POLLOUT | POLLWRNORM);
    motion(d, 300, 0);
    KEXPECT_EQ(f.poll(), POLLOUT | POLLWRNORM | POLLIN | POLLRDNORM);
    KEXPECT_STREQ(drain(f), "08 7f 00 08 7f 00 08 2e 00 ");
    // Up is positive on the wire; a press with no motion is a packet too.
    motion(d, -1, 5);
    d.ev(EV_KEY, BTN_RIGHT, 1);
    d.sync();
    KEXPECT_STREQ(drain(f), "38 ff fb 0a 00 00 ");
    // A read may take part of a packet; the next read continues it.
    d.ev(EV_KEY, BTN_RIGHT, 0);
    d.sync();
    u8 b[2];
    KEXPECT_EQ(f.read(b, 2), 2);
    KEXPECT_EQ(b[0], 0x08);
    KEXPECT_EQ(f.read(b, 2), 1);
    KEXPECT_EQ(f.read(b, 2), -EAGAIN);
  });
}

KTEST(mousedev, a_full_queue_merges_into_its_newest_entry) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device d;
    relative_mouse(d);
    KASSERT_EQ(d.add(), 0);
    node_file f(mouse_minor(d.dev), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    // Twenty button changes unread: sixteen entries, the last changes
    // merged into the newest one, whose buttons are the final state.
    for (int i = 0; i < 20; ++i) {
      d.ev(EV_KEY, BTN_LEFT, i % 2 == 0);
      d.sync();
    }
    motion(d, 2, 0);  // merged too
    const char* got = drain(f);
    char want[200] = "";
    for (int i = 0; i < 7; ++i) strlcat(want, "09 00 00 08 00 00 ", sizeof want);
    strlcat(want, "09 00 00 08 02 00 ", sizeof want);
    KEXPECT_STREQ(got, want);
  });
}

KTEST(mousedev, magic_sequences_switch_the_protocol_and_reset_returns) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device d;
    relative_mouse(d);
    KASSERT_EQ(d.add(), 0);
    node_file f(mouse_minor(d.dev), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    struct protocol_case {
      u8 bytes[8];
      u32 n;
      const char* reply;  // what is readable after the write
      const char* packet;  // a wheel step down, side button held
    };
    static const protocol_case cases[] = {
        {{0xf2}, 1, "fa 00 ", "0c 00 00 "},
        // Only the reply to the last byte stays readable.
        {{0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2}, 7, "fa 03 ", "0c 00 00 ff "},
        {{0xff}, 1, "fa aa 00 ", "0c 00 00 "},
        {{0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2}, 7, "fa 04 ", "08 00 00 1f "},
        {{0xff}, 1, "fa aa 00 ", "0c 00 00 "},
        // A repeated 0xf3 inside a sequence starts it over.
        {{0xf3, 0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2}, 8, "fa 00 ", "0c 00 00 "},
        {{0xe9}, 1, "fa 60 03 c8 ", "0c 00 00 "},
    };
    d.ev(EV_KEY, BTN_SIDE, 1);
    d.sync();
    drain(f);
    for (const protocol_case& c : cases) {
      KEXPECT_EQ(f.write(c.bytes, c.n), static_cast<ssize_t>(c.n));
      KEXPECT_STREQ(drain(f), c.reply);
      motion(d, 0, 0, 1);
      KEXPECT_STREQ(drain(f), c.packet);
    }
    // Read data answers with a packet after the acknowledge.
    motion(d, 3, 0);
    u8 cmd = 0xeb;
    KEXPECT_EQ(f.write(&cmd, 1), 1);
    KEXPECT_STREQ(drain(f), "fa 0c 03 00 ");
  });
}

KTEST(mousedev, absolute_devices_are_scaled_and_y_is_inverted) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, BTN_TOUCH);
    input_set_abs_params(d.dev, ABS_X, 0, 4095, 0, 0);
    input_set_abs_params(d.dev, ABS_Y, 0, 4095, 0, 0);
    input_set(d.dev->evbit, EV_ABS);
    KASSERT_EQ(d.add(), 0);
    node_file f(mouse_minor(d.dev), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    // From the screen centre (512, 384) to x = 512, y = 0 at the top.
    d.ev(EV_ABS, ABS_X, 2048);
    d.ev(EV_ABS, ABS_Y, 4095);
    d.sync();
    KEXPECT_STREQ(drain(f), "28 00 81 28 00 81 28 00 81 28 00 fd ");
    // Past the range is clamped to its end.
    d.ev(EV_ABS, ABS_X, 9000);
    d.sync();
    KEXPECT_STREQ(drain(f), "08 7f 00 08 7f 00 08 7f 00 08 7f 00 08 04 00 ");
  });
}

KTEST(mousedev, a_short_touch_on_a_touchpad_is_a_click_on_both_nodes) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device d;
    input_set_capability(d.dev, EV_KEY, BTN_TOUCH);
    input_set_capability(d.dev, EV_KEY, BTN_TOOL_FINGER);
    input_set_capability(d.dev, EV_KEY, BTN_LEFT);
    const u32 axes[] = {ABS_X, ABS_Y, ABS_PRESSURE, ABS_TOOL_WIDTH};
    for (u32 a : axes) input_set_abs_params(d.dev, a, 0, 1024, 0, 0);
    input_set(d.dev->evbit, EV_ABS);
    KASSERT_EQ(d.add(), 0);
    node_file f(mouse_minor(d.dev), O_RDWR | O_NONBLOCK);
    node_file mice(MICE_MINOR, O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    KASSERT_EQ(mice.err, 0);
    d.ev(EV_KEY, BTN_TOUCH, 1);
    d.ev(EV_ABS, ABS_X, 100);
    d.ev(EV_ABS, ABS_Y, 100);
    d.sync();
    for (int i = 0; i < 50; ++i) ktest::tick_once();
    d.ev(EV_KEY, BTN_TOUCH, 0);
    d.sync();
    KEXPECT_STREQ(drain(f), "09 00 00 08 00 00 ");
    KEXPECT_STREQ(drain(mice), "09 00 00 08 00 00 ");
    // A long touch is no click; motion while touching moves the pointer.
    d.ev(EV_KEY, BTN_TOUCH, 1);
    d.sync();
    for (int x = 100; x <= 400; x += 100) {
      d.ev(EV_ABS, ABS_X, x);
      d.sync();
    }
    for (int i = 0; i < 250; ++i) ktest::tick_once();
    d.ev(EV_KEY, BTN_TOUCH, 0);
    d.sync();
    // The first position repeats the last one: the core drops it, and its
    // empty packet, so motion counts from the third packet on: 200 units of
    // a 1024-unit pad are 50 steps, twice.
    const char* moved = drain(f);
    KEXPECT_STREQ(moved, "08 64 00 ");
  });
}

KTEST(mousedev, the_mixer_merges_every_mouse_for_every_reader) {
  ktest_input::in_kthread([&] {
    mousedev_up up;
    test_device a("mouse a"), b("mouse b");
    relative_mouse(a);
    relative_mouse(b);
    KASSERT_EQ(a.add(), 0);
    node_file mice1(MICE_MINOR, O_RDWR | O_NONBLOCK);
    KASSERT_EQ(mice1.err, 0);
    KEXPECT_EQ(a.opens, 1u);  // the mixer opened the mouse already there
    KASSERT_EQ(b.add(), 0);
    KEXPECT_EQ(b.opens, 1u);  // and the one plugged while it is open
    node_file mice2(MICE_MINOR, O_RDWR | O_NONBLOCK);
    // Motion of both adds up in each reader's pending packet.
    motion(a, 5, 0);
    motion(b, 0, 7);
    KEXPECT_STREQ(drain(mice1), "28 05 f9 ");
    KEXPECT_STREQ(drain(mice2), "28 05 f9 ");
    // Buttons of different mice add up on the mixer.
    a.ev(EV_KEY, BTN_LEFT, 1);
    a.sync();
    b.ev(EV_KEY, BTN_MIDDLE, 1);
    b.sync();
    KEXPECT_STREQ(drain(mice1), "09 00 00 0d 00 00 ");
    mice1.close();
    mice2.close();
    KEXPECT_EQ(a.closes, 1u);
    KEXPECT_EQ(b.closes, 1u);
  });
}

KTEST(mousedev, unplugging_wakes_a_waiting_reader) {
  mousedev_up up;
  test_device d;
  relative_mouse(d);
  KASSERT_EQ(d.add(), 0);
  node_file f(mouse_minor(d.dev));
  KASSERT_EQ(f.err, 0);
  ssize_t got = 1;
  int rounds = 0;
  bool done = ktest::run_in_thread(
      [&] {
        u8 b[3];
        got = f.read(b, sizeof b);
      },
      1000, [&] {
        if (++rounds == 5) d.remove();
      });
  KEXPECT(done);
  KEXPECT_EQ(got, -ENODEV);
  KEXPECT_EQ(f.poll(), POLLHUP | POLLERR);
  u8 cmd = 0xf2;
  KEXPECT_EQ(f.write(&cmd, 1), 1);  // writes still answer
  u8 b[3];
  KEXPECT_EQ(f.read(b, 3), -ENODEV);
}

// user/programs/input_mice.c: motion injected through a mouse's event node
// read from "mice" as packets, and the wheel protocol switched on.
KTEST(mousedev, a_program_reads_the_mixer_through_the_system_calls) {
  mousedev_up up;
  struct evdev_up {
    evdev_up() { KASSERT_EQ(evdev_init(), 0); }
    ~evdev_up() { evdev_exit(); }
  } events;
  test_device d("program mouse");
  relative_mouse(d);
  KASSERT_EQ(d.add(), 0);
  ktest::ramfs_type();
  char minor[12];
  snprintf(minor, sizeof minor, "%d", ktest_input::node_minor(d.dev, "evdev", 64, "event"));
  ktest::exec_env env;
  u64 mark = ktest::log_mark();
  ktest::program_run run(env, "input_mice", minor);
  for (int i = 0; i < 20; ++i) {
    ktest::run_in_thread([] {}, 1000, ktest::tick_once);
  }
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(ktest::log_since(mark), "");
}

}  // namespace zelvo
