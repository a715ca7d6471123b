/* SEEK_DATA and SEEK_HOLE on an ext4 (or ext2/ext3) volume mounted
 * read-write from the disk of major 8 and the given minor:
 *   ext4_seek MINOR FSTYPE extents|blockmap [OPTIONS]
 * Files with holes before, between and after data, data at the start and
 * in a partial last block, a file that is all hole, an empty one, one
 * without holes and a sparse one with data far out (beyond 4 GiB where
 * the file maps by extents); on extent-mapped volumes also a file with
 * preallocated space of which one page was written. One table of seeks
 * runs three times: right after the writes (blocks still delayed under
 * delayed allocation), after fsync (blocks on disk) and after a fresh
 * mount (no page cached). Each failed check prints a FAIL line; the exit
 * status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_LARGEFILE 0x2000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define ENXIO 6
#define EINVAL 22
#define FALLOC_FL_KEEP_SIZE 1
#define PAGE 4096u

enum { HOLES, ENDS, ALLHOLE, EMPTY, FULL, FAR, PREALLOC, NFILES };
static const char* const paths[NFILES] = {"/mnt/s-holes", "/mnt/s-ends", "/mnt/s-allhole", "/mnt/s-empty",
                                          "/mnt/s-full", "/mnt/s-far", "/mnt/s-prealloc"};
static long fds[NFILES];
static unsigned long long bs, far;
static int ext;
static unsigned char buf[PAGE];

static long pwrite_at(long fd, unsigned long long off, unsigned len) {
  memset(buf, 0x5a, sizeof buf);
  return rt_syscall(SYS_pwrite64, fd, (long)buf, len, 0, (long)(unsigned)off, (long)(unsigned)(off >> 32));
}

static long truncate_to(long fd, unsigned long long size) {
  return rt_syscall(SYS_ftruncate64, fd, 0, (long)(unsigned)size, (long)(unsigned)(size >> 32), 0, 0);
}

/* The new position, or the negated error. */
static long long seek(long fd, unsigned long long off, int whence) {
  long long result = -1;
  long r = rt_syscall(SYS_llseek, fd, (long)(unsigned)(off >> 32), (long)(unsigned)off, (long)&result, whence, 0);
  return r < 0 ? r : result;
}

static void open_all(int create) {
  for (int i = 0; i < NFILES; ++i) {
    if (i == PREALLOC && !ext) continue;
    fds[i] = rt_sys3(SYS_open, (long)paths[i], O_RDWR | O_LARGEFILE | (create ? O_CREAT | O_TRUNC : 0), 0644);
    rt_expect(fds[i] >= 0, paths[i], fds[i]);
  }
}

static void close_all(void) {
  for (int i = 0; i < NFILES; ++i)
    if (i != PREALLOC || ext) rt_sys3(SYS_close, fds[i], 0, 0);
}

static void write_files(void) {
  /* holes: data in block 2 only, 5 blocks long. */
  rt_expect_eq("write holes", pwrite_at(fds[HOLES], 2 * bs, (unsigned)bs), (long)bs);
  rt_expect_eq("size holes", truncate_to(fds[HOLES], 5 * bs), 0);
  /* ends: block 0, then 100 bytes inside block 7, which ends the file. */
  rt_expect_eq("write ends 0", pwrite_at(fds[ENDS], 0, (unsigned)bs), (long)bs);
  rt_expect_eq("write ends 7", pwrite_at(fds[ENDS], 7 * bs + 50, 100), 100);
  rt_expect_eq("size allhole", truncate_to(fds[ALLHOLE], 10 * bs), 0);
  for (unsigned off = 0; off < 3 * bs; off += (unsigned)bs)
    rt_expect_eq("write full", pwrite_at(fds[FULL], off, (unsigned)bs), (long)bs);
  rt_expect_eq("write far", pwrite_at(fds[FAR], far, (unsigned)bs), (long)bs);
  if (ext) {
    /* 64 preallocated pages, page 16 written through the cache. The
     * allocator may place the space in pieces (its goal follows the
     * writer's process ID); a short piece beside the written page would
     * be written as zeros with it and count as data. Zeroing is turned
     * off, so that the data is the written page wherever the pieces lie. */
    rt_expect_eq("zeroout off", rt_write_text("/sys/fs/ext4/e4d/extent_max_zeroout_kb", "0\n"), 2);
    rt_expect_eq("fallocate", rt_syscall(SYS_fallocate, fds[PREALLOC], 0, 0, 0, 64 * PAGE, 0), 0);
    rt_expect_eq("write prealloc", pwrite_at(fds[PREALLOC], 16 * PAGE, PAGE), PAGE);
  }
}

