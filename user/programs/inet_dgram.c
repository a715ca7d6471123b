/* IPv4 datagram sockets over lo as a program sees them: UDP echo between
 * two processes, corking, port unreachable on a connected socket and on the
 * error queue, raw ICMP
 * echo and its type filter, the router-alert option, control messages on a send, pages sent by sendfile and splice, IP options in outgoing headers and fragments, ping sockets (refused by default, working once the group range
 * admits the caller), socket names, the minimum TTL and transparent
 * sockets, the unicast interface, no-defragmentation and packet-options
 * settings, and hostile arguments.
 *
 * Usage: inet_dgram CASE [DEVICE]; unicast_if_down takes the name of a
 * device that is down. lo must be up with 127.0.0.1. Prints "CASE: ok",
 * or one "FAIL" line per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EPERM = 1, EAGAIN = 11, EACCES = 13, EFAULT = 14, EINVAL = 22, EMSGSIZE = 97, EPROTONOSUPPORT = 120,
  ESOCKTNOSUPPORT = 121, EOPNOTSUPP = 122, EAFNOSUPPORT = 124, EADDRINUSE = 125, EADDRNOTAVAIL = 126,
  EDESTADDRREQ = 96, ENETUNREACH = 128, ENOTCONN = 134, ECONNREFUSED = 146, ENOPROTOOPT = 99,
  AF_UNSPEC = 0, AF_INET = 2, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3,
  IPPROTO_ICMP = 1, IPPROTO_UDP = 17, IPPROTO_RAW = 255,
  MSG_DONTWAIT = 0x40, MSG_TRUNC = 0x20, MSG_MORE = 0x8000, MSG_PEEK = 2,
  SOL_IP = 0, SOL_UDP = 17, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_RECVERR = 11, UDP_CORK = 1, UDP_ENCAP = 100,
  IP_IPSEC_POLICY = 16, IP_XFRM_POLICY = 17,
  SOL_SOCKET = 0xFFFF, SO_ERROR = 0x1007, SO_RCVTIMEO = 0x1006,
};

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct timeval { long sec, usec; };

static unsigned htonl(unsigned v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
#define LOOPBACK htonl(0x7F000001)

static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }
static long s_socket(int f, int t, int p) { return sys6(SYS_socket, f, t, p, 0, 0, 0); }
static long s_bind(int fd, const void* a, int l) { return sys6(SYS_bind, fd, (long)a, l, 0, 0, 0); }
static long s_connect(int fd, const void* a, int l) { return sys6(SYS_connect, fd, (long)a, l, 0, 0, 0); }
static long s_sendto(int fd, const void* b, unsigned n, unsigned fl, const void* a, int l) {
  return sys6(SYS_sendto, fd, (long)b, n, fl, (long)a, l);
}
static long s_recvfrom(int fd, void* b, unsigned n, unsigned fl, void* a, int* l) {
  return sys6(SYS_recvfrom, fd, (long)b, n, fl, (long)a, (long)l);
}
static long s_setsockopt(int fd, int lv, int o, const void* v, int l) { return sys6(SYS_setsockopt, fd, lv, o, (long)v, l, 0); }
static long s_getsockopt(int fd, int lv, int o, void* v, int* l) { return sys6(SYS_getsockopt, fd, lv, o, (long)v, (long)l, 0); }
static long s_getsockname(int fd, void* a, int* l) { return sys6(SYS_getsockname, fd, (long)a, (long)l, 0, 0, 0); }
static long s_getpeername(int fd, void* a, int* l) { return sys6(SYS_getpeername, fd, (long)a, (long)l, 0, 0, 0); }
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }

static struct sockaddr_in in_addr(unsigned addr, unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.family = AF_INET;
  a.port = htons(port);
  a.addr = addr;
  return a;
}

/* A receive that gives up after a second instead of blocking for ever. */
static void set_timeout(int fd) {
  struct timeval tv = {1, 0};
  s_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

static unsigned short csum(const void* data, int len) {
  const unsigned char* p = data;
  unsigned sum = 0;
  for (int i = 0; i + 1 < len; i += 2) sum += (unsigned)(p[i] | (p[i + 1] << 8));
  if (len & 1) sum += p[len - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (unsigned short)~sum;
}

/* A child echoes datagrams back to their sender until it gets "quit". */
static void udp_echo(void) {
  int srv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = in_addr(LOOPBACK, 7007);
  rt_expect_eq("server bind", s_bind(srv, &a, sizeof a), 0);
  set_timeout(srv);
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    static char buf[65536];
    for (;;) {
      struct sockaddr_in from;
      int fl = sizeof from;
      long n = s_recvfrom(srv, buf, sizeof buf, 0, &from, &fl);
      if (n < 0) rt_exit(2);
      if (n == 4 && !memcmp(buf, "quit", 4)) rt_exit(0);
      s_sendto(srv, buf, (unsigned)n, 0, &from, fl);
    }
  }
  s_close(srv);
  int cl = s_socket(AF_INET, SOCK_DGRAM, 0);
  set_timeout(cl);
  static const unsigned sizes[] = {0, 1, 100, 1472, 9000, 65507};
  static char out[65507], in[65507];
  for (unsigned i = 0; i < sizeof out; ++i) out[i] = (char)(i * 7 + 3);
  for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    unsigned n = sizes[k];
    rt_expect_eq("send", s_sendto(cl, out, n, 0, &a, sizeof a), n);
    struct sockaddr_in from;
    int fl = sizeof from;
    memset(in, 0, n);
    rt_expect_eq("echo length", s_recvfrom(cl, in, sizeof in, 0, &from, &fl), n);
    rt_expect(!memcmp(in, out, n), "echo data", n);
    rt_expect(fl == 16 && from.family == AF_INET && from.addr == LOOPBACK && from.port == htons(7007), "echo source", from.port);
  }
  /* A too small buffer cuts the datagram; MSG_TRUNC reports its length. */
  s_sendto(cl, out, 100, 0, &a, sizeof a);
  rt_expect_eq("truncated", s_recvfrom(cl, in, 10, MSG_TRUNC, 0, 0), 100);
  /* The client's automatic port is one of the local range. */
  struct sockaddr_in me;
  int ml = sizeof me;
  rt_expect_eq("getsockname", s_getsockname(cl, &me, &ml), 0);
  rt_expect(htons(me.port) >= 32768 && htons(me.port) <= 61000, "auto port", htons(me.port));
  s_sendto(cl, "quit", 4, 0, &a, sizeof a);
  int status = -1;
  rt_expect_eq("wait", sys6(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("child status", status, 0);
  s_close(cl);
}

/* Datagrams pieced together with UDP_CORK and MSG_MORE leave as one. */
static void udp_cork(void) {
  int srv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = in_addr(LOOPBACK, 7008);
  s_bind(srv, &a, sizeof a);
  set_timeout(srv);
  int cl = s_socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, zero = 0;
  rt_expect_eq("cork", s_setsockopt(cl, SOL_UDP, UDP_CORK, &one, sizeof one), 0);
  s_sendto(cl, "abc", 3, 0, &a, sizeof a);
  s_sendto(cl, "def", 3, 0, 0, 0);
  char buf[64];
  rt_expect_eq("nothing while corked", s_recvfrom(srv, buf, sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
  rt_expect_eq("uncork", s_setsockopt(cl, SOL_UDP, UDP_CORK, &zero, sizeof zero), 0);
  rt_expect_eq("corked datagram", s_recvfrom(srv, buf, sizeof buf, 0, 0, 0), 6);
  rt_expect(!memcmp(buf, "abcdef", 6), "corked data", 0);
  s_sendto(cl, "12", 2, MSG_MORE, &a, sizeof a);
  s_sendto(cl, "345", 3, 0, &a, sizeof a);
  rt_expect_eq("MSG_MORE datagram", s_recvfrom(srv, buf, sizeof buf, 0, 0, 0), 5);
  rt_expect(!memcmp(buf, "12345", 5), "MSG_MORE data", 0);
  s_close(cl);
  s_close(srv);
}

/* A connected socket hears of the port-unreachable error; an unconnected
 * one does not. */
static void udp_unreach(void) {
  int cl = s_socket(AF_INET, SOCK_DGRAM, 0);
  set_timeout(cl);
  struct sockaddr_in a = in_addr(LOOPBACK, 9);
  rt_expect_eq("connect", s_connect(cl, &a, sizeof a), 0);
  struct sockaddr_in peer;
  int pl = sizeof peer;
  rt_expect_eq("getpeername", s_getpeername(cl, &peer, &pl), 0);
  rt_expect(peer.port == htons(9) && peer.addr == LOOPBACK, "peer", peer.port);
  rt_expect_eq("send", s_sendto(cl, "x", 1, 0, 0, 0), 1);
  char buf[8];
  rt_expect_eq("refused", s_recvfrom(cl, buf, sizeof buf, 0, 0, 0), -ECONNREFUSED);
  int err = -1, el = sizeof err;
  rt_expect_eq("error taken", s_getsockopt(cl, SOL_SOCKET, SO_ERROR, &err, &el), 0);
  rt_expect_eq("error cleared", err, 0);
  s_close(cl);
  int un = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("unconnected send", s_sendto(un, "x", 1, 0, &a, sizeof a), 1);
  rt_expect_eq("unconnected no error", s_recvfrom(un, buf, sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
  /* Disconnecting with AF_UNSPEC makes send need an address again. */
  struct sockaddr_in none = in_addr(0, 0);
  none.family = AF_UNSPEC;
  int c2 = s_socket(AF_INET, SOCK_DGRAM, 0);
  s_connect(c2, &a, sizeof a);
  rt_expect_eq("disconnect", s_connect(c2, &none, sizeof none), 0);
  rt_expect_eq("send after disconnect", s_sendto(c2, "x", 1, 0, 0, 0), -EDESTADDRREQ);
  s_close(c2);
  s_close(un);
}

/* Raw ICMP: an echo request to 127.0.0.1 is answered by the kernel; the raw
 * socket sees both, each with its IP header. */
static void raw_icmp(void) {
  int fd = s_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  rt_expect(fd >= 0, "raw socket", fd);
  set_timeout(fd);
  unsigned char req[16] = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', 'r', 'a', 'w', '!'};
  unsigned short c = csum(req, sizeof req);
  memcpy(req + 2, &c, 2);
  struct sockaddr_in a = in_addr(LOOPBACK, 0);
  rt_expect_eq("send", s_sendto(fd, req, sizeof req, 0, &a, sizeof a), sizeof req);
  int got_reply = 0;
  for (int i = 0; i < 4 && !got_reply; ++i) {
    unsigned char buf[128];
    long n = s_recvfrom(fd, buf, sizeof buf, 0, 0, 0);
    if (n < 0) break;
    rt_expect(n == 20 + 16 && (buf[0] >> 4) == 4, "raw length", n);
    if (buf[20] == 0) {
      got_reply = 1;
      rt_expect(!memcmp(buf + 24, req + 4, 12), "reply body", 0);
      rt_expect_eq("reply checksum", csum(buf + 20, 16), 0);
    }
  }
  rt_expect(got_reply, "echo reply", 0);
  s_close(fd);
  /* Protocol 0 never matches the wildcard raw entry; 255 includes headers. */
  rt_expect_eq("raw protocol 0", s_socket(AF_INET, SOCK_RAW, 0), -EPROTONOSUPPORT);
  int hi = s_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int v = 0, vl = sizeof v;
  rt_expect_eq("hdrincl get", s_getsockopt(hi, SOL_IP, IP_HDRINCL, &v, &vl), 0);
  rt_expect_eq("hdrincl set", v, 1);
  unsigned char bad[20] = {0x44};
  rt_expect_eq("short header", s_sendto(hi, bad, sizeof bad, 0, &a, sizeof a), -EINVAL);
  s_close(hi);
}

/* The router-alert option: only a raw socket of one protocol may ask for
 * forwarded router-alert packets, once, and give it up once; it cannot be
 * read back. A local datagram carrying the option still reaches such a
 * socket exactly once, as it reaches any raw socket of its protocol. */
static void router_alert(void) {
  enum { IP_ROUTER_ALERT = 5, ENOBUFS = 132, PORT = 7310 };
  int raw = s_socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  rt_expect(raw >= 0, "raw socket", raw);
  set_timeout(raw);
  int on = 1, off = 0;
  unsigned char one = 1;
  rt_expect_eq("off while not on", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &off, sizeof off), -ENOBUFS);
  rt_expect_eq("on", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof on), 0);
  rt_expect_eq("on again, one byte", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &one, 1), -EADDRINUSE);
  int v = 0, vl = sizeof v;
  rt_expect_eq("get", s_getsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &v, &vl), -ENOPROTOOPT);
  int all = s_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  rt_expect_eq("protocol 255", s_setsockopt(all, SOL_IP, IP_ROUTER_ALERT, &on, sizeof on), -EINVAL);
  s_close(all);
  int rcv = s_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  rt_expect_eq("udp socket", s_setsockopt(rcv, SOL_IP, IP_ROUTER_ALERT, &on, sizeof on), -EINVAL);
  struct sockaddr_in a = in_addr(LOOPBACK, PORT);
  rt_expect_eq("bind", s_bind(rcv, &a, sizeof a), 0);
  int snd = s_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  static const unsigned char alert[4] = {148, 4, 0, 0};
  rt_expect_eq("alert option", s_setsockopt(snd, SOL_IP, IP_OPTIONS, alert, sizeof alert), 0);
  rt_expect_eq("send", s_sendto(snd, "ra", 2, 0, &a, sizeof a), 2);
  unsigned char buf[64];
  rt_expect_eq("raw copy", s_recvfrom(raw, buf, sizeof buf, 0, 0, 0), 24 + 8 + 2);
  rt_expect(buf[0] == 0x46 && !memcmp(buf + 20, alert, 4), "header with the option", buf[0]);
  rt_expect_eq("only one copy", s_recvfrom(raw, buf, sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
  rt_expect_eq("datagram", s_recvfrom(rcv, buf, sizeof buf, MSG_DONTWAIT, 0, 0), 2);
  rt_expect_eq("off", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &off, sizeof off), 0);
  rt_expect_eq("off again", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &off, sizeof off), -ENOBUFS);
  /* Closing a socket that is still listed takes it off the list. */
  rt_expect_eq("on for close", s_setsockopt(raw, SOL_IP, IP_ROUTER_ALERT, &on, sizeof on), 0);
  s_close(raw);
  s_close(snd);
  s_close(rcv);
}

/* The ICMP filter of a raw ICMP socket: with the echo-request bit set, the
 * socket sees only the kernel's reply to its own request. The readable and
 * unsent byte counts come from the raw ioctls. */
static void raw_filter(void) {
  enum { SOL_RAW = 255, ICMP_FILTER = 1, FIONREAD = 0x467F, TIOCOUTQ = 0x7472 };
  int fd = s_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  set_timeout(fd);
  unsigned filter = 0xFFFFFFFF;
  int len = 8;
  rt_expect_eq("get filter", s_getsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, &len), 0);
  rt_expect(filter == 0 && len == 4, "new filter", filter);
  filter = 1u << 8;
  rt_expect_eq("set filter", s_setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter), 0);
  unsigned char req[16] = {8, 0, 0, 0, 0x43, 0x21, 0, 1, 'f', 'i', 'l', 't', 'e', 'r', 'e', 'd'};
  unsigned short c = csum(req, sizeof req);
  memcpy(req + 2, &c, 2);
  struct sockaddr_in a = in_addr(LOOPBACK, 0);
  rt_expect_eq("send", s_sendto(fd, req, sizeof req, 0, &a, sizeof a), sizeof req);
  unsigned char buf[64];
  rt_expect_eq("peek", s_recvfrom(fd, buf, sizeof buf, MSG_PEEK, 0, 0), 20 + 16);
  int n = -1;
  rt_expect_eq("FIONREAD", sys6(SYS_ioctl, fd, FIONREAD, (long)&n, 0, 0, 0), 0);
  rt_expect_eq("readable bytes", n, 20 + 16);
  rt_expect_eq("TIOCOUTQ", sys6(SYS_ioctl, fd, TIOCOUTQ, (long)&n, 0, 0, 0), 0);
  rt_expect_eq("unsent bytes", n, 0);
  rt_expect_eq("receive", s_recvfrom(fd, buf, sizeof buf, 0, 0, 0), 20 + 16);
  rt_expect_eq("only the reply", buf[20], 0);
  rt_expect_eq("request filtered", s_recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN);
  rt_expect_eq("FIONREAD empty", sys6(SYS_ioctl, fd, FIONREAD, (long)&n, 0, 0, 0), 0);
  rt_expect_eq("nothing readable", n, 0);
  /* A two-byte value replaces only the filter's first two bytes; a shorter
   * read gets as many bytes. */
  filter = 0xAAAAAAAA;
  rt_expect_eq("set all", s_setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, 4), 0);
  unsigned short low = 0x1234;
  rt_expect_eq("set short", s_setsockopt(fd, SOL_RAW, ICMP_FILTER, &low, 2), 0);
  filter = 0;
  len = 4;
  s_getsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, &len);
  rt_expect_eq("merged filter", filter, 0xAAAA1234);
  filter = 0;
  len = 1;
  rt_expect_eq("get one byte", s_getsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, &len), 0);
  rt_expect(filter == 0x34 && len == 1, "one byte", filter);
  len = -1;
  rt_expect_eq("negative length", s_getsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, &len), -EINVAL);
  rt_expect_eq("unknown raw option", s_setsockopt(fd, SOL_RAW, 2, &filter, 4), -ENOPROTOOPT);
  rt_expect_eq("bad address", s_setsockopt(fd, SOL_RAW, ICMP_FILTER, (void*)4, 4), -EFAULT);
  s_close(fd);
  int udp = s_socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  rt_expect_eq("filter on raw UDP", s_setsockopt(udp, SOL_RAW, ICMP_FILTER, &filter, 4), -EOPNOTSUPP);
  len = 4;
  rt_expect_eq("filter get on raw UDP", s_getsockopt(udp, SOL_RAW, ICMP_FILTER, &filter, &len), -EOPNOTSUPP);
  s_close(udp);
}

