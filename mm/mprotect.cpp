// Changing the access permission of mapped ranges: the mprotect call, the
// per-area change that splits or merges areas, and the rewrite of the
// present page-table entries of a range.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>

#include "mmap_internal.h"

namespace zelvo {

namespace {

inline constexpr u32 PROT_SEM = 0x10;
inline constexpr u32 PROT_GROWSDOWN = 0x01000000;
inline constexpr u32 PROT_GROWSUP = 0x02000000;
inline constexpr u32 READ_IMPLIES_EXEC = 0x400000;

// Rewrites the present entries of [addr, end) inside one table; the count
// of entries changed.
u32 change_pte_range(mm_struct* mm, u32* dir, u32 addr, u32 end, u32 newprot, bool dirty_accountable) {
  u32 pages = 0;
  spin_lock(&mm->page_table_lock);
  pte_t* pte = pte_offset_map(dir, addr);
  do {
    pte_t old = *pte;
    if (!pte_is_present(old)) continue;  // swap and file entries stay
    pte_t ptent = pte_modify(old, newprot);
    // A page already known to be dirty needs no write fault to be noticed.
    if (dirty_accountable && pte_dirty(ptent)) ptent = pte_mkwrite(ptent);
    pte_clear(pte);
    set_pte(pte, ptent);
    pages++;
  } while (pte++, addr += PAGE_SIZE, addr != end);
  spin_unlock(&mm->page_table_lock);
  return pages;
}

bool may_grant(u32 newflags) {
  // Each access bit may only be granted where its "may" bit (four places
  // higher) is set.
  return !((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC));
}

// The first area of the call's range after its start and grow checks, with
// start moved to the area's start for a grow-down change.
int find_first_area(mm_struct* mm, u32 prot, u32* start, u32 end, vm_area_struct** vmap, vm_area_struct** prevp) {
  vm_area_struct* vma = find_vma_prev(mm, *start, prevp);
  if (!vma) return -ENOMEM;
  if (prot & PROT_GROWSDOWN) {
    if (vma->vm_start >= end) return -ENOMEM;
    *start = vma->vm_start;
    if (!(vma->vm_flags & VM_GROWSDOWN)) return -EINVAL;
  } else {
    if (vma->vm_start > *start) return -ENOMEM;
    if (prot & PROT_GROWSUP) return -EINVAL;  // no area grows up here
  }
  if (*start > vma->vm_start) *prevp = vma;
  *vmap = vma;
  return 0;
}

int mprotect_areas(mm_struct* mm, u32 prot, u32 start, u32 end, u32 access) {
  vm_area_struct *vma, *prev;
  int error = find_first_area(mm, prot, &start, end, &vma, &prev);
  if (error) return error;
  for (u32 nstart = start;;) {
    u32 newflags = access | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
    if (!may_grant(newflags)) return -EACCES;
    u32 tmp = vma->vm_end < end ? vma->vm_end : end;
    error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
    if (error) return error;
    nstart = tmp > prev->vm_end ? tmp : prev->vm_end;
    if (nstart >= end) return 0;
    vma = prev->vm_next;
    if (!vma || vma->vm_start != nstart) return -ENOMEM;
  }
}

}  // namespace

u32 change_protection(vm_area_struct* vma, u32 start, u32 end, u32 newprot, bool dirty_accountable, int prot_numa) {
  (void)prot_numa;
  BUG_ON(start >= end);
  mm_struct* mm = vma->vm_mm;
  flush_cache_range(vma, start, end);
  u32 pages = 0;
  u32* dir = pgd_offset(mm->pgd, start);
  for (u32 addr = start; addr != end; ++dir) {
    u32 next = pgd_addr_end(addr, end);
    if (pgd_none(*dir)) {
    } else if (pgd_bad(*dir)) {
      pmd_clear_bad(dir);
    } else {
      pages += change_pte_range(mm, dir, addr, next, newprot, dirty_accountable);
    }
    addr = next;
  }
  if (pages) flush_tlb_range(vma, start, end);
  return pages;
}

int mprotect_fixup(vm_area_struct* vma, vm_area_struct** pprev, u32 start, u32 end, u32 newflags) {
  mm_struct* mm = vma->vm_mm;
  u32 oldflags = vma->vm_flags;
  long nrpages = static_cast<long>((end - start) >> 12);
  if (newflags == oldflags) {
    *pprev = vma;
    return 0;
  }
  // A private writable mapping is charged to the commit counter when it
  // first becomes writable (the charge stays when it becomes read-only).
  u32 charged = 0;
  if ((newflags & VM_WRITE) && !(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
    charged = static_cast<u32>(nrpages);
    if (security_vm_enough_memory_mm(mm, charged)) return -ENOMEM;
    newflags |= VM_ACCOUNT;
  }

  u32 pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> 12);
  vm_area_struct* merged = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  if (merged) {
    vma = merged;
  } else {
    int error = 0;
    if (start != vma->vm_start) error = split_vma(mm, vma, start, 1);
    if (!error && end != vma->vm_end) error = split_vma(mm, vma, end, 0);
    if (error) {
      if (charged) vm_unacct_memory(charged);
      return error;
    }
  }
  *pprev = vma;

  vma->vm_flags = newflags;
  vma->vm_page_prot = vm_get_page_prot(newflags);
  bool dirty_accountable = false;
  if (vma_wants_writenotify(vma)) {
    vma->vm_page_prot = vm_get_page_prot(newflags & ~VM_SHARED);
    dirty_accountable = true;
  }
  change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
  vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
  vm_stat_account(mm, newflags, vma->vm_file, nrpages);
  return 0;
}

int sys_mprotect(u32 start, u32 len, u32 prot) {
  u32 grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
  if (grows == (PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len) return 0;
  len = PAGE_ALIGN(len);
  u32 end = start + len;
  if (end <= start) return -ENOMEM;
  if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM | PROT_GROWSDOWN | PROT_GROWSUP)) return -EINVAL;
  task_struct* tsk = get_current();
  if ((prot & PROT_READ) && (tsk->personality & READ_IMPLIES_EXEC)) prot |= PROT_EXEC;
  u32 access = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);  // the same bits as the area's

  mm_struct* mm = tsk->mm;
  down_write(&mm->mmap_sem);
  int error = mprotect_areas(mm, prot, start, end, access);
  up_write(&mm->mmap_sem);
  return error;
}

}  // namespace zelvo