/* Offsets and results: blocks of the volume plus bytes (or pages where
 * the file's unit is the page), a result of SIZE is the file's size. */
#define SIZE (-1)
#define NONE (-2) /* an error instead of a position */
static const struct {
  int file, whence;
  unsigned long long unit_mul, plus; /* offset = unit_mul * unit + plus */
  long long want_mul, want_plus;     /* want = want_mul * unit + want_plus */
  int err;
} cases[] = {
    /* Before, inside and after the one data block. */
    {HOLES, SEEK_DATA, 0, 0, 2, 0, 0},
    {HOLES, SEEK_DATA, 1, 7, 2, 0, 0},
    {HOLES, SEEK_DATA, 2, 10, 2, 10, 0},
    {HOLES, SEEK_DATA, 3, 0, NONE, 0, ENXIO},
    {HOLES, SEEK_HOLE, 0, 0, 0, 0, 0},
    {HOLES, SEEK_HOLE, 2, 0, 3, 0, 0},
    {HOLES, SEEK_HOLE, 2, 99, 3, 0, 0},
    {HOLES, SEEK_HOLE, 4, 1, 4, 1, 0},
    {HOLES, SEEK_DATA, 5, 0, NONE, 0, ENXIO},
    {HOLES, SEEK_HOLE, 5, 0, NONE, 0, ENXIO},
    {HOLES, SEEK_DATA, 100, 0, NONE, 0, ENXIO},
    /* Data at the start and in the partial last block. */
    {ENDS, SEEK_DATA, 0, 0, 0, 0, 0},
    {ENDS, SEEK_HOLE, 0, 0, 1, 0, 0},
    {ENDS, SEEK_DATA, 1, 0, 7, 0, 0},
    {ENDS, SEEK_DATA, 7, 149, 7, 149, 0},
    {ENDS, SEEK_HOLE, 7, 0, SIZE, 0, 0},
    {ENDS, SEEK_HOLE, 6, 5, 6, 5, 0},
    {ENDS, SEEK_DATA, 7, 150, NONE, 0, ENXIO},
    /* Nothing but hole; nothing at all. */
    {ALLHOLE, SEEK_DATA, 0, 0, NONE, 0, ENXIO},
    {ALLHOLE, SEEK_HOLE, 0, 0, 0, 0, 0},
    {ALLHOLE, SEEK_HOLE, 9, 3, 9, 3, 0},
    {EMPTY, SEEK_DATA, 0, 0, NONE, 0, ENXIO},
    {EMPTY, SEEK_HOLE, 0, 0, NONE, 0, ENXIO},
    /* No hole before the end. */
    {FULL, SEEK_HOLE, 0, 0, SIZE, 0, 0},
    {FULL, SEEK_DATA, 1, 1, 1, 1, 0},
    /* A negative start. */
    {FULL, SEEK_DATA, 0, -1ull, NONE, 0, EINVAL},
};

/* The far file: one block of data at "far" bytes, which ends the file.
 * Offsets and results are far_mul * far + bs_mul * bs + plus. */
