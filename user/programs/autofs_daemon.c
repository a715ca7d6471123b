/* An automount daemon stand-in: mounts "autofs" with one end of a pipe,
 * answers missing-name packets by mounting tmpfs there (or failing), and
 * drives expiry through the root directory's ioctls and /dev/autofs. The
 * walkers are child processes in a process group of their own, so that
 * the instance does not take them for the daemon. The mode (argv[1]):
 *   indirect5, indirect4, indirect3   an indirect instance of that protocol
 *   direct5                           a direct instance
 *   control                           the /dev/autofs commands
 * Failed checks print "FAIL ..."; "ok" when none failed. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

typedef unsigned u32;
typedef unsigned long long u64;

enum {
  O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x100, O_NONBLOCK = 0x80, O_DIRECTORY = 0x10000,
  ENOENT = 2, EINTR = 4, EBADF = 9, EAGAIN = 11, EACCES = 13, EBUSY = 16, EINVAL = 22, ENOTTY = 25,
  ENOTEMPTY = 93, EPERM = 1, EPIPE = 32, F_GETFD = 1, TMPFS_MAGIC = 0x01021994,
  SIGPIPE = 13, SIGINT = 2, SIGALRM = 14,
};

/* Root directory ioctls. */
#define IOC_READY 0x20009360u
#define IOC_FAIL 0x20009361u
#define IOC_CATATONIC 0x20009362u
#define IOC_PROTOVER 0x40049363u
#define IOC_SETTIMEOUT 0xC0049364u
#define IOC_EXPIRE_MULTI 0x80049366u
#define IOC_PROTOSUBVER 0x40049367u
#define IOC_ASKUMOUNT 0x40049370u

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static void exit_(int code) {
  sys(SYS_exit, code, 0, 0);
  for (;;) {
  }
}
static u32 get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
static long mount_(const char* src, const char* at, const char* type, const char* opts) {
  return rt_syscall(SYS_mount, (long)src, (long)at, (long)type, 0, (long)opts, 0);
}
static void put_num(char* s, unsigned* at, long v) {
  char tmp[12];
  int n = 0;
  if (v < 0) s[(*at)++] = '-', v = -v;
  do tmp[n++] = (char)('0' + v % 10), v /= 10;
  while (v);
  while (n) s[(*at)++] = tmp[--n];
}
static void put_str(char* s, unsigned* at, const char* t) {
  while (*t) s[(*at)++] = *t++;
}

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static int pipefd[2];
static int version = 5;
static const char* mode = "indirect5";

/* A walker: a child in its own process group, running as uid and gid,
 * that stats (or creates) path and exits with 0 when the result is want. */
static long walker_as(const char* path, long want, int create, u32 uid, u32 gid) {
  long pid = sys(SYS_fork, 0, 0, 0);
  if (pid) return pid;
  sys(SYS_setpgid, 0, 0, 0);
  sys(SYS_close, pipefd[0], 0, 0);
  if (gid) sys(SYS_setgid, gid, 0, 0);
  if (uid) sys(SYS_setuid, uid, 0, 0);
  long r;
  if (create == 2) {
    r = sys(SYS_mkdir, (long)path, 0755, 0);
  } else if (create) {
    r = sys(SYS_open, (long)path, O_CREAT | O_RDWR, 0644);
    if (r >= 0) r = 0;
  } else {
    struct stat64 st;
    r = sys(SYS_stat64, (long)path, (long)&st, 0);
  }
  exit_(r == want ? 0 : 1);
  return 0;
}
static long walker(const char* path, long want, int create) { return walker_as(path, want, create, 0, 0); }
/* A walker of path with handlers for SIGALRM and SIGINT: exits with 0 when
 * the stat gives want and exactly the signal sig was handled. */
