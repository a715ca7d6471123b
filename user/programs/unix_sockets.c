/* Unix domain sockets as a program sees them: names (file-system, abstract,
 * autobound), stream, datagram and sequenced-packet transfer with their
 * limits, shutdown and resets, descriptors and credentials in control
 * messages, hostile control data and addresses, and in-flight cycles left
 * to the collector. /proc/net/unix is checked by the kernel tests.
 *
 * Usage: unix_sockets CASE. Prints "CASE: ok" or one "FAIL" line per failed
 * check; the exit status is the number of failures. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EPERM = 1, ENOENT = 2, ESRCH = 3, EBADF = 9, EAGAIN = 11, EINVAL = 22, EPIPE = 32, EPROTOTYPE = 98,
  EOPNOTSUPP = 122, EADDRINUSE = 125, ENOTCONN = 134, ECONNRESET = 131, ETOOMANYREFS = 144, ECONNREFUSED = 146,
  EISCONN = 133,
  AF_UNIX = 1, SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_SEQPACKET = 5, SOCK_NONBLOCK = 0x80,
  SOL_SOCKET = 0xFFFF, SO_PASSCRED = 17, SO_PEERCRED = 18, SO_PEEK_OFF = 42, SO_SNDBUF = 0x1001,
  SCM_RIGHTS = 1, SCM_CREDENTIALS = 2,
  MSG_OOB = 1, MSG_PEEK = 2, MSG_CTRUNC = 8, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40, MSG_WAITALL = 0x100,
  MSG_NOSIGNAL = 0x4000,
  O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x100, O_NONBLOCK = 0x80,
  FIONREAD = 0x467F, SIOCOUTQ = 0x7472, SIGPIPE = 13, POLLIN = 1, POLLOUT = 4, POLLHUP = 0x10,
  SO_ATTACH_FILTER = 26, SO_TIMESTAMP = 29,
};

struct sockaddr_un { unsigned short family; char path[108]; };
struct iovec { void* base; unsigned len; };
struct msghdr { void* name; int namelen; struct iovec* iov; unsigned iovlen; void* control; unsigned controllen; unsigned flags; };
struct cmsghdr { unsigned len; int level, type; };
struct ucred { int pid; unsigned uid, gid; };
struct pollfd { int fd; short events, revents; };
struct sock_filter { unsigned short code; unsigned char jt, jf; unsigned k; };
struct sock_fprog { unsigned short len, pad; struct sock_filter* filter; };

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sock_(int type) { return sys(SYS_socket, AF_UNIX, type, 0); }
static long bind_(int fd, const void* a, int l) { return sys(SYS_bind, fd, (long)a, l); }
static long connect_(int fd, const void* a, int l) { return sys(SYS_connect, fd, (long)a, l); }
static long listen_(int fd, int n) { return sys(SYS_listen, fd, n, 0); }
static long accept_(int fd) { return sys(SYS_accept, fd, 0, 0); }
static long send_(int fd, const void* b, unsigned n, unsigned f) { return rt_syscall(SYS_sendto, fd, (long)b, n, f, 0, 0); }
static long sendto_(int fd, const void* b, unsigned n, unsigned f, const void* a, int l) {
  return rt_syscall(SYS_sendto, fd, (long)b, n, f, (long)a, l);
}
static long recv_(int fd, void* b, unsigned n, unsigned f) { return rt_syscall(SYS_recvfrom, fd, (long)b, n, f, 0, 0); }
static long sendmsg_(int fd, struct msghdr* m, unsigned f) { return sys(SYS_sendmsg, fd, (long)m, f); }
static long recvmsg_(int fd, struct msghdr* m, unsigned f) { return sys(SYS_recvmsg, fd, (long)m, f); }
static long setopt(int fd, int lv, int o, int v) { return rt_syscall(SYS_setsockopt, fd, lv, o, (long)&v, 4, 0); }
static long cl(int fd) { return sys(SYS_close, fd, 0, 0); }
static long pair(int type, int sv[2]) { return rt_syscall(SYS_socketpair, AF_UNIX, type, 0, (long)sv, 0, 0); }
static long getname(int nr, int fd, struct sockaddr_un* a) {
  int len = sizeof *a;
  long r = sys(nr, fd, (long)a, (long)&len);
  return r < 0 ? r : len;
}

static int mkaddr(struct sockaddr_un* a, const char* path) {
  memset(a, 0, sizeof *a);
  a->family = AF_UNIX;
  int n = (int)strlen(path);
  memcpy(a->path, path, n);
  return 2 + n + 1;
}
/* An abstract name: a zero byte then the text. */
static int mkabstract(struct sockaddr_un* a, const char* text) {
  memset(a, 0, sizeof *a);
  a->family = AF_UNIX;
  int n = (int)strlen(text);
  memcpy(a->path + 1, text, n);
  return 2 + 1 + n;
}

