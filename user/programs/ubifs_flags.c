/* Inode flags of a UBIFS volume through the flag ioctls: a table of flags
 * set and read back on a file and a directory, the bits that are dropped,
 * bad addresses and commands; the flags kept over an unmount and refused
 * on a read-only mount.
 *
 * Argument: the volume name (such as ubi0:rootfs). Each failed step prints
 * a line; the exit status is the number of them, "ok" is printed at the
 * end when there are none. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define MS_RDONLY 1
#define EFAULT 14
#define ENOTTY 25
#define EROFS 30

#define GETFLAGS 0x40046601
#define SETFLAGS 0x80046602
#define COMPR 0x4
#define SYNC 0x8
#define IMMUTABLE 0x10
#define APPEND 0x20
#define DIRSYNC 0x10000

static long sys2(long nr, long a, long b) { return rt_syscall(nr, a, b, 0, 0, 0, 0); }

static void mount_volume(const char* vol, long flags) {
  rt_expect_eq("mount", rt_syscall(SYS_mount, (long)vol, (long)"/mnt", (long)"ubifs", flags, 0, 0), 0);
}

static long get_flags(long fd) {
  unsigned flags = 0xdeadbeef;
  long err = rt_sys3(SYS_ioctl, fd, GETFLAGS, (long)&flags);
  return err ? err : (long)flags;
}

static long set_flags(long fd, unsigned flags) { return rt_sys3(SYS_ioctl, fd, SETFLAGS, (long)&flags); }

static const struct {
  const char* what;
  int dir;
  unsigned set;
  long read;
} cases[] = {
    {"all file flags", 0, COMPR | SYNC | IMMUTABLE | APPEND, COMPR | SYNC | IMMUTABLE | APPEND},
    {"none", 0, 0, 0},
    {"dirsync on a file", 0, DIRSYNC | COMPR, COMPR},
    {"unknown bits", 0, 0x80000000u | 0x1 | 0x40 | APPEND, APPEND},
    {"dirsync on a directory", 1, DIRSYNC | SYNC, DIRSYNC | SYNC},
    {"directory cleared", 1, 0, 0},
};

int main(int argc, char** argv) {
  if (argc != 2) {
    rt_puts("usage: ubifs_flags VOLUME\n");
    return 100;
  }
  const char* vol = argv[1];
  rt_expect_eq("mkdir", sys2(SYS_mkdir, (long)"/mnt", 0755), 0);
  mount_volume(vol, 0);
  rt_expect_eq("mkdir on the volume", sys2(SYS_mkdir, (long)"/mnt/dir", 0755), 0);
  long fds[2];
  fds[0] = rt_sys3(SYS_open, (long)"/mnt/flagged", O_RDWR | O_CREAT, 0644);
  fds[1] = rt_sys3(SYS_open, (long)"/mnt/dir", O_RDONLY, 0);
  rt_expect(fds[0] >= 0 && fds[1] >= 0, "open", fds[0] < 0 ? fds[0] : fds[1]);
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    long fd = fds[cases[i].dir];
    rt_expect_eq(cases[i].what, set_flags(fd, cases[i].set), 0);
    rt_expect_eq(cases[i].what, get_flags(fd), cases[i].read);
  }
  rt_expect_eq("get to a bad address", rt_sys3(SYS_ioctl, fds[0], GETFLAGS, 16), -EFAULT);
  rt_expect_eq("set from a bad address", rt_sys3(SYS_ioctl, fds[0], SETFLAGS, 16), -EFAULT);
  rt_expect_eq("unknown command", rt_sys3(SYS_ioctl, fds[0], 0x40046699, 0), -ENOTTY);
  rt_expect_eq("flags kept", set_flags(fds[0], APPEND | COMPR), 0);
  rt_expect_eq("fsync", sys2(SYS_fsync, fds[0], 0), 0);
  sys2(SYS_close, fds[0], 0);
  sys2(SYS_close, fds[1], 0);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);

  mount_volume(vol, MS_RDONLY);
  long fd = rt_sys3(SYS_open, (long)"/mnt/flagged", O_RDONLY, 0);
  rt_expect(fd >= 0, "open read-only", fd);
  rt_expect_eq("flags after the unmount", get_flags(fd), APPEND | COMPR);
  rt_expect_eq("set on a read-only mount", set_flags(fd, COMPR), -EROFS);
  sys2(SYS_close, fd, 0);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
