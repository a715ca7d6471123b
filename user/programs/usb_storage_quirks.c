/* The usb_storage "quirks" parameter as a program sets it: the list it
 * writes reads back, and a list longer than 127 characters is refused
 * with the old one kept.
 *   usb_storage_quirks LIST
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define ENOSPC 28

static const char* const file = "/sys/module/usb_storage/parameters/quirks";
static char want[160], too_long[160];

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  unsigned n = strlen(argv[1]);
  if (n + 2 > sizeof want) return 102;
  rt_expect_eq("write the list", rt_write_text(file, argv[1]), (long)n);
  memcpy(want, argv[1], n);
  memcpy(want + n, "\n", 2);
  rt_expect_text(file, want);

  memset(too_long, 'a', 128);
  too_long[128] = 0;
  rt_expect_eq("128 characters", rt_write_text(file, too_long), -ENOSPC);
  rt_expect_text(file, want);
  return rt_failures;
}
