// Resolving a fault on a user address inside an area: page tables on the
// way, then by the state of the entry a zero page or a fresh anonymous
// page, a page from the area's fault operation, or copy-on-write.
#include <asm/cacheflush.h>
#include <asm/kmap_coherent.h>
#include <asm/mm_init.h>
#include <zelvo/init.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/swapfile.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "mmap_internal.h"

namespace zelvo {

u32 zero_pfn;

int init_zero_pfn() {
  zero_pfn = __pa(reinterpret_cast<void*>(empty_zero_page)) >> PAGE_SHIFT;
  return 0;
}
core_initcall(init_zero_pfn);

bool is_zero_pfn(u32 pfn) { return zero_pfn && pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }

namespace {

u32 zero_pfn_for(u32 address) {
  return __pa(reinterpret_cast<void*>(empty_zero_page + (address & zero_page_mask))) >> PAGE_SHIFT;
}

page* alloc_user_page() { return alloc_page(GFP_HIGHUSER_MOVABLE); }

// A fresh zeroed page for user data.
page* alloc_zeroed_user_page() {
  page* pg = alloc_user_page();
  if (pg) {
    memset(page_address(pg), 0, PAGE_SIZE);
    if (flush_data_cache_page) flush_data_cache_page(to_kaddr(page_address(pg)));
  }
  return pg;
}

void update_mmu_cache(vm_area_struct* vma, u32 address, pte_t pte) { __update_tlb(vma, address, pte); }

pte_t make_pte(u32 pfn, vm_area_struct* vma, bool write) {
  pte_t pte = pfn_pte_prot(pfn, vma->vm_page_prot);
  if (write) {
    pte = pte_mkdirty(pte);
    if (vma->vm_flags & VM_WRITE) pte = pte_mkwrite(pte);
  }
  return pte;
}

u32 do_anonymous_page(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, u32 flags) {
  // The lowest page of a stack keeps its guard: a neighbour ending right
  // there leaves no room to grow.
  if ((vma->vm_flags & VM_GROWSDOWN) && (address & PAGE_MASK) == vma->vm_start) {
    vm_area_struct* prev = vma->vm_prev;
    if (prev && prev->vm_end == vma->vm_start) {
      if (!(prev->vm_flags & VM_GROWSDOWN)) return VM_FAULT_SIGBUS;
    } else {
      expand_downwards(vma, address - PAGE_SIZE);
    }
  }
  if (!(flags & FAULT_FLAG_WRITE)) {
    pte_t entry = pfn_pte_prot(zero_pfn_for(address), vma->vm_page_prot);
    spin_lock(&mm->page_table_lock);
    if (pte_is_none(*ptep)) {
      set_pte(ptep, entry);
      update_mmu_cache(vma, address, entry);
    }
    spin_unlock(&mm->page_table_lock);
    return 0;
  }
  if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
  page* pg = alloc_zeroed_user_page();
  if (!pg) return VM_FAULT_OOM;
  set_page_flag(pg, PG_uptodate);
  pte_t entry = make_pte(page_to_pfn(pg), vma, true);
  spin_lock(&mm->page_table_lock);
  if (!pte_is_none(*ptep)) {
    spin_unlock(&mm->page_table_lock);
    put_page(pg);
    return 0;
  }
  inc_mm_counter(mm, MM_ANONPAGES);
  page_add_new_anon_rmap(pg, vma, address);
  set_pte(ptep, entry);
  update_mmu_cache(vma, address, entry);
  spin_unlock(&mm->page_table_lock);
  return 0;
}

// A page from the area's fault operation. Page-cache pages come locked
// (VM_FAULT_LOCKED), so that truncation cannot take them while they are
// being mapped; other operations (special mappings, drivers) hand out pages
// that are not locked.
u32 __do_fault(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, u32 pgoff, u32 flags,
               pte_t orig_pte) {
  bool write = flags & FAULT_FLAG_WRITE;
  bool private_write = write && !(vma->vm_flags & VM_SHARED);
  page* cow = nullptr;
  if (private_write) {
    if (anon_vma_prepare(vma)) return VM_FAULT_OOM;
    cow = alloc_user_page();
    if (!cow) return VM_FAULT_OOM;
  }
  vm_fault vmf = {flags, pgoff, address & PAGE_MASK, nullptr};
  u32 ret = static_cast<u32>(vma->vm_ops->fault(vma, &vmf));
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
    if (cow) put_page(cow);
    return ret;
  }
  page* pg = vmf.page;
  bool locked = ret & VM_FAULT_LOCKED;
  bool page_mkwrite = false;
  page* mapped = pg;
  if (private_write) {
    copy_user_highpage(cow, pg, address, vma);
    set_page_flag(cow, PG_uptodate);
    mapped = cow;
  } else if (write && vma->vm_ops->page_mkwrite) {
    // The write-fault operation takes the page lock itself.
    if (locked) unlock_page(pg);
    locked = false;
    vm_fault mk = {FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE, pgoff, address & PAGE_MASK, pg};
    u32 tmp = static_cast<u32>(vma->vm_ops->page_mkwrite(vma, &mk));
    if (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) {
      put_page(pg);
      return tmp;
    }
    locked = tmp & VM_FAULT_LOCKED;
    page_mkwrite = true;
  }
  bool keep_file_ref = false;
  bool dirtied = false;
  spin_lock(&mm->page_table_lock);
  if (*ptep == orig_pte) {
    pte_t entry = make_pte(page_to_pfn(mapped), vma, write);
    if (mapped == cow) {
      inc_mm_counter(mm, MM_ANONPAGES);
      page_add_new_anon_rmap(cow, vma, address);
      cow = nullptr;
    } else {
      inc_mm_counter(mm, MM_FILEPAGES);
      page_add_file_rmap(pg);
      keep_file_ref = true;
      dirtied = write;
    }
    set_pte(ptep, entry);
    update_mmu_cache(vma, address, entry);
  }
  spin_unlock(&mm->page_table_lock);
  if (locked) unlock_page(pg);
  if (dirtied) set_page_dirty_balance(pg, page_mkwrite);
  if (cow) put_page(cow);
  // The mapped file page keeps the reference the fault operation took; a
  // copied or unmapped one drops it.
  if (!keep_file_ref) put_page(pg);
  return ret & ~VM_FAULT_LOCKED;
}

// A write to a shared file page mapped read-only: the area's write-fault
// operation is told first (a file system reserves space for the page
// there, and may sleep), then the entry becomes writable unless it changed
// meanwhile. Called and returns with the page-table lock as do_wp_page.
u32 shared_page_mkwrite(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, pte_t orig_pte, page* pg) {
  get_page(pg);
  spin_unlock(&mm->page_table_lock);
  vm_fault mk = {FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE, pg->index, address & PAGE_MASK, pg};
  u32 ret = static_cast<u32>(vma->vm_ops->page_mkwrite(vma, &mk));
  if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE)) {
    put_page(pg);
    return ret;
  }
  spin_lock(&mm->page_table_lock);
  if (*ptep == orig_pte) {
    pte_t entry = pte_mkwrite(pte_mkyoung(pte_mkdirty(orig_pte)));
    set_pte(ptep, entry);
    flush_tlb_page(vma, address);
    update_mmu_cache(vma, address, entry);
  }
  spin_unlock(&mm->page_table_lock);
  if (ret & VM_FAULT_LOCKED) unlock_page(pg);
  set_page_dirty_balance(pg, 1);
  put_page(pg);
  return VM_FAULT_WRITE;
}

