/* A workload on an ext4 (or ext2) volume mounted read-write from the disk
 * of major 8 and the given minor, made from tools/ext4's tree:
 *   ext4_rw MINOR FSTYPE write    creates, writes, appends, overwrites,
 *                                 truncates, links, renames, removes,
 *                                 writes through a shared mapping and
 *                                 fsyncs, checking each result
 *   ext4_rw MINOR FSTYPE verify   after a fresh mount, checks that all of
 *                                 it is there
 *   ext4_rw MINOR FSTYPE mount    mounts and unmounts only
 * An optional fifth argument holds the mount options.
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_APPEND 0x8
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_DIRECTORY 0x10000
#define S_IFBLK 0060000
#define ENOENT 2
#define ENOTEMPTY 93

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static unsigned char buf[8192];

static long sys3(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long open_(const char* p, long flags) { return sys3(SYS_open, (long)p, flags, 0644); }

/* The byte at offset i of generated file number n. */
static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 31 + n * 7 + (i >> 10)); }

static void write_gen(const char* path, unsigned n, unsigned size, long flags) {
  long fd = open_(path, flags);
  rt_expect(fd >= 0, path, fd);
  for (unsigned done = 0; done < size;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < chunk; ++i) buf[i] = gen(n, done + i);
    long w = sys3(SYS_write, fd, (long)buf, chunk);
    rt_expect(w == (long)chunk, path, w);
    if (w != (long)chunk) break;
    done += chunk;
  }
  rt_expect_eq("close", sys3(SYS_close, fd, 0, 0), 0);
}

static void check_gen(const char* path, unsigned n, unsigned size) {
  long fd = open_(path, O_RDONLY);
  rt_expect(fd >= 0, path, fd);
  unsigned done = 0;
  for (;;) {
    long r = sys3(SYS_read, fd, (long)buf, sizeof buf);
    if (r <= 0) break;
    for (long i = 0; i < r; ++i)
      if (buf[i] != gen(n, done + (unsigned)i)) {
        rt_expect(0, path, done + i);
        sys3(SYS_close, fd, 0, 0);
        return;
      }
    done += (unsigned)r;
  }
  rt_expect(done == size, path, done);
  sys3(SYS_close, fd, 0, 0);
}

static long size_of(const char* path) {
  struct stat64 st;
  long r = sys3(SYS_lstat64, (long)path, (long)&st, 0);
  return r < 0 ? r : (long)st.st_size_lo;
}

static unsigned links_of(const char* path) {
  struct stat64 st;
  return sys3(SYS_lstat64, (long)path, (long)&st, 0) < 0 ? 0 : st.st_nlink;
}

static void name(char* out, const char* dir, unsigned i) {
  unsigned n = strlen(dir);
  memcpy(out, dir, n);
  out[n++] = '/';
  out[n++] = 'f';
  char digits[8];
  int d = 0;
  do {
    digits[d++] = (char)('0' + i % 10);
    i /= 10;
  } while (i);
  while (d) out[n++] = digits[--d];
  out[n] = 0;
}

/* Two files written a block at a time in turn, so that neither gets
 * contiguous blocks: many extents (or a deep block map). */
static void interleave(unsigned blocks) {
  long a = open_("/mnt/frag-a", O_WRONLY | O_CREAT | O_TRUNC);
  long b = open_("/mnt/frag-b", O_WRONLY | O_CREAT | O_TRUNC);
  rt_expect(a >= 0 && b >= 0, "frag open", a < 0 ? a : b);
  for (unsigned k = 0; k < blocks; ++k) {
    for (unsigned i = 0; i < 1024; ++i) buf[i] = gen(10, k * 1024 + i);
    rt_expect_eq("frag-a write", sys3(SYS_write, a, (long)buf, 1024), 1024);
    for (unsigned i = 0; i < 1024; ++i) buf[i] = gen(11, k * 1024 + i);
    rt_expect_eq("frag-b write", sys3(SYS_write, b, (long)buf, 1024), 1024);
    /* Write-back in between keeps the allocations interleaved. */
    if (k % 8 == 7) {
      rt_expect_eq("frag fsync", sys3(SYS_fsync, a, 0, 0), 0);
      rt_expect_eq("frag fsync", sys3(SYS_fsync, b, 0, 0), 0);
    }
  }
  sys3(SYS_close, a, 0, 0);
  sys3(SYS_close, b, 0, 0);
}

