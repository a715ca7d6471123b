// The N_TTY discipline through the test driver: canonical and raw reads,
// line editing with its echo, and output post-processing.
#include "ktest_tty.h"
#include "n_tty.h"

#include <zelvo/errno.h>
#include <zelvo/timer.h>

namespace zelvo {
namespace {

using namespace ktest_tty;

// Changes the line's settings through fn and applies them.
template <typename Fn> void change_termios(open_file& f, Fn fn) {
  ktermios t;
  KASSERT_EQ(f.ioctl(TCGETS2, &t), 0);
  fn(t);
  KASSERT_EQ(f.ioctl(TCSETS2, &t), 0);
}

KTEST(n_tty, canonical_lines_with_erase_kill_and_end_of_file) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    struct {
      const char* typed;
      const char* read;  // the first read; null: nothing to read (EAGAIN)
      const char* echo;
    } cases[] = {
        {"ab\x7f" "c\r", "ac\n", "ab\b \bc\r\n"},
        {"abc", nullptr, "abc"},                      // no complete line yet
        {"ab\x15" "xy\n", "xy\n", "ab\b \b\b \bxy\r\n"},  // kill erases the line on screen
        {"foo bar\x17!\n", "foo !\n", "foo bar\b \b\b \b\b \b!\r\n"},  // word erase
        {"\x04", "", ""},                             // end of file on an empty line
        {"xyz\x04", "xyz", "xyz"},                    // end of file pushes the line
        {"\x16\x03\n", "\x03\n", "^\b^C\r\n"},        // literal next
    };
    for (const auto& c : cases) {
      rig.type(0, c.typed);
      char buf[64] = {};
      ssize_t n = f.read(buf, sizeof(buf));
      if (c.read) {
        KEXPECT_EQ(n, static_cast<ssize_t>(strlen(c.read)));
        KEXPECT_STREQ(buf, c.read);
      } else {
        KEXPECT_EQ(n, -EAGAIN);
        rig.type(0, "\x15");  // drop the partial line
      }
      if (c.read) KEXPECT_STREQ(rig.output(), c.echo);
      else rig.output();
    }
  });
}

KTEST(n_tty, full_buffer_drops_with_a_bell_but_erase_still_works) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    change_termios(f, [](ktermios& t) { t.c_lflag &= ~ECHO; });
    static char line[5000];
    memset(line, 'q', sizeof(line));
    rig.type(0, line, sizeof(line));
    KEXPECT_EQ(n_tty_ldata(f.tty())->read_cnt, 4095);
    change_termios(f, [](ktermios& t) { t.c_lflag |= ECHO; });
    rig.output();
    rig.type(0, "r");
    KEXPECT_STREQ(rig.output(), "\a");
    rig.type(0, "\x7f\n");
    char* buf = static_cast<char*>(kmalloc(4200, GFP_KERNEL));
    KEXPECT_EQ(f.read(buf, 4200), 4095);
    kfree(buf);
  });
}

KTEST(n_tty, raw_reads_follow_vmin_and_vtime) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY);
    KASSERT_EQ(f.err, 0);
    change_termios(f, [](ktermios& t) {
      t.c_lflag &= ~(ICANON | ECHO);
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
    });
    char buf[16] = {};
    // VMIN 0, VTIME 0: at once with what is there, possibly nothing.
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 0);
    rig.type(0, "hi\r");
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 3);
    KEXPECT_STREQ(buf, "hi\n");
    // Non-canonical input counts bytes, not lines.
    rig.type(0, "abcdef");
    s32 inq = 0;
    KEXPECT_EQ(f.ioctl(TIOCINQ, &inq), 0);
    KEXPECT_EQ(inq, 6);
    KEXPECT_EQ(f.read(buf, 4), 4);
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 2);
    // VMIN 2: a read waits for two bytes; with O_NONBLOCK it takes what is there.
    change_termios(f, [](ktermios& t) { t.c_cc[VMIN] = 2; });
    f.f.f_flags |= O_NONBLOCK;
    KEXPECT_EQ(f.read(buf, sizeof(buf)), -EAGAIN);
    rig.type(0, "xy");
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 2);
  });
}

KTEST(n_tty, vtime_limits_the_wait_for_the_first_byte) {
  tty_tests_up();
  bool finished = ktest::run_in_thread(
      [] {
        test_rig rig;
        open_file f(rig.devt(0), O_RDWR | O_NOCTTY);
        KASSERT_EQ(f.err, 0);
        change_termios(f, [](ktermios& t) {
          t.c_lflag &= ~(ICANON | ECHO);
          t.c_cc[VMIN] = 0;
          t.c_cc[VTIME] = 5;
        });
        char buf[8];
        u32 start = jiffies;
        KEXPECT_EQ(f.read(buf, sizeof(buf)), 0);
        KEXPECT(jiffies - start >= 500);
      },
      200000, ktest::tick_once);
  KEXPECT(finished);
}

