/* A program turns off the authorisation of new devices on a bus through
 * its root hub's "authorized_default" file.
 *   usb_authorized_default ROOT_HUB   (e.g. usb1)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>

#define EINVAL 22

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  static char path[96];
  const char* base = "/sys/bus/usb/devices/";
  unsigned a = strlen(base), b = strlen(argv[1]);
  memcpy(path, base, a);
  memcpy(path + a, argv[1], b);
  memcpy(path + a + b, "/authorized_default", 20);
  rt_expect_text(path, "1\n");
  rt_expect_eq("no number", rt_write_text(path, "off"), -EINVAL);
  rt_expect_text(path, "1\n");
  rt_expect_eq("turn off", rt_write_text(path, "0\n"), 2);
  rt_expect_text(path, "0\n");
  return rt_failures;
}
