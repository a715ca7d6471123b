/* A mass-storage stick driven from its USB device file: descriptors read,
 * the interface taken from the kernel driver, Bulk-Only commands sent by
 * synchronous and by queued transfers, and the requests a careless or
 * hostile program makes.
 *   usb_devfs MINOR DEVNUM [HUB_MINOR]
 * With HUB_MINOR, the ports of that hub are claimed and released too, and
 * the hub driver tells its ports and their device numbers.
 * The stick must be bound to "usb-storage" at the start and is handed back
 * to it at the end. Prints a line per failed step; the exit status is
 * their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define S_IFCHR 0020000

#define EPERM 1
#define ENOENT 2
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EINVAL 22
#define ENOTTY 25
#define EPIPE 32
#define ENOSYS 89

#define USBDEVFS_CONTROL 0xc0105500
#define USBDEVFS_BULK 0xc0105502
#define USBDEVFS_GETDRIVER 0x81045508
#define USBDEVFS_SUBMITURB 0x402c550a
#define USBDEVFS_DISCARDURB 0x2000550b
#define USBDEVFS_REAPURB 0x8004550c
#define USBDEVFS_REAPURBNDELAY 0x8004550d
#define USBDEVFS_CLAIMINTERFACE 0x4004550f
#define USBDEVFS_RELEASEINTERFACE 0x40045510
#define USBDEVFS_CONNECTINFO 0x80085511
#define USBDEVFS_IOCTL 0xc00c5512
#define USBDEVFS_HUB_PORTINFO 0x40805513
#define USBDEVFS_CLEAR_HALT 0x40045515
#define USBDEVFS_CONNECT 0x20005517
#define USBDEVFS_GET_CAPABILITIES 0x4004551a
#define USBDEVFS_DISCONNECT_CLAIM 0x4108551b
#define USBDEVFS_CLAIM_PORT 0x40045518
#define USBDEVFS_RELEASE_PORT 0x40045519

struct ctrltransfer {
  unsigned char bRequestType, bRequest;
  unsigned short wValue, wIndex, wLength;
  unsigned timeout;
  void* data;
};
struct bulktransfer {
  unsigned ep, len, timeout;
  void* data;
};
struct getdriver {
  unsigned interface;
  char driver[256];
};
struct disconnect_claim {
  unsigned interface, flags;
  char driver[256];
};
struct usbioctl {
  int ifno, code;
  void* data;
};
struct usburb {
  unsigned char type, endpoint;
  unsigned short pad;
  int status;
  unsigned flags;
  void* buffer;
  int buffer_length, actual_length, start_frame, number_of_packets, error_count;
  unsigned signr;
  void* usercontext;
  unsigned iso[3 * 129];
};

static unsigned num(const char* s) {
  unsigned v = 0;
  for (; *s; ++s) v = v * 10 + (unsigned)(*s - '0');
  return v;
}

static long ioc(long fd, unsigned cmd, void* arg) { return rt_sys3(SYS_ioctl, fd, (long)cmd, (long)arg); }

/* A Bulk-Only command block wrapper for a 6-byte command. */
static void cbw(unsigned char* w, unsigned tag, unsigned len, int in, const unsigned char* cdb) {
  memset(w, 0, 31);
  memcpy(w, "USBC", 4);
  memcpy(w + 4, &tag, 4);
  memcpy(w + 8, &len, 4);
  w[12] = in ? 0x80 : 0;
  w[14] = 6;
  memcpy(w + 15, cdb, 6);
}

static int csw_ok(const unsigned char* s, unsigned tag) {
  return !memcmp(s, "USBS", 4) && !memcmp(s + 4, &tag, 4) && s[12] == 0;
}

static unsigned char desc[64], ctl[64], cmd[31], data[64], status[13];
static unsigned char big[64];
static const unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
static const unsigned char unit_ready[6] = {0, 0, 0, 0, 0, 0};

