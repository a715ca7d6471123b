/* The logical units a scan left, as a program finds them on the bus.
 *   scsi_units NAME...   NAME is "H:C:T:L" (must be there) or "!H:C:T:L"
 *                        (must not)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define F_OK 0

static char path[80];

int main(int argc, char** argv) {
  if (rt_mount_sysfs() < 0) return 100;
  for (int i = 1; i < argc; ++i) {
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
