// The architecture's multiprocessor layer: bringing the other CPU up through
// the board's operations, its kernel entry, the inter-processor interrupts
// and stopping CPUs.
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/time.h>
#include <asm/traps.h>
#include <zelvo/cpu.h>
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/printk.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>

namespace zelvo {

const plat_smp_ops* mp_ops;
cpumask cpu_callin_map;
cpumask cpu_sibling_setup_map;
cpumask cpu_sibling_map[NR_CPUS];

namespace {

// Hardware threads per processor package; each CPU is its own package here.
constexpr int smp_num_siblings = 1;

// A release: the CPU's set-up before it is seen in the mask is seen after.
void mask_set(cpumask* m, int cpu) { __atomic_fetch_or(&m->bits[cpu / 32], 1u << (cpu % 32), __ATOMIC_RELEASE); }

cpumask single(int cpu) {
  cpumask m{};
  m.bits[cpu / 32] = 1u << (cpu % 32);
  return m;
}

void set_cpu_sibling_map(int cpu) {
  mask_set(&cpu_sibling_setup_map, cpu);
  if (smp_num_siblings > 1) {
    int i;
    for_each_cpu(i, &cpu_sibling_setup_map) {
      if (cpu_data[cpu].core == cpu_data[i].core) {
        mask_set(&cpu_sibling_map[cpu], i);
        mask_set(&cpu_sibling_map[i], cpu);
      }
    }
  } else {
    mask_set(&cpu_sibling_map[cpu], cpu);
  }
}

void send_ipi_single(int cpu, u32 action) {
  if (mp_ops && mp_ops->send_ipi_single) mp_ops->send_ipi_single(cpu, action);
}

void send_ipi_mask(const cpumask* mask, u32 action) {
  if (mp_ops && mp_ops->send_ipi_mask) mp_ops->send_ipi_mask(mask, action);
}

}  // namespace

void register_smp_ops(const plat_smp_ops* ops) {
  if (mp_ops) printk(KERN_WARNING "Overriding previously set SMP ops\n");
  mp_ops = ops;
}

void smp_prepare_boot_cpu() {
  set_cpu_possible(0, true);
  set_cpu_online(0, true);
  mask_set(&cpu_callin_map, 0);
}

void smp_prepare_cpus(u32 max_cpus) {
  current_thread_info()->cpu = 0;
  if (mp_ops && mp_ops->prepare_cpus) mp_ops->prepare_cpus(max_cpus);
  set_cpu_sibling_map(0);
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) set_cpu_present(cpu, cpu_possible(cpu));
}

int __cpu_up(int cpu, task_struct* idle) {
  if (!mp_ops || !mp_ops->boot_secondary) return -ENOSYS;
  mp_ops->boot_secondary(cpu, idle);
  // No time limit: a CPU that never calls in keeps this CPU here. The check
  // point keeps the wait passing one before the delay is calibrated too.
  // An acquire: what the new CPU did before it called in is seen from here on.
  while (!(__atomic_load_n(&cpu_callin_map.bits[cpu / 32], __ATOMIC_ACQUIRE) >> (cpu % 32) & 1)) {
    udelay(100);
    checkpoint();
  }
  return 0;
}

void smp_cpus_done(u32) {
  if (mp_ops && mp_ops->cpus_done) mp_ops->cpus_done();
}

void arch_disable_smp_support() {}

void start_secondary() {
  int cpu = smp_processor_id();
  // The idle task runs here on the stack this CPU was started on, not from
  // a switch: a later switch back to it must resume it, not start it anew.
  get_current()->thread.reg31 = 0;
  cpu_probe();
  cpu_report();
  per_cpu_trap_init(false);
  r4k_clockevent_init();
  if (mp_ops && mp_ops->init_secondary) mp_ops->init_secondary();

  calibrate_delay();
  cpu_data[cpu].udelay_val = loops_per_jiffy;

  // The scheduler's starting callback marks the CPU active.
  notify_cpu_starting(cpu);
  set_cpu_online(cpu, true);
  set_cpu_sibling_map(cpu);
  mask_set(&cpu_callin_map, cpu);

  WARN_ON_ONCE(!arch_irqs_disabled());
  if (mp_ops && mp_ops->smp_finish) mp_ops->smp_finish();
  cpu_idle();
}

void smp_call_function_interrupt() {
  irq_enter();
  generic_smp_call_function_single_interrupt();
  // Records that arrived while the first pass ran.
  generic_smp_call_function_single_interrupt();
  irq_exit();
}

void smp_send_reschedule(int cpu) { send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF); }

void arch_send_call_function_single_ipi(int cpu) {
  cpumask one = single(cpu);
  send_ipi_mask(&one, SMP_CALL_FUNCTION);
}

void arch_send_call_function_ipi_mask(const cpumask* mask) { send_ipi_mask(mask, SMP_CALL_FUNCTION); }

void stop_this_cpu(void*) {
  set_cpu_online(smp_processor_id(), false);
  // A stopped CPU never schedules again, so a reschedule left pending must
  // not keep it out of WAIT: it waits whatever its flags say (the wait
  // routines would return at once and leave it spinning, which on the
  // parallel board holds the other CPU's clock to the spinning speed).
  for (;;) {
    if (cpu_wait) mips_wait_instruction();
    else checkpoint();
  }
}

// A restart after a panic stops the other CPU a second time, with
// interrupts off: when it is already offline there is nothing to send, and
// the cross-CPU call would only warn about the disabled interrupts.
// The call does not wait for its function, so this waits (a second at most,
// for a CPU spinning with interrupts off) until the others are offline: only
// then may the caller take over what they held, such as the console lock.
void smp_send_stop() {
  if (cpumask_weight(cpu_online_mask) <= 1) return;
  smp_call_function(stop_this_cpu, nullptr, 0);
  for (u32 waited_us = 0; cpumask_weight(cpu_online_mask) > 1 && waited_us < 1000000; waited_us += 10) udelay(10);
}

int setup_profiling_timer(u32) { return 0; }

}  // namespace zelvo
