/* Extended attributes, file times and file-system statistics as a program
 * sees them. The test prepares /xf (a regular file, mode 0666) and /xd (a
 * directory, mode 01777), both owned by root on a file system whose
 * attributes live in memory, and /bad, an inode its file system gave up
 * on. Run with a case name; prints "name: ok" or "name: FAIL <step>". */
#include <rt.h>
#include <sysnum.h>

enum {
  EPERM = 1, ENOENT = 2, EIO = 5, EEXIST = 17, E2BIG = 7, EINVAL = 22, ERANGE = 34, ENODATA = 61,
  EOPNOTSUPP = 122,
  O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0x100,
  XATTR_CREATE = 1, XATTR_REPLACE = 2,
  AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100,
  UTIME_NOW = 0x3fffffff, UTIME_OMIT = 0x3ffffffe,
  CLOCK_REALTIME = 0,
};

static long sys(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long sys5(long nr, long a, long b, long c, long d, long e) { return rt_syscall(nr, a, b, c, d, e, 0); }
static long setx(const char* p, const char* n, const void* v, long size, long flags) {
  return sys5(SYS_setxattr, (long)p, (long)n, (long)v, size, flags);
}
static long getx(const char* p, const char* n, void* v, long size) {
  return rt_syscall(SYS_getxattr, (long)p, (long)n, (long)v, size, 0, 0);
}
static long listx(const char* p, char* buf, long size) { return sys(SYS_listxattr, (long)p, (long)buf, size); }
static long removex(const char* p, const char* n) { return sys(SYS_removexattr, (long)p, (long)n, 0); }
static int same_bytes(const char* a, const char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}
static int same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

/* ---- Extended attributes ---------------------------------------------------- */

static int xattr_create_replace_and_get(void) {
  char buf[16];
  if (setx("/xf", "user.a", "hello", 5, XATTR_REPLACE) != -ENODATA) return 1;
  if (setx("/xf", "user.a", "hello", 5, XATTR_CREATE)) return 2;
  if (setx("/xf", "user.a", "again", 5, XATTR_CREATE) != -EEXIST) return 3;
  if (setx("/xf", "user.a", "world!", 6, XATTR_REPLACE)) return 4;
  if (setx("/xf", "user.a", "x", 1, 4) != -EINVAL) return 5;
  /* Both flags pass the call's check and are the file system's to judge. */
  if (setx("/xf", "user.a", "world!", 6, 3) != -EEXIST) return 6;
  if (getx("/xf", "user.a", 0, 0) != 6) return 7; /* size 0: the length only */
  if (getx("/xf", "user.a", buf, 3) != -ERANGE) return 8;
  if (getx("/xf", "user.a", buf, sizeof buf) != 6 || !same_bytes(buf, "world!", 6)) return 9;
  if (getx("/xf", "user.a", buf, 70000) != 6) return 10; /* as if 65536 */
  if (setx("/xf", "user.empty", "", 0, 0) || getx("/xf", "user.empty", buf, sizeof buf) != 0) return 11;
  if (getx("/xf", "user.none", buf, sizeof buf) != -ENODATA) return 12;
  if (removex("/xf", "user.empty") || removex("/xf", "user.empty") != -ENODATA) return 13;
  if (setx("/xf", "user.big", buf, 65537, 0) != -E2BIG) return 14;
  /* Through the descriptor too. */
  long fd = sys(SYS_open, (long)"/xf", O_RDONLY, 0);
  if (fd < 0) return 15;
  if (sys5(SYS_fsetxattr, fd, (long)"user.f", (long)"fd", 2, 0)) return 16;
  if (rt_syscall(SYS_fgetxattr, fd, (long)"user.f", (long)buf, sizeof buf, 0, 0) != 2) return 17;
  if (sys(SYS_fremovexattr, fd, (long)"user.f", 0)) return 18;
  sys(SYS_close, fd, 0, 0);
  if (sys5(SYS_fsetxattr, 99, (long)"user.f", (long)"fd", 2, 0) != -9) return 19;
  removex("/xf", "user.a");
  return 0;
}

static int xattr_name_limits(void) {
  char name[300];
  char buf[8];
  for (int i = 0; i < 299; ++i) name[i] = 'n';
  name[0] = 'u', name[1] = 's', name[2] = 'e', name[3] = 'r', name[4] = '.';
  name[255] = 0; /* 255 bytes */
  if (setx("/xf", name, "v", 1, 0)) return 1;
  if (getx("/xf", name, buf, sizeof buf) != 1) return 2;
  if (removex("/xf", name)) return 3;
  name[255] = 'n';
  name[256] = 0; /* 256 bytes */
  if (setx("/xf", name, "v", 1, 0) != -ERANGE) return 4;
  if (getx("/xf", name, buf, sizeof buf) != -ERANGE) return 5;
  if (setx("/xf", "", "v", 1, 0) != -ERANGE) return 6;
  if (setx("/xf", (const char*)1, "v", 1, 0) != -14) return 7; /* EFAULT */
  return 0;
}

/* The list holds every name with its NUL; a short buffer is ERANGE. */
static int xattr_list_sizing(void) {
  char buf[64];
  if (setx("/xf", "user.one", "1", 1, 0) || setx("/xf", "user.two", "2", 1, 0)) return 1;
  long n = listx("/xf", 0, 0);
  if (n != 18) return 2;
  if (listx("/xf", buf, 17) != -ERANGE) return 3;
  if (listx("/xf", buf, sizeof buf) != 18) return 4;
  /* Newest first. */
  if (!same_bytes(buf, "user.two\0user.one\0", 18)) return 5;
  removex("/xf", "user.one");
  removex("/xf", "user.two");
  if (listx("/xf", buf, sizeof buf) != 0) return 6;
  return 0;
}

/* Name-space rules: for an unprivileged caller "trusted." reads as absent
 * and cannot be written, "security." needs CAP_SYS_ADMIN, "user." only
 * sits on regular files and directories, and a sticky directory takes no
 * "user." names from others. */
static int xattr_name_spaces(void) {
  char buf[8];
  if (sys(SYS_symlink, (long)"/xf", (long)"/xl", 0)) return 1;
  if (setx("/xf", "trusted.t", "t", 1, 0)) return 2; /* root may */
  if (setx("/xf", "security.s", "s", 1, 0)) return 3;
  if (setx("/xd", "user.d", "d", 1, 0)) return 4;
  if (listx("/xf", buf, sizeof buf) != -ERANGE) return 5;
  if (sys(SYS_setuid, 1000, 0, 0)) return 6;
  if (getx("/xf", "trusted.t", buf, sizeof buf) != -ENODATA) return 7;
  if (setx("/xf", "trusted.t", "u", 1, 0) != -EPERM) return 8;
  if (setx("/xf", "security.s", "u", 1, 0) != -EPERM) return 9;
  if (removex("/xf", "security.s") != -EPERM) return 10;
  if (getx("/xf", "security.s", buf, sizeof buf) != 1) return 11; /* reading is free */
  /* The list leaves "trusted." names out for the unprivileged. */
  char list[64];
  if (listx("/xf", list, sizeof list) != 11 || !same(list, "security.s")) return 12;
  if (rt_syscall(SYS_lsetxattr, (long)"/xl", (long)"user.l", (long)"l", 1, 0, 0) != -EPERM) return 13;
  if (rt_syscall(SYS_lgetxattr, (long)"/xl", (long)"user.l", (long)buf, sizeof buf, 0, 0) != -ENODATA) return 14;
  if (setx("/xd", "user.d", "e", 1, 0) != -EPERM) return 15; /* sticky, not ours */
  if (getx("/xd", "user.d", buf, sizeof buf) != 1) return 16;
  return 0;
}

/* tmpfs keeps no attributes; its statistics follow its mount options. */
static int tmpfs_attrs_and_statfs(void) {
  sys(SYS_mkdir, (long)"/t", 0755, 0);
  if (sys5(SYS_mount, (long)"tmpfs", (long)"/t", (long)"tmpfs", 0, (long)"size=64k,nr_inodes=50")) return 1;
  long fd = sys(SYS_open, (long)"/t/f", O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 2;
  if (setx("/t/f", "user.a", "v", 1, 0) != -EOPNOTSUPP) return 3;
  if (getx("/t/f", "user.a", 0, 0) != -EOPNOTSUPP) return 4;
  if (listx("/t/f", 0, 0) != 0) return 5;
  if (removex("/t/f", "user.a") != -EOPNOTSUPP) return 6;
  unsigned st[24];
  if (sys(SYS_statfs64, (long)"/t", 96, (long)st)) return 7;
  /* type, block size, fragment size; 64-bit blocks, free, inodes... */
  if (st[0] != 0x01021994 || st[1] != 4096 || st[2] != 4096) return 8;
  if (st[4] != 16 || st[5] || st[8] != 50 || st[16] != 255) return 9;
  if (st[10] != 48) return 10; /* the root and f are taken */
  if (sys(SYS_statfs64, (long)"/t", 84, (long)st) != -EINVAL) return 11;
  /* tmpfs pages cannot be moved by direct I/O. */
  if (sys(SYS_open, (long)"/t/f", O_RDWR | 0x8000 /* O_DIRECT */, 0) != -EINVAL) return 12;
  sys(SYS_close, fd, 0, 0);
  return 0;
}

/* ---- Times ---------------------------------------------------------------------- */

struct ts {
  long sec, nsec;
};
/* Access and modification seconds and nanoseconds of a path. */
static void times_of(const char* p, long t[4]) {
  unsigned st[26];
  sys(SYS_stat64, (long)p, (long)st, 0);
  t[0] = (long)st[16], t[1] = (long)st[17], t[2] = (long)st[18], t[3] = (long)st[19];
}

static int utimensat_now_and_omit(void) {
  long t[4];
  struct ts set[2] = {{100, 5}, {200, 7}};
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", (long)set, 0, 0, 0)) return 1;
  times_of("/xf", t);
  if (t[0] != 100 || t[1] != 5 || t[2] != 200 || t[3] != 7) return 2;
  struct ts omit_access[2] = {{0, UTIME_OMIT}, {300, 0}};
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", (long)omit_access, 0, 0, 0)) return 3;
  times_of("/xf", t);
  if (t[0] != 100 || t[2] != 300) return 4;
  struct ts now;
  sys(SYS_clock_gettime, CLOCK_REALTIME, (long)&now, 0);
  struct ts now_access[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", (long)now_access, 0, 0, 0)) return 5;
  times_of("/xf", t);
  if (t[0] < now.sec || t[0] > now.sec + 1 || t[2] != 300) return 6;
  /* Both omitted: nothing to do, whatever the name. */
  struct ts omit_both[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/nonexistent", (long)omit_both, 0, 0, 0)) return 7;
  struct ts bad[2] = {{0, 1000000000}, {0, 0}};
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", (long)bad, 0, 0, 0) != -EINVAL) return 8;
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", 0, 0x200, 0, 0) != -EINVAL) return 9;
  /* The descriptor itself, and utimes' microseconds. */
  long fd = sys(SYS_open, (long)"/xf", O_RDONLY, 0);
  if (rt_syscall(SYS_utimensat, fd, 0, (long)set, 0, 0, 0)) return 10;
  if (rt_syscall(SYS_utimensat, fd, 0, (long)set, AT_SYMLINK_NOFOLLOW, 0, 0) != -EINVAL) return 11;
  sys(SYS_close, fd, 0, 0);
  struct ts tv[2] = {{400, 2}, {500, 999999}};
  if (sys(SYS_utimes, (long)"/xf", (long)tv, 0)) return 12;
  times_of("/xf", t);
  if (t[0] != 400 || t[1] != 2000 || t[2] != 500 || t[3] != 999999000) return 13;
  tv[1].nsec = 1000000;
  if (sys(SYS_utimes, (long)"/xf", (long)tv, 0) != -EINVAL) return 14;
  /* Another user may set now (the file is writable) but no explicit times. */
  if (sys(SYS_setuid, 1000, 0, 0)) return 15;
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", 0, 0, 0, 0)) return 16;
  if (rt_syscall(SYS_utimensat, AT_FDCWD, (long)"/xf", (long)set, 0, 0, 0) != -EPERM) return 17;
  return 0;
}

/* ---- Bad inodes --------------------------------------------------------------- */

static int bad_inode_answers_eio(void) {
  unsigned st[26];
  char buf[4];
  if (sys(SYS_stat64, (long)"/bad", (long)st, 0) != -EIO) return 1;
  if (sys(SYS_open, (long)"/bad", O_RDONLY, 0) != -EIO) return 2;
  if (getx("/bad", "user.a", buf, sizeof buf) != -EIO) return 3;
  if (sys(SYS_chmod, (long)"/bad", 0644, 0) != -EIO) return 4;
  return 0;
}

struct test_case {
  const char* name;
  int (*run)(void);
};

static const struct test_case cases[] = {
    {"xattr_create_replace_and_get", xattr_create_replace_and_get},
    {"xattr_name_limits", xattr_name_limits},
    {"xattr_list_sizing", xattr_list_sizing},
    {"xattr_name_spaces", xattr_name_spaces},
    {"tmpfs_attrs_and_statfs", tmpfs_attrs_and_statfs},
    {"utimensat_now_and_omit", utimensat_now_and_omit},
    {"bad_inode_answers_eio", bad_inode_answers_eio},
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
