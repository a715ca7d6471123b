// The fatal-error report: register dump, stack words, call trace and the
// code around the faulting instruction; die, which prints it and ends the
// current task.
//
// Call traces: the target walks the raw stack words for kernel text
// addresses. The hosted kernel's code is native, so its return addresses
// are not 32-bit words on the stack; dump_stack there follows the native
// frame-pointer chain instead (the kernel is built with frame pointers in
// both hosted builds) and prints each return address, unresolved until
// symbols are built.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/extable.h>
#include <zelvo/hardirq.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/signal_force.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

namespace zelvo {

// Ends the current task; from the process code, when it is linked in.
[[noreturn]] void do_exit(long code) __attribute__((weak));

u32 die_counter;

namespace {

spinlock die_lock;

constexpr u32 STACK_WORDS_MAX = 40;

void print_status(u32 status) {
  printk("Status: %08x\t", status);
  if (cpu_data[0].isa_level == MIPS_CPU_ISA_I) {
    static const struct { u32 bit; const char* name; } bits[] = {
        {0x20, "KUo "}, {0x10, "IEo "}, {0x8, "KUp "}, {0x4, "IEp "}, {0x2, "KUc "}, {0x1, "IEc "}};
    for (const auto& b : bits)
      if (status & b.bit) printk("%s", b.name);
  } else {
    if (status & 0x80) printk("KX ");
    if (status & 0x40) printk("SX ");
    if (status & 0x20) printk("UX ");
    switch (status & 0x18) {
      case 0x10: printk("USER "); break;
      case 0x08: printk("SUPERVISOR "); break;
      case 0x00: printk("KERNEL "); break;
      default: printk("BAD_MODE "); break;
    }
    if (status & 0x4) printk("ERL ");
    if (status & 0x2) printk("EXL ");
    if (status & 0x1) printk("IE ");
  }
  printk("\n");
}

void show_raw_backtrace(u32 sp) {
  u32 p = sp & ~3u;
  printk("Call Trace:");
  printk("\n");
  while ((p + 3) & 0x1ffc) {
    u32 word;
    if (__get_user(word, p)) {
      printk(" (Bad stack address)");
      break;
    }
    p += 4;
    if (__kernel_text_address(word)) printk("[<%p>] %pS\n", reinterpret_cast<void*>(uintptr_t{word}),
                                            reinterpret_cast<void*>(uintptr_t{word}));
  }
  printk("\n");
}

// The unwinding of frames by their prologues (the thread-context code's
// unwind_stack) is not built, so every trace of a frame takes the raw form.
void show_backtrace(task_struct*, const pt_regs* regs) { show_raw_backtrace(regs->regs[29]); }

void show_stacktrace(task_struct* task, const pt_regs* regs) {
  u32 sp = regs->regs[29];
  printk("Stack :");
  if (sp & 0xfff) {
    for (u32 i = 0; i < STACK_WORDS_MAX; ++i) {
      if (i && !(i % 8)) printk("\n\t ");
      u32 word;
      if (__get_user(word, sp)) {
        printk(" (Bad stack address)");
        break;
      }
      printk(" %0*x", 8, word);
      sp += 4;
      if (!(sp & 0xfff)) break;
      if (i == STACK_WORDS_MAX - 1) printk(" ...");
    }
  }
  printk("\n");
  show_backtrace(task, regs);
}

}  // namespace

void show_code(u32 pc) {
  printk("\nCode:");
  bool half = pc & 1;
  u32 base = half ? pc - 1 : pc;
  for (int i = -3; i < 6; ++i) {
    u32 unit = 0;
    u16 halfword = 0;
    int err = half ? __get_user(halfword, base + static_cast<u32>(i * 2))
                   : __get_user(unit, base + static_cast<u32>(i * 4));
    if (half) unit = halfword;
    if (err) {
      printk(" (Bad address in epc)\n");
      break;
    }
    printk("%c%0*x%c", i ? ' ' : '<', half ? 4 : 8, unit, i ? ' ' : '>');
  }
}

void __show_regs(const pt_regs* regs) {
  printk("Cpu %d\n", smp_processor_id());
  for (int i = 0; i < 32; ++i) {
    if (!(i % 4)) printk("$%2d   :", i);
    if (i == 0) printk(" %0*x", 8, 0u);
    else if (i == 26 || i == 27) printk(" %*s", 8, "");
    else printk(" %0*x", 8, regs->regs[i]);
    if (i % 4 == 3) printk("\n");
  }
  printk("Hi    : %0*x\n", 8, regs->hi);
  printk("Lo    : %0*x\n", 8, regs->lo);
  void* epc = reinterpret_cast<void*>(uintptr_t{regs->cp0_epc});
  void* ra = reinterpret_cast<void*>(uintptr_t{regs->regs[31]});
  printk("epc   : %0*x %pS\n", 8, regs->cp0_epc, epc);
  printk("    %s\n", print_tainted());
  printk("ra    : %0*x %pS\n", 8, regs->regs[31], ra);
  print_status(regs->cp0_status);
  printk("Cause : %08x\n", regs->cp0_cause);
  u32 code = (regs->cp0_cause & 0x7c) >> 2;
  if (code >= 1 && code <= 5) printk("BadVA : %0*x\n", 8, regs->cp0_badvaddr);
  printk("PrId  : %08x (%s)\n", read_c0<CP0_PRID>(), cpu_name_string());
}

void show_regs(pt_regs* regs) { __show_regs(regs); }

void show_registers(pt_regs* regs) {
  __show_regs(regs);
  task_struct* t = get_current();
  thread_info* ti = current_thread_info();
  printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", t->comm, t->pid, static_cast<void*>(ti),
         static_cast<void*>(t), 8, static_cast<unsigned long>(ti->tp_value));
  if (cpu_data[0].options & MIPS_CPU_ULRI) {
    u32 tls = read_c0<CP0_CONTEXT, 2>();
    if (tls != ti->tp_value) printk("*HwTLS: %0*x\n", 8, tls);
  }
  show_stacktrace(t, regs);
  show_code(regs->cp0_epc);
  printk("\n");
}

