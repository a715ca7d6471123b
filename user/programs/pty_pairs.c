/* Pseudo-terminal pairs as a program sees them: devpts mounted on /dev/pts,
 * /dev/ptmx opened for a master, the lock and number requests, data both
 * ways through the slave's line discipline, hang-up of either side, packet
 * mode, flow control, window sizes, the pty limit, and the mount options.
 * Each step runs in a child of its own and prints "ok <name>" or the line
 * of the first check that failed; the exit status counts the failed steps. */
#include <rt.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_NONBLOCK 0x80
#define O_NOCTTY 0x800
#define MS_REMOUNT 32
#define S_IFCHR 0020000
#define EIO 5
#define ENOENT 2
#define EAGAIN 11
#define ENOSPC 28
#define EINVAL 22
#define POLLIN 1
#define POLLOUT 4
#define POLLHUP 0x10
#define TIOCGPTN 0x40045430
#define TIOCSPTLCK 0x80045431
#define TIOCGPTLCK 0x40045439
#define TCGETS 0x540d
#define TCSETS 0x540e
#define CSIZE 0x30
#define CS7 0x20
#define CS8 0x30
#define CREAD 0x80
#define PARENB 0x100
#define TIOCPKT 0x5470
#define TIOCGPKT 0x40045438
#define TIOCSIG 0x80045436
#define TIOCSWINSZ 0x80087467
#define TIOCGWINSZ 0x40087468
#define TCFLSH 0x5407
#define TCOFLUSH 1
#define TIOCPKT_FLUSHWRITE 2
#define SIG_BLOCK 1
#define F_SETFL 4
#define SIGWINCH 20
#define SIGIO 22
#define O_ASYNC 0x1000
#define F_SETSIG 10
#define POLL_IN 1
#define POLL_OUT 2
#define ICANON 2
#define ECHO 0x8

struct termios {
  unsigned c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line, c_cc[23];
};
struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev;
  unsigned rest[15];
};
struct pollfd {
  int fd;
  short events, revents;
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sys_open(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0); }
static long sys_close(long fd) { return sys(SYS_close, fd, 0, 0); }
static long sys_ioctl(long fd, unsigned cmd, long arg) { return sys(SYS_ioctl, fd, (long)cmd, arg); }
static long put(long fd, const char* s) { return sys(SYS_write, fd, (long)s, (long)strlen(s)); }
static long get(long fd, char* buf, long n) {
  long r = sys(SYS_read, fd, (long)buf, n - 1);
  buf[r > 0 ? r : 0] = 0;
  return r;
}
static long mount(const char* dev, const char* dir, long flags, const char* data) {
  return rt_syscall(SYS_mount, (long)dev, (long)dir, (long)"devpts", flags, (long)data, 0);
}
static short poll1(long fd, short events) {
  struct pollfd p = {(int)fd, events, 0};
  long r = sys(SYS_poll, (long)&p, 1, 0);
  return r < 0 ? -1 : p.revents;
}
/* A file's last close releases it at the latest when its process ends:
 * the side that closes does so in a child that exits. */
static long child(void) { return sys(SYS_fork, 0, 0, 0); }
static int reap(long pid) {
  int status = -1;
  return sys(SYS_waitpid, pid, (long)&status, 0) == pid ? status : -1;
}

static int streq(const char* a, const char* b) { return strlen(a) == strlen(b) && !memcmp(a, b, strlen(a)); }
static int contains(const char* s, const char* part) {
  for (size_t n = strlen(part); *s; ++s)
    if (!memcmp(s, part, n)) return 1;
  return 0;
}

static int failed_line;
#define CHECK(cond)        \
  do {                     \
    if (!(cond)) {         \
      failed_line = __LINE__; \
      return 1;            \
    }                      \
  } while (0)

/* A master with its slave unlocked and opened; the slave's number in *n. */
static int open_pair(long* m, long* s, int* n) {
  *m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (*m < 0) return (int)*m;
  int unlock = 0;
  if (sys_ioctl(*m, TIOCSPTLCK, (long)&unlock) || sys_ioctl(*m, TIOCGPTN, (long)n)) return -1;
  char path[16] = "/dev/pts/";
  path[9] = (char)('0' + *n);
  path[10] = 0;
  *s = sys_open(path, O_RDWR | O_NOCTTY);
  return *s < 0 ? (int)*s : 0;
}

static int read_file(const char* path, char* buf, long n) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return (int)fd;
  long r = 0, got;
  while (r < n - 1 && (got = sys(SYS_read, fd, (long)buf + r, n - 1 - r)) > 0) r += got;
  buf[r] = 0;
  sys_close(fd);
  return 0;
}

