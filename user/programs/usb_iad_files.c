/* The iad_ files of an interface that comes with an association
 * descriptor (the loopback test device's interface 0).
 *   usb_iad_files INTERFACE   (e.g. 1-1:1.0)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>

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
  static const struct {
    const char* file;
    const char* text;
  } rows[] = {
      {"iad_bFirstInterface", "00\n"},   {"iad_bInterfaceCount", "01\n"},   {"iad_bFunctionClass", "ff\n"},
      {"iad_bFunctionSubClass", "42\n"}, {"iad_bFunctionProtocol", "07\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) rt_expect_text(at(argv[1], rows[i].file), rows[i].text);
  return rt_failures;
}
