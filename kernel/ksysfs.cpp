// /sys/kernel: the directory that other subsystems hang their entries
// under. So far only the directory itself; its own attributes are not
// built yet.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>

namespace zelvo {

kobject* kernel_kobj;

int ksysfs_init() {
  kernel_kobj = kobject_create_and_add("kernel", nullptr);
  return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);

}  // namespace zelvo
