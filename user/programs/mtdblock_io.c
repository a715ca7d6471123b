/* An MTD device through its block device, checked against the raw flash
 * read through the MTD character device. argv: the case and the MTD index.
 *   rw       reads, size, geometry and flushing of a writable flash
 *   write    buffered writes with fsync, in one and across two erase
 *            blocks, reach the flash by flush, write-back and close
 *   ro       a flash without write access gives a read-only device
 *   corrected  reads whose bit flips were corrected succeed
 *   failed   reads the ECC could not correct fail with EIO
 * The kernel test fills the flash with pattern(offset) first.
 * Each failed check prints a line; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define S_IFCHR 0020000
#define SEEK_SET 0

#define EIO 5

#define BLK_GET_BYTES64 0x40041272
#define BLK_GET_RO 0x2000125E
#define BLK_FLUSH_BUFFERS 0x20001261
#define HD_GET_GEOMETRY 0x00000301

#define ERASE_BLOCK 16384
#define DEVICE_SIZE (4 * ERASE_BLOCK)

static unsigned char raw[ERASE_BLOCK];
static unsigned char* mem; /* page-aligned, for O_DIRECT */
static char block_path[24], char_path[24];

static unsigned char pattern(unsigned i) { return (unsigned char)(i * 7 + (i >> 9)); }

static long sys3(long nr, long a, long b, long c) { return rt_sys3(nr, a, b, c); }
static long ioctl(long fd, unsigned cmd, long arg) { return sys3(SYS_ioctl, fd, (long)cmd, arg); }
static long read_at(long fd, unsigned pos, void* p, unsigned n) {
  sys3(SYS_lseek, fd, (long)pos, SEEK_SET);
  return sys3(SYS_read, fd, (long)p, n);
}
static long write_at(long fd, unsigned pos, const void* p, unsigned n) {
  sys3(SYS_lseek, fd, (long)pos, SEEK_SET);
  return sys3(SYS_write, fd, (long)p, n);
}
static long open_path(const char* path, int flags) { return sys3(SYS_open, (long)path, flags, 0); }
static void close_fd(long fd) { sys3(SYS_close, fd, 0, 0); }

