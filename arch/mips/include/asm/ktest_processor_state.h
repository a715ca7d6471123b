// For kernel tests that run code through exception vectors, handlers and
// TLB state of their own: the calling CPU's processor state, saved when the
// fixture starts and put back when it ends, and the pieces such fixtures
// share.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/except_vector.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/tlbex.h>
#include <asm/uasm.h>
#include <zelvo/string.h>

namespace zelvo::ktest {

struct saved_processor_state {
  cpuinfo_mips saved_cpu = cpu_data[0];
  u32 saved_status = read_c0_status();
  u32 saved_entryhi = read_c0<CP0_ENTRYHI>();
  u32 saved_context = read_c0_context();
  u32 saved_ebase = ebase;
  u32 saved_pgd = pgd_current->pgd[0];
  u32 saved_handlers[32];
  u8 saved_vectors[0x400];

  saved_processor_state() {
    memcpy(saved_handlers, exception_handlers->handler, sizeof saved_handlers);
    memcpy(saved_vectors, from_kaddr(ebase), sizeof saved_vectors);
  }
  ~saved_processor_state() {
    memcpy(from_kaddr(ebase), saved_vectors, sizeof saved_vectors);
    memcpy(exception_handlers->handler, saved_handlers, sizeof saved_handlers);
    pgd_current->pgd[0] = saved_pgd;
    ebase = saved_ebase;
    write_c0<CP0_ENTRYHI>(saved_entryhi);
    write_c0_context(saved_context);
    write_c0_status(saved_status);
    cpu_data[0] = saved_cpu;
  }
};

// The exception set-up of start-up on the calling CPU: the probed processor,
// its caches, a fresh ASID cycle, the trap handlers and the TLB slow paths,
// so that the fixture's threads take their faults as at run time.
inline void exceptions_up() {
  cpu_probe();
  cpu_cache_init();
  cpu_data[0].asid_cache = ASID_FIRST_VERSION;
  write_c0_context(0);
  trap_init();
  tlb_slow_paths_init();
}

// The cache operations of the board, for code that maps memory for DMA
// (write-back and invalidation around a transfer): set up once.
inline void dma_caches_up() {
  if (_dma_cache_wback_inv) return;
  cpu_probe();
  cpu_cache_init();
}

// The PTE frame bits of a page of low memory.
inline u32 pfn_of(const void* p) { return ((to_kaddr(p) - 0x80000000u) >> 12) << _PFN_SHIFT; }

// The general exception vector: jump through exception_handlers by the
// exception code.
inline void install_general_vector() {
  u32* p = from_kaddr<u32>(ebase + 0x180);
  u32 table = exception_handlers.kaddr();
  uasm_i_mfc0(&p, UASM_K1, 13);
  uasm_i_andi(&p, UASM_K1, UASM_K1, 0x7c);
  uasm_i_lui(&p, UASM_K0, uasm_rel_hi(static_cast<s32>(table)));
  uasm_i_addu(&p, UASM_K0, UASM_K0, UASM_K1);
  uasm_i_lw(&p, UASM_K0, uasm_rel_lo(static_cast<s32>(table)), UASM_K0);
  uasm_i_jr(&p, UASM_K0);
  uasm_i_nop(&p);
}

}  // namespace zelvo::ktest
