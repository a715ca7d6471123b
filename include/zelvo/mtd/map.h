// Memory-mapped flash windows and the chip drivers that probe them: a board
// driver describes each window with a flash_map and asks the chip-driver
// registry to probe it by name; the probe identifies the chips and hands
// the map to the driver of their command set, which builds the mtd_device.
#pragma once

#include <asm/io.h>
#include <zelvo/compiler.h>
#include <zelvo/list.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/types.h>

namespace zelvo {

struct module;

// Order of the chips' data lines as the processor sees them.
inline constexpr int MAP_BYTE_ORDER_DEFAULT = 0;
inline constexpr int MAP_BYTE_ORDER_HOST = 1;
inline constexpr int MAP_BYTE_ORDER_LITTLE = 2;
inline constexpr int MAP_BYTE_ORDER_BIG = 3;

struct chip_driver;

struct flash_map {
  const char* name;
  u32 size;
  u32 phys_addr;
  void __iomem* virt_addr;
  void* cached_addr;
  s32 byte_order;
  s32 bank_width;
  void (*invalidate_cache)(flash_map* map, unsigned long offset, s64 length);
  void (*set_vpp)(flash_map* map, int on);
  u32 platform_window_base;
  unsigned long driver_word_1, driver_word_2;
  void* device_node;
  void* chip_set;
  chip_driver* chip_driver;
};

// One bank word: bank widths are 1, 2 or 4 bytes, so a 32-bit value holds it.
using map_word = u32;

struct chip_driver {
  mtd_device* (*probe)(flash_map* map);
  void (*destroy)(mtd_device* mtd);
  module* owner;
  const char* name;
  list_head list;
};

// Bank-word access: a load or store of bank_width bytes in the window.
inline map_word map_read(const flash_map* map, unsigned long ofs) {
  auto* p = static_cast<volatile u8 __iomem*>(map->virt_addr) + ofs;
  switch (map->bank_width) {
    case 1: return __raw_readb(p);
    case 2: return __raw_readw(p);
    default: return __raw_readl(p);
  }
}

inline void map_write(const flash_map* map, map_word value, unsigned long ofs) {
  auto* p = static_cast<volatile u8 __iomem*>(map->virt_addr) + ofs;
  switch (map->bank_width) {
    case 1: __raw_writeb(static_cast<u8>(value), p); break;
    case 2: __raw_writew(static_cast<u16>(value), p); break;
    default: __raw_writel(value, p); break;
  }
  barrier();  // commands reach the chips in program order
}

// Bulk copy out of the window: from the cached mapping when there is one.
void map_copy_from(const flash_map* map, void* to, unsigned long from, u32 len);

inline void map_set_vpp(flash_map* map, int on) {
  if (map->set_vpp) map->set_vpp(map, on);
}

inline bool map_bankwidth_supported(int width) { return width == 1 || width == 2 || width == 4; }

void register_mtd_chip_driver(chip_driver* drv);
void unregister_mtd_chip_driver(chip_driver* drv);
mtd_device* do_map_probe(const char* name, flash_map* map);
void map_destroy(mtd_device* mtd);

}  // namespace zelvo
