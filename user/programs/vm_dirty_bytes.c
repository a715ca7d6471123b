/* The byte-sized dirty limits of /proc/sys/vm as a program sees them: one
 * number each, the full 32-bit range, the lower bound, and each byte limit
 * switching off its ratio and back. fs/aio-max-nr is a row of the same
 * kind. Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDWR 2

static void put(const char* path, const char* text) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR, 0);
  rt_expect(fd >= 0, path, fd);
  long len = (long)strlen(text);
  rt_expect_eq(text, rt_sys3(SYS_write, fd, (long)text, len), len);
  rt_sys3(SYS_close, fd, 0, 0);
}

/* The whole text of the file, which must read as want. */
static void expect_text(const char* path, const char* want) {
  char buf[32] = {0};
  long fd = rt_sys3(SYS_open, (long)path, O_RDWR, 0);
  rt_expect(fd >= 0, path, fd);
  long n = rt_sys3(SYS_read, fd, (long)buf, sizeof buf - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (n == (long)strlen(want) && rt_streq(buf, want)) return;
  rt_puts("FAIL ");
  rt_puts(path);
  rt_puts(" reads ");
  rt_puts(buf);
  rt_puts(" want ");
  rt_puts(want);
  rt_nl();
  rt_failures++;
}

struct limit {
  const char* bytes;
  const char* ratio;
  const char* below_min; /* skipped: the value stays */
  const char* restore_ratio;
};

static const struct limit limits[] = {
    {"/proc/sys/vm/dirty_bytes", "/proc/sys/vm/dirty_ratio", "4096\n", "20\n"},
    {"/proc/sys/vm/dirty_background_bytes", "/proc/sys/vm/dirty_background_ratio", "0\n", "10\n"},
};

static void byte_limit(const struct limit* l) {
  expect_text(l->bytes, "0\n");
  put(l->bytes, "1048576\n");
  expect_text(l->bytes, "1048576\n");
  expect_text(l->ratio, "0\n");
  put(l->bytes, l->below_min);
  expect_text(l->bytes, "1048576\n");
  put(l->bytes, "4000000000\n");
  expect_text(l->bytes, "4000000000\n");
  put(l->ratio, l->restore_ratio);
  expect_text(l->bytes, "0\n");
  expect_text(l->ratio, l->restore_ratio);
}

int main(void) {
  rt_sys3(SYS_mkdir, (long)"/proc", 0755, 0);
  long r = rt_syscall(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
  rt_expect(r == 0 || r == -16 /* already mounted */, "mount proc", r);
  for (unsigned i = 0; i < sizeof limits / sizeof limits[0]; ++i) byte_limit(&limits[i]);
  expect_text("/proc/sys/fs/aio-max-nr", "65536\n");
  put("/proc/sys/fs/aio-max-nr", "3000000000\n");
  expect_text("/proc/sys/fs/aio-max-nr", "3000000000\n");
  put("/proc/sys/fs/aio-max-nr", "65536\n");
  return rt_failures;
}
