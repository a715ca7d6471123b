// The second CPU brought up through its real start path (the board's
// release of thread 1, its reset vector, start_secondary, the idle loop),
// the inter-processor interrupts, and cross-CPU function calls between the
// two CPUs.
#include <asm/mmu_context.h>
#include <asm/smp_ktest.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/irqdesc.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "sched/sched.h"

namespace zelvo {
namespace {

using smp_ktest::CPU;

constexpr unsigned int IPI1_IRQ = MIPS_CPU_IRQ_BASE + 1;

u32 thread_control() { return read_c0<CP0_CORE, 2>(); }

struct on_cpu1 {
  int cpu;
  task_struct* current;
  bool in_irq_context;
  bool irqs_off;
  u32 asid_cache;
  u32 context;
};

void note_where(void* arg) {
  auto* w = static_cast<on_cpu1*>(arg);
  w->cpu = smp_processor_id();
  w->current = get_current();
  w->in_irq_context = in_irq();
  w->irqs_off = arch_irqs_disabled();
  w->asid_cache = asid_cache(w->cpu);
  w->context = read_c0_context();
}

bool spin_until_irqs_on_cpu1_reach(unsigned int count) {
  for (int i = 0; i < 1000000; ++i) {
    if (kstat_irqs_cpu(IPI1_IRQ, CPU) >= count) return true;
    zs_checkpoint();
  }
  return false;
}

// The interrupt is counted before its handler runs, so CPU 1 may still be
// on its way to clearing its IPI line when the count is seen.
bool spin_until_cpu1_ipi_line_clear() {
  for (int i = 0; i < 1000000; ++i) {
    if (!(read_c0<CP0_CAUSE>() & (1u << 9))) return true;
    zs_checkpoint();
  }
  return false;
}

KTEST(smp_boot, second_cpu_comes_up_idles_and_takes_ipis) {
  static smp_ktest::secondary s;
  migration_init();  // the scheduler's CPU callbacks mark the CPU active as it starts
  u64 mark = ktest::log_mark();
  KASSERT(smp_ktest::bring_up(&s));
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "SMP: Booting CPU1...") != nullptr);
  KEXPECT(strstr(log, "SMP: CPU1 is running") != nullptr);
  KEXPECT(cpumask_test_cpu(CPU, &cpu_callin_map));
  KEXPECT(cpu_active(CPU));
  KEXPECT(cpumask_test_cpu(CPU, &cpu_sibling_map[CPU]));
  KEXPECT_EQ(vodedav_booted_mask & (1u << CPU), 1u << CPU);
  KEXPECT_EQ(thread_control() & 1u, 1u);  // thread 1 released

  // A call on CPU 1 finds its idle task running, in the IPI's interrupt.
  on_cpu1 w{};
  KEXPECT_EQ(smp_call_function_single(CPU, note_where, &w, 1), 0);
  KEXPECT_EQ(w.cpu, CPU);
  KEXPECT(w.current == &s.idle);
  KEXPECT(w.in_irq_context);
  KEXPECT(w.irqs_off);
  KEXPECT(idle_task(CPU) == &s.idle);
  // Its trap set-up ran: the CPU number is in Context, and its ASIDs are
  // of a real generation. Generation 0 would make every address space
  // whose context it dropped come back with ASID 0, sharing stale entries.
  KEXPECT_EQ(w.context >> 25, static_cast<u32>(CPU));
  KEXPECT((w.asid_cache & ASID_VERSION_MASK) != 0);

  // The reschedule IPI reaches CPU 1's idle loop.
  unsigned int before = kstat_irqs_cpu(IPI1_IRQ, CPU);
  smp_send_reschedule(CPU);
  KEXPECT(spin_until_irqs_on_cpu1_reach(before + 1));

  // Starting a thread that was released before wakes it with an IPI that
  // carries no action instead of touching the thread-control register.
  before = kstat_irqs_cpu(IPI1_IRQ, CPU);
  write_c0<CP0_CORE, 2>(thread_control() | 1u);
  mp_ops->boot_secondary(CPU, &s.idle);
  KEXPECT(spin_until_irqs_on_cpu1_reach(before + 1));
  KEXPECT(spin_until_cpu1_ipi_line_clear());

  smp_ktest::take_down(&s);
  KEXPECT(!cpu_online(CPU));
  KEXPECT(!zs_ktest_cpu_running(CPU));
}

// A second bring-up after a take-down releases the thread again: the
// board starts it afresh at its reset vector.
KTEST(smp_boot, second_cpu_comes_up_again_after_reset) {
  static smp_ktest::secondary s;
  KASSERT(smp_ktest::bring_up(&s));
  on_cpu1 w{};
  KEXPECT_EQ(smp_call_function_single(CPU, note_where, &w, 1), 0);
  KEXPECT_EQ(w.cpu, CPU);
  KEXPECT(w.current == &s.idle);
  smp_ktest::take_down(&s);
  KEXPECT(!zs_ktest_cpu_running(CPU));
}


struct calls {
  int n;
  int cpu[8];
  bool irqs_off[8];
  u32 cpus_seen;  // bit per CPU
};

