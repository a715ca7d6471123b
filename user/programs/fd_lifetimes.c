/* Descriptor and process lifetimes as a program sees them: end of file on
 * pipes once every writer is gone (closed, exited, replaced by dup2 or
 * closed by execve), broken pipes, a two-process pipeline, the space of an
 * unlinked file coming back at its last close, wait4's status words, and a
 * signal handler run by kill that returns through the signal-return page.
 * Each case prints "name: ok" or "name: FAIL <step>"; the exit status is
 * the number of failed cases.
 *
 * Run as "fd_lifetimes exec-check" it is the program that the close-on-exec
 * case executes: descriptor 10 must be gone, descriptor 11 still open. */
#include <rt.h>
#include <sysnum.h>

enum {
  EBADF = 9, EAGAIN = 11, EINTR = 4, ENOSPC = 28, EPIPE = 32,
  F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, FD_CLOEXEC = 1,
  O_RDWR = 2, O_NONBLOCK = 0x80, O_CREAT = 0x100, O_TRUNC = 0x200,
  SIGKILL = 9, SIGSEGV = 11, SIGPIPE = 13, SIGTERM = 15, SIGUSR1 = 16,
  SIG_BLOCK = 1, SIG_SETMASK = 3,
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sys4(long nr, long a, long b, long c, long d) { return rt_syscall(nr, a, b, c, d, 0, 0); }

static long rd(int fd, char* buf, long n) { return sys(SYS_read, fd, (long)buf, n); }
static long wr(int fd, const char* buf, long n) { return sys(SYS_write, fd, (long)buf, n); }
static long cl(int fd) { return sys(SYS_close, fd, 0, 0); }
static long fork_(void) { return sys(SYS_fork, 0, 0, 0); }
static void exit_(int code) {
  sys(SYS_exit, code, 0, 0);
  for (;;) {
  }
}
/* The wait status word of pid, or -1000 plus the error. */
static long wait_status(long pid) {
  int word = -1;
  long r = sys4(SYS_wait4, pid, (long)&word, 0, 0);
  return r == pid ? word : -1000 + r;
}
/* Makes to name what from names, as a shell sets up a pipeline stage. */
static void move_fd(int from, int to) {
  if (from == to) return;
  sys(SYS_dup2, from, to, 0);
  cl(from);
}
/* Signal dispositions in the o32 layout: flags, handler, 128-bit mask. */
struct sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};
static long set_handler(int sig, void (*handler)(int)) {
  struct sigaction_o32 act = {0, handler, {0, 0, 0, 0}};
  return sys4(SYS_rt_sigaction, sig, (long)&act, 0, 16);
}
#define SIG_DFL_H ((void (*)(int))0)
#define SIG_IGN_H ((void (*)(int))1)

/* ---- Pipes ------------------------------------------------------------- */

/* The reproduction: with the write end closed, a non-blocking read answers
 * end of file, not EAGAIN; so does a blocking one, after the data. */
static int pipe_eof_after_close(void) {
  int p[2];
  char buf[8];
  if (rt_pipe(p)) return 1;
  if (wr(p[1], "abc", 3) != 3) return 2;
  if (cl(p[1])) return 3;
  if (rd(p[0], buf, sizeof buf) != 3) return 4;
  if (rd(p[0], buf, sizeof buf) != 0) return 5;
  if (sys(SYS_fcntl, p[0], F_SETFL, O_NONBLOCK)) return 6;
  if (rd(p[0], buf, sizeof buf) != 0) return 7;
  cl(p[0]);
  /* An empty pipe with a writer left answers EAGAIN instead. */
  if (rt_pipe(p)) return 8;
  sys(SYS_fcntl, p[0], F_SETFL, O_NONBLOCK);
  if (rd(p[0], buf, sizeof buf) != -EAGAIN) return 9;
  cl(p[0]);
  cl(p[1]);
  return 0;
}

/* With the read end closed, a write fails with EPIPE (SIGPIPE ignored). */
static int pipe_write_after_reader_closed(void) {
  int p[2];
  if (set_handler(SIGPIPE, SIG_IGN_H)) return 1;
  if (rt_pipe(p)) return 2;
  if (cl(p[0])) return 3;
  if (wr(p[1], "x", 1) != -EPIPE) return 4;
  cl(p[1]);
  set_handler(SIGPIPE, SIG_DFL_H);
  return 0;
}