static int mount_with_options(void) {
  CHECK(sys(SYS_mkdir, (long)"/dev/pts", 0755, 0) == 0);
  CHECK(sys(SYS_mknod, (long)"/dev/ptmx", S_IFCHR | 0666, (5 << 8) | 2) == 0);
  CHECK(mount("devpts", "/dev/pts", 0, "gid=5,mode=620") == 0);
  static char mounts[2048];
  CHECK(read_file("/proc/self/mounts", mounts, sizeof mounts) == 0);
  CHECK(contains(mounts, "/dev/pts devpts rw"));
  CHECK(contains(mounts, ",gid=5,mode=620"));
  CHECK(!contains(mounts, "uid="));
  return 0;
}

static int slave_locked_until_unlocked(void) {
  long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  CHECK(m >= 0);
  int n = -1, lock = -1, zero = 0;
  CHECK(sys_ioctl(m, TIOCGPTN, (long)&n) == 0 && n == 0);
  CHECK(sys_ioctl(m, TIOCGPTLCK, (long)&lock) == 0 && lock == 1);
  /* The slave's node: numbered after the root, with the mount's mode and
   * group, the creator's owner, and the slave device. */
  struct stat64 st;
  CHECK(sys(SYS_stat64, (long)"/dev/pts/0", (long)&st, 0) == 0);
  CHECK(st.st_ino_lo == 3 && st.st_mode == (S_IFCHR | 0620) && st.st_gid == 5 && st.st_uid == 0);
  CHECK(st.st_rdev == (136 << 8));
  CHECK(sys(SYS_stat64, (long)"/dev/pts", (long)&st, 0) == 0);
  CHECK(st.st_ino_lo == 1 && st.st_mode == (0040000 | 0755));
  CHECK(sys_open("/dev/pts/0", O_RDWR | O_NOCTTY) == -EIO);
  CHECK(sys_ioctl(m, TIOCSPTLCK, (long)&zero) == 0);
  long s = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
  CHECK(s >= 0);
  /* A master cannot be reopened through its slave's major. */
  CHECK(sys_ioctl(s, TIOCGPTN, (long)&n) < 0);
  sys_close(s);
  sys_close(m);
  return 0;
}

static int data_both_ways(void) {
  long m, s;
  int n;
  char buf[64];
  CHECK(open_pair(&m, &s, &n) == 0);
  /* Empty writes on a fresh pair, before either side has written. */
  CHECK(sys(SYS_write, m, (long)buf, 0) == 0);
  CHECK(sys(SYS_write, s, (long)buf, 0) == 0);
  CHECK(put(m, "hi\n") == 3);
  CHECK(get(s, buf, sizeof buf) == 3 && streq(buf, "hi\n"));
  /* The slave echoes, and its output processing turns \n into \r\n. */
  CHECK(get(m, buf, sizeof buf) > 0 && streq(buf, "hi\r\n"));
  CHECK(put(s, "out\n") == 4);
  CHECK(get(m, buf, sizeof buf) > 0 && streq(buf, "out\r\n"));
  sys_close(s);
  sys_close(m);
  return 0;
}

static int slave_line_discipline(void) {
  long m, s;
  int n;
  char buf[64];
  CHECK(open_pair(&m, &s, &n) == 0);
  struct termios t;
  CHECK(sys_ioctl(s, TCGETS, (long)&t) == 0);
  t.c_lflag &= ~ECHO;
  CHECK(sys_ioctl(s, TCSETS, (long)&t) == 0);
  /* Canonical mode: no input before the line ends; erase edits it. */
  CHECK(put(m, "ab") == 2);
  CHECK((poll1(s, POLLIN) & POLLIN) == 0);
  CHECK(put(m, "x\x7f" "c\n") == 4);
  CHECK(poll1(s, POLLIN) & POLLIN);
  CHECK(get(s, buf, sizeof buf) == 4 && streq(buf, "abc\n"));
  /* Without echo the master has nothing to read. */
  CHECK((poll1(m, POLLIN) & POLLIN) == 0);
  CHECK(poll1(m, POLLOUT) & POLLOUT);
  /* Non-canonical: bytes are there at once. */
  t.c_lflag &= ~ICANON;
  t.c_cc[6] = 1; /* VMIN */
  t.c_cc[5] = 0; /* VTIME */
  CHECK(sys_ioctl(s, TCSETS, (long)&t) == 0);
  CHECK(put(m, "q") == 1);
  CHECK(get(s, buf, sizeof buf) == 1 && streq(buf, "q"));
  /* The line is always eight bits without parity. */
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
  CHECK(sys_ioctl(s, TCSETS, (long)&t) == 0);
  CHECK(sys_ioctl(s, TCGETS, (long)&t) == 0);
  CHECK((t.c_cflag & (CSIZE | PARENB | CREAD)) == (CS8 | CREAD));
  sys_close(s);
  sys_close(m);
  return 0;
}

