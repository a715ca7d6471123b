/* File locks between processes: fcntl record locks that block until the
 * holder lets go, crossed waits refused with EDEADLK, splits and merges as
 * /proc/locks lists them, flock locks that follow the open file through
 * fork, POSIX locks that go with any close, and leases broken by another
 * open. Run with the case name as argument; it prints "name: ok" or
 * "name: FAIL <step>" and exits with 0 or 1.
 *
 * The kernel does not preempt a running program, so a process that sleeps
 * briefly lets the other one run until it blocks. */
#include <rt.h>
#include <sysnum.h>

enum {
  EBADF = 9, EAGAIN = 11, EINVAL = 22, EDEADLK = 45, EOVERFLOW = 79, EINTR = 4,
  O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 0x80, O_CREAT = 0x100,
  F_SETFL = 4, F_SETLK = 6, F_SETLKW = 7, F_GETLK = 14, F_SETLK64 = 34, F_SETLKW64 = 35,
  F_SETLEASE = 1024, F_GETLEASE = 1025,
  F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2,
  LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8,
  SIGIO = 22, CLOCK_MONOTONIC = 1,
};

struct flock32 {
  short type, whence;
  int start, len, sysid, pid, pad[4];
};
struct flock64 {
  short type, whence;
  int pad0;
  long long start, len;
  int pid, pad1;
};
struct ts {
  long sec, nsec;
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sys5(long nr, long a, long b, long c, long d, long e) { return rt_syscall(nr, a, b, c, d, e, 0); }
static long open_(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0644); }
static long cl(long fd) { return sys(SYS_close, fd, 0, 0); }
static long fork_(void) { return sys(SYS_fork, 0, 0, 0); }
static long getpid_(void) { return sys(SYS_getpid, 0, 0, 0); }
static void exit_(int code) {
  sys(SYS_exit, code, 0, 0);
  for (;;) {
  }
}
static long wait_status(long pid) {
  int word = -1;
  long r = rt_syscall(SYS_wait4, pid, (long)&word, 0, 0, 0, 0);
  return r == pid ? word : -1000 + r;
}
static void nap_ms(long ms) {
  struct ts t = {ms / 1000, (ms % 1000) * 1000000};
  sys(SYS_nanosleep, (long)&t, 0, 0);
}
static long long now_ms(void) {
  struct ts t;
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, (long)&t, 0);
  return (long long)t.sec * 1000 + t.nsec / 1000000;
}
/* fcntl lock call with the 36-byte record; len 0 means to the end. */
static long lk(long fd, int cmd, int type, int start, int len) {
  struct flock32 l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
  return sys(SYS_fcntl, fd, cmd, (long)&l);
}
static long getlk(long fd, int type, int start, int len, struct flock32* out) {
  struct flock32 l = {(short)type, 0, start, len, 0, 0, {0, 0, 0, 0}};
  long r = sys(SYS_fcntl, fd, F_GETLK, (long)&l);
  *out = l;
  return r;
}
static long lk64(long fd, int cmd, int type, long long start, long long len) {
  struct flock64 l = {(short)type, 0, 0, start, len, 0, 0};
  return sys(SYS_fcntl64, fd, cmd, (long)&l);
}
static long flock_(long fd, long cmd) { return sys(SYS_flock, fd, cmd, 0); }
static long rd(long fd, char* b, long n) { return sys(SYS_read, fd, (long)b, n); }
static long wr(long fd, const char* b, long n) { return sys(SYS_write, fd, (long)b, n); }

/* ---- Text ------------------------------------------------------------- */