static void sync_commands(long fd) {
  /* The kernel driver may have left a command half done: reset recovery
   * (the class reset, then both halts cleared). */
  struct ctrltransfer reset = {0x21, 0xFF, 0, 0, 0, 1000, 0};
  rt_expect_eq("class reset", ioc(fd, USBDEVFS_CONTROL, &reset), 0);
  unsigned eps[2] = {0x81, 0x02};
  for (int i = 0; i < 2; ++i) rt_expect_eq("clear halt after reset", ioc(fd, USBDEVFS_CLEAR_HALT, &eps[i]), 0);
  struct bulktransfer b;
  cbw(cmd, 7, 0, 0, unit_ready);
  b = (struct bulktransfer){0x02, 31, 1000, cmd};
  rt_expect_eq("bulk out CBW", ioc(fd, USBDEVFS_BULK, &b), 31);
  b = (struct bulktransfer){0x81, 13, 1000, status};
  rt_expect_eq("bulk in CSW", ioc(fd, USBDEVFS_BULK, &b), 13);
  rt_expect(csw_ok(status, 7), "CSW of TEST UNIT READY", status[12]);

  cbw(cmd, 8, 36, 1, inquiry);
  b = (struct bulktransfer){0x02, 31, 1000, cmd};
  ioc(fd, USBDEVFS_BULK, &b);
  b = (struct bulktransfer){0x81, 36, 1000, data};
  rt_expect_eq("bulk in INQUIRY data", ioc(fd, USBDEVFS_BULK, &b), 36);
  rt_expect(!memcmp(data + 8, "Zelvo", 5), "INQUIRY vendor", data[8]);
  b = (struct bulktransfer){0x81, 13, 1000, status};
  ioc(fd, USBDEVFS_BULK, &b);
  rt_expect(csw_ok(status, 8), "CSW of INQUIRY", status[12]);

  /* An IN transfer where the stick waits for a command: it stalls. */
  b = (struct bulktransfer){0x81, 13, 1000, status};
  rt_expect_eq("bulk in out of phase", ioc(fd, USBDEVFS_BULK, &b), -EPIPE);
  unsigned ep = 0x81;
  rt_expect_eq("clear halt", ioc(fd, USBDEVFS_CLEAR_HALT, &ep), 0);
}

static struct usburb urbs[3];

static void queued_commands(long fd) {
  cbw(cmd, 9, 36, 1, inquiry);
  memset(data, 0, sizeof data);
  memset(urbs, 0, sizeof urbs);
  urbs[0] = (struct usburb){.type = 3, .endpoint = 0x02, .buffer = cmd, .buffer_length = 31};
  urbs[1] = (struct usburb){.type = 3, .endpoint = 0x81, .buffer = data, .buffer_length = 36};
  urbs[2] = (struct usburb){.type = 3, .endpoint = 0x81, .buffer = status, .buffer_length = 13};
  /* The command first: the stick answers IN tokens only after it. */
  for (int i = 0; i < 3; ++i) {
    rt_expect_eq("submit", ioc(fd, USBDEVFS_SUBMITURB, &urbs[i]), 0);
    if (i == 1) continue;
    for (int j = i ? 1 : 0; j <= i; ++j) {
      struct usburb* got = 0;
      rt_expect_eq("reap", ioc(fd, USBDEVFS_REAPURB, &got), 0);
      rt_expect(got == &urbs[j], "reaped in order", j);
    }
  }
  rt_expect_eq("CBW status", urbs[0].status, 0);
  rt_expect_eq("CBW actual", urbs[0].actual_length, 31);
  rt_expect_eq("data actual", urbs[1].actual_length, 36);
  rt_expect(!memcmp(data + 8, "Zelvo", 5), "queued INQUIRY data", data[8]);
  rt_expect(csw_ok(status, 9), "queued CSW", status[12]);
  struct usburb* none = 0;
  rt_expect_eq("reap without delay", ioc(fd, USBDEVFS_REAPURBNDELAY, &none), -EAGAIN);
  rt_expect_eq("discard of a reaped URB", ioc(fd, USBDEVFS_DISCARDURB, &urbs[2]), -EINVAL);
}

