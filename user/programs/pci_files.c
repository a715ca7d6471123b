/* A PCI function's files in /sys and /proc/bus/pci as a program sees them:
 * mounts sysfs on /sys and proc on /proc, then works through one device.
 *
 *   pci_files files <dev>     identity, config (whole space), BAR files,
 *                             rom, vpd, enable, reset, bad writes
 *   pci_files proc <dev>      the "devices" line, the /proc device file:
 *                             reads, seeks, writes, ioctls and mmap
 *   pci_files user <dev>      as an unprivileged user: config and the /proc
 *                             file give 64 bytes
 *   pci_files remove <dev>    asks for the function's removal (done by a
 *                             work item after the write returns)
 *   pci_files rescan <dev>    checks that the function is gone, rescans all
 *                             buses and checks that it is back
 *   pci_files dump <dev>...   prints each function's configuration space
 *                             from its "config" file in lspci's hex format
 *   pci_files attrs <dev> <v> boot_vga ("0" when v is 1, absent when 0),
 *                             msi_bus of a function without a bus behind
 *                             it, and the affinity files of its bus
 *
 * <dev> is the slot name of a function on bus 0, such as 0000:00:0d.0.
 * Prints one line per failed check and exits with the number of failures. */
#include <rt.h>
#include <sysnum.h>

#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2

static int failures;
static char dir[96];
static unsigned long long st[16];

static void fail(const char* what, long got) {
  rt_puts(what);
  rt_puts(": got ");
  rt_puti(got);
  rt_nl();
  failures++;
}

static const char* file(const char* name) {
  static char path[160];
  unsigned n = strlen(dir), m = strlen(name);
  memcpy(path, dir, n);
  path[n] = '/';
  memcpy(path + n + 1, name, m + 1);
  return path;
}

static long sys_open(const char* path, int flags) { return rt_syscall(SYS_open, (long)path, flags, 0, 0, 0, 0); }
static long sys_close(long fd) { return rt_syscall(SYS_close, fd, 0, 0, 0, 0, 0); }
static long sys_read(long fd, void* buf, long n) { return rt_syscall(SYS_read, fd, (long)buf, n, 0, 0, 0); }
static long sys_write(long fd, const void* buf, long n) { return rt_syscall(SYS_write, fd, (long)buf, n, 0, 0, 0); }
static long sys_seek(long fd, long off) { return rt_syscall(SYS_lseek, fd, off, 0, 0, 0, 0); }

/* Reads at most n bytes of a file at off; the count or the error. */
static long read_at(const char* name, long off, void* buf, long n) {
  long fd = sys_open(file(name), O_RDONLY);
  if (fd < 0) return fd;
  sys_seek(fd, off);
  long got = sys_read(fd, buf, n);
  sys_close(fd);
  return got;
}

static long write_at(const char* name, long off, const void* buf, long n) {
  long fd = sys_open(file(name), O_WRONLY);
  if (fd < 0) return fd;
  sys_seek(fd, off);
  long got = sys_write(fd, buf, n);
  sys_close(fd);
  return got;
}

static long write_text(const char* name, const char* text) { return write_at(name, 0, text, strlen(text)); }

static void expect_text(const char* name, const char* want) {
  char buf[128];
  long n = read_at(name, 0, buf, sizeof(buf) - 1);
  if (n < 0 || (unsigned long)n != strlen(want) || memcmp(buf, want, n)) fail(name, n);
}

static void expect(const char* what, long got, long want) {
  if (got != want) fail(what, got);
}

static void identity(void) {
  static const struct {
    const char* name;
    const char* text;
  } files[] = {
      {"vendor", "0x1b7e\n"},
      {"device", "0x1641\n"},
      {"class", "0x020000\n"},
      {"subsystem_vendor", "0x0000\n"},
      {"irq", "33\n"},
      {"enable", "0\n"},
      {"modalias", "pci:v00001B7Ed00001641sv00000000sd00000000bc02sc00i00\n"},
  };
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) expect_text(files[i].name, files[i].text);
}

