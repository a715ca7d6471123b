/* ethtool through SIOCETHTOOL on lo, as a program sees it: the feature
 * names, string-set information, the feature query and setting with their
 * refusals, the one-feature switches, the permanent address, time-stamping
 * information, the link state while down and up, port identification
 * refused, and hostile records.
 * lo is left with the features and flags it had.
 *
 * Usage: ethtool_cmds. Prints "ethtool: ok", or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EFAULT = 14, ENODEV = 19, EINVAL = 22, EOPNOTSUPP = 122, E_TOO_SMALL = 525,
  AF_NETLINK = 16, SOCK_RAW = 3, IFF_UP = 1, IFF_LOOPBACK = 8,
  SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCETHTOOL = 0x8946,
  GDRVINFO = 0x03, GLINK = 0x0A, GEEPROM = 0x0B, GSG = 0x18, SSG = 0x19, GSTRINGS = 0x1B, PHYS_ID = 0x1C, GTSO = 0x1E,
  STSO = 0x1F, GPERMADDR = 0x20, GFLAGS = 0x25, SFLAGS = 0x26, GSSET_INFO = 0x37, GFEATURES = 0x3A,
  SFEATURES = 0x3B, GET_TS_INFO = 0x41,
  TSO_BITS = 0x190000, UFO_BIT = 0x20000,
};

struct ifreq { char name[16]; union { short flags; unsigned data; char raw[16]; } u; };

static int fd;

static void set_name(struct ifreq* ifr, const char* name) {
  memset(ifr, 0, sizeof *ifr);
  for (int i = 0; name[i]; ++i) ifr->name[i] = name[i];
}

static long ethtool_on(const char* dev, void* rec) {
  struct ifreq ifr;
  set_name(&ifr, dev);
  ifr.u.data = (unsigned)rec;
  return rt_syscall(SYS_ioctl, fd, SIOCETHTOOL, (long)&ifr, 0, 0, 0);
}
static long ethtool(void* rec) { return ethtool_on("lo", rec); }

static void set_lo_flags(short flags) {
  struct ifreq ifr;
  set_name(&ifr, "lo");
  ifr.u.flags = flags;
  rt_expect_eq("SIOCSIFFLAGS", rt_syscall(SYS_ioctl, fd, SIOCSIFFLAGS, (long)&ifr, 0, 0, 0), 0);
}

static unsigned value(unsigned cmd) {
  unsigned v[2] = {cmd, 0xDEAD};
  rt_expect_eq("value command", ethtool(v), 0);
  return v[1];
}

static void names(void) {
  static unsigned rec[3 + 34 * 8 + 8];
  rec[0] = GSTRINGS;
  rec[1] = 4;
  rt_expect_eq("feature names", ethtool(rec), 0);
  rt_expect_eq("name count", rec[2], 34);
  const char* s = (const char*)&rec[3];
  rt_expect(rt_streq(s, "tx-scatter-gather"), "name 0", 0);
  rt_expect(s[2 * 32] == 0, "name 2 empty", 2);
  rt_expect(rt_streq(s + 11 * 32, "tx-generic-segmentation"), "name 11", 11);
  rt_expect(rt_streq(s + 33 * 32, "rx-all"), "name 33", 33);
  /* lo has no string sets of its own. */
  rec[0] = GSTRINGS;
  rec[1] = 1;
  rt_expect_eq("statistics names", ethtool(rec), -EOPNOTSUPP);

  unsigned info[4 + 4] = {GSSET_INFO, 0, 0, 0, 0xAA, 0xAA};
  rt_expect_eq("empty mask", ethtool(info), 0);
  rt_expect_eq("nothing written", info[4], 0xAA);
  info[2] = (1u << 4) | (1u << 1) | 1u;
  rt_expect_eq("set information", ethtool(info), 0);
  rt_expect_eq("reply mask", info[2], 1u << 4);
  rt_expect_eq("feature count", info[4], 34);
  rt_expect_eq("one count only", info[5], 0xAA);
}