static volatile int handled[32];
static void on_signal(int sig) { handled[sig & 31]++; }
static long signalled_walker(const char* path, long want, int sig) {
  long pid = sys(SYS_fork, 0, 0, 0);
  if (pid) return pid;
  sys(SYS_setpgid, 0, 0, 0);
  sys(SYS_close, pipefd[0], 0, 0);
  unsigned act[6] = {0, (unsigned)on_signal, 0, 0, 0, 0};
  rt_syscall(SYS_rt_sigaction, SIGALRM, (long)act, 0, 16, 0, 0);
  rt_syscall(SYS_rt_sigaction, SIGINT, (long)act, 0, 16, 0, 0);
  struct stat64 st;
  long r = sys(SYS_stat64, (long)path, (long)&st, 0);
  exit_(r == want && handled[sig] == 1 && handled[SIGALRM] + handled[SIGINT] == 1 ? 0 : 1);
  return 0;
}
static int wait_for(long pid) {
  int status = -1;
  rt_syscall(SYS_wait4, pid, (long)&status, 0, 0, 0, 0);
  return status;
}

/* Reads one packet: its type, the token and the name (NUL-terminated). */
static long read_packet(int* type, u32* token, char* name, unsigned char* raw) {
  name[0] = 0;
  *type = -1;
  *token = 0;
  long n = sys(SYS_read, pipefd[0], (long)raw, 512);
  if (n < 8) return n;
  rt_expect_eq("packet version", (long)get32(raw), version);
  *type = (int)get32(raw + 4);
  if (*type >= 3) {
    *token = get32(raw + 8);
    memcpy(name, raw + 44, 256);
  } else if (*type == 1) {
    *token = 0;
    memcpy(name, raw + 12, 256);
  } else {
    *token = get32(raw + 8);
    memcpy(name, raw + 16, 256);
  }
  return n;
}

