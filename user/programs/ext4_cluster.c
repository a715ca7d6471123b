/* Files on a bigalloc volume (space handed out in clusters of several
 * blocks), mounted read-write from the disk of major 8 and the given minor:
 *   ext4_cluster MINOR write [OPTIONS]   writes blocks of one cluster at
 *       different times, extends, truncates into the middle of clusters,
 *       preallocates and deletes, checking after each step the blocks a
 *       file holds (whole clusters) and the free blocks statfs reports;
 *       deleting every new file gives back every cluster; leaves two
 *       files behind
 *   ext4_cluster MINOR verify [OPTIONS]  after a fresh mount, checks the
 *       files left behind and their clusters
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define EOPNOTSUPP 122
#define KEEP_SIZE 1
#define PUNCH_HOLE 2

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static unsigned bs, ratio;  /* block size, blocks per cluster */
static unsigned char buf[4096];

static unsigned le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }

/* Block and cluster size from the superblock. */
static void read_geometry(void) {
  unsigned char super[1024];
  long fd = rt_sys3(SYS_open, (long)"/disk", O_RDONLY, 0);
  rt_sys3(SYS_lseek, fd, 1024, 0);
  rt_expect_eq("read superblock", rt_sys3(SYS_read, fd, (long)super, 1024), 1024);
  rt_sys3(SYS_close, fd, 0, 0);
  bs = 1024u << le32(super + 0x18);
  ratio = (1024u << le32(super + 0x1C)) / bs;
}

static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 29 + n * 53 + (i >> 10) + 3); }

static long open_(const char* path, long flags) { return rt_sys3(SYS_open, (long)path, flags, 0644); }

/* Block b of file n, written alone at its place (left to writeback). */
static void put_block_cached(long fd, unsigned n, unsigned b) {
  for (unsigned i = 0; i < bs; ++i) buf[i] = gen(n, b * bs + i);
  rt_expect_eq("lseek", rt_sys3(SYS_lseek, fd, (long)(b * bs), 0), (long)(b * bs));
  rt_expect_eq("write block", rt_sys3(SYS_write, fd, (long)buf, bs), (long)bs);
}

/* The same, synced. */
static void put_block(long fd, unsigned n, unsigned b) {
  put_block_cached(fd, n, b);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
}

/* Bytes [0, size) of file n, in one run. */
static void put_run(long fd, unsigned n, unsigned size) {
  rt_sys3(SYS_lseek, fd, 0, 0);
  for (unsigned done = 0; done < size;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < chunk; ++i) buf[i] = gen(n, done + i);
    rt_expect_eq("write run", rt_sys3(SYS_write, fd, (long)buf, chunk), (long)chunk);
    done += chunk;
  }
}

static struct stat64 stat_of(const char* path) {
  struct stat64 st;
  memset(&st, 0, sizeof st);
  rt_expect_eq(path, rt_sys3(SYS_stat64, (long)path, (long)&st, 0), 0);
  return st;
}

/* The clusters a file holds, from its 512-byte block count. */
static long clusters_of(const char* path) {
  struct stat64 st = stat_of(path);
  unsigned per = ratio * (bs / 512);
  rt_expect(st.st_blocks_lo % per == 0, "blocks in whole clusters", st.st_blocks_lo);
  return (long)(st.st_blocks_lo / per);
}

static long free_blocks(void) {
  unsigned st[24];
  rt_expect_eq("statfs64", rt_sys3(SYS_statfs64, (long)"/mnt", 96, (long)st), 0);
  return (long)st[6];
}

/* The file's bytes: block b holds file n's pattern when bit b of written
 * is set, else zeros; size bytes in all. */
