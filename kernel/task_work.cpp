// Task work. Additions push on the head of the task's list without a lock;
// a canceller unlinks under the task's lock, and a runner takes the whole
// list and then waits for that lock to be free, so that a cancelled record
// is never run and a record being run is never handed to a canceller.
#include <zelvo/task_work.h>

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

// Stored as the head once an exiting task has run its final work.
rcu_head work_exited;

// The lock that orders cancellation against running. It is the task's
// priority-inheritance lock once the scheduler's part of the task record
// holds one; until then the task lock serves, taken the same way.
spinlock* task_work_lock(task_struct* task) { return &task->alloc_lock; }

rcu_head* load_head(task_struct* task) { return __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE); }

bool swap_link(rcu_head** link, rcu_head* expected, rcu_head* desired) {
  return __atomic_compare_exchange_n(link, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void run_task_work(bool exiting) {
  task_struct* task = get_current();
  for (;;) {
    rcu_head* work;
    // Take the whole list; an exiting task closes an empty one for good.
    do {
      work = load_head(task);
      // A closed list stays closed and holds nothing to run.
      if (work == &work_exited || (!work && !exiting)) return;
    } while (!swap_link(&task->task_works, work, work ? nullptr : &work_exited));
    if (!work) return;

    // A canceller that found a record before the list was taken is done
    // with it before this runs.
    while (spin_is_locked(task_work_lock(task))) checkpoint();
    smp_mb();

    // The list is newest first: reverse it to run in the order of adding.
    rcu_head* head = nullptr;
    while (work) {
      rcu_head* next = work->next;
      work->next = head;
      head = work;
      work = next;
    }
    while (head) {
      rcu_head* next = head->next;
      head->func(head);
      head = next;
    }
  }
}

}  // namespace

int task_work_add(task_struct* task, rcu_head* work, bool notify) {
  rcu_head* head;
  do {
    head = load_head(task);
    if (head == &work_exited) return -ESRCH;
    work->next = head;
  } while (!swap_link(&task->task_works, head, work));
  // The return-to-user path runs the list when it finds the notify-resume
  // flag; a task running on the other CPU is interrupted so that it looks
  // before it next reaches user mode.
  if (notify && !test_and_set_ti_thread_flag(task_thread_info(task), TIF_NOTIFY_RESUME)) kick_process(task);
  return 0;
}

rcu_head* task_work_cancel(task_struct* task, void (*func)(rcu_head*)) {
  rcu_head** pprev = &task->task_works;
  rcu_head* work;
  u32 flags = spin_lock_irqsave(task_work_lock(task));
  while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
    if (work == &work_exited) {
      work = nullptr;
      break;
    }
    if (work->func != func) {
      pprev = &work->next;
    } else if (swap_link(pprev, work, work->next)) {
      break;
    }
    // A failed swap means an addition changed the head: look again at the
    // same link.
  }
  spin_unlock_irqrestore(task_work_lock(task), flags);
  return work;
}

void task_work_run() { run_task_work(false); }

void exit_task_work(task_struct* task) {
  BUG_ON(task != get_current());
  run_task_work(true);
}

}  // namespace zelvo
