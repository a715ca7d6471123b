// Attribute containers and transport classes: which devices get companion
// class devices, their names and files, the five transport steps in order,
// busy containers and anonymous classes.
#include <zelvo/attribute_container.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_sysfs_view.h"

namespace zelvo {
namespace {

char calls[32];
int ncalls;
void note(char c) { calls[ncalls++] = c; }

int setup_hook(transport_container*, device*, device* cdev) {
  note(cdev ? 's' : 'S');
  return 0;
}
int configure_hook(transport_container*, device*, device* cdev) {
  note(cdev ? 'c' : 'C');
  return 0;
}
int remove_hook(transport_container*, device*, device* cdev) {
  note(cdev ? 'r' : 'R');
  return 0;
}

// Matches devices whose name does not start with "zt_skip".
int match_unskipped(attribute_container*, device* dev) { return strncmp(dev_name(dev), "zt_skip", 7) != 0; }

long show_speed(device*, device_attribute*, char* buf) { return sprintf(buf, "fast\n"); }
long show_errors(device*, device_attribute*, char* buf) { return sprintf(buf, "0\n"); }

device_attribute speed = {{"speed", 0444}, show_speed, nullptr};
device_attribute* transport_attrs[] = {&speed, nullptr};
device_attribute errors = {{"errors", 0444}, show_errors, nullptr};
attribute* stat_attrs[] = {&errors.attr, nullptr};
attribute_group stats = {"statistics", nullptr, stat_attrs};

transport_class zt_transport = {
    .class_ = {.name = "zt_transport"}, .setup = setup_hook, .configure = configure_hook, .remove = remove_hook};
transport_container zt_tcont = {
    .ac = {.class_ = &zt_transport.class_, .attrs = transport_attrs, .match = match_unskipped}, .statistics = &stats};
anon_transport_class zt_anon = {
    .tclass = {.class_ = {.name = "zt_anon"}, .configure = configure_hook},
    .container = {.match = match_unskipped}};

void free_device(device* dev) { kfree(dev); }

device* host(const char* name) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  dev->release = free_device;
  dev_set_name(dev, "%s", name);
  return dev;
}

KTEST(transport_class, five_steps_make_use_and_drop_class_devices) {
  ktest::sysfs_view sys;
  KASSERT_EQ(transport_class_register(&zt_transport), 0);
  KASSERT_EQ(attribute_container_register(&zt_tcont.ac), 0);
  KASSERT_EQ(anon_transport_class_register(&zt_anon), 0);
  device* odd = host("zt_h%1");  // a name with a '%' is taken as it is
  device* skipped = host("zt_skip0");
  KASSERT_EQ(device_register(odd), 0);
  KASSERT_EQ(device_register(skipped), 0);
  ncalls = 0;
  device* both[] = {odd, skipped};
  for (device* dev : both) transport_setup_device(dev);
  for (device* dev : both) transport_add_device(dev);
  device* cdev = attribute_container_find_class_device(&zt_tcont.ac, odd);
  KASSERT(cdev != nullptr);
  KEXPECT_STREQ(dev_name(cdev), "zt_h%1");
  KEXPECT(attribute_container_find_class_device(&zt_tcont.ac, skipped) == nullptr);
  KEXPECT_STREQ(sys.text("/devices/zt_h%1/zt_transport/zt_h%1/speed"), "fast\n");
  KEXPECT_STREQ(sys.text("/devices/zt_h%1/zt_transport/zt_h%1/statistics/errors"), "0\n");
  KEXPECT_STREQ(sys.link("/class/zt_transport/zt_h%1/device"), "../../../zt_h%1");
  for (device* dev : both) transport_configure_device(dev);
  KEXPECT_EQ(attribute_container_unregister(&zt_tcont.ac), -EBUSY);  // it still has a class device
  for (device* dev : both) transport_remove_device(dev);
  KEXPECT(!sys.exists("/devices/zt_h%1/zt_transport"));
  for (device* dev : both) transport_destroy_device(dev);
  calls[ncalls] = 0;
  // setup (the named class only), configure (named, then anonymous without
  // a class device), remove (named only).
  KEXPECT_STREQ(calls, "scCr");
  KEXPECT_EQ(attribute_container_unregister(&zt_tcont.ac), 0);
  anon_transport_class_unregister(&zt_anon);
  for (device* dev : both) device_unregister(dev);
  transport_class_unregister(&zt_transport);
}

}  // namespace
}  // namespace zelvo