#define PROT_RW 3
#define MAP_SHARED 1
#define MS_SYNC 4
#define MAPPED_SIZE (3 * 4096)

/* A file filled through a shared mapping of its holes: writeback gives
 * the pages their blocks (through the journal in data=journal mode). */
static void mapped_write(void) {
  long fd = open_("/mnt/mapped.bin", O_RDWR | O_CREAT | O_TRUNC);
  rt_expect(fd >= 0, "mapped open", fd);
  rt_expect_eq("mapped ftruncate", sys3(SYS_ftruncate, fd, MAPPED_SIZE, 0), 0);
  long mem = rt_syscall(SYS_mips_mmap, 0, MAPPED_SIZE, PROT_RW, MAP_SHARED, fd, 0);
  if (mem < 0 && mem > -4096) {
    rt_expect(0, "mmap", mem);
    return;
  }
  unsigned char* p = (unsigned char*)mem;
  for (unsigned i = 0; i < MAPPED_SIZE; ++i) p[i] = gen(12, i);
  rt_expect_eq("msync", sys3(SYS_msync, mem, MAPPED_SIZE, MS_SYNC), 0);
  rt_expect_eq("munmap", sys3(SYS_munmap, mem, MAPPED_SIZE, 0), 0);
  sys3(SYS_close, fd, 0, 0);
}

static void workload(void) {
  write_gen("/mnt/new.txt", 1, 20000, O_WRONLY | O_CREAT | O_TRUNC);
  /* Append to a file the image came with. */
  long fd = open_("/mnt/hello.txt", O_WRONLY | O_APPEND);
  rt_expect_eq("append", sys3(SYS_write, fd, (long)"more\n", 5), 5);
  rt_expect_eq("fsync", sys3(SYS_fsync, fd, 0, 0), 0);
  sys3(SYS_close, fd, 0, 0);
  /* Overwrite the middle of big.bin, then cut it short. */
  fd = open_("/mnt/big.bin", O_RDWR);
  memset(buf, 'X', 5000);
  rt_expect_eq("lseek", sys3(SYS_lseek, fd, 70000, 0), 70000);
  rt_expect_eq("overwrite", sys3(SYS_write, fd, (long)buf, 5000), 5000);
  rt_expect_eq("ftruncate", sys3(SYS_ftruncate, fd, 100000, 0), 0);
  sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("truncate size", size_of("/mnt/big.bin"), 100000);

  rt_expect_eq("mkdir", sys3(SYS_mkdir, (long)"/mnt/newdir", 0755, 0), 0);
  rt_expect_eq("mkdir sub", sys3(SYS_mkdir, (long)"/mnt/newdir/sub", 0700, 0), 0);
  char path[64];
  for (unsigned i = 0; i < 60; ++i) {
    name(path, "/mnt/newdir", i);
    write_gen(path, 100 + i, i * 37, O_WRONLY | O_CREAT | O_TRUNC);
  }
  rt_expect_eq("rename file", sys3(SYS_rename, (long)"/mnt/new.txt", (long)"/mnt/newdir/moved.txt", 0), 0);
  rt_expect_eq("rename dir", sys3(SYS_rename, (long)"/mnt/newdir/sub", (long)"/mnt/dir/sub2", 0), 0);
  rt_expect_eq("rename over", sys3(SYS_rename, (long)"/mnt/newdir/f1", (long)"/mnt/newdir/f2", 0), 0);
  rt_expect_eq("unlink hard", sys3(SYS_unlink, (long)"/mnt/dir/hard", 0, 0), 0);
  rt_expect_eq("links after unlink", links_of("/mnt/hello.txt"), 1);
  rt_expect_eq("link", sys3(SYS_link, (long)"/mnt/big.bin", (long)"/mnt/dir/big-link", 0), 0);
  rt_expect_eq("symlink fast", sys3(SYS_symlink, (long)"newdir/moved.txt", (long)"/mnt/ln-fast", 0), 0);
  rt_expect_eq("symlink slow",
               sys3(SYS_symlink, (long)"a/very/long/target/that/does/not/fit/into/the/sixty/bytes/of/the/inode/map",
                    (long)"/mnt/ln-slow", 0),
               0);
  rt_expect_eq("rmdir non-empty", sys3(SYS_rmdir, (long)"/mnt/dir", 0, 0), -ENOTEMPTY);
  rt_expect_eq("rmdir", sys3(SYS_rmdir, (long)"/mnt/empty", 0, 0), 0);
  /* Names out of the hashed directory. */
  for (unsigned i = 100; i < 200; ++i) {
    char p[64] = "/mnt/many/file-with-a-longer-name-";
    unsigned n = strlen(p);
    p[n++] = (char)('0' + i / 100);
    p[n++] = (char)('0' + i / 10 % 10);
    p[n++] = (char)('0' + i % 10);
    p[n] = 0;
    rt_expect_eq("unlink many", sys3(SYS_unlink, (long)p, 0, 0), 0);
  }
  interleave(120);
  rt_expect_eq("unlink frag-b", sys3(SYS_unlink, (long)"/mnt/frag-b", 0, 0), 0);
  mapped_write();
  rt_expect_eq("sync", sys3(SYS_sync, 0, 0, 0), 0);
}

