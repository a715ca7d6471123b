// Workqueues and their items: creating and destroying queues, choosing the
// per-pool queue an item goes to, the cap on active items, delayed items on
// the timer wheel, and the pending-bit protocol that makes queueing,
// flushing and cancelling safe against each other.
#include "workqueue_internal.h"
#include <zelvo/mutex.h>

#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/hardirq.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/string.h>

#include <asm/irqflags.h>

namespace zelvo {

namespace {

template <typename Fn> void for_each_pwq(workqueue* wq, Fn fn) {
  if (wq->flags & WQF_UNBOUND) {
    fn(wq->pwqs);
    return;
  }
  int cpu;
  for_each_possible_cpu(cpu) fn(per_cpu_ptr(wq->pwqs, cpu));
}

int wq_clamp_max_active(int max_active, u32 flags, const char* name) {
  int lim = WQ_MAX_ACTIVE;  // max(512, 4 x possible CPUs) for unbound queues: 512 here
  (void)flags;
  if (max_active < 1 || max_active > lim) {
    printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
           max_active, name, 1, lim);
    max_active = max_active < 1 ? 1 : lim;
  }
  return max_active;
}

// ---- Per-pool queues ---------------------------------------------------------------

int alloc_pwqs(workqueue* wq) {
  if (!(wq->flags & WQF_UNBOUND)) {
    wq->pwqs = static_cast<pool_workqueue*>(__alloc_percpu(sizeof(pool_workqueue), alignof(pool_workqueue)));
  } else {
    // Room for a pwq at a 256-byte boundary and the allocation's own
    // address right after it, for freeing.
    size_t size = sizeof(pool_workqueue) + alignof(pool_workqueue) + sizeof(void*);
    void* ptr = kzalloc(size, GFP_KERNEL);
    if (ptr) {
      uintptr_t aligned = (reinterpret_cast<uintptr_t>(ptr) + alignof(pool_workqueue) - 1) &
                          ~static_cast<uintptr_t>(alignof(pool_workqueue) - 1);
      wq->pwqs = reinterpret_cast<pool_workqueue*>(aligned);
      *reinterpret_cast<void**>(wq->pwqs + 1) = ptr;
    }
  }
  BUG_ON(reinterpret_cast<uintptr_t>(wq->pwqs) & (alignof(pool_workqueue) - 1));
  return wq->pwqs ? 0 : -ENOMEM;
}

void free_pwqs(workqueue* wq) {
  if (!wq->pwqs) return;
  if (!(wq->flags & WQF_UNBOUND)) free_percpu(wq->pwqs);
  else kfree(*reinterpret_cast<void**>(wq->pwqs + 1));
}

void pwq_activate_first_delayed(pool_workqueue* pwq) {
  pwq_activate_delayed_work(list_entry(pwq->delayed_works.next, work_struct, entry));
}

// ---- Queueing -------------------------------------------------------------------------

// Whether the calling task is a worker running an item of wq: only such
// chained queueing is accepted while wq drains.
bool is_chained_work(workqueue* wq) {
  worker* w = current_wq_worker();
  return w && w->current_pwq && w->current_pwq->wq == wq;
}

void __queue_delayed_work(int cpu, workqueue* wq, delayed_work* dwork, u32 delay) {
  timer_list* timer = &dwork->timer;
  work_struct* work = &dwork->work;
  WARN_ON_ONCE(timer->function != delayed_work_timer_fn || timer->data != reinterpret_cast<unsigned long>(dwork));
  WARN_ON_ONCE(timer_pending(timer));
  WARN_ON_ONCE(!list_empty(&work->entry));
  if (!delay) {
    __queue_work(cpu, wq, &dwork->work);
    return;
  }
  dwork->wq = wq;
  dwork->cpu = cpu;
  timer->expires = jiffies + delay;
  if (cpu == WORK_CPU_UNBOUND) add_timer(timer);
  else add_timer_on(timer, cpu);
}

// Takes ownership of a pending item: 1 when it was pending and is now
// taken off its timer or queue, 0 when it was idle and is now marked
// pending, -EAGAIN when someone is between marking and queueing it,
// -ENOENT when it is being cancelled. On 1 and 0 interrupts stay disabled
// and *flags holds what to restore.
int try_to_grab_pending(work_struct* work, bool is_dwork, u32* flags) {
  *flags = arch_local_irq_save();
  if (is_dwork && del_timer(&to_delayed_work(work)->timer)) return 1;
  if (!test_and_set_work_pending(work)) return 0;
  worker_pool* pool = get_work_pool(work);
  if (pool) {
    spin_lock(&pool->lock);
    pool_workqueue* pwq = get_work_pwq(work);
    if (pwq && pwq->pool == pool) {
      if (work_data(work) & WORK_STRUCT_DELAYED) pwq_activate_delayed_work(work);
      list_del_init(&work->entry);
      pwq_dec_nr_in_flight(pwq, get_work_color(work));
      set_work_pool_and_keep_pending(work, pool->id);
      spin_unlock(&pool->lock);
      return 1;
    }
    spin_unlock(&pool->lock);
  }
  arch_local_irq_restore(*flags);
  if (!(work_data(work) & WORK_STRUCT_PWQ) && (work_data(work) & WORK_OFFQ_CANCELING)) return -ENOENT;
  checkpoint();
  return -EAGAIN;
}

// ---- Flushing ---------------------------------------------------------------------------

struct wq_barrier {
  work_struct work;
  completion done;
};

void wq_barrier_func(work_struct* work) { complete(&container_of(work, wq_barrier, work)->done); }

// Queues a barrier after target: right behind it on its queue, or at the
// head of the scheduled list of the worker running it.
void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_struct* target, worker* w) {
  INIT_WORK(&barr->work, wq_barrier_func);
  set_work_data(&barr->work, WORK_STRUCT_NO_POOL | WORK_STRUCT_PENDING);
  init_completion(&barr->done);
  list_head* head;
  u32 linked = 0;
  if (w) {
    head = w->scheduled.next;
  } else {
    head = target->entry.next;
    linked = work_data(target) & WORK_STRUCT_LINKED;
    __atomic_fetch_or(&target->data, WORK_STRUCT_LINKED, __ATOMIC_RELAXED);
  }
  insert_work(pwq, &barr->work, head, static_cast<u32>(work_color_to_flags(WORK_NO_COLOR)) | linked);
}

