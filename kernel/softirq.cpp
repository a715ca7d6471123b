// Softirqs: the ten classes of deferred interrupt work with their per-CPU
// pending masks and run loop, bottom-half disabling, interrupt entry and
// exit, and tasklets queued per CPU on two of the classes.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/cpu.h>
#include <zelvo/notifier.h>
#include <zelvo/smpboot.h>
#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

namespace zelvo {

const char* const softirq_to_name[NR_SOFTIRQS] = {"HI",     "TIMER", "NET_TX", "NET_RX",  "BLOCK",
                                                  "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

task_struct* ksoftirqd[NR_CPUS];

namespace {

constexpr int MAX_SOFTIRQ_RESTART = 10;
constexpr u32 MAX_SOFTIRQ_JIFFIES = 2;  // 2 ms

softirq_action softirq_vec[NR_SOFTIRQS];

// The first word of each CPU's cache-line-aligned entry is its pending mask.
struct alignas(SMP_CACHE_BYTES) irq_cpustat {
  u32 softirq_pending;
};
irq_cpustat irq_stat[NR_CPUS];

struct tasklet_head {
  tasklet_struct* head;
  tasklet_struct** tail;
};
tasklet_head tasklet_vec[NR_CPUS];
tasklet_head tasklet_hi_vec[NR_CPUS];

u32& pending_word() { return irq_stat[smp_processor_id()].softirq_pending; }

void run_one_softirq(int nr) {
  ++kstat[smp_processor_id()].softirqs[nr];
  u32 before = preempt_count();
  softirq_vec[nr].action(&softirq_vec[nr]);
  u32 after = preempt_count();
  if (after != before) {
    printk(KERN_ERR "huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
           static_cast<unsigned int>(nr), softirq_to_name[nr], reinterpret_cast<void*>(softirq_vec[nr].action),
           before, after);
    preempt_count_set(before);
  }
}

void tasklet_append(tasklet_head* list, tasklet_struct* t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

// Detaches this CPU's list and runs each tasklet that is free and enabled;
// the others go back on the list for the next pass.
void run_tasklets(tasklet_head* lists, unsigned int softirq) {
  arch_local_irq_disable();
  tasklet_head* own = &lists[smp_processor_id()];
  tasklet_struct* list = own->head;
  own->head = nullptr;
  own->tail = &own->head;
  arch_local_irq_enable();
  while (list) {
    tasklet_struct* t = list;
    list = list->next;
    if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
      if (!atomic_read(&t->count)) {
        if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) BUG();
        t->func(t->data);
        clear_bit(TASKLET_STATE_RUN, &t->state);
        continue;
      }
      clear_bit(TASKLET_STATE_RUN, &t->state);
    }
    arch_local_irq_disable();
    tasklet_append(&lists[smp_processor_id()], t);
    __raise_softirq_irqoff(softirq);
    arch_local_irq_enable();
  }
}

void tasklet_action(softirq_action*) { run_tasklets(tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(softirq_action*) { run_tasklets(tasklet_hi_vec, HI_SOFTIRQ); }

void warn_bh_enable_context() {
  WARN_ON_ONCE(in_irq() || arch_irqs_disabled());
}

}  // namespace

void open_softirq(int nr, void (*action)(softirq_action* self)) { softirq_vec[nr].action = action; }

void (*softirq_handler(int nr))(softirq_action* self) { return softirq_vec[nr].action; }

u32 local_softirq_pending() { return pending_word(); }

void __raise_softirq_irqoff(unsigned int nr) { pending_word() |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr) {
  __raise_softirq_irqoff(nr);
  // In interrupt context irq_exit or the softirq run loop serves it.
  if (!in_interrupt()) wakeup_softirqd();
}

void raise_softirq(unsigned int nr) {
  u32 flags = arch_local_irq_save();
  raise_softirq_irqoff(nr);
  arch_local_irq_restore(flags);
}

void wakeup_softirqd() {
  task_struct* tsk = ksoftirqd[smp_processor_id()];
  if (tsk && task_state(tsk) != TASK_RUNNING) wake_up_process(tsk);
}

void __do_softirq() {
  u32 end = jiffies + MAX_SOFTIRQ_JIFFIES;
  int restart = MAX_SOFTIRQ_RESTART;
  u32 pending = local_softirq_pending();
  preempt_count_add(SOFTIRQ_OFFSET);
  for (;;) {
    pending_word() = 0;
    arch_local_irq_enable();
    for (int nr = 0; pending; ++nr, pending >>= 1)
      if ((pending & 1) && softirq_vec[nr].action) run_one_softirq(nr);
    arch_local_irq_disable();
    pending = local_softirq_pending();
    if (!pending) break;
    if (static_cast<s32>(jiffies - end) < 0 && !need_resched() && --restart) continue;
    wakeup_softirqd();
    break;
  }
  rcu_bh_qs(smp_processor_id());
  __local_bh_enable(SOFTIRQ_OFFSET);
}

void do_softirq() {
  if (in_interrupt()) return;
  u32 flags = arch_local_irq_save();
  if (local_softirq_pending()) __do_softirq();
  arch_local_irq_restore(flags);
}

// ---- Bottom halves -------------------------------------------------------------------

u32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }

void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }

void __local_bh_enable(u32 cnt) {
  WARN_ON_ONCE(in_irq());
  WARN_ON_ONCE(!arch_irqs_disabled());
  preempt_count_sub(cnt);
}

void _local_bh_enable() { preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

// The count stays raised by one while the softirqs run, so that nothing
// preempts them.
void local_bh_enable_ip(uintptr_t) {
  warn_bh_enable_context();
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET - 1);
  if (!in_interrupt() && local_softirq_pending()) do_softirq();
  preempt_count_sub(1);
}

void local_bh_enable() { local_bh_enable_ip(0); }

// ---- Interrupt entry and exit ----------------------------------------------------------

void irq_enter() {
  rcu_irq_enter();
  preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit() {
  arch_local_irq_disable();
  preempt_count_sub(HARDIRQ_OFFSET);
  if (!in_interrupt() && local_softirq_pending()) {
    if (force_irqthreads) wakeup_softirqd();
    else __do_softirq();
  }
  rcu_irq_exit();
}

// ---- The softirq thread's body ----------------------------------------------------------

int ksoftirqd_should_run(unsigned int cpu) { return irq_stat[cpu].softirq_pending != 0; }

void run_ksoftirqd(unsigned int cpu) {
  arch_local_irq_disable();
  if (local_softirq_pending()) __do_softirq();
  arch_local_irq_enable();
  rcu_note_context_switch(static_cast<int>(cpu));
}

// ---- The softirq threads ------------------------------------------------------------------

namespace {

// CPUs coming and going need nothing of the softirq code itself: their
// threads are parked and unparked by the per-CPU thread framework.
int cpu_callback(notifier_block*, u32, void*) { return NOTIFY_OK; }

notifier_block cpu_nfb = {cpu_callback, nullptr, 0};

}  // namespace

// "ksoftirqd/%u": runs its CPU's pending softirqs whenever interrupt exit
// left them to it.
smp_hotplug_thread softirq_threads = {
    .store = ksoftirqd,
    .list = {},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = 0,
    .thread_comm = "ksoftirqd/%u",
};

int spawn_ksoftirqd() {
  register_cpu_notifier(&cpu_nfb);
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}

early_initcall(spawn_ksoftirqd);

// ---- Tasklets ------------------------------------------------------------------------------

void tasklet_init(tasklet_struct* t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}

bool tasklet_test_and_set_sched(tasklet_struct* t) { return test_and_set_bit(TASKLET_STATE_SCHED, &t->state); }

void __tasklet_schedule(tasklet_struct* t) {
  u32 flags = arch_local_irq_save();
  tasklet_append(&tasklet_vec[smp_processor_id()], t);
  raise_softirq_irqoff(TASKLET_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void __tasklet_hi_schedule(tasklet_struct* t) {
  u32 flags = arch_local_irq_save();
  tasklet_append(&tasklet_hi_vec[smp_processor_id()], t);
  raise_softirq_irqoff(HI_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void __tasklet_hi_schedule_first(tasklet_struct* t) {
  BUG_ON(!arch_irqs_disabled());
  tasklet_head* list = &tasklet_hi_vec[smp_processor_id()];
  t->next = list->head;
  if (!list->head) list->tail = &t->next;
  list->head = t;
  __raise_softirq_irqoff(HI_SOFTIRQ);
}

void tasklet_disable(tasklet_struct* t) {
  tasklet_disable_nosync(t);
  while (test_bit(TASKLET_STATE_RUN, &t->state)) schedule();
  smp_mb();
}

void tasklet_kill(tasklet_struct* t) {
  if (in_interrupt()) printk("Attempt to kill tasklet from interrupt\n");
  while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
    do {
      schedule();
    } while (test_bit(TASKLET_STATE_SCHED, &t->state));
  }
  while (test_bit(TASKLET_STATE_RUN, &t->state)) schedule();
  clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void softirq_init() {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
    tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
    for (list_head& requests : softirq_work_list[cpu]) INIT_LIST_HEAD(&requests);
  }
  open_softirq(TASKLET_SOFTIRQ, tasklet_action);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

}  // namespace zelvo
