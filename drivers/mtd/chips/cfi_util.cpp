// Command words, query reads and the helpers every NOR command set shares:
// query mode on and off, the vendor extended table, fix-up tables and the
// walk over a range block by block.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/mtd/cfi.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

u32 lane_mask(int chip_width) { return chip_width >= 4 ? ~0u : (1u << (8 * chip_width)) - 1; }

// The bank word in host order: big-endian chips have their lanes swapped.
map_word to_host(const flash_map* map, map_word v) {
  if (map->byte_order != MAP_BYTE_ORDER_BIG) return v;
  if (map->bank_width == 2) return static_cast<u16>((v >> 8) | (v << 8));
  if (map->bank_width == 4) return __builtin_bswap32(v);
  return v;
}

}  // namespace

map_word cfi_build_cmd(u8 cmd, const flash_map* map, const cfi_chip_set* cfi) {
  int width = cfi_chip_word_width(map, cfi);
  BUG_ON(width != 1 && width != 2 && width != 4);
  map_word lane = map->byte_order == MAP_BYTE_ORDER_BIG ? map_word{cmd} << (8 * (width - 1)) : map_word{cmd};
  map_word v = 0;
  for (int i = 0; i < cfi->interleave; ++i) v |= lane << (8 * width * i);
  return v;
}
EXPORT_SYMBOL(cfi_build_cmd);

u32 cfi_build_cmd_addr(u32 offset, const flash_map* map, const cfi_chip_set* cfi) {
  u32 addr = offset * cfi->chip_word_bytes * cfi->interleave;
  // A wide chip on a narrower bus takes its lowest address line from the
  // bus: the 0xAA-ending offsets need it set.
  if (cfi->chip_word_bytes * cfi->interleave > map->bank_width && (offset & 0xFF) == 0xAA)
    addr |= (cfi->chip_word_bytes / 2) * cfi->interleave;
  return addr;
}
EXPORT_SYMBOL(cfi_build_cmd_addr);

void cfi_send_gen_cmd(u8 cmd, u32 offset, u32 base, const flash_map* map, const cfi_chip_set* cfi) {
  map_write(map, cfi_build_cmd(cmd, map, cfi), base + cfi_build_cmd_addr(offset, map, cfi));
}
EXPORT_SYMBOL(cfi_send_gen_cmd);

u8 cfi_read_query(const flash_map* map, u32 addr) {
  return static_cast<u8>(to_host(map, map_read(map, addr)));
}
EXPORT_SYMBOL(cfi_read_query);

u16 cfi_read_query16(const flash_map* map, u32 addr) {
  return static_cast<u16>(to_host(map, map_read(map, addr)));
}
EXPORT_SYMBOL(cfi_read_query16);

u32 cfi_merge_status(map_word v, const flash_map* map, const cfi_chip_set* cfi) {
  int width = cfi_chip_word_width(map, cfi);
  u32 merged = 0;
  for (int i = 0; i < cfi->interleave; ++i) {
    u32 lane = (v >> (8 * width * i)) & lane_mask(width);
    if (map->byte_order == MAP_BYTE_ORDER_BIG) lane >>= 8 * (width - 1);
    merged |= lane;
  }
  return merged & 0xFF;
}
EXPORT_SYMBOL(cfi_merge_status);

bool map_word_all(const flash_map* map, const cfi_chip_set* cfi, map_word v, u8 bits) {
  map_word want = cfi_build_cmd(bits, map, cfi);
  return (v & want) == want;
}

bool map_word_any(const flash_map* map, const cfi_chip_set* cfi, map_word v, u8 bits) {
  return (v & cfi_build_cmd(bits, map, cfi)) != 0;
}

int cfi_qry_present(flash_map* map, u32 base, cfi_chip_set* cfi) {
  u32 scale = cfi_query_scale(cfi);
  return map_read(map, base + scale * 0x10) == cfi_build_cmd('Q', map, cfi) &&
         map_read(map, base + scale * 0x11) == cfi_build_cmd('R', map, cfi) &&
         map_read(map, base + scale * 0x12) == cfi_build_cmd('Y', map, cfi);
}
EXPORT_SYMBOL(cfi_qry_present);

