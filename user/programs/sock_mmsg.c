/* Several messages in one call, as a program sees them over UDP on lo:
 * sendmmsg to one and to changing destinations, its cap of 1024 entries,
 * recvmmsg on a non-blocking socket, with MSG_WAITFORONE and with a time-out,
 * a receive error after the first entry kept as the socket's pending error,
 * and hostile arguments.
 *
 * Usage: sock_mmsg CASE MODE. MODE "single" makes every socket call through
 * its own system call, "socketcall" through the multiplexer. lo must be up
 * with 127.0.0.1. Prints "CASE: ok", or one "FAIL" line per failed check;
 * the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EBADF = 9, EAGAIN = 11, EFAULT = 14, EINVAL = 22, ENOTSOCK = 95, EMSGSIZE = 97,
  AF_INET = 2, SOCK_DGRAM = 1, SOCK_NONBLOCK = 0x80,
  SOL_SOCKET = 0xFFFF, SO_ERROR = 0x1007, SO_RCVTIMEO = 0x1006,
  MSG_DONTWAIT = 0x40, MSG_WAITFORONE = 0x10000,
};

struct sockaddr_in { unsigned short family, port; unsigned addr; unsigned char zero[8]; };
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };
struct mmsghdr { struct msghdr hdr; unsigned len; };
struct timespec { long sec, nsec; };
struct timeval { long sec, usec; };

static int use_socketcall;

static long sc(int call, long a0, long a1, long a2, long a3, long a4, long a5) {
  long args[6] = {a0, a1, a2, a3, a4, a5};
  return rt_syscall(SYS_socketcall, call, (long)args, 0, 0, 0, 0);
}
static long sys6(long nr, long a, long b, long c, long d, long e, long f) { return rt_syscall(nr, a, b, c, d, e, f); }

static long s_socket(int t) { return use_socketcall ? sc(1, AF_INET, t, 0, 0, 0, 0) : sys6(SYS_socket, AF_INET, t, 0, 0, 0, 0); }
static long s_bind(int fd, const void* a, int l) { return use_socketcall ? sc(2, fd, (long)a, l, 0, 0, 0) : sys6(SYS_bind, fd, (long)a, l, 0, 0, 0); }
static long s_getsockname(int fd, void* a, int* l) { return use_socketcall ? sc(6, fd, (long)a, (long)l, 0, 0, 0) : sys6(SYS_getsockname, fd, (long)a, (long)l, 0, 0, 0); }
static long s_sendto(int fd, const void* b, unsigned n, const void* a, int l) {
  return use_socketcall ? sc(11, fd, (long)b, n, 0, (long)a, l) : sys6(SYS_sendto, fd, (long)b, n, 0, (long)a, l);
}
static long s_setsockopt(int fd, int lv, int o, const void* v, int l) {
  return use_socketcall ? sc(14, fd, lv, o, (long)v, l, 0) : sys6(SYS_setsockopt, fd, lv, o, (long)v, l, 0);
}
static long s_getsockopt(int fd, int lv, int o, void* v, int* l) {
  return use_socketcall ? sc(15, fd, lv, o, (long)v, (long)l, 0) : sys6(SYS_getsockopt, fd, lv, o, (long)v, (long)l, 0);
}
static long s_sendmmsg(int fd, struct mmsghdr* v, unsigned n, unsigned f) {
  return use_socketcall ? sc(20, fd, (long)v, n, f, 0, 0) : sys6(SYS_sendmmsg, fd, (long)v, n, f, 0, 0);
}
static long s_recvmmsg(int fd, struct mmsghdr* v, unsigned n, unsigned f, struct timespec* t) {
  return use_socketcall ? sc(19, fd, (long)v, n, f, (long)t, 0) : sys6(SYS_recvmmsg, fd, (long)v, n, f, (long)t, 0);
}
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }

static unsigned short htons(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }
#define LOOPBACK 0x0100007Fu

static struct sockaddr_in lo_addr(unsigned short port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.family = AF_INET;
  a.port = htons(port);
  a.addr = LOOPBACK;
  return a;
}

/* A UDP socket bound to 127.0.0.1:port. */
static int bound(unsigned short port, int type) {
  int fd = (int)s_socket(type);
  struct sockaddr_in a = lo_addr(port);
  rt_expect_eq("bind", s_bind(fd, &a, sizeof a), 0);
  return fd;
}