static int slave_close_hangs_up_master(void) {
  long m, s;
  int n;
  char buf[16];
  CHECK(open_pair(&m, &s, &n) == 0);
  long pid = child();
  if (pid == 0) {
    long s2 = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
    rt_exit(s2 >= 0 && put(s2, "z") == 1 ? 0 : 1);
  }
  CHECK(reap(pid) == 0);
  /* The first opener still holds it: the master only sees data. */
  CHECK((poll1(m, POLLIN) & POLLHUP) == 0);
  CHECK(get(m, buf, sizeof buf) == 1 && streq(buf, "z"));
  sys_close(s);
  sys_close(m);
  return 0;
}

static int last_slave_close_hangs_up_master(void) {
  long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  CHECK(m >= 0);
  int unlock = 0;
  char buf[16];
  CHECK(sys_ioctl(m, TIOCSPTLCK, (long)&unlock) == 0);
  long pid = child();
  if (pid == 0) {
    long s = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
    rt_exit(s >= 0 && put(s, "z") == 1 ? 0 : 1);
  }
  CHECK(reap(pid) == 0);
  CHECK(poll1(m, POLLIN) & POLLHUP);
  /* What the slave wrote before closing is still read, then the error. */
  CHECK(get(m, buf, sizeof buf) == 1 && streq(buf, "z"));
  CHECK(get(m, buf, sizeof buf) == -EIO);
  return 0;
}

static int master_close_hangs_up_slave(void) {
  int p[2];
  char buf[16];
  CHECK(sys(SYS_pipe2, (long)p, 0, 0) == 0);
  long pid = child();
  if (pid == 0) {
    /* The master's holder: it ends once the slave has spoken. */
    long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
    int unlock = 0;
    if (m < 0 || sys_ioctl(m, TIOCSPTLCK, (long)&unlock)) rt_exit(1);
    put(p[1], "r");
    rt_exit(get(m, buf, sizeof buf) > 0 ? 0 : 1);
  }
  CHECK(get(p[0], buf, sizeof buf) == 1);
  long s = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
  long s2 = sys_open("/dev/pts/0", O_RDWR | O_NOCTTY);
  CHECK(s >= 0 && s2 >= 0);
  CHECK(put(s, "go\n") == 3);
  CHECK(reap(pid) == 0);
  CHECK(poll1(s, POLLIN) & POLLHUP);
  CHECK(get(s, buf, sizeof buf) == 0);
  CHECK(get(s2, buf, sizeof buf) == 0);
  CHECK(put(s, "x") == -EIO);
  /* The node went with the master; its index stays taken while the hung-up
   * slave is open. */
  CHECK(sys_open("/dev/pts/0", O_RDWR | O_NOCTTY) == -ENOENT);
  long m;
  int n;
  CHECK(open_pair(&m, &s, &n) == 0 && n == 1);
  return 0;
}

static int pty_limit(void) {
  long m, s;
  int n;
  char nr[16];
  CHECK(open_pair(&m, &s, &n) == 0);
  long f = sys_open("/proc/sys/kernel/pty/max", O_RDWR);
  CHECK(f >= 0);
  CHECK(put(f, "1\n") == 2);
  CHECK(sys_open("/dev/ptmx", O_RDWR | O_NOCTTY) == -ENOSPC);
  CHECK(read_file("/proc/sys/kernel/pty/nr", nr, sizeof nr) == 0 && streq(nr, "1\n"));
  CHECK(put(f, "4096\n") == 5);
  return 0;
}

static int all_pairs_released(void) {
  char nr[16];
  CHECK(read_file("/proc/sys/kernel/pty/nr", nr, sizeof nr) == 0 && streq(nr, "0\n"));
  return 0;
}

