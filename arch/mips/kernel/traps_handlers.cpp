// The C handlers of the first-level exception entries: each fixes the fault
// and returns, sends a signal to the current user task, or reports a fatal
// error for a fault of the kernel.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/fpu_emulator.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/extable.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>

namespace zelvo {

namespace {

constexpr u32 CAUSE_BD = 0x80000000u;
constexpr u32 CAUSE_CE_SHIFT = 28;
constexpr u32 CAUSE_WP = 1u << 22;
constexpr u32 ST0_TS = 1u << 21;
constexpr u32 TASK_F_USEDMATH = 0x2000;
constexpr u32 NOTIFY_STOP_RESULT = 0x8001;
constexpr u32 FCSR_CAUSE_MASK = 0x0003f000;

// Die-notifier events.
enum die_val : u32 { DIE_OOPS = 1, DIE_FP = 2, DIE_TRAP = 3, DIE_RI = 4, DIE_BREAK = 6, DIE_SSTEPBP = 7 };

raw_notifier_head cu2_chain;
raw_notifier_head nmi_chain;

s32 trap_number(const pt_regs* regs) { return static_cast<s32>((regs->cp0_cause >> 2) & 0x1f); }

u32 exception_pc(const pt_regs* regs) { return regs->cp0_epc + ((regs->cp0_cause & CAUSE_BD) ? 4 : 0); }

bool notified_stop(u32 event, const char* name, pt_regs* regs, s32 code, s32 sig) {
  return static_cast<u32>(notify_die(event, name, regs, code, trap_number(regs), sig)) == NOTIFY_STOP_RESULT;
}

void fatal_if_kernel_mode(const char* msg, pt_regs* regs) {
  if (!user_mode(regs)) die(msg, regs);
}

task_struct* current_task() { return get_current(); }

void signal_current(int sig) { force_sig(sig, current_task()); }

void signal_current_fault(int sig, s32 code, u32 addr) { force_sig_fault(sig, code, addr, current_task()); }

// The instruction at the exception PC; false when it cannot be read.
bool read_faulting_insn(const pt_regs* regs, u32* insn) { return __get_user(*insn, exception_pc(regs)) == 0; }

}  // namespace

void do_ov(pt_regs* regs) {
  fatal_if_kernel_mode("Integer overflow", regs);
  signal_current_fault(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

void do_be(pt_regs* regs) {
  bool data = regs->cp0_cause & 4;
  const exception_table_entry* fixup = nullptr;
  if (data && !user_mode(regs)) fixup = search_exception_tables(exception_pc(regs));
  int action = fixup ? 1 : 2;
  if (board_be_handler) action = board_be_handler(regs, fixup != nullptr);
  if (action == 0) return;
  if (action == 1 && fixup) {
    regs->cp0_epc = fixup->fixup;
    return;
  }
  printk(KERN_ALERT "%s bus error, epc == %0*x, ra == %0*x\n", data ? "Data" : "Instruction", 8, regs->cp0_epc, 8,
         regs->regs[31]);
  if (notified_stop(DIE_OOPS, "bus error", regs, 0, SIGBUS)) return;
  fatal_if_kernel_mode("Oops", regs);
  signal_current(SIGBUS);
}

int process_fpemu_return(int sig, u32 fault_addr) {
  if (sig == SIGSEGV) {
    // An access refused inside a mapped area, or one outside every area.
    mm_struct* mm = current_task()->mm;
    bool mapped = false;
    if (mm) {
      down_read(&mm->mmap_sem);
      vm_area_struct* vma = find_vma(mm, fault_addr);
      mapped = vma && vma->vm_start <= fault_addr;
      up_read(&mm->mmap_sem);
    }
    signal_current_fault(SIGSEGV, mapped ? SEGV_ACCERR : SEGV_MAPERR, fault_addr);
    return 1;
  }
  if (sig == SIGBUS) {
    signal_current_fault(SIGBUS, BUS_ADRERR, fault_addr);
    return 1;
  }
  if (sig) {
    signal_current(sig);
    return 1;
  }
  return 0;
}

namespace {

// The emulator's run over the current instruction, with its result turned
// into a signal. After an instruction the FPU refused, the causes go; after
// a coprocessor-unusable trap they stay, for a signal handler to read.
void emulate_fp(pt_regs* regs, int has_fpu) {
  u32 fault_addr = 0;
  fpu_state* fpu = &current_task()->thread.fpu;
  s32 sig = fpu_emulator_cop1Handler(regs, fpu, has_fpu, &fault_addr);
  if (has_fpu) fpu->fcr31 &= ~FCSR_CAUSE_MASK;
  process_fpemu_return(sig, fault_addr);
}

s32 fpe_code(u32 fcr31) {
  if (fcr31 & (1u << 16)) return FPE_FLTINV;
  if (fcr31 & (1u << 15)) return FPE_FLTDIV;
  if (fcr31 & (1u << 14)) return FPE_FLTOVF;
  if (fcr31 & (1u << 13)) return FPE_FLTUND;
  if (fcr31 & (1u << 12)) return FPE_FLTRES;
  return FPE_UNKNOWN;
}

}  // namespace

void do_fpe(pt_regs* regs, u32 fcr31) {
  if (notified_stop(DIE_FP, "FP exception", regs, 0, SIGFPE)) return;
  fatal_if_kernel_mode("FP exception in kernel code", regs);
  // No hardware FPU exists on this platform, so there is nothing to give up
  // or take back around the emulation.
  if (fcr31 & (1u << 17)) {
    emulate_fp(regs, 1);
    return;
  }
  signal_current_fault(SIGFPE, fpe_code(fcr31), regs->cp0_epc);
}

void do_trap_or_bp(pt_regs* regs, u32 code, const char* name) {
  char buf[40];
  if (notified_stop(DIE_TRAP, name, regs, static_cast<s32>(code), SIGTRAP)) return;
  switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
      scnprintf(buf, sizeof buf, "%s instruction in kernel code", name);
      fatal_if_kernel_mode(buf, regs);
      signal_current_fault(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
      break;
    case BRK_BUG:
      fatal_if_kernel_mode("Kernel bug detected", regs);
      signal_current(SIGTRAP);
      break;
    case BRK_MEMU:
      if (do_dsemulret(regs)) return;
      fatal_if_kernel_mode("Math emu break/trap", regs);
      signal_current(SIGTRAP);
      break;
    default:
      scnprintf(buf, sizeof buf, "%s instruction in kernel code", name);
      fatal_if_kernel_mode(buf, regs);
      signal_current(SIGTRAP);
      break;
  }
}

void do_bp(pt_regs* regs) {
  u32 insn;
  if (!read_faulting_insn(regs, &insn)) {
    signal_current(SIGSEGV);
    return;
  }
  u32 code = (insn >> 6) & 0xfffff;
  // Some assemblers put the code in the field's upper 10 bits.
  if (code >= 1024) code >>= 10;
  if (code == BRK_KPROBE_BP && notified_stop(DIE_BREAK, "debug", regs, static_cast<s32>(code), SIGTRAP)) return;
  if (code == BRK_KPROBE_SSTEPBP && notified_stop(DIE_SSTEPBP, "single_step", regs, static_cast<s32>(code), SIGTRAP))
    return;
  do_trap_or_bp(regs, code, "Break");
}

void do_tr(pt_regs* regs) {
  u32 insn;
  if (!read_faulting_insn(regs, &insn)) {
    signal_current(SIGSEGV);
    return;
  }
  u32 code = (insn >> 26) == 0 ? (insn >> 6) & 0x3ff : 0;  // immediate forms carry none
  do_trap_or_bp(regs, code, "Trap");
}

namespace {

// The emulation shared by reserved-instruction and coprocessor-0-unusable
// faults: past the instruction, emulate, and on a signal back to it.
void emulate_or_signal(pt_regs* regs, bool sync_is_nop) {
  u32 old_epc = regs->cp0_epc;
  u32 pc = exception_pc(regs);
  if (compute_return_epc(regs) < 0) return;
  int status = -1;
  u32 insn;
  if (!access_ok(pc, 4) || __get_user(insn, pc)) {
    status = SIGSEGV;
  } else {
    if (!cpu_has_llsc()) status = simulate_llsc(regs, insn);
    if (status < 0) status = simulate_rdhwr(regs, insn);
    if (status < 0) status = (sync_is_nop && (insn & 0xfc00003fu) == 0x0f) ? 0 : SIGILL;
  }
  if (status > 0) {
    regs->cp0_epc = old_epc;
    signal_current(status);
  }
}

}  // namespace

void do_ri(pt_regs* regs) {
  if (notified_stop(DIE_RI, "RI Fault", regs, 0, SIGILL)) return;
  fatal_if_kernel_mode("Reserved instruction in kernel code", regs);
  emulate_or_signal(regs, true);
}

void do_cpu(pt_regs* regs) {
  fatal_if_kernel_mode("do_cpu invoked from kernel context!", regs);
  u32 cpid = (regs->cp0_cause >> CAUSE_CE_SHIFT) & 3;
  switch (cpid) {
    case 0: emulate_or_signal(regs, false); break;
    case 1: {
      task_struct* t = current_task();
      if (!(t->flags & TASK_F_USEDMATH)) {
        fpu_emulator_init_fpu();
        t->flags |= TASK_F_USEDMATH;
      }
      emulate_fp(regs, 0);
      break;
    }
    case 2: cu2_notifier_call_chain(0, regs); break;
    default: signal_current(SIGILL); break;
  }
}

void do_mdmx(pt_regs*) { signal_current(SIGILL); }

// Watch registers (hardware watchpoints) are not present on this core:
// there is nothing to read into the thread, so the deferred-watch bit is
// cleared and the exception ignored.
void do_watch(pt_regs*) {
  write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() & ~CAUSE_WP);
  if (test_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH)) {
    mips_read_watch_registers();
    arch_local_irq_enable();
    signal_current(SIGTRAP);
  } else {
    // Left by another thread.
    mips_clear_watch_registers();
    arch_local_irq_enable();
  }
}

void do_mcheck(pt_regs* regs) {
  bool multi = regs->cp0_status & ST0_TS;
  __show_regs(regs);
  if (multi) {
    printk("Index\t: %0x\n", read_c0<CP0_INDEX>());
    printk("Pagemask: %0x\n", read_c0<CP0_PAGEMASK>());
    printk("EntryHi : %0*x\n", 8, read_c0<CP0_ENTRYHI>());
    printk("EntryLo0: %0*x\n", 8, read_c0<CP0_ENTRYLO0>());
    printk("EntryLo1: %0*x\n", 8, read_c0<CP0_ENTRYLO1>());
    printk("\n");
    dump_tlb_all();
  }
  show_code(regs->cp0_epc);
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.", multi ? "" : "not ");
}

void do_mt(pt_regs* regs) {
  static const char* const subcodes[] = {"Thread Underflow\n", "Thread Overflow\n", "Invalid YIELD Qualifier\n",
                                          "Gating Storage Exception\n", "YIELD Scheduler Exception\n",
                                          "Gating Storage Scheduler Exception\n"};
  u32 subcode = (read_c0<1, 1>() >> 16) & 7;
  if (subcode < 6) printk(KERN_DEBUG "%s", subcodes[subcode]);
  else printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
  fatal_if_kernel_mode("MIPS MT Thread exception in kernel", regs);
  signal_current(SIGILL);
}

void do_dsp(pt_regs*) {
  if (cpu_data[0].ases & MIPS_ASE_DSP) panic("Unexpected DSP exception");
  signal_current(SIGILL);
}

void do_reserved(pt_regs* regs) {
  __show_regs(regs);
  panic("Caught reserved exception %d - should not happen.", (regs->cp0_cause & 0x7f) >> 2);
}

int register_cu2_notifier(notifier_block* nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

int cu2_notifier_call_chain(u32 action, void* data) { return raw_notifier_call_chain(&cu2_chain, action, data); }

int default_cu2_call(notifier_block*, u32 action, void* data) {
  auto* regs = static_cast<pt_regs*>(data);
  if (action != 0) fatal_if_kernel_mode("Unhandled kernel unaligned access or invalid instruction", regs);
  signal_current(SIGILL);
  return 1;
}

int register_nmi_notifier(notifier_block* nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

void nmi_exception_handler(pt_regs* regs) {
  raw_notifier_call_chain(&nmi_chain, 0, regs);
  bust_spinlocks(1);
  printk("NMI taken!!!!\n");
  die("NMI", regs);
}

// The EJTAG debug registers: DEPC (24) and Debug (23).
void ejtag_exception_handler(pt_regs* regs) {
  printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
  u32 depc = read_c0<24>();
  u32 debug = read_c0<23>();
  printk(KERN_DEBUG "c0_depc = %0*x, DEBUG = %08x\n", 8, depc, debug);
  if (debug & 0x80000000u) {
    u32 old_epc = regs->cp0_epc;
    regs->cp0_epc = depc;
    __compute_return_epc(regs);
    depc = regs->cp0_epc;
    regs->cp0_epc = old_epc;
  } else {
    depc += 4;
  }
  write_c0<24>(depc);
}

void cache_parity_error() {
  u32 reg_val = read_c0<27>();
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*x\n", 8, read_c0<CP0_ERROREPC>());
  printk("c0_cacheerr == %08x\n", reg_val);
  printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", (reg_val & (1u << 30)) ? "secondary" : "primary",
         (reg_val & (1u << 31)) ? "data" : "insn");
  printk("Error bits: %s%s%s%s%s%s%s\n", (reg_val & (1u << 29)) ? "ED " : "", (reg_val & (1u << 28)) ? "ET " : "",
         (reg_val & (1u << 26)) ? "EE " : "", (reg_val & (1u << 25)) ? "EB " : "", (reg_val & (1u << 24)) ? "EI " : "",
         (reg_val & (1u << 23)) ? "E1 " : "", (reg_val & (1u << 22)) ? "E0 " : "");
  printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
  if (reg_val & (1u << 22)) printk("DErrAddr0: 0x%0*x\n", 8, read_c0<26, 1>());
  if (reg_val & (1u << 23)) printk("DErrAddr1: 0x%0*x\n", 8, read_c0<27, 1>());
  panic("Can't handle the cache error!");
}

}  // namespace zelvo
