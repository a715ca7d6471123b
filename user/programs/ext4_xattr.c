/* Extended attributes on an ext4 (or ext2) volume on the disk of major 8
 * and the given minor:
 *   ext4_xattr MINOR FSTYPE read    reads the attributes debugfs gave the
 *                                   image: /hello.txt user.color "blue" and
 *                                   trusted.note "tval", /dir/sub/deep.txt
 *                                   user.big (300 bytes 'v')
 *   ext4_xattr MINOR FSTYPE write   sets, replaces and removes attributes
 *                                   in the inode and in attribute blocks
 *   ext4_xattr MINOR FSTYPE verify  after a fresh mount, checks what write
 *                                   left
 *   ext4_xattr MINOR FSTYPE share   gives /s1, /s2, /s3 and /s4 the same
 *                                   two attributes (user.shared: 200 'q',
 *                                   user.tag "t"), changes /s2's to 200
 *                                   'r' and removes /s4; the others keep
 *                                   theirs
 * An optional fifth argument holds the mount options.
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

enum {
  EEXIST = 17, ENOSPC = 28, ERANGE = 34, ENODATA = 61, EOPNOTSUPP = 122,
  O_RDWR = 2, O_CREAT = 0x100,
  XATTR_CREATE = 1, XATTR_REPLACE = 2,
  S_IFBLK = 0060000,
};

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static char buf[4096];
static char val[4096];

static long setx(const char* p, const char* n, const void* v, long size, long flags) {
  return rt_syscall(SYS_setxattr, (long)p, (long)n, (long)v, size, flags, 0);
}
static long getx(const char* p, const char* n, void* v, long size) {
  return rt_syscall(SYS_getxattr, (long)p, (long)n, (long)v, size, 0, 0);
}
static long listx(const char* p, char* b, long size) { return rt_sys3(SYS_listxattr, (long)p, (long)b, size); }
static long removex(const char* p, const char* n) { return rt_sys3(SYS_removexattr, (long)p, (long)n, 0); }

static unsigned blocks_of(const char* path) {
  struct stat64 st;
  long r = rt_sys3(SYS_lstat64, (long)path, (long)&st, 0);
  return r < 0 ? 0 : st.st_blocks_lo;
}

static void create(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT, 0644);
  rt_expect(fd >= 0, path, fd);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* n bytes of a pattern seeded by c. */
static void fill(char* b, long n, int c) {
  for (long i = 0; i < n; ++i) b[i] = (char)(c + i * 7);
}

