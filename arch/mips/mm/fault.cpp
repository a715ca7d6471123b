// The page-fault handler that the TLB slow paths call: faults in mapped
// kernel space copy the kernel's directory entry into the running
// directory; user-space faults are served by the memory manager within the
// area's permissions; what cannot be served ends in a signal to the user
// program, the exception-table fix-up of a kernel access, or the
// paging-request report.
#include <asm/pgalloc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbex.h>
#include <zelvo/extable.h>
#include <zelvo/mm.h>
#include <zelvo/oom.h>
#include <zelvo/oops.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

#include <zelvo/signal_force.h>

namespace zelvo {

int fixup_exception(pt_regs* regs);

namespace {

constexpr u32 FAULT_FLAGS_BASE = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE;

[[noreturn]] void no_context(pt_regs* regs, u32 address) {
  bust_spinlocks(1);
  printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*x, epc == %0*x, ra == %0*x\n",
         smp_processor_id(), 8, address, 8, regs->cp0_epc, 8, regs->regs[31]);
  // The fatal-error report of the trap code stands in for die("Oops").
  panic("Oops");
}

// A kernel access resumes at its fix-up; anything else is fatal.
void kernel_fault(pt_regs* regs, u32 address) {
  if (fixup_exception(regs)) return;
  no_context(regs, address);
}

void send_fault_signal(int sig, int code, u32 address) { force_sig_fault(sig, code, address, get_current()); }

// A fault the areas do not allow: a signal to a user program, else the
// kernel's fix-up.
void bad_area(pt_regs* regs, u32 write, u32 address, int code) {
  (void)write;
  if (user_mode(regs)) {
    send_fault_signal(SIGSEGV, code, address);
    return;
  }
  kernel_fault(regs, address);
}

// Mapped kernel space: the running directory's kernel half was copied
// before a kernel page table was added. Takes no lock, so it serves
// interrupt context too.
void vmalloc_fault(pt_regs* regs, u32 address) {
  pgd_t entry = kernel_pgd_entry(address);
  if (pgd_none(entry)) {
    kernel_fault(regs, address);
    return;
  }
  u32* pgd = from_kaddr<u32>(pgd_current->pgd[smp_processor_id()]);
  pgd[pgd_index(address)] = entry;
  const pte_t* pte = pte_offset(pgd, address);
  if (!pte || !pte_is_present(*pte)) kernel_fault(regs, address);
}

bool access_permitted(const pt_regs* regs, const vm_area_struct* vma, u32 write, u32 address) {
  if (write) return vma->vm_flags & VM_WRITE;
  if (cpu_has_rixi()) {
    if (!(vma->vm_flags & VM_READ)) return false;
    if (address == regs->cp0_epc && !(vma->vm_flags & VM_EXEC)) return false;
    return true;
  }
  return vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC);
}

}  // namespace

int fixup_exception(pt_regs* regs) {
  u32 epc = regs->cp0_epc + ((regs->cp0_cause & 0x80000000u) ? 4 : 0);
  const exception_table_entry* fixup = search_exception_tables(epc);
  if (!fixup) return 0;
  regs->cp0_epc = fixup->fixup;
  return 1;
}

// The task's fault counters (min_flt, maj_flt) and the fault address words
// of its thread record come with those records; the signal carries the
// address meanwhile.
void do_page_fault(pt_regs* regs, u32 write, u32 address) {
  u32 flags = FAULT_FLAGS_BASE | (write ? FAULT_FLAG_WRITE : 0);
  int code = SEGV_MAPERR;

  if (address >= VMALLOC_START && address <= VMALLOC_FAULT_END) {
    vmalloc_fault(regs, address);
    return;
  }
  task_struct* tsk = get_current();
  mm_struct* mm = tsk->mm;
  if ((current_thread_info()->preempt_count & ~0x10000000) || !mm) {
    bad_area(regs, write, address, code);
    return;
  }

  for (;;) {
    down_read(&mm->mmap_sem);
    vm_area_struct* vma = find_vma(mm, address);
    if (!vma || (vma->vm_start > address && (!(vma->vm_flags & VM_GROWSDOWN) || expand_stack(vma, address)))) {
      up_read(&mm->mmap_sem);
      bad_area(regs, write, address, code);
      return;
    }
    code = SEGV_ACCERR;
    if (!access_permitted(regs, vma, write, address)) {
      up_read(&mm->mmap_sem);
      bad_area(regs, write, address, code);
      return;
    }
    u32 fault = handle_mm_fault(mm, vma, address, flags);
    if ((fault & VM_FAULT_RETRY) && fatal_signal_pending(tsk)) {
      // The fault code gave up mmap_sem and the page it waited for is
      // still locked. A user access returns, and the task dies on its way
      // out; a kernel access would only fault again at once, over and over
      // while the page stays locked, and the signal is not acted on until
      // the system call ends: it ends in its fix-up.
      if (!user_mode(regs)) kernel_fault(regs, address);
      return;
    }
    if (fault & VM_FAULT_ERROR) {
      up_read(&mm->mmap_sem);
      if (fault & VM_FAULT_OOM) {
        // A kernel access gets its fix-up; a user access is retried once
        // the out-of-memory killer has made room (or killed this task).
        if (!user_mode(regs)) {
          kernel_fault(regs, address);
          return;
        }
        pagefault_out_of_memory();
        return;
      }
      if (fault & VM_FAULT_SIGBUS) {
        if (!user_mode(regs)) {
          kernel_fault(regs, address);
          return;
        }
        send_fault_signal(SIGBUS, BUS_ADRERR, address);
        return;
      }
      BUG();
    }
    if ((flags & FAULT_FLAG_ALLOW_RETRY) && (fault & VM_FAULT_RETRY)) {
      // mmap_sem was released by the fault code: take it again, once.
      flags &= ~FAULT_FLAG_ALLOW_RETRY;
      flags |= FAULT_FLAG_TRIED;
      continue;
    }
    up_read(&mm->mmap_sem);
    return;
  }
}

}  // namespace zelvo
