// Swap slots: handing free slots out across the areas by priority, in
// clusters of 256, and the one-byte use counts of the slots, with counts
// above 62 continued in extra pages hung off the swap_map page.
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/rmap.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

inline u8 swap_count(u8 ent) { return ent & static_cast<u8>(~SWAP_HAS_CACHE); }

// A slot freed while swap was full makes the anonymous pages reclaimable
// again. A zone that reclaim gave up while they were not is taken back, as
// a page freed into it would do: a victim of the killer whose pages were
// all in swap frees slots but no page, and the zone would otherwise stay
// given up until the killer took a second, needless victim.
void swap_space_returned(long was_free) {
  if (was_free > 0) return;
  for_each_populated_zone(z) {
    spin_lock(&z->lock);
    z->all_unreclaimable = 0;
    z->pages_scanned = 0;
    spin_unlock(&z->lock);
  }
}

// Scans one area for a free slot and gives it usage; 0 when none. Called
// and returns with si->lock held.
u32 scan_swap_map(swap_info_struct* si, u8 usage) {
  si->flags += SWP_SCANNING;
  u32 offset = si->cluster_next, scan_base = offset;
  u32 examined = 0;
  if (si->cluster_nr-- == 0) {
    if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
      si->cluster_nr = SWAPFILE_CLUSTER - 1;
    } else {
      spin_unlock(&si->lock);
      // A run of 256 free slots, from the lowest free slot (or from here on
      // solid-state devices), wrapping to the start.
      u32 from = (si->flags & SWP_SOLIDSTATE) ? scan_base : si->lowest_bit;
      bool found = false;
      for (int pass = 0; pass < 2 && !found; ++pass) {
        u32 last_in_cluster = from + SWAPFILE_CLUSTER - 1;
        u32 end = pass == 0 ? si->highest_bit : scan_base;
        for (offset = from; last_in_cluster <= end; ++offset) {
          if (si->swap_map[offset]) last_in_cluster = offset + SWAPFILE_CLUSTER;
          else if (offset == last_in_cluster) {
            offset -= SWAPFILE_CLUSTER - 1;
            found = true;
            break;
          }
          if (!(++examined % SWAPFILE_CLUSTER)) cond_resched();
        }
        from = si->lowest_bit;
      }
      spin_lock(&si->lock);
      si->cluster_nr = SWAPFILE_CLUSTER - 1;
      if (found) si->cluster_next = offset;
      else offset = scan_base;
    }
  }
  for (;;) {
    if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) break;
    if (offset > si->highest_bit) scan_base = offset = si->lowest_bit;
    // Nearly full: a slot only the swap cache holds can be taken back.
    if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
      spin_unlock(&si->lock);
      page* pg = find_get_page(swap_address_space(swp_entry(static_cast<u32>(si->type), offset)),
                               swp_entry(static_cast<u32>(si->type), offset).val);
      int freed = 0;
      if (pg && trylock_page(pg)) {
        freed = try_to_free_swap(pg);
        unlock_page(pg);
      }
      if (pg) put_page(pg);
      spin_lock(&si->lock);
      if (freed) continue;
    }
    if (!si->swap_map[offset]) {
      if (offset == si->lowest_bit) si->lowest_bit++;
      if (offset == si->highest_bit) si->highest_bit--;
      if (++si->inuse_pages == si->pages) {
        si->lowest_bit = si->max;
        si->highest_bit = 0;
      }
      si->swap_map[offset] = usage;
      si->cluster_next = offset + 1;
      si->flags -= SWP_SCANNING;
      return offset;
    }
    // Scan on: up to the highest slot, then from the lowest to the start.
    spin_unlock(&si->lock);
    u32 next = 0;
    auto takeable = [si](u32 o) {
      return !si->swap_map[o] || (vm_swap_full() && si->swap_map[o] == SWAP_HAS_CACHE);
    };
    for (u32 o = offset + 1; o <= si->highest_bit && !next; ++o) {
      if (takeable(o)) next = o;
      if (!(++examined % SWAPFILE_CLUSTER)) cond_resched();
    }
    for (u32 o = si->lowest_bit + 1; o < scan_base && !next; ++o) {
      if (takeable(o)) next = o;
      if (!(++examined % SWAPFILE_CLUSTER)) cond_resched();
    }
    spin_lock(&si->lock);
    if (!next) break;
    offset = next;
  }
  si->flags -= SWP_SCANNING;
  return 0;
}

