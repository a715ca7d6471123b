/* An interrupt URB on the loopback test device's endpoint 0x82, submitted
 * through its USB device file while the periodic schedule is full (WANT =
 * full: the submission fails with ENOSPC and nothing comes back to reap)
 * or has room (WANT = room: the poll comes back with its 8-byte report).
 *   usb_intr_space MINOR WANT
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000

#define EAGAIN 11
#define ENOSPC 28

#define USBDEVFS_SUBMITURB 0x402c550a
#define USBDEVFS_REAPURB 0x8004550c
#define USBDEVFS_REAPURBNDELAY 0x8004550d
#define USBDEVFS_CLAIMINTERFACE 0x4004550f
#define USBDEVFS_RELEASEINTERFACE 0x40045510

struct usburb {
  unsigned char type, endpoint;
  unsigned short pad;
  int status;
  unsigned flags;
  void* buffer;
  int buffer_length, actual_length, start_frame, number_of_packets, error_count;
  unsigned signr;
  void* usercontext;
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long ioc(long fd, unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }

static unsigned char report[8];
static struct usburb intr;

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = num(argv[1]);
  int want_room = argv[2][0] == 'r';
  rt_sys3(SYS_mknod, (long)"/usbintr", S_IFCHR | 0600, (long)(189 << 8 | minor));
  long fd = rt_sys3(SYS_open, (long)"/usbintr", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  unsigned ifnum = 0;
  rt_expect_eq("claim", ioc(fd, USBDEVFS_CLAIMINTERFACE, &ifnum), 0);

  intr = (struct usburb){.type = 1, .endpoint = 0x82, .buffer = report, .buffer_length = sizeof report};
  long rc = ioc(fd, USBDEVFS_SUBMITURB, &intr);
  struct usburb* got = 0;
  if (want_room) {
    rt_expect_eq("submit interrupt", rc, 0);
    rt_expect_eq("reap", ioc(fd, USBDEVFS_REAPURB, &got), 0);
    rt_expect(got == &intr, "reaped interrupt", (long)got);
    rt_expect_eq("interrupt status", intr.status, 0);
    rt_expect_eq("interrupt length", intr.actual_length, 8);
    rt_expect(!memcmp(report + 4, "ZINT", 4), "interrupt report", report[4]);
  } else {
    rt_expect_eq("submit into a full schedule", rc, -ENOSPC);
    rt_expect_eq("nothing to reap", ioc(fd, USBDEVFS_REAPURBNDELAY, &got), -EAGAIN);
  }

  rt_expect_eq("release", ioc(fd, USBDEVFS_RELEASEINTERFACE, &ifnum), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