/* Requests that must be refused, and with what. */
static void hostile(long fd) {
  struct ctrltransfer c = {0x80, 6, 0x0100, 0, 4097, 1000, big};
  rt_expect_eq("control wLength 4097", ioc(fd, USBDEVFS_CONTROL, &c), -EINVAL);
  c = (struct ctrltransfer){0x80, 6, 0x0100, 0, 18, 1000, (void*)0xC0000000u};
  rt_expect_eq("control into kernel memory", ioc(fd, USBDEVFS_CONTROL, &c), -EINVAL);
  rt_expect_eq("control record in kernel memory", ioc(fd, USBDEVFS_CONTROL, (void*)0x80001000u), -EFAULT);

  static struct usburb u;
  struct {
    const char* what;
    unsigned char type, endpoint;
    unsigned flags;
    void* buffer;
    int length, packets;
    long want;
  } cases[] = {
      {"unknown flag", 3, 0x81, 0x100, data, 13, 0, -EINVAL},
      {"length without buffer", 3, 0x81, 0, 0, 13, 0, -EINVAL},
      {"unknown type", 9, 0x81, 0, data, 13, 0, -EINVAL},
      {"129 iso packets", 0, 0x81, 0, data, 0, 129, -EINVAL},
      {"iso on a bulk endpoint", 0, 0x81, 0, data, 0, 1, -EINVAL},
      {"interrupt on a bulk endpoint", 1, 0x81, 0, data, 13, 0, -EINVAL},
      {"no such endpoint", 3, 0x83, 0, data, 13, 0, -ENOENT},
      {"bad endpoint bits", 3, 0x71, 0, data, 13, 0, -EINVAL},
      {"buffer in kernel memory", 3, 0x81, 0, (void*)0x80001000u, 13, 0, -EFAULT},
      {"over the memory budget", 3, 0x81, 0, big, 2 << 20, 0, -ENOMEM},
      {"control shorter than setup", 2, 0x00, 0, data, 4, 0, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    memset(&u, 0, sizeof u);
    u.type = cases[i].type;
    u.endpoint = cases[i].endpoint;
    u.flags = cases[i].flags;
    u.buffer = cases[i].buffer;
    u.buffer_length = cases[i].length;
    u.number_of_packets = cases[i].packets;
    for (int p = 0; p < cases[i].packets; ++p) u.iso[3 * p] = 8;
    rt_expect_eq(cases[i].what, ioc(fd, USBDEVFS_SUBMITURB, &u), cases[i].want);
  }
  struct usburb* none = 0;
  rt_expect_eq("nothing left to reap", ioc(fd, USBDEVFS_REAPURBNDELAY, &none), -EAGAIN);
  rt_expect_eq("unknown request", ioc(fd, 0x5599, 0), -ENOTTY);
}

/* Port claims on the hub's file: one owner per port; another file can
 * neither claim nor release it; closing the owner's file lets it go. */
static void hub_ports(unsigned hub_minor, unsigned devnum) {
  rt_sys3(SYS_mknod, (long)"/hubdev", S_IFCHR | 0600, (long)(189 << 8 | hub_minor));
  long a = rt_sys3(SYS_open, (long)"/hubdev", O_RDWR, 0), b = rt_sys3(SYS_open, (long)"/hubdev", O_RDWR, 0);
  rt_expect(a >= 0 && b >= 0, "open the hub", a);
  unsigned port = 0;
  rt_expect_eq("claim port 0", ioc(a, USBDEVFS_CLAIM_PORT, &port), -EINVAL);
  port = 1;
  rt_expect_eq("claim port 1", ioc(a, USBDEVFS_CLAIM_PORT, &port), 0);
  rt_expect_eq("claim an owned port", ioc(b, USBDEVFS_CLAIM_PORT, &port), -EBUSY);
  rt_expect_eq("release another's port", ioc(b, USBDEVFS_RELEASE_PORT, &port), -ENOENT);
  rt_expect_eq("claim port record in kernel memory", ioc(a, USBDEVFS_CLAIM_PORT, (void*)0x80001000u), -EFAULT);
  rt_sys3(SYS_close, a, 0, 0);
  rt_expect_eq("claim after the owner closed", ioc(b, USBDEVFS_CLAIM_PORT, &port), 0);
  rt_expect_eq("release own port", ioc(b, USBDEVFS_RELEASE_PORT, &port), 0);
  port = 2;
  rt_expect_eq("claim a port the hub lacks", ioc(b, USBDEVFS_CLAIM_PORT, &port), -EINVAL);
  /* The hub driver's port information: one port, the stick on it. */
  static unsigned char info[128];
  struct usbioctl portinfo = {0, USBDEVFS_HUB_PORTINFO, info};
  rt_expect_eq("hub port information", ioc(b, USBDEVFS_IOCTL, &portinfo), 2);
  rt_expect(info[0] == 1 && info[1] == devnum, "ports and device numbers", info[1]);
  struct usbioctl unknown = {0, USBDEVFS_HUB_PORTINFO + 1, info};
  rt_expect_eq("a request the hub does not know", ioc(b, USBDEVFS_IOCTL, &unknown), -ENOSYS);
  rt_sys3(SYS_close, b, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = num(argv[1]), devnum = num(argv[2]);
  rt_sys3(SYS_mknod, (long)"/usbdev", S_IFCHR | 0600, (long)(189 << 8 | minor));

  long ro = rt_sys3(SYS_open, (long)"/usbdev", O_RDONLY, 0);
  rt_expect(ro >= 0, "open read-only", ro);
  rt_expect_eq("read device descriptor", rt_sys3(SYS_read, ro, (long)desc, 18), 18);
  rt_expect(desc[0] == 18 && desc[1] == 1 && desc[8] == 0x6b && desc[9] == 0x1d, "device descriptor", desc[1]);
  rt_expect_eq("read configuration", rt_sys3(SYS_read, ro, (long)(desc + 18), 46), 32);
  rt_expect(desc[19] == 2 && desc[20] == 32 && desc[23] == 1 && desc[32] == 8, "configuration", desc[19]);
  rt_expect_eq("seek back", rt_sys3(SYS_lseek, ro, 18, 0), 18);
  rt_expect_eq("seek bad whence", rt_sys3(SYS_lseek, ro, 0, 2), -EINVAL);
  unsigned info[2];
  rt_expect_eq("ioctl on a read-only file", ioc(ro, USBDEVFS_CONNECTINFO, info), -EPERM);
  rt_sys3(SYS_close, ro, 0, 0);

  long fd = rt_sys3(SYS_open, (long)"/usbdev", O_RDWR, 0);
  rt_expect(fd >= 0, "open", fd);
  if (fd < 0) return rt_failures;
  rt_expect_eq("connectinfo", ioc(fd, USBDEVFS_CONNECTINFO, info), 0);
  rt_expect(info[0] == devnum && info[1] == 0, "device number", info[0]);
  unsigned caps = 0;
  rt_expect_eq("capabilities", ioc(fd, USBDEVFS_GET_CAPABILITIES, &caps), 0);
  /* zero-length packets, bulk continuation, no packet-size limit and, on
   * EHCI, bulk scatter-gather */
  rt_expect(caps == 15, "capability bits", caps);
  static struct getdriver gd;
  gd.interface = 0;
  rt_expect_eq("getdriver", ioc(fd, USBDEVFS_GETDRIVER, &gd), 0);
  rt_expect(rt_streq(gd.driver, "usb-storage"), "bound driver", gd.driver[0]);
  unsigned ifnum = 0;
  rt_expect_eq("claim of a bound interface", ioc(fd, USBDEVFS_CLAIMINTERFACE, &ifnum), -EBUSY);

  struct ctrltransfer c = {0x80, 6, 0x0100, 0, 18, 1000, ctl};
  rt_expect_eq("control GET_DESCRIPTOR", ioc(fd, USBDEVFS_CONTROL, &c), 18);
  rt_expect(!memcmp(ctl, desc, 18), "control data", ctl[0]);

  static struct disconnect_claim dc;
  dc.interface = 0;
  dc.flags = 1;
  memcpy(dc.driver, "other", 6);
  rt_expect_eq("disconnect-claim of another driver", ioc(fd, USBDEVFS_DISCONNECT_CLAIM, &dc), -EBUSY);
  memcpy(dc.driver, "usb-storage", 12);
  rt_expect_eq("disconnect-claim", ioc(fd, USBDEVFS_DISCONNECT_CLAIM, &dc), 0);
  rt_expect_eq("getdriver after claim", ioc(fd, USBDEVFS_GETDRIVER, &gd), 0);
  rt_expect(rt_streq(gd.driver, "usbfs"), "claimed by usbfs", gd.driver[0]);
  rt_expect_eq("claim again", ioc(fd, USBDEVFS_CLAIMINTERFACE, &ifnum), 0);

  sync_commands(fd);
  queued_commands(fd);
  hostile(fd);

  rt_expect_eq("release", ioc(fd, USBDEVFS_RELEASEINTERFACE, &ifnum), 0);
  rt_expect_eq("release twice", ioc(fd, USBDEVFS_RELEASEINTERFACE, &ifnum), -EINVAL);
  struct usbioctl connect = {0, USBDEVFS_CONNECT, 0};
  rt_expect_eq("connect the kernel driver", ioc(fd, USBDEVFS_IOCTL, &connect), 1);
  rt_expect_eq("getdriver at the end", ioc(fd, USBDEVFS_GETDRIVER, &gd), 0);
  rt_expect(rt_streq(gd.driver, "usb-storage"), "driver back", gd.driver[0]);
  rt_sys3(SYS_close, fd, 0, 0);
  if (argc > 3) hub_ports(num(argv[3]), devnum);
  return rt_failures;
}
