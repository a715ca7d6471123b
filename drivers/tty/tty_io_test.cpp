// Terminal drivers and terminal objects, the file operations, job control
// and hangup, seen through the test driver's lines.
#include "ktest_tty.h"

#include <zelvo/console.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>

namespace zelvo {
namespace {

using namespace ktest_tty;

KTEST(tty, driver_allocation_refuses_bad_line_counts) {
  struct {
    u32 lines, flags;
    long err;
  } cases[] = {{0, 0, -EINVAL}, {2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL}};
  for (const auto& c : cases) {
    tty_driver* d = __tty_alloc_driver(c.lines, nullptr, c.flags);
    KEXPECT(IS_ERR(d));
    if (IS_ERR(d)) KEXPECT_EQ(PTR_ERR(d), c.err);
  }
  tty_driver* d = __tty_alloc_driver(1, nullptr, TTY_DRIVER_UNNUMBERED_NODE | TTY_DRIVER_DYNAMIC_ALLOC);
  KASSERT(!IS_ERR(d));
  KEXPECT(d->ports == nullptr);
  KEXPECT(d->ttys != nullptr);
  put_tty_driver(d);
}

KTEST(tty, open_creates_reuses_and_releases_a_line) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    KASSERT_EQ(rig.registered, 0);
    // The dynamic major was written back.
    KEXPECT(rig.driver->major != 0);
    KEXPECT(rig.driver->flags & TTY_DRIVER_INSTALLED);
    open_file a(rig.devt(1), O_RDWR | O_NOCTTY);
    KASSERT_EQ(a.err, 0);
    tty_struct* tty = a.tty();
    KEXPECT_STREQ(tty->name, "ttyK1");
    KEXPECT_EQ(tty->count, 1);
    KEXPECT(tty->dev != nullptr);
    KEXPECT_EQ(tty_devnum(tty), rig.devt(1));
    KEXPECT_EQ(rig.ports[1].count, 1);
    {
      open_file b(rig.devt(1), O_RDWR | O_NOCTTY);
      KEXPECT_EQ(b.err, 0);
      KEXPECT(b.tty() == tty);
      KEXPECT_EQ(tty->count, 2);
    }
    KEXPECT_EQ(tty->count, 1);
    KEXPECT(rig.driver->ttys[1] == tty);
    a.close();
    KEXPECT(rig.driver->ttys[1] == nullptr);
    KEXPECT_EQ(rig.ports[1].count, 0);
  });
}

KTEST(tty, special_nodes_without_their_terminal) {
  tty_tests_up();
  in_thread([] {
    // No controlling terminal, no console with a device, no virtual console
    // (the console tests bring the virtual consoles up for good).
    struct {
      u32 devt;
      int err;
    } cases[] = {{MKDEV(5, 0), -ENXIO}, {MKDEV(5, 1), -ENODEV}, {MKDEV(4, 0), -ENODEV}, {MKDEV(200, 7), -ENODEV}};
    int index;
    bool console_has_device = console_device(&index) != nullptr;
    for (const auto& c : cases) {
      if (c.devt == MKDEV(5, 1) && console_has_device) continue;
      if (c.devt == MKDEV(4, 0) && console_driver) continue;
      open_file f(c.devt, O_RDWR);
      KEXPECT_EQ(f.err, c.err);
    }
  });
}

KTEST(tty, dev_console_opens_the_line_of_the_console_device) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    static tty_driver* console_line;
    console_line = rig.driver;
    console con = {};
    strlcpy(con.name, "ttyK", sizeof(con.name));
    con.device = [](console*, int* index) {
      *index = 1;
      return console_line;
    };
    // Linked in as a registered console would be, without taking messages.
    console_lock();
    con.next = console_drivers;
    console_drivers = &con;
    console_unlock();
    become_session_leader();
    {
      open_file f(MKDEV(5, 1), O_RDWR);
      KEXPECT_EQ(f.err, 0);
      if (!f.err) {
        KEXPECT(f.tty() == rig.driver->ttys[1]);
        // Non-blocking only for the driver's open, and never a controlling terminal.
        KEXPECT_EQ(f.f.f_flags & O_NONBLOCK, 0u);
        KEXPECT(get_current()->signal->tty == nullptr);
      }
    }
    console_lock();
    console_drivers = con.next;
    console_unlock();
  });
}

