/* Creates and removes names on a FAT volume mounted as vfat from the disk
 * of major 8 and the given minor, and lists the root directory through the
 * directory-listing ioctls, so a test sees the short names (aliases) and
 * long names the kernel made:
 *   fat_names MINOR OPTIONS STEPS
 * STEPS holds one step a line: "+NAME" creates a file (exclusively), "/NAME" makes a directory,
 * "-NAME" removes a file; each prints "NAME: RESULT". "both" lists every
 * entry as "SHORT|LONG", "short" as "SHORT" (ioctls READDIR_BOTH and
 * READDIR_SHORT). The exit status counts failed system calls of the
 * program's own (mount, listing). */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define O_EXCL 0x400
#define O_DIRECTORY 0x10000
#define S_IFBLK 0060000
#define VFAT_IOCTL_READDIR_BOTH 0x42187201
#define VFAT_IOCTL_READDIR_SHORT 0x42187202

struct fat_dirent {
  long d_ino;
  long d_off;
  unsigned short d_reclen;
  char d_name[256];
};

static struct fat_dirent ents[2];
static char path[512];

static void put(const char* s) { rt_write(s, strlen(s)); }

static const char* at_mnt(const char* name) {
  memcpy(path, "/mnt/", 5);
  memcpy(path + 5, name, strlen(name) + 1);
  return path;
}

static void report(const char* name, long r) {
  put(name);
  put(": ");
  rt_puti(r);
  rt_nl();
}

static void list(unsigned cmd) {
  long fd = rt_sys3(SYS_open, (long)"/mnt", O_RDONLY | O_DIRECTORY, 0);
  rt_expect(fd >= 0, "open /mnt", fd);
  for (;;) {
    long r = rt_sys3(SYS_ioctl, fd, cmd, (long)ents);
    if (r <= 0) {
      rt_expect(r == 0, "listing ioctl", r);
      rt_expect(ents[0].d_reclen == 0, "end record", ents[0].d_reclen);
      break;
    }
    if (rt_streq(ents[0].d_name, ".") || rt_streq(ents[0].d_name, "..")) continue;
    put(ents[0].d_name);
    if (cmd == VFAT_IOCTL_READDIR_BOTH) {
      put("|");
      put(ents[1].d_name);
    }
    rt_nl();
  }
  rt_sys3(SYS_close, fd, 0, 0);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  unsigned minor = 0;
  for (const char* p = argv[1]; *p; ++p) minor = minor * 10 + (unsigned)(*p - '0');
  rt_expect_eq("mknod", rt_sys3(SYS_mknod, (long)"/disk", S_IFBLK | 0600, (long)((8u << 8) | minor)), 0);
  rt_sys3(SYS_mkdir, (long)"/mnt", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"/disk", (long)"/mnt", (long)"vfat", 0, (long)argv[2], 0);
  if (r < 0) {
    put("mount: ");
    rt_puti(r);
    rt_nl();
    return 2;
  }
  static char steps[8192];
  unsigned n = strlen(argc > 3 ? argv[3] : "");
  if (n >= sizeof steps) return 100;
  memcpy(steps, argc > 3 ? argv[3] : "", n + 1);
  for (char* a = steps; *a;) {
    char* end = a;
    while (*end && *end != '\n') ++end;
    char* next = *end ? end + 1 : end;
    *end = 0;
    if (rt_streq(a, "both")) {
      list(VFAT_IOCTL_READDIR_BOTH);
    } else if (rt_streq(a, "short")) {
      list(VFAT_IOCTL_READDIR_SHORT);
    } else if (a[0] == '+') {
      long fd = rt_sys3(SYS_open, (long)at_mnt(a + 1), O_WRONLY | O_CREAT | O_EXCL, 0644);
      report(a + 1, fd < 0 ? fd : 0);
      if (fd >= 0) rt_sys3(SYS_close, fd, 0, 0);
    } else if (a[0] == '/') {
      report(a + 1, rt_sys3(SYS_mkdir, (long)at_mnt(a + 1), 0755, 0));
    } else if (a[0] == '-') {
      report(a + 1, rt_sys3(SYS_unlink, (long)at_mnt(a + 1), 0, 0));
    }
    a = next;
  }
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
