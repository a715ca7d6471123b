/* The TCP metrics cache through generic netlink, as a program sees it:
 * a connection over lo that closes leaves an entry for 127.0.0.1 with the
 * RTT it measured; get, dump, delete and flush, and the errors of each.
 * Fast Open cookies: a send with MSG_FASTOPEN opens a connection and asks
 * a listener that takes Fast Open for a cookie, which the cache then
 * shows; the refusals of the setting and the socket option.
 *
 * Usage: tcp_metrics CASE. lo must be up with 127.0.0.1; "fastopen_off"
 * expects net.ipv4.tcp_fastopen 0, "fastopen_cookie", "fastopen_data",
 * "fastopen_early" and "fastopen_stale" 3 ("fastopen_stale" a cookie
 * cached under an older key), "fastopen_bare" 0x207 (data without a
 * cookie), "fastopen_implicit" 0x403 with an empty cache. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  ESRCH = 3, EINVAL = 22, EOPNOTSUPP = 122, EAFNOSUPPORT = 124, EISCONN = 133,
  AF_INET = 2, AF_NETLINK = 16, SOCK_STREAM = 2, SOCK_RAW = 3, NETLINK_GENERIC = 16,
  SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004, SOL_TCP = 6, TCP_FASTOPEN = 23, MSG_FASTOPEN = 0x20000000,
  TCP_MAXSEG = 2, MSG_DONTWAIT = 0x40, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, POLLIN = 1,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300, NLMSG_ERROR = 2, NLMSG_DONE = 3, GENL_ID_CTRL = 16,
  CTRL_CMD_GETFAMILY = 3, CTRL_ATTR_FAMILY_ID = 1, CTRL_ATTR_FAMILY_NAME = 2,
  CMD_GET = 1, CMD_DEL = 2,
  ATTR_ADDR_IPV4 = 1, ATTR_ADDR_IPV6 = 2, ATTR_AGE = 3, ATTR_VALS = 6, ATTR_FOPEN_MSS = 7, ATTR_FOPEN_COOKIE = 10,
  METRIC_RTT = 1, METRIC_RTTVAR = 2,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };

static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }

static unsigned char req[128], buf[8192];
static unsigned seq;
static int nl;
static unsigned short family_id;

/* Starts a request of the given type, generic command and flags. */
static void start(unsigned short type, unsigned char cmd, unsigned short flags) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, sizeof req);
  h->type = type;
  h->flags = (unsigned short)(NLM_F_REQUEST | flags);
  h->seq = ++seq;
  req[16] = cmd;
  req[17] = 1;
  h->len = 20;
}

static void put_attr(unsigned short type, const void* data, unsigned len) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  struct nlattr* a = (struct nlattr*)(req + h->len);
  a->type = type;
  a->len = (unsigned short)(4 + len);
  memcpy(a + 1, data, len);
  h->len += (4 + len + 3) & ~3u;
}

/* Sends the request and reads one datagram of the answer; its length. */
static long transact(void) {
  if (sys6(SYS_sendto, nl, (long)req, ((struct nlmsghdr*)req)->len, 0, 0, 0) <= 0) return -1;
  return sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
}

static long recv_more(void) { return sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0); }

/* The error code of an answer that is an error message, else 1. */
static int error_of(void) {
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  return h->type == NLMSG_ERROR ? *(int*)(buf + 16) : 1;
}

/* The attribute of a type among those from p to end, or 0. */
static struct nlattr* find_attr(unsigned char* p, unsigned char* end, unsigned short type) {
  while (p + 4 <= end) {
    struct nlattr* a = (struct nlattr*)p;
    if (a->len < 4) return 0;
    if ((a->type & 0x3FFF) == type) return a;
    p += (a->len + 3) & ~3u;
  }
  return 0;
}

static struct nlattr* msg_attr(unsigned char* msg, unsigned short type) {
  struct nlmsghdr* h = (struct nlmsghdr*)msg;
  return find_attr(msg + 20, msg + h->len, type);
}

