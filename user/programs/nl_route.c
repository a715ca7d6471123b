/* Sockets and netlink as a program sees them: routing-netlink link and
 * address dumps, gets, link changes with their notifications, acks and
 * error messages, virtual-function items of a device without any, generic
 * netlink's controller, socket-level options, readiness, the interface
 * ioctls, and hostile arguments.
 *
 * Usage: nl_route CASE MODE [LINKS]. MODE "single" makes every socket call
 * through its own system call, "socketcall" through the multiplexer. LINKS
 * is the number of links the link dump must list. Prints "CASE: ok" or
 * "CASE: FAIL <step>"; the exit status is 0 on success. */
#include <rt.h>
#include <sysnum.h>

enum {
  EPERM = 1, EBADF = 9, EAGAIN = 11, EFAULT = 14, EINVAL = 22, ENOTTY = 25, ENOENT = 2, ENODEV = 19,
  ENOPKG = 65, EMSGSIZE = 97, ENOTSOCK = 95, EOPNOTSUPP = 122, EAFNOSUPPORT = 124, ECONNREFUSED = 146, ENOPROTOOPT = 99,
  AF_INET = 2, AF_APPLETALK = 5, AF_NETLINK = 16, SOCK_DGRAM = 1, SOCK_RAW = 3, SOCK_CLOEXEC = 0x80000, SOCK_NONBLOCK = 0x80,
  SOL_SOCKET = 0xFFFF, SOL_NETLINK = 270, MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20,
  SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_RCVTIMEO = 0x1006, SO_TYPE = 0x1008, SO_PASSCRED = 17,
  SO_PEERCRED = 18, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_LOCK_FILTER = 44, SO_DOMAIN = 0x1029,
  NETLINK_ROUTE = 0, NETLINK_GENERIC = 16, NETLINK_ADD_MEMBERSHIP = 1, NETLINK_PKTINFO = 3,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLM_F_CREATE = 0x400, NLM_F_EXCL = 0x200,
  NLMSG_ERROR = 2, NLMSG_DONE = 3,
  RTM_NEWLINK = 16, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_NEWADDR = 20, RTM_GETADDR = 22,
  IFLA_IFNAME = 3, IFLA_MTU = 4, IFLA_TXQLEN = 13, IFLA_MAP = 14, IFLA_OPERSTATE = 16, IFLA_GROUP = 27, IFLA_EXT_MASK = 29,
  IFLA_NUM_VF = 21, IFLA_VFINFO_LIST = 22, IFLA_VF_PORTS = 24, IFLA_PORT_SELF = 25,
  IFF_UP = 1, IFF_LOOPBACK = 8, RTNLGRP_LINK = 1,
  CTRL_CMD_GETFAMILY = 3, CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2,
  POLLIN = 1, EPOLLIN = 1, EPOLL_CTL_ADD = 1,
  SIOCGIFNAME = 0x8910, SIOCGIFFLAGS = 0x8913, SIOCSIFFLAGS = 0x8914, SIOCGIFMTU = 0x8921, SIOCSIFMTU = 0x8922,
  SIOCGIFINDEX = 0x8933, SIOCGIFTXQLEN = 0x8942, SIOCSIFTXQLEN = 0x8943, SIOCETHTOOL = 0x8946, SIOCGIFHWADDR = 0x8927,
  SIOCSIFSLAVE = 0x8930, SIOCADDDLCI = 0x8980, SIOCDELDLCI = 0x8981, SIOCGIFVLAN = 0x8982, SIOCSIFVLAN = 0x8983,
  SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89A0, SIOCBRDELBR = 0x89A1, SIOCBRADDIF = 0x89A2,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct ifinfomsg { unsigned char family, pad; unsigned short type; int index; unsigned flags, change; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };
struct cmsghdr { unsigned len; int level, type; };
struct ifreq { char name[16]; union { int ivalue; short flags; unsigned data; char raw[16]; } u; };
struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned k; };
struct sock_fprog { unsigned short len, pad; struct sock_filter* filter; };
struct pollfd { int fd; short events, revents; };
struct epoll_event { unsigned events; unsigned pad; unsigned long long data; };

enum { SO_GET_FILTER_ALIAS = SO_ATTACH_FILTER };

static int use_socketcall;