/* Without the ignore, the broken pipe's SIGPIPE ends the writer. */
static int pipe_sigpipe_ends_the_writer(void) {
  int p[2];
  if (rt_pipe(p)) return 1;
  cl(p[0]);
  long child = fork_();
  if (child == 0) {
    wr(p[1], "x", 1);
    exit_(0);
  }
  cl(p[1]);
  return wait_status(child) == SIGPIPE ? 0 : 2;
}

/* A reader blocked on an empty pipe wakes with end of file when the last
 * writer, in a forked child, closes its end. The child waits for the
 * parent's word on a second pipe, which the parent sends just before it
 * reads; the kernel does not preempt, so the parent is asleep in its read
 * by the time the child closes. The child then stays until the parent
 * has seen the end of file and closed the second pipe in turn. */
static int pipe_blocked_reader_wakes(void) {
  int p[2], s[2];
  char buf[4];
  if (rt_pipe(p) || rt_pipe(s)) return 1;
  long child = fork_();
  if (child < 0) return 2;
  if (child == 0) {
    cl(p[0]);
    cl(s[1]);
    if (rd(s[0], buf, 1) != 1) exit_(1);
    cl(p[1]);
    /* Still alive while the parent reads: only the close can wake it. */
    exit_(rd(s[0], buf, 1) == 0 ? 0 : 2);
  }
  cl(p[1]);
  cl(s[0]);
  wr(s[1], "go", 1);
  long n = rd(p[0], buf, sizeof buf);
  cl(p[0]);
  cl(s[1]);
  if (n != 0) return 3;
  return wait_status(child) == 0 ? 0 : 4;
}

/* A child that exits without closing its write end closes it by exiting. */
static int pipe_eof_after_writer_exits(void) {
  int p[2];
  char buf[8];
  if (rt_pipe(p)) return 1;
  long child = fork_();
  if (child == 0) {
    wr(p[1], "bye", 3);
    exit_(7);
  }
  cl(p[1]);
  if (rd(p[0], buf, sizeof buf) != 3 || memcmp(buf, "bye", 3)) return 2;
  if (rd(p[0], buf, sizeof buf) != 0) return 3;
  cl(p[0]);
  return wait_status(child) == 7 << 8 ? 0 : 4;
}

/* A pipeline of two processes: the first writes and exits, the second
 * reads its standard input up to end of file, upper-cases it onto another
 * pipe and exits; both end by themselves. */
static int pipeline_of_two_ends(void) {
  int a[2], b[2];
  char buf[16];
  if (rt_pipe(a) || rt_pipe(b)) return 1;
  long writer = fork_();
  if (writer == 0) {
    cl(a[0]);
    cl(b[0]);
    cl(b[1]);
    wr(a[1], "abc\n", 4);
    exit_(0);
  }
  long filter = fork_();
  if (filter == 0) {
    move_fd(a[0], 0);
    move_fd(b[1], 1);
    cl(a[1]);
    cl(b[0]);
    char c;
    while (rd(0, &c, 1) == 1) {
      if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
      wr(1, &c, 1);
    }
    exit_(0);
  }
  cl(a[0]);
  cl(a[1]);
  cl(b[1]);
  long got = 0, n;
  while ((n = rd(b[0], buf + got, (long)sizeof buf - got)) > 0) got += n;
  cl(b[0]);
  if (n != 0 || got != 4 || memcmp(buf, "ABC\n", 4)) return 2;
  if (wait_status(writer) != 0) return 3;
  return wait_status(filter) == 0 ? 0 : 4;
}

/* dup2 onto an open descriptor closes what it named first: the pipe whose
 * only write end was replaced reads end of file, and the number now writes
 * into the other pipe. */
static int dup2_over_an_open_descriptor(void) {
  int p[2], q[2];
  char buf[4];
  if (rt_pipe(p) || rt_pipe(q)) return 1;
  if (sys(SYS_dup2, q[1], p[1], 0) != p[1]) return 2;
  if (rd(p[0], buf, sizeof buf) != 0) return 3;
  if (wr(p[1], "z", 1) != 1) return 4;
  if (rd(q[0], buf, sizeof buf) != 1 || buf[0] != 'z') return 5;
  /* dup2 onto itself changes nothing. */
  if (sys(SYS_dup2, q[0], q[0], 0) != q[0]) return 6;
  cl(p[0]);
  cl(p[1]);
  cl(q[0]);
  cl(q[1]);
  return 0;
}

