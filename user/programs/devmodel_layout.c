/* Checks the device model as user space sees it: mounts sysfs on /sys and
 * the device-node tree on /dev, then walks a table of expectations (links,
 * file contents, node types, numbers and modes, things that must be gone).
 *
 *   devmodel_layout layout <online-cpus> <mtd-index>
 *                       the tree with every device present; also replaces
 *                       /dev/ttyS2 by a file
 *   devmodel_layout after <mtd-index>
 *                       after the kernel deleted ttyS1, ttyS2, the nested
 *                       node zt/a/b and the MTD device
 *
 * Prints one line per failed check and exits with the number of failures. */
#include <rt.h>
#include <sysnum.h>

enum kind { LINK, TEXT, CHR, BLK, REG, DIR, ABSENT };

struct check {
  enum kind kind;
  const char* path;
  const char* text;   /* LINK, TEXT: the expected contents */
  unsigned rdev;      /* CHR, BLK: major << 8 | minor (small numbers) */
  unsigned perm;      /* CHR, BLK, DIR (when set): permission bits */
};

static const struct check layout[] = {
    {LINK, "/sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0", 0, 0},
    {LINK, "/sys/devices/platform/serial8250/tty/ttyS0/subsystem", "../../../../../class/tty", 0, 0},
    {LINK, "/sys/devices/platform/serial8250/tty/ttyS0/device", "../../../serial8250", 0, 0},
    {TEXT, "/sys/class/tty/ttyS0/dev", "4:64\n", 0, 0},
    {TEXT, "/sys/dev/char/4:64/uevent", "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n", 0, 0},
    {LINK, "/sys/dev/char/4:64", "../../devices/platform/serial8250/tty/ttyS0", 0, 0},
    {LINK, "/sys/class/tty/tty", "../../devices/virtual/tty/tty", 0, 0},
    {TEXT, "/sys/devices/virtual/tty/tty/uevent", "MAJOR=5\nMINOR=0\nDEVNAME=tty\nDEVMODE=0666\n", 0, 0},
    {LINK, "/sys/bus/platform/devices/serial8250", "../../../devices/platform/serial8250", 0, 0},
    {LINK, "/sys/devices/platform/serial8250/subsystem", "../../../bus/platform", 0, 0},
    {LINK, "/sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250", 0, 0},
    {LINK, "/sys/bus/platform/drivers/serial8250/serial8250", "../../../../devices/platform/serial8250", 0, 0},
    {TEXT, "/sys/devices/platform/serial8250/modalias", "platform:serial8250\n", 0, 0},
    {TEXT, "/sys/devices/platform/serial8250/uevent", "DRIVER=serial8250\nMODALIAS=platform:serial8250\n", 0,
     0},
    {TEXT, "/sys/bus/platform/drivers_autoprobe", "1\n", 0, 0},
    {DIR, "/sys/block", 0, 0, 0},
    {TEXT, "/sys/devices/system/cpu/kernel_max", "1\n", 0, 0},
    {TEXT, "/sys/devices/system/cpu/cpu0/topology/thread_siblings", "1\n", 0, 0},
    {TEXT, "/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0\n", 0, 0},
    {TEXT, "/sys/devices/system/cpu/cpu0/topology/core_id", "0\n", 0, 0},
    {LINK, "/sys/devices/system/cpu/cpu0/subsystem", "../../../../bus/cpu", 0, 0},
    {CHR, "/dev/ttyS0", 0, 0x440, 0600},
    {CHR, "/dev/ttyS1", 0, 0x441, 0600},
    {CHR, "/dev/tty", 0, 0x500, 0666},
    {CHR, "/dev/zt/a/b", 0, 0xf107, 0640},
    {DIR, "/dev/zt/a", 0, 0, 0755},
    {DIR, "/dev/zt", 0, 0, 0755},
    {BLK, "/dev/ztblk", 0, 0xf009, 0600},
    {DIR, "/sys/block/ztblk", 0, 0, 0},
    {LINK, "/sys/dev/block/240:9", "../../block/ztblk", 0, 0},
    {ABSENT, "/sys/class/block", 0, 0, 0},
};

static const struct check after[] = {
    {ABSENT, "/dev/ttyS1", 0, 0, 0},
    {REG, "/dev/ttyS2", 0, 0, 0},
    {ABSENT, "/dev/zt", 0, 0, 0},
    {CHR, "/dev/ttyS0", 0, 0x440, 0600},
    {ABSENT, "/sys/class/tty/ttyS1", 0, 0, 0},
    {ABSENT, "/sys/devices/platform/serial8250/tty/ttyS2", 0, 0, 0},
    {ABSENT, "/sys/dev/char/4:65", 0, 0, 0},
    {LINK, "/sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0", 0, 0},
};

static int failures;

static void fail(const char* path, const char* what) {
  rt_puts("FAIL ");
  rt_puts(path);
  rt_puts(": ");
  rt_puts(what);
  rt_nl();
  failures++;
}

static int equals(const char* a, const char* b) { return strlen(a) == strlen(b) && !memcmp(a, b, strlen(a)); }

static char buf[4096];

static long read_file(const char* path) {
  long fd = rt_syscall(SYS_open, (long)path, 0, 0, 0, 0, 0);
  if (fd < 0) return fd;
  long n = rt_syscall(SYS_read, fd, (long)buf, sizeof(buf) - 1, 0, 0, 0);
  rt_syscall(SYS_close, fd, 0, 0, 0, 0, 0);
  buf[n > 0 ? n : 0] = 0;
  return n;
}