u32 do_wp_page(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, pte_t orig_pte) {
  page* old = vm_normal_page(vma, address, orig_pte);
  bool reuse = false;
  if (!old) {
    reuse = (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED);
  } else if (PageAnon(old)) {
    // No other mapping and no other user of its swap slot: the page is ours
    // alone. Other references, such as an LRU batch's, do not count. The
    // slot's count needs the page lock; a page locked elsewhere is copied.
    if (!PageSwapCache(old)) {
      reuse = page_mapcount(old) <= 1;
    } else if (trylock_page(old)) {
      reuse = reuse_swap_page(old);
      unlock_page(old);
    }
    if (reuse) page_move_anon_rmap(old, vma, address);
  } else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
    if (vma->vm_ops && vma->vm_ops->page_mkwrite) return shared_page_mkwrite(mm, vma, address, ptep, orig_pte, old);
    reuse = true;
    set_page_dirty(old);
  }
  if (reuse) {
    pte_t entry = pte_mkyoung(pte_mkdirty(orig_pte));
    if (vma->vm_flags & VM_WRITE) entry = pte_mkwrite(entry);
    if (ptep_set_access_flags(vma, address, ptep, entry, 1)) update_mmu_cache(vma, address, entry);
    spin_unlock(&mm->page_table_lock);
    return VM_FAULT_WRITE;
  }

  if (old) get_page(old);
  spin_unlock(&mm->page_table_lock);
  u32 ret = 0;
  page* fresh = nullptr;
  if (anon_vma_prepare(vma)) {
    ret = VM_FAULT_OOM;
  } else if (is_zero_pfn(pte_frame(orig_pte))) {
    fresh = alloc_zeroed_user_page();
  } else {
    fresh = alloc_user_page();
    if (fresh) {
      if (old) {
        copy_user_highpage(fresh, old, address, vma);
      } else {
        // A raw frame of the area: copy from its kernel address.
        memcpy(page_address(fresh), __va(pte_frame(orig_pte) << PAGE_SHIFT), PAGE_SIZE);
      }
    }
  }
  if (!fresh) {
    if (old) put_page(old);
    return VM_FAULT_OOM;
  }
  set_page_flag(fresh, PG_uptodate);

  spin_lock(&mm->page_table_lock);
  if (*ptep == orig_pte) {
    if (old && !PageAnon(old)) {
      dec_mm_counter(mm, MM_FILEPAGES);
      inc_mm_counter(mm, MM_ANONPAGES);
    } else if (!old) {
      inc_mm_counter(mm, MM_ANONPAGES);
    }
    pte_t entry = make_pte(page_to_pfn(fresh), vma, true);
    // The old entry goes, and its TLB entry with it, before the new one
    // appears; the old page loses its mapping only afterwards.
    ptep_clear_flush(vma, address, ptep);
    page_add_new_anon_rmap(fresh, vma, address);
    set_pte(ptep, entry);
    update_mmu_cache(vma, address, entry);
    if (old) page_remove_rmap(old);
    ret |= VM_FAULT_WRITE;
    // The old page is released in place of the new one: the mapping held a
    // reference to it.
    if (old) put_page(old);
    fresh = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  if (fresh) put_page(fresh);
  if (old) put_page(old);
  return ret;
}