// The record of a valid entry with its lock taken; null (after the
// message) for an invalid or free one, silently for 0.
swap_info_struct* swap_info_get(swap_entry e) {
  if (!e.val) return nullptr;
  const char* what;
  u32 type = swp_type(e);
  swap_info_struct* si = type < static_cast<u32>(nr_swapfiles) ? swap_info[type] : nullptr;
  if (!si) {
    what = "Bad swap file entry ";
  } else if (!(si->flags & SWP_USED)) {
    what = "Unused swap file entry ";
  } else if (swp_offset(e) >= si->max) {
    what = "Bad swap offset entry ";
  } else {
    spin_lock(&si->lock);
    if (si->swap_map[swp_offset(e)]) return si;
    spin_unlock(&si->lock);
    what = "Unused swap offset entry ";
  }
  printk(KERN_ERR "swap_free: %s%08lx\n", what, static_cast<unsigned long>(e.val));
  return nullptr;
}

// The continuation page holding the next digit after the one at map_page
// + offset in pg; null at the end of the list.
inline page* next_cont(page* head, page* pg) {
  list_head* n = pg->lru.next;
  return n == &head->lru ? nullptr : list_entry(n, page, lru);
}
inline u8* cont_byte(page* pg, u32 offset) {
  return static_cast<u8*>(page_address(pg)) + (offset & (PAGE_SIZE - 1));
}
inline page* map_page_of(swap_info_struct* si, u32 offset) { return vmalloc_to_page(si->swap_map + offset); }

// Carries a count across the continuation digits: up (from 62) or down
// (from a first digit of 0). Whether the count still continues.
bool swap_count_continued(swap_info_struct* si, u32 offset, u8 count) {
  page* head = map_page_of(si, offset);
  if (head->private_ != SWAP_CONT_HEAD) {
    BUG_ON(count & COUNT_CONTINUED);
    return false;
  }
  page* pg = next_cont(head, head);
  BUG_ON(!pg);
  u8* map = cont_byte(pg, offset);
  if (count == SWAP_MAP_MAX) {  // the first carry: digits are not zeroed
    *map = 1;
    return true;
  }
  if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {  // incrementing
    while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
      pg = next_cont(head, pg);
      BUG_ON(!pg);
      map = cont_byte(pg, offset);
    }
    if (*map == SWAP_CONT_MAX) {
      pg = next_cont(head, pg);
      if (!pg) return false;
      map = cont_byte(pg, offset);
      *map = 0;
    }
    *map += 1;
    for (pg = list_entry(pg->lru.prev, page, lru); pg != head; pg = list_entry(pg->lru.prev, page, lru))
      *cont_byte(pg, offset) = COUNT_CONTINUED;
    return true;
  }
  BUG_ON(count != COUNT_CONTINUED);
  while (*map == COUNT_CONTINUED) {
    pg = next_cont(head, pg);
    BUG_ON(!pg);
    map = cont_byte(pg, offset);
  }
  BUG_ON(*map == 0);
  *map -= 1;
  u8 left = *map;
  for (pg = list_entry(pg->lru.prev, page, lru); pg != head; pg = list_entry(pg->lru.prev, page, lru)) {
    *cont_byte(pg, offset) = static_cast<u8>(SWAP_CONT_MAX | (left ? COUNT_CONTINUED : 0));
    left = 1;
  }
  return left != 0;
}

// Drops usage from a slot under si->lock; the new byte.
u8 swap_entry_free(swap_info_struct* si, swap_entry e, u8 usage) {
  u32 offset = swp_offset(e);
  u8 count = si->swap_map[offset];
  u8 has_cache = count & SWAP_HAS_CACHE;
  count &= static_cast<u8>(~SWAP_HAS_CACHE);
  if (usage == SWAP_HAS_CACHE) {
    BUG_ON(!has_cache);
    has_cache = 0;
  } else if (count == SWAP_MAP_SHMEM) {
    count = 0;
  } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
    if (count == COUNT_CONTINUED) {
      count = swap_count_continued(si, offset, count) ? SWAP_MAP_MAX | COUNT_CONTINUED : SWAP_MAP_MAX;
    } else {
      count--;
    }
  }
  u8 result = count | has_cache;
  si->swap_map[offset] = result;
  if (!result) {
    if (offset < si->lowest_bit) si->lowest_bit = offset;
    if (offset > si->highest_bit) si->highest_bit = offset;
    int old = __atomic_load_n(&highest_priority_index, __ATOMIC_RELAXED);
    while (old < 0 || (swap_info[old] && si->prio > swap_info[old]->prio)) {
      if (__atomic_compare_exchange_n(&highest_priority_index, &old, si->type, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED))
        break;
    }
    swap_space_returned(__atomic_fetch_add(&nr_swap_pages, 1, __ATOMIC_RELAXED));
    si->inuse_pages--;
  }
  return result;
}