static void config(long want) {
  unsigned char buf[300];
  expect("config size", read_at("config", 0, buf, sizeof(buf)), want);
  if (buf[0] != 0x7e || buf[1] != 0x1b || buf[2] != 0x41 || buf[3] != 0x16) fail("config ids", buf[0]);
  /* 3 bytes at 1: one byte, then a word. */
  expect("config odd", read_at("config", 1, buf, 3), 3);
  if (buf[0] != 0x1b || buf[1] != 0x41 || buf[2] != 0x16) fail("config odd bytes", buf[0]);
  expect("config past the limit", read_at("config", want, buf, 4), 0);
}

/* With decoding on (the function enabled), the BARs and the ROM answer. */
static void bars(void) {
  expect("enable for the bars", write_text("enable", "1"), 1);
  long fd = sys_open(file("resource0"), O_RDWR);
  if (fd < 0) {
    fail("open resource0", fd);
    return;
  }
  long a = rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (a < 0 && a > -4096) {
    fail("mmap resource0", a);
  } else {
    volatile unsigned* w = (volatile unsigned*)a;
    w[1] = 0x12345678;
    expect("bar word", w[1] == 0x12345678, 1);
    rt_syscall(SYS_munmap, a, 4096, 0, 0, 0, 0);
  }
  /* One page past the BAR's end. */
  expect("mmap past the bar", rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, 1), -22);
  sys_close(fd);
  unsigned char io[4] = {1, 2, 3, 4}, back[4] = {0};
  expect("io write 4", write_at("resource1", 4, io, 4), 4);
  expect("io read 4", read_at("resource1", 4, back, 4), 4);
  if (memcmp(io, back, 4)) fail("io contents", back[0]);
  expect("io read 3", read_at("resource1", 0, back, 3), -22);
  expect("io read 1", read_at("resource1", 0, back, 1), 1);
  expect("io past the end", read_at("resource1", 64, back, 1), 0);
  /* The file's size cuts a transfer across the end to what fits. */
  expect("io across the end", read_at("resource1", 30, back, 4), 2);
}

static void rom_and_vpd(void) {
  unsigned char buf[8];
  expect("rom hidden", read_at("rom", 0, buf, 2), -22);
  expect("rom show", write_text("rom", "1"), 1);
  expect("rom read", read_at("rom", 0, buf, 2), 2);
  if (buf[0] != 0x55 || buf[1] != 0xaa) fail("rom signature", buf[0]);
  expect("rom hide", write_text("rom", "0\n"), 2);
  expect("rom hidden again", read_at("rom", 0, buf, 2), -22);
  expect("vpd read", read_at("vpd", 0, buf, 3), 3);
  if (buf[0] != 0x82 || buf[1] != 15 || buf[2] != 0) fail("vpd tag", buf[0]);
  expect("disable after the bars", write_text("enable", "0"), 1);
}

static void controls(void) {
  expect("disable while disabled", write_text("enable", "0"), -5);
  expect("enable", write_text("enable", "1"), 1);
  expect_text("enable", "1\n");
  expect("disable", write_text("enable", "0"), 1);
  expect("enable junk", write_text("enable", "zz"), -22);
  expect("reset 2", write_text("reset", "2"), -22);
  expect("reset", write_text("reset", "1"), 1);
  expect("parity", write_text("broken_parity_status", "1"), 1);
  expect_text("broken_parity_status", "1\n");
  unsigned char line = 0x5a, back = 0;
  expect("config write", write_at("config", 0x3c, &line, 1), 1);
  expect("config read back", read_at("config", 0x3c, &back, 1), 1);
  expect("line register", back, 0x5a);
  expect("config write past the end", write_at("config", 300, &line, 1), 0);
}

/* /proc/bus/pci/00/<slot>.<fn> of the device. */
static char proc_file[64];

static long proc_read(long off, void* buf, long n) {
  long fd = sys_open(proc_file, O_RDONLY);
  if (fd < 0) return fd;
  long r = sys_seek(fd, off);
  if (r >= 0) r = sys_read(fd, buf, n);
  sys_close(fd);
  return r;
}

