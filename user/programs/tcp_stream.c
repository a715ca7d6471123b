/* TCP over lo as programs see it: echo between two processes, bulk
 * transfer both ways with digests, many concurrent and sequential
 * connections, a refused connect, a SYN that is never answered, keepalive,
 * zero-window probes, urgent data, recovery from segments a socket
 * filter drops on the receiver (a bulk stream and a thin one), data
 * received twice reported back, and writes from a bad address.
 *
 * Usage: tcp_stream CASE [ARG]. lo must be up with 127.0.0.1. Prints
 * "CASE: ok", or one "FAIL" line per failed check; the exit status is
 * their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#include "tcp_lo.h"

enum {
  EINTR = 4, EAGAIN = 11, EFAULT = 14, EINVAL = 22, EPIPE = 32, EINPROGRESS = 150, ECONNREFUSED = 146, ETIMEDOUT = 145,
  ECONNRESET = 131, ENOTCONN = 134, EISCONN = 133, EADDRINUSE = 125, ENOENT = 2, EPERM = 1,
  AF_INET = 2, SOCK_STREAM = 2, IPPROTO_TCP = 6, SOL_TCP = 6,
  SOL_SOCKET = 0xFFFF, SO_ERROR = 0x1007, SO_RCVTIMEO = 0x1006, SO_KEEPALIVE = 0x0008, SO_REUSEADDR = 0x0004,
  SO_RCVBUF = 0x1002, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27, SO_OOBINLINE = 0x0100,
  TCP_NODELAY = 1, TCP_KEEPIDLE = 4, TCP_KEEPINTVL = 5, TCP_KEEPCNT = 6, TCP_INFO = 11, TCP_CONGESTION = 13,
  TCP_THIN_LINEAR_TIMEOUTS = 16, TCP_THIN_DUPACK = 17,
  MSG_OOB = 1, MSG_PEEK = 2, MSG_DONTWAIT = 0x40, MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000,
  O_NONBLOCK = 0x80, F_GETFL = 3, F_SETFL = 4,
  SIOCATMARK = 0x40047307, SIOCINQ = 0x467F, SIOCOUTQ = 0x7472,
  POLLIN = 1, POLLPRI = 2, POLLOUT = 4, SHUT_WR = 1,
  TCPI_OPT_TIMESTAMPS = 1,
};

struct timeval { long sec, usec; };
struct timespec { long sec, nsec; };
struct pollfd { int fd; short events, revents; };
struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned k; };
struct sock_fprog { unsigned short len, pad; struct sock_filter* filter; };

static long s_socket(void) { return sys6(SYS_socket, AF_INET, SOCK_STREAM, 0, 0, 0, 0); }
static long s_bind(int fd, const void* a) { return sys6(SYS_bind, fd, (long)a, 16, 0, 0, 0); }
static long s_listen(int fd, int n) { return sys6(SYS_listen, fd, n, 0, 0, 0, 0); }
static long s_accept(int fd) { return sys6(SYS_accept, fd, 0, 0, 0, 0, 0); }
static long s_connect(int fd, const void* a) { return sys6(SYS_connect, fd, (long)a, 16, 0, 0, 0); }
static long s_send(int fd, const void* b, unsigned n, unsigned fl) { return sys6(SYS_sendto, fd, (long)b, n, fl, 0, 0); }
static long s_recv(int fd, void* b, unsigned n, unsigned fl) { return sys6(SYS_recvfrom, fd, (long)b, n, fl, 0, 0); }
static long s_setsockopt(int fd, int lv, int o, const void* v, int l) { return sys6(SYS_setsockopt, fd, lv, o, (long)v, l, 0); }
static long s_getsockopt(int fd, int lv, int o, void* v, int* l) { return sys6(SYS_getsockopt, fd, lv, o, (long)v, (long)l, 0); }
static long s_shutdown(int fd, int how) { return sys6(SYS_shutdown, fd, how, 0, 0, 0, 0); }
static void s_close(int fd) { sys6(SYS_close, fd, 0, 0, 0, 0, 0); }
static long s_fork(void) { return sys6(SYS_fork, 0, 0, 0, 0, 0, 0); }
static long s_poll(struct pollfd* p, int n, int ms) { return sys6(SYS_poll, (long)p, n, ms, 0, 0, 0); }
static long s_ioctl(int fd, unsigned cmd, void* arg) { return sys6(SYS_ioctl, fd, cmd, (long)arg, 0, 0, 0); }
static void s_sleep(long sec, long nsec) {
  struct timespec ts = {sec, nsec};
  sys6(SYS_nanosleep, (long)&ts, 0, 0, 0, 0, 0);
}
static long now_sec(void) {
  struct timeval tv;
  sys6(SYS_gettimeofday, (long)&tv, 0, 0, 0, 0, 0);
  return tv.sec;
}

static int opt_int(int fd, int level, int opt, int val) { return (int)s_setsockopt(fd, level, opt, &val, sizeof val); }

static void set_timeout(int fd, long sec) {
  struct timeval tv = {sec, 0};
  s_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* A listener on 127.0.0.1:port. */
