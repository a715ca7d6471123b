/* Forwarding-database and bridge-link messages (family 7) as a program
 * sees them: the refusals of hostile entry requests, entries handed to the
 * master of a bridge port or to the port itself (with the notification on
 * the neighbour group), bridge-link changes whose flags item is short or
 * whose nested lengths lie, and the two dumps (with a short filter).
 *
 * Usage: rtnl_bridge PORT MASTER: PORT is a bridge port whose master takes
 * entries and link changes; the port takes entries itself, has no
 * link-change operation, and both describe themselves in link dumps.
 * Prints "rtnl_bridge: ok" or one "FAIL" line per failed check; the exit
 * status is the number of failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  ENODEV = 19, EINVAL = 22, EOPNOTSUPP = 122,
  AF_BRIDGE = 7, AF_NETLINK = 16, SOCK_RAW = 3, SOL_NETLINK = 270, NETLINK_ADD_MEMBERSHIP = 1, MSG_DONTWAIT = 0x40,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2, NLMSG_DONE = 3,
  RTM_NEWLINK = 16, RTM_DELLINK = 17, RTM_GETLINK = 18, RTM_SETLINK = 19,
  RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30,
  RTNLGRP_LINK = 1, RTNLGRP_NEIGH = 3, NDA_LLADDR = 2, IFLA_AF_SPEC = 26, IFLA_EXT_MASK = 29,
  NTF_SELF = 2, NTF_MASTER = 4, NUD_PERMANENT = 0x80, LO = 1,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct ndmsg { unsigned char family, pad1; unsigned short pad2; int ifindex; unsigned short state; unsigned char flags, type; };
struct ifinfomsg { unsigned char family, pad; unsigned short type; int index; unsigned flags, change; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };

static unsigned char buf[8192];
static unsigned char req[256];
static unsigned seq = 700;

static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }
static int atoi_(const char* s) { int v = 0; while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0'); return v; }

static int route_socket(int group) {
  int fd = (int)sys6(SYS_socket, AF_NETLINK, SOCK_RAW, 0, 0, 0, 0);
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (fd < 0 || sys6(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0)) return -1;
  if (group) sys6(SYS_setsockopt, fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (long)&group, 4, 0);
  return fd;
}
static struct nlmsghdr* head(void) { return (struct nlmsghdr*)req; }
static void request(int type, int flags, int hdrlen) {
  memset(req, 0, sizeof req);
  head()->type = type;
  head()->flags = NLM_F_REQUEST | flags;
  head()->seq = ++seq;
  head()->len = 16 + ((hdrlen + 3) & ~3);
}
static void put_attr(int type, const void* data, int len) {
  struct nlattr* a = (struct nlattr*)(req + head()->len);
  a->type = type;
  a->len = 4 + len;
  memcpy(a + 1, data, len);
  head()->len += (4 + len + 3) & ~3u;
}
static long send_req(int fd) {
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys6(SYS_sendto, fd, (long)req, head()->len, 0, (long)&kernel, sizeof kernel);
}
/* The error code of the acknowledgement of the request. */
static int ask(int fd) {
  head()->flags |= NLM_F_ACK;
  if (send_req(fd) <= 0) return -9999;
  long n = sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  if (n < 36 || h->type != NLMSG_ERROR || h->seq != seq) return -9998;
  return *(int*)(buf + 16);
}
/* Messages of a dump until its end; counts those of each type of index. */
static int dump(int fd, int type, int index, int* matching) {
  *matching = 0;
  if (send_req(fd) <= 0) return -1;
  int count = 0;
  for (;;) {
    long n = sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return -2;
    for (long off = 0; off + 16 <= n;) {
      struct nlmsghdr* h = (struct nlmsghdr*)(buf + off);
      if (h->len < 16 || off + h->len > (unsigned)n) return -3;
      if (h->type == NLMSG_DONE) return count;
      if (h->type == NLMSG_ERROR) return -4;
      if (h->type == type) {
        count++;
        int at = type == RTM_NEWNEIGH ? ((struct ndmsg*)(h + 1))->ifindex : ((struct ifinfomsg*)(h + 1))->index;
        if (at == index) (*matching)++;
      }
      off += (h->len + 3) & ~3u;
    }
  }
}
static int drain(int fd) {
  int n = 0;
  while (sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, MSG_DONTWAIT, 0, 0) > 0) n++;
  return n;
}

