/* FIB lookups over netlink: requests for addresses of lo's prefix in the
 * local table and for an unrouted address in the main table come back
 * from the kernel (port 0) with the match filled in and the request kept;
 * requests shorter than a whole lookup record get no answer at all.
 *
 * Usage: fib_lookup. lo must be up with 127.0.0.1/8. Prints
 * "fib_lookup: ok", or one "FAIL" line per failed check. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  AF_NETLINK = 16, SOCK_RAW = 3, NETLINK_FIB_LOOKUP = 10, SOL_SOCKET = 0xFFFF, SO_RCVTIMEO = 0x1006,
  EAGAIN = 11, RTN_LOCAL = 2, RTN_BROADCAST = 3, RT_SCOPE_HOST = 254, RT_SCOPE_LINK = 253,
};

struct sockaddr_nl { unsigned short family, pad; unsigned pid, groups; };
struct nlmsghdr { unsigned len; unsigned short type, flags; unsigned seq, pid; };
struct fib_lookup_request {
  unsigned addr, mark;
  unsigned char tos, scope, tb_id_in, tb_id, prefixlen, nh_sel, type, rscope;
  int err;
};
struct lookup_msg { struct nlmsghdr h; struct fib_lookup_request r; };

static unsigned htonl(unsigned v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static long send_to_kernel(int fd, const void* msg, unsigned len) {
  struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  return sys6(SYS_sendto, fd, (long)msg, len, 0, (long)&kernel, sizeof kernel);
}

static void lookups(int fd) {
  static const struct {
    unsigned addr;
    unsigned char selector;
    int err;
    unsigned char tb_id, prefixlen, type, scope;
  } rows[] = {
      {0x7F000001, 255, 0, 255, 32, RTN_LOCAL, RT_SCOPE_HOST},
      {0x7F000009, 255, 0, 255, 8, RTN_LOCAL, RT_SCOPE_HOST},
      {0x7FFFFFFF, 255, 0, 255, 32, RTN_BROADCAST, RT_SCOPE_LINK},
      {0x0A010203, 0, 1, 254, 0, 0, 0},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    struct lookup_msg req;
    memset(&req, 0, sizeof req);
    req.h.len = sizeof req;
    req.h.seq = 100 + i;
    req.r.addr = htonl(rows[i].addr);
    req.r.mark = 7;
    req.r.tb_id_in = rows[i].selector;
    rt_expect_eq("send", send_to_kernel(fd, &req, sizeof req), sizeof req);
    struct lookup_msg reply;
    struct sockaddr_nl from = {0, 0, 99, 99};
    unsigned fromlen = sizeof from;
    long n = sys6(SYS_recvfrom, fd, (long)&reply, sizeof reply, 0, (long)&from, (long)&fromlen);
    rt_expect_eq("reply length", n, sizeof reply);
    if (n != sizeof reply) continue;
    rt_expect_eq("from the kernel", from.pid, 0);
    rt_expect_eq("no group", from.groups, 0);
    rt_expect_eq("sequence kept", reply.h.seq, 100 + i);
    rt_expect_eq("address kept", reply.r.addr, htonl(rows[i].addr));
    rt_expect_eq("mark kept", reply.r.mark, 7);
    rt_expect_eq("result", reply.r.err, rows[i].err);
    rt_expect_eq("table", reply.r.tb_id, rows[i].tb_id);
    if (rows[i].err) continue;
    rt_expect_eq("prefix length", reply.r.prefixlen, rows[i].prefixlen);
    rt_expect_eq("type", reply.r.type, rows[i].type);
    rt_expect_eq("scope", reply.r.rscope, rows[i].scope);
  }
}

/* Too short to hold a lookup record, or claiming more than was sent. */
static void malformed(int fd) {
  struct lookup_msg req;
  memset(&req, 0, sizeof req);
  req.r.addr = htonl(0x7F000001);
  req.h.len = sizeof req - 4;
  rt_expect_eq("short send", send_to_kernel(fd, &req, sizeof req - 4), sizeof req - 4);
  req.h.len = sizeof req;
  rt_expect_eq("truncated send", send_to_kernel(fd, &req, 20), 20);
  req.h.len = 8;
  rt_expect_eq("header send", send_to_kernel(fd, &req, 8), 8);
  char buf[64];
  rt_expect_eq("no answer", sys6(SYS_recvfrom, fd, (long)buf, sizeof buf, 0, 0, 0), -EAGAIN);
}

int main(void) {
  int fd = (int)sys6(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_FIB_LOOKUP, 0, 0, 0);
  rt_expect(fd >= 0, "socket", fd);
  if (fd < 0) return rt_failures;
  long tv[2] = {0, 300000};
  rt_expect_eq("timeout", sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)tv, sizeof tv, 0), 0);
  lookups(fd);
  malformed(fd);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("fib_lookup: ok\n");
  return rt_failures;
}
