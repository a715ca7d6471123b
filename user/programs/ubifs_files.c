/* A UBIFS volume as a program uses it: mounted read-write on /mnt, files
 * written with write (one of them grown with ftruncate first) and fsync, a
 * rename, a hard link and a symbolic link, and a file written through a
 * shared mapping; then unmounted, mounted again read-only and everything
 * read back.
 *
 * Argument: the volume name (such as ubi0:rootfs). Each failed step prints
 * a line; the exit status is the number of them, "ok" is printed at the
 * end when there are none. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define MS_RDONLY 1
#define EROFS 30

#define GROWN_LEN 10000
#define WRITTEN_LEN 6000
#define PAGE 4096
#define MAPPED_LEN (2 * PAGE + 1000)
#define PROT_RW 3
#define MAP_SHARED 1

static char buf[12288];

static unsigned char pattern(unsigned seed, unsigned i) { return (unsigned char)((i * 2654435761u + seed) >> 13); }

static long sys2(long nr, long a, long b) { return rt_syscall(nr, a, b, 0, 0, 0, 0); }

static void mount_volume(const char* vol, long flags) {
  rt_expect_eq("mount", rt_syscall(SYS_mount, (long)vol, (long)"/mnt", (long)"ubifs", flags, 0, 0), 0);
}

/* A file grown by ftruncate, then written in its middle: a hole before and
 * after the written bytes. */
static void write_grown(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "open for growing", fd);
  rt_expect_eq("ftruncate", sys2(SYS_ftruncate, fd, GROWN_LEN), 0);
  for (unsigned i = 0; i < 100; i++) buf[i] = (char)pattern(1, 5000 + i);
  rt_expect_eq("lseek", rt_sys3(SYS_lseek, fd, 5000, 0), 5000);
  rt_expect_eq("write in the middle", rt_sys3(SYS_write, fd, (long)buf, 100), 100);
  rt_expect_eq("fsync", sys2(SYS_fsync, fd, 0), 0);
  rt_expect_eq("close", sys2(SYS_close, fd, 0), 0);
}

static void write_plain(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "open for writing", fd);
  for (unsigned i = 0; i < WRITTEN_LEN; i++) buf[i] = (char)pattern(2, i);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, WRITTEN_LEN), WRITTEN_LEN);
  rt_expect_eq("fsync", sys2(SYS_fsync, fd, 0), 0);
  rt_expect_eq("close", sys2(SYS_close, fd, 0), 0);
}

/* A file written through a shared mapping and never fsynced: its first
 * page is on flash and is read through the mapping before being
 * overwritten, the other two are holes dirtied by write faults, the last
 * of them only partly inside the file. Unmounting writes it all. */
static void write_mapped(const char* path) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  rt_expect(fd >= 0, "open for mapping", fd);
  for (unsigned i = 0; i < PAGE; i++) buf[i] = (char)pattern(5, i);
  rt_expect_eq("write before mapping", rt_sys3(SYS_write, fd, (long)buf, PAGE), PAGE);
  rt_expect_eq("fsync before mapping", sys2(SYS_fsync, fd, 0), 0);
  rt_expect_eq("ftruncate before mapping", sys2(SYS_ftruncate, fd, MAPPED_LEN), 0);
  long map = rt_syscall(SYS_mips_mmap2, 0, 3 * PAGE, PROT_RW, MAP_SHARED, fd, 0);
  rt_expect(map > 0 || map < -4096, "mmap", map);
  if (map <= 0 && map >= -4096) return;
  unsigned char* p = (unsigned char*)map;
  unsigned bad = 0;
  for (unsigned i = 0; i < PAGE; i++) bad += p[i] != pattern(5, i);
  rt_expect_eq("read through the mapping", bad, 0);
  for (unsigned i = 3 * PAGE; i-- > 0;) p[i] = pattern(3, i);
  rt_expect_eq("munmap", rt_sys3(SYS_munmap, map, 3 * PAGE, 0), 0);
  rt_expect_eq("close mapped", sys2(SYS_close, fd, 0), 0);
}

/* Whether path holds len bytes of pattern seed (zeros outside [from, to)). */
static void check_range(const char* what, const char* path, unsigned seed, unsigned len, unsigned from, unsigned to) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  rt_expect(fd >= 0, what, fd);
  if (fd < 0) return;
  long n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf);
  rt_expect_eq(what, n, len);
  unsigned bad = 0;
  for (long i = 0; i < n && i < (long)len; i++) {
    unsigned char want = (unsigned)i >= from && (unsigned)i < to ? pattern(seed, (unsigned)i) : 0;
    bad += (unsigned char)buf[i] != want;
  }
  rt_expect_eq(what, bad, 0);
  sys2(SYS_close, fd, 0);
}

static void check_file(const char* what, const char* path, unsigned seed, unsigned len) {
  check_range(what, path, seed, len, 0, len);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    rt_puts("usage: ubifs_files VOLUME\n");
    return 100;
  }
  const char* vol = argv[1];
  rt_expect_eq("mkdir", sys2(SYS_mkdir, (long)"/mnt", 0755), 0);
  mount_volume(vol, 0);
  write_grown("/mnt/grown");
  write_plain("/mnt/plain");
  write_mapped("/mnt/mapped");
  rt_expect_eq("rename", sys2(SYS_rename, (long)"/mnt/plain", (long)"/mnt/renamed"), 0);
  rt_expect_eq("link", sys2(SYS_link, (long)"/mnt/renamed", (long)"/mnt/linked"), 0);
  rt_expect_eq("symlink", sys2(SYS_symlink, (long)"renamed", (long)"/mnt/sym"), 0);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);

  mount_volume(vol, MS_RDONLY);
  check_range("grown", "/mnt/grown", 1, GROWN_LEN, 5000, 5100);
  check_file("renamed", "/mnt/renamed", 2, WRITTEN_LEN);
  check_file("linked", "/mnt/linked", 2, WRITTEN_LEN);
  check_file("symlink", "/mnt/sym", 2, WRITTEN_LEN);
  check_file("mapped", "/mnt/mapped", 3, MAPPED_LEN);
  rt_expect_eq("read-only", rt_sys3(SYS_open, (long)"/mnt/new", O_RDWR | O_CREAT, 0644), -EROFS);
  rt_expect_eq("umount", sys2(SYS_umount, (long)"/mnt", 0), 0);
  if (!rt_failures) rt_puts("ok\n");
  return rt_failures;
}