/* ---- Close-on-exec ----------------------------------------------------- */

/* The executed side: 10 was closed by execve, 11 survived it; the parent
 * releases it by writing on 11. */
static int exec_check(void) {
  char c;
  if (sys(SYS_fcntl, 10, F_GETFD, 0) != -EBADF) return 1;
  if (sys(SYS_fcntl, 11, F_GETFD, 0) != 0) return 2;
  if (rd(11, &c, 1) != 1) return 3;
  return 0;
}

static int close_on_exec_across_execve(const char* self) {
  int p[2], s[2];
  char buf[4];
  if (rt_pipe(p) || rt_pipe(s)) return 1;
  long child = fork_();
  if (child == 0) {
    sys(SYS_dup2, p[1], 10, 0);
    sys(SYS_fcntl, 10, F_SETFD, FD_CLOEXEC);
    sys(SYS_dup2, s[0], 11, 0);
    cl(p[0]);
    cl(p[1]);
    cl(s[0]);
    cl(s[1]);
    char path[64] = "/";
    memcpy(path + 1, self, strlen(self) + 1);
    const char* argv[] = {self, "exec-check", 0};
    const char* envp[] = {0};
    sys(SYS_execve, (long)path, (long)argv, (long)envp);
    exit_(100);
  }
  cl(p[1]);
  cl(s[0]);
  /* The executed program still runs, blocked on 11; the write end it
   * inherited as 10 went at execve, so the pipe reads end of file. */
  long n = rd(p[0], buf, sizeof buf);
  wr(s[1], "go", 1);
  cl(p[0]);
  cl(s[1]);
  if (n != 0) return 2;
  long status = wait_status(child);
  if (status == 100 << 8) return 3;
  return status == 0 ? 0 : 4 + (int)(status >> 8);
}

/* ---- Unlinked files ------------------------------------------------------ */

/* On a 16 KB tmpfs: a 12 KB file, unlinked but open, keeps its space; its
 * last close gives it back. */
static long fill(int fd, int pages) {
  static char page[4096];
  memset(page, 'u', sizeof page);
  for (int i = 0; i < pages; ++i) {
    long n = wr(fd, page, sizeof page);
    if (n != (long)sizeof page) return n < 0 ? n : -ENOSPC;
  }
  return 0;
}

