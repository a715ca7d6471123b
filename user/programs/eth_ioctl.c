/* What a program learns about eth0 through the interface ioctls: ethtool's
 * driver information, settings and link, the PHY's registers through the
 * MII ioctls (PHY address, register read, register write), and a multicast
 * address joined and left as /proc/net/dev_mcast shows it; the link's speed
 * and duplex in sysfs.
 *
 * Usage: eth_ioctl. Prints the values it read and one "FAIL" line per failed
 * check; the exit status is the number of failures. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

enum {
  AF_INET = 2, SOCK_DGRAM = 1,
  SIOCADDMULTI = 0x8931, SIOCDELMULTI = 0x8932, EINVAL = 22, ENOENT = 2,
  SIOCETHTOOL = 0x8946, SIOCGMIIPHY = 0x8947, SIOCGMIIREG = 0x8948, SIOCSMIIREG = 0x8949,
  ETHTOOL_GSET = 1, ETHTOOL_GDRVINFO = 3, ETHTOOL_GLINK = 10,
};

struct ifreq {
  char name[16];
  union {
    void* data;
    struct { unsigned short phy_id, reg_num, val_in, val_out; } mii;
    char raw[16];
  } u;
};

struct ethtool_cmd {
  unsigned cmd, supported, advertising;
  unsigned short speed;
  unsigned char duplex, port, phy_address, transceiver, autoneg, mdio_support;
  unsigned maxtxpkt, maxrxpkt;
  unsigned short speed_hi;
  unsigned char eth_tp_mdix, reserved2;
  unsigned lp_advertising, reserved[2];
};

struct ethtool_drvinfo {
  unsigned cmd;
  char driver[32], version[32], fw_version[32], bus_info[32], reserved1[32], reserved2[12];
  unsigned n_priv_flags, n_stats, testinfo_len, eedump_len, regdump_len;
};

static int fd;

static long ioctl_(unsigned cmd, struct ifreq* r) { return rt_sys3(SYS_ioctl, fd, cmd, (long)r); }

static void name(struct ifreq* r) {
  const char* n = "eth0";
  for (int i = 0; i < 16; ++i) r->name[i] = 0;
  for (int i = 0; n[i]; ++i) r->name[i] = n[i];
}

static void show(const char* what, long v) {
  rt_puts(what);
  rt_puts("=");
  rt_puti(v);
  rt_nl();
}

static int mii_read(int reg) {
  struct ifreq r;
  name(&r);
  r.u.mii.phy_id = 1;
  r.u.mii.reg_num = (unsigned short)reg;
  rt_expect_eq("SIOCGMIIREG", ioctl_(SIOCGMIIREG, &r), 0);
  return r.u.mii.val_out;
}

static int contains(const char* text, const char* part) {
  for (; *text; ++text) {
    int i = 0;
    while (part[i] && text[i] == part[i]) ++i;
    if (!part[i]) return 1;
  }
  return 0;
}

static long multicast(unsigned cmd, const char* ifname, unsigned short family) {
  static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  struct ifreq r;
  name(&r);
  if (ifname) {
    for (int i = 0; i < 16; ++i) r.name[i] = 0;
    for (int i = 0; ifname[i]; ++i) r.name[i] = ifname[i];
  }
  memset(r.u.raw, 0, sizeof r.u.raw);
  memcpy(r.u.raw, &family, 2);
  memcpy(r.u.raw + 2, group, sizeof group);
  return ioctl_(cmd, &r);
}

/* "eth0" holds the group in /proc/net/dev_mcast with one global user. */
static int group_listed(void) {
  static char text[2048];
  long n = rt_read_text("/proc/net/dev_mcast", text, sizeof text);
  rt_expect(n > 0, "dev_mcast", n);
  return contains(text, "eth0            1     1     01005e010203\n");
}

/* Joining twice and leaving twice through the global reference leaves
 * one entry between and none after; a second leave finds nothing. */