static int listener(unsigned short port, int backlog) {
  int fd = (int)s_socket();
  struct sockaddr_in a = in_addr(port);
  opt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  rt_expect_eq("bind", s_bind(fd, &a), 0);
  rt_expect_eq("listen", s_listen(fd, backlog), 0);
  return fd;
}

static int connect_to(unsigned short port) {
  int fd = (int)s_socket();
  struct sockaddr_in a = in_addr(port);
  long r = s_connect(fd, &a);
  if (r) {
    rt_expect_eq("connect", r, 0);
    s_close(fd);
    return -1;
  }
  return fd;
}

static void reap(long pid) {
  int status = -1;
  rt_expect_eq("wait", sys6(SYS_wait4, pid, (long)&status, 0, 0, 0, 0), pid);
  rt_expect_eq("child status", status, 0);
}

/* Sends all of buf; the count sent. */
static long send_all(int fd, const void* buf, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    long r = s_send(fd, (const char*)buf + done, n - done, 0);
    if (r <= 0) return r < 0 ? r : (long)done;
    done += (unsigned)r;
  }
  return (long)done;
}

static long recv_all(int fd, void* buf, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    long r = s_recv(fd, (char*)buf + done, n - done, 0);
    if (r <= 0) return r < 0 ? r : (long)done;
    done += (unsigned)r;
  }
  return (long)done;
}

/* The byte at offset i of stream s, and a digest over a stream. */
static unsigned char pattern(unsigned i, unsigned s) { return (unsigned char)((i * 2654435761u + s) >> 13); }
static unsigned fnv(unsigned h, const unsigned char* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static char big[65536];

/* ---- Echo ------------------------------------------------------------------------ */

static void echo_server(int lfd) {
  int c = (int)s_accept(lfd);
  if (c < 0) rt_exit(2);
  for (;;) {
    long n = s_recv(c, big, sizeof big, 0);
    if (n <= 0) break;
    if (send_all(c, big, (unsigned)n) != n) rt_exit(3);
  }
  s_close(c);
  rt_exit(0);
}

static void tcp_echo(void) {
  int lfd = listener(7100, 4);
  long pid = s_fork();
  if (pid == 0) echo_server(lfd);
  s_close(lfd);
  int fd = connect_to(7100);
  set_timeout(fd, 5);
  struct sockaddr_in me, peer;
  int ml = sizeof me, pl = sizeof peer;
  rt_expect_eq("getsockname", sys6(SYS_getsockname, fd, (long)&me, (long)&ml, 0, 0, 0), 0);
  rt_expect_eq("getpeername", sys6(SYS_getpeername, fd, (long)&peer, (long)&pl, 0, 0, 0), 0);
  rt_expect(peer.port == htons(7100) && peer.addr == LOOPBACK, "peer", peer.port);
  rt_expect(htons(me.port) >= 32768 && htons(me.port) <= 61000, "ephemeral port", htons(me.port));
  struct sockaddr_in again = in_addr(7100);
  rt_expect_eq("connect twice", s_connect(fd, &again), -EISCONN);
  /* Both ends offer timestamps, so the connection uses them. */
  unsigned char info[104];
  int il = sizeof info;
  rt_expect_eq("TCP_INFO", s_getsockopt(fd, SOL_TCP, TCP_INFO, info, &il), 0);
  rt_expect(info[5] & TCPI_OPT_TIMESTAMPS, "timestamps in use", info[5]);
  static char out[40000], in[40000];
  for (unsigned i = 0; i < sizeof out; ++i) out[i] = (char)pattern(i, 1);
  static const unsigned sizes[] = {1, 5, 1000, 1460, 40000};
  for (unsigned k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    unsigned n = sizes[k];
    rt_expect_eq("send", send_all(fd, out, n), n);
    memset(in, 0, n);
    rt_expect_eq("echo length", recv_all(fd, in, n), n);
    rt_expect(!memcmp(in, out, n), "echo data", n);
  }
  /* Peeking leaves the data; SIOCINQ counts it. */
  send_all(fd, "peek", 4);
  char pk[4];
  rt_expect_eq("peek", s_recv(fd, pk, 4, MSG_PEEK | MSG_WAITALL), 4);
  int inq = -1;
  rt_expect_eq("SIOCINQ", s_ioctl(fd, SIOCINQ, &inq), 0);
  rt_expect_eq("queued", inq, 4);
  rt_expect_eq("read after peek", s_recv(fd, in, 4, 0), 4);
  rt_expect(!memcmp(in, "peek", 4), "peeked data", 0);
  rt_expect_eq("nothing more", s_recv(fd, in, 4, MSG_DONTWAIT), -EAGAIN);
  /* Half close: the server sees the end and closes; we see it too. */
  rt_expect_eq("shutdown", s_shutdown(fd, SHUT_WR), 0);
  rt_expect_eq("end of stream", s_recv(fd, in, 10, 0), 0);
  rt_expect_eq("send after shutdown", s_send(fd, "x", 1, MSG_NOSIGNAL), -EPIPE);
  s_close(fd);
  reap(pid);
}

/* ---- Bulk ------------------------------------------------------------------------- */

/* The server takes size bytes, answers their digest and then sends size
 * bytes of its own stream; lossy: the client's socket drops segments. */
/* Drop every segment whose IP identification is a multiple of 16. */
static void attach_lossy_filter(int fd) {
  static struct sock_filter code[] = {
      {0x28, 0, 0, 0xFFF00004u}, /* ldh [net + 4] */
      {0x54, 0, 0, 15},          /* and #15 */
      {0x15, 0, 1, 0},           /* jeq #0 */
      {0x06, 0, 0, 0},           /* ret #0 */
      {0x06, 0, 0, 0xFFFFFFFFu}, /* ret #-1 */
  };
  struct sock_fprog prog = {5, 0, code};
  rt_expect_eq("filter", s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8), 0);
}