static void far_cases(void) {
  static const struct {
    int whence;
    long long far_mul, bs_mul, plus;
    long long want_far, want_bs, want_plus;
    int err;
  } fc[] = {{SEEK_DATA, 0, 0, 0, 1, 0, 0, 0},   {SEEK_DATA, 1, -1, -1, 1, 0, 0, 0}, {SEEK_DATA, 1, 0, 1, 1, 0, 1, 0},
            {SEEK_HOLE, 0, 0, 0, 0, 0, 0, 0},   {SEEK_HOLE, 1, 0, 0, 1, 1, 0, 0},   {SEEK_HOLE, 1, -2, 0, 1, -2, 0, 0},
            {SEEK_DATA, 1, 1, 0, 0, 0, 0, ENXIO}};
  for (unsigned i = 0; i < sizeof fc / sizeof fc[0]; ++i) {
    long long off = fc[i].far_mul * (long long)far + fc[i].bs_mul * (long long)bs + fc[i].plus;
    long long want = fc[i].err ? -fc[i].err : fc[i].want_far * (long long)far + fc[i].want_bs * (long long)bs + fc[i].want_plus;
    long long got = seek(fds[FAR], (unsigned long long)off, fc[i].whence);
    rt_expect(got == want, "far case", (long long)i * 100000000000ll + got);
  }
}

/* Preallocated pages: data only where the written page is. */
static void prealloc_cases(void) {
  long fd = fds[PREALLOC];
  static const struct {
    int whence;
    unsigned off;
    long long want;
  } pc[] = {{SEEK_DATA, 0, 16 * PAGE},         {SEEK_DATA, 16 * PAGE + 9, 16 * PAGE + 9},
            {SEEK_HOLE, 0, 0},                  {SEEK_HOLE, 16 * PAGE, 17 * PAGE},
            {SEEK_HOLE, 40 * PAGE, 40 * PAGE},  {SEEK_DATA, 17 * PAGE, -ENXIO}};
  for (unsigned i = 0; i < sizeof pc / sizeof pc[0]; ++i) {
    long long got = seek(fd, pc[i].off, pc[i].whence);
    rt_expect(got == pc[i].want, "prealloc case", (long long)i * 1000000 + got);
  }
}

static void run_table(const char* phase) {
  rt_puts(phase);
  rt_nl();
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    long fd = fds[cases[i].file];
    long long size = seek(fd, 0, 2);
    unsigned long long off = cases[i].unit_mul * bs + cases[i].plus;
    long long want = cases[i].want_mul == NONE   ? -cases[i].err
                     : cases[i].want_mul == SIZE ? size
                                                 : cases[i].want_mul * (long long)bs + cases[i].want_plus;
    /* Park the position somewhere known: a failed seek leaves it. */
    seek(fd, 3, SEEK_SET);
    long long got = seek(fd, off, cases[i].whence);
    rt_expect(got == want, "seek case", (long long)i * 1000000 + got);
    long long pos = seek(fd, 0, SEEK_CUR);
    rt_expect(pos == (got < 0 ? 3 : got), "position after case", (long long)i * 1000000 + pos);
  }
  far_cases();
  if (ext) prealloc_cases();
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
  ext = rt_streq(argv[3], "extents");
  if (ext) rt_expect_eq("sysfs", rt_mount_sysfs(), 0);
  /* stat64: the block size follows 22 words. */
  unsigned st[32];
  rt_expect_eq("stat", rt_sys3(SYS_stat64, (long)"/mnt", (long)st, 0), 0);
  bs = st[22];
  /* Beyond 4 GiB by extents; by block map a walk of tens of thousands of
   * blocks through the indirect map. */
  far = ext ? (5ull << 30) : 40ull << 20;
  open_all(1);
  write_files();
  run_table("delayed");
  for (int i = 0; i < NFILES; ++i)
    if (i != PREALLOC || ext) rt_expect_eq("fsync", rt_sys3(SYS_fsync, fds[i], 0, 0), 0);
  run_table("synced");
  close_all();
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (!mount_(argv[2], options)) return rt_failures;
  open_all(0);
  run_table("remounted");
  close_all();
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
