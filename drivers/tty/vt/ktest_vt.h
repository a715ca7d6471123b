// Test support of the console tests: the consoles started once on the
// dummy display (without the kernel-message console, so that test logs do
// not land on a screen), open files of console ttys and of the screen-dump
// devices, and the screen read back through vcsa.
#pragma once

#include <zelvo/console.h>
#include <zelvo/kdev_t.h>
#include <zelvo/vt.h>
#include <zelvo/vt_kern.h>

#include "../../../kernel/irq/test_lines.h"
#include "../ktest_tty.h"
#include "vt_internal.h"

namespace zelvo::ktest_vt {

using ktest_tty::open_file;

// Runs start-up's console steps once.
inline void vt_up() {
  ktest_tty::tty_tests_up();
  irq_test::init_once();  // the keyboard's LED tasklet
  static bool up;
  if (up) return;
  up = true;
  blankinterval = 0;
  conswitchp = &vga_con;
  con_init();
  unregister_console(&vt_console_driver);
  vtconsole_class_init();
  vty_init(&console_fops);
}

// An open file of a screen-dump device.
struct vcs_file {
  inode ino = {};
  file f = {};
  int err = 0;
  explicit vcs_file(u32 minor) {
    ino.i_rdev = MKDEV(7, minor);
    f.f_op = &vcs_fops;
    f.f_inode = &ino;
    f.f_flags = O_RDWR;
    spin_lock_init(&f.f_lock);
    atomic_set(&f.f_count, 1);
    err = vcs_fops.open(&ino, &f);
  }
  ~vcs_file() {
    if (!err) vcs_fops.release(&ino, &f);
  }
  ssize_t read(void* buf, size_t n, s64 pos) {
    f.f_pos = pos;
    return vcs_fops.read(&f, ktest::uaddr(buf), n, &f.f_pos);
  }
  ssize_t write(const void* buf, size_t n, s64 pos) {
    f.f_pos = pos;
    return vcs_fops.write(&f, ktest::uaddr(const_cast<void*>(buf)), n, &f.f_pos);
  }
};

// A console's screen as vcsa shows it.
struct screen {
  u8 rows, cols, x, y;
  u16 cells[80 * 25];
  bool read(u32 console) {
    vcs_file v(128 + console);
    if (v.err) return false;
    u8* raw = static_cast<u8*>(kmalloc(4 + sizeof cells, GFP_KERNEL));
    ssize_t n = v.read(raw, 4 + sizeof cells, 0);
    bool ok = n == 4 + 2 * raw[0] * raw[1] && raw[0] * raw[1] <= 80 * 25;
    if (ok) {
      rows = raw[0];
      cols = raw[1];
      x = raw[2];
      y = raw[3];
      memcpy(cells, raw + 4, 2u * rows * cols);
    }
    kfree(raw);
    return ok;
  }
  u16 at(u32 row, u32 col) const { return cells[row * cols + col]; }
  // Whether the glyphs from (row, col) on are those of text.
  bool shows(u32 row, u32 col, const char* text) const {
    for (u32 i = 0; text[i]; ++i)
      if ((at(row, col + i) & 0xff) != static_cast<u8>(text[i])) return false;
    return true;
  }
};

// A console tty opened by a test thread; writes go straight to the driver,
// so output processing does not change the bytes.
struct console_tty {
  open_file f;
  explicit console_tty(u32 n) : f(MKDEV(TTY_MAJOR, n), O_RDWR | O_NONBLOCK | O_NOCTTY) {}
  tty_struct* tty() { return f.tty(); }
  vc_data* vc() { return static_cast<vc_data*>(tty()->driver_data); }
  int put(const char* bytes, int n = -1) {
    if (n < 0) n = static_cast<int>(strlen(bytes));
    return tty()->ops->write(tty(), reinterpret_cast<const u8*>(bytes), n);
  }
  void raw() {
    ktermios t;
    KASSERT_EQ(f.ioctl(TCGETS2, &t), 0);
    t.c_lflag &= ~(ICANON | ECHO | ISIG);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    KASSERT_EQ(f.ioctl(TCSETS2, &t), 0);
  }
  // The answers the console queued as input, once they reached the reader.
  const char* answers() {
    static char text[128];
    flush_scheduled_work();
    tty_flush_to_ldisc(tty());
    char* buf = static_cast<char*>(kmalloc(sizeof text, GFP_KERNEL));
    ssize_t n = f.read(buf, sizeof text - 1);
    memcpy(text, buf, n > 0 ? static_cast<size_t>(n) : 0);
    text[n > 0 ? n : 0] = 0;
    kfree(buf);
    return text;
  }
};

}  // namespace zelvo::ktest_vt