static const unsigned char good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
static const unsigned char zero[6] = {0};

static void fdb_cases(int fd, int port) {
  struct {
    const char* what;
    int type, ifindex, flags, addrlen, short_msg;
    const unsigned char* addr;
    int result;
  } cases[] = {
      {"message under 28 bytes", RTM_NEWNEIGH, 0, 0, 0, 1, good, -EINVAL},
      {"index 0", RTM_NEWNEIGH, 0, 0, 6, 0, good, -EINVAL},
      {"unknown index", RTM_NEWNEIGH, 9999, 0, 6, 0, good, -ENODEV},
      {"no address", RTM_NEWNEIGH, LO, 0, 0, 0, good, -EINVAL},
      {"5-byte address", RTM_NEWNEIGH, LO, 0, 5, 0, good, -EINVAL},
      {"multicast address", RTM_NEWNEIGH, LO, 0, 6, 0, mcast, -EINVAL},
      {"zero address", RTM_DELNEIGH, LO, 0, 6, 0, zero, -EINVAL},
      {"not a bridge port", RTM_NEWNEIGH, LO, 0, 6, 0, good, -EOPNOTSUPP},
      {"lo has no entries of its own", RTM_NEWNEIGH, LO, NTF_SELF, 6, 0, good, -EOPNOTSUPP},
      {"to the master", RTM_NEWNEIGH, 0, 0, 6, 0, good, 0},
      {"to the master by flag", RTM_NEWNEIGH, 0, NTF_MASTER, 6, 0, good, 0},
      {"deleted by the master", RTM_DELNEIGH, 0, NTF_MASTER, 6, 0, good, 0},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    request(cases[i].type, 0, 12);
    struct ndmsg* ndm = (struct ndmsg*)(req + 16);
    ndm->family = AF_BRIDGE;
    ndm->ifindex = cases[i].ifindex || i < 2 ? cases[i].ifindex : port;
    ndm->flags = cases[i].flags;
    if (cases[i].addrlen) put_attr(NDA_LLADDR, cases[i].addr, cases[i].addrlen);
    if (cases[i].short_msg) head()->len = 24;
    rt_expect_eq(cases[i].what, ask(fd), cases[i].result);
  }
}

static void fdb_self_notifies(int fd, int port) {
  int watcher = route_socket(RTNLGRP_NEIGH);
  drain(watcher);
  request(RTM_NEWNEIGH, 0, 12);
  struct ndmsg* ndm = (struct ndmsg*)(req + 16);
  ndm->family = AF_BRIDGE;
  ndm->ifindex = port;
  ndm->flags = NTF_SELF;
  put_attr(NDA_LLADDR, good, 6);
  rt_expect_eq("entry of the port itself", ask(fd), 0);
  long n = sys6(SYS_recvfrom, watcher, (long)buf, sizeof buf, MSG_DONTWAIT, 0, 0);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  struct ndmsg* got = (struct ndmsg*)(h + 1);
  rt_expect(n == 40 && h->type == RTM_NEWNEIGH, "notification", n);
  rt_expect(got->family == AF_BRIDGE && got->ifindex == port && got->state == NUD_PERMANENT && got->flags == NTF_SELF,
            "notified entry", got->ifindex);
  rt_expect(n == 40 && !memcmp(buf + 16 + 12 + 4, good, 6), "notified address", n);
  rt_expect_eq("one notification", drain(watcher), 0);
  sys6(SYS_close, watcher, 0, 0, 0, 0, 0);
}

/* A bridge-link request: the link header, then attribute 26 holding the
 * given bytes (items). */
static void link_request(int type, int family, int index, const void* items, int itemslen) {
  request(type, 0, 16);
  struct ifinfomsg* ifm = (struct ifinfomsg*)(req + 16);
  ifm->family = family;
  ifm->index = index;
  if (itemslen >= 0) put_attr(IFLA_AF_SPEC, items, itemslen);
}