static void check_file(const char* path, unsigned n, unsigned long long written, unsigned size) {
  rt_expect_eq(path, (long)stat_of(path).st_size_lo, (long)size);
  long fd = open_(path, O_RDONLY);
  for (unsigned off = 0; off < size; off += bs) {
    unsigned len = size - off < bs ? size - off : bs;
    rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)buf, len), (long)len);
    int data = (int)((written >> (off / bs)) & 1);
    for (unsigned i = 0; i < len; ++i)
      if (buf[i] != (data ? gen(n, off + i) : 0)) {
        rt_expect(0, path, off + i);
        break;
      }
  }
  rt_sys3(SYS_close, fd, 0, 0);
}

/* Blocks of one cluster written at different times share it; a block of
 * the next cluster takes a new one. */
static void scattered(const char* path) {
  long fd = open_(path, O_RDWR | O_CREAT | O_TRUNC);
  long before = free_blocks();
  static const unsigned order[] = {5, 0, 3};
  unsigned long long written = 0;
  for (unsigned i = 0; i < 3; ++i) {
    unsigned b = order[i] % ratio;
    put_block(fd, 1, b);
    written |= 1ull << b;
    rt_expect_eq("one cluster for blocks of one cluster", clusters_of(path), 1);
  }
  rt_expect_eq("free after one cluster", before - free_blocks(), (long)ratio);
  put_block(fd, 1, ratio + 1);
  written |= 1ull << (ratio + 1);
  rt_expect_eq("a block of the next cluster", clusters_of(path), 2);
  rt_expect_eq("free after two clusters", before - free_blocks(), 2 * (long)ratio);
  rt_sys3(SYS_close, fd, 0, 0);
  check_file(path, 1, written, (ratio + 2) * bs);
}

/* Truncations into the middle of clusters keep the cluster still holding
 * a block of the file and free the rest; extending adds no cluster until
 * written. */
static void truncations(const char* path) {
  long fd = open_(path, O_RDWR | O_CREAT | O_TRUNC);
  long before = free_blocks();
  put_run(fd, 2, 3 * ratio * bs);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_expect_eq("three clusters", clusters_of(path), 3);
  /* Cut into the second cluster: it stays, the third goes. */
  unsigned cut = ratio * bs + bs + 100;
  rt_expect_eq("truncate", rt_sys3(SYS_ftruncate, fd, (long)cut, 0), 0);
  rt_expect_eq("cut into a cluster", clusters_of(path), 2);
  /* A sparse extension takes nothing; a write at its end one cluster. */
  rt_expect_eq("extend", rt_sys3(SYS_ftruncate, fd, (long)(6 * ratio * bs), 0), 0);
  rt_expect_eq("sparse extension", clusters_of(path), 2);
  put_block(fd, 2, 6 * ratio - 1);
  rt_expect_eq("write at the end", clusters_of(path), 3);
  /* Down to the first block of the second cluster, then into the first. */
  rt_expect_eq("truncate 2", rt_sys3(SYS_ftruncate, fd, (long)(ratio * bs + 1), 0), 0);
  rt_expect_eq("one block of the second cluster", clusters_of(path), 2);
  rt_expect_eq("truncate 3", rt_sys3(SYS_ftruncate, fd, (long)(ratio * bs - bs / 2), 0), 0);
  rt_expect_eq("inside the first cluster", clusters_of(path), 1);
  rt_expect_eq("free after truncation", before - free_blocks(), (long)ratio);
  /* Writing again behind the cut reuses the cluster kept. */
  put_block(fd, 2, ratio - 1);
  rt_expect_eq("rewrite in the kept cluster", clusters_of(path), 1);
  rt_sys3(SYS_close, fd, 0, 0);
  check_file(path, 2, (1ull << ratio) - 1, ratio * bs);
}

/* A block still in the cache, alone in a cluster whose written blocks a
 * truncation frees: it keeps its data and gets a cluster at writeback. */
static void lone_cached_block(const char* path) {
  long fd = open_(path, O_RDWR | O_CREAT | O_TRUNC);
  put_block(fd, 5, 3);
  put_block_cached(fd, 5, 1);
  rt_expect_eq("truncate", rt_sys3(SYS_ftruncate, fd, (long)(2 * bs), 0), 0);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_expect_eq("lone block's cluster", clusters_of(path), 1);
  rt_sys3(SYS_close, fd, 0, 0);
  check_file(path, 5, 1ull << 1, 2 * bs);
}

