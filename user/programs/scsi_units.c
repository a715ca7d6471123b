/* The logical units a scan left, as a program finds them on the bus,
 * after a scan it asks for itself.
 *   scsi_units [-s hostN TEXT] NAME...
 *     -s      writes TEXT to the host's "scan" file first, which must
 *             take it whole
 *     NAME    "H:C:T:L" (must be there) or "!H:C:T:L" (must not)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define F_OK 0

static char path[80];

static void scan(const char* host, const char* text) {
  const char* dir = "/sys/class/scsi_host/";
  unsigned a = strlen(dir), b = strlen(host);
  memcpy(path, dir, a);
  memcpy(path + a, host, b);
  memcpy(path + a + b, "/scan", 6);
  rt_expect_eq(text, rt_write_text(path, text), (long)strlen(text));
}

int main(int argc, char** argv) {
  if (rt_mount_sysfs() < 0) return 100;
  int first = 1;
  if (argc > 3 && rt_streq(argv[1], "-s")) {
    scan(argv[2], argv[3]);
    first = 4;
  }
  for (int i = first; i < argc; ++i) {
    int absent = argv[i][0] == '!';
    const char* name = argv[i] + absent;
    const char* dir = "/sys/bus/scsi/devices/";
    unsigned a = strlen(dir), b = strlen(name);
    memcpy(path, dir, a);
    memcpy(path + a, name, b + 1);
    long r = rt_sys3(SYS_access, (long)path, F_OK, 0);
    rt_expect(absent ? r < 0 : r == 0, argv[i], r);
  }
  return rt_failures;
}
