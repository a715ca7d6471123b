/* Small files kept inside their inodes, and deep extent trees, on an ext4
 * volume mounted read-write from the disk of major 8 and the given minor:
 *   ext4_inline MINOR FSTYPE inline  reads the inline files mke2fs made,
 *                                    then writes inside them (they stay
 *                                    inline while the data fit), grows
 *                                    them past the inode, truncates one
 *                                    (it stays inline), fallocates one,
 *                                    creates new ones (inline while their
 *                                    first write fits),
 *                                    writes one through a shared mapping
 *                                    and removes one; lists and looks up
 *                                    names in a directory kept inside its
 *                                    inode, adds, removes and renames
 *                                    names in it until it turns into a
 *                                    block, and moves and removes another;
 *                                    makes new directories (inline until
 *                                    they fill) and removes them
 *   ext4_inline MINOR FSTYPE deep    truncates a file whose extent tree
 *                                    is two levels deep, in steps, writes
 *                                    behind the cut, punches holes through
 *                                    another one and removes it
 * An optional fourth argument holds the mount options. Every file is
 * checked against a model of its bytes, again after a fresh mount. Each
 * failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_EXCL 0x400
#define O_DIRECTORY 0x10000
#define ENOENT 2
#define ENOTEMPTY 93
#define SMALL_FILE (16 * 1024)
#define DEEP_FILE (800 * 1024)
#define NFILES 16

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

/* The expected bytes of each file and its size. */
static struct {
  const char* path;
  unsigned size, cap;
  unsigned char* bytes;
} model[NFILES];
static int nmodels;
static unsigned char small_pool[NFILES][SMALL_FILE];
static unsigned char deep_pool[2][DEEP_FILE];
static int ndeep;
static unsigned char buf[8192];

static struct stat64 stat_of(const char* path) {
  struct stat64 st;
  memset(&st, 0, sizeof st);
  rt_expect_eq(path, rt_sys3(SYS_stat64, (long)path, (long)&st, 0), 0);
  return st;
}

/* A file as mke2fs's staging tree made it: byte i is 'a' + (7 i + s) % 26. */
static int letters(const char* path, unsigned n, unsigned s) {
  int m = nmodels++;
  model[m].path = path;
  model[m].size = n;
  model[m].cap = SMALL_FILE;
  model[m].bytes = small_pool[m];
  for (unsigned i = 0; i < n; ++i) model[m].bytes[i] = (unsigned char)('a' + (7 * i + s) % 26);
  return m;
}

/* A file of 400 data blocks of 1 KiB with a hole after each: byte j of
 * data block k is "0123456789abcdef"[(7 k + j) % 16]. */
static int deep(const char* path) {
  int m = nmodels++;
  model[m].path = path;
  model[m].size = 799 * 1024;
  model[m].cap = DEEP_FILE;
  model[m].bytes = deep_pool[ndeep++];
  memset(model[m].bytes, 0, DEEP_FILE);
  for (unsigned k = 0; k < 400; ++k)
    for (unsigned j = 0; j < 1024; ++j) model[m].bytes[2 * k * 1024 + j] = (unsigned char)"0123456789abcdef"[(7 * k + j) % 16];
  return m;
}

static void check(int m) {
  const char* path = model[m].path;
  rt_expect_eq(path, (long)stat_of(path).st_size_lo, (long)model[m].size);
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, path, fd);
  unsigned done = 0;
  for (;;) {
    long r = rt_sys3(SYS_read, fd, (long)buf, sizeof buf);
    rt_expect(r >= 0, path, r);
    if (r <= 0) break;
    for (long i = 0; i < r; ++i)
      if (done + i >= model[m].cap || buf[i] != model[m].bytes[done + i]) {
        rt_expect(0, path, done + i);
        rt_sys3(SYS_close, fd, 0, 0);
        return;
      }
    done += (unsigned)r;
  }
  rt_expect(done == model[m].size, path, done);
  rt_sys3(SYS_close, fd, 0, 0);
}

static long open_rw(int m) {
  long fd = rt_sys3(SYS_open, (long)model[m].path, O_RDWR, 0);
  rt_expect(fd >= 0, model[m].path, fd);
  return fd;
}