static int contains(const char* text, long n, const char* want) {
  unsigned m = strlen(want);
  for (long i = 0; i + (long)m <= n; i++)
    if (!memcmp(text + i, want, m)) return 1;
  return 0;
}

#define PCIIOC_CONTROLLER 0x50434900
#define PCIIOC_MMAP_IS_MEM 0x50434902

static void proc_files(void) {
  static char text[4096];
  long fd = sys_open("/proc/bus/pci/devices", O_RDONLY);
  long n = fd < 0 ? fd : sys_read(fd, text, sizeof(text));
  sys_close(fd);
  /* Bus 00, devfn 68, the IDs, irq 0x21, BAR 0 at the bridge's memory
   * window with its size. */
  if (n <= 0 || !contains(text, n, "0068\t1b7e1641\t21\t        d0000000\t")) fail("devices line", n);
  if (n <= 0 || !contains(text, n, "\t            1000\t")) fail("devices size", n);
  unsigned char cfg[300];
  expect("proc read", proc_read(0, cfg, sizeof(cfg)), 256);
  if (cfg[0] != 0x7e || cfg[3] != 0x16) fail("proc ids", cfg[0]);
  fd = sys_open(proc_file, O_RDWR);
  expect("seek to the end", sys_seek(fd, 256), 256);
  expect("seek past the end", sys_seek(fd, 257), -22);
  expect("seek from the end", rt_syscall(SYS_lseek, fd, -4, 2, 0, 0, 0), 252);
  unsigned char line[16] = {0x33};
  expect("write cut at the end", (sys_seek(fd, 0x3c), sys_write(fd, line, 1)), 1);
  sys_seek(fd, 250);
  expect("write across the end", sys_write(fd, line, 16), 6);
  expect("controller", rt_syscall(SYS_ioctl, fd, PCIIOC_CONTROLLER, 0, 0, 0, 0), 0);
  expect("bad ioctl", rt_syscall(SYS_ioctl, fd, 0x50434909, 0, 0, 0, 0), -22);
  unsigned bar = cfg[0x10] | cfg[0x11] << 8 | cfg[0x12] << 16 | (unsigned)cfg[0x13] << 24;
  bar &= ~0xfu;
  /* I/O space mappings are refused; memory ones must lie in a BAR. */
  expect("mmap as io", rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, bar >> 12), -22);
  expect("ioctl mem", rt_syscall(SYS_ioctl, fd, PCIIOC_MMAP_IS_MEM, 0, 0, 0, 0), 0);
  long a = rt_syscall(SYS_mips_mmap2, 0, 4096, PROT_READ, MAP_SHARED, fd, bar >> 12);
  if (a < 0 && a > -4096) fail("mmap bar", a);
  else rt_syscall(SYS_munmap, a, 4096, 0, 0, 0, 0);
  expect("mmap outside", rt_syscall(SYS_mips_mmap2, 0, 8192, PROT_READ, MAP_SHARED, fd, bar >> 12), -19);
  sys_close(fd);
  expect("line via proc", proc_read(0x3c, line, 1), 1);
  expect("line value", line[0], 0x33);
}

static int exists(const char* path) { return rt_syscall(SYS_lstat64, (long)path, (long)st, 0, 0, 0, 0) == 0; }

static void remove_function(void) { expect("remove", write_text("remove", "1"), 1); }

static void rescan(void) {
  if (exists(dir)) fail("gone after remove", 0);
  long fd = sys_open("/sys/bus/pci/rescan", O_WRONLY);
  expect("rescan junk", sys_write(fd, "x", 1), -22);
  expect("rescan", sys_write(fd, "1", 1), 1);
  sys_close(fd);
  if (!exists(dir)) fail("back after rescan", 0);
}

/* Whole small files, compared: the count and the bytes. */
static long read_path(const char* path, char* buf, long n) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  long got = sys_read(fd, buf, n);
  sys_close(fd);
  return got;
}

