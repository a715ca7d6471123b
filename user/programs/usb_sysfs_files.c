/* A USB stick's endpoint and port devices as a program finds them in
 * sysfs: endpoint 0 below the device, the bulk endpoints below the
 * interface, the root hub's port device, the interface's string, and the
 * interface's files going with the configuration and coming back with it.
 *   usb_sysfs_files DEVICE ROOT_HUB_INTERFACE   (e.g. 1-1 1-0:1.0)
 * Prints a line per failed step; the exit status is their number. */
#include <rt.h>
#include <rt_check.h>
#include <rt_sysfs.h>
#include <sysnum.h>

#define ENOENT 2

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
  if (argc < 3) return 100;
  if (rt_mount_sysfs() < 0) return 101;
  const char* dev = argv[1];
  char intf[40];
  unsigned n = strlen(dev);
  memcpy(intf, dev, n);
  memcpy(intf + n, ":1.0", 5);
  struct {
    const char* dir;
    const char* file;
    const char* text;
  } rows[] = {
      {dev, "ep_00/bLength", "07\n"},
      {dev, "ep_00/bEndpointAddress", "00\n"},
      {dev, "ep_00/bmAttributes", "00\n"},
      {dev, "ep_00/wMaxPacketSize", "0040\n"},
      {dev, "ep_00/type", "Control\n"},
      {dev, "ep_00/direction", "both\n"},
      {dev, "ep_00/interval", "0ms\n"},
      {intf, "ep_81/bEndpointAddress", "81\n"},
      {intf, "ep_81/bmAttributes", "02\n"},
      {intf, "ep_81/bInterval", "00\n"},
      {intf, "ep_81/wMaxPacketSize", "0200\n"},
      {intf, "ep_81/type", "Bulk\n"},
      {intf, "ep_81/direction", "in\n"},
      {intf, "ep_02/direction", "out\n"},
      {intf, "ep_02/interval", "0ms\n"},
      {argv[2], "port1/connect_type", "unknown\n"},
      {intf, "interface", "Mass Storage\n"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) rt_expect_text(at(rows[i].dir, rows[i].file), rows[i].text);

  /* Unconfigured, the interface and its endpoint devices are gone while
   * endpoint 0 stays; the configuration brings them back. */
  char buf[16];
  rt_expect_eq("unconfigure", rt_write_text(at(dev, "bConfigurationValue"), "-1"), 2);
  rt_expect_eq("ep_81 gone", rt_read_text(at(intf, "ep_81/type"), buf, sizeof buf), -ENOENT);
  rt_expect_text(at(dev, "ep_00/type"), "Control\n");
  rt_expect_eq("configure", rt_write_text(at(dev, "bConfigurationValue"), "1"), 1);
  rt_expect_text(at(intf, "ep_81/type"), "Bulk\n");
  rt_expect_text(at(intf, "ep_02/type"), "Bulk\n");
  rt_expect_text(at(intf, "interface"), "Mass Storage\n");
  /* The stick has no interface association: no iad_ files. */
  rt_expect_eq("no iad file", rt_read_text(at(intf, "iad_bFirstInterface"), buf, sizeof buf), -ENOENT);
  return rt_failures;
}