static long sc(int call, long a0, long a1, long a2, long a3, long a4, long a5) {
  long args[6] = {a0, a1, a2, a3, a4, a5};
  return rt_syscall(SYS_socketcall, call, (long)args, 0, 0, 0, 0);
}
static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static long s_socket(int f, int t, int p) { return use_socketcall ? sc(1, f, t, p, 0, 0, 0) : sys6(SYS_socket, f, t, p, 0, 0, 0); }
static long s_bind(int fd, const void* a, int l) { return use_socketcall ? sc(2, fd, (long)a, l, 0, 0, 0) : sys6(SYS_bind, fd, (long)a, l, 0, 0, 0); }
static long s_getsockname(int fd, void* a, int* l) { return use_socketcall ? sc(6, fd, (long)a, (long)l, 0, 0, 0) : sys6(SYS_getsockname, fd, (long)a, (long)l, 0, 0, 0); }
static long s_sendto(int fd, const void* b, unsigned n, unsigned f, const void* a, int l) {
  return use_socketcall ? sc(11, fd, (long)b, n, f, (long)a, l) : sys6(SYS_sendto, fd, (long)b, n, f, (long)a, l);
}
static long s_recvfrom(int fd, void* b, unsigned n, unsigned f) {
  return use_socketcall ? sc(12, fd, (long)b, n, f, 0, 0) : sys6(SYS_recvfrom, fd, (long)b, n, f, 0, 0);
}
static long s_sendmsg(int fd, const struct msghdr* m, unsigned f) { return use_socketcall ? sc(16, fd, (long)m, f, 0, 0, 0) : sys6(SYS_sendmsg, fd, (long)m, f, 0, 0, 0); }
static long s_recvmsg(int fd, struct msghdr* m, unsigned f) { return use_socketcall ? sc(17, fd, (long)m, f, 0, 0, 0) : sys6(SYS_recvmsg, fd, (long)m, f, 0, 0, 0); }
static long s_setsockopt(int fd, int lv, int o, const void* v, int l) {
  return use_socketcall ? sc(14, fd, lv, o, (long)v, l, 0) : sys6(SYS_setsockopt, fd, lv, o, (long)v, l, 0);
}
static long s_getsockopt(int fd, int lv, int o, void* v, int* l) {
  return use_socketcall ? sc(15, fd, lv, o, (long)v, (long)l, 0) : sys6(SYS_getsockopt, fd, lv, o, (long)v, (long)l, 0);
}
static long cl(int fd) { return sys6(SYS_close, fd, 0, 0, 0, 0, 0); }
static long ioctl_(int fd, unsigned cmd, void* arg) { return sys6(SYS_ioctl, fd, cmd, (long)arg, 0, 0, 0); }

static int streq(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
static void scopy(char* d, const char* s) { while ((*d++ = *s++)) {} }
static int atoi_(const char* s) { int v = 0; while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0'); return v; }

static unsigned char buf[16384];
static unsigned char req[1024];
static unsigned seq = 100;

/* Builds a request header with a link header; returns its length so far. */
static int link_request(int type, int flags, int index, unsigned ifflags, unsigned change) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct ifinfomsg* ifm = (struct ifinfomsg*)(req + 16);
  memset(req, 0, sizeof req);
  h->type = type;
  h->flags = NLM_F_REQUEST | flags;
  h->seq = ++seq;
  ifm->index = index;
  ifm->flags = ifflags;
  ifm->change = change;
  h->len = 32;
  return 32;
}
static void put_attr(int type, const void* data, int len) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct nlattr* a = (struct nlattr*)(req + h->len);
  a->type = type;
  a->len = 4 + len;
  memcpy(a + 1, data, len);
  h->len += (4 + len + 3) & ~3u;
}
static long send_req(int fd) {
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return s_sendto(fd, req, ((struct nlmsghdr*)req)->len, 0, &kernel, sizeof kernel);
}
/* The first attribute of a type in a link message, or 0. */
static struct nlattr* link_attr(struct nlmsghdr* h, int type) {
  int rem = (int)h->len - 32;
  unsigned char* p = (unsigned char*)h + 32;
  while (rem >= 4) {
    struct nlattr* a = (struct nlattr*)p;
    if (a->len < 4 || a->len > rem) return 0;
    if (a->type == type) return a;
    int step = (a->len + 3) & ~3;
    p += step;
    rem -= step;
  }
  return 0;
}
static unsigned attr_u32(struct nlattr* a) { unsigned v; memcpy(&v, a + 1, 4); return v; }

static int route_socket(void) {
  int fd = s_socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fd;
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (s_bind(fd, &me, sizeof me)) return -1000;
  return fd;
}

/* Receives one answer to a non-dump request: an error/ack code or the
 * length of a link message left in buf. */
static long recv_one(int fd) { return s_recvfrom(fd, buf, sizeof buf, 0); }

/* Checks lo's attributes in a link message. */
static int check_lo(struct nlmsghdr* h) {
  struct ifinfomsg* ifm = (struct ifinfomsg*)(h + 1);
  struct nlattr* a;
  if (ifm->index != 1 || ifm->type != 772 || !(ifm->flags & IFF_LOOPBACK)) return 1;
  if (!(a = link_attr(h, IFLA_IFNAME)) || !streq((char*)(a + 1), "lo")) return 2;
  if (!(a = link_attr(h, IFLA_TXQLEN)) || attr_u32(a) != 0) return 3;
  if (!(a = link_attr(h, IFLA_MTU))) return 4;
  return 0;
}

static int link_dump(int links) {
  int fd = route_socket();
  if (fd < 0) return 1;
  /* A small receive budget: each round waits until the reader drained. */
  int small = 2048;
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, 4)) return 2;
  link_request(RTM_GETLINK, NLM_F_DUMP, 0, 0, 0);
  if (send_req(fd) != 32) return 3;
  int seen = 0, rounds = 0, lo = 0, done = 0;
  while (!done) {
    long n = recv_one(fd);
    if (n <= 0) return 4;
    rounds++;
    unsigned char* p = buf;
    while (n >= 16) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || h->len > n) return 5;
      if (h->seq != seq) return 6;
      if (h->type == NLMSG_DONE) { done = 1; break; }
      if (h->type != RTM_NEWLINK || !(h->flags & NLM_F_MULTI)) return 7;
      if (((struct ifinfomsg*)(h + 1))->index == 1) { if (check_lo(h)) return 8; lo = 1; }
      seen++;
      int step = (h->len + 3) & ~3;
      p += step;
      n -= step;
    }
  }
  if (!lo || seen != links) return 9;
  if (links > 4 && rounds < 2) return 10;
  cl(fd);
  return 0;
}

