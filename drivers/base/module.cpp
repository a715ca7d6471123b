// Links between drivers and their modules in sysfs: "module" in the
// driver's directory, and "<bus>:<driver>" in the module's "drivers"
// directory. Built-in drivers take part when they name a module object
// that exists under /sys/module.
#include <zelvo/device.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>

#include "base.h"

namespace zelvo {

namespace {

char* make_driver_name(device_driver* drv) {
  return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

}  // namespace

void module_add_driver(module* mod, device_driver* drv) {
  if (!drv) return;
  module_kobject* mk = nullptr;
  if (mod) {
    mk = &mod->mkobj;
  } else if (drv->mod_name && module_kset) {
    kobject* mkobj = kset_find_obj(module_kset, drv->mod_name);
    if (mkobj) {
      mk = to_module_kobject(mkobj);
      drv->p->mkobj = mkobj;
      kobject_put(mkobj);
    }
  }
  if (!mk) return;
  sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
  char* driver_name = make_driver_name(drv);
  if (!driver_name) return;
  if (!mk->drivers_dir) mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
  if (mk->drivers_dir) sysfs_create_link(mk->drivers_dir, &drv->p->kobj, driver_name);
  kfree(driver_name);
}

void module_remove_driver(device_driver* drv) {
  if (!drv) return;
  sysfs_remove_link(&drv->p->kobj, "module");
  module_kobject* mk = nullptr;
  if (drv->owner)
    mk = &drv->owner->mkobj;
  else if (drv->p->mkobj)
    mk = to_module_kobject(drv->p->mkobj);
  if (!mk || !mk->drivers_dir) return;
  char* driver_name = make_driver_name(drv);
  if (!driver_name) return;
  sysfs_remove_link(mk->drivers_dir, driver_name);
  kfree(driver_name);
}

}  // namespace zelvo