// A swapped-out page: from the swap cache, or read in with its cluster.
// The mapping takes over the reference the lookup gave.
u32 do_swap_page(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, u32 flags, pte_t orig_pte) {
  swap_entry entry = pte_to_swp_entry(orig_pte);
  u32 ret = 0;
  page* pg = lookup_swap_cache(entry);
  if (!pg) {
    pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
    if (!pg) {
      // Another fault may have brought it in meanwhile.
      spin_lock(&mm->page_table_lock);
      if (*ptep == orig_pte) ret = VM_FAULT_OOM;
      spin_unlock(&mm->page_table_lock);
      return ret;
    }
    ret = VM_FAULT_MAJOR;
    count_vm_event(PGMAJFAULT);
  }
  lock_page(pg);
  if (!PageSwapCache(pg) || page_swap_entry(pg).val != entry.val) {
    // Taken out of the swap cache while we slept: fault again.
    unlock_page(pg);
    put_page(pg);
    return ret;
  }
  if (anon_vma_prepare(vma)) {
    unlock_page(pg);
    put_page(pg);
    return VM_FAULT_OOM;
  }
  spin_lock(&mm->page_table_lock);
  if (*ptep != orig_pte || !PageUptodate(pg)) {
    // Changed under us (fault again), or the read failed: the page lock,
    // the table lock and the reference all go, so that the next fault on
    // this entry does not wait for a lock nobody will release.
    if (*ptep == orig_pte) ret = VM_FAULT_SIGBUS;
    spin_unlock(&mm->page_table_lock);
    unlock_page(pg);
    put_page(pg);
    return ret;
  }
  inc_mm_counter(mm, MM_ANONPAGES);
  dec_mm_counter(mm, MM_SWAPENTS);
  pte_t pte = pfn_pte_prot(page_to_pfn(pg), vma->vm_page_prot);
  if ((flags & FAULT_FLAG_WRITE) && reuse_swap_page(pg)) {
    pte = make_pte(page_to_pfn(pg), vma, true);
    flags &= ~FAULT_FLAG_WRITE;
    ret |= VM_FAULT_WRITE;
  }
  set_pte(ptep, pte);
  // An unmapped page's anon_vma may be gone with its last area: the page
  // takes this area's.
  if (!page_mapped(pg)) pg->mapping = nullptr;
  do_page_add_anon_rmap(pg, vma, address, ret & VM_FAULT_WRITE ? 1 : 0);
  swap_free(entry);
  if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || test_page_flag(pg, PG_mlocked)) try_to_free_swap(pg);
  unlock_page(pg);
  if (flags & FAULT_FLAG_WRITE) return ret | do_wp_page(mm, vma, address, ptep, pte);
  update_mmu_cache(vma, address, pte);
  spin_unlock(&mm->page_table_lock);
  return ret;
}

