/* TCP between two processes over the loopback, one source for the box and
 * for the host: a bulk transfer of BYTES from a client to a server that
 * answers one byte at the end, or COUNT round trips of one byte.
 *   tcp_bench bulk BYTES PORT
 *   tcp_bench blast BYTES PORT   (bulk without filling or checking the bytes)
 *   tcp_bench rr COUNT PORT
 * Exits 0 when every byte arrived (bulk: as sent). */
#ifdef __mips__

#include <rt.h>
#include <sysnum.h>

enum { TB_SOCK_STREAM = 2, TB_SOL_SOCKET = 0xFFFF, TB_SO_REUSEADDR = 4 };
static long tb_sys(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }
static long tb_socket(void) { return tb_sys(SYS_socket, 2, TB_SOCK_STREAM, 0, 0); }
static long tb_bind(int fd, const void* a) { return tb_sys(SYS_bind, fd, (long)a, 16, 0); }
static long tb_listen(int fd) { return tb_sys(SYS_listen, fd, 4, 0, 0); }
static long tb_accept(int fd) { return tb_sys(SYS_accept, fd, 0, 0, 0); }
static long tb_connect(int fd, const void* a) { return tb_sys(SYS_connect, fd, (long)a, 16, 0); }
static long tb_send(int fd, const void* b, unsigned n) { return rt_syscall(SYS_sendto, fd, (long)b, n, 0, 0, 0); }
static long tb_recv(int fd, void* b, unsigned n) { return rt_syscall(SYS_recvfrom, fd, (long)b, n, 0, 0, 0); }
static long tb_shutdown_write(int fd) { return tb_sys(SYS_shutdown, fd, 1, 0, 0); }
static long tb_nodelay(int fd) {
  int one = 1;
  return rt_syscall(SYS_setsockopt, fd, 6, 1, (long)&one, 4, 0);
}
static long tb_reuse(int fd) {
  int one = 1;
  return rt_syscall(SYS_setsockopt, fd, TB_SOL_SOCKET, TB_SO_REUSEADDR, (long)&one, 4, 0);
}
static void tb_close(int fd) { tb_sys(SYS_close, fd, 0, 0, 0); }
static long tb_fork(void) { return tb_sys(SYS_fork, 0, 0, 0, 0); }
static long tb_wait(long pid) {
  int status = -1;
  long r = tb_sys(SYS_wait4, pid, (long)&status, 0, 0);
  return r < 0 ? r : status;
}
static void tb_exit(int status) { rt_exit(status); }

