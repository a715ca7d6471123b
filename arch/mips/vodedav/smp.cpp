// The board's multiprocessor operations: the two hardware threads as two
// CPUs, thread 1 released from reset onto the idle task CPU 0 prepared, and
// the inter-processor interrupts through the software-interrupt pair of
// Cause (bit 8 interrupts thread 0 as interrupt 97, bit 9 thread 1 as 98).
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/time.h>
#include <asm/vodedav.h>
#include <asm/vodedav_smp.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kaddr.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>

namespace zelvo {

void scheduler_ipi();

u32 vodedav_smp_boot_sp, vodedav_smp_boot_gp;
u32 vodedav_booted_mask;
int vodedav_smp_enabled = 1;

namespace {

constexpr unsigned int IPI0_IRQ = MIPS_CPU_IRQ_BASE + 0;  // 97
constexpr u32 CAUSEF_IP0 = 1u << 8;
constexpr u32 THREAD_CONTROL_RELEASE_1 = 1u << 0;
constexpr u32 TP1_RELOCATION_WORD = 0x38000;
constexpr u32 TP1_RELOCATION_UNCACHED = 1u << 29;
// Status on a started thread: interrupts on, with both IPI lines (IP0,
// IP1), thread 1's level-1 block (IP3) and the timer (IP7).
constexpr u32 SECONDARY_STATUS_BITS = 0x1 | 0x100 | 0x200 | 0x800 | 0x8000;

int max_cpus = 1;
spinlock ipi_lock;
u32 ipi_action_mask[NR_CPUS];

u32 ipi_cause_bit(int cpu) { return CAUSEF_IP0 << (cpu ? 1 : 0); }

void set_c0_cause(u32 bits) { write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() | bits); }
void clear_c0_cause(u32 bits) { write_c0<CP0_CAUSE>(read_c0<CP0_CAUSE>() & ~bits); }

void vodedav_smp_setup() {
  write_c0<CP0_CORE, 2>(read_c0<CP0_CORE, 2>() & ~0x30u);
  write_c0<CP0_CORE, 0>(read_c0<CP0_CORE, 0>() | 0x30000u);
  write_c0<CP0_CORE, 1>((read_c0<CP0_CORE, 1>() & 0x07FE7FFFu) | 0x10018000u);
  max_cpus = vodedav_smp_enabled ? 2 : 1;
  for (int cpu = 0; cpu < max_cpus; ++cpu) {
    set_cpu_possible(cpu, true);
    set_cpu_present(cpu, true);
  }
}

void vodedav_prepare_cpus(u32) {
  if (request_irq(IPI0_IRQ, vodedav_ipi_interrupt, IRQF_PER_CPU, "smp_ipi0", nullptr))
    panic("Can't request IPI0 interrupt\n");
  if (request_irq(IPI0_IRQ + 1, vodedav_ipi_interrupt, IRQF_PER_CPU, "smp_ipi1", nullptr))
    panic("Can't request IPI1 interrupt\n");
}

void vodedav_boot_secondary(int cpu, task_struct* idle) {
  kaddr_t ti = to_kaddr(task_thread_info(idle));
  vodedav_smp_boot_gp = ti;
  vodedav_smp_boot_sp = ti + INIT_STACK_OFFSET;  // the stack top less a register frame
  smp_mb();
  printk(KERN_INFO "SMP: Booting CPU%d...\n", cpu);
  if (vodedav_booted_mask & (1u << cpu)) {
    // Released before: the thread waits in its reset code for an IPI.
    vodedav_send_ipi_single(cpu, 0);
  } else {
    write_c0<CP0_CORE, 2>(read_c0<CP0_CORE, 2>() | THREAD_CONTROL_RELEASE_1);
    __atomic_fetch_or(&vodedav_booted_mask, 1u << cpu, __ATOMIC_RELAXED);
  }
}

void vodedav_init_secondary() {
  u32 word = bchip_core_block() + TP1_RELOCATION_WORD;
  __raw_writel(__raw_readl(word) & ~TP1_RELOCATION_UNCACHED, word);
  clear_c0_cause(ipi_cause_bit(smp_processor_id()));
}

void vodedav_smp_finish() {
  printk(KERN_INFO "SMP: CPU%d is running\n", smp_processor_id());
  write_c0<CP0_COMPARE>(read_c0_count() + mips_hpt_frequency / HZ);
  write_c0_status(read_c0_status() | SECONDARY_STATUS_BITS);
  irq_enable_hazard();
}

void vodedav_cpus_done() {}

void vodedav_send_ipi_mask(const cpumask* mask, u32 action) {
  for (int cpu = 0; cpu < max_cpus; ++cpu)
    if (cpumask_test_cpu(cpu, mask)) vodedav_send_ipi_single(cpu, action);
}

}  // namespace

void vodedav_send_ipi_single(int cpu, u32 action) {
  u32 flags = _raw_spin_lock_irqsave(&ipi_lock);
  set_c0_cause(ipi_cause_bit(cpu));
  ipi_action_mask[cpu] |= action;
  irq_enable_hazard();
  _raw_spin_unlock_irqrestore(&ipi_lock, flags);
}

// Both threads see both bits of the pair in Cause, so a thread dispatching
// its own interrupts may find the other's IPI line pending too: that one is
// the other thread's to take, with its actions.
irqreturn_t vodedav_ipi_interrupt(int irq, void*) {
  int cpu = smp_processor_id();
  if (irq - static_cast<int>(IPI0_IRQ) != cpu) return IRQ_HANDLED;
  u32 flags = _raw_spin_lock_irqsave(&ipi_lock);
  u32 action = ipi_action_mask[cpu];
  ipi_action_mask[cpu] = 0;
  clear_c0_cause(ipi_cause_bit(cpu));
  _raw_spin_unlock_irqrestore(&ipi_lock, flags);
  if (action & SMP_RESCHEDULE_YOURSELF) scheduler_ipi();
  if (action & SMP_CALL_FUNCTION) smp_call_function_interrupt();
  return IRQ_HANDLED;
}

const plat_smp_ops vodedav_smp_ops = {
    .send_ipi_single = vodedav_send_ipi_single,
    .send_ipi_mask = vodedav_send_ipi_mask,
    .init_secondary = vodedav_init_secondary,
    .smp_finish = vodedav_smp_finish,
    .cpus_done = vodedav_cpus_done,
    .boot_secondary = vodedav_boot_secondary,
    .smp_setup = vodedav_smp_setup,
    .prepare_cpus = vodedav_prepare_cpus,
};

}  // namespace zelvo
