// The architecture's side of memory start-up: the zone limits handed to the
// memory manager, and the hand-over of boot memory to the page allocator.
#include <asm/mm_init.h>
#include <zelvo/bootmem.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>

namespace zelvo {

// All RAM the kernel maps directly is one Normal zone up to max_low_pfn.
void paging_init() {
  u32 max_zone_pfns[MAX_NR_ZONES] = {max_low_pfn, max_low_pfn};
  free_area_init_nodes(max_zone_pfns);
}

void mem_init() {
  totalram_pages += free_all_bootmem();
  printk(KERN_INFO "Memory: %luk available\n", totalram_pages << (PAGE_SHIFT - 10));
}

}  // namespace zelvo