static int link_get(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  link_request(RTM_GETLINK, 0, 0, 0, 0);
  put_attr(IFLA_IFNAME, "lo", 3);
  if (send_req(fd) <= 0) return 2;
  if (recv_one(fd) <= 0 || check_lo((struct nlmsghdr*)buf)) return 3;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  if (send_req(fd) <= 0) return 4;
  if (recv_one(fd) <= 0 || check_lo((struct nlmsghdr*)buf)) return 5;
  /* No device by that name, and a request naming none. */
  link_request(RTM_GETLINK, 0, 0, 0, 0);
  put_attr(IFLA_IFNAME, "nosuch0", 8);
  send_req(fd);
  if (recv_one(fd) <= 0 || ((struct nlmsghdr*)buf)->type != NLMSG_ERROR || *(int*)(buf + 16) != -ENODEV) return 6;
  link_request(RTM_GETLINK, 0, 0, 0, 0);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EINVAL) return 7;
  cl(fd);
  return 0;
}

/* lo set up and its MTU changed by a new-link request and by ioctls, with
 * the notifications on the link group. */
static int link_change(void) {
  int fd = route_socket();
  int mon = route_socket();
  if (fd < 0 || mon < 0) return 1;
  unsigned grp = RTNLGRP_LINK;
  if (s_setsockopt(mon, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, 4)) return 2;
  link_request(RTM_NEWLINK, NLM_F_ACK, 1, IFF_UP, IFF_UP);
  unsigned mtu = 1500;
  put_attr(IFLA_MTU, &mtu, 4);
  if (send_req(fd) <= 0) return 3;
  if (recv_one(fd) != 36 || ((struct nlmsghdr*)buf)->type != NLMSG_ERROR || *(int*)(buf + 16) != 0) return 4;
  if (((struct nlmsghdr*)(buf + 20))->seq != seq) return 5;
  /* The notification: lo, up, MTU 1500. */
  int got_up = 0;
  for (int i = 0; i < 4; i++) {
    long n = s_recvfrom(mon, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    struct nlmsghdr* h = (struct nlmsghdr*)buf;
    struct nlattr* a = link_attr(h, IFLA_MTU);
    if (h->type == RTM_NEWLINK && ((struct ifinfomsg*)(h + 1))->index == 1 &&
        (((struct ifinfomsg*)(h + 1))->flags & IFF_UP) && a && attr_u32(a) == 1500)
      got_up = 1;
  }
  if (!got_up) return 6;
  /* The same through the interface ioctls. */
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  scopy(ifr.name, "lo");
  ifr.u.ivalue = 16436;
  if (ioctl_(fd, SIOCSIFMTU, &ifr)) return 7;
  ifr.u.ivalue = 0;
  if (ioctl_(fd, SIOCGIFMTU, &ifr) || ifr.u.ivalue != 16436) return 8;
  if (ioctl_(fd, SIOCGIFFLAGS, &ifr) || !(ifr.u.flags & IFF_UP)) return 9;
  long n = s_recvfrom(mon, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0 || ((struct nlmsghdr*)buf)->type != RTM_NEWLINK) return 10;
  /* Back to the boot state: MTU 65536, down. */
  ifr.u.ivalue = 65536;
  if (ioctl_(fd, SIOCSIFMTU, &ifr)) return 11;
  ifr.u.flags = IFF_LOOPBACK;
  if (ioctl_(fd, SIOCSIFFLAGS, &ifr)) return 12;
  cl(mon);
  cl(fd);
  return 0;
}

/* Acknowledgements and error messages. */
static int acks(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  /* An unknown type: the error carries the whole request. */
  link_request(88, NLM_F_ACK, 1, 0, 0);
  send_req(fd);
  long n = recv_one(fd);
  if (n != 16 + 4 + 32 || *(int*)(buf + 16) != -EOPNOTSUPP || memcmp(buf + 20, req, 32)) return 2;
  /* A new-link request shorter than its header. */
  link_request(RTM_NEWLINK, 0, 1, 0, 0);
  ((struct nlmsghdr*)req)->len = 20;
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EINVAL) return 3;
  /* Existing device with the exclusive flag; absent device without create. */
  link_request(RTM_NEWLINK, NLM_F_EXCL, 1, 0, 0);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -17) return 4;
  link_request(RTM_NEWLINK, 0, 999, 0, 0);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -ENODEV) return 5;
  /* A message without the request flag is skipped, unanswered. */
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  ((struct nlmsghdr*)req)->flags = 0;
  send_req(fd);
  if (s_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT) != -EAGAIN) return 6;
  cl(fd);
  return 0;
}

/* Reads an address dump to its end: the number of address messages before
 * the DONE of this request, or -1 when anything else came. */
static int addr_messages(int fd) {
  int count = 0;
  for (;;) {
    long n = recv_one(fd);
    if (n < 16) return -1;
    unsigned char* p = buf;
    while (n >= 16) {
      struct nlmsghdr* r = (struct nlmsghdr*)p;
      if (r->len < 16 || r->len > n || r->seq != seq) return -1;
      if (r->type == NLMSG_DONE) return r->len == 20 && n == 20 && *(int*)(r + 1) == 0 ? count : -1;
      if (r->type != RTM_NEWADDR) return -1;
      count++;
      int step = (r->len + 3) & ~3;
      p += step;
      n -= step;
    }
  }
}