static void indirect(void) {
  char opts[96];
  unsigned at = 0;
  put_str(opts, &at, "fd=");
  put_num(opts, &at, pipefd[1]);
  put_str(opts, &at, ",pgrp=");
  put_num(opts, &at, sys(SYS_getpgrp, 0, 0, 0));
  put_str(opts, &at, ",minproto=3,maxproto=");
  put_num(opts, &at, version);
  put_str(opts, &at, ",indirect");
  opts[at] = 0;
  sys(SYS_mkdir, (long)"/auto", 0755, 0);
  rt_expect_eq("mount autofs", mount_("map", "/auto", "autofs", opts), 0);
  sys(SYS_close, pipefd[1], 0, 0);
  long root = sys(SYS_open, (long)"/auto", O_RDONLY | O_DIRECTORY, 0);
  rt_expect(root >= 0, "open root", root);
  int v = -1;
  rt_expect_eq("PROTOVER", sys(SYS_ioctl, root, IOC_PROTOVER, (long)&v), 0);
  rt_expect_eq("version in use", v, version);
  rt_expect_eq("PROTOSUBVER", sys(SYS_ioctl, root, IOC_PROTOSUBVER, (long)&v), 0);
  rt_expect_eq("sub-version", v, 2);
  rt_expect_eq("bad ioctl type", sys(SYS_ioctl, root, 0x20009460u, 0), -ENOTTY);
  rt_expect_eq("unknown token", sys(SYS_ioctl, root, IOC_READY, 12345), -EINVAL);

  /* Two walkers, one packet. */
  long a = walker("/auto/foo", 0, 0);
  long b = walker("/auto/foo", 0, 0);
  int type;
  u32 token;
  char name[256];
  static unsigned char raw[512];
  long n = read_packet(&type, &token, name, raw);
  int want_type = version >= 5 ? 3 : 0;
  rt_expect_eq("missing packet size", n, version >= 5 ? 304 : 272);
  rt_expect_eq("missing packet type", type, want_type);
  rt_expect(rt_streq(name, "foo"), name, 0);
  if (version >= 5) rt_expect(get32(raw + 32) != 0 && get32(raw + 36) != 0, "pid and tgid", get32(raw + 32));
  rt_expect_eq("mkdir", sys(SYS_mkdir, (long)"/auto/foo", 0555, 0), 0);
  rt_expect_eq("mount tmpfs", mount_("tmpfs", "/auto/foo", "tmpfs", ""), 0);
  rt_expect_eq("READY", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("walker a", wait_for(a), 0);
  rt_expect_eq("walker b", wait_for(b), 0);
  sys(SYS_fcntl, pipefd[0], 4, O_NONBLOCK);
  rt_expect_eq("only one packet", sys(SYS_read, pipefd[0], (long)raw, 512), -EAGAIN);
  sys(SYS_fcntl, pipefd[0], 4, 0);
  /* Mounted: no further packet. */
  a = walker("/auto/foo/.", 0, 0);
  rt_expect_eq("walk into the mount", wait_for(a), 0);

  /* A waiter ignores other signals until the answer; SIGINT ends its wait. */
  a = signalled_walker("/auto/sig", 0, SIGALRM);
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "sig"), name, 0);
  sys(SYS_kill, a, SIGALRM, 0);
  rt_expect_eq("mkdir sig", sys(SYS_mkdir, (long)"/auto/sig", 0555, 0), 0);
  rt_expect_eq("READY sig", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("SIGALRM waits for the answer", wait_for(a), 0);
  a = signalled_walker("/auto/int", -EINTR, SIGINT);
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "int"), name, 0);
  sys(SYS_kill, a, SIGINT, 0);
  rt_expect_eq("SIGINT ends the wait", wait_for(a), 0);
  rt_expect_eq("FAIL int", sys(SYS_ioctl, root, IOC_FAIL, token), 0);
  rt_expect_eq("rmdir sig", sys(SYS_rmdir, (long)"/auto/sig", 0, 0), 0);

  /* A failed mount. */
  a = walker("/auto/bad", -ENOENT, 0);
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "bad"), name, 0);
  rt_expect_eq("FAIL", sys(SYS_ioctl, root, IOC_FAIL, token), 0);
  rt_expect_eq("walker of bad", wait_for(a), 0);
  a = walker("/auto/other", -EACCES, 2);
  rt_expect_eq("mkdir by a non-daemon", wait_for(a), 0);

  /* Expiry: the timeout, then an expire request answered by unmounting. */
  u32 t = 4294968;
  rt_expect_eq("SETTIMEOUT", sys(SYS_ioctl, root, IOC_SETTIMEOUT, (long)&t), 0);
  t = 100;
  rt_expect_eq("SETTIMEOUT back", sys(SYS_ioctl, root, IOC_SETTIMEOUT, (long)&t), 0);
  rt_expect_eq("too large a timeout disables expiry", t, 0);
  int how = 0;
  rt_expect_eq("nothing idle yet", sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&how), -EAGAIN);
  long expirer = sys(SYS_fork, 0, 0, 0);
  if (expirer == 0) {
    int now = 1; /* immediate */
    exit_(sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&now) == 0 ? 0 : 1);
  }
  n = read_packet(&type, &token, name, raw);
  rt_expect_eq("expire packet type", type, version >= 5 ? 4 : 2);
  rt_expect(rt_streq(name, "foo"), name, 0);
  rt_expect_eq("umount", sys(SYS_umount, (long)"/auto/foo", 0, 0), 0);
  rt_expect_eq("rmdir", sys(SYS_rmdir, (long)"/auto/foo", 0, 0), 0);
  rt_expect_eq("READY expire", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("expirer", wait_for(expirer), 0);
  rt_expect_eq("ASKUMOUNT", sys(SYS_ioctl, root, IOC_ASKUMOUNT, (long)&v), 0);

  /* A tree of mounts below one name: with the leaves flag its idle mounts
   * expire one by one; without it the whole tree, once none of it is in
   * use. */
  a = walker("/auto/multi", 0, 0);
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "multi"), name, 0);
  rt_expect_eq("mkdir multi", sys(SYS_mkdir, (long)"/auto/multi", 0555, 0), 0);
  rt_expect_eq("mkdir multi/a", sys(SYS_mkdir, (long)"/auto/multi/a", 0555, 0), 0);
  rt_expect_eq("mkdir multi/b", sys(SYS_mkdir, (long)"/auto/multi/b", 0555, 0), 0);
  rt_expect_eq("mount multi/a", mount_("tmpfs", "/auto/multi/a", "tmpfs", ""), 0);
  rt_expect_eq("mount multi/b", mount_("tmpfs", "/auto/multi/b", "tmpfs", ""), 0);
  rt_expect_eq("READY multi", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("walker of multi", wait_for(a), 0);
  long busy = sys(SYS_open, (long)"/auto/multi/b/f", O_CREAT | O_RDWR, 0644);
  rt_expect(busy >= 0, "open in multi/b", busy);
  how = 1;
  rt_expect_eq("a tree in use stays", sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&how), -EAGAIN);
  expirer = sys(SYS_fork, 0, 0, 0);
  if (expirer == 0) {
    int leaves = 3; /* immediate, leaves */
    exit_(sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&leaves) == 0 ? 0 : 1);
  }
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "multi/a"), name, 0);
  rt_expect_eq("umount multi/a", sys(SYS_umount, (long)"/auto/multi/a", 0, 0), 0);
  rt_expect_eq("READY multi/a", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("leaf expirer", wait_for(expirer), 0);
  how = 3;
  rt_expect_eq("the leaf in use stays", sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&how), -EAGAIN);
  sys(SYS_close, busy, 0, 0);
  expirer = sys(SYS_fork, 0, 0, 0);
  if (expirer == 0) {
    int now = 1;
    exit_(sys(SYS_ioctl, root, IOC_EXPIRE_MULTI, (long)&now) == 0 ? 0 : 1);
  }
  n = read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "multi"), name, 0);
  rt_expect_eq("umount multi/b", sys(SYS_umount, (long)"/auto/multi/b", 0, 0), 0);
  rt_expect_eq("rmdir multi/a", sys(SYS_rmdir, (long)"/auto/multi/a", 0, 0), 0);
  rt_expect_eq("rmdir multi/b", sys(SYS_rmdir, (long)"/auto/multi/b", 0, 0), 0);
  rt_expect_eq("rmdir multi", sys(SYS_rmdir, (long)"/auto/multi", 0, 0), 0);
  rt_expect_eq("READY multi tree", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("tree expirer", wait_for(expirer), 0);

  /* Closing the pipe: the next trigger turns the instance catatonic. */
  sys(SYS_close, pipefd[0], 0, 0);
  a = walker("/auto/zzz", -ENOENT, 0);
  rt_expect_eq("catatonic walker, no SIGPIPE", wait_for(a), 0);
  a = walker("/auto/yyy", -ENOENT, 0);
  rt_expect_eq("later triggers fail", wait_for(a), 0);
  sys(SYS_close, root, 0, 0);
  rt_expect_eq("umount autofs", sys(SYS_umount, (long)"/auto", 0, 0), 0);
}

