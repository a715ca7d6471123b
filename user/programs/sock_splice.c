/* Splice from a TCP socket on 127.0.0.1 into a pipe, and from a pipe into
 * a socket: a stream read back through the pipe, a stream relayed from one
 * socket to another by splice alone, the urgent byte left out, and the
 * errors of sockets and pipes that cannot take part.
 *
 * Usage: sock_splice CASE. lo must be up with 127.0.0.1. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  EAGAIN = 11, EINVAL = 22, ENOTCONN = 134,
  AF_INET = 2, SOCK_STREAM = 2, SOCK_DGRAM = 1,
  SOL_SOCKET = 0xFFFF, SO_RCVTIMEO = 0x1006, SO_REUSEADDR = 0x0004,
  MSG_OOB = 1, O_NONBLOCK = 0x80, F_GETFL = 3, F_SETFL = 4,
  SPLICE_F_NONBLOCK = 2, SHUT_WR = 1, PIPE_BYTES = 65536, POLLOUT = 4,
};

struct timeval { long sec, usec; };
struct timespec { long sec, nsec; };
struct pollfd { int fd; short events, revents; };

static long s_socket(int type) { return sys6(SYS_socket, AF_INET, type, 0, 0, 0, 0); }
static long s_send(int fd, const void* b, unsigned n, unsigned fl) { return sys6(SYS_sendto, fd, (long)b, n, fl, 0, 0); }
static long s_recv(int fd, void* b, unsigned n, unsigned fl) { return sys6(SYS_recvfrom, fd, (long)b, n, fl, 0, 0); }
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }
static long s_splice(int in, void* off_in, int out, unsigned n, unsigned fl) {
  return sys6(SYS_splice, in, (long)off_in, out, 0, n, fl);
}
static void s_sleep_ms(long ms) {
  struct timespec ts = {0, ms * 1000000};
  sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
}

static int listener(unsigned short port) {
  int fd = (int)s_socket(SOCK_STREAM), one = 1;
  struct sockaddr_in a = in_addr(port);
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  rt_expect_eq("bind", sys6(SYS_bind, fd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, fd, 4, 0, 0, 0, 0), 0);
  return fd;
}

static int connect_to(unsigned short port) {
  int fd = (int)s_socket(SOCK_STREAM);
  struct sockaddr_in a = in_addr(port);
  rt_expect_eq("connect", sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0), 0);
  return fd;
}

static void reap(long pid) {
  int status = -1;
  rt_expect_eq("wait", sys6(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("child status", status, 0);
}

static unsigned char pattern(unsigned i) { return (unsigned char)((i * 2654435761u + 7) >> 13); }

static char buf[PIPE_BYTES];

static int send_pattern(int fd, unsigned size) {
  for (unsigned off = 0; off < size;) {
    unsigned n = size - off < sizeof buf ? size - off : sizeof buf;
    for (unsigned i = 0; i < n; ++i) buf[i] = (char)pattern(off + i);
    for (unsigned done = 0; done < n;) {
      long r = s_send(fd, buf + done, n - done, 0);
      if (r <= 0) return -1;
      done += (unsigned)r;
    }
    off += n;
  }
  return 0;
}

/* Bytes of the pattern that arrive on fd until the end of the stream; the
 * first mismatch makes it -1. */
static long recv_pattern(int fd) {
  unsigned got = 0;
  for (;;) {
    long n = s_recv(fd, buf, sizeof buf, 0);
    if (n < 0) return n;
    if (n == 0) return got;
    for (long i = 0; i < n; ++i)
      if ((unsigned char)buf[i] != pattern(got + (unsigned)i)) return -1;
    got += (unsigned)n;
  }
}

enum { STREAM_BYTES = 300000 };

/* A child on port accepts one connection and sends the pattern; with echo
 * it also checks that the same bytes come back. */
static long serve(unsigned short port, int echo) {
  int lfd = listener(port);
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    int c = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
    if (c < 0) rt_exit(2);
    /* With echo, a process of its own takes the stream back meanwhile: a
     * sender that does not read would stall the relay. */
    long reader = echo ? sys6(SYS_fork, 0, 0, 0, 0, 0, 0) : 1;
    if (reader == 0) rt_exit(recv_pattern(c) == STREAM_BYTES ? 0 : 3);
    if (send_pattern(c, STREAM_BYTES)) rt_exit(2);
    sys6(SYS_shutdown, c, SHUT_WR, 0, 0, 0, 0);
    if (echo) {
      int status = -1;
      sys6(SYS_wait4, reader, (long)&status, 0, 0, 0, 0);
      if (status != 0) rt_exit(4);
    }
    rt_exit(0);
  }
  s_close(lfd);
  return pid;
}

/* Socket to pipe in odd-sized pieces, read back from the pipe; the end of
 * the stream makes splice return 0. */
static void to_pipe(void) {
  long pid = serve(7300, 0);
  int fd = connect_to(7300), p[2];
  rt_expect_eq("pipe", rt_pipe(p), 0);
  unsigned got = 0, bad = 0;
  for (;;) {
    long n = s_splice(fd, 0, p[1], 12345, 0);
    if (n <= 0) {
      rt_expect_eq("end of stream", n, 0);
      break;
    }
    rt_expect(n <= 12345, "piece size", n);
    for (long done = 0; done < n;) {
      long r = rt_sys3(SYS_read, p[0], (long)buf, (long)(n - done));
      if (r <= 0) {
        rt_expect_eq("pipe read", r, 1);
        return;
      }
      for (long i = 0; i < r; ++i) bad += (unsigned char)buf[i] != pattern(got + (unsigned)i);
      got += (unsigned)r;
      done += r;
    }
  }
  rt_expect_eq("bytes", got, STREAM_BYTES);
  rt_expect_eq("mismatches", bad, 0);
  s_close(fd);
  s_close(p[0]);
  s_close(p[1]);
  reap(pid);
}

