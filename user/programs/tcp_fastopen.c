/* Fast Open cookies over lo as programs see them: a send with MSG_FASTOPEN
 * opens the connection and asks a listener that takes Fast Open for a
 * cookie, which the client's cache then shows through generic netlink;
 * the refusals of the setting, the socket option and a second request.
 *
 * Usage: tcp_fastopen CASE. lo must be up with 127.0.0.1; "off" expects
 * net.ipv4.tcp_fastopen 0, "cookie" 3. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EINVAL = 22, EOPNOTSUPP = 122, EISCONN = 133,
  AF_INET = 2, AF_NETLINK = 16, SOCK_STREAM = 2, SOCK_RAW = 3, NETLINK_GENERIC = 16,
  SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004, SOL_TCP = 6, TCP_FASTOPEN = 23,
  MSG_FASTOPEN = 0x20000000,
  NLM_F_REQUEST = 1, NLMSG_ERROR = 2, GENL_ID_CTRL = 16, CTRL_CMD_GETFAMILY = 3, CTRL_ATTR_FAMILY_ID = 1,
  CTRL_ATTR_FAMILY_NAME = 2, CMD_GET = 1, CMD_DEL = 2, NLM_F_ACK = 4, ATTR_ADDR_IPV4 = 1, ATTR_FOPEN_MSS = 7,
  ATTR_FOPEN_COOKIE = 10,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };

static unsigned htonl(unsigned v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
#define LOOPBACK htonl(0x7F000001)

static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }

static struct sockaddr_in in_addr(unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.family = AF_INET;
  a.port = htons(port);
  a.addr = LOOPBACK;
  return a;
}

static int opt_int(int fd, int level, int opt, int val) {
  return (int)sys6(SYS_setsockopt, fd, level, opt, (long)&val, sizeof val, 0);
}

static int listener(unsigned short port, int fastopen_limit) {
  struct sockaddr_in a = in_addr(port);
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  opt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (fastopen_limit) rt_expect_eq("TCP_FASTOPEN", opt_int(fd, SOL_TCP, TCP_FASTOPEN, fastopen_limit), 0);
  rt_expect_eq("bind", sys6(SYS_bind, fd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, fd, 4, 0, 0, 0, 0), 0);
  return fd;
}

/* A send with MSG_FASTOPEN opening a connection to the port; the data
 * arrives at the listener's child. Returns the client's socket. */
static int fastopen_send(int lfd, unsigned short port) {
  struct sockaddr_in a = in_addr(port);
  int cfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("fastopen send", sys6(SYS_sendto, cfd, (long)"hello", 5, MSG_FASTOPEN, (long)&a, 16), 5);
  int sfd = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
  char b[16];
  rt_expect_eq("data", sys6(SYS_recvfrom, sfd, (long)b, sizeof b, 0, 0, 0), 5);
  rt_expect(!memcmp(b, "hello", 5), "bytes", b[0]);
  /* On a connected socket the flag asks for a connect that cannot be. */
  rt_expect_eq("again", sys6(SYS_sendto, cfd, (long)"x", 1, MSG_FASTOPEN, (long)&a, 16), -EISCONN);
  s_close(sfd);
  return cfd;
}

static unsigned char req[64], buf[4096];

/* The cached Fast Open attributes of 127.0.0.1: cookie length and MSS. */
static void cached(int* cookie_len, int* mss) {
  *cookie_len = -1;
  *mss = -1;
  int nl = (int)sys6(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, 0, 0, 0);
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, sizeof req);
  h->type = GENL_ID_CTRL; h->flags = NLM_F_REQUEST; h->seq = 1; req[16] = CTRL_CMD_GETFAMILY; req[17] = 1;
  struct nlattr* a = (struct nlattr*)(req + 20);
  a->type = CTRL_ATTR_FAMILY_NAME; a->len = 4 + 12; memcpy(a + 1, "tcp_metrics", 12);
  h->len = 20 + 16;
  sys6(SYS_sendto, nl, (long)req, h->len, 0, 0, 0);
  long n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
  unsigned short family = 0;
  for (unsigned char* p = buf + 20; p + 4 <= buf + n; p += (((struct nlattr*)p)->len + 3) & ~3u) {
    struct nlattr* at = (struct nlattr*)p;
    if (at->len < 4) break;
    if (at->type == CTRL_ATTR_FAMILY_ID) family = *(unsigned short*)(at + 1);
  }
  memset(req, 0, sizeof req);
  h->type = family; h->flags = NLM_F_REQUEST; h->seq = 2; req[16] = CMD_GET; req[17] = 1;
  a->type = ATTR_ADDR_IPV4; a->len = 8;
  unsigned lo = LOOPBACK;
  memcpy(a + 1, &lo, 4);
  h->len = 28;
  sys6(SYS_sendto, nl, (long)req, h->len, 0, 0, 0);
  n = sys6(SYS_recvfrom, nl, (long)buf, sizeof buf, 0, 0, 0);
  rt_expect(n > 20 && ((struct nlmsghdr*)buf)->type == family, "metrics entry", n > 16 ? *(int*)(buf + 16) : n);
  for (unsigned char* p = buf + 20; n > 20 && p + 4 <= buf + n; p += (((struct nlattr*)p)->len + 3) & ~3u) {
    struct nlattr* at = (struct nlattr*)p;
    if (at->len < 4) break;
    if (at->type == ATTR_FOPEN_COOKIE) *cookie_len = at->len - 4;
    if (at->type == ATTR_FOPEN_MSS) *mss = *(unsigned short*)(at + 1);
  }
  s_close(nl);
}

/* With client Fast Open off (net.ipv4.tcp_fastopen 0) the flag is refused. */
static void tcp_fastopen_off(void) {
  struct sockaddr_in a = in_addr(7420);
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  rt_expect_eq("client off", sys6(SYS_sendto, fd, (long)"x", 1, MSG_FASTOPEN, (long)&a, 16), -EOPNOTSUPP);
  rt_expect_eq("negative limit", opt_int(fd, SOL_TCP, TCP_FASTOPEN, -1), -EINVAL);
  s_close(fd);
}

/* With client and server on (3). */
static void tcp_fastopen_cookie_case(void) {
  unsigned short port = 7421;
  int lfd = listener(port, 4);
  int cfd = fastopen_send(lfd, port);
  /* The option is for listeners: not on a connected socket. */
  rt_expect_eq("limit when connected", opt_int(cfd, SOL_TCP, TCP_FASTOPEN, 4), -EINVAL);
  s_close(cfd);
  int cookie_len, mss;
  cached(&cookie_len, &mss);
  rt_expect_eq("cookie", cookie_len, 8);
  rt_expect(mss > 0, "peer mss", mss);
  s_close(lfd);

  /* A listener without a Fast Open queue hands out no cookie (the one
   * cached stays). */
  lfd = listener(port + 1, 0);
  cfd = fastopen_send(lfd, port + 1);
  s_close(cfd);
  s_close(lfd);
  cached(&cookie_len, &mss);
  rt_expect_eq("cookie kept", cookie_len, 8);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "off")) tcp_fastopen_off();
  else if (rt_streq(c, "cookie")) tcp_fastopen_cookie_case();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
