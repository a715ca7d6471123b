/* IPv4 addresses and routes as `ip addr` and `ip route` see them: lo
 * brought up by ioctl gets 127.0.0.1/8; addresses set by ioctl and by
 * routing netlink, read back by both; routes added and removed by the
 * route ioctls and by netlink and read back by a netlink dump; and the
 * errors of malformed requests.
 *
 * Usage: inet_addr CASE. "setup" leaves lo up with 10.1.2.3 on "lo:1" and
 * a route to 192.168.7.0/24 through lo (the caller then reads
 * /proc/net/route); "teardown" removes them; "netlink", "hostile",
 * "lookups" (longest-prefix match as `ip route get` sees it; leaves lo up),
 * "netconf" (the per-device settings of a device, "all" and "default"
 * as a query answers them) and "lifetimes" (addresses deprecated and
 * deleted as their lifetimes run out; needs lo up) stand alone. Prints
 * "CASE: ok" or "FAIL" lines; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EPERM = 1, ENODEV = 19, EINVAL = 22, EEXIST = 17, ESRCH = 3, EADDRNOTAVAIL = 126, EAFNOSUPPORT = 124,
  AF_INET = 2, AF_NETLINK = 16, SOCK_DGRAM = 1, SOCK_RAW = 3,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_CREATE = 0x400, NLM_F_EXCL = 0x200,
  NLM_F_REPLACE = 0x100, NLMSG_ERROR = 2, NLMSG_DONE = 3,
  RTM_NEWADDR = 20, RTM_DELADDR = 21, RTM_GETADDR = 22, RTM_NEWROUTE = 24, RTM_DELROUTE = 25, RTM_GETROUTE = 26,
  RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82, NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_RP_FILTER = 3,
  NETCONFA_MC_FORWARDING = 4,
  IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4, IFA_CACHEINFO = 6,
  RTA_DST = 1, RTA_OIF = 4, RTA_GATEWAY = 5, RTA_PREFSRC = 7, RTA_CACHEINFO = 12, RTA_TABLE = 15,
  SIOCADDRT = 0x890B, SIOCDELRT = 0x890C, SIOCSIFFLAGS = 0x8914, SIOCGIFFLAGS = 0x8913, SIOCGIFADDR = 0x8915,
  SIOCSIFADDR = 0x8916, SIOCGIFBRDADDR = 0x8919, SIOCGIFNETMASK = 0x891B, SIOCSIFNETMASK = 0x891C,
  IFF_UP = 1, RTF_UP = 1, RTF_GATEWAY = 2, RTF_HOST = 4,
  RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255, RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BROADCAST = 3,
  RT_SCOPE_UNIVERSE = 0, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254, RTPROT_KERNEL = 2, RTPROT_BOOT = 3,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct ifaddrmsg { unsigned char family, prefixlen, flags, scope; unsigned index; };
struct rtmsg { unsigned char family, dst_len, src_len, tos, table, protocol, scope, type; unsigned flags; };
struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };
struct ifreq { char name[16]; union { struct sockaddr_in addr; short flags; } u; };
struct rtentry {
  unsigned pad1;
  struct sockaddr_in dst, gateway, genmask;
  unsigned short flags;
  short pad2;
  unsigned pad3, pad4;
  short metric;
  char* dev;
  unsigned mtu, window;
  unsigned short irtt;
};

static unsigned ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }
static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }
static long ioctl_(int fd, unsigned cmd, void* arg) { return sys6(SYS_ioctl, fd, cmd, (long)arg, 0, 0, 0); }

static unsigned char buf[16384];
static unsigned char req[512];
static unsigned seq = 1;

static struct ifreq ifr(const char* name, unsigned addr) {
  struct ifreq r;
  memset(&r, 0, sizeof r);
  memcpy(r.name, name, strlen(name) + 1);
  r.u.addr.family = AF_INET;
  r.u.addr.addr = addr;
  return r;
}

static unsigned get_addr(int fd, unsigned cmd, const char* name, long* err) {
  struct ifreq r = ifr(name, 0);
  *err = ioctl_(fd, cmd, &r);
  return r.u.addr.addr;
}

/* ---- Netlink ---------------------------------------------------------------- */

static int nl_open(void) {
  int fd = sys6(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
  sys6(SYS_bind, fd, (long)&a, sizeof a, 0, 0, 0);
  return fd;
}

static struct nlmsghdr* start(int type, int flags, int family_len) {
  memset(req, 0, sizeof req);
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  h->len = 16 + family_len;
  h->type = type;
  h->flags = NLM_F_REQUEST | flags;
  h->seq = ++seq;
  return h;
}

static void put_attr(int type, const void* data, int len) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct nlattr* a = (struct nlattr*)(req + h->len);
  a->len = 4 + len;
  a->type = type;
  memcpy(a + 1, data, len);
  h->len += (4 + len + 3) & ~3;
}

