/* O_DIRECT writes into the space of a sparse file on an ext4 volume
 * mounted from the disk of major 8 and the given minor:
 *   ext4_dio MINOR FSTYPE MODE OPTIONS
 * Modes:
 *   holes      direct writes, synchronous and asynchronous, into holes,
 *              into preallocated space, across both, finer than a block,
 *              and past the end; the file reads back (direct and through
 *              the page cache) with zeros around what was written, the
 *              written ranges are no longer reported unwritten, and the
 *              same holds after a fresh mount
 *   failprep   a file with data and preallocated space, for failwrite
 *   failwrite  direct writes (synchronous and asynchronous) into the
 *              preallocated space fail with EIO (the disk refuses those
 *              blocks); the range reads as zeros and stays unwritten
 *   failcheck  the same range after the disk recovered and a fresh mount
 *   overwrite  direct writes (synchronous and asynchronous, whole blocks
 *              and less) over blocks already written read back, also
 *              after a fresh mount, with nothing reported unwritten
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>
#include <aio_user.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_DIRECT 0x8000
#define EIO 5
#define FALLOC_KEEP_SIZE 1
#define FS_IOC_FIEMAP 0xC020660B
#define FIEMAP_FLAG_SYNC 1
#define FIEMAP_EXTENT_UNWRITTEN 0x800

#define K 1024u
#define HOLES_SIZE (256 * K)
#define END_SIZE (HOLES_SIZE + 16 * K) /* after the write past the end */

static unsigned char buf[END_SIZE] __attribute__((aligned(4096)));
static unsigned char wbuf[64 * K] __attribute__((aligned(4096)));

static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 13 + n * 41 + (i >> 9) + 1); }

/* The direct writes of holes mode: where, how long, synchronous or not;
 * each fills its bytes with gen(n). */
static const struct piece {
  unsigned off, len;
  int async;
} pieces[] = {
    {0, 16 * K, 0},                   /* a hole at the start */
    {40 * K, 4 * K, 0},               /* the middle of a hole */
    {72 * K, 8 * K, 0},               /* the middle of preallocated space */
    {120 * K, 16 * K, 0},             /* preallocated space running into a hole */
    {160 * K, 8 * K, 1},              /* a hole, asynchronously */
    {100 * K, 4 * K, 1},              /* preallocated space, asynchronously */
    {200 * K + 512, 512, 0},          /* less than a block inside a hole */
    {HOLES_SIZE + 8 * K, 8 * K, 0},   /* past the end, leaving a hole */
};
#define NPIECES (sizeof pieces / sizeof pieces[0])
#define PREALLOC_OFF (64 * K) /* preallocated [64K, 128K) */
#define PREALLOC_LEN (64 * K)

/* The byte the file holds at i after holes mode. */
static unsigned char expected(unsigned i) {
  for (unsigned n = 0; n < NPIECES; ++n)
    if (i >= pieces[n].off && i - pieces[n].off < pieces[n].len) return gen(n, i);
  return 0;
}


/* One asynchronous write waited for: its result. */
static long long async_write(long fd, const void* p, unsigned len, unsigned off) {
  unsigned ctx = 0;
  long r = rt_sys3(SYS_io_setup, 4, (long)&ctx, 0);
  if (r) return r;
  struct iocb cb;
  memset(&cb, 0, sizeof cb);
  cb.opcode = 1;
  cb.fd = (unsigned)fd;
  cb.buf = (unsigned long)p;
  cb.nbytes = len;
  cb.offset = off;
  struct iocb* list[1] = {&cb};
  long long res = rt_sys3(SYS_io_submit, ctx, 1, (long)list);
  if (res == 1) {
    struct io_event ev;
    res = rt_syscall(SYS_io_getevents, ctx, 1, 1, (long)&ev, 0, 0);
    if (res == 1) res = ev.res;
  }
  rt_sys3(SYS_io_destroy, ctx, 0, 0);
  return res;
}

static long long direct_write(long fd, const void* p, unsigned len, unsigned off, int async) {
  if (async) return async_write(fd, p, len, off);
  rt_sys3(SYS_lseek, fd, (long)off, 0);
  return rt_sys3(SYS_write, fd, (long)p, len);
}

static long fallocate_(long fd, int mode, unsigned off, unsigned len) {
  return rt_syscall(SYS_fallocate, fd, mode, off, 0, len, 0);
}

static struct {
  unsigned long long fm_start, fm_length;
  unsigned fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
  struct {
    unsigned long long fe_logical, fe_physical, fe_length, fe_reserved64[2];
    unsigned fe_flags, fe_reserved[3];
  } fm_extents[32];
} map;

