// TLB maintenance of the calling CPU: invalidating entries by index, by
// address and ASID or all at once, preloading a faulted-in page, wired
// entries, the boot-time set-up and the diagnostic dump.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>

#include "tlb_hazards.h"

namespace zelvo {

namespace {

constexpr u32 PAGE_PAIR_MASK = ~0x1fffu;
constexpr u32 PAIR_SIZE = 0x2000;

// The value of "ntlb=", 0 when not given.
int ntlb;

// Around tlbr in the dump.
inline void tlbr_hazard() {
#ifndef ZELVO_HOSTED
  __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop" ::: "memory");
#endif
}

u32 tlbsize() { return static_cast<u32>(cpu_data[smp_processor_id()].tlbsize); }

// Probes one page pair with an ASID and invalidates a matching entry.
void probe_and_invalidate(u32 entryhi) {
  write_c0<CP0_ENTRYHI>(entryhi);
  mtc0_tlbw_hazard();
  tlb_probe();
  tlbw_use_hazard();
  s32 idx = static_cast<s32>(read_c0<CP0_INDEX>());
  write_c0<CP0_ENTRYLO0>(0);
  write_c0<CP0_ENTRYLO1>(0);
  if (idx < 0) return;
  write_c0<CP0_ENTRYHI>(unique_entryhi(static_cast<u32>(idx)));
  mtc0_tlbw_hazard();
  tlb_write_indexed();
}

// Invalidates the pairs of [start, end) (8 KB aligned) of one ASID.
void invalidate_pairs(u32 start, u32 end, u32 asid) {
  for (u32 addr = start; addr < end; addr += PAIR_SIZE) probe_and_invalidate(addr | asid);
  tlbw_use_hazard();
}

}  // namespace

void local_flush_tlb_all() {
  u32 flags = arch_local_irq_save();
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  write_c0<CP0_ENTRYLO0>(0);
  write_c0<CP0_ENTRYLO1>(0);
  for (u32 entry = read_c0<CP0_WIRED>(); entry < tlbsize(); ++entry) {
    write_c0<CP0_ENTRYHI>(unique_entryhi(entry));
    write_c0<CP0_INDEX>(entry);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
  }
  tlbw_use_hazard();
  write_c0<CP0_ENTRYHI>(old_ctx);
  arch_local_irq_restore(flags);
}

void assign_new_asid(mm_struct* mm, int cpu) {
  u32 asid = asid_cache(cpu) + 1;
  if (!(asid & ASID_MASK)) {
    local_flush_tlb_all();
    if (!asid) asid = ASID_FIRST_VERSION;
  }
  asid_cache(cpu) = asid;
  mm->context[cpu] = asid;
}

void local_flush_tlb_mm(mm_struct* mm) {
  int cpu = smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  u32 flags = arch_local_irq_save();
  if (cpumask_test_cpu(cpu, &mm->cpu_vm_mask)) {
    assign_new_asid(mm, cpu);
    write_c0<CP0_ENTRYHI>(cpu_asid(cpu, mm));
  } else {
    mm->context[cpu] = 0;
  }
  arch_local_irq_restore(flags);
}

void local_flush_tlb_range(vm_area_struct* vma, u32 start, u32 end) {
  mm_struct* mm = vma->vm_mm;
  int cpu = smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  start &= PAGE_PAIR_MASK;
  end = (end + PAIR_SIZE - 1) & PAGE_PAIR_MASK;
  u32 pairs = (end - start) / PAIR_SIZE;
  if (pairs > tlbsize() / 2) {
    local_flush_tlb_mm(mm);
    return;
  }
  u32 flags = arch_local_irq_save();
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  invalidate_pairs(start, end, cpu_asid(cpu, mm));
  write_c0<CP0_ENTRYHI>(old_ctx);
  arch_local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(u32 start, u32 end) {
  u32 pages = (end - start + 0xfff) >> 12;
  if ((pages + 1) / 2 > tlbsize() / 2) {
    local_flush_tlb_all();
    return;
  }
  u32 flags = arch_local_irq_save();
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  invalidate_pairs(start & PAGE_PAIR_MASK, (end + PAIR_SIZE - 1) & PAGE_PAIR_MASK, 0);
  write_c0<CP0_ENTRYHI>(old_ctx);
  arch_local_irq_restore(flags);
}

void local_flush_tlb_page(vm_area_struct* vma, u32 page) {
  int cpu = smp_processor_id();
  if (!cpu_context(cpu, vma->vm_mm)) return;
  u32 flags = arch_local_irq_save();
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  probe_and_invalidate((page & PAGE_PAIR_MASK) | cpu_asid(cpu, vma->vm_mm));
  tlbw_use_hazard();
  write_c0<CP0_ENTRYHI>(old_ctx);
  arch_local_irq_restore(flags);
}

void local_flush_tlb_one(u32 page) {
  u32 flags = arch_local_irq_save();
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  probe_and_invalidate(page & PAGE_PAIR_MASK);
  tlbw_use_hazard();
  write_c0<CP0_ENTRYHI>(old_ctx);
  arch_local_irq_restore(flags);
}

// The area counts as the current task's active address space when its
// directory is the one this CPU's refill walks.
void __update_tlb(vm_area_struct* vma, u32 address, u32) {
  mm_struct* mm = vma->vm_mm;
  int cpu = smp_processor_id();
  if (!mm->pgd || pgd_current->pgd[cpu] != to_kaddr(mm->pgd)) return;
  u32 flags = arch_local_irq_save();
  address &= PAGE_PAIR_MASK;
  u32 asid = read_c0<CP0_ENTRYHI>() & ASID_MASK;
  write_c0<CP0_ENTRYHI>(address | asid);
  mtc0_tlbw_hazard();
  tlb_probe();
  tlbw_use_hazard();
  s32 idx = static_cast<s32>(read_c0<CP0_INDEX>());
  const pte_t* ptep = pte_offset(mm->pgd, address);
  pte_t even = ptep ? ptep[0] : 0, odd = ptep ? ptep[1] : 0;
  write_c0<CP0_ENTRYLO0>(pte_to_entrylo(even));
  write_c0<CP0_ENTRYLO1>(pte_to_entrylo(odd));
  mtc0_tlbw_hazard();
  if (idx < 0) tlb_write_random();
  else tlb_write_indexed();
  tlbw_use_hazard();
  arch_local_irq_restore(flags);
}

void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
  u32 flags = arch_local_irq_save();
  u32 wired = read_c0<CP0_WIRED>();
  write_c0<CP0_WIRED>(wired + 1);
  write_c0<CP0_INDEX>(wired);
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  u32 old_pagemask = read_c0<CP0_PAGEMASK>();
  write_c0<CP0_PAGEMASK>(pagemask);
  write_c0<CP0_ENTRYHI>(entryhi);
  write_c0<CP0_ENTRYLO0>(entrylo0);
  write_c0<CP0_ENTRYLO1>(entrylo1);
  mtc0_tlbw_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0<CP0_ENTRYHI>(old_ctx);
  write_c0<CP0_PAGEMASK>(old_pagemask);
  local_flush_tlb_all();
  arch_local_irq_restore(flags);
}

namespace {

int set_ntlb(char* str) {
  get_option(&str, &ntlb);
  return 1;
}

}  // namespace

__setup("ntlb=", set_ntlb);

void tlb_init() {
  constexpr u32 CP0_FRAMEMASK = 21;
  write_c0<CP0_PAGEMASK>(0);
  write_c0<CP0_WIRED>(0);
  u32 type = cpu_data[smp_processor_id()].cputype;
  if (type >= 28 && type <= 30) write_c0<CP0_FRAMEMASK>(0);
  if (cpu_has_rixi()) write_c0<CP0_PAGEMASK, 1>(0xC0000000u);  // PageGrain: both inhibits
  local_flush_tlb_all();
  if (ntlb) {
    if (ntlb > 1 && ntlb <= static_cast<int>(tlbsize())) {
      u32 wired = tlbsize() - static_cast<u32>(ntlb);
      write_c0<CP0_WIRED>(wired);
      write_c0<CP0_INDEX>(wired - 1);
      printk("Restricting TLB to %d entries\n", ntlb);
    } else {
      printk("Ignoring invalid argument ntlb=%d\n", ntlb);
    }
  }
  build_tlb_refill_handler();
}

namespace {

const char* page_size_name(u32 pagemask) {
  switch (pagemask) {
    case 0x0: return "4kb";
    case 0x6000: return "16kb";
    case 0x1e000: return "64kb";
    case 0x7e000: return "256kb";
    case 0x1fe000: return "1Mb";
    case 0x7fe000: return "4Mb";
    case 0x1ffe000: return "16Mb";
    case 0x7ffe000: return "64Mb";
    case 0x1fffe000: return "256Mb";
    case 0x7fffe000: return "1Gb";
    default: return "";
  }
}

void print_entrylo(const char* fmt, u32 lo) {
  u64 pa = (static_cast<u64>(lo >> 26) << 32) | ((lo << 6) & 0xfffff000u);
  printk(fmt, 8, pa, (lo >> 3) & 7, (lo >> 2) & 1, (lo >> 1) & 1, lo & 1);
}

}  // namespace

void dump_tlb_all() {
  u32 s_entryhi = read_c0<CP0_ENTRYHI>();
  u32 s_pagemask = read_c0<CP0_PAGEMASK>();
  u32 s_index = read_c0<CP0_INDEX>();
  u32 asid = s_entryhi & ASID_MASK;
  for (u32 i = 0; i < tlbsize(); ++i) {
    write_c0<CP0_INDEX>(i);
    tlbr_hazard();
    tlb_read();
    tlbr_hazard();
    u32 pagemask = read_c0<CP0_PAGEMASK>();
    u32 entryhi = read_c0<CP0_ENTRYHI>();
    u32 entrylo0 = read_c0<CP0_ENTRYLO0>();
    u32 entrylo1 = read_c0<CP0_ENTRYLO1>();
    if ((entryhi & 0xfffe0000u) == 0x80000000u || (entryhi & ASID_MASK) != asid) continue;
    printk("Index: %2d pgmask=%s ", i, page_size_name(pagemask));
    printk("va=%0*x asid=%02x\n", 8, entryhi & ~0x1fffu, entryhi & ASID_MASK);
    print_entrylo("\t[pa=%0*llx c=%d d=%d v=%d g=%d] ", entrylo0);
    print_entrylo("[pa=%0*llx c=%d d=%d v=%d g=%d]\n", entrylo1);
  }
  printk("\n");
  write_c0<CP0_ENTRYHI>(s_entryhi);
  write_c0<CP0_INDEX>(s_index);
  write_c0<CP0_PAGEMASK>(s_pagemask);
}

}  // namespace zelvo

namespace zelvo {

namespace {

void activate(mm_struct* prev, mm_struct* next, bool new_asid) {
  int cpu = smp_processor_id();
  u32 flags = arch_local_irq_save();
  if (new_asid || ((next->context[cpu] ^ asid_cache(cpu)) & ASID_VERSION_MASK)) assign_new_asid(next, cpu);
  write_c0<CP0_ENTRYHI>(cpu_asid(cpu, next));
  pgd_current->pgd[cpu] = to_kaddr(next->pgd);
  u32 bit = 1u << (cpu % 32);
  if (prev) __atomic_fetch_and(&prev->cpu_vm_mask.bits[cpu / 32], ~bit, __ATOMIC_SEQ_CST);
  __atomic_fetch_or(&next->cpu_vm_mask.bits[cpu / 32], bit, __ATOMIC_SEQ_CST);
  arch_local_irq_restore(flags);
}

}  // namespace

void switch_address_space(mm_struct* prev, mm_struct* next) { activate(prev, next, false); }
void activate_address_space(mm_struct* prev, mm_struct* next) { activate(prev, next, true); }

}  // namespace zelvo
