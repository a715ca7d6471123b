/* Programs that check sysfs files: mounting sysfs at /sys, reading and
 * writing a file's text whole, and a failed check's line. */
#pragma once

#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

/* 0, or the mount's error. */
static inline long rt_mount_sysfs(void) {
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  return rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
}

/* The file's text, terminated, in buf of n bytes; the count or the error. */
static inline long rt_read_text(const char* path, char* buf, long n) {
  long fd = rt_sys3(SYS_open, (long)path, 0 /* O_RDONLY */, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_read, fd, (long)buf, n - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (got >= 0) buf[got] = 0;
  return got;
}

/* One write of the whole text: its result. */
static inline long rt_write_text(const char* path, const char* text) {
  long fd = rt_sys3(SYS_open, (long)path, 1 /* O_WRONLY */, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_write, fd, (long)text, strlen(text));
  rt_sys3(SYS_close, fd, 0, 0);
  return got;
}

/* The file reads as want; a failure names the file and shows the text. */
static inline void rt_expect_text(const char* path, const char* want) {
  char buf[64];
  long n = rt_read_text(path, buf, sizeof buf);
  rt_expect(n >= 0 && rt_streq(buf, want), path, n);
  if (n >= 0 && !rt_streq(buf, want)) rt_puts(buf);
}