static int resolve_family(void) {
  start(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 0);
  put_attr(CTRL_ATTR_FAMILY_NAME, "tcp_metrics", 12);
  if (transact() <= 20 || error_of() != 1) return 0;
  struct nlattr* a = msg_attr(buf, CTRL_ATTR_FAMILY_ID);
  if (!a) return 0;
  family_id = *(unsigned short*)(a + 1);
  return 1;
}

/* A get or delete for an IPv4 address (0: none) or raw IPv6 bytes. */
static int command(unsigned char cmd, unsigned addr, const void* v6, unsigned v6_len) {
  start(family_id, cmd, cmd == CMD_DEL ? NLM_F_ACK : 0);
  if (addr) put_attr(ATTR_ADDR_IPV4, &addr, 4);
  if (v6) put_attr(ATTR_ADDR_IPV6, v6, v6_len);
  if (transact() <= 0) return -1000;
  return error_of();
}

/* One connection over lo with a little data each way, the client closing
 * first: its end goes through TIME_WAIT, the server's through LAST_ACK,
 * and both store what they measured. */
static void one_connection(unsigned short port) {
  int one = 1;
  struct sockaddr_in a = in_addr(port);
  int lfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  sys6(SYS_setsockopt, lfd, SOL_SOCKET, SO_REUSEADDR, (long)&one, 4, 0);
  rt_expect_eq("bind", sys6(SYS_bind, lfd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, lfd, 1, 0, 0, 0, 0), 0);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("connect", sys6(SYS_connect, cfd, (long)&a, 16, 0, 0, 0), 0);
  int sfd = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
  char b[64] = "ping";
  rt_expect_eq("send", sys6(SYS_sendto, cfd, (long)b, 4, 0, 0, 0), 4);
  rt_expect_eq("recv", sys6(SYS_recvfrom, sfd, (long)b, sizeof b, 0, 0, 0), 4);
  rt_expect_eq("reply", sys6(SYS_sendto, sfd, (long)b, 4, 0, 0, 0), 4);
  rt_expect_eq("recv reply", sys6(SYS_recvfrom, cfd, (long)b, sizeof b, 0, 0, 0), 4);
  s_close(cfd);
  rt_expect_eq("eof", sys6(SYS_recvfrom, sfd, (long)b, sizeof b, 0, 0, 0), 0);
  s_close(sfd);
  s_close(lfd);
}

static int open_family(void) {
  nl = (int)sys6(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, 0, 0, 0);
  if (nl >= 0 && resolve_family()) return 1;
  rt_expect(0, "family tcp_metrics", family_id);
  return 0;
}

