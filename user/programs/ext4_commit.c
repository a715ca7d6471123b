/* Updates that reach the disk without fsync, through the journal's
 * periodic commit, on an ext3/ext4 volume of the disk of major 8 and the
 * given minor:
 *   ext4_commit MINOR OPTIONS write 0         mounts on /mnt with OPTIONS,
 *                                             writes /mnt/kept (40 KiB)
 *                                             and makes /mnt/kept-dir,
 *                                             then ends without
 *                                             unmounting or syncing
 *   ext4_commit MINOR OPTIONS check EXPECT    mounts; with EXPECT 1 both
 *                                             are there with their bytes,
 *                                             with 0 neither is; unmounts
 *   ext4_commit MINOR OPTIONS umount          unmounts /mnt
 *   ext4_commit MINOR OPTIONS freeze 0        mounts, writes as "write"
 *                                             does, freezes the volume
 *                                             (a second freeze is EBUSY)
 *                                             and ends with it frozen
 *   ext4_commit MINOR OPTIONS thaw 0          creates a file on the frozen
 *                                             /mnt, which must wait until
 *                                             a child thaws the volume;
 *                                             a second thaw is EINVAL;
 *                                             unmounts
 * Each failed check prints a FAIL line; the exit status is their count. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define ENOENT 2
#define EINVAL 22
#define EBUSY 16
#define FIFREEZE 0xC0045877
#define FITHAW 0xC0045878
#define SIZE (40 * 1024)

static unsigned char buf[SIZE];


static unsigned char gen(unsigned i) { return (unsigned char)(i * 7 + (i >> 8) + 3); }

static unsigned num(const char* s) {
  unsigned n = 0;
  for (; *s; ++s) n = n * 10 + (unsigned)(*s - '0');
  return n;
}

static int mount_(const char* minor, const char* options) {
  rt_sys3(SYS_mknod, (long)"/cdisk", 0060000 | 0600, (long)((8u << 8) | num(minor)));
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/cdisk", (long)"/mnt", (long)"ext4", 0, (long)options, 0);
  rt_sys3(SYS_unlink, (long)"/cdisk", 0, 0);
  rt_expect_eq("mount", r, 0);
  return r == 0;
}

static void write_(void) {
  for (unsigned i = 0; i < SIZE; ++i) buf[i] = gen(i);
  long fd = rt_sys3(SYS_open, (long)"/mnt/kept", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create", fd);
  rt_expect_eq("write", rt_sys3(SYS_write, fd, (long)buf, SIZE), SIZE);
  rt_sys3(SYS_close, fd, 0, 0);
  rt_expect_eq("mkdir", rt_sys3(SYS_mkdir, (long)"/mnt/kept-dir", 0755, 0), 0);
}

static void check(int expect) {
  long fd = rt_sys3(SYS_open, (long)"/mnt/kept", O_RDONLY, 0);
  long dir = rt_sys3(SYS_open, (long)"/mnt/kept-dir", O_RDONLY, 0);
  if (!expect) {
    rt_expect_eq("no file", fd, -ENOENT);
    rt_expect_eq("no directory", dir, -ENOENT);
    return;
  }
  rt_expect(fd >= 0, "file", fd);
  rt_expect(dir >= 0, "directory", dir);
  memset(buf, 0, SIZE);
  rt_expect_eq("read", rt_sys3(SYS_read, fd, (long)buf, SIZE), SIZE);
  for (unsigned i = 0; i < SIZE; ++i)
    if (buf[i] != gen(i)) {
      rt_expect(0, "bytes", (long)i);
      break;
    }
  rt_sys3(SYS_close, fd, 0, 0);
  rt_sys3(SYS_close, dir, 0, 0);
}

static long volume_ioctl(unsigned long request) {
  long dir = rt_sys3(SYS_open, (long)"/mnt", O_RDONLY, 0);
  long r = rt_sys3(SYS_ioctl, dir, (long)request, 0);
  rt_sys3(SYS_close, dir, 0, 0);
  return r;
}

static void freeze(void) {
  write_();
  rt_expect_eq("freeze", volume_ioctl(FIFREEZE), 0);
  rt_expect_eq("second freeze", volume_ioctl(FIFREEZE), -EBUSY);
}

/* The parent writes to the frozen volume while a child, after letting it
 * run for a while, leaves a mark outside the volume and thaws it: the
 * parent's write must end only after the mark is there. */
static void thaw(void) {
  rt_sys3(SYS_unlink, (long)"/thawing", 0, 0);
  long pid = rt_sys3(SYS_fork, 0, 0, 0);
  if (pid == 0) {
    for (int i = 0; i < 200; ++i) rt_sys3(SYS_sched_yield, 0, 0, 0);
    long m = rt_sys3(SYS_open, (long)"/thawing", O_WRONLY | O_CREAT, 0644);
    rt_sys3(SYS_close, m, 0, 0);
    rt_exit(m >= 0 && volume_ioctl(FITHAW) == 0 ? 0 : 1);
  }
  long fd = rt_sys3(SYS_open, (long)"/mnt/late", O_WRONLY | O_CREAT, 0644);
  rt_expect(fd >= 0, "create while frozen", fd);
  long mark = rt_sys3(SYS_open, (long)"/thawing", O_RDONLY, 0);
  rt_expect(mark >= 0, "create waited for the thaw", mark);
  rt_sys3(SYS_close, mark, 0, 0);
  rt_expect_eq("write after thaw", rt_sys3(SYS_write, fd, (long)"late", 4), 4);
  rt_sys3(SYS_close, fd, 0, 0);
  int status = -1;
  rt_expect_eq("thawing child", rt_sys3(SYS_waitpid, pid, (long)&status, 0), pid);
  rt_expect_eq("thawing child status", status, 0);
  rt_expect_eq("second thaw", volume_ioctl(FITHAW), -EINVAL);
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
  if (rt_streq(argv[3], "umount")) {
    rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
    return rt_failures;
  }
  if (argc > 3 && rt_streq(argv[3], "thaw")) {
    thaw();
    return rt_failures;
  }
  if (argc < 5 || !mount_(argv[1], argv[2])) return rt_failures + 100;
  if (rt_streq(argv[3], "freeze")) {
    freeze();
    return rt_failures;
  }
  if (rt_streq(argv[3], "write")) {
    write_();
    return rt_failures;
  }
  check((int)num(argv[4]));
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