/* Drop about one segment in 13, chosen by where the identification times
 * the golden ratio falls: a fixed period can lock onto one place in a
 * repeating exchange (the segments a retransmission adds shift the next
 * loss back onto the same segment of a round), these irregular gaps do not. */
static void attach_scattered_loss_filter(int fd) {
  static struct sock_filter code[] = {
      {0x28, 0, 0, 0xFFF00004u}, /* ldh [net + 4] */
      {0x24, 0, 0, 40503},       /* mul #40503 (65536 / golden ratio) */
      {0x54, 0, 0, 0xFFFF},      /* and #0xffff */
      {0x35, 1, 0, 65536 / 13},  /* jge #5041: keep */
      {0x06, 0, 0, 0},           /* ret #0 */
      {0x06, 0, 0, 0xFFFFFFFFu}, /* ret #-1 */
  };
  struct sock_fprog prog = {6, 0, code};
  rt_expect_eq("filter", s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8), 0);
}

static void bulk_run(unsigned size, int lossy) {
  int lfd = listener(7101, 4);
  long pid = s_fork();
  if (pid == 0) {
    int c = (int)s_accept(lfd);
    if (c < 0) rt_exit(2);
    unsigned h = 2166136261u, got = 0;
    for (;;) {
      long n = s_recv(c, big, sizeof big, 0);
      if (n < 0) rt_exit(3);
      if (n == 0) break;
      h = fnv(h, (unsigned char*)big, (unsigned)n);
      got += (unsigned)n;
    }
    if (got != size) rt_exit(4);
    if (send_all(c, &h, 4) != 4) rt_exit(5);
    for (unsigned off = 0; off < size;) {
      unsigned n = size - off < sizeof big ? size - off : sizeof big;
      for (unsigned i = 0; i < n; ++i) big[i] = (char)pattern(off + i, 2);
      if (send_all(c, big, n) != n) rt_exit(6);
      off += n;
    }
    s_close(c);
    rt_exit(0);
  }
  s_close(lfd);
  int fd = connect_to(7101);
  if (fd < 0) return;
  if (lossy) attach_lossy_filter(fd);
  unsigned h = 2166136261u;
  for (unsigned off = 0; off < size;) {
    unsigned n = size - off < sizeof big ? size - off : sizeof big;
    for (unsigned i = 0; i < n; ++i) big[i] = (char)pattern(off + i, 3);
    h = fnv(h, (unsigned char*)big, n);
    if (send_all(fd, big, n) != n) {
      rt_expect(0, "bulk send", off);
      break;
    }
    off += n;
  }
  rt_expect_eq("shutdown", s_shutdown(fd, SHUT_WR), 0);
  unsigned theirs = 0;
  rt_expect_eq("digest length", recv_all(fd, &theirs, 4), 4);
  rt_expect(theirs == h, "upstream digest", (long long)theirs);
  unsigned got = 0, bad = 0;
  for (;;) {
    long n = s_recv(fd, big, sizeof big, 0);
    if (n <= 0) {
      rt_expect_eq("downstream end", n, 0);
      break;
    }
    for (long i = 0; i < n; ++i)
      if ((unsigned char)big[i] != pattern(got + (unsigned)i, 2)) bad++;
    got += (unsigned)n;
  }
  rt_expect_eq("downstream length", got, size);
  rt_expect_eq("downstream data", bad, 0);
  if (lossy) {
    unsigned char info[104];
    int il = sizeof info;
    rt_expect_eq("TCP_INFO", s_getsockopt(fd, SOL_TCP, TCP_INFO, info, &il), 0);
  }
  s_close(fd);
  reap(pid);
}

/* ---- A thin stream under loss ------------------------------------------------------- */

enum { THIN_ROUNDS = 64, THIN_MESSAGE = 100, THIN_BURST = 3 };

/* Rounds of three small messages answered by their digest: never more
 * than three segments in flight. The server's filter drops segments; the
 * client asks for the thin-stream recovery (first duplicate ACK, linear
 * time-outs). */