static int addr_dump(void) {
  /* IPv4 is there once anything started it, and it stays. */
  long inet = s_socket(AF_INET, SOCK_DGRAM, 0);
  if (inet >= 0) cl((int)inet);
  else if (inet != -EAFNOSUPPORT) return 5;
  int fd = route_socket();
  if (fd < 0) return 1;
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, 32);
  h->len = 24;
  h->type = RTM_GETADDR;
  h->flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->seq = ++seq;
  req[16] = 0;
  if (send_req(fd) != 24) return 2;
  int all = addr_messages(fd);
  /* Without IPv4 no family has addresses: the dump is its end alone. */
  if (all < 0 || (inet < 0 && all != 0)) return 3;
  /* Family 2 falls back to the same dump while IPv4 is not there; once it
   * is, its dump has every address there is. */
  req[16] = AF_INET;
  h->seq = ++seq;
  send_req(fd);
  if (addr_messages(fd) != all) return 4;
  cl(fd);
  return 0;
}

static int genl_ctrl(void) {
  int fd = s_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_GENERIC);
  if (fd < 0) return 1;
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, 64);
  h->type = 16;
  h->flags = NLM_F_REQUEST;
  h->seq = ++seq;
  req[16] = CTRL_CMD_GETFAMILY;
  req[17] = 1;
  h->len = 20;
  put_attr(CTRL_ATTR_FAMILY_NAME, "nlctrl", 7);
  if (send_req(fd) <= 0) return 2;
  long n = recv_one(fd);
  if (n <= 20 || ((struct nlmsghdr*)buf)->type != 16) return 3;
  /* Attributes after the 4-byte generic header: the name, then the id. */
  struct nlattr* a = (struct nlattr*)(buf + 20);
  if (a->type != CTRL_ATTR_FAMILY_NAME || !streq((char*)(a + 1), "nlctrl")) return 4;
  a = (struct nlattr*)((unsigned char*)a + ((a->len + 3) & ~3));
  if (a->type != CTRL_ATTR_FAMILY_ID || *(unsigned short*)(a + 1) != 16) return 5;
  /* A family that is not there. */
  memset(req, 0, 64);
  h->type = 16; h->flags = NLM_F_REQUEST; h->seq = ++seq; req[16] = CTRL_CMD_GETFAMILY; h->len = 20;
  put_attr(CTRL_ATTR_FAMILY_NAME, "nosuch", 7);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -ENOENT) return 6;
  /* The dump lists nlctrl. */
  memset(req, 0, 64);
  h->type = 16; h->flags = NLM_F_REQUEST | NLM_F_DUMP; h->seq = ++seq; req[16] = CTRL_CMD_GETFAMILY; h->len = 20;
  send_req(fd);
  n = recv_one(fd);
  if (n <= 20 || !(((struct nlmsghdr*)buf)->flags & NLM_F_MULTI)) return 7;
  a = (struct nlattr*)(buf + 20);
  if (!streq((char*)(a + 1), "nlctrl")) return 8;
  cl(fd);
  return 0;
}

static int options(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  int v = 1000, len = 4;
  /* Buffer caps: doubled, at least 2048 and 2224, at most twice the maximum. */
  if (s_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, 4) || s_getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) || v != 2048) return 2;
  v = 1;
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, 4) || s_getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) || v != 2224) return 3;
  v = 300000;
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, 4) || s_getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) || v != 327680) return 4;
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, 2) != -EINVAL) return 5;
  if (s_getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) || v != SOCK_RAW) return 6;
  if (s_getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len) || v != AF_NETLINK) return 7;
  if (s_getsockopt(fd, SOL_SOCKET, 0x7777, &v, &len) != -ENOPROTOOPT) return 8;
  /* Receive time-out: an empty queue answers EAGAIN after it. */
  int tv[2] = {0, 20000};
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, 8)) return 9;
  tv[1] = 0;
  len = 8;
  if (s_getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, &len) || len != 8 || tv[0] != 0 || tv[1] != 20000) return 10;
  if (recv_one(fd) != -EAGAIN) return 11;
  tv[1] = 1000000;
  if (s_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, tv, 8) != -33) return 12; /* EDOM */
  /* Credentials: the sender's, as a control message. */
  v = 1;
  if (s_setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &v, 4)) return 13;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  unsigned ctl[16];
  struct iovec iov = {buf, sizeof buf};
  struct sockaddr_nl from;
  struct msghdr m = {&from, sizeof from, &iov, 1, ctl, sizeof ctl, 0};
  long n = s_recvmsg(fd, &m, 0);
  if (n <= 0 || from.pid != 0 || m.namelen != 12) return 14;
  struct cmsghdr* c = (struct cmsghdr*)ctl;
  if (m.controllen != 24 || c->level != SOL_SOCKET || c->type != 2 || c->len != 24) return 15;
  unsigned cred[3] = {1, 2, 3};
  len = 12;
  if (s_getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) || len != 12 || cred[1] != 65534) return 16;
  cl(fd);
  return 0;
}

