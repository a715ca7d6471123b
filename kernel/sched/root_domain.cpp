// Root domains: the CPUs of a partition, those online, and their shared
// real-time overload state and CPU priority map. Every run queue starts in
// the default one; the domain build gives each partition its own.
#include "sched.h"

#include <zelvo/bitmap.h>

namespace zelvo {

root_domain def_root_domain;

void set_rq_online(rq* rq) {
  if (rq->online) return;
  __set_bit(static_cast<u32>(rq->cpu), rq->rd->online.bits);
  rq->online = 1;
  for (const sched_class* c = &stop_sched_class; c; c = c->next)
    if (c->rq_online) c->rq_online(rq);
}

void set_rq_offline(rq* rq) {
  if (!rq->online) return;
  for (const sched_class* c = &stop_sched_class; c; c = c->next)
    if (c->rq_offline) c->rq_offline(rq);
  __clear_bit(static_cast<u32>(rq->cpu), rq->rd->online.bits);
  rq->online = 0;
}

void rq_attach_root(rq* rq, root_domain* rd) {
  root_domain* old_rd = nullptr;
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  if (rq->rd) {
    old_rd = rq->rd;
    if (cpumask_test_cpu(rq->cpu, &old_rd->online)) set_rq_offline(rq);
    __clear_bit(static_cast<u32>(rq->cpu), old_rd->span.bits);
    // The last run queue leaving it frees it, after a grace period.
    if (atomic_dec_return(&old_rd->refcount) != 0) old_rd = nullptr;
  }
  atomic_inc(&rd->refcount);
  rq->rd = rd;
  __set_bit(static_cast<u32>(rq->cpu), rd->span.bits);
  if (cpu_active(rq->cpu)) set_rq_online(rq);
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
  if (old_rd) call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

}  // namespace zelvo