// Adds usage to a slot: 0, -EINVAL, -EEXIST, -ENOENT, or -ENOMEM when a
// continuation page is needed.
int __swap_duplicate(swap_entry e, u8 usage) {
  if (!e.val) return -EINVAL;
  u32 type = swp_type(e);
  if (type >= static_cast<u32>(nr_swapfiles)) {
    printk(KERN_ERR "swap_dup: %s%08lx\n", "Bad swap file entry ", static_cast<unsigned long>(e.val));
    return -EINVAL;
  }
  swap_info_struct* si = swap_info[type];
  u32 offset = swp_offset(e);
  spin_lock(&si->lock);
  int err = 0;
  if (offset >= si->max) {
    spin_unlock(&si->lock);
    return -EINVAL;
  }
  u8 count = si->swap_map[offset];
  u8 has_cache = count & SWAP_HAS_CACHE;
  count &= static_cast<u8>(~SWAP_HAS_CACHE);
  if (usage == SWAP_HAS_CACHE) {
    if (!has_cache && count) has_cache = SWAP_HAS_CACHE;
    else if (has_cache) err = -EEXIST;
    else err = -ENOENT;
  } else if (count || has_cache) {
    if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX) count = static_cast<u8>(count + usage);
    else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX) err = -EINVAL;
    else if (swap_count_continued(si, offset, count)) count = COUNT_CONTINUED;
    else err = -ENOMEM;
  } else {
    err = -ENOENT;
  }
  si->swap_map[offset] = count | has_cache;
  spin_unlock(&si->lock);
  return err;
}

}  // namespace

swap_entry get_swap_page() {
  spin_lock(&swap_lock);
  if (get_nr_swap_pages() <= 0) {
    spin_unlock(&swap_lock);
    return {0};
  }
  __atomic_fetch_sub(&nr_swap_pages, 1, __ATOMIC_RELAXED);
  int wrapped = 0;
  for (int type = swap_list.next; type >= 0 && wrapped < 2; type = swap_list.next) {
    int hp = __atomic_exchange_n(&highest_priority_index, -1, __ATOMIC_SEQ_CST);
    if (hp >= 0 && hp != type && swap_info[hp] && swap_info[hp]->prio > swap_info[type]->prio &&
        (swap_info[hp]->flags & SWP_WRITEOK)) {
      type = hp;
      swap_list.next = type;
    }
    swap_info_struct* si = swap_info[type];
    int next = si->next;
    if (next < 0 || (!wrapped && si->prio != swap_info[next]->prio)) {
      next = swap_list.head;
      wrapped++;
    }
    spin_lock(&si->lock);
    if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
      spin_unlock(&si->lock);
      swap_list.next = next;
      continue;
    }
    swap_list.next = next;
    spin_unlock(&swap_lock);
    u32 offset = scan_swap_map(si, SWAP_HAS_CACHE);
    spin_unlock(&si->lock);
    if (offset) return swp_entry(static_cast<u32>(type), offset);
    spin_lock(&swap_lock);
  }
  __atomic_fetch_add(&nr_swap_pages, 1, __ATOMIC_RELAXED);
  spin_unlock(&swap_lock);
  return {0};
}

swap_entry get_swap_page_of_type(int type) {
  swap_info_struct* si = swap_info[type];
  spin_lock(&si->lock);
  if (si->flags & SWP_WRITEOK) {
    __atomic_fetch_sub(&nr_swap_pages, 1, __ATOMIC_RELAXED);
    u32 offset = scan_swap_map(si, 1);
    if (offset) {
      spin_unlock(&si->lock);
      return swp_entry(static_cast<u32>(type), offset);
    }
    __atomic_fetch_add(&nr_swap_pages, 1, __ATOMIC_RELAXED);
  }
  spin_unlock(&si->lock);
  return {0};
}

void swap_free(swap_entry e) {
  swap_info_struct* si = swap_info_get(e);
  if (!si) return;
  swap_entry_free(si, e, 1);
  spin_unlock(&si->lock);
}

void swapcache_free(swap_entry e, page*) {
  swap_info_struct* si = swap_info_get(e);
  if (!si) return;
  swap_entry_free(si, e, SWAP_HAS_CACHE);
  spin_unlock(&si->lock);
}

int swap_duplicate(swap_entry e) {
  int err = 0;
  while (!err && __swap_duplicate(e, 1) == -ENOMEM) err = add_swap_count_continuation(e, GFP_ATOMIC);
  return err;
}

int swapcache_prepare(swap_entry e) { return __swap_duplicate(e, SWAP_HAS_CACHE); }

void swap_shmem_alloc(swap_entry e) { __swap_duplicate(e, SWAP_MAP_SHMEM); }

