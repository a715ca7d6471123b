// The page-fault handler that the TLB slow paths call.
//
// Address spaces with their memory areas do not exist yet, so no fault can
// be served: this least form treats every fault as one it cannot handle. A
// kernel access with an exception-table entry resumes at its fix-up; any
// other fault is reported with the alert below and stops the kernel. The
// memory manager's fault handling (areas, permissions, signals to user
// programs) replaces the body when address spaces arrive.
#include <asm/ptrace.h>
#include <asm/tlbex.h>
#include <zelvo/extable.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>

namespace zelvo {

int fixup_exception(pt_regs* regs) {
  u32 epc = regs->cp0_epc + ((regs->cp0_cause & 0x80000000u) ? 4 : 0);
  const exception_table_entry* fixup = search_exception_tables(epc);
  if (!fixup) return 0;
  regs->cp0_epc = fixup->fixup;
  return 1;
}

void do_page_fault(pt_regs* regs, u32 write, u32 address) {
  if (!user_mode(regs) && fixup_exception(regs)) return;
  printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*x, epc == %0*x, ra == %0*x\n",
         smp_processor_id(), 8, address, 8, regs->cp0_epc, 8, regs->regs[31]);
  panic("Oops: unhandled %s fault", write ? "write" : "read");
}

}  // namespace zelvo
