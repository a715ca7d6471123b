/* A SATA host's link power policy as a program chooses it through sysfs:
 * the policy names it accepts, texts it refuses, and the name it reads
 * back after each write. Leaves the policy at "min_power".
 *   ata_lpm_policy hostN
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define EINVAL 22

static char path[160];

static long read_text(char* buf, long n) {
  long fd = rt_sys3(SYS_open, (long)path, O_RDONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_read, fd, (long)buf, n - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (got >= 0) buf[got] = 0;
  return got;
}

static long write_text(const char* text) {
  long fd = rt_sys3(SYS_open, (long)path, O_WRONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_write, fd, (long)text, strlen(text));
  rt_sys3(SYS_close, fd, 0, 0);
  return got;
}

static void expect_policy(const char* what, const char* want) {
  char buf[64];
  long n = read_text(buf, sizeof buf);
  rt_expect(n >= 0 && rt_streq(buf, want), what, n);
  if (n >= 0 && !rt_streq(buf, want)) {
    rt_puts(buf);
    rt_nl();
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  if (rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0) < 0) return 101;
  const char* dir = "/sys/class/scsi_host/";
  const char* file = "/link_power_management_policy";
  unsigned a = strlen(dir), b = strlen(argv[1]);
  memcpy(path, dir, a);
  memcpy(path + a, argv[1], b);
  memcpy(path + a + b, file, strlen(file) + 1);
  expect_policy("policy at start", "max_performance\n");
  struct {
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"medium_power\n", 0, "medium_power\n"},
      {"max", -EINVAL, "medium_power\n"},
      {"min\n", -EINVAL, "medium_power\n"},
      {"\n", -EINVAL, "medium_power\n"},
      {"max_performance", 0, "max_performance\n"},
      {"min_power\n", 0, "min_power\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, write_text(rows[i].text), want);
    expect_policy(rows[i].text, rows[i].shown);
  }
  return rt_failures;
}