/* /dev/autofs commands: a 24-byte block and a path. */
struct dev_param {
  u32 ver_major, ver_minor, size;
  int ioctlfd;
  u32 arg1, arg2;
  char path[40];
};
static long dev_cmd(long dev, u32 nr, struct dev_param* p) {
  return sys(SYS_ioctl, dev, 0xC0189300u | nr, (long)p);
}
static void param_init(struct dev_param* p, int fd, const char* path) {
  memset(p, 0, sizeof *p);
  p->ver_major = 1;
  p->size = 24;
  p->ioctlfd = fd;
  if (path) {
    unsigned n = (unsigned)strlen(path);
    memcpy(p->path, path, n + 1);
    p->size = 24 + n + 1;
  }
}
static long open_control(void) {
  sys(SYS_mkdir, (long)"/dev", 0755, 0);
  sys(SYS_mknod, (long)"/dev/autofs", 0020600, (10 << 8) | 235);
  long dev = sys(SYS_open, (long)"/dev/autofs", O_RDONLY, 0);
  rt_expect(dev >= 0, "open /dev/autofs", dev);
  return dev;
}

/* The direct instance at /d, covered by the tmpfs mounted for the walker:
 * the daemon (as after a restart) finds it through /dev/autofs by type and
 * device, asks who triggered it, and expires the tmpfs through it. */
