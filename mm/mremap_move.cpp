// Moving the page-table entries of a range to another address: whole
// entries are moved, pages are not copied, in steps of at most 64 pages
// that never cross a table of either side.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

inline constexpr u32 LATENCY_LIMIT = 64 * PAGE_SIZE;

// The next 4 MB boundary above addr.
u32 table_end(u32 addr) { return (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1); }

// Moves the entries of [old_addr, old_end) within one table each; with
// need_rmap_locks the reverse mapping sees either the old or the new entry.
// Whether any entry moved.
bool move_ptes(vm_area_struct* vma, u32* old_dir, u32 old_addr, u32 old_end, u32* new_dir, u32 new_addr,
               bool need_rmap_locks) {
  mm_struct* mm = vma->vm_mm;
  struct anon_vma* anon = need_rmap_locks && vma->anon_vma ? vma->anon_vma->root : nullptr;
  if (anon) down_write(&anon->rwsem);
  bool moved = false;
  spin_lock(&mm->page_table_lock);
  pte_t* old_pte = pte_offset_map(old_dir, old_addr);
  pte_t* new_pte = pte_offset_map(new_dir, new_addr);
  for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
    if (pte_is_none(*old_pte)) continue;
    pte_t pte = *old_pte;
    pte_clear(old_pte);
    set_pte(new_pte, pte);
    moved = true;
  }
  spin_unlock(&mm->page_table_lock);
  if (anon) up_write(&anon->rwsem);
  return moved;
}

}  // namespace

u32 move_page_tables(vm_area_struct* vma, u32 old_addr, vm_area_struct* new_vma, u32 new_addr, u32 len,
                     bool need_rmap_locks) {
  mm_struct* mm = vma->vm_mm;
  u32 old_start = old_addr, old_end = old_addr + len;
  flush_cache_range(vma, old_addr, old_end);
  bool moved = false;
  u32 extent;
  for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
    cond_resched();
    extent = table_end(old_addr) - old_addr;
    if (extent > old_end - old_addr) extent = old_end - old_addr;
    u32* old_dir = pgd_offset(mm->pgd, old_addr);
    if (pgd_none(*old_dir)) continue;
    u32* new_dir = pgd_offset(mm->pgd, new_addr);
    if (pgd_none(*new_dir) && __pte_alloc(mm, new_vma, new_dir, new_addr)) break;
    if (extent > table_end(new_addr) - new_addr) extent = table_end(new_addr) - new_addr;
    if (extent > LATENCY_LIMIT) extent = LATENCY_LIMIT;
    moved |= move_ptes(vma, old_dir, old_addr, old_addr + extent, new_dir, new_addr, need_rmap_locks);
  }
  if (moved) flush_tlb_range(vma, old_start, old_addr);
  return old_addr - old_start;
}

}  // namespace zelvo
