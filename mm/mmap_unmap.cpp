// Removing mappings: munmap of a range (splitting the areas at its ends)
// and the tear-down of a whole address space.
#include <asm/cacheflush.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

// Takes the areas from vma on that start below end out of the list and the
// tree; they stay linked to each other through vm_next.
void detach_vmas_to_be_unmapped(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, u32 end) {
  vm_area_struct** insertion_point = prev ? &prev->vm_next : &mm->vma_list;
  vm_area_struct* tail = nullptr;
  vma->vm_prev = nullptr;
  do {
    vma_rb_erase(vma, &mm->vma_tree);
    mm->map_count--;
    tail = vma;
    vma = vma->vm_next;
  } while (vma && vma->vm_start < end);
  *insertion_point = vma;
  if (vma) {
    vma->vm_prev = prev;
    vma_gap_update(vma);
  } else {
    mm->highest_vm_end = prev ? prev->vm_end : 0;
  }
  tail->vm_next = nullptr;
  u32 addr;
  if (mm->unmap_area == arch_unmap_area) addr = prev ? prev->vm_end : mm->mmap_base;
  else addr = vma ? vma->vm_start : mm->mmap_base;
  if (mm->unmap_area) mm->unmap_area(mm, addr);
  mm->vma_cache = nullptr;
}

// Drops the detached areas with their accounting.
void remove_vma_list(mm_struct* mm, vm_area_struct* vma) {
  u32 nr_accounted = 0;
  update_hiwater_vm(mm);
  do {
    long pages = static_cast<long>(vma_pages(vma));
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += static_cast<u32>(pages);
    vm_stat_account(mm, vma->vm_flags, vma->vm_file, -pages);
    vma = remove_vma(vma);
  } while (vma);
  vm_unacct_memory(nr_accounted);
}

}  // namespace

void unmap_region(mm_struct* mm, vm_area_struct* vma, vm_area_struct* prev, u32 start, u32 end) {
  vm_area_struct* next = prev ? prev->vm_next : mm->vma_list;
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, false);
  update_hiwater_rss(mm);
  unmap_vmas(&tlb, vma, start, end);
  free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
  tlb_finish_mmu(&tlb, start, end);
}

int do_munmap(mm_struct* mm, u32 start, u32 len) {
  if ((start & ~PAGE_MASK) || start > USER_SPACE_LIMIT || len > USER_SPACE_LIMIT - start) return -EINVAL;
  len = PAGE_ALIGN(len);
  if (!len) return -EINVAL;
  u32 end = start + len;
  vm_area_struct* vma = find_vma(mm, start);
  if (!vma) return 0;
  vm_area_struct* prev = vma->vm_prev;
  if (vma->vm_start >= end) return 0;

  if (start > vma->vm_start) {
    // A hole in the middle would leave one more area.
    if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count) return -ENOMEM;
    int error = __split_vma(mm, vma, start, 0);
    if (error) return error;
    prev = vma;
  }
  vm_area_struct* last = find_vma(mm, end);
  if (last && end > last->vm_start) {
    int error = __split_vma(mm, last, end, 1);
    if (error) return error;
  }
  vma = prev ? prev->vm_next : mm->vma_list;

  // Locked areas give their pages back to the locked count, and their pages
  // leave the unevictable list unless another locked area maps them.
  if (mm->locked_vm) {
    for (vm_area_struct* tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
      if (!(tmp->vm_flags & VM_LOCKED)) continue;
      mm->locked_vm -= vma_pages(tmp);
      munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
    }
  }
  detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  remove_vma_list(mm, vma);
  return 0;
}

int vm_munmap(u32 start, u32 len) {
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

int sys_munmap(u32 addr, u32 len) { return vm_munmap(addr, len); }

void exit_mmap(mm_struct* mm) {
  if (mm->locked_vm) {
    for (vm_area_struct* vma = mm->vma_list; vma; vma = vma->vm_next) {
      if (!(vma->vm_flags & VM_LOCKED)) continue;
      mm->locked_vm -= vma_pages(vma);
      munlock_vma_pages_range(vma, vma->vm_start, vma->vm_end);
    }
  }
  vm_area_struct* vma = mm->vma_list;
  if (!vma) return;
  flush_cache_mm(mm);
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, true);
  unmap_vmas(&tlb, vma, 0, 0xffffffffu);
  free_pgtables(&tlb, vma, 0, 0);
  tlb_finish_mmu(&tlb, 0, 0xffffffffu);
  u32 nr_accounted = 0;
  while (vma) {
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += vma_pages(vma);
    vma = remove_vma(vma);
  }
  vm_unacct_memory(nr_accounted);
  mm->vma_list = nullptr;
  mm->vma_tree = rb_root{};
  mm->vma_cache = nullptr;
  mm->map_count = 0;
  mm->highest_vm_end = 0;
  WARN_ON(mm->nr_ptes);
}

}  // namespace zelvo