void show_stack(task_struct* task, u32* sp) {
  pt_regs regs{};
  if (sp) {
    regs.regs[29] = __user_copy_kaddr(sp);
  } else if (task && task != get_current()) {
    regs.regs[29] = task->thread.reg29;
  } else {
    regs.regs[29] = __user_copy_kaddr(__builtin_frame_address(0));
  }
  show_stacktrace(task, &regs);
}

void dump_stack() {
#ifdef ZELVO_HOSTED
  // Native frames: [fp] holds the caller's frame pointer, [fp + 8] the
  // return address. The walk stays inside the current kernel stack and
  // only moves up it, so a frame without a frame pointer ends it safely.
  uintptr_t base = reinterpret_cast<uintptr_t>(current_thread_info());
  uintptr_t top = base + THREAD_SIZE;
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  printk("Call Trace:\n");
  while (fp > base && fp + 16 <= top && !(fp & 7)) {
    auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    void* ret = reinterpret_cast<void*>(frame[1]);
    if (!ret) break;
    printk("[<%p>] %pS\n", ret, ret);
    if (frame[0] <= fp) break;
    fp = frame[0];
  }
  printk("\n");
#else
  show_raw_backtrace(__user_copy_kaddr(__builtin_frame_address(0)));
#endif
}

void die(const char* msg, pt_regs* regs) {
  oops_enter();
  int sig = SIGSEGV;
  if (static_cast<u32>(notify_die(1, msg, regs, 0, static_cast<s32>((regs->cp0_cause >> 2) & 0x1f), SIGSEGV)) ==
      0x8001)
    sig = 0;
  if (console_loglevel) console_loglevel = 15;
  u32 flags = spin_lock_irqsave(&die_lock);
  bust_spinlocks(1);
  printk("%s[#%d]:\n", msg, ++die_counter);
  show_registers(regs);
  add_taint(TAINT_DIE, 1);
  spin_unlock_irqrestore(&die_lock, flags);
  arch_local_irq_enable();
  oops_exit();
  if (in_interrupt()) panic("Fatal exception in interrupt");
  if (panic_on_oops) {
    printk(KERN_EMERG "Fatal exception: panic in 5 seconds");
    msleep(5000);
    panic("Fatal exception");
  }
  do_exit(sig);
}

}  // namespace zelvo
