// Reverse-map queries: whether an area's page table maps a page where the
// area would place it, the page-directory slot of an address, the family
// of an anonymous page, and the stacks exec is still setting up.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>

#include "ktest_mmap.h"

namespace zelvo {
namespace {

constexpr u32 ADDR = 0x00800000;
constexpr u32 OTHER = 0x00c00000;

KTEST(rmap, a_page_is_mapped_only_where_its_area_places_it) {
  ktest::mm_fixture f;
  KASSERT_EQ(f.map(ADDR, 2 * PAGE_SIZE), ADDR);
  KASSERT_EQ(f.map(OTHER, PAGE_SIZE), OTHER);
  mm_populate(ADDR, PAGE_SIZE);
  vm_area_struct* vma = find_vma(f.mm, ADDR);
  u32 mask;
  page* pg = follow_page_mask(vma, ADDR, FOLL_GET, &mask);
  KASSERT(!IS_ERR_OR_NULL(pg));
  KEXPECT_EQ(page_mapped_in_vma(pg, vma), 1);
  // Another area would place it outside itself.
  KEXPECT_EQ(page_mapped_in_vma(pg, find_vma(f.mm, OTHER)), 0);
  KEXPECT(mm_find_pmd(f.mm, ADDR) != nullptr);
  KEXPECT(mm_find_pmd(f.mm, 0x40000000) == nullptr);
  // Unmapped, the slot stays but no longer maps it.
  zap_page_range(vma, ADDR, PAGE_SIZE, nullptr);
  KEXPECT_EQ(page_mapped_in_vma(pg, vma), 0);
  put_page(pg);
}

KTEST(rmap, a_mapped_anonymous_page_leads_to_its_family_and_entry) {
  ktest::mm_fixture f;
  KASSERT_EQ(f.map(ADDR, 2 * PAGE_SIZE), ADDR);
  mm_populate(ADDR, PAGE_SIZE);
  vm_area_struct* vma = find_vma(f.mm, ADDR);
  u32 mask;
  page* pg = follow_page_mask(vma, ADDR, FOLL_GET, &mask);
  KASSERT(!IS_ERR_OR_NULL(pg));
  struct anon_vma* pinned = page_get_anon_vma(pg);
  KASSERT(pinned == vma->anon_vma);
  int refs = atomic_read(&pinned->refcount);
  // Locked for reading without a reference of its own.
  struct anon_vma* locked = page_lock_anon_vma_read(pg);
  KEXPECT(locked == pinned);
  KEXPECT(rwsem_is_locked(&pinned->root->rwsem));
  KEXPECT_EQ(atomic_read(&pinned->refcount), refs);
  page_unlock_anon_vma_read(locked);
  KEXPECT(!rwsem_is_locked(&pinned->root->rwsem));
  // The entry comes with its lock; an empty slot beside it gives none.
  spinlock* ptl = nullptr;
  pte_t* pte = __page_check_address(pg, f.mm, ADDR, &ptl, 1);
  KEXPECT(pte != nullptr && ptl == &f.mm->page_table_lock);
  if (pte) spin_unlock(ptl);
  KEXPECT(__page_check_address(pg, f.mm, ADDR + PAGE_SIZE, &ptl, 0) == nullptr);
  KEXPECT(__page_check_address(pg, f.mm, ADDR + PAGE_SIZE, &ptl, 1) == nullptr);
  put_anon_vma(pinned);
  // Unmapped, the page leads nowhere.
  zap_page_range(vma, ADDR, PAGE_SIZE, nullptr);
  KEXPECT(page_get_anon_vma(pg) == nullptr);
  KEXPECT(page_lock_anon_vma_read(pg) == nullptr);
  put_page(pg);
}

KTEST(rmap, temporary_stacks_are_read_both_ways_and_grow_down) {
  struct {
    u32 flags;
    bool temporary;
  } cases[] = {
      {VM_GROWSDOWN | VM_SEQ_READ | VM_RAND_READ, true},
      {VM_GROWSDOWN | VM_SEQ_READ, false},
      {VM_GROWSDOWN, false},
      {VM_SEQ_READ | VM_RAND_READ, false},
  };
  for (auto& c : cases) {
    vm_area_struct vma{};
    vma.vm_flags = c.flags;
    KEXPECT_EQ(is_vma_temporary_stack(&vma), c.temporary);
  }
}

}  // namespace
}  // namespace zelvo