static int pending_error(int fd) {
  int v = -1, l = sizeof v;
  s_getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &l);
  return v;
}

/* Receive entries, each with one vector into its own slot of bufs. */
enum { SLOTS = 8, SLOT = 512 };
static char bufs[SLOTS][SLOT];
static struct iovec rx_iov[SLOTS];
static struct sockaddr_in rx_names[SLOTS];
static struct mmsghdr rx[SLOTS];

static void prepare_rx(void) {
  memset(rx, 0, sizeof rx);
  for (int i = 0; i < SLOTS; ++i) {
    rx_iov[i].base = bufs[i];
    rx_iov[i].len = SLOT;
    rx[i].hdr.iov = &rx_iov[i];
    rx[i].hdr.iovlen = 1;
    rx[i].hdr.name = &rx_names[i];
    rx[i].hdr.namelen = sizeof rx_names[i];
    rx[i].len = 0xDEAD;
  }
}

static char payload[SLOT];

/* Three messages to one destination in one call, read back in one call. */
static void batch(void) {
  int rxfd = bound(7301, SOCK_DGRAM | SOCK_NONBLOCK);
  int tx = bound(7302, SOCK_DGRAM);
  struct sockaddr_in to = lo_addr(7301);
  for (int i = 0; i < SLOT; ++i) payload[i] = (char)(i * 5 + 1);
  /* The first message gathers two vectors; the second is empty. */
  struct iovec v[4] = {{payload, 3}, {payload + 3, 2}, {payload, 0}, {payload, 300}};
  struct mmsghdr tx_v[3];
  memset(tx_v, 0, sizeof tx_v);
  struct iovec* starts[3] = {&v[0], &v[2], &v[3]};
  unsigned counts[3] = {2, 1, 1}, lengths[3] = {5, 0, 300};
  for (int i = 0; i < 3; ++i) {
    tx_v[i].hdr.name = &to;
    tx_v[i].hdr.namelen = sizeof to;
    tx_v[i].hdr.iov = starts[i];
    tx_v[i].hdr.iovlen = counts[i];
  }
  rt_expect_eq("sendmmsg", s_sendmmsg(tx, tx_v, 3, 0), 3);
  for (int i = 0; i < 3; ++i) rt_expect_eq("sent length", tx_v[i].len, lengths[i]);
  prepare_rx();
  /* Three queued, ten asked: three come back and no EAGAIN is kept. */
  rt_expect_eq("recvmmsg", s_recvmmsg(rxfd, rx, SLOTS, 0, 0), 3);
  for (int i = 0; i < 3; ++i) {
    rt_expect_eq("received length", rx[i].len, lengths[i]);
    rt_expect(!memcmp(bufs[i], payload, lengths[i]), "received bytes", i);
    rt_expect(rx[i].hdr.namelen == 16 && rx_names[i].port == htons(7302) && rx_names[i].addr == LOOPBACK,
              "sender address", rx_names[i].port);
  }
  rt_expect_eq("entry 4 untouched", rx[3].len, 0xDEAD);
  rt_expect_eq("no pending error", pending_error(rxfd), 0);
  rt_expect_eq("empty queue", s_recvmmsg(rxfd, rx, SLOTS, 0, 0), -EAGAIN);
  rt_expect_eq("count 0", s_recvmmsg(rxfd, rx, 0, 0, 0), 0);

  /* Destinations that change between entries reach each receiver. */
  int rx2 = bound(7303, SOCK_DGRAM | SOCK_NONBLOCK);
  struct sockaddr_in to2 = lo_addr(7303);
  struct sockaddr_in* dest[4] = {&to, &to2, &to2, &to};
  struct mmsghdr mixed[4];
  memset(mixed, 0, sizeof mixed);
  struct iovec one = {payload, 7};
  for (int i = 0; i < 4; ++i) {
    mixed[i].hdr.name = dest[i];
    mixed[i].hdr.namelen = sizeof to;
    mixed[i].hdr.iov = &one;
    mixed[i].hdr.iovlen = 1;
  }
  rt_expect_eq("mixed sendmmsg", s_sendmmsg(tx, mixed, 4, 0), 4);
  prepare_rx();
  rt_expect_eq("first receiver", s_recvmmsg(rxfd, rx, SLOTS, MSG_DONTWAIT, 0), 2);
  prepare_rx();
  rt_expect_eq("second receiver", s_recvmmsg(rx2, rx, SLOTS, MSG_DONTWAIT, 0), 2);
  s_close(rx2);
  s_close(tx);
  s_close(rxfd);
}

