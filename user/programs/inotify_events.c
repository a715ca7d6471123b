/* Change notification as a program sees it: inotify's event stream
 * (creation, modification, close, a rename pair sharing one cookie,
 * delete-self and unmount each followed by the ignored record, merged
 * duplicates, the overflow record, the limits, a short buffer) and
 * directory notification's one-shot and multishot signals. The test sets
 * the limits to 4 instances, 3 watches and 8 queued events. Run with a
 * case name; prints "name: ok" or "name: FAIL <step>". */
#include <rt.h>
#include <sysnum.h>

enum {
  EBADF = 9, EINVAL = 22, EMFILE = 24, ENOSPC = 28, ENOTDIR = 20, EAGAIN = 11,
  O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 0x80, O_CREAT = 0x100, O_DIRECTORY = 0x10000,
  IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_CLOSE_NOWRITE = 0x10,
  IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100, IN_DELETE = 0x200,
  IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800, IN_UNMOUNT = 0x2000, IN_Q_OVERFLOW = 0x4000,
  IN_IGNORED = 0x8000, IN_ONLYDIR = 0x1000000, IN_ONESHOT = 0x80000000, IN_ALL = 0xFFF,
  FIONREAD = 0x467F, F_NOTIFY = 1026, DN_CREATE = 0x4, DN_MULTISHOT = 0x80000000, SIGIO = 22,
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sys5(long nr, long a, long b, long c, long d, long e) { return rt_syscall(nr, a, b, c, d, e, 0); }
static long open_(const char* p, long flags) { return sys(SYS_open, (long)p, flags, 0644); }
static long cl(long fd) { return sys(SYS_close, fd, 0, 0); }
static long wr(long fd, const char* b, long n) { return sys(SYS_write, fd, (long)b, n); }
static long rd(long fd, char* b, long n) { return sys(SYS_read, fd, (long)b, n); }
static long add_watch(long in, const char* p, unsigned mask) { return sys(SYS_inotify_add_watch, in, (long)p, mask); }
static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

struct ev {
  int wd;
  unsigned mask, cookie, len;
  char name[32];
};

static char buf[4096];
static struct ev evs[16];
/* Reads what is queued (non-blocking) into evs; the count, or negative. */
static long read_events(long in) {
  long n = rd(in, buf, sizeof buf);
  if (n < 0) return n == -EAGAIN ? 0 : n;
  long count = 0;
  for (long off = 0; off < n && count < 16; ++count) {
    struct ev* e = &evs[count];
    unsigned* h = (unsigned*)(buf + off);
    e->wd = (int)h[0], e->mask = h[1], e->cookie = h[2], e->len = h[3];
    e->name[0] = 0;
    for (unsigned i = 0; i < e->len && i < 31; ++i) e->name[i] = buf[off + 16 + i];
    e->name[31] = 0;
    off += 16 + e->len;
  }
  return count;
}
static int is(const struct ev* e, int wd, unsigned mask, const char* name) {
  return e->wd == wd && e->mask == mask && same(e->name, name);
}
static void show(long n) {
  for (long i = 0; i < n; ++i) {
    rt_puts("  wd ");
    rt_puti(evs[i].wd);
    rt_puts(" mask ");
    rt_putx(evs[i].mask);
    rt_puts(" cookie ");
    rt_putu(evs[i].cookie);
    rt_puts(" name ");
    rt_puts(evs[i].name);
    rt_nl();
  }
}

/* A file created, written, closed, renamed and removed in a watched
 * directory: each step arrives with the entry's name; the rename halves
 * share a cookie. */
static int directory_events(void) {
  sys(SYS_mkdir, (long)"/d", 0755, 0);
  long in = sys(SYS_inotify_init1, O_NONBLOCK, 0, 0);
  if (in < 0) return 1;
  long wd = add_watch(in, "/d", IN_ALL);
  if (wd != 1) return 2;
  long fd = open_("/d/f", O_WRONLY | O_CREAT);
  if (fd < 0) return 3;
  wr(fd, "x", 1);
  cl(fd);
  if (sys(SYS_rename, (long)"/d/f", (long)"/d/g", 0)) return 4;
  if (sys(SYS_unlink, (long)"/d/g", 0, 0)) return 5;
  long n = read_events(in);
  if (n != 7) {
    show(n);
    return 6;
  }
  if (!is(&evs[0], 1, IN_CREATE, "f") || !is(&evs[1], 1, IN_OPEN, "f") || !is(&evs[2], 1, IN_MODIFY, "f") ||
      !is(&evs[3], 1, IN_CLOSE_WRITE, "f") || !is(&evs[4], 1, IN_MOVED_FROM, "f") ||
      !is(&evs[5], 1, IN_MOVED_TO, "g") || !is(&evs[6], 1, IN_DELETE, "g")) {
    show(n);
    return 7;
  }
  if (!evs[4].cookie || evs[4].cookie != evs[5].cookie || evs[0].cookie) return 8;
  /* A name of one character takes a 16-byte name field. */
  if (evs[0].len != 16) return 9;
  cl(in);
  return 0;
}

/* A watched file removed: its link count, delete-self, then ignored. A
 * file system unmounted under a watch: unmount, then ignored. */
static int delete_self_and_unmount(void) {
  long in = sys(SYS_inotify_init1, O_NONBLOCK, 0, 0);
  cl(open_("/h", O_WRONLY | O_CREAT));
  long wd = add_watch(in, "/h", IN_ALL);
  if (wd != 1) return 1;
  if (sys(SYS_unlink, (long)"/h", 0, 0)) return 2;
  long n = read_events(in);
  if (n != 3 || !is(&evs[0], 1, IN_ATTRIB, "") || !is(&evs[1], 1, IN_DELETE_SELF, "") ||
      !is(&evs[2], 1, IN_IGNORED, "")) {
    show(n);
    return 3;
  }
  sys(SYS_mkdir, (long)"/m", 0755, 0);
  if (sys5(SYS_mount, (long)"tmpfs", (long)"/m", (long)"tmpfs", 0, 0)) return 4;
  cl(open_("/m/x", O_WRONLY | O_CREAT));
  if (add_watch(in, "/m/x", IN_MODIFY) != 2) return 5;
  if (sys(SYS_umount, (long)"/m", 0, 0)) return 6;
  n = read_events(in);
  if (n != 2 || !is(&evs[0], 2, IN_UNMOUNT, "") || !is(&evs[1], 2, IN_IGNORED, "")) {
    show(n);
    return 7;
  }
  cl(in);
  return 0;
}

/* Identical events in a row merge; another event between keeps them. */
static int merged_duplicates(void) {
  long in = sys(SYS_inotify_init1, O_NONBLOCK, 0, 0);
  long fd = open_("/k", O_RDWR | O_CREAT);
  if (add_watch(in, "/k", IN_MODIFY | IN_ACCESS) != 1) return 1;
  wr(fd, "a", 1);
  wr(fd, "b", 1);
  long n = read_events(in);
  if (n != 1 || !is(&evs[0], 1, IN_MODIFY, "")) return 2;
  char c;
  wr(fd, "a", 1);
  sys(SYS_lseek, fd, 0, 0);
  rd(fd, &c, 1);
  wr(fd, "b", 1);
  n = read_events(in);
  if (n != 3 || evs[0].mask != IN_MODIFY || evs[1].mask != IN_ACCESS || evs[2].mask != IN_MODIFY) return 3;
  cl(fd);
  cl(in);
  return 0;
}

/* A queue at its limit takes one overflow record, into which later events
 * merge; FIONREAD counts the queued bytes. */
static int overflow(void) {
  long in = sys(SYS_inotify_init1, O_NONBLOCK, 0, 0);
  long fd = open_("/o", O_RDWR | O_CREAT);
  if (add_watch(in, "/o", IN_MODIFY | IN_ACCESS) != 1) return 1;
  unsigned pending = 99;
  if (sys(SYS_ioctl, in, FIONREAD, (long)&pending) || pending != 0) return 2;
  char c;
  for (int i = 0; i < 12; ++i) {
    wr(fd, "a", 1);
    sys(SYS_lseek, fd, 0, 0);
    rd(fd, &c, 1);
  }
  if (sys(SYS_ioctl, in, FIONREAD, (long)&pending) || pending != 9 * 16) return 3;
  long n = read_events(in);
  if (n != 9 || evs[8].wd != -1 || evs[8].mask != IN_Q_OVERFLOW) {
    show(n);
    return 4;
  }
  cl(fd);
  cl(in);
  return 0;
}

/* The per-user limits of instances and watches, and bad arguments. */
static int limits_and_arguments(void) {
  if (sys(SYS_inotify_init1, 4, 0, 0) != -EINVAL) return 1;
  long ins[5];
  for (int i = 0; i < 4; ++i) {
    ins[i] = sys(SYS_inotify_init, 0, 0, 0);
    if (ins[i] < 0) return 2;
  }
  if (sys(SYS_inotify_init, 0, 0, 0) != -EMFILE) return 3;
  for (int i = 1; i < 4; ++i) cl(ins[i]);
  long in = ins[0];
  sys(SYS_mkdir, (long)"/w1", 0755, 0);
  sys(SYS_mkdir, (long)"/w2", 0755, 0);
  sys(SYS_mkdir, (long)"/w3", 0755, 0);
  sys(SYS_mkdir, (long)"/w4", 0755, 0);
  if (add_watch(in, "/w1", IN_CREATE) != 1 || add_watch(in, "/w2", IN_CREATE) != 2) return 4;
  /* The same inode again: the same descriptor. */
  if (add_watch(in, "/w1", IN_DELETE) != 1) return 5;
  if (add_watch(in, "/w3", IN_CREATE) != 3) return 6;
  if (add_watch(in, "/w4", IN_CREATE) != -ENOSPC) return 7;
  if (add_watch(in, "/w4", 0x10000) != -EINVAL) return 8; /* no accepted bit */
  long plain = open_("/plain", O_WRONLY | O_CREAT);
  if (add_watch(in, "/plain", IN_ONLYDIR | IN_CREATE) != -ENOTDIR) return 9;
  if (add_watch(plain, "/w1", IN_CREATE) != -EINVAL) return 10; /* not an instance */
  cl(plain);
  if (sys(SYS_inotify_rm_watch, in, 2, 0)) return 11;
  if (sys(SYS_inotify_rm_watch, in, 2, 0) != -EINVAL) return 12;
  /* The freed descriptor is not given out again. */
  if (add_watch(in, "/w4", IN_CREATE) != 4) return 13;
  long n = read_events(in);
  if (n != 1 || !is(&evs[0], 2, IN_IGNORED, "")) return 14;
  cl(in);
  return 0;
}

/* Reads too short for the first record fail; names pad to 16 bytes. */
static int short_buffer_and_name_sizes(void) {
  long in = sys(SYS_inotify_init1, 0, 0, 0);
  sys(SYS_mkdir, (long)"/s", 0755, 0);
  if (add_watch(in, "/s", IN_CREATE | IN_ONESHOT) != 1) return 1;
  cl(open_("/s/fifteen_chars15", O_WRONLY | O_CREAT));
  if (rd(in, buf, 31) != -EINVAL) return 2;
  long n = rd(in, buf, 32);
  unsigned* h = (unsigned*)buf;
  if (n != 32 || h[1] != IN_CREATE || h[3] != 16 || !same(buf + 16, "fifteen_chars15")) return 3;
  /* The one-shot watch went after its event: only its ignored record. */
  if (rd(in, buf, 15) != -EINVAL) return 4;
  if (rd(in, buf, 16) != 16 || h[0] != 1 || h[1] != IN_IGNORED || h[3] != 0) return 5;
  long in2 = sys(SYS_inotify_init1, O_NONBLOCK, 0, 0);
  add_watch(in2, "/s", IN_CREATE);
  cl(open_("/s/sixteen_chars_16", O_WRONLY | O_CREAT));
  n = read_events(in2);
  if (n != 1 || evs[0].len != 32) return 6;
  cl(in2);
  cl(in);
  return 0;
}

/* ---- Directory notification --------------------------------------------------- */

static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count += sig == SIGIO; }
struct sigaction_o32 {
  unsigned flags;
  void (*handler)(int);
  unsigned mask[4];
};

