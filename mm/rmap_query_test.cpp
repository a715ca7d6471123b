// Reverse-map queries: whether an area's page table maps a page where the
// area would place it, the page-directory slot of an address, and the
// stacks exec is still setting up.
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