static void tcp_metrics_netlink(void) {
  if (!open_family()) return;
  rt_expect_eq("flush", command(CMD_DEL, 0, 0, 0), 0);
  rt_expect_eq("get after flush", command(CMD_GET, LOOPBACK, 0, 0), -ESRCH);

  one_connection(7411);

  /* The entry of 127.0.0.1 with an RTT and its variance. */
  long n = command(CMD_GET, LOOPBACK, 0, 0);
  rt_expect_eq("get", n, 1);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  rt_expect_eq("reply type", h->type, family_id);
  rt_expect_eq("reply seq", h->seq, seq);
  rt_expect_eq("reply cmd", buf[16], CMD_GET);
  struct nlattr* a = msg_attr(buf, ATTR_ADDR_IPV4);
  rt_expect(a && *(unsigned*)(a + 1) == LOOPBACK, "address", a ? (long)*(unsigned*)(a + 1) : -1);
  a = msg_attr(buf, ATTR_AGE);
  rt_expect(a && a->len == 12, "age", a ? a->len : -1);
  a = msg_attr(buf, ATTR_VALS);
  rt_expect(a != 0, "values", 0);
  if (a) {
    unsigned char* end = (unsigned char*)a + a->len;
    struct nlattr* rtt = find_attr((unsigned char*)(a + 1), end, METRIC_RTT);
    struct nlattr* var = find_attr((unsigned char*)(a + 1), end, METRIC_RTTVAR);
    rt_expect(rtt && *(unsigned*)(rtt + 1) > 0, "rtt", rtt ? (long)*(unsigned*)(rtt + 1) : -1);
    rt_expect(var && *(unsigned*)(var + 1) > 0, "rttvar", var ? (long)*(unsigned*)(var + 1) : -1);
  }

  /* The dump lists exactly that entry, then ends. */
  start(family_id, CMD_GET, NLM_F_DUMP);
  n = transact();
  int entries = 0, done = 0;
  for (int rounds = 0; n > 0 && !done && rounds < 8; ++rounds) {
    for (unsigned char* p = buf; p + 16 <= buf + n;) {
      struct nlmsghdr* m = (struct nlmsghdr*)p;
      if (m->len < 16) break;
      if (m->type == NLMSG_DONE) done = 1;
      else if (m->type == family_id && (m->flags & NLM_F_MULTI) && msg_attr(p, ATTR_ADDR_IPV4)) entries++;
      p += (m->len + 3) & ~3u;
    }
    if (!done) n = recv_more();
  }
  rt_expect_eq("dump entries", entries, 1);
  rt_expect_eq("dump done", done, 1);

  /* Errors: another address, a short IPv6 address, none at all. */
  static const struct { const char* what; unsigned addr; unsigned v6_len; int want; } errs[] = {
      {"unknown address", 0x0200007F, 0, -ESRCH},
      {"15-byte IPv6", 0, 15, -EINVAL},
      {"unknown IPv6", 0, 16, -ESRCH},
      {"no address", 0, 0, -EAFNOSUPPORT},
  };
  unsigned char v6[16];
  memset(v6, 0x20, sizeof v6);
  for (unsigned i = 0; i < sizeof errs / sizeof errs[0]; ++i)
    rt_expect_eq(errs[i].what, command(CMD_GET, errs[i].addr, errs[i].v6_len ? v6 : 0, errs[i].v6_len), errs[i].want);

  /* Delete one entry, then a flush of the now empty table. */
  rt_expect_eq("delete", command(CMD_DEL, LOOPBACK, 0, 0), 0);
  rt_expect_eq("get deleted", command(CMD_GET, LOOPBACK, 0, 0), -ESRCH);
  rt_expect_eq("delete again", command(CMD_DEL, LOOPBACK, 0, 0), -ESRCH);
  one_connection(7412);
  rt_expect_eq("get relearned", command(CMD_GET, LOOPBACK, 0, 0), 1);
  rt_expect_eq("flush all", command(CMD_DEL, 0, 0, 0), 0);
  rt_expect_eq("get flushed", command(CMD_GET, LOOPBACK, 0, 0), -ESRCH);
  s_close(nl);
}

static int opt_int(int fd, int level, int opt, int val) {
  return (int)sys6(SYS_setsockopt, fd, level, opt, (long)&val, sizeof val, 0);
}

/* With client Fast Open off the flag is refused. */
static void tcp_fastopen_off(void) {
  struct sockaddr_in a = in_addr(7420);
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("client off", sys6(SYS_sendto, fd, (long)"x", 1, MSG_FASTOPEN, (long)&a, 16), -EOPNOTSUPP);
  rt_expect_eq("negative limit", opt_int(fd, SOL_TCP, TCP_FASTOPEN, -1), -EINVAL);
  s_close(fd);
}

static int fastopen_listener(unsigned short port, int limit) {
  struct sockaddr_in a = in_addr(port);
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  opt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (limit) rt_expect_eq("TCP_FASTOPEN", opt_int(fd, SOL_TCP, TCP_FASTOPEN, limit), 0);
  rt_expect_eq("bind", sys6(SYS_bind, fd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, fd, 4, 0, 0, 0, 0), 0);
  return fd;
}

/* A send with MSG_FASTOPEN opening a connection to the listener's port:
 * the data arrives at its child. */