static void covered_instance(u32 instance_dev) {
  long dev = open_control();
  struct dev_param p;
  param_init(&p, -1, "/d");
  p.arg1 = 2; /* direct instances */
  rt_expect_eq("ISMOUNTPOINT by type", dev_cmd(dev, 0x7E, &p), 1);
  rt_expect_eq("the instance's device", p.arg1, instance_dev);
  rt_expect_eq("the instance's magic", p.arg2, 0x187);
  param_init(&p, -1, "/d");
  p.arg1 = 1; /* indirect instances */
  rt_expect_eq("no indirect instance there", dev_cmd(dev, 0x7E, &p), -ENOENT);
  param_init(&p, -1, "/d");
  rt_expect_eq("ISMOUNTPOINT of any type", dev_cmd(dev, 0x7E, &p), 1);
  rt_expect_eq("tmpfs on top", p.arg2, TMPFS_MAGIC);
  u32 devids[][2] = {{0, -EINVAL}, {instance_dev + 1, -ENOENT}};
  for (unsigned i = 0; i < 2; i++) {
    param_init(&p, -1, "/d");
    p.arg1 = devids[i][0];
    rt_expect_eq("OPENMOUNT of a wrong device", dev_cmd(dev, 0x74, &p), (int)devids[i][1]);
    rt_expect_eq("the block left as it was", p.ioctlfd, -1);
  }
  param_init(&p, -1, "/d");
  p.arg1 = instance_dev;
  rt_expect_eq("OPENMOUNT", dev_cmd(dev, 0x74, &p), 0);
  int fd = p.ioctlfd;
  rt_expect(fd >= 0, "OPENMOUNT descriptor", fd);
  rt_expect_eq("close-on-exec", sys(SYS_fcntl, fd, F_GETFD, 0), 1);
  param_init(&p, fd, "/d");
  rt_expect_eq("ISMOUNTPOINT of the instance", dev_cmd(dev, 0x7E, &p), 1);
  rt_expect_eq("its device", p.arg1, instance_dev);
  rt_expect_eq("magic of the mount on top", p.arg2, TMPFS_MAGIC);
  param_init(&p, fd, "/d");
  rt_expect_eq("REQUESTER", dev_cmd(dev, 0x7B, &p), 0);
  rt_expect_eq("requester uid", p.arg1, 1000);
  rt_expect_eq("requester gid", p.arg2, 100);
  param_init(&p, fd, 0);
  rt_expect_eq("REQUESTER without a path", dev_cmd(dev, 0x7B, &p), -EINVAL);
  param_init(&p, fd, 0);
  rt_expect_eq("PROTOVER", dev_cmd(dev, 0x72, &p), 0);
  rt_expect_eq("protocol 5", p.arg1, 5);
  param_init(&p, fd, 0);
  rt_expect_eq("ASKUMOUNT while covered", dev_cmd(dev, 0x7D, &p), 0);
  rt_expect_eq("in use", p.arg1, 0);

  /* Expire through the device: the expirer waits for the daemon's answer. */
  long expirer = sys(SYS_fork, 0, 0, 0);
  if (expirer == 0) {
    struct dev_param e;
    param_init(&e, fd, 0);
    e.arg1 = 1; /* immediate */
    exit_(dev_cmd(dev, 0x7C, &e) == 0 ? 0 : 1);
  }
  int type;
  u32 token;
  char name[256];
  static unsigned char raw[512];
  read_packet(&type, &token, name, raw);
  rt_expect_eq("expire_direct packet", type, 6);
  rt_expect_eq("umount tmpfs", sys(SYS_umount, (long)"/d", 0, 0), 0);
  param_init(&p, fd, 0);
  p.arg1 = token;
  rt_expect_eq("READY expire", dev_cmd(dev, 0x76, &p), 0);
  rt_expect_eq("expirer", wait_for(expirer), 0);
  param_init(&p, fd, "/d");
  rt_expect_eq("ISMOUNTPOINT once uncovered", dev_cmd(dev, 0x7E, &p), 0);
  rt_expect_eq("nothing on top", p.arg2, 0);

  param_init(&p, fd, 0);
  rt_expect_eq("CLOSEMOUNT", dev_cmd(dev, 0x75, &p), 0);
  rt_expect_eq("CLOSEMOUNT twice", dev_cmd(dev, 0x75, &p), -EBADF);
  sys(SYS_close, dev, 0, 0);
}

