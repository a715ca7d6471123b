// Unmapping a file page from the nonlinear areas of its file. Such an area
// may hold the page at any address, so it cannot be searched for one page:
// reclaim ages and unmaps whole clusters of every nonlinear area instead,
// leaving the file offset of each page it takes out in its slot, until as
// many mappings as the page had are gone. Each area's cursor
// (vm_private_data) says how far the sweep got.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/bug.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/rwsem.h>
#include <zelvo/swapfile.h>
#include <zelvo/writeback.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

constexpr u32 CLUSTER_SIZE = 32 * PAGE_SIZE;
constexpr u32 CLUSTER_MASK = ~(CLUSTER_SIZE - 1);

u32 cursor_of(const vm_area_struct* vma) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(vma->vm_private_data));
}
void set_cursor(vm_area_struct* vma, u32 cursor) {
  vma->vm_private_data = reinterpret_cast<void*>(static_cast<uintptr_t>(cursor));
}

vm_area_struct* nonlinear_vma(list_head* pos) { return list_entry(pos, vm_area_struct, shared.nonlinear); }

#define for_each_nonlinear(vma, mapping)                                                                  \
  for (list_head* pos_ = (mapping)->i_mmap_nonlinear.next; pos_ != &(mapping)->i_mmap_nonlinear;        \
       pos_ = pos_->next)                                                                                \
    if (vm_area_struct* vma = nonlinear_vma(pos_); true)

// Unmaps the pages not used since the last look in the cluster that holds
// vm_start + cursor; *budget drops by one per page taken out. In a locked
// area the pages are mlocked instead, and SWAP_MLOCK is the answer when
// check is among them.
int try_to_unmap_cluster(u32 cursor, long* budget, vm_area_struct* vma, page* check) {
  mm_struct* mm = vma->vm_mm;
  u32 address = (vma->vm_start + cursor) & CLUSTER_MASK;
  u32 end = address + CLUSTER_SIZE;
  if (address < vma->vm_start) address = vma->vm_start;
  if (end > vma->vm_end || end < address) end = vma->vm_end;
  u32* dir = pgd_offset(mm->pgd, address);
  if (pgd_none(*dir)) return SWAP_AGAIN;
  // mmap_sem ranks above the locks the caller holds: only a try.
  bool locked_vma = false;
  if (down_read_trylock(&mm->mmap_sem)) {
    locked_vma = vma->vm_flags & VM_LOCKED;
    if (!locked_vma) up_read(&mm->mmap_sem);
  }
  int ret = SWAP_AGAIN;
  spin_lock(&mm->page_table_lock);
  update_hiwater_rss(mm);
  pte_t* ptep = pte_offset_map(dir, address);
  for (; address < end; ++ptep, address += PAGE_SIZE) {
    if (!pte_is_present(*ptep)) continue;
    page* pg = vm_normal_page(vma, address, *ptep);
    BUG_ON(!pg || PageAnon(pg));
    if (locked_vma) {
      if (pg == check) {
        ret = SWAP_MLOCK;
      } else if (trylock_page(pg)) {
        mlock_vma_page(pg);
        unlock_page(pg);
      }
      continue;
    }
    if (ptep_clear_flush_young(vma, address, ptep)) continue;
    flush_cache_page(vma, address, pte_frame(*ptep));
    pte_t pteval = ptep_clear_flush(vma, address, ptep);
    if (pg->index != linear_page_index(vma, address)) set_pte(ptep, pgoff_to_pte(pg->index));
    if (pte_dirty(pteval)) set_page_dirty(pg);
    page_remove_rmap(pg);
    put_page(pg);
    dec_mm_counter(mm, MM_FILEPAGES);
    --*budget;
  }
  spin_unlock(&mm->page_table_lock);
  if (locked_vma) up_read(&mm->mmap_sem);
  if (ret == SWAP_MLOCK) mlock_vma_page(check);
  return ret;
}

}  // namespace

int try_to_unmap_nonlinear(page* pg, address_space* mapping, u32 flags, int ret) {
  mutex_lock(&mapping->i_mmap_mutex);
  if (list_empty(&mapping->i_mmap_nonlinear) || TTU_ACTION(flags) == TTU_MUNLOCK) {
    mutex_unlock(&mapping->i_mmap_mutex);
    return ret;
  }
  u32 max_cursor = 0, max_size = 0;
  for_each_nonlinear(vma, mapping) {
    if (cursor_of(vma) > max_cursor) max_cursor = cursor_of(vma);
    u32 size = vma->vm_end - vma->vm_start;
    if (size > max_size) max_size = size;
  }
  if (!max_size) {
    mutex_unlock(&mapping->i_mmap_mutex);
    return SWAP_FAIL;
  }
  long budget = pg->_mapcount + 1;
  if (budget <= 0) {
    mutex_unlock(&mapping->i_mmap_mutex);
    return SWAP_AGAIN;
  }
  cond_resched();
  max_size = (max_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
  if (!max_cursor) max_cursor = CLUSTER_SIZE;
  for (; max_cursor <= max_size; max_cursor += CLUSTER_SIZE) {
    for_each_nonlinear(vma, mapping) {
      u32 cursor = cursor_of(vma);
      while (cursor < max_cursor && cursor < vma->vm_end - vma->vm_start) {
        if (try_to_unmap_cluster(cursor, &budget, vma, pg) == SWAP_MLOCK) ret = SWAP_MLOCK;
        cursor += CLUSTER_SIZE;
        set_cursor(vma, cursor);
        if (budget <= 0) {
          mutex_unlock(&mapping->i_mmap_mutex);
          return ret;
        }
      }
      set_cursor(vma, max_cursor);
    }
    cond_resched();
  }
  // Swept through: the next call starts afresh.
  for_each_nonlinear(vma, mapping) set_cursor(vma, 0);
  mutex_unlock(&mapping->i_mmap_mutex);
  return ret;
}

}  // namespace zelvo
