/* Permission bits, owners and FAT attributes through the real calls, on a
 * volume mounted as vfat from the disk of major 8 and the given minor:
 *   fat_attrs MINOR OPTIONS STEPS
 * STEPS holds one step a line, each printing "STEP: RESULT":
 *   c NAME          create a file          d NAME       make a directory
 *   m NAME OCTAL    chmod                  o NAME UID   chown
 *   s NAME          the permission bits (octal)
 *   g NAME          the attribute ioctl's byte (hexadecimal)
 *   a NAME HEX      set attributes through the ioctl
 *   t NAME          set the access and modification times (utimes)
 *   u UID           act as user UID (the effective user; the group stays)
 * Names are relative to the mount ("/" is its root). The exit status
 * counts failed calls of the program's own (mount, umount). */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x100
#define S_IFBLK 0060000
#define FAT_IOCTL_GET_ATTRIBUTES 0x40047210
#define FAT_IOCTL_SET_ATTRIBUTES 0x80047211

struct stat64 {
  unsigned st_dev, st_pad0[3], st_ino_lo, st_ino_hi, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_pad1[3];
  unsigned st_size_lo, st_size_hi;
  int st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
  unsigned st_blksize, st_pad2, st_blocks_lo, st_blocks_hi;
};

static char path[512];

static void put(const char* s) { rt_write(s, strlen(s)); }

static void put_base(unsigned long v, unsigned base) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v);
  while (n) rt_write(&buf[--n], 1);
}

static unsigned long parse(const char* s, unsigned base) {
  unsigned long v = 0;
  for (; *s; ++s) {
    unsigned d = *s >= 'a' ? (unsigned)(*s - 'a' + 10) : (unsigned)(*s - '0');
    v = v * base + d;
  }
  return v;
}

static const char* at_mnt(const char* name) {
  memcpy(path, "/mnt/", 5);
  memcpy(path + 5, name, strlen(name) + 1);
  return path;
}

static long attr_ioctl(const char* name, unsigned cmd, unsigned* value) {
  long fd = rt_sys3(SYS_open, (long)at_mnt(name), O_RDONLY, 0);
  if (fd < 0) return fd;
  long r = rt_sys3(SYS_ioctl, fd, cmd, (long)value);
  rt_sys3(SYS_close, fd, 0, 0);
  return r;
}

static void step(char* s) {
  char* args[3] = {s, 0, 0};
  int n = 1;
  for (char* p = s; *p && n < 3; ++p)
    if (*p == ' ') {
      *p = 0;
      args[n++] = p + 1;
    }
  char op = args[0][0];
  const char* name = args[1] ? args[1] : "";
  put(args[0]);
  put(" ");
  put(name);
  if (args[2]) {
    put(" ");
    put(args[2]);
  }
  put(": ");
  long r = 0;
  struct stat64 st;
  unsigned value;
  switch (op) {
    case 'c':
      r = rt_sys3(SYS_open, (long)at_mnt(name), O_WRONLY | O_CREAT, 0644);
      if (r >= 0) r = rt_sys3(SYS_close, r, 0, 0);
      break;
    case 'd': r = rt_sys3(SYS_mkdir, (long)at_mnt(name), 0755, 0); break;
    case 'm': r = rt_sys3(SYS_chmod, (long)at_mnt(name), (long)parse(args[2], 8), 0); break;
    case 'o': r = rt_sys3(SYS_lchown, (long)at_mnt(name), (long)parse(args[2], 10), -1); break;
    case 's':
      r = rt_sys3(SYS_lstat64, (long)at_mnt(name), (long)&st, 0);
      if (!r) {
        put("0");
        put_base(st.st_mode & 07777, 8);
        rt_nl();
        return;
      }
      break;
    case 'g':
      r = attr_ioctl(name, FAT_IOCTL_GET_ATTRIBUTES, &value);
      if (!r) {
        put("0x");
        put_base(value, 16);
        rt_nl();
        return;
      }
      break;
    case 'a':
      value = (unsigned)parse(args[2], 16);
      r = attr_ioctl(name, FAT_IOCTL_SET_ATTRIBUTES, &value);
      break;
    case 't': {
      static long times[4] = {1600000000, 0, 1600000000, 0};
      r = rt_sys3(SYS_utimes, (long)at_mnt(name), (long)times, 0);
      break;
    }
    case 'u': r = rt_sys3(SYS_setresuid, -1, (long)parse(name, 10), -1); break;
  }
  rt_puti(r);
  rt_nl();
}

int main(int argc, char** argv) {
  if (argc < 4) return 100;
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
  static char steps[4096];
  unsigned n = strlen(argv[3]);
  if (n >= sizeof steps) return 100;
  memcpy(steps, argv[3], n + 1);
  for (char* a = steps; *a;) {
    char* end = a;
    while (*end && *end != '\n') ++end;
    char* next = *end ? end + 1 : end;
    *end = 0;
    step(a);
    a = next;
  }
  rt_sys3(SYS_setresuid, -1, 0, -1);
  rt_expect_eq("umount", rt_sys3(SYS_umount, (long)"/mnt", 0, 0), 0);
  return rt_failures;
}
