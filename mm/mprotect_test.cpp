// Changing existing mappings: protection changes that split, merge and
// rewrite entries, mremap's shrink, grow and move, and msync's range walk.
#include <asm/pgtable.h>
#include <zelvo/ktest.h>

#include "ktest_mmap.h"

namespace zelvo {
namespace {

using ktest::mm_fixture;

constexpr u32 RW = PROT_READ | PROT_WRITE;
constexpr u32 FIXED = MAP_PRIVATE | MAP_FIXED;

pte_t pte_at(mm_struct* mm, u32 addr) {
  pte_t* p = pte_offset(mm->pgd, addr);
  return p ? *p : 0;
}

// Writes a word through the kernel's view of the page mapped at addr.
void poke(mm_struct* mm, u32 addr, u32 value) {
  page* pg = pfn_to_page(pte_frame(pte_at(mm, addr)));
  *reinterpret_cast<u32*>(static_cast<u8*>(page_address(pg)) + (addr & ~PAGE_MASK)) = value;
}
u32 peek(mm_struct* mm, u32 addr) {
  page* pg = pfn_to_page(pte_frame(pte_at(mm, addr)));
  return *reinterpret_cast<u32*>(static_cast<u8*>(page_address(pg)) + (addr & ~PAGE_MASK));
}

KTEST(mprotect, argument_checks) {
  mm_fixture f;
  f.map(0x100000, 0x2000, RW, FIXED);
  struct {
    u32 start, len, prot;
    int result;
  } const cases[] = {
      {0x100000, 0x1000, 0x03000000 | PROT_READ, -EINVAL},  // grows both ways
      {0x100010, 0x1000, PROT_READ, -EINVAL},               // unaligned
      {0x100000, 0, PROT_READ, 0},
      {0xfffff000, 0x2000, PROT_READ, -ENOMEM},  // wraps
      {0x100000, 0x1000, 0x80, -EINVAL},         // unknown bit
      {0x300000, 0x1000, PROT_READ, -ENOMEM},    // nothing mapped
      {0x100000, 0x1000, 0x02000000 | PROT_READ, -EINVAL},  // no area grows up
      {0x100000, 0x1000, 0x01000000 | PROT_READ, -EINVAL},  // not a grow-down area
  };
  for (const auto& c : cases) KEXPECT_EQ(sys_mprotect(c.start, c.len, c.prot), c.result);
}

KTEST(mprotect, the_middle_of_an_area_splits_and_a_whole_area_merges) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x200000, 0x3000, RW, FIXED), 0x200000u);
  KEXPECT_EQ(sys_mprotect(0x201000, 0x1000, PROT_READ), 0);
  KEXPECT_EQ(f.mm->map_count, 3);
  vm_area_struct* mid = find_vma(f.mm, 0x201000);
  KEXPECT_EQ(mid->vm_start, 0x201000u);
  KEXPECT_EQ(mid->vm_end, 0x202000u);
  KEXPECT_EQ(mid->vm_flags & (VM_READ | VM_WRITE), VM_READ);
  // Back to read-write: the three become one again.
  KEXPECT_EQ(sys_mprotect(0x201000, 0x1000, RW), 0);
  KEXPECT_EQ(f.mm->map_count, 1);
  // A read-only private area made writable is charged to the commit count.
  KEXPECT_EQ(f.map(0x300000, 0x1000, PROT_READ, FIXED), 0x300000u);
  KEXPECT(!(find_vma(f.mm, 0x300000)->vm_flags & VM_ACCOUNT));
  KEXPECT_EQ(sys_mprotect(0x300000, 0x1000, RW), 0);
  KEXPECT(find_vma(f.mm, 0x300000)->vm_flags & VM_ACCOUNT);
}

KTEST(mprotect, a_hole_stops_the_change_after_the_areas_before_it) {
  mm_fixture f;
  f.map(0x400000, 0x1000, RW, FIXED);
  f.map(0x402000, 0x1000, RW, FIXED);
  KEXPECT_EQ(sys_mprotect(0x400000, 0x3000, PROT_READ), -ENOMEM);
  KEXPECT_EQ(find_vma(f.mm, 0x400000)->vm_flags & VM_WRITE, 0u);
  KEXPECT(find_vma(f.mm, 0x402000)->vm_flags & VM_WRITE);
  // An area that may never be written refuses write access.
  find_vma(f.mm, 0x402000)->vm_flags &= ~VM_MAYWRITE;
  KEXPECT_EQ(sys_mprotect(0x402000, 0x1000, RW), -EACCES);
}

KTEST(mprotect, present_entries_follow_the_new_protection) {
  mm_fixture f;
  f.map(0x500000, 0x2000, RW, FIXED);
  mm_populate(0x500000, 0x2000);
  pte_t before = pte_at(f.mm, 0x500000);
  KASSERT(pte_is_present(before));
  KEXPECT(pte_write(before));
  KEXPECT_EQ(sys_mprotect(0x500000, 0x2000, PROT_READ), 0);
  pte_t after = pte_at(f.mm, 0x500000);
  KEXPECT_EQ(pte_frame(after), pte_frame(before));
  KEXPECT(!pte_write(after));
  KEXPECT(!(after & current_pte_layout().dirty));  // stores must fault now
  KEXPECT(pte_dirty(after));                       // but the page stays known dirty
  KEXPECT_EQ(sys_mprotect(0x500000, 0x2000, PROT_NONE), 0);
  KEXPECT(!pte_readable(pte_at(f.mm, 0x501000)));
}

