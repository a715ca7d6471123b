// Tearing down the mappings of a range: entries are cleared under the
// page-table lock, the pages lose their reverse mapping and wait in the
// gather for the TLB flush.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/kallsyms.h>
#include <zelvo/rmap.h>
#include <zelvo/swapfile.h>
#include <zelvo/sched.h>

#include "internal.h"
#include "mmap_internal.h"

namespace zelvo {

struct zap_details {
  vm_area_struct* nonlinear_vma;
  void* check_mapping;
  u32 first_index;
  u32 last_index;
};

page* vm_normal_page(vm_area_struct* vma, u32 addr, u32 pte) {
  u32 pfn = pte_frame(pte);
  if (vma->vm_flags & VM_MIXEDMAP) return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
  if (vma->vm_flags & VM_PFNMAP) {
    u32 off = (addr - vma->vm_start) >> 12;
    if (pfn == vma->vm_pgoff + off) return nullptr;
    if ((vma->vm_flags & (VM_MAYWRITE | VM_SHARED)) != VM_MAYWRITE) return nullptr;
  }
  if (is_zero_pfn(pfn)) return nullptr;
  if (!pfn_valid(pfn)) {
    print_bad_pte(vma, addr, pte, nullptr);
    return nullptr;
  }
  return pfn_to_page(pfn);
}

namespace {

bad_report_burst bad_pte_burst;

// The symbol of a function the area refers to, for the report.
void print_area_function(const char* what, const void* fn) {
  char sym[KSYM_SYMBOL_LEN];
  sprint_symbol(sym, reinterpret_cast<unsigned long>(fn));
  printk(KERN_ALERT "%s: %s\n", what, sym);
}

}  // namespace

void print_bad_pte(vm_area_struct* vma, u32 addr, u32 pte, page* pg) {
  if (!bad_report_may_show(&bad_pte_burst, "page map")) return;
  u32* pgd = vma->vm_mm->pgd;
  printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", get_current()->comm,
         static_cast<unsigned long long>(pte), static_cast<unsigned long long>(pgd[pgd_index(addr)]));
  if (pg) dump_page(pg);
  address_space* mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
  printk(KERN_ALERT "addr:%p vm_flags:%08x anon_vma:%p mapping:%p index:%x\n",
         reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), vma->vm_flags, static_cast<void*>(vma->anon_vma),
         static_cast<void*>(mapping), linear_page_index(vma, addr));
  if (vma->vm_ops) print_area_function("vma->vm_ops->fault", reinterpret_cast<const void*>(vma->vm_ops->fault));
  if (vma->vm_file && vma->vm_file->f_op)
    print_area_function("vma->vm_file->f_op->mmap", reinterpret_cast<const void*>(vma->vm_file->f_op->mmap));
  dump_stack();
  add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

namespace {

// Clears the entries of one page table in [addr, end); returns where it
// stopped (end, or earlier when the gather filled up).
u32 zap_pte_range(mmu_gather* tlb, vm_area_struct* vma, u32* dir_entry, u32 addr, u32 end, zap_details* details) {
  mm_struct* mm = tlb->mm;
  long rss_anon = 0, rss_file = 0, rss_swap = 0;
  bool full = false;
  spin_lock(&mm->page_table_lock);
  pte_t* pte = pte_offset_map(dir_entry, addr);
  do {
    pte_t ptent = *pte;
    if (pte_is_none(ptent)) continue;
    if (!pte_is_present(ptent)) {
      // A file's own unmapping leaves swap entries (private copies) and
      // file offsets alone.
      if (details) continue;
      if (is_swap_pte(ptent)) {
        rss_swap--;
        if (!free_swap_and_cache(pte_to_swp_entry(ptent))) print_bad_pte(vma, addr, ptent, nullptr);
      } else if (!(vma->vm_flags & VM_NONLINEAR)) {
        print_bad_pte(vma, addr, ptent, nullptr);
      }
      pte_clear(pte);
      continue;
    }
    page* pg = vm_normal_page(vma, addr, ptent);
    // Unmapping a file's pages: private copies stay unless asked for; in a
    // nonlinear area only the pages of the index range go.
    if (details && pg) {
      if (details->check_mapping && details->check_mapping != pg->mapping) continue;
      if (details->nonlinear_vma && (pg->index < details->first_index || pg->index > details->last_index)) continue;
    }
    pte_clear(pte);
    tlb->need_flush = true;
    if (!pg) continue;
    // A nonlinear area keeps where the page was placed.
    if (details && details->nonlinear_vma && pg->index != linear_page_index(vma, addr))
      set_pte(pte, pgoff_to_pte(pg->index));
    if (PageAnon(pg)) {
      rss_anon--;
    } else {
      if (pte_dirty(ptent)) set_page_dirty(pg);
      if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ)) set_page_flag(pg, PG_referenced);
      rss_file--;
    }
    page_remove_rmap(pg);
    if (pg->_mapcount < -1) print_bad_pte(vma, addr, ptent, pg);
    if (!__tlb_remove_page(tlb, pg)) {
      addr += PAGE_SIZE;
      full = true;
      break;
    }
  } while (pte++, addr += PAGE_SIZE, addr != end);
  add_mm_counter(mm, MM_ANONPAGES, rss_anon);
  add_mm_counter(mm, MM_FILEPAGES, rss_file);
  add_mm_counter(mm, MM_SWAPENTS, rss_swap);
  spin_unlock(&mm->page_table_lock);
  if (full) tlb_flush_mmu(tlb);
  return addr;
}

