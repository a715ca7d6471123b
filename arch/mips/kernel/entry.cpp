// The work of the return path to user mode, shared by both builds' entry
// code: rescheduling, signal delivery and task work, and the tracer's
// system-call exit stop. Both run with interrupts off on entry and return
// with interrupts off and no work left, ready for the register restore.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

constexpr u32 KSU_USER = 0x10;

void disable_interrupts() { write_c0_status(read_c0_status() & ~ST0_IE); }

u32 thread_flags() { return static_cast<u32>(current_thread_info()->flags); }

}  // namespace

void work_pending(pt_regs* regs, u32 flags) {
  for (;;) {
    if (flags & (1u << TIF_NEED_RESCHED)) {
      schedule();
    } else {
      do_notify_resume(regs, nullptr, flags);
      // A frame of the kernel's never runs the work loop.
      if (!(regs->cp0_status & KSU_USER)) return;
    }
    disable_interrupts();
    flags = thread_flags();
    if (!(flags & _TIF_WORK_MASK)) return;
  }
}

void syscall_exit_work(pt_regs* regs, u32 flags) {
  if (!user_mode(regs)) return;
  if (flags & _TIF_SYSCALL_TRACE_MASK) {
    write_c0_status(read_c0_status() | ST0_IE);
    syscall_trace_leave(regs);
    disable_interrupts();
    flags = thread_flags();
    if (!(flags & _TIF_WORK_MASK)) return;
  }
  work_pending(regs, flags);
}

}  // namespace zelvo

namespace zelvo {

// The entries whose C side prints first, and the FP exception entry of a
// CPU without an FPU control register to read (the handler gets 0).
void do_mcheck_report(pt_regs* regs) {
  printk("Got mcheck at %08x\n", regs->cp0_epc);
  do_mcheck(regs);
}

void do_reserved_report(pt_regs* regs) {
  printk("Got reserved at %08x\n", regs->cp0_epc);
  do_reserved(regs);
}

void do_fpe_entry(pt_regs* regs) { do_fpe(regs, 0); }

}  // namespace zelvo
