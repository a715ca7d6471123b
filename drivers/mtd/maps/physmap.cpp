// "physmap-flash": NOR flash (or ROM) in the memory windows of a platform
// device. Each window is reserved, mapped uncached and probed; several
// windows are joined into one device, which is registered with the board's
// partitions.
#include <asm/srvt_board.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/mtd/concat.h>
#include <zelvo/mtd/map.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

#include "physmap.h"

namespace zelvo {

namespace {

constexpr int MAX_RESOURCES = 4;

struct physmap_state {
  mtd_device* devices[MAX_RESOURCES];
  mtd_device* combined;
  flash_map maps[MAX_RESOURCES];
  spinlock vpp_lock;  // zero: unlocked
  s32 vpp_count;
};

const char* const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom", nullptr};
const char* const part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

}  // namespace

int physmap_flash_remove(platform_device* dev) {
  auto* info = static_cast<physmap_state*>(dev_get_drvdata(&dev->dev));
  if (!info) return 0;
  dev_set_drvdata(&dev->dev, nullptr);
  if (info->combined) {
    mtd_device_unregister(info->combined);
    if (info->combined != info->devices[0]) mtd_concat_destroy(info->combined);
  }
  for (mtd_device* mtd : info->devices)
    if (mtd) map_destroy(mtd);
  kfree(info);
  return 0;
}

namespace {

// Nested switching of the programming voltage: on with the first user, off
// with the last.
void physmap_set_vpp(flash_map* map, int on) {
  auto* pdev = reinterpret_cast<platform_device*>(map->driver_word_1);
  auto* data = static_cast<physmap_flash_data*>(pdev->dev.platform_data);
  if (!data->set_vpp) return;
  auto* info = static_cast<physmap_state*>(dev_get_drvdata(&pdev->dev));
  u32 flags = spin_lock_irqsave(&info->vpp_lock);
  if (on) {
    if (++info->vpp_count == 1) data->set_vpp(pdev, 1);
  } else {
    if (--info->vpp_count == 0) data->set_vpp(pdev, 0);
  }
  spin_unlock_irqrestore(&info->vpp_lock, flags);
}

mtd_device* probe_window(flash_map* map, const physmap_flash_data* data) {
  if (data->probe_type) return do_map_probe(data->probe_type, map);
  for (const char* const* type = rom_probe_types; *type; ++type)
    if (mtd_device* mtd = do_map_probe(*type, map)) return mtd;
  return nullptr;
}

}  // namespace

int physmap_flash_probe(platform_device* dev) {
  auto* data = static_cast<physmap_flash_data*>(dev->dev.platform_data);
  if (!data) return -ENODEV;
  // The state holds four windows: a device with none or more is refused
  // rather than registered empty or overrun.
  int windows = 0;
  while (windows <= MAX_RESOURCES && platform_get_resource(dev, IORESOURCE_MEM, windows)) ++windows;
  if (windows == 0 || windows > MAX_RESOURCES) return -EINVAL;
  if (!map_bankwidth_supported(static_cast<int>(data->width))) return -EINVAL;

  auto* info = static_cast<physmap_state*>(kzalloc(sizeof(physmap_state), GFP_KERNEL));
  if (!info) return -ENOMEM;
  dev_set_drvdata(&dev->dev, info);
  int err = 0;
  for (int i = 0; i < windows; ++i) {
    resource* res = platform_get_resource(dev, IORESOURCE_MEM, i);
    u32 size = static_cast<u32>(resource_size(res));
    printk(KERN_NOTICE "physmap platform flash device: %.8llx at %.8llx\n", static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(res->start));
    if (!__devm_request_region(&dev->dev, &iomem_resource, res->start, size, dev_name(&dev->dev))) {
      dev_err(&dev->dev, "Could not reserve memory region\n");
      err = -ENOMEM;
      break;
    }
    flash_map* map = &info->maps[i];
    map->name = dev_name(&dev->dev);
    map->phys_addr = static_cast<u32>(res->start);
    map->size = size;
    map->bank_width = static_cast<s32>(data->width);
    map->set_vpp = physmap_set_vpp;
    map->platform_window_base = data->pfow_base;
    map->driver_word_1 = reinterpret_cast<unsigned long>(dev);
    map->virt_addr = devm_ioremap(&dev->dev, map->phys_addr, map->size);
    if (!map->virt_addr) {
      dev_err(&dev->dev, "Failed to ioremap flash region\n");
      err = -EIO;
      break;
    }
    info->devices[i] = probe_window(map, data);
    if (!info->devices[i]) {
      dev_err(&dev->dev, "map_probe failed\n");
      err = -ENXIO;
      break;
    }
    info->devices[i]->owner = nullptr;
    info->devices[i]->dev.parent = &dev->dev;
  }
  if (!err && windows == 1) {
    info->combined = info->devices[0];
  } else if (!err) {
    info->combined = mtd_concat_create(info->devices, windows, dev_name(&dev->dev));
    if (!info->combined) err = -ENXIO;
  }
  if (err) {
    physmap_flash_remove(dev);
    return err;
  }
  mtd_device_parse_register(info->combined, data->part_probe_types ? data->part_probe_types : part_probe_types,
                            nullptr, data->parts, static_cast<int>(data->nr_parts));
  return 0;
}

namespace {

platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe, .remove = physmap_flash_remove, .driver = {.name = "physmap-flash"}};

int physmap_init() { return platform_driver_register(&physmap_flash_driver); }

}  // namespace

device_initcall(physmap_init);

}  // namespace zelvo