KTEST(tty, settings_survive_a_reopen_unless_the_driver_resets_them) {
  tty_tests_up();
  in_thread([] {
    const u32 driver_flags[] = {0u, TTY_DRIVER_RESET_TERMIOS};
    for (u32 flags : driver_flags) {
      test_rig rig(flags);
      {
        open_file f(rig.devt(0), O_RDWR | O_NOCTTY);
        KASSERT_EQ(f.err, 0);
        ktermios t;
        KASSERT_EQ(f.ioctl(TCGETS, &t), 0);
        t.c_lflag &= ~ECHO;
        KASSERT_EQ(f.ioctl(TCSETS, &t), 0);
      }
      open_file f(rig.devt(0), O_RDWR | O_NOCTTY);
      KEXPECT_EQ(L_FLAG(f.tty(), ECHO), flags == TTY_DRIVER_RESET_TERMIOS);
    }
  });
}

KTEST(tty, controlling_terminal_and_dev_tty) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR);
    KASSERT_EQ(f.err, 0);
    task_struct* cur = get_current();
    KEXPECT(cur->signal->tty == f.tty());
    KEXPECT(f.tty()->session == task_session(cur));
    KEXPECT(f.tty()->pgrp == task_pgrp(cur));
    s32 pgrp = -1, sid = -1;
    KEXPECT_EQ(f.ioctl(TIOCGPGRP, &pgrp), 0);
    KEXPECT_EQ(pgrp, pid_vnr(task_pgrp(cur)));
    KEXPECT_EQ(f.ioctl(TIOCGSID, &sid), 0);
    KEXPECT_EQ(sid, pid_vnr(task_session(cur)));
    {
      // /dev/tty opens the controlling terminal and changes nothing.
      open_file t(MKDEV(5, 0), O_RDWR);
      KEXPECT_EQ(t.err, 0);
      KEXPECT(t.tty() == f.tty());
      KEXPECT_EQ(f.tty()->count, 2);
      KEXPECT_EQ(t.f.f_flags & O_NONBLOCK, 0u);
    }
    // A group number that does not exist, and a negative one.
    s32 bad = 30000;
    KEXPECT_EQ(f.ioctl(TIOCSPGRP, &bad), -ESRCH);
    bad = -1;
    KEXPECT_EQ(f.ioctl(TIOCSPGRP, &bad), -EINVAL);
    KEXPECT_EQ(f.ioctl(TIOCNOTTY, 0u), 0);
    KEXPECT(cur->signal->tty == nullptr);
    KEXPECT_EQ(f.ioctl(TIOCGPGRP, &pgrp), -ENOTTY);
    flush_signals(cur);
  });
}

KTEST(tty, interrupt_quit_and_suspend_signal_the_foreground_group) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    struct {
      const char* key;
      int sig;
      bool noflsh;
    } cases[] = {{"\x03", SIGINT, false}, {"\x1c", SIGQUIT, false}, {"\x1a", SIGTSTP, false}, {"\x03", SIGINT, true}};
    for (const auto& c : cases) {
      ktermios t = f.tty()->termios;
      t.c_lflag = c.noflsh ? t.c_lflag | NOFLSH : t.c_lflag & ~NOFLSH;
      tty_set_termios(f.tty(), &t);
      rig.type(0, "abc\n");
      rig.type(0, c.key);
      KEXPECT(group_signal_pending(c.sig));
      char buf[16];
      // Without NOFLSH the buffered line is gone.
      KEXPECT_EQ(f.read(buf, sizeof(buf)), c.noflsh ? 4 : -EAGAIN);
      flush_signals(get_current());
    }
    // The signal character is echoed as a caret form.
    KEXPECT(strstr(rig.output(), "^C") != nullptr);
  });
}

KTEST(tty, hangup_leaves_files_reading_end_of_file_and_failing) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(1), O_RDWR);
    KASSERT_EQ(f.err, 0);
    tty_struct* tty = f.tty();
    tty_vhangup(tty);
    KEXPECT_EQ(drv_log.hangups, 1);
    KEXPECT(tty_hung_up_p(&f.f));
    KEXPECT(tty_flag(tty, TTY_HUPPED));
    KEXPECT(get_current()->signal->tty == nullptr);
    KEXPECT(tty->session == nullptr);
    // The session leader was told.
    KEXPECT(group_signal_pending(SIGHUP));
    KEXPECT(group_signal_pending(SIGCONT));
    char buf[4];
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 0);
    KEXPECT_EQ(f.write("x"), -EIO);
    s32 v = 0;
    KEXPECT_EQ(f.ioctl(TIOCSPGRP, &v), -ENOTTY);
    KEXPECT_EQ(f.ioctl(TCGETS, &v), -EIO);
    KEXPECT_EQ(f.f.f_op->poll(&f.f, nullptr), 0x5Du);
    // A new open gets a working file on the same line.
    flush_signals(get_current());
    open_file g(rig.devt(1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KEXPECT_EQ(g.err, 0);
    KEXPECT_EQ(g.write("ok"), 2);
    flush_signals(get_current());
  });
}

