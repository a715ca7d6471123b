/* Pages into a TCP socket on 127.0.0.1: a file sent with sendfile, in
 * pieces that start inside pages, arrives whole and in order; what a
 * non-blocking sendfile took arrives as it was even when the file is cut
 * and rewritten while the socket still holds it; bytes spliced from a pipe
 * with "more to come" stay in the socket unsent until a splice without it
 * pushes them.
 *
 * Usage: tcp_sendpage CASE. lo must be up with 127.0.0.1. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  AF_INET = 2, SOCK_STREAM = 2, SOL_SOCKET = 0xFFFF, SO_REUSEADDR = 0x0004,
  O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x100, O_TRUNC = 0x200, O_NONBLOCK = 0x80, F_SETFL = 4,
  EAGAIN = 11, SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SMALL_BUF = 8192,
  SPLICE_F_MORE = 4, SIOCOUTQNSD = 0x894b,
  FILE_BYTES = 200000 + 123, PIECE = 70001, HALF = 100,
};

struct timespec { long sec, nsec; };

static unsigned char pattern(unsigned i) { return (unsigned char)((i * 2654435761u + 11) >> 13); }

static char buf[16384];

static void sleep_ms(long ms) {
  struct timespec ts = {0, ms * 1000000};
  sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
}

static void reap(long pid) {
  int status = -1;
  rt_expect_eq("wait", sys6(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("receiver saw the bytes whole and in order", status, 0);
}

/* A child on port accepts one connection and exits 0 when exactly want
 * bytes of the pattern arrive in order before the end of the stream. */
static long receiver(unsigned short port, unsigned want) {
  int lfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0), one = 1;
  struct sockaddr_in a = in_addr(port);
  sys6(SYS_setsockopt, lfd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  rt_expect_eq("bind", sys6(SYS_bind, lfd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, lfd, 1, 0, 0, 0, 0), 0);
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    int c = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
    if (c < 0) rt_exit(2);
    unsigned got = 0;
    for (;;) {
      long n = sys6(SYS_recvfrom, c, (long)buf, sizeof buf, 0, 0, 0);
      if (n < 0) rt_exit(3);
      if (n == 0) break;
      for (long i = 0; i < n; ++i)
        if ((unsigned char)buf[i] != pattern(got + (unsigned)i)) rt_exit(4);
      got += (unsigned)n;
    }
    rt_exit(got == want ? 0 : 5);
  }
  sys6(SYS_close, lfd, 0, 0, 0, 0, 0);
  return pid;
}

static int connect_to(unsigned short port) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  struct sockaddr_in a = in_addr(port);
  rt_expect_eq("connect", sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0), 0);
  return fd;
}

/* Writes n bytes of the pattern, starting at byte from, to fd. */
static void write_pattern(int fd, unsigned from, unsigned n) {
  while (n) {
    unsigned k = n < sizeof buf ? n : sizeof buf;
    for (unsigned i = 0; i < k; ++i) buf[i] = (char)pattern(from + i);
    rt_expect_eq("write", sys6(SYS_write, fd, (long)buf, k, 0, 0, 0), k);
    from += k;
    n -= k;
  }
}

/* The file in pieces of PIECE bytes from its own position: every piece
 * after the first starts inside a page. */
static void sendfile_whole(void) {
  int f = (int)sys6(SYS_open, (long)"/sendpage_src", O_RDWR | O_CREAT | O_TRUNC, 0644, 0, 0, 0);
  rt_expect(f >= 0, "file", f);
  write_pattern(f, 0, FILE_BYTES);
  sys6(SYS_close, f, 0, 0, 0, 0, 0);
  long pid = receiver(7410, FILE_BYTES);
  int s = connect_to(7410);
  f = (int)sys6(SYS_open, (long)"/sendpage_src", O_RDONLY, 0, 0, 0, 0);
  unsigned sent = 0;
  while (sent < FILE_BYTES) {
    long n = sys6(SYS_sendfile, s, f, 0, PIECE, 0, 0);
    if (n <= 0) break;
    sent += (unsigned)n;
  }
  rt_expect_eq("bytes sent", sent, FILE_BYTES);
  sys6(SYS_close, s, 0, 0, 0, 0, 0);
  sys6(SYS_close, f, 0, 0, 0, 0, 0);
  reap(pid);
  sys6(SYS_unlink, (long)"/sendpage_src", 0, 0, 0, 0, 0);
}

/* A child on port that sleeps before it reads, then checks that the
 * bytes up to the end of the stream follow the pattern and that their
 * count is the one the sender writes into the pipe count[] afterwards. */
