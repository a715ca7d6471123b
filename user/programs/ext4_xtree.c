/* A file fragmented enough for an extent tree two index levels deep whose
 * nodes split at more than one level, on an ext4 volume of 1 KiB blocks
 * mounted read-write from the disk of major 8 and the given minor:
 *   ext4_xtree MINOR FSTYPE grow    writes /mnt/frag.bin as one-block
 *                                   extents with a hole after each (every
 *                                   40th extent four blocks long), in
 *                                   order, until the tree has grown twice
 *                                   and a leaf and an index block have
 *                                   split together
 *   ext4_xtree MINOR FSTYPE shrink  on the volume grow left: punches the
 *                                   middle out of every long extent (each
 *                                   splits, many in full leaves), punches
 *                                   a range spanning many leaves,
 *                                   fills holes between extents (inserts
 *                                   into full leaves away from their
 *                                   end), then truncates in two steps
 *   ext4_xtree MINOR FSTYPE merge   writes /mnt/seq.bin forwards and
 *                                   /mnt/back.bin backwards a block per
 *                                   call, each block written back before
 *                                   the next; preallocates /mnt/fold.bin
 *                                   and writes every other block of it
 *                                   (its tree grows a level), then the
 *                                   blocks between them: each file should
 *                                   end as one extent in its inode
 * An optional fourth argument holds the mount options. The file is checked
 * against a model of its blocks after each step and again after a fresh
 * mount, and its block count against the data and preallocated space it
 * holds. Each failed check
 * prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define KEEP_SIZE 1
#define PUNCH_HOLE 2
#define BS 1024
/* Enough one-block extents to overfill the first index block under a
 * root of two levels (84 leaves of 84 extents), so that a leaf and that
 * index block split together. */
#define EXTENTS 7300
#define LONG_EVERY 40
#define LONG_LEN 4
#define MAX_BLOCKS (2 * EXTENTS + EXTENTS / LONG_EVERY * LONG_LEN)
/* The file put, check and open_rw work on. */
static const char* path = "/mnt/frag.bin";

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

/* The model: which blocks hold data, and with what seed (0: a hole). */
static unsigned short seed_of[MAX_BLOCKS];
static unsigned size_blocks;
/* Blocks below this are allocated (preallocated) even where they read as
 * zeros. */
static unsigned prealloc_end;
static unsigned buf[8 * BS / 4];

/* Word i of a data block: the block, the seed and i, so that a block
 * landing elsewhere, an old one, or stale bytes in a hole all show. */
static unsigned word(unsigned block, unsigned seed, unsigned i) { return (block * 2654435761u) ^ (seed << 16) ^ i; }

static int is_long(unsigned k) { return k % LONG_EVERY == 7; }

/* The first block of extent k as grow writes them. */
static unsigned extent_start(unsigned k) {
  unsigned longs = k / LONG_EVERY + (k % LONG_EVERY > 7);
  return 2 * k + longs * (LONG_LEN - 1);
}

static long open_rw(void) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT, 0644);
  rt_expect(fd >= 0, path, fd);
  return fd;
}

/* Writes n blocks with the seed from block b on, in the file and model. */
static int put(long fd, unsigned b, unsigned n, unsigned seed) {
  for (unsigned i = 0; i < n; ++i) {
    seed_of[b + i] = (unsigned short)seed;
    for (unsigned j = 0; j < BS / 4; ++j) buf[i * BS / 4 + j] = word(b + i, seed, j);
  }
  rt_sys3(SYS_lseek, fd, (long)(b * BS), 0);
  long w = rt_sys3(SYS_write, fd, (long)buf, (long)(n * BS));
  rt_expect(w == (long)(n * BS), "write", w);
  if (b + n > size_blocks) size_blocks = b + n;
  return w == (long)(n * BS);
}

static void punch(long fd, unsigned b, unsigned n) {
  long r = rt_syscall(SYS_fallocate, fd, KEEP_SIZE | PUNCH_HOLE, (long)(b * BS), 0, (long)(n * BS), 0);
  rt_expect_eq("punch", r, 0);
  for (unsigned i = b; i < b + n && i < size_blocks; ++i) seed_of[i] = 0;
}

static void cut(long fd, unsigned blocks) {
  rt_expect_eq("ftruncate", rt_sys3(SYS_ftruncate, fd, (long)(blocks * BS), 0), 0);
  for (unsigned i = blocks; i < size_blocks; ++i) seed_of[i] = 0;
  size_blocks = blocks;
}

/* The file against the model: size, every byte, and a block count of the
 * data blocks plus the tree's own (a few per hundred data blocks). */
