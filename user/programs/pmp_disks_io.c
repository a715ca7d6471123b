/* Disks behind a port multiplier as a program uses them: for each of N
 * disks (sda, sdb, ...) a buffered pattern at 1 MiB with fsync, an
 * O_DIRECT pattern at 2 MiB, and a pattern over the first 8 KiB of its
 * first partition, each read back. Disk i writes bytes 0x40 + i, 0x50 + i
 * and 0x60 + i. With W, the first disk's 32-bit I/O setting must read W;
 * it can be switched off and on again when W is 1, and not switched on
 * when W is 0. Prints a line per failed step; the exit status is their
 * number.
 *   pmp_disks_io N [W] */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define EINVAL 22
#define HDIO_GET_32BIT 0x0309
#define HDIO_SET_32BIT 0x0324

static unsigned char buf[65536], back[65536];
static unsigned char dio[65536] __attribute__((aligned(4096)));

static void pattern_io(const char* path, int flags, long off, unsigned char byte, unsigned char* b, unsigned len) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | flags, 0);
  rt_expect(fd >= 0, path, fd);
  if (fd < 0) return;
  memset(b, byte, len);
  rt_sys3(SYS_lseek, fd, off, 0);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)b, len), len);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  memset(b, 0, len);
  rt_sys3(SYS_lseek, fd, off, 0);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)b, len), len);
  rt_expect(b[0] == byte && b[len - 1] == byte, path, b[0]);
  rt_sys3(SYS_close, fd, 0, 0);
}

static unsigned io32_get(long fd) {
  unsigned v = 7;
  rt_expect_eq("HDIO_GET_32BIT", rt_sys3(SYS_ioctl, fd, HDIO_GET_32BIT, (long)&v), 0);
  return v;
}

static void io32_check(const char* path, unsigned want) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR, 0);
  rt_expect(fd >= 0, path, fd);
  if (fd < 0) return;
  rt_expect_eq("32-bit I/O", io32_get(fd), want);
  if (want) {
    rt_expect_eq("32-bit I/O off", rt_sys3(SYS_ioctl, fd, HDIO_SET_32BIT, 0), 0);
    rt_expect_eq("32-bit I/O now", io32_get(fd), 0);
    rt_expect_eq("32-bit I/O on", rt_sys3(SYS_ioctl, fd, HDIO_SET_32BIT, 1), 0);
    rt_expect_eq("32-bit I/O again", io32_get(fd), 1);
  } else {
    rt_expect_eq("32-bit I/O fixed", rt_sys3(SYS_ioctl, fd, HDIO_SET_32BIT, 1), -EINVAL);
  }
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  int n = argv[1][0] - '0';
  for (int i = 0; i < n; ++i) {
    char disk[] = "/sdX", part[] = "/sdX1";
    disk[3] = part[3] = (char)('a' + i);
    rt_sys3(SYS_mknod, (long)disk, S_IFBLK | 0600, (long)(8u << 8 | (unsigned)(16 * i)));
    rt_sys3(SYS_mknod, (long)part, S_IFBLK | 0600, (long)(8u << 8 | (unsigned)(16 * i + 1)));
    pattern_io(disk, 0, 1 << 20, (unsigned char)(0x40 + i), buf, sizeof buf);
    pattern_io(disk, O_DIRECT, 2 << 20, (unsigned char)(0x50 + i), dio, sizeof dio);
    pattern_io(part, 0, 0, (unsigned char)(0x60 + i), back, 8192);
    if (i == 0 && argc > 2) io32_check(disk, (unsigned)(argv[2][0] - '0'));
  }
  return rt_failures;
}