/* Sends len bytes with one control message of the given level and type. */
static long send_cmsg(int fd, const void* data, unsigned len, int level, int type, const void* payload, unsigned plen) {
  unsigned buf[80];
  struct cmsghdr* h = (struct cmsghdr*)buf;
  h->len = 12 + plen;
  h->level = level;
  h->type = type;
  memcpy(buf + 3, payload, plen);
  struct iovec iov = {(void*)data, len};
  struct msghdr m = {0, 0, &iov, 1, buf, (12 + plen + 3) & ~3u, 0};
  return sendmsg_(fd, &m, 0);
}
static long send_fds(int fd, const int* fds, int n) { return send_cmsg(fd, "F", 1, SOL_SOCKET, SCM_RIGHTS, fds, 4 * n); }

/* Receives into buf with a control buffer; the descriptors of an
 * SCM_RIGHTS message go to fds (up to 4), the credentials to uc. */
struct got { long n; unsigned flags; int nfds; int fds[4]; int has_creds; struct ucred uc; };
static struct got recv_ctl(int fd, void* buf, unsigned len, unsigned flags, unsigned ctl_len) {
  unsigned ctl[40];
  struct iovec iov = {buf, len};
  struct msghdr m = {0, 0, &iov, 1, ctl_len ? ctl : 0, ctl_len, 0};
  struct got g = {0};
  g.n = recvmsg_(fd, &m, flags);
  g.flags = m.flags;
  if (g.n < 0 || !ctl_len) return g;
  unsigned off = 0;
  while (off + 12 <= m.controllen) {
    struct cmsghdr* h = (struct cmsghdr*)((char*)ctl + off);
    if (h->len < 12) break;
    if (h->level == SOL_SOCKET && h->type == SCM_RIGHTS)
      for (unsigned i = 0; i < (h->len - 12) / 4 && g.nfds < 4; ++i) g.fds[g.nfds++] = ((int*)(h + 1))[i];
    if (h->level == SOL_SOCKET && h->type == SCM_CREDENTIALS) {
      g.has_creds = 1;
      memcpy(&g.uc, h + 1, sizeof g.uc);
    }
    off += (h->len + 3) & ~3u;
  }
  return g;
}

static int wait_child(int pid) {
  int status = -1;
  rt_syscall(SYS_wait4, pid, (long)&status, 0, 0, 0, 0);
  return status;
}

/* ---- Names ------------------------------------------------------------------------ */

