/* A SCSI unit and its host in sysfs as a program sees them: the unit
 * under its target "targetH:C:T" on the bus, state names written with and
 * without their newline, scan requests of the wrong shape, and the unit's
 * counters and identity.
 *   scsi_sysfs H:C:T:L hostN
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define ENOENT 2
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

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* unit = "/sys/bus/scsi/devices/";
  const char* host = "/sys/class/scsi_host/";
  rt_expect_text(at(unit, argv[1], "state"), "running\n");
  static char target[40];
  unsigned n = strlen(argv[1]);
  while (n && argv[1][n - 1] != ':') --n;
  memcpy(target, "target", 6);
  memcpy(target + 6, argv[1], n - 1); /* H:C:T */
  target[5 + n] = '/';
  memcpy(target + 6 + n, argv[1], strlen(argv[1]) + 1);
  rt_expect_text(at(unit, target, "state"), "running\n");
  target[5 + n] = 0;
  char text[16];
  rt_expect_eq("target has no unit files", rt_read_text(at(unit, target, "state"), text, sizeof text), -ENOENT);
  rt_expect_text(at(unit, argv[1], "type"), "0\n");
  rt_expect_text(at(unit, argv[1], "modalias"), "scsi:t-0x00\n");
  struct {
    const char* text;
    long rc;
    const char* state;
  } states[] = {
      {"offline", -EINVAL, "running\n"}, {"offline\n", 8, "offline\n"}, {"nonsense\n", -EINVAL, "offline\n"},
      {"running\n", 8, "running\n"},
  };
  for (unsigned i = 0; i < sizeof states / sizeof states[0]; ++i) {
    rt_expect_eq(states[i].text, rt_write_text(at(unit, argv[1], "state"), states[i].text), states[i].rc);
    rt_expect_text(at(unit, argv[1], "state"), states[i].state);
  }
  struct {
    const char* text;
    long rc;
  } scans[] = {{"- - -", 5}, {"- -", -EINVAL}, {"0 zero 0", -EINVAL}, {"0 0 0 0", -EINVAL}};
  for (unsigned i = 0; i < sizeof scans / sizeof scans[0]; ++i)
    rt_expect_eq(scans[i].text, rt_write_text(at(host, argv[2], "scan"), scans[i].text), scans[i].rc);
  rt_expect_text(at(host, argv[2], "state"), "running\n");
  /* Read-only files refuse writes. */
  rt_expect(rt_write_text(at(unit, argv[1], "type"), "5\n") < 0, "type written", 0);
  return rt_failures;
}
