// The keyboard as a console sees it: key events of a test keyboard become
// the foreground console's input in every keyboard mode, with modifiers,
// locks, dead keys, compose, numeric entry and console switches; the LEDs,
// the bell and the autorepeat rate reach the device.
#include "../../input/ktest_input.h"
#include "../../../kernel/ktest_tasks.h"
#include "keyboard_internal.h"
#include "ktest_vt.h"

namespace zelvo {

namespace {

using ktest_input::test_keyboard;
using ktest_vt::console_tty;
using ktest_tty::in_thread;
using ktest_vt::vt_up;

// Brings console n (0-based) to the front.
void show(int n) {
  console_lock();
  set_console(n);
  console_unlock();
  flush_scheduled_work();
}

// The input that reached the console's reader since the last call.
int read_input(console_tty& con, char* out, int max) {
  flush_scheduled_work();
  tty_flush_to_ldisc(con.tty());
  char* buf = static_cast<char*>(kmalloc(static_cast<size_t>(max), GFP_KERNEL));
  ssize_t n = con.f.read(buf, static_cast<size_t>(max));
  int got = n > 0 ? static_cast<int>(n) : 0;
  memcpy(out, buf, static_cast<size_t>(got));
  kfree(buf);
  return got;
}

// A key step: press, release, both, or an autorepeat.
constexpr int P(int c) { return c; }
constexpr int R(int c) { return -c; }
constexpr int T(int c) { return 10000 + c; }
constexpr int REP(int c) { return 20000 + c; }

void run_steps(test_keyboard& kb, const int* steps, int count) {
  for (int i = 0; i < count && steps[i]; ++i) {
    int s = steps[i];
    if (s >= 20000)
      kb.key(static_cast<u32>(s - 20000), 2);
    else if (s >= 10000)
      kb.tap(static_cast<u32>(s - 10000));
    else if (s > 0)
      kb.press(static_cast<u32>(s));
    else
      kb.release(static_cast<u32>(-s));
  }
}

// Keyboard mode values of the mode request.
constexpr u32 RAW = 0, XLATE = 1, MEDIUMRAW = 2, UNICODE = 3, OFF = 4;

struct key_case {
  const char* what;
  u32 mode;
  int steps[8];
  const char* bytes;
  int len;  // of bytes, which may hold NUL
};

bool lit(const test_keyboard& kb, u32 led) { return input_test(kb.dev->led, led); }

int length_of(const key_case& c) { return c.len ? c.len : static_cast<int>(strlen(c.bytes)); }

// A console in front with a raw reader, its keyboard state reset.
struct front_console {
  console_tty con;
  int index;
  explicit front_console(u32 tty_minor) : con(tty_minor), index(static_cast<int>(tty_minor) - 1) {
    KASSERT_EQ(con.f.err, 0);
    con.raw();
    ktermios t;
    KASSERT_EQ(con.f.ioctl(TCGETS2, &t), 0);
    t.c_iflag &= ~ICRNL;  // Enter's CR reaches the reader as it is
    KASSERT_EQ(con.f.ioctl(TCSETS2, &t), 0);
    show(index);
    reset(UNICODE);
  }
  ~front_console() {
    reset(UNICODE);
    show(0);
  }
  void reset(u32 mode) {
    vt_reset_keyboard(index);
    kbd_table[index].led_flags = 0;
    KASSERT_EQ(vt_do_kdskbmode(index, mode), 0);
    compute_shiftstate();
    char drain[128];
    read_input(con, drain, sizeof drain);
  }
};

// Runs each case on the console in its mode and reports the cases whose
// input differs, with the bytes that came.
void check_cases(front_console& fc, test_keyboard& kb, const key_case* cases, u32 count) {
  for (u32 k = 0; k < count; ++k) {
    const key_case& c = cases[k];
    fc.reset(c.mode);
    run_steps(kb, c.steps, 8);
    char got[128];
    int n = read_input(fc.con, got, sizeof got);
    int want = length_of(c);
    if (n == want && memcmp(got, c.bytes, static_cast<size_t>(want)) == 0) continue;
    static char msg[160];
    int at = snprintf(msg, sizeof msg, "%s:", c.what);
    for (int i = 0; i < n && at < 150; ++i)
      at += snprintf(msg + at, sizeof msg - static_cast<size_t>(at), " %02x", static_cast<u8>(got[i]));
    ktest::fail(__FILE__, __LINE__, msg);
  }
}

}  // namespace

KTEST(vt_keyboard, keys_become_input_in_every_mode) {
  vt_up();
  in_thread([] {
    front_console fc(5);
    test_keyboard::options o;
    o.extra_key = 300;
    test_keyboard kb(o);
    static const key_case cases[] = {
        {"plain letter", UNICODE, {T(30)}, "a", 0},
        {"shift", UNICODE, {P(42), T(30), R(42)}, "A", 0},
        {"caps lock", UNICODE, {T(58), T(30), T(58)}, "A", 0},
        {"caps lock with shift", UNICODE, {T(58), P(42), T(30), R(42), T(58)}, "a", 0},
        {"control", UNICODE, {P(29), T(30), R(29)}, "\x01", 0},
        {"alt sends an ESC prefix", UNICODE, {P(56), T(30), R(56)}, "\033a", 0},
        {"F1", UNICODE, {T(59)}, "\033[[A", 0},
        {"shift F1", UNICODE, {P(42), T(59), R(42)}, "\033[23~", 0},
        {"Delete", UNICODE, {T(111)}, "\033[3~", 0},
        {"Enter", UNICODE, {T(28)}, "\r", 0},
        {"cursor up", UNICODE, {T(103)}, "\033[A", 0},
        {"keypad point without num lock", UNICODE, {T(83)}, "\033[3~", 0},
        {"keypad point with num lock", UNICODE, {T(69), T(83), T(69)}, ".", 0},
        {"keypad 8 without num lock", UNICODE, {T(72)}, "\033[A", 0},
        {"keypad 5 without num lock", UNICODE, {T(76)}, "\033[G", 0},
        {"keys above 127 send NUL", UNICODE, {T(130)}, "\0", 1},
        {"AltGr E is a hex digit sent on release", UNICODE, {P(100), T(18), R(100)}, "\x0e", 0},
        {"AltGr keypad 4 1", UNICODE, {P(100), T(75), T(79), R(100)}, "A", 0},
        {"alt keypad 233 in translate mode", XLATE, {P(56), T(80), T(81), T(81), R(56)}, "\xe9", 0},
        {"alt keypad 233 in unicode mode", UNICODE, {P(56), T(80), T(81), T(81), R(56)}, "\xc3\xa9", 0},
        {"compose a e", UNICODE, {P(29), T(52), R(29), T(30), T(18)}, "\xc3\xa6", 0},
        {"autorepeat of a letter", UNICODE, {P(30), REP(30), R(30)}, "aa", 0},
        {"autorepeat of shift counts once", UNICODE, {P(42), REP(42), R(42), T(30)}, "a", 0},
        {"off mode drops letters", OFF, {T(30), T(59)}, "", 0},
        {"medium raw", MEDIUMRAW, {T(30)}, "\x1e\x9e", 0},
        {"medium raw beyond 127", MEDIUMRAW, {T(300)}, "\x00\x82\xac\x80\x82\xac", 6},
        {"raw letter", RAW, {T(30)}, "\x1e\x9e", 0},
        {"raw Pause", RAW, {T(119)}, "\xe1\x1d\x45\xe1\x9d\xc5", 0},
        {"raw key 99 alone", RAW, {T(99)}, "\xe0\x2a\xe0\x37\xe0\xaa\xe0\xb7", 0},
        {"raw key 99 with alt", RAW, {P(56), T(99), R(56)}, "\x38\x54\xd4\xb8", 0},
        {"raw extended key", RAW, {T(103)}, "\xe0\x48\xe0\xc8", 0},
    };
    check_cases(fc, kb, cases, sizeof cases / sizeof cases[0]);
    fc.reset(UNICODE);
  });
}

KTEST(vt_keyboard, dead_keys_unicode_entries_and_the_repeat_filter) {
  vt_up();
  in_thread([] {
    front_console fc(5);
    test_keyboard kb(test_keyboard::options{});
    u16 saved[3] = {plain_map[41], plain_map[40], plain_map[16]};
    plain_map[41] = K(KT_DEAD, 0);  // dead grave
    plain_map[40] = K(KT_DEAD2, 0xB4);  // dead acute accent as a character
    plain_map[16] = 0x00E9;          // a Unicode entry
    static const key_case cases[] = {
        {"grave a", UNICODE, {T(41), T(30)}, "\xc3\xa0", 0},
        {"grave space", UNICODE, {T(41), T(57)}, "`", 0},
        {"grave z", UNICODE, {T(41), T(44)}, "`z", 0},
        {"a Unicode entry leaves the dead key pending", UNICODE, {T(41), T(16), T(24)}, "\xc3\xa9\xc3\xb2", 0},
        {"grave twice stays pending", UNICODE, {T(41), T(41), T(30)}, "\xc3\xa0", 0},
        {"grave Enter", UNICODE, {T(41), T(28)}, "`\r", 0},
        {"dead accent without entry", UNICODE, {T(40), T(30)}, "\xc2\xb4" "a", 0},
        {"unicode entry in translate mode", XLATE, {T(16)}, "\xc3\xa9", 0},
        {"unicode entry in off mode", OFF, {T(16)}, "\xc3\xa9", 0},
        {"unicode entry in raw mode", RAW, {T(16)}, "\x10\x90", 0},
    };
    check_cases(fc, kb, cases, sizeof cases / sizeof cases[0]);
    plain_map[41] = saved[0];
    plain_map[40] = saved[1];
    plain_map[16] = saved[2];

    // Autorepeat is dropped while the console's repeat flag is clear.
    fc.reset(UNICODE);
    vt_clr_kbd_mode_bit(fc.index, VC_REPEAT);
    const int repeated[] = {P(30), REP(30), REP(30), R(30)};
    run_steps(kb, repeated, 4);
    char got[16];
    KEXPECT_EQ(read_input(fc.con, got, sizeof got), 1);
    fc.reset(UNICODE);
  });
}

// Braille dot keys, in unicode mode only: a chord becomes its pattern of
// U+2800 to U+28FF when released. With a release time-out the pattern is
// what was down at the first release; without one every release commits
// what was down since the last. Several chords may combine into one
// pattern, or each chord may be a dead key that the next one merges with.
KTEST(vt_keyboard, braille_chords_become_patterns) {
  vt_up();
  in_thread([] {
    front_console fc(5);
    test_keyboard::options o;
    o.braille = true;
    test_keyboard kb(o);
    constexpr int D1 = 0x1F1, D2 = 0x1F2, D3 = 0x1F3;
    u16 saved = plain_map[88];
    plain_map[88] = K(KT_BRL, 0);  // the blank pattern
    u32 saved_timeout = brl_timeout, saved_chords = brl_nbchords;
    static const key_case timed[] = {
        {"one dot", UNICODE, {P(D1), R(D1)}, "\xe2\xa0\x81", 0},
        {"a chord released key by key", UNICODE, {P(D1), P(D3), R(D1), R(D3)}, "\xe2\xa0\x85", 0},
        {"keys pressed after the first release", UNICODE, {P(D1), P(D2), R(D2), P(D3), R(D1), R(D3)}, "\xe2\xa0\x83", 0},
        {"blank pattern", UNICODE, {T(88)}, "\xe2\xa0\x80", 0},
        {"translate mode has none", XLATE, {P(D1), R(D1)}, "", 0},
    };
    static const key_case untimed[] = {
        {"every release commits", UNICODE, {P(D1), P(D2), R(D2), P(D3), R(D1), R(D3)}, "\xe2\xa0\x83\xe2\xa0\x85", 0},
    };
    static const key_case two_chords[] = {
        {"two chords make one pattern", UNICODE, {T(D1), T(D2), T(D3), T(D1)}, "\xe2\xa0\x83\xe2\xa0\x85", 0},
    };
    static const key_case dead_chords[] = {
        {"chords as dead keys merge until a space", UNICODE, {T(D1), T(D2), T(57)}, "\xe2\xa0\x83", 0},
    };
    brl_timeout = 300;
    brl_nbchords = 1;
    check_cases(fc, kb, timed, sizeof timed / sizeof timed[0]);
    brl_timeout = 0;
    check_cases(fc, kb, untimed, 1);
    brl_timeout = 300;
    brl_nbchords = 2;
    check_cases(fc, kb, two_chords, 1);
    brl_nbchords = 0;
    check_cases(fc, kb, dead_chords, 1);
    brl_timeout = saved_timeout;
    brl_nbchords = saved_chords;
    plain_map[88] = saved;
  });
}

KTEST(vt_keyboard, alt_and_ctrl_alt_function_keys_switch_consoles) {
  vt_up();
  in_thread([] {
    console_tty c2(2), c3(3);
    KASSERT_EQ(c2.f.err, 0);
    KASSERT_EQ(c3.f.err, 0);
    show(0);
    test_keyboard kb(test_keyboard::options{});
    kb.press(56);
    kb.tap(61);  // alt F3
    kb.release(56);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 2);
    kb.press(29);
    kb.press(56);
    kb.tap(60);  // ctrl alt F2
    kb.release(56);
    kb.release(29);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 1);
    kb.press(56);
    kb.tap(106);  // alt right: the next allocated console
    kb.release(56);
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 2);
    kb.tap(84);  // last console
    flush_scheduled_work();
    KEXPECT_EQ(fg_console, 1);
    show(0);
  });
}