bool start_flush_work(work_struct* work, wq_barrier* barr) {
  worker_pool* pool = get_work_pool(work);
  if (!pool) return false;
  spin_lock_irq(&pool->lock);
  pool_workqueue* pwq = get_work_pwq(work);
  worker* w = nullptr;
  if (pwq) {
    if (pwq->pool != pool) {
      spin_unlock_irq(&pool->lock);
      return false;
    }
  } else {
    w = find_worker_executing_work(pool, work);
    if (!w) {
      spin_unlock_irq(&pool->lock);
      return false;
    }
    pwq = w->current_pwq;
  }
  insert_wq_barrier(pwq, barr, work, w);
  spin_unlock_irq(&pool->lock);
  return true;
}

// Marks the pwqs for a flush of flush_color and/or moves them to
// work_color; whether anybody must be waited for.
bool flush_workqueue_prep_pwqs(workqueue* wq, int flush_color, int work_color) {
  bool wait = false;
  if (flush_color >= 0) {
    BUG_ON(atomic_read(&wq->nr_pwqs_to_flush));
    atomic_set(&wq->nr_pwqs_to_flush, 1);
  }
  for_each_pwq(wq, [&](pool_workqueue* pwq) {
    worker_pool* pool = pwq->pool;
    spin_lock_irq(&pool->lock);
    if (flush_color >= 0) {
      BUG_ON(pwq->flush_color != -1);
      if (pwq->nr_in_flight[flush_color]) {
        pwq->flush_color = flush_color;
        atomic_inc(&wq->nr_pwqs_to_flush);
        wait = true;
      }
    }
    if (work_color >= 0) {
      BUG_ON(work_color != work_next_color(pwq->work_color));
      pwq->work_color = work_color;
    }
    spin_unlock_irq(&pool->lock);
  });
  if (flush_color >= 0 && atomic_dec_return(&wq->nr_pwqs_to_flush) == 0) complete(&wq->first_flusher->done);
  return wait;
}

