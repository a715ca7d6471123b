/* A NOR flash through its MTD character device: information, erase,
 * writes and reads across the boundary the kernel names, and block
 * locking. argv: the MTD index, the device size, its erase size and the
 * boundary (a hardware partition's end, say), as decimal numbers.
 * Each failed check prints a line; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000
#define SEEK_SET 0

#define EINVAL 22
#define EROFS 30

#define MTDIOC_GET_INFO 0x40204D01
#define MTDIOC_ERASE 0x80084D02
#define MTDIOC_LOCK 0x80084D05
#define MTDIOC_UNLOCK 0x80084D06
#define MTDIOC_IS_LOCKED 0x40084D17

#define MTD_NORFLASH 3
#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800

struct mtd_info {
  unsigned char type, pad[3];
  unsigned flags, size, erasesize, writesize, oobsize, reserved[2];
};
struct range {
  unsigned start, length;
};

static long fd;
static unsigned char buf[256];

static long sys3(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }
static long ioctl_range(unsigned cmd, unsigned start, unsigned length) {
  struct range r = {start, length};
  return sys3(SYS_ioctl, fd, (long)cmd, (long)&r);
}
static long read_at(unsigned pos, void* p, unsigned n) {
  sys3(SYS_lseek, fd, (long)pos, SEEK_SET);
  return sys3(SYS_read, fd, (long)p, n);
}
static long write_at(unsigned pos, const void* p, unsigned n) {
  sys3(SYS_lseek, fd, (long)pos, SEEK_SET);
  return sys3(SYS_write, fd, (long)p, n);
}

static unsigned num(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

static int holds(unsigned pos, unsigned n, int value) {
  if (read_at(pos, buf, n) != (long)n) return 0;
  for (unsigned i = 0; i < n; ++i)
    if (buf[i] != (value < 0 ? (unsigned char)(0xA0 + i) : (unsigned char)value)) return 0;
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5) return 100;
  unsigned index = num(argv[1]), size = num(argv[2]), erasesize = num(argv[3]), boundary = num(argv[4]);
  char path[16] = "/mtd", digits[12];
  unsigned len = 4, d = 0, n = index;
  do digits[d++] = (char)('0' + n % 10), n /= 10;
  while (n);
  while (d) path[len++] = digits[--d];
  path[len] = 0;
  sys3(SYS_mknod, (long)path, S_IFCHR | 0600, (long)((90 << 8) | (2 * index)));
  fd = sys3(SYS_open, (long)path, O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);

  struct mtd_info info;
  rt_expect_eq("info", sys3(SYS_ioctl, fd, MTDIOC_GET_INFO, (long)&info), 0);
  rt_expect_eq("type", info.type, MTD_NORFLASH);
  rt_expect_eq("flags", (long)(info.flags & (MTD_WRITEABLE | MTD_BIT_WRITEABLE)), MTD_WRITEABLE | MTD_BIT_WRITEABLE);
  rt_expect_eq("size", (long)info.size, (long)size);
  rt_expect_eq("erase size", (long)info.erasesize, (long)erasesize);

  /* The blocks on both sides of the boundary, erased, written across it
   * and read back. */
  unsigned first = boundary - erasesize;
  rt_expect_eq("erase", ioctl_range(MTDIOC_ERASE, first, 2 * erasesize), 0);
  rt_expect(holds(boundary - 128, 256, 0xFF), "erased", buf[0]);
  unsigned char data[64];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(0xA0 + i);
  rt_expect_eq("write across", write_at(boundary - 30, data, sizeof data), sizeof data);
  rt_expect(holds(boundary - 30, sizeof data, -1), "read across", buf[0]);
  rt_expect_eq("misaligned erase", ioctl_range(MTDIOC_ERASE, first + 512, erasesize), -EINVAL);

  /* A locked block refuses programs and erases until it is unlocked. */
  rt_expect_eq("lock", ioctl_range(MTDIOC_LOCK, boundary, erasesize), 0);
  rt_expect_eq("is locked", ioctl_range(MTDIOC_IS_LOCKED, boundary, erasesize), 1);
  rt_expect_eq("other unlocked", ioctl_range(MTDIOC_IS_LOCKED, first, erasesize), 0);
  rt_expect_eq("write locked", write_at(boundary + 100, data, 8), -EROFS);
  rt_expect_eq("erase locked", ioctl_range(MTDIOC_ERASE, boundary, erasesize), -EROFS);
  rt_expect_eq("unlock", ioctl_range(MTDIOC_UNLOCK, boundary, erasesize), 0);
  rt_expect_eq("is unlocked", ioctl_range(MTDIOC_IS_LOCKED, boundary, erasesize), 0);
  rt_expect_eq("erase unlocked", ioctl_range(MTDIOC_ERASE, boundary, erasesize), 0);
  rt_expect(holds(boundary, 64, 0xFF), "erased after unlock", buf[0]);
  rt_expect(holds(boundary - 30, 30, -1), "block before kept", buf[0]);
  sys3(SYS_close, fd, 0, 0);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
