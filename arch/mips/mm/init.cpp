// The architecture's side of memory start-up: the zone limits handed to the
// memory manager, the zero pages, and the hand-over of boot memory to the
// page allocator with its report.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/vodedav.h>
#include <zelvo/bootmem.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>

namespace zelvo {

u32 max_mapnr;
void* high_memory;
u32 num_physpages;
unsigned long empty_zero_page;
u32 zero_page_mask;

namespace {

// Sets a page's reserved flag, atomically when the core has ll/sc.
void reserve_page(page* pg) {
  if (cpu_has_llsc()) SetPageReserved(pg);
  else __set_page_flag(pg, PG_reserved);
}

void unreserve_page(page* pg) {
  if (cpu_has_llsc()) ClearPageReserved(pg);
  else __clear_page_flag(pg, PG_reserved);
}

}  // namespace

// All RAM the kernel maps directly is one Normal zone up to max_low_pfn.
void paging_init() {
  pagetable_init();
  u32 max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, max_low_pfn};
  free_area_init_nodes(max_zone_pfns);
}

int page_is_ram(u32 pfn) {
  u64 start = u64{pfn} << PAGE_SHIFT, end = start + PAGE_SIZE;
  for (int i = 0; i < boot_mem_map.nr_map; ++i) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM) continue;
    if (start >= e.addr && end <= u64{e.addr} + e.size) return 1;
  }
  return 0;
}

// The zeroed pages every zero mapping shares: eight when the caches have
// virtual coherency exceptions, so that each colour has its own.
u32 setup_zero_pages() {
  u32 order = (cpu_data[0].options & MIPS_CPU_VCE) ? 3 : 0;
  empty_zero_page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
  if (!empty_zero_page) panic("Oh boy, that early out of memory?");
  page* pg = virt_to_page(reinterpret_cast<void*>(empty_zero_page));
  split_page(pg, order);
  for (u32 i = 0; i < (1u << order); ++i) reserve_page(pg + i);
  zero_page_mask = (PAGE_SIZE << order) - PAGE_SIZE;
  return 1u << order;
}

void mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = __va(max_low_pfn << PAGE_SHIFT);
  totalram_pages += free_all_bootmem();
  totalram_pages -= setup_zero_pages();

  u32 ram = 0, reserved = 0;
  for (u32 pfn = 0; pfn < max_low_pfn; ++pfn) {
    if (page_is_ram(pfn) != 1 || !pfn_valid(pfn)) continue;
    ++ram;
    if (PageReserved(pfn_to_page(pfn))) ++reserved;
  }
  num_physpages = ram;

  long free_pages = static_cast<long>(global_page_state(NR_FREE_PAGES));
  if (free_pages < 0) free_pages = 0;
  printk(KERN_INFO "Memory: %luk/%luk available (%ldk kernel code, %ldk reserved, %ldk data, %ldk init, %ldk highmem)\n",
         static_cast<unsigned long>(free_pages) * 4, static_cast<unsigned long>(ram) * 4,
         static_cast<long>(image_etext() - image_text()) / 1024, static_cast<long>(reserved) * 4,
         static_cast<long>(image_edata() - image_etext()) / 1024,
         static_cast<long>(image_init_end() - image_init_begin()) / 1024, 0L);
}

// Gives the whole frames of [begin, end) to the page allocator, filled
// with 0xCC so that a late use of what lived there stands out.
void free_init_pages(const char* what, u32 begin, u32 end) {
  for (u32 pfn = PFN_UP(begin); pfn < PFN_DOWN(end); ++pfn) {
    page* pg = pfn_to_page(pfn);
    unreserve_page(pg);
    init_page_count(pg);
    memset(page_address(pg), 0xcc, PAGE_SIZE);
    __free_pages(pg, 0);
    ++totalram_pages;
  }
  printk(KERN_INFO "Freeing %s: %ldk freed\n", what, static_cast<long>(end - begin) >> 10);
}

// The start-up code and data are not needed once start-up is over.
void free_initmem() {
  prom_free_prom_memory();
  free_init_pages("unused kernel memory", __pa(from_kaddr(image_init_begin())), __pa(from_kaddr(image_init_end())));
}

}  // namespace zelvo
