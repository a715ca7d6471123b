// Kernel pages and raw frames in user areas: a user-mappable vmalloc area
// mapped into an address space page by page, frames inserted one by one or
// as a physical range, and the walks over an area's page tables.
#include <asm/pgtable.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/pagewalk.h>
#include <zelvo/vmalloc.h>

#include "ktest_mmap.h"
#include "mmap_internal.h"

namespace zelvo {
namespace {

KTEST(vm_insert_page, a_user_mappable_area_appears_in_the_address_space) {
  ktest::mm_fixture f;
  KEXPECT_EQ(f.map(0x300000, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), 0x300000u);
  vm_area_struct* vma = find_vma(f.mm, 0x300000);
  KASSERT(vma != nullptr);
  auto* buf = static_cast<u8*>(vmalloc_user(4 * PAGE_SIZE));
  KASSERT(buf != nullptr);
  KEXPECT_EQ(remap_vmalloc_range(vma, buf, 2), -EINVAL);  // 2 + 3 pages do not fit in 4
  KEXPECT_EQ(remap_vmalloc_range(vma, buf + 1, 0), -EINVAL);
  KEXPECT_EQ(remap_vmalloc_range(vma, buf, 1), 0);
  KEXPECT(vma->vm_flags & VM_MIXEDMAP);
  KEXPECT(vma->vm_flags & VM_DONTEXPAND);
  pte_t* pte = pte_offset(f.mm->pgd, 0x301000);
  KASSERT(pte != nullptr);
  KEXPECT_EQ(pte_frame(*pte), page_to_pfn(vmalloc_to_page(buf + 2 * PAGE_SIZE)));
  KEXPECT_EQ(get_mm_counter(f.mm, MM_FILEPAGES), 3l);
  KEXPECT_EQ(vm_insert_page(vma, 0x300000, vmalloc_to_page(buf)), -EBUSY);
  KEXPECT_EQ(vm_insert_page(vma, 0x400000, vmalloc_to_page(buf)), -EFAULT);
  down_write(&f.mm->mmap_sem);
  KEXPECT_EQ(do_munmap(f.mm, 0x300000, 3 * PAGE_SIZE), 0);
  up_write(&f.mm->mmap_sem);
  vfree(buf);
}

constexpr u32 IO_PFN = 0x10000;  // register space: no page record
constexpr u32 AREA = 0x3FE000;   // four pages across a page-table boundary

// A read-only device area of the given pages at AREA, with extra flags.
vm_area_struct* area(ktest::mm_fixture& f, u32 pages, u32 extra) {
  if (f.map(AREA, pages * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED) != AREA) return nullptr;
  vm_area_struct* vma = find_vma(f.mm, AREA);
  vma->vm_flags = (vma->vm_flags & ~VM_MAYWRITE) | extra;
  return vma;
}

pte_t pte_at(mm_struct* mm, u32 addr) {
  pte_t* pte = pte_offset(mm->pgd, addr);
  return pte ? *pte : 0;
}

// A raw frame is mapped without a page record behind it, found again by
// follow_pfn and taken out by zap_vma_ptes; the refusals of each.
KTEST(vm_insert_pfn, raw_frames_are_mapped_found_and_zapped) {
  ktest::mm_fixture f;
  vm_area_struct* vma = area(f, 4, VM_PFNMAP | VM_IO);
  KASSERT(vma != nullptr);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA + PAGE_SIZE, IO_PFN), 0);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA + 2 * PAGE_SIZE, IO_PFN + 1), 0);  // the next page table
  KEXPECT_EQ(pte_frame(pte_at(f.mm, AREA + PAGE_SIZE)), IO_PFN);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_FILEPAGES), 0l);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA + PAGE_SIZE, IO_PFN), -EBUSY);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA + 4 * PAGE_SIZE, IO_PFN), -EFAULT);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA - PAGE_SIZE, IO_PFN), -EFAULT);
  u32 pfn = 0;
  KEXPECT_EQ(follow_pfn(vma, AREA + 2 * PAGE_SIZE, &pfn), 0);
  KEXPECT_EQ(pfn, IO_PFN + 1);
  KEXPECT_EQ(follow_pfn(vma, AREA, &pfn), -EINVAL);  // empty entry
  KEXPECT_EQ(zap_vma_ptes(vma, AREA, 5 * PAGE_SIZE), -1);
  KEXPECT_EQ(zap_vma_ptes(vma, AREA - PAGE_SIZE, PAGE_SIZE), -1);
  KEXPECT_EQ(zap_vma_ptes(vma, AREA + PAGE_SIZE, 2 * PAGE_SIZE), 0);
  KEXPECT(pte_is_none(pte_at(f.mm, AREA + PAGE_SIZE)));
  KEXPECT(pte_is_none(pte_at(f.mm, AREA + 2 * PAGE_SIZE)));
  KEXPECT_EQ(follow_pfn(vma, AREA + PAGE_SIZE, &pfn), -EINVAL);
  // An ordinary area has no raw frames to find or zap.
  vma->vm_flags &= ~(VM_PFNMAP | VM_IO);
  KEXPECT_EQ(follow_pfn(vma, AREA, &pfn), -EINVAL);
  KEXPECT_EQ(zap_vma_ptes(vma, AREA, PAGE_SIZE), -1);
}

