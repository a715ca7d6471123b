/* A file fetched by HTTP over the Ethernet link, and the places beyond the
 * link that must stay out of reach.
 *
 * Usage:
 *   eth_http fetch ADDR PORT SIZE SEED   GET /file from ADDR:PORT (dotted
 *       quad); the body must be SIZE bytes of the xorshift32 sequence from
 *       SEED (the test server's). Prints "fetch: ok SIZE".
 *   eth_http get ADDR PORT FILE          GET /file from ADDR:PORT and write
 *       the body, as long as the response's length says, to FILE (created
 *       or truncated). Prints "get: ok SIZE".
 *   eth_http unreachable                 a TCP connect to 10.0.2.2:81 and
 *       to 192.0.2.1:80 is not established (each prints how it ended: the
 *       negative error), a DNS query to 10.0.2.3:53 gets no answer. Prints
 *       "unreachable: ok".
 * One "FAIL" line per failed check; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "eth_net.h"

enum {
  SO_ERROR = 0x1007, SO_RCVTIMEO = 0x1006, SO_LINGER = 0x0080, O_NONBLOCK = 0x80, F_GETFL = 3, F_SETFL = 4, EINPROGRESS = 150,
  ETIMEDOUT = 145, O_WRONLY = 1, O_CREAT = 0x100, O_TRUNC = 0x200,
};

static unsigned char next_byte(unsigned* state) {
  unsigned x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return (unsigned char)(x >> 24);
}

static char buf[16384];

/* Where the body goes: checked against the xorshift32 sequence from seed,
 * or (out >= 0) written to the file out. */
struct sink {
  int out;
  unsigned state, wrong, first_wrong;
};

static void take(struct sink* s, const char* p, unsigned n, unsigned at) {
  if (s->out >= 0) {
    while (n) {
      long k = sys6(SYS_write, s->out, (long)p, n, 0, 0, 0);
      if (k <= 0) {
        if (!s->wrong++) s->first_wrong = at;
        return;
      }
      p += k;
      n -= (unsigned)k;
    }
    return;
  }
  for (unsigned i = 0; i < n; ++i)
    if ((unsigned char)p[i] != next_byte(&s->state) && !s->wrong++) s->first_wrong = at + i;
}

/* GET /file; size is the length the response must have, or ~0 for any. */
static void fetch(unsigned addr, unsigned short port, unsigned size, struct sink* sink, const char* done) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  struct sockaddr_in a = at(addr, port);
  struct timeval tv = {10, 0};
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_RCVTIMEO, (long)&tv, sizeof tv, 0);
  long r = sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0);
  if (r) {
    rt_expect_eq("connect", r, 0);
    return;
  }
  static const char request[] = "GET /file HTTP/1.0\r\nHost: 10.0.2.100\r\nUser-Agent: eth_http\r\n\r\n";
  rt_expect_eq("request sent", sys6(SYS_sendto, fd, (long)request, sizeof request - 1, 0, 0, 0), sizeof request - 1);
  /* The head, up to its empty line. */
  unsigned have = 0, head_end = 0;
  while (!head_end) {
    if (have == sizeof buf) break;
    long n = sys6(SYS_recvfrom, fd, (long)(buf + have), sizeof buf - have, 0, 0, 0);
    if (n <= 0) break;
    have += (unsigned)n;
    for (unsigned i = 3; i < have && !head_end; ++i)
      if (buf[i - 3] == '\r' && buf[i - 2] == '\n' && buf[i - 1] == '\r' && buf[i] == '\n') head_end = i + 1;
  }
  rt_expect(head_end > 0, "response head", have);
  rt_expect(head_end > 12 && !memcmp(buf, "HTTP/1.0 200", 12), "status line", head_end);
  if (!head_end) {
    sys6(SYS_close, fd, 0, 0, 0, 0, 0);
    return;
  }
  unsigned length = ~0u;
  for (unsigned i = 0; i + 16 < head_end; ++i)
    if ((buf[i] == '\n') && !memcmp(buf + i + 1, "Content-Length: ", 16)) length = number(buf + i + 17);
  if (size != ~0u) rt_expect_eq("content length", length, size);
  rt_expect(length != ~0u, "content length", 0);
  /* The body, taken as it comes. */
  unsigned got = have - head_end;
  take(sink, buf + head_end, got, 0);
  /* The length says where the body ends (the server's close may never be
   * passed on to us). */
  while (got < length) {
    unsigned want = length - got < sizeof buf ? length - got : sizeof buf;
    long n = sys6(SYS_recvfrom, fd, (long)buf, want, 0, 0, 0);
    if (n <= 0) {
      rt_expect_eq("body cut short", n, 1);
      break;
    }
    take(sink, buf, (unsigned)n, got);
    got += (unsigned)n;
  }
  rt_expect_eq("body bytes", got, length);
  rt_expect(!sink->wrong, sink->out >= 0 ? "body not written from byte" : "body differs from byte", sink->first_wrong);
  /* The backend does not pass the server's close on: end the connection
   * by reset, so that no half-closed socket outlives the program. */
  struct { int onoff, seconds; } linger = {1, 0};
  sys6(SYS_setsockopt, fd, SOL_SOCKET, SO_LINGER, (long)&linger, sizeof linger, 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) {
    rt_puts(done);
    rt_putu(got);
    rt_nl();
  }
}