static int unlinked_file_space_returns_at_last_close(void) {
  long r = sys(SYS_mkdir, (long)"/space", 0755, 0);
  if (r && r != -17) return 1;
  if (rt_syscall(SYS_mount, (long)"tmpfs", (long)"/space", (long)"tmpfs", 0, (long)"size=16k", 0)) return 2;
  int a = (int)sys(SYS_open, (long)"/space/a", O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (a < 0) return 4;
  if (fill(a, 3)) return 5;
  if (sys(SYS_unlink, (long)"/space/a", 0, 0)) return 6;
  int b = (int)sys(SYS_open, (long)"/space/b", O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (b < 0) return 7;
  /* One page is left while a is open. */
  if (fill(b, 1)) return 8;
  if (fill(b, 1) != -ENOSPC) return 9;
  int a2 = (int)sys(SYS_dup, a, 0, 0);
  cl(a);
  /* Not the last close: the duplicate still holds the file. */
  if (fill(b, 1) != -ENOSPC) return 10;
  cl(a2);
  if (fill(b, 3)) return 11;
  cl(b);
  sys(SYS_unlink, (long)"/space/b", 0, 0);
  if (sys(SYS_umount, (long)"/space", 0, 0)) return 12;
  return 0;
}

/* ---- Wait status words --------------------------------------------------- */

static int wait_status_words(void) {
  static const struct {
    int how; /* 0: exit with arg, 1: killed by arg, 2: fault */
    int arg;
    long word;
  } cases[] = {
      {0, 0, 0}, {0, 1, 1 << 8}, {0, 255, 255 << 8}, {0, 256 + 3, 3 << 8},
      {1, SIGKILL, SIGKILL}, {1, SIGTERM, SIGTERM}, {2, 0, SIGSEGV},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    long child = fork_();
    if (child == 0) {
      if (cases[i].how == 0) exit_(cases[i].arg);
      if (cases[i].how == 2) *(volatile int*)16 = 1;
      for (;;) sys(SYS_pause, 0, 0, 0);
    }
    if (cases[i].how == 1) sys(SYS_kill, child, cases[i].arg, 0);
    long word = wait_status(child);
    /* A fault may add the core-dump bit (0x80). */
    if (cases[i].how == 2) word &= ~0x80;
    if (word != cases[i].word) return 1 + (int)i;
  }
  return 0;
}

/* ---- A handler run by kill ----------------------------------------------- */

static volatile int handled_signal;
static volatile unsigned handled_sp;

static void on_usr1(int sig) {
  unsigned sp;
  __asm__ volatile("move %0, $sp" : "=r"(sp));
  handled_sp = sp;
  handled_signal = sig;
}

/* The child blocks SIGUSR1 and waits for it with sigsuspend; the parent
 * sends it by kill. The handler runs with the signal's number, then the
 * return through the signal-return page puts the child back into
 * sigsuspend's return (EINTR) with its registers and mask as they were. */
static int handler_runs_and_returns(void) {
  unsigned block[4] = {1u << (SIGUSR1 - 1), 0, 0, 0}, none[4] = {0, 0, 0, 0}, now[4];
  if (set_handler(SIGUSR1, on_usr1)) return 1;
  if (sys4(SYS_rt_sigprocmask, SIG_BLOCK, (long)block, 0, 16)) return 2;
  long child = fork_();
  if (child == 0) {
    volatile unsigned keep = 0x5a5aa5a5u;
    unsigned sp;
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    long r = sys(SYS_rt_sigsuspend, (long)none, 16, 0);
    int code = 0;
    if (r != -EINTR) code = 1;
    else if (handled_signal != SIGUSR1) code = 2;
    else if (handled_sp >= sp) code = 3; /* the handler ran below the frame */
    else if (keep != 0x5a5aa5a5u) code = 4;
    else if (sys4(SYS_rt_sigprocmask, SIG_BLOCK, 0, (long)now, 16) || now[0] != block[0]) code = 5;
    exit_(code);
  }
  sys(SYS_kill, child, SIGUSR1, 0);
  long word = wait_status(child);
  sys4(SYS_rt_sigprocmask, SIG_SETMASK, (long)none, 0, 16);
  set_handler(SIGUSR1, SIG_DFL_H);
  if (word & 0x7f) return 100 + (int)(word & 0x7f); /* killed by that signal */
  return word == 0 ? 0 : 10 + (int)(word >> 8);
}

/* ---- The table ------------------------------------------------------------ */

static const char* self_name;
static int close_on_exec(void) { return close_on_exec_across_execve(self_name); }

static const struct {
  const char* name;
  int (*run)(void);
} cases[] = {
    {"pipe_eof_after_close", pipe_eof_after_close},
    {"pipe_write_after_reader_closed", pipe_write_after_reader_closed},
    {"pipe_sigpipe_ends_the_writer", pipe_sigpipe_ends_the_writer},
    {"pipe_blocked_reader_wakes", pipe_blocked_reader_wakes},
    {"pipe_eof_after_writer_exits", pipe_eof_after_writer_exits},
    {"pipeline_of_two_ends", pipeline_of_two_ends},
    {"dup2_over_an_open_descriptor", dup2_over_an_open_descriptor},
    {"close_on_exec", close_on_exec},
    {"unlinked_file_space", unlinked_file_space_returns_at_last_close},
    {"wait_status_words", wait_status_words},
    {"handler_runs_and_returns", handler_runs_and_returns},
};

static int streq(const char* a, const char* b) { return strlen(a) == strlen(b) && !memcmp(a, b, strlen(a)); }

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc > 1 && streq(argv[1], "exec-check")) return exec_check();
  self_name = argv[0];
  int failed = 0;
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* With an argument, only the case of that name. */
    if (argc > 1 && !streq(argv[1], cases[i].name)) continue;
    int step = cases[i].run();
    rt_puts(cases[i].name);
    if (step) {
      rt_puts(": FAIL ");
      rt_puti(step);
      rt_nl();
      ++failed;
    } else {
      rt_puts(": ok\n");
    }
  }
  return failed;
}