// In a mixed area a frame with a page record is mapped as that page, with
// its reference and count; one without is mapped raw.
KTEST(vm_insert_pfn, a_mixed_area_maps_pages_as_pages_and_frames_raw) {
  ktest::mm_fixture f;
  vm_area_struct* vma = area(f, 2, VM_MIXEDMAP);
  KASSERT(vma != nullptr);
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  KEXPECT_EQ(vm_insert_mixed(vma, AREA, page_to_pfn(pg)), 0);
  KEXPECT_EQ(page_count(pg), 2);
  KEXPECT_EQ(page_mapcount(pg), 1);
  KEXPECT_EQ(vm_insert_mixed(vma, AREA + PAGE_SIZE, IO_PFN), 0);
  KEXPECT_EQ(get_mm_counter(f.mm, MM_FILEPAGES), 1l);
  KEXPECT_EQ(vm_insert_mixed(vma, AREA, IO_PFN), -EBUSY);
  KEXPECT_EQ(vm_insert_mixed(vma, AREA + 2 * PAGE_SIZE, IO_PFN), -EFAULT);
  KEXPECT_EQ(vm_insert_pfn(vma, AREA + 2 * PAGE_SIZE, IO_PFN), -EFAULT);
  down_write(&f.mm->mmap_sem);
  KEXPECT_EQ(do_munmap(f.mm, AREA, 2 * PAGE_SIZE), 0);
  up_write(&f.mm->mmap_sem);
  KEXPECT_EQ(page_count(pg), 1);
  __free_page(pg);
}

