/* File-system work in a directory, one source for the box (ext4 on a
 * RAM-backed disk) and for the host (its tmpfs):
 *   ext4_bench write DIR MIB    MIB MiB written to DIR/seq.bin in 1 MiB
 *                               calls, then fsynced
 *   ext4_bench read DIR MIB     the same file read back in 1 MiB calls and
 *                               its bytes checked
 *   ext4_bench meta DIR COUNT   COUNT small files created in DIR/meta,
 *                               each stat'ed, renamed and unlinked
 * On the box only, the volume's set-up around them:
 *   ext4_bench mount MINOR DIR  mounts the disk of major 8 and MINOR as
 *                               ext4 on DIR
 *   ext4_bench umount DIR 0     unmounts it
 * Exits 0 when every call did what it should. */
#ifdef __mips__

#include <rt.h>
#include <sysnum.h>

#define EB_O_RDONLY 0
#define EB_O_WRONLY 1
#define EB_O_CREAT_TRUNC 0x300
struct eb_stat {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_times[6];
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};
static long eb3(long nr, long a, long b, long c) { return rt_syscall(nr, a, b, c, 0, 0, 0); }
static long eb_open(const char* p, long flags) { return eb3(SYS_open, (long)p, flags, 0644); }
static long eb_write(long fd, const void* b, unsigned n) { return eb3(SYS_write, fd, (long)b, n); }
static long eb_read(long fd, void* b, unsigned n) { return eb3(SYS_read, fd, (long)b, n); }
static long eb_fsync(long fd) { return eb3(SYS_fsync, fd, 0, 0); }
static long eb_close(long fd) { return eb3(SYS_close, fd, 0, 0); }
static long eb_mkdir(const char* p) { return eb3(SYS_mkdir, (long)p, 0755, 0); }
static long eb_rmdir(const char* p) { return eb3(SYS_rmdir, (long)p, 0, 0); }
static long eb_unlink(const char* p) { return eb3(SYS_unlink, (long)p, 0, 0); }
static long eb_rename(const char* a, const char* b) { return eb3(SYS_rename, (long)a, (long)b, 0); }
static long eb_stat_size(const char* p) {
  struct eb_stat st;
  long r = eb3(SYS_stat64, (long)p, (long)&st, 0);
  return r < 0 ? r : (long)st.st_size_lo;
}
static unsigned eb_num(const char* s);
static int eb_mount(const char* minor, const char* dir) {
  if (eb3(SYS_mknod, (long)"/bench-disk", 0060000 | 0600, (long)((8u << 8) | eb_num(minor)))) return 2;
  eb_mkdir(dir);
  return rt_syscall(SYS_mount, (long)"/bench-disk", (long)dir, (long)"ext4", 0, (long)"", 0) ? 3 : 0;
}
static int eb_umount(const char* dir) { return eb3(SYS_umount, (long)dir, 0, 0) ? 2 : 0; }

#else

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#define EB_O_RDONLY O_RDONLY
#define EB_O_WRONLY O_WRONLY
#define EB_O_CREAT_TRUNC (O_CREAT | O_TRUNC)
static long eb_open(const char* p, long flags) { return open(p, (int)flags, 0644); }
static long eb_write(long fd, const void* b, unsigned n) { return write((int)fd, b, n); }
static long eb_read(long fd, void* b, unsigned n) { return read((int)fd, b, n); }
static long eb_fsync(long fd) { return fsync((int)fd); }
static long eb_close(long fd) { return close((int)fd); }
static long eb_mkdir(const char* p) { return mkdir(p, 0755); }
static long eb_rmdir(const char* p) { return rmdir(p); }
static long eb_unlink(const char* p) { return unlink(p); }
static long eb_rename(const char* a, const char* b) { return rename(a, b); }
static long eb_stat_size(const char* p) {
  struct stat st;
  return stat(p, &st) ? -1 : (long)st.st_size;
}
/* The host's directory needs no set-up. */
static int eb_mount(const char* minor, const char* dir) {
  (void)minor;
  (void)dir;
  return 100;
}
static int eb_umount(const char* dir) {
  (void)dir;
  return 100;
}

#endif

enum { CHUNK = 1 << 20, SMALL = 100 };

static unsigned chunk[CHUNK / 4];

static unsigned eb_num(const char* s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

/* dir + "/" + tail [+ number]. */
static void path_of(char* out, const char* dir, const char* tail, long number) {
  unsigned n = 0;
  while (*dir) out[n++] = *dir++;
  out[n++] = '/';
  while (*tail) out[n++] = *tail++;
  if (number >= 0) {
    char digits[12];
    int k = 0;
    do digits[k++] = (char)('0' + number % 10);
    while ((number /= 10));
    while (k) out[n++] = digits[--k];
  }
  out[n] = 0;
}

static void fill(unsigned index) {
  for (unsigned i = 0; i < CHUNK / 4; i += 1024) chunk[i] = index * 2654435761u + i;
}

static int seq_write(const char* dir, unsigned mib) {
  char path[256];
  path_of(path, dir, "seq.bin", -1);
  long fd = eb_open(path, EB_O_WRONLY | EB_O_CREAT_TRUNC);
  if (fd < 0) return 2;
  for (unsigned i = 0; i < mib; ++i) {
    fill(i);
    if (eb_write(fd, chunk, CHUNK) != CHUNK) return 3;
  }
  if (eb_fsync(fd) || eb_close(fd)) return 4;
  return 0;
}

static int seq_read(const char* dir, unsigned mib) {
  char path[256];
  path_of(path, dir, "seq.bin", -1);
  long fd = eb_open(path, EB_O_RDONLY);
  if (fd < 0) return 2;
  for (unsigned i = 0; i < mib; ++i) {
    if (eb_read(fd, chunk, CHUNK) != CHUNK) return 3;
    if (chunk[1024] != i * 2654435761u + 1024) return 5;
  }
  if (eb_read(fd, chunk, CHUNK) != 0) return 6;
  eb_close(fd);
  return eb_unlink(path) ? 7 : 0;
}

static int meta(const char* dir, unsigned count) {
  char base[256], path[256], to[256];
  path_of(base, dir, "meta", -1);
  if (eb_mkdir(base)) return 2;
  for (unsigned i = 0; i < count; ++i) {
    path_of(path, base, "small-file-", i);
    long fd = eb_open(path, EB_O_WRONLY | EB_O_CREAT_TRUNC);
    if (fd < 0) return 3;
    if (eb_write(fd, chunk, SMALL) != SMALL) return 4;
    eb_close(fd);
  }
  for (unsigned i = 0; i < count; ++i) {
    path_of(path, base, "small-file-", i);
    if (eb_stat_size(path) != SMALL) return 5;
  }
  for (unsigned i = 0; i < count; ++i) {
    path_of(path, base, "small-file-", i);
    path_of(to, base, "renamed-", i);
    if (eb_rename(path, to)) return 6;
  }
  for (unsigned i = 0; i < count; ++i) {
    path_of(to, base, "renamed-", i);
    if (eb_unlink(to)) return 7;
  }
  return eb_rmdir(base) ? 8 : 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (argv[1][0] == 'm' && argv[1][1] == 'o') return eb_mount(argv[2], argv[3]);
  if (argv[1][0] == 'u') return eb_umount(argv[2]);
  unsigned n = eb_num(argv[3]);
  switch (argv[1][0]) {
    case 'w': return seq_write(argv[2], n);
    case 'r': return seq_read(argv[2], n);
    case 'm': return meta(argv[2], n);  /* "meta" */
    default: return 100;
  }
}