// Input that arrives from a timer while a reader sleeps: pushed through the
// flip-buffer work, as an interrupt handler would.
struct late_input {
  test_rig* rig;
  const char* text;
  timer_list timer;
  static void fire(unsigned long data) {
    auto* in = reinterpret_cast<late_input*>(data);
    in->rig->ports[0].low_latency = 0;
    in->rig->type(0, in->text);
  }
  late_input(test_rig* r, const char* t, u32 delay) : rig(r), text(t) {
    setup_timer(&timer, fire, reinterpret_cast<unsigned long>(this));
    mod_timer(&timer, jiffies + delay);
  }
  ~late_input() { del_timer_sync(&timer); }
};

KTEST(n_tty, blocked_readers_wake_for_a_line_and_for_vmin_with_an_inter_byte_timer) {
  tty_tests_up();
  bool finished = ktest::run_in_thread(
      [] {
        test_rig rig;
        open_file f(rig.devt(0), O_RDWR | O_NOCTTY);
        KASSERT_EQ(f.err, 0);
        char buf[16] = {};
        {
          late_input in(&rig, "line\r", 50);
          KEXPECT_EQ(f.read(buf, sizeof(buf)), 5);
          KEXPECT_STREQ(buf, "line\n");
        }
        change_termios(f, [](ktermios& t) {
          t.c_lflag &= ~(ICANON | ECHO);
          t.c_cc[VMIN] = 4;
          t.c_cc[VTIME] = 2;
        });
        late_input in(&rig, "ab", 50);
        u32 start = jiffies;
        KEXPECT_EQ(f.read(buf, sizeof(buf)), 2);
        // The inter-byte timer ran out 200 ticks after the bytes came.
        KEXPECT(jiffies - start >= 250);
      },
      400000, ktest::tick_once);
  KEXPECT(finished);
}

KTEST(n_tty, parity_marks_and_breaks) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    change_termios(f, [](ktermios& t) {
      t.c_lflag &= ~(ICANON | ECHO | ISIG);
      t.c_iflag = PARMRK | INPCK;
      t.c_cc[VMIN] = 1;
    });
    const u8 bytes[] = {0xff, 'x', 0};
    const u8 flags[] = {TTY_NORMAL, TTY_PARITY, TTY_BREAK};
    tty_insert_flip_string_flags(&rig.ports[0], bytes, flags, 3);
    tty_flip_buffer_push(&rig.ports[0]);
    u8 buf[16] = {};
    ssize_t n = f.read(reinterpret_cast<char*>(buf), sizeof(buf));
    const u8 want[] = {0xff, 0xff, 0xff, 0x00, 'x', 0xff, 0x00, 0x00};
    KASSERT_EQ(n, static_cast<ssize_t>(sizeof(want)));
    KEXPECT(!memcmp(buf, want, sizeof(want)));
  });
}

KTEST(n_tty, output_post_processing) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    struct {
      u32 oflag;
      const char* written;
      const char* out;
    } cases[] = {
        {OPOST | ONLCR, "a\nb", "a\r\nb"},
        {OPOST | XTABS, "abc\td", "abc     d"},
        {OPOST | OCRNL | ONLRET, "ab\rc", "ab\nc"},
        {OPOST | ONOCR, "\rab\r", "ab\r"},
        {OPOST | OLCUC, "Hi!", "HI!"},
        {0, "a\n\t", "a\n\t"},
    };
    for (const auto& c : cases) {
      change_termios(f, [&](ktermios& t) { t.c_oflag = c.oflag; });
      // Every case starts at column 0.
      n_tty_ldata(f.tty())->column = 0;
      KEXPECT_EQ(f.write(c.written), static_cast<ssize_t>(strlen(c.written)));
      KEXPECT_STREQ(rig.output(), c.out);
    }
    // A newline under ONLCR needs two positions: with one it waits.
    change_termios(f, [](ktermios& t) { t.c_oflag = OPOST | ONLCR; });
    drv_log.room = 1;
    KEXPECT_EQ(f.write("\n"), -EAGAIN);
    KEXPECT_EQ(f.write("a\n"), 1);
    KEXPECT_STREQ(rig.output(), "a");
    // An asynchronous writer that left bytes behind asks for the wake-up;
    // one whose bytes all went does not.
    tty_struct* tty = f.tty();
    KEXPECT_EQ(f.f.f_op->fasync(3, &f.f, 1), 0);
    const char* writes[] = {"bc\n", "d"};
    for (const char* w : writes) {
      clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
      f.write(w);
      KEXPECT_EQ(tty_flag(tty, TTY_DO_WRITE_WAKEUP), w[1] != 0);
    }
    KEXPECT_EQ(f.f.f_op->fasync(3, &f.f, 0), 0);
    KEXPECT(tty->fasync == nullptr);
    drv_log.room = 4096;
    rig.output();
  });
}