static int filters(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  /* Accept nothing: a get answer is then dropped. */
  struct sock_filter drop[1] = {{0x06, 0, 0, 0}};
  struct sock_fprog prog = {1, 0, drop};
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8)) return 2;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  if (s_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT) != -EAGAIN) return 3;
  /* Read back: the count with length 0, then the program. */
  struct sock_filter back[2];
  int len = 0;
  if (s_getsockopt(fd, SOL_SOCKET, SO_GET_FILTER_ALIAS, back, &len) || len != 1) return 4;
  len = 2;
  if (s_getsockopt(fd, SOL_SOCKET, SO_GET_FILTER_ALIAS, back, &len) || len != 1 || back[0].code != 0x06) return 5;
  /* Locked: no detach, no replacement, no unlock. */
  int v = 1;
  if (s_setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, 4)) return 6;
  if (s_setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, 4) != -EPERM) return 7;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EPERM) return 8;
  v = 0;
  if (s_setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &v, 4) != -EPERM) return 9;
  cl(fd);
  fd = route_socket();
  /* Keep everything, then detach; a second detach finds nothing. */
  struct sock_filter keep[1] = {{0x06, 0, 0, 0xFFFFFFFF}};
  prog.filter = keep;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8)) return 10;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  if (recv_one(fd) <= 0 || check_lo((struct nlmsghdr*)buf)) return 11;
  if (s_setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, 4)) return 12;
  if (s_setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &v, 4) != -ENOENT) return 13;
  cl(fd);
  return 0;
}

static int readiness(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  struct pollfd p = {fd, POLLIN, 0};
  if (sys6(SYS_poll, (long)&p, 1, 0, 0, 0, 0) != 0) return 2;
  int ep = sys6(SYS_epoll_create1, 0, 0, 0, 0, 0, 0);
  struct epoll_event ev = {EPOLLIN, 0, 7};
  if (ep < 0 || sys6(SYS_epoll_ctl, ep, EPOLL_CTL_ADD, fd, (long)&ev, 0, 0)) return 3;
  struct epoll_event out[2];
  if (sys6(SYS_epoll_wait, ep, (long)out, 2, 0, 0, 0) != 0) return 4;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  p.revents = 0;
  if (sys6(SYS_poll, (long)&p, 1, 1000, 0, 0, 0) != 1 || !(p.revents & POLLIN)) return 5;
  if (sys6(SYS_epoll_wait, ep, (long)out, 2, 1000, 0, 0) != 1 || out[0].data != 7) return 6;
  recv_one(fd);
  if (sys6(SYS_epoll_wait, ep, (long)out, 2, 0, 0, 0) != 0) return 7;
  cl(ep);
  cl(fd);
  return 0;
}

static int ioctls(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  scopy(ifr.name, "lo");
  if (ioctl_(fd, SIOCGIFINDEX, &ifr) || ifr.u.ivalue != 1) return 2;
  memset(ifr.name, 0, 16);
  if (ioctl_(fd, SIOCGIFNAME, &ifr) || !streq(ifr.name, "lo")) return 3;
  if (ioctl_(fd, SIOCGIFMTU, &ifr) || ifr.u.ivalue != 65536) return 4;
  if (ioctl_(fd, SIOCGIFTXQLEN, &ifr) || ifr.u.ivalue != 0) return 5;
  if (ioctl_(fd, SIOCGIFHWADDR, &ifr) || *(unsigned short*)ifr.u.raw != 772) return 6;
  /* The alias "lo:1" acts on lo and comes back as it was given. */
  scopy(ifr.name, "lo:1");
  if (ioctl_(fd, SIOCGIFINDEX, &ifr) || ifr.u.ivalue != 1 || !streq(ifr.name, "lo:1")) return 7;
  scopy(ifr.name, "lo");
  ifr.u.ivalue = -1;
  if (ioctl_(fd, SIOCSIFTXQLEN, &ifr) != -EINVAL) return 8;
  if (ioctl_(fd, SIOCSIFSLAVE, &ifr) != -EINVAL) return 9;
  if (ioctl_(fd, 0x89FF0, &ifr) != -ENOTTY) return 10;
  scopy(ifr.name, "nosuch0");
  if (ioctl_(fd, SIOCGIFFLAGS, &ifr) != -ENODEV) return 11;
  /* ethtool get_link: 1 only while lo runs. */
  unsigned edata[2] = {0x0A, 7};
  scopy(ifr.name, "lo");
  ifr.u.data = (unsigned)edata;
  if (ioctl_(fd, SIOCETHTOOL, &ifr) || edata[1] != 0) return 12;
  ifr.u.flags = IFF_UP | IFF_LOOPBACK;
  if (ioctl_(fd, SIOCSIFFLAGS, &ifr)) return 13;
  edata[0] = 0x0A;
  ifr.u.data = (unsigned)edata;
  if (ioctl_(fd, SIOCETHTOOL, &ifr) || edata[1] != 1) return 14;
  ifr.u.flags = IFF_LOOPBACK;
  if (ioctl_(fd, SIOCSIFFLAGS, &ifr)) return 15;
  /* No bridge, virtual-LAN or frame-relay driver is built in and none
   * loads: ENOPKG. Adding a bridge port is an interface ioctl, which lo's
   * driver does not offer. */
  static const unsigned no_driver[] = {SIOCGIFBR, SIOCSIFBR, SIOCBRADDBR, SIOCBRDELBR,
                                       SIOCGIFVLAN, SIOCSIFVLAN, SIOCADDDLCI, SIOCDELDLCI};
  for (unsigned i = 0; i < sizeof no_driver / sizeof no_driver[0]; i++)
    if (ioctl_(fd, no_driver[i], &ifr) != -ENOPKG) return 16;
  if (ioctl_(fd, SIOCBRADDIF, &ifr) != -EOPNOTSUPP) return 17;
  cl(fd);
  return 0;
}

/* Hostile arguments: each must give its error and change nothing. */
/* Virtual-function items of a device that has none (lo): its description
 * carries no VF count, list or port even when asked for them, and set
 * requests for them are refused, well-formed ones as unsupported. */
