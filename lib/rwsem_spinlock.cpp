// Read-write semaphores built on a spinlock. Every step runs under the wait
// lock with interrupts disabled, except the sleeping itself.
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

// The queue, set up on first use (see rw_semaphore); under the wait lock.
list_head* wait_queue(rw_semaphore* sem) {
  if (!sem->wait_list.next) INIT_LIST_HEAD(&sem->wait_list);
  return &sem->wait_list;
}

bool queue_empty(rw_semaphore* sem) { return list_empty(wait_queue(sem)); }

rwsem_waiter* first_waiter(rw_semaphore* sem) { return list_entry(sem->wait_list.next, rwsem_waiter, list); }

// Serves the head of the queue: a writer is only woken (when allowed), to
// take the semaphore itself; a run of readers is granted at once.
void do_wake(rw_semaphore* sem, bool wake_writer) {
  rwsem_waiter* waiter = first_waiter(sem);
  if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
    if (wake_writer) wake_up_process(waiter->task);
    return;
  }
  s32 granted = 0;
  for (;;) {
    list_head* next = waiter->list.next;
    list_del_init(&waiter->list);
    task_struct* task = waiter->task;
    // Once the task field is clear the reader may return and its record,
    // on its stack, vanish: nothing of it is touched afterwards.
    smp_mb();
    __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELAXED);
    wake_up_process(task);
    put_task_struct(task);
    granted++;
    if (next == &sem->wait_list) break;
    waiter = list_entry(next, rwsem_waiter, list);
    if (!(waiter->flags & RWSEM_WAITING_FOR_READ)) break;
  }
  sem->activity += granted;
}

}  // namespace

void __init_rwsem(rw_semaphore* sem, const char*, void*) {
  sem->activity = 0;
  spin_lock_init(&sem->wait_lock);
  INIT_LIST_HEAD(&sem->wait_list);
}

void __down_read(rw_semaphore* sem) {
  u32 flags = spin_lock_irqsave(&sem->wait_lock);
  if (sem->activity >= 0 && queue_empty(sem)) {
    sem->activity++;
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    return;
  }
  task_struct* task = get_current();
  set_task_state(task, TASK_UNINTERRUPTIBLE);
  rwsem_waiter waiter;
  waiter.task = task;
  waiter.flags = RWSEM_WAITING_FOR_READ;
  // The waker wakes the task after granting: the record must outlive that.
  get_task_struct(task);
  list_add_tail(&waiter.list, wait_queue(sem));
  spin_unlock_irqrestore(&sem->wait_lock, flags);

  while (__atomic_load_n(&waiter.task, __ATOMIC_RELAXED)) {
    schedule();
    set_task_state(task, TASK_UNINTERRUPTIBLE);
  }
  __set_task_state(task, TASK_RUNNING);
}

int __down_read_trylock(rw_semaphore* sem) {
  spin_irqsave_guard guard(&sem->wait_lock);
  if (sem->activity < 0 || !queue_empty(sem)) return 0;
  sem->activity++;
  return 1;
}

void __down_write(rw_semaphore* sem) { __down_write_nested(sem, 0); }

void __down_write_nested(rw_semaphore* sem, int) {
  u32 flags = spin_lock_irqsave(&sem->wait_lock);
  task_struct* task = get_current();
  rwsem_waiter waiter;
  waiter.task = task;
  waiter.flags = RWSEM_WAITING_FOR_WRITE;
  list_add_tail(&waiter.list, wait_queue(sem));
  // A writer takes a free semaphore even with others queued ahead of it;
  // nobody grants it the hold.
  while (sem->activity != 0) {
    set_task_state(task, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    schedule();
    flags = spin_lock_irqsave(&sem->wait_lock);
  }
  sem->activity = -1;
  list_del_init(&waiter.list);
  __set_task_state(task, TASK_RUNNING);
  spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int __down_write_trylock(rw_semaphore* sem) {
  spin_irqsave_guard guard(&sem->wait_lock);
  if (sem->activity != 0) return 0;
  sem->activity = -1;
  return 1;
}

void __up_read(rw_semaphore* sem) {
  spin_irqsave_guard guard(&sem->wait_lock);
  // Readers queue only behind someone else, so the head is a writer.
  if (--sem->activity == 0 && !queue_empty(sem)) wake_up_process(first_waiter(sem)->task);
}

void __up_write(rw_semaphore* sem) {
  spin_irqsave_guard guard(&sem->wait_lock);
  sem->activity = 0;
  if (!queue_empty(sem)) do_wake(sem, true);
}

void __downgrade_write(rw_semaphore* sem) {
  spin_irqsave_guard guard(&sem->wait_lock);
  sem->activity = 1;
  if (!queue_empty(sem)) do_wake(sem, false);
}

int rwsem_is_locked(rw_semaphore* sem) {
  u32 flags = arch_local_irq_save();
  int locked = 1;
  if (spin_trylock(&sem->wait_lock)) {
    locked = sem->activity != 0;
    spin_unlock(&sem->wait_lock);
  }
  arch_local_irq_restore(flags);
  return locked;
}

}  // namespace zelvo