static void tcp_thin(void) {
  int lfd = listener(7107, 4);
  long pid = s_fork();
  if (pid == 0) {
    int c = (int)s_accept(lfd);
    if (c < 0) rt_exit(2);
    attach_scattered_loss_filter(c);
    unsigned char b[THIN_MESSAGE * THIN_BURST];
    for (int r = 0; r < THIN_ROUNDS; ++r) {
      if (recv_all(c, b, sizeof b) != (long)sizeof b) rt_exit(3);
      unsigned h = fnv(2166136261u, b, sizeof b);
      if (send_all(c, &h, 4) != 4) rt_exit(4);
    }
    s_close(c);
    rt_exit(0);
  }
  s_close(lfd);
  int fd = connect_to(7107);
  if (fd < 0) return;
  static const int opts[] = {TCP_THIN_LINEAR_TIMEOUTS, TCP_THIN_DUPACK};
  for (unsigned i = 0; i < 2; ++i) {
    int v = -1, l = sizeof v;
    rt_expect_eq("thin option off", s_getsockopt(fd, SOL_TCP, opts[i], &v, &l) == 0 && v == 0, 1);
    rt_expect_eq("thin option 2", opt_int(fd, SOL_TCP, opts[i], 2), -EINVAL);
    rt_expect_eq("thin option on", opt_int(fd, SOL_TCP, opts[i], 1), 0);
    rt_expect_eq("thin option read", s_getsockopt(fd, SOL_TCP, opts[i], &v, &l) == 0 && v == 1, 1);
  }
  rt_expect_eq("nodelay", opt_int(fd, SOL_TCP, TCP_NODELAY, 1), 0);
  unsigned char m[THIN_MESSAGE * THIN_BURST];
  for (int r = 0; r < THIN_ROUNDS; ++r) {
    for (unsigned i = 0; i < sizeof m; ++i) m[i] = pattern(i, (unsigned)r);
    for (int k = 0; k < THIN_BURST; ++k)
      if (send_all(fd, m + k * THIN_MESSAGE, THIN_MESSAGE) != THIN_MESSAGE) rt_expect(0, "thin send", r);
    unsigned theirs = 0;
    if (recv_all(fd, &theirs, 4) != 4 || theirs != fnv(2166136261u, m, sizeof m)) {
      rt_expect(0, "thin digest", r);
      break;
    }
  }
  s_close(fd);
  reap(pid);
}

/* ---- Data received twice ------------------------------------------------------------ */

/* The client's socket drops everything it receives for a second, so the
 * server's ACK never arrives and the client sends its data again; the
 * server, which has it already, reports the repeat in a D-SACK block, and
 * once the filter is gone the client takes that report in. */
static void tcp_dsack(void) {
  int lfd = listener(7106, 4);
  long pid = s_fork();
  if (pid == 0) {
    int c = (int)s_accept(lfd);
    if (c < 0) rt_exit(2);
    char b[100];
    if (recv_all(c, b, sizeof b) != (long)sizeof b) rt_exit(3);
    if (s_recv(c, b, 1, 0) != 0) rt_exit(4); /* the client's end */
    s_close(c);
    rt_exit(0);
  }
  s_close(lfd);
  int fd = connect_to(7106);
  if (fd < 0) return;
  struct sock_filter drop_all[] = {{0x06, 0, 0, 0}};
  struct sock_fprog prog = {1, 0, drop_all};
  rt_expect_eq("filter", s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8), 0);
  char data[100];
  for (unsigned i = 0; i < sizeof data; ++i) data[i] = (char)pattern(i, 4);
  rt_expect_eq("send", send_all(fd, data, sizeof data), sizeof data);
  s_sleep(1, 0);
  rt_expect_eq("detach", opt_int(fd, SOL_SOCKET, SO_DETACH_FILTER, 0), 0);
  s_sleep(4, 0);
  unsigned char info[104];
  int il = sizeof info;
  rt_expect_eq("TCP_INFO", s_getsockopt(fd, SOL_TCP, TCP_INFO, info, &il), 0);
  rt_expect(info[2] == 0, "acknowledged at last", info[2]); /* no retransmission outstanding */
  s_close(fd);
  reap(pid);
}

static unsigned arg_size(const char* s, unsigned dflt) {
  if (!s) return dflt;
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v ? v : dflt;
}

/* ---- Many connections --------------------------------------------------------------- */

static void tcp_many(unsigned concurrent, unsigned sequential) {
  int lfd = listener(7102, 1024);
  long pid = s_fork();
  if (pid == 0) {
    for (unsigned i = 0; i < concurrent + sequential; ++i) {
      int c = (int)s_accept(lfd);
      if (c < 0) rt_exit(2);
      char b;
      if (s_recv(c, &b, 1, 0) != 1 || s_send(c, &b, 1, 0) != 1) rt_exit(3);
      s_close(c);
    }
    rt_exit(0);
  }
  s_close(lfd);
  static int fds[512];
  if (concurrent > 512) concurrent = 512;
  for (unsigned i = 0; i < concurrent; ++i) fds[i] = connect_to(7102);
  unsigned ok = 0;
  for (unsigned i = 0; i < concurrent; ++i) {
    char b = (char)i, r = 0;
    if (fds[i] < 0) continue;
    if (s_send(fds[i], &b, 1, 0) == 1 && s_recv(fds[i], &r, 1, 0) == 1 && r == b) ok++;
  }
  for (unsigned i = 0; i < concurrent; ++i) s_close(fds[i]);
  rt_expect_eq("concurrent echoes", ok, concurrent);
  ok = 0;
  for (unsigned i = 0; i < sequential; ++i) {
    int fd = connect_to(7102);
    if (fd < 0) break;
    char b = (char)i, r = 0;
    if (s_send(fd, &b, 1, 0) == 1 && s_recv(fd, &r, 1, 0) == 1 && r == b) ok++;
    s_close(fd);
  }
  rt_expect_eq("sequential echoes", ok, sequential);
  reap(pid);
}

