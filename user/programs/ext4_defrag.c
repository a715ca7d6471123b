/* Conversion to extents and extent moves on an ext4 volume mounted
 * read-write from the disk of major 8 and the given minor:
 *   ext4_defrag MINOR FSTYPE MODE OPTIONS
 * MODE:
 *   prepare  writes the block-mapped files migrate converts, on a volume
 *            without the extents feature
 *   migrate  block-mapped files (one past the double-indirect block, one
 *            with holes) become extent-mapped through EXT4_IOC_MIGRATE
 *            and chattr +e; a second conversion and clearing the flag are
 *            refused; the data read the same
 *   move     a fragmented file's blocks are exchanged with those of a
 *            preallocated donor, as a defragmenter does: the file keeps
 *            its data and takes the donor's run; refused requests change
 *            nothing; two unwritten ranges exchange entries only
 *   refuse   EXT4_IOC_MIGRATE on a volume without the extents feature
 * Every file's contents are checked again after a fresh mount. Each
 * failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define EBADF 9
#define EINVAL 22
#define EOPNOTSUPP 122
#define FS_IOC_FIEMAP 0xC020660B
#define FS_IOC_GETFLAGS 0x40046601
#define FS_IOC_SETFLAGS 0x80046602
#define EXT4_IOC_MIGRATE 0x20006609
#define EXT4_IOC_MOVE_EXT 0xC028660F
#define FIEMAP_FLAG_SYNC 1
#define FIEMAP_EXTENT_UNWRITTEN 0x800
#define FL_EXTENTS 0x80000

#define BIG_BLOCKS 300 /* past the 12 direct and 256 indirect 1 KiB blocks */
#define MOVE_SIZE 65536

static unsigned bs;
static unsigned char buf[16384];

static unsigned char gen(unsigned n, unsigned i) { return (unsigned char)(i * 13 + n * 37 + (i >> 10) + 1); }

static struct {
  unsigned fm_start_lo, fm_start_hi, fm_length_lo, fm_length_hi;
  unsigned fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
  struct {
    unsigned long long fe_logical, fe_physical, fe_length, fe_reserved64[2];
    unsigned fe_flags, fe_reserved[3];
  } fm_extents[64];
} map;

/* The file's extents (into map); their count, or -1. */
static long extents_of(long fd) {
  memset(&map, 0, sizeof map);
  map.fm_length_lo = map.fm_length_hi = ~0u;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 64;
  if (rt_sys3(SYS_ioctl, fd, FS_IOC_FIEMAP, (long)&map)) return -1;
  return map.fm_mapped_extents;
}

/* The block map's runs of contiguous blocks, as FIEMAP reports them; their
   count. */
static unsigned long long runs_before[64][2];
static long record_runs(long fd) {
  long runs = extents_of(fd);
  for (long e = 0; e < runs && e < 64; ++e) {
    runs_before[e][0] = map.fm_extents[e].fe_logical;
    runs_before[e][1] = map.fm_extents[e].fe_physical;
  }
  return runs;
}

/* After a conversion: one extent per recorded run, over the same blocks. */
static void expect_same_runs(const char* what, long fd, long runs) {
  rt_expect_eq(what, extents_of(fd), runs);
  unsigned bad = 0;
  for (long e = 0; e < runs && e < 64; ++e)
    bad += runs_before[e][0] != map.fm_extents[e].fe_logical || runs_before[e][1] != map.fm_extents[e].fe_physical;
  rt_expect(!bad, "extents map the same blocks", bad);
}

static long get_flags(long fd) {
  unsigned flags = 0;
  long r = rt_sys3(SYS_ioctl, fd, FS_IOC_GETFLAGS, (long)&flags);
  return r ? r : (long)flags;
}

static long set_flags(long fd, unsigned flags) { return rt_sys3(SYS_ioctl, fd, FS_IOC_SETFLAGS, (long)&flags); }

static long open_(const char* path, long flags) {
  long fd = rt_sys3(SYS_open, (long)path, flags, 0644);
  rt_expect(fd >= 0, path, fd);
  return fd;
}

