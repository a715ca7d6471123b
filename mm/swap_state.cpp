// Swap space as page reclaim sees it. No swap area can be activated yet
// (the swap-area calls come with block devices), so there are no slots:
// anonymous pages cannot be given one and stay in memory.
#include <zelvo/printk.h>
#include <zelvo/swap.h>

namespace zelvo {

long nr_swap_pages;
long total_swap_pages;
swap_cache_stats swap_cache_info;

// No swap area can be active, so no swap-cache space holds a page.
unsigned long total_swapcache_pages() { return 0; }

void show_swap_cache_info() {
  printk("%lu pages in swap cache\n", total_swapcache_pages());
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
         swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
  printk("Free swap  = %ldkB\n", get_nr_swap_pages() * 4);
  printk("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) * 4);
}

int add_to_swap(page*) { return 0; }

// Only pages in the swap cache hold slots, and none can be there.
int try_to_free_swap(page*) { return 0; }

}  // namespace zelvo