static void put_u32(int type, unsigned v) { put_attr(type, &v, 4); }

/* Sends the request and returns the error of its acknowledgement. */
static long nl_ack(int fd) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  h->flags |= NLM_F_ACK;
  sys6(SYS_sendto, fd, (long)req, h->len, 0, 0, 0);
  long n = sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* r = (struct nlmsghdr*)buf;
  if (n < 20 || r->type != NLMSG_ERROR) return -9999;
  return *(int*)(buf + 16);
}

static struct nlattr* attr(struct nlmsghdr* h, int hdrlen, int type) {
  unsigned off = 16 + hdrlen;
  while (off + 4 <= h->len) {
    struct nlattr* a = (struct nlattr*)((unsigned char*)h + off);
    if (a->len < 4) break;
    if (a->type == type) return a;
    off += (a->len + 3) & ~3;
  }
  return 0;
}

static unsigned attr_u32(struct nlattr* a) { unsigned v = 0; if (a) memcpy(&v, a + 1, 4); return v; }

/* The flags word of the next route dump request. */
static unsigned route_dump_flags;
enum { RTM_F_CLONED = 0x200 };

/* A dump's messages, each handed to fn, until NLMSG_DONE. */
static int dump(int fd, int type, void (*fn)(struct nlmsghdr*, void*), void* arg) {
  start(type, NLM_F_DUMP, 4)->len = 16 + (type == RTM_GETROUTE ? 12 : 8);
  req[16] = AF_INET;
  if (type == RTM_GETROUTE) memcpy(req + 24, &route_dump_flags, 4);
  sys6(SYS_sendto, fd, (long)req, ((struct nlmsghdr*)req)->len, 0, 0, 0);
  int count = 0;
  for (;;) {
    long n = sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return -1;
    unsigned off = 0;
    while (off + 16 <= (unsigned)n) {
      struct nlmsghdr* h = (struct nlmsghdr*)(buf + off);
      if (h->type == NLMSG_DONE) return count;
      if (h->type == NLMSG_ERROR) return -1;
      fn(h, arg);
      ++count;
      off += (h->len + 3) & ~3;
    }
  }
}

/* What `ip addr` would show of one address. */
struct addr_seen { unsigned local, prefixlen, scope, index, flags, prefered, valid, found; char label[16]; };
struct ifa_cacheinfo { unsigned prefered, valid, cstamp, tstamp; };

static void find_addr(struct nlmsghdr* h, void* arg) {
  struct addr_seen* want = arg;
  struct ifaddrmsg* ifm = (struct ifaddrmsg*)(h + 1);
  if (h->type != RTM_NEWADDR || ifm->family != AF_INET) return;
  if (attr_u32(attr(h, 8, IFA_LOCAL)) != want->local) return;
  want->found++;
  want->prefixlen = ifm->prefixlen;
  want->scope = ifm->scope;
  want->index = ifm->index;
  want->flags = ifm->flags;
  struct nlattr* ci = attr(h, 8, IFA_CACHEINFO);
  if (ci) {
    struct ifa_cacheinfo c;
    memcpy(&c, ci + 1, sizeof c);
    want->prefered = c.prefered;
    want->valid = c.valid;
  }
  struct nlattr* l = attr(h, 8, IFA_LABEL);
  if (l) memcpy(want->label, l + 1, l->len - 4 < 16 ? l->len - 4 : 16);
}

static struct addr_seen addr_in_dump(int fd, unsigned local) {
  struct addr_seen s;
  memset(&s, 0, sizeof s);
  s.local = local;
  dump(fd, RTM_GETADDR, find_addr, &s);
  return s;
}

/* What `ip route show table all` would show of one route. */
struct route_seen { unsigned dst, dst_len, table, type, scope, protocol, oif, prefsrc, found; };

static void find_route(struct nlmsghdr* h, void* arg) {
  struct route_seen* want = arg;
  struct rtmsg* rtm = (struct rtmsg*)(h + 1);
  if (h->type != RTM_NEWROUTE || rtm->family != AF_INET) return;
  if (rtm->dst_len != want->dst_len || attr_u32(attr(h, 12, RTA_DST)) != want->dst) return;
  if (attr_u32(attr(h, 12, RTA_TABLE)) != want->table) return;
  want->found++;
  want->type = rtm->type;
  want->scope = rtm->scope;
  want->protocol = rtm->protocol;
  want->oif = attr_u32(attr(h, 12, RTA_OIF));
  want->prefsrc = attr_u32(attr(h, 12, RTA_PREFSRC));
}

