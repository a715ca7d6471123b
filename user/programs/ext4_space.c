/* Free-space and file-control requests on an ext4 volume mounted
 * read-write from the disk of major 8 and the given minor:
 *   ext4_space MINOR FSTYPE MODE OPTIONS DEVNAME
 * MODE:
 *   pack     small files written while open share one run: each starts
 *            where the one before ended (FS_IOC_FIEMAP); the allocator's
 *            group table reads from /proc/fs/ext4/DEVNAME/mb_groups
 *   trim     FITRIM: refused ranges, a whole-volume trim, a repeat that
 *            finds nothing new, and a shorter minimum that trims again;
 *            file contents stay intact
 *   journal  the journal-data flag through FS_IOC_SETFLAGS: set, seen,
 *            data written through it, cleared again; a directory-only
 *            flag dropped, the extents flag kept
 *   direct   O_DIRECT: an extending write, an overwrite in place, a
 *            write into a hole (finished through the page cache), and
 *            direct reads of all of it; with data=journal the same
 *            requests go through the page cache
 *   mapped   pages of a sparse file written through a shared mapping
 *            get their blocks when they fault; with the volume full, a
 *            write fault into a hole kills the writer with SIGBUS
 * Every file's contents are checked again after a fresh mount. Each
 * failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_DIRECT 0x8000
#define EINVAL 22
#define EOPNOTSUPP 122
#define FS_IOC_FIEMAP 0xC020660B
#define FS_IOC_GETFLAGS 0x40046601
#define FS_IOC_SETFLAGS 0x80046602
#define FITRIM 0xC0185879
#define FIEMAP_FLAG_SYNC 1
#define FL_JOURNAL_DATA 0x4000
#define FL_DIRSYNC 0x10000
#define FL_EXTENTS 0x80000
#define FL_NODUMP 0x40
#define PROT_RW 3
#define MAP_SHARED 1
#define MS_SYNC 4
#define SIGBUS 10

#define NFILES 10
#define SMALL 3000 /* bytes of each small file */

static unsigned bs;

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};
static unsigned char buf[32768];
static char text[4096];

static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 7 + n * 31 + (i >> 8) + 1); }

static struct {
  unsigned fm_start_lo, fm_start_hi, fm_length_lo, fm_length_hi;
  unsigned fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
  struct {
    unsigned long long fe_logical, fe_physical, fe_length, fe_reserved64[2];
    unsigned fe_flags, fe_reserved[3];
  } fm_extents[4];
} map;

/* The first physical byte of a file's data, 0 when it has none. */
static unsigned long long first_physical(long fd) {
  memset(&map, 0, sizeof map);
  map.fm_length_lo = map.fm_length_hi = ~0u;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 4;
  if (rt_sys3(SYS_ioctl, fd, FS_IOC_FIEMAP, (long)&map) || !map.fm_mapped_extents) return 0;
  return map.fm_extents[0].fe_physical;
}

static void name_of(char* out, const char* dir, unsigned n) {
  unsigned len = (unsigned)strlen(dir);
  memcpy(out, dir, len);
  out[len] = 'f';
  out[len + 1] = (char)('a' + n);
  out[len + 2] = 0;
}

static void fill(long fd, unsigned n, unsigned size) {
  for (unsigned done = 0; done < size;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    for (unsigned i = 0; i < chunk; ++i) buf[i] = gen(n, done + i);
    rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, chunk), chunk);
    done += chunk;
  }
}