u32 handle_pte_fault(mm_struct* mm, vm_area_struct* vma, u32 address, pte_t* ptep, u32 flags) {
  pte_t entry = *ptep;
  if (!pte_is_present(entry)) {
    if (pte_is_none(entry)) {
      if (vma->vm_ops && vma->vm_ops->fault) {
        u32 pgoff = (((address & PAGE_MASK) - vma->vm_start) >> 12) + vma->vm_pgoff;
        return __do_fault(mm, vma, address, ptep, pgoff, flags, entry);
      }
      return do_anonymous_page(mm, vma, address, ptep, flags);
    }
    if (is_swap_pte(entry)) return do_swap_page(mm, vma, address, ptep, flags, entry);
    // A file offset: only a nonlinear area holds them.
    if (!(vma->vm_flags & VM_NONLINEAR) || !vma->vm_ops || !vma->vm_ops->fault) {
      print_bad_pte(vma, address, entry, nullptr);
      return VM_FAULT_SIGBUS;
    }
    return __do_fault(mm, vma, address, ptep, pte_to_pgoff(entry), flags | FAULT_FLAG_NONLINEAR, entry);
  }
  spin_lock(&mm->page_table_lock);
  if (*ptep != entry) {
    spin_unlock(&mm->page_table_lock);
    return 0;
  }
  if (flags & FAULT_FLAG_WRITE) {
    if (!pte_write(entry)) return do_wp_page(mm, vma, address, ptep, entry);
    entry = pte_mkdirty(entry);
  }
  entry = pte_mkyoung(entry);
  if (ptep_set_access_flags(vma, address, ptep, entry, flags & FAULT_FLAG_WRITE)) {
    update_mmu_cache(vma, address, entry);
  } else if (flags & FAULT_FLAG_WRITE) {
    // A stale read-only TLB entry.
    flush_tlb_page(vma, address);
  }
  spin_unlock(&mm->page_table_lock);
  return 0;
}

}  // namespace

u32 handle_mm_fault(mm_struct* mm, vm_area_struct* vma, u32 address, u32 flags) {
  __set_current_state(TASK_RUNNING);
  count_vm_event(PGFAULT);
  u32* dir = pgd_offset(mm->pgd, address);
  if (pgd_none(*dir) && __pte_alloc(mm, vma, dir, address)) return VM_FAULT_OOM;
  return handle_pte_fault(mm, vma, address, pte_offset_map(dir, address), flags);
}

int fixup_user_fault(task_struct*, mm_struct* mm, u32 address, u32 fault_flags) {
  vm_area_struct* vma = find_extend_vma(mm, address);
  if (!vma || address < vma->vm_start) return -EFAULT;
  u32 ret = handle_mm_fault(mm, vma, address, fault_flags);
  if (ret & VM_FAULT_ERROR) {
    if (ret & VM_FAULT_OOM) return -ENOMEM;
    if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) return -168;  // EHWPOISON
    return -EFAULT;
  }
  return 0;
}

}  // namespace zelvo
