// Softirq requests for another CPU, and hrtimers whose expiry runs in
// softirq context through a high-priority tasklet.
#include <zelvo/hrtimer.h>
#include <zelvo/interrupt.h>
#include <zelvo/smp.h>

#include <asm/irqflags.h>

namespace zelvo {

list_head softirq_work_list[NR_CPUS][NR_SOFTIRQS];

namespace {

// Queues cp on this CPU's list of softirq; the first request raises it.
// Interrupts are off.
void trigger_softirq_here(call_single_data* cp, int softirq) {
  list_head* head = &softirq_work_list[smp_processor_id()][softirq];
  bool was_empty = list_empty(head);
  list_add_tail(&cp->list, head);
  if (was_empty) raise_softirq_irqoff(static_cast<unsigned int>(softirq));
}

void remote_softirq_receive(void* data) {
  auto* cp = static_cast<call_single_data*>(data);
  u32 flags = arch_local_irq_save();
  trigger_softirq_here(cp, static_cast<int>(cp->priv));
  arch_local_irq_restore(flags);
}

}  // namespace

void __send_remote_softirq(call_single_data* cp, int cpu, int this_cpu, int softirq) {
  if (cpu == this_cpu || !cpu_online(cpu)) {
    trigger_softirq_here(cp, softirq);
    return;
  }
  cp->func = remote_softirq_receive;
  cp->info = cp;
  cp->flags = 0;
  cp->priv = static_cast<u32>(softirq);
  __smp_call_function_single(cpu, cp, 0);
}

void send_remote_softirq(call_single_data* cp, int cpu, int softirq) {
  u32 flags = arch_local_irq_save();
  __send_remote_softirq(cp, cpu, smp_processor_id(), softirq);
  arch_local_irq_restore(flags);
}

// ---- Timers run as tasklets -------------------------------------------------------------

namespace {

hrtimer_restart hrtimer_tasklet_trampoline(hrtimer* timer) {
  tasklet_hrtimer* ttimer = container_of(timer, tasklet_hrtimer, timer);
  tasklet_hi_schedule(&ttimer->tasklet);
  return HRTIMER_NORESTART;
}

void tasklet_hrtimer_trampoline(unsigned long data) {
  auto* ttimer = reinterpret_cast<tasklet_hrtimer*>(data);
  if (ttimer->function(&ttimer->timer) != HRTIMER_RESTART) return;
  hrtimer* t = &ttimer->timer;
  ktime_t soft = hrtimer_get_softexpires(t);
  u32 slack = static_cast<u32>(ktime_to_ns(ktime_sub(hrtimer_get_expires(t), soft)));
  hrtimer_start_range_ns(t, soft, slack, HRTIMER_MODE_ABS);
}

}  // namespace

void tasklet_hrtimer_init(tasklet_hrtimer* ttimer, hrtimer_restart (*function)(hrtimer*), int which_clock,
                          hrtimer_mode mode) {
  hrtimer_init(&ttimer->timer, which_clock, mode);
  ttimer->timer.function = hrtimer_tasklet_trampoline;
  tasklet_init(&ttimer->tasklet, tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
  ttimer->function = function;
}

void tasklet_hrtimer_cancel(tasklet_hrtimer* ttimer) {
  hrtimer_cancel(&ttimer->timer);
  tasklet_kill(&ttimer->tasklet);
}

}  // namespace zelvo