static void features(void) {
  unsigned q[2 + 8];
  memset(q, 0xAB, sizeof q);
  q[0] = GFEATURES;
  q[1] = 1; /* room for one block */
  rt_expect_eq("feature query", ethtool(q), 0);
  rt_expect_eq("block count", q[1], 2);
  rt_expect_eq("available", q[2] & (TSO_BITS | UFO_BIT), TSO_BITS | UFO_BIT);
  rt_expect_eq("requested", q[3], q[2] & q[4]);
  rt_expect_eq("active sg", q[4] & 1, 1);
  unsigned active = q[4];
  rt_expect_eq("never changed", q[5], 0x3400);
  rt_expect_eq("second block untouched", q[6], 0xABABABABu);

  /* Switching TSO off and on through the one-feature commands. */
  rt_expect_eq("tso on", value(GTSO), 1);
  unsigned off[2] = {STSO, 0};
  rt_expect_eq("tso off", ethtool(off), 0);
  rt_expect_eq("tso now", value(GTSO), 0);
  unsigned on[2] = {STSO, 1};
  rt_expect_eq("tso on again", ethtool(on), 0);
  rt_expect_eq("tso back", value(GTSO), 1);
  rt_expect_eq("sg", value(GSG), 1);
  unsigned sg[2] = {SSG, 0};
  rt_expect_eq("sg fixed", ethtool(sg), -EOPNOTSUPP);

  /* Feature setting: UFO off and back, a fixed feature reported, a
   * never-changeable one refused. */
  unsigned set[2 + 4] = {SFEATURES, 2, UFO_BIT, 0, 0, 0};
  rt_expect_eq("ufo off", ethtool(set), 0);
  q[0] = GFEATURES;
  q[1] = 2;
  ethtool(q);
  rt_expect_eq("ufo gone", q[4] & UFO_BIT, 0);
  set[3] = UFO_BIT;
  rt_expect_eq("ufo on", ethtool(set), 0);
  unsigned fixed[2 + 4] = {SFEATURES, 2, 1, 0, 0, 0};
  rt_expect_eq("unchangeable bit", ethtool(fixed), 1);
  unsigned never[2 + 4] = {SFEATURES, 2, 1u << 12, 0, 0, 0};
  rt_expect_eq("never-changeable bit", ethtool(never), -EINVAL);
  unsigned beyond[2 + 4] = {SFEATURES, 2, 0, 0, 1u << 2, 0};
  rt_expect_eq("bit 34", ethtool(beyond), -EINVAL);
  unsigned one_block[2 + 4] = {SFEATURES, 1, UFO_BIT, 0, 0, 0};
  rt_expect_eq("one block", ethtool(one_block), -EINVAL);
  q[0] = GFEATURES;
  q[1] = 2;
  ethtool(q);
  rt_expect_eq("features restored", q[4], active);

  /* The flag word: nothing of it is changeable on lo. */
  rt_expect_eq("flags", value(GFLAGS), 0);
  unsigned flags[2] = {SFLAGS, 1u << 15};
  rt_expect_eq("lro", ethtool(flags), -EOPNOTSUPP);
  flags[1] = 1;
  rt_expect_eq("not a flag", ethtool(flags), -EINVAL);
}

static void misc(void) {
  unsigned perm[2 + 2] = {GPERMADDR, 0, 0x55, 0x55};
  rt_expect_eq("address size 0", ethtool(perm), -E_TOO_SMALL);
  rt_expect_eq("size unchanged", perm[1], 0);
  perm[1] = 16;
  rt_expect_eq("permanent address", ethtool(perm), 0);
  rt_expect_eq("address size", perm[1], 6);
  rt_expect_eq("address bytes", perm[2], 0);

  unsigned ts[11];
  memset(ts, 0xFF, sizeof ts);
  ts[0] = GET_TS_INFO;
  rt_expect_eq("time stamping", ethtool(ts), 0);
  rt_expect_eq("capabilities", ts[1], 0x18);
  rt_expect_eq("clock index", (int)ts[2], -1);
  rt_expect_eq("rest zero", ts[3], 0);

  /* The link state follows lo's running state. */
  set_lo_flags(IFF_LOOPBACK);
  rt_expect_eq("link while down", value(GLINK), 0);
  set_lo_flags(IFF_UP | IFF_LOOPBACK);
  rt_expect_eq("link while up", value(GLINK), 1);
  set_lo_flags(IFF_LOOPBACK);

  unsigned rec[64] = {GDRVINFO};
  rt_expect_eq("no driver information", ethtool(rec), -EOPNOTSUPP);
  rec[0] = GEEPROM;
  rt_expect_eq("no eeprom", ethtool(rec), -EOPNOTSUPP);
  rec[0] = PHYS_ID;
  rec[1] = 1;
  rt_expect_eq("no port identification", ethtool(rec), -EOPNOTSUPP);
  rec[0] = 0;
  rt_expect_eq("command 0", ethtool(rec), -EOPNOTSUPP);
  rec[0] = 0x46;
  rt_expect_eq("command 0x46", ethtool(rec), -EOPNOTSUPP);
  rt_expect_eq("bad record", ethtool((void*)16), -EFAULT);
  rt_expect_eq("no device", ethtool_on("nosuch0", rec), -ENODEV);
}

int main(void) {
  fd = (int)rt_syscall(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  rt_expect(fd >= 0, "socket", fd);
  names();
  features();
  misc();
  rt_syscall(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("ethtool: ok\n");
  return rt_failures;
}