static int vf_items(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  put_attr(IFLA_EXT_MASK, "\1\0\0\0", 4);
  send_req(fd);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  if (recv_one(fd) <= 0 || h->type != RTM_NEWLINK || check_lo(h)) return 2;
  if (link_attr(h, IFLA_NUM_VF) || link_attr(h, IFLA_VFINFO_LIST) || link_attr(h, IFLA_PORT_SELF)) return 3;
  /* A list entry holding one item of the given type and payload length. */
  static const struct { int entry, item, len, attr, error; } rows[] = {
      {1, 1, 36, IFLA_VFINFO_LIST, -EOPNOTSUPP}, /* MAC */
      {1, 2, 12, IFLA_VFINFO_LIST, -EOPNOTSUPP}, /* VLAN */
      {1, 3, 8, IFLA_VFINFO_LIST, -EOPNOTSUPP},  /* rate */
      {1, 4, 8, IFLA_VFINFO_LIST, -EOPNOTSUPP},  /* spoof check */
      {1, 3, 7, IFLA_VFINFO_LIST, -EINVAL},      /* shorter than its record */
      {1, 5, 8, IFLA_VFINFO_LIST, -EINVAL},      /* no such item */
      {2, 1, 36, IFLA_VFINFO_LIST, -EINVAL},     /* not a VF entry */
      {1, 1, 4, IFLA_VF_PORTS, -EOPNOTSUPP},     /* port of VF (item 1) */
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    unsigned char nest[4 + 4 + 36];
    memset(nest, 0, sizeof nest);
    int item = 4 + rows[i].len, total = 4 + ((item + 3) & ~3);
    nest[0] = (unsigned char)total; nest[2] = (unsigned char)rows[i].entry;
    nest[4] = (unsigned char)item; nest[6] = (unsigned char)rows[i].item;
    link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
    put_attr(rows[i].attr, nest, total);
    send_req(fd);
    if (recv_one(fd) <= 0 || h->type != NLMSG_ERROR || *(int*)(buf + 16) != rows[i].error) return 10 + (int)i;
  }
  /* The device's own port, and its resources: lo's driver takes neither. */
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(IFLA_PORT_SELF, "\5\0\6\0\1\0\0\0", 8); /* request: associate */
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EOPNOTSUPP) return 30;
  unsigned char map[32];
  memset(map, 0, sizeof map);
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(IFLA_MAP, map, sizeof map);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EOPNOTSUPP) return 31;
  cl(fd);
  return 0;
}

static int short_packet_attribute_search(void);

