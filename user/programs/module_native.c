/* A module built for the board, loaded by a program as a user would load
 * it. /zmod_hello.ko is loaded with init_module, its misc device read and
 * the module removed; then the same again with finit_module. /zmod_far.ko
 * (calls the kernel with jumps that cannot reach it) and /zmod_unknown.ko
 * (calls a function nobody exports) are refused. Every failed check
 * prints one line; the exit status is the number of them. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define ENOENT 2
#define ENOEXEC 8
#define EEXIST 17
#define O_NONBLOCK 0x80
#define S_IFCHR 0020000

static char image[64 * 1024];
static char text[4096];

static long open_file(const char* path) { return rt_sys3(SYS_open, (long)path, 0, 0); }

/* The whole of a file into buf (NUL-terminated); its length. */
static long read_file(const char* path, char* buf, long size) {
  long fd = open_file(path), len = 0, n;
  if (fd < 0) return fd;
  while (len < size - 1 && (n = rt_sys3(SYS_read, fd, (long)buf + len, size - 1 - len)) > 0) len += n;
  rt_sys3(SYS_close, fd, 0, 0);
  buf[len] = 0;
  return len;
}

static const char* find(const char* hay, const char* needle) {
  size_t n = strlen(needle);
  for (; *hay; ++hay)
    if (!memcmp(hay, needle, n)) return hay;
  return 0;
}

/* The minor of the misc device by its name in /proc/misc, or -1. */
static long misc_minor(const char* name) {
  read_file("/proc/misc", text, sizeof text);
  for (const char* line = text; *line;) {
    long minor = 0;
    const char* p = line;
    while (*p == ' ') ++p;
    while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    ++p;
    size_t n = strlen(name);
    if (!memcmp(p, name, n) && p[n] == '\n') return minor;
    while (*line && *line != '\n') ++line;
    if (*line) ++line;
  }
  return -1;
}

/* The loaded module as programs see it: its device, /proc/modules and its
 * directory in /sys/module. */
static void check_loaded(const char* how) {
  long minor = misc_minor("zmod_hello");
  rt_expect(minor >= 0, how, minor);
  rt_sys3(SYS_mknod, (long)"/zmod", S_IFCHR | 0600, (10 << 8) | minor);
  rt_expect(read_file("/zmod", text, sizeof text) == 20, "read the device", 0);
  rt_expect(rt_streq(text, "hello from a module\n"), "the greeting", 0);
  read_file("/proc/modules", text, sizeof text);
  rt_expect(find(text, "zmod_hello ") == text, "listed in /proc/modules", 0);
  read_file("/sys/module/zmod_hello/initstate", text, sizeof text);
  rt_expect(rt_streq(text, "live\n"), "initstate", 0);
}

static void check_removed(void) {
  rt_expect(rt_sys3(SYS_delete_module, (long)"zmod_hello", O_NONBLOCK, 0) == 0, "delete_module", 0);
  rt_expect(open_file("/zmod") < 0, "the device is gone", 0);
  rt_expect(misc_minor("zmod_hello") == -1, "gone from /proc/misc", 0);
  rt_sys3(SYS_unlink, (long)"/zmod", 0, 0);
}

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  rt_expect(rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0) == 0, "mount proc", 0);
  rt_expect_eq("mount sysfs", rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);

  long len = read_file("/zmod_hello.ko", image, sizeof image);
  rt_expect(len > 0, "read the module", len);
  rt_expect_eq("init_module", rt_sys3(SYS_init_module, (long)image, len, (long)""), 0);
  rt_expect(rt_sys3(SYS_init_module, (long)image, len, (long)"") == -EEXIST, "loaded twice", 0);
  check_loaded("init_module: the misc device");
  check_removed();

  long fd = open_file("/zmod_hello.ko");
  rt_expect(rt_sys3(SYS_finit_module, fd, (long)"", 0) == 0, "finit_module", 0);
  rt_sys3(SYS_close, fd, 0, 0);
  check_loaded("finit_module: the misc device");
  check_removed();
  rt_expect(rt_sys3(SYS_delete_module, (long)"zmod_hello", O_NONBLOCK, 0) == -ENOENT, "removed twice", 0);

  static const struct {
    const char* file;
    long result;
  } refused[] = {
      {"/zmod_far.ko", -ENOEXEC},     /* its calls cannot reach the kernel */
      {"/zmod_unknown.ko", -ENOENT},  /* it calls what nobody exports */
  };
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    fd = open_file(refused[i].file);
    rt_expect(rt_sys3(SYS_finit_module, fd, (long)"", 0) == refused[i].result, refused[i].file, i);
    rt_sys3(SYS_close, fd, 0, 0);
  }
  return rt_failures;
}
