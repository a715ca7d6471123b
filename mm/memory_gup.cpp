// Pinning user pages for the kernel, faulting them in as needed, and the
// access to another address space's memory built on it.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/vodedav.h>
#include <zelvo/err.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

constexpr int ERESTARTSYS_CODE = 512;

page* follow_hole(vm_area_struct* vma, u32 flags) {
  if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault)) return static_cast<page*>(ERR_PTR(-EFAULT));
  return nullptr;
}

bool is_stack_guard_page(vm_area_struct* vma, u32 addr) {
  if (!(vma->vm_flags & VM_GROWSDOWN) || addr != vma->vm_start) return false;
  vm_area_struct* prev = vma->vm_prev;
  return !(prev && prev->vm_end == addr && (prev->vm_flags & VM_GROWSDOWN));
}

}  // namespace

page* follow_page_mask(vm_area_struct* vma, u32 address, u32 flags, u32* page_mask) {
  *page_mask = 0;
  mm_struct* mm = vma->vm_mm;
  u32* dir = pgd_offset(mm->pgd, address);
  if (pgd_none(*dir) || pgd_bad(*dir)) return follow_hole(vma, flags);
  spin_lock(&mm->page_table_lock);
  pte_t pte = *pte_offset_map(dir, address);
  if (!pte_is_present(pte)) {
    spin_unlock(&mm->page_table_lock);
    if (!pte_is_none(pte)) return nullptr;
    return follow_hole(vma, flags);
  }
  if ((flags & FOLL_WRITE) && !pte_write(pte)) {
    spin_unlock(&mm->page_table_lock);
    return nullptr;
  }
  page* pg = vm_normal_page(vma, address, pte);
  if (!pg) {
    if ((flags & FOLL_DUMP) || !is_zero_pfn(pte_frame(pte))) {
      spin_unlock(&mm->page_table_lock);
      return static_cast<page*>(ERR_PTR(-EFAULT));
    }
    pg = pfn_to_page(pte_frame(pte));
  }
  if (flags & FOLL_GET) get_page(pg);
  if (flags & FOLL_TOUCH) {
    if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !test_page_flag(pg, PG_dirty)) set_page_flag(pg, PG_dirty);
    set_page_flag(pg, PG_referenced);
  }
  // Pre-faulting a locked area mlocks its pages as it meets them; a page
  // locked by someone else now is found again by reclaim or the next pass.
  if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED) && pg->mapping && trylock_page(pg)) {
    lru_add_drain();
    mlock_vma_page(pg);
    unlock_page(pg);
  }
  spin_unlock(&mm->page_table_lock);
  return pg;
}

namespace {

// A page of the board's reserved media memory is taken as it is mapped,
// with no fault path: those frames are the decoders', never the
// allocator's. False when addr maps no such frame.
bool take_reserved_page(mm_struct* mm, u32 addr, page** slot, vm_area_struct** vma_slot) {
  vm_area_struct* vma = find_vma(mm, addr);
  if (vma && vma->vm_start > addr) vma = nullptr;
  if (bmem_get_page(mm, vma, addr, slot)) return false;
  if (vma_slot) *vma_slot = vma;
  return true;
}

}  // namespace