static char* put_str(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}
static char* put_dec(char* p, long long v) {
  char tmp[24];
  int n = 0;
  if (v < 0) {
    *p++ = '-';
    v = -v;
  }
  do tmp[n++] = (char)('0' + v % 10);
  while ((v /= 10));
  while (n) *p++ = tmp[--n];
  return p;
}
static char* put_hex2(char* p, unsigned v) {
  static const char digits[] = "0123456789abcdef";
  char tmp[8];
  int n = 0;
  do tmp[n++] = digits[v & 15];
  while ((v >>= 4));
  if (n < 2) tmp[n++] = '0';
  while (n) *p++ = tmp[--n];
  return p;
}
static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* "maj:min:ino" of an open file, as /proc/locks prints it. */
static char* put_file_id(char* p, long fd) {
  unsigned st[26];
  sys(SYS_fstat64, fd, (long)st, 0);
  unsigned dev = st[0];
  unsigned major = (dev >> 8) & 0xfff, minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  p = put_hex2(p, major);
  *p++ = ':';
  p = put_hex2(p, minor);
  *p++ = ':';
  return put_dec(p, st[4]);
}

/* One /proc/locks line of a POSIX lock (end -1: to the end of file). */
static char* put_posix_line(char* p, int n, const char* pfx, const char* type, long pid, long fd, long long start,
                            long long end) {
  p = put_dec(p, n);
  p = put_str(p, ":");
  p = put_str(p, pfx);
  p = put_str(p, " POSIX  ADVISORY  ");
  p = put_str(p, type);
  *p++ = ' ';
  p = put_dec(p, pid);
  *p++ = ' ';
  p = put_file_id(p, fd);
  *p++ = ' ';
  p = put_dec(p, start);
  *p++ = ' ';
  if (end < 0) {
    p = put_str(p, "EOF");
  } else {
    p = put_dec(p, end);
  }
  *p++ = '\n';
  *p = 0;
  return p;
}