/* ---- Failures and probes ------------------------------------------------------------- */

static void tcp_refused(void) {
  int fd = (int)s_socket();
  struct sockaddr_in a = in_addr(7199);
  rt_expect_eq("refused", s_connect(fd, &a), -ECONNREFUSED);
  s_close(fd);
  /* Without waiting: in progress, then the error. */
  fd = (int)s_socket();
  sys6(SYS_fcntl, fd, F_SETFL, O_NONBLOCK, 0, 0, 0);
  long r = s_connect(fd, &a);
  if (r == -EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    s_poll(&p, 1, 2000);
  } else {
    rt_expect_eq("nonblocking connect", r, -ECONNREFUSED);
  }
  int err = 0, el = sizeof err;
  s_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  rt_expect(err == ECONNREFUSED || r == -ECONNREFUSED, "SO_ERROR", err);
  char b;
  rt_expect_eq("recv after refusal", s_recv(fd, &b, 1, MSG_DONTWAIT), 0);
  s_close(fd);
  /* A port held by a listener cannot be bound again. */
  int l1 = listener(7198, 1);
  int l2 = (int)s_socket();
  struct sockaddr_in b2 = in_addr(7198);
  rt_expect_eq("port in use", s_bind(l2, &b2), -EADDRINUSE);
  s_close(l2);
  s_close(l1);
}

/* Every SYN to the listener is dropped by its filter: the connect gives up
 * after the SYN retries (1 + 2 + ... + 64 seconds for 6). */
static void tcp_syn_timeout(void) {
  int lfd = listener(7103, 4);
  struct sock_filter drop[1] = {{0x06, 0, 0, 0}};
  struct sock_fprog prog = {1, 0, drop};
  rt_expect_eq("filter", s_setsockopt(lfd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8), 0);
  int fd = (int)s_socket();
  struct sockaddr_in a = in_addr(7103);
  long t0 = now_sec();
  rt_expect_eq("timed out", s_connect(fd, &a), -ETIMEDOUT);
  long waited = now_sec() - t0;
  rt_expect(waited >= 120 && waited <= 130, "waited", waited);
  s_close(fd);
  s_close(lfd);
}

/* An idle connection whose peer stops answering: keepalive probes, then
 * the connection is given up. The peer's answers are dropped by a filter. */
static void tcp_keepalive(void) {
  int lfd = listener(7104, 4);
  int fd = connect_to(7104);
  int c = (int)s_accept(lfd);
  s_close(lfd);
  rt_expect_eq("keepalive", opt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1), 0);
  opt_int(fd, SOL_TCP, TCP_KEEPIDLE, 10);
  opt_int(fd, SOL_TCP, TCP_KEEPINTVL, 2);
  opt_int(fd, SOL_TCP, TCP_KEEPCNT, 3);
  int v = 0, vl = sizeof v;
  s_getsockopt(fd, SOL_TCP, TCP_KEEPIDLE, &v, &vl);
  rt_expect_eq("keepidle", v, 10);
  /* While the peer answers, the connection lives on. */
  s_sleep(25, 0);
  char b;
  rt_expect_eq("alive", s_recv(fd, &b, 1, MSG_DONTWAIT), -EAGAIN);
  struct sock_filter drop[1] = {{0x06, 0, 0, 0}};
  struct sock_fprog prog = {1, 0, drop};
  s_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, 8);
  long t0 = now_sec();
  set_timeout(fd, 60);
  rt_expect_eq("given up", s_recv(fd, &b, 1, 0), -ETIMEDOUT);
  long waited = now_sec() - t0;
  rt_expect(waited >= 5 && waited <= 17, "keepalive time", waited);
  s_close(fd);
  s_close(c);
}

/* A reader that does not read: the writer fills the window, probes it
 * while it is shut, and goes on when the reader drains it. */
static void tcp_zero_window(void) {
  int lfd = listener(7105, 4);
  long pid = s_fork();
  if (pid == 0) {
    int c = (int)s_accept(lfd);
    s_sleep(8, 0); /* long enough for several probes */
    unsigned got = 0;
    for (;;) {
      long n = s_recv(c, big, sizeof big, 0);
      if (n <= 0) break;
      got += (unsigned)n;
    }
    s_close(c);
    rt_exit(got == 1u << 20 ? 0 : 7);
  }
  s_close(lfd);
  int fd = connect_to(7105);
  memset(big, 'z', sizeof big);
  unsigned sent = 0;
  while (sent < 1u << 20) {
    long n = s_send(fd, big, sizeof big, 0);
    if (n <= 0) break;
    sent += (unsigned)n;
  }
  rt_expect_eq("sent", sent, 1u << 20);
  s_close(fd);
  reap(pid);
}