/* Writes file n's bytes [off, off + len). */
static void put(long fd, unsigned n, unsigned off, unsigned len) {
  rt_sys3(SYS_lseek, fd, (long)off, 0);
  for (unsigned done = 0; done < len;) {
    unsigned chunk = len - done < sizeof buf ? len - done : sizeof buf;
    for (unsigned i = 0; i < chunk; ++i) buf[i] = gen(n, off + done + i);
    rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, chunk), chunk);
    done += chunk;
  }
}

/* Checks file n's bytes [off, off + len): its own data, or zeros. */
static void check(const char* path, unsigned n, unsigned off, unsigned len, int zeros) {
  long fd = open_(path, O_RDONLY);
  rt_sys3(SYS_lseek, fd, (long)off, 0);
  unsigned bad = 0;
  for (unsigned done = 0; done < len;) {
    unsigned chunk = len - done < sizeof buf ? len - done : sizeof buf;
    if (rt_sys3(SYS_read, fd, (long)buf, chunk) != chunk) {
      bad++;
      break;
    }
    for (unsigned i = 0; i < chunk; ++i) bad += buf[i] != (zeros ? 0 : gen(n, off + done + i));
    done += chunk;
  }
  rt_expect(!bad, path, bad);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* ---- migrate ---- */

/* The holey file: more runs than the inode holds extents, between holes. */
static const struct {
  unsigned first, count;
} holey[] = {{0, 4}, {20, 10}, {40, 2}, {60, 3}, {200, 5}, {400, 10}};

static void check_migrated(void) {
  check("/mnt/big", 1, 0, BIG_BLOCKS * bs, 0);
  for (unsigned i = 0; i < sizeof holey / sizeof holey[0]; ++i)
    check("/mnt/holey", 2, holey[i].first * bs, holey[i].count * bs, 0);
  check("/mnt/holey", 2, 4 * bs, 6 * bs, 1);
  check("/mnt/holey", 2, 12 * bs, 8 * bs, 1);
}

/* Block-mapped files, written before the volume has the extents feature. */
static void prepare(void) {
  long big = open_("/mnt/big", O_RDWR | O_CREAT | O_TRUNC);
  put(big, 1, 0, BIG_BLOCKS * bs);
  long holey_fd = open_("/mnt/holey", O_RDWR | O_CREAT | O_TRUNC);
  for (unsigned i = 0; i < sizeof holey / sizeof holey[0]; ++i)
    put(holey_fd, 2, holey[i].first * bs, holey[i].count * bs);
  rt_expect_eq("block-mapped", get_flags(big) & FL_EXTENTS, 0);
  rt_sys3(SYS_close, big, 0, 0);
  rt_sys3(SYS_close, holey_fd, 0, 0);
}

static void migrate(void) {
  long big = open_("/mnt/big", O_RDWR);
  long holey_fd = open_("/mnt/holey", O_RDWR);
  rt_expect_eq("still block-mapped", get_flags(big) & FL_EXTENTS, 0);

  long runs = record_runs(big);
  rt_expect_eq("migrate", rt_sys3(SYS_ioctl, big, EXT4_IOC_MIGRATE, 0), 0);
  rt_expect(get_flags(big) & FL_EXTENTS, "extents after migrate", get_flags(big));
  expect_same_runs("extents of big", big, runs);
  rt_expect_eq("migrate again", rt_sys3(SYS_ioctl, big, EXT4_IOC_MIGRATE, 0), -EINVAL);
  rt_expect_eq("clear extents", set_flags(big, (unsigned)get_flags(big) & ~FL_EXTENTS), -EOPNOTSUPP);

  /* Where delayed allocation placed them, a run may lie in pieces. */
  long holey_runs = record_runs(holey_fd);
  rt_expect(holey_runs >= (long)(sizeof holey / sizeof holey[0]), "runs of holey", holey_runs);
  rt_expect_eq("chattr +e", set_flags(holey_fd, (unsigned)get_flags(holey_fd) | FL_EXTENTS), 0);
  rt_expect(get_flags(holey_fd) & FL_EXTENTS, "extents after chattr", get_flags(holey_fd));
  expect_same_runs("extents of holey", holey_fd, holey_runs);
  /* The converted files grow through their trees. */
  put(holey_fd, 2, 10 * bs, 2 * bs);
  rt_sys3(SYS_close, big, 0, 0);
  rt_sys3(SYS_close, holey_fd, 0, 0);
  check_migrated();
  check("/mnt/holey", 2, 10 * bs, 2 * bs, 0);
}

/* ---- move ---- */

struct move_extent {
  unsigned reserved, donor_fd;
  unsigned long long orig_start, donor_start, len, moved_len;
};

static long move(long fd, long donor, unsigned start, unsigned dstart, unsigned len, unsigned long long* moved) {
  struct move_extent me = {0, (unsigned)donor, start, dstart, len, 77};
  long r = rt_sys3(SYS_ioctl, fd, EXT4_IOC_MOVE_EXT, (long)&me);
  if (moved) *moved = me.moved_len;
  return r;
}

static long falloc(long fd, unsigned len) { return rt_syscall(SYS_fallocate, fd, 0, 0, 0, len, 0); }
static long falloc_at(long fd, unsigned off, unsigned len) { return rt_syscall(SYS_fallocate, fd, 0, off, 0, len, 0); }

/* A file written in synced pieces of four blocks, a block of a spacer
 * file allocated after each: both are closed in between, which gives back
 * what the allocator had set aside for them, so that the spacer takes the
 * block where the next piece would continue the last and each piece is an
 * extent of its own. */
static void fragmented(void) {
  for (unsigned off = 0; off < MOVE_SIZE; off += 4 * bs) {
    long frag = open_("/mnt/frag", O_RDWR | O_CREAT | (off ? 0 : O_TRUNC));
    put(frag, 3, off, 4 * bs);
    rt_sys3(SYS_fsync, frag, 0, 0);
    rt_sys3(SYS_close, frag, 0, 0);
    long spacer = open_("/mnt/spacer", O_RDWR | O_CREAT);
    rt_expect_eq("spacer", falloc_at(spacer, off / 4, bs), 0);
    rt_sys3(SYS_close, spacer, 0, 0);
  }
  rt_expect_eq("unlink spacer", rt_sys3(SYS_unlink, (long)"/mnt/spacer", 0, 0), 0);
}

static void refusals(long frag, long donor) {
  unsigned long long moved = 0;
  long ro = open_("/mnt/frag", O_RDONLY);
  long dir = open_("/mnt", O_RDONLY);
  static const struct {
    const char* what;
    int self, readonly_donor, dir_donor;
    unsigned start, dstart, len;
    long want;
  } cases[] = {
      {"same file", 1, 0, 0, 0, 0, 4, -EINVAL},
      {"past the end", 0, 0, 0, MOVE_SIZE, MOVE_SIZE, 4, -EINVAL},
      {"donor read-only", 0, 1, 0, 0, 0, 4, -EBADF},
      {"directory donor", 0, 0, 1, 0, 0, 4, -EBADF},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    long d = cases[i].self ? frag : cases[i].readonly_donor ? ro : cases[i].dir_donor ? dir : donor;
    rt_expect_eq(cases[i].what, move(frag, d, cases[i].start, cases[i].dstart, cases[i].len, &moved),
                 cases[i].want);
  }
  /* Refusals after the request was read report no block moved. */
  rt_expect_eq("other start", move(frag, donor, 0, 1, 4, &moved), -EINVAL);
  rt_expect_eq("nothing moved", (long)moved, 0);
  long wo = open_("/mnt/frag", O_WRONLY);
  rt_expect_eq("file write-only", move(wo, donor, 0, 0, 4, 0), -EBADF);
  rt_sys3(SYS_close, wo, 0, 0);
  rt_sys3(SYS_close, ro, 0, 0);
  rt_sys3(SYS_close, dir, 0, 0);
}

static void move_mode(void) {
  fragmented();
  long frag = open_("/mnt/frag", O_RDWR);
  long before = extents_of(frag);
  rt_expect(before >= (long)(MOVE_SIZE / (4 * bs)), "fragmented", before);
  unsigned long long old_first = map.fm_extents[0].fe_physical;
  long donor = open_("/mnt/donor", O_RDWR | O_CREAT | O_TRUNC);
  rt_expect_eq("preallocate donor", falloc(donor, MOVE_SIZE), 0);
  long donor_extents = extents_of(donor);
  unsigned long long donor_first = map.fm_extents[0].fe_physical;
  refusals(frag, donor);

  unsigned blocks = MOVE_SIZE / bs;
  unsigned long long moved = 0;
  /* A longer count is trimmed to the files. */
  rt_expect_eq("move", move(frag, donor, 0, 0, blocks + 100, &moved), 0);
  rt_expect_eq("blocks moved", (long)moved, (long)blocks);
  long after = extents_of(frag);
  rt_expect_eq("extents after move", after, donor_extents);
  rt_expect(map.fm_extents[0].fe_physical == donor_first, "takes the donor's blocks", 0);
  rt_expect(!(map.fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN), "stays written", map.fm_extents[0].fe_flags);
  extents_of(donor);
  rt_expect(map.fm_extents[0].fe_physical == old_first, "donor takes the old blocks", 0);
  rt_expect(map.fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN, "donor stays unwritten", map.fm_extents[0].fe_flags);
  rt_sys3(SYS_close, frag, 0, 0);
  check("/mnt/frag", 3, 0, MOVE_SIZE, 0);
  check("/mnt/donor", 0, 0, MOVE_SIZE, 1);

  /* Unwritten on both sides: only the entries change. */
  long a = open_("/mnt/prealloc", O_RDWR | O_CREAT | O_TRUNC);
  rt_expect_eq("preallocate", falloc(a, 8 * bs), 0);
  long b = open_("/mnt/donor2", O_RDWR | O_CREAT | O_TRUNC);
  rt_expect_eq("preallocate donor2", falloc(b, 8 * bs), 0);
  extents_of(b);
  unsigned long long b_first = map.fm_extents[0].fe_physical;
  rt_expect_eq("move unwritten", move(a, b, 2, 2, 4, &moved), 0);
  rt_expect_eq("unwritten moved", (long)moved, 4);
  rt_expect_eq("pieces", extents_of(a), 3);
  rt_expect(map.fm_extents[1].fe_physical == b_first + 2 * bs, "middle from donor2", 0);
  rt_expect(map.fm_extents[1].fe_flags & FIEMAP_EXTENT_UNWRITTEN, "middle unwritten", map.fm_extents[1].fe_flags);
  rt_sys3(SYS_close, a, 0, 0);
  rt_sys3(SYS_close, b, 0, 0);
  rt_sys3(SYS_close, donor, 0, 0);
  check("/mnt/prealloc", 0, 0, 8 * bs, 1);
  rt_expect_eq("unlink donor", rt_sys3(SYS_unlink, (long)"/mnt/donor", 0, 0), 0);
  rt_expect_eq("unlink donor2", rt_sys3(SYS_unlink, (long)"/mnt/donor2", 0, 0), 0);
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
  struct {
    unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
    unsigned st_size_lo, st_size_hi;
    int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
    unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
  } st;
  rt_sys3(SYS_stat64, (long)"/mnt", (long)&st, 0);
  bs = st.st_blksize;
  if (rt_streq(mode, "prepare")) {
    prepare();
  } else if (rt_streq(mode, "migrate")) {
    migrate();
  } else if (rt_streq(mode, "move")) {
    move_mode();
  } else {
    long fd = open_("/mnt/plain", O_RDWR | O_CREAT | O_TRUNC);
    put(fd, 5, 0, 4 * bs);
    rt_expect_eq("migrate without extents", rt_sys3(SYS_ioctl, fd, EXT4_IOC_MIGRATE, 0), -EINVAL);
    rt_expect_eq("flags kept", get_flags(fd) & FL_EXTENTS, 0);
    rt_sys3(SYS_close, fd, 0, 0);
  }
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  if (!mount_(argv[2], argv[4])) return rt_failures;
  if (rt_streq(mode, "prepare") || rt_streq(mode, "migrate")) {
    check_migrated();
  } else if (rt_streq(mode, "move")) {
    check("/mnt/frag", 3, 0, MOVE_SIZE, 0);
    check("/mnt/prealloc", 0, 0, 8 * bs, 1);
  } else {
    check("/mnt/plain", 5, 0, 4 * bs, 0);
  }
  rt_expect_eq("umount again", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
