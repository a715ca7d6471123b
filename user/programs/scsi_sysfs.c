/* A SCSI unit and its host in sysfs as a program sees them: state names
 * written with and without their newline, scan requests of the wrong
 * shape, and the unit's counters and identity.
 *   scsi_sysfs H:C:T:L hostN
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <sysnum.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define EINVAL 22

static char path[160];

static const char* at(const char* dir, const char* name, const char* file) {
  unsigned a = strlen(dir), b = strlen(name), c = strlen(file);
  memcpy(path, dir, a);
  memcpy(path + a, name, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, c + 1);
  return path;
}

static long read_text(const char* p, char* buf, long n) {
  long fd = rt_sys3(SYS_open, (long)p, O_RDONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_read, fd, (long)buf, n - 1);
  rt_sys3(SYS_close, fd, 0, 0);
  if (got >= 0) buf[got] = 0;
  return got;
}

static long write_text(const char* p, const char* text) {
  long fd = rt_sys3(SYS_open, (long)p, O_WRONLY, 0);
  if (fd < 0) return fd;
  long got = rt_sys3(SYS_write, fd, (long)text, strlen(text));
  rt_sys3(SYS_close, fd, 0, 0);
  return got;
}

static void expect_text(const char* p, const char* want) {
  char buf[64];
  long n = read_text(p, buf, sizeof buf);
  rt_expect(n >= 0 && rt_streq(buf, want), p, n);
}

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  rt_sys3(SYS_mkdir, (long)"/sys", 0755, 0);
  if (rt_syscall(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0) < 0) return 101;
  const char* unit = "/sys/bus/scsi/devices/";
  const char* host = "/sys/class/scsi_host/";
  expect_text(at(unit, argv[1], "state"), "running\n");
  expect_text(at(unit, argv[1], "type"), "0\n");
  expect_text(at(unit, argv[1], "modalias"), "scsi:t-0x00\n");
  struct {
    const char* text;
    long rc;
    const char* state;
  } states[] = {
      {"offline", -EINVAL, "running\n"}, {"offline\n", 8, "offline\n"}, {"nonsense\n", -EINVAL, "offline\n"},
      {"running\n", 8, "running\n"},
  };
  for (unsigned i = 0; i < sizeof states / sizeof states[0]; ++i) {
    rt_expect_eq(states[i].text, write_text(at(unit, argv[1], "state"), states[i].text), states[i].rc);
    expect_text(at(unit, argv[1], "state"), states[i].state);
  }
  struct {
    const char* text;
    long rc;
  } scans[] = {{"- - -", 5}, {"- -", -EINVAL}, {"0 zero 0", -EINVAL}, {"0 0 0 0", -EINVAL}};
  for (unsigned i = 0; i < sizeof scans / sizeof scans[0]; ++i)
    rt_expect_eq(scans[i].text, write_text(at(host, argv[2], "scan"), scans[i].text), scans[i].rc);
  expect_text(at(host, argv[2], "state"), "running\n");
  /* Read-only files refuse writes. */
  rt_expect(write_text(at(unit, argv[1], "type"), "5\n") < 0, "type written", 0);
  return rt_failures;
}