static int one_instance_and_its_options(void) {
  long m, s;
  int n;
  CHECK(open_pair(&m, &s, &n) == 0);
  /* A second mount shows the same slaves; its options replace the first's,
   * and an unknown one is ignored by a mount but refused by a remount. */
  CHECK(mount("devpts", "/tmp", 0, "uid=5,bogus,gid=7") == 0);
  long s2 = sys_open("/tmp/0", O_RDWR | O_NOCTTY);
  CHECK(s2 >= 0);
  sys_close(s2);
  static char mounts[2048];
  CHECK(read_file("/proc/self/mounts", mounts, sizeof mounts) == 0);
  CHECK(contains(mounts, ",uid=5,mode=600"));
  CHECK(mount("devpts", "/dev/pts", MS_REMOUNT, "mode=620,junk") == -EINVAL);
  CHECK(mount("devpts", "/dev/pts", MS_REMOUNT, "uid=4294967295") == -EINVAL);
  CHECK(mount("devpts", "/dev/pts", MS_REMOUNT, "gid=5,mode=620") == 0);
  return 0;
}

static int packet_mode(void) {
  long m, s;
  int n, on = 1, got = -1;
  char buf[16];
  CHECK(open_pair(&m, &s, &n) == 0);
  CHECK(sys_ioctl(m, TIOCPKT, (long)&on) == 0);
  CHECK(sys_ioctl(m, TIOCGPKT, (long)&got) == 0 && got == 1);
  /* A flush of the slave's output is the master's next packet. */
  CHECK(sys_ioctl(s, TCFLSH, TCOFLUSH) == 0);
  CHECK(poll1(m, POLLIN) & POLLIN);
  CHECK(get(m, buf, sizeof buf) == 1 && buf[0] == TIOCPKT_FLUSHWRITE);
  /* Data comes after a zero status byte. */
  CHECK(put(s, "d") == 1);
  CHECK(get(m, buf, sizeof buf) == 2 && buf[0] == 0 && buf[1] == 'd');
  return 0;
}

/* With nobody reading the slave, the master's writes stop once the pair
 * holds its fill, and start again when the slave has read enough. */
static int writes_wait_for_the_reader(void) {
  long m, s;
  int n;
  CHECK(open_pair(&m, &s, &n) == 0);
  struct termios t;
  CHECK(sys_ioctl(s, TCGETS, (long)&t) == 0);
  t.c_lflag &= ~(ICANON | ECHO);
  CHECK(sys_ioctl(s, TCSETS, (long)&t) == 0);
  static char block[1024];
  memset(block, 'w', sizeof block);
  CHECK(sys(SYS_fcntl, m, F_SETFL, O_RDWR | O_NONBLOCK) == 0);
  long total = 0, r;
  while ((r = sys(SYS_write, m, (long)block, sizeof block)) > 0 && total < (1 << 20)) total += r;
  CHECK(r == -EAGAIN);
  CHECK(total >= 8192 && total <= 65536 + 4096);
  CHECK((poll1(m, POLLOUT) & POLLOUT) == 0);
  static char sink[4096];
  long drained = 0;
  while (!(poll1(m, POLLOUT) & POLLOUT) && drained < total && (r = sys(SYS_read, s, (long)sink, sizeof sink)) > 0)
    drained += r;
  CHECK(poll1(m, POLLOUT) & POLLOUT);
  CHECK(drained < total);
  CHECK(sys(SYS_write, m, (long)block, 1) == 1);
  return 0;
}

static int sigwinch_pending(void) {
  unsigned set[4] = {0, 0, 0, 0};
  if (sys(SYS_rt_sigpending, (long)set, 16, 0)) return -1;
  return (set[0] >> (SIGWINCH - 1)) & 1;
}

/* A new size set on the master reaches both sides and signals the
 * slave's foreground group; the same size again signals nothing. */
static int window_size(void) {
  long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
  int unlock = 0;
  CHECK(m >= 0 && sys_ioctl(m, TIOCSPTLCK, (long)&unlock) == 0);
  CHECK(sys(SYS_setsid, 0, 0, 0) > 0);
  long s = sys_open("/dev/pts/0", O_RDWR); /* the controlling terminal */
  CHECK(s >= 0);
  unsigned mask[4] = {1u << (SIGWINCH - 1), 0, 0, 0};
  CHECK(rt_syscall(SYS_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 16, 0, 0) == 0);
  unsigned short ws[4] = {24, 80, 0, 0}, got[4] = {0, 0, 0, 0};
  CHECK(sys_ioctl(m, TIOCSWINSZ, (long)ws) == 0);
  CHECK(sys_ioctl(s, TIOCGWINSZ, (long)got) == 0 && got[0] == 24 && got[1] == 80);
  CHECK(sigwinch_pending() == 1);
  long timeout[2] = {0, 0};
  CHECK(rt_syscall(SYS_rt_sigtimedwait, (long)mask, 0, (long)timeout, 16, 0, 0) == SIGWINCH);
  CHECK(sys_ioctl(m, TIOCSWINSZ, (long)ws) == 0);
  CHECK(sigwinch_pending() == 0);
  /* The master can signal the slave's foreground group. */
  CHECK(sys_ioctl(m, TIOCSIG, SIGWINCH) == 0);
  CHECK(sigwinch_pending() == 1);
  return 0;
}

