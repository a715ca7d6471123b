/* A SCSI disk's class files as a program uses them through sysfs: the
 * cache type set on the drive and only in the driver ("temporary "),
 * refused texts, the start/stop and restart marks, protection and the
 * medium-access limit. Leaves the cache type at "write back".
 *   sd_disk_files H:C:T:L
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define EINVAL 22

static char path[160];
static const char* unit;

static const char* at(const char* file) {
  const char* dir = "/sys/class/scsi_disk/";
  unsigned a = strlen(dir), b = strlen(unit), c = strlen(file);
  memcpy(path, dir, a);
  memcpy(path + a, unit, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, c + 1);
  return path;
}

static long read_text(const char* file, char* buf, long n) {
  long fd = rt_sys3(SYS_open, (long)at(file), O_RDONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_read, fd, (long)buf, n - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (got >= 0) buf[got] = 0;
  return got;
}

static long write_text(const char* file, const char* text) {
  long fd = rt_sys3(SYS_open, (long)at(file), O_WRONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_write, fd, (long)text, strlen(text));
  rt_sys3(SYS_close, fd, 0, 0);
  return got;
}

static void expect_text(const char* file, const char* want) {
  char buf[64];
  long n = read_text(file, buf, sizeof buf);
  rt_expect(n >= 0 && rt_streq(buf, want), file, n);
  if (n >= 0 && !rt_streq(buf, want)) rt_puts(buf);
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  unit = argv[1];
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  if (rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0) < 0) return 101;
  expect_text("cache_type", "write back\n");
  expect_text("FUA", "0\n");
  expect_text("protection_mode", "none\n");
  expect_text("app_tag_own", "0\n");
  expect_text("thin_provisioning", "0\n");
  struct {
    const char* file;
    const char* text;
    long rc; /* 0: the byte count */
    const char* shown;
  } rows[] = {
      {"cache_type", "write back", -EINVAL, "write back\n"},
      {"cache_type", "write through\n", 0, "write through\n"},
      /* The drive cannot turn its read cache off. */
      {"cache_type", "none\n", -EINVAL, "write through\n"},
      {"cache_type", "temporary write back\n", 0, "write back\n"},
      {"cache_type", "write back\n", 0, "write back\n"},
      {"manage_start_stop", "0\n", 0, "0\n"},
      {"manage_start_stop", "1\n", 0, "1\n"},
      {"allow_restart", "1\n", 0, "1\n"},
      {"protection_type", "5\n", 0, "0\n"},
      {"protection_type", "x\n", -EINVAL, "0\n"},
      {"max_medium_access_timeouts", "4\n", 0, "4\n"},
      {"max_medium_access_timeouts", "-1\n", -EINVAL, "4\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    long want = rows[i].rc ? rows[i].rc : (long)strlen(rows[i].text);
    rt_expect_eq(rows[i].text, write_text(rows[i].file, rows[i].text), want);
    expect_text(rows[i].file, rows[i].shown);
  }
  return rt_failures;
}