/* IP_MINTTL keeps a value from 0 to 255. IP_TRANSPARENT lets a UDP socket
 * bind to an address of another host and connect and send from it. */
static void ip_transparent(void) {
  enum { IP_TRANSPARENT = 19, IP_MINTTL = 21 };
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  int v = -1, vl = sizeof v;
  rt_expect_eq("minttl get", s_getsockopt(fd, SOL_IP, IP_MINTTL, &v, &vl), 0);
  rt_expect_eq("minttl default", v, 0);
  static const int bad[] = {256, -1};
  for (unsigned i = 0; i < sizeof bad / sizeof *bad; ++i)
    rt_expect_eq("minttl out of range", s_setsockopt(fd, SOL_IP, IP_MINTTL, &bad[i], sizeof bad[i]), -EINVAL);
  v = 200;
  rt_expect_eq("minttl empty", s_setsockopt(fd, SOL_IP, IP_MINTTL, &v, 0), -EINVAL);
  rt_expect_eq("minttl set", s_setsockopt(fd, SOL_IP, IP_MINTTL, &v, sizeof v), 0);
  v = 0;
  s_getsockopt(fd, SOL_IP, IP_MINTTL, &v, &vl);
  rt_expect_eq("minttl kept", v, 200);

  struct sockaddr_in foreign = in_addr(htonl(0x0A090909), 0);
  rt_expect_eq("foreign bind", s_bind(fd, &foreign, sizeof foreign), -EADDRNOTAVAIL);
  int one = 1;
  rt_expect_eq("transparent empty", s_setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, 0), -EINVAL);
  rt_expect_eq("transparent set", s_setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0);
  v = 0;
  s_getsockopt(fd, SOL_IP, IP_TRANSPARENT, &v, &vl);
  rt_expect_eq("transparent get", v, 1);
  rt_expect_eq("transparent bind", s_bind(fd, &foreign, sizeof foreign), 0);

  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  set_timeout(rcv);
  struct sockaddr_in to = in_addr(LOOPBACK, 7310);
  s_bind(rcv, &to, sizeof to);
  rt_expect_eq("connect from foreign", s_connect(fd, &to, sizeof to), 0);
  rt_expect_eq("send from foreign", s_sendto(fd, "tp", 2, 0, 0, 0), 2);
  struct sockaddr_in from;
  int fl = sizeof from;
  char buf[8];
  rt_expect_eq("receive", s_recvfrom(rcv, buf, sizeof buf, 0, &from, &fl), 2);
  rt_expect(from.addr == foreign.addr, "foreign source", from.addr);
  s_close(rcv);
  s_close(fd);
}

struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };
struct cmsghdr { unsigned len; int level, type; };
struct sock_extended_err { unsigned ee_errno; unsigned char origin, type, code, pad; unsigned info, data; };

/* With IP_RECVERR, the refusal also waits on the error queue: the datagram's
 * payload, its destination as the name, and the ICMP details. */
static void udp_recverr(void) {
  enum { MSG_ERRQUEUE = 0x2000 };
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  rt_expect_eq("recverr", s_setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof one), 0);
  set_timeout(fd);
  struct sockaddr_in a = in_addr(LOOPBACK, 9);
  rt_expect_eq("send", s_sendto(fd, "hello", 5, 0, &a, sizeof a), 5);
  char buf[32];
  rt_expect_eq("pending error", s_recvfrom(fd, buf, sizeof buf, 0, 0, 0), -ECONNREFUSED);
  struct sockaddr_in from;
  unsigned control[16];
  struct iovec iov = {buf, sizeof buf};
  struct msghdr m = {&from, sizeof from, &iov, 1, control, sizeof control, 0};
  rt_expect_eq("error queue", sys6(SYS_recvmsg, fd, (long)&m, MSG_ERRQUEUE, 0, 0, 0), 5);
  rt_expect(!memcmp(buf, "hello", 5), "quoted payload", 0);
  rt_expect(m.flags & MSG_ERRQUEUE, "MSG_ERRQUEUE flag", m.flags);
  rt_expect(m.namelen == 16 && from.addr == LOOPBACK && from.port == htons(9), "offending destination", from.port);
  struct cmsghdr* c = (struct cmsghdr*)control;
  rt_expect(m.controllen >= sizeof *c + sizeof(struct sock_extended_err) && c->level == SOL_IP && c->type == IP_RECVERR,
            "error message", c->type);
  struct sock_extended_err* ee = (struct sock_extended_err*)(c + 1);
  rt_expect(ee->ee_errno == ECONNREFUSED && ee->origin == 2 && ee->type == 3 && ee->code == 3, "extended error",
            ee->ee_errno);
  struct sockaddr_in* offender = (struct sockaddr_in*)(ee + 1);
  rt_expect(offender->family == AF_INET && offender->addr == LOOPBACK, "offender", offender->family);
  m.controllen = sizeof control;
  rt_expect_eq("queue empty", sys6(SYS_recvmsg, fd, (long)&m, MSG_ERRQUEUE, 0, 0, 0), -EAGAIN);
  s_close(fd);
}

static void ping_denied(void) {
  rt_expect_eq("ping socket", s_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP), -EACCES);
}

/* Ping sockets: the kernel puts the socket's identifier into the request
 * and the reply comes back to it, header first. */
