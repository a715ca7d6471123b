// Memory locking: the mlocked state of pages and their place on the
// unevictable list, the locking of areas by mlock and mlockall, the
// per-user charge of locked shared memory, and pre-faulting of ranges.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/workqueue.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

constexpr u32 USER_SPACE_END = 0x7FFF8000u;

bool test_set_page_mlocked(page* pg) {
  return __atomic_fetch_or(&pg->flags, 1u << PG_mlocked, __ATOMIC_RELAXED) & (1u << PG_mlocked);
}
bool test_clear_page_mlocked(page* pg) {
  return __atomic_fetch_and(&pg->flags, ~(1u << PG_mlocked), __ATOMIC_RELAXED) & (1u << PG_mlocked);
}

bool may_lock_pages(u64 pages) { return pages <= (rlimit_memlock() >> PAGE_SHIFT) || capable(CAP_IPC_LOCK); }

// mlock reports a range that is not mapped as ENOMEM and a lack of memory
// as EAGAIN.
int posix_mlock_error(long ret) {
  if (ret == -EFAULT) return -ENOMEM;
  if (ret == -ENOMEM) return -EAGAIN;
  return static_cast<int>(ret);
}

// Sets or clears VM_LOCKED on [start, end) of the area, merging with or
// splitting from its neighbours; *prev becomes the area that now covers
// the range.
int mlock_fixup(vm_area_struct* vma, vm_area_struct** prev, u32 start, u32 end, u32 newflags) {
  mm_struct* mm = vma->vm_mm;
  // Special areas are never locked and never counted as locked.
  if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL)) {
    *prev = vma;
    return 0;
  }
  u32 pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  vm_area_struct* merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  if (merged) {
    vma = merged;
  } else {
    int error = 0;
    if (start != vma->vm_start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->vm_end) error = split_vma(mm, vma, end, 0);
    if (error) {
      *prev = vma;
      return error;
    }
  }
  u32 pages = (end - start) >> PAGE_SHIFT;
  bool lock = newflags & VM_LOCKED;
  if (lock) {
    mm->locked_vm += pages;
    vma->vm_flags = newflags;  // the caller's populate faults the pages in
  } else {
    mm->locked_vm -= pages;
    munlock_vma_pages_range(vma, start, end);
  }
  *prev = vma;
  return 0;
}

// Locks or unlocks the areas of [start, start + len), which must be mapped
// without holes; areas before a hole keep their change.
int do_mlock(mm_struct* mm, u32 start, u32 len, bool on) {
  u32 end = start + len;
  if (end < start) return -EINVAL;
  if (end == start) return 0;
  vm_area_struct* vma = find_vma(mm, start);
  if (!vma || vma->vm_start > start) return -ENOMEM;
  vm_area_struct* prev = start > vma->vm_start ? vma : vma->vm_prev;
  for (u32 nstart = start;;) {
    u32 newflags = (vma->vm_flags & ~VM_LOCKED) | (on ? VM_LOCKED : 0);
    u32 tmp = vma->vm_end < end ? vma->vm_end : end;
    int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) return error;
    nstart = tmp < prev->vm_end ? prev->vm_end : tmp;
    if (nstart >= end) return 0;
    vma = prev->vm_next;
    if (!vma || vma->vm_start != nstart) return -ENOMEM;
  }
}

// MCL_FUTURE locks every later mapping; MCL_CURRENT (or 0) sets (or
// clears) the lock of every area now.
void do_mlockall(mm_struct* mm, u32 flags) {
  if (flags & MCL_FUTURE) mm->default_flags |= VM_LOCKED;
  else mm->default_flags &= ~VM_LOCKED;
  if (flags == MCL_FUTURE) return;
  vm_area_struct* prev = nullptr;
  for (vm_area_struct* vma = mm->vma_list; vma; vma = prev->vm_next) {
    u32 newflags = (vma->vm_flags & ~VM_LOCKED) | ((flags & MCL_CURRENT) ? VM_LOCKED : 0);
    mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
  }
}

// The page-rounded extent of [start, start + len); false when the rounded
// length does not fit in 32 bits (it would wrap to a small range).
bool round_to_pages(u32* start, u32* len) {
  u64 rounded = (u64{*len} + (*start & ~PAGE_MASK) + PAGE_SIZE - 1) & ~u64{PAGE_SIZE - 1};
  if (rounded > 0xffffffffu) return false;
  *len = static_cast<u32>(rounded);
  *start &= PAGE_MASK;
  return true;
}

spinlock shmlock_user_lock;

// Pages still in a CPU's add batch cannot be taken off their list to be
// marked. Draining every CPU's waits for work on the workqueues: before
// they exist, and in an idle task (PID 0), which never sleeps, only this
// CPU's batch is drained.
void drain_lru_batches() {
  if (keventd_up() && get_current()->pid != 0) lru_add_drain_all();
  else lru_add_drain();
}

}  // namespace

int can_do_mlock() { return rlimit_memlock() != 0 || capable(CAP_IPC_LOCK); }

void mlock_vma_page(page* pg) {
  if (test_set_page_mlocked(pg)) return;
  inc_zone_page_state(pg, NR_MLOCK);
  count_vm_event(UNEVICTABLE_PGMLOCKED);
  if (!isolate_lru_page(pg)) putback_lru_page(pg);
}

u32 munlock_vma_page(page* pg) {
  if (!test_clear_page_mlocked(pg)) return 0;
  dec_zone_page_state(pg, NR_MLOCK);
  if (!isolate_lru_page(pg)) {
    int ret = SWAP_AGAIN;
    if (page_mapcount(pg) > 1) ret = try_to_munlock(pg);
    if (ret != SWAP_MLOCK) count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    putback_lru_page(pg);
  } else {
    // Someone else holds the page off its list; it finds the way back.
    count_vm_event(test_page_flag(pg, PG_unevictable) ? UNEVICTABLE_PGSTRANDED : UNEVICTABLE_PGMUNLOCKED);
  }
  return 0;
}