static int hostile(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  unsigned char big[132];
  memset(big, 0, sizeof big);
  big[0] = AF_NETLINK;
  if (s_bind(fd, big, 129) != -EINVAL) return 2;
  if (s_bind(fd, (void*)0x10, 12) != -EFAULT) return 3;
  if (s_bind(1, big, 12) != -ENOTSOCK) return 4;
  if (s_bind(999, big, 12) != -EBADF) return 5;
  if (s_socket(AF_APPLETALK, SOCK_DGRAM, 0) != -EAFNOSUPPORT) return 6; /* no handler */
  if (s_socket(AF_NETLINK, SOCK_RAW | 0x10, 0) != -EINVAL) return 7;
  if (s_socket(AF_NETLINK, SOCK_RAW, 40) != -120) return 8; /* EPROTONOSUPPORT */
  if (s_socket(AF_NETLINK, 2, 0) != -121) return 9;       /* ESOCKTNOSUPPORT */
  if (s_socket(41, SOCK_RAW, 0) != -EAFNOSUPPORT) return 10;
  static struct iovec many[1025];
  struct msghdr m = {0, 0, many, 1025, 0, 0, 0};
  if (s_sendmsg(fd, &m, 0) != -EMSGSIZE) return 11;
  if (s_recvmsg(fd, &m, 0) != -EMSGSIZE) return 12;
  if (s_sendmsg(fd, (void*)0x10, 0) != -EFAULT) return 13;
  int len = 4;
  if (s_getsockname(fd, big, (int*)0x10) != -EFAULT) return 14;
  if (s_getsockname(fd, big, &len) || len != 12) return 15;
  if (rt_syscall(SYS_socketcall, 0, (long)big, 0, 0, 0, 0) != -EINVAL) return 16;
  if (rt_syscall(SYS_socketcall, 21, (long)big, 0, 0, 0, 0) != -EINVAL) return 17;
  if (rt_syscall(SYS_socketcall, 1, 0x10, 0, 0, 0, 0) != -EFAULT) return 18;
  /* Netlink lengths below 16 and past the buffer: ignored, no answer. */
  link_request(RTM_GETLINK, NLM_F_ACK, 1, 0, 0);
  ((struct nlmsghdr*)req)->len = 12;
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  if (s_sendto(fd, req, 32, 0, &kernel, sizeof kernel) != 32) return 19;
  ((struct nlmsghdr*)req)->len = 500;
  if (s_sendto(fd, req, 32, 0, &kernel, sizeof kernel) != 32) return 20;
  if (s_sendto(fd, req, 8, 0, &kernel, sizeof kernel) != 8) return 21;
  if (s_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT) != -EAGAIN) return 22;
  /* An attribute whose length passes the message, and a short group. */
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(IFLA_MTU, "\0\0\0\0", 4);
  ((struct nlattr*)(req + 32))->len = 200;
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != 0) return 23; /* the walk stops: nothing applied */
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(IFLA_MTU, "\1", 1);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -34) return 24; /* ERANGE from the policy */
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(IFLA_GROUP, "\1\0", 2);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EINVAL) return 25;
  /* A VF list whose MAC item is shorter than its 36-byte record. */
  {
    unsigned char vf[4 + 4 + 8];
    memset(vf, 0, sizeof vf);
    vf[0] = 16; vf[2] = 1;  /* the entry: type 1 */
    vf[4] = 12; vf[6] = 1;  /* the item: MAC, 8 bytes */
    link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
    put_attr(22, vf, sizeof vf);
    send_req(fd);
    if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EINVAL) return 41;
  }
  link_request(RTM_SETLINK, NLM_F_ACK, 1, 0, 0);
  put_attr(99, "\1\0\0\0", 4);
  send_req(fd);
  if (recv_one(fd) <= 0 || *(int*)(buf + 16) != -EINVAL) return 26;
  /* The filter checker's rejections. */
  struct sock_filter bad[3];
  struct sock_fprog prog = {1, 0, bad};
  bad[0] = (struct sock_filter){0x04, 0, 0, 1}; /* no return at the end */
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 27;
  bad[0] = (struct sock_filter){0xFF, 0, 0, 0};
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 28;
  bad[0] = (struct sock_filter){0x60, 0, 0, 3}; /* reads M[3] never written */
  bad[1] = (struct sock_filter){0x16, 0, 0, 0};
  prog.len = 2;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 29;
  bad[0] = (struct sock_filter){0x15, 0, 1, 0}; /* jumps past the end */
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 30;
  bad[0] = (struct sock_filter){0x34, 0, 0, 0}; /* divides by constant 0 */
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 31;
  bad[0] = (struct sock_filter){0x30, 0, 0, (unsigned)-4096 + 52}; /* no such ancillary load */
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 32;
  prog.len = 0;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 33;
  prog.len = 1;
  prog.filter = (void*)0x10;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EFAULT) return 34;
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 4) != -EINVAL) return 35;
  prog.filter = bad;
  prog.len = 2;
  bad[0] = (struct sock_filter){0x05, 0, 0, 1}; /* skips past the end */
  bad[1] = (struct sock_filter){0x06, 0, 0, 0};
  if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8) != -EINVAL) return 42;
  {
    static struct sock_filter huge[4097];
    for (int i = 0; i < 4097; i++) huge[i] = (struct sock_filter){0x06, 0, 0, 0};
    /* Past the instruction limit: refused, by the checker or already by
     * the option memory the block would need. */
    struct sock_fprog big_prog = {4097, 0, huge};
    long r = s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &big_prog, 8);
    if (r != -EINVAL && r != -12 /* ENOMEM */) return 43;
    big_prog.len = 1200;
    if (s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &big_prog, 8) != 0) return 44;
    int zero = 0;
    if (s_setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, 4) != 0) return 45;
  }
  { int sub = short_packet_attribute_search(); if (sub) return 460 + sub; }
  /* A dump whose filter mask is too short for its u32 counts it absent. */
  {
    struct nlmsghdr* h = (struct nlmsghdr*)req;
    memset(req, 0, sizeof req);
    h->type = RTM_GETLINK;
    h->flags = NLM_F_REQUEST | NLM_F_DUMP;
    h->seq = ++seq;
    h->len = 20; /* the 4-byte generic header */
    put_attr(IFLA_EXT_MASK, "\1\0", 2);
    send_req(fd);
    long n = recv_one(fd);
    if (n < 16 || ((struct nlmsghdr*)buf)->type != RTM_NEWLINK) return 47;
    while (n > 0 && ((struct nlmsghdr*)buf)->type != NLMSG_DONE) {
      unsigned char* p = buf;
      int done = 0;
      while (n >= 16) {
        struct nlmsghdr* m = (struct nlmsghdr*)p;
        if (m->len < 16 || m->len > n) return 48;
        if (m->type == NLMSG_DONE) { done = 1; break; }
        p += (m->len + 3) & ~3u;
        n -= (m->len + 3) & ~3u;
      }
      if (done) break;
      n = recv_one(fd);
    }
  }
  /* A non-privileged-only flag on a group: join group 0 and 33. */
  unsigned g = 0;
  if (s_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4) != -EINVAL) return 36;
  g = 33;
  if (s_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4) != -EINVAL) return 37;
  len = 2;
  if (s_getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &g, &len) != -EINVAL) return 38;
  /* A send to a port nobody holds. */
  struct sockaddr_nl nobody = {AF_NETLINK, 0, 0x7777, 0};
  if (s_sendto(fd, req, 16, 0, &nobody, sizeof nobody) != -ECONNREFUSED) return 39;
  /* The socket still works. */
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  if (recv_one(fd) <= 0 || check_lo((struct nlmsghdr*)buf)) return 40;
  cl(fd);
  return 0;
}

/* A filter's attribute search over packets too short for an attribute
 * header ends the program with 0 (drop) instead of reading past them: a
 * 2-byte datagram is dropped, an 8-byte one kept. */
