// Cross-CPU function calls. Each CPU has a queue of call records; a caller
// queues a record on the target's queue and raises the call-function
// interrupt there, whose handler runs the queue. CSD_FLAG_LOCK hands the
// record back: the caller that waits spins until the target cleared it.
#include <zelvo/bug.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

constexpr u32 CPU_UP_PREPARE_ACTION = 3;
constexpr u32 TASKS_FROZEN_BIT = 0x10;

struct call_queue {
  list_head list;
  spinlock lock;
};

// The state of a many-CPU call issued from one CPU: a record per target,
// the targets, and the CPUs still to be signalled.
struct call_function_data {
  call_single_data* csd;
  cpumask cpumask_targets;
  cpumask cpumask_ipi;
};

call_queue call_single_queue[NR_CPUS];
call_single_data csd_data[NR_CPUS];
call_function_data cfd_data[NR_CPUS];

bool mask_has(const cpumask* m, int cpu) { return cpumask_test_cpu(cpu, m); }
void mask_set(cpumask* m, int cpu) { m->bits[cpu / 32] |= 1u << (cpu % 32); }

u16 csd_flags(const call_single_data* csd) { return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE); }

void csd_lock_wait(call_single_data* csd) {
  while (csd_flags(csd) & CSD_FLAG_LOCK) checkpoint();
}

void csd_lock(call_single_data* csd) {
  csd_lock_wait(csd);
  __atomic_fetch_or(&csd->flags, CSD_FLAG_LOCK, __ATOMIC_RELAXED);
  smp_mb();
}

void csd_unlock(call_single_data* csd) {
  WARN_ON(!(csd_flags(csd) & CSD_FLAG_LOCK));
  smp_mb();
  __atomic_fetch_and(&csd->flags, static_cast<u16>(~CSD_FLAG_LOCK), __ATOMIC_RELEASE);
}

void run_here_irqs_off(smp_call_func_t func, void* info) {
  u32 flags = arch_local_irq_save();
  func(info);
  arch_local_irq_restore(flags);
}

// Callers are expected to have interrupts on: a waiting caller with them
// off could deadlock against a CPU that waits for it.
bool calling_with_irqs_off() {
  return cpu_online(smp_processor_id()) && arch_irqs_disabled() && !oops_in_progress;
}

// Queues the locked record on cpu; the first record of an empty queue
// raises the interrupt, later ones find it pending.
void generic_exec_single(int cpu, call_single_data* csd, int wait) {
  call_queue* q = &call_single_queue[cpu];
  u32 flags = _raw_spin_lock_irqsave(&q->lock);
  bool was_empty = list_empty(&q->list);
  list_add_tail(&csd->list, &q->list);
  _raw_spin_unlock_irqrestore(&q->lock, flags);
  if (was_empty) arch_send_call_function_single_ipi(cpu);
  if (wait) csd_lock_wait(csd);
}

int first_other_online(const cpumask* mask, int after, int self) {
  for (int cpu = after + 1; cpu < nr_cpu_ids; ++cpu)
    if (cpu != self && mask_has(mask, cpu) && cpu_online(cpu)) return cpu;
  return nr_cpu_ids;
}

void do_nothing(void*) {}

// Moves the whole queue onto local (an empty list head) and leaves it empty.
void detach_queue(call_queue* q, list_head* local) {
  u32 flags = _raw_spin_lock_irqsave(&q->lock);
  if (list_empty(&q->list)) {
    INIT_LIST_HEAD(local);
  } else {
    local->next = q->list.next;
    local->prev = q->list.prev;
    local->next->prev = local;
    local->prev->next = local;
    INIT_LIST_HEAD(&q->list);
  }
  _raw_spin_unlock_irqrestore(&q->lock, flags);
}

notifier_block hotplug_cfd_notifier = {.notifier_call = hotplug_cfd};

}  // namespace

void setup_nr_cpu_ids() {
  int highest = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) highest = cpu;
  nr_cpu_ids = highest + 1;
}

void generic_smp_call_function_single_interrupt() {
  int self = smp_processor_id();
  WARN_ON_ONCE(!cpu_online(self));
  list_head local;
  detach_queue(&call_single_queue[self], &local);
  while (!list_empty(&local)) {
    call_single_data* csd = list_entry(local.next, call_single_data, list);
    list_del(&csd->list);
    // A record queued unlocked belongs to its function from here on: it may
    // free or reuse it, so the record is not touched after the call.
    u16 flags = csd_flags(csd);
    csd->func(csd->info);
    if (flags & CSD_FLAG_LOCK) csd_unlock(csd);
  }
}

int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait) {
  WARN_ON_ONCE(calling_with_irqs_off());
  int self = smp_processor_id();
  if (cpu == self) {
    run_here_irqs_off(func, info);
    return 0;
  }
  if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_online(cpu)) return -ENXIO;
  call_single_data on_stack{};
  call_single_data* csd = wait ? &on_stack : &csd_data[self];
  csd_lock(csd);
  csd->func = func;
  csd->info = info;
  generic_exec_single(cpu, csd, wait);
  return 0;
}