void clear_page_mlock(page* pg) {
  if (!test_clear_page_mlocked(pg)) return;
  dec_zone_page_state(pg, NR_MLOCK);
  count_vm_event(UNEVICTABLE_PGCLEARED);
}

void munlock_vma_pages_range(vm_area_struct* vma, u32 start, u32 end) {
  vma->vm_flags &= ~VM_LOCKED;
  for (u32 addr = start; addr < end; addr += PAGE_SIZE) {
    u32 page_mask;
    // Only pages present now: holes and zero pages have nothing to unlock.
    page* pg = follow_page_mask(vma, addr, FOLL_GET | FOLL_DUMP, &page_mask);
    if (pg && !IS_ERR(pg)) {
      lock_page(pg);
      lru_add_drain();
      munlock_vma_page(pg);
      unlock_page(pg);
      put_page(pg);
    }
    cond_resched();
  }
}

long __mlock_vma_pages_range(vm_area_struct* vma, u32 start, u32 end, int* nonblocking) {
  u32 gup_flags = FOLL_TOUCH | FOLL_MLOCK;
  // Break copy-on-write now, so that later writes find their page.
  if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE) gup_flags |= FOLL_WRITE;
  // Any access at all lets the pages be faulted in; PROT_NONE does not.
  if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)) gup_flags |= FOLL_FORCE;
  return __get_user_pages(get_current(), vma->vm_mm, start, (end - start) >> PAGE_SHIFT, gup_flags, nullptr,
                          nullptr, nonblocking);
}

int __mm_populate(u32 start, u32 len, int ignore_errors) {
  mm_struct* mm = get_current()->mm;
  u32 end = start + len;
  int locked = 0;
  long ret = 0;
  vm_area_struct* vma = nullptr;
  for (u32 nstart = start, nend; nstart < end; nstart = nend) {
    // A fault that released mmap_sem makes the areas be looked up again.
    if (!locked) {
      locked = 1;
      down_read(&mm->mmap_sem);
      vma = find_vma(mm, nstart);
    } else if (nstart >= vma->vm_end) {
      vma = vma->vm_next;
    }
    if (!vma || vma->vm_start >= end) break;
    nend = vma->vm_end < end ? vma->vm_end : end;
    if (vma->vm_flags & (VM_IO | VM_PFNMAP)) continue;
    if (nstart < vma->vm_start) nstart = vma->vm_start;
    ret = __mlock_vma_pages_range(vma, nstart, nend, &locked);
    if (ret < 0) {
      if (ignore_errors) {
        ret = 0;
        continue;
      }
      break;
    }
    nend = nstart + static_cast<u32>(ret) * PAGE_SIZE;
    ret = 0;
  }
  if (locked) up_read(&mm->mmap_sem);
  return posix_mlock_error(ret);
}

int sys_mlock(u32 start, u32 len) {
  if (!can_do_mlock()) return -EPERM;
  drain_lru_batches();
  mm_struct* mm = get_current()->mm;
  if (!round_to_pages(&start, &len)) return -EINVAL;
  down_write(&mm->mmap_sem);
  int error = -ENOMEM;
  if (may_lock_pages(u64{mm->locked_vm} + (len >> PAGE_SHIFT))) error = do_mlock(mm, start, len, true);
  up_write(&mm->mmap_sem);
  if (!error) error = __mm_populate(start, len, 0);
  return error;
}

int sys_munlock(u32 start, u32 len) {
  mm_struct* mm = get_current()->mm;
  if (!round_to_pages(&start, &len)) return -EINVAL;
  down_write(&mm->mmap_sem);
  int error = do_mlock(mm, start, len, false);
  up_write(&mm->mmap_sem);
  return error;
}

int sys_mlockall(u32 flags) {
  if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE))) return -EINVAL;
  if (!can_do_mlock()) return -EPERM;
  if (flags & MCL_CURRENT) drain_lru_batches();
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  int error = 0;
  if ((flags & MCL_CURRENT) && !may_lock_pages(mm->total_vm)) error = -ENOMEM;
  else do_mlockall(mm, flags);
  up_write(&mm->mmap_sem);
  if (!error && (flags & MCL_CURRENT)) __mm_populate(0, USER_SPACE_END, 1);
  return error;
}

int sys_munlockall() {
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  do_mlockall(mm, 0);
  up_write(&mm->mmap_sem);
  return 0;
}

int user_shm_lock(u32 size, user_struct* user) {
  u32 lock_limit = rlimit_memlock();
  unsigned long pages = static_cast<unsigned long>((u64{size} + PAGE_SIZE - 1) >> PAGE_SHIFT);
  int allowed = 0;
  spin_lock(&shmlock_user_lock);
  if (lock_limit == RLIM_INFINITY_VALUE || user->locked_shm + pages <= (lock_limit >> PAGE_SHIFT) ||
      capable(CAP_IPC_LOCK)) {
    get_uid(user);
    user->locked_shm += pages;
    allowed = 1;
  }
  spin_unlock(&shmlock_user_lock);
  return allowed;
}

void user_shm_unlock(u32 size, user_struct* user) {
  spin_lock(&shmlock_user_lock);
  user->locked_shm -= static_cast<unsigned long>((u64{size} + PAGE_SIZE - 1) >> PAGE_SHIFT);
  spin_unlock(&shmlock_user_lock);
  free_uid(user);
}

}  // namespace zelvo
