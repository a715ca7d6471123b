/* What a program sees of an ext4 volume's error behaviour and of remounts
 * between read-only and read-write, on the disk of major 8 and the given
 * minor, mounted read-write on /mnt with the given options:
 *   ext4_errors MINOR FSTYPE OPTIONS damaged PATH
 *       reads PATH (damaged on disk), then creates and writes a file
 *   ext4_errors MINOR FSTYPE OPTIONS remount [REMOUNT-OPTIONS]
 *       writes a file, remounts read-only (writing fails), remounts
 *       read-write with the options (writing works again)
 *   ext4_errors MINOR FSTYPE OPTIONS owners
 *       creates a file in a directory of group 5 and prints its group,
 *       gives a file owner 70000 and group 70001, mounts again and
 *       prints the owner and group read back
 *   ext4_errors MINOR FSTYPE OPTIONS fill UID GID
 *       fills the volume as that user and group, and prints how many
 *       KiB it took before the write that failed
 *   ext4_errors MINOR FSTYPE OPTIONS names
 *       creates up to 150 files in a new directory, printing how many
 *       it made and the error that stopped it (0: none)
 *   ext4_errors MINOR FSTYPE OPTIONS options DEVNAME
 *       prints /proc/fs/ext4/DEVNAME/options and the volume's line of
 *       /proc/mounts
 *   ext4_errors MINOR FSTYPE OPTIONS journal JOURNALNAME
 *       prints /proc/fs/jbd2/JOURNALNAME/info, then writes and fsyncs a
 *       file three times and prints it again
 *   ext4_errors MINOR FSTYPE OPTIONS ordered-prepare
 *       writes and fsyncs /mnt/ordered (16 KiB) and prints its first block
 *   ext4_errors MINOR FSTYPE OPTIONS ordered-fail
 *       overwrites /mnt/ordered without fsync, creates and fsyncs another
 *       file (committing the overwrite's transaction), fsyncs
 *       /mnt/ordered, then creates a third file
 * Prints one "step result" line per step (a result is a byte count, 0, or
 * a negative error number), then unmounts; the exit status is 0 when the
 * volume mounted. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define S_IFBLK 0060000
#define MS_RDONLY 1
#define MS_REMOUNT 32

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static unsigned char buf[4096];

static void step(const char* what, long result) {
  rt_puts(what);
  rt_puts(" ");
  rt_puti(result);
  rt_nl();
}

/* The bytes read from path, or the first error. */
static long read_all(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    long n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf);
    if (n < 0) total = n;
    if (n <= 0) break;
    total += n;
  }
  rt_sys3(SYS_close, fd, 0, 0);
  return total;
}

/* Creates path and writes a few bytes: the count written, or the error. */
static long create(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return fd;
  long n = rt_sys3(SYS_write, fd, (long)"data\n", 5);
  rt_sys3(SYS_close, fd, 0, 0);
  return n;
}

static char text[4096];

/* The text of a file, or an empty text. */
static const char* file_text(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  long n = fd < 0 ? 0 : rt_sys3(SYS_read, fd, (long)text, sizeof text - 1);
  if (fd >= 0) rt_sys3(SYS_close, fd, 0, 0);
  text[n > 0 ? n : 0] = 0;
  return text;
}

/* The options files as the proc file system shows them. */
static void show_options(const char* dev) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0555, 0);
  step("mount-proc", rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0));
  char path[64] = "/proc/fs/ext4/";
  unsigned at = (unsigned)strlen(path), n = (unsigned)strlen(dev);
  memcpy(path + at, dev, n);
  memcpy(path + at + n, "/options", 9);
  rt_puts(file_text(path));
  file_text("/proc/mounts");
  for (const char* p = text; *p; ++p) {
    if (p[0] == ' ' && p[1] == '/' && p[2] == 'm' && p[3] == 'n' && p[4] == 't' && p[5] == ' ') {
      const char* start = p;
      while (start > text && start[-1] != '\n') --start;
      const char* end = p;
      while (*end && *end != '\n') ++end;
      rt_write(start, (unsigned)(end - start));
      rt_nl();
      break;
    }
  }
  step("umount-proc", rt_sys3(SYS_umount, (long)"/proc", 0, 0));
}

/* The journal's statistics before and after a few journalled writes. */
static void show_journal_info(const char* name) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0555, 0);
  step("mount-proc", rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0));
  char path[80] = "/proc/fs/jbd2/";
  unsigned at = (unsigned)strlen(path), n = (unsigned)strlen(name);
  if (n > 40) n = 40;
  memcpy(path + at, name, n);
  memcpy(path + at + n, "/info", 6);
  rt_puts(file_text(path));
  for (int i = 0; i < 3; ++i) {
    char file[] = "/mnt/logged0";
    file[11] = (char)('0' + i);
    long fd = rt_sys3(SYS_open, (long)file, O_WRONLY | O_CREAT, 0644);
    long r = fd < 0 ? fd : rt_sys3(SYS_write, fd, (long)"data\n", 5);
    if (fd >= 0 && r >= 0) r = rt_sys3(SYS_fsync, fd, 0, 0);
    if (fd >= 0) rt_sys3(SYS_close, fd, 0, 0);
    step("write-fsync", r);
  }
  rt_puts(file_text(path));
  step("umount-proc", rt_sys3(SYS_umount, (long)"/proc", 0, 0));
}

static void print_owner(const char* what, const char* path) {
  struct stat64 st;
  long r = rt_sys3(SYS_stat64, (long)path, (long)&st, 0);
  rt_puts(what);
  rt_puts(" ");
  if (r < 0) {
    rt_puti(r);
  } else {
    rt_putu(st.st_uid);
    rt_puts(" ");
    rt_putu(st.st_gid);
  }
  rt_nl();
}