/* Bytes of [off, off + len) that lie in extents reported unwritten. */
static unsigned unwritten_bytes(long fd, unsigned off, unsigned len) {
  memset(&map, 0, sizeof map);
  map.fm_length = ~0ull;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 32;
  rt_expect_eq("fiemap", rt_sys3(SYS_ioctl, fd, FS_IOC_FIEMAP, (long)&map), 0);
  unsigned long long total = 0;
  for (unsigned i = 0; i < map.fm_mapped_extents && i < 32; ++i) {
    if (!(map.fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN)) continue;
    unsigned long long a = map.fm_extents[i].fe_logical, b = a + map.fm_extents[i].fe_length;
    if (a < off) a = off;
    if (b > (unsigned long long)off + len) b = (unsigned long long)off + len;
    if (b > a) total += b - a;
  }
  return (unsigned)total;
}

/* Reads the whole file (direct or through the page cache) into buf. */
static long read_file(const char* path, int direct, unsigned size) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY | (direct ? O_DIRECT : 0), 0);
  if (fd < 0) return fd;
  memset(buf, 0xEE, sizeof buf);
  long got = rt_sys3(SYS_read, fd, (long)buf, size);
  rt_sys3(SYS_close, fd, 0, 0);
  return got;
}

static void check_holes(const char* when) {
  for (int direct = 0; direct < 2; ++direct) {
    rt_expect_eq(when, read_file("/mnt/sparse", direct, END_SIZE), END_SIZE);
    unsigned bad = 0, first = 0;
    for (unsigned i = 0; i < END_SIZE; ++i)
      if (buf[i] != expected(i) && !bad++) first = i;
    if (bad) rt_puts(direct ? "direct read: " : "buffered read: ");
    rt_expect(!bad, when, first);
  }
  long fd = rt_sys3(SYS_open, (long)"/mnt/sparse", O_RDONLY, 0);
  for (unsigned n = 0; n < NPIECES; ++n)
    rt_expect_eq("written range reported unwritten", unwritten_bytes(fd, pieces[n].off, pieces[n].len), 0);
  /* Preallocated space nobody wrote keeps reading as zeros from unwritten
   * extents. */
  rt_expect(unwritten_bytes(fd, 84 * K, 16 * K) == 16 * K, "untouched preallocation", unwritten_bytes(fd, 84 * K, 16 * K));
  rt_sys3(SYS_close, fd, 0, 0);
}