/* Takes a SIGIO, waiting up to a second for it (none: not at all): its
 * si_code, the poll band, or 0 when none came. */
static long take_sigio(long seconds) {
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  int info[32];
  long timeout[2] = {seconds, 0};
  long r = rt_syscall(SYS_rt_sigtimedwait, (long)mask, (long)info, (long)timeout, 16, 0, 0);
  return r == SIGIO ? info[1] : 0;
}

/* Waits until the slave has input to read. */
static int input_arrived(long s) {
  struct pollfd p = {(int)s, POLLIN, 0};
  return sys(SYS_poll, (long)&p, 1, 1000) == 1;
}

/* A slave file with O_ASYNC set signals its process (the owner the
 * terminal gives it, without a foreground group) when input arrives
 * and when output room comes back after a write that could not finish;
 * with O_ASYNC cleared again it signals nothing. */
static int signal_driven_io(void) {
  long m, s;
  int n;
  CHECK(open_pair(&m, &s, &n) == 0);
  unsigned mask[4] = {1u << (SIGIO - 1), 0, 0, 0};
  CHECK(rt_syscall(SYS_rt_sigprocmask, SIG_BLOCK, (long)mask, 0, 16, 0, 0) == 0);
  CHECK(sys(SYS_fcntl, s, F_SETFL, O_RDWR | O_NONBLOCK | O_ASYNC) == 0);
  /* Named explicitly, the signal carries the poll band. */
  CHECK(sys(SYS_fcntl, s, F_SETSIG, SIGIO) == 0);
  CHECK(take_sigio(0) == 0);
  char buf[64];
  CHECK(put(m, "line\n") == 5);
  CHECK(take_sigio(1) == POLL_IN);
  CHECK(get(s, buf, sizeof buf) == 5);
  /* Output: fill the pair with nobody reading the master, then drain it. */
  static char block[1024];
  memset(block, 'o', sizeof block);
  long total = 0, r;
  while ((r = sys(SYS_write, s, (long)block, sizeof block)) > 0 && total < (1 << 20)) total += r;
  CHECK(r == -EAGAIN);
  CHECK(take_sigio(0) == 0);
  static char sink[4096];
  long drained = 0;
  long band = 0;
  while (!band && drained < total + 4096 && (r = sys(SYS_read, m, (long)sink, sizeof sink)) > 0) {
    drained += r;
    band = take_sigio(0);
  }
  CHECK(band == POLL_OUT);
  CHECK(sys(SYS_fcntl, s, F_SETFL, O_RDWR | O_NONBLOCK) == 0);
  CHECK(put(m, "more\n") == 5);
  CHECK(input_arrived(s));
  CHECK(take_sigio(0) == 0);
  return 0;
}

static const struct {
  const char* name;
  int (*run)(void);
} steps[] = {
    {"mount_with_options", mount_with_options},
    {"slave_locked_until_unlocked", slave_locked_until_unlocked},
    {"data_both_ways", data_both_ways},
    {"slave_line_discipline", slave_line_discipline},
    {"slave_close_hangs_up_master", slave_close_hangs_up_master},
    {"last_slave_close_hangs_up_master", last_slave_close_hangs_up_master},
    {"master_close_hangs_up_slave", master_close_hangs_up_slave},
    {"packet_mode", packet_mode},
    {"writes_wait_for_the_reader", writes_wait_for_the_reader},
    {"window_size", window_size},
    {"signal_driven_io", signal_driven_io},
    {"pty_limit", pty_limit},
    {"one_instance_and_its_options", one_instance_and_its_options},
    {"all_pairs_released", all_pairs_released},
};

int main(void) {
  int failures = 0;
  for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    /* Each step runs in a child of its own: its files close when it ends. */
    long pid = child();
    if (pid == 0) {
      failed_line = 0;
      int failed = steps[i].run();
      rt_puts(failed ? "FAIL " : "ok ");
      rt_puts(steps[i].name);
      if (failed) {
        rt_puts(" at line ");
        rt_puti(failed_line);
      }
      rt_nl();
      rt_exit(failed);
    }
    if (reap(pid) != 0) ++failures;
  }
  return failures;
}