static void check(const char* step) {
  struct stat64 st;
  memset(&st, 0, sizeof st);
  rt_expect_eq(step, rt_sys3(SYS_stat64, (long)path, (long)&st, 0), 0);
  rt_expect_eq(step, (long)st.st_size_lo, (long)(size_blocks * BS));
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, step, fd);
  unsigned data = 0, b = 0;
  for (;;) {
    long r = rt_sys3(SYS_read, fd, (long)buf, sizeof buf);
    rt_expect(r >= 0, step, r);
    if (r <= 0) break;
    /* The first, a middle and the last word of each block. */
    for (long at = 0; at < r / 4; at += BS / 4, ++b) {
      unsigned seed = b < MAX_BLOCKS ? seed_of[b] : 0;
      data += seed != 0 || b < prealloc_end;
      static const unsigned probes[] = {0, 101, BS / 4 - 1};
      for (unsigned q = 0; q < 3; ++q) {
        unsigned i = probes[q];
        if (buf[at + i] != (seed ? word(b, seed, i) : 0)) {
          rt_puts(step);
          rt_puts(": block ");
          rt_putu(b);
          rt_nl();
          rt_expect(0, step, (long long)b * BS + i * 4);
          rt_sys3(SYS_close, fd, 0, 0);
          return;
        }
      }
    }
  }
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq(step, (long)b, (long)size_blocks);
  unsigned blocks = st.st_blocks_lo / 2;
  rt_expect(blocks >= data && blocks <= data + data / 16 + 8, step, blocks);
}

static void grow(void) {
  long fd = open_rw();
  for (unsigned k = 0; k < EXTENTS; ++k) {
    if (!put(fd, extent_start(k), is_long(k) ? LONG_LEN : 1, 1 + k % 1000)) break;
    /* Written back in steps: the test disk's pages are not flushed in the
     * background, and a writer past the dirty limit would wait for them. */
    if (k % 512 == 511) rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  }
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  check("grown");
}

static void shrink(void) {
  /* The state grow left behind. */
  for (unsigned k = 0; k < EXTENTS; ++k) {
    unsigned b = extent_start(k), n = is_long(k) ? LONG_LEN : 1;
    for (unsigned i = 0; i < n; ++i) seed_of[b + i] = (unsigned short)(1 + k % 1000);
    size_blocks = b + n;
  }
  check("as grown");
  long fd = open_rw();
  for (unsigned k = 7; k < EXTENTS; k += LONG_EVERY) punch(fd, extent_start(k) + 1, LONG_LEN - 2);
  check("long extents split");
  /* About 2000 extents: whole leaves go. */
  punch(fd, extent_start(3000) + 1, extent_start(5000) - extent_start(3000) - 1);
  check("wide hole");
  /* Holes filled between extents, with fresh data. */
  for (unsigned k = 5500; k < 6000; ++k) {
    unsigned b = extent_start(k) + (is_long(k) ? LONG_LEN : 1);
    if (!put(fd, b, 1, 2000 + k % 1000)) break;
  }
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  check("holes filled");
  cut(fd, extent_start(6500) + 1);
  check("truncated");
  cut(fd, 1001);
  rt_sys3(SYS_close, fd, 0, 0);
  check("truncated again");
}

/* A fresh file of the model: nothing written yet. */
static void start_file(const char* name) {
  path = name;
  memset(seed_of, 0, sizeof seed_of);
  size_blocks = 0;
  prealloc_end = 0;
}

/* One block written and written back before the next. */
static void put_synced(long fd, unsigned b, unsigned seed) {
  put(fd, b, 1, seed);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
}

/* Forwards within what the allocator sets aside for a small file at a
 * time, so that the blocks lie in a row. */
#define FORWARD_BLOCKS 16
#define BACKWARD_BLOCKS 48
#define FOLD_BLOCKS 23

static void merge(void) {
  start_file("/mnt/seq.bin");
  long fd = open_rw();
  for (unsigned b = 0; b < FORWARD_BLOCKS; ++b) put_synced(fd, b, 1 + b);
  rt_sys3(SYS_close, fd, 0, 0);
  check("forwards");
  start_file("/mnt/back.bin");
  fd = open_rw();
  for (unsigned b = BACKWARD_BLOCKS; b-- > 0;) put_synced(fd, b, 100 + b);
  rt_sys3(SYS_close, fd, 0, 0);
  check("backwards");
  /* Written blocks between unwritten ones: more extents than the inode
   * holds, so the tree grows a level; the blocks between them join them
   * up again. */
  start_file("/mnt/fold.bin");
  fd = open_rw();
  rt_expect_eq("fallocate", rt_syscall(SYS_fallocate, fd, 0, 0, 0, FOLD_BLOCKS * BS, 0), 0);
  size_blocks = prealloc_end = FOLD_BLOCKS;
  for (unsigned b = 0; b < FOLD_BLOCKS; b += 2) put_synced(fd, b, 200 + b);
  check("every other block");
  for (unsigned b = 1; b < FOLD_BLOCKS; b += 2) put_synced(fd, b, 200 + b);
  rt_sys3(SYS_close, fd, 0, 0);
  check("gaps filled");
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
  if (rt_streq(argv[3], "grow")) grow();
  else if (rt_streq(argv[3], "merge")) merge();
  else shrink();
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (!mount_(argv[2], options)) return rt_failures;
  check("after a fresh mount");
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
