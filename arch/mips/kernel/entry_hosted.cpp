// The hosted build's first-level exception entries and return paths, for
// exceptions of interpreted code (user programs, and generated kernel code).
//
// The general vector in RAM jumps through exception_handlers; each entry
// there is a native entry word, so the board calls the function below with
// the CPU's register file. It saves the registers into the frame (the
// task's user frame below its kernel stack's top when the exception came
// from user mode, a frame on the native stack otherwise), sets Status as
// the target's entry code does, calls the C handler and returns through the
// same return path: the work loop for user frames, then the registers go
// back from the frame and ERET continues the interpreted code.
#include <asm/except_vector.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/stackframe.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/kseg0.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

constexpr u32 ST0_IM = 0xff00;
constexpr u32 KSU_USER = 0x10;
constexpr u32 RDHWR_V1_29 = 0x7c03e83bu;

struct entry_words {
  u32 word[static_cast<int>(first_level::count)];
};
KSEG0_OBJECT(entry_words, hosted_entries);

// ---- Frames -------------------------------------------------------------------

pt_regs* user_frame_of_this_cpu() {
  u32 cpu = read_c0_context() >> 25;
  return from_kaddr<pt_regs>(kernelsp->sp[cpu] - PT_REGS_SIZE);
}

// k0 and k1 are never saved; register 0 is stored as 0.
void save_frame(pt_regs* f, const zs_regs* r) {
  f->regs[0] = 0;
  for (int i = 1; i < 32; ++i)
    if (i != 26 && i != 27) f->regs[i] = r->gpr[i];
  f->hi = r->hi;
  f->lo = r->lo;
  f->cp0_status = read_c0_status();
  f->cp0_cause = read_c0<CP0_CAUSE>();
  f->cp0_epc = read_c0<CP0_EPC>();
}

// restore_all: every saved register goes back; then restore_partial's
// Status (the interrupt masks keep their current values, the rest, EXL
// included, comes from the frame), EPC and ERET.
[[gnu::noinline]] void restore_all(const pt_regs* f, zs_regs* r) {
  for (int i = 1; i < 32; ++i)
    if (i != 26 && i != 27) r->gpr[i] = f->regs[i];
  r->hi = f->hi;
  r->lo = f->lo;
  write_c0_status(read_c0_status() & ~0x1fu);
  irq_enable_hazard();
  write_c0_status((f->cp0_status & ~ST0_IM) | (read_c0_status() & ST0_IM));
  irq_enable_hazard();
  write_c0<CP0_EPC>(f->cp0_epc);
  zs_eret_to(r);
}

void disable_interrupts() { write_c0_status(read_c0_status() & ~ST0_IE); }

u32 thread_flags() { return static_cast<u32>(current_thread_info()->flags); }

// ---- Return paths -----------------------------------------------------------

void resume_userspace(pt_regs* f, zs_regs* r) {
  disable_interrupts();
  u32 flags = thread_flags();
  if (flags & _TIF_WORK_MASK) work_pending(f, flags);
  restore_all(f, r);
}

void ret_from_irq(pt_regs* f, zs_regs* r) {
  if (!(f->cp0_status & KSU_USER)) restore_all(f, r);  // the kernel was interrupted
  else resume_userspace(f, r);
}

void ret_from_exception(pt_regs* f, zs_regs* r) {
  disable_interrupts();
  ret_from_irq(f, r);
}

void syscall_exit(pt_regs* f, zs_regs* r) {
  disable_interrupts();
  u32 flags = thread_flags();
  if (flags & _TIF_SYSCALL_EXIT_MASK) syscall_exit_work(f, flags);
  restore_all(f, r);
}

// ---- Entries ------------------------------------------------------------------

enum class status_setting { irq_off, irq_on, irq_keep };

void set_kernel_status(status_setting s) {
  u32 st = read_c0_status();
  st = s == status_setting::irq_off ? status_kernel_irq_off(st)
       : s == status_setting::irq_on ? status_kernel_irq_on(st)
                                     : status_kernel_irq_keep(st);
  write_c0_status(st);
  irq_enable_hazard();
}

// Runs a C handler on a full frame and returns through ret_from_exception.
template <void (*Handler)(pt_regs*), status_setting S, bool StoreBadVAddr = false> void trap_entry(zs_regs* r) {
  pt_regs kernel_frame;
  pt_regs* f = (read_c0_status() & ST0_CU0) ? &kernel_frame : user_frame_of_this_cpu();
  save_frame(f, r);
  if (StoreBadVAddr) f->cp0_badvaddr = read_c0<CP0_BADVADDR>();
  set_kernel_status(S);
  Handler(f);
  ret_from_exception(f, r);
}