static unsigned num(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

static void path_with_number(char* out, const char* prefix, unsigned n) {
  unsigned len = (unsigned)strlen(prefix);
  memcpy(out, prefix, len);
  char digits[12];
  int d = 0;
  do digits[d++] = (char)('0' + n % 10), n /= 10;
  while (n);
  while (d) out[len++] = digits[--d];
  out[len] = 0;
}

/* Whether the flash holds value over [pos, pos + n), or the pattern when
 * value is negative. */
static int flash_holds(unsigned pos, unsigned n, int value) {
  long fd = open_path(char_path, O_RDONLY);
  long got = read_at(fd, pos, raw, n);
  close_fd(fd);
  if (got != (long)n) return 0;
  for (unsigned i = 0; i < n; ++i)
    if (raw[i] != (value < 0 ? pattern(pos + i) : (unsigned char)value)) return 0;
  return 1;
}

static int memory_holds(unsigned pos, unsigned n, int value) {
  for (unsigned i = 0; i < n; ++i)
    if (mem[i] != (value < 0 ? pattern(pos + i) : (unsigned char)value)) return 0;
  return 1;
}


/* Reads go to the flash through the erase blocks; the geometry is empty. */
static void reads(void) {
  long dev = open_path(block_path, O_RDWR | O_DIRECT);
  rt_expect(dev >= 0, "open", dev);
  unsigned long long bytes = 0;
  rt_expect_eq("size", ioctl(dev, BLK_GET_BYTES64, (long)&bytes), 0);
  rt_expect_eq("size bytes", (long)bytes, DEVICE_SIZE);
  struct { unsigned char heads, sectors; unsigned short cylinders; unsigned start; } geo = {1, 1, 1, 1};
  rt_expect_eq("geometry", ioctl(dev, HD_GET_GEOMETRY, (long)&geo), 0);
  rt_expect(!geo.heads && !geo.sectors && !geo.cylinders, "geometry zero", geo.heads);
  /* Across the end of erase block 0 into block 1. */
  rt_expect_eq("read", read_at(dev, ERASE_BLOCK - 4096, mem, 8192), 8192);
  rt_expect(memory_holds(ERASE_BLOCK - 4096, 8192, -1), "read gives the flash", mem[0]);
  rt_expect(flash_holds(ERASE_BLOCK - 4096, 8192, -1), "raw flash agrees", raw[0]);
  rt_expect_eq("flush", ioctl(dev, BLK_FLUSH_BUFFERS, 0), 0);
  close_fd(dev);
}

/* Writes through the page cache: fsync hands them to the erase-block
 * cache, which reaches the flash on a write to another erase block, the
 * flush ioctl or the last close; the rest of each erase block is kept. */
static void writes(void) {
  long dev = open_path(block_path, O_RDWR);
  rt_expect(dev >= 0, "open", dev);
  memset(mem, 0x5A, 1000);
  rt_expect_eq("write in block 0", write_at(dev, 1000, mem, 1000), 1000);
  rt_expect_eq("fsync", sys3(SYS_fsync, dev, 0, 0), 0);
  rt_expect(flash_holds(0, ERASE_BLOCK, -1), "block 0 cached", raw[0]);
  rt_expect_eq("flush", ioctl(dev, BLK_FLUSH_BUFFERS, 0), 0);
  rt_expect(flash_holds(1000, 1000, 0x5A), "flush wrote block 0", raw[0]);
  rt_expect(flash_holds(0, 1000, -1), "block 0 kept before", raw[0]);

  /* Across blocks 0 and 1: block 0 goes out when block 1 is written. */
  memset(mem, 0xC3, 8192);
  rt_expect_eq("write across", write_at(dev, ERASE_BLOCK - 4096, mem, 8192), 8192);
  rt_expect_eq("fsync across", sys3(SYS_fsync, dev, 0, 0), 0);
  rt_expect(flash_holds(ERASE_BLOCK - 4096, 4096, 0xC3), "block 0 written back", raw[0]);
  rt_expect(flash_holds(1000, 1000, 0x5A), "first write kept", raw[0]);
  rt_expect(flash_holds(2000, ERASE_BLOCK - 4096 - 2000, -1), "block 0 kept between", raw[0]);
  rt_expect(flash_holds(ERASE_BLOCK, ERASE_BLOCK, -1), "block 1 cached", raw[0]);
  rt_expect_eq("read back", read_at(dev, ERASE_BLOCK - 4096, mem, 8192), 8192);
  rt_expect(memory_holds(0, 8192, 0xC3), "read back", mem[0]);
  close_fd(dev);
  rt_expect(flash_holds(ERASE_BLOCK, 4096, 0xC3), "close wrote block 1", raw[0]);
  rt_expect(flash_holds(ERASE_BLOCK + 4096, ERASE_BLOCK - 4096, -1), "block 1 kept after", raw[0]);
}

static void read_only(void) {
  long dev = open_path(block_path, O_RDONLY | O_DIRECT);
  rt_expect(dev >= 0, "open read-only", dev);
  int flag = 0;
  rt_expect_eq("ro flag", ioctl(dev, BLK_GET_RO, (long)&flag), 0);
  rt_expect_eq("ro flag value", flag, 1);
  rt_expect_eq("read", read_at(dev, 4096, mem, 4096), 4096);
  rt_expect(memory_holds(4096, 4096, -1), "read gives the flash", mem[0]);
  close_fd(dev);
}

static void read_result(long want) {
  long dev = open_path(block_path, O_RDONLY | O_DIRECT);
  rt_expect(dev >= 0, "open", dev);
  rt_expect_eq("read", read_at(dev, 8192, mem, 4096), want);
  if (want > 0) rt_expect(memory_holds(8192, 4096, -1), "corrected data delivered", mem[0]);
  close_fd(dev);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned index = num(argv[2]);
  path_with_number(block_path, "/mtdblock", index);
  path_with_number(char_path, "/mtd", index);
  sys3(SYS_mknod, (long)block_path, S_IFBLK | 0600, (long)((31 << 8) | index));
  sys3(SYS_mknod, (long)char_path, S_IFCHR | 0600, (long)((90 << 8) | (2 * index)));
  mem = (unsigned char*)rt_syscall(SYS_mips_mmap, 0, ERASE_BLOCK, 3, 0x802, -1, 0);

  if (rt_streq(argv[1], "rw")) reads();
  else if (rt_streq(argv[1], "write")) writes();
  else if (rt_streq(argv[1], "ro")) read_only();
  else if (rt_streq(argv[1], "corrected")) read_result(4096);
  else if (rt_streq(argv[1], "failed")) read_result(-EIO);
  else return 100;
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
