/* Suspends and resumes a root-hub port with hub class requests sent
 * through the root hub's USB device file: SET_FEATURE(PORT_SUSPEND) makes
 * the port report suspend; CLEAR_FEATURE(PORT_SUSPEND) starts the resume
 * signalling, and once its 20 ms are up the port is enabled and running
 * with a suspend change, which CLEAR_FEATURE(C_PORT_SUSPEND) acknowledges.
 *   usb_port_suspend ROOT_MINOR PORT
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2
#define S_IFCHR 0020000

#define USBDEVFS_CONTROL 0xc0105500

#define USB_RT_PORT 0x23
#define GET_STATUS 0
#define CLEAR_FEATURE 1
#define SET_FEATURE 3
#define PORT_SUSPEND 2
#define C_PORT_SUSPEND 18

#define STAT_CONNECTION 0x0001
#define STAT_ENABLE 0x0002
#define STAT_SUSPEND 0x0004
#define STAT_C_SUSPEND 0x0004

struct ctrltransfer {
  unsigned char bRequestType, bRequest;
  unsigned short wValue, wIndex, wLength;
  unsigned timeout;
  void* data;
};
struct timespec32 {
  long sec, nsec;
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long fd;
static unsigned short port;

static long feature(unsigned char request, unsigned short which) {
  struct ctrltransfer c = {USB_RT_PORT, request, which, port, 0, 1000, 0};
  return rt_sys3(SYS_ioctl, fd, USBDEVFS_CONTROL, (long)&c);
}

/* The port's status in the low half, its changes in the high half; -1
 * when the request fails. */
static long port_status(void) {
  unsigned char buf[4] = {0};
  struct ctrltransfer c = {0x80 | USB_RT_PORT, GET_STATUS, 0, port, 4, 1000, buf};
  long n = rt_sys3(SYS_ioctl, fd, USBDEVFS_CONTROL, (long)&c);
  rt_expect_eq("get port status", n, 4);
  if (n != 4) return -1;
  return (long)(buf[0] | buf[1] << 8 | buf[2] << 16 | (unsigned)buf[3] << 24);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = num(argv[1]);
  port = (unsigned short)num(argv[2]);
  rt_sys3(SYS_mknod, (long)"/usbroot", S_IFCHR | 0600, (long)(189 << 8 | minor));
  fd = rt_sys3(SYS_open, (long)"/usbroot", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;

  long st = port_status();
  rt_expect_eq("running port", st & 0xffff, STAT_CONNECTION | STAT_ENABLE | 0x0100 | 0x0400);

  rt_expect_eq("suspend", feature(SET_FEATURE, PORT_SUSPEND), 0);
  st = port_status();
  rt_expect((st & STAT_SUSPEND) && (st & STAT_ENABLE), "suspended port", st);
  rt_expect(!((st >> 16) & STAT_C_SUSPEND), "no suspend change while suspended", st);

  rt_expect_eq("resume", feature(CLEAR_FEATURE, PORT_SUSPEND), 0);
  struct timespec32 pause = {0, 30000000};
  rt_sys3(SYS_nanosleep, (long)&pause, 0, 0);
  st = port_status();
  rt_expect(!(st & STAT_SUSPEND) && (st & STAT_ENABLE), "resumed port", st);
  rt_expect((st >> 16) & STAT_C_SUSPEND, "suspend change after the resume", st);

  rt_expect_eq("acknowledge", feature(CLEAR_FEATURE, C_PORT_SUSPEND), 0);
  st = port_status();
  rt_expect(!((st >> 16) & STAT_C_SUSPEND), "suspend change acknowledged", st);
  rt_expect_eq("port runs", st & 0xffff, STAT_CONNECTION | STAT_ENABLE | 0x0100 | 0x0400);

  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
