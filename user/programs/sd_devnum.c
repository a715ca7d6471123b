/* A SCSI disk's device number as a program finds it: the disk's "dev" file
 * in sysfs, a node made with that number whose stat shows it back, and a
 * direct read through the node that reaches this very disk (its bytes
 * 4096-4607 begin with the disk's name, put there by the caller).
 *   sd_devnum NAME MAJOR MINOR
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_DIRECT 0x8000
#define S_IFBLK 0060000

static char path[80], want[24], node[40];
static unsigned char sector[4096] __attribute__((aligned(4096)));
static unsigned st[26]; /* struct stat64: st_rdev is word 10 */

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static void join(char* out, const char* a, const char* b, const char* c) {
  unsigned x = strlen(a), y = strlen(b), z = strlen(c);
  memcpy(out, a, x);
  memcpy(out + x, b, y);
  memcpy(out + x + y, c, z + 1);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* name = argv[1];
  unsigned major = num(argv[2]), minor = num(argv[3]);
  join(path, "/sys/block/", name, "/dev");
  join(want, argv[2], ":", argv[3]);
  unsigned len = strlen(want);
  want[len] = '\n';
  want[len + 1] = 0;
  rt_expect_text(path, want);
  /* The user form of a device number: 12-bit major, 20-bit minor split
   * around it. */
  unsigned dev = (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
  join(node, "/", name, "");
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)node, S_IFBLK | 0600, (long)dev), 0);
  rt_expect_eq("stat", rt_sys3(SYS_stat64, (long)node, (long)st, 0), 0);
  rt_expect(st[10] == dev, "st_rdev", st[10]);
  long fd = rt_sys3(SYS_open, (long)node, O_RDONLY | O_DIRECT, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  rt_expect_eq("lseek", rt_sys3(SYS_lseek, fd, 4096, 0), 4096);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)sector, sizeof sector), sizeof sector);
  rt_expect(!memcmp(sector, name, strlen(name) + 1), "the disk's own bytes", sector[0]);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
