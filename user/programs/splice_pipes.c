/* Splice, tee, vmsplice and sendfile from a program: data moved between
 * files and pipes compared byte for byte, and the errors of each call.
 * Run with a case name; prints "name: ok" or "name: FAIL <step>". */
#include <rt.h>
#include <sysnum.h>

enum {
  EBADF = 9, EINVAL = 22, ESPIPE = 29, EAGAIN = 11,
  O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_APPEND = 0x8, O_CREAT = 0x100, O_TRUNC = 0x200,
  SPLICE_F_NONBLOCK = 0x2, SPLICE_F_GIFT = 0x8,
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long open_(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0644); }
static long cl(long fd) { return sys(SYS_close, fd, 0, 0); }
static long wr(long fd, const void* b, long n) { return sys(SYS_write, fd, (long)b, n); }
static long rd(long fd, void* b, long n) { return sys(SYS_read, fd, (long)b, n); }
static long splice_(long in, long long* off_in, long out, long long* off_out, long len, long flags) {
  return rt_syscall(SYS_splice, in, (long)off_in, out, (long)off_out, len, flags);
}
static long tee_(long in, long out, long len, long flags) { return rt_syscall(SYS_tee, in, out, len, flags, 0, 0); }
static int same_bytes(const unsigned char* a, const unsigned char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}
static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static unsigned char pattern[20000];
static unsigned char back[20000];
static void fill_pattern(void) {
  for (unsigned i = 0; i < sizeof pattern; ++i) pattern[i] = (unsigned char)(i * 7 + (i >> 8));
}
/* A file holding the first n bytes of the pattern. */
static long make_file(const char* name, long n) {
  long fd = open_(name, O_RDWR | O_CREAT | O_TRUNC);
  if (wr(fd, pattern, n) != n) return -1;
  sys(SYS_lseek, fd, 0, 0);
  return fd;
}
static long read_all(const char* name, unsigned char* buf, long max) {
  long fd = open_(name, O_RDONLY);
  long total = 0, n;
  while (total < max && (n = rd(fd, buf + total, max - total)) > 0) total += n;
  cl(fd);
  return total;
}

/* File to pipe to file, and the reads at and beyond the end of a file. */
static int file_pipe_file(void) {
  fill_pattern();
  long src = make_file("/src", 10000);
  long dst = open_("/dst", O_RDWR | O_CREAT | O_TRUNC);
  int p[2];
  if (src < 0 || dst < 0 || rt_pipe(p)) return 1;
  if (splice_(src, 0, p[1], 0, 10000, 0) != 10000) return 2;
  if (splice_(p[0], 0, dst, 0, 10000, 0) != 10000) return 3;
  if (read_all("/dst", back, sizeof back) != 10000 || !same_bytes(back, pattern, 10000)) return 4;
  /* The input position moved with the splice: at the end, nothing. */
  if (splice_(src, 0, p[1], 0, 4096, SPLICE_F_NONBLOCK) != 0) return 5;
  /* From offset 10 of a 100-byte file, 90 bytes; the offset moves. */
  long small = make_file("/small", 100);
  long long off = 10;
  if (splice_(small, &off, p[1], 0, 4096, 0) != 90 || off != 100) return 6;
  if (rd(p[0], back, sizeof back) != 90 || !same_bytes(back, pattern + 10, 90)) return 7;
  if (sys(SYS_lseek, small, 0, 1) != 0) return 8; /* its own position stays */
  /* Into a file at an offset, without moving its position. */
  if (wr(p[1], "HELLO", 5) != 5) return 9;
  off = 3;
  if (splice_(p[0], 0, dst, &off, 5, 0) != 5 || off != 8) return 10;
  read_all("/dst", back, sizeof back);
  if (!same_bytes(back + 3, (const unsigned char*)"HELLO", 5) || !same_bytes(back + 8, pattern + 8, 100)) return 11;
  cl(src);
  cl(dst);
  cl(small);
  cl(p[0]);
  cl(p[1]);
  return 0;
}

static int splice_errors(void) {
  int p[2], q[2];
  if (rt_pipe(p) || rt_pipe(q)) return 1;
  long f = open_("/e", O_RDWR | O_CREAT);
  long app = open_("/e", O_WRONLY | O_APPEND);
  long long off = 0;
  if (splice_(p[0], 0, f, 0, 0, 0) != 0) return 2;
  wr(p[1], "abc", 3);
  if (splice_(p[0], 0, app, 0, 3, 0) != -EINVAL) return 3;
  if (splice_(p[0], &off, f, 0, 3, 0) != -ESPIPE) return 4;
  if (splice_(f, 0, f, 0, 3, 0) != -EINVAL) return 5;
  if (splice_(p[0], 0, p[1], 0, 3, 0) != -EINVAL) return 6;
  if (splice_(p[1], 0, f, 0, 3, 0) != -EBADF) return 7;
  if (splice_(99, 0, f, 0, 3, 0) != -EBADF) return 8;
  if (splice_(p[0], 0, q[0], 0, 3, 0) != -EBADF) return 9;
  if (splice_(p[0], &off, q[1], 0, 3, 0) != -ESPIPE) return 10;
  /* Pipe to pipe moves the data. */
  if (splice_(p[0], 0, q[1], 0, 3, 0) != 3) return 11;
  char buf[4];
  if (rd(q[0], buf, 4) != 3 || !same_bytes((unsigned char*)buf, (const unsigned char*)"abc", 3)) return 12;
  if (splice_(p[0], 0, q[1], 0, 3, SPLICE_F_NONBLOCK) != -EAGAIN) return 13;
  return 0;
}

