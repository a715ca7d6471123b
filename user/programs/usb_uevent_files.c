/* The variables a device manager reads from the "uevent" files of a USB
 * device and of its first interface.
 *   usb_uevent_files DEVICE   (e.g. 1-1)
 * Prints the device's file, a line "--", then the interface's file. */
#include <rt.h>
#include <rt_sysfs.h>

static char path[96];
static char text[1024];

static int show(const char* dir, const char* suffix) {
  const char* base = "/sys/bus/usb/devices/";
  unsigned a = strlen(base), b = strlen(dir), c = strlen(suffix);
  memcpy(path, base, a);
  memcpy(path + a, dir, b);
  memcpy(path + a + b, suffix, c + 1);
  if (rt_read_text(path, text, sizeof text) < 0) return 1;
  rt_puts(text);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  int failures = show(argv[1], "/uevent");
  rt_puts("--\n");
  return failures + show(argv[1], ":1.0/uevent");
}