int cfi_qry_mode_on(u32 base, flash_map* map, cfi_chip_set* cfi) {
  // Chip families differ in what puts them into query mode; try each.
  struct step {
    u8 cmd;
    u32 offset;
  };
  static const step sequences[][4] = {
      {{0xF0, 0}, {0x98, 0x55}},
      {{0xF0, 0}, {0xFF, 0}, {0x98, 0x55}},
      {{0xF0, 0}, {0x98, 0x555}},
      {{0xF0, 0}, {0xAA, 0x5555}, {0x55, 0x2AAA}, {0x98, 0x5555}},
      {{0xF0, 0}, {0xAA, 0x555}, {0x55, 0x2AA}, {0x98, 0x555}},
  };
  for (const auto& seq : sequences) {
    for (const step& s : seq) {
      cfi_send_gen_cmd(s.cmd, s.offset, base, map, cfi);
      if (s.cmd == 0x98) break;
    }
    if (cfi_qry_present(map, base, cfi)) return 1;
  }
  return 0;
}
EXPORT_SYMBOL(cfi_qry_mode_on);

void cfi_qry_mode_off(u32 base, flash_map* map, cfi_chip_set* cfi) {
  cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
  cfi_send_gen_cmd(0xFF, 0, base, map, cfi);
  if (cfi->manufacturer_id == 0x0020 && (cfi->chip_id == 0x227E || cfi->chip_id == 0x007E))
    cfi_send_gen_cmd(0xF0, 0, base, map, cfi);
}
EXPORT_SYMBOL(cfi_qry_mode_off);

void* cfi_read_pri(flash_map* map, u16 adr, u16 size, const char* name) {
  if (!adr) return nullptr;
  auto* cfi = static_cast<cfi_chip_set*>(map->chip_set);
  printk(KERN_INFO "%s Extended Query Table at 0x%4.4X\n", name, adr);
  auto* table = static_cast<u8*>(kmalloc(size, GFP_KERNEL));
  if (!table) {
    printk(KERN_ERR "Failed to allocate memory\n");
    return nullptr;
  }
  u32 scale = cfi_query_scale(cfi);
  cfi_qry_mode_on(0, map, cfi);
  for (u32 i = 0; i < size; ++i) table[i] = cfi_read_query(map, (adr + i) * scale);
  cfi_qry_mode_off(0, map, cfi);
  return table;
}
EXPORT_SYMBOL(cfi_read_pri);

void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* fixups) {
  auto* cfi = static_cast<cfi_chip_set*>(static_cast<flash_map*>(mtd->private_data)->chip_set);
  for (const cfi_fixup_entry* f = fixups; f->fixup; ++f) {
    bool maker = f->manufacturer == CFI_ID_ANY || f->manufacturer == cfi->manufacturer_id;
    bool id = f->id == CFI_ID_ANY || f->id == cfi->chip_id;
    if (maker && id) f->fixup(mtd);
  }
}
EXPORT_SYMBOL(cfi_fixup);

namespace {

// The index of the last region starting at or below ofs.
int region_at(const mtd_device* mtd, u64 ofs) {
  int i = 0;
  while (i < mtd->numeraseregions && ofs >= mtd->erase_regions[i].offset) ++i;
  return i - 1;
}

}  // namespace

int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, s64 ofs, u64 len, void* thunk) {
  auto* map = static_cast<flash_map*>(mtd->private_data);
  auto* cfi = static_cast<cfi_chip_set*>(map->chip_set);
  const mtd_erase_region* regions = mtd->erase_regions;
  u64 start = static_cast<u64>(ofs);
  int first = region_at(mtd, start);
  if (first < 0 || start % regions[first].erasesize) return -EINVAL;
  int last = region_at(mtd, start + len);
  if (last < 0 || (start + len) % regions[last].erasesize) return -EINVAL;

  int chipnum = static_cast<int>(start >> cfi->chip_shift);
  unsigned long adr = static_cast<unsigned long>(start - (static_cast<u64>(chipnum) << cfi->chip_shift));
  int i = first;
  while (len) {
    u32 size = regions[i].erasesize;
    int ret = frob(map, &cfi->chips[chipnum], adr, static_cast<int>(size), thunk);
    if (ret) return ret;
    adr += size;
    start += size;
    len -= size;
    if (start == regions[i].offset + u64{size} * regions[i].numblocks) ++i;
    if ((adr >> cfi->chip_shift) != 0) {
      adr = 0;
      if (++chipnum >= cfi->chip_count) break;
    }
  }
  return 0;
}
EXPORT_SYMBOL(cfi_varsize_frob);

}  // namespace zelvo
