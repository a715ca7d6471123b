// Memory locking: areas locked and unlocked with their counts, pages
// marked and cleared, pre-faulting, the limits, and the shared-memory
// charge.
#include <asm/pgtable.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/ktest.h>
#include <zelvo/swap.h>
#include <zelvo/user_namespace.h>
#include <zelvo/vmstat.h>

#include "../kernel/ktest_process.h"
#include "ktest_mmap.h"

namespace zelvo {
namespace {

using ktest::mm_fixture;

constexpr u32 RW = PROT_READ | PROT_WRITE;
constexpr u32 FIXED = MAP_PRIVATE | MAP_FIXED;

page* page_at(mm_struct* mm, u32 addr) {
  pte_t* p = pte_offset(mm->pgd, addr);
  return p && pte_is_present(*p) ? pfn_to_page(pte_frame(*p)) : nullptr;
}

bool mlocked_at(mm_struct* mm, u32 addr) {
  page* pg = page_at(mm, addr);
  return pg && test_page_flag(pg, PG_mlocked);
}

u32 mlock_events() { return vm_event_states[0][UNEVICTABLE_PGMLOCKED]; }

void drop_ipc_lock() {
  ktest::change_creds([](cred* c) { cap_lower(c->cap_effective, CAP_IPC_LOCK); });
}

KTEST(mlock, locks_and_faults_in_the_rounded_range_then_munlock_undoes_it) {
  mm_fixture f;
  KEXPECT_EQ(f.map(0x100000, 0x3000, RW, FIXED), 0x100000u);
  u32 events = mlock_events();
  // An unaligned start takes in its whole page.
  KEXPECT_EQ(sys_mlock(0x100010, 0x1000), 0);
  vm_area_struct* locked = find_vma(f.mm, 0x100000);
  KEXPECT_EQ(locked->vm_end, 0x102000u);
  KEXPECT(locked->vm_flags & VM_LOCKED);
  KEXPECT(!(find_vma(f.mm, 0x102000)->vm_flags & VM_LOCKED));
  KEXPECT_EQ(f.mm->locked_vm, 2u);
  KEXPECT(mlocked_at(f.mm, 0x100000));
  KEXPECT(mlocked_at(f.mm, 0x101000));
  KEXPECT(page_at(f.mm, 0x102000) == nullptr);
  KEXPECT_EQ(mlock_events() - events, 2u);
  // The private writable pages were written in: no zero page shared.
  KEXPECT(pte_write(*pte_offset(f.mm->pgd, 0x100000)));

  KEXPECT_EQ(sys_munlock(0x100000, 0x3000), 0);
  KEXPECT_EQ(f.mm->map_count, 1);
  KEXPECT(!(find_vma(f.mm, 0x100000)->vm_flags & VM_LOCKED));
  KEXPECT_EQ(f.mm->locked_vm, 0u);
  KEXPECT(!mlocked_at(f.mm, 0x100000));
  KEXPECT(!mlocked_at(f.mm, 0x101000));
}

KTEST(mlock, holes_gaps_and_bad_ranges) {
  mm_fixture f;
  f.map(0x200000, 0x1000, RW, FIXED);
  f.map(0x202000, 0x1000, RW, FIXED);
  struct {
    u32 start, len;
    int result;
    u32 locked_vm;  // afterwards
  } const cases[] = {
      {0x1ff000, 0x2000, -ENOMEM, 0},          // starts in a gap: nothing locked
      {0x7fff0000, 0x90000000, -EINVAL, 0},    // wraps
      {0x200010, 0xffffffff, -EINVAL, 0},      // wraps while rounding to pages
      {0x200000, 0, 0, 0},                     // empty
      {0x200000, 0x3000, -ENOMEM, 1},          // the area before the hole stays locked
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(sys_mlock(c.start, c.len), c.result);
    KEXPECT_EQ(f.mm->locked_vm, c.locked_vm);
  }
  KEXPECT(!(find_vma(f.mm, 0x202000)->vm_flags & VM_LOCKED));
  KEXPECT_EQ(sys_munlock(0x200000, 0x3000), -ENOMEM);
  KEXPECT_EQ(f.mm->locked_vm, 0u);
}

KTEST(mlock, populate_failure_is_reported_but_the_area_stays_locked) {
  mm_fixture f;
  f.map(0x300000, 0x2000, PROT_NONE, FIXED);
  KEXPECT_EQ(sys_mlock(0x300000, 0x2000), -ENOMEM);
  KEXPECT(find_vma(f.mm, 0x300000)->vm_flags & VM_LOCKED);
  KEXPECT_EQ(f.mm->locked_vm, 2u);
  KEXPECT(page_at(f.mm, 0x300000) == nullptr);
}

KTEST(mlock, the_locked_memory_limit_binds_without_ipc_lock) {
  ktest::test_task t;
  t->stack = current_thread_info();  // faulting looks at its signal flags
  mm_fixture f;
  f.map(0x400000, 0x20000, RW, FIXED);  // 32 pages; the limit is 16
  KEXPECT_EQ(sys_mlock(0x400000, 0x10000), 0);
  drop_ipc_lock();
  KEXPECT_EQ(sys_mlock(0x410000, 0x1000), -ENOMEM);
  KEXPECT_EQ(sys_mlockall(MCL_CURRENT), -ENOMEM);  // 32 pages mapped
  KEXPECT_EQ(f.mm->locked_vm, 16u);
  // Unlocking makes room under the limit again.
  KEXPECT_EQ(sys_munlock(0x400000, 0x1000), 0);
  KEXPECT_EQ(sys_mlock(0x400000, 0x1000), 0);
}

KTEST(mlock, mlockall_current_and_future_and_munlockall) {
  mm_fixture f;
  f.map(0x500000, 0x2000, RW, FIXED);
  KEXPECT_EQ(sys_mlockall(0), -EINVAL);
  KEXPECT_EQ(sys_mlockall(MCL_CURRENT | 4), -EINVAL);

  // MCL_FUTURE alone leaves the existing area alone but locks (and
  // pre-faults) the next mapping.
  KEXPECT_EQ(sys_mlockall(MCL_FUTURE), 0);
  KEXPECT(!(find_vma(f.mm, 0x500000)->vm_flags & VM_LOCKED));
  KEXPECT_EQ(sys_mmap_pgoff(0x600000, 0x1000, RW, FIXED | MAP_ANONYMOUS, ~0u, 0), 0x600000u);
  KEXPECT(find_vma(f.mm, 0x600000)->vm_flags & VM_LOCKED);
  KEXPECT(mlocked_at(f.mm, 0x600000));

  KEXPECT_EQ(sys_mlockall(MCL_CURRENT | MCL_FUTURE), 0);
  KEXPECT(find_vma(f.mm, 0x500000)->vm_flags & VM_LOCKED);
  KEXPECT(mlocked_at(f.mm, 0x501000));
  KEXPECT_EQ(f.mm->locked_vm, 3u);

  KEXPECT_EQ(sys_munlockall(), 0);
  KEXPECT_EQ(f.mm->default_flags & VM_LOCKED, 0u);
  KEXPECT_EQ(f.mm->locked_vm, 0u);
  KEXPECT(!mlocked_at(f.mm, 0x600000));
  KEXPECT(!(find_vma(f.mm, 0x600000)->vm_flags & VM_LOCKED));
}

KTEST(mlock, unmapping_a_locked_range_unlocks_its_pages) {
  mm_fixture f;
  f.map(0x700000, 0x2000, RW, FIXED);
  KEXPECT_EQ(sys_mlock(0x700000, 0x2000), 0);
  page* pg = page_at(f.mm, 0x701000);
  get_page(pg);  // kept, to see its state after the unmap
  u32 cleared = vm_event_states[0][UNEVICTABLE_PGMUNLOCKED] + vm_event_states[0][UNEVICTABLE_PGCLEARED];
  KEXPECT_EQ(do_munmap(f.mm, 0x701000, 0x1000), 0);
  KEXPECT(!test_page_flag(pg, PG_mlocked));
  KEXPECT_EQ(f.mm->locked_vm, 1u);
  KEXPECT(mlocked_at(f.mm, 0x700000));
  KEXPECT_EQ(vm_event_states[0][UNEVICTABLE_PGMUNLOCKED] + vm_event_states[0][UNEVICTABLE_PGCLEARED] - cleared,
             1u);
  put_page(pg);
}

// A page shared after fork stays mlocked (and unevictable) when one
// process unlocks it while the other's area is still locked.
KTEST(mlock, munlock_keeps_a_page_another_locked_area_maps) {
  mm_fixture f;
  f.map(0x800000, 0x1000, RW, FIXED);
  mm_populate(0x800000, 0x1000);
  // Read-only, so that locking does not break the sharing.
  KEXPECT_EQ(sys_mprotect(0x800000, 0x1000, PROT_READ), 0);
  page* pg = page_at(f.mm, 0x800000);
  KASSERT(pg != nullptr);
  lru_add_drain();  // the fault queued it for the active list
  KEXPECT(PageLRU(pg));
  mm_struct* child = mm_alloc();
  KASSERT(dup_mmap(child, f.mm) == 0);
  KEXPECT_EQ(page_mapcount(pg), 2);
  KEXPECT_EQ(sys_mlock(0x800000, 0x1000), 0);
  KEXPECT(test_page_flag(pg, PG_mlocked));
  KEXPECT(test_page_flag(pg, PG_unevictable));
  vm_area_struct* child_vma = find_vma(child, 0x800000);
  KEXPECT_EQ(child_vma->vm_flags & VM_LOCKED, 0u);  // not inherited
  child_vma->vm_flags |= VM_LOCKED;                  // as the child's own mlock

  KEXPECT_EQ(sys_munlock(0x800000, 0x1000), 0);
  KEXPECT(test_page_flag(pg, PG_mlocked));
  KEXPECT(test_page_flag(pg, PG_unevictable));

  // Without the child's lock the page goes back to an evictable list.
  child_vma->vm_flags &= ~VM_LOCKED;
  KEXPECT_EQ(sys_mlock(0x800000, 0x1000), 0);
  KEXPECT_EQ(sys_munlock(0x800000, 0x1000), 0);
  KEXPECT(!test_page_flag(pg, PG_mlocked));
  lru_add_drain();
  KEXPECT(!test_page_flag(pg, PG_unevictable));
  KEXPECT(PageLRU(pg));
  mmput(child);
}

KTEST(mlock, shared_memory_charge_follows_the_limit) {
  ktest::test_task t;
  user_struct* user = alloc_uid(make_kuid(&init_user_ns, 4242));
  KASSERT(user != nullptr);
  int refs = atomic_read(&user->count);
  drop_ipc_lock();
  KEXPECT_EQ(user_shm_lock(0x10000, user), 1);  // 16 pages: the whole limit
  KEXPECT_EQ(user->locked_shm, 16u);
  KEXPECT_EQ(atomic_read(&user->count), refs + 1);
  KEXPECT_EQ(user_shm_lock(1, user), 0);
  KEXPECT_EQ(user_shm_lock(0xffffffffu, user), 0);  // rounds up without wrapping
  KEXPECT_EQ(user->locked_shm, 16u);
  user_shm_unlock(0x10000, user);
  KEXPECT_EQ(user->locked_shm, 0u);
  KEXPECT_EQ(atomic_read(&user->count), refs);
  free_uid(user);
}

}  // namespace
}  // namespace zelvo