static void case_names(void) {
  struct sockaddr_un a, got;
  /* A bare family autobinds: a zero byte and five hexadecimal digits. */
  int s = (int)sock_(SOCK_DGRAM);
  rt_expect_eq("autobind", bind_(s, &a, (mkaddr(&a, ""), 2)), 0);
  rt_expect_eq("autobind name length", getname(SYS_getsockname, s, &got), 8);
  rt_expect(got.path[0] == 0 && got.path[1] >= '0', "autobind name", got.path[1]);
  rt_expect_eq("bind twice", bind_(s, &a, mkabstract(&a, "other")), -EINVAL);
  cl(s);

  /* An abstract name once per type. */
  int len = mkabstract(&a, "zelvo-name");
  int d1 = (int)sock_(SOCK_DGRAM), d2 = (int)sock_(SOCK_DGRAM), st = (int)sock_(SOCK_STREAM);
  rt_expect_eq("abstract bind", bind_(d1, &a, len), 0);
  rt_expect_eq("abstract in use", bind_(d2, &a, len), -EADDRINUSE);
  rt_expect_eq("abstract other type", bind_(st, &a, len), 0);
  rt_expect_eq("getsockname abstract", getname(SYS_getsockname, d1, &got), len);
  rt_expect(!memcmp(&got, &a, len), "abstract name bytes", 0);
  cl(d1), cl(d2), cl(st);

  /* Address lengths: 108 path bytes fit, 109 do not; a bare short one or
   * another family is refused. */
  struct { unsigned char raw[120]; } big;
  memset(&big, 'x', sizeof big);
  big.raw[0] = AF_UNIX, big.raw[1] = 0, big.raw[2] = 0;
  struct { int len; int family; long want; } lens[] = {
      {110, AF_UNIX, 0}, {111, AF_UNIX, -EINVAL}, {1, AF_UNIX, -EINVAL}, {8, 2, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof lens / sizeof lens[0]; ++i) {
    int fd = (int)sock_(SOCK_SEQPACKET);
    big.raw[0] = (unsigned char)lens[i].family;
    rt_expect_eq("bind length", bind_(fd, &big, lens[i].len), lens[i].want);
    cl(fd);
  }

  /* File-system names. */
  int l1 = mkaddr(&a, "/sock-a");
  int srv = (int)sock_(SOCK_STREAM);
  rt_expect_eq("fs bind", bind_(srv, &a, l1), 0);
  int again = (int)sock_(SOCK_STREAM);
  rt_expect_eq("fs bind exists", bind_(again, &a, l1), -EADDRINUSE);
  rt_expect_eq("listen", listen_(srv, 4), 0);
  int dg = (int)sock_(SOCK_DGRAM);
  rt_expect_eq("dgram to stream path", connect_(dg, &a, l1), -EPROTOTYPE);
  int f = (int)sys(SYS_open, (long)"/plain-file", O_CREAT | O_RDWR, 0644);
  cl(f);
  int lf = mkaddr(&a, "/plain-file");
  rt_expect_eq("connect to a file", connect_(again, &a, lf), -ECONNREFUSED);
  int ln = mkaddr(&a, "/no-such-sock");
  rt_expect_eq("connect to nothing", connect_(again, &a, ln), -ENOENT);
  rt_expect_eq("listen on dgram", listen_(dg, 1), -EOPNOTSUPP);

  cl(srv), cl(again), cl(dg);
  sys(SYS_unlink, (long)"/sock-a", 0, 0);
  sys(SYS_unlink, (long)"/plain-file", 0, 0);
}

/* ---- Streams ------------------------------------------------------------------------ */

static void case_stream(void) {
  struct sockaddr_un a;
  int len = mkabstract(&a, "stream-srv");
  int srv = (int)sock_(SOCK_STREAM);
  bind_(srv, &a, len);
  rt_expect_eq("listen backlog 0", listen_(srv, 0), 0);
  /* Backlog 0 admits one pending connection; the next would block. */
  int c1 = (int)sys(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int c2 = (int)sys(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  rt_expect_eq("first connect", connect_(c1, &a, len), 0);
  rt_expect_eq("second connect", connect_(c2, &a, len), -EAGAIN);
  /* Data sent before accept waits in the embryo. */
  rt_expect_eq("send before accept", send_(c1, "hello", 5, 0), 5);
  int s1 = (int)accept_(srv);
  rt_expect(s1 >= 0, "accept", s1);
  rt_expect_eq("connect again", connect_(c1, &a, len), -EISCONN);
  char buf[64];
  rt_expect_eq("recv after accept", recv_(s1, buf, sizeof buf, 0), 5);
  rt_expect(!memcmp(buf, "hello", 5), "stream data", 0);
  struct sockaddr_un peer;
  rt_expect_eq("accepted name is the listener's", getname(SYS_getsockname, s1, &peer), len);
  rt_expect_eq("unbound peer name", getname(SYS_getpeername, s1, &peer), 2);
  struct ucred pc;
  int pl = sizeof pc;
  rt_expect_eq("SO_PEERCRED", rt_syscall(SYS_getsockopt, c1, SOL_SOCKET, SO_PEERCRED, (long)&pc, (long)&pl, 0), 0);
  rt_expect_eq("peer pid", pc.pid, sys(SYS_getpid, 0, 0, 0));

  /* Several sends are glued; MSG_WAITALL waits for all of them. */
  send_(s1, "abc", 3, 0);
  send_(s1, "defg", 4, 0);
  int queued = 0;
  sys(SYS_ioctl, c1, FIONREAD, (long)&queued);
  rt_expect_eq("FIONREAD stream", queued, 7);
  rt_expect_eq("glued read", recv_(c1, buf, 7, MSG_WAITALL), 7);
  rt_expect(!memcmp(buf, "abcdefg", 7), "glued data", 0);
  rt_expect_eq("empty nonblocking", recv_(c1, buf, 7, MSG_DONTWAIT), -EAGAIN);
  /* Readiness: writable and not readable, then readable once data waits;
   * unsent bytes are what the peer has not read. */
  struct pollfd pf = {c1, POLLIN | POLLOUT, 0};
  rt_expect_eq("poll idle", (sys(SYS_poll, (long)&pf, 1, 0), pf.revents), POLLOUT);
  send_(s1, "r", 1, 0);
  rt_expect_eq("poll readable", (sys(SYS_poll, (long)&pf, 1, 0), pf.revents), POLLIN | POLLOUT);
  int unsent = 0;
  sys(SYS_ioctl, s1, SIOCOUTQ, (long)&unsent);
  rt_expect(unsent > 0, "SIOCOUTQ counts the unread packet", unsent);
  recv_(c1, buf, 1, 0);
  sys(SYS_ioctl, s1, SIOCOUTQ, (long)&unsent);
  rt_expect_eq("SIOCOUTQ after reading", unsent, 0);
  rt_expect_eq("out of band", send_(c1, "x", 1, MSG_OOB), -EOPNOTSUPP);
  rt_expect_eq("stream send with a name", sendto_(c1, "x", 1, 0, &a, len), -EISCONN);

  /* Peek offsets: successive peeks walk forward, a read moves back. */
  send_(s1, "0123456789", 10, 0);
  rt_expect_eq("SO_PEEK_OFF", setopt(c1, SOL_SOCKET, SO_PEEK_OFF, 0), 0);
  rt_expect_eq("peek 1", recv_(c1, buf, 3, MSG_PEEK), 3);
  rt_expect_eq("peek 2", recv_(c1, buf + 3, 3, MSG_PEEK), 3);
  rt_expect(!memcmp(buf, "012345", 6), "peek offset data", 0);
  rt_expect_eq("read 4", recv_(c1, buf, 4, 0), 4);
  rt_expect_eq("peek after read", recv_(c1, buf, 2, MSG_PEEK), 2);
  rt_expect(!memcmp(buf, "67", 2), "peek offset moved back", 0);
  recv_(c1, buf, sizeof buf, 0);

  /* Shutdown of the peer's receive side: EPIPE, with SIGPIPE unless asked not. */
  rt_expect_eq("shutdown bad how", sys(SYS_shutdown, s1, 3, 0), -EINVAL);
  rt_expect_eq("shutdown read", sys(SYS_shutdown, s1, 0, 0), 0);
  rt_expect_eq("send to shut peer", send_(c1, "x", 1, MSG_NOSIGNAL), -EPIPE);
  int pid = (int)sys(SYS_fork, 0, 0, 0);
  if (pid == 0) {
    send_(c1, "x", 1, 0);
    rt_exit(0);
  }
  int status = wait_child(pid);
  rt_expect_eq("SIGPIPE killed the writer", status & 0x7f, SIGPIPE);
  rt_expect_eq("eof after peer shutdown of sending", (sys(SYS_shutdown, s1, 1, 0), recv_(c1, buf, 1, 0)), 0);
  pf.events = POLLIN;
  sys(SYS_poll, (long)&pf, 1, 0);
  rt_expect(pf.revents & POLLHUP, "hang-up once both directions are shut", pf.revents);

  /* Closing a listener with a pending connection resets it. */
  int c3 = (int)sock_(SOCK_STREAM);
  rt_expect_eq("connect pending", connect_(c3, &a, len), 0);
  cl(srv);
  rt_expect_eq("reset by listener close", recv_(c3, buf, 1, 0), -ECONNRESET);
  rt_expect_eq("refused after close", connect_(c2, &a, len), -ECONNREFUSED);
  cl(c1), cl(c2), cl(c3), cl(s1);

  /* Unread data at close resets the peer too; unconnected sends fail. */
  int sv[2];
  pair(SOCK_STREAM, sv);
  send_(sv[0], "left", 4, 0);
  cl(sv[1]);
  rt_expect_eq("reset by unread close", recv_(sv[0], buf, 1, 0), -ECONNRESET);
  cl(sv[0]);
  int lone = (int)sock_(SOCK_STREAM);
  rt_expect_eq("send unconnected", send_(lone, "x", 1, 0), -ENOTCONN);
  rt_expect_eq("recv unconnected", recv_(lone, buf, 1, 0), -EINVAL);
  rt_expect_eq("peer name unconnected", getname(SYS_getpeername, lone, &peer), -ENOTCONN);
  cl(lone);

  /* Plain read and write reach the socket as send and receive do. */
  pair(SOCK_STREAM, sv);
  rt_expect_eq("write to a socket", sys(SYS_write, sv[0], (long)"plain", 5), 5);
  rt_expect_eq("read from a socket", sys(SYS_read, sv[1], (long)buf, 5), 5);
  rt_expect(!memcmp(buf, "plain", 5), "read data", 0);
  cl(sv[0]), cl(sv[1]);

  /* readv and writev reach the socket with the whole vector: one gathered
   * send and one scattering receive; twelve segments are more than the
   * kernel keeps on its stack. */
  pair(SOCK_STREAM, sv);
  static char letters[] = "abcdefghijklmnopqrstuvwxyz";
  struct iovec out[12];
  for (int i = 0; i < 12; ++i) out[i].base = letters + 2 * i, out[i].len = 2;
  rt_expect_eq("writev to a socket", sys(SYS_writev, sv[0], (long)out, 12), 24);
  memset(buf, 0, sizeof buf);
  struct iovec in[3] = {{buf, 5}, {buf + 5, 0}, {buf + 5, 40}};
  rt_expect_eq("readv from a socket", sys(SYS_readv, sv[1], (long)in, 3), 24);
  rt_expect(!memcmp(buf, letters, 24), "readv data", 0);
  cl(sv[0]), cl(sv[1]);
  /* On sequenced packets one writev is one record; a readv too short for
   * it takes the head and the rest of the record is gone. */
  pair(SOCK_SEQPACKET, sv);
  struct iovec rec[2] = {{"rec", 3}, {"ord", 3}};
  sys(SYS_writev, sv[0], (long)rec, 2);
  sys(SYS_writev, sv[0], (long)rec, 2);
  struct iovec head[2] = {{buf, 2}, {buf + 2, 2}};
  rt_expect_eq("readv short of a record", sys(SYS_readv, sv[1], (long)head, 2), 4);
  rt_expect(!memcmp(buf, "reco", 4), "record head", 0);
  struct iovec whole[1] = {{buf, 16}};
  rt_expect_eq("readv next record", sys(SYS_readv, sv[1], (long)whole, 1), 6);
  rt_expect(!memcmp(buf, "record", 6), "record data", 0);
  cl(sv[0]), cl(sv[1]);

  /* A large write crosses many packets and the send buffer. */
  pair(SOCK_STREAM, sv);
  static char big[200000];
  for (unsigned i = 0; i < sizeof big; ++i) big[i] = (char)(i * 7);
  pid = (int)sys(SYS_fork, 0, 0, 0);
  if (pid == 0) {
    long n = send_(sv[0], big, sizeof big, 0);
    rt_exit(n == (long)sizeof big ? 0 : 1);
  }
  static char back[200000];
  long total = recv_(sv[1], back, sizeof back, MSG_WAITALL);
  rt_expect_eq("bulk read", total, (long)sizeof back);
  rt_expect(!memcmp(big, back, sizeof big), "bulk data", 0);
  rt_expect_eq("bulk writer", wait_child(pid), 0);
  cl(sv[0]), cl(sv[1]);
}

/* ---- Datagrams and sequenced packets ----------------------------------------------- */

static void case_dgram(void) {
  struct sockaddr_un a, b, from;
  int la = mkabstract(&a, "dg-a"), lb = mkabstract(&b, "dg-b");
  int x = (int)sock_(SOCK_DGRAM), c = (int)sock_(SOCK_DGRAM), bsock = (int)sock_(SOCK_RAW);
  bind_(x, &a, la);
  bind_(bsock, &b, lb);
  int type = 0, tl = 4;
  rt_syscall(SYS_getsockopt, bsock, SOL_SOCKET, 0x1008, (long)&type, (long)&tl, 0);
  rt_expect_eq("raw becomes datagram", type, SOCK_DGRAM);

  /* The default limit of 10: eleven datagrams queue, the twelfth waits. */
  char buf[64];
  for (int i = 0; i < 11; ++i) rt_expect_eq("queue", sendto_(c, "d", 1, MSG_DONTWAIT, &a, la), 1);
  rt_expect_eq("queue full", sendto_(c, "d", 1, MSG_DONTWAIT, &a, la), -EAGAIN);
  recv_(x, buf, sizeof buf, 0);
  rt_expect_eq("room again", sendto_(c, "d", 1, MSG_DONTWAIT, &a, la), 1);
  while (recv_(x, buf, sizeof buf, MSG_DONTWAIT) > 0) {}

  /* X connected to B hears only B, and B is never throttled. */
  rt_expect_eq("connect x to b", connect_(x, &b, lb), 0);
  rt_expect_eq("stranger to x", sendto_(c, "d", 1, MSG_DONTWAIT, &a, la), -EPERM);
  for (int i = 0; i < 20; ++i) rt_expect_eq("partner unthrottled", sendto_(bsock, "p", 1, MSG_DONTWAIT, &a, la), 1);
  int queued = 0;
  sys(SYS_ioctl, x, FIONREAD, (long)&queued);
  rt_expect_eq("FIONREAD datagram", queued, 1);

  /* Boundaries, the sender's name and truncation. */
  sendto_(bsock, "boundary", 8, 0, &a, la);
  while (recv_(x, buf, sizeof buf, MSG_DONTWAIT) == 1) {}
  sendto_(bsock, "0123456789", 10, 0, &a, la);
  struct iovec iov = {buf, 4};
  struct msghdr m = {&from, sizeof from, &iov, 1, 0, 0, 0};
  rt_expect_eq("short read", recvmsg_(x, &m, 0), 4);
  rt_expect(m.flags & MSG_TRUNC, "MSG_TRUNC reported", m.flags);
  rt_expect_eq("sender name", m.namelen, lb);
  sendto_(bsock, "0123456789", 10, 0, &a, la);
  rt_expect_eq("MSG_TRUNC full length", recv_(x, buf, 4, MSG_TRUNC), 10);

  /* Dissolving the association; sending without a peer. */
  struct sockaddr_un none = {0};
  rt_expect_eq("disconnect", connect_(x, &none, 2), 0);
  rt_expect_eq("stranger after disconnect", sendto_(c, "d", 1, 0, &a, la), 1);
  rt_expect_eq("no peer", send_(c, "d", 1, 0), -ENOTCONN);
  rt_expect_eq("no such name", sendto_(c, "d", 1, 0, &b, mkabstract(&b, "nobody")), -ECONNREFUSED);
  rt_expect_eq("too large", sendto_(c, buf, 1 << 20, 0, &a, la), -97);

  /* A partner that went away: refused first, then reset. */
  connect_(c, &a, la);
  cl(x);
  rt_expect_eq("partner gone", send_(c, "d", 1, 0), -ECONNREFUSED);
  rt_expect_eq("then no partner", send_(c, "d", 1, 0), -ENOTCONN);
  cl(c), cl(bsock);

  /* Sequenced packets keep boundaries and end with 0 after the peer left. */
  int sv[2];
  pair(SOCK_SEQPACKET, sv);
  send_(sv[0], "one", 3, 0);
  send_(sv[0], "three", 5, 0);
  rt_expect_eq("seqpacket first", recv_(sv[1], buf, sizeof buf, 0), 3);
  rt_expect_eq("seqpacket second", recv_(sv[1], buf, 2, 0), 2);
  cl(sv[0]);
  rt_expect_eq("seqpacket eof", recv_(sv[1], buf, sizeof buf, MSG_DONTWAIT), 0);
  cl(sv[1]);
  int lone = (int)sock_(SOCK_SEQPACKET);
  rt_expect_eq("seqpacket unconnected send", send_(lone, "x", 1, 0), -ENOTCONN);
  rt_expect_eq("seqpacket unconnected recv", recv_(lone, buf, 1, 0), -ENOTCONN);
  cl(lone);
}

/* ---- Descriptors and credentials --------------------------------------------------- */

static void case_rights(void) {
  int sv[2], p[2];
  pair(SOCK_STREAM, sv);
  rt_pipe(p);
  sys(SYS_write, p[1], (long)"piped", 5);
  char buf[64];

  /* A passed descriptor reads the same pipe; a peek gives a duplicate. */
  rt_expect_eq("send fd", send_fds(sv[0], &p[0], 1), 1);
  struct got g = recv_ctl(sv[1], buf, sizeof buf, MSG_PEEK, 64);
  rt_expect_eq("peek with fd", g.n, 1);
  rt_expect_eq("peeked fds", g.nfds, 1);
  if (g.nfds) cl(g.fds[0]);
  g = recv_ctl(sv[1], buf, sizeof buf, 0, 64);
  rt_expect_eq("read with fd", g.nfds, 1);
  rt_expect(g.nfds && g.fds[0] != p[0], "a new descriptor", g.fds[0]);
  if (g.nfds) {
    rt_expect_eq("read through it", sys(SYS_read, g.fds[0], (long)buf, sizeof buf), 5);
    cl(g.fds[0]);
  }

  /* Without a control buffer the files are closed and MSG_CTRUNC is set. */
  send_fds(sv[0], &p[1], 1);
  g = recv_ctl(sv[1], buf, sizeof buf, 0, 0);
  rt_expect(g.flags & MSG_CTRUNC, "MSG_CTRUNC", g.flags);

  /* A stream read stops at the end of a packet with descriptors. */
  send_(sv[0], "ab", 2, 0);
  send_fds(sv[0], &p[0], 1);
  send_(sv[0], "cd", 2, 0);
  g = recv_ctl(sv[1], buf, sizeof buf, 0, 64);
  rt_expect_eq("read up to the descriptors", g.n, 3);
  rt_expect_eq("their descriptor", g.nfds, 1);
  if (g.nfds) cl(g.fds[0]);
  rt_expect_eq("then the rest", recv_(sv[1], buf, sizeof buf, 0), 2);

  /* Nesting: a socket that holds sockets can be passed up to depth 4. */
  int s[7][2];
  for (int i = 0; i < 7; ++i) pair(SOCK_DGRAM, s[i]);
  long results[6];
  for (int i = 0; i < 6; ++i) results[i] = send_fds(s[i + 1][0], &s[i][1], 1);
  for (int i = 0; i < 5; ++i) rt_expect_eq("nesting allowed", results[i], 1);
  rt_expect_eq("nesting too deep", results[5], -ETOOMANYREFS);
  for (int i = 0; i < 7; ++i) cl(s[i][0]), cl(s[i][1]);

  /* A datagram the receiver's filter drops releases its descriptors: the
   * sender hears nothing of it, and nothing stays in flight. */
  int fl[2], passed[2];
  pair(SOCK_DGRAM, fl);
  pair(SOCK_DGRAM, passed);
  struct sock_filter ret0 = {0x06, 0, 0, 0};
  struct sock_fprog prog = {1, 0, &ret0};
  rt_expect_eq("attach filter", rt_syscall(SYS_setsockopt, fl[1], SOL_SOCKET, SO_ATTACH_FILTER, (long)&prog, sizeof prog, 0), 0);
  rt_expect_eq("filtered send succeeds", send_fds(fl[0], &passed[0], 1), 1);
  rt_expect_eq("nothing queued", recv_(fl[1], buf, sizeof buf, MSG_DONTWAIT), -EAGAIN);
  cl(fl[0]), cl(fl[1]), cl(passed[0]), cl(passed[1]);
  /* Receive time stamps on request. */
  pair(SOCK_DGRAM, fl);
  setopt(fl[1], SOL_SOCKET, SO_TIMESTAMP, 1);
  send_(fl[0], "t", 1, 0);
  unsigned tctl[16];
  struct iovec tiov = {buf, 8};
  struct msghdr tm = {0, 0, &tiov, 1, tctl, sizeof tctl, 0};
  rt_expect_eq("stamped datagram", recvmsg_(fl[1], &tm, 0), 1);
  rt_expect(tm.controllen >= 20 && tctl[0] == 20 && tctl[1] == SOL_SOCKET && tctl[2] == SO_TIMESTAMP, "time stamp", tctl[0]);
  cl(fl[0]), cl(fl[1]);

  /* Credentials: automatic for a receiver that asks, explicit ones checked. */
  pair(SOCK_DGRAM, s[0]);
  setopt(s[0][1], SOL_SOCKET, SO_PASSCRED, 1);
  send_(s[0][0], "c", 1, 0);
  g = recv_ctl(s[0][1], buf, sizeof buf, 0, 64);
  rt_expect(g.has_creds, "credentials delivered", 0);
  rt_expect_eq("credential pid", g.uc.pid, sys(SYS_getpid, 0, 0, 0));
  rt_expect_eq("credential uid", g.uc.uid, sys(SYS_getuid, 0, 0, 0));
  unsigned uid = (unsigned)sys(SYS_getuid, 0, 0, 0), gid = (unsigned)sys(SYS_getgid, 0, 0, 0);
  struct ucred mine = {(int)sys(SYS_getpid, 0, 0, 0), uid, gid};
  rt_expect_eq("explicit credentials", send_cmsg(s[0][0], "e", 1, SOL_SOCKET, SCM_CREDENTIALS, &mine, 12), 1);
  g = recv_ctl(s[0][1], buf, sizeof buf, 0, 64);
  rt_expect(g.has_creds && g.uc.pid == mine.pid, "explicit pid", g.uc.pid);
  struct ucred ghost = {99999, uid, gid};
  rt_expect_eq("no such pid", send_cmsg(s[0][0], "e", 1, SOL_SOCKET, SCM_CREDENTIALS, &ghost, 12),
               uid == 0 ? -ESRCH : -EPERM);
  /* A receiver without the flag gets no credentials. */
  send_(s[0][1], "n", 1, 0);
  g = recv_ctl(s[0][0], buf, sizeof buf, 0, 64);
  rt_expect(!g.has_creds, "no credentials unasked", 0);
  cl(s[0][0]), cl(s[0][1]);
  cl(sv[0]), cl(sv[1]), cl(p[0]), cl(p[1]);
}

/* Control data and addresses a hostile sender makes up. */
static void case_hostile(void) {
  int sv[2];
  pair(SOCK_DGRAM, sv);
  unsigned ctl[400];
  struct iovec iov = {"h", 1};
  struct { unsigned controllen; unsigned len; int level, type; long want; } cases[] = {
      {16, 8, SOL_SOCKET, SCM_RIGHTS, -EINVAL},          /* header shorter than itself */
      {16, 40, SOL_SOCKET, SCM_RIGHTS, -EINVAL},         /* header longer than the buffer */
      {16, 16, SOL_SOCKET, 77, -EINVAL},                 /* unknown type */
      {24, 20, SOL_SOCKET, SCM_CREDENTIALS, -EINVAL},    /* credentials of the wrong size */
      {16, 16, SOL_SOCKET, SCM_RIGHTS, -EBADF},          /* descriptor 12345 */
      {16, 16, 6, 1, 1},                                 /* another level is ignored */
      {8, 8, SOL_SOCKET, SCM_RIGHTS, 1},                 /* too short for any header */
      {12, 12, SOL_SOCKET, SCM_RIGHTS, 1},               /* no descriptors at all */
      {12 + 254 * 4, 12 + 254 * 4, SOL_SOCKET, SCM_RIGHTS, -EINVAL}, /* more than 253 */
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    memset(ctl, 0, sizeof ctl);
    ctl[0] = cases[i].len, ctl[1] = (unsigned)cases[i].level, ctl[2] = (unsigned)cases[i].type;
    for (unsigned k = 3; k < 400; ++k) ctl[k] = cases[i].type == SCM_RIGHTS && cases[i].want == -EBADF ? 12345 : (unsigned)sv[0];
    struct msghdr m = {0, 0, &iov, 1, ctl, cases[i].controllen, 0};
    rt_expect_eq("hostile cmsg", sendmsg_(sv[0], &m, 0), cases[i].want);
  }
  char buf[8];
  while (recv_(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {}
  /* Bad addresses for connect and send. */
  struct sockaddr_un a;
  mkaddr(&a, "x");
  rt_expect_eq("connect short address", connect_(sv[0], &a, 2), -EINVAL);
  rt_expect_eq("sendto short address", sendto_(sv[0], "x", 1, 0, &a, 2), -EINVAL);
  struct msghdr bad = {0, 0, &iov, 1, (void*)16, 16, 0};
  rt_expect_eq("bad control pointer", sendmsg_(sv[0], &bad, 0), -14);
  cl(sv[0]), cl(sv[1]);
}

/* Cycles of sockets whose only references are in flight. */
static void case_cycles(void) {
  /* A socket sent to itself, then closed. */
  int sv[2];
  pair(SOCK_DGRAM, sv);
  send_fds(sv[0], &sv[1], 1);
  send_fds(sv[1], &sv[0], 1);
  cl(sv[0]), cl(sv[1]);
  /* Two sockets holding each other. */
  int a[2], b[2];
  pair(SOCK_STREAM, a);
  pair(SOCK_STREAM, b);
  send_fds(a[0], &b[0], 1);
  send_fds(b[0], &a[0], 1);
  cl(a[0]), cl(a[1]), cl(b[0]), cl(b[1]);
  /* A listener whose embryo holds the listener itself. */
  struct sockaddr_un addr;
  int len = mkabstract(&addr, "gc-listener");
  int srv = (int)sock_(SOCK_STREAM);
  bind_(srv, &addr, len);
  listen_(srv, 2);
  int c = (int)sock_(SOCK_STREAM);
  connect_(c, &addr, len);
  send_fds(c, &srv, 1);
  cl(srv), cl(c);
  /* A socket still open here is not collected, nor what it reaches. */
  int keep[2], inner[2];
  pair(SOCK_DGRAM, keep);
  pair(SOCK_DGRAM, inner);
  send_fds(keep[1], &inner[0], 1);
  cl(inner[0]), cl(inner[1]);
  int x[2];
  pair(SOCK_DGRAM, x);
  cl(x[0]), cl(x[1]);  /* runs a collection while keep holds inner */
  char buf[8];
  struct got g = recv_ctl(keep[0], buf, sizeof buf, 0, 64);
  rt_expect_eq("reachable socket survives", g.nfds, 1);
  if (g.nfds) {
    /* Its partner was closed: a live socket reports that. */
    rt_expect_eq("still a socket", send_(g.fds[0], "k", 1, 0), -ECONNREFUSED);
    cl(g.fds[0]);
  }
  cl(keep[0]), cl(keep[1]);
}

/* Signal-driven input on a socket: with O_ASYNC and a signal named by
 * F_SETSIG, data from the peer brings that signal with the POLL_IN reason;
 * a hang-up of the peer brings POLL_HUP. */
enum { F_SETOWN = 24, F_SETFL = 4, F_SETSIG = 10, O_ASYNC = 0x1000, SIGIO = 22, SIG_BLOCK = 1 };
static long take_sigio(void) {
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  int info[32];
  long timeout[2] = {1, 0};
  long r = rt_syscall(SYS_rt_sigtimedwait, (long)mask, (long)info, (long)timeout, 16, 0, 0);
  return r == SIGIO ? info[1] : r;
}
static void case_sigio(void) {
  int sv[2];
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  rt_expect_eq("block SIGIO", rt_syscall(SYS_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 16, 0, 0), 0);
  rt_expect_eq("pair", pair(SOCK_STREAM, sv), 0);
  rt_expect_eq("owner", sys(SYS_fcntl, sv[0], F_SETOWN, sys(SYS_getpid, 0, 0, 0)), 0);
  rt_expect_eq("async", sys(SYS_fcntl, sv[0], F_SETFL, O_RDWR | O_ASYNC), 0);
  rt_expect_eq("named signal", sys(SYS_fcntl, sv[0], F_SETSIG, SIGIO), 0);
  rt_expect_eq("send", send_(sv[1], "d", 1, 0), 1);
  rt_expect_eq("input reason", take_sigio(), 1 /* POLL_IN */);
  char c;
  rt_expect_eq("read", recv_(sv[0], &c, 1, 0), 1);
  cl(sv[1]);
  rt_expect_eq("hang-up reason", take_sigio(), 6 /* POLL_HUP */);
  cl(sv[0]);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* name = argv[1];
  if (rt_streq(name, "names")) case_names();
  else if (rt_streq(name, "stream")) case_stream();
  else if (rt_streq(name, "dgram")) case_dgram();
  else if (rt_streq(name, "rights")) case_rights();
  else if (rt_streq(name, "hostile")) case_hostile();
  else if (rt_streq(name, "cycles")) case_cycles();
  else if (rt_streq(name, "sigio")) case_sigio();
  else return 100;
  if (!rt_failures) {
    rt_puts(name);
    rt_puts(": ok\n");
  }
  return rt_failures;
}