KTEST(tty, background_group_of_an_orphaned_session_gets_eio) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    tty_struct* tty = f.tty();
    ktermios t = tty->termios;
    t.c_lflag |= TOSTOP;
    KASSERT_EQ(f.ioctl(TCSETS, &t), 0);
    // Another group is in the foreground: this one is in the background,
    // and no parent in the session can resume it once stopped.
    pid* fg = tty->pgrp;
    tty->pgrp = get_pid(&init_struct_pid);
    char buf[4];
    KEXPECT_EQ(f.ioctl(TCSETS, &t), -EIO);
    KEXPECT_EQ(f.write("x"), -EIO);
    KEXPECT_EQ(f.read(buf, sizeof(buf)), -EIO);
    // With SIGTTOU ignored, changes and writes are allowed.
    get_current()->sighand->action[SIGTTOU - 1].sa.sa_handler = SIG_IGN;
    KEXPECT_EQ(f.ioctl(TCSETS, &t), 0);
    KEXPECT_EQ(f.write("x"), 1);
    put_pid(tty->pgrp);
    tty->pgrp = fg;
  });
}

KTEST(tty, taking_a_terminal_from_another_session_needs_argument_one) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    tty_struct* tty = f.tty();
    // Another session owns the terminal.
    tty->session = get_pid(&init_struct_pid);
    KEXPECT_EQ(f.ioctl(TIOCSCTTY, 0u), -EPERM);
    KEXPECT(get_current()->signal->tty == nullptr);
    KEXPECT_EQ(f.ioctl(TIOCSCTTY, 1u), 0);
    KEXPECT(get_current()->signal->tty == tty);
    KEXPECT(tty->session == task_session(get_current()));
    // Asking again for a terminal the session owns is a no-op.
    KEXPECT_EQ(f.ioctl(TIOCSCTTY, 0u), 0);
  });
}

KTEST(tty, console_output_redirection) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file target(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    open_file other(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A file of /dev/console, here on line 1.
    open_file cons(rig.devt(1), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT(!target.err && !other.err && !cons.err);
    target.f.f_mode |= FM_WRITE;
    cons.f.f_op = &console_fops;
    // Clearing on /dev/console works even when nothing is redirected.
    KEXPECT_EQ(cons.ioctl(TIOCCONS, 0u), 0);
    KEXPECT_EQ(target.ioctl(TIOCCONS, 0u), 0);
    KEXPECT_EQ(other.ioctl(TIOCCONS, 0u), -EBUSY);
    KEXPECT_EQ(cons.write("hey"), 3);
    KEXPECT_EQ(drv_log.last_line, 0);
    KEXPECT_EQ(cons.ioctl(TIOCCONS, 0u), 0);
    KEXPECT_EQ(cons.write("hey"), 3);
    KEXPECT_EQ(drv_log.last_line, 1);
    // A hangup of the redirected terminal ends the redirection.
    KEXPECT_EQ(target.ioctl(TIOCCONS, 0u), 0);
    tty_vhangup(target.tty());
    KEXPECT_EQ(cons.write("hey"), 3);
    KEXPECT_EQ(drv_log.last_line, 1);
  });
}

KTEST(tty, hangup_restores_the_template_of_a_resetting_driver) {
  tty_tests_up();
  in_thread([] {
    test_rig rig(TTY_DRIVER_RESET_TERMIOS);
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    ktermios t = f.tty()->termios;
    t.c_lflag &= ~ECHO;
    tty_set_termios(f.tty(), &t);
    tty_vhangup(f.tty());
    KEXPECT(L_FLAG(f.tty(), ECHO));
    KEXPECT_EQ(f.tty()->ldisc->ops->num, N_TTY);
    KEXPECT(tty_flag(f.tty(), TTY_LDISC));
  });
}