/* A TCP connect that must not be established within two seconds (refused,
 * unroutable or unanswered); prints how it ended. */
static void no_connect(const char* what, unsigned addr, unsigned short port) {
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0);
  long fl = sys6(SYS_fcntl, fd, F_GETFL, 0, 0, 0, 0);
  sys6(SYS_fcntl, fd, F_SETFL, fl | O_NONBLOCK, 0, 0, 0);
  struct sockaddr_in a = at(addr, port);
  long r = sys6(SYS_connect, fd, (long)&a, 16, 0, 0, 0);
  if (r == -EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    r = sys6(SYS_poll, (long)&p, 1, 2000, 0, 0, 0) > 0 ? 1 : -ETIMEDOUT;
    if (r > 0) {
      int err = 0, len = sizeof err;
      sys6(SYS_getsockopt, fd, SOL_SOCKET, SO_ERROR, (long)&err, (long)&len, 0);
      r = err ? -err : 0;
    }
  }
  rt_expect(r != 0, what, r);
  rt_puts(what);
  rt_puts(" ");
  rt_puti(r);
  rt_nl();
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
}

static void unreachable(void) {
  no_connect("10.0.2.2:81", dotted("10.0.2.2"), 81);
  no_connect("192.0.2.1:80", dotted("192.0.2.1"), 80);
  /* A DNS query for "a." of type A. */
  static const unsigned char query[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1};
  int fd = (int)sys6(SYS_socket, AF_INET, SOCK_DGRAM, 0, 0, 0, 0);
  struct sockaddr_in dns = at(dotted("10.0.2.3"), 53);
  struct pollfd p = {fd, POLLIN, 0};
  long sent = sys6(SYS_sendto, fd, (long)query, sizeof query, 0, (long)&dns, 16);
  rt_expect_eq("10.0.2.3:53 answered", sent < 0 ? 0 : sys6(SYS_poll, (long)&p, 1, 2000, 0, 0, 0), 0);
  sys6(SYS_close, fd, 0, 0, 0, 0, 0);
  if (!rt_failures) rt_puts("unreachable: ok\n");
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_streq(argv[1], "fetch") && argc == 6) {
    struct sink check = {-1, number(argv[5]), 0, ~0u};
    fetch(dotted(argv[2]), (unsigned short)number(argv[3]), number(argv[4]), &check, "fetch: ok ");
  } else if (rt_streq(argv[1], "get") && argc == 5) {
    struct sink file = {(int)sys6(SYS_open, (long)argv[4], O_WRONLY | O_CREAT | O_TRUNC, 0644, 0, 0, 0), 0, 0, ~0u};
    if (file.out < 0) {
      rt_expect_eq("open", file.out, 0);
      return rt_failures;
    }
    fetch(dotted(argv[2]), (unsigned short)number(argv[3]), ~0u, &file, "get: ok ");
    rt_expect_eq("close", sys6(SYS_close, file.out, 0, 0, 0, 0, 0), 0);
  } else if (rt_streq(argv[1], "unreachable"))
    unreachable();
  else
    return 100;
  return rt_failures;
}