static void ping_echo(void) {
  int fd = s_socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  rt_expect(fd >= 0, "ping socket", fd);
  set_timeout(fd);
  unsigned char req[12] = {8, 0, 0, 0, 0xAB, 0xCD, 0, 7, 'd', 'a', 't', 'a'};
  struct sockaddr_in a = in_addr(LOOPBACK, 0);
  rt_expect_eq("send", s_sendto(fd, req, sizeof req, 0, &a, sizeof a), sizeof req);
  struct sockaddr_in me;
  int ml = sizeof me;
  s_getsockname(fd, &me, &ml);
  unsigned char buf[64];
  struct sockaddr_in from;
  int fl = sizeof from;
  rt_expect_eq("reply", s_recvfrom(fd, buf, sizeof buf, 0, &from, &fl), 12);
  rt_expect_eq("reply type", buf[0], 0);
  rt_expect(!memcmp(buf + 4, &me.port, 2), "identifier is the socket's", me.port);
  rt_expect(buf[6] == 0 && buf[7] == 7, "sequence kept", buf[7]);
  rt_expect(!memcmp(buf + 8, "data", 4), "payload", 0);
  rt_expect(from.addr == LOOPBACK, "reply source", (long)from.addr);
  unsigned char wrong[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  rt_expect_eq("echo reply refused", s_sendto(fd, wrong, 8, 0, &a, sizeof a), -EINVAL);
  wrong[0] = 8;
  wrong[1] = 1;
  rt_expect_eq("nonzero code refused", s_sendto(fd, wrong, 8, 0, &a, sizeof a), -EINVAL);
  rt_expect_eq("short header", s_sendto(fd, wrong, 4, 0, &a, sizeof a), -EINVAL);
  rt_expect_eq("unconnected", s_sendto(fd, req, sizeof req, 0, 0, 0), -EDESTADDRREQ);
  rt_expect_eq("oob", s_sendto(fd, req, sizeof req, 1, &a, sizeof a), -EOPNOTSUPP);
  s_close(fd);
}

/* Names, binding rules and the errors of bad arguments. */
static void hostile(void) {
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = in_addr(LOOPBACK, 7010);
  struct sockaddr_in name;
  int nl = sizeof name;
  rt_expect_eq("unbound name", s_getsockname(fd, &name, &nl), 0);
  rt_expect(nl == 16 && name.addr == 0 && name.port == 0, "unbound name is 0.0.0.0:0", name.port);
  rt_expect_eq("unconnected peer", s_getpeername(fd, &name, &nl), -ENOTCONN);
  rt_expect_eq("short address", s_bind(fd, &a, 15), -EINVAL);
  struct sockaddr_in far = in_addr(htonl(0x0A000001), 7010);
  rt_expect_eq("non-local address", s_bind(fd, &far, sizeof far), -EADDRNOTAVAIL);
  struct sockaddr_in unspec = in_addr(LOOPBACK, 7010);
  unspec.family = AF_UNSPEC;
  rt_expect_eq("AF_UNSPEC with an address", s_bind(fd, &unspec, sizeof unspec), -EAFNOSUPPORT);
  struct sockaddr_in other = a;
  other.family = 10;
  rt_expect_eq("other family", s_bind(fd, &other, sizeof other), -EAFNOSUPPORT);
  rt_expect_eq("bind", s_bind(fd, &a, sizeof a), 0);
  rt_expect_eq("bind again", s_bind(fd, &a, sizeof a), -EINVAL);
  int fd2 = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("port in use", s_bind(fd2, &a, sizeof a), -EADDRINUSE);
  rt_expect_eq("bad buffer", s_sendto(fd2, (void*)16, 10, 0, &a, sizeof a), -EFAULT);
  rt_expect_eq("oversize", s_sendto(fd2, "x", 70000, 0, &a, sizeof a), -EMSGSIZE);
  rt_expect_eq("empty name", s_sendto(fd2, "x", 1, 0, &far, 0), -EINVAL);
  struct sockaddr_in zero_port = in_addr(LOOPBACK, 0);
  rt_expect_eq("zero port", s_sendto(fd2, "x", 1, 0, &zero_port, sizeof zero_port), -EINVAL);
  rt_expect_eq("short name", s_sendto(fd2, "x", 1, 0, &a, 8), -EINVAL);
  rt_expect_eq("unreachable net", s_sendto(fd2, "x", 1, 0, &far, sizeof far), -128 /* ENETUNREACH */);
  int ttl = 0;
  rt_expect_eq("ttl 0", s_setsockopt(fd2, SOL_IP, IP_TTL, &ttl, sizeof ttl), -EINVAL);
  ttl = 17;
  rt_expect_eq("ttl 17", s_setsockopt(fd2, SOL_IP, IP_TTL, &ttl, sizeof ttl), 0);
  int v = 0, vl = sizeof v;
  s_getsockopt(fd2, SOL_IP, IP_TTL, &v, &vl);
  rt_expect_eq("ttl read back", v, 17);
  rt_expect_eq("hdrincl on udp", s_setsockopt(fd2, SOL_IP, IP_HDRINCL, &ttl, sizeof ttl), -ENOPROTOOPT);
  rt_expect_eq("unknown udp option", s_setsockopt(fd2, SOL_UDP, 77, &ttl, sizeof ttl), -ENOPROTOOPT);
  /* ESP in UDP: types 0 to 3, read back; no IPsec key manager to take a
   * sock policy, whose length must be 1 to 4096. */
  int encap = 2;
  rt_expect_eq("esp in udp", s_setsockopt(fd2, SOL_UDP, UDP_ENCAP, &encap, sizeof encap), 0);
  encap = 4;
  rt_expect_eq("encapsulation 4", s_setsockopt(fd2, SOL_UDP, UDP_ENCAP, &encap, sizeof encap), -ENOPROTOOPT);
  vl = sizeof v;
  s_getsockopt(fd2, SOL_UDP, UDP_ENCAP, &v, &vl);
  rt_expect_eq("encapsulation read back", v, 2);
  rt_expect_eq("empty ipsec policy", s_setsockopt(fd2, SOL_IP, IP_XFRM_POLICY, &v, 0), -EMSGSIZE);
  rt_expect_eq("ipsec policy past a page", s_setsockopt(fd2, SOL_IP, IP_IPSEC_POLICY, &v, 4097), -EMSGSIZE);
  rt_expect_eq("ipsec policy, bad buffer", s_setsockopt(fd2, SOL_IP, IP_XFRM_POLICY, (void*)16, 4), -EFAULT);
  rt_expect_eq("ipsec policy, no key manager", s_setsockopt(fd2, SOL_IP, IP_XFRM_POLICY, &v, sizeof v), -EINVAL);
  vl = sizeof v;
  rt_expect_eq("ipsec policy unreadable", s_getsockopt(fd2, SOL_IP, IP_XFRM_POLICY, &v, &vl), -ENOPROTOOPT);
  rt_expect_eq("stream 17", s_socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), -EPROTONOSUPPORT);
  rt_expect_eq("dgram 6", s_socket(AF_INET, SOCK_DGRAM, 6), -EPROTONOSUPPORT);
  rt_expect_eq("protocol 300", s_socket(AF_INET, SOCK_DGRAM, 300), -EINVAL);
  s_close(fd2);
  s_close(fd);
}

/* IP_OPTIONS: a socket keeps checked options and gives them back as they
 * were set (a source route with its first hop in front); bad options and
 * more than 40 bytes are refused and keep the old ones; an empty value
 * removes them. */
static void ip_options(void) {
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char route[12] = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 0};
  rt_expect_eq("set route", s_setsockopt(fd, SOL_IP, IP_OPTIONS, route, sizeof route), 0);
  unsigned char got[48];
  int len = sizeof got;
  rt_expect_eq("get", s_getsockopt(fd, SOL_IP, IP_OPTIONS, got, &len), 0);
  rt_expect_eq("length", len, 12);
  rt_expect(!memcmp(got, route, 11), "route given back", got[3]);
  unsigned char bad_pointer[12] = {131, 11, 8, 10, 0, 0, 1, 10, 0, 0, 2, 0};
  rt_expect_eq("pointer not 4", s_setsockopt(fd, SOL_IP, IP_OPTIONS, bad_pointer, sizeof bad_pointer), -EINVAL);
  unsigned char short_len[4] = {7, 1, 0, 0};
  rt_expect_eq("length byte 1", s_setsockopt(fd, SOL_IP, IP_OPTIONS, short_len, sizeof short_len), -EINVAL);
  unsigned char big[41] = {1};
  rt_expect_eq("41 bytes", s_setsockopt(fd, SOL_IP, IP_OPTIONS, big, sizeof big), -EINVAL);
  len = sizeof got;
  rt_expect_eq("get after refusals", s_getsockopt(fd, SOL_IP, IP_OPTIONS, got, &len), 0);
  rt_expect(len == 12 && !memcmp(got, route, 11), "old options kept", len);
  rt_expect_eq("bad address", s_setsockopt(fd, SOL_IP, IP_OPTIONS, (void*)1, 8), -EFAULT);
  rt_expect_eq("remove", s_setsockopt(fd, SOL_IP, IP_OPTIONS, route, 0), 0);
  len = sizeof got;
  rt_expect_eq("get none", s_getsockopt(fd, SOL_IP, IP_OPTIONS, got, &len), 0);
  rt_expect_eq("no options", len, 0);
  s_close(fd);
}

enum { AF_PACKET = 17, ETH_P_IP_NET = 0x0008, LO = 1, IPOPT_NOOP = 1, IPOPT_RA = 148 };
struct sockaddr_ll { unsigned short family, protocol; int ifindex; unsigned short hatype; unsigned char pkttype, halen; unsigned char addr[8]; };

/* A packet socket on lo that sees every IPv4 packet from its header on. */
static int ip_capture(void) {
  int fd = s_socket(AF_PACKET, SOCK_DGRAM, ETH_P_IP_NET);
  struct sockaddr_ll a = {AF_PACKET, ETH_P_IP_NET, LO, 0, 0, 0, {0}};
  rt_expect_eq("capture bind", s_bind(fd, &a, sizeof a), 0);
  set_timeout(fd);
  return fd;
}

/* The next captured UDP packet carrying the two-byte payload tag (lo shows
 * each packet going out and coming in), or 0 after a time-out. */
static long next_udp_with(int cap, unsigned char* buf, unsigned size, const char* tag) {
  for (int i = 0; i < 64; ++i) {
    long n = s_recvfrom(cap, buf, size, 0, 0, 0);
    if (n <= 0) return 0;
    int hl = (buf[0] & 15) * 4;
    if (buf[9] == IPPROTO_UDP && n == hl + 8 + 2 && !memcmp(buf + hl + 8, tag, 2)) return n;
  }
  return 0;
}

/* The UDP checksum of a captured datagram checked against the pseudo-header
 * with the given destination: 0 when it holds. */