KTEST(tty, window_size_change_signals_only_when_it_changes) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    become_session_leader();
    open_file f(rig.devt(0), O_RDWR);
    KASSERT_EQ(f.err, 0);
    winsize ws = {24, 80, 0, 0};
    KEXPECT_EQ(f.ioctl(TIOCSWINSZ, &ws), 0);
    KEXPECT(group_signal_pending(SIGWINCH));
    flush_signals(get_current());
    KEXPECT_EQ(f.ioctl(TIOCSWINSZ, &ws), 0);
    KEXPECT(!group_signal_pending(SIGWINCH));
    winsize got = {};
    KEXPECT_EQ(f.ioctl(TIOCGWINSZ, &got), 0);
    KEXPECT_EQ(got.ws_col, 80);
    KEXPECT_EQ(got.ws_row, 24);
  });
}

KTEST(tty, core_ioctls) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    // Exclusive mode, read back.
    s32 v = -1;
    KEXPECT_EQ(f.ioctl(TIOCEXCL, 0u), 0);
    KEXPECT_EQ(f.ioctl(TIOCGEXCL, &v), 0);
    KEXPECT_EQ(v, 1);
    KEXPECT_EQ(f.ioctl(TIOCNXCL, 0u), 0);
    // FIONBIO clears and sets O_NONBLOCK.
    v = 0;
    KEXPECT_EQ(f.ioctl(FIONBIO, &v), 0);
    KEXPECT_EQ(f.f.f_flags & O_NONBLOCK, 0u);
    v = 1;
    KEXPECT_EQ(f.ioctl(FIONBIO, &v), 0);
    KEXPECT(f.f.f_flags & O_NONBLOCK);
    // The discipline number, and switches to it or to a bad number.
    KEXPECT_EQ(f.ioctl(TIOCGETD, &v), 0);
    KEXPECT_EQ(v, N_TTY);
    v = N_TTY;
    KEXPECT_EQ(f.ioctl(TIOCSETD, &v), 0);
    v = NR_LDISCS;
    KEXPECT_EQ(f.ioctl(TIOCSETD, &v), -EINVAL);
    // Breaks go to the driver: TCSBRK 0 is a timed break, non-zero only drains.
    KEXPECT_EQ(f.ioctl(TCSBRK, 1u), 0);
    KEXPECT_EQ(drv_log.nbreaks, 0);
    KEXPECT_EQ(f.ioctl(TIOCSBRK, 0u), 0);
    KEXPECT_EQ(f.ioctl(TIOCCBRK, 0u), 0);
    KEXPECT_EQ(drv_log.nbreaks, 2);
    KEXPECT_EQ(drv_log.breaks[0], -1);
    KEXPECT_EQ(drv_log.breaks[1], 0);
    // Only DTR, RTS, OUT1, OUT2 and LOOP reach the driver.
    u32 bits = 0xFFFFFFFF;
    KEXPECT_EQ(f.ioctl(TIOCMBIS, &bits), 0);
    KEXPECT_EQ(drv_log.modem_set, 0xE006u);
    KEXPECT_EQ(f.ioctl(TIOCMGET, &bits), -EINVAL);
    // The device number in the user encoding.
    u32 dev = 0;
    KEXPECT_EQ(f.ioctl(TIOCGDEV, &dev), 0);
    KEXPECT_EQ(dev, (MAJOR(rig.devt(0)) << 8) | MINOR(rig.devt(0)));
    // Injected input, allowed to the administrator.
    char c = 'z';
    KEXPECT_EQ(f.ioctl(TIOCSTI, &c), 0);
    KEXPECT_EQ(f.ioctl(TIOCINQ, &v), 0);
    KEXPECT_EQ(v, 0);  // canonical: no complete line yet
    KEXPECT_EQ(f.ioctl(0x12345678u, 0u), -ENOTTY);
  });
}

KTEST(tty, ports_start_once_raise_dtr_and_drop_it_on_the_last_close) {
  tty_tests_up();
  in_thread([] {
    test_rig rig;
    const bool console_cases[] = {false, true};
    for (bool console : console_cases) {
      drv_log.activations = drv_log.shutdowns = 0;
      rig.ports[0].console = console;
      {
        open_file a(rig.devt(0), O_RDWR | O_NOCTTY);
        open_file b(rig.devt(0), O_RDWR | O_NOCTTY);
        KASSERT_EQ(a.err, 0);
        KEXPECT_EQ(drv_log.activations, 1);
        KEXPECT_EQ(drv_log.dtr_rts_last, 1);
        KEXPECT(test_bit(ASYNCB_NORMAL_ACTIVE, &rig.ports[0].flags));
        KEXPECT_EQ(rig.ports[0].count, 2);
        b.close();
        KEXPECT_EQ(drv_log.dtr_rts_last, 1);
      }
      // HUPCL drops DTR and RTS; a console's hardware is never shut down.
      KEXPECT_EQ(drv_log.dtr_rts_last, 0);
      KEXPECT_EQ(drv_log.shutdowns, console ? 0 : 1);
      KEXPECT_EQ(rig.ports[0].count, 0);
    }
    rig.ports[0].console = 0;
  });
}