int add_swap_count_continuation(swap_entry e, gfp_t gfp) {
  page* fresh = alloc_page(gfp | __GFP_HIGHMEM);
  swap_info_struct* si = swap_info_get(e);
  if (!si) {
    if (fresh) __free_page(fresh);
    return 0;
  }
  u32 offset = swp_offset(e);
  if (swap_count(si->swap_map[offset]) != SWAP_MAP_MAX) {
    spin_unlock(&si->lock);
    if (fresh) __free_page(fresh);
    return 0;
  }
  if (!fresh) {
    spin_unlock(&si->lock);
    return -ENOMEM;
  }
  page* head = map_page_of(si, offset);
  if (!head->private_) {
    BUG_ON(si->swap_map[offset] & COUNT_CONTINUED);
    INIT_LIST_HEAD(&head->lru);
    head->private_ = SWAP_CONT_HEAD;
    si->flags |= SWP_CONTINUED;
  }
  // The existing pages suffice unless every digit is full and continued.
  bool needed = true;
  for (page* pg = next_cont(head, head); pg; pg = next_cont(head, pg)) {
    u8 digit = *cont_byte(pg, offset);
    if (!(digit & COUNT_CONTINUED) || (digit & ~COUNT_CONTINUED) < SWAP_CONT_MAX) {
      needed = false;
      break;
    }
  }
  if (needed) list_add_tail(&fresh->lru, &head->lru);
  spin_unlock(&si->lock);
  if (!needed) __free_page(fresh);
  return 0;
}

void free_swap_count_continuations(swap_info_struct* si) {
  for (u32 offset = 0; offset < si->max; offset += PAGE_SIZE) {
    page* head = map_page_of(si, offset);
    if (head->private_ != SWAP_CONT_HEAD) continue;
    while (page* pg = next_cont(head, head)) {
      list_del(&pg->lru);
      __free_page(pg);
    }
    head->private_ = 0;
  }
}

int swap_count_of(swap_entry e) {
  u32 type = swp_type(e);
  if (!e.val || type >= static_cast<u32>(nr_swapfiles)) return -1;
  swap_info_struct* si = swap_info[type];
  u32 offset = swp_offset(e);
  if (offset >= si->max || !si->swap_map) return -1;
  spin_lock(&si->lock);
  u8 first = swap_count(si->swap_map[offset]);
  int count = first & ~COUNT_CONTINUED;
  if (first & COUNT_CONTINUED) {
    page* head = map_page_of(si, offset);
    int weight = SWAP_MAP_MAX + 1;
    for (page* pg = next_cont(head, head); pg; pg = next_cont(head, pg)) {
      u8 digit = *cont_byte(pg, offset);
      count += weight * (digit & ~COUNT_CONTINUED);
      if (!(digit & COUNT_CONTINUED)) break;
      weight *= SWAP_CONT_MAX + 1;
    }
  }
  spin_unlock(&si->lock);
  return count;
}

int free_swap_and_cache(swap_entry e) {
  if (!e.val) return 0;
  swap_info_struct* si = swap_info_get(e);
  if (!si) return 1;
  page* pg = nullptr;
  if (swap_entry_free(si, e, 1) == SWAP_HAS_CACHE) {
    pg = find_get_page(swap_address_space(e), e.val);
    if (pg && !trylock_page(pg)) {
      put_page(pg);
      pg = nullptr;
    }
  }
  spin_unlock(&si->lock);
  if (pg) {
    if (PageSwapCache(pg) && !PageWriteback(pg) && (!page_mapped(pg) || vm_swap_full())) {
      delete_from_swap_cache(pg);
      set_page_flag(pg, PG_dirty);
    }
    unlock_page(pg);
    put_page(pg);
  }
  return 1;
}

int page_swapcount(page* pg) {
  swap_entry e = page_swap_entry(pg);
  swap_info_struct* si = swap_info_get(e);
  if (!si) return 0;
  int count = swap_count(si->swap_map[swp_offset(e)]);
  spin_unlock(&si->lock);
  return count;
}

int reuse_swap_page(page* pg) {
  int count = page_mapcount(pg);
  if (count > 1) return 0;
  if (!PageSwapCache(pg)) return 1;
  count += page_swapcount(pg);
  if (count == 1 && !PageWriteback(pg)) {
    delete_from_swap_cache(pg);
    set_page_flag(pg, PG_dirty);
  }
  return count <= 1;
}

int try_to_free_swap(page* pg) {
  if (!PageSwapCache(pg) || PageWriteback(pg) || page_swapcount(pg)) return 0;
  delete_from_swap_cache(pg);
  set_page_flag(pg, PG_dirty);
  return 1;
}

u32 find_next_to_unuse(swap_info_struct* si, u32 prev) {
  u32 max = si->max, i = prev;
  for (;;) {
    if (++i >= max) {
      if (!prev) return 0;
      max = prev + 1;
      prev = 0;
      i = 1;
      if (i >= max) return 0;
    }
    u8 count = __atomic_load_n(&si->swap_map[i], __ATOMIC_RELAXED);
    if (count && swap_count(count) != SWAP_MAP_BAD) return i;
  }
}

}  // namespace zelvo