// A physical range mapped over a whole area from its page offset: the
// range must cover the area, and neither it nor its frames may wrap.
KTEST(vm_iomap_memory, a_physical_range_must_cover_the_area) {
  struct {
    u32 start, len, pgoff;
    int expect;
    u32 first_pfn;
  } cases[] = {
      {0x10000000, 2 * PAGE_SIZE, 0, 0, IO_PFN},
      {0x10000800, 2 * PAGE_SIZE - 0x800, 0, 0, IO_PFN},  // the start's page offset counts
      {0x10000800, 2 * PAGE_SIZE - 0x801, 0, 0, IO_PFN},  // rounded up to pages
      {0x10000000, PAGE_SIZE, 0, -EINVAL, 0},             // one page for two
      {0x10000000, 3 * PAGE_SIZE, 1, 0, IO_PFN + 1},
      {0x10000000, 2 * PAGE_SIZE, 1, -EINVAL, 0},  // the offset leaves one page
      {0x10000000, 2 * PAGE_SIZE, 3, -EINVAL, 0},  // offset past the range
      {0xFFFFF000, 0x2000, 0, -EINVAL, 0},         // wraps
  };
  for (const auto& c : cases) {
    ktest::mm_fixture f;
    vm_area_struct* vma = area(f, 2, 0);
    KASSERT(vma != nullptr);
    vma->vm_pgoff = c.pgoff;
    KEXPECT_EQ(vm_iomap_memory(vma, c.start, c.len), c.expect);
    if (c.expect) {
      KEXPECT(pte_is_none(pte_at(f.mm, AREA)));
      continue;
    }
    KEXPECT_EQ(pte_frame(pte_at(f.mm, AREA)), c.first_pfn);
    KEXPECT_EQ(pte_frame(pte_at(f.mm, AREA + PAGE_SIZE)), c.first_pfn + 1);
    KEXPECT(vma->vm_flags & VM_PFNMAP);
  }
}

struct walk_log {
  u32 entries = 0, present = 0, holes = 0, hole_bytes = 0, slots = 0;
  u32 stop_at = 0;  // an address whose entry ends the walk with 7
};

int log_pte(u32* pte, u32 addr, u32 end, mm_walk* w) {
  auto* log = static_cast<walk_log*>(w->private_);
  if (end != addr + PAGE_SIZE) return -1;
  log->entries++;
  if (pte_is_present(*pte)) log->present++;
  return addr == log->stop_at ? 7 : 0;
}
int log_hole(u32 addr, u32 end, mm_walk* w) {
  auto* log = static_cast<walk_log*>(w->private_);
  log->holes++;
  log->hole_bytes += end - addr;
  return 0;
}
int log_slot(u32*, u32, u32, mm_walk* w) {
  static_cast<walk_log*>(w->private_)->slots++;
  return 0;
}