static void multicast_checks(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long m = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(m == 0 || m == -16 /* already mounted */, "mount proc", m);
  rt_expect(!group_listed(), "group before", 0);
  rt_expect_eq("SIOCADDMULTI", multicast(SIOCADDMULTI, 0, 0), 0);
  rt_expect(group_listed(), "group joined", 0);
  rt_expect_eq("SIOCADDMULTI again", multicast(SIOCADDMULTI, 0, 0), 0);
  rt_expect(group_listed(), "group joined once", 0);
  rt_expect_eq("SIOCDELMULTI", multicast(SIOCDELMULTI, 0, 0), 0);
  rt_expect(!group_listed(), "group left", 0);
  rt_expect_eq("SIOCDELMULTI again", multicast(SIOCDELMULTI, 0, 0), -ENOENT);
  rt_expect_eq("family 1", multicast(SIOCADDMULTI, 0, 1), -EINVAL);
  rt_expect_eq("lo has no receive mode", multicast(SIOCADDMULTI, "lo", 0), -EINVAL);
  rt_expect(!group_listed(), "group after refusals", 0);
}

int main(void) {
  fd = (int)rt_sys3(SYS_socket, AF_INET, SOCK_DGRAM, 0);
  rt_expect(fd >= 0, "socket", fd);

  struct ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
  struct ifreq r;
  name(&r);
  r.u.data = &info;
  rt_expect_eq("GDRVINFO", ioctl_(SIOCETHTOOL, &r), 0);
  rt_expect(rt_streq(info.driver, "svtemac"), "driver", 0);
  rt_expect(rt_streq(info.version, "3.0"), "version", 0);
  rt_expect(rt_streq(info.fw_version, "N/A"), "firmware", 0);
  rt_expect(rt_streq(info.bus_info, "platform"), "bus", 0);

  struct ethtool_cmd set = {ETHTOOL_GSET};
  name(&r);
  r.u.data = &set;
  rt_expect_eq("GSET", ioctl_(SIOCETHTOOL, &r), 0);
  show("speed", set.speed);
  show("duplex", set.duplex);
  show("autoneg", set.autoneg);
  show("phy", set.phy_address);

  unsigned link[2] = {ETHTOOL_GLINK, 0};
  name(&r);
  r.u.data = link;
  rt_expect_eq("GLINK", ioctl_(SIOCETHTOOL, &r), 0);
  show("link", link[1]);

  name(&r);
  rt_expect_eq("SIOCGMIIPHY", ioctl_(SIOCGMIIPHY, &r), 0);
  show("mii_phy", r.u.mii.phy_id);
  show("id1", mii_read(2));
  show("id2", mii_read(3));

  /* Advertise 10 Mbit/s only, read it back, put it back. */
  int adv = mii_read(4);
  name(&r);
  r.u.mii.phy_id = 1;
  r.u.mii.reg_num = 4;
  r.u.mii.val_in = 0x0061;
  rt_expect_eq("SIOCSMIIREG", ioctl_(SIOCSMIIREG, &r), 0);
  rt_expect_eq("advertised", mii_read(4), 0x0061);
  r.u.mii.val_in = (unsigned short)adv;
  ioctl_(SIOCSMIIREG, &r);

  multicast_checks();

  /* sysfs shows what ethtool read; lo is down, so it has no link settings. */
  long s = rt_mount_sysfs();
  rt_expect(s == 0 || s == -16 /* already mounted */, "mount sysfs", s);
  rt_expect_text("/sys/class/net/eth0/speed", "100\n");
  rt_expect_text("/sys/class/net/eth0/duplex", "full\n");
  char text[16];
  rt_expect_eq("lo speed", rt_read_text("/sys/class/net/lo/speed", text, sizeof text), -EINVAL);
  rt_expect_eq("lo duplex", rt_read_text("/sys/class/net/lo/duplex", text, sizeof text), -EINVAL);

  /* Not an Ethernet device. */
  struct ifreq lo;
  for (int i = 0; i < 16; ++i) lo.name[i] = 0;
  lo.name[0] = 'l';
  lo.name[1] = 'o';
  rt_expect(ioctl_(SIOCGMIIPHY, &lo) < 0, "lo MII", 0);
  rt_sys3(SYS_close, fd, 0, 0);
  return rt_failures;
}