static unsigned short udp_check_with(const unsigned char* pkt, unsigned daddr) {
  int hl = (pkt[0] & 15) * 4;
  int ulen = pkt[hl + 4] << 8 | pkt[hl + 5];
  static unsigned char buf[12 + 2048];
  memcpy(buf, pkt + 12, 4);
  memcpy(buf + 4, &daddr, 4);
  buf[8] = 0, buf[9] = IPPROTO_UDP, buf[10] = (unsigned char)(ulen >> 8), buf[11] = (unsigned char)ulen;
  memcpy(buf + 12, pkt + hl, (unsigned)ulen);
  return csum(buf, 12 + ulen);
}

/* A socket's IP_OPTIONS go out in the header of its datagrams: a record
 * route gets this host's address, a loose source route sends to its first
 * hop with the final destination in its last slot (and the UDP checksum
 * over the final destination); raw sockets send them too, but not with a
 * header of their own. */
static void options_out(void) {
  int cap = ip_capture();
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7011);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  int snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char rr[8] = {7, 7, 4};
  rt_expect_eq("set record route", s_setsockopt(snd, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
  rt_expect_eq("send", s_sendto(snd, "rr", 2, 0, &to, sizeof to), 2);
  static unsigned char pkt[4096];
  long n = next_udp_with(cap, pkt, sizeof pkt, "rr");
  const unsigned char filled[8] = {7, 7, 8, 127, 0, 0, 1, 0};
  rt_expect(n == 28 + 8 + 2 && (pkt[0] & 15) == 7, "header with options", n);
  rt_expect(!memcmp(pkt + 20, filled, 8), "record route filled", pkt[22]);
  rt_expect_eq("header checksum", csum(pkt, 28), 0);
  char got[8];
  rt_expect_eq("delivered", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), 2);

  unsigned char lsrr[8] = {131, 7, 4, 127, 0, 0, 2};
  rt_expect_eq("set source route", s_setsockopt(snd, SOL_IP, IP_OPTIONS, lsrr, sizeof lsrr), 0);
  rt_expect_eq("send routed", s_sendto(snd, "sr", 2, 0, &to, sizeof to), 2);
  n = next_udp_with(cap, pkt, sizeof pkt, "sr");
  unsigned first_hop = htonl(0x7F000002);
  const unsigned char route[8] = {131, 7, 4, 127, 0, 0, 1, 0};
  rt_expect(n == 28 + 8 + 2 && !memcmp(pkt + 16, &first_hop, 4), "sent to the first hop", pkt[19]);
  rt_expect(!memcmp(pkt + 20, route, 8), "final destination in the route", pkt[26]);
  rt_expect_eq("checksum over the final destination", udp_check_with(pkt, LOOPBACK), 0);
  struct sockaddr_in any = in_addr(0, 7011);
  rt_expect_eq("source route to 0.0.0.0", s_sendto(snd, "x", 1, 0, &any, sizeof any), -EINVAL);
  s_close(snd);

  int raw = s_socket(AF_INET, SOCK_RAW, 253), peer = s_socket(AF_INET, SOCK_RAW, 253);
  set_timeout(peer);
  rt_expect_eq("raw options", s_setsockopt(raw, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
  rt_expect_eq("raw send", s_sendto(raw, "raw!", 4, 0, &to, sizeof to), 4);
  n = s_recvfrom(peer, pkt, sizeof pkt, 0, 0, 0);
  rt_expect(n == 28 + 4 && (pkt[0] & 15) == 7 && !memcmp(pkt + 20, filled, 8), "raw header with options", n);
  rt_expect(!memcmp(pkt + 28, "raw!", 4), "raw payload after the options", pkt[28]);
  int hi = s_socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  rt_expect_eq("hdrincl options", s_setsockopt(hi, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
  unsigned char own[24] = {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 253};
  rt_expect_eq("own header with options", s_sendto(hi, own, sizeof own, 0, &to, sizeof to), -EINVAL);
  s_close(hi);
  s_close(peer);
  s_close(raw);
  s_close(rcv);
  s_close(cap);
}

/* The control message of level 0 and the type in a received message's
 * control buffer, or 0. */
static const struct cmsghdr* find_cmsg(const unsigned char* ctl, unsigned len, int type) {
  for (unsigned at = 0; at + sizeof(struct cmsghdr) <= len;) {
    const struct cmsghdr* c = (const struct cmsghdr*)(ctl + at);
    if (c->len < sizeof *c) break;
    if (c->level == SOL_IP && c->type == type) return c;
    at += (c->len + 3) & ~3u;
  }
  return 0;
}

/* IP_RECVOPTS and IP_RETOPTS: a receiver gets a datagram's options as they
 * arrived and as a reply would carry them; a datagram without options
 * brings neither. */
static void options_received(void) {
  enum { IP_RECVOPTS = 6, IP_RETOPTS = 7 };
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7013);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  int one = 1, v = 0, vl = sizeof v;
  rt_expect_eq("recvopts", s_setsockopt(rcv, SOL_IP, IP_RECVOPTS, &one, sizeof one), 0);
  rt_expect_eq("retopts", s_setsockopt(rcv, SOL_IP, IP_RETOPTS, &one, sizeof one), 0);
  rt_expect_eq("retopts read", s_getsockopt(rcv, SOL_IP, IP_RETOPTS, &v, &vl), 0);
  rt_expect_eq("retopts on", v, 1);
  int snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("plain send", s_sendto(snd, "p", 1, 0, &to, sizeof to), 1);
  unsigned char rr[8] = {7, 7, 4};
  rt_expect_eq("set record route", s_setsockopt(snd, SOL_IP, IP_OPTIONS, rr, sizeof rr), 0);
  rt_expect_eq("send", s_sendto(snd, "o", 1, 0, &to, sizeof to), 1);
  const unsigned char filled[8] = {7, 7, 8, 127, 0, 0, 1, 0};
  for (int i = 0; i < 2; ++i) {
    char data[4];
    unsigned char ctl[128];
    struct iovec iov = {data, sizeof data};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof ctl, 0};
    rt_expect_eq("receive", sys6(SYS_recvmsg, rcv, (long)&m, 0, 0, 0, 0), 1);
    const struct cmsghdr* got = find_cmsg(ctl, m.controllen, IP_RECVOPTS);
    const struct cmsghdr* ret = find_cmsg(ctl, m.controllen, IP_RETOPTS);
    if (data[0] == 'p') {
      rt_expect(!got && !ret, "no options, no messages", m.controllen);
      continue;
    }
    rt_expect(got && got->len == 12 + 8 && !memcmp(got + 1, filled, 8), "options as received", got ? got->len : 0);
    rt_expect(ret && ret->len == 12 + 8 && !memcmp(ret + 1, filled, 8), "options of a reply", ret ? ret->len : 0);
  }
  s_close(snd);
  s_close(rcv);
}

/* With lo's MTU at 1500, the first fragment carries all the options and the
 * later ones only those copied into fragments (router alert); the record
 * route becomes no-operation bytes. The datagram still arrives whole. */
static void options_fragments(void) {
  int cap = ip_capture();
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7012);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  int snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  unsigned char opts[12] = {7, 7, 4, 0, 0, 0, 0, IPOPT_RA, 4, 0, 0, 0};
  rt_expect_eq("set options", s_setsockopt(snd, SOL_IP, IP_OPTIONS, opts, sizeof opts), 0);
  static char data[3000];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = (char)i;
  rt_expect_eq("send", s_sendto(snd, data, sizeof data, 0, &to, sizeof to), sizeof data);
  static unsigned char pkt[2048];
  const unsigned char first[12] = {7, 7, 8, 127, 0, 0, 1, IPOPT_RA, 4, 0, 0, 0};
  const unsigned char later[12] = {1, 1, 1, 1, 1, 1, 1, IPOPT_RA, 4, 0, 0, 0};
  int firsts = 0, laters = 0;
  for (int i = 0; i < 16; ++i) {
    long n = s_recvfrom(cap, pkt, sizeof pkt, 0, 0, 0);
    if (n <= 0) break;
    if (pkt[9] != IPPROTO_UDP) continue;
    rt_expect(n <= 1500 && (pkt[0] & 15) == 8, "fragment header", n);
    rt_expect_eq("fragment header checksum", csum(pkt, 32), 0);
    if (((pkt[6] & 0x1F) | pkt[7]) == 0) {
      firsts++;
      rt_expect(!memcmp(pkt + 20, first, 12), "first fragment options", pkt[20]);
    } else {
      laters++;
      rt_expect(!memcmp(pkt + 20, later, 12), "later fragment options", pkt[20]);
    }
  }
  rt_expect(firsts >= 1 && laters >= 2, "fragments seen", laters);
  static char got[4000];
  rt_expect_eq("joined", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), sizeof data);
  rt_expect(!memcmp(got, data, sizeof data), "data intact", 0);
  s_close(snd);
  s_close(rcv);
  s_close(cap);
}

