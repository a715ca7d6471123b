// Temporary coherent mappings and the copy-on-write copy through them.
//
// Each mapping is one wired TLB entry whose two halves both map the page,
// made at the slot of the user address's colour; mappings of one CPU nest
// strictly, so the wired index grows and shrinks last in, first out.
// Interrupt handlers take their own eight slots. A TLB entry maps an even
// and an odd page together, so the two CPUs never hold slots of the same
// pair at once: a CPU that finds its pair taken by the other one waits for
// it, so that no address is ever mapped twice (the board mirrors these
// entries into the one address space both CPUs' native code shares).
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/kmap_coherent.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <zelvo/bug.h>
#include <zelvo/hardirq.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/preempt.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

#include "tlb_hazards.h"

#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

namespace {

#ifdef ZELVO_HOSTED
// The board mirrors TLB entries of this window for native code.
static_assert(KMAP_COHERENT_BASE >= ZS_TLB_ALIAS_BASE &&
              KMAP_COHERENT_BASE + KMAP_COHERENT_SLOTS * 4096 <= ZS_TLB_ALIAS_BASE + ZS_TLB_ALIAS_SIZE);
#endif

// The CPU (plus one) holding each pair of slots, 0 when free.
u32 pair_owner[KMAP_COHERENT_SLOTS / 2];
// Per CPU, the slots it holds, innermost last.
u8 held[NR_CPUS][KMAP_COHERENT_SLOTS];
u32 depth[NR_CPUS];

void take_slot(u32 slot) {
  u32 me = static_cast<u32>(smp_processor_id()) + 1;
  for (;;) {
    u32 owner = 0;
    if (__atomic_compare_exchange_n(&pair_owner[slot / 2], &owner, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    // This CPU already maps the pair: a nested mapping in the same pair,
    // which no caller makes.
    BUG_ON(owner == me);
    checkpoint();
  }
}

// The kernel read-write protection of a page mapped here, cacheable as the
// cache set-up chose.
u32 kernel_prot() { return (cpu_has_rixi() ? 0x1cfu : 0xffu) | _page_cachable_default; }

// Writes the pair at index with both halves lo, preserving EntryHi.
void write_wired(u32 index, u32 entryhi, u32 lo) {
  u32 old_ctx = read_c0<CP0_ENTRYHI>();
  write_c0<CP0_ENTRYHI>(entryhi);
  write_c0<CP0_ENTRYLO0>(lo);
  write_c0<CP0_ENTRYLO1>(lo);
  write_c0<CP0_INDEX>(index);
  mtc0_tlbw_hazard();
  tlb_write_indexed();
  tlbw_use_hazard();
  write_c0<CP0_ENTRYHI>(old_ctx);
}

}  // namespace

bool page_user_coherent(const page* pg) {
  return pg->_mapcount >= 0 && !(__atomic_load_n(&pg->flags, __ATOMIC_RELAXED) & (1u << PG_dcache_dirty));
}

void* kmap_coherent(page* pg, u32 uaddr) {
  BUG_ON(pg->flags & (1u << PG_dcache_dirty));
  preempt_count_add(1);
  bool irq = in_interrupt();
  u32 vaddr = kmap_coherent_slot(uaddr, irq);
  u32 slot = (vaddr - KMAP_COHERENT_BASE) >> PAGE_SHIFT;
  u32 lo = pte_to_entrylo(pfn_pte_prot(page_to_pfn(pg), kernel_prot()));
  take_slot(slot);
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  held[cpu][depth[cpu]++] = static_cast<u8>(slot);
  u32 index = read_c0<CP0_WIRED>();
  write_c0<CP0_WIRED>(index + 1);
  write_wired(index, vaddr & ~0x1fffu, lo);
  arch_local_irq_restore(flags);
  return from_kaddr(vaddr);
}

void kunmap_coherent() {
  u32 flags = arch_local_irq_save();
  int cpu = smp_processor_id();
  u32 index = read_c0<CP0_WIRED>() - 1;
  write_c0<CP0_WIRED>(index);
  write_wired(index, unique_entryhi(index), 0);
  BUG_ON(!depth[cpu]);
  u32 slot = held[cpu][--depth[cpu]];
  __atomic_store_n(&pair_owner[slot / 2], 0u, __ATOMIC_RELEASE);
  arch_local_irq_restore(flags);
  preempt_count_sub(1);
}

void copy_user_highpage(page* to, page* from, u32 vaddr, vm_area_struct*) {
  preempt_count_add(1);
  void* dst = page_address(to);
  if (page_user_coherent(from)) {
    void* src = kmap_coherent(from, vaddr);
    copy_page(dst, src);
    kunmap_coherent();
  } else {
    copy_page(dst, page_address(from));
  }
  if (flush_data_cache_page) flush_data_cache_page(to_kaddr(dst));
  preempt_count_sub(1);
  smp_mb();  // the other CPU sees the copy before the page is mapped
}

}  // namespace zelvo
