#include <zelvo/ktest.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>

namespace zelvo {
namespace {

// A sleeping task as the queue sees it: its record queued and itself marked
// asleep, as a task waiting in __down_read or __down_write leaves them.
struct sleeper {
  task_struct task{};
  rwsem_waiter waiter{};
  void queue(rw_semaphore* sem, u32 kind) {
    task.state = TASK_UNINTERRUPTIBLE;
    task.usage = 2;  // a live task's own references
    waiter.task = &task;
    waiter.flags = kind;
    if (kind & RWSEM_WAITING_FOR_READ) get_task_struct(&task);
    list_add_tail(&waiter.list, &sem->wait_list);
  }
  bool granted() const { return waiter.task == nullptr; }
  bool asleep() const { return task_state(&task) == TASK_UNINTERRUPTIBLE; }
};

int queue_length(rw_semaphore* sem) {
  int n = 0;
  for (list_head* l = sem->wait_list.next; l != &sem->wait_list; l = l->next) n++;
  return n;
}

KTEST(rwsem, readers_share_writers_exclude) {
  rw_semaphore sem = {};  // zero-filled: ready without a call
  down_read(&sem);
  down_read(&sem);
  KEXPECT_EQ(sem.activity, 2);
  KEXPECT_EQ(down_write_trylock(&sem), 0);
  up_read(&sem);
  up_read(&sem);
  KEXPECT_EQ(rwsem_is_locked(&sem), 0);
  down_write(&sem);
  KEXPECT_EQ(sem.activity, -1);
  KEXPECT_EQ(down_read_trylock(&sem), 0);
  KEXPECT_EQ(rwsem_is_locked(&sem), 1);
  downgrade_write(&sem);
  KEXPECT_EQ(sem.activity, 1);
  KEXPECT_EQ(down_read_trylock(&sem), 1);
  up_read(&sem);
  up_read(&sem);
  KEXPECT_EQ(sem.activity, 0);
  KEXPECT(list_empty(&sem.wait_list));
  KEXPECT_EQ(task_state(get_current()), TASK_RUNNING);

  // A busy inner lock counts as held.
  spin_lock(&sem.wait_lock);
  KEXPECT_EQ(rwsem_is_locked(&sem), 1);
  spin_unlock(&sem.wait_lock);
}

KTEST(rwsem, released_writer_grants_the_leading_readers) {
  rw_semaphore sem;
  init_rwsem(&sem);
  KEXPECT_EQ(__down_write_trylock(&sem), 1);
  sleeper r1, r2, w3, r4;
  r1.queue(&sem, RWSEM_WAITING_FOR_READ);
  r2.queue(&sem, RWSEM_WAITING_FOR_READ);
  w3.queue(&sem, RWSEM_WAITING_FOR_WRITE);
  r4.queue(&sem, RWSEM_WAITING_FOR_READ);
  __up_write(&sem);
  KEXPECT_EQ(sem.activity, 2);
  KEXPECT(r1.granted() && r2.granted());
  KEXPECT(!r1.asleep() && !r2.asleep());
  KEXPECT_EQ(r1.task.usage, 2);  // the waker dropped the queued reference
  KEXPECT(!w3.granted() && w3.asleep());
  KEXPECT(!r4.granted() && r4.asleep());
  KEXPECT_EQ(queue_length(&sem), 2);

  // The last reader out wakes the writer without granting it anything.
  __up_read(&sem);
  KEXPECT(w3.asleep());
  __up_read(&sem);
  KEXPECT(!w3.asleep());
  KEXPECT_EQ(sem.activity, 0);
  KEXPECT_EQ(queue_length(&sem), 2);
}

KTEST(rwsem, downgrade_wakes_no_writer) {
  rw_semaphore sem;
  init_rwsem(&sem);
  KEXPECT_EQ(__down_write_trylock(&sem), 1);
  sleeper w, r;
  w.queue(&sem, RWSEM_WAITING_FOR_WRITE);
  r.queue(&sem, RWSEM_WAITING_FOR_READ);
  __downgrade_write(&sem);
  KEXPECT_EQ(sem.activity, 1);
  KEXPECT(w.asleep() && !r.granted());
  // A reader arriving now queues behind the writer instead.
  KEXPECT_EQ(__down_read_trylock(&sem), 0);
}

KTEST(rwsem, free_semaphore_with_a_queue) {
  rw_semaphore sem;
  init_rwsem(&sem);
  sleeper woken_writer;
  woken_writer.queue(&sem, RWSEM_WAITING_FOR_WRITE);
  woken_writer.task.state = TASK_RUNNING;  // woken, not yet run
  KEXPECT_EQ(__down_read_trylock(&sem), 0);
  KEXPECT_EQ(__down_write_trylock(&sem), 1);
  __up_write(&sem);  // wakes the queued writer again
  // A writer takes a free semaphore ahead of the queue and leaves it intact.
  down_write(&sem);
  KEXPECT_EQ(sem.activity, -1);
  KEXPECT_EQ(queue_length(&sem), 1);
  KEXPECT(sem.wait_list.next == &woken_writer.waiter.list);
  up_write(&sem);
}

}  // namespace
}  // namespace zelvo
