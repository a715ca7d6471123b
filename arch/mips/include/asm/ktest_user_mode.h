// Test support: a small user address space and a way to run user code in
// it on CPU 0 with the kernel's real exception set-up (trap_init), its
// generated TLB handlers and first-level entries. The code runs from CODE
// until it executes the stop instruction (TEQ zero, zero: the trap entry is
// replaced by a native stop for the run); a forced signal (which nothing
// delivers yet) also ends the run, at the faulting instruction.
#pragma once

#include <asm/ktest_processor_state.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/setup.h>
#include <asm/except_vector.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/seam.h>
#include <zelvo/signal_force.h>
#include <zelvo/string.h>

namespace zelvo::ktest_user {

inline constexpr u32 CODE = 0x00010000, DATA = 0x00020000, READ_ONLY = 0x00021000, ABSENT = 0x00023000,
                     STACK = 0x00030000;
inline constexpr u32 DATA2 = 0x00022000;
inline constexpr u32 USER_STACK_TOP = STACK + 0xf00;
inline constexpr u32 STOP = 0x00000034;  // teq zero, zero
// A STOP that every run has, where a forced signal sends the program.
inline constexpr u32 STOP_PAD = CODE + 0xff0;
inline constexpr u32 TRAP_CODE = 13;

struct observed {
  u32 resume;     // where the interpreted call returns to its caller
  bool stopped;   // the code reached STOP (or a forced signal ended it)
  zs_regs regs;   // the user registers at the end
  u32 epc;        // the end's EPC
  u32 signals;    // forced signals seen during the run
};
inline observed seen;

inline void enter_user(zs_regs* r) {
  seen.resume = r->gpr[31];
  u32 entry = r->gpr[4];
  for (u32& g : r->gpr) g = 0;
  r->gpr[29] = USER_STACK_TOP;
  write_c0<CP0_EPC>(entry);
  write_c0_status(0x10 | ST0_EXL);  // user mode once EXL clears; CU0 and IE off
  zs_eret_to(r);
}

inline void stop(zs_regs* r) {
  seen.stopped = true;
  seen.regs = *r;
  seen.epc = read_c0<CP0_EPC>();
  r->pc = seen.resume;
}

// A forced signal ends the run: its user frame returns to STOP.
inline void end_on_signal(const forced_signal&) {
  ++seen.signals;
  auto* frame = from_kaddr<pt_regs>(kernelsp->sp[0] - PT_REGS_SIZE);
  frame->cp0_epc = STOP_PAD;
}

struct user_mode_fixture : ktest::saved_processor_state {
  static constexpr u32 USER_PROT = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | (3u << _CACHE_SHIFT);
  static constexpr u32 RO_PROT = _PAGE_PRESENT | _PAGE_READ | (3u << _CACHE_SHIFT);

  u32 saved_kernelsp;
  u32 saved_limit;
  u32* pgd;
  u32* ptes;
  u8* frames[5];
  u32* entries;  // KSEG0 words for the test's native entries
  mm_struct mm{};

  user_mode_fixture() {
    saved_kernelsp = kernelsp->sp[0];
    saved_limit = current_thread_info()->addr_limit;
    cpu_probe();
    cpu_cache_init();
    cpu_data[0].asid_cache = 0;
    trap_init();
    tlb_slow_paths_init();
    // The user frame of this (the test's) task sits below its stack's top.
    kernelsp->sp[0] = init_thread_union.kaddr() + THREAD_SIZE - 32;
    current_thread_info()->addr_limit = 0x80000000u;

    pgd = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    ptes = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    entries = reinterpret_cast<u32*>(get_zeroed_page(GFP_KERNEL));
    for (u8*& f : frames) f = reinterpret_cast<u8*>(get_zeroed_page(GFP_KERNEL));
    pgd_init(pgd);
    pgd[pgd_index(CODE)] = to_kaddr(ptes);
    ptes[pte_index(CODE)] = ktest::pfn_of(frames[0]) | USER_PROT;
    ptes[pte_index(DATA)] = ktest::pfn_of(frames[1]) | USER_PROT;
    ptes[pte_index(READ_ONLY)] = ktest::pfn_of(frames[2]) | RO_PROT;
    ptes[pte_index(STACK)] = ktest::pfn_of(frames[3]) | USER_PROT;
    ptes[pte_index(DATA2)] = ktest::pfn_of(frames[4]) | USER_PROT;
    mm.pgd = pgd;
    init_new_context(&mm);
    zs_native_entry(to_kaddr(entries), enter_user);
    zs_native_entry(to_kaddr(entries + 1), stop);
    set_except_vector(TRAP_CODE, to_kaddr(entries + 1));
    switch_address_space(nullptr, &mm);
    forced_signal_observer = end_on_signal;
  }

  ~user_mode_fixture() {
    forced_signal_observer = nullptr;
    tlb_slow_paths_init();
    local_flush_tlb_all();
    kernelsp->sp[0] = saved_kernelsp;
    current_thread_info()->addr_limit = saved_limit;
    for (u8* f : frames) free_page(reinterpret_cast<unsigned long>(f));
    free_page(reinterpret_cast<unsigned long>(entries));
    free_page(reinterpret_cast<unsigned long>(ptes));
    free_page(reinterpret_cast<unsigned long>(pgd));
  }

  // Runs code placed at CODE in user mode until it stops.
  void run(const u32* words, u32 n) {
    memset(frames[0], 0, 4096);
    memcpy(frames[0], words, n * 4);
    memcpy(frames[0] + (STOP_PAD - CODE), &STOP, 4);
    seen = observed{};
    zs_jalr(to_kaddr(entries), CODE, 0, 0, 0);
    write_c0_status(saved_status);
  }

  u32& data_word(u32 offset) { return *reinterpret_cast<u32*>(frames[1] + offset); }
  u32& stack_word(u32 offset) { return *reinterpret_cast<u32*>(frames[3] + offset); }
  void unmap(u32 addr) {
    ptes[pte_index(addr)] = 0;
    local_flush_tlb_all();
  }
};

}  // namespace zelvo::ktest_user