KTEST(tty, last_close_waits_for_the_hardware_fifo_to_drain) {
  tty_tests_up();
  bool finished = ktest::run_in_thread(
      [] {
        test_rig rig;
        rig.ports[0].drain_delay = 16;
        struct {
          u32 speed_code;
          u32 ticks;
        } cases[] = {{B9600, 100}, {B1200, 2000}};
        for (const auto& c : cases) {
          open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
          KASSERT_EQ(f.err, 0);
          f.tty()->termios.c_cflag = (f.tty()->termios.c_cflag & ~CBAUD) | c.speed_code;
          u32 start = jiffies;
          f.close();
          u32 waited = jiffies - start;
          KEXPECT(waited >= c.ticks && waited < c.ticks + 50);
        }
      },
      400000, ktest::tick_once);
  KEXPECT(finished);
}

KTEST(tty, discipline_switch_and_registry) {
  tty_tests_up();
  in_thread([] {
    static tty_ldisc_ops other;
    n_tty_inherit_ops(&other);
    other.name = "other";
    KASSERT_EQ(tty_register_ldisc(5, &other), 0);
    KEXPECT_EQ(tty_register_ldisc(NR_LDISCS, &other), -EINVAL);
    test_rig rig;
    open_file f(rig.devt(0), O_RDWR | O_NOCTTY | O_NONBLOCK);
    KASSERT_EQ(f.err, 0);
    s32 disc = 5;
    KEXPECT_EQ(f.ioctl(TIOCSETD, &disc), 0);
    disc = -1;
    KEXPECT_EQ(f.ioctl(TIOCGETD, &disc), 0);
    KEXPECT_EQ(disc, 5);
    KEXPECT_EQ(f.tty()->termios.c_line, 5);
    // The new discipline works, and cannot be unregistered while in use.
    rig.type(0, "hi\n");
    char buf[8];
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 3);
    KEXPECT_EQ(tty_unregister_ldisc(5), -EBUSY);
    char text[64];
    tty_ldiscs_show(text, sizeof(text));
    KEXPECT_STREQ(text, "n_tty       0\nother       5\n");
    disc = N_TTY;
    KEXPECT_EQ(f.ioctl(TIOCSETD, &disc), 0);
    KEXPECT_EQ(tty_unregister_ldisc(5), 0);
    // A discipline that cannot open leaves the old one in force.
    static tty_ldisc_ops failing;
    n_tty_inherit_ops(&failing);
    failing.open = [](tty_struct*) { return -ENOMEM; };
    KASSERT_EQ(tty_register_ldisc(6, &failing), 0);
    disc = 6;
    KEXPECT_EQ(f.ioctl(TIOCSETD, &disc), -ENOMEM);
    KEXPECT_EQ(f.ioctl(TIOCGETD, &disc), 0);
    KEXPECT_EQ(disc, N_TTY);
    rig.type(0, "ok\n");
    KEXPECT_EQ(f.read(buf, sizeof(buf)), 3);
    KEXPECT_EQ(tty_unregister_ldisc(6), 0);
  });
}

KTEST(tty, proc_lists_disciplines_and_drivers) {
  tty_tests_up();
  char buf[512];
  int n = tty_ldiscs_show(buf, sizeof(buf));
  KASSERT(n > 0);
  KEXPECT_STREQ(buf, "n_tty       0\n");
  KEXPECT_EQ(tty_unregister_ldisc(NR_LDISCS), -EINVAL);
  in_thread([] {
    test_rig rig;
    char text[1024], line[128];
    KASSERT(tty_drivers_show(text, sizeof(text)) > 0);
    const char* first = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n";
    KEXPECT(!strncmp(text, first, strlen(first)));
    snprintf(line, sizeof(line), "ktest                /dev/ttyK     %3d 0-1 serial\n", rig.driver->major);
    KEXPECT(strstr(text, line) != nullptr);
  });
}

}  // namespace
}  // namespace zelvo