/* With lo's MTU at 1500, a datagram corked from three sends is cut while
 * it is written into fragments of 1480, 1480 and 48 bytes (the UDP header
 * in the first) and arrives whole; a corked datagram that would outgrow
 * 65535 bytes fails, reports a local error and is dropped. */
static void udp_cork_frags(void) {
  int cap = ip_capture();
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7014);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  int snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, zero = 0;
  rt_expect_eq("cork", s_setsockopt(snd, SOL_UDP, UDP_CORK, &one, sizeof one), 0);
  static char data[3000], got[4000];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = (char)(i * 13 + 1);
  for (int k = 0; k < 3; ++k) rt_expect_eq("corked send", s_sendto(snd, data + 1000 * k, 1000, 0, &to, sizeof to), 1000);
  rt_expect_eq("uncork", s_setsockopt(snd, SOL_UDP, UDP_CORK, &zero, sizeof zero), 0);
  rt_expect_eq("one datagram", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), sizeof data);
  rt_expect(!memcmp(got, data, sizeof data), "data intact", 0);
  rt_expect_eq("no second datagram", s_recvfrom(rcv, got, sizeof got, MSG_DONTWAIT, 0, 0), -EAGAIN);
  static const unsigned lengths[3] = {1500, 1500, 68}, offsets[3] = {0, 185, 370};
  static unsigned char pkt[2048];
  int seen = 0;
  for (int i = 0; i < 16 && seen < 3; ++i) {
    long n = s_recvfrom(cap, pkt, sizeof pkt, 0, 0, 0);
    if (n <= 0) break;
    if (pkt[9] != IPPROTO_UDP) continue;
    unsigned off = (unsigned)((pkt[6] & 0x1F) << 8 | pkt[7]), more = pkt[6] & 0x20;
    if (off != offsets[seen]) continue;  /* lo shows each fragment twice */
    rt_expect_eq("fragment length", n, lengths[seen]);
    rt_expect_eq("more fragments", more != 0, seen < 2);
    rt_expect_eq("fragment header checksum", csum(pkt, 20), 0);
    seen++;
  }
  rt_expect_eq("fragments seen", seen, 3);

  static char big[65507];
  rt_expect_eq("cork again", s_setsockopt(snd, SOL_UDP, UDP_CORK, &one, sizeof one), 0);
  rt_expect_eq("first part", s_sendto(snd, big, 60000, 0, &to, sizeof to), 60000);
  rt_expect_eq("recverr", s_setsockopt(snd, SOL_IP, IP_RECVERR, &one, sizeof one), 0);
  rt_expect_eq("too long", s_sendto(snd, big, 6000, 0, &to, sizeof to), -EMSGSIZE);
  /* The refusal waits on the error queue: local origin, the fragment size. */
  struct sockaddr_in from;
  unsigned control[16];
  struct iovec iov = {got, sizeof got};
  struct msghdr m = {&from, sizeof from, &iov, 1, control, sizeof control, 0};
  rt_expect_eq("error queue", sys6(SYS_recvmsg, snd, (long)&m, 0x2000, 0, 0, 0), 0);
  struct cmsghdr* c = (struct cmsghdr*)control;
  struct sock_extended_err* ee = (struct sock_extended_err*)(c + 1);
  rt_expect(m.controllen >= sizeof *c + sizeof *ee && c->type == IP_RECVERR, "error message", c->type);
  rt_expect(ee->ee_errno == EMSGSIZE && ee->origin == 1 && ee->info == 1500, "local error", ee->info);
  rt_expect(from.addr == LOOPBACK, "its destination", from.addr);
  rt_expect_eq("uncork", s_setsockopt(snd, SOL_UDP, UDP_CORK, &zero, sizeof zero), 0);
  rt_expect_eq("dropped", s_recvfrom(rcv, got, sizeof got, MSG_DONTWAIT, 0, 0), -EAGAIN);
  rt_expect_eq("fresh send", s_sendto(snd, "ok", 2, 0, &to, sizeof to), 2);
  rt_expect_eq("fresh datagram", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), 2);
  s_close(snd);
  s_close(rcv);
  s_close(cap);
}

/* Pages sent into a connected UDP socket by sendfile and splice: each page
 * piece one datagram, or all joined with plain sends while the socket is
 * corked; an unconnected socket has no destination for them. */
static void udp_sendpage(void) {
  enum { O_RDWR = 2, O_CREAT = 0x100, O_TRUNC = 0x200, EDESTADDRREQ_ = 96, UDP_PAGE_BYTES = 9000 };
  static char file[UDP_PAGE_BYTES], got[UDP_PAGE_BYTES + 16];
  for (unsigned i = 0; i < sizeof file; ++i) file[i] = (char)(i * 7 + (i >> 8));
  int fd = (int)sys6(SYS_open, (long)"/udp_pages", O_RDWR | O_CREAT | O_TRUNC, 0644, 0, 0, 0);
  rt_expect_eq("file written", sys6(SYS_write, fd, (long)file, sizeof file, 0, 0, 0), sizeof file);
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0), snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7016);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  long off = 5000;
  rt_expect_eq("unconnected", sys6(SYS_sendfile, snd, fd, (long)&off, 100, 0, 0), -EDESTADDRREQ_);
  rt_expect_eq("connect", s_connect(snd, &to, sizeof to), 0);
  /* Not corked, every page piece leaves as a datagram of its own: from
   * an offset inside a page, across two page boundaries, a single byte. */
  static const struct { long off, len, pieces[3]; } sends[] = {
      {5, 3000, {3000}}, {4090, 4900, {6, 4096, 798}}, {0, 1, {1}}};
  for (unsigned k = 0; k < sizeof sends / sizeof sends[0]; ++k) {
    off = sends[k].off;
    rt_expect_eq("sendfile", sys6(SYS_sendfile, snd, fd, (long)&off, sends[k].len, 0, 0), sends[k].len);
    rt_expect_eq("offset moved", off, sends[k].off + sends[k].len);
    long at = sends[k].off;
    for (unsigned i = 0; i < 3 && sends[k].pieces[i]; ++i) {
      rt_expect_eq("page datagram", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), sends[k].pieces[i]);
      rt_expect(!memcmp(got, file + at, (unsigned)sends[k].pieces[i]), "file bytes", (int)k);
      at += sends[k].pieces[i];
    }
  }
  rt_expect_eq("all taken", s_recvfrom(rcv, got, sizeof got, MSG_DONTWAIT, 0, 0), -EAGAIN);
  /* Corked: a plain send, pages, a plain send again make one datagram. */
  int one = 1, zero = 0;
  rt_expect_eq("cork", s_setsockopt(snd, SOL_UDP, UDP_CORK, &one, sizeof one), 0);
  rt_expect_eq("head", s_sendto(snd, "head", 4, 0, 0, 0), 4);
  off = 3000;  /* across a page boundary */
  rt_expect_eq("corked sendfile", sys6(SYS_sendfile, snd, fd, (long)&off, 2000, 0, 0), 2000);
  rt_expect_eq("tail", s_sendto(snd, "tail", 4, 0, 0, 0), 4);
  rt_expect_eq("nothing yet", s_recvfrom(rcv, got, sizeof got, MSG_DONTWAIT, 0, 0), -EAGAIN);
  rt_expect_eq("uncork", s_setsockopt(snd, SOL_UDP, UDP_CORK, &zero, sizeof zero), 0);
  rt_expect_eq("joined datagram", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), 2008);
  rt_expect(!memcmp(got, "head", 4) && !memcmp(got + 4, file + 3000, 2000) && !memcmp(got + 2004, "tail", 4),
            "joined bytes", 0);
  /* Through a pipe by splice. */
  int p[2];
  rt_pipe(p);
  rt_expect_eq("pipe filled", sys6(SYS_write, p[1], (long)file, 1500, 0, 0, 0), 1500);
  rt_expect_eq("splice", sys6(SYS_splice, p[0], 0, snd, 0, 1500, 0), 1500);
  rt_expect_eq("spliced datagram", s_recvfrom(rcv, got, sizeof got, 0, 0, 0), 1500);
  rt_expect(!memcmp(got, file, 1500), "spliced bytes", 0);
  rt_expect_eq("no more", s_recvfrom(rcv, got, sizeof got, MSG_DONTWAIT, 0, 0), -EAGAIN);
  s_close(p[0]);
  s_close(p[1]);
  s_close(snd);
  s_close(rcv);
  s_close(fd);
}