// Hands the flush over to the next flushers once this one's colour is done.
// flush_mutex held.
void flush_cascade(workqueue* wq, wq_flusher* this_flusher) {
  wq->first_flusher = nullptr;
  BUG_ON(!list_empty(&this_flusher->list));
  BUG_ON(wq->flush_color != this_flusher->flush_color);
  for (;;) {
    while (!list_empty(&wq->flusher_queue)) {
      wq_flusher* next = list_entry(wq->flusher_queue.next, wq_flusher, list);
      if (next->flush_color != wq->flush_color) break;
      list_del_init(&next->list);
      complete(&next->done);
    }
    BUG_ON(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
    wq->flush_color = work_next_color(wq->flush_color);
    if (!list_empty(&wq->flusher_overflow)) {
      for (list_head* p = wq->flusher_overflow.next; p != &wq->flusher_overflow; p = p->next)
        list_entry(p, wq_flusher, list)->flush_color = wq->work_color;
      wq->work_color = work_next_color(wq->work_color);
      while (!list_empty(&wq->flusher_overflow)) list_move_tail(wq->flusher_overflow.next, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
    if (list_empty(&wq->flusher_queue)) {
      BUG_ON(wq->flush_color != wq->work_color);
      return;
    }
    BUG_ON(wq->flush_color == wq->work_color);
    wq_flusher* next = list_entry(wq->flusher_queue.next, wq_flusher, list);
    BUG_ON(wq->flush_color != next->flush_color);
    list_del_init(&next->list);
    wq->first_flusher = next;
    if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1)) return;
    wq->first_flusher = nullptr;
  }
}

// ---- Conveniences -------------------------------------------------------------------------

struct work_for_cpu {
  work_struct work;
  long (*fn)(void*);
  void* arg;
  long ret;
};

void work_for_cpu_fn(work_struct* work) {
  work_for_cpu* wfc = container_of(work, work_for_cpu, work);
  wfc->ret = wfc->fn(wfc->arg);
}

}  // namespace

// ---- Shared with the pools ---------------------------------------------------------------

void pwq_activate_delayed_work(work_struct* work) {
  pool_workqueue* pwq = get_work_pwq(work);
  move_linked_works(work, &pwq->pool->worklist, nullptr);
  __atomic_fetch_and(&work->data, ~WORK_STRUCT_DELAYED, __ATOMIC_RELAXED);
  pwq->nr_active++;
}

void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color) {
  if (color == WORK_NO_COLOR) return;
  pwq->nr_in_flight[color]--;
  pwq->nr_active--;
  if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
  if (pwq->flush_color != color || pwq->nr_in_flight[color]) return;
  pwq->flush_color = -1;
  if (atomic_dec_return(&pwq->wq->nr_pwqs_to_flush) == 0) complete(&pwq->wq->first_flusher->done);
}

