/* The ARP ioctls as "arp -s", "arp -d" and "arp -a" use them on the
 * Ethernet device named by the caller, which holds 10.0.91.1/24: a
 * permanent and a completed entry set and read back (also in /proc/net/arp),
 * deleted, a proxy entry published and withdrawn, the errors of malformed
 * requests, and a user without the admin capability who may only read.
 *
 * Usage: arp_ioctl DEVICE. Prints "arp: ok", or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

enum {
  EPERM = 1, ENOENT = 2, ENXIO = 6, EFAULT = 14, ENODEV = 19, EINVAL = 22, EPFNOSUPPORT = 123,
  AF_INET = 2, SOCK_DGRAM = 1, ARPHRD_ETHER = 1, ARPHRD_LOOPBACK = 772,
  SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955,
  ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40,
};

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct sockaddr { unsigned short family; unsigned char data[14]; };
struct arpreq {
  struct sockaddr_in pa;
  struct sockaddr ha;
  unsigned flags;
  struct sockaddr_in netmask;
  char dev[16];
};
_Static_assert(sizeof(struct arpreq) == 68, "arpreq");

static int fd;
static const char* dev;

static unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }
static unsigned host(unsigned d) { return ip(10, 0, 91, d); }
static const unsigned char MAC7[6] = {0x02, 0, 0, 0, 0x91, 0x07};
static const unsigned char MAC8[6] = {0x02, 0, 0, 0, 0x91, 0x08};

static struct arpreq req(unsigned addr, const unsigned char* mac, unsigned flags, const char* name) {
  struct arpreq r;
  memset(&r, 0, sizeof r);
  r.pa.family = AF_INET;
  r.pa.addr = addr;
  r.ha.family = ARPHRD_ETHER;
  if (mac) memcpy(r.ha.data, mac, 6);
  r.flags = flags;
  if (name) memcpy(r.dev, name, strlen(name) + 1);
  return r;
}

static long arp(unsigned cmd, struct arpreq* r) { return rt_sys3(SYS_ioctl, fd, cmd, (long)r); }

static int contains(const char* text, const char* part) {
  for (unsigned n = strlen(part); *text; ++text)
    if (!memcmp(text, part, n)) return 1;
  return 0;
}

static void expect_listed(const char* line, int listed) {
  static char text[2048];
  long n = rt_read_text("/proc/net/arp", text, sizeof text);
  rt_expect(n > 0, "/proc/net/arp", n);
  rt_expect(contains(text, line) == listed, line, listed);
}

static void entries(void) {
  struct arpreq r = req(host(7), MAC7, ATF_PERM, dev);  /* permanent implies completed */
  rt_expect_eq("set permanent", arp(SIOCSARP, &r), 0);
  r = req(host(7), 0, 0, dev);
  r.ha.family = 0;
  rt_expect_eq("get permanent", arp(SIOCGARP, &r), 0);
  rt_expect_eq("permanent flags", r.flags, ATF_PERM | ATF_COM);
  rt_expect_eq("hardware type", r.ha.family, ARPHRD_ETHER);
  rt_expect(!memcmp(r.ha.data, MAC7, 6), "permanent address", r.ha.data[5]);
  rt_expect(rt_streq(r.dev, dev), "device name", 0);
  /* No device named: the route to the address finds it; a completed entry
   * that is not permanent reads as completed only. */
  r = req(host(8), MAC8, ATF_COM, 0);
  rt_expect_eq("set by route", arp(SIOCSARP, &r), 0);
  r = req(host(8), 0, 0, dev);
  rt_expect_eq("get completed", arp(SIOCGARP, &r), 0);
  rt_expect_eq("completed flags", r.flags, ATF_COM);
  rt_expect(!memcmp(r.ha.data, MAC8, 6), "completed address", r.ha.data[5]);
  expect_listed("10.0.91.7        0x1         0x6         02:00:00:00:91:07     *        ", 1);
  expect_listed("10.0.91.8        0x1         0x2         02:00:00:00:91:08     *        ", 1);
  /* Deleted entries fail: they keep no address anyone may use. */
  r = req(host(7), 0, 0, dev);
  rt_expect_eq("delete", arp(SIOCDARP, &r), 0);
  r = req(host(8), 0, 0, 0);
  rt_expect_eq("delete by route", arp(SIOCDARP, &r), 0);
  r = req(host(7), 0, 0, dev);
  long got = arp(SIOCGARP, &r);
  rt_expect(got == -ENXIO || (got == 0 && r.flags == 0), "deleted entry", got);
  expect_listed("10.0.91.7        0x1         0x6", 0);
  r = req(host(99), 0, 0, dev);
  rt_expect_eq("get unknown", arp(SIOCGARP, &r), -ENXIO);
  rt_expect_eq("delete unknown", arp(SIOCDARP, &r), -ENXIO);
}