void __smp_call_function_single(int cpu, call_single_data* csd, int wait) {
  WARN_ON_ONCE(wait && calling_with_irqs_off());
  if (cpu == smp_processor_id()) {
    run_here_irqs_off(csd->func, csd->info);
    return;
  }
  csd_lock(csd);
  generic_exec_single(cpu, csd, wait);
}

void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait) {
  WARN_ON_ONCE(calling_with_irqs_off() && !early_boot_irqs_disabled);
  int self = smp_processor_id();
  int cpu = first_other_online(mask, -1, self);
  if (cpu >= nr_cpu_ids) return;
  if (first_other_online(mask, cpu, self) >= nr_cpu_ids) {
    smp_call_function_single(cpu, func, info, wait);
    return;
  }

  call_function_data* cfd = &cfd_data[self];
  cfd->cpumask_targets = cpumask{};
  for (int c = 0; c < nr_cpu_ids; ++c)
    if (c != self && mask_has(mask, c) && cpu_online(c)) mask_set(&cfd->cpumask_targets, c);
  if (__first_cpu(&cfd->cpumask_targets) >= nr_cpu_ids) return;  // gone offline meanwhile
  cfd->cpumask_ipi = cfd->cpumask_targets;

  for_each_cpu(cpu, &cfd->cpumask_targets) {
    call_single_data* csd = &cfd->csd[cpu];
    csd_lock(csd);
    csd->func = func;
    csd->info = info;
    call_queue* q = &call_single_queue[cpu];
    u32 flags = _raw_spin_lock_irqsave(&q->lock);
    list_add_tail(&csd->list, &q->list);
    _raw_spin_unlock_irqrestore(&q->lock, flags);
  }
  arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
  if (wait) {
    for_each_cpu(cpu, &cfd->cpumask_targets) csd_lock_wait(&cfd->csd[cpu]);
  }
}

int smp_call_function(smp_call_func_t func, void* info, int wait) {
  smp_call_function_many(cpu_online_mask, func, info, wait != 0);
  return 0;
}

int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait) {
  int self = smp_processor_id();
  int cpu = mask_has(mask, self) ? self : nr_cpu_ids;
  for (int c = 0; cpu >= nr_cpu_ids && c < nr_cpu_ids; ++c)
    if (mask_has(mask, c) && cpu_online(c)) cpu = c;
  return smp_call_function_single(cpu, func, info, wait);
}

int on_each_cpu(smp_call_func_t func, void* info, int wait) {
  smp_call_function(func, info, wait);
  run_here_irqs_off(func, info);
  return 0;
}

void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait) {
  smp_call_function_many(mask, func, info, wait);
  if (mask_has(mask, smp_processor_id())) {
    arch_local_irq_disable();
    func(info);
    arch_local_irq_enable();
  }
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void* info), smp_call_func_t func, void* info, bool wait,
                      gfp_t) {
  cpumask chosen{};
  int cpu;
  for_each_online_cpu(cpu) {
    if (cond_func(cpu, info)) mask_set(&chosen, cpu);
  }
  on_each_cpu_mask(&chosen, func, info, wait);
}

void kick_all_cpus_sync() {
  smp_mb();
  smp_call_function(do_nothing, nullptr, 1);
}

int hotplug_cfd(notifier_block*, u32 action, void* hcpu) {
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  if ((action & ~TASKS_FROZEN_BIT) != CPU_UP_PREPARE_ACTION) return NOTIFY_OK;
  call_function_data* cfd = &cfd_data[cpu];
  cfd->cpumask_targets = cpumask{};
  cfd->cpumask_ipi = cpumask{};
  if (!cfd->csd) {
    cfd->csd = static_cast<call_single_data*>(kcalloc(NR_CPUS, sizeof(call_single_data), GFP_KERNEL));
    if (!cfd->csd) return NOTIFY_STOP_MASK | (NOTIFY_OK - static_cast<int>(-ENOMEM));
  }
  return NOTIFY_OK;
}

void call_function_init() {
  int cpu;
  for_each_possible_cpu(cpu) {
    INIT_LIST_HEAD(&call_single_queue[cpu].list);
    spin_lock_init(&call_single_queue[cpu].lock);
  }
  void* boot = reinterpret_cast<void*>(static_cast<uintptr_t>(smp_processor_id()));
  hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE_ACTION, boot);
  // CPU callbacks: register_cpu_notifier(&hotplug_cfd_notifier) once the
  // CPU chain is in the tree; until then every possible CPU is prepared here.
  for_each_possible_cpu(cpu) {
    hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE_ACTION, reinterpret_cast<void*>(static_cast<uintptr_t>(cpu)));
  }
}

}  // namespace zelvo