static int same_bytes(const char* a, const char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

/* The attribute holds exactly n bytes of fill(c). */
static void expect_value(const char* what, const char* path, const char* name, long n, int c) {
  long r = getx(path, name, buf, sizeof buf);
  rt_expect(r == n, what, r);
  fill(val, n, c);
  if (r == n) rt_expect(same_bytes(buf, val, n), what, 0);
}

static void expect_str(const char* what, const char* path, const char* name, const char* want) {
  long n = 0;
  while (want[n]) ++n;
  long r = getx(path, name, buf, sizeof buf);
  rt_expect(r == n, what, r);
  if (r == n) rt_expect(same_bytes(buf, want, n), what, 0);
}

/* The name list holds name exactly once. */
static int listed(const char* path, const char* name) {
  long n = listx(path, buf, sizeof buf);
  int count = 0;
  for (long i = 0; i < n;) {
    const char* s = buf + i;
    if (rt_streq(s, name)) ++count;
    while (i < n && buf[i]) ++i;
    ++i;
  }
  return count;
}

static void read_made(void) {
  expect_str("color", "/mnt/hello.txt", "user.color", "blue");
  expect_str("note", "/mnt/hello.txt", "trusted.note", "tval");
  /* The size alone, and a buffer one byte short. */
  rt_expect_eq("size query", getx("/mnt/hello.txt", "user.color", 0, 0), 4);
  rt_expect_eq("short buffer", getx("/mnt/hello.txt", "user.color", buf, 3), -ERANGE);
  rt_expect_eq("absent", getx("/mnt/hello.txt", "user.none", buf, sizeof buf), -ENODATA);
  long r = getx("/mnt/dir/sub/deep.txt", "user.big", buf, sizeof buf);
  rt_expect_eq("big size", r, 300);
  int vs = 1;
  for (long i = 0; i < r; ++i) vs &= buf[i] == 'v';
  rt_expect(vs, "big value", 0);
  rt_expect_eq("list color", listed("/mnt/hello.txt", "user.color"), 1);
  rt_expect_eq("list note", listed("/mnt/hello.txt", "trusted.note"), 1);
  rt_expect_eq("list big", listed("/mnt/dir/sub/deep.txt", "user.big"), 1);
  /* The size of the list alone. */
  rt_expect_eq("list size", listx("/mnt/hello.txt", 0, 0), 11 + 13);
  rt_expect_eq("list short", listx("/mnt/hello.txt", buf, 5), -ERANGE);
}

static void write_all(void) {
  const char* a = "/mnt/x1";
  create(a);
  /* Replaced by a value of the same padded size, then a larger one. */
  rt_expect_eq("set 5", setx(a, "user.a", "12345", 5, 0), 0);
  rt_expect_eq("set 8", setx(a, "user.a", "abcdefgh", 8, XATTR_REPLACE), 0);
  expect_str("value 8", a, "user.a", "abcdefgh");
  rt_expect_eq("set b", setx(a, "user.b", "second", 6, XATTR_CREATE), 0);
  rt_expect_eq("set 9", setx(a, "user.a", "123456789", 9, 0), 0);
  expect_str("value 9", a, "user.a", "123456789");
  expect_str("b kept", a, "user.b", "second");
  rt_expect_eq("create existing", setx(a, "user.a", "x", 1, XATTR_CREATE), -EEXIST);
  rt_expect_eq("replace absent", setx(a, "user.none", "x", 1, XATTR_REPLACE), -ENODATA);
  rt_expect_eq("remove absent", removex(a, "user.none"), -ENODATA);
  rt_expect_eq("empty value", setx(a, "user.empty", "", 0, 0), 0);
  rt_expect_eq("empty read", getx(a, "user.empty", buf, sizeof buf), 0);
  rt_expect_eq("trusted", setx(a, "trusted.t", "tt", 2, 0), 0);
  static char name[300];
  for (int i = 0; i < 5; ++i) name[i] = "user."[i];
  for (int i = 5; i < 261; ++i) name[i] = 'n';
  rt_expect_eq("long name", setx(a, name, "x", 1, 0), -ERANGE);
  fill(val, 3000, 1);
  rt_expect_eq("too large", setx(a, "user.huge", val, 3000, 0), -ENOSPC);

  /* Too large for the inode: into a block, back into the inode when small
   * (when the inode has room for attributes at all). */
  const char* b = "/mnt/x4";
  create(b);
  unsigned before = blocks_of(b);
  rt_expect_eq("tiny", setx(b, "user.tiny", "t", 1, 0), 0);
  int in_inode = blocks_of(b) == before;
  rt_expect_eq("tiny gone", removex(b, "user.tiny"), 0);
  rt_expect_eq("tiny freed", blocks_of(b), before);
  fill(val, 600, 3);
  rt_expect_eq("big", setx(b, "user.big", val, 600, 0), 0);
  expect_value("big value", b, "user.big", 600, 3);
  rt_expect(blocks_of(b) > before, "block counted", blocks_of(b));
  rt_expect_eq("big small", setx(b, "user.big", "s", 1, 0), 0);
  expect_str("small value", b, "user.big", "s");
  if (in_inode) rt_expect_eq("block freed", blocks_of(b), before);
  fill(val, 600, 4);
  rt_expect_eq("big again", setx(b, "user.big", val, 600, 0), 0);

  /* Many names: the inode fills, the rest go to the block; then all go. */
  const char* m = "/mnt/x2";
  create(m);
  static char mname[16] = "user.many-00";
  for (int i = 0; i < 14; ++i) {
    mname[10] = (char)('0' + i / 10);
    mname[11] = (char)('0' + i % 10);
    fill(val, 40, i);
    rt_expect_eq(mname, setx(m, mname, val, 40, 0), 0);
  }
  for (int i = 0; i < 14; ++i) {
    mname[10] = (char)('0' + i / 10);
    mname[11] = (char)('0' + i % 10);
    expect_value(mname, m, mname, 40, i);
    rt_expect_eq(mname, listed(m, mname), 1);
  }
  rt_expect_eq("many list", listx(m, 0, 0), 14 * 13);
  for (int i = 0; i < 14; i += 2) {
    mname[10] = (char)('0' + i / 10);
    mname[11] = (char)('0' + i % 10);
    rt_expect_eq(mname, removex(m, mname), 0);
  }
  rt_expect_eq("half list", listx(m, 0, 0), 7 * 13);

  /* A file with a block, removed: its block goes back. */
  const char* g = "/mnt/x3";
  create(g);
  fill(val, 700, 9);
  rt_expect_eq("gone big", setx(g, "user.big", val, 700, 0), 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)g, 0, 0), 0);

  /* The attributes debugfs made, changed. */
  rt_expect_eq("recolor", setx("/mnt/hello.txt", "user.color", "green", 5, XATTR_REPLACE), 0);
  rt_expect_eq("big gone", removex("/mnt/dir/sub/deep.txt", "user.big"), 0);
  rt_expect_eq("big absent", getx("/mnt/dir/sub/deep.txt", "user.big", buf, sizeof buf), -ENODATA);
}

