// Test support of the terminal tests: a small terminal driver whose write
// collects the output in a buffer and whose input is pushed through the
// flip buffers of its ports, and open files of its lines.
#pragma once

#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sys_info.h>
#include <zelvo/tty.h>
#include <zelvo/tty_flip.h>
#include <zelvo/tty_ldisc.h>

#include "../../kernel/ktest_signals.h"
#include "../base/ktest_base.h"
#include "../../kernel/workqueue_internal.h"

namespace zelvo::ktest_tty {

inline constexpr u32 LINES = 2;

// What the test driver saw.
struct driver_log {
  char out[8192];
  int out_len;
  int room;  // what write_room reports and write takes at most
  int hangups;
  int breaks[8];
  int nbreaks;
  u32 modem_set, modem_clear;
  int activations, shutdowns, dtr_rts_calls, dtr_rts_last;
  int last_line;  // the line of the last write
};
inline driver_log drv_log;

inline int drv_write(tty_struct* tty, const u8* buf, int count) {
  drv_log.last_line = tty->index;
  int n = count < drv_log.room ? count : drv_log.room;
  if (n > static_cast<int>(sizeof(drv_log.out)) - drv_log.out_len) n = static_cast<int>(sizeof(drv_log.out)) - drv_log.out_len;
  memcpy(drv_log.out + drv_log.out_len, buf, static_cast<size_t>(n));
  drv_log.out_len += n;
  return n;
}
inline int drv_write_room(tty_struct*) { return drv_log.room; }
inline int drv_open(tty_struct* tty, file* filp) { return tty_port_open(tty->port, tty, filp); }
inline void drv_close(tty_struct* tty, file* filp) { tty_port_close(tty->port, tty, filp); }
inline void drv_hangup(tty_struct* tty) {
  ++drv_log.hangups;
  tty_port_hangup(tty->port);
}
inline int drv_break_ctl(tty_struct*, int state) {
  if (drv_log.nbreaks < 8) drv_log.breaks[drv_log.nbreaks++] = state;
  return 0;
}
inline int drv_tiocmset(tty_struct*, u32 set, u32 clear) {
  drv_log.modem_set = set;
  drv_log.modem_clear = clear;
  return 0;
}

inline int port_activate(tty_port*, tty_struct*) {
  ++drv_log.activations;
  return 0;
}
inline void port_shutdown(tty_port*) { ++drv_log.shutdowns; }
inline void port_dtr_rts(tty_port*, int on) {
  ++drv_log.dtr_rts_calls;
  drv_log.dtr_rts_last = on;
}
inline const tty_port_operations test_port_ops = {
    .dtr_rts = port_dtr_rts,
    .shutdown = port_shutdown,
    .activate = port_activate,
};

inline const tty_operations test_ops = {
    .open = drv_open,
    .close = drv_close,
    .write = drv_write,
    .write_room = drv_write_room,
    .hangup = drv_hangup,
    .break_ctl = drv_break_ctl,
    .tiocmset = drv_tiocmset,
};

// The caches, workqueues and registries start-up provides, once; called
// by the test before it starts its thread.
inline void tty_tests_up() {
  ktest::signals_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  chrdev_init();
  ktest::driver_model_up();
  if (!tty_class.p) class_register(&tty_class);
  // The notification lists for subscribers of signal-driven I/O.
  static bool fasync_up;
  if (!fasync_up) {
    fcntl_init();
    fasync_up = true;
  }
  static bool ldisc_up;
  if (!ldisc_up) {
    tty_ldisc_begin();
    ldisc_up = true;
  }
}

// Runs body in a test thread, which may sleep.
template <typename Body> void in_thread(Body body) {
  bool finished = ktest::run_in_thread(body);
  KEXPECT(finished);
}

// An open file of a terminal node.
struct open_file {
  inode ino = {};
  file f = {};
  int err = 0;

  open_file(u32 devt, u32 flags) {
    ino.i_rdev = devt;
    f.f_op = &tty_fops;
    f.f_inode = &ino;
    f.f_flags = flags;
    atomic_set(&f.f_count, 1);
    err = tty_open(&ino, &f);
  }
  ~open_file() { close(); }
  void close() {
    if (!err && f.private_data) f.f_op->release(&ino, &f);
    err = -EBADF;
  }
  tty_struct* tty() { return file_tty(&f); }
  ssize_t read(char* buf, size_t n) { return f.f_op->read(&f, ktest::uaddr(buf), n, &f.f_pos); }
  // The text is copied into kernel memory first: user copies reach only
  // the kernel's window.
  ssize_t write(const char* s) {
    size_t n = strlen(s);
    char* k = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    memcpy(k, s, n + 1);
    ssize_t ret = f.f_op->write(&f, ktest::uaddr(k), n, &f.f_pos);
    kfree(k);
    return ret;
  }
  template <typename T> s32 ioctl(u32 cmd, T* arg) { return f.f_op->unlocked_ioctl(&f, cmd, ktest::uaddr(arg)); }
  s32 ioctl(u32 cmd, u32 arg) { return f.f_op->unlocked_ioctl(&f, cmd, arg); }
};

// A registered test driver with its ports; runs in a test thread.
struct test_rig {
  tty_driver* driver;
  tty_port ports[LINES];

  explicit test_rig(u32 flags = 0) {
    drv_log = driver_log{};
    drv_log.room = 4096;
    driver = __tty_alloc_driver(LINES, nullptr, flags);
    driver->driver_name = "ktest";
    driver->name = "ttyK";
    driver->type = TTY_DRIVER_TYPE_SERIAL;
    driver->subtype = SERIAL_TYPE_NORMAL;
    driver->init_termios = tty_std_termios;
    tty_set_operations(driver, &test_ops);
    for (u32 i = 0; i < LINES; ++i) {
      tty_port_init(&ports[i]);
      ports[i].ops = &test_port_ops;
      // Received bytes reach the discipline in the pushing context.
      ports[i].low_latency = 1;
      tty_port_link_device(&ports[i], driver, i);
    }
    registered = tty_register_driver(driver);
  }
  ~test_rig() {
    if (!registered) tty_unregister_driver(driver);
    put_tty_driver(driver);
    // Terminals are freed by work items; let them run before the ports go.
    flush_scheduled_work();
    for (tty_port& p : ports) tty_port_destroy(&p);
  }
  u32 devt(u32 line) const {
    return MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->minor_start)) + line;
  }
  // Bytes arriving on a line.
  void type(u32 line, const char* s, size_t n = 0) {
    if (!n) n = strlen(s);
    tty_insert_flip_string(&ports[line], reinterpret_cast<const u8*>(s), n);
    tty_flip_buffer_push(&ports[line]);
  }
  // The driver output so far as text; clears it.
  const char* output() {
    static char text[8193];
    memcpy(text, drv_log.out, static_cast<size_t>(drv_log.out_len));
    text[drv_log.out_len] = 0;
    drv_log.out_len = 0;
    return text;
  }
  int registered;
};

// Makes the calling thread a session leader that catches the job-control
// signals instead of dying of them.
inline void become_session_leader() {
  sys_setsid();
  task_struct* cur = get_current();
  const int caught[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGTTIN, SIGWINCH, SIGHUP, SIGCONT};
  for (int sig : caught)
    cur->sighand->action[sig - 1].sa.sa_handler = 0x1000;  // a user handler: caught, not fatal
}

inline bool group_signal_pending(int sig) {
  return sigismember(&get_current()->signal->shared_pending.signal, sig);
}

}  // namespace zelvo::ktest_tty