/* SIGURG as the owner of a socket receives it; o32 signal dispositions. */
struct sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};
static volatile int sigurg_count;
static void on_sigurg(int sig) { sigurg_count += sig == 21; }

/* Urgent data: out of band by default, in line with SO_OOBINLINE; each
 * urgent byte sends SIGURG to the receiving socket's owner. */
static void tcp_urgent(void) {
  int lfd = listener(7106, 4);
  int fd = connect_to(7106);
  int c = (int)s_accept(lfd);
  set_timeout(c, 5);
  opt_int(fd, SOL_TCP, TCP_NODELAY, 1);
  struct sigaction_o32 act = {0, on_sigurg, {0, 0, 0, 0}};
  sys6(SYS_rt_sigaction, 21, (long)&act, 0, 16, 0, 0);
  rt_expect_eq("F_SETOWN", sys6(SYS_fcntl, c, 24, sys6(SYS_getpid, 0, 0, 0, 0, 0, 0), 0, 0, 0), 0);
  send_all(fd, "abc", 3);
  rt_expect_eq("urgent send", s_send(fd, "!", 1, MSG_OOB), 1);
  send_all(fd, "def", 3);
  struct pollfd p = {c, POLLPRI, 0};
  rt_expect_eq("poll urgent", s_poll(&p, 1, 2000), 1);
  rt_expect(p.revents & POLLPRI, "POLLPRI", p.revents);
  char buf[16];
  int mark = -1;
  rt_expect_eq("before mark", s_recv(c, buf, sizeof buf, 0), 3);
  rt_expect(!memcmp(buf, "abc", 3), "before mark data", 0);
  rt_expect_eq("SIOCATMARK", s_ioctl(c, SIOCATMARK, &mark), 0);
  rt_expect_eq("at mark", mark, 1);
  rt_expect_eq("urgent byte", s_recv(c, buf, sizeof buf, MSG_OOB), 1);
  rt_expect_eq("urgent value", buf[0], '!');
  rt_expect_eq("urgent read once", s_recv(c, buf, sizeof buf, MSG_OOB), -EINVAL);
  rt_expect_eq("after mark", recv_all(c, buf, 3), 3);
  rt_expect(!memcmp(buf, "def", 3), "after mark data", 0);
  /* In line, the byte stays in the stream. */
  opt_int(c, SOL_SOCKET, SO_OOBINLINE, 1);
  rt_expect_eq("urgent send inline", s_send(fd, "X", 1, MSG_OOB), 1);
  rt_expect_eq("inline byte", s_recv(c, buf, sizeof buf, 0), 1);
  rt_expect_eq("SIGURG per urgent byte", sigurg_count, 2);
  rt_expect_eq("inline value", buf[0], 'X');
  rt_expect_eq("no OOB inline", s_recv(c, buf, sizeof buf, MSG_OOB), -EINVAL);
  s_close(fd);
  s_close(c);
  s_close(lfd);
}

/* Writes from an address the program does not have: a write that queued
 * nothing is EFAULT; bytes from a good vector element before a bad one
 * are sent and counted; the stream goes on in order. */
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };

static void tcp_write_fault(void) {
  int lfd = listener(7108, 4);
  int fd = connect_to(7108);
  int c = (int)s_accept(lfd);
  set_timeout(c, 5);
  void* absent = (void*)16;
  rt_expect_eq("bad buffer", s_send(fd, absent, 100, 0), -EFAULT);
  struct iovec v[2] = {{(void*)"abc", 3}, {absent, 100}};
  struct msghdr m = {0, 0, v, 2, 0, 0, 0};
  rt_expect_eq("bad second element", sys6(SYS_sendmsg, fd, (long)&m, 0, 0, 0, 0), 3);
  rt_expect_eq("bad buffer again", s_send(fd, absent, 100, 0), -EFAULT);
  send_all(fd, "def", 3);
  char buf[8];
  rt_expect_eq("stream", recv_all(c, buf, 6), 6);
  rt_expect(!memcmp(buf, "abcdef", 6), "stream data", 0);
  s_close(fd);
  s_close(c);
  s_close(lfd);
}

/* A reset: the peer closes with unread data, the writer learns it. */
static void tcp_reset_case(void) {
  int lfd = listener(7107, 4);
  int fd = connect_to(7107);
  int c = (int)s_accept(lfd);
  s_close(lfd);
  send_all(fd, "unread", 6);
  s_sleep(0, 50000000);
  s_close(c); /* unread data: a reset goes out */
  s_sleep(0, 50000000);
  char b;
  set_timeout(fd, 2);
  rt_expect_eq("reset seen", s_recv(fd, &b, 1, 0), -ECONNRESET);
  rt_expect_eq("send after reset", s_send(fd, "x", 1, MSG_NOSIGNAL), -EPIPE);
  s_close(fd);
}