/* One call sends at most 1024 entries. */
static void cap(void) {
  enum { N = 2000 };
  static struct mmsghdr many[N];
  int rxfd = bound(7304, SOCK_DGRAM | SOCK_NONBLOCK);
  int tx = (int)s_socket(SOCK_DGRAM);
  struct sockaddr_in to = lo_addr(7304);
  struct iovec one = {payload, 1};
  for (int i = 0; i < N; ++i) {
    many[i].hdr.name = &to;
    many[i].hdr.namelen = sizeof to;
    many[i].hdr.iov = &one;
    many[i].hdr.iovlen = 1;
    many[i].len = 0xDEAD;
  }
  rt_expect_eq("2000 entries", s_sendmmsg(tx, many, N, 0), 1024);
  rt_expect_eq("last sent entry", many[1023].len, 1);
  rt_expect_eq("first unsent entry", many[1024].len, 0xDEAD);
  s_close(tx);
  s_close(rxfd);
}

/* MSG_WAITFORONE waits for the first datagram only; a time-out is counted
 * down between entries and written back. */
static long now_ms(void) {
  struct timespec t;
  sys6(SYS_clock_gettime, 1 /* CLOCK_MONOTONIC */, (long)&t, 0, 0, 0, 0);
  return t.sec * 1000 + t.nsec / 1000000;
}

static void waiting(void) {
  int rxfd = bound(7305, SOCK_DGRAM);
  struct timeval limit = {2, 0};
  s_setsockopt(rxfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int tx = (int)s_socket(SOCK_DGRAM);
  struct sockaddr_in to = lo_addr(7305);
  s_sendto(tx, "late", 4, &to, sizeof to);
  /* One queued, four asked: without MSG_WAITFORONE the second entry would
   * wait out the two-second receive time-out. */
  prepare_rx();
  long start = now_ms();
  rt_expect_eq("wait for one", s_recvmmsg(rxfd, rx, 4, MSG_WAITFORONE, 0), 1);
  rt_expect(now_ms() - start < 1000, "did not wait for more", now_ms() - start);
  rt_expect_eq("its length", rx[0].len, 4);
  rt_expect_eq("no error kept", pending_error(rxfd), 0);

  /* Two queued and two asked with a time-out: both come, and what is left
   * of the time-out comes back. */
  s_sendto(tx, "a", 1, &to, sizeof to);
  s_sendto(tx, "bb", 2, &to, sizeof to);
  struct timespec t = {5, 0};
  prepare_rx();
  rt_expect_eq("with time-out", s_recvmmsg(rxfd, rx, 2, 0, &t), 2);
  rt_expect(t.sec >= 0 && t.sec <= 5 && t.nsec >= 0 && t.nsec < 1000000000 && (t.sec < 5 || t.nsec == 0),
            "time left", t.sec);

  /* Bad time-outs are refused before anything is read. */
  static const struct timespec bad[] = {{0, 1000000000}, {-1, 0}, {0, -1}};
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
    struct timespec b = bad[i];
    rt_expect_eq("bad time-out", s_recvmmsg(rxfd, rx, 2, 0, &b), -EINVAL);
  }
  rt_expect_eq("time-out pointer", s_recvmmsg(rxfd, rx, 2, 0, (struct timespec*)16), -EFAULT);
  s_close(tx);
  s_close(rxfd);
}

