/* A bulk transfer on the loopback test device while the controller meets
 * transaction errors: with WANT = fails the OUT transfer ends in EPROTO
 * and nothing reaches the device; with WANT = retried it goes through and
 * the same bytes come back from the IN endpoint.
 *   usb_bulk_errors MINOR WANT
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000

#define EPROTO 71
#define ETIMEDOUT 145

#define USBDEVFS_BULK 0xc0105502
#define USBDEVFS_CLAIMINTERFACE 0x4004550f
#define USBDEVFS_RELEASEINTERFACE 0x40045510

#define BYTES 1000

struct bulktransfer {
  unsigned ep, len, timeout;
  void* data;
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long ioc(long fd, unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }

static unsigned char out[BYTES], in[BYTES];

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = num(argv[1]);
  int want_retried = argv[2][0] == 'r';
  rt_sys3(SYS_mknod, (long)"/usbbulk", S_IFCHR | 0600, (long)(189 << 8 | minor));
  long fd = rt_sys3(SYS_open, (long)"/usbbulk", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  unsigned ifnum = 0;
  rt_expect_eq("claim", ioc(fd, USBDEVFS_CLAIMINTERFACE, &ifnum), 0);

  for (unsigned i = 0; i < BYTES; ++i) out[i] = (unsigned char)(i * 11 + 3);
  struct bulktransfer b = {0x01, BYTES, 1000, out};
  long rc = ioc(fd, USBDEVFS_BULK, &b);
  if (want_retried) {
    rt_expect_eq("bulk out through the retries", rc, BYTES);
    b = (struct bulktransfer){0x81, BYTES, 1000, in};
    rt_expect_eq("bulk in", ioc(fd, USBDEVFS_BULK, &b), BYTES);
    rt_expect(!memcmp(in, out, BYTES), "data back", in[0]);
  } else {
    rt_expect_eq("bulk out fails", rc, -EPROTO);
    /* Nothing reached the loopback: a read finds it empty and times out. */
    b = (struct bulktransfer){0x81, BYTES, 50, in};
    rt_expect_eq("nothing to read back", ioc(fd, USBDEVFS_BULK, &b), -ETIMEDOUT);
  }

  rt_expect_eq("release", ioc(fd, USBDEVFS_RELEASEINTERFACE, &ifnum), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
