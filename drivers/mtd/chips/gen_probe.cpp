// The generic probe of a flash window: find the first chip by trying every
// interleave and chip width the bank width allows, count the further chips
// (skipping aliases of a window that repeats), and hand the chip set to the
// driver of the chips' command set.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/mtd/cfi.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// One bit per possible chip position.
void mark_chip(u32* chip_map, unsigned long i) { chip_map[i / 32] |= 1u << (i % 32); }
bool chip_marked(const u32* chip_map, unsigned long i) { return chip_map[i / 32] & (1u << (i % 32)); }

// The first chip at offset 0: interleave from the bank width down to a
// quarter of it, chip widths from the rest up to 4 bytes.
bool find_first_chip(flash_map* map, const chip_probe_kind* cp, cfi_chip_set* cfi) {
  int min_interleave = map->bank_width / 4 > 1 ? map->bank_width / 4 : 1;
  for (int interleave = map->bank_width; interleave >= min_interleave; interleave /= 2) {
    if (interleave != 1 && interleave != 2) continue;
    for (int type = map->bank_width / interleave; type <= 4; type *= 2) {
      cfi->interleave = interleave;
      cfi->chip_word_bytes = type;
      if (cp->identify(map, 0, nullptr, cfi)) return true;
    }
  }
  return false;
}

cfi_chip_set* genprobe_ident_chips(flash_map* map, const chip_probe_kind* cp) {
  cfi_chip_set cfi = {};
  if (!find_first_chip(map, cp, &cfi)) return nullptr;
  BUG_ON(cfi.interleave != 1 && cfi.interleave != 2);
  cfi.chip_shift = cfi.query->device_size + (cfi.interleave == 2 ? 1 : 0);
  cfi.chip_count = 1;

  unsigned long max_chips = map->size >> cfi.chip_shift;
  if (!max_chips) {
    printk(KERN_WARNING "NOR chip too large to fit in mapping. Attempting to cope...\n");
    max_chips = 1;
  }
  unsigned long words = (max_chips + 31) / 32;
  auto* chip_map = static_cast<u32*>(kzalloc(words * sizeof(u32), GFP_KERNEL));
  if (!chip_map) {
    printk(KERN_WARNING "%s: kmalloc failed for CFI chip map\n", map->name);
    kfree(cfi.query);
    return nullptr;
  }
  mark_chip(chip_map, 0);
  for (unsigned long i = 1; i < max_chips; ++i) cp->identify(map, static_cast<u32>(i << cfi.chip_shift), chip_map, &cfi);

  size_t bytes = sizeof(cfi_chip_set) + sizeof(flash_chip) * cfi.chip_count;
  auto* retcfi = static_cast<cfi_chip_set*>(kmalloc(bytes, GFP_KERNEL));
  if (!retcfi) {
    printk(KERN_WARNING "%s: kmalloc failed for CFI private structure\n", map->name);
    kfree(cfi.query);
    kfree(chip_map);
    return nullptr;
  }
  memcpy(retcfi, &cfi, sizeof(cfi));
  memset(retcfi->chips, 0, sizeof(flash_chip) * cfi.chip_count);
  int j = 0;
  for (unsigned long i = 0; i < max_chips; ++i) {
    if (!chip_marked(chip_map, i)) continue;
    flash_chip* chip = &retcfi->chips[j++];
    chip->start = static_cast<u32>(i << cfi.chip_shift);
    chip->state = FL_READY;
    init_waitqueue_head(&chip->wait);
    mutex_init(&chip->lock);
  }
  kfree(chip_map);
  return retcfi;
}

using cmdset_fn = mtd_device* (*)(flash_map*, int);

mtd_device* cfi_cmdset_unknown(flash_map* map, int primary) {
  auto* cfi = static_cast<cfi_chip_set*>(map->chip_set);
  u16 type = primary ? cfi->query->primary_id : cfi->query->alternate_id;
  char name[sizeof("cfi_cmdset_") + 4];
  snprintf(name, sizeof(name), "cfi_cmdset_%4.4X", type);
  auto fn = reinterpret_cast<cmdset_fn>(__symbol_get(name));
  if (!fn && !__request_module(true, "%s", name)) fn = reinterpret_cast<cmdset_fn>(__symbol_get(name));
  if (fn) {
    mtd_device* mtd = fn(map, primary);
    symbol_put_addr(reinterpret_cast<unsigned long>(fn));
    return mtd;
  }
  printk(KERN_NOTICE "Support for command set %04X not present\n", type);
  return nullptr;
}

mtd_device* check_cmd_set(flash_map* map, int primary) {
  auto* cfi = static_cast<cfi_chip_set*>(map->chip_set);
  u16 type = primary ? cfi->query->primary_id : cfi->query->alternate_id;
  if (type == 0 || type == 0xFFFF) return nullptr;
  switch (type) {
    case 0x0001: case 0x0003: case 0x0200: return cfi_cmdset_0001(map, primary);
    case 0x0002: case 0x0006: case 0x0701: return cfi_cmdset_0002(map, primary);
    case 0x0020: return cfi_cmdset_0020(map, primary);
    default: return cfi_cmdset_unknown(map, primary);
  }
}

}  // namespace

mtd_device* mtd_do_chip_probe(flash_map* map, const chip_probe_kind* cp) {
  cfi_chip_set* cfi = genprobe_ident_chips(map, cp);
  if (!cfi) return nullptr;
  map->chip_set = cfi;
  cfi->command_set = cfi->query->primary_id;
  mtd_device* mtd = check_cmd_set(map, 1);
  if (!mtd) mtd = check_cmd_set(map, 0);
  if (!mtd) {
    printk(KERN_WARNING "gen_probe: No supported Vendor Command Set found\n");
    // The command-set driver may have replaced the chip set; free what is there.
    cfi = static_cast<cfi_chip_set*>(map->chip_set);
    kfree(cfi->query);
    kfree(cfi);
    map->chip_set = nullptr;
    return nullptr;
  }
  if (mtd->size > map->size) {
    printk(KERN_WARNING "Reducing visibility of %ldKiB chip to %ldKiB\n", static_cast<long>(mtd->size >> 10),
           static_cast<long>(map->size >> 10));
    mtd->size = map->size;
  }
  return mtd;
}
EXPORT_SYMBOL(mtd_do_chip_probe);

}  // namespace zelvo