static struct route_seen route_in_dump(int fd, unsigned table, unsigned dst, unsigned len) {
  struct route_seen s;
  memset(&s, 0, sizeof s);
  s.table = table;
  s.dst = dst;
  s.dst_len = len;
  dump(fd, RTM_GETROUTE, find_route, &s);
  return s;
}

static void expect_route(int nl, const char* what, unsigned table, unsigned dst, unsigned len, unsigned type,
                         unsigned scope, unsigned prefsrc) {
  struct route_seen r = route_in_dump(nl, table, dst, len);
  rt_expect(r.found == 1, what, r.found);
  rt_expect(r.type == type && r.scope == scope && r.oif == 1 && r.prefsrc == prefsrc, what, r.type * 1000 + r.scope);
}

static struct rtentry route_entry(unsigned dst, unsigned mask, char* dev) {
  struct rtentry rt;
  memset(&rt, 0, sizeof rt);
  rt.dst.family = rt.genmask.family = AF_INET;
  rt.dst.addr = dst;
  rt.genmask.addr = mask;
  rt.flags = RTF_UP;
  rt.dev = dev;
  return rt;
}

/* ---- Cases -------------------------------------------------------------------- */

static void setup(void) {
  int fd = sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  int nl = nl_open();
  struct ifreq r = ifr("lo", 0);
  ioctl_(fd, SIOCGIFFLAGS, &r);
  r.u.flags |= IFF_UP;
  rt_expect_eq("lo up", ioctl_(fd, SIOCSIFFLAGS, &r), 0);
  long err;
  rt_expect_eq("lo address", get_addr(fd, SIOCGIFADDR, "lo", &err), ip(127, 0, 0, 1));
  rt_expect_eq("get address", err, 0);
  rt_expect_eq("lo netmask", get_addr(fd, SIOCGIFNETMASK, "lo", &err), ip(255, 0, 0, 0));
  struct addr_seen a = addr_in_dump(nl, ip(127, 0, 0, 1));
  rt_expect(a.found == 1 && a.prefixlen == 8 && a.scope == RT_SCOPE_HOST && a.index == 1 && rt_streq(a.label, "lo"),
            "dump: inet 127.0.0.1/8 scope host lo", a.found);
  expect_route(nl, "local 127.0.0.1", RT_TABLE_LOCAL, ip(127, 0, 0, 1), 32, RTN_LOCAL, RT_SCOPE_HOST, ip(127, 0, 0, 1));
  expect_route(nl, "local 127.0.0.0/8", RT_TABLE_LOCAL, ip(127, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, ip(127, 0, 0, 1));
  expect_route(nl, "broadcast 127.255.255.255", RT_TABLE_LOCAL, ip(127, 255, 255, 255), 32, RTN_BROADCAST,
               RT_SCOPE_LINK, ip(127, 0, 0, 1));

  /* An alias address by ioctl takes its class's prefix. */
  struct ifreq s = ifr("lo:1", ip(10, 1, 2, 3));
  rt_expect_eq("set alias", ioctl_(fd, SIOCSIFADDR, &s), 0);
  rt_expect_eq("alias address", get_addr(fd, SIOCGIFADDR, "lo:1", &err), ip(10, 1, 2, 3));
  rt_expect_eq("alias mask", get_addr(fd, SIOCGIFNETMASK, "lo:1", &err), ip(255, 0, 0, 0));
  s = ifr("lo:1", ip(255, 255, 0, 0));
  rt_expect_eq("set netmask", ioctl_(fd, SIOCSIFNETMASK, &s), 0);
  a = addr_in_dump(nl, ip(10, 1, 2, 3));
  rt_expect(a.found == 1 && a.prefixlen == 16 && rt_streq(a.label, "lo:1"), "dump: inet 10.1.2.3/16 lo:1", a.prefixlen);
  expect_route(nl, "local 10.1.2.3", RT_TABLE_LOCAL, ip(10, 1, 2, 3), 32, RTN_LOCAL, RT_SCOPE_HOST, ip(10, 1, 2, 3));

  /* A route by ioctl lands in the main table as a link route of lo. */
  struct rtentry rt = route_entry(ip(192, 168, 7, 0), ip(255, 255, 255, 0), "lo");
  rt_expect_eq("add route", ioctl_(fd, SIOCADDRT, &rt), 0);
  rt_expect_eq("add route twice", ioctl_(fd, SIOCADDRT, &rt), -EEXIST);
  struct route_seen rs = route_in_dump(nl, RT_TABLE_MAIN, ip(192, 168, 7, 0), 24);
  rt_expect(rs.found == 1 && rs.type == RTN_UNICAST && rs.scope == RT_SCOPE_LINK && rs.protocol == RTPROT_BOOT &&
                rs.oif == 1, "dump: 192.168.7.0/24 dev lo scope link proto boot", rs.found);
  /* Routes cloned for flows live with their next hops: a dump of them lists none of the table's. */
  route_dump_flags = RTM_F_CLONED;
  rt_expect_eq("dump of cloned routes", dump(nl, RTM_GETROUTE, find_route, &rs), 0);
  route_dump_flags = 0;
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

static void teardown(void) {
  int fd = sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  int nl = nl_open();
  struct rtentry rt = route_entry(ip(192, 168, 7, 0), ip(255, 255, 255, 0), "lo");
  rt_expect_eq("delete route", ioctl_(fd, SIOCDELRT, &rt), 0);
  rt_expect_eq("delete route twice", ioctl_(fd, SIOCDELRT, &rt), -ESRCH);
  rt_expect_eq("route gone", route_in_dump(nl, RT_TABLE_MAIN, ip(192, 168, 7, 0), 24).found, 0);
  /* Taking the alias down removes that address only. */
  struct ifreq r = ifr("lo:1", 0);
  r.u.flags = 0;
  rt_expect_eq("alias down", ioctl_(fd, SIOCSIFFLAGS, &r), 0);
  rt_expect_eq("alias gone", addr_in_dump(nl, ip(10, 1, 2, 3)).found, 0);
  rt_expect_eq("its local route gone", route_in_dump(nl, RT_TABLE_LOCAL, ip(10, 1, 2, 3), 32).found, 0);
  rt_expect_eq("lo kept", addr_in_dump(nl, ip(127, 0, 0, 1)).found, 1);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

static void netlink(void) {
  int nl = nl_open();
  struct ifaddrmsg ifm = {AF_INET, 16, 0, 0, 1};
  struct nlmsghdr* h = start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("new address", nl_ack(nl), 0);
  struct addr_seen a = addr_in_dump(nl, ip(172, 16, 0, 1));
  rt_expect(a.found == 1 && a.prefixlen == 16 && rt_streq(a.label, "lo"), "dump: inet 172.16.0.1/16 lo", a.found);
  expect_route(nl, "local 172.16.0.1", RT_TABLE_LOCAL, ip(172, 16, 0, 1), 32, RTN_LOCAL, RT_SCOPE_HOST, ip(172, 16, 0, 1));
  h = start(RTM_NEWADDR, NLM_F_CREATE, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("existing address", nl_ack(nl), -EEXIST);
  h = start(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("replace", nl_ack(nl), 0);

  /* A route through netlink, read back, then deleted. */
  struct rtmsg rtm = {AF_INET, 24, 0, 0, RT_TABLE_MAIN, 4, RT_SCOPE_LINK, RTN_UNICAST, 0};
  h = start(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 12);
  memcpy(h + 1, &rtm, 12);
  put_u32(RTA_DST, ip(10, 9, 8, 0));
  put_u32(RTA_OIF, 1);
  rt_expect_eq("new route", nl_ack(nl), 0);
  struct route_seen rs = route_in_dump(nl, RT_TABLE_MAIN, ip(10, 9, 8, 0), 24);
  rt_expect(rs.found == 1 && rs.protocol == 4 && rs.oif == 1, "dump: 10.9.8.0/24 dev lo proto static", rs.found);
  h = start(RTM_DELROUTE, 0, 12);
  memcpy(h + 1, &rtm, 12);
  put_u32(RTA_DST, ip(10, 9, 8, 0));
  rt_expect_eq("delete route", nl_ack(nl), 0);
  rt_expect_eq("route gone", route_in_dump(nl, RT_TABLE_MAIN, ip(10, 9, 8, 0), 24).found, 0);

  /* `ip route get`: the route a packet to 172.16.0.1 would take. */
  struct rtmsg q = {AF_INET, 32, 0, 0, 0, 0, 0, 0, 0};
  h = start(RTM_GETROUTE, 0, 12);
  memcpy(h + 1, &q, 12);
  put_u32(RTA_DST, ip(172, 16, 0, 1));
  sys6(SYS_sendto, nl, (long)req, h->len, 0, 0, 0);
  long n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* r = (struct nlmsghdr*)buf;
  struct rtmsg* rr = (struct rtmsg*)(r + 1);
  rt_expect(n > 28 && r->type == RTM_NEWROUTE && rr->type == RTN_LOCAL && (rr->flags & 0x200) &&
                (rr->flags & 0x80000000u), "route get: local", r->type);
  rt_expect(attr_u32(attr(r, 12, RTA_OIF)) == 1 && attr_u32(attr(r, 12, RTA_PREFSRC)) == ip(172, 16, 0, 1) &&
                attr_u32(attr(r, 12, RTA_DST)) == ip(172, 16, 0, 1), "route get: dev lo src 172.16.0.1", 0);
  /* The cache information: references held, no expiry, no error, id 0 and
   * two zero stamps. */
  struct nlattr* ci = attr(r, 12, RTA_CACHEINFO);
  rt_expect(ci && ci->len == 4 + 32, "route get: cache information", ci ? ci->len : 0);
  if (ci) {
    unsigned w[8];
    memcpy(w, ci + 1, sizeof w);
    rt_expect(w[0] >= 1 && w[2] == 0 && w[3] == 0 && w[5] == 0 && w[6] == 0 && w[7] == 0,
              "route get: cache information words", w[0]);
  }
  h = start(RTM_GETROUTE, 0, 12);
  memcpy(h + 1, &q, 12);
  put_u32(RTA_DST, ip(10, 20, 30, 40));
  rt_expect_eq("route get: no route", nl_ack(nl), -128 /* ENETUNREACH */);

  h = start(RTM_DELADDR, 0, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("delete address", nl_ack(nl), 0);
  rt_expect_eq("address gone", addr_in_dump(nl, ip(172, 16, 0, 1)).found, 0);
  rt_expect_eq("local route gone", route_in_dump(nl, RT_TABLE_LOCAL, ip(172, 16, 0, 1), 32).found, 0);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
}

static void hostile(void) {
  int fd = sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  int nl = nl_open();
  long err;
  get_addr(fd, SIOCGIFADDR, "nosuch0", &err);
  rt_expect_eq("unknown device", err, -ENODEV);
  get_addr(fd, SIOCGIFADDR, "lo:9", &err);
  rt_expect_eq("unknown label", err, -EADDRNOTAVAIL);
  struct ifreq r = ifr("lo:2", ip(224, 0, 0, 1));
  rt_expect_eq("multicast address", ioctl_(fd, SIOCSIFADDR, &r), -EINVAL);
  r = ifr("lo:2", ip(10, 0, 0, 1));
  r.u.addr.family = 10;
  rt_expect_eq("other family", ioctl_(fd, SIOCSIFADDR, &r), -EINVAL);
  r = ifr("lo", ip(255, 0, 255, 0));
  rt_expect_eq("holey netmask", ioctl_(fd, SIOCSIFNETMASK, &r), -EINVAL);
  rt_expect_eq("bad pointer", ioctl_(fd, SIOCGIFADDR, (void*)16), -14);
  struct rtentry rt = route_entry(ip(192, 168, 7, 1), ip(255, 255, 255, 0), "lo");
  rt_expect_eq("host bits in route", ioctl_(fd, SIOCADDRT, &rt), -EINVAL);
  rt = route_entry(ip(192, 168, 7, 0), ip(255, 0, 255, 0), "lo");
  rt_expect_eq("holey genmask", ioctl_(fd, SIOCADDRT, &rt), -EINVAL);
  rt = route_entry(ip(192, 168, 7, 0), ip(255, 255, 255, 0), "nosuch0");
  rt_expect_eq("route to unknown device", ioctl_(fd, SIOCADDRT, &rt), -ENODEV);

  struct ifaddrmsg ifm = {AF_INET, 33, 0, 0, 1};
  struct nlmsghdr* h = start(RTM_NEWADDR, NLM_F_CREATE, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("prefix 33", nl_ack(nl), -EINVAL);
  ifm.prefixlen = 16;
  h = start(RTM_NEWADDR, NLM_F_CREATE, 8);
  memcpy(h + 1, &ifm, 8);
  rt_expect_eq("no local", nl_ack(nl), -EINVAL);
  h = start(RTM_NEWADDR, NLM_F_CREATE, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  unsigned ci[4] = {100, 50, 0, 0};
  put_attr(IFA_CACHEINFO, ci, 16);
  rt_expect_eq("preferred above valid", nl_ack(nl), -EINVAL);
  ifm.index = 999;
  h = start(RTM_NEWADDR, NLM_F_CREATE, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 16, 0, 1));
  rt_expect_eq("unknown index", nl_ack(nl), -ENODEV);
  h = start(RTM_NEWADDR, NLM_F_CREATE, 4);
  rt_expect_eq("short message", nl_ack(nl), -EINVAL);
  ifm.index = 1;
  h = start(RTM_DELADDR, 0, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, ip(172, 31, 0, 1));
  rt_expect_eq("delete absent address", nl_ack(nl), -EADDRNOTAVAIL);
  struct rtmsg rtm = {AF_INET, 40, 0, 0, RT_TABLE_MAIN, 4, RT_SCOPE_LINK, RTN_UNICAST, 0};
  h = start(RTM_NEWROUTE, NLM_F_CREATE, 12);
  memcpy(h + 1, &rtm, 12);
  put_u32(RTA_OIF, 1);
  rt_expect_eq("route prefix 40", nl_ack(nl), -EINVAL);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

/* The device and gateway of the route `ip route get DST` answers with, or its error. */
struct route_got { long err; unsigned oif, gateway; };

static struct route_got route_get(int nl, unsigned dst) {
  struct route_got g = {0, 0, 0};
  struct rtmsg q = {AF_INET, 32, 0, 0, 0, 0, 0, 0, 0};
  struct nlmsghdr* h = start(RTM_GETROUTE, 0, 12);
  memcpy(h + 1, &q, 12);
  put_u32(RTA_DST, dst);
  sys6(SYS_sendto, nl, (long)req, h->len, 0, 0, 0);
  long n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* r = (struct nlmsghdr*)buf;
  if (n < 20) g.err = -9999;
  else if (r->type == NLMSG_ERROR) g.err = *(int*)(buf + 16);
  else g.oif = attr_u32(attr(r, 12, RTA_OIF)), g.gateway = attr_u32(attr(r, 12, RTA_GATEWAY));
  return g;
}

static void expect_get(int nl, const char* what, unsigned dst, long err, unsigned gateway) {
  struct route_got g = route_get(nl, dst);
  rt_expect_eq(what, g.err, err);
  if (!err) rt_expect(g.oif == 1 && g.gateway == gateway, what, g.gateway);
}

static long route_msg(int nl, int type, int flags, unsigned dst, unsigned len, unsigned gateway) {
  struct rtmsg rtm = {AF_INET, len, 0, 0, RT_TABLE_MAIN, 4, gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK, RTN_UNICAST, 0};
  struct nlmsghdr* h = start(type, flags, 12);
  memcpy(h + 1, &rtm, 12);
  put_u32(RTA_DST, dst);
  put_u32(RTA_OIF, 1);
  if (gateway) put_u32(RTA_GATEWAY, gateway);
  return nl_ack(nl);
}

static void lookups(void) {
  int fd = sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  int nl = nl_open();
  struct ifreq r = ifr("lo", 0);
  ioctl_(fd, SIOCGIFFLAGS, &r);
  r.u.flags |= IFF_UP;
  rt_expect_eq("lo up", ioctl_(fd, SIOCSIFFLAGS, &r), 0);
  const unsigned gw = ip(127, 0, 0, 2);
  rt_expect_eq("add 10/8", route_msg(nl, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, ip(10, 0, 0, 0), 8, 0), 0);
  struct rtentry via = route_entry(ip(10, 1, 0, 0), ip(255, 255, 0, 0), "lo");
  via.gateway.family = AF_INET;
  via.gateway.addr = gw;
  via.flags |= RTF_GATEWAY;
  rt_expect_eq("add 10.1/16 via gateway", ioctl_(fd, SIOCADDRT, &via), 0);
  struct rtentry reject = route_entry(ip(10, 1, 2, 0), ip(255, 255, 255, 0), 0);
  reject.flags |= 0x200; /* RTF_REJECT */
  rt_expect_eq("add reject 10.1.2/24", ioctl_(fd, SIOCADDRT, &reject), 0);

  expect_get(nl, "get 10.9.9.9: 10/8", ip(10, 9, 9, 9), 0, 0);
  expect_get(nl, "get 10.1.9.9: via gateway", ip(10, 1, 9, 9), 0, gw);
  expect_get(nl, "get 10.1.2.3: rejected", ip(10, 1, 2, 3), -128, 0);
  expect_get(nl, "get 10.1.3.0: via gateway", ip(10, 1, 3, 0), 0, gw);
  expect_get(nl, "get 11.0.0.1: no route", ip(11, 0, 0, 1), -128, 0);

  /* Replace swaps the gateway route for a direct one in place. */
  rt_expect_eq("replace 10.1/16",
               route_msg(nl, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, ip(10, 1, 0, 0), 16, 0), 0);
  expect_get(nl, "get 10.1.9.9: direct", ip(10, 1, 9, 9), 0, 0);
  rt_expect_eq("one 10.1/16", route_in_dump(nl, RT_TABLE_MAIN, ip(10, 1, 0, 0), 16).found, 1);

  rt_expect_eq("delete reject", ioctl_(fd, SIOCDELRT, &reject), 0);
  expect_get(nl, "get 10.1.2.3: 10.1/16", ip(10, 1, 2, 3), 0, 0);
  rt_expect_eq("delete 10.1/16", route_msg(nl, RTM_DELROUTE, 0, ip(10, 1, 0, 0), 16, 0), 0);
  expect_get(nl, "get 10.1.2.3: 10/8", ip(10, 1, 2, 3), 0, 0);
  rt_expect_eq("delete 10/8", route_msg(nl, RTM_DELROUTE, 0, ip(10, 0, 0, 0), 8, 0), 0);
  rt_expect_eq("delete 10/8 again", route_msg(nl, RTM_DELROUTE, 0, ip(10, 0, 0, 0), 8, 0), -ESRCH);
  expect_get(nl, "get 10.9.9.9: gone", ip(10, 9, 9, 9), -128, 0);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

/* ---- Netconf ---------------------------------------------------------------- */

/* A netconf query for the block of index: the error, or 0 with the reply in buf. */
static long netconf_get(int nl, int index, int with_index, int len) {
  start(RTM_GETNETCONF, 0, 4);
  req[16] = AF_INET;
  if (with_index) put_u32(NETCONFA_IFINDEX, (unsigned)index);
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  if (len) h->len = len;
  sys6(SYS_sendto, nl, (long)req, h->len, 0, 0, 0);
  long n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* r = (struct nlmsghdr*)buf;
  if (n < 20) return -9999;
  if (r->type == NLMSG_ERROR) return *(int*)(buf + 16);
  return r->type == RTM_NEWNETCONF && r->seq == h->seq ? 0 : -9998;
}

/* The attributes of the netconf message in buf: each value, -100 when absent. */
struct netconf_seen { int index, forwarding, rp_filter, mc_forwarding; };
static struct netconf_seen netconf_read(void) {
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  struct netconf_seen v;
  struct nlattr* a;
  v.index = (a = attr(h, 4, NETCONFA_IFINDEX)) ? (int)attr_u32(a) : -100;
  v.forwarding = (a = attr(h, 4, NETCONFA_FORWARDING)) ? (int)attr_u32(a) : -100;
  v.rp_filter = (a = attr(h, 4, NETCONFA_RP_FILTER)) ? (int)attr_u32(a) : -100;
  v.mc_forwarding = (a = attr(h, 4, NETCONFA_MC_FORWARDING)) ? (int)attr_u32(a) : -100;
  return v;
}

static void netconf(void) {
  int nl = nl_open();
  rt_expect_eq("default", netconf_get(nl, -2, 1, 0), 0);
  struct netconf_seen v = netconf_read();
  rt_expect(v.index == -2 && v.forwarding == 0 && v.rp_filter == 0 && v.mc_forwarding == 0, "default values", v.index);
  rt_expect_eq("all", netconf_get(nl, -1, 1, 0), 0);
  rt_expect_eq("all index", netconf_read().index, -1);
  rt_expect_eq("lo", netconf_get(nl, 1, 1, 0), 0);
  rt_expect_eq("lo index", netconf_read().index, 1);
  const struct { const char* what; int index, with_index, len; long err; } bad[] = {
      {"no index", 0, 0, 0, -EINVAL},
      {"unknown device", 999, 1, 0, -EINVAL},
      {"family byte only", 1, 0, 17, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i)
    rt_expect_eq(bad[i].what, netconf_get(nl, bad[i].index, bad[i].with_index, bad[i].len), bad[i].err);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
}

/* Lifetimes as the clock passes them: an address preferred for 1 s and
 * valid for 2 s is reported deprecated, then deleted; one made finite by a
 * replace (preferred 0, valid 1 s) is deprecated at once and deleted; a
 * forever address stays. A second socket watches the address group. */
enum { IFA_F_DEPRECATED = 0x20, IFA_F_PERMANENT = 0x80, RTNLGRP_IPV4_IFADDR = 5, SOL_SOCKET = 0xFFFF,
       SO_RCVTIMEO = 0x1006, CLOCK_MONOTONIC = 1 };
struct timeval { long sec, usec; };
struct timespec { long sec, nsec; };

/* Milliseconds since the monotonic time t0. */
static long ms_since(const struct timespec* t0) {
  struct timespec t;
  sys6(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t, 0, 0, 0, 0);
  return (t.sec - t0->sec) * 1000 + (t.nsec - t0->nsec) / 1000000;
}

/* A /24 on lo; with_ci gives it lifetimes, else it is forever. */
static long add_timed(int nl, unsigned local, int flags, int with_ci, unsigned prefered, unsigned valid) {
  struct ifaddrmsg ifm = {AF_INET, 24, 0, 0, 1};
  struct nlmsghdr* h = start(RTM_NEWADDR, NLM_F_CREATE | flags, 8);
  memcpy(h + 1, &ifm, 8);
  put_u32(IFA_LOCAL, local);
  struct ifa_cacheinfo ci = {prefered, valid, 0, 0};
  if (with_ci) put_attr(IFA_CACHEINFO, &ci, sizeof ci);
  return nl_ack(nl);
}

struct addr_event { int type; unsigned local, flags; };

/* The next notification of the address group; 0 after the socket's
 * receive time-out. */
static int next_addr_event(int fd, struct addr_event* e) {
  static unsigned char ev[512];
  long n = sys6(SYS_recvfrom, fd, (long)ev, sizeof ev, 0, 0, 0);
  if (n < 16 + 8) return 0;
  struct nlmsghdr* h = (struct nlmsghdr*)ev;
  e->type = h->type;
  e->flags = ((struct ifaddrmsg*)(h + 1))->flags;
  e->local = attr_u32(attr(h, 8, IFA_LOCAL));
  return 1;
}

static void lifetimes(void) {
  const unsigned finite = ip(10, 9, 0, 1), forever = ip(10, 9, 1, 1), replaced = ip(10, 9, 2, 1);
  int nl = nl_open();
  int watch = sys6(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  struct sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV4_IFADDR - 1)};
  rt_expect_eq("bind to the address group", sys6(SYS_bind, watch, (long)&a, sizeof a, 0, 0, 0), 0);
  struct timeval tv = {10, 0};
  sys6(SYS_setsockopt, watch, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
  struct timespec t0;
  sys6(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t0, 0, 0, 0, 0);
  rt_expect_eq("finite address", add_timed(nl, finite, NLM_F_EXCL, 1, 1, 2), 0);
  rt_expect_eq("forever address", add_timed(nl, forever, NLM_F_EXCL, 0, 0, 0), 0);
  rt_expect_eq("address to replace", add_timed(nl, replaced, NLM_F_EXCL, 0, 0, 0), 0);
  rt_expect_eq("replace with lifetimes", add_timed(nl, replaced, NLM_F_REPLACE, 1, 0, 1), 0);
  struct addr_seen s = addr_in_dump(nl, finite);
  rt_expect(s.found == 1 && !(s.flags & (IFA_F_DEPRECATED | IFA_F_PERMANENT)) && s.prefered <= 1 && s.valid >= 1 &&
                s.valid <= 2, "dump: finite address preferred 1 s, valid 2 s", s.flags);
  s = addr_in_dump(nl, replaced);
  rt_expect(s.found == 1 && (s.flags & IFA_F_DEPRECATED) && !(s.flags & IFA_F_PERMANENT) && s.prefered == 0 && s.valid <= 1,
            "dump: replaced address deprecated at once", s.flags);

  long deprecated_at = -1, finite_gone = -1, replaced_gone = -1, forever_gone = -1;
  struct addr_event e;
  while ((finite_gone < 0 || replaced_gone < 0) && next_addr_event(watch, &e)) {
    const long at = ms_since(&t0);
    if (e.type == RTM_NEWADDR && e.local == finite && (e.flags & IFA_F_DEPRECATED) && deprecated_at < 0) deprecated_at = at;
    if (e.type != RTM_DELADDR) continue;
    if (e.local == finite) finite_gone = at;
    if (e.local == replaced) replaced_gone = at;
    if (e.local == forever) forever_gone = at;
  }
  rt_expect(deprecated_at >= 900 && deprecated_at < 1900, "finite address deprecated after 1 s", deprecated_at);
  rt_expect(finite_gone >= 1900 && finite_gone < 4000, "finite address deleted after 2 s", finite_gone);
  rt_expect(replaced_gone >= 900 && replaced_gone < 3000, "replaced address deleted after 1 s", replaced_gone);
  rt_expect_eq("forever address not deleted", forever_gone, -1);
  rt_expect_eq("dump: finite address gone", addr_in_dump(nl, finite).found, 0);
  rt_expect_eq("dump: replaced address gone", addr_in_dump(nl, replaced).found, 0);
  s = addr_in_dump(nl, forever);
  rt_expect(s.found == 1 && (s.flags & IFA_F_PERMANENT) && s.prefered == 0xFFFFFFFFu && s.valid == 0xFFFFFFFFu,
            "dump: forever address stays permanent", s.flags);
  struct ifaddrmsg ifm = {AF_INET, 24, 0, 0, 1};
  memcpy(start(RTM_DELADDR, 0, 8) + 1, &ifm, 8);
  put_u32(IFA_LOCAL, forever);
  rt_expect_eq("delete forever address", nl_ack(nl), 0);
  sys6(SYS_close, watch, 0, 0, 0, 0, 0);
  sys6(SYS_close, nl, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "setup")) setup();
  else if (rt_streq(c, "teardown")) teardown();
  else if (rt_streq(c, "netlink")) netlink();
  else if (rt_streq(c, "hostile")) hostile();
  else if (rt_streq(c, "lookups")) lookups();
  else if (rt_streq(c, "netconf")) netconf();
  else if (rt_streq(c, "lifetimes")) lifetimes();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
