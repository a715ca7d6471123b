// The default root domain: the CPUs that share real-time overload state and
// the CPU priority map. Building the scheduling domains proper is not done
// yet; every run queue is attached here at start-up.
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
  u32 flags = _raw_spin_lock_irqsave(&rq->lock);
  if (rq->rd) {
    if (cpumask_test_cpu(rq->cpu, &rq->rd->online)) set_rq_offline(rq);
    __clear_bit(static_cast<u32>(rq->cpu), rq->rd->span.bits);
  }
  rq->rd = rd;
  __set_bit(static_cast<u32>(rq->cpu), rd->span.bits);
  if (cpu_active(rq->cpu)) set_rq_online(rq);
  _raw_spin_unlock_irqrestore(&rq->lock, flags);
}

}  // namespace zelvo
