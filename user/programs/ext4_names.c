/* Many names in one directory of an ext4 (or ext2) volume mounted
 * read-write from the disk of major 8 and the given minor:
 *   ext4_names MINOR FSTYPE COUNT [fill|empty|both]
 * fill: makes /names with COUNT hard links to one file (names of varied
 * lengths), checks that lookups find every one and that readdir lists
 * each exactly once, renames some; empty (after a fresh mount): checks
 * them again and removes them all, then the directory. both: the two.
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define O_DIRECTORY 0x10000
#define S_IFBLK 0060000

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

enum { MAX_NAMES = 40000 };

static unsigned char seen[MAX_NAMES];
static unsigned char io[8192];

static long sys3(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }

static unsigned parse(const char* p) {
  unsigned v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (unsigned)(*p - '0');
  return v;
}

static char* put_num(char* p, unsigned v) {
  char digits[12];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10);
  while ((v /= 10));
  while (n) *p++ = digits[--n];
  return p;
}

/* "/mnt/names/<prefix><i>-" and a tail of 0..40 letters that varies with
 * i, so that leaves hold names of many sizes. */
static void name_of(char* out, const char* prefix, unsigned i) {
  char* p = out;
  const char* dir = "/mnt/names/";
  while (*dir) *p++ = *dir++;
  while (*prefix) *p++ = *prefix++;
  p = put_num(p, i);
  *p++ = '-';
  for (unsigned k = 0; k < (i * 7) % 41; ++k) *p++ = (char)('a' + (i + k) % 26);
  *p = 0;
}

/* Which name a directory entry is, or -1 for none of ours. */
static long index_of(const char* name) {
  if (name[0] != 'n' && name[0] != 'r') return -1;
  if (name[1] != '-' || name[2] < '0' || name[2] > '9') return -1;
  unsigned i = parse(name + 2);
  char want[128];
  name_of(want, name[0] == 'n' ? "n-" : "r-", i);
  if (i >= MAX_NAMES || !rt_streq(want + 11, name)) return -1;
  return i;
}

static unsigned target_ino;

/* Renamed names (every 997th) carry "r-" instead of "n-". */
static const char* prefix_of(unsigned i) { return i % 997 == 5 ? "r-" : "n-"; }

/* Every name is there once, as a link to the target, and nothing else. */
static void check_all(unsigned count) {
  char path[128];
  struct stat64 st;
  for (unsigned i = 0; i < count; ++i) {
    name_of(path, prefix_of(i), i);
    long r = sys3(SYS_lstat64, (long)path, (long)&st, 0);
    if (r) {
      rt_expect(0, path, r);
      if (rt_failures > 20) return;
      continue;
    }
    rt_expect(st.st_ino_lo == target_ino, "inode of a name", (long)i);
  }
  memset(seen, 0, sizeof seen);
  long fd = sys3(SYS_open, (long)"/mnt/names", O_RDONLY | O_DIRECTORY, 0);
  rt_expect(fd >= 0, "open /mnt/names", fd);
  unsigned listed = 0, others = 0;
  for (;;) {
    long n = sys3(SYS_getdents64, fd, (long)io, sizeof io);
    rt_expect(n >= 0, "getdents64", n);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)(io[off + 16] | io[off + 17] << 8);
      const char* name = (const char*)io + off + 19;
      off += reclen;
      long i = index_of(name);
      if (i < 0 || (unsigned)i >= count || name[0] != prefix_of((unsigned)i)[0]) {
        others++;
        continue;
      }
      rt_expect(!seen[i], "listed twice", i);
      seen[i] = 1;
      listed++;
    }
  }
  sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("names listed", listed, count);
  rt_expect_eq("other entries listed", others, 3); /* ".", ".." and "target" */
}

static void fill(unsigned count) {
  rt_expect_eq("mkdir", sys3(SYS_mkdir, (long)"/mnt/names", 0755, 0), 0);
  long fd = sys3(SYS_open, (long)"/mnt/names/target", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create target", fd);
  sys3(SYS_close, fd, 0, 0);
  char path[128];
  for (unsigned i = 0; i < count; ++i) {
    name_of(path, "n-", i);
    long r = sys3(SYS_link, (long)"/mnt/names/target", (long)path, 0);
    if (r) {
      rt_expect(0, path, r);
      return;
    }
  }
  rt_expect_eq("link of an existing name", sys3(SYS_link, (long)"/mnt/names/target", (long)path, 0), -17);
  char to[128];
  for (unsigned i = 5; i < count; i += 997) {
    name_of(path, "n-", i);
    name_of(to, "r-", i);
    rt_expect_eq("rename", sys3(SYS_rename, (long)path, (long)to, 0), 0);
  }
}

static void empty(unsigned count) {
  char path[128];
  for (unsigned i = 0; i < count; ++i) {
    name_of(path, prefix_of(i), i);
    long r = sys3(SYS_unlink, (long)path, 0, 0);
    if (r) {
      rt_expect(0, path, r);
      if (rt_failures > 20) return;
    }
  }
  struct stat64 st;
  rt_expect_eq("stat target", sys3(SYS_lstat64, (long)"/mnt/names/target", (long)&st, 0), 0);
  rt_expect_eq("links left", st.st_nlink, 1);
  rt_expect_eq("rmdir of a non-empty directory", sys3(SYS_rmdir, (long)"/mnt/names", 0, 0), -93);
  rt_expect_eq("unlink target", sys3(SYS_unlink, (long)"/mnt/names/target", 0, 0), 0);
  rt_expect_eq("rmdir", sys3(SYS_rmdir, (long)"/mnt/names", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned count = parse(argv[3]);
  if (count > MAX_NAMES) return 100;
  const char* mode = argc > 4 ? argv[4] : "both";
  rt_expect_eq("mknod", sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | parse(argv[1]))), 0);
  sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], 0, (long)"", 0);
  if (r < 0) {
    rt_puts("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  if (!rt_streq(mode, "empty")) fill(count);
  struct stat64 st;
  rt_expect_eq("stat target", sys3(SYS_lstat64, (long)"/mnt/names/target", (long)&st, 0), 0);
  target_ino = st.st_ino_lo;
  rt_expect_eq("links", st.st_nlink, count + 1);
  check_all(count);
  if (!rt_streq(mode, "fill")) empty(count);
  rt_expect_eq("umount", sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