KTEST(vt_keyboard, leds_bell_and_autorepeat_rate_reach_the_device) {
  vt_up();
  in_thread([] {
    front_console fc(5);
    test_keyboard::options o;
    o.bell = true;
    o.repeat = true;
    test_keyboard kb(o);
    do_softirq();
    kb.tap(58);  // caps lock
    do_softirq();
    KEXPECT(lit(kb, LED_CAPSL));
    KEXPECT(!lit(kb, LED_NUML));
    // A value set through the LED request replaces the flags until a value
    // of 8 or more gives them back.
    vt_set_led_state(fc.index, 1);
    do_softirq();
    KEXPECT(lit(kb, LED_SCROLLL));
    KEXPECT(!lit(kb, LED_CAPSL));
    vt_set_led_state(fc.index, 8);
    do_softirq();
    KEXPECT(lit(kb, LED_CAPSL));
    KEXPECT(!lit(kb, LED_SCROLLL));
    kb.tap(58);
    do_softirq();
    KEXPECT(!lit(kb, LED_CAPSL));

    // A bell-only device rings for the duration.
    kd_mksound(750, 3);
    KEXPECT_EQ(kb.last(EV_SND, SND_BELL), 1);
    for (int i = 0; i < 5; ++i) ktest::tick_once();
    KEXPECT_EQ(kb.last(EV_SND, SND_BELL), 0);

    int delay = 500, period = 0;
    KEXPECT_EQ(kbd_rate(&delay, &period), 0);
    KEXPECT_EQ(delay, 500);
    KEXPECT_EQ(period, 33);
    KEXPECT_EQ(kb.last(EV_REP, REP_DELAY), 500);
    fc.reset(UNICODE);
  });
}

}  // namespace zelvo
