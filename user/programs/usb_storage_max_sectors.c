/* A stick's per-command limit as a program tunes it through the unit's
 * "max_sectors" file: the host's 240 reads back, a new value takes its
 * place, and text that is no 16-bit number changes nothing.
 *   usb_storage_max_sectors UNIT   (e.g. 0:0:0:0)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>

#define EINVAL 22

static char path[96];

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* base = "/sys/bus/scsi/devices/";
  unsigned a = strlen(base), b = strlen(argv[1]);
  memcpy(path, base, a);
  memcpy(path + a, argv[1], b);
  memcpy(path + a + b, "/max_sectors", 13);
  rt_expect_text(path, "240\n");
  rt_expect_eq("set 64", rt_write_text(path, "64\n"), 3);
  rt_expect_text(path, "64\n");
  static const char* const refused[] = {"sixty", "65536", "-1"};
  for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; ++i)
    rt_expect_eq(refused[i], rt_write_text(path, refused[i]), -EINVAL);
  rt_expect_text(path, "64\n");
  return rt_failures;
}
