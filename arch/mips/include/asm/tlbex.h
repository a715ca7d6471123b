// The TLB exception handlers generated at start-up: the refill handler at
// the exception base and the load, store and modify fast paths, which fall
// back to the slow paths tlb_do_page_fault_0 (load) and _1 (store, modify).
#pragma once

#include <zelvo/config.h>
#include <zelvo/kseg0.h>
#include <zelvo/types.h>
#include <asm/except_vector.h>
#include <asm/linkage.h>

namespace zelvo {

struct pt_regs;

inline constexpr u32 TLB_FASTPATH_WORDS = 128;

struct tlb_fastpath {
  u32 words[TLB_FASTPATH_WORDS];
};
extern KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbl, 64) ASM_NAME(handle_tlbl);
extern KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbs, 64) ASM_NAME(handle_tlbs);
extern KSEG0_OBJECT_ALIGNED(tlb_fastpath, handle_tlbm, 64) ASM_NAME(handle_tlbm);

// Where a fast path keeps registers 1 and 2 while it runs, one 32-byte
// record per CPU.
struct handler_reg_save_array {
  u32 words[NR_CPUS][8];
};
extern KSEG0_OBJECT_ALIGNED(handler_reg_save_array, handler_reg_save, 32) ASM_NAME(handler_reg_save);

// Generates this CPU's refill handler and writes it to the refill vector;
// the first call also generates the three fast paths.
void build_tlb_refill_handler();
// Makes the three fast paths executable (instruction-cache flush).
void flush_tlb_handlers();

// The kernel addresses of the slow paths, the targets of the fast paths'
// jumps.
u32 tlb_do_page_fault_address(int write);
// Readies the slow paths (in the hosted build they are native entries).
void tlb_slow_paths_init();

// The page-fault handler the slow paths call with the saved frame.
void do_page_fault(pt_regs* regs, u32 write, u32 address) ASM_NAME(do_page_fault);

}  // namespace zelvo