#else

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static long tb_socket(void) { return socket(AF_INET, SOCK_STREAM, 0); }
static long tb_bind(int fd, const void* a) { return bind(fd, (const struct sockaddr*)a, 16); }
static long tb_listen(int fd) { return listen(fd, 4); }
static long tb_accept(int fd) { return accept(fd, 0, 0); }
static long tb_connect(int fd, const void* a) { return connect(fd, (const struct sockaddr*)a, 16); }
static long tb_send(int fd, const void* b, unsigned n) { return send(fd, b, n, 0); }
static long tb_recv(int fd, void* b, unsigned n) { return recv(fd, b, n, 0); }
static long tb_shutdown_write(int fd) { return shutdown(fd, SHUT_WR); }
static long tb_nodelay(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
static long tb_reuse(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}
static void tb_close(int fd) { close(fd); }
static long tb_fork(void) { return fork(); }
static long tb_wait(long pid) {
  int status = -1;
  long r = waitpid((pid_t)pid, &status, 0);
  return r < 0 ? r : status;
}
static void tb_exit(int status) { _exit(status); }

#endif

struct tb_addr { unsigned short family, port; unsigned addr; unsigned char zero[8]; };

static unsigned tb_num(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

/* The transfer buffer, as words so that the pattern is written and checked
 * a word at a time: byte k of the stream is (char)k. Data sits in the
 * buffer at the same offset modulo 4 as in the stream, so stream words are
 * buffer words. */
static unsigned wbuf[65536 / 4 + 1];
static char* const buf = (char*)wbuf;

/* The stream word at a position that is a multiple of 4 (little-endian). */
static unsigned tb_word(unsigned pos) { return (pos & 0xFF) * 0x01010101u + 0x03020100u; }

/* Fills len bytes at buf + at with the stream from pos (at and pos agree
 * modulo 4). */
static void tb_fill(unsigned at, unsigned pos, unsigned len) {
  unsigned i = 0;
  for (; i < len && ((at + i) & 3); ++i) buf[at + i] = (char)(pos + i);
  for (; i + 4 <= len; i += 4) wbuf[(at + i) / 4] = tb_word(pos + i);
  for (; i < len; ++i) buf[at + i] = (char)(pos + i);
}

/* Whether len bytes at buf + at are the stream from pos. */
static int tb_check(unsigned at, unsigned pos, unsigned len) {
  unsigned i = 0;
  for (; i < len && ((at + i) & 3); ++i)
    if (buf[at + i] != (char)(pos + i)) return 0;
  for (; i + 4 <= len; i += 4)
    if (wbuf[(at + i) / 4] != tb_word(pos + i)) return 0;
  for (; i < len; ++i)
    if (buf[at + i] != (char)(pos + i)) return 0;
  return 1;
}

static int server(int lfd, int bulk, int check, unsigned n) {
  int c = (int)tb_accept(lfd);
  if (c < 0) return 2;
  tb_nodelay(c);
  if (bulk) {
    unsigned got = 0;
    for (;;) {
      unsigned at = got & 3;
      long r = tb_recv(c, buf + at, 65536);
      if (r < 0) return 3;
      if (r == 0) break;
      if (check && !tb_check(at, got, (unsigned)r)) return 4;
      got += (unsigned)r;
    }
    if (got != n || tb_send(c, "k", 1) != 1) return 5;
  } else {
    for (unsigned i = 0; i < n; ++i) {
      char b;
      if (tb_recv(c, &b, 1) != 1 || tb_send(c, &b, 1) != 1) return 6;
    }
  }
  tb_close(c);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  int bulk = argv[1][0] == 'b';
  int check = argv[1][1] != 'l';
  unsigned n = tb_num(argv[2]);
  struct tb_addr a;
  memset(&a, 0, sizeof a);
  a.family = 2;
  a.port = (unsigned short)((tb_num(argv[3]) >> 8) | ((tb_num(argv[3]) & 0xFF) << 8));
  a.addr = 0x0100007F; /* 127.0.0.1 in network order on a little-endian machine */
  int lfd = (int)tb_socket();
  tb_reuse(lfd);
  if (tb_bind(lfd, &a) || tb_listen(lfd)) return 101;
  long pid = tb_fork();
  if (pid == 0) tb_exit(server(lfd, bulk, check, n));
  tb_close(lfd);
  int fd = (int)tb_socket();
  if (tb_connect(fd, &a)) return 102;
  tb_nodelay(fd);
  int bad = 0;
  if (bulk) {
    for (unsigned off = 0; off < n;) {
      unsigned at = off & 3;
      unsigned chunk = n - off < 65536 ? n - off : 65536;
      if (check) tb_fill(at, off, chunk);
      long r = tb_send(fd, buf + at, chunk);
      if (r <= 0) {
        bad = 1;
        break;
      }
      off += (unsigned)r;
    }
    tb_shutdown_write(fd);
    char k = 0;
    if (tb_recv(fd, &k, 1) != 1 || k != 'k') bad = 1;
  } else {
    for (unsigned i = 0; i < n && !bad; ++i) {
      char b = (char)i, r = 0;
      if (tb_send(fd, &b, 1) != 1 || tb_recv(fd, &r, 1) != 1 || r != b) bad = 1;
    }
  }
  tb_close(fd);
  if (tb_wait(pid) != 0) bad = 1;
  return bad;
}