// The walker visits every entry of the slots with a page table, reports
// the others as holes, steps over raw-frame areas, and stops at the first
// callback that answers.
KTEST(walk_page_range, entries_holes_raw_areas_and_early_ends) {
  ktest::mm_fixture f;
  constexpr u32 LOW = 0x200000;
  KASSERT(f.map(LOW, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == LOW);
  vm_area_struct* vma = find_vma(f.mm, LOW);
  KASSERT(!(handle_mm_fault(f.mm, vma, LOW + PAGE_SIZE, FAULT_FLAG_WRITE) & VM_FAULT_ERROR));
  walk_log log;
  mm_walk walk{};
  walk.pte_entry = log_pte;
  walk.pte_hole = log_hole;
  walk.pgd_entry = log_slot;
  walk.private_ = &log;
  KEXPECT_EQ(walk_page_range(LOW, LOW + 4 * PAGE_SIZE, &walk), -EINVAL);  // no address space
  walk.mm = f.mm;
  KEXPECT_EQ(walk_page_range(LOW + PAGE_SIZE, LOW, &walk), 0);
  KEXPECT_EQ(log.slots, 0u);
  // The first 4 MB slot has a table, the second none.
  KEXPECT_EQ(walk_page_range(LOW, 0x400000 + 2 * PAGE_SIZE, &walk), 0);
  KEXPECT_EQ(log.slots, 2u);
  KEXPECT_EQ(log.entries, (0x400000 - LOW) / PAGE_SIZE);
  KEXPECT_EQ(log.present, 1u);
  KEXPECT_EQ(log.holes, 1u);
  KEXPECT_EQ(log.hole_bytes, 2 * PAGE_SIZE);
  log = walk_log{};
  log.stop_at = LOW + PAGE_SIZE;
  KEXPECT_EQ(walk_page_range(LOW, LOW + 4 * PAGE_SIZE, &walk), 7);
  KEXPECT_EQ(log.entries, 2u);
  // A raw-frame area is not walked at all.
  vma->vm_flags |= VM_PFNMAP;
  log = walk_log{};
  KEXPECT_EQ(walk_page_range(LOW, LOW + 2 * PAGE_SIZE, &walk), 0);
  KEXPECT_EQ(log.entries + log.holes + log.slots, 0u);
  KEXPECT_EQ(walk_page_range(LOW, LOW + 3 * PAGE_SIZE, &walk), 0);
  KEXPECT_EQ(log.entries, 1u);
  vma->vm_flags &= ~VM_PFNMAP;
}

// A bad directory entry is logged at every level; only the level that
// exists resets it to the empty table.
KTEST(page_tables, bad_directory_entries_are_logged) {
  struct {
    void (*clear)(u32* dir_entry);
    bool resets;
  } cases[] = {{pmd_clear_bad, true}, {pgd_clear_bad, false}, {pud_clear_bad, false}};
  for (auto& c : cases) {
    u32 entry = 0x80123456;
    u64 mark = ktest::log_mark();
    c.clear(&entry);
    const char* log = ktest::log_since(mark);
    KEXPECT(strstr(log, "mm/memory:") && strstr(log, ": bad pgd 80123456.\n"));
    KEXPECT_EQ(entry, c.resets ? invalid_pte_table.kaddr() : 0x80123456u);
  }
}

// The slot of an address comes locked, its page table made on the way.
KTEST(page_tables, a_locked_slot_gets_its_table) {
  ktest::mm_fixture f;
  KASSERT(f.map(AREA, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED) == AREA);
  KEXPECT(pte_offset(f.mm->pgd, AREA) == nullptr);
  spinlock* ptl = nullptr;
  pte_t* pte = __get_locked_pte(f.mm, AREA, &ptl);
  KASSERT(pte != nullptr);
  KEXPECT(ptl == &f.mm->page_table_lock);
  spin_unlock(ptl);
  KEXPECT(pte == pte_offset(f.mm->pgd, AREA));
  KEXPECT(pte_is_none(*pte));
}

struct apply_log {
  u32 calls = 0, next = 0, stop_at = 0;
  page* tables[2] = {};
};

int apply_one(u32* pte, page* table, u32 addr, void* data) {
  auto* log = static_cast<apply_log*>(data);
  if (addr != log->next || !pte_is_none(*pte)) return -1;
  log->next += PAGE_SIZE;
  log->calls++;
  log->tables[addr >= 0x400000] = table;
  return addr == log->stop_at ? 5 : 0;
}

// Every page's entry slot is visited in order, page tables are made where
// there were none, and the callback's answer ends the walk.
KTEST(apply_to_page_range, visits_every_slot_making_tables) {
  ktest::mm_fixture f;
  KASSERT(f.map(AREA, 4 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED) == AREA);
  KEXPECT(pte_offset(f.mm->pgd, AREA) == nullptr);
  apply_log log;
  log.next = AREA;
  KEXPECT_EQ(apply_to_page_range(f.mm, AREA, 4 * PAGE_SIZE, apply_one, &log), 0);
  KEXPECT_EQ(log.calls, 4u);
  KASSERT(pte_offset(f.mm->pgd, AREA) != nullptr);
  KASSERT(pte_offset(f.mm->pgd, 0x400000) != nullptr);
  KEXPECT(log.tables[0] == virt_to_page(pte_offset(f.mm->pgd, AREA)));
  KEXPECT(log.tables[1] == virt_to_page(pte_offset(f.mm->pgd, 0x400000)));
  log = apply_log{};
  log.next = AREA;
  log.stop_at = AREA + PAGE_SIZE;
  KEXPECT_EQ(apply_to_page_range(f.mm, AREA, 4 * PAGE_SIZE, apply_one, &log), 5);
  KEXPECT_EQ(log.calls, 2u);
}

}  // namespace
}  // namespace zelvo