/* An error after the first entry: the count comes back and the error is
 * kept for the next call. */
static void partial(void) {
  int rxfd = bound(7306, SOCK_DGRAM | SOCK_NONBLOCK);
  int tx = (int)s_socket(SOCK_DGRAM);
  struct sockaddr_in to = lo_addr(7306);
  for (int i = 0; i < 3; ++i) s_sendto(tx, "data", 4, &to, sizeof to);
  prepare_rx();
  rx_iov[1].base = (void*)16;
  rt_expect_eq("partial receive", s_recvmmsg(rxfd, rx, 3, 0, 0), 1);
  rt_expect_eq("kept error", s_recvmmsg(rxfd, rx, 3, 0, 0), -EFAULT);
  rt_expect_eq("error read once", pending_error(rxfd), 0);

  /* A send that fails on its second entry reports the first. */
  struct iovec one = {payload, 1};
  struct mmsghdr two[2];
  memset(two, 0, sizeof two);
  for (int i = 0; i < 2; ++i) {
    two[i].hdr.name = &to;
    two[i].hdr.namelen = sizeof to;
    two[i].hdr.iov = &one;
    two[i].hdr.iovlen = 1;
  }
  two[1].hdr.iovlen = 1025;
  rt_expect_eq("second entry too long", s_sendmmsg(tx, two, 2, 0), 1);
  rt_expect_eq("first entry too long", s_sendmmsg(tx, &two[1], 1, 0), -EMSGSIZE);
  two[1].hdr.iovlen = 1;
  two[1].hdr.namelen = 129;
  rt_expect_eq("address too long", s_sendmmsg(tx, &two[1], 1, 0), -EINVAL);
  s_close(tx);
  s_close(rxfd);
}

static void hostile(void) {
  int fd = (int)s_socket(SOCK_DGRAM);
  prepare_rx();
  rt_expect_eq("bad entries", s_sendmmsg(fd, (struct mmsghdr*)16, 2, 0), -EFAULT);
  rt_expect_eq("bad receive entries", s_recvmmsg(fd, (struct mmsghdr*)16, 2, MSG_DONTWAIT, 0), -EFAULT);
  rt_expect_eq("send count 0", s_sendmmsg(fd, rx, 0, 0), 0);
  rt_expect_eq("closed descriptor", s_sendmmsg(999, rx, 1, 0), -EBADF);
  rt_expect_eq("closed descriptor receive", s_recvmmsg(999, rx, 1, 0, 0), -EBADF);
  int p[2];
  rt_pipe(p);
  rt_expect_eq("pipe", s_sendmmsg(p[1], rx, 1, 0), -ENOTSOCK);
  rt_expect_eq("pipe receive", s_recvmmsg(p[0], rx, 1, 0, 0), -ENOTSOCK);
  s_close(p[0]);
  s_close(p[1]);
  struct sockaddr_in me;
  int ml = sizeof me;
  rt_expect_eq("still usable", s_getsockname(fd, &me, &ml), 0);
  s_close(fd);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  const char* c = argv[1];
  use_socketcall = rt_streq(argv[2], "socketcall");
  if (rt_streq(c, "batch")) batch();
  else if (rt_streq(c, "cap")) cap();
  else if (rt_streq(c, "waiting")) waiting();
  else if (rt_streq(c, "partial")) partial();
  else if (rt_streq(c, "hostile")) hostile();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