void handle_int(zs_regs* r) {
  pt_regs kernel_frame;
  pt_regs* f = (read_c0_status() & ST0_CU0) ? &kernel_frame : user_frame_of_this_cpu();
  save_frame(f, r);
  set_kernel_status(status_setting::irq_off);
  pt_regs* outer = set_irq_regs(f);
  plat_irq_dispatch();
  set_irq_regs(outer);
  ret_from_irq(f, r);
}

// The RDHWR fast path: the user thread-pointer read needs no frame.
void handle_ri_rdhwr(zs_regs* r) {
  u32 epc = read_c0<CP0_EPC>();
  u32 insn;
  if (!(read_c0_status() & ST0_CU0) && !__get_user(insn, epc) && insn == RDHWR_V1_29) {
    auto* ti = from_kaddr<thread_info>((kernelsp->sp[read_c0_context() >> 25] - 1) & ~(THREAD_SIZE - 1));
    r->gpr[3] = static_cast<u32>(ti->tp_value);
    write_c0<CP0_EPC>(epc + 4);
    zs_eret_to(r);
    return;
  }
  trap_entry<do_ri, status_setting::irq_on>(r);
}

// handle_sys: the frame, interrupts on, EPC past the SYSCALL, then the
// dispatcher; the partial return when no work is pending.
void handle_sys(zs_regs* r) {
  pt_regs* f = user_frame_of_this_cpu();
  save_frame(f, r);
  set_kernel_status(status_setting::irq_on);
  f->cp0_epc += 4;
  // The frame is always full here, so the traced and the plain call leave
  // the same way.
  o32_dispatch(f);
  syscall_exit(f, r);
}

using native_fn = void (*)(zs_regs*);

constexpr native_fn entry_functions[] = {
    handle_int,                                                  // handle_int
    handle_int,                                                  // rollback_handle_int: WAIT is native here
    trap_entry<do_ade, status_setting::irq_keep, true>,          // handle_adel
    trap_entry<do_ade, status_setting::irq_keep, true>,          // handle_ades
    trap_entry<do_be, status_setting::irq_off>,                  // handle_ibe
    trap_entry<do_be, status_setting::irq_off>,                  // handle_dbe
    handle_sys,                                                  // handle_sys
    trap_entry<do_bp, status_setting::irq_on>,                   // handle_bp
    trap_entry<do_ri, status_setting::irq_on>,                   // handle_ri
    handle_ri_rdhwr,                                             // handle_ri_rdhwr
    trap_entry<do_cpu, status_setting::irq_on>,                  // handle_cpu
    trap_entry<do_ov, status_setting::irq_on>,                   // handle_ov
    trap_entry<do_tr, status_setting::irq_on>,                   // handle_tr
    trap_entry<do_fpe_entry, status_setting::irq_on>,         // handle_fpe
    trap_entry<do_mdmx, status_setting::irq_on>,                 // handle_mdmx
    trap_entry<do_watch, status_setting::irq_off>,               // handle_watch
    trap_entry<do_mcheck_report, status_setting::irq_off>,     // handle_mcheck
    trap_entry<do_mt, status_setting::irq_on>,                   // handle_mt
    trap_entry<do_dsp, status_setting::irq_on>,                  // handle_dsp
    trap_entry<do_reserved_report, status_setting::irq_on>,    // handle_reserved
};
static_assert(sizeof(entry_functions) / sizeof(entry_functions[0]) == static_cast<size_t>(first_level::count));

// A new user task's way out: the interpreter continues from this native
// entry in user mode, from the task's copied frame.
void fork_return(zs_regs* r) { syscall_exit(user_frame_of_this_cpu(), r); }

struct fork_return_word {
  u32 word;
};
KSEG0_OBJECT(fork_return_word, fork_return_entry);

}  // namespace

void return_from_user_exception(pt_regs* frame, zs_regs* r) { ret_from_exception(frame, r); }

void return_to_user_from_fork() {
  u32 address = fork_return_entry.kaddr();
  zs_native_entry(address, fork_return);
  // The user program runs until the task exits; the call never returns.
  zs_jalr(address, 0, 0, 0, 0);
  BUG();
}

u32 first_level_address(first_level entry) {
  auto i = static_cast<int>(entry);
  u32 address = hosted_entries.kaddr() + 4 * static_cast<u32>(i);
  // Registering again is harmless: the board keeps the newest function.
  zs_native_entry(address, entry_functions[i]);
  return address;
}

}  // namespace zelvo
