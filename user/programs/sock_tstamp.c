/* Receive time stamps and drop counts as a program sees them on UDP over
 * lo: each stamp option yields its own control message carrying the time
 * the datagram arrived, none without an option, the count of datagrams
 * dropped on a full receive buffer, and the last stamp read by ioctl.
 *
 * Usage: sock_tstamp CASE. lo must be up with 127.0.0.1. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  ENOENT = 2, EFAULT = 14, EAGAIN = 11, EINVAL = 22,
  SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907,
  AF_INET = 2, SOCK_DGRAM = 1, MSG_DONTWAIT = 0x40,
  SOL_SOCKET = 0xFFFF, SO_RCVBUF = 0x1002,
  SO_TIMESTAMP = 29, SO_TIMESTAMPNS = 35, SO_TIMESTAMPING = 37, SO_RXQ_OVFL = 40,
  TS_RX_SOFTWARE = 0x8, TS_SOFTWARE = 0x10, TS_SYS_HARDWARE = 0x20, TS_RAW_HARDWARE = 0x40,
};

struct timeval { long sec, usec; };
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; unsigned namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; int flags; };
struct cmsghdr { unsigned len; int level; int type; };

static int udp_on(unsigned short port) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  struct sockaddr_in a = in_addr(port);
  rt_expect_eq("bind", sys6(SYS_bind, fd, (long)&a, 16, 0, 0, 0), 0);
  return fd;
}

static long set_int(int fd, int opt, int val) { return sys6(SYS_setsockopt, fd, SOL_SOCKET, opt, (long)&val, sizeof val, 0); }

static long send_to(int fd, unsigned short port, const void* b, unsigned n) {
  struct sockaddr_in a = in_addr(port);
  return sys6(SYS_sendto, fd, (long)b, n, 0, (long)&a, 16);
}

static long now_sec(void) {
  struct timeval tv;
  sys6(SYS_gettimeofday, (long)&tv, 0, 0, 0, 0, 0);
  return tv.sec;
}

/* One datagram received with its control data into ctl; its length. */
static long recv_with(int fd, void* ctl, unsigned ctl_len, unsigned* got_ctl) {
  char data[1500];
  struct iovec v = {data, sizeof data};
  struct msghdr m = {0, 0, &v, 1, ctl, ctl_len, 0};
  long n = sys6(SYS_recvmsg, fd, (long)&m, MSG_DONTWAIT, 0, 0, 0);
  *got_ctl = m.controllen;
  return n;
}

/* Each option, one datagram: the control message it yields (type 0: none)
 * with a stamp taken between the send and the receive. */
static void stamps(void) {
  static const struct {
    int opt, val, type;
    unsigned len;
  } rows[] = {
      {SO_TIMESTAMP, 1, SO_TIMESTAMP, 8},
      {SO_TIMESTAMPNS, 1, SO_TIMESTAMPNS, 8},
      {SO_TIMESTAMPING, TS_RX_SOFTWARE | TS_SOFTWARE, SO_TIMESTAMPING, 24},
      {SO_TIMESTAMPING, TS_RX_SOFTWARE | TS_SYS_HARDWARE | TS_RAW_HARDWARE, 0, 0},
      {SO_TIMESTAMP, 0, 0, 0},
  };
  /* A clock well past its start, so that no stamp can be zero. */
  struct timeval set = {1700000000, 0};
  rt_expect_eq("settimeofday", sys6(SYS_settimeofday, (long)&set, 0, 0, 0, 0, 0), 0);
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    int fd = udp_on(7400);
    rt_expect_eq("option", set_int(fd, rows[i].opt, rows[i].val), 0);
    long before = now_sec();
    rt_expect_eq("send", send_to(fd, 7400, "stamp", 5), 5);
    unsigned ctl[16], got = 0;
    memset(ctl, 0, sizeof ctl);
    rt_expect_eq("receive", recv_with(fd, ctl, sizeof ctl, &got), 5);
    long after = now_sec();
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    if (!rows[i].type) {
      rt_expect_eq("no control message", got, 0);
    } else {
      rt_expect_eq("control length", got, 12 + rows[i].len);
      rt_expect_eq("level", c->level, SOL_SOCKET);
      rt_expect_eq("type", c->type, rows[i].type);
      rt_expect_eq("cmsg_len", c->len, 12 + rows[i].len);
      long sec = (long)ctl[3], sub = (long)ctl[4];
      rt_expect(sec >= before && sec <= after, "stamp seconds", sec);
      rt_expect(sub >= 0 && sub < (rows[i].type == SO_TIMESTAMP ? 1000000 : 1000000000), "stamp fraction", sub);
      /* Only the software stamp of the three is filled. */
      if (rows[i].type == SO_TIMESTAMPING) rt_expect(!ctl[5] && !ctl[6] && !ctl[7] && !ctl[8], "hardware stamps", ctl[5]);
    }
    sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  }
  int fd = udp_on(7400);
  rt_expect_eq("stray timestamping bits", set_int(fd, SO_TIMESTAMPING, 0x80), -EINVAL);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

