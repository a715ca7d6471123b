// TLB maintenance on the calling CPU (local_*), and the same on every CPU
// that may hold the translations. Each local operation runs with local
// interrupts off and keeps EntryHi (the current ASID) as it found it.
#pragma once

#include <zelvo/mm_types.h>
#include <zelvo/types.h>

namespace zelvo {

void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_range(vm_area_struct* vma, u32 start, u32 end);
void local_flush_tlb_kernel_range(u32 start, u32 end);
void local_flush_tlb_page(vm_area_struct* vma, u32 page);
void local_flush_tlb_one(u32 page);

void flush_tlb_all();
void flush_tlb_mm(mm_struct* mm);
void flush_tlb_range(vm_area_struct* vma, u32 start, u32 end);
void flush_tlb_kernel_range(u32 start, u32 end);
void flush_tlb_page(vm_area_struct* vma, u32 page);
void flush_tlb_one(u32 vaddr);

// Preloads the translation of a page whose entry was just installed.
void __update_tlb(vm_area_struct* vma, u32 address, u32 pte);

// Writes an entry at index Wired and raises Wired by one.
void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask);

// Boot-CPU TLB set-up: clears the TLB, applies "ntlb=" and generates the
// TLB exception handlers.
void tlb_init();

// Prints the valid entries of the current ASID.
void dump_tlb_all();

// The invalid-entry rule: a distinct unmapped address per index, so that no
// two invalidated entries ever match the same address.
inline u32 unique_entryhi(u32 index) { return 0x80000000u + (index << 13); }

}  // namespace zelvo