void __queue_work(int cpu, workqueue* wq, work_struct* work) {
  WARN_ON_ONCE(!arch_irqs_disabled());
  if ((wq->flags & WQF_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) return;
  pool_workqueue* pwq;
  if (!(wq->flags & WQF_UNBOUND)) {
    if (cpu == WORK_CPU_UNBOUND) cpu = raw_smp_processor_id();
    pwq = get_pwq(cpu, wq);
    if (WARN_ON_ONCE(!pwq)) return;  // no such CPU: the item stays pending, unqueued
    // An item still running on another pool of this workqueue runs there
    // again, after the running instance, never beside it.
    worker_pool* last_pool = get_work_pool(work);
    if (last_pool && last_pool != pwq->pool) {
      spin_lock(&last_pool->lock);
      worker* w = find_worker_executing_work(last_pool, work);
      if (w && w->current_pwq->wq == wq) {
        pwq = get_pwq(last_pool->cpu, wq);
      } else {
        spin_unlock(&last_pool->lock);
        spin_lock(&pwq->pool->lock);
      }
    } else {
      spin_lock(&pwq->pool->lock);
    }
  } else {
    pwq = get_pwq(WORK_CPU_UNBOUND, wq);
    spin_lock(&pwq->pool->lock);
  }
  worker_pool* pool = pwq->pool;
  if (WARN_ON(!list_empty(&work->entry))) {
    spin_unlock(&pool->lock);
    return;
  }
  pwq->nr_in_flight[pwq->work_color]++;
  u32 work_flags = static_cast<u32>(work_color_to_flags(pwq->work_color));
  list_head* worklist;
  if (pwq->nr_active < pwq->max_active) {
    pwq->nr_active++;
    worklist = &pool->worklist;
  } else {
    work_flags |= WORK_STRUCT_DELAYED;
    worklist = &pwq->delayed_works;
  }
  insert_work(pwq, work, worklist, work_flags);
  spin_unlock(&pool->lock);
}

// ---- Creating and destroying ---------------------------------------------------------------

workqueue* __alloc_workqueue_key(const char* fmt, u32 flags, int max_active, void*, const char* lock_name, ...) {
  va_list args;
  va_start(args, lock_name);
  int namelen = vsnprintf(nullptr, 0, fmt, args) + 1;
  va_end(args);
  workqueue* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue) + static_cast<size_t>(namelen), GFP_KERNEL));
  if (!wq) return nullptr;
  va_start(args, lock_name);
  vsnprintf(wq->name, static_cast<size_t>(namelen), fmt, args);
  va_end(args);

  if (flags & WQF_MEM_RECLAIM) flags |= WQF_RESCUER;
  max_active = max_active ? max_active : WQ_DFL_ACTIVE;
  max_active = wq_clamp_max_active(max_active, flags, wq->name);
  wq->flags = flags;
  wq->saved_max_active = max_active;
  mutex_init(&wq->flush_mutex);
  atomic_set(&wq->nr_pwqs_to_flush, 0);
  INIT_LIST_HEAD(&wq->flusher_queue);
  INIT_LIST_HEAD(&wq->flusher_overflow);
  INIT_LIST_HEAD(&wq->list);
  if (alloc_pwqs(wq)) goto err;

  for_each_pwq(wq, [&](pool_workqueue* pwq) {
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->max_active = max_active;
    INIT_LIST_HEAD(&pwq->delayed_works);
  });
  if (!(flags & WQF_UNBOUND)) {
    int cpu;
    for_each_possible_cpu(cpu) per_cpu_ptr(wq->pwqs, cpu)->pool = std_worker_pool(cpu, flags & WQF_HIGHPRI);
  } else {
    wq->pwqs->pool = std_worker_pool(WORK_CPU_UNBOUND, flags & WQF_HIGHPRI);
  }

  if (flags & WQF_RESCUER) {
    wq->mayday_mask = 0;
    worker* rescuer = static_cast<worker*>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (!rescuer) goto err;
    INIT_LIST_HEAD(&rescuer->entry);
    INIT_HLIST_NODE(&rescuer->hentry);
    INIT_LIST_HEAD(&rescuer->scheduled);
    rescuer->flags = WORKER_PREP;
    rescuer->rescue_wq = wq;
    wq->rescuer = rescuer;
    task_struct* task = kthread_create_on_node(rescuer_thread, rescuer, -1, "%s", wq->name);
    if (IS_ERR(task)) goto err;
    rescuer->task = task;
    // The new thread may still be switching away on its CPU, whose
    // scheduler reads its flags meanwhile: they change once it is off.
    wait_task_inactive(task, TASK_UNINTERRUPTIBLE);
    task->flags |= TASK_F_THREAD_BOUND;
    wake_up_process(task);
  }

  spin_lock(&workqueue_lock);
  list_add(&wq->list, &workqueues);
  spin_unlock(&workqueue_lock);
  return wq;
err:
  free_pwqs(wq);
  kfree(wq->rescuer);
  kfree(wq);
  return nullptr;
}

void workqueue_set_max_active(workqueue* wq, int max_active) {
  max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
  spin_lock(&workqueue_lock);
  wq->saved_max_active = max_active;
  for_each_pwq(wq, [&](pool_workqueue* pwq) {
    worker_pool* pool = pwq->pool;
    spin_lock_irq(&pool->lock);
    if (!(wq->flags & WQF_FREEZABLE) || !(pool->flags & POOL_FREEZING)) {
      pwq->max_active = max_active;
      while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
        pwq_activate_first_delayed(pwq);
    }
    spin_unlock_irq(&pool->lock);
  });
  spin_unlock(&workqueue_lock);
}

