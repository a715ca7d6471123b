/* A USB stick's disk as a program uses it: buffered writes, fsync and reads
 * back, then direct reads and writes, on the whole disk; and a read of its
 * first partition.
 *   usb_stick_io MAJOR MINOR [PARTMINOR]
 * Writes 0x5A at bytes 4096-12287 and 0xC3 at 65536-69631 of the disk; the
 * partition's first sector must start with "ZELVO-PART".
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static unsigned char buf[8192], back[8192];
static unsigned char dio[8192] __attribute__((aligned(4096)));

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned major = num(argv[1]), minor = num(argv[2]);
  rt_sys3(SYS_mknod, (long)"/stick", S_IFBLK | 0600, (long)(major << 8 | minor));
  long fd = rt_sys3(SYS_open, (long)"/stick", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  memset(buf, 0x5A, sizeof buf);
  rt_expect_eq("lseek", rt_sys3(SYS_lseek, fd, 4096, 0), 4096);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, sizeof buf), sizeof buf);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_lseek, fd, 4096, 0);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)back, sizeof back), sizeof back);
  rt_expect(!memcmp(buf, back, sizeof buf), "read back", 0);
  rt_sys3(SYS_close, fd, 0, 0);

  long d = rt_sys3(SYS_open, (long)"/stick", O_RDWR | O_DIRECT, 0);
  rt_expect(d >= 0, "open O_DIRECT", d);
  memset(dio, 0xC3, 4096);
  rt_sys3(SYS_lseek, d, 65536, 0);
  rt_expect_eq("direct write", rt_sys3(SYS_write, d, (long)dio, 4096), 4096);
  memset(dio, 0, sizeof dio);
  rt_sys3(SYS_lseek, d, 65536 - 4096, 0);
  rt_expect_eq("direct read", rt_sys3(SYS_read, d, (long)dio, 8192), 8192);
  rt_expect(dio[4095] == 0 && dio[4096] == 0xC3 && dio[8191] == 0xC3, "direct data", dio[4096]);
  rt_expect_eq("fsync direct", rt_sys3(SYS_fsync, d, 0, 0), 0);
  rt_sys3(SYS_close, d, 0, 0);

  if (argc > 3) {
    rt_sys3(SYS_mknod, (long)"/stick1", S_IFBLK | 0600, (long)(major << 8 | num(argv[3])));
    long p = rt_sys3(SYS_open, (long)"/stick1", O_RDONLY, 0);
    rt_expect(p >= 0, "open partition", p);
    rt_expect_eq("read partition", rt_sys3(SYS_read, p, (long)back, 512), 512);
    rt_expect(!memcmp(back, "ZELVO-PART", 10), "partition data", back[0]);
    rt_sys3(SYS_close, p, 0, 0);
  }
  return rt_failures;
}