static void verify(const char* path, unsigned n, unsigned size) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, path, fd);
  unsigned bad = 0;
  for (unsigned done = 0; done < size;) {
    unsigned chunk = size - done < sizeof buf ? size - done : sizeof buf;
    if (rt_sys3(SYS_read, fd, (long)buf, chunk) != chunk) {
      bad++;
      break;
    }
    for (unsigned i = 0; i < chunk; ++i) bad += buf[i] != gen(n, done + i);
    done += chunk;
  }
  rt_expect(!bad, path, bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* Small files written and synced while open: their data follow each other
 * on disk. */
static void pack(void) {
  char path[32];
  unsigned long long prev = 0;
  unsigned adjacent = 0;
  unsigned blocks = (SMALL + bs - 1) / bs;
  for (unsigned n = 0; n < NFILES; ++n) {
    name_of(path, "/mnt/", n);
    long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    rt_expect(fd >= 0, path, fd);
    fill(fd, n, SMALL);
    rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
    unsigned long long at = first_physical(fd);
    rt_expect(at != 0, path, 0);
    if (n && at == prev + (unsigned long long)blocks * bs) adjacent++;
    prev = at;
    rt_sys3(SYS_close, fd, 0, 0);
  }
  rt_expect(adjacent >= NFILES - 2, "small files one after another", adjacent);
}

static long read_all(const char* path, char* out, unsigned size) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    long n = rt_sys3(SYS_read, fd, (long)(out + total), size - 1 - (unsigned)total);
    if (n <= 0) break;
    total += n;
  }
  out[total] = 0;
  rt_sys3(SYS_close, fd, 0, 0);
  return total;
}

static int starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return 0;
  return 1;
}

/* The group table: its header, then one line per group from group 0. */
static void mb_groups(const char* dev) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0555, 0);
  rt_expect_eq("mount proc", rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0);
  char path[64] = "/proc/fs/ext4/";
  unsigned at = (unsigned)strlen(path);
  memcpy(path + at, dev, strlen(dev));
  memcpy(path + at + strlen(dev), "/mb_groups", 11);
  long n = read_all(path, text, sizeof text);
  rt_expect(n > 0, path, n);
  static const char header[] =
      "#group: free  frags first [ 2^0   2^1   2^2   2^3   2^4   2^5   2^6   2^7   2^8   2^9   2^10  2^11  2^12  "
      "2^13  ]\n";
  rt_expect(starts_with(text, header), "mb_groups header", n);
  const char* line = text + sizeof header - 1;
  rt_expect(starts_with(line, "#0    : "), "mb_groups group 0", 0);
  unsigned lines = 0;
  for (const char* p = text; *p; ++p) lines += *p == '\n';
  rt_expect(lines >= 2, "mb_groups lines", lines);
  rt_expect_eq("umount proc", rt_sys3(SYS_umount, (long)"/proc", 0, 0), 0);
}

struct trim_range {
  unsigned long long start, len, minlen;
};

static long fitrim(long fd, unsigned long long start, unsigned long long len, unsigned long long minlen,
                   unsigned long long* trimmed) {
  struct trim_range r = {start, len, minlen};
  long ret = rt_sys3(SYS_ioctl, fd, FITRIM, (long)&r);
  *trimmed = r.len;
  return ret;
}

static void trim(void) {
  char path[32];
  for (unsigned n = 0; n < 4; ++n) {
    name_of(path, "/mnt/", n);
    long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    fill(fd, n, 5 * SMALL);
    rt_sys3(SYS_close, fd, 0, 0);
  }
  rt_expect_eq("sync", rt_sys3(SYS_sync, 0, 0, 0), 0);
  long fd = rt_sys3(SYS_open, (long)"/mnt", O_RDONLY, 0);
  unsigned long long got;
  const struct {
    const char* what;
    unsigned long long start, len, minlen;
    long ret;
  } refused[] = {
      {"shorter than a block", 0, bs - 1, 0, -EINVAL},
      {"minimum beyond a group", 0, ~0ull, (8ull * bs + 1) * bs, -EINVAL},
      {"start beyond the end", 1ull << 40, ~0ull, 0, -EINVAL},
  };
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i)
    rt_expect_eq(refused[i].what, fitrim(fd, refused[i].start, refused[i].len, refused[i].minlen, &got),
                 refused[i].ret);
  rt_expect_eq("before the data", fitrim(fd, 0, bs, 0, &got), 0);
  rt_expect_eq("before the data: nothing", (long)got, 0);
  rt_expect_eq("whole volume", fitrim(fd, 0, ~0ull, 8 * bs, &got), 0);
  rt_expect(got >= 64ull * bs, "whole volume trimmed", (long)(got / bs));
  rt_expect_eq("again", fitrim(fd, 0, ~0ull, 8 * bs, &got), 0);
  rt_expect_eq("again: nothing new", (long)got, 0);
  rt_expect_eq("shorter minimum", fitrim(fd, 0, ~0ull, bs, &got), 0);
  rt_expect(got >= 64ull * bs, "shorter minimum trims again", (long)(got / bs));
  rt_sys3(SYS_close, fd, 0, 0);
  for (unsigned n = 0; n < 4; ++n) {
    name_of(path, "/mnt/", n);
    verify(path, n, 5 * SMALL);
  }
}