long __get_user_pages(task_struct* tsk, mm_struct* mm, u32 start, u32 nr_pages, u32 gup_flags, page** pages,
                      vm_area_struct** vmas, int* nonblocking) {
  if (!nr_pages) return 0;
  u32 vm_flags;
  if (gup_flags & FOLL_WRITE) vm_flags = (gup_flags & FOLL_FORCE) ? VM_MAYWRITE : VM_WRITE;
  else vm_flags = (gup_flags & FOLL_FORCE) ? VM_MAYREAD : VM_READ;
  if (!(gup_flags & FOLL_FORCE)) gup_flags |= FOLL_NUMA;

  long i = 0;
  vm_area_struct* vma = nullptr;
  for (; nr_pages; i++, start += PAGE_SIZE, nr_pages--) {
    if (take_reserved_page(mm, start, pages ? &pages[i] : nullptr, vmas ? &vmas[i] : nullptr)) continue;
    if (!vma || start >= vma->vm_end) {
      vma = find_extend_vma(mm, start);
      if (!vma || (vma->vm_flags & (VM_IO | VM_PFNMAP)) || !(vm_flags & vma->vm_flags)) return i ? i : -EFAULT;
    }
    if (tsk && fatal_signal_pending(tsk)) return i ? i : -ERESTARTSYS_CODE;
    cond_resched();
    u32 foll_flags = gup_flags;
    u32 page_mask;
    page* pg;
    while (!(pg = follow_page_mask(vma, start, foll_flags, &page_mask))) {
      if ((foll_flags & FOLL_MLOCK) && is_stack_guard_page(vma, start)) break;
      u32 fault_flags = 0;
      if (foll_flags & FOLL_WRITE) fault_flags |= FAULT_FLAG_WRITE;
      if (nonblocking) fault_flags |= FAULT_FLAG_ALLOW_RETRY;
      if (foll_flags & FOLL_NOWAIT) fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
      u32 ret = handle_mm_fault(mm, vma, start, fault_flags);
      if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM) return i ? i : -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
          if (i) return i;
          return (gup_flags & FOLL_HWPOISON) ? -168 : -EFAULT;
        }
        return i ? i : -EFAULT;
      }
      if (ret & VM_FAULT_RETRY) {
        if (nonblocking) *nonblocking = 0;
        return i;
      }
      // A forced write that broke copy-on-write in a read-only area: the
      // private copy is read from now on.
      if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE)) foll_flags &= ~FOLL_WRITE;
      cond_resched();
    }
    if (IS_ERR(pg)) return i ? i : PTR_ERR(pg);
    if (pages) {
      pages[i] = pg;
      if (pg && flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
    }
    if (vmas) vmas[i] = vma;
  }
  return i;
}

long get_user_pages(task_struct* tsk, mm_struct* mm, u32 start, u32 nr_pages, int write, int force, page** pages,
                    vm_area_struct** vmas) {
  u32 flags = FOLL_TOUCH;
  if (pages) flags |= FOLL_GET;
  if (write) flags |= FOLL_WRITE;
  if (force) flags |= FOLL_FORCE;
  return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}

int follow_pfn(vm_area_struct* vma, u32 addr, u32* pfn) {
  if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) return -EINVAL;
  mm_struct* mm = vma->vm_mm;
  u32* dir = pgd_offset(mm->pgd, addr);
  if (pgd_none(*dir) || pgd_bad(*dir)) return -EINVAL;
  spin_lock(&mm->page_table_lock);
  pte_t pte = *pte_offset_map(dir, addr);
  spin_unlock(&mm->page_table_lock);
  if (!pte_is_present(pte)) return -EINVAL;
  *pfn = pte_frame(pte);
  return 0;
}

int __access_remote_vm(task_struct* tsk, mm_struct* mm, u32 addr, void* buf, int len, int write) {
  char* cursor = static_cast<char*>(buf);
  down_read(&mm->mmap_sem);
  while (len > 0) {
    page* pg;
    vm_area_struct* vma;
    if (get_user_pages(tsk, mm, addr, 1, write, 1, &pg, &vma) <= 0) break;
    u32 offset = addr & (PAGE_SIZE - 1);
    int bytes = static_cast<int>(PAGE_SIZE - offset);
    if (bytes > len) bytes = len;
    char* kaddr = static_cast<char*>(page_address(pg)) + offset;
    if (write) {
      copy_to_user_page(vma, pg, addr, kaddr, cursor, static_cast<u32>(bytes));
      // Through the mapping's own dirtying, so that a file page is tagged
      // and written back like any page written through the mapping.
      set_page_dirty_lock(pg);
    } else {
      copy_from_user_page(vma, pg, addr, cursor, kaddr, static_cast<u32>(bytes));
    }
    put_page(pg);
    len -= bytes;
    cursor += bytes;
    addr += static_cast<u32>(bytes);
  }
  up_read(&mm->mmap_sem);
  return static_cast<int>(cursor - static_cast<char*>(buf));
}

int access_remote_vm(mm_struct* mm, u32 addr, void* buf, int len, int write) {
  return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

// The task's address space is used as long as the task holds it.
int access_process_vm(task_struct* tsk, u32 addr, void* buf, int len, int write) {
  mm_struct* mm = tsk->mm;
  if (!mm) return 0;
  atomic_inc(&mm->mm_users);
  int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
  mmput(mm);
  return ret;
}

vm_area_struct* get_gate_vma(mm_struct*) { return nullptr; }
int in_gate_area_no_mm(u32) { return 0; }

}  // namespace zelvo