static void holes(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/sparse", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
  rt_expect(fd >= 0, "open sparse", fd);
  rt_expect_eq("size", rt_sys3(SYS_ftruncate, fd, HOLES_SIZE, 0), 0);
  rt_expect_eq("preallocate", fallocate_(fd, FALLOC_KEEP_SIZE, PREALLOC_OFF, PREALLOC_LEN), 0);
  for (unsigned n = 0; n < NPIECES; ++n) {
    for (unsigned i = 0; i < pieces[n].len; ++i) wbuf[i] = gen(n, pieces[n].off + i);
    rt_expect_eq(pieces[n].async ? "async direct write" : "direct write",
                 (long)direct_write(fd, wbuf, pieces[n].len, pieces[n].off, pieces[n].async), pieces[n].len);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  check_holes("read back");
}

#define VICTIM_DATA (16 * K)
#define VICTIM_SIZE (128 * K)
#define VICTIM_FAIL_OFF (64 * K) /* the preallocated range the disk refuses */
#define VICTIM_FAIL_LEN (64 * K)

static void failprep(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/victim", O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "open victim", fd);
  for (unsigned i = 0; i < VICTIM_DATA; ++i) wbuf[i] = gen(7, i);
  rt_expect_eq("write victim", rt_sys3(SYS_write, fd, (long)wbuf, VICTIM_DATA), VICTIM_DATA);
  rt_expect_eq("size victim", rt_sys3(SYS_ftruncate, fd, VICTIM_SIZE, 0), 0);
  rt_expect_eq("preallocate victim", fallocate_(fd, 0, VICTIM_FAIL_OFF, VICTIM_FAIL_LEN), 0);
  rt_expect_eq("fsync victim", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void check_victim(const char* when) {
  for (int direct = 0; direct < 2; ++direct) {
    rt_expect_eq(when, read_file("/mnt/victim", direct, VICTIM_SIZE), VICTIM_SIZE);
    unsigned bad = 0, first = 0;
    for (unsigned i = 0; i < VICTIM_SIZE; ++i)
      if (buf[i] != (i < VICTIM_DATA ? gen(7, i) : 0) && !bad++) first = i;
    if (bad) rt_puts(direct ? "direct read: " : "buffered read: ");
    rt_expect(!bad, when, first);
  }
  long fd = rt_sys3(SYS_open, (long)"/mnt/victim", O_RDONLY, 0);
  rt_expect_eq("failed range stays unwritten", unwritten_bytes(fd, VICTIM_FAIL_OFF, VICTIM_FAIL_LEN), VICTIM_FAIL_LEN);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void failwrite(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/victim", O_RDWR | O_DIRECT, 0);
  rt_expect(fd >= 0, "open victim", fd);
  for (unsigned i = 0; i < 32 * K; ++i) wbuf[i] = 0xC3;
  rt_expect_eq("failed direct write", (long)direct_write(fd, wbuf, 32 * K, VICTIM_FAIL_OFF, 0), -EIO);
  rt_expect_eq("failed async direct write", (long)direct_write(fd, wbuf, 32 * K, VICTIM_FAIL_OFF + 32 * K, 1), -EIO);
  rt_expect_eq("fsync after failure", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  rt_sys3(SYS_close, fd, 0, 0);
  check_victim("after failed writes");
}

/* Direct writes over blocks already written (written by one direct write
 * past the end, so nothing of them is cached): synchronous and
 * asynchronous, whole blocks and less than a block; and writes that only
 * partly hit written blocks, running into preallocated space or a hole,
 * which must not take the overwrite shortcut (their data would be lost
 * behind unwritten extents). */
#define OVER_WRITTEN (64 * K) /* then preallocated to 96K, a hole to 128K */
#define OVER_SIZE (128 * K)
static const struct piece over_pieces[] = {
    {0, 16 * K, 0},      {20 * K, 8 * K, 1}, {40 * K + 512, 1024, 0}, {56 * K, 4 * K, 1},
    {60 * K, 8 * K, 0},  {72 * K, 4 * K, 0}, {88 * K, 16 * K, 1}};
static unsigned char over_model[OVER_SIZE];

static void check_over(const char* when) {
  for (int direct = 0; direct < 2; ++direct) {
    rt_expect_eq(when, read_file("/mnt/over", direct, OVER_SIZE), OVER_SIZE);
    unsigned bad = 0, first = 0;
    for (unsigned i = 0; i < OVER_SIZE; ++i)
      if (buf[i] != over_model[i] && !bad++) first = i;
    if (bad) rt_puts(direct ? "direct read: " : "buffered read: ");
    rt_expect(!bad, when, first);
  }
  long fd = rt_sys3(SYS_open, (long)"/mnt/over", O_RDONLY, 0);
  for (unsigned n = 0; n < sizeof over_pieces / sizeof over_pieces[0]; ++n)
    rt_expect_eq("overwritten range reported unwritten", unwritten_bytes(fd, over_pieces[n].off, over_pieces[n].len), 0);
  rt_sys3(SYS_close, fd, 0, 0);
}

static void overwrite(void) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/over", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
  rt_expect(fd >= 0, "open over", fd);
  for (unsigned i = 0; i < OVER_WRITTEN; ++i) wbuf[i] = over_model[i] = gen(9, i);
  rt_expect_eq("direct write past the end", (long)direct_write(fd, wbuf, OVER_WRITTEN, 0, 0), OVER_WRITTEN);
  rt_expect_eq("preallocate over", fallocate_(fd, 0, OVER_WRITTEN, 32 * K), 0);
  rt_expect_eq("size over", rt_sys3(SYS_ftruncate, fd, OVER_SIZE, 0), 0);
  for (unsigned n = 0; n < sizeof over_pieces / sizeof over_pieces[0]; ++n) {
    const struct piece* p = &over_pieces[n];
    for (unsigned i = 0; i < p->len; ++i) wbuf[i] = over_model[p->off + i] = gen(10 + n, p->off + i);
    rt_expect_eq(p->async ? "async overwrite" : "overwrite", (long)direct_write(fd, wbuf, p->len, p->off, p->async),
                 p->len);
  }
  rt_sys3(SYS_close, fd, 0, 0);
  check_over("overwritten");
}

static int mount_(const char* type, const char* options) {
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)type, 0, (long)options, 0);
  rt_expect_eq("mount", r, 0);
  return r == 0;
}

int main(int argc, char** argv) {
  if (argc < 5) return 100;
  const char* mode = argv[3];
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", 0060000 | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  if (!mount_(argv[2], argv[4])) return rt_failures;
  if (rt_streq(mode, "holes")) holes();
  else if (rt_streq(mode, "failprep")) failprep();
  else if (rt_streq(mode, "failwrite")) failwrite();
  else if (rt_streq(mode, "failcheck")) check_victim("after recovery");
  else if (rt_streq(mode, "overwrite")) overwrite();
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (rt_streq(mode, "holes") || rt_streq(mode, "overwrite")) {
    if (!mount_(argv[2], argv[4])) return rt_failures;
    if (rt_streq(mode, "holes")) check_holes("after mount");
    else check_over("after mount");
    rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  }
  return rt_failures;
}
