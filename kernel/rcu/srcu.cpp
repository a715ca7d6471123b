// Sleepable RCU. Readers count themselves into one of two per-CPU slots; a
// grace period flips the slot new readers use and waits until the old one
// drains on all CPUs, checking twice so that readers moving between CPUs
// cannot fool it.
//
// The callbacks are processed by the domain's delayed work item on the
// system workqueue. Before the workqueues exist nothing can be queued: a
// synchronous waiter then drives the processing itself, and callbacks
// queued meanwhile run when somebody waits on the domain.
#include "tree.h"

#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/percpu.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/srcu.h>

#include <asm/delay.h>
#include <asm/irqflags.h>

namespace zelvo {

namespace {

void batch_init(rcu_batch* b) {
  b->head = nullptr;
  b->tail = &b->head;
}
bool batch_empty(const rcu_batch* b) { return b->tail == &b->head; }
void batch_queue(rcu_batch* b, rcu_head* head) {
  head->next = nullptr;
  *b->tail = head;
  b->tail = &head->next;
}
rcu_head* batch_dequeue(rcu_batch* b) {
  rcu_head* head = b->head;
  if (!head) return nullptr;
  b->head = head->next;
  if (!b->head) b->tail = &b->head;
  return head;
}
// Moves all of from to the end of to.
void batch_move(rcu_batch* to, rcu_batch* from) {
  if (batch_empty(from)) return;
  *to->tail = from->head;
  to->tail = from->tail;
  batch_init(from);
}

u32 sum_over_cpus(srcu_struct* sp, u32 (srcu_struct_array::*field)[2], int idx) {
  u32 sum = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (cpu_possible(cpu)) sum += read_once((per_cpu_ptr(sp->per_cpu_ref, cpu)->*field)[idx]);
  return sum;
}

// Whether slot idx has drained, within the given attempts.
bool try_check_zero(srcu_struct* sp, int idx, int trycount) {
  for (;;) {
    u32 seq = sum_over_cpus(sp, &srcu_struct_array::reader_seq, idx);
    smp_mb();
    if (sum_over_cpus(sp, &srcu_struct_array::reader_count, idx) == 0) {
      smp_mb();
      // A reader that entered after its CPU was summed and left on a CPU
      // summed later leaves the counts at zero but moves the sequence sum.
      if (sum_over_cpus(sp, &srcu_struct_array::reader_seq, idx) == seq) return true;
    }
    if (--trycount <= 0) return false;
    udelay(SRCU_INTERVAL_US);
  }
}

void srcu_advance_batches(srcu_struct* sp, int trycount) {
  if (batch_empty(&sp->batch_check0) && batch_empty(&sp->batch_check1)) return;
  int idle = 1 - static_cast<int>(read_once(sp->completed) & 1);
  if (!try_check_zero(sp, idle, trycount)) return;
  batch_move(&sp->batch_done, &sp->batch_check1);
  if (batch_empty(&sp->batch_check0)) return;
  smp_mb();
  write_once(sp->completed, sp->completed + 1);
  smp_mb();
  batch_move(&sp->batch_check1, &sp->batch_check0);
  int old = 1 - idle;
  if (!try_check_zero(sp, old, trycount > SRCU_TRYCOUNT ? trycount : SRCU_TRYCOUNT)) return;
  batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct* sp) {
  for (int i = 0; i < SRCU_CALLBACK_BATCH; ++i) {
    rcu_head* head = batch_dequeue(&sp->batch_done);
    if (!head) break;
    local_bh_disable();
    head->func(head);
    local_bh_enable();
  }
}

// Asks for another processing run after delay jiffies. A no-op while the
// item is pending, and before the workqueues exist (see __synchronize_srcu).
void srcu_queue_work(srcu_struct* sp, u32 delay) {
  if (keventd_up()) queue_delayed_work(system_wq, &sp->work, delay);
}

void srcu_process(srcu_struct* sp);

void srcu_reschedule(srcu_struct* sp) {
  bool pending = true;
  if (batch_empty(&sp->batch_done) && batch_empty(&sp->batch_check1) && batch_empty(&sp->batch_check0)) {
    u32 flags = spin_lock_irqsave(&sp->queue_lock);
    if (batch_empty(&sp->batch_queue)) {
      sp->running = 0;
      pending = false;
    }
    spin_unlock_irqrestore(&sp->queue_lock, flags);
  }
  if (pending) srcu_queue_work(sp, 1);
}

struct srcu_sync {
  rcu_head head;
  completion done;
};

void wakeme_after_srcu(rcu_head* head) { complete(&container_of(head, srcu_sync, head)->done); }

void __synchronize_srcu(srcu_struct* sp, int trycount) {
  srcu_sync sync;
  init_completion(&sync.done);
  sync.head.func = wakeme_after_srcu;
  bool done = false;
  u32 flags = spin_lock_irqsave(&sp->queue_lock);
  if (!sp->running) {
    // Nobody processes the domain: take it over and check in this task.
    sp->running = 1;
    batch_queue(&sp->batch_check0, &sync.head);
    spin_unlock_irqrestore(&sp->queue_lock, flags);
    srcu_advance_batches(sp, trycount);
    if (!batch_empty(&sp->batch_done)) {
      BUG_ON(sp->batch_done.head != &sync.head);
      batch_dequeue(&sp->batch_done);
      done = true;
    }
    srcu_reschedule(sp);
  } else {
    batch_queue(&sp->batch_queue, &sync.head);
    spin_unlock_irqrestore(&sp->queue_lock, flags);
  }
  if (done) return;
  if (keventd_up()) {
    wait_for_completion(&sync.done);
    return;
  }
  // No worker can run yet: this waiter is the only one who can process.
  while (!try_wait_for_completion(&sync.done)) {
    srcu_process(sp);
    checkpoint();
  }
}

void srcu_process(srcu_struct* sp) {
  if (!batch_empty(&sp->batch_queue)) {
    u32 flags = spin_lock_irqsave(&sp->queue_lock);
    batch_move(&sp->batch_check0, &sp->batch_queue);
    spin_unlock_irqrestore(&sp->queue_lock, flags);
  }
  srcu_advance_batches(sp, 1);
  srcu_invoke_callbacks(sp);
  srcu_reschedule(sp);
}

}  // namespace

int init_srcu_struct(srcu_struct* sp) {
  sp->completed = 0;
  spin_lock_init(&sp->queue_lock);
  sp->running = 0;
  INIT_DELAYED_WORK(&sp->work, process_srcu);
  sp->work.timer.base |= TIMER_IRQSAFE;
  batch_init(&sp->batch_queue);
  batch_init(&sp->batch_check0);
  batch_init(&sp->batch_check1);
  batch_init(&sp->batch_done);
  sp->per_cpu_ref = static_cast<srcu_struct_array*>(__alloc_percpu(sizeof(srcu_struct_array), alignof(srcu_struct_array)));
  return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct* sp) {
  u32 readers = sum_over_cpus(sp, &srcu_struct_array::reader_count, 0) +
                sum_over_cpus(sp, &srcu_struct_array::reader_count, 1);
  if (WARN_ON(readers)) return;  // leaking beats a use after free
  free_percpu(sp->per_cpu_ref);
  sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(srcu_struct* sp) {
  int idx = static_cast<int>(read_once(sp->completed) & 1);
  srcu_struct_array* mine = this_cpu_ptr(sp->per_cpu_ref);
  write_once(mine->reader_count[idx], mine->reader_count[idx] + 1);
  smp_mb();
  write_once(mine->reader_seq[idx], mine->reader_seq[idx] + 1);
  return idx;
}

void __srcu_read_unlock(srcu_struct* sp, int idx) {
  smp_mb();
  u32 flags = arch_local_irq_save();
  srcu_struct_array* mine = this_cpu_ptr(sp->per_cpu_ref);
  write_once(mine->reader_count[idx], mine->reader_count[idx] - 1);
  arch_local_irq_restore(flags);
}

void call_srcu(srcu_struct* sp, rcu_head* head, rcu_callback_t func) {
  head->next = nullptr;
  head->func = func;
  u32 flags = spin_lock_irqsave(&sp->queue_lock);
  batch_queue(&sp->batch_queue, head);
  if (!sp->running) {
    sp->running = 1;
    srcu_queue_work(sp, 0);
  }
  spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void process_srcu(work_struct* work) {
  srcu_process(container_of(to_delayed_work(work), srcu_struct, work));
}

void synchronize_srcu(srcu_struct* sp) {
  __synchronize_srcu(sp, read_once(rcu_expedited) ? SRCU_EXP_TRYCOUNT : SRCU_TRYCOUNT);
}
void synchronize_srcu_expedited(srcu_struct* sp) { __synchronize_srcu(sp, SRCU_EXP_TRYCOUNT); }
void srcu_barrier(srcu_struct* sp) { synchronize_srcu(sp); }
u32 srcu_batches_completed(srcu_struct* sp) { return read_once(sp->completed); }

}  // namespace zelvo