/* The socket's algorithm reads as want. */
static void expect_ca(int fd, const char* want) {
  char name[16] = {0};
  int len = sizeof name;
  rt_expect_eq("get algorithm", s_getsockopt(fd, SOL_TCP, TCP_CONGESTION, name, &len), 0);
  rt_expect(rt_streq(name, want), want, len);
}

/* Congestion control by name, with only "reno" allowed to unprivileged
 * users: a socket has no algorithm (the empty name) until its connection
 * is established or it chooses one; root may choose any registered
 * algorithm, others only allowed ones or the one their socket has. */
static void tcp_congestion(void) {
  int fd = (int)s_socket();
  expect_ca(fd, "");
  rt_expect_eq("unknown", s_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "vegas", 5), -ENOENT);
  rt_expect_eq("choose reno", s_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "reno", 4), 0);
  expect_ca(fd, "reno");
  long pid = s_fork();
  if (pid == 0) {
    rt_sys3(SYS_setresuid, 1000, 1000, 1000);
    rt_expect_eq("restricted", s_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "cubic", 5), -EPERM);
    rt_expect_eq("current one", s_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "reno", 4), 0);
    int mine = (int)s_socket();
    rt_expect_eq("allowed one", s_setsockopt(mine, SOL_TCP, TCP_CONGESTION, "reno", 4), 0);
    s_close(mine);
    sys6(SYS_exit, rt_failures, 0, 0, 0, 0, 0);
  }
  reap(pid);
  expect_ca(fd, "reno");
  rt_expect_eq("root chooses cubic", s_setsockopt(fd, SOL_TCP, TCP_CONGESTION, "cubic", 5), 0);
  expect_ca(fd, "cubic");
  s_close(fd);
}

/* Rapid connects to one peer from one local port: either bound to it
 * ("bound") or the only port of the local range ("search"). The client
 * closes first each time, so each connect after the first meets the last
 * one's TIME_WAIT pair; wait seconds pass before each of them, and each
 * must give expect (0 or a negated errno). */
#define TW_PORT 7110
#define TW_LOCAL_PORT 40026
static void tcp_tw_reuse(const char* mode, unsigned wait, long expect) {
  enum { ROUNDS = 3 };
  int lfd = listener(TW_PORT, 4);
  long pid = s_fork();
  if (pid == 0) {
    unsigned served = expect ? 1 : ROUNDS;
    for (unsigned i = 0; i < served; ++i) {
      int c = (int)s_accept(lfd);
      if (c < 0) rt_exit(2);
      char b;
      if (s_recv(c, &b, 1, 0) != 1 || s_send(c, &b, 1, 0) != 1) rt_exit(3);
      if (s_recv(c, &b, 1, 0) != 0) rt_exit(4);
      s_close(c);
    }
    rt_exit(0);
  }
  s_close(lfd);
  int bound = rt_streq(mode, "bound");
  for (unsigned r = 0; r < ROUNDS; ++r) {
    if (r) s_sleep(wait, 0);
    int fd = (int)s_socket();
    opt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (bound) {
      struct sockaddr_in me = in_addr(TW_LOCAL_PORT);
      rt_expect_eq("bind the same port", s_bind(fd, &me), 0);
    }
    struct sockaddr_in a = in_addr(TW_PORT);
    long got = s_connect(fd, &a);
    rt_expect_eq("connect", got, r ? expect : 0);
    if (got) {
      s_close(fd);
      break;
    }
    char b = (char)r, back = 0;
    rt_expect_eq("echo", s_send(fd, &b, 1, 0) == 1 && s_recv(fd, &back, 1, 0) == 1 && back == b, 1);
    /* Our FIN first; the peer's FIN then leaves this end in TIME_WAIT. */
    s_shutdown(fd, SHUT_WR);
    rt_expect_eq("peer's FIN", s_recv(fd, &back, 1, 0), 0);
    s_close(fd);
  }
  reap(pid);
}

/* The path MTU as a program sees it: lo at 1500 bytes, a raw ICMP
 * socket reports that the client's segments need fragments to pass a
 * 1000-byte link. TCP_MAXSEG shrinks to what that MTU leaves, and data
 * sent afterwards arrives whole. A raw TCP socket shows the client's next
 * sequence number, which the report must quote. */