/* A full receive buffer drops datagrams; one queued after the drops tells
 * how many were lost, one queued before them tells nothing. */
static void drops(void) {
  int fd = udp_on(7401);
  rt_expect_eq("SO_RXQ_OVFL", set_int(fd, SO_RXQ_OVFL, 1), 0);
  set_int(fd, SO_RCVBUF, 2048);
  static char payload[1000];
  unsigned sent = 0;
  for (; sent < 30; ++sent) send_to(fd, 7401, payload, sizeof payload);
  unsigned ctl[16], got, received = 0;
  for (;;) {
    memset(ctl, 0, sizeof ctl);
    long n = recv_with(fd, ctl, sizeof ctl, &got);
    if (n < 0) {
      rt_expect_eq("drained", n, -EAGAIN);
      break;
    }
    rt_expect_eq("no drops before the first one", got, 0);
    ++received;
  }
  rt_expect(received > 0 && received < sent, "some dropped", received);
  send_to(fd, 7401, payload, sizeof payload);
  memset(ctl, 0, sizeof ctl);
  rt_expect_eq("after the drops", recv_with(fd, ctl, sizeof ctl, &got), sizeof payload);
  rt_expect_eq("drop message length", got, 16);
  rt_expect_eq("drop message type", ctl[2], SO_RXQ_OVFL);
  rt_expect_eq("dropped", ctl[3], sent - received);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

/* SIOCGSTAMP and SIOCGSTAMPNS: nothing before the first datagram, then
 * the time the last one arrived, in microseconds and in nanoseconds. */
static void ioctl_stamps(void) {
  struct timeval set = {1700000000, 0};
  rt_expect_eq("settimeofday", sys6(SYS_settimeofday, (long)&set, 0, 0, 0, 0, 0), 0);
  int fd = udp_on(7402);
  long t[2] = {0, 0};
  rt_expect_eq("no stamp yet", sys6(SYS_ioctl, fd, SIOCGSTAMP, (long)t, 0, 0, 0), -ENOENT);
  rt_expect_eq("no stamp yet (ns)", sys6(SYS_ioctl, fd, SIOCGSTAMPNS, (long)t, 0, 0, 0), -ENOENT);
  long before = now_sec();
  rt_expect_eq("send", send_to(fd, 7402, "stamp", 5), 5);
  unsigned ctl[16], got = 0;
  rt_expect_eq("receive", recv_with(fd, ctl, sizeof ctl, &got), 5);
  long after = now_sec();
  rt_expect_eq("SIOCGSTAMP", sys6(SYS_ioctl, fd, SIOCGSTAMP, (long)t, 0, 0, 0), 0);
  rt_expect(t[0] >= before && t[0] <= after, "stamp seconds", t[0]);
  rt_expect(t[1] >= 0 && t[1] < 1000000, "stamp microseconds", t[1]);
  long ns[2] = {0, 0};
  rt_expect_eq("SIOCGSTAMPNS", sys6(SYS_ioctl, fd, SIOCGSTAMPNS, (long)ns, 0, 0, 0), 0);
  rt_expect_eq("same seconds", ns[0], t[0]);
  rt_expect(ns[1] / 1000 == t[1], "same stamp in nanoseconds", ns[1]);
  rt_expect_eq("bad pointer", sys6(SYS_ioctl, fd, SIOCGSTAMP, 16, 0, 0, 0), -EFAULT);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "stamps")) stamps();
  else if (rt_streq(c, "drops")) drops();
  else if (rt_streq(c, "ioctl")) ioctl_stamps();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