/* Preallocation takes whole clusters, writes into it take none; hole
 * punching is not offered on such volumes. */
static void preallocation(const char* path) {
  long fd = open_(path, O_RDWR | O_CREAT | O_TRUNC);
  put_block(fd, 3, 1);
  long r = rt_syscall(SYS_fallocate, fd, KEEP_SIZE, (long)(bs * ratio), 0, (long)(bs * (2 * ratio + 1)), 0);
  rt_expect_eq("fallocate", r, 0);
  rt_expect_eq("preallocated clusters", clusters_of(path), 4);
  put_block(fd, 3, 2 * ratio);
  rt_expect_eq("write into preallocated", clusters_of(path), 4);
  r = rt_syscall(SYS_fallocate, fd, KEEP_SIZE | PUNCH_HOLE, 0, 0, (long)bs, 0);
  rt_expect_eq("punch", r, -EOPNOTSUPP);
  rt_sys3(SYS_close, fd, 0, 0);
  check_file(path, 3, 1ull << 1 | 1ull << (2 * ratio), (2 * ratio + 1) * bs);
}

/* A write still in the cache counts against the free space at once (a
 * cluster and an estimate of the metadata it may need), and exactly one
 * cluster once written. */
static void cached_write(const char* path) {
  long fd = open_(path, O_RDWR | O_CREAT | O_TRUNC);
  long before = free_blocks();
  put_block_cached(fd, 6, 2);
  rt_expect(before - free_blocks() >= (long)ratio, "cached write counted", before - free_blocks());
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_expect_eq("cached write settled", before - free_blocks(), (long)ratio);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void workload(void) {
  long start = free_blocks();
  rt_expect(start % (long)ratio == 0, "free blocks in whole clusters", start);
  cached_write("/mnt/cached");
  scattered("/mnt/scattered");
  truncations("/mnt/cut");
  preallocation("/mnt/pre");
  lone_cached_block("/mnt/lone");
  /* A larger file written at once, then everything goes. */
  long fd = open_("/mnt/big", O_RDWR | O_CREAT | O_TRUNC);
  put_run(fd, 4, 40 * ratio * bs + 300);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("sync", rt_sys3(SYS_sync, 0, 0, 0), 0);
  rt_expect(clusters_of("/mnt/big") >= 41, "big clusters", clusters_of("/mnt/big"));
  static const char* const all[] = {"/mnt/cached", "/mnt/scattered", "/mnt/cut", "/mnt/pre", "/mnt/lone", "/mnt/big"};
  for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) rt_expect_eq(all[i], rt_sys3(SYS_unlink, (long)all[i], 0, 0), 0);
  rt_expect_eq("sync", rt_sys3(SYS_sync, 0, 0, 0), 0);
  rt_expect_eq("every cluster back", free_blocks(), start);
  /* What verify finds after a fresh mount. */
  scattered("/mnt/scattered");
  truncations("/mnt/cut");
}

static void verify(void) {
  check_file("/mnt/scattered", 1, 1ull << 5 % ratio | 1ull | 1ull << 3 % ratio | 1ull << (ratio + 1), (ratio + 2) * bs);
  rt_expect_eq("scattered clusters", clusters_of("/mnt/scattered"), 2);
  check_file("/mnt/cut", 2, (1ull << ratio) - 1, ratio * bs);
  rt_expect_eq("cut clusters", clusters_of("/mnt/cut"), 1);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", 0060000 | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  read_geometry();
  rt_expect(ratio > 1 && ratio <= 32, "blocks per cluster", ratio);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)"ext4", 0, (long)(argc > 3 ? argv[3] : ""), 0);
  if (r < 0) {
    rt_expect_eq("mount", r, 0);
    return rt_failures;
  }
  if (rt_streq(argv[2], "write")) workload();
  else verify();
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