static long late_receiver(unsigned short port, int count[2]) {
  int lfd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0), one = 1;
  struct sockaddr_in a = in_addr(port);
  sys6(SYS_setsockopt, lfd, SOL_SOCKET, SO_REUSEADDR, (long)&one, sizeof one, 0);
  /* A small window, so that the sender fills up long before the file ends. */
  int small = SMALL_BUF;
  rt_expect_eq("SO_RCVBUF", sys6(SYS_setsockopt, lfd, SOL_SOCKET, SO_RCVBUF, (long)&small, sizeof small, 0), 0);
  rt_expect_eq("bind", sys6(SYS_bind, lfd, (long)&a, 16, 0, 0, 0), 0);
  rt_expect_eq("listen", sys6(SYS_listen, lfd, 1, 0, 0, 0, 0), 0);
  long pid = sys6(SYS_fork, 0, 0, 0, 0, 0, 0);
  if (pid == 0) {
    int c = (int)sys6(SYS_accept, lfd, 0, 0, 0, 0, 0);
    if (c < 0) rt_exit(2);
    sleep_ms(200);
    unsigned got = 0, want = 0;
    for (;;) {
      long n = sys6(SYS_recvfrom, c, (long)buf, sizeof buf, 0, 0, 0);
      if (n < 0) rt_exit(3);
      if (n == 0) break;
      for (long i = 0; i < n; ++i)
        if ((unsigned char)buf[i] != pattern(got + (unsigned)i)) rt_exit(4);
      got += (unsigned)n;
    }
    if (sys6(SYS_read, count[0], (long)&want, sizeof want, 0, 0, 0) != sizeof want) rt_exit(6);
    rt_exit(got == want ? 0 : 5);
  }
  sys6(SYS_close, lfd, 0, 0, 0, 0, 0);
  return pid;
}

/* sendfile on a non-blocking socket until it is full, while the receiver
 * does not read yet; then the file is cut to nothing and written again
 * with other bytes. The socket lent the pages it took from the file: the
 * receiver still gets the bytes they held when they were sent. */
static void sendfile_then_rewrite(void) {
  int f = (int)sys6(SYS_open, (long)"/sendpage_cut", O_RDWR | O_CREAT | O_TRUNC, 0644, 0, 0, 0);
  rt_expect(f >= 0, "file", f);
  write_pattern(f, 0, FILE_BYTES);
  int count[2];
  rt_expect_eq("pipe", rt_pipe(count), 0);
  long pid = late_receiver(7412, count);
  int s = connect_to(7412), small = SMALL_BUF;
  rt_expect_eq("SO_SNDBUF", sys6(SYS_setsockopt, s, SOL_SOCKET, SO_SNDBUF, (long)&small, sizeof small, 0), 0);
  rt_expect_eq("non-blocking", sys6(SYS_fcntl, s, F_SETFL, O_NONBLOCK, 0, 0, 0), 0);
  long off = 0, n;
  unsigned sent = 0;
  while ((n = sys6(SYS_sendfile, s, f, (long)&off, FILE_BYTES - sent, 0, 0)) > 0) sent += (unsigned)n;
  rt_expect_eq("full socket", n, -EAGAIN);
  rt_expect(sent > 0 && sent < FILE_BYTES, "taken before full", (long)sent);
  rt_expect_eq("cut", sys6(SYS_ftruncate, f, 0, 0, 0, 0, 0), 0);
  write_pattern(f, 12345, FILE_BYTES);
  sys6(SYS_close, f, 0, 0, 0, 0, 0);
  rt_expect_eq("count", sys6(SYS_write, count[1], (long)&sent, sizeof sent, 0, 0, 0), sizeof sent);
  sys6(SYS_close, s, 0, 0, 0, 0, 0);
  reap(pid);
  sys6(SYS_close, count[0], 0, 0, 0, 0, 0);
  sys6(SYS_close, count[1], 0, 0, 0, 0, 0);
  sys6(SYS_unlink, (long)"/sendpage_cut", 0, 0, 0, 0, 0);
}

static long unsent(int s) {
  int n = -1;
  rt_expect_eq("SIOCOUTQNSD", sys6(SYS_ioctl, s, SIOCOUTQNSD, (long)&n, 0, 0, 0), 0);
  return n;
}

static void splice_more(void) {
  long pid = receiver(7411, 2 * HALF);
  int s = connect_to(7411), p[2];
  rt_expect_eq("pipe", rt_pipe(p), 0);
  write_pattern(p[1], 0, HALF);
  rt_expect_eq("splice with more", sys6(SYS_splice, p[0], 0, s, 0, HALF, SPLICE_F_MORE), HALF);
  sleep_ms(50);
  rt_expect_eq("held back", unsent(s), HALF);
  write_pattern(p[1], HALF, HALF);
  rt_expect_eq("splice", sys6(SYS_splice, p[0], 0, s, 0, HALF, 0), HALF);
  long left = unsent(s);
  for (int i = 0; i < 100 && left; ++i) {
    sleep_ms(5);
    left = unsent(s);
  }
  rt_expect_eq("all sent", left, 0);
  sys6(SYS_close, s, 0, 0, 0, 0, 0);
  reap(pid);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  if (rt_streq(c, "sendfile")) sendfile_whole();
  else if (rt_streq(c, "sendfile_rewrite")) sendfile_then_rewrite();
  else if (rt_streq(c, "splice_more")) splice_more();
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
