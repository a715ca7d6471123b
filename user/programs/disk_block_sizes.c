/* A disk's block sizes as a program sees them: the ioctls for the logical
 * and physical block size, the alignment offset and the minimum I/O size,
 * the queue's files in sysfs, and an O_DIRECT write and read of one
 * logical block (a shorter one is refused).
 *   disk_block_sizes MAJOR MINOR NAME LOGICAL PHYSICAL ALIGNMENT
 * ALIGNMENT is the byte offset of the first whole physical block.
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define BLKSSZGET 0x20001268
#define BLKIOMIN 0x20001278
#define BLKALIGNOFF 0x2000127A
#define BLKPBSZGET 0x2000127B
#define EINVAL 22

static unsigned char data[8192] __attribute__((aligned(4096)));
static unsigned char back[8192] __attribute__((aligned(4096)));
static char path[160];

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static const char* sys_file(const char* disk, const char* file) {
  const char* dir = "/sys/block/";
  unsigned a = strlen(dir), b = strlen(disk);
  memcpy(path, dir, a);
  memcpy(path + a, disk, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, strlen(file) + 1);
  return path;
}

/* The decimal text of v with a newline. */
static const char* line(unsigned v, char* buf) {
  char digits[12];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10); while (v /= 10);
  for (int i = 0; i < n; ++i) buf[i] = digits[n - 1 - i];
  buf[n] = '\n';
  buf[n + 1] = 0;
  return buf;
}

static unsigned get(long fd, unsigned long cmd) {
  unsigned v = 0xDEAD;
  rt_expect_eq("ioctl", rt_sys3(SYS_ioctl, fd, (long)cmd, (long)&v), 0);
  return v;
}

int main(int argc, char** argv) {
  if (argc < 7) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  unsigned logical = num(argv[4]), physical = num(argv[5]), alignment = num(argv[6]);
  rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)(num(argv[1]) << 8 | num(argv[2])));
  long fd = rt_sys3(SYS_open, (long)"/disk", O_RDWR | O_DIRECT, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  rt_expect_eq("BLKSSZGET", get(fd, BLKSSZGET), logical);
  rt_expect_eq("BLKPBSZGET", get(fd, BLKPBSZGET), physical);
  rt_expect_eq("BLKALIGNOFF", get(fd, BLKALIGNOFF), alignment);
  rt_expect_eq("BLKIOMIN", get(fd, BLKIOMIN), physical);
  char text[16];
  rt_expect_text(sys_file(argv[3], "queue/logical_block_size"), line(logical, text));
  rt_expect_text(sys_file(argv[3], "queue/physical_block_size"), line(physical, text));
  rt_expect_text(sys_file(argv[3], "queue/minimum_io_size"), line(physical, text));
  rt_expect_text(sys_file(argv[3], "alignment_offset"), line(alignment, text));
  /* One logical block at the second block's place, written and read back. */
  for (unsigned i = 0; i < logical; ++i) data[i] = (unsigned char)(i * 7 + 3);
  rt_sys3(SYS_lseek, fd, logical, 0);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)data, logical), logical);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_lseek, fd, logical, 0);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)back, logical), logical);
  rt_expect(!memcmp(data, back, logical), "read back", 0);
  if (logical > 512) {
    rt_sys3(SYS_lseek, fd, 0, 0);
    rt_expect_eq("short write", rt_sys3(SYS_write, fd, (long)data, 512), -EINVAL);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
