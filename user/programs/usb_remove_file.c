/* A program removes a USB device through its "remove" file: the root hub
 * refuses (it has no port to be removed from); the stick accepts any text.
 * Run with the device alone, it checks that the device's directory is gone.
 *   usb_remove_file DEVICE ROOT_HUB   (e.g. 1-1 usb1)
 *   usb_remove_file DEVICE
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define ENOENT 2
#define EACCES 13
#define EINVAL 22

static char path[160];

static const char* at(const char* dir, const char* file) {
  const char* base = "/sys/bus/usb/devices/";
  unsigned a = strlen(base), b = strlen(dir), c = strlen(file);
  memcpy(path, base, a);
  memcpy(path + a, dir, b);
  path[a + b] = '/';
  memcpy(path + a + b + 1, file, c + 1);
  return path;
}

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* dev = argv[1];
  char buf[16];
  if (argc == 2) {
    rt_expect_eq("the device's directory is gone", rt_read_text(at(dev, "idVendor"), buf, sizeof buf), -ENOENT);
    return rt_failures;
  }
  rt_expect_eq("remove is write-only", rt_read_text(at(dev, "remove"), buf, sizeof buf), -EACCES);
  rt_expect_eq("remove the root hub", rt_write_text(at(argv[2], "remove"), "1"), -EINVAL);
  rt_expect_text(at(argv[2], "bConfigurationValue"), "1\n");
  rt_expect_eq("remove the stick", rt_write_text(at(dev, "remove"), "bye"), 3);
  return rt_failures;
}
