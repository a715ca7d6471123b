// Device classes: creation and destruction, walks over unregistered
// classes, typed iteration, class interfaces, class attributes, the
// default /sys/dev directory, compatibility links and the block class's
// deprecated place.
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "ktest_sysfs_view.h"

namespace zelvo {
namespace {

int match_any(device*, const void*) { return 1; }

KTEST(device_class, create_destroy_and_walks_before_registration) {
  ktest::driver_model_up();
  class_destroy(nullptr);
  class_destroy(static_cast<device_class*>(ERR_PTR(-ENOMEM)));
  static device_class never = {.name = "zt_never"};
  u64 mark = ktest::log_mark();
  KEXPECT(class_find_device(&never, nullptr, nullptr, match_any) == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "class_find_device called for class 'zt_never' before it was initialized"));
  KEXPECT_EQ(class_for_each_device(&never, nullptr, nullptr, nullptr), -EINVAL);
  KEXPECT(class_find_device(nullptr, nullptr, nullptr, match_any) == nullptr);
  ktest::sysfs_view sys;
  device_class* cls = class_create(nullptr, "zt_made");
  KASSERT(!IS_ERR(cls));
  KEXPECT(cls->dev_kobj == sysfs_dev_char_kobj);  // numbered devices go to /sys/dev/char
  KEXPECT(sys.exists("/class/zt_made"));
  class_destroy(cls);
  KEXPECT(!sys.exists("/class/zt_made"));
}

const device_type even_type = {.name = "zt_even"};

int added, removed;
int note_add(device*, class_interface*) { return ++added, 0; }
void note_remove(device*, class_interface*) { ++removed; }

KTEST(device_class, typed_iteration_and_interfaces_see_each_device_once) {
  ktest::driver_model_up();
  static device_class cls = {.name = "zt_iter"};
  KASSERT_EQ(class_register(&cls), 0);
  static class_interface early = {.class_ = &cls, .add_dev = note_add, .remove_dev = note_remove};
  static class_interface late = {.class_ = &cls, .add_dev = note_add, .remove_dev = note_remove};
  added = removed = 0;
  KEXPECT_EQ(class_interface_register(&early), 0);
  device* devs[4];
  for (int i = 0; i < 4; i++) {
    devs[i] = device_create(&cls, nullptr, 0, nullptr, "zt_i%d", i);
    KASSERT(!IS_ERR(devs[i]));
    if (i % 2 == 0) devs[i]->type = &even_type;
  }
  KEXPECT_EQ(added, 4);  // the early interface hears of each addition
  KEXPECT_EQ(class_interface_register(&late), 0);
  KEXPECT_EQ(added, 8);  // the late one gets the existing devices
  class_interface nowhere = {};
  KEXPECT_EQ(class_interface_register(&nowhere), -ENODEV);
  class_dev_iter iter;
  class_dev_iter_init(&iter, &cls, nullptr, &even_type);
  char seen[8] = {};
  int n = 0;
  while (device* dev = class_dev_iter_next(&iter)) seen[n++] = dev_name(dev)[4];
  class_dev_iter_exit(&iter);
  KEXPECT_STREQ(seen, "02");
  class_interface_unregister(&late);
  KEXPECT_EQ(removed, 4);
  for (device* dev : devs) device_unregister(dev);
  KEXPECT_EQ(removed, 8);
  class_interface_unregister(&early);
  class_unregister(&cls);
}

long show_motto(device_class* cls, class_attribute*, char* buf) { return sprintf(buf, "%s rules\n", cls->name); }

// Registering a class that is already registered is refused and leaves
// the class, its directory and its devices as they were.
KTEST(device_class, a_second_registration_leaves_the_first_alone) {
  ktest::driver_model_up();
  ktest::sysfs_view sys;
  static device_class cls = {.name = "zt_twice"};
  KASSERT_EQ(class_register(&cls), 0);
  device* dev = device_create(&cls, nullptr, 0, nullptr, "zt_twice0");
  KASSERT(!IS_ERR(dev));
  subsys_private* first = cls.p;
  KEXPECT_EQ(class_register(&cls), -EEXIST);
  KEXPECT(cls.p == first);
  device* found = class_find_device(&cls, nullptr, nullptr, match_any);
  KEXPECT(found == dev);
  if (found) put_device(found);
  KEXPECT(sys.exists("/class/zt_twice/zt_twice0"));
  device_unregister(dev);
  class_unregister(&cls);
  KEXPECT(!sys.exists("/class/zt_twice"));
}

KTEST(device_class, attributes_compat_links_and_the_block_class) {
  ktest::driver_model_up();
  ktest::sysfs_view sys;
  static class_attribute attrs[] = {{{"motto", 0444}, show_motto, nullptr, nullptr}, {}};
  static class_attribute_string version = {{{"version", 0444}, show_class_attr_string, nullptr, nullptr}, "1.0"};
  static device_class cls = {.name = "zt_attr", .class_attrs = attrs};
  KASSERT_EQ(class_register(&cls), 0);
  KEXPECT_EQ(class_create_file(&cls, &version.attr), 0);
  KEXPECT_EQ(class_create_file(nullptr, &version.attr), -EINVAL);
  KEXPECT_STREQ(sys.text("/class/zt_attr/motto"), "zt_attr rules\n");
  KEXPECT_STREQ(sys.text("/class/zt_attr/version"), "1.0\n");
  device* dev = device_create(&cls, nullptr, 0, nullptr, "zt_cdev");
  class_compat* compat = class_compat_register("zt_compat");
  KASSERT(compat != nullptr);
  device* holder = device_create(&cls, nullptr, 0, nullptr, "zt_holder");
  KEXPECT_EQ(class_compat_create_link(compat, dev, holder), 0);
  KEXPECT_STREQ(sys.link("/class/zt_compat/zt_cdev"), "../../devices/virtual/zt_attr/zt_cdev");
  KEXPECT_STREQ(sys.link("/class/zt_attr/zt_cdev/device"), "../zt_holder");
  class_compat_remove_link(compat, dev, holder);
  KEXPECT(!sys.exists("/class/zt_compat/zt_cdev"));
  class_compat_unregister(compat);
  device_unregister(holder);
  device_unregister(dev);
  class_remove_file(&cls, &version.attr);
  class_unregister(&cls);
  KEXPECT(!sys.exists("/class/zt_attr"));
  // With the deprecated layout the block class is /sys/block, not a class
  // directory.
  if (sysfs_deprecated && block_class.p) {
    KEXPECT(sys.exists("/block"));
    KEXPECT(!sys.exists("/class/block"));
  }
}

}  // namespace
}  // namespace zelvo
