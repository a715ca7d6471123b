/* Socket diagnostics (netlink protocol 4) as a program sees it: requests
 * with bad types, short payloads and unknown families answered with their
 * errors; and, with the test handler of family 16 registered, a dump that
 * names the asking socket by its cookie and memory counters, then requests
 * that name it by that cookie (accepted) or by another one (ESTALE).
 *
 * Usage: net_diag errors|dump. Prints "CASE: ok" or "CASE: FAIL <step>";
 * exit status 0 on success. */
#include <rt.h>
#include <sysnum.h>

enum {
  ENOENT = 2, EINVAL = 22, EOPNOTSUPP = 122, ESTALE = 151,
  AF_NETLINK = 16, SOCK_DGRAM = 1, NETLINK_SOCK_DIAG = 4,
  NLM_F_REQUEST = 1, NLM_F_MULTI = 2, NLM_F_ACK = 4, NLM_F_DUMP = 0x300,
  NLMSG_ERROR = 2, NLMSG_DONE = 3, SOCK_DIAG_BY_FAMILY = 20,
  DIAG_MEMINFO = 1,
};

struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct nlattr { unsigned short len, type; };
struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };
/* The test handler's request and answer: family, protocol, two pad bytes
 * and the cookie. */
struct diag_req { unsigned char family, protocol; unsigned short pad; unsigned cookie[2]; };
struct diag_msg { unsigned char family, protocol; unsigned short pad; unsigned portid; unsigned cookie[2]; };

static long sys(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static unsigned char buf[8192];
static unsigned char req[256];
static unsigned seq = 700;
static int fd;

static int streq(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* Sends a request of the given type and payload length. */
static int send_req(int type, int flags, const void* payload, int len) {
  struct nlmsghdr* h = (struct nlmsghdr*)req;
  memset(req, 0, sizeof req);
  h->type = type;
  h->flags = NLM_F_REQUEST | flags;
  h->seq = ++seq;
  h->len = 16 + len;
  memcpy(req + 16, payload, len);
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys(SYS_sendto, fd, (long)req, h->len, 0, (long)&kernel, sizeof kernel) == h->len ? 0 : -1;
}

/* The error code of the answer to a request sent with the ack flag. */
static int ask(int type, const void* payload, int len) {
  if (send_req(type, NLM_F_ACK, payload, len)) return -9999;
  long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  if (n < 36 || h->type != NLMSG_ERROR || h->seq != seq) return -9998;
  return *(int*)(buf + 16);
}

static int open_diag(void) {
  fd = sys(SYS_socket, AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG, 0, 0, 0);
  struct sockaddr_nl me = {AF_NETLINK, 0, 0, 0};
  if (fd < 0 || sys(SYS_bind, fd, (long)&me, sizeof me, 0, 0, 0)) return -1;
  return 0;
}

static int errors(void) {
  if (open_diag()) return 1;
  struct diag_req r = {AF_NETLINK, 0, 0, {~0u, ~0u}};
  if (ask(SOCK_DIAG_BY_FAMILY, &r, 1) != -EINVAL) return 2;   /* payload of 1 byte */
  r.family = 41;
  if (ask(SOCK_DIAG_BY_FAMILY, &r, 2) != -EINVAL) return 3;   /* past the table */
  r.family = 30;
  if (ask(SOCK_DIAG_BY_FAMILY, &r, 2) != -ENOENT) return 4;   /* no handler */
  if (ask(17, &r, 2) != -EINVAL || ask(21, &r, 2) != -EINVAL) return 5;
  if (ask(18, &r, 2) != -EOPNOTSUPP) return 6;                /* no inet handler */
  /* A header alone, with nothing after it. */
  if (ask(SOCK_DIAG_BY_FAMILY, &r, 0) != -EINVAL) return 7;
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

static int dump(void) {
  if (open_diag()) return 1;
  struct sockaddr_nl me;
  int alen = sizeof me;
  if (sys(SYS_getsockname, fd, (long)&me, (long)&alen, 0, 0, 0) || !me.pid) return 2;
  struct diag_req r = {AF_NETLINK, NETLINK_SOCK_DIAG, 0, {~0u, ~0u}};
  if (send_req(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, &r, sizeof r)) return 3;
  unsigned cookie[2] = {0, 0};
  int found = 0, done = 0;
  while (!done) {
    long n = sys(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n <= 0) return 4;
    for (unsigned char* p = buf; p + 16 <= buf + n;) {
      struct nlmsghdr* h = (struct nlmsghdr*)p;
      if (h->len < 16 || p + h->len > buf + n || h->seq != seq) return 5;
      if (h->type == NLMSG_DONE) { done = 1; break; }
      if (h->type != SOCK_DIAG_BY_FAMILY || !(h->flags & NLM_F_MULTI)) return 6;
      struct diag_msg* m = (struct diag_msg*)(h + 1);
      if (h->len < 16 + sizeof *m + 4) return 7;
      if (m->family == AF_NETLINK && m->protocol == NETLINK_SOCK_DIAG && m->portid == me.pid) {
        struct nlattr* a = (struct nlattr*)(m + 1);
        unsigned mem[8];
        if (a->type != DIAG_MEMINFO || a->len != 4 + sizeof mem) return 8;
        memcpy(mem, a + 1, sizeof mem);
        /* An idle socket: nothing received, nothing being sent. */
        if (mem[2] != 0 || mem[1] == 0 || mem[3] == 0) return 9;
        cookie[0] = m->cookie[0], cookie[1] = m->cookie[1];
        found++;
      }
      p += (h->len + 3) & ~3u;
    }
  }
  if (found != 1 || (cookie[0] == ~0u && cookie[1] == ~0u)) return 10;
  /* The same socket named by its cookie; then by another one. */
  r.cookie[0] = cookie[0], r.cookie[1] = cookie[1];
  if (ask(SOCK_DIAG_BY_FAMILY, &r, sizeof r) != 0) return 11;
  r.cookie[0] ^= 4;
  if (ask(SOCK_DIAG_BY_FAMILY, &r, sizeof r) != -ESTALE) return 12;
  r.cookie[0] ^= 4, r.cookie[1] = 1;
  if (ask(SOCK_DIAG_BY_FAMILY, &r, sizeof r) != -ESTALE) return 13;
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    rt_puts("usage: net_diag errors|dump\n");
    return 2;
  }
  int step = 99;
  if (streq(argv[1], "errors")) step = errors();
  else if (streq(argv[1], "dump")) step = dump();
  rt_puts(argv[1]);
  if (step) {
    rt_puts(": FAIL ");
    rt_puti(step);
    rt_nl();
    return 1;
  }
  rt_puts(": ok\n");
  return 0;
}
