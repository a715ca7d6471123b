// The chip-driver registry: probe drivers registered by name, looked up (or
// loaded as a module) when a board driver probes a flash window, and the
// teardown of devices built on a map.
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/mtd/map.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

spinlock chip_drvs_lock;
list_head chip_drvs_list = {&chip_drvs_list, &chip_drvs_list};

// The registered driver called name, with a reference on its module; null
// when absent or when its module is going away.
chip_driver* get_mtd_chip_driver(const char* name) {
  chip_driver* found = nullptr;
  spin_lock(&chip_drvs_lock);
  chip_driver* d;
  list_for_each_entry(d, &chip_drvs_list, list) {
    if (!strcmp(d->name, name)) {
      if (try_module_get(d->owner)) found = d;
      break;
    }
  }
  spin_unlock(&chip_drvs_lock);
  return found;
}

}  // namespace

void register_mtd_chip_driver(chip_driver* drv) {
  spin_lock(&chip_drvs_lock);
  list_add(&drv->list, &chip_drvs_list);
  spin_unlock(&chip_drvs_lock);
}
EXPORT_SYMBOL(register_mtd_chip_driver);

void unregister_mtd_chip_driver(chip_driver* drv) {
  spin_lock(&chip_drvs_lock);
  list_del(&drv->list);
  spin_unlock(&chip_drvs_lock);
}
EXPORT_SYMBOL(unregister_mtd_chip_driver);

mtd_device* do_map_probe(const char* name, flash_map* map) {
  chip_driver* drv = get_mtd_chip_driver(name);
  if (!drv && !__request_module(true, "%s", name)) drv = get_mtd_chip_driver(name);
  if (!drv) return nullptr;
  mtd_device* mtd = drv->probe(map);
  // The command-set driver that built the device holds its own module; the
  // probe's module is needed only while probing.
  module_put(drv->owner);
  return mtd;
}
EXPORT_SYMBOL(do_map_probe);

void map_destroy(mtd_device* mtd) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  if (map->chip_driver && map->chip_driver->destroy) map->chip_driver->destroy(mtd);
  if (map->chip_driver) module_put(map->chip_driver->owner);
  kfree(mtd);
}
EXPORT_SYMBOL(map_destroy);

void map_copy_from(const flash_map* map, void* to, unsigned long from, u32 len) {
  if (map->cached_addr) {
    memcpy(to, static_cast<const u8*>(map->cached_addr) + from, len);
    return;
  }
  // Uncached window: byte loads, so that any offset and length work.
  auto* p = static_cast<volatile u8 __iomem*>(map->virt_addr) + from;
  auto* out = static_cast<u8*>(to);
  for (u32 i = 0; i < len; ++i) out[i] = __raw_readb(p + i);
}
EXPORT_SYMBOL(map_copy_from);

}  // namespace zelvo
