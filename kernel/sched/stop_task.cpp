// The stop class: each CPU's stopper task, which beats every other task
// when it is runnable and is never preempted.
#include "sched.h"

#include <zelvo/sched_cputime.h>
#include <zelvo/bug.h>

namespace zelvo {

namespace {

void enqueue_task_stop(rq* rq, task_struct*, int) { rq->nr_running++; }

void dequeue_task_stop(rq* rq, task_struct*, int) { rq->nr_running--; }

void yield_task_stop(rq*) { BUG(); }

void check_preempt_curr_stop(rq*, task_struct*, int) {}

task_struct* pick_next_task_stop(rq* rq) {
  task_struct* stop = rq->stop;
  if (!stop || !stop->on_rq) return nullptr;
  stop->se.exec_start = rq->clock_task;
  return stop;
}

void put_prev_task_stop(rq* rq, task_struct*) {
  task_struct* curr = rq->curr;
  s64 delta = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta < 0) delta = 0;
  curr->se.sum_exec_runtime += static_cast<u64>(delta);
  account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.exec_start = rq->clock_task;
}

int select_task_rq_stop(task_struct* p, int, int) { return task_cpu(p); }

void set_curr_task_stop(rq* rq) { rq->stop->se.exec_start = rq->clock_task; }

void task_tick_stop(rq*, task_struct*, int) {}

void switched_to_stop(rq*, task_struct*) { BUG(); }

void prio_changed_stop(rq*, task_struct*, int) { BUG(); }

u32 get_rr_interval_stop(rq*, task_struct*) { return 0; }

}  // namespace

const sched_class stop_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
};

}  // namespace zelvo