/* The stream goes back to its sender through a pipe, by splice alone. */
static void relay(void) {
  long pid = serve(7301, 1);
  int fd = connect_to(7301), p[2];
  rt_expect_eq("pipe", rt_pipe(p), 0);
  unsigned total = 0;
  for (;;) {
    long n = s_splice(fd, 0, p[1], PIPE_BYTES, 0);
    if (n <= 0) {
      rt_expect_eq("end of stream", n, 0);
      break;
    }
    for (long left = n; left > 0;) {
      long w = s_splice(p[0], 0, fd, (unsigned)left, 0);
      if (w <= 0) {
        rt_expect_eq("splice to socket", w, 1);
        return;
      }
      left -= w;
    }
    total += (unsigned)n;
  }
  rt_expect_eq("relayed", total, STREAM_BYTES);
  sys6(SYS_shutdown, fd, SHUT_WR, 0, 0, 0, 0);
  reap(pid);
  s_close(fd);
  s_close(p[0]);
  s_close(p[1]);
}

/* The urgent byte, read out of band, is no part of what splice moves. */
static void urgent(void) {
  int lfd = listener(7302);
  int fd = connect_to(7302);
  int c = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0), p[2];
  rt_expect_eq("pipe", rt_pipe(p), 0);
  s_send(c, "ab", 2, 0);
  s_send(c, "c", 1, MSG_OOB);
  s_send(c, "de", 2, 0);
  char oob = 0;
  for (int tries = 0; tries < 100 && s_recv(fd, &oob, 1, MSG_OOB) != 1; ++tries) s_sleep_ms(10);
  rt_expect_eq("urgent byte", oob, 'c');
  unsigned total = 0;
  for (int tries = 0; tries < 10 && total < 4; ++tries) {
    long n = s_splice(fd, 0, p[1], 4 - total, 0);
    if (n <= 0) break;
    total += (unsigned)n;
  }
  rt_expect_eq("spliced", total, 4);
  char in[8] = {0};
  rt_expect_eq("pipe read", rt_sys3(SYS_read, p[0], (long)in, 8), 4);
  rt_expect(!memcmp(in, "abde", 4), "stream without the urgent byte", in[2]);
  s_close(c);
  s_close(fd);
  s_close(lfd);
  s_close(p[0]);
  s_close(p[1]);
}

static int pipe_writable(int fd) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  return sys6(SYS_poll, (long)&pfd, 1, 0, 0, 0, 0) == 1;
}

/* One line per way of failing: the specified error, nothing moved. */
static void errors(void) {
  int lfd = listener(7303);
  int fd = connect_to(7303);
  int c = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
  int udp = (int)s_socket(SOCK_DGRAM), p[2];
  rt_expect_eq("pipe", rt_pipe(p), 0);
  long long off = 0;
  rt_expect_eq("listener", s_splice(lfd, 0, p[1], 100, 0), -ENOTCONN);
  rt_expect_eq("datagram socket", s_splice(udp, 0, p[1], 100, 0), -EINVAL);
  rt_expect_eq("offset on a socket", s_splice(fd, &off, p[1], 100, 0), -EINVAL);
  struct timeval tv = {0, 200000};
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
  rt_expect_eq("receive time-out", s_splice(fd, 0, p[1], 100, 0), -EAGAIN);
  long fl = sys6(SYS_fcntl, fd, F_GETFL, 0, 0, 0, 0);
  sys6(SYS_fcntl, fd, F_SETFL, fl | O_NONBLOCK, 0, 0, 0);
  rt_expect_eq("non-blocking, no data", s_splice(fd, 0, p[1], 100, 0), -EAGAIN);
  sys6(SYS_fcntl, fd, F_SETFL, fl, 0, 0, 0);
  /* More than a pipe holds: the pipe fills to its last buffer and then
   * refuses without waiting; what it did not take stays on the socket. */
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) rt_exit(send_pattern(c, 2 * PIPE_BYTES) ? 2 : 0);
  s_close(c);
  unsigned in_pipe = 0;
  for (int tries = 0; tries < 500 && pipe_writable(p[1]); ++tries) {
    long n = s_splice(fd, 0, p[1], 2 * PIPE_BYTES, SPLICE_F_NONBLOCK);
    if (n > 0) in_pipe += (unsigned)n;
  }
  rt_expect(in_pipe > 0 && in_pipe <= PIPE_BYTES, "bytes in the full pipe", in_pipe);
  rt_expect_eq("full pipe", s_splice(fd, 0, p[1], 100, SPLICE_F_NONBLOCK), -EAGAIN);
  unsigned drained = 0;
  while (drained < in_pipe) {
    long r = rt_sys3(SYS_read, p[0], (long)buf, sizeof buf);
    if (r <= 0) break;
    drained += (unsigned)r;
  }
  rt_expect_eq("pipe content", drained, in_pipe);
  reap(pid);
  tv.usec = 0;
  tv.sec = 5;
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
  long rest = 0;
  for (long r; (r = s_recv(fd, buf, sizeof buf, 0)) > 0;) rest += r;
  rt_expect_eq("left on the socket", rest + in_pipe, 2 * PIPE_BYTES);
  s_close(fd);
  s_close(udp);
  s_close(lfd);
  s_close(p[0]);
  s_close(p[1]);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "to_pipe")) to_pipe();
  else if (rt_streq(c, "relay")) relay();
  else if (rt_streq(c, "urgent")) urgent();
  else if (rt_streq(c, "errors")) errors();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