/* Who owns new and changed files, as stored and read back. */
static void owners(const char* type, const char* options) {
  step("mkdir", rt_sys3(SYS_mkdir, (long)"/mnt/g", 0755, 0));
  step("chown-dir", rt_sys3(SYS_chown, (long)"/mnt/g", 0, 5));
  step("create", create("/mnt/g/f"));
  print_owner("new-file", "/mnt/g/f");
  step("create", create("/mnt/o"));
  step("chown", rt_sys3(SYS_chown, (long)"/mnt/o", 70000, 70001));
  step("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0));
  step("mount", rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)type, 0, (long)options, 0));
  print_owner("read-back", "/mnt/o");
}

static unsigned number(const char* s) {
  unsigned n = 0;
  for (; *s; ++s) n = n * 10 + (unsigned)(*s - '0');
  return n;
}

/* Writes 4 KiB pieces as uid:gid until a write fails. */
static void fill(unsigned uid, unsigned gid) {
  step("chmod", rt_sys3(SYS_chmod, (long)"/mnt", 0777, 0));
  step("setresgid", rt_sys3(SYS_setresgid, -1, gid, -1));
  step("setresuid", rt_sys3(SYS_setresuid, -1, uid, -1));
  long fd = rt_sys3(SYS_open, (long)"/mnt/fill", O_WRONLY | O_CREAT, 0644);
  long kib = 0, n = 0;
  memset(buf, 0x5A, sizeof buf);
  while (fd >= 0 && (n = rt_sys3(SYS_write, fd, (long)buf, sizeof buf)) == (long)sizeof buf) kib += 4;
  if (fd >= 0) rt_sys3(SYS_close, fd, 0, 0);
  rt_puts("filled ");
  rt_puti(kib);
  rt_nl();
  step("fill-error", fd < 0 ? fd : n);
  rt_sys3(SYS_setresuid, -1, 0, -1);
  rt_sys3(SYS_setresgid, -1, 0, -1);
}

static void names(void) {
  step("mkdir", rt_sys3(SYS_mkdir, (long)"/mnt/d", 0755, 0));
  char path[32] = "/mnt/d/name-of-a-file-000";
  unsigned made = 0;
  long err = 0;
  for (; made < 150; ++made) {
    path[22] = (char)('0' + made / 100);
    path[23] = (char)('0' + made / 10 % 10);
    path[24] = (char)('0' + made % 10);
    long fd = rt_sys3(SYS_open, (long)path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      err = fd;
      break;
    }
    rt_sys3(SYS_close, fd, 0, 0);
  }
  step("made", made);
  step("names-error", err);
}

#define FIBMAP 0x20000001

/* Writes 16 KiB over path from its start: the count, or the first error;
 * the descriptor stays open in *fd. */
static long overwrite(const char* path, long* fd) {
  *fd = rt_sys3(SYS_open, (long)path, O_WRONLY | O_CREAT, 0644);
  if (*fd < 0) return *fd;
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 5 + 3);
  long total = 0;
  for (int i = 0; i < 4; ++i) {
    long n = rt_sys3(SYS_write, *fd, (long)buf, sizeof buf);
    if (n < 0) return n;
    total += n;
  }
  return total;
}

static void ordered_prepare(void) {
  long fd;
  step("write", overwrite("/mnt/ordered", &fd));
  step("fsync", rt_sys3(SYS_fsync, fd, 0, 0));
  int block = 0;
  rt_sys3(SYS_ioctl, fd, FIBMAP, (long)&block);
  step("block", block);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* The file's new bytes are ordered data of the running transaction: the
 * commit another file's fsync asks for writes them first. */
static void ordered_fail(void) {
  long fd;
  step("overwrite", overwrite("/mnt/ordered", &fd));
  long other = rt_sys3(SYS_open, (long)"/mnt/other", O_WRONLY | O_CREAT, 0644);
  step("fsync-other", other < 0 ? other : rt_sys3(SYS_fsync, other, 0, 0));
  if (other >= 0) rt_sys3(SYS_close, other, 0, 0);
  step("fsync", rt_sys3(SYS_fsync, fd, 0, 0));
  rt_sys3(SYS_close, fd, 0, 0);
  step("create", create("/mnt/after-data-error"));
}

static long remount(long flags, const char* options) {
  return rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", 0, MS_REMOUNT | flags, (long)options, 0);
}

int main(int argc, char** argv) {
  if (argc < 5) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | minor));
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], 0, (long)argv[3], 0);
  step("mount", r);
  if (r < 0) return 2;
  if (rt_streq(argv[4], "damaged") && argc > 5) {
    step("read", read_all(argv[5]));
    step("create", create("/mnt/after-error"));
  } else if (rt_streq(argv[4], "remount")) {
    step("create", create("/mnt/before"));
    step("remount-ro", remount(MS_RDONLY, ""));
    step("create-ro", create("/mnt/while-ro"));
    step("remount-rw", remount(0, argc > 5 ? argv[5] : ""));
    step("create-rw", create("/mnt/after"));
    step("read", read_all("/mnt/before"));
  } else if (rt_streq(argv[4], "fill") && argc > 6) {
    fill(number(argv[5]), number(argv[6]));
  } else if (rt_streq(argv[4], "names")) {
    names();
  } else if (rt_streq(argv[4], "owners")) {
    owners(argv[2], argv[3]);
  } else if (rt_streq(argv[4], "options") && argc > 5) {
    show_options(argv[5]);
  } else if (rt_streq(argv[4], "journal") && argc > 5) {
    show_journal_info(argv[5]);
  } else if (rt_streq(argv[4], "ordered-prepare")) {
    ordered_prepare();
  } else if (rt_streq(argv[4], "ordered-fail")) {
    ordered_fail();
  }
  step("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0));
  return 0;
}
