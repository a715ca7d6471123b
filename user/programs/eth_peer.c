/* TCP between two boards cabled to each other: one listens, one connects;
 * an echo, then SIZE bytes each way with every byte checked.
 *
 * Usage:
 *   eth_peer listen PORT SIZE
 *   eth_peer connect ADDR PORT SIZE   (ADDR a dotted quad; the connect is
 *       retried while the other board is not listening yet)
 *   eth_peer sink PORT                 accepts one connection and reads it
 *       until it ends (the board is meant to vanish while it reads)
 *   eth_peer stream ADDR PORT          connects (retried as above) and
 *       sends until a send fails; the connection must have carried data
 *       and end by a time-out or a reset: prints "stream: ended by
 *       time-out|reset after N bytes"
 * Prints "listen: ok" or "connect: ok", or one "FAIL" line per failed
 * check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "eth_net.h"

enum { SO_RCVTIMEO = 0x1006, SO_REUSEADDR = 0x0004, EPIPE = 32, ECONNRESET = 131, ETIMEDOUT = 145,
       MSG_NOSIGNAL = 0x4000 };

/* The byte at offset i of stream s. */
static unsigned char pattern(unsigned i, unsigned s) { return (unsigned char)((i * 2654435761u + s) >> 13); }

static char buf[32768];

static void send_stream(int fd, unsigned size, unsigned s) {
  unsigned done = 0;
  while (done < size) {
    unsigned n = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < n; ++i) buf[i] = (char)pattern(done + i, s);
    unsigned off = 0;
    while (off < n) {
      long r = sys6(SYS_sendto, fd, (long)(buf + off), n - off, 0, 0, 0);
      if (r <= 0) {
        rt_expect_eq("send", r, 1);
        return;
      }
      off += (unsigned)r;
    }
    done += n;
  }
}

static void recv_stream(int fd, unsigned size, unsigned s) {
  unsigned done = 0, wrong = 0;
  while (done < size) {
    unsigned want = size - done < sizeof buf ? size - done : sizeof buf;
    long r = sys6(SYS_recvfrom, fd, (long)buf, want, 0, 0, 0);
    if (r <= 0) {
      rt_expect_eq("stream cut short at", done, size);
      return;
    }
    for (long i = 0; i < r; ++i) wrong += (unsigned char)buf[i] != pattern(done + (unsigned)i, s);
    done += (unsigned)r;
  }
  rt_expect_eq("bytes differing", wrong, 0);
}

static void timeout(int fd, long sec) {
  struct timeval tv = {sec, 0};
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
}

/* One connection accepted on port; its socket, or -1. *l is the listening
 * socket. */
static int accept_one(unsigned short port, int* l) {
  *l = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  int one = 1;
  sys6(SYS_setsockopt, *l, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  struct sockaddr_in a = at(0, port);
  rt_expect_eq("bind", sys6(SYS_bind, *l, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, *l, 1, 0, 0, 0, 0), 0);
  int c = (int)sys6(SYS_accept, *l, 0, 0, 0, 0, 0);
  if (c < 0) {
    rt_expect_eq("accept", c, 0);
    return -1;
  }
  return c;
}

/* A connection to addr:port, tried again while the other board is not
 * listening yet; its socket, or -1. */
static int connect_to(unsigned addr, unsigned short port) {
  int fd = -1;
  long r = -1;
  for (int tries = 0; tries < 120 && r; ++tries) {
    if (fd >= 0) {
      sys6(SYS_close, fd, 0, 0, 0, 0, 0);
      struct timespec ts = {0, 250000000};
      sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
    }
    fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
    struct sockaddr_in a = at(addr, port);
    r = sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0);
  }
  if (r) {
    rt_expect_eq("connect", r, 0);
    return -1;
  }
  return fd;
}

static void listen_side(unsigned short port, unsigned size) {
  int l;
  int c = accept_one(port, &l);
  if (c < 0) return;
  timeout(c, 30);
  /* Echo: 1000 bytes back as they came. */
  unsigned got = 0;
  while (got < 1000) {
    long r = sys6(SYS_recvfrom, c, (long)(buf + got), 1000 - got, 0, 0, 0);
    if (r <= 0) break;
    got += (unsigned)r;
  }
  rt_expect_eq("echo request", got, 1000);
  rt_expect_eq("echo", sys6(SYS_sendto, c, (long)buf, got, 0, 0, 0), got);
  recv_stream(c, size, 1);
  send_stream(c, size, 2);
  rt_expect_eq("end of stream", sys6(SYS_recvfrom, c, (long)buf, 1, 0, 0, 0), 0);
  sys6(SYS_close, c, 0, 0, 0, 0, 0);
  sys6(SYS_close, l, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("listen: ok\n");
}

static void connect_side(unsigned addr, unsigned short port, unsigned size) {
  int fd = connect_to(addr, port);
  if (fd < 0) return;
  timeout(fd, 30);
  static char echo[1000];
  for (unsigned i = 0; i < sizeof echo; ++i) echo[i] = (char)pattern(i, 7);
  rt_expect_eq("echo sent", sys6(SYS_sendto, fd, (long)echo, sizeof echo, 0, 0, 0), sizeof echo);
  unsigned got = 0;
  while (got < sizeof echo) {
    long n = sys6(SYS_recvfrom, fd, (long)(buf + got), sizeof echo - got, 0, 0, 0);
    if (n <= 0) break;
    got += (unsigned)n;
  }
  rt_expect(got == sizeof echo && !memcmp(buf, echo, sizeof echo), "echo came back", got);
  send_stream(fd, size, 1);
  recv_stream(fd, size, 2);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  /* The board stays a moment, so that our end of the stream reaches the
   * other board before this one goes away. */
  struct timespec ts = {1, 0};
  sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("connect: ok\n");
}

static void sink(unsigned short port) {
  int l;
  int c = accept_one(port, &l);
  if (c < 0) return;
  long r;
  while ((r = sys6(SYS_recvfrom, c, (long)buf, sizeof buf, 0, 0, 0)) > 0) continue;
  rt_puts("sink: ended ");
  rt_puti(r);
  rt_nl();
}

static void stream(unsigned addr, unsigned short port) {
  int fd = connect_to(addr, port);
  if (fd < 0) return;
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (char)pattern(i, 3);
  unsigned sent = 0;
  long r;
  /* A reset may be reported as such or, once the socket has closed, as a
   * broken pipe, without the signal. */
  while ((r = sys6(SYS_sendto, fd, (long)buf, sizeof buf, MSG_NOSIGNAL, 0, 0)) > 0) sent += (unsigned)r;
  rt_expect(r == -ETIMEDOUT || r == -ECONNRESET || r == -EPIPE, "send ended by", r);
  rt_expect(sent > 0, "data carried", 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) {
    rt_puts(r == -ETIMEDOUT ? "stream: ended by time-out after " : "stream: ended by reset after ");
    rt_putu(sent);
    rt_puts(" bytes\n");
  }
}

int main(int argc, char** argv) {
  if (argc >= 4 && rt_streq(argv[1], "listen"))
    listen_side((unsigned short)number(argv[2]), number(argv[3]));
  else if (argc >= 5 && rt_streq(argv[1], "connect"))
    connect_side(dotted(argv[2]), (unsigned short)number(argv[3]), number(argv[4]));
  else if (argc >= 3 && rt_streq(argv[1], "sink"))
    sink((unsigned short)number(argv[2]));
  else if (argc >= 4 && rt_streq(argv[1], "stream"))
    stream(dotted(argv[2]), (unsigned short)number(argv[3]));
  else
    return 100;
  return rt_failures;
}