KTEST(n_tty, control_characters_echo_as_carets) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    change_termios(f, [](ktermios& t) { t.c_lflag &= ~ISIG; });
    rig.type(0, "\x03\t\x7f\x7f");
    // ^C echoes as two columns; erasing it takes both back, erasing the
    // tab goes back to the tab stop.
    KEXPECT_STREQ(rig.output(), "^C\t" "\b\b\b\b\b\b" "\b \b" "\b \b");
  });
}

KTEST(n_tty, settings_ioctls) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    ktermios t = {};
    KASSERT_EQ(f.ioctl(TCGETS2, &t), 0);
    KEXPECT_EQ(t.c_iflag, 0x500u);
    KEXPECT_EQ(t.c_oflag, 0x5u);
    KEXPECT_EQ(t.c_cflag, 0x4BFu);
    KEXPECT_EQ(t.c_lflag, 0xB3Bu);
    KEXPECT_EQ(t.c_ospeed, 38400u);
    // termio carries the low halves and eight control characters.
    termio tio = {};
    KEXPECT_EQ(f.ioctl(TCGETA, &tio), 0);
    KEXPECT_EQ(tio.c_lflag, 0xB3B);
    KEXPECT_EQ(tio.c_cc[VINTR], 3);
    KEXPECT_EQ(tio.c_cc[VSTART], 0);
    // A locked bit keeps its value; the change still succeeds.
    ktermios locked = {};
    locked.c_lflag = ECHO;
    KEXPECT_EQ(f.ioctl(TIOCSLCKTRMIOS, &locked), 0);
    t.c_lflag &= ~(ECHO | ICANON);
    KEXPECT_EQ(f.ioctl(TCSETS, &t), 0);
    KEXPECT(L_FLAG(f.tty(), ECHO));
    KEXPECT(!L_FLAG(f.tty(), ICANON));
    locked = {};
    KEXPECT_EQ(f.ioctl(TIOCSLCKTRMIOS, &locked), 0);
    // Without set_termios the driver keeps its speed.
    t = f.tty()->termios;
    t.c_cflag = (t.c_cflag & ~CBAUD) | B9600;
    KEXPECT_EQ(f.ioctl(TCSETS, &t), 0);
    KEXPECT_EQ(tty_get_baud_rate(f.tty()), 38400u);
    // TCSETSF discards unread input first.
    t = f.tty()->termios;
    t.c_lflag |= ICANON;
    rig.type(0, "junk\n");
    KEXPECT_EQ(f.ioctl(TCSETSF, &t), 0);
    char buf[8];
    KEXPECT_EQ(f.read(buf, sizeof(buf)), -EAGAIN);
    // Soft carrier without a driver set_termios sticks.
    s32 on = 1, got = 0;
    KEXPECT_EQ(f.ioctl(TIOCSSOFTCAR, &on), 0);
    KEXPECT_EQ(f.ioctl(TIOCGSOFTCAR, &got), 0);
    KEXPECT_EQ(got, 1);
    // Flow control: TCOOFF twice stops once, TCOON restarts.
    KEXPECT_EQ(f.ioctl(TCXONC, TCOOFF), 0);
    KEXPECT_EQ(f.ioctl(TCXONC, TCOOFF), 0);
    KEXPECT(f.tty()->stopped && f.tty()->flow_stopped);
    KEXPECT_EQ(f.ioctl(TCXONC, TCOON), 0);
    KEXPECT(!f.tty()->stopped);
    KEXPECT_EQ(f.ioctl(TCXONC, 7u), -EINVAL);
    KEXPECT_EQ(f.ioctl(TCFLSH, 9u), -EINVAL);
  });
}

KTEST(n_tty, speed_encoding) {
  struct {
    u32 ibaud, obaud, cbaud_out;
    u32 ospeed;
  } cases[] = {
      {115200, 115200, 0x1002, 115200},
      {100000, 100000, BOTHER, 100000},
      {9700, 9700, B9600, 9700},
      {0, 0, B0, 0},
  };
  for (const auto& c : cases) {
    ktermios t = tty_std_termios;
    tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
    KEXPECT_EQ(t.c_cflag & CBAUD, c.cbaud_out);
    KEXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, 0u);
    KEXPECT_EQ(tty_termios_baud_rate(&t), c.ospeed == 9700 ? 9600u : c.ospeed);
    KEXPECT_EQ(t.c_ospeed, c.ospeed);
    KEXPECT_EQ(tty_termios_input_baud_rate(&t), tty_termios_baud_rate(&t));
  }
  // Different input and output speeds get an input code.
  ktermios t = tty_std_termios;
  tty_termios_encode_baud_rate(&t, 1200, 9600);
  KEXPECT_EQ(t.c_cflag & CBAUD, B9600);
  KEXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, B1200);
  KEXPECT_EQ(tty_termios_input_baud_rate(&t), 1200u);
}

}  // namespace
}  // namespace zelvo