static long get_flags(long fd) {
  unsigned flags = 0;
  long r = rt_sys3(SYS_ioctl, fd, FS_IOC_GETFLAGS, (long)&flags);
  return r ? r : (long)flags;
}

static long set_flags(long fd, unsigned flags) { return rt_sys3(SYS_ioctl, fd, FS_IOC_SETFLAGS, (long)&flags); }

static void journal(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/fa", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "open", fd);
  fill(fd, 0, 3 * SMALL);
  unsigned flags = (unsigned)get_flags(fd);
  /* Data through the journal; a directory-only flag is dropped. */
  rt_expect_eq("set journal data", set_flags(fd, flags | FL_JOURNAL_DATA | FL_DIRSYNC | FL_NODUMP), 0);
  rt_expect_eq("journal data seen", get_flags(fd), (long)(flags | FL_JOURNAL_DATA | FL_NODUMP));
  fill(fd, 0, 3 * SMALL);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  if (flags & FL_EXTENTS) rt_expect_eq("clear extents", set_flags(fd, flags & ~FL_EXTENTS), -EOPNOTSUPP);
  rt_sys3(SYS_close, fd, 0, 0);
  /* Another file keeps the flag across a fresh mount (checked later). */
  fd = rt_sys3(SYS_open, (long)"/mnt/fb", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect_eq("set journal data on fb", set_flags(fd, (unsigned)get_flags(fd) | FL_JOURNAL_DATA), 0);
  fill(fd, 1, 5 * SMALL);
  rt_sys3(SYS_close, fd, 0, 0);
  /* And off again for the first one, rewritten afterwards. Its pages are
   * dirty through the journal when the flag goes: they are written out
   * before handles are held back. */
  fd = rt_sys3(SYS_open, (long)"/mnt/fa", O_RDWR, 0);
  fill(fd, 0, 3 * SMALL);
  rt_expect_eq("clear journal data", set_flags(fd, flags | FL_NODUMP), 0);
  rt_expect_eq("journal data gone", get_flags(fd), (long)(flags | FL_NODUMP));
  rt_sys3(SYS_lseek, fd, 0, 0);
  fill(fd, 2, 2 * SMALL);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void journal_after(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/fb", O_RDONLY, 0);
  rt_expect(get_flags(fd) & FL_JOURNAL_DATA, "journal data kept", get_flags(fd));
  rt_sys3(SYS_close, fd, 0, 0);
  verify("/mnt/fb", 1, 5 * SMALL);
  /* The rewrite over the first 2 * SMALL bytes, then the older data. */
  fd = rt_sys3(SYS_open, (long)"/mnt/fa", O_RDONLY, 0);
  rt_expect_eq("read fa", rt_sys3(SYS_read, fd, (long)buf, 6 * SMALL), 6 * SMALL);
  unsigned bad = 0;
  for (unsigned i = 0; i < 6 * SMALL; ++i) bad += buf[i] != (i < 2 * SMALL ? gen(2, i) : i < 3 * SMALL ? gen(0, i) : gen(0, i - 3 * SMALL));
  rt_expect(!bad, "fa contents", bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

static unsigned char dbuf[65536] __attribute__((aligned(4096)));
static void verify_direct_buffered(void);
#define DSIZE 65536

static void direct_put(long fd, unsigned n, unsigned off, unsigned len) {
  for (unsigned i = 0; i < len; ++i) dbuf[i] = gen(n, off + i);
  rt_sys3(SYS_lseek, fd, (long)off, 0);
  rt_expect_eq("direct write", rt_sys3(SYS_write, fd, (long)dbuf, len), len);
}

/* The expected byte at i of the direct file. */
static unsigned char direct_byte(unsigned i) {
  if (i >= 16384 && i < 20480) return gen(2, i); /* the overwrite */
  if (i >= 40960 && i < 49152) return gen(3, i); /* the hole filled */
  if (i < 24576) return gen(1, i);                /* the extending write */
  return 0;
}

static void direct_check(const char* what) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/direct", O_RDONLY | O_DIRECT, 0);
  rt_expect(fd >= 0, what, fd);
  memset(dbuf, 0xAA, sizeof dbuf);
  rt_expect_eq(what, rt_sys3(SYS_read, fd, (long)dbuf, DSIZE), DSIZE);
  unsigned bad = 0;
  for (unsigned i = 0; i < DSIZE; ++i) bad += dbuf[i] != direct_byte(i);
  rt_expect(!bad, what, bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void direct(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/direct", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
  rt_expect(fd >= 0, "open direct", fd);
  direct_put(fd, 1, 0, 24576);
  direct_put(fd, 2, 16384, 4096);
  rt_expect_eq("grow", rt_sys3(SYS_ftruncate, fd, DSIZE, 0), 0);
  direct_put(fd, 3, 40960, 8192);
  rt_sys3(SYS_close, fd, 0, 0);
  direct_check("direct read");
  verify_direct_buffered();
}

/* The same bytes through the page cache. */
static void verify_direct_buffered(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/direct", O_RDONLY, 0);
  rt_expect_eq("buffered read", rt_sys3(SYS_read, fd, (long)buf, 32768), 32768);
  unsigned bad = 0;
  for (unsigned i = 0; i < 32768; ++i) bad += buf[i] != direct_byte(i);
  rt_expect_eq("buffered read 2", rt_sys3(SYS_read, fd, (long)buf, 32768), 32768);
  for (unsigned i = 0; i < 32768; ++i) bad += buf[i] != direct_byte(32768 + i);
  rt_expect(!bad, "buffered contents", bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

static int mount_(const char* type, const char* options) {
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)type, 0, (long)options, 0);
  rt_expect_eq("mount", r, 0);
  return r == 0;
}

#define SPARSE_SIZE (1024 * 1024)
#define HOLEY_SIZE (64 * 1024)
/* The pages of /mnt/sparse written through the mapping. */
static const unsigned mapped_pages[] = {0, 100, 255};

static long map_shared(long fd, unsigned size) {
  long mem = rt_syscall(SYS_mips_mmap, 0, size, PROT_RW, MAP_SHARED, fd, 0);
  rt_expect(mem >= 0 || mem < -4095, "mmap", mem);
  return mem < 0 && mem > -4096 ? 0 : mem;
}

/* A write fault into a hole of a full volume: the writer (a child) dies
 * of SIGBUS instead of leaving a page writeback could not place. */
static void fault_on_full_volume(void) {
  long filler = rt_sys3(SYS_open, (long)"/mnt/filler", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(filler >= 0, "filler", filler);
  memset(buf, 0x5a, sizeof buf);
  /* Filled until not one more block fits: allocation at fsync may give
   * back part of what delayed writes held in reserve. */
  for (unsigned round = 0; round < 8; ++round) {
    unsigned wrote = 0;
    while (rt_sys3(SYS_write, filler, (long)buf, bs) > 0) wrote++;
    rt_sys3(SYS_fsync, filler, 0, 0);
    if (!wrote) break;
  }
  long fd = rt_sys3(SYS_open, (long)"/mnt/holey", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "holey", fd);
  rt_expect_eq("holey ftruncate", rt_sys3(SYS_ftruncate, fd, HOLEY_SIZE, 0), 0);
  long mem = map_shared(fd, HOLEY_SIZE);
  if (mem) {
    long child = rt_sys3(SYS_fork, 0, 0, 0);
    if (child == 0) {
      ((volatile unsigned char*)mem)[5000] = 1;
      rt_exit(0);
    }
    int status = -1;
    rt_expect_eq("wait", rt_sys3(SYS_wait4, child, (long)&status, 0), child);
    rt_expect_eq("writer's end", status & 0x7f, SIGBUS);
    rt_expect_eq("holey munmap", rt_sys3(SYS_munmap, mem, HOLEY_SIZE, 0), 0);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  rt_sys3(SYS_close, filler, 0, 0);
  rt_expect_eq("unlink filler", rt_sys3(SYS_unlink, (long)"/mnt/filler", 0, 0), 0);
}

static void mapped(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/sparse", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "sparse", fd);
  rt_expect_eq("sparse ftruncate", rt_sys3(SYS_ftruncate, fd, SPARSE_SIZE, 0), 0);
  long mem = map_shared(fd, SPARSE_SIZE);
  if (mem) {
    for (unsigned k = 0; k < sizeof mapped_pages / sizeof mapped_pages[0]; ++k) {
      unsigned char* p = (unsigned char*)mem + mapped_pages[k] * 4096;
      for (unsigned i = 0; i < 4096; ++i) p[i] = gen(k, i);
    }
    rt_expect_eq("msync", rt_sys3(SYS_msync, mem, SPARSE_SIZE, MS_SYNC), 0);
    rt_expect_eq("munmap", rt_sys3(SYS_munmap, mem, SPARSE_SIZE, 0), 0);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  fault_on_full_volume();
}

/* The mapped pages hold their bytes, the rest reads as zeros, and the
 * file has blocks for little more than those pages. */
static void mapped_after(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/sparse", O_RDONLY, 0);
  rt_expect(fd >= 0, "sparse after mount", fd);
  unsigned bad = 0;
  for (unsigned page = 0; page < SPARSE_SIZE / 4096; ++page) {
    unsigned char* p = buf;
    if (rt_sys3(SYS_read, fd, (long)p, 4096) != 4096) {
      bad++;
      break;
    }
    int k = -1;
    for (unsigned j = 0; j < sizeof mapped_pages / sizeof mapped_pages[0]; ++j)
      if (mapped_pages[j] == page) k = (int)j;
    for (unsigned i = 0; i < 4096; ++i) bad += p[i] != (k < 0 ? 0 : gen((unsigned)k, i));
  }
  rt_expect(!bad, "sparse contents", bad);
  struct stat64 st;
  rt_expect_eq("sparse stat", rt_sys3(SYS_fstat64, fd, (long)&st, 0), 0);
  /* Three pages of 8 sectors, and a few map blocks at most. */
  rt_expect(st.st_blocks_lo >= 24 && st.st_blocks_lo <= 40, "sparse stays sparse", st.st_blocks_lo);
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 6) return 100;
  const char* mode = argv[3];
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", 0060000 | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  if (!mount_(argv[2], argv[4])) return rt_failures;
  struct stat64 st;
  rt_sys3(SYS_stat64, (long)"/mnt", (long)&st, 0);
  bs = st.st_blksize;
  if (rt_streq(mode, "pack")) {
    pack();
    mb_groups(argv[5]);
  } else if (rt_streq(mode, "trim")) {
    trim();
  } else if (rt_streq(mode, "direct")) {
    direct();
  } else if (rt_streq(mode, "mapped")) {
    mapped();
  } else {
    journal();
  }
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (!mount_(argv[2], argv[4])) return rt_failures;
  char path[32];
  if (rt_streq(mode, "pack")) {
    for (unsigned n = 0; n < NFILES; ++n) {
      name_of(path, "/mnt/", n);
      verify(path, n, SMALL);
    }
  } else if (rt_streq(mode, "trim")) {
    for (unsigned n = 0; n < 4; ++n) {
      name_of(path, "/mnt/", n);
      verify(path, n, 5 * SMALL);
    }
  } else if (rt_streq(mode, "direct")) {
    direct_check("direct read after mount");
    verify_direct_buffered();
  } else if (rt_streq(mode, "mapped")) {
    mapped_after();
  } else {
    journal_after();
  }
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
