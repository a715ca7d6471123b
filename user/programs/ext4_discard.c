/* Freed space of an ext2, ext3 or ext4 volume and a discarding disk (major
 * 8 and the given minor), mounted on /mnt:
 *   ext4_discard MINOR FSTYPE OPTIONS free   mounts with OPTIONS, writes
 *                                            /mnt/gone (256 KiB), fsyncs
 *                                            it, prints "block N" (its
 *                                            first block), removes it and
 *                                            ends without syncing or
 *                                            unmounting
 *   ext4_discard MINOR FSTYPE OPTIONS sync   syncs, then unmounts /mnt
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_WRONLY 1
#define O_CREAT 0x100
#define FIBMAP 0x20000001
#define SIZE (256 * 1024)

static unsigned char buf[16 * 1024];

static void free_(const char* minor, const char* type, const char* options) {
  unsigned n = 0;
  for (const char* p = minor; *p; ++p) n = n * 10 + (unsigned)(*p - '0');
  rt_sys3(SYS_mknod, (long)"/ddisk", 0060000 | 0600, (long)((8u << 8) | n));
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/ddisk", (long)"/mnt", (long)type, 0, (long)options, 0);
  rt_sys3(SYS_unlink, (long)"/ddisk", 0, 0);
  rt_expect_eq("mount", r, 0);
  if (r) return;
  long fd = rt_sys3(SYS_open, (long)"/mnt/gone", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create", fd);
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(i * 13 + 1);
  for (unsigned done = 0; done < SIZE; done += sizeof buf)
    rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, sizeof buf), sizeof buf);
  rt_expect_eq("fsync", rt_sys3(SYS_fsync, fd, 0, 0), 0);
  int block = 0;
  rt_expect_eq("fibmap", rt_sys3(SYS_ioctl, fd, FIBMAP, (long)&block), 0);
  rt_puts("block ");
  rt_puti(block);
  rt_nl();
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("unlink", rt_sys3(SYS_unlink, (long)"/mnt/gone", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc < 5) return 100;
  if (rt_streq(argv[4], "free")) {
    free_(argv[1], argv[2], argv[3]);
  } else if (rt_streq(argv[4], "sync")) {
    rt_sys3(SYS_sync, 0, 0, 0);
    rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  } else {
    return 100;
  }
  return rt_failures;
}