/* One sendmsg with the control messages in ctl; its result. */
static long send_with(int fd, const struct sockaddr_in* to, const void* ctl, unsigned ctllen) {
  struct iovec iov = {"cm", 2};
  struct msghdr m = {(void*)to, sizeof *to, &iov, 1, (void*)ctl, ctllen, 0};
  return sys6(SYS_sendmsg, fd, (long)&m, 0, 0, 0, 0);
}

/* Control messages on a send: packet info chooses the source address,
 * reply options go into the header, a message of another level is
 * ignored; malformed or unknown IP-level messages fail with EINVAL. The
 * TTL set on the sock reaches the receiver's IP_RECVTTL message. */
static void cmsg_send(void) {
  enum { IP_RECVOPTS = 6, IP_RETOPTS = 7, IP_PKTINFO = 8, IP_RECVTTL = 12 };
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7015);
  rt_expect_eq("bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  int one = 1, ttl = 7;
  rt_expect_eq("recvttl", s_setsockopt(rcv, SOL_IP, IP_RECVTTL, &one, sizeof one), 0);
  rt_expect_eq("recvopts", s_setsockopt(rcv, SOL_IP, IP_RECVOPTS, &one, sizeof one), 0);
  int snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("ttl", s_setsockopt(snd, SOL_IP, IP_TTL, &ttl, sizeof ttl), 0);

  static const struct { const char* name; unsigned len; int level, type; unsigned space; long result; } cases[] = {
      {"short message", 8, SOL_IP, IP_PKTINFO, 24, -EINVAL},
      {"longer than the buffer", 40, SOL_IP, IP_PKTINFO, 24, -EINVAL},
      {"packet info of 20 bytes", 20, SOL_IP, IP_PKTINFO, 24, -EINVAL},
      {"TTL", 16, SOL_IP, IP_TTL, 16, -EINVAL},
      {"unknown type", 16, SOL_IP, 99, 16, -EINVAL},
      {"bad reply options", 16, SOL_IP, IP_RETOPTS, 16, -EINVAL},
      {"other level", 16, 1, 99, 16, 2},
      {"packet info", 24, SOL_IP, IP_PKTINFO, 24, 2},
  };
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    unsigned ctl[16] = {cases[k].len, (unsigned)cases[k].level, (unsigned)cases[k].type, 0, 0, 0};
    if (cases[k].type == IP_RETOPTS) ctl[3] = 0x0207;          /* a record route of length 2 */
    if (cases[k].type == IP_PKTINFO) ctl[4] = htonl(0x7F000002); /* specific destination */
    if (cases[k].type == IP_TTL) ctl[3] = 9;
    long r = send_with(snd, &to, ctl, cases[k].space);
    if (r != cases[k].result) rt_expect_eq(cases[k].name, r, cases[k].result);
  }
  /* The two sends that went through: the second comes from 127.0.0.2. */
  for (int i = 0; i < 2; ++i) {
    char data[4];
    unsigned char ctl[128];
    struct sockaddr_in from;
    struct iovec iov = {data, sizeof data};
    struct msghdr m = {&from, sizeof from, &iov, 1, ctl, sizeof ctl, 0};
    rt_expect_eq("receive", sys6(SYS_recvmsg, rcv, (long)&m, 0, 0, 0, 0), 2);
    const struct cmsghdr* t = find_cmsg(ctl, m.controllen, IP_TTL);
    rt_expect(t && t->len == 16 && *(const int*)(t + 1) == 7, "TTL seen", t ? *(const int*)(t + 1) : -1);
    rt_expect_eq("source", from.addr, i ? htonl(0x7F000002) : LOOPBACK);
  }
  unsigned char rr[20] = {16, 0, 0, 0, SOL_IP, 0, 0, 0, IP_RETOPTS, 0, 0, 0, 7, 3, 4, 0};
  rt_expect_eq("reply options", send_with(snd, &to, rr, sizeof rr), 2);
  char data[4];
  unsigned char ctl[128];
  struct iovec iov = {data, sizeof data};
  struct msghdr m = {0, 0, &iov, 1, ctl, sizeof ctl, 0};
  rt_expect_eq("receive with options", sys6(SYS_recvmsg, rcv, (long)&m, 0, 0, 0, 0), 2);
  const struct cmsghdr* o = find_cmsg(ctl, m.controllen, IP_RECVOPTS);
  rt_expect(o && o->len == 12 + 4 && ((const unsigned char*)(o + 1))[0] == 7, "options from the message", o ? o->len : 0);
  s_close(snd);
  s_close(rcv);
}

/* The interface, defragmentation and packet-options settings: their
 * refusals, what they read back, and what they change. */
enum { IP_TOS_OPT = 1, SO_PRIORITY = 12, IP_PKTINFO_OPT = 8, IP_PKTOPTIONS = 9, IP_RECVTTL_OPT = 12, IP_NODEFRAG = 22, IP_UNICAST_IF = 50,
       SO_BINDTODEVICE = 25, SIOCGIFINDEX = 0x8933 };

static int device_index(const char* name) {
  struct { char name[16]; int index; char pad[12]; } req;
  memset(&req, 0, sizeof req);
  memcpy(req.name, name, strlen(name) + 1);
  int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("device index", sys6(SYS_ioctl, fd, SIOCGIFINDEX, (long)&req, 0, 0, 0), 0);
  s_close(fd);
  return req.index;
}

static void option_refusals(int lo) {
  int udp = s_socket(AF_INET, SOCK_DGRAM, 0), raw = s_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int bound = s_socket(AF_INET, SOCK_DGRAM, 0);
  rt_expect_eq("bind to lo", s_setsockopt(bound, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3), 0);
  /* Values, as words of a buffer long enough for every length tried. */
  unsigned values[3][2] = {{htonl((unsigned)lo), 0}, {htonl(9999), 0}, {1, 0}};
  enum { V_LO, V_UNKNOWN, V_ONE, UDP = 0, BOUND };
  static const struct { const char* name; int sock, option, value, len, result; } cases[] = {
      {"unicast if short", UDP, IP_UNICAST_IF, V_LO, 2, -EINVAL},
      {"unicast if long", UDP, IP_UNICAST_IF, V_LO, 8, -EINVAL},
      {"unicast if unknown", UDP, IP_UNICAST_IF, V_UNKNOWN, 4, -EADDRNOTAVAIL},
      {"unicast if on a bound sock", BOUND, IP_UNICAST_IF, V_LO, 4, -EINVAL},
      {"no defrag on udp", UDP, IP_NODEFRAG, V_ONE, 4, -ENOPROTOOPT},
      {"packet options set", UDP, IP_PKTOPTIONS, V_ONE, 4, -ENOPROTOOPT},
  };
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    int fd = cases[k].sock == BOUND ? bound : udp;
    rt_expect_eq(cases[k].name, s_setsockopt(fd, SOL_IP, cases[k].option, values[cases[k].value], cases[k].len),
                 cases[k].result);
  }
  unsigned none = 0;
  int one = 1;
  int val = 0, len = sizeof val;
  rt_expect_eq("packet options on udp", s_getsockopt(udp, SOL_IP, IP_PKTOPTIONS, &val, &len), -ENOPROTOOPT);
  /* A bound sock may still clear the setting. */
  rt_expect_eq("clear on a bound sock", s_setsockopt(bound, SOL_IP, IP_UNICAST_IF, &none, 4), 0);
  rt_expect_eq("no defrag on raw", s_setsockopt(raw, SOL_IP, IP_NODEFRAG, &one, 4), 0);
  len = sizeof val;
  rt_expect_eq("read no defrag", s_getsockopt(raw, SOL_IP, IP_NODEFRAG, &val, &len), 0);
  rt_expect_eq("no defrag value", val, 1);
  s_close(udp);
  s_close(raw);
  s_close(bound);
}

/* The index set (network order) reads back as given, and datagrams of a
 * UDP and a raw sock leave by that device; once cleared it reads 0. */
static void unicast_if_sends(int lo) {
  unsigned lo_be = htonl((unsigned)lo), got = 0, none = 0;
  int len = sizeof got;
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0), snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to = in_addr(LOOPBACK, 7011);
  rt_expect_eq("receiver bind", s_bind(rcv, &to, sizeof to), 0);
  set_timeout(rcv);
  rt_expect_eq("unicast if", s_setsockopt(snd, SOL_IP, IP_UNICAST_IF, &lo_be, 4), 0);
  rt_expect_eq("read unicast if", s_getsockopt(snd, SOL_IP, IP_UNICAST_IF, &got, &len), 0);
  rt_expect(len == 4 && got == lo_be, "unicast if value", got);
  rt_expect_eq("send by lo", s_sendto(snd, "uc", 2, 0, &to, sizeof to), 2);
  char buf[4];
  rt_expect_eq("received", s_recvfrom(rcv, buf, sizeof buf, 0, 0, 0), 2);
  rt_expect_eq("clear", s_setsockopt(snd, SOL_IP, IP_UNICAST_IF, &none, 4), 0);
  len = sizeof got;
  s_getsockopt(snd, SOL_IP, IP_UNICAST_IF, &got, &len);
  rt_expect_eq("cleared", got, 0);
  int raw = s_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  rt_expect_eq("raw unicast if", s_setsockopt(raw, SOL_IP, IP_UNICAST_IF, &lo_be, 4), 0);
  unsigned char req[8] = {8, 0, 0, 0, 0x43, 0x21, 0, 1};
  unsigned short c = csum(req, sizeof req);
  memcpy(req + 2, &c, 2);
  struct sockaddr_in a = in_addr(LOOPBACK, 0);
  rt_expect_eq("raw send by lo", s_sendto(raw, req, sizeof req, 0, &a, sizeof a), sizeof req);
  s_close(raw);
  s_close(snd);
  s_close(rcv);
}