static void direct(void) {
  char opts[96];
  unsigned at = 0;
  put_str(opts, &at, "fd=");
  put_num(opts, &at, pipefd[1]);
  put_str(opts, &at, ",direct");
  opts[at] = 0;
  sys(SYS_mkdir, (long)"/d", 0755, 0);
  rt_expect_eq("mount direct", mount_("map", "/d", "autofs", opts), 0);
  sys(SYS_close, pipefd[1], 0, 0);
  long root = sys(SYS_open, (long)"/d", O_RDONLY | O_DIRECTORY, 0);
  long a = walker_as("/d/file", 0, 1, 1000, 100);
  int type;
  u32 token;
  char name[256];
  static unsigned char raw[512];
  long n = read_packet(&type, &token, name, raw);
  rt_expect_eq("direct packet size", n, 304);
  rt_expect_eq("missing_direct", type, 5);
  rt_expect(name[0] != 0, "address text", 0);
  struct stat64 st;
  sys(SYS_stat64, (long)"/d", (long)&st, 0);
  rt_expect_eq("ino of the instance root", (long)get32(raw + 16), (long)st.st_ino_lo);
  rt_expect_eq("requester's uid", (long)get32(raw + 24), 1000);
  rt_expect_eq("requester's gid", (long)get32(raw + 28), 100);
  u32 instance_dev = st.st_dev;
  rt_expect_eq("mount tmpfs on the trigger", mount_("tmpfs", "/d", "tmpfs", "mode=1777"), 0);
  rt_expect_eq("READY", sys(SYS_ioctl, root, IOC_READY, token), 0);
  rt_expect_eq("walker created its file", wait_for(a), 0);
  rt_expect_eq("file on tmpfs", sys(SYS_stat64, (long)"/d/file", (long)&st, 0), 0);
  sys(SYS_close, root, 0, 0);
  covered_instance(instance_dev);
  rt_expect_eq("umount autofs", sys(SYS_umount, (long)"/d", 0, 0), 0);
}

