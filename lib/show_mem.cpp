// The memory summary: the page counts of the whole machine.
#include <zelvo/mm.h>
#include <zelvo/vmstat.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

struct page_totals {
  unsigned long total;
  unsigned long reserved;
  unsigned long shared;
  unsigned long nonshared;
};

void count_frame(page* pg, page_totals* t) {
  t->total++;
  if (PageReserved(pg)) {
    t->reserved++;
    return;
  }
  int count = page_count(pg);
  if (count == 1) t->nonshared++;
  else if (count > 1) t->shared += static_cast<unsigned long>(count - 1);
}

}  // namespace

void show_mem(unsigned int filter) {
  printk("Mem-Info:\n");
  show_free_areas(filter);

  page_totals t = {};
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    for (u32 i = 0; i < pgdat->node_spanned_pages; i++) {
      u32 pfn = pgdat->node_start_pfn + i;
      if (pfn_valid(pfn)) count_frame(pfn_to_page(pfn), &t);
    }
  }
  printk("%lu pages RAM\n", t.total);
  printk("%lu pages reserved\n", t.reserved);
  printk("%lu pages shared\n", t.shared);
  printk("%lu pages non-shared\n", t.nonshared);
}

}  // namespace zelvo