static int dnotify_one_and_multi_shot(void) {
  struct sigaction_o32 act = {0, on_sigio, {0, 0, 0, 0}};
  rt_syscall(SYS_rt_sigaction, SIGIO, (long)&act, 0, 16, 0, 0);
  sys(SYS_mkdir, (long)"/dn", 0755, 0);
  long dir = open_("/dn", O_RDONLY | O_DIRECTORY);
  long file = open_("/dn_file", O_RDWR | O_CREAT);
  if (sys(SYS_fcntl, file, F_NOTIFY, DN_CREATE) != -ENOTDIR) return 1;
  if (sys(SYS_fcntl, dir, F_NOTIFY, DN_CREATE)) return 2;
  cl(open_("/dn/a", O_WRONLY | O_CREAT));
  cl(open_("/dn/b", O_WRONLY | O_CREAT));
  if (sigio_count != 1) return 3; /* one shot */
  if (sys(SYS_fcntl, dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT)) return 4;
  cl(open_("/dn/c", O_WRONLY | O_CREAT));
  cl(open_("/dn/d", O_WRONLY | O_CREAT));
  if (sigio_count != 3) return 5;
  /* A modification does not wake a creation request. */
  long fd = open_("/dn/c", O_WRONLY);
  wr(fd, "x", 1);
  cl(fd);
  if (sigio_count != 3) return 6;
  /* Closing the directory removes the request. */
  cl(dir);
  cl(open_("/dn/e", O_WRONLY | O_CREAT));
  if (sigio_count != 3) return 7;
  return 0;
}

struct test_case {
  const char* name;
  int (*run)(void);
};

static const struct test_case cases[] = {
    {"directory_events", directory_events},
    {"delete_self_and_unmount", delete_self_and_unmount},
    {"merged_duplicates", merged_duplicates},
    {"overflow", overflow},
    {"limits_and_arguments", limits_and_arguments},
    {"short_buffer_and_name_sizes", short_buffer_and_name_sizes},
    {"dnotify_one_and_multi_shot", dnotify_one_and_multi_shot},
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