static void fastopen_send(int lfd, unsigned short port) {
  struct sockaddr_in a = in_addr(port);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("fastopen send", sys6(SYS_sendto, cfd, (long)"hello", 5, MSG_FASTOPEN, (long)&a, 16), 5);
  int sfd = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
  char b[16];
  rt_expect_eq("data", sys6(SYS_recvfrom, sfd, (long)b, sizeof b, 0, 0, 0), 5);
  rt_expect(!memcmp(b, "hello", 5), "bytes", b[0]);
  /* On a connected socket the flag asks for a connect that cannot be. */
  rt_expect_eq("again", sys6(SYS_sendto, cfd, (long)"x", 1, MSG_FASTOPEN, (long)&a, 16), -EISCONN);
  /* The queue limit is for listeners. */
  rt_expect_eq("limit when connected", opt_int(cfd, SOL_TCP, TCP_FASTOPEN, 4), -EINVAL);
  s_close(sfd);
  s_close(cfd);
}

/* The cache's Fast Open cookie of 127.0.0.1: its length, -1 for none. */
static int cached_cookie(void) {
  rt_expect_eq("metrics entry", command(CMD_GET, LOOPBACK, 0, 0), 1);
  struct nlattr* mss = msg_attr(buf, ATTR_FOPEN_MSS);
  rt_expect(mss && *(unsigned short*)(mss + 1) > 0, "peer mss", mss ? *(unsigned short*)(mss + 1) : -1);
  struct nlattr* a = msg_attr(buf, ATTR_FOPEN_COOKIE);
  return a ? a->len - 4 : -1;
}

/* With client and server Fast Open on. */
static void tcp_fastopen_cookie(void) {
  if (!open_family()) return;
  int lfd = fastopen_listener(7421, 4);
  fastopen_send(lfd, 7421);
  s_close(lfd);
  rt_expect_eq("cookie", cached_cookie(), 8);
  /* A listener without a Fast Open queue hands out none; the cached one stays. */
  lfd = fastopen_listener(7422, 0);
  fastopen_send(lfd, 7422);
  s_close(lfd);
  rt_expect_eq("cookie kept", cached_cookie(), 8);
  s_close(nl);
}

static long send_to(int fd, const void* b, int n, int flags, unsigned short port) {
  struct sockaddr_in a = in_addr(port);
  return sys6(SYS_sendto, fd, (long)b, n, flags, (long)&a, 16);
}

/* Reads n bytes unless the peer ends or an error comes first; the count. */
static int read_all(int fd, char* b, int n) {
  int got = 0;
  while (got < n) {
    long r = sys6(SYS_recvfrom, fd, (long)(b + got), n - got, 0, 0, 0);
    if (r <= 0) break;
    got += (int)r;
  }
  return got;
}

/* The listener's next child has the n bytes of want waiting. */
static int accept_with(int lfd, const char* want, int n) {
  int sfd = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
  static char got[4096];
  rt_expect_eq("accept", sfd >= 0, 1);
  rt_expect_eq("child's data", read_all(sfd, got, n), n);
  rt_expect(!memcmp(got, want, (unsigned)n), "child's bytes", got[0]);
  return sfd;
}

/* With the cookie cached the SYN carries the data: a blocking send larger
 * than the SYN holds (the rest follows the handshake), and a non-blocking
 * one, which returns the bytes the SYN took at once. */
static void tcp_fastopen_data(void) {
  int lfd = fastopen_listener(7423, 4);
  fastopen_send(lfd, 7423);
  static char big[3000];
  for (unsigned i = 0; i < sizeof big; ++i) big[i] = (char)(i * 7 + i / 251);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("TCP_MAXSEG", opt_int(cfd, SOL_TCP, TCP_MAXSEG, 1000), 0);
  rt_expect_eq("large send", send_to(cfd, big, sizeof big, MSG_FASTOPEN, 7423), sizeof big);
  s_close(accept_with(lfd, big, sizeof big));
  s_close(cfd);
  cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("non-blocking send", send_to(cfd, "abc", 3, MSG_FASTOPEN | MSG_DONTWAIT, 7423), 3);
  int sfd = accept_with(lfd, "abc", 3);
  rt_expect_eq("reply", sys6(SYS_sendto, sfd, (long)"xyz", 3, 0, 0, 0), 3);
  char b[4];
  rt_expect_eq("reply read", read_all(cfd, b, 3), 3);
  rt_expect(!memcmp(b, "xyz", 3), "reply bytes", b[0]);
  s_close(sfd);
  s_close(cfd);
  s_close(lfd);
}