static void control(void) {
  long dev = open_control();
  char opts[64];
  unsigned at = 0;
  put_str(opts, &at, "fd=");
  put_num(opts, &at, pipefd[1]);
  opts[at] = 0;
  sys(SYS_mkdir, (long)"/auto", 0755, 0);
  rt_expect_eq("mount", mount_("map", "/auto", "autofs", opts), 0);
  long root = sys(SYS_open, (long)"/auto", O_RDONLY | O_DIRECTORY, 0);
  struct dev_param p;
  param_init(&p, -1, 0);
  rt_expect_eq("VERSION", dev_cmd(dev, 0x71, &p), 0);
  p.ver_minor = 1;
  rt_expect_eq("minor 1 refused", dev_cmd(dev, 0x71, &p), -EINVAL);
  param_init(&p, (int)root, 0);
  rt_expect_eq("PROTOVER", dev_cmd(dev, 0x72, &p), 0);
  rt_expect_eq("version 5", p.arg1, 5);
  param_init(&p, -1, "auto");
  rt_expect_eq("path without /", dev_cmd(dev, 0x7E, &p), -EINVAL);
  param_init(&p, -1, "/auto");
  p.size = 24 + 5; /* no terminator inside the block */
  rt_expect_eq("path without NUL", dev_cmd(dev, 0x7E, &p), -EINVAL);
  struct stat64 st;
  sys(SYS_stat64, (long)"/auto", (long)&st, 0);
  param_init(&p, -1, "/auto");
  rt_expect_eq("ISMOUNTPOINT", dev_cmd(dev, 0x7E, &p), 1);
  rt_expect_eq("its device", p.arg1, st.st_dev);
  rt_expect_eq("magic", p.arg2, 0x187);
  sys(SYS_stat64, (long)"/dev", (long)&st, 0);
  param_init(&p, -1, "/dev");
  rt_expect_eq("ISMOUNTPOINT of a plain directory", dev_cmd(dev, 0x7E, &p), 0);
  rt_expect_eq("the directory's device", p.arg1, st.st_dev);
  rt_expect_eq("no magic", p.arg2, 0);
  param_init(&p, (int)root, 0);
  rt_expect_eq("PROTOSUBVER", dev_cmd(dev, 0x73, &p), 0);
  u32 sub = 0;
  sys(SYS_ioctl, root, IOC_PROTOSUBVER, (long)&sub);
  rt_expect_eq("the root's sub-version", p.arg1, sub);
  param_init(&p, (int)dev, 0);
  rt_expect_eq("a descriptor of another file system", dev_cmd(dev, 0x72, &p), -EINVAL);
  param_init(&p, pipefd[0], 0);
  rt_expect_eq("a pipe's descriptor", dev_cmd(dev, 0x72, &p), -EINVAL);
  /* Only the administrator may use the device at all. */
  long child = sys(SYS_fork, 0, 0, 0);
  if (child == 0) {
    sys(SYS_setuid, 1000, 0, 0);
    param_init(&p, -1, 0);
    exit_(dev_cmd(dev, 0x71, &p) == -EPERM ? 0 : 1);
  }
  rt_expect_eq("EPERM for a user", wait_for(child), 0);
  param_init(&p, -1, 0);
  rt_expect_eq("command 0x7f", dev_cmd(dev, 0x7F, &p), -ENOTTY);
  rt_expect_eq("command 0x86", dev_cmd(dev, 0x86, &p), -ENOTTY);
  param_init(&p, -1, 0);
  rt_expect_eq("no descriptor", dev_cmd(dev, 0x72, &p), -EBADF);
  /* A new pipe only once the old one is given up. */
  int again[2];
  rt_pipe(again);
  param_init(&p, (int)root, 0);
  p.arg1 = (u32)again[1];
  rt_expect_eq("SETPIPEFD while served", dev_cmd(dev, 0x78, &p), -EBUSY);
  /* A process outside the daemon's group may only make it catatonic. */
  child = sys(SYS_fork, 0, 0, 0);
  if (child == 0) {
    sys(SYS_setpgid, 0, 0, 0);
    param_init(&p, (int)root, 0);
    if (dev_cmd(dev, 0x72, &p) != -EACCES) exit_(1);
    param_init(&p, (int)root, 0);
    exit_(dev_cmd(dev, 0x79, &p) == 0 ? 0 : 2);
  }
  rt_expect_eq("EACCES, then CATATONIC by a non-daemon", wait_for(child), 0);
  long bad_pipes[][2] = {{-1, -EINVAL}, {1000, -EBADF}, {dev, -EPIPE}};
  for (unsigned i = 0; i < 3; i++) {
    param_init(&p, (int)root, 0);
    p.arg1 = (u32)bad_pipes[i][0];
    rt_expect_eq("SETPIPEFD of no pipe", dev_cmd(dev, 0x78, &p), bad_pipes[i][1]);
  }
  param_init(&p, (int)root, 0);
  p.arg1 = (u32)again[1];
  rt_expect_eq("SETPIPEFD", dev_cmd(dev, 0x78, &p), 0);
  param_init(&p, (int)root, 0);
  p.arg1 = 7;
  rt_expect_eq("TIMEOUT", dev_cmd(dev, 0x7A, &p), 0);
  param_init(&p, (int)root, 0);
  rt_expect_eq("TIMEOUT read back", dev_cmd(dev, 0x7A, &p), 0);
  rt_expect_eq("old timeout", p.arg1, 7);
  /* Served again through the new pipe. */
  pipefd[0] = again[0];
  long a = walker("/auto/k", 0, 0);
  int type;
  u32 token;
  char name[256];
  static unsigned char raw[512];
  read_packet(&type, &token, name, raw);
  rt_expect(rt_streq(name, "k"), name, 0);
  sys(SYS_mkdir, (long)"/auto/k", 0555, 0);
  mount_("tmpfs", "/auto/k", "tmpfs", "");
  param_init(&p, (int)root, 0);
  p.arg1 = token;
  rt_expect_eq("READY through the device", dev_cmd(dev, 0x76, &p), 0);
  rt_expect_eq("walker", wait_for(a), 0);
  param_init(&p, (int)root, 0);
  p.arg1 = 999;
  rt_expect_eq("FAIL of an unknown token", dev_cmd(dev, 0x77, &p), -EINVAL);
  sys(SYS_umount, (long)"/auto/k", 0, 0);
  sys(SYS_close, root, 0, 0);
  rt_expect_eq("umount", sys(SYS_umount, (long)"/auto", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc > 1) mode = argv[1];
  if (rt_streq(mode, "indirect4")) version = 4;
  if (rt_streq(mode, "indirect3")) version = 3;
  rt_expect_eq("pipe", rt_pipe(pipefd), 0);
  if (rt_streq(mode, "direct5")) direct();
  else if (rt_streq(mode, "control")) control();
  else indirect();
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
