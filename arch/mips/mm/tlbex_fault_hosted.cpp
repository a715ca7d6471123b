// The TLB slow paths of the hosted build: native entries at two kernel
// words, reached by the fast paths' jumps. Each saves the register frame as
// exception entry does (the user frame at the CPU's kernel stack pointer for
// a fault from user mode), switches to kernel mode with the exception level
// cleared, calls do_page_fault, then restores the frame and returns from
// the exception.
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/stackframe.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <zelvo/seam.h>

namespace zelvo {

namespace {

struct slow_path_words {
  u32 entry[2];
};
KSEG0_OBJECT(slow_path_words, tlb_do_page_fault);

void save_frame(pt_regs* frame, const zs_regs* r) {
  for (int i = 0; i < 32; ++i) frame->regs[i] = r->gpr[i];
  frame->hi = r->hi;
  frame->lo = r->lo;
  frame->cp0_status = read_c0_status();
  frame->cp0_cause = read_c0<CP0_CAUSE>();
  frame->cp0_epc = read_c0<CP0_EPC>();
  frame->cp0_badvaddr = read_c0<CP0_BADVADDR>();
}

// The return path: the frame's registers and Status (exception level set)
// go back, then ERET to its EPC.
void restore_frame(const pt_regs* frame, zs_regs* r) {
  for (int i = 1; i < 32; ++i) r->gpr[i] = frame->regs[i];
  r->hi = frame->hi;
  r->lo = frame->lo;
  write_c0_status(frame->cp0_status);
  write_c0<CP0_EPC>(frame->cp0_epc);
  zs_eret_to(r);
}

void slow_path(zs_regs* r, u32 write) {
  u32 status = read_c0_status();
  pt_regs kernel_frame;
  pt_regs* frame = &kernel_frame;
  if (!(status & ST0_CU0)) frame = from_kaddr<pt_regs>(kernelsp->sp[read_c0_context() >> 25] - sizeof(pt_regs));
  save_frame(frame, r);
  write_c0_status((status | ST0_CU0) & ~(ST0_KSU | ST0_ERL | ST0_EXL));
  irq_enable_hazard();
  do_page_fault(frame, write, frame->cp0_badvaddr);
  // A fault of a user program may have left it a signal to take.
  if (frame != &kernel_frame) return_from_user_exception(frame, r);
  else restore_frame(frame, r);
}

void slow_path_0(zs_regs* r) { slow_path(r, 0); }
void slow_path_1(zs_regs* r) { slow_path(r, 1); }

}  // namespace

u32 tlb_do_page_fault_address(int write) { return tlb_do_page_fault.kaddr() + (write ? 4 : 0); }

void tlb_slow_paths_init() {
  zs_native_entry(tlb_do_page_fault_address(0), slow_path_0);
  zs_native_entry(tlb_do_page_fault_address(1), slow_path_1);
}

}  // namespace zelvo
