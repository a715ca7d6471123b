// The power-supply class: registration, change reports (which tell the
// supplies fed by the changed one and send a "change" uevent), and the
// questions of who is supplied by what.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kobject.h>
#include <zelvo/power_supply.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

namespace zelvo {

device_class power_supply_class = {.name = "power_supply", .dev_uevent = power_supply_uevent};

namespace {

device_type power_supply_dev_type;

power_supply* supply_of(device* dev) { return static_cast<power_supply*>(dev_get_drvdata(dev)); }

bool feeds(const power_supply* from, const char* name) {
  for (size_t i = 0; i < from->feed_count; i++)
    if (!strcmp(from->feeds[i], name)) return true;
  return false;
}

int online_value(power_supply* psy) {
  power_supply_propval value{};
  if (psy->get_prop(psy, POWER_SUPPLY_PROP_ONLINE, &value)) return 0;
  return value.intval;
}

// Tells a supply fed by the changed one that its external power changed.
int tell_fed_supply(device* dev, void* data) {
  auto* changed = static_cast<power_supply*>(data);
  power_supply* psy = supply_of(dev);
  if (feeds(changed, psy->name) && psy->on_external_change) psy->on_external_change(psy);
  return 0;
}

void power_supply_changed_work(work_struct* work) {
  power_supply* psy = container_of(work, power_supply, changed_work);
  class_for_each_device(&power_supply_class, nullptr, psy, tell_fed_supply);
  power_supply_update_leds(psy);
  kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE);
}

void power_supply_dev_release(device* dev) { kfree(dev); }

// The online value of a supply that feeds the one asked about.
int supplier_online(device* dev, void* data) {
  auto* psy = static_cast<power_supply*>(data);
  power_supply* from = supply_of(dev);
  return feeds(from, psy->name) ? online_value(from) : 0;
}

int mains_online(device* dev, void* data) {
  ++*static_cast<int*>(data);
  power_supply* psy = supply_of(dev);
  return psy->type == POWER_SUPPLY_TYPE_BATTERY ? 0 : online_value(psy);
}

int match_name(device* dev, const void* data) { return !strcmp(supply_of(dev)->name, static_cast<const char*>(data)); }

}  // namespace

int power_supply_class_init() {
  power_supply_init_attrs(&power_supply_dev_type);
  return class_register(&power_supply_class);
}
subsys_initcall(power_supply_class_init);

void power_supply_class_exit() { class_unregister(&power_supply_class); }

int power_supply_register(device* parent, power_supply* psy) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return -ENOMEM;
  device_initialize(dev);
  dev->class_ = &power_supply_class;
  dev->type = &power_supply_dev_type;
  dev->parent = parent;
  dev->release = power_supply_dev_release;
  dev_set_drvdata(dev, psy);
  psy->dev = dev;
  INIT_WORK(&psy->changed_work, power_supply_changed_work);
  int err = dev_set_name(dev, "%s", psy->name);
  if (!err) err = device_add(dev);
  if (!err) {
    err = power_supply_create_triggers(psy);
    if (err) device_del(dev);
  }
  if (err) {
    psy->dev = nullptr;
    put_device(dev);
    return err;
  }
  power_supply_changed(psy);
  return 0;
}

void power_supply_unregister(power_supply* psy) {
  cancel_work_sync(&psy->changed_work);
  sysfs_remove_link(&psy->dev->kobj, "powers");
  power_supply_remove_triggers(psy);
  device_unregister(psy->dev);
}

void power_supply_changed(power_supply* psy) { schedule_work(&psy->changed_work); }

int power_supply_am_i_supplied(power_supply* psy) {
  return class_for_each_device(&power_supply_class, nullptr, psy, supplier_online);
}

int power_supply_is_system_supplied() {
  int count = 0;
  int online = class_for_each_device(&power_supply_class, nullptr, &count, mains_online);
  // With no supply at all the board must be on external power.
  if (!count) return 1;
  return online;
}

power_supply* power_supply_get_by_name(const char* name) {
  device* dev = class_find_device(&power_supply_class, nullptr, name, match_name);
  return dev ? supply_of(dev) : nullptr;
}

int power_supply_powers(power_supply* psy, device* dev) {
  return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}

int power_supply_set_battery_charged(power_supply* psy) {
  if (psy->type != POWER_SUPPLY_TYPE_BATTERY || !psy->on_charged) return -EINVAL;
  psy->on_charged(psy);
  return 0;
}

}  // namespace zelvo