/* A datagram received with packet info asked for: the index of the device
 * it came in by (lo), the local address standing for this host toward the
 * sender (the destination, as it is one of ours) and the destination. */
static void udp_pktinfo(void) {
  const unsigned dests[] = {LOOPBACK, htonl(0x7F000002)};
  const int lo = device_index("lo");
  int rcv = s_socket(AF_INET, SOCK_DGRAM, 0), snd = s_socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in any = in_addr(0, 7014);
  rt_expect_eq("bind", s_bind(rcv, &any, sizeof any), 0);
  set_timeout(rcv);
  int one = 1;
  rt_expect_eq("packet info on", s_setsockopt(rcv, SOL_IP, IP_PKTINFO_OPT, &one, 4), 0);
  for (unsigned i = 0; i < sizeof dests / sizeof dests[0]; ++i) {
    struct sockaddr_in to = in_addr(dests[i], 7014);
    rt_expect_eq("send", s_sendto(snd, "i", 1, 0, &to, sizeof to), 1);
    char data[4];
    unsigned char ctl[64];
    struct iovec iov = {data, sizeof data};
    struct msghdr m = {0, 0, &iov, 1, ctl, sizeof ctl, 0};
    rt_expect_eq("receive", sys6(SYS_recvmsg, rcv, (long)&m, 0, 0, 0, 0), 1);
    const struct cmsghdr* p = find_cmsg(ctl, m.controllen, IP_PKTINFO_OPT);
    const unsigned* info = (const unsigned*)(p + 1);
    rt_expect(p && p->len == 24 && (int)info[0] == lo && info[1] == dests[i] && info[2] == dests[i], "packet info",
              p ? (long long)info[0] : -1);
  }
  s_close(snd);
  s_close(rcv);
}

/* A connected TCP sock shows the control messages it asked for: packet
 * info with its bound address, then the TTL; none before it asked. Its TOS
 * setting leaves the ECN bits alone. */
static void tcp_packet_options(void) {
  int lst = s_socket(AF_INET, SOCK_STREAM, 0), cli = s_socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = in_addr(LOOPBACK, 7012);
  rt_expect_eq("listen bind", s_bind(lst, &a, sizeof a), 0);
  rt_expect_eq("listen", sys6(SYS_listen, lst, 1, 0, 0, 0, 0), 0);
  rt_expect_eq("connect", s_connect(cli, &a, sizeof a), 0);
  unsigned char ctl[64];
  int len = sizeof ctl;
  rt_expect_eq("nothing asked", s_getsockopt(cli, SOL_IP, IP_PKTOPTIONS, ctl, &len), 0);
  rt_expect_eq("nothing asked length", len, 0);
  int one = 1;
  s_setsockopt(cli, SOL_IP, IP_PKTINFO_OPT, &one, 4);
  s_setsockopt(cli, SOL_IP, IP_RECVTTL_OPT, &one, 4);
  len = sizeof ctl;
  memset(ctl, 0xAA, sizeof ctl);
  rt_expect_eq("packet options", s_getsockopt(cli, SOL_IP, IP_PKTOPTIONS, ctl, &len), 0);
  rt_expect_eq("packet options length", len, 24 + 16);
  const struct cmsghdr* p = find_cmsg(ctl, (unsigned)len, IP_PKTINFO_OPT);
  const unsigned* info = (const unsigned*)(p + 1);
  rt_expect(p && p->len == 24 && p->level == SOL_IP && info[0] == 0 && info[1] == LOOPBACK && info[2] == LOOPBACK,
            "packet info", p ? (long long)info[1] : -1);
  const struct cmsghdr* t = find_cmsg(ctl, (unsigned)len, IP_TTL);
  rt_expect(t && t->len == 16 && *(const int*)(t + 1) == 1, "ttl", t ? *(const int*)(t + 1) : -1);
  /* A stream keeps its own ECN bits; the class sets the priority. */
  int tos = 0, prio = 0;
  len = sizeof tos;
  s_getsockopt(cli, SOL_IP, IP_TOS_OPT, &tos, &len);
  int want = 0x1C | (tos & 3);
  tos = 0x1F;
  rt_expect_eq("tos on a stream", s_setsockopt(cli, SOL_IP, IP_TOS_OPT, &tos, 4), 0);
  len = sizeof tos;
  s_getsockopt(cli, SOL_IP, IP_TOS_OPT, &tos, &len);
  rt_expect_eq("stream tos", tos, want);
  len = sizeof prio;
  s_getsockopt(cli, SOL_SOCKET, SO_PRIORITY, &prio, &len);
  rt_expect_eq("priority of the class", prio, 4);
  s_close(cli);
  s_close(lst);
}

static void ip_interface_options(void) {
  int lo = device_index("lo");
  option_refusals(lo);
  unicast_if_sends(lo);
  tcp_packet_options();
}

/* With the unicast interface on a device that is down, a UDP and a raw
 * send to 127.0.0.1 find no route; cleared, they go through lo again. */
static void unicast_if_down(const char* device) {
  unsigned down = htonl((unsigned)device_index(device)), none = 0;
  int udp = s_socket(AF_INET, SOCK_DGRAM, 0), raw = s_socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  struct sockaddr_in to = in_addr(LOOPBACK, 7013);
  unsigned char req[8] = {8, 0, 0, 0, 0x43, 0x22, 0, 1};
  unsigned short c = csum(req, sizeof req);
  memcpy(req + 2, &c, 2);
  for (int pass = 0; pass < 2; ++pass) {
    long want_udp = pass ? 2 : -ENETUNREACH, want_raw = pass ? (long)sizeof req : -ENETUNREACH;
    const void* v = pass ? &none : &down;
    rt_expect_eq("udp unicast if", s_setsockopt(udp, SOL_IP, IP_UNICAST_IF, v, 4), 0);
    rt_expect_eq("raw unicast if", s_setsockopt(raw, SOL_IP, IP_UNICAST_IF, v, 4), 0);
    rt_expect_eq(pass ? "udp send cleared" : "udp send by the down device", s_sendto(udp, "dn", 2, 0, &to, sizeof to),
                 want_udp);
    rt_expect_eq(pass ? "raw send cleared" : "raw send by the down device",
                 s_sendto(raw, req, sizeof req, 0, &to, sizeof to), want_raw);
  }
  s_close(udp);
  s_close(raw);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "udp_echo")) udp_echo();
  else if (rt_streq(c, "udp_cork")) udp_cork();
  else if (rt_streq(c, "udp_unreach")) udp_unreach();
  else if (rt_streq(c, "udp_recverr")) udp_recverr();
  else if (rt_streq(c, "raw_icmp")) raw_icmp();
  else if (rt_streq(c, "raw_filter")) raw_filter();
  else if (rt_streq(c, "router_alert")) router_alert();
  else if (rt_streq(c, "ip_transparent")) ip_transparent();
  else if (rt_streq(c, "ping_denied")) ping_denied();
  else if (rt_streq(c, "ping_echo")) ping_echo();
  else if (rt_streq(c, "hostile")) hostile();
  else if (rt_streq(c, "ip_options")) ip_options();
  else if (rt_streq(c, "options_out")) options_out();
  else if (rt_streq(c, "options_fragments")) options_fragments();
  else if (rt_streq(c, "options_received")) options_received();
  else if (rt_streq(c, "udp_cork_frags")) udp_cork_frags();
  else if (rt_streq(c, "cmsg_send")) cmsg_send();
  else if (rt_streq(c, "udp_sendpage")) udp_sendpage();
  else if (rt_streq(c, "ip_interface_options")) ip_interface_options();
  else if (rt_streq(c, "udp_pktinfo")) udp_pktinfo();
  else if (rt_streq(c, "unicast_if_down") && argc > 2) unicast_if_down(argv[2]);
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
