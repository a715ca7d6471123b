/* Discards on a SCSI disk as a program sends them: for each way of sending
 * them, chosen through the disk's provisioning_mode file, a pattern is
 * written, a range inside it discarded with BLKDISCARD, and the disk read
 * back directly: the range holds zeros, the bytes around it the pattern.
 * With discards disabled the ioctl is refused and the data stays.
 *   sd_discard MAJOR MINOR H:C:T:L [MODE...]
 * MODEs name the ways to try (default: unmap, writesame_16, writesame_10);
 * "=NAME" tries the way the disk chose for itself, which must read NAME
 * (the file is then not written).
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_DIRECT 0x8000
#define S_IFBLK 0060000
#define BLKDISCARD 0x20001277
#define EINVAL 22
#define EOPNOTSUPP 122 /* MIPS numbering */

#define AREA 1048576    /* the pattern's place on the disk */
#define AREA_LEN 65536
#define HOLE 4096       /* the discarded range, within the area */
#define HOLE_LEN 32768

static unsigned char data[AREA_LEN] __attribute__((aligned(4096)));
static char path[160];

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static const char* mode_file(const char* unit) {
  const char* dir = "/sys/class/scsi_disk/";
  const char* file = "/provisioning_mode";
  unsigned a = strlen(dir), b = strlen(unit);
  memcpy(path, dir, a);
  memcpy(path + a, unit, b);
  memcpy(path + a + b, file, strlen(file) + 1);
  return path;
}

static void fill(long fd, unsigned char byte) {
  memset(data, byte, sizeof data);
  rt_sys3(SYS_lseek, fd, AREA, 0);
  rt_expect_eq("write pattern", rt_sys3(SYS_write, fd, (long)data, sizeof data), sizeof data);
}

static long discard(long fd, unsigned long long start, unsigned long long len) {
  unsigned long long range[2] = {start, len};
  return rt_sys3(SYS_ioctl, fd, BLKDISCARD, (long)range);
}

/* Whether the area reads back as the pattern with zeros over [from, to). */
static int holds(long fd, unsigned char byte, unsigned from, unsigned to) {
  memset(data, 0xEE, sizeof data);
  rt_sys3(SYS_lseek, fd, AREA, 0);
  if (rt_sys3(SYS_read, fd, (long)data, sizeof data) != sizeof data) return 0;
  for (unsigned i = 0; i < sizeof data; ++i)
    if (data[i] != (i >= from && i < to ? 0 : byte)) return 0;
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)(num(argv[1]) << 8 | num(argv[2])));
  long fd = rt_sys3(SYS_open, (long)"/disk", O_RDWR | O_DIRECT, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  const char* file = mode_file(argv[3]);
  static const char* defaults[] = {"unmap", "writesame_16", "writesame_10"};
  const char* const* modes = argc > 4 ? (const char* const*)argv + 4 : defaults;
  int nr_modes = argc > 4 ? argc - 4 : 3;
  for (int i = 0; i < nr_modes; ++i) {
    unsigned char byte = (unsigned char)(0xA1 + 0x11 * i);
    if (modes[i][0] == '=') {
      char want[32];
      unsigned n = strlen(modes[i] + 1);
      if (n > sizeof want - 2) n = sizeof want - 2;
      memcpy(want, modes[i] + 1, n);
      want[n] = '\n';
      want[n + 1] = 0;
      rt_expect_text(file, want);
    } else {
      rt_expect_eq(modes[i], rt_write_text(file, modes[i]), (long)strlen(modes[i]));
    }
    fill(fd, byte);
    rt_expect_eq("discard", discard(fd, AREA + HOLE, HOLE_LEN), 0);
    rt_expect(holds(fd, byte, HOLE, HOLE + HOLE_LEN), modes[i], i);
  }
  /* A range not in whole sectors is refused before anything is sent. */
  rt_expect_eq("odd range", discard(fd, AREA + 100, HOLE_LEN), -EINVAL);
  rt_expect_eq("disabled", rt_write_text(file, "disabled"), 8);
  fill(fd, 0xD4);
  rt_expect_eq("discard disabled", discard(fd, AREA + HOLE, HOLE_LEN), -EOPNOTSUPP);
  rt_expect(holds(fd, 0xD4, 0, 0), "data kept", 0);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
