// The idle class: each CPU's idle task, which runs only when no other class
// has a task. It is never queued.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/printk.h>

#include <asm/irqflags.h>

namespace zelvo {

namespace {

void dequeue_task_idle(rq* rq, task_struct*, int) {
  // The idle task must never go to sleep: report it and schedule on.
  spin_unlock_irq(&rq->lock);
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  // The call trace comes with the architecture's stack unwinder.
  _raw_spin_lock_irq(&rq->lock);
}

void check_preempt_curr_idle(rq* rq, task_struct*, int) { resched_task(rq->idle); }

task_struct* pick_next_task_idle(rq* rq) { return rq->idle; }

void put_prev_task_idle(rq*, task_struct*) {}

int select_task_rq_idle(task_struct* p, int, int) { return task_cpu(p); }

void set_curr_task_idle(rq*) {}

void task_tick_idle(rq*, task_struct*, int) {}

void switched_to_idle(rq*, task_struct*) { BUG(); }

void prio_changed_idle(rq*, task_struct*, int) { BUG(); }

u32 get_rr_interval_idle(rq*, task_struct*) { return 0; }

}  // namespace

const sched_class idle_sched_class = {
    .next = nullptr,
    .dequeue_task = dequeue_task_idle,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
};

}  // namespace zelvo
