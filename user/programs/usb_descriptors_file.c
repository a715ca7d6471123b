/* A USB device's "descriptors" file in sysfs against its device file: the
 * same bytes (the device descriptor, then each configuration's raw
 * descriptors), the length they announce, and reads from any offset.
 *   usb_descriptors_file DEVICE MINOR   (e.g. 1-1 1)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_RDONLY 0
#define S_IFCHR 0020000

static char path[160];
static unsigned char whole[1024], devfile[1024], pieces[1024];

static long pread_at(long fd, void* buf, unsigned n, unsigned off) {
  return rt_syscall(SYS_pread64, fd, (long)buf, n, 0, off, 0);
}

static unsigned parse_uint(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* base = "/sys/bus/usb/devices/";
  unsigned a = strlen(base), b = strlen(argv[1]);
  memcpy(path, base, a);
  memcpy(path + a, argv[1], b);
  memcpy(path + a + b, "/descriptors", 13);

  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, "open descriptors", fd);
  if (fd < 0) return rt_failures;
  long n = pread_at(fd, whole, sizeof whole, 0);
  rt_expect(n > 18 + 9, "descriptors length", n);
  if (n <= 18 + 9) return rt_failures;
  rt_expect(whole[0] == 18 && whole[1] == 1, "device descriptor first", whole[1]);
  rt_expect(whole[18 + 1] == 2, "configuration descriptor next", whole[19]);
  /* One configuration: the file ends where its total length says. */
  unsigned total = whole[18 + 2] | (unsigned)whole[18 + 3] << 8;
  rt_expect_eq("length is 18 + wTotalLength", n, 18 + (long)total);

  /* Reads of 5 bytes from each offset put the same content together, and
   * none goes past the end. */
  long at = 0;
  for (;;) {
    long got = pread_at(fd, pieces + at, 5, (unsigned)at);
    if (got <= 0) break;
    at += got;
  }
  rt_expect_eq("piecewise length", at, n);
  rt_expect(!memcmp(pieces, whole, (size_t)n), "piecewise content", 0);
  rt_expect_eq("read at the end", pread_at(fd, pieces, 16, (unsigned)n), 0);
  rt_expect_eq("read past the end", pread_at(fd, pieces, 16, (unsigned)n + 100), 0);
  rt_sys3(SYS_close, fd, 0, 0);

  /* The device file shows the very same bytes. */
  rt_sys3(SYS_mknod, (long)"/usbdesc", S_IFCHR | 0600, (long)(189 << 8 | parse_uint(argv[2])));
  long dev = rt_sys3(SYS_open, (long)"/usbdesc", O_RDONLY, 0);
  rt_expect(dev >= 0, "open device file", dev);
  if (dev < 0) return rt_failures;
  long m = rt_sys3(SYS_read, dev, (long)devfile, sizeof devfile);
  rt_expect_eq("device file length", m, n);
  rt_expect(m == n && !memcmp(devfile, whole, (size_t)n), "device file content", m);
  rt_sys3(SYS_close, dev, 0, 0);
  rt_sys3(SYS_unlink, (long)"/usbdesc", 0, 0);
  return rt_failures;
}
