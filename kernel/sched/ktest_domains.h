// Test fixture: the scheduling domains of both CPUs, with CPU 1 counted
// online and active but not running, so that balancing decisions can be
// driven from CPU 0 against hand-queued tasks. Everything goes back to the
// start-up state afterwards: no domains, the default root domain.
#pragma once

#include "sched_test_util.h"

namespace zelvo::sched_test {

inline cpumask mask_of(u32 bits) { return cpumask{{bits}}; }

struct domains_guard {
  explicit domains_guard(u32 cpu_map_bits, const sched_domain_attr* attr = nullptr, bool cpu1_up = true)
      : cpu1_up(cpu1_up) {
    setup();
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) was_online[cpu] = cpu_rq(cpu)->online;
    if (cpu1_up) {
      set_cpu_online(1, true);
      set_cpu_active(1, true);
    }
    cpumask map = mask_of(cpu_map_bits);
    ret = build_sched_domains(&map, attr);
  }
  ~domains_guard() {
    // Inactive first, so that CPU 1's queue does not come online in the
    // default root domain.
    if (cpu1_up) set_cpu_active(1, false);
    for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
      cpu_attach_domain(nullptr, &def_root_domain, cpu);
      sd_llc_id[cpu] = 0;
      // A queue that was offline in the default root domain stays so.
      rq* rq = cpu_rq(cpu);
      u32 flags = _raw_spin_lock_irqsave(&rq->lock);
      if (!was_online[cpu]) set_rq_offline(rq);
      _raw_spin_unlock_irqrestore(&rq->lock, flags);
    }
    if (cpu1_up) set_cpu_online(1, false);
    update_sysctl();  // the fair class's granularity follows the online CPUs
    rcu_barrier();
  }
  bool cpu1_up;
  int was_online[NR_CPUS];
  int ret;
};

// Queues a prepared (never run) task on cpu's run queue, as a wake-up there
// would.
inline void queue_on(task_struct* p, int cpu) {
  rq* rq = cpu_rq(cpu);
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  set_task_cpu(p, cpu);
  update_rq_clock(rq);
  activate_task(rq, p, 0);
  p->on_rq = 1;
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// Takes a queued task off its run queue again.
inline void unqueue(task_struct* p) {
  u32 flags;
  rq* rq = task_rq_lock(p, &flags);
  deactivate_task(rq, p, 0);
  p->on_rq = 0;
  set_task_cpu(p, 0);
  task_rq_unlock(rq, p, flags);
}

}  // namespace zelvo::sched_test