/* The client hears nothing (its filter drops all): the listener's child
 * still hands the SYN's data to accept and may answer before the handshake
 * ends; once the filter goes, the resent SYN-ACK completes it and the
 * answer arrives. */
static void tcp_fastopen_early(void) {
  int lfd = fastopen_listener(7424, 4);
  fastopen_send(lfd, 7424);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned k; } drop_all[] = {{0x06, 0, 0, 0}};
  struct { unsigned short len, pad; void* filter; } prog = {1, 0, drop_all};
  rt_expect_eq("filter", sys6(SYS_setsockopt, cfd, SOL_SOCKET, SO_ATTACH_FILTER, (long)&prog, 8, 0), 0);
  rt_expect_eq("send", send_to(cfd, "early", 5, MSG_FASTOPEN | MSG_DONTWAIT, 7424), 5);
  int sfd = accept_with(lfd, "early", 5);
  rt_expect_eq("answer", sys6(SYS_sendto, sfd, (long)"reply", 5, 0, 0, 0), 5);
  rt_expect_eq("detach", opt_int(cfd, SOL_SOCKET, SO_DETACH_FILTER, 0), 0);
  struct { int fd; short events, revents; } p = {cfd, POLLIN, 0};
  rt_expect_eq("poll", sys6(SYS_poll, (long)&p, 1, 10000, 0, 0, 0), 1);
  char b[8];
  rt_expect_eq("answer read", read_all(cfd, b, 5), 5);
  rt_expect(!memcmp(b, "reply", 5), "answer bytes", b[0]);
  s_close(sfd);
  s_close(cfd);
  s_close(lfd);
}

/* A cookie the listener no longer takes: the SYN's data is sent again
 * after the handshake, and the SYN-ACK's new cookie replaces it. */
static void tcp_fastopen_stale(void) {
  int lfd = fastopen_listener(7425, 4);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("send", send_to(cfd, "stale", 5, MSG_FASTOPEN, 7425), 5);
  s_close(accept_with(lfd, "stale", 5));
  s_close(cfd);
  s_close(lfd);
}

/* A listener given no Fast Open queue of its own gets one from the
 * setting (0x400: its backlog) and hands out cookies. */
static void tcp_fastopen_implicit(void) {
  if (!open_family()) return;
  int lfd = fastopen_listener(7427, 0);
  fastopen_send(lfd, 7427);
  s_close(lfd);
  rt_expect_eq("cookie", cached_cookie(), 8);
  s_close(nl);
}

/* Data without a cookie, on both sides' say-so. */
static void tcp_fastopen_bare(void) {
  int lfd = fastopen_listener(7426, 4);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("send", send_to(cfd, "bare", 4, MSG_FASTOPEN | MSG_DONTWAIT, 7426), 4);
  s_close(accept_with(lfd, "bare", 4));
  s_close(cfd);
  s_close(lfd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "netlink")) tcp_metrics_netlink();
  else if (rt_streq(c, "fastopen_off")) tcp_fastopen_off();
  else if (rt_streq(c, "fastopen_cookie")) tcp_fastopen_cookie();
  else if (rt_streq(c, "fastopen_data")) tcp_fastopen_data();
  else if (rt_streq(c, "fastopen_early")) tcp_fastopen_early();
  else if (rt_streq(c, "fastopen_stale")) tcp_fastopen_stale();
  else if (rt_streq(c, "fastopen_bare")) tcp_fastopen_bare();
  else if (rt_streq(c, "fastopen_implicit")) tcp_fastopen_implicit();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
