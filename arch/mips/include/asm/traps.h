// Exception set-up, the first-level handlers' C side and the fatal-error
// report.
#pragma once

#include <zelvo/notifier.h>
#include <asm/cpu.h>
#include <asm/linkage.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

namespace zelvo {

struct pt_regs;
struct task_struct;

// ---- Set-up -----------------------------------------------------------------

void trap_init();
void per_cpu_trap_init(bool is_boot_cpu);

// Copies size bytes of vector code to ebase + offset (or to its uncached
// alias) and makes them executable.
void set_handler(u32 offset, const void* code, u32 size);
void set_uncached_handler(u32 offset, const void* code, u32 size);
// Vectored interrupts do not exist on this platform: a kernel bug.
void set_vi_handler(int n, u32 handler);

// The first-level entries that trap set-up places in exception_handlers.
enum class first_level : u8 {
  handle_int,
  rollback_handle_int,
  handle_adel,
  handle_ades,
  handle_ibe,
  handle_dbe,
  handle_sys,
  handle_bp,
  handle_ri,
  handle_ri_rdhwr,
  handle_cpu,
  handle_ov,
  handle_tr,
  handle_fpe,
  handle_mdmx,
  handle_watch,
  handle_mcheck,
  handle_mt,
  handle_dsp,
  handle_reserved,
  count,
};
// The kernel address of an entry: assembly in the target image, a native
// entry word in the hosted build (registered by the first call).
u32 first_level_address(first_level entry);

#ifdef ZELVO_HOSTED
// The hosted build's return from an exception taken in user mode, for the
// entries outside the first-level table (the TLB slow paths): pending work
// such as signal delivery first, then back to the program. Never returns.
void return_from_user_exception(pt_regs* frame, zs_regs* r);
#endif

// Board hooks (null when unused) and the bus-error hook of do_be.
extern void (*board_ebase_setup)();
extern void (*board_ejtag_handler_setup)();
extern void (*board_nmi_handler_setup)();
extern void (*board_cache_error_setup)();
extern void (*board_be_init)();
extern int (*board_be_handler)(pt_regs* regs, int is_fixup);

// The board's exception base and per-CPU TLB set-up.
u32 srvt_setup_ebase();
// Copies the reset and NMI entry and the boot-time vector stub into low
// memory (nothing to copy in the hosted build, whose reset entry is native).
void srvt_nmi_handler_setup();
void srvt_tlb_init();

extern u32 ejtag_debug_buffer;
extern int cp0_compare_irq, cp0_compare_irq_shift;

// ---- C handlers of the first-level entries -------------------------------------

void do_ade(pt_regs* regs) ASM_NAME(do_ade);
void do_be(pt_regs* regs) ASM_NAME(do_be);
void do_ov(pt_regs* regs) ASM_NAME(do_ov);
void do_fpe(pt_regs* regs, u32 fcr31) ASM_NAME(do_fpe);
void do_bp(pt_regs* regs) ASM_NAME(do_bp);
void do_tr(pt_regs* regs) ASM_NAME(do_tr);
void do_ri(pt_regs* regs) ASM_NAME(do_ri);
void do_cpu(pt_regs* regs) ASM_NAME(do_cpu);
void do_mdmx(pt_regs* regs) ASM_NAME(do_mdmx);
void do_watch(pt_regs* regs) ASM_NAME(do_watch);
void do_mcheck(pt_regs* regs) ASM_NAME(do_mcheck);
void do_mt(pt_regs* regs) ASM_NAME(do_mt);
void do_dsp(pt_regs* regs) ASM_NAME(do_dsp);
void do_reserved(pt_regs* regs) ASM_NAME(do_reserved);
// Entry-side wrappers: "Got mcheck/reserved at" before the handler, and the
// FP exception without an FPU control register.
void do_mcheck_report(pt_regs* regs) ASM_NAME(do_mcheck_report);
void do_reserved_report(pt_regs* regs) ASM_NAME(do_reserved_report);
void do_fpe_entry(pt_regs* regs) ASM_NAME(do_fpe_entry);
void do_trap_or_bp(pt_regs* regs, u32 code, const char* name);
int process_fpemu_return(int sig, u32 fault_addr);

void ejtag_exception_handler(pt_regs* regs) ASM_NAME(ejtag_exception_handler);
[[noreturn]] void nmi_exception_handler(pt_regs* regs) ASM_NAME(nmi_exception_handler);
[[noreturn]] void cache_parity_error();

int register_cu2_notifier(notifier_block* nb);
// The last notifier of the coprocessor-2 chain: SIGILL, or die in kernel
// mode for anything but "unusable".
int default_cu2_call(notifier_block* nb, u32 action, void* data);
int cu2_notifier_call_chain(u32 action, void* data);
int register_nmi_notifier(notifier_block* nb);

// Break codes.
inline constexpr u32 BRK_OVERFLOW = 6;
inline constexpr u32 BRK_DIVZERO = 7;
inline constexpr u32 BRK_BUG = 12;
inline constexpr u32 BRK_MEMU = 514;
inline constexpr u32 BRK_KPROBE_BP = 515;
inline constexpr u32 BRK_KPROBE_SSTEPBP = 516;

// ---- Fatal-error report -------------------------------------------------------

[[noreturn]] void die(const char* msg, pt_regs* regs);
void show_regs(pt_regs* regs);
void __show_regs(const pt_regs* regs);
void show_registers(pt_regs* regs);
void show_stack(task_struct* task, u32* sp);
void dump_stack();
void show_code(u32 pc);
extern u32 die_counter;

// ---- Emulation ------------------------------------------------------------------

int __compute_return_epc(pt_regs* regs);
int __compute_return_epc_for_insn(pt_regs* regs, u32 insn);
// Advances EPC past the faulting instruction (through the branch when it
// sits in a delay slot); negative when the branch could not be followed.
inline int compute_return_epc(pt_regs* regs);
int simulate_llsc(pt_regs* regs, u32 insn);
int simulate_rdhwr(pt_regs* regs, u32 insn);
int srvt_simulate_opcode(pt_regs* regs, u32 insn);
int srvt_unaligned_fp(u32 addr, const u32* insn, pt_regs* regs);
extern u32 ll_bit;
extern task_struct* ll_task;

}  // namespace zelvo

#include <asm/ptrace.h>

namespace zelvo {

inline int compute_return_epc(pt_regs* regs) {
  if (regs->cp0_cause & 0x80000000u) return __compute_return_epc(regs);
  regs->cp0_epc += 4;
  return 0;
}

}  // namespace zelvo