static unsigned short csum16(const unsigned char* p, unsigned n) {
  unsigned sum = 0;
  for (unsigned i = 0; i + 1 < n; i += 2) sum += (unsigned)(p[i] | p[i + 1] << 8);
  if (n & 1) sum += p[n - 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (unsigned short)~sum;
}

static unsigned be32_at(const unsigned char* p) {
  return (unsigned)p[0] << 24 | (unsigned)p[1] << 16 | (unsigned)p[2] << 8 | p[3];
}

static void tcp_pmtu(void) {
  enum { SOCK_RAW = 3, IPPROTO_ICMP = 1, MTU = 1000, LEN = 64 * 1024 };
  int lfd = listener(7111, 4);
  int raw = (int)sys6(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_TCP, 0, 0, 0);
  rt_expect(raw >= 0, "raw TCP socket", raw);
  set_timeout(raw, 5);
  int fd = connect_to(7111);
  int c = (int)s_accept(lfd);
  set_timeout(c, 5);
  struct sockaddr_in me;
  int ml = sizeof me;
  sys6(SYS_getsockname, fd, (long)&me, (long)&ml, 0, 0, 0);
  unsigned seq = 0;
  int found = 0;
  unsigned char pkt[256];
  while (!found) {
    long n = s_recv(raw, pkt, sizeof pkt, 0);
    if (n <= 0) break;
    unsigned ihl = (pkt[0] & 15u) * 4;
    const unsigned char* th = pkt + ihl;
    unsigned short sport = (unsigned short)(th[0] | th[1] << 8), dport = (unsigned short)(th[2] | th[3] << 8);
    /* The handshake's last ACK: its sequence is the client's next byte. */
    if (sport == me.port && dport == htons(7111) && (th[13] & 0x12) == 0x10) {
      seq = be32_at(th + 4);
      found = 1;
    }
  }
  rt_expect_eq("client ACK seen", found, 1);
  s_close(raw);
  int mss = 0, l = sizeof mss;
  s_getsockopt(fd, SOL_TCP, 2 /* TCP_MAXSEG */, &mss, &l);
  rt_expect_eq("MSS at 1500", mss, 1460);

  unsigned char icmp[8 + 20 + 8] = {3, 4, 0, 0, 0, 0, MTU >> 8, MTU & 0xFF};
  unsigned char* q = icmp + 8;
  q[0] = 0x45;
  q[2] = 1500 >> 8;
  q[3] = 1500 & 0xFF;
  q[6] = 0x40; /* DF */
  q[8] = 64;
  q[9] = IPPROTO_TCP;
  unsigned lo = LOOPBACK;
  memcpy(q + 12, &lo, 4);
  memcpy(q + 16, &lo, 4);
  memcpy(q + 20, &me.port, 2);
  unsigned short server = htons(7111);
  memcpy(q + 22, &server, 2);
  unsigned nseq = htonl(seq);
  memcpy(q + 24, &nseq, 4);
  unsigned short sum = csum16(icmp, sizeof icmp);
  memcpy(icmp + 2, &sum, 2);
  int ic = (int)sys6(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP, 0, 0, 0);
  rt_expect(ic >= 0, "raw ICMP socket", ic);
  struct sockaddr_in to = in_addr(0);
  rt_expect_eq("report sent", sys6(SYS_sendto, ic, (long)icmp, sizeof icmp, 0, (long)&to, sizeof to),
               (long)sizeof icmp);
  s_close(ic);
  s_getsockopt(fd, SOL_TCP, 2 /* TCP_MAXSEG */, &mss, &l);
  rt_expect_eq("MSS after the report", mss, MTU - 40);

  long pid = s_fork();
  if (pid == 0) {
    for (unsigned i = 0; i < sizeof big; ++i) big[i] = (char)(i * 13 + i / 509);
    rt_exit(send_all(fd, big, LEN) == LEN ? 0 : 5);
  }
  static unsigned char want[LEN];
  for (unsigned i = 0; i < LEN; ++i) want[i] = (unsigned char)(i * 13 + i / 509);
  rt_expect_eq("received", recv_all(c, big, LEN), LEN);
  rt_expect_eq("data whole", memcmp(big, want, LEN), 0);
  reap(pid);
  s_close(fd);
  s_close(c);
  s_close(lfd);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* c = argv[1];
  const char* arg = argc > 2 ? argv[2] : 0;
  if (rt_streq(c, "echo")) tcp_echo();
  else if (rt_streq(c, "bulk")) bulk_run(arg_size(arg, 4u << 20), 0);
  else if (rt_streq(c, "loss")) bulk_run(arg_size(arg, 2u << 20), 1);
  else if (rt_streq(c, "many")) tcp_many(arg_size(arg, 100), arg_size(argc > 3 ? argv[3] : 0, 1000));
  else if (rt_streq(c, "refused")) tcp_refused();
  else if (rt_streq(c, "syn_timeout")) tcp_syn_timeout();
  else if (rt_streq(c, "keepalive")) tcp_keepalive();
  else if (rt_streq(c, "zero_window")) tcp_zero_window();
  else if (rt_streq(c, "urgent")) tcp_urgent();
  else if (rt_streq(c, "write_fault")) tcp_write_fault();
  else if (rt_streq(c, "reset")) tcp_reset_case();
  else if (rt_streq(c, "dsack")) tcp_dsack();
  else if (rt_streq(c, "thin")) tcp_thin();
  else if (rt_streq(c, "congestion")) tcp_congestion();
  else if (rt_streq(c, "sleep")) s_sleep(arg_size(arg, 1), 0);
  else if (rt_streq(c, "pmtu")) tcp_pmtu();
  else if (rt_streq(c, "tw_reuse") && argc > 4)
    tcp_tw_reuse(arg, arg_size(argv[3], 0), -(long)arg_size(argv[4], 0));
  else return 100;
  if (!rt_failures) {
    rt_puts(c);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