static void verify(void) {
  check_gen("/mnt/newdir/moved.txt", 1, 20000);
  check_gen("/mnt/mapped.bin", 12, MAPPED_SIZE);
  char path[64];
  for (unsigned i = 0; i < 60; ++i) {
    if (i == 1) continue;
    name(path, "/mnt/newdir", i);
    check_gen(path, i == 2 ? 101 : 100 + i, i == 2 ? 37 : i * 37);
  }
  rt_expect_eq("renamed away", size_of("/mnt/newdir/f1"), -ENOENT);
  rt_expect_eq("hello size", size_of("/mnt/hello.txt"), 17);
  rt_expect_eq("big size", size_of("/mnt/big.bin"), 100000);
  rt_expect_eq("big links", links_of("/mnt/dir/big-link"), 2);
  rt_expect_eq("moved dir", links_of("/mnt/dir/sub2"), 2);
  rt_expect_eq("dir links", links_of("/mnt/dir"), 4);
  rt_expect_eq("removed dir", size_of("/mnt/empty"), -ENOENT);
  rt_expect_eq("removed name", size_of("/mnt/many/file-with-a-longer-name-150"), -ENOENT);
  rt_expect_eq("kept name", size_of("/mnt/many/file-with-a-longer-name-250"), 4);
  char target[128];
  long n = sys3(SYS_readlink, (long)"/mnt/ln-fast", (long)target, sizeof target);
  rt_expect(n == 16 && !memcmp(target, "newdir/moved.txt", 16), "fast link", n);
  n = sys3(SYS_readlink, (long)"/mnt/ln-slow", (long)target, sizeof target);
  rt_expect(n == 74, "slow link", n);
  long fd = open_("/mnt/big.bin", O_RDONLY);
  rt_expect_eq("lseek", sys3(SYS_lseek, fd, 70000, 0), 70000);
  rt_expect_eq("read", sys3(SYS_read, fd, (long)buf, 5000), 5000);
  for (unsigned i = 0; i < 5000; ++i)
    if (buf[i] != 'X') {
      rt_expect(0, "overwritten bytes", i);
      break;
    }
  sys3(SYS_close, fd, 0, 0);
  fd = open_("/mnt/frag-a", O_RDONLY);
  unsigned done = 0;
  for (;;) {
    long r = sys3(SYS_read, fd, (long)buf, 1024);
    if (r <= 0) break;
    for (long i = 0; i < r; ++i)
      if (buf[i] != gen(10, done + (unsigned)i)) {
        rt_expect(0, "frag-a byte", done + i);
        r = 0;
        break;
      }
    if (!r) break;
    done += (unsigned)r;
  }
  rt_expect_eq("frag-a size", done, 120 * 1024);
  sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | minor)), 0);
  sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], 0, (long)(argc > 4 ? argv[4] : ""), 0);
  if (r < 0) {
    rt_puts("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  if (rt_streq(argv[3], "write")) workload();
  else if (rt_streq(argv[3], "verify")) verify();
  rt_expect_eq("umount", sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
