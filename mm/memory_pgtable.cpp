// Page tables of address spaces: allocation on the way to a fault or a
// copy, and freeing under areas that go away. A table is freed only when
// its whole 4 MB span lies between the neighbouring areas' limits.
#include <asm/pgalloc.h>
#include <zelvo/printk.h>
#include <zelvo/rmap.h>
#include <zelvo/vmstat.h>

#include "mmap_internal.h"

namespace zelvo {

int __pte_alloc(mm_struct* mm, vm_area_struct*, u32* dir_entry, u32 address) {
  page* table = pte_alloc_one(mm, address);
  if (!table) return -ENOMEM;
  spin_lock(&mm->page_table_lock);
  if (pgd_none(*dir_entry)) {
    mm->nr_ptes++;
    inc_zone_page_state(table, NR_PAGETABLE);
    pmd_populate(mm, dir_entry, table);
    table = nullptr;
  }
  spin_unlock(&mm->page_table_lock);
  if (table) pte_free(mm, table);
  return 0;
}

int __pte_alloc_kernel(u32* dir_entry, u32) {
  auto table = get_zeroed_page(GFP_KERNEL);
  if (!table) return -ENOMEM;
  spin_lock(&init_mm.page_table_lock);
  // The kernel's directory starts out zeroed; it may also name the
  // shared empty table.
  if (!*dir_entry || pgd_none(*dir_entry)) {
    *dir_entry = to_kaddr(reinterpret_cast<void*>(table));
    table = 0;
  }
  spin_unlock(&init_mm.page_table_lock);
  if (table) free_page(table);
  return 0;
}

namespace {

void log_bad_entry(u32 line, u32 entry) { printk("%s:%u: bad pgd %08x.\n", "mm/memory", line, entry); }

}  // namespace

void pmd_clear_bad(u32* dir_entry) {
  log_bad_entry(__LINE__, *dir_entry);
  *dir_entry = invalid_pte_table.kaddr();
}

void pgd_clear_bad(u32* dir_entry) { log_bad_entry(__LINE__, *dir_entry); }

void pud_clear_bad(u32* dir_entry) { log_bad_entry(__LINE__, *dir_entry); }

void free_pgd_range(mmu_gather* tlb, u32 addr, u32 end, u32 floor, u32 ceiling) {
  addr &= ~(PGDIR_SIZE - 1);
  if (addr < floor) {
    addr += PGDIR_SIZE;
    if (!addr) return;
  }
  if (ceiling) {
    ceiling &= ~(PGDIR_SIZE - 1);
    if (!ceiling) return;
  }
  if (end - 1 > ceiling - 1) end -= PGDIR_SIZE;
  if (addr > end - 1) return;
  mm_struct* mm = tlb->mm;
  u32* pgd = pgd_offset(mm->pgd, addr);
  do {
    if (pgd_none(*pgd)) continue;
    if (pgd_bad(*pgd)) {
      pmd_clear_bad(pgd);
      continue;
    }
    page* table = virt_to_page(from_kaddr(*pgd));
    *pgd = invalid_pte_table.kaddr();
    tlb->need_flush = true;
    dec_zone_page_state(table, NR_PAGETABLE);
    // Page tables wait for the flush like pages; a full gather flushes.
    if (!__tlb_remove_page(tlb, table)) tlb_flush_mmu(tlb);
    mm->nr_ptes--;
  } while (pgd++, addr = pgd_addr_end(addr, end), addr != end);
}

void free_pgtables(mmu_gather* tlb, vm_area_struct* vma, u32 floor, u32 ceiling) {
  while (vma) {
    vm_area_struct* next = vma->vm_next;
    u32 addr = vma->vm_start;
    unlink_anon_vmas(vma);
    unlink_file_vma(vma);
    // Neighbours within 4 MB are freed in one pass.
    while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
      vma = next;
      next = vma->vm_next;
      unlink_anon_vmas(vma);
      unlink_file_vma(vma);
    }
    free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
    vma = next;
  }
}

}  // namespace zelvo