/* tee duplicates without consuming. */
static int tee_duplicates(void) {
  fill_pattern();
  int p[2], q[2];
  if (rt_pipe(p) || rt_pipe(q)) return 1;
  if (wr(p[1], pattern, 4096) != 4096) return 2;
  if (tee_(p[0], q[1], 100, 0) != 100) return 3;
  if (rd(q[0], back, sizeof back) != 100 || !same_bytes(back, pattern, 100)) return 4;
  if (rd(p[0], back, sizeof back) != 4096 || !same_bytes(back, pattern, 4096)) return 5;
  if (tee_(p[0], p[1], 10, 0) != -EINVAL) return 6;
  long f = open_("/t", O_RDWR | O_CREAT);
  if (tee_(f, q[1], 10, 0) != -EINVAL) return 7;
  if (tee_(p[0], q[1], 0, 0) != 0) return 8;
  if (tee_(p[0], q[1], 10, SPLICE_F_NONBLOCK) != -EAGAIN) return 9;
  return 0;
}

struct iov {
  void* base;
  unsigned long len;
};

/* vmsplice of user pages into a pipe, and out of a pipe into user memory. */
static int vmsplice_both_ways(void) {
  fill_pattern();
  int p[2];
  if (rt_pipe(p)) return 1;
  struct iov v[2] = {{pattern, 5000}, {pattern + 5000, 3000}};
  if (rt_syscall(SYS_vmsplice, p[1], (long)v, 2, SPLICE_F_GIFT, 0, 0) != 8000) return 2;
  if (rd(p[0], back, sizeof back) != 8000 || !same_bytes(back, pattern, 8000)) return 3;
  if (wr(p[1], pattern + 100, 300) != 300) return 4;
  struct iov out[2] = {{back, 200}, {back + 1000, 200}};
  if (rt_syscall(SYS_vmsplice, p[0], (long)out, 2, 0, 0, 0) != 300) return 5;
  if (!same_bytes(back, pattern + 100, 200) || !same_bytes(back + 1000, pattern + 300, 100)) return 6;
  if (rt_syscall(SYS_vmsplice, p[1], (long)v, 1025, 0, 0, 0) != -EINVAL) return 7;
  if (rt_syscall(SYS_vmsplice, p[1], (long)v, 0, 0, 0, 0) != 0) return 8;
  long f = open_("/v", O_RDWR | O_CREAT);
  if (rt_syscall(SYS_vmsplice, f, (long)v, 1, 0, 0, 0) != -EBADF) return 9;
  return 0;
}

/* sendfile between regular files, with and without an offset. */
static int sendfile_files(void) {
  fill_pattern();
  long src = make_file("/s_in", 20000);
  long dst = open_("/s_out", O_RDWR | O_CREAT | O_TRUNC);
  long off = 1000;
  if (rt_syscall(SYS_sendfile, dst, src, (long)&off, 15000, 0, 0) != 15000 || off != 16000) return 1;
  if (sys(SYS_lseek, src, 0, 1) != 0) return 2;
  if (read_all("/s_out", back, sizeof back) != 15000 || !same_bytes(back, pattern + 1000, 15000)) return 3;
  /* Without an offset the input position moves; the output appends at its own. */
  sys(SYS_lseek, src, 500, 0);
  if (rt_syscall(SYS_sendfile64, dst, src, 0, 100, 0, 0) != 100) return 4;
  if (sys(SYS_lseek, src, 0, 1) != 600) return 5;
  read_all("/s_out", back, sizeof back);
  if (!same_bytes(back + 15000, pattern + 500, 100)) return 6;
  long long off64 = 19990;
  if (rt_syscall(SYS_sendfile64, dst, src, (long)&off64, 100, 0, 0) != 10 || off64 != 20000) return 7;
  int p[2];
  rt_pipe(p);
  wr(p[1], "x", 1);
  if (rt_syscall(SYS_sendfile, dst, p[0], 0, 1, 0, 0) != -EINVAL) return 8;
  if (rt_syscall(SYS_sendfile, dst, 99, 0, 1, 0, 0) != -EBADF) return 9;
  return 0;
}

struct test_case {
  const char* name;
  int (*run)(void);
};

static const struct test_case cases[] = {
    {"file_pipe_file", file_pipe_file},         {"splice_errors", splice_errors},
    {"tee_duplicates", tee_duplicates},         {"vmsplice_both_ways", vmsplice_both_ways},
    {"sendfile_files", sendfile_files},
};

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (!same(cases[i].name, argv[1])) continue;
    int step = cases[i].run();
    rt_puts(cases[i].name);
    if (step) {
      rt_puts(": FAIL ");
      rt_puti(step);
      rt_nl();
      return 1;
    }
    rt_puts(": ok\n");
    return 0;
  }
  rt_puts("no such case\n");
  return 2;
}