KTEST(mremap, shrink_grow_in_place_and_move) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x600000, 0x4000, RW, FIXED), 0x600000u);
  // Shrinking keeps the address and unmaps the tail.
  KEXPECT_EQ(sys_mremap(0x600000, 0x4000, 0x2000, 0, 0), 0x600000u);
  KEXPECT_EQ(find_vma(f.mm, 0x600000)->vm_end, 0x602000u);
  // Growing in place into free space.
  KEXPECT_EQ(sys_mremap(0x600000, 0x2000, 0x3000, 0, 0), 0x600000u);
  KEXPECT_EQ(find_vma(f.mm, 0x600000)->vm_end, 0x603000u);
  // A neighbour in the way: only a move can grow it.
  f.map(0x603000, 0x1000, PROT_READ, FIXED);
  KEXPECT_EQ(sys_mremap(0x600000, 0x3000, 0x5000, 0, 0), static_cast<u32>(-ENOMEM));
  mm_populate(0x600000, 0x3000);
  poke(f.mm, 0x601004, 0x1234abcd);
  u32 old_frame = pte_frame(pte_at(f.mm, 0x601000));
  u32 moved = sys_mremap(0x600000, 0x3000, 0x5000, MREMAP_MAYMOVE, 0);
  KASSERT(!(moved & ~PAGE_MASK));
  KEXPECT(moved != 0x600000u);
  KEXPECT_EQ(pte_frame(pte_at(f.mm, moved + 0x1000)), old_frame);  // the page moved, not a copy
  KEXPECT_EQ(peek(f.mm, moved + 0x1004), 0x1234abcdu);
  KEXPECT(!find_vma_intersection(f.mm, 0x600000, 0x603000));
  vm_area_struct* vma = find_vma(f.mm, moved);
  KEXPECT_EQ(vma->vm_end - vma->vm_start, 0x5000u);
}

KTEST(mremap, argument_checks) {
  mm_fixture f;
  f.map(0x700000, 0x2000, RW, FIXED);
  struct {
    u32 addr, old_len, new_len, flags, new_addr, result;
  } const cases[] = {
      {0x700000, 0x2000, 0x3000, 0x4, 0, static_cast<u32>(-EINVAL)},             // unknown flag
      {0x700000, 0x2000, 0x3000, MREMAP_FIXED, 0x800000, static_cast<u32>(-EINVAL)},  // fixed without move
      {0x700010, 0x2000, 0x3000, 0, 0, static_cast<u32>(-EINVAL)},               // unaligned
      {0x700000, 0x2000, 0, 0, 0, static_cast<u32>(-EINVAL)},                    // empty result
      {0x900000, 0x1000, 0x2000, 0, 0, static_cast<u32>(-EFAULT)},               // nothing mapped
      {0x700000, 0x3000, 0x4000, MREMAP_MAYMOVE, 0, static_cast<u32>(-EFAULT)},  // past the area
      {0x700000, 0x2000, 0x3000, MREMAP_MAYMOVE | MREMAP_FIXED, 0x701000, static_cast<u32>(-EINVAL)},  // overlap
      {0x700000, 0x2000, 0x3000, MREMAP_MAYMOVE | MREMAP_FIXED, 0x6ff000, static_cast<u32>(-EINVAL)},  // overlap
  };
  for (const auto& c : cases) KEXPECT_EQ(sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr), c.result);
  // A fixed move replaces what was at the target.
  f.map(0x800000, 0x1000, PROT_READ, FIXED);
  KEXPECT_EQ(sys_mremap(0x700000, 0x2000, 0x2000, MREMAP_MAYMOVE | MREMAP_FIXED, 0x800000), 0x800000u);
  KEXPECT_EQ(find_vma(f.mm, 0x800000)->vm_flags & VM_WRITE, VM_WRITE);
  KEXPECT(!find_vma_intersection(f.mm, 0x700000, 0x702000));
}

KTEST(msync, walks_the_range_and_reports_gaps_and_locked_areas) {
  mm_fixture f;
  f.map(0xa00000, 0x1000, RW, FIXED);
  f.map(0xa02000, 0x1000, RW, FIXED);
  struct {
    u32 start, len, flags;
    int result;
  } const cases[] = {
      {0xa00000, 0x1000, MS_SYNC, 0},
      {0xa00000, 0x3000, MS_SYNC, -ENOMEM},   // a gap inside
      {0xa00000, 0x2000, MS_ASYNC, -ENOMEM},  // ends in the gap
      {0xb00000, 0x1000, MS_SYNC, -ENOMEM},   // no area
      {0xa00000, 0x1000, MS_ASYNC | MS_SYNC, -EINVAL},
      {0xa00001, 0x1000, MS_SYNC, -EINVAL},
      {0xa00000, 0x1000, 0x8, -EINVAL},
      {0xa00000, 0, MS_SYNC, 0},
      {0xfffff000, 0x2000, MS_SYNC, -ENOMEM},  // wraps
  };
  for (const auto& c : cases) KEXPECT_EQ(sys_msync(c.start, c.len, c.flags), c.result);
  find_vma(f.mm, 0xa02000)->vm_flags |= VM_LOCKED;
  KEXPECT_EQ(sys_msync(0xa02000, 0x1000, MS_INVALIDATE), -EBUSY);
  KEXPECT_EQ(sys_msync(0xa02000, 0x1000, MS_SYNC), 0);
  find_vma(f.mm, 0xa02000)->vm_flags &= ~VM_LOCKED;
}

}  // namespace
}  // namespace zelvo
