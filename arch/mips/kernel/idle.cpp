// The wait routines and the choice among them for the boot CPU.
#include <asm/cpu.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>

namespace zelvo {

void (*cpu_wait)();
int nowait;

namespace {

constexpr unsigned long TIF_NEED_RESCHED_MASK = 1ul << 2;

// Another CPU sets the flag (atomically) while this one idles.
bool need_resched() { return __atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED) & TIF_NEED_RESCHED_MASK; }

// Interrupts on again: IE set, EXL, ERL and KSU clear.
void enable_interrupts_after_wait() {
  write_c0_status((read_c0_status() | ST0_IE) & ~0x1Eu);
  irq_enable_hazard();
}

int wait_disable(char*) {
  nowait = 1;
  return 1;
}
__setup("nowait", wait_disable);

}  // namespace

void r4k_wait() {
  if (!need_resched()) mips_wait_instruction();
}

void r4k_wait_irqoff() {
  arch_local_irq_disable();
  if (!need_resched()) mips_wait_instruction();
  enable_interrupts_after_wait();
}

void rm7k_wait_irqoff() {
  arch_local_irq_disable();
  if (!need_resched()) {
    u32 status = read_c0_status();
    smp_mb();
    write_c0_status(status);
    mips_wait_instruction();
    write_c0_status(status);
  }
  enable_interrupts_after_wait();
}

// The Au1000 family must not fetch during WAIT: the routine first locks its
// own two cache lines.
void au1k_wait() {
#ifdef ZELVO_TARGET
  __asm__ __volatile__(
      ".set push\n.set mips3\n"
      "la $8, 1f\n"
      "cache 0x14, 0($8)\n"
      "cache 0x14, 32($8)\n"
      "sync\n"
      "1: wait\n"
      "nop\nnop\nnop\nnop\n"
      ".set pop" ::: "$8", "memory");
#else
  smp_mb();
  mips_wait_instruction();
#endif
}

// TX39: the halt bit of the configuration register stops the core.
void r39xx_wait() {
  arch_local_irq_disable();
  if (!need_resched()) write_c0<3>(read_c0<3>() | 0x100);
  enable_interrupts_after_wait();
}

void check_wait() {
  const cpuinfo_mips& c = cpu_data[0];
  if (nowait) {
    printk("Wait instruction disabled.\n");
    return;
  }
  u32 rev = prid_rev(c.processor_id);
  switch (c.cputype) {
    case 39: cpu_wait = rm7k_wait_irqoff; break;
    case 41:
      if (rev >= 0x40) cpu_wait = r4k_wait;
      break;
    case 42: cpu_wait = r4k_wait_irqoff; break;
    case 46: cpu_wait = r39xx_wait; break;
    case 50:
    case 51:
    case 52:
    case 63:
    case 64: cpu_wait = (read_c0<CP0_CONFIG, 7>() & 0x80000000u) ? r4k_wait_irqoff : r4k_wait; break;
    case 53: cpu_wait = rev >= 0x44 ? r4k_wait_irqoff : r4k_wait; break;
    case 54: cpu_wait = au1k_wait; break;
    case 20: case 23: case 24: case 25: case 26: case 47: case 48: case 49: case 55: case 57:
    case 58: case 59: case 60: case 61: case 62: case 65: case 68: case 72: case 73: case 74:
    case 75: case 76:
      cpu_wait = r4k_wait;
      break;
    default: break;
  }
}

void check_bugs32() {
  cpuinfo_mips& c = cpu_data[smp_processor_id()];
  if (c.cputype == CPU_SRVT_CORED_MIPS && prid_rev(c.processor_id) <= 0x22)
    write_c0<CP0_CONFIG, 7>(read_c0<CP0_CONFIG, 7>() | (1u << 2));
}

}  // namespace zelvo