void record(void* arg) {
  auto* c = static_cast<calls*>(arg);
  int cpu = smp_processor_id();
  if (c->n < 8) {
    c->cpu[c->n] = cpu;
    c->irqs_off[c->n] = arch_irqs_disabled();
  }
  __atomic_fetch_or(&c->cpus_seen, 1u << cpu, __ATOMIC_RELAXED);
  __atomic_fetch_add(&c->n, 1, __ATOMIC_RELEASE);
}

bool spin_until_calls(calls* c, int n) {
  for (int i = 0; i < 1000000; ++i) {
    if (__atomic_load_n(&c->n, __ATOMIC_ACQUIRE) >= n) return true;
    zs_checkpoint();
  }
  return false;
}

bool on_cpu1_only(int cpu, void*) { return cpu == CPU; }

cpumask mask_of(int cpu) {
  cpumask m{};
  m.bits[0] = 1u << cpu;
  return m;
}

KTEST(smp_call, single_calls_with_and_without_wait) {
  static smp_ktest::secondary s;
  KASSERT(smp_ktest::bring_up(&s));
  u32 flags = arch_local_irq_save();
  arch_local_irq_enable();  // callers are expected to have interrupts on

  // With wait: it has run on CPU 1, in its interrupt, when the call returns.
  calls c{};
  KEXPECT_EQ(smp_call_function_single(CPU, record, &c, 1), 0);
  KEXPECT_EQ(c.n, 1);
  KEXPECT_EQ(c.cpu[0], CPU);
  KEXPECT(c.irqs_off[0]);

  // Without wait, twice in a row from the same CPU: the second waits for
  // the spare record; both run, in order.
  calls d{};
  KEXPECT_EQ(smp_call_function_single(CPU, record, &d, 0), 0);
  KEXPECT_EQ(smp_call_function_single(CPU, record, &d, 0), 0);
  KEXPECT(spin_until_calls(&d, 2));
  KEXPECT_EQ(d.cpu[0], CPU);
  KEXPECT_EQ(d.cpu[1], CPU);

  // Here: at once, with interrupts off, and on again afterwards.
  calls e{};
  KEXPECT_EQ(smp_call_function_single(0, record, &e, 0), 0);
  KEXPECT_EQ(e.n, 1);
  KEXPECT_EQ(e.cpu[0], 0);
  KEXPECT(e.irqs_off[0]);
  KEXPECT(!arch_irqs_disabled());

  // A CPU that is not online or does not exist: -ENXIO, nothing runs.
  calls f{};
  KEXPECT_EQ(smp_call_function_single(nr_cpu_ids, record, &f, 1), -ENXIO);
  KEXPECT_EQ(smp_call_function_single(-1, record, &f, 1), -ENXIO);
  cpumask none{};
  KEXPECT_EQ(smp_call_function_any(&none, record, &f, 1), -ENXIO);
  KEXPECT_EQ(f.n, 0);

  // Any CPU of a mask: this one when it is in it, else an online one.
  calls g{};
  cpumask both = mask_of(0);
  both.bits[0] |= 1u << CPU;
  KEXPECT_EQ(smp_call_function_any(&both, record, &g, 1), 0);
  cpumask only1 = mask_of(CPU);
  KEXPECT_EQ(smp_call_function_any(&only1, record, &g, 1), 0);
  KEXPECT_EQ(g.cpu[0], 0);
  KEXPECT_EQ(g.cpu[1], CPU);

  arch_local_irq_restore(flags);
  smp_ktest::take_down(&s);
  // With CPU 1 gone, a call to it is refused.
  KEXPECT_EQ(smp_call_function_single(CPU, record, &f, 1), -ENXIO);
  KEXPECT_EQ(f.n, 0);
}

KTEST(smp_call, calls_on_every_cpu_and_on_masks) {
  static smp_ktest::secondary s;
  KASSERT(smp_ktest::bring_up(&s));
  u32 flags = arch_local_irq_save();
  arch_local_irq_enable();  // callers are expected to have interrupts on

  calls a{};
  KEXPECT_EQ(on_each_cpu(record, &a, 1), 0);
  KEXPECT_EQ(a.n, 2);
  KEXPECT_EQ(a.cpus_seen, 3u);
  KEXPECT_EQ(a.cpu[1], 0);  // the calling CPU runs last
  KEXPECT(a.irqs_off[1]);

  // A mask of this CPU alone: smp_call_function_many does nothing.
  calls b{};
  cpumask self = mask_of(0);
  smp_call_function_many(&self, record, &b, true);
  KEXPECT_EQ(b.n, 0);

  // A mask without this CPU runs nothing here.
  calls c{};
  cpumask other = mask_of(CPU);
  on_each_cpu_mask(&other, record, &c, true);
  KEXPECT_EQ(c.n, 1);
  KEXPECT_EQ(c.cpus_seen, 1u << CPU);

  // Only the CPUs the condition picks.
  calls d{};
  on_each_cpu_cond(on_cpu1_only, record, &d, true, GFP_KERNEL);
  KEXPECT_EQ(d.cpus_seen, 1u << CPU);

  // Every other CPU, without waiting.
  calls e{};
  KEXPECT_EQ(smp_call_function(record, &e, 0), 0);
  KEXPECT(spin_until_calls(&e, 1));
  KEXPECT_EQ(e.cpus_seen, 1u << CPU);

  kick_all_cpus_sync();
  arch_local_irq_restore(flags);
  smp_ktest::take_down(&s);
}

}  // namespace
}  // namespace zelvo