static void proxy(void) {
  struct arpreq r = req(host(50), 0, ATF_PUBL, dev);
  rt_expect_eq("publish", arp(SIOCSARP, &r), 0);
  expect_listed("10.0.91.50       0x1         0xc         00:00:00:00:00:00     *        ", 1);
  rt_expect_eq("withdraw", arp(SIOCDARP, &r), 0);
  rt_expect_eq("withdraw again", arp(SIOCDARP, &r), -ENOENT);
  expect_listed("10.0.91.50 ", 0);
  /* A netmask of 0 switches proxy ARP for the whole device. */
  r = req(host(0), 0, ATF_PUBL | ATF_NETMASK, dev);
  r.netmask.family = AF_INET;
  rt_expect_eq("proxy the device", arp(SIOCSARP, &r), 0);
  static char value[8];
  static char path[64] = "/proc/sys/net/ipv4/conf/";
  memcpy(path + 24, dev, strlen(dev));
  memcpy(path + 24 + strlen(dev), "/proxy_arp", 11);
  rt_expect(rt_read_text(path, value, sizeof value) == 2 && value[0] == '1', "proxy_arp on", value[0]);
  rt_expect_eq("stop proxying", arp(SIOCDARP, &r), 0);
  rt_expect(rt_read_text(path, value, sizeof value) == 2 && value[0] == '0', "proxy_arp off", value[0]);
}

static void refusals(void) {
  static const struct { const char* what; unsigned cmd; unsigned family, flags, mask; unsigned short hw; const char* dev; long want; } cases[] = {
      {"not IPv4", SIOCSARP, 1, ATF_COM, 0, ARPHRD_ETHER, "", -EPFNOSUPPORT},
      {"netmask unpublished", SIOCSARP, AF_INET, ATF_COM | ATF_NETMASK, 0, ARPHRD_ETHER, "", -EINVAL},
      {"dontpub unpublished", SIOCDARP, AF_INET, ATF_DONTPUB, 0, ARPHRD_ETHER, "", -EINVAL},
      {"unknown device", SIOCSARP, AF_INET, ATF_COM, 0, ARPHRD_ETHER, "nosuch0", -ENODEV},
      {"get without device", SIOCGARP, AF_INET, 0, 0, ARPHRD_ETHER, 0, -ENODEV},
      {"wrong hardware type", SIOCSARP, AF_INET, ATF_COM, 0, ARPHRD_LOOPBACK, "", -EINVAL},
      {"partial proxy mask", SIOCSARP, AF_INET, ATF_PUBL | ATF_NETMASK, 0x0000FFFF /* 255.255.0.0 */, ARPHRD_ETHER, "", -EINVAL},
      {"partial mask delete", SIOCDARP, AF_INET, ATF_PUBL | ATF_NETMASK, 0x0000FFFF /* 255.255.0.0 */, ARPHRD_ETHER, "", -EINVAL},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    struct arpreq r = req(host(9), MAC8, cases[i].flags, cases[i].dev && !cases[i].dev[0] ? dev : cases[i].dev);
    r.pa.family = (unsigned short)cases[i].family;
    r.ha.family = cases[i].hw;
    r.netmask.addr = cases[i].mask;
    rt_expect_eq(cases[i].what, arp(cases[i].cmd, &r), cases[i].want);
  }
  /* A device name without its terminator is read no further than its field. */
  struct arpreq r = req(host(9), 0, 0, 0);
  memset(r.dev, 'x', sizeof r.dev);
  rt_expect_eq("unterminated name", arp(SIOCGARP, &r), -ENODEV);
  rt_expect_eq("bad pointer", rt_sys3(SYS_ioctl, fd, SIOCGARP, 16), -EFAULT);
  r = req(host(9), 0, 0, dev);
  rt_expect_eq("nothing was made", arp(SIOCGARP, &r), -ENXIO);
}

/* Without the admin capability entries may be read, not changed. */
static void unprivileged(void) {
  struct arpreq r = req(host(7), MAC7, ATF_PERM, dev);
  rt_expect_eq("set as root", arp(SIOCSARP, &r), 0);
  rt_expect_eq("setuid", rt_sys3(SYS_setuid, 1000, 0, 0), 0);
  rt_expect_eq("set as user", arp(SIOCSARP, &r), -EPERM);
  rt_expect_eq("delete as user", arp(SIOCDARP, &r), -EPERM);
  r = req(host(7), 0, 0, dev);
  rt_expect_eq("get as user", arp(SIOCGARP, &r), 0);
  rt_expect_eq("flags as user", r.flags, ATF_PERM | ATF_COM);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  dev = argv[1];
  fd = (int)rt_sys3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
  rt_expect(fd >= 0, "socket", fd);
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long m = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(m == 0 || m == -16 /* already mounted */, "mount proc", m);
  entries();
  proxy();
  refusals();
  unprivileged();
  if (!rt_failures) rt_puts("arp: ok\n");
  return rt_failures;
}
