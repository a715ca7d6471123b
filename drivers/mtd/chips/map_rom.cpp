// Trivial chip drivers: "map_rom" makes a read-only device of a whole
// window, "map_absent" a device for a window with nothing in it.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mtd/map.h>
#include <zelvo/slab.h>

#include "chips_init.h"

namespace zelvo {

namespace {

int maprom_read(mtd_device* mtd, s64 from, u32 len, u32* retlen, u8* buf) {
  map_copy_from(static_cast<flash_map*>(mtd->private_data), buf, static_cast<unsigned long>(from), len);
  *retlen = len;
  return 0;
}

int maprom_write(mtd_device*, s64, u32, u32*, const u8*) { return -EROFS; }
int maprom_erase(mtd_device*, mtd_erase_request*) { return -EROFS; }
void map_nop_sync(mtd_device*) {}

unsigned long maprom_unmapped_area(mtd_device* mtd, unsigned long, unsigned long offset, unsigned long) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  return reinterpret_cast<unsigned long>(map->virt_addr) + offset;
}

int absent_read(mtd_device*, s64, u32, u32*, u8*) { return -ENODEV; }
int absent_write(mtd_device*, s64, u32, u32*, const u8*) { return -ENODEV; }
int absent_erase(mtd_device*, mtd_erase_request*) { return -ENODEV; }
void absent_destroy(mtd_device*) {}

mtd_device* map_rom_probe(flash_map* map);
mtd_device* map_absent_probe(flash_map* map);

chip_driver mapram_rom_chipdrv = {map_rom_probe, nullptr, nullptr, "map_rom", {}};
chip_driver map_absent_chipdrv = {map_absent_probe, absent_destroy, nullptr, "map_absent", {}};

mtd_device* map_rom_probe(flash_map* map) {
  auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) return nullptr;
  map->chip_driver = &mapram_rom_chipdrv;
  mtd->private_data = map;
  mtd->name = map->name;
  mtd->type = MTD_ROM;
  mtd->size = map->size;
  mtd->erasesize = map->size;
  mtd->writesize = 1;
  mtd->read = maprom_read;
  mtd->write = maprom_write;
  mtd->erase = maprom_erase;
  mtd->sync = map_nop_sync;
  mtd->get_unmapped_area = maprom_unmapped_area;
  __module_get(mapram_rom_chipdrv.owner);
  return mtd;
}

mtd_device* map_absent_probe(flash_map* map) {
  auto* mtd = static_cast<mtd_device*>(kzalloc(sizeof(mtd_device), GFP_KERNEL));
  if (!mtd) return nullptr;
  map->chip_driver = &map_absent_chipdrv;
  mtd->private_data = map;
  mtd->name = map->name;
  mtd->type = MTD_ABSENT;
  mtd->size = map->size;
  mtd->erasesize = 4096;
  mtd->writesize = 1;
  mtd->read = absent_read;
  mtd->write = absent_write;
  mtd->erase = absent_erase;
  mtd->sync = map_nop_sync;
  __module_get(map_absent_chipdrv.owner);
  return mtd;
}

}  // namespace

int map_rom_init() {
  register_mtd_chip_driver(&mapram_rom_chipdrv);
  return 0;
}

int map_absent_init() {
  register_mtd_chip_driver(&map_absent_chipdrv);
  return 0;
}

device_initcall(map_rom_init);
device_initcall(map_absent_init);

}  // namespace zelvo