static char proc_text[2048];
/* The whole of /proc/locks into proc_text; its length or a negative. */
static long read_proc_locks(void) {
  long fd = open_("/proc/locks", O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = rd(fd, proc_text + total, (long)sizeof proc_text - 1 - total)) > 0) total += n;
  cl(fd);
  proc_text[total] = 0;
  return n < 0 ? n : total;
}
static int proc_locks_is(const char* expected) {
  if (read_proc_locks() < 0) return 0;
  if (same(proc_text, expected)) return 1;
  rt_puts("/proc/locks:\n");
  rt_puts(proc_text);
  rt_puts("expected:\n");
  rt_puts(expected);
  return 0;
}
static int mount_proc(void) {
  sys(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = sys5(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  return r == 0 || r == -16 /* already mounted */;
}

/* ---- Record locks --------------------------------------------------------- */

/* A blocked F_SETLKW is listed under the lock it waits for and completes
 * once the holder unlocks, not before. */
static int setlkw_waits_for_unlock(void) {
  if (!mount_proc()) return 1;
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  int p[2];
  if (fd < 0 || rt_pipe(p)) return 2;
  if (lk(fd, F_SETLK, F_WRLCK, 0, 0)) return 3;
  long child = fork_();
  if (child == 0) {
    long cfd = open_("/lockf", O_RDWR);
    struct flock32 got;
    if (lk(cfd, F_SETLK, F_WRLCK, 10, 5) != -EAGAIN) exit_(10);
    if (getlk(cfd, F_RDLCK, 10, 5, &got) || got.type != F_WRLCK || got.start != 0 || got.len != 0) exit_(11);
    if (lk(cfd, F_SETLKW, F_WRLCK, 10, 5)) exit_(12);
    wr(p[1], "g", 1);
    exit_(0);
  }
  nap_ms(20);
  char expect[512], *e = expect;
  long me = getpid_();
  e = put_posix_line(e, 1, "", "WRITE", me, fd, 0, -1);
  e = put_posix_line(e, 1, " ->", "WRITE", child, fd, 10, 14);
  if (!proc_locks_is(expect)) return 4;
  char c;
  sys(SYS_fcntl, p[0], F_SETFL, O_NONBLOCK);
  if (rd(p[0], &c, 1) != -EAGAIN) return 5; /* still waiting */
  if (lk(fd, F_SETLK, F_UNLCK, 0, 0)) return 6;
  sys(SYS_fcntl, p[0], F_SETFL, 0);
  if (rd(p[0], &c, 1) != 1) return 7;
  if (wait_status(child) != 0) return 8;
  cl(fd);
  return 0;
}

/* Each process holds one byte and waits for the other's: the second wait
 * would close the circle and fails with EDEADLK. */
static int crossed_waits_deadlock(void) {
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  int p[2];
  if (fd < 0 || rt_pipe(p)) return 1;
  if (lk(fd, F_SETLK, F_WRLCK, 0, 1)) return 2;
  long child = fork_();
  if (child == 0) {
    long cfd = open_("/lockf", O_RDWR);
    if (lk(cfd, F_SETLK, F_WRLCK, 1, 1)) exit_(10);
    wr(p[1], "r", 1);
    if (lk(cfd, F_SETLKW, F_WRLCK, 0, 1)) exit_(11);
    exit_(0);
  }
  char c;
  if (rd(p[0], &c, 1) != 1) return 3;
  nap_ms(20); /* the child is asleep in its F_SETLKW now */
  if (lk(fd, F_SETLKW, F_WRLCK, 1, 1) != -EDEADLK) return 4;
  if (lk64(fd, F_SETLKW64, F_WRLCK, 1, 1) != -EDEADLK) return 5;
  if (lk(fd, F_SETLK, F_UNLCK, 0, 1)) return 6;
  if (wait_status(child) != 0) return 7;
  cl(fd);
  return 0;
}

/* One owner's locks merge when adjacent with the same type, split around
 * an unlock, and convert part of a range to another type. */
static int splits_and_merges(void) {
  if (!mount_proc()) return 1;
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  long me = getpid_();
  char expect[512], *e;
  if (lk(fd, F_SETLK, F_WRLCK, 0, 100) || lk(fd, F_SETLK, F_WRLCK, 100, 100)) return 2;
  e = put_posix_line(expect, 1, "", "WRITE", me, fd, 0, 199);
  if (!proc_locks_is(expect)) return 3;
  if (lk(fd, F_SETLK, F_UNLCK, 50, 10)) return 4;
  e = put_posix_line(expect, 1, "", "WRITE", me, fd, 0, 49);
  e = put_posix_line(e, 2, "", "WRITE", me, fd, 60, 199);
  if (!proc_locks_is(expect)) return 5;
  if (lk(fd, F_SETLK, F_RDLCK, 150, 10)) return 6;
  /* The read lock splits the write lock: its front part is the newest. */
  e = put_posix_line(expect, 1, "", "WRITE", me, fd, 60, 149);
  e = put_posix_line(e, 2, "", "READ ", me, fd, 150, 159);
  e = put_posix_line(e, 3, "", "WRITE", me, fd, 0, 49);
  e = put_posix_line(e, 4, "", "WRITE", me, fd, 160, 199);
  if (!proc_locks_is(expect)) return 7;
  /* Writing the hole again merges the three into one lock. */
  if (lk(fd, F_SETLK, F_WRLCK, 150, 10)) return 8;
  e = put_posix_line(expect, 1, "", "WRITE", me, fd, 60, 199);
  e = put_posix_line(e, 2, "", "WRITE", me, fd, 0, 49);
  if (!proc_locks_is(expect)) return 18;
  if (lk(fd, F_SETLK, F_UNLCK, 0, 0)) return 9;
  if (!proc_locks_is("")) return 10;
  /* Length 0 is to the end of the file; a negative length is the bytes
   * before the start. */
  if (lk(fd, F_SETLK, F_WRLCK, 300, 0)) return 11;
  if (lk(fd, F_SETLK, F_RDLCK, 100, -50)) return 12;
  e = put_posix_line(expect, 1, "", "READ ", me, fd, 50, 99);
  e = put_posix_line(e, 2, "", "WRITE", me, fd, 300, -1);
  if (!proc_locks_is(expect)) return 13;
  if (lk(fd, F_SETLK, F_RDLCK, -1, 1) != -EINVAL) return 14;
  if (lk(fd, F_SETLK, F_RDLCK, 10, -20) != -EINVAL) return 15;
  if (lk(fd, F_SETLK, 7, 0, 1) != -EINVAL) return 16;
  cl(fd);
  if (!proc_locks_is("")) return 17;
  return 0;
}

/* F_GETLK: the caller's own locks never conflict; another process's do,
 * and through the 36-byte record one beyond 2 GiB does not fit. */
static int getlk_reports(void) {
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  struct flock32 got;
  if (lk64(fd, F_SETLK64, F_WRLCK, 0x80000000LL, 16)) return 1;
  if (lk(fd, F_SETLK, F_RDLCK, 0, 10)) return 2;
  if (getlk(fd, F_WRLCK, 0, 0, &got) || got.type != F_UNLCK) return 3;
  long child = fork_();
  if (child == 0) {
    long cfd = open_("/lockf", O_RDONLY);
    if (getlk(cfd, F_WRLCK, 0, 5, &got) || got.type != F_RDLCK || got.start != 0 || got.len != 10 ||
        got.pid != sys(SYS_getppid, 0, 0, 0))
      exit_(10);
    if (getlk(cfd, F_RDLCK, 0, 5, &got) || got.type != F_UNLCK) exit_(11);
    if (getlk(cfd, F_RDLCK, 0x7ffffff0, 0, &got) != -EOVERFLOW) exit_(12);
    /* A write lock needs the file open for writing. */
    if (lk(cfd, F_SETLK, F_WRLCK, 20, 1) != -EBADF) exit_(13);
    exit_(0);
  }
  if (wait_status(child) != 0) return 4;
  cl(fd);
  return 0;
}

/* POSIX locks belong to the descriptor table: a close of any descriptor of
 * the file drops them; forked children do not inherit them. */
static int posix_locks_go_with_any_close(void) {
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  if (lk(fd, F_SETLK, F_WRLCK, 0, 0)) return 1;
  long child = fork_();
  if (child == 0) exit_(lk(fd, F_SETLK, F_RDLCK, 0, 1) == -EAGAIN ? 0 : 10);
  if (wait_status(child) != 0) return 2;
  long other = open_("/lockf", O_RDONLY);
  cl(other);
  child = fork_();
  if (child == 0) exit_(lk(fd, F_SETLK, F_WRLCK, 0, 1) == 0 ? 0 : 11);
  if (wait_status(child) != 0) return 3;
  cl(fd);
  return 0;
}

/* ---- flock ------------------------------------------------------------------ */

/* flock locks belong to the open file: a child shares the parent's, and
 * the lock lasts until the open file's last close. */
static int flock_follows_open_file(void) {
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  if (flock_(fd, LOCK_SH) || flock_(fd, LOCK_EX)) return 1; /* conversion */
  long child = fork_();
  if (child == 0) {
    long own = open_("/lockf", O_RDONLY);
    if (flock_(own, LOCK_SH | LOCK_NB) != -EAGAIN) exit_(10);
    if (flock_(fd, LOCK_EX | LOCK_NB)) exit_(11); /* the same open file: already held */
    cl(fd);
    exit_(0);
  }
  if (wait_status(child) != 0) return 2;
  long other = open_("/lockf", O_RDONLY);
  if (flock_(other, LOCK_SH | LOCK_NB) != -EAGAIN) return 3;
  cl(fd);
  if (flock_(other, LOCK_SH | LOCK_NB)) return 4;
  if (flock_(other, LOCK_UN) || flock_(other, 0) != -EINVAL) return 5;
  cl(other);
  return 0;
}

/* A LOCK_EX waiter sleeps until the holder's last close. */
static int flock_waits(void) {
  long fd = open_("/lockf", O_RDWR | O_CREAT);
  int p[2];
  if (rt_pipe(p) || flock_(fd, LOCK_EX)) return 1;
  long child = fork_();
  if (child == 0) {
    cl(fd);
    long own = open_("/lockf", O_RDONLY);
    if (flock_(own, LOCK_EX)) exit_(10);
    wr(p[1], "g", 1);
    exit_(0);
  }
  nap_ms(20);
  char c;
  sys(SYS_fcntl, p[0], F_SETFL, O_NONBLOCK);
  if (rd(p[0], &c, 1) != -EAGAIN) return 2;
  cl(fd);
  sys(SYS_fcntl, p[0], F_SETFL, 0);
  if (rd(p[0], &c, 1) != 1) return 3;
  return wait_status(child) == 0 ? 0 : 4;
}

/* ---- Leases ---------------------------------------------------------------- */

static volatile int sigio_seen;
static void on_sigio(int sig) { sigio_seen = sig; }
struct sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};

/* Takes a read lease on /leasef and runs a child that opens it for
 * writing; the parent answers the child's SIGIO by giving up the lease
 * when release is set. The child reports its wait in milliseconds. */
static int lease_case(int release, long expect_min_ms, long expect_max_ms) {
  struct sigaction_o32 act = {0, on_sigio, {0, 0, 0, 0}};
  if (rt_syscall(SYS_rt_sigaction, SIGIO, (long)&act, 0, 16, 0, 0)) return 1;
  long w = open_("/leasef", O_RDWR | O_CREAT);
  cl(w);
  long fd = open_("/leasef", O_RDONLY);
  if (sys(SYS_fcntl, fd, F_SETLEASE, F_WRLCK) != -EAGAIN) return 2; /* the name holds the dentry */
  if (sys(SYS_fcntl, fd, F_SETLEASE, F_RDLCK)) return 3;
  if (sys(SYS_fcntl, fd, F_GETLEASE, 0) != F_RDLCK) return 4;
  int p[2];
  if (rt_pipe(p)) return 5;
  sigio_seen = 0;
  long child = fork_();
  if (child == 0) {
    long long t0 = now_ms();
    if (open_("/leasef", O_WRONLY | O_NONBLOCK) != -EAGAIN) exit_(10);
    long cfd = open_("/leasef", O_WRONLY);
    if (cfd < 0) exit_(11);
    long ms = (long)(now_ms() - t0);
    wr(p[1], (const char*)&ms, sizeof ms);
    exit_(0);
  }
  while (!sigio_seen) nap_ms(5);
  if (sys(SYS_fcntl, fd, F_GETLEASE, 0) != F_UNLCK) return 6; /* being broken */
  if (release && sys(SYS_fcntl, fd, F_SETLEASE, F_UNLCK)) return 7;
  long ms = -1;
  if (rd(p[0], (char*)&ms, sizeof ms) != sizeof ms) return 8;
  if (wait_status(child) != 0) return 9;
  if (ms < expect_min_ms || ms > expect_max_ms) {
    rt_puts("waited ms ");
    rt_puti(ms);
    rt_nl();
    return 10;
  }
  if (sys(SYS_fcntl, fd, F_GETLEASE, 0) != F_UNLCK) return 11;
  if (sigio_seen != SIGIO) return 12;
  cl(fd);
  return 0;
}

/* The holder does nothing: the opener waits out lease-break-time (the
 * test sets 2 seconds). */
static int lease_break_times_out(void) { return lease_case(0, 1900, 2500); }
/* The holder gives the lease up at the signal: the opener goes on at once. */
static int lease_released_at_signal(void) { return lease_case(1, 0, 500); }

/* ---- Driver ------------------------------------------------------------------ */

struct test_case {
  const char* name;
  int (*run)(void);
};

static const struct test_case cases[] = {
    {"setlkw_waits_for_unlock", setlkw_waits_for_unlock},
    {"crossed_waits_deadlock", crossed_waits_deadlock},
    {"splits_and_merges", splits_and_merges},
    {"getlk_reports", getlk_reports},
    {"posix_locks_go_with_any_close", posix_locks_go_with_any_close},
    {"flock_follows_open_file", flock_follows_open_file},
    {"flock_waits", flock_waits},
    {"lease_break_times_out", lease_break_times_out},
    {"lease_released_at_signal", lease_released_at_signal},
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
