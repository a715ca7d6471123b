/* The walk the disk-image programs share: mounts the disk of major 8 and
 * the given minor read-only and prints the mounted tree, depth first, the
 * names of each directory in byte order, one line per entry:
 *   path type-and-attributes [size cksum | target | -]
 * The including program chooses the names to leave out and the
 * attributes (walk_skips, walk_put_attrs) and calls mount_walk_main.
 * A refused mount prints "mount: ERRNO" and ends with status 2; failed
 * steps print a FAIL line each and are counted in the exit status. */
#ifndef MOUNT_WALK_H
#define MOUNT_WALK_H

#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_DIRECTORY 0x10000
#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFLNK 0120000
#define S_IFIFO 0010000
#define S_IFBLK 0060000
#define MS_RDONLY 1

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

/* What the including program defines: whether to leave out a name of the
 * directory at rel_len, and the fields it prints between an entry's path
 * and its size and checksum (or link target, or "-"), each followed by a
 * space. */
static int walk_skips(unsigned rel_len, const char* name);
static void walk_put_attrs(unsigned type, const struct stat64* st);

static char arena[64 * 1024];
static unsigned arena_used;
static unsigned char io[16384];

static void put(const char* s) { rt_write(s, strlen(s)); }

/* The POSIX cksum of a file: CRC-32 (MSB first) of the data and then of
 * its length in as few bytes as it needs, complemented. */
static unsigned crc_byte(unsigned crc, unsigned char b) {
  crc ^= (unsigned)b << 24;
  for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  return crc;
}

static int file_cksum(const char* path, unsigned long long* size, unsigned* sum) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return (int)fd;
  unsigned crc = 0;
  unsigned long long total = 0;
  for (;;) {
    long n = rt_sys3(SYS_read, fd, (long)io, sizeof io);
    if (n < 0) {
      rt_sys3(SYS_close, fd, 0, 0);
      return (int)n;
    }
    if (!n) break;
    for (long i = 0; i < n; ++i) crc = crc_byte(crc, io[i]);
    total += (unsigned long long)n;
  }
  rt_sys3(SYS_close, fd, 0, 0);
  for (unsigned long long len = total; len; len >>= 8) crc = crc_byte(crc, (unsigned char)len);
  *size = total;
  *sum = ~crc;
  return 0;
}

static int name_less(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return (unsigned char)*a < (unsigned char)*b;
}

static void walk(const char* mnt, char* rel, unsigned rel_len) {
  char path[512];
  memcpy(path, mnt, strlen(mnt));
  memcpy(path + strlen(mnt), rel, rel_len + 1);
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) {
    rt_expect(0, "open directory", fd);
    return;
  }
  unsigned mark = arena_used;
  char* names[512];
  int count = 0;
  for (;;) {
    long n = rt_sys3(SYS_getdents64, fd, (long)io, sizeof io);
    if (n < 0) rt_expect(0, "getdents64", n);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen = (unsigned short)(io[off + 16] | io[off + 17] << 8);
      const char* name = (const char*)io + off + 19;
      off += reclen;
      if (rt_streq(name, ".") || rt_streq(name, "..")) continue;
      if (walk_skips(rel_len, name)) continue;
      unsigned len = strlen(name) + 1;
      if (count == 512 || arena_used + len > sizeof arena) {
        rt_expect(0, "too many names", count);
        break;
      }
      names[count] = arena + arena_used;
      memcpy(names[count], name, len);
      arena_used += len;
      count++;
    }
  }
  rt_sys3(SYS_close, fd, 0, 0);
  for (int i = 1; i < count; ++i)
    for (int j = i; j > 0 && name_less(names[j], names[j - 1]); --j) {
      char* t = names[j];
      names[j] = names[j - 1];
      names[j - 1] = t;
    }
  for (int i = 0; i < count; ++i) {
    unsigned len = strlen(names[i]);
    rel[rel_len] = '/';
    memcpy(rel + rel_len + 1, names[i], len + 1);
    memcpy(path + strlen(mnt), rel, rel_len + len + 2);
    struct stat64 st;
    long r = rt_sys3(SYS_lstat64, (long)path, (long)&st, 0);
    if (r < 0) {
      rt_expect(0, "lstat64", r);
      continue;
    }
    unsigned type = st.st_mode & S_IFMT;
    put(rel);
    walk_put_attrs(type, &st);
    if (type == S_IFLNK) {
      char target[256];
      long n = rt_sys3(SYS_readlink, (long)path, (long)target, sizeof target - 1);
      if (n < 0) rt_expect(0, "readlink", n);
      target[n > 0 ? n : 0] = 0;
      put(target);
    } else if (type == S_IFDIR || type == S_IFIFO) {
      put("-");
    } else {
      unsigned long long size = 0;
      unsigned sum = 0;
      int err = file_cksum(path, &size, &sum);
      if (err) rt_expect(0, "read", err);
      rt_expect(size == ((unsigned long long)st.st_size_hi << 32 | st.st_size_lo), "size from stat", (long)size);
      rt_putu(size);
      put(" ");
      rt_putu(sum);
    }
    rt_nl();
    if (type == S_IFDIR) walk(mnt, rel, rel_len + 1 + len);
    rel[rel_len] = 0;
  }
  arena_used = mark;
}

static int mount_walk_main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)argv[2], MS_RDONLY,
                      (long)(argc > 3 ? argv[3] : ""), 0);
  if (r < 0) {
    put("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  char rel[512] = "";
  walk("/mnt", rel, 0);
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}

#endif