static void same_text(const char* bus_file, const char* dev_file) {
  static char path[96], a[64], b[64];
  const char* base = "/sys/class/pci_bus/0000:00/";
  unsigned n = strlen(base);
  memcpy(path, base, n);
  memcpy(path + n, bus_file, strlen(bus_file) + 1);
  long la = read_path(path, a, sizeof(a));
  long lb = read_at(dev_file, 0, b, sizeof(b));
  if (la <= 0 || la != lb || memcmp(a, b, la)) fail(bus_file, la);
}

static void attrs(int vga) {
  if (vga) expect_text("boot_vga", "0\n");
  else expect("boot_vga shown", exists(file("boot_vga")), 0);
  expect_text("msi_bus", "");
  expect("msi_bus write", write_text("msi_bus", "1"), 1);
  expect("msi_bus junk", write_text("msi_bus", "x"), -22);
  same_text("cpuaffinity", "local_cpus");
  same_text("cpulistaffinity", "local_cpulist");
}

static void hex2(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  char s[3] = {digits[(v >> 4) & 15], digits[v & 15], 0};
  rt_puts(s);
}

/* "BB:DD.F" and sixteen lines of sixteen bytes, as lspci -xxx prints them. */
static void dump(const char* name) {
  unsigned char cfg[256];
  const char* base = "/sys/bus/pci/devices/";
  unsigned n = strlen(base);
  memcpy(dir, base, n);
  memcpy(dir + n, name, strlen(name) + 1);
  if (read_at("config", 0, cfg, sizeof(cfg)) != 256) {
    fail(name, 0);
    return;
  }
  rt_puts(name + 5);
  rt_puts(" Dump\n");
  for (unsigned row = 0; row < 256; row += 16) {
    hex2(row);
    rt_puts(":");
    for (unsigned i = 0; i < 16; i++) {
      rt_puts(" ");
      hex2(cfg[row + i]);
    }
    rt_nl();
  }
  rt_nl();
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  if (!exists("/sys/bus")) {
    rt_syscall(SYS_mkdir, (long)"/sys", 0755, 0, 0, 0, 0);
    if (rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0) < 0) return 101;
  }
  if (!exists("/proc/bus")) {
    rt_syscall(SYS_mkdir, (long)"/proc", 0755, 0, 0, 0, 0);
    if (rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0) < 0) return 103;
  }
  /* 0000:00:0d.0 -> /proc/bus/pci/00/0d.0 */
  memcpy(proc_file, "/proc/bus/pci/00/", 17);
  memcpy(proc_file + 17, argv[2] + 8, 5);
  const char* base = "/sys/bus/pci/devices/";
  unsigned n = strlen(base);
  memcpy(dir, base, n);
  memcpy(dir + n, argv[2], strlen(argv[2]) + 1);
  if (!memcmp(argv[1], "files", 6)) {
    identity();
    config(256);
    bars();
    rom_and_vpd();
    controls();
  } else if (!memcmp(argv[1], "proc", 5)) {
    proc_files();
  } else if (!memcmp(argv[1], "user", 5)) {
    if (rt_syscall(SYS_setresuid, 1000, 1000, 1000, 0, 0, 0) < 0) return 102;
    config(64);
    unsigned char buf[256];
    expect("proc read unprivileged", proc_read(0, buf, sizeof(buf)), 64);
    expect("proc read at 64", proc_read(64, buf, sizeof(buf)), 0);
  } else if (!memcmp(argv[1], "dump", 5)) {
    for (int i = 2; i < argc; i++)
      if (argv[i][0]) dump(argv[i]);
  } else if (!memcmp(argv[1], "attrs", 6)) {
    if (argc < 4) return 100;
    attrs(argv[3][0] == '1');
  } else if (!memcmp(argv[1], "remove", 7)) {
    remove_function();
  } else if (!memcmp(argv[1], "rescan", 7)) {
    rescan();
  }
  return failures;
}