static int short_packet_attribute_search(void) {
  int sv[2];
  if (sys6(SYS_socketpair, 1 /* AF_UNIX */, SOCK_DGRAM, 0, (long)sv, 0, 0)) return 1;
  struct sock_filter search[4] = {
      {0x00, 0, 0, 0},                    /* A = 0: search from the start */
      {0x01, 0, 0, 2},                    /* X = attribute type 2 */
      {0x20, 0, 0, (unsigned)-4096 + 12}, /* A = attribute search */
      {0x06, 0, 0, 0xFFFF},               /* keep */
  };
  struct sock_fprog prog = {4, 0, search};
  if (s_setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8)) return 2;
  static const unsigned char attr[8] = {8, 0, 2, 0, 1, 2, 3, 4};
  if (s_sendto(sv[0], attr, 2, 0, 0, 0) != 2) return 3;
  if (s_sendto(sv[0], attr, 8, 0, 0, 0) != 8) return 4;
  unsigned char got[16];
  if (s_recvfrom(sv[1], got, sizeof got, MSG_DONTWAIT) != 8) return 5;
  if (s_recvfrom(sv[1], got, sizeof got, MSG_DONTWAIT) != -EAGAIN) return 6;
  search[2].k = (unsigned)-4096 + 16; /* the nested search */
  if (s_setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8)) return 7;
  if (s_sendto(sv[0], attr, 3, 0, 0, 0) != 3) return 8;
  if (s_recvfrom(sv[1], got, sizeof got, MSG_DONTWAIT) != -EAGAIN) return 9;
  cl(sv[0]);
  cl(sv[1]);
  return 0;
}

/* A truncated receive: the buffer's length and MSG_TRUNC, or the full
 * length when asked for. */
static int truncation(void) {
  int fd = route_socket();
  if (fd < 0) return 1;
  link_request(RTM_GETLINK, 0, 1, 0, 0);
  send_req(fd);
  struct iovec iov = {buf, 16};
  struct msghdr m = {0, 0, &iov, 1, 0, 0, 0};
  if (s_recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC) <= 16 || !(m.flags & MSG_TRUNC)) return 2;
  send_req(fd);
  m.flags = 0;
  if (s_recvmsg(fd, &m, MSG_DONTWAIT) != 16 || !(m.flags & MSG_TRUNC)) return 3;
  cl(fd);
  return 0;
}

/* Prints every datagram of a link dump and an address dump as a line
 * "P <hex>", for checks of the bytes by programs outside the kernel. Each
 * message's attributes are checked against its length first: such tools
 * accept attributes longer than their message. */
static void put_hex(const unsigned char* p, long n) {
  static const char digits[] = "0123456789abcdef";
  char line[2 * 512 + 1];
  while (n > 0) {
    long chunk = n < 512 ? n : 512;
    for (long i = 0; i < chunk; i++) {
      line[2 * i] = digits[p[i] >> 4];
      line[2 * i + 1] = digits[p[i] & 15];
    }
    rt_write(line, (unsigned)(2 * chunk));
    p += chunk;
    n -= chunk;
  }
}

static int dump_bytes(int type, int payload) {
  int fd = route_socket();
  if (fd < 0) return 1;
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, 64);
  h->len = 16 + payload;
  h->type = type;
  h->flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->seq = ++seq;
  if (send_req(fd) != (long)h->len) return 2;
  for (;;) {
    long n = recv_one(fd);
    if (n <= 0) return 3;
    /* Lengths first: every message and attribute inside the datagram. */
    long off = 0;
    int done = 0;
    while (off + 16 <= n) {
      struct nlmsghdr* m = (struct nlmsghdr*)(buf + off);
      if (m->len < 16 || off + m->len > n) return 4;
      if (m->type == NLMSG_DONE) done = 1;
      if (m->type == RTM_NEWLINK && !link_attr(m, 0xFFFF) && m->len > 32) {
        long rem = m->len - 32;
        unsigned char* a = (unsigned char*)m + 32;
        while (rem >= 4) {
          unsigned short alen = *(unsigned short*)a;
          if (alen < 4 || alen > rem) return 5;
          long step = (alen + 3) & ~3;
          a += step;
          rem -= step;
        }
      }
      off += (m->len + 3) & ~3;
    }
    rt_puts("P ");
    put_hex(buf, n);
    rt_nl();
    if (done) break;
  }
  cl(fd);
  return 0;
}

static int pcap_source(void) {
  int r = dump_bytes(RTM_GETLINK, 16);
  if (r) return r;
  return dump_bytes(RTM_GETADDR, 8) ? 10 : 0;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    rt_puts("usage: nl_route CASE single|socketcall [LINKS]\n");
    return 2;
  }
  const char* name = argv[1];
  use_socketcall = streq(argv[2], "socketcall");
  int r;
  if (streq(name, "link_dump")) r = link_dump(argc > 3 ? atoi_(argv[3]) : 1);
  else if (streq(name, "link_get")) r = link_get();
  else if (streq(name, "link_change")) r = link_change();
  else if (streq(name, "acks")) r = acks();
  else if (streq(name, "addr_dump")) r = addr_dump();
  else if (streq(name, "genl_ctrl")) r = genl_ctrl();
  else if (streq(name, "options")) r = options();
  else if (streq(name, "filters")) r = filters();
  else if (streq(name, "readiness")) r = readiness();
  else if (streq(name, "ioctls")) r = ioctls();
  else if (streq(name, "hostile")) r = hostile();
  else if (streq(name, "truncation")) r = truncation();
  else if (streq(name, "vf_items")) r = vf_items();
  else if (streq(name, "pcap")) r = pcap_source();
  else r = 999;
  rt_puts(name);
  if (r) {
    rt_puts(": FAIL ");
    rt_puti(r);
    rt_nl();
    return 1;
  }
  rt_puts(": ok\n");
  return 0;
}