void drain_workqueue(workqueue* wq) {
  spin_lock_irq(&workqueue_lock);
  if (!wq->nr_drainers++) wq->flags |= WQF_DRAINING;
  spin_unlock_irq(&workqueue_lock);
  u32 flush_cnt = 0;
  for (;;) {
    flush_workqueue(wq);
    bool drained = true;
    for_each_pwq(wq, [&](pool_workqueue* pwq) {
      spin_lock_irq(&pwq->pool->lock);
      if (pwq->nr_active || !list_empty(&pwq->delayed_works)) drained = false;
      spin_unlock_irq(&pwq->pool->lock);
    });
    if (drained) break;
    ++flush_cnt;
    if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
      printk(KERN_WARNING "workqueue %s: flush on destruction isn't complete after %u tries\n", wq->name, flush_cnt);
  }
  spin_lock_irq(&workqueue_lock);
  if (!--wq->nr_drainers) wq->flags &= ~WQF_DRAINING;
  spin_unlock_irq(&workqueue_lock);
}

void destroy_workqueue(workqueue* wq) {
  drain_workqueue(wq);
  spin_lock(&workqueue_lock);
  list_del(&wq->list);
  spin_unlock(&workqueue_lock);
  for_each_pwq(wq, [&](pool_workqueue* pwq) {
    for (int n : pwq->nr_in_flight) BUG_ON(n);
    BUG_ON(pwq->nr_active);
    BUG_ON(!list_empty(&pwq->delayed_works));
  });
  if (wq->flags & WQF_RESCUER) {
    kthread_stop(wq->rescuer->task);
    kfree(wq->rescuer);
  }
  free_pwqs(wq);
  kfree(wq);
}

// ---- Queueing ---------------------------------------------------------------------------------

bool queue_work_on(int cpu, workqueue* wq, work_struct* work) {
  u32 flags = arch_local_irq_save();
  bool ret = false;
  if (!test_and_set_work_pending(work)) {
    __queue_work(cpu, wq, work);
    ret = true;
  }
  arch_local_irq_restore(flags);
  return ret;
}

void delayed_work_timer_fn(unsigned long data) {
  delayed_work* dwork = reinterpret_cast<delayed_work*>(data);
  __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, u32 delay) {
  u32 flags = arch_local_irq_save();
  bool ret = false;
  if (!test_and_set_work_pending(&dwork->work)) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    ret = true;
  }
  arch_local_irq_restore(flags);
  return ret;
}

bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, u32 delay) {
  u32 flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (ret == -EAGAIN);
  if (ret >= 0) {
    __queue_delayed_work(cpu, wq, dwork, delay);
    arch_local_irq_restore(flags);
  }
  return ret != 0;
}

// ---- Waiting ----------------------------------------------------------------------------------

bool flush_work(work_struct* work) {
  wq_barrier barr;
  if (!start_flush_work(work, &barr)) return false;
  wait_for_completion(&barr.done);
  return true;
}

bool flush_delayed_work(delayed_work* dwork) {
  u32 flags = arch_local_irq_save();
  if (del_timer_sync(&dwork->timer)) __queue_work(dwork->cpu, dwork->wq, &dwork->work);
  arch_local_irq_restore(flags);
  return flush_work(&dwork->work);
}