/* The part of a 104-byte stat64 record the checks read. */
struct stat64_head {
  unsigned dev, pad0[3], ino_lo, ino_hi, mode, nlink, uid, gid, rdev;
};
static unsigned st[26];

static void run(const struct check* c) {
  long n;
  const struct stat64_head* sh = (const struct stat64_head*)st;
  switch (c->kind) {
    case LINK:
      n = rt_syscall(SYS_readlink, (long)c->path, (long)buf, sizeof(buf) - 1, 0, 0, 0);
      if (n < 0) return fail(c->path, "no link");
      buf[n] = 0;
      if (!equals(buf, c->text)) fail(c->path, buf);
      return;
    case TEXT:
      if (read_file(c->path) < 0) return fail(c->path, "unreadable");
      if (!equals(buf, c->text)) fail(c->path, buf);
      return;
    default:
      break;
  }
  n = rt_syscall(SYS_lstat64, (long)c->path, (long)st, 0, 0, 0, 0);
  if (c->kind == ABSENT) {
    if (n != -2) fail(c->path, "still there");
    return;
  }
  if (n < 0) return fail(c->path, "missing");
  unsigned type = sh->mode & 0170000;
  if (c->kind == DIR && type != 0040000) fail(c->path, "not a directory");
  if (c->kind == DIR && c->perm && (sh->mode & 07777) != c->perm) fail(c->path, "wrong mode");
  if (c->kind == REG && type != 0100000) fail(c->path, "not a regular file");
  if (c->kind == CHR || c->kind == BLK) {
    if (type != (c->kind == CHR ? 0020000u : 0060000u)) fail(c->path, "not a node of its kind");
    if (sh->rdev != c->rdev) fail(c->path, "wrong number");
    if ((sh->mode & 07777) != c->perm) fail(c->path, "wrong mode");
  }
}

/* The MTD device of index i: its nodes and files, or that they are gone. */
static char mtd_paths[6][64];

static char* compose(char* out, const char* a, const char* b, const char* c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  memcpy(out, a, la);
  memcpy(out + la, b, lb);
  memcpy(out + la + lb, c, lc + 1);
  return out;
}

static void check_mtd(const char* index, int present) {
  unsigned i = 0;
  for (const char* p = index; *p; p++) i = i * 10 + (unsigned)(*p - '0');
  static char dev_text[16];
  unsigned minor = 2 * i;
  /* "90:<minor>\n" with minor below 100 */
  dev_text[0] = '9';
  dev_text[1] = '0';
  dev_text[2] = ':';
  unsigned k = 3;
  if (minor >= 10) dev_text[k++] = (char)('0' + minor / 10);
  dev_text[k++] = (char)('0' + minor % 10);
  dev_text[k++] = '\n';
  dev_text[k] = 0;
  struct check checks[] = {
      {CHR, compose(mtd_paths[0], "/dev/mtd", index, ""), 0, (90u << 8) | minor, 0600},
      {CHR, compose(mtd_paths[1], "/dev/mtd", index, "ro"), 0, (90u << 8) | (minor + 1), 0600},
      {TEXT, compose(mtd_paths[2], "/sys/class/mtd/mtd", index, "/dev"), dev_text, 0, 0},
      {LINK, compose(mtd_paths[3], "/sys/class/mtd/mtd", index, "/subsystem"), "../../../../class/mtd", 0, 0},
  };
  for (unsigned j = 0; j < sizeof(checks) / sizeof(checks[0]); j++) {
    if (!present) checks[j].kind = ABSENT;
    run(&checks[j]);
  }
}

static void mount_once(const char* dir, const char* type, const char* probe) {
  if (rt_syscall(SYS_lstat64, (long)probe, (long)st, 0, 0, 0, 0) == 0) return;
  rt_syscall(SYS_mkdir, (long)dir, 0755, 0, 0, 0, 0);
  if (rt_syscall(SYS_mount, (long)type, (long)dir, (long)type, 0, 0, 0) < 0) fail(dir, "mount failed");
}

int main(int argc, char** argv, char** envp) {
  (void)envp;
  if (argc < 2) return 100;
  mount_once("/sys", "sysfs", "/sys/devices");
  mount_once("/dev", "devtmpfs", "/dev/ttyS0");
  if (equals(argv[1], "layout")) {
    for (unsigned i = 0; i < sizeof(layout) / sizeof(layout[0]); i++) run(&layout[i]);
    /* The CPU masks: what the kernel says is online. */
    if (argc > 2) {
      static char want[32];
      size_t len = strlen(argv[2]);
      memcpy(want, argv[2], len);
      want[len] = '\n';
      const struct check online = {TEXT, "/sys/devices/system/cpu/online", want, 0, 0};
      run(&online);
    }
    if (argc > 3) check_mtd(argv[3], 1);
    /* A node that user space replaces by a file of its own is its own. */
    rt_syscall(SYS_unlink, (long)"/dev/ttyS2", 0, 0, 0, 0, 0);
    long fd = rt_syscall(SYS_creat, (long)"/dev/ttyS2", 0644, 0, 0, 0, 0);
    if (fd < 0) fail("/dev/ttyS2", "cannot replace");
    else rt_syscall(SYS_close, fd, 0, 0, 0, 0, 0);
  } else {
    for (unsigned i = 0; i < sizeof(after) / sizeof(after[0]); i++) run(&after[i]);
    if (argc > 2) check_mtd(argv[2], 0);
  }
  return failures;
}
