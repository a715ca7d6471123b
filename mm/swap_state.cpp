// The swap cache: one page-cache space per swap area, indexed by the whole
// swap entry, holding anonymous and tmpfs pages while they are written
// out, read in, or still mapped after a read; and reading pages in with
// the aligned cluster around them.
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

namespace zelvo {

long nr_swap_pages;
long total_swap_pages;
swap_cache_stats swap_cache_info;

const address_space_operations swap_aops = {.writepage = swap_writepage, .set_page_dirty = swap_set_page_dirty};

// Swap-cache pages are neither dirty file pages nor the flushers' work.
constexpr u32 BDI_CAP_SWAP_BACKED = 0x100;
backing_dev_info swap_backing_dev_info = {
    .name = "swap",
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED,
};

address_space swapper_spaces[MAX_SWAPFILES];

void swap_state_init() {
  static bool done;
  if (done) return;
  done = true;
  for (address_space& s : swapper_spaces) {
    INIT_RADIX_TREE(&s.page_tree, GFP_ATOMIC | __GFP_NOWARN);
    spin_lock_init(&s.tree_lock);
    INIT_LIST_HEAD(&s.i_mmap_nonlinear);
    INIT_LIST_HEAD(&s.private_list);
    s.a_ops = &swap_aops;
    s.bdi = &swap_backing_dev_info;
  }
}

unsigned long total_swapcache_pages() {
  unsigned long n = 0;
  for (const address_space& s : swapper_spaces) n += s.nrpages;
  return n;
}

void show_swap_cache_info() {
  printk("%lu pages in swap cache\n", total_swapcache_pages());
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
         swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
  printk("Free swap  = %ldkB\n", get_nr_swap_pages() * 4);
  printk("Total swap = %lukB\n", static_cast<unsigned long>(total_swap_pages) * 4);
}

int __add_to_swap_cache(page* pg, swap_entry e) {
  BUG_ON(!PageLocked(pg) || PageSwapCache(pg) || !PageSwapBacked(pg));
  get_page(pg);
  set_page_flag(pg, PG_swapcache);
  pg->private_ = e.val;
  address_space* space = swap_address_space(e);
  spin_lock_irq(&space->tree_lock);
  int error = radix_tree_insert(&space->page_tree, e.val, pg);
  if (!error) {
    space->nrpages++;
    __inc_zone_page_state(pg, NR_FILE_PAGES);
    swap_cache_info.add_total++;
  }
  spin_unlock_irq(&space->tree_lock);
  if (error) {
    BUG_ON(error == -EEXIST);
    pg->private_ = 0;
    clear_page_flag(pg, PG_swapcache);
    put_page(pg);
  }
  return error;
}

int add_to_swap_cache(page* pg, swap_entry e, gfp_t gfp) {
  int error = radix_tree_preload(gfp);
  if (error) return error;
  error = __add_to_swap_cache(pg, e);
  radix_tree_preload_end();
  return error;
}

void __delete_from_swap_cache(page* pg) {
  swap_entry e = page_swap_entry(pg);
  address_space* space = swap_address_space(e);
  radix_tree_delete(&space->page_tree, e.val);
  pg->private_ = 0;
  clear_page_flag(pg, PG_swapcache);
  space->nrpages--;
  __dec_zone_page_state(pg, NR_FILE_PAGES);
  swap_cache_info.del_total++;
}

void delete_from_swap_cache(page* pg) {
  swap_entry e = page_swap_entry(pg);
  address_space* space = swap_address_space(e);
  spin_lock_irq(&space->tree_lock);
  __delete_from_swap_cache(pg);
  spin_unlock_irq(&space->tree_lock);
  swapcache_free(e, pg);
  put_page(pg);
}

int add_to_swap(page* pg) {
  BUG_ON(!PageLocked(pg) || !PageUptodate(pg));
  swap_entry e = get_swap_page();
  if (!e.val) return 0;
  if (add_to_swap_cache(pg, e, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
    swapcache_free(e, nullptr);
    return 0;
  }
  set_page_flag(pg, PG_dirty);
  return 1;
}

page* lookup_swap_cache(swap_entry e) {
  page* pg = find_get_page(swap_address_space(e), e.val);
  if (pg) swap_cache_info.find_success++;
  swap_cache_info.find_total++;
  return pg;
}

page* read_swap_cache_async(swap_entry e, gfp_t gfp, vm_area_struct*, u32) {
  page* spare = nullptr;
  for (;;) {
    if (page* found = find_get_page(swap_address_space(e), e.val)) {
      if (spare) put_page(spare);
      return found;
    }
    if (!spare && !(spare = alloc_page(gfp))) return nullptr;
    if (radix_tree_preload(gfp & GFP_KERNEL)) break;
    int err = swapcache_prepare(e);
    if (err == -EEXIST) {
      radix_tree_preload_end();
      cond_resched();
      continue;
    }
    if (err) {
      radix_tree_preload_end();
      break;
    }
    set_page_flag(spare, PG_locked);
    set_page_flag(spare, PG_swapbacked);
    err = __add_to_swap_cache(spare, e);
    radix_tree_preload_end();
    if (!err) {
      lru_cache_add_anon(spare);
      swap_readpage(spare);
      return spare;
    }
    clear_page_flag(spare, PG_swapbacked);
    unlock_page(spare);
    swapcache_free(e, nullptr);
    if (err == -ENOMEM) break;
  }
  if (spare) put_page(spare);
  return nullptr;
}

page* swapin_readahead(swap_entry e, gfp_t gfp, vm_area_struct* vma, u32 addr) {
  u32 mask = (1u << page_cluster) - 1;
  if (mask) {
    u32 offset = swp_offset(e);
    u32 start = offset & ~mask, end = offset | mask;
    if (!start) start = 1;  // the header
    blk_plug plug;
    blk_start_plug(&plug);
    for (u32 o = start; o <= end; ++o) {
      page* pg = read_swap_cache_async(swp_entry(swp_type(e), o), gfp, vma, addr);
      if (pg) put_page(pg);
    }
    blk_finish_plug(&plug);
    lru_add_drain();
  }
  return read_swap_cache_async(e, gfp, vma, addr);
}

namespace {

// Frees the swap slot of a page the caller is done with, if nothing else
// needs it: a page that is neither mapped nor, with swap nearly full,
// worth keeping in the cache.
void free_swap_cache(page* pg) {
  if (PageSwapCache(pg) && !page_mapped(pg) && trylock_page(pg)) {
    try_to_free_swap(pg);
    unlock_page(pg);
  }
}

}  // namespace

void free_page_and_swap_cache(page* pg) {
  free_swap_cache(pg);
  put_page(pg);
}

void free_pages_and_swap_cache(page** pages, int nr) {
  lru_add_drain();
  while (nr) {
    int todo = nr < static_cast<int>(PAGEVEC_SIZE) ? nr : static_cast<int>(PAGEVEC_SIZE);
    for (int i = 0; i < todo; i++) free_swap_cache(pages[i]);
    release_pages(pages, todo, 0);
    pages += todo;
    nr -= todo;
  }
}

}  // namespace zelvo