static void link_cases(int fd, int port) {
  const unsigned char self_flags[] = {6, 0, 0, 0, 2, 0, 0, 0};   /* item 0 = 2 (the device itself) */
  const unsigned char short_flags[] = {5, 0, 0, 0, 2, 0, 0, 0};  /* item 0 with 1 byte: absent */
  const unsigned char lying[] = {200, 0, 0, 0, 2, 0, 0, 0};      /* item longer than its attribute */
  const unsigned char tiny[] = {4, 0, 0, 0};                     /* item 0 with no payload */
  struct {
    const char* what;
    int type, family, index;
    const void* items;
    int itemslen, short_msg, result, notifies;
  } cases[] = {
      {"link payload under 16", RTM_SETLINK, AF_BRIDGE, 0, 0, -1, 1, -EINVAL, 0},
      {"unknown index", RTM_SETLINK, AF_BRIDGE, 9999, 0, -1, 0, -ENODEV, 0},
      {"lo has no master", RTM_SETLINK, AF_BRIDGE, LO, 0, -1, 0, -EOPNOTSUPP, 0},
      {"port has no own operation", RTM_SETLINK, AF_BRIDGE, 0, self_flags, 8, 0, -EOPNOTSUPP, 0},
      {"no flags: the master", RTM_SETLINK, AF_BRIDGE, 0, 0, -1, 0, 0, 1},
      {"1-byte flags item", RTM_SETLINK, AF_BRIDGE, 0, short_flags, 8, 0, 0, 1},
      {"empty flags item", RTM_SETLINK, AF_BRIDGE, 0, tiny, 4, 0, 0, 1},
      {"lying item length", RTM_SETLINK, AF_BRIDGE, 0, lying, 8, 0, 0, 1},
      {"delete: the master", RTM_DELLINK, AF_BRIDGE, 0, short_flags, 8, 0, 0, 1},
  };
  int watcher = route_socket(RTNLGRP_LINK);
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    drain(watcher);
    link_request(cases[i].type, cases[i].family, cases[i].index ? cases[i].index : port, cases[i].items,
                 cases[i].itemslen);
    if (cases[i].short_msg) head()->len = 16 + 12;
    rt_expect_eq(cases[i].what, ask(fd), cases[i].result);
    rt_expect_eq(cases[i].what, drain(watcher), cases[i].notifies);
  }
  sys6(SYS_close, watcher, 0, 0, 0, 0, 0);
}

static void dumps(int fd, int port, int master) {
  /* Bridge links: the master describes the port, the port itself, and the
   * master describes itself; a filter of 2 bytes is not read. */
  for (int filter_len = 0; filter_len <= 4; filter_len += 2) {
    request(RTM_GETLINK, NLM_F_DUMP, 4);
    req[16] = AF_BRIDGE;
    unsigned mask = 1;
    if (filter_len) put_attr(IFLA_EXT_MASK, &mask, filter_len);
    int of_port = 0;
    int n = dump(fd, RTM_NEWLINK, port, &of_port);
    rt_expect(n >= 3, "bridge link dump", n);
    rt_expect_eq("messages of the port", of_port, 2);
  }
  /* Entries: the master's default dump lists the port's unicast addresses. */
  request(RTM_GETNEIGH, NLM_F_DUMP, 12);
  req[16] = AF_BRIDGE;
  int of_port = 0;
  int n = dump(fd, RTM_NEWNEIGH, port, &of_port);
  rt_expect(n >= 2, "entry dump", n);
  rt_expect_eq("entries of the port", of_port, 2);
  (void)master;
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  int port = atoi_(argv[1]), master = atoi_(argv[2]);
  int fd = route_socket(0);
  rt_expect(fd >= 0, "socket", fd);
  fdb_cases(fd, port);
  fdb_self_notifies(fd, port);
  link_cases(fd, port);
  dumps(fd, port, master);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("rtnl_bridge: ok\n");
  return rt_failures;
}