/* Writes bytes made from seed at off, in the file and in its model. */
static void put(int m, unsigned off, unsigned len, unsigned seed) {
  long fd = open_rw(m);
  rt_sys3(SYS_lseek, fd, (long)off, 0);
  for (unsigned i = 0; i < len; ++i) buf[i] = model[m].bytes[off + i] = (unsigned char)('A' + (i + seed) % 26);
  rt_expect_eq(model[m].path, rt_sys3(SYS_write, fd, (long)buf, len), (long)len);
  if (off + len > model[m].size) model[m].size = off + len;
  rt_sys3(SYS_close, fd, 0, 0);
}

static void cut(int m, unsigned size) {
  long fd = open_rw(m);
  rt_expect_eq("ftruncate", rt_sys3(SYS_ftruncate, fd, (long)size, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  if (size < model[m].size) memset(model[m].bytes + size, 0, model[m].size - size);
  model[m].size = size;
}

static long blocks_of(int m) { return (long)stat_of(model[m].path).st_blocks_lo; }

static void inline_files(void) {
  static const struct {
    const char* path;
    unsigned size, seed;
  } files[] = {{"/mnt/small.txt", 13, 1}, {"/mnt/mid.txt", 110, 2}, {"/mnt/grow.txt", 100, 3}, {"/mnt/cut.txt", 128, 4},
               {"/mnt/fa.txt", 40, 5},    {"/mnt/mm.txt", 90, 6},   {"/mnt/gone.txt", 70, 7}};
  for (unsigned i = 0; i < sizeof files / sizeof files[0]; ++i) {
    int m = letters(files[i].path, files[i].size, files[i].seed);
    check(m);
    rt_expect_eq("inline files take no block", blocks_of(m), 0);
  }
  /* Writes that fit stay in the inode: over the block map and the
   * attribute, and growing from the block map into the attribute. */
  put(1, 50, 30, 1);
  put(0, 13, 87, 5);
  rt_expect_eq("written file stays inline", blocks_of(1) + blocks_of(0), 0);
  check(0);
  /* Grown far past the inode: into a block. */
  put(2, 100, 3000, 2);
  put(2, 5000, 10, 3);
  rt_expect(blocks_of(2) > 0, "grown file has blocks", blocks_of(2));
  /* Cut inside the attribute, then inside the block map: still inline;
   * grown again to the inode's limit (128 bytes), then one byte past it. */
  cut(3, 80);
  check(3);
  cut(3, 30);
  rt_expect_eq("cut file stays inline", blocks_of(3), 0);
  put(3, 100, 28, 6);
  rt_expect_eq("file at the limit stays inline", blocks_of(3), 0);
  check(3);
  put(3, 128, 1, 7);
  rt_expect(blocks_of(3) > 0, "file past the limit has a block", blocks_of(3));
  /* Grown by truncation: into a block, zeros behind the old end. */
  cut(0, 2000);
  /* Preallocation moves the file into a block first. */
  long fd = open_rw(4);
  rt_expect_eq("fallocate", rt_syscall(SYS_fallocate, fd, 0, 0, 0, 8192, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  memset(model[4].bytes + 40, 0, 8192 - 40);
  model[4].size = 8192;
  /* A store through a shared mapping, written back. */
  fd = open_rw(5);
  long addr = rt_syscall(SYS_mips_mmap2, 0, 4096, 3, 1, fd, 0);
  rt_expect(addr > 0 && addr < 0x80000000l, "mmap", addr);
  if (addr > 0 && addr < 0x80000000l) {
    memcpy((char*)addr + 70, "MAPPED", 6);
    memcpy(model[5].bytes + 70, "MAPPED", 6);
    rt_expect_eq("msync", rt_sys3(SYS_msync, addr, 4096, 4), 0);
    rt_sys3(SYS_munmap, addr, 4096, 0);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/mnt/gone.txt", 0, 0), 0);
  nmodels--;
  for (int m = 0; m < nmodels; ++m) check(m);
}

/* New files start inside their inodes when their first write fits there
 * (up to 128 bytes in these 256-byte inodes) and nothing was given to them
 * before; any other first write, or preallocation, puts them in blocks. */
static void new_inline_files(void) {
  static const struct {
    const char* path;
    unsigned first, more; /* the first write, then an append (0: none) */
    int prealloc;         /* a block preallocated before the first write */
    int blocks;           /* whether the file ends with blocks */
  } files[] = {{"/mnt/new-1", 1, 0, 0, 0},     {"/mnt/new-128", 128, 0, 0, 0}, {"/mnt/new-129", 129, 0, 0, 1},
               {"/mnt/new-70", 70, 30, 0, 0},  {"/mnt/new-grow", 60, 3000, 0, 1}, {"/mnt/new-fa", 10, 0, 1, 1}};
  for (unsigned i = 0; i < sizeof files / sizeof files[0]; ++i) {
    int m = nmodels++;
    model[m].path = files[i].path;
    model[m].size = 0;
    model[m].cap = SMALL_FILE;
    model[m].bytes = small_pool[m];
    memset(model[m].bytes, 0, SMALL_FILE);
    long fd = rt_sys3(SYS_open, (long)files[i].path, O_CREAT | O_EXCL | O_RDWR, 0644);
    rt_expect(fd >= 0, files[i].path, fd);
    if (files[i].prealloc) rt_expect_eq("fallocate new", rt_syscall(SYS_fallocate, fd, 1, 0, 0, 4096, 0), 0);
    rt_sys3(SYS_close, fd, 0, 0);
    put(m, 0, files[i].first, i);
    if (files[i].more) put(m, files[i].first, files[i].more, i + 1);
    check(m);
    rt_expect_eq(files[i].path, blocks_of(m) > 0, files[i].blocks);
  }
}

/* The names /mnt/sub should hold besides "." and "..". */
#define MAX_NAMES 48
static char names[MAX_NAMES][8];
static int nnames;

static void name_add(const char* name) {
  if (nnames < MAX_NAMES) memcpy(names[nnames++], name, strlen(name) + 1);
}

static void name_del(const char* name) {
  for (int i = 0; i < nnames; ++i)
    if (rt_streq(names[i], name)) {
      memcpy(names[i], names[--nnames], sizeof names[i]);
      return;
    }
  rt_expect(0, name, 0);
}

/* Lists /mnt/sub through a small buffer (a listing takes several calls,
 * each resuming where the last stopped) and compares it with the model:
 * ".." is the root, and every name comes exactly once. */
static void list_check(const char* what) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/sub", O_RDONLY | O_DIRECTORY, 0);
  rt_expect(fd >= 0, what, fd);
  static char io[64];
  unsigned seen[MAX_NAMES] = {0};
  unsigned dots = 0, others = 0;
  unsigned root = stat_of("/mnt").st_ino_lo;
  for (;;) {
    long n = rt_sys3(SYS_getdents64, fd, (long)io, sizeof io);
    rt_expect(n >= 0, what, n);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      unsigned ino = *(unsigned*)(io + at);
      unsigned short reclen = *(unsigned short*)(io + at + 16);
      const char* name = io + at + 19;
      int i = 0;
      while (i < nnames && !rt_streq(names[i], name)) ++i;
      if (rt_streq(name, ".")) dots += 1;
      else if (rt_streq(name, "..")) dots += ino == root ? 16 : 256;
      else if (i < nnames) seen[i]++;
      else others++;
      at += reclen;
    }
  }
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq(what, (long)dots, 17);
  rt_expect_eq(what, (long)others, 0);
  for (int i = 0; i < nnames; ++i) rt_expect_eq(names[i], (long)seen[i], 1);
}

static long sub_op(long nr, const char* a, const char* b) {
  static char pa[32], pb[32];
  memcpy(pa, "/mnt/sub/", 9);
  memcpy(pa + 9, a, strlen(a) + 1);
  if (b) {
    memcpy(pb, "/mnt/sub/", 9);
    memcpy(pb + 9, b, strlen(b) + 1);
  }
  if (nr == SYS_open) {
    long fd = rt_sys3(SYS_open, (long)pa, O_CREAT | O_EXCL | O_RDWR, 0644);
    if (fd >= 0) rt_sys3(SYS_close, fd, 0, 0);
    return fd < 0 ? fd : 0;
  }
  return rt_sys3(nr, (long)pa, b ? (long)pb : 0, 0);
}

static void create(const char* name) {
  rt_expect_eq(name, sub_op(SYS_open, name, 0), 0);
  name_add(name);
}

static void unlink_(const char* name) {
  rt_expect_eq(name, sub_op(SYS_unlink, name, 0), 0);
  name_del(name);
}

static void rename_(const char* from, const char* to) {
  rt_expect_eq(from, sub_op(SYS_rename, from, to), 0);
  name_del(from);
  for (int i = 0; i < nnames; ++i)
    if (rt_streq(names[i], to)) name_del(to);
  name_add(to);
}

/* The files mke2fs put into /mnt/sub hold "1\n" .. "4\n". */
static void check_digit(const char* name) {
  char path[] = "/mnt/sub/0";
  path[9] = name[0];
  long f = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(f >= 0, path, f);
  char got[4] = {0};
  rt_expect_eq(path, rt_sys3(SYS_read, f, (long)got, sizeof got), 2);
  rt_expect(got[0] == name[0] && got[1] == '\n', path, got[0]);
  rt_sys3(SYS_close, f, 0, 0);
}

/* The directory kept inside its inode as mke2fs made it: its names,
 * lookups through it, its files. */
static void inline_dir(void) {
  for (const char* d = "1234"; *d; ++d) {
    char name[2] = {*d, 0};
    name_add(name);
    check_digit(name);
  }
  list_check("inline directory");
  struct stat64 up = stat_of("/mnt/sub/.."), root = stat_of("/mnt");
  rt_expect_eq("..", (long)up.st_ino_lo, (long)root.st_ino_lo);
  struct stat64 st;
  rt_expect_eq("absent name", rt_sys3(SYS_stat64, (long)"/mnt/sub/5", (long)&st, 0), -ENOENT);
  rt_expect_eq("inline directory size", (long)stat_of("/mnt/sub").st_size_lo, 60);
}

/* Changes to the inline directories: names added into the block map, then
 * into the attribute that appears for them, removed, renamed, moved in
 * and out; a directory moved into another one and removed once empty;
 * more names until the directory turns into a block, and changes after. */
static void inline_dir_changes(void) {
  create("5");
  struct stat64 sub = stat_of("/mnt/sub");
  rt_expect(sub.st_size_lo > 60 && sub.st_size_lo < 256, "inline directory grew", sub.st_size_lo);
  rt_expect_eq("grown directory stays inline", (long)sub.st_blocks_lo, 0);
  list_check("name in the attribute");
  unlink_("2");
  create("ab");
  rename_("5", "five");
  rename_("ab", "five");
  unlink_("five");
  list_check("removed and renamed");
  /* Into and out of the root directory. */
  rt_expect_eq("rename out", rt_sys3(SYS_rename, (long)"/mnt/sub/1", (long)"/mnt/one", 0), 0);
  name_del("1");
  rt_expect_eq("rename in", rt_sys3(SYS_rename, (long)"/mnt/one", (long)"/mnt/sub/1", 0), 0);
  name_add("1");
  check_digit("1");
  /* The other inline directory: not empty, moved in here (its ".."
   * follows), emptied and removed. */
  rt_expect_eq("rmdir full", rt_sys3(SYS_rmdir, (long)"/mnt/sub2", 0, 0), -ENOTEMPTY);
  rt_expect_eq("move directory", rt_sys3(SYS_rename, (long)"/mnt/sub2", (long)"/mnt/sub/d2", 0), 0);
  name_add("d2");
  rt_expect_eq("moved ..", (long)stat_of("/mnt/sub/d2/..").st_ino_lo, (long)sub.st_ino_lo);
  rt_expect_eq("links with d2", (long)stat_of("/mnt/sub").st_nlink, 3);
  rt_expect_eq("unlink x", rt_sys3(SYS_unlink, (long)"/mnt/sub/d2/x", 0, 0), 0);
  rt_expect_eq("rmdir emptied", sub_op(SYS_rmdir, "d2", 0), 0);
  name_del("d2");
  rt_expect_eq("links without d2", (long)stat_of("/mnt/sub").st_nlink, 2);
  /* A new directory inside (itself inline). */
  rt_expect_eq("mkdir", rt_sys3(SYS_mkdir, (long)"/mnt/sub/new", 0755, 0), 0);
  name_add("new");
  list_check("directories");
  /* Names until the directory is a block, checked after each. */
  char name[] = "n00";
  int i;
  for (i = 0; i < 30 && stat_of("/mnt/sub").st_size_lo < 1024; ++i) {
    name[1] = (char)('0' + i / 10);
    name[2] = (char)('0' + i % 10);
    create(name);
    list_check(name);
  }
  sub = stat_of("/mnt/sub");
  rt_expect_eq("converted size", (long)sub.st_size_lo, 1024);
  rt_expect(sub.st_blocks_lo > 0, "converted blocks", sub.st_blocks_lo);
  rt_expect(i > 3, "names before the conversion", i);
  unlink_("n00");
  rename_("n01", "renamed");
  create("after");
  list_check("after conversion");
  rt_expect_eq("rmdir sub", rt_sys3(SYS_rmdir, (long)"/mnt/sub", 0, 0), -ENOTEMPTY);
}

/* Lists dir through a small buffer: 1 when it holds "." (itself), ".."
 * (parent) and exactly the names f00 .. f<n-1> whose live[] is set. */
static int fresh_listing(const char* dir, unsigned parent, const unsigned char* live, int n) {
  long fd = rt_sys3(SYS_open, (long)dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return 0;
  static char io[64];
  unsigned char seen[64] = {0};
  int dots = 0, ok = 1;
  unsigned self = stat_of(dir).st_ino_lo;
  for (long got; (got = rt_sys3(SYS_getdents64, fd, (long)io, sizeof io)) != 0;) {
    if (got < 0) {
      ok = 0;
      break;
    }
    for (long at = 0; at < got; at += *(unsigned short*)(io + at + 16)) {
      unsigned ino = *(unsigned*)(io + at);
      const char* name = io + at + 19;
      int i = name[0] == 'f' ? (name[1] - '0') * 10 + (name[2] - '0') : -1;
      if (rt_streq(name, ".")) dots += ino == self ? 1 : 100;
      else if (rt_streq(name, "..")) dots += ino == parent ? 10 : 100;
      else if (i >= 0 && i < n && live[i] && !name[3]) seen[i]++;
      else ok = 0;
    }
  }
  rt_sys3(SYS_close, fd, 0, 0);
  for (int i = 0; i < n; ++i) ok &= seen[i] == live[i];
  return ok && dots == 11;
}

static void fresh_name(char* path, const char* dir, int i) {
  unsigned l = strlen(dir);
  memcpy(path, dir, l);
  path[l] = '/';
  path[l + 1] = 'f';
  path[l + 2] = (char)('0' + i / 10);
  path[l + 3] = (char)('0' + i % 10);
  path[l + 4] = 0;
}

/* New directories start inside their inode: size 60, no block, two
 * links, only "." and ".."; names go in until the directory turns into a
 * block, every name listed once after each; emptied, it can be removed.
 * A second one keeps a file and a directory made inside it (checked
 * after the fresh mount and by e2fsck). */
static void new_inline_dirs(void) {
  unsigned root = stat_of("/mnt").st_ino_lo;
  unsigned char live[64] = {0};
  rt_expect_eq("mkdir fresh", rt_sys3(SYS_mkdir, (long)"/mnt/fresh", 0755, 0), 0);
  struct stat64 st = stat_of("/mnt/fresh");
  rt_expect_eq("new directory size", (long)st.st_size_lo, 60);
  rt_expect_eq("new directory blocks", (long)st.st_blocks_lo, 0);
  rt_expect_eq("new directory links", (long)st.st_nlink, 2);
  rt_expect(fresh_listing("/mnt/fresh", root, live, 0), "new directory listing", 0);
  static char path[32];
  int n = 0;
  for (; n < 60 && stat_of("/mnt/fresh").st_blocks_lo == 0; ++n) {
    fresh_name(path, "/mnt/fresh", n);
    long fd = rt_sys3(SYS_open, (long)path, O_CREAT | O_EXCL | O_RDWR, 0644);
    rt_expect(fd >= 0, path, fd);
    rt_sys3(SYS_close, fd, 0, 0);
    live[n] = 1;
    rt_expect(fresh_listing("/mnt/fresh", root, live, n + 1), path, n);
  }
  st = stat_of("/mnt/fresh");
  rt_expect_eq("fresh directory turned into a block", (long)st.st_size_lo, 1024);
  rt_expect(n > 4, "names kept inline", n);
  rt_expect_eq("rmdir not empty", rt_sys3(SYS_rmdir, (long)"/mnt/fresh", 0, 0), -ENOTEMPTY);
  for (int i = 0; i < n; ++i) {
    fresh_name(path, "/mnt/fresh", i);
    rt_expect_eq(path, rt_sys3(SYS_unlink, (long)path, 0, 0), 0);
    live[i] = 0;
  }
  rt_expect(fresh_listing("/mnt/fresh", root, live, n), "emptied listing", 0);
  rt_expect_eq("rmdir fresh", rt_sys3(SYS_rmdir, (long)"/mnt/fresh", 0, 0), 0);
  rt_expect_eq("fresh gone", rt_sys3(SYS_stat64, (long)"/mnt/fresh", (long)&st, 0), -ENOENT);
  /* Inline in inline: the parent gains a link, the child's ".." is it. */
  rt_expect_eq("mkdir kept", rt_sys3(SYS_mkdir, (long)"/mnt/kept", 0755, 0), 0);
  rt_expect_eq("mkdir inner", rt_sys3(SYS_mkdir, (long)"/mnt/kept/f00", 0755, 0), 0);
  long fd = rt_sys3(SYS_open, (long)"/mnt/kept/f01", O_CREAT | O_EXCL | O_RDWR, 0644);
  rt_expect(fd >= 0, "kept file", fd);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("kept links", (long)stat_of("/mnt/kept").st_nlink, 3);
  rt_expect_eq("kept stays inline", (long)stat_of("/mnt/kept").st_blocks_lo, 0);
  rt_expect_eq("mkdir inner 2", rt_sys3(SYS_mkdir, (long)"/mnt/kept/f02", 0755, 0), 0);
  rt_expect_eq("rmdir inner", rt_sys3(SYS_rmdir, (long)"/mnt/kept/f02", 0, 0), 0);
}

/* After a fresh mount: the directory made inline before it. */
static void new_inline_dirs_again(void) {
  static const unsigned char live[2] = {1, 1};
  unsigned kept = stat_of("/mnt/kept").st_ino_lo;
  rt_expect(fresh_listing("/mnt/kept", stat_of("/mnt").st_ino_lo, live, 2), "kept listing", 0);
  rt_expect(fresh_listing("/mnt/kept/f00", kept, live, 0), "inner listing", 0);
  rt_expect_eq("inner size", (long)stat_of("/mnt/kept/f00").st_size_lo, 60);
}

/* After a fresh mount: the same names, files and parent. */
static void inline_dir_again(void) {
  list_check("after remount");
  check_digit("1");
  check_digit("3");
  check_digit("4");
  rt_expect_eq("..", (long)stat_of("/mnt/sub/..").st_ino_lo, (long)stat_of("/mnt").st_ino_lo);
  struct stat64 st;
  rt_expect_eq("moved away", rt_sys3(SYS_stat64, (long)"/mnt/sub2", (long)&st, 0), -ENOENT);
}

static void deep_files(void) {
  int a = deep("/mnt/deep.bin");
  check(a);
  long before = blocks_of(a);
  /* Into the middle of the tree, then near its start: leaves and index
   * blocks go, and the tree shrinks until writes can grow it again. */
  cut(a, 500 * 1024 + 100);
  check(a);
  rt_expect(blocks_of(a) < before, "blocks freed", blocks_of(a));
  cut(a, 7 * 1024 + 10);
  check(a);
  put(a, 20 * 1024, 3000, 4);
  /* Holes through the second file's deep tree: across many leaves (some
   * emptied whole), inside one data block, and its end. */
  int b = deep("/mnt/deep2.bin");
  static const struct {
    unsigned off, len;
  } holes[] = {{100 * 1024, 300 * 1024}, {600 * 1024 + 100, 200}, {700 * 1024, 99 * 1024}};
  long fd = open_rw(b);
  for (unsigned i = 0; i < sizeof holes / sizeof holes[0]; ++i) {
    rt_expect_eq("punch", rt_syscall(SYS_fallocate, fd, 3, holes[i].off, 0, holes[i].len, 0), 0);
    memset(model[b].bytes + holes[i].off, 0, holes[i].len);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  check(b);
  /* 200 data blocks of 400 are left, and the tree's blocks. */
  rt_expect(blocks_of(b) / 2 >= 200 && blocks_of(b) / 2 <= 200 + 8, "punched blocks freed", blocks_of(b));
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/mnt/deep2.bin", 0, 0), 0);
  nmodels--;
  check(a);
}

static int mount_(const char* type, const char* options) {
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)type, 0, (long)options, 0);
  rt_expect_eq("mount", r, 0);
  return r == 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  const char* options = argc > 4 ? argv[4] : "";
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", 0060000 | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  if (!mount_(argv[2], options)) return rt_failures;
  int inl = rt_streq(argv[3], "inline");
  if (inl) {
    inline_files();
    new_inline_files();
    inline_dir();
    inline_dir_changes();
    new_inline_dirs();
  } else {
    deep_files();
  }
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (!mount_(argv[2], options)) return rt_failures;
  for (int m = 0; m < nmodels; ++m) check(m);
  if (inl) {
    inline_dir_again();
    new_inline_dirs_again();
  }
  struct stat64 st;
  const char* gone = inl ? "/mnt/gone.txt" : "/mnt/deep2.bin";
  rt_expect_eq("removed", rt_sys3(SYS_stat64, (long)gone, (long)&st, 0), -ENOENT);
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