void unmap_single_vma(mmu_gather* tlb, vm_area_struct* vma, u32 start_addr, u32 end_addr,
                      zap_details* details = nullptr) {
  u32 start = start_addr > vma->vm_start ? start_addr : vma->vm_start;
  u32 end = end_addr < vma->vm_end ? end_addr : vma->vm_end;
  if (start >= end) return;
  if (details && !details->check_mapping && !details->nonlinear_vma) details = nullptr;
  if (!tlb->fullmm) flush_cache_range(vma, vma->vm_start, vma->vm_end);
  u32* dir = pgd_offset(vma->vm_mm->pgd, start);
  u32 addr = start;
  do {
    u32 next = pgd_addr_end(addr, end);
    if (pgd_none(*dir)) {
      addr = next;
    } else if (pgd_bad(*dir)) {
      pmd_clear_bad(dir);
      addr = next;
    } else {
      while ((addr = zap_pte_range(tlb, vma, dir, addr, next, details)) != next) {
      }
    }
    cond_resched();
  } while (dir++, addr != end);
}

}  // namespace

void unmap_vmas(mmu_gather* tlb, vm_area_struct* vma, u32 start, u32 end) {
  for (; vma && vma->vm_start < end; vma = vma->vm_next) unmap_single_vma(tlb, vma, start, end);
}

namespace {

// Unmaps [start, start + size) from vma alone, or from it and the areas
// after it, with a gather of its own.
void zap_range(vm_area_struct* vma, u32 start, u32 size, zap_details* details, bool walk_on) {
  mm_struct* mm = vma->vm_mm;
  u32 end = start + size;
  mmu_gather tlb;
  tlb_gather_mmu(&tlb, mm, false);
  update_hiwater_rss(mm);
  for (; vma && vma->vm_start < end; vma = walk_on ? vma->vm_next : nullptr)
    unmap_single_vma(&tlb, vma, start, end, details);
  tlb_finish_mmu(&tlb, start, end);
}

}  // namespace

void zap_page_range(vm_area_struct* vma, u32 start, u32 size, zap_details* details) {
  zap_range(vma, start, size, details, true);
}

void zap_page_range_single(vm_area_struct* vma, u32 start, u32 size, zap_details* details) {
  zap_range(vma, start, size, details, false);
}

int zap_vma_ptes(vm_area_struct* vma, u32 addr, u32 size) {
  if (addr < vma->vm_start || addr + size > vma->vm_end || addr + size < addr || !(vma->vm_flags & VM_PFNMAP))
    return -1;
  zap_page_range_single(vma, addr, size, nullptr);
  return 0;
}

void unmap_mapping_range(address_space* mapping, s64 holebegin, s64 holelen, bool even_cows) {
  u32 hba = static_cast<u32>(holebegin >> PAGE_SHIFT);
  u32 hlen = static_cast<u32>((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // A length reaching past the largest index means "to the end".
  if (holelen == 0 || static_cast<u64>(hba) + hlen - 1 > 0xFFFFFFFFull) hlen = 0 - hba;
  zap_details details = {nullptr, even_cows ? nullptr : mapping, hba, hba + hlen - 1};
  mutex_lock(&mapping->i_mmap_mutex);
  for (vm_area_struct* vma = vma_interval_tree_iter_first(&mapping->i_mmap, details.first_index,
                                                          details.last_index);
       vma; vma = vma_interval_tree_iter_next(vma, details.first_index, details.last_index)) {
    u32 vba = vma->vm_pgoff;
    u32 vea = vba + vma_pages(vma) - 1;
    u32 zba = details.first_index > vba ? details.first_index : vba;
    u32 zea = details.last_index < vea ? details.last_index : vea;
    zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT, &details);
  }
  // A nonlinear area may place a page of the range anywhere: all of it is
  // walked, and only the pages of the range go.
  list_head* head = &mapping->i_mmap_nonlinear;
  for (list_head* pos = head->next; pos != head; pos = pos->next) {
    vm_area_struct* vma = list_entry(pos, vm_area_struct, shared.nonlinear);
    details.nonlinear_vma = vma;
    zap_page_range_single(vma, vma->vm_start, vma->vm_end - vma->vm_start, &details);
  }
  mutex_unlock(&mapping->i_mmap_mutex);
}

}  // namespace zelvo
