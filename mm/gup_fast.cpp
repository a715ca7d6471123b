// Pinning user pages without the address-space semaphore: the current
// task's page tables are walked with interrupts off, which holds off the
// cross-CPU TLB flush that page-table teardown waits for. Whatever the walk
// cannot pin goes to get_user_pages.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <zelvo/mm.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

// Pins the pages of [addr, end), one directory step whose table exists;
// false at the first entry that is absent or, for a write, read-only.
bool gup_pte_range(const pgd_t* dir, u32 addr, u32 end, int write, page** pages, int* nr) {
  const pte_t* ptep = pte_offset_map(dir, addr);
  do {
    pte_t pte = *ptep;
    if (!pte_is_present(pte) || (write && !pte_write(pte))) return false;
    page* pg = pfn_to_page(pte_frame(pte));
    get_page(pg);
    set_bit(PG_referenced, &pg->flags);
    pages[(*nr)++] = pg;
    ++ptep;
    addr += PAGE_SIZE;
  } while (addr != end);
  return true;
}

// Walks [start, end) in directory steps; the number pinned before the
// first step that could not be pinned whole, and whether all were.
bool gup_walk(u32 start, u32 end, int write, page** pages, int* nr) {
  u32* pgd = get_current()->mm->pgd;
  u32 addr = start;
  do {
    const pgd_t* dir = pgd_offset(pgd, addr);
    u32 next = pgd_addr_end(addr, end);
    if (pgd_none(*dir) || !gup_pte_range(dir, addr, next, write, pages, nr)) return false;
    addr = next;
  } while (addr != end);
  return true;
}

}  // namespace

int __get_user_pages_fast(u32 start, int nr_pages, int write, page** pages) {
  start &= PAGE_MASK;
  u32 len = static_cast<u32>(nr_pages) << PAGE_SHIFT;
  u32 end = start + len;
  if ((start | len | end) & current_thread_info()->addr_limit) return 0;
  int nr = 0;
  if (!len || end < start || !get_current()->mm) return 0;
  u32 flags = arch_local_irq_save();
  gup_walk(start, end, write, pages, &nr);
  arch_local_irq_restore(flags);
  return nr;
}

int get_user_pages_fast(u32 start, int nr_pages, int write, page** pages) {
  start &= PAGE_MASK;
  u32 len = static_cast<u32>(nr_pages) << PAGE_SHIFT;
  u32 end = start + len;
  int nr = 0;
  if (end >= start && len) {
    arch_local_irq_disable();
    bool all = gup_walk(start, end, write, pages, &nr);
    arch_local_irq_enable();
    if (all) return nr;
  }
  // The rest through the fault path, with the semaphore.
  mm_struct* mm = get_current()->mm;
  start += static_cast<u32>(nr) << PAGE_SHIFT;
  down_read(&mm->mmap_sem);
  long ret = get_user_pages(get_current(), mm, start, (end - start) >> PAGE_SHIFT, write, 0, pages + nr, nullptr);
  up_read(&mm->mmap_sem);
  if (nr > 0) return ret < 0 ? nr : nr + static_cast<int>(ret);
  return static_cast<int>(ret);
}

}  // namespace zelvo
