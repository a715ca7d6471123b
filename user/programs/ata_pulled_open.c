/* A SATA disk pulled while a program holds it open: /dev/sda is opened
 * and read; the program then reads again every 100 ms until a read fails
 * (the test pulls the drive meanwhile), checks that further reads and
 * writes fail too, and closes the disk.
 *   ata_pulled_open
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000

static unsigned char block[4096] __attribute__((aligned(4096)));

struct timespec32 {
  long sec, nsec;
};

static long read_block(long fd, long off) { return rt_syscall(SYS_pread64, fd, (long)block, sizeof block, 0, off, 0); }

int main(void) {
  rt_sys3(SYS_mknod, (long)"/sda", S_IFBLK | 0600, (long)(8u << 8));
  long fd = rt_sys3(SYS_open, (long)"/sda", O_RDWR | O_DIRECT, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  rt_expect_eq("read before the pull", read_block(fd, 4096), sizeof block);
  long got = sizeof block;
  struct timespec32 pause = {0, 100000000};
  for (int round = 0; round < 200 && got == (long)sizeof block; ++round) {
    rt_sys3(SYS_nanosleep, (long)&pause, 0, 0);
    got = read_block(fd, 8192);
  }
  rt_expect(got < 0, "read after the pull", got);
  rt_expect(read_block(fd, 0) < 0, "another read", 0);
  rt_expect(rt_syscall(SYS_pwrite64, fd, (long)block, sizeof block, 0, 0, 0) < 0, "write after the pull", 0);
  rt_expect_eq("close", rt_sys3(SYS_close, fd, 0, 0), 0);
  return rt_failures;
}