static void share_all(void) {
  static const char* files[] = {"/mnt/s1", "/mnt/s2", "/mnt/s3", "/mnt/s4"};
  static char q[200], r[200];
  for (int i = 0; i < 200; ++i) {
    q[i] = 'q';
    r[i] = 'r';
  }
  for (int i = 0; i < 4; ++i) {
    create(files[i]);
    rt_expect_eq(files[i], setx(files[i], "user.shared", q, 200, 0), 0);
    rt_expect_eq(files[i], setx(files[i], "user.tag", "t", 1, 0), 0);
  }
  rt_expect_eq("change one", setx("/mnt/s2", "user.shared", r, 200, XATTR_REPLACE), 0);
  rt_expect_eq("remove one", rt_sys3(SYS_unlink, (long)"/mnt/s4", 0, 0), 0);
  for (int i = 0; i < 3; ++i) {
    rt_expect_eq(files[i], getx(files[i], "user.shared", buf, sizeof buf), 200);
    rt_expect(same_bytes(buf, i == 1 ? r : q, 200), files[i], buf[0]);
    expect_str(files[i], files[i], "user.tag", "t");
  }
}

static void verify_all(void) {
  const char* a = "/mnt/x1";
  expect_str("v a", a, "user.a", "123456789");
  expect_str("v b", a, "user.b", "second");
  expect_str("v t", a, "trusted.t", "tt");
  rt_expect_eq("v empty", getx(a, "user.empty", buf, sizeof buf), 0);
  expect_value("v big", "/mnt/x4", "user.big", 600, 4);
  const char* m = "/mnt/x2";
  static char mname[16] = "user.many-00";
  for (int i = 0; i < 14; ++i) {
    mname[10] = (char)('0' + i / 10);
    mname[11] = (char)('0' + i % 10);
    if (i % 2) expect_value(mname, m, mname, 40, i);
    else rt_expect_eq(mname, getx(m, mname, buf, sizeof buf), -ENODATA);
  }
  expect_str("v color", "/mnt/hello.txt", "user.color", "green");
  expect_str("v note", "/mnt/hello.txt", "trusted.note", "tval");
  rt_expect_eq("v big gone", listx("/mnt/dir/sub/deep.txt", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], rt_streq(argv[3], "read") ? 1 : 0,
                      (long)(argc > 4 ? argv[4] : ""), 0);
  if (r < 0) {
    rt_puts("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  if (rt_streq(argv[3], "read")) read_made();
  else if (rt_streq(argv[3], "write")) write_all();
  else if (rt_streq(argv[3], "verify")) verify_all();
  else if (rt_streq(argv[3], "share")) share_all();
  else if (rt_streq(argv[3], "nouser")) {
    rt_expect_eq("nouser get", getx("/mnt/hello.txt", "user.color", buf, sizeof buf), -EOPNOTSUPP);
    rt_expect_eq("nouser list", listed("/mnt/hello.txt", "user.color"), 0);
    rt_expect_eq("nouser trusted", listed("/mnt/hello.txt", "trusted.note"), 1);
  }
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
