// The page list of a memory balloon. Each page is locked while it enters
// or leaves the list, so that other users of the page lock see it either
// in the balloon or out of it.
#include <zelvo/balloon_compaction.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// User high memory, without the emergency reserves or repeated reclaim.
constexpr gfp_t balloon_page_gfp = GFP_USER | __GFP_HIGHMEM | __GFP_NOMEMALLOC | __GFP_NORETRY;
static_assert(balloon_page_gfp == 0x310D2);

}  // namespace

balloon_dev_info* balloon_devinfo_alloc(void* balloon_dev_descriptor) {
  auto* b_dev_info = static_cast<balloon_dev_info*>(kmalloc(sizeof(balloon_dev_info), GFP_KERNEL));
  if (!b_dev_info) return static_cast<balloon_dev_info*>(ERR_PTR(-ENOMEM));
  b_dev_info->balloon_device = balloon_dev_descriptor;
  b_dev_info->mapping = nullptr;
  b_dev_info->isolated_pages = 0;
  spin_lock_init(&b_dev_info->pages_lock);
  INIT_LIST_HEAD(&b_dev_info->pages);
  return b_dev_info;
}

page* balloon_page_enqueue(balloon_dev_info* b_dev_info) {
  page* pg = alloc_page(balloon_page_gfp);
  if (!pg) return nullptr;
  // Nobody else knows the new page, so its lock must be free.
  BUG_ON(!trylock_page(pg));
  u32 flags = spin_lock_irqsave(&b_dev_info->pages_lock);
  list_add(&pg->lru, &b_dev_info->pages);
  spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
  unlock_page(pg);
  return pg;
}

page* balloon_page_dequeue(balloon_dev_info* b_dev_info) {
  // The walk holds the pages lock, so that pages entering meanwhile cannot
  // break it; a page found locked is busy with someone else and is left
  // for a later call.
  u32 flags = spin_lock_irqsave(&b_dev_info->pages_lock);
  for (list_head* pos = b_dev_info->pages.next; pos != &b_dev_info->pages; pos = pos->next) {
    page* pg = list_entry(pos, page, lru);
    if (!trylock_page(pg)) continue;
    get_page(pg);
    list_del(&pg->lru);
    spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
    unlock_page(pg);
    return pg;
  }
  // With no page isolated, an empty list means that the driver asked for
  // more pages than it put in: pages were lost.
  bool lost = list_empty(&b_dev_info->pages) && !b_dev_info->isolated_pages;
  spin_unlock_irqrestore(&b_dev_info->pages_lock, flags);
  BUG_ON(lost);
  return nullptr;
}

}  // namespace zelvo