void flush_workqueue(workqueue* wq) {
  wq_flusher this_flusher;
  INIT_LIST_HEAD(&this_flusher.list);
  this_flusher.flush_color = -1;
  init_completion(&this_flusher.done);

  mutex_lock(&wq->flush_mutex);
  int next_color = work_next_color(wq->work_color);
  if (next_color != wq->flush_color) {
    BUG_ON(!list_empty(&wq->flusher_overflow));
    this_flusher.flush_color = wq->work_color;
    wq->work_color = next_color;
    if (!wq->first_flusher) {
      BUG_ON(wq->flush_color != this_flusher.flush_color);
      wq->first_flusher = &this_flusher;
      if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
        wq->flush_color = next_color;
        wq->first_flusher = nullptr;
        mutex_unlock(&wq->flush_mutex);
        return;
      }
    } else {
      BUG_ON(wq->flush_color == this_flusher.flush_color);
      list_add_tail(&this_flusher.list, &wq->flusher_queue);
      flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
    }
  } else {
    list_add_tail(&this_flusher.list, &wq->flusher_overflow);
  }
  mutex_unlock(&wq->flush_mutex);

  wait_for_completion(&this_flusher.done);
  if (wq->first_flusher != &this_flusher) return;
  mutex_lock(&wq->flush_mutex);
  if (wq->first_flusher == &this_flusher) flush_cascade(wq, &this_flusher);
  mutex_unlock(&wq->flush_mutex);
}

// ---- Cancelling -------------------------------------------------------------------------------

namespace {

bool __cancel_work_timer(work_struct* work, bool is_dwork) {
  u32 flags;
  int ret;
  do {
    ret = try_to_grab_pending(work, is_dwork, &flags);
    if (ret == -ENOENT) flush_work(work);
  } while (ret < 0);
  // Queueing attempts now fail to steal the item and cancellers wait.
  set_work_data(work, (static_cast<u32>(get_work_pool_id(work)) << WORK_OFFQ_POOL_SHIFT) | WORK_OFFQ_CANCELING |
                          WORK_STRUCT_PENDING);
  arch_local_irq_restore(flags);
  flush_work(work);
  smp_mb();
  BUG_ON(!(work_data(work) & WORK_STRUCT_PENDING));
  set_work_data(work, WORK_STRUCT_NO_POOL);
  return ret != 0;
}

}  // namespace

bool cancel_work_sync(work_struct* work) { return __cancel_work_timer(work, false); }

bool cancel_delayed_work_sync(delayed_work* dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(delayed_work* dwork) {
  u32 flags;
  int ret;
  do {
    ret = try_to_grab_pending(&dwork->work, true, &flags);
  } while (ret == -EAGAIN);
  if (ret < 0) return false;
  set_work_data(&dwork->work, static_cast<u32>(get_work_pool_id(&dwork->work)) << WORK_OFFQ_POOL_SHIFT);
  arch_local_irq_restore(flags);
  return ret != 0;
}

// ---- Queries and conveniences -----------------------------------------------------------------

u32 work_busy(work_struct* work) {
  u32 ret = work_pending(work) ? WORK_BUSY_PENDING : 0;
  worker_pool* pool = get_work_pool(work);
  if (pool) {
    spin_lock_irq(&pool->lock);
    if (find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
    spin_unlock_irq(&pool->lock);
  }
  return ret;
}

bool workqueue_congested(int cpu, workqueue* wq) {
  pool_workqueue* pwq = get_pwq(cpu, wq);
  return pwq && !list_empty(&pwq->delayed_works);
}

long work_on_cpu(int cpu, long (*fn)(void*), void* arg) {
  work_for_cpu wfc{};
  INIT_WORK(&wfc.work, work_for_cpu_fn);
  wfc.fn = fn;
  wfc.arg = arg;
  schedule_work_on(cpu, &wfc.work);
  flush_work(&wfc.work);
  return wfc.ret;
}

int schedule_on_each_cpu(work_func_t func) {
  work_struct* works = static_cast<work_struct*>(__alloc_percpu(sizeof(work_struct), alignof(work_struct)));
  if (!works) return -ENOMEM;
  int cpu;
  for_each_online_cpu(cpu) {
    work_struct* work = per_cpu_ptr(works, cpu);
    INIT_WORK(work, func);
    schedule_work_on(cpu, work);
  }
  for_each_online_cpu(cpu) flush_work(per_cpu_ptr(works, cpu));
  free_percpu(works);
  return 0;
}

int execute_in_process_context(work_func_t fn, execute_work* ew) {
  if (!in_interrupt()) {
    fn(&ew->work);
    return 0;
  }
  INIT_WORK(&ew->work, fn);
  schedule_work(&ew->work);
  return 1;
}

}  // namespace zelvo
