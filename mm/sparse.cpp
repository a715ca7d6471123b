// The sparse memory map: 128 sections of 256 MB, each with its own array of
// page records and its pageblock usage map, both from boot memory.
#include <zelvo/bootmem.h>
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>

namespace zelvo {

mem_section mem_sections[NR_MEM_SECTIONS];

void mminit_validate_memmodel_limits(u32* start_pfn, u32* end_pfn) {
  if (*start_pfn > MAX_PHYS_PFN) {
    WARN_ON_ONCE(true);
    *start_pfn = *end_pfn = MAX_PHYS_PFN;
  } else if (*end_pfn > MAX_PHYS_PFN) {
    WARN_ON_ONCE(true);
    *end_pfn = MAX_PHYS_PFN;
  }
}

void memory_present(int nid, u32 start, u32 end) {
  start &= ~(PAGES_PER_SECTION - 1);
  mminit_validate_memmodel_limits(&start, &end);
  for (u32 pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
    mem_section* ms = __nr_to_section(pfn_to_section_nr(pfn));
    if (!ms->section_mem_map) ms->section_mem_map = (static_cast<uintptr_t>(nid) << 2) | SECTION_MARKED_PRESENT;
  }
}

namespace {

constexpr u32 SIXTEEN_MB = 16u << 20;

void alloc_usemaps(unsigned long** usemap_map, u32 first, u32 last, u32 count) {
  auto* usemap = static_cast<u8*>(
      __alloc_bootmem_node_nopanic(&contig_page_data, usemap_size() * count, 32, SIXTEEN_MB));
  if (!usemap) {
    printk(KERN_WARNING "%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
    return;
  }
  for (u32 pnum = first; pnum < last; ++pnum) {
    if (!present_section(__nr_to_section(pnum))) continue;
    usemap_map[pnum] = reinterpret_cast<unsigned long*>(usemap);
    usemap += usemap_size();
  }
}

}  // namespace

void sparse_init() {
  auto** usemap_map = static_cast<unsigned long**>(
      __alloc_bootmem_nopanic(NR_MEM_SECTIONS * sizeof(unsigned long*), 32, SIXTEEN_MB));
  if (!usemap_map) panic("can not allocate usemap_map\n");

  // One usage-map block per run of present sections (one node here).
  u32 begin = NR_MEM_SECTIONS, count = 0;
  for (u32 pnum = 0; pnum < NR_MEM_SECTIONS; ++pnum) {
    if (!present_section(__nr_to_section(pnum))) continue;
    if (begin == NR_MEM_SECTIONS) begin = pnum;
    ++count;
  }
  if (count) alloc_usemaps(usemap_map, begin, NR_MEM_SECTIONS, count);

  for (u32 pnum = 0; pnum < NR_MEM_SECTIONS; ++pnum) {
    mem_section* ms = __nr_to_section(pnum);
    if (!present_section(ms) || !usemap_map[pnum]) continue;
    auto* map = static_cast<page*>(__alloc_bootmem_node_nopanic(
        &contig_page_data, sizeof(page) * PAGES_PER_SECTION, PAGE_SIZE, SIXTEEN_MB));
    if (!map) {
      printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available.\n",
             "sparse_early_mem_map_alloc");
      ms->section_mem_map = 0;
      continue;
    }
    uintptr_t coded = reinterpret_cast<uintptr_t>(map - section_nr_to_pfn(pnum));
    ms->section_mem_map = coded | (ms->section_mem_map & ~SECTION_MAP_MASK) | SECTION_HAS_MEM_MAP;
    ms->pageblock_flags = usemap_map[pnum];
  }
  // The temporary array goes back to boot memory.
  free_bootmem(__pa(usemap_map), NR_MEM_SECTIONS * sizeof(unsigned long*));
}

// ---- Pageblock bits: 3 per 1024-frame block in the section's usage map ----

namespace {

u32 pageblock_bitidx(u32 pfn) { return 3 * ((pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order); }
u8* usemap_bytes(u32 pfn) {
  return reinterpret_cast<u8*>(__nr_to_section(pfn_to_section_nr(pfn))->pageblock_flags);
}

}  // namespace

u32 get_pageblock_flags_group(page* pg, int start_bitidx, int end_bitidx) {
  u32 pfn = page_to_pfn(pg);
  u8* map = usemap_bytes(pfn);
  u32 bitidx = pageblock_bitidx(pfn);
  u32 flags = 0, value = 1;
  for (int i = start_bitidx; i <= end_bitidx; ++i, value <<= 1) {
    u32 b = bitidx + static_cast<u32>(i);
    if ((map[b / 8] >> (b % 8)) & 1) flags |= value;
  }
  return flags;
}

void set_pageblock_flags_group(page* pg, u32 flags, int start_bitidx, int end_bitidx) {
  u32 pfn = page_to_pfn(pg);
  u8* map = usemap_bytes(pfn);
  u32 bitidx = pageblock_bitidx(pfn);
  u32 value = 1;
  for (int i = start_bitidx; i <= end_bitidx; ++i, value <<= 1) {
    u32 b = bitidx + static_cast<u32>(i);
    if (flags & value) map[b / 8] = static_cast<u8>(map[b / 8] | (1u << (b % 8)));
    else map[b / 8] = static_cast<u8>(map[b / 8] & ~(1u << (b % 8)));
  }
}

void set_pageblock_migratetype(page* pg, int migratetype) {
  if (page_group_by_mobility_disabled) migratetype = MIGRATE_UNMOVABLE;
  set_pageblock_flags_group(pg, static_cast<u32>(migratetype), PB_migrate, PB_migrate_end);
}

}  // namespace zelvo
