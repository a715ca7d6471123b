// The "cfi_probe" chip driver: identifies chips by switching them into
// query mode and reading the structure that starts with the letters Q, R, Y.
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mtd/cfi.h>

#include "chips_init.h"
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

bool chip_marked(const u32* chip_map, unsigned long i) { return chip_map[i / 32] & (1u << (i % 32)); }
void mark_chip(u32* chip_map, unsigned long i) { chip_map[i / 32] |= 1u << (i % 32); }

// Reads the query structure, the ids and the unlock offsets of the first chip.
int cfi_chip_setup(flash_map* map, cfi_chip_set* cfi) {
  u32 scale = cfi_query_scale(cfi);
  int regions = cfi_read_query(map, (0x10 + 28) * scale);
  if (!regions) return 0;
  u32 size = cfi_query_size(regions);
  cfi->query = static_cast<cfi_query*>(kmalloc(size, GFP_KERNEL));
  if (!cfi->query) {
    printk(KERN_WARNING "%s: kmalloc failed for CFI ident structure\n", map->name);
    return 0;
  }
  memset(cfi->query, 0, sizeof(cfi_query));
  cfi->probe_mode = CFI_MODE_CFI;
  cfi->sector_erase_cmd = cfi_build_cmd(0x30, map, cfi);
  auto* bytes = reinterpret_cast<u8*>(cfi->query);
  for (u32 i = 0; i < size; ++i) bytes[i] = cfi_read_query(map, (0x10 + i) * scale);

  u32 addr_unlock1 = 0x555, addr_unlock2 = 0x2AA;
  if (cfi->query->primary_id == 0x0701) addr_unlock1 = 0x5555, addr_unlock2 = 0x2AAA;
  cfi_send_gen_cmd(0xF0, 0, 0, map, cfi);
  cfi_send_gen_cmd(0xAA, addr_unlock1, 0, map, cfi);
  cfi_send_gen_cmd(0x55, addr_unlock2, 0, map, cfi);
  cfi_send_gen_cmd(0x90, addr_unlock1, 0, map, cfi);
  cfi->manufacturer_id = cfi_read_query16(map, 0);
  cfi->chip_id = cfi_read_query16(map, scale);
  if (cfi->manufacturer_id == 0x0001 && (cfi->chip_id & 0xFF) == 0x7E)
    cfi->chip_id = cfi_read_query(map, 0x0E * scale) << 8 | cfi_read_query(map, 0x0F * scale);

  cfi_qry_mode_off(0, map, cfi);
  printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank. Manufacturer ID %#08x Chip ID %#08x\n",
         map->name, cfi->interleave, cfi->chip_word_bytes * 8, 0, map->bank_width * 8, cfi->manufacturer_id,
         cfi->chip_id);
  return 1;
}

int cfi_probe_chip(flash_map* map, u32 base, u32* chip_map, cfi_chip_set* cfi) {
  if (base >= map->size) {
    printk(KERN_NOTICE "Probe at base[0x00](0x%08lx) past the end of the map(0x%08lx)\n",
           static_cast<unsigned long>(base), static_cast<unsigned long>(map->size - 1));
    return 0;
  }
  if (base + 0xFF >= map->size) {
    printk(KERN_NOTICE "Probe at base[0x55](0x%08lx) past the end of the map(0x%08lx)\n",
           static_cast<unsigned long>(base + 0x55), static_cast<unsigned long>(map->size - 1));
    return 0;
  }
  if (!cfi_qry_mode_on(base, map, cfi)) return 0;
  if (!cfi->chip_count) return cfi_chip_setup(map, cfi);

  // A window that repeats one chip shows it again higher up: the earlier
  // chip answers the query commands sent at the new base.
  for (u32 i = 0; i < (base >> cfi->chip_shift); ++i) {
    if (!chip_marked(chip_map, i)) continue;
    u32 start = i << cfi->chip_shift;
    if (cfi_qry_present(map, start, cfi)) {
      cfi_qry_mode_off(start, map, cfi);
      if (!cfi_qry_present(map, start, cfi)) {
        printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
               static_cast<unsigned long>(start));
        return 0;
      }
      // The earlier chip holds the letters as data: is the new base in
      // query mode on its own?
      cfi_qry_mode_off(base, map, cfi);
      if (cfi_qry_present(map, base, cfi)) {
        printk(KERN_DEBUG "%s: Found an alias at 0x%x for the chip at 0x%lx\n", map->name, base,
               static_cast<unsigned long>(start));
        return 0;
      }
    }
  }
  mark_chip(chip_map, base >> cfi->chip_shift);
  cfi->chip_count++;
  cfi_qry_mode_off(base, map, cfi);
  printk(KERN_INFO "%s: Found %d x%d devices at 0x%x in %d-bit bank\n", map->name, cfi->interleave,
         cfi->chip_word_bytes * 8, base, map->bank_width * 8);
  return 1;
}

const chip_probe_kind cfi_chip_probe = {"CFI", cfi_probe_chip};

chip_driver cfi_chipdrv = {cfi_probe, nullptr, nullptr, "cfi_probe", {}};

}  // namespace

int cfi_probe_init() {
  register_mtd_chip_driver(&cfi_chipdrv);
  return 0;
}

mtd_device* cfi_probe(flash_map* map) { return mtd_do_chip_probe(map, &cfi_chip_probe); }

device_initcall(cfi_probe_init);

}  // namespace zelvo
