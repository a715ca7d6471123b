// Worker pools and their workers: each CPU has a normal and a high-priority
// pool, two more pools serve unbound work. A pool keeps just enough of its
// workers running: the scheduler tells it when one blocks or wakes, and it
// wakes an idle worker only when the running count falls to zero while work
// is pending. Idle workers are reaped after five minutes; when creating
// workers stalls, rescuers of memory-reclaim workqueues step in.
#include <zelvo/cpu.h>
#include <zelvo/mutex.h>
#include "workqueue_internal.h"

#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kaddr.h>
#include <zelvo/kthread.h>
#include <zelvo/notifier.h>
#include <zelvo/percpu.h>
#include <zelvo/preempt.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

namespace zelvo {

namespace {

worker_pool cpu_std_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
worker_pool unbound_std_worker_pools[NR_STD_WORKER_POOLS];
idr worker_pool_idr;
mutex worker_pool_idr_mutex;
bool pools_ready;

// ---- Pool predicates (pool lock held) ----------------------------------------

bool need_more_worker(worker_pool* pool) {
  return !list_empty(&pool->worklist) && !atomic_read(&pool->nr_running);
}
bool may_start_working(worker_pool* pool) { return pool->nr_idle > 0; }
bool keep_working(worker_pool* pool) {
  return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
bool need_to_create_worker(worker_pool* pool) { return need_more_worker(pool) && !may_start_working(pool); }
bool need_to_manage_workers(worker_pool* pool) {
  return need_to_create_worker(pool) || (pool->flags & POOL_MANAGE_WORKERS);
}
bool too_many_workers(worker_pool* pool) {
  bool managing = pool->flags & POOL_MANAGING;
  int nr_idle = pool->nr_idle + (managing ? 1 : 0);
  int nr_busy = pool->nr_workers - nr_idle;
  return !list_empty(&pool->idle_list) && nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

worker* first_worker(worker_pool* pool) {
  if (list_empty(&pool->idle_list)) return nullptr;
  return list_entry(pool->idle_list.next, worker, entry);
}

void wake_up_worker(worker_pool* pool) {
  worker* w = first_worker(pool);
  if (w) wake_up_process(w->task);
}

// ---- Concurrency flags (by the worker itself) --------------------------------

void worker_set_flags(worker* w, u32 flags, bool wakeup) {
  worker_pool* pool = w->pool;
  WARN_ON_ONCE(w->task != get_current());
  if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING)) {
    if (atomic_dec_return(&pool->nr_running) == 0 && wakeup && !list_empty(&pool->worklist)) wake_up_worker(pool);
  }
  w->flags |= flags;
}

void worker_clr_flags(worker* w, u32 flags) {
  worker_pool* pool = w->pool;
  u32 oflags = w->flags;
  WARN_ON_ONCE(w->task != get_current());
  w->flags &= ~flags;
  if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
    atomic_inc(&pool->nr_running);
}

// ---- Busy hash -----------------------------------------------------------------

hlist_head* busy_bucket(worker_pool* pool, const work_struct* work) {
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(work));
  return &pool->busy_hash[(addr * 0x9E370001u) >> (32 - BUSY_WORKER_HASH_ORDER)];
}

// ---- Idle workers ----------------------------------------------------------------

void worker_enter_idle(worker* w) {
  worker_pool* pool = w->pool;
  BUG_ON(w->flags & WORKER_IDLE);
  BUG_ON(!list_empty(&w->entry) || !hlist_unhashed(&w->hentry));
  w->flags |= WORKER_IDLE;
  pool->nr_idle++;
  w->last_active = jiffies;
  list_add(&w->entry, &pool->idle_list);
  if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
    mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
  WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
               atomic_read(&pool->nr_running));
}

void worker_leave_idle(worker* w) {
  worker_pool* pool = w->pool;
  BUG_ON(!(w->flags & WORKER_IDLE));
  w->flags &= ~WORKER_IDLE;
  pool->nr_idle--;
  list_del_init(&w->entry);
}

void idle_worker_timeout(unsigned long data) {
  worker_pool* pool = reinterpret_cast<worker_pool*>(data);
  spin_lock_irq(&pool->lock);
  if (too_many_workers(pool)) {
    worker* w = list_entry(pool->idle_list.prev, worker, entry);
    u32 expires = w->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->idle_timer, expires);
    } else {
      pool->flags |= POOL_MANAGE_WORKERS;
      wake_up_worker(pool);
    }
  }
  spin_unlock_irq(&pool->lock);
}

// ---- Binding ---------------------------------------------------------------------

bool cpumask_is_only(const cpumask* m, int cpu) {
  for (int c = 0; c < NR_CPUS; ++c)
    if (cpumask_test_cpu(c, m) != (c == cpu)) return false;
  return true;
}

void restrict_current_to(int cpu) {
  task_struct* task = get_current();
  cpumask one{};
  one.bits[cpu / 32] = 1u << (cpu % 32);
  u32 flags = spin_lock_irqsave(&task->pi_lock);
  do_set_cpus_allowed(task, &one);
  spin_unlock_irqrestore(&task->pi_lock, flags);
}

// Binds the calling worker to its pool's CPU and returns with the pool
// locked: true when bound, false when the pool is disassociated. Tasks are
// not migrated while they run, so a worker on the wrong CPU sleeps a jiffy:
// its wake-up places it on the one CPU it may now run on.
bool worker_maybe_bind_and_lock(worker_pool* pool) {
  task_struct* task = get_current();
  for (;;) {
    if (!(pool->flags & POOL_DISASSOCIATED)) restrict_current_to(pool->cpu);
    spin_lock_irq(&pool->lock);
    if (pool->flags & POOL_DISASSOCIATED) return false;
    if (task_cpu(task) == pool->cpu && cpumask_is_only(&task->cpus_allowed, pool->cpu)) return true;
    spin_unlock_irq(&pool->lock);
    schedule_timeout_uninterruptible(1);
  }
}

void busy_worker_rebind_fn(work_struct* work) {
  worker* w = container_of(work, worker, rebind_work);
  if (worker_maybe_bind_and_lock(w->pool)) worker_clr_flags(w, WORKER_UNBOUND);
  spin_unlock_irq(&w->pool->lock);
}

// ---- Creating and destroying workers ---------------------------------------------

int worker_thread(void* arg);

worker* alloc_worker() {
  worker* w = static_cast<worker*>(kzalloc(sizeof(worker), GFP_KERNEL));
  if (!w) return nullptr;
  INIT_LIST_HEAD(&w->entry);
  INIT_HLIST_NODE(&w->hentry);
  INIT_LIST_HEAD(&w->scheduled);
  INIT_WORK(&w->rebind_work, busy_worker_rebind_fn);
  w->flags = WORKER_PREP;
  return w;
}

int alloc_worker_id(worker_pool* pool) {
  int id = -1;
  for (;;) {
    if (!ida_pre_get(&pool->worker_ida, GFP_KERNEL)) return -1;
    spin_lock_irq(&pool->lock);
    int err = ida_get_new_above(&pool->worker_ida, 0, &id);
    spin_unlock_irq(&pool->lock);
    if (!err) return id;
    if (err != -EAGAIN) return -1;
  }
}

worker* create_worker(worker_pool* pool) {
  const char* pri = pool == std_worker_pool(pool->cpu, true) ? "H" : "";
  int id = alloc_worker_id(pool);
  if (id < 0) return nullptr;
  worker* w = alloc_worker();
  if (w) {
    w->pool = pool;
    w->id = id;
    task_struct* task;
    if (pool->cpu != WORK_CPU_UNBOUND)
      task = kthread_create_on_node(worker_thread, w, 0, "kworker/%u:%d%s", pool->cpu, id, pri);
    else
      task = kthread_create_on_node(worker_thread, w, -1, "kworker/u:%d%s", id, pri);
    if (!IS_ERR(task)) {
      w->task = task;
      // The high-priority pools' nice -20 waits for the scheduler's
      // set_user_nice; until then their workers run at the default nice.
      if (pool->flags & POOL_DISASSOCIATED) {
        // Once the new thread is off its CPU, whose scheduler reads its flags.
        wait_task_inactive(task, TASK_UNINTERRUPTIBLE);
        task->flags |= TASK_F_THREAD_BOUND;  // user space may not move it
        w->flags |= WORKER_UNBOUND;
      } else {
        wq_kthread_bind(task, pool->cpu);
      }
      return w;
    }
    kfree(w);
  }
  spin_lock_irq(&pool->lock);
  ida_remove(&pool->worker_ida, id);
  spin_unlock_irq(&pool->lock);
  return nullptr;
}

void start_worker(worker* w) {
  w->flags |= WORKER_STARTED;
  w->pool->nr_workers++;
  worker_enter_idle(w);
  wake_up_process(w->task);
}

// Entered and left with the pool lock held.
void destroy_worker(worker* w) {
  worker_pool* pool = w->pool;
  int id = w->id;
  BUG_ON(w->current_work);
  BUG_ON(!list_empty(&w->scheduled));
  if (w->flags & WORKER_STARTED) pool->nr_workers--;
  if (w->flags & WORKER_IDLE) pool->nr_idle--;
  list_del_init(&w->entry);
  w->flags |= WORKER_DIE;
  spin_unlock_irq(&pool->lock);
  kthread_stop(w->task);
  kfree(w);
  spin_lock_irq(&pool->lock);
  ida_remove(&pool->worker_ida, id);
}

// ---- Mayday and management -------------------------------------------------------

void send_mayday(work_struct* work) {
  pool_workqueue* pwq = get_work_pwq(work);
  workqueue* wq = pwq->wq;
  if (!(wq->flags & WQF_RESCUER)) return;
  int cpu = pwq->pool->cpu == WORK_CPU_UNBOUND ? 0 : pwq->pool->cpu;
  u32 bit = 1u << cpu;
  if (!(__atomic_fetch_or(&wq->mayday_mask, bit, __ATOMIC_SEQ_CST) & bit)) wake_up_process(wq->rescuer->task);
}

void pool_mayday_timeout(unsigned long data) {
  worker_pool* pool = reinterpret_cast<worker_pool*>(data);
  spin_lock_irq(&pool->lock);
  if (need_to_create_worker(pool)) {
    for (list_head* p = pool->worklist.next; p != &pool->worklist; p = p->next)
      send_mayday(list_entry(p, work_struct, entry));
  }
  spin_unlock_irq(&pool->lock);
  mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// Creates a worker while one is needed; entered and left with the pool lock
// held, which it drops. True when it created one or tried.
bool maybe_create_worker(worker_pool* pool) {
  if (!need_to_create_worker(pool)) return false;
  for (;;) {
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
      worker* w = create_worker(pool);
      if (w) {
        del_timer_sync(&pool->mayday_timer);
        spin_lock_irq(&pool->lock);
        start_worker(w);
        BUG_ON(need_to_create_worker(pool));
        return true;
      }
      if (!need_to_create_worker(pool)) break;
      schedule_timeout_interruptible(CREATE_COOLDOWN);
      if (!need_to_create_worker(pool)) break;
    }
    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (!need_to_create_worker(pool)) return true;
  }
}

// Reaps workers idle for longer than the timeout while there are too many.
bool maybe_destroy_workers(worker_pool* pool) {
  bool ret = false;
  while (too_many_workers(pool)) {
    worker* w = list_entry(pool->idle_list.prev, worker, entry);
    u32 expires = w->last_active + IDLE_WORKER_TIMEOUT;
    if (time_before(jiffies, expires)) {
      mod_timer(&pool->idle_timer, expires);
      break;
    }
    destroy_worker(w);
    ret = true;
  }
  return ret;
}

bool manage_workers(worker* w) {
  worker_pool* pool = w->pool;
  bool ret = false;
  if (pool->flags & POOL_MANAGING) return ret;
  pool->flags |= POOL_MANAGING;
  if (!mutex_trylock(&pool->assoc_mutex)) {
    spin_unlock_irq(&pool->lock);
    mutex_lock(&pool->assoc_mutex);
    if (worker_maybe_bind_and_lock(pool)) w->flags &= ~WORKER_UNBOUND;
    else w->flags |= WORKER_UNBOUND;
    ret = true;
  }
  pool->flags &= ~POOL_MANAGE_WORKERS;
  ret |= maybe_destroy_workers(pool);
  ret |= maybe_create_worker(pool);
  pool->flags &= ~POOL_MANAGING;
  mutex_unlock(&pool->assoc_mutex);
  return ret;
}

// ---- Worker and rescuer threads --------------------------------------------------

// Runs the pool's items while it should keep working; the worker counts as
// running meanwhile. Pool lock held.
void run_pending_works(worker* w) {
  worker_pool* pool = w->pool;
  BUG_ON(!list_empty(&w->scheduled));
  worker_clr_flags(w, WORKER_PREP);
  do {
    work_struct* work = list_entry(pool->worklist.next, work_struct, entry);
    if (!(work_data(work) & WORK_STRUCT_LINKED)) {
      process_one_work(w, work);
      if (!list_empty(&w->scheduled)) process_scheduled_works(w);
    } else {
      move_linked_works(work, &w->scheduled, nullptr);
      process_scheduled_works(w);
    }
  } while (keep_working(pool));
  worker_set_flags(w, WORKER_PREP, false);
}

int worker_thread(void* arg) {
  worker* w = static_cast<worker*>(arg);
  worker_pool* pool = w->pool;
  get_current()->flags |= TASK_F_WQ_WORKER;
  for (;;) {
    spin_lock_irq(&pool->lock);
    if (list_empty(&w->entry)) {
      // Off the idle list: to die, or to bind to the pool's CPU again.
      if (w->flags & WORKER_DIE) {
        spin_unlock_irq(&pool->lock);
        get_current()->flags &= ~TASK_F_WQ_WORKER;
        return 0;
      }
      spin_unlock_irq(&pool->lock);
      if (worker_maybe_bind_and_lock(pool)) worker_clr_flags(w, WORKER_UNBOUND);
      list_add(&w->entry, &pool->idle_list);
      spin_unlock_irq(&pool->lock);
      continue;
    }
    worker_leave_idle(w);
    for (;;) {
      if (need_more_worker(pool)) {
        if (!may_start_working(pool) && manage_workers(w)) continue;
        run_pending_works(w);
      }
      if (need_to_manage_workers(pool) && manage_workers(w)) continue;
      break;
    }
    worker_enter_idle(w);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
  }
}

void init_pool(worker_pool* pool, int cpu) {
  spin_lock_init(&pool->lock);
  pool->cpu = cpu;
  pool->flags = POOL_DISASSOCIATED;
  INIT_LIST_HEAD(&pool->worklist);
  INIT_LIST_HEAD(&pool->idle_list);
  for (hlist_head& b : pool->busy_hash) INIT_HLIST_HEAD(&b);
  init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, nullptr, nullptr);
  pool->idle_timer.function = idle_worker_timeout;
  pool->idle_timer.data = reinterpret_cast<unsigned long>(pool);
  setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));
  mutex_init(&pool->assoc_mutex);
  ida_init(&pool->worker_ida);
  mutex_lock(&worker_pool_idr_mutex);
  pool->id = idr_alloc(&worker_pool_idr, pool, 0, 0, GFP_KERNEL);
  mutex_unlock(&worker_pool_idr_mutex);
  BUG_ON(pool->id < 0);
}

template <typename Fn> void for_each_std_pool(Fn fn) {
  int cpu;
  for_each_possible_cpu(cpu) for (worker_pool& pool : cpu_std_worker_pools[cpu]) fn(&pool);
  for (worker_pool& pool : unbound_std_worker_pools) fn(&pool);
}

int start_first_worker(worker_pool* pool) {
  worker* w = create_worker(pool);
  if (!w) return -ENOMEM;
  spin_lock_irq(&pool->lock);
  start_worker(w);
  spin_unlock_irq(&pool->lock);
  return 0;
}

// Binds the pools of a CPU that came online: idle workers rebind themselves
// when woken off the idle list, busy ones through their rebind work.
void rebind_workers(worker_pool* pool) {
  workqueue* wq = pool == std_worker_pool(pool->cpu, true) ? system_highpri_wq : system_wq;
  mutex_lock(&pool->assoc_mutex);
  spin_lock_irq(&pool->lock);
  pool->flags &= ~POOL_DISASSOCIATED;
  while (!list_empty(&pool->idle_list)) {
    worker* w = list_entry(pool->idle_list.next, worker, entry);
    list_del_init(&w->entry);
    wake_up_process(w->task);
  }
  for (hlist_head& bucket : pool->busy_hash) {
    worker* w;
    hlist_for_each_entry(w, &bucket, hentry) {
      if (test_and_set_work_pending(&w->rebind_work)) continue;
      insert_work(get_pwq(pool->cpu, wq), &w->rebind_work, w->scheduled.next,
                  static_cast<u32>(work_color_to_flags(WORK_NO_COLOR)));
    }
  }
  spin_unlock_irq(&pool->lock);
  mutex_unlock(&pool->assoc_mutex);
}

}  // namespace

spinlock workqueue_lock;
list_head workqueues = {&workqueues, &workqueues};

workqueue* system_wq;
workqueue* system_highpri_wq;
workqueue* system_long_wq;
workqueue* system_unbound_wq;
workqueue* system_freezable_wq;

worker_pool* std_worker_pool(int cpu, bool highpri) {
  if (cpu == WORK_CPU_UNBOUND) return &unbound_std_worker_pools[highpri];
  return &cpu_std_worker_pools[cpu][highpri];
}

pool_workqueue* get_pwq(int cpu, workqueue* wq) {
  if (!(wq->flags & WQF_UNBOUND)) {
    if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu)) return nullptr;
    return per_cpu_ptr(wq->pwqs, cpu);
  }
  return cpu == WORK_CPU_UNBOUND ? wq->pwqs : nullptr;
}

pool_workqueue* get_work_pwq(work_struct* work) {
  u32 data = work_data(work);
  if (!(data & WORK_STRUCT_PWQ)) return nullptr;
  return from_kaddr<pool_workqueue>(data & WORK_STRUCT_PWQ_MASK);
}

worker_pool* get_work_pool(work_struct* work) {
  u32 data = work_data(work);
  if (data & WORK_STRUCT_PWQ) return from_kaddr<pool_workqueue>(data & WORK_STRUCT_PWQ_MASK)->pool;
  int pool_id = static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
  if (static_cast<u32>(pool_id) == WORK_OFFQ_POOL_NONE) return nullptr;
  worker_pool* pool = static_cast<worker_pool*>(idr_lookup(&worker_pool_idr, pool_id));
  WARN_ON_ONCE(!pool);
  return pool;
}

int get_work_pool_id(work_struct* work) {
  u32 data = work_data(work);
  if (data & WORK_STRUCT_PWQ) return from_kaddr<pool_workqueue>(data & WORK_STRUCT_PWQ_MASK)->pool->id;
  return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

// The last write to an item that starts running: from here on it may be
// queued again, even freed by its own function.
void set_work_pool_and_clear_pending(work_struct* work, int pool_id) {
  smp_mb();
  BUG_ON(!(work_data(work) & WORK_STRUCT_PENDING));
  set_work_data(work, static_cast<u32>(pool_id) << WORK_OFFQ_POOL_SHIFT);
}

void set_work_pool_and_keep_pending(work_struct* work, int pool_id) {
  BUG_ON(!(work_data(work) & WORK_STRUCT_PENDING));
  set_work_data(work, (static_cast<u32>(pool_id) << WORK_OFFQ_POOL_SHIFT) | WORK_STRUCT_PENDING);
}

worker* find_worker_executing_work(worker_pool* pool, work_struct* work) {
  worker* w;
  hlist_for_each_entry(w, busy_bucket(pool, work), hentry) {
    if (w->current_work == work && w->current_func == work->func) return w;
  }
  return nullptr;
}

void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, u32 extra_flags) {
  worker_pool* pool = pwq->pool;
  BUG_ON(!(work_data(work) & WORK_STRUCT_PENDING));
  set_work_data(work, to_kaddr(pwq) | WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
  list_add_tail(&work->entry, head);
  // Pairs with the decrement in wq_worker_sleeping: either the sleeper sees
  // the item, or this sees the count at zero and wakes a worker.
  smp_mb();
  if (!atomic_read(&pool->nr_running)) wake_up_worker(pool);
}

void move_linked_works(work_struct* work, list_head* head, work_struct** nextp) {
  for (;;) {
    list_head* next = work->entry.next;
    list_move_tail(&work->entry, head);
    if (!(work_data(work) & WORK_STRUCT_LINKED)) {
      if (nextp) *nextp = list_entry(next, work_struct, entry);
      return;
    }
    work = list_entry(next, work_struct, entry);
  }
}

void process_one_work(worker* w, work_struct* work) {
  worker_pool* pool = w->pool;
  pool_workqueue* pwq = get_work_pwq(work);
  bool cpu_intensive = pwq->wq->flags & WQF_CPU_INTENSIVE;
  WARN_ON_ONCE(!(w->flags & WORKER_UNBOUND) && !(pool->flags & POOL_DISASSOCIATED) &&
               raw_smp_processor_id() != pool->cpu);
  worker* collision = find_worker_executing_work(pool, work);
  if (collision) {
    move_linked_works(work, &collision->scheduled, nullptr);
    return;
  }
  hlist_add_head(&w->hentry, busy_bucket(pool, work));
  w->current_work = work;
  w->current_func = work->func;
  w->current_pwq = pwq;
  int color = get_work_color(work);
  list_del_init(&work->entry);
  if (cpu_intensive) worker_set_flags(w, WORKER_CPU_INTENSIVE, true);
  if ((w->flags & WORKER_UNBOUND) && need_more_worker(pool)) wake_up_worker(pool);
  set_work_pool_and_clear_pending(work, pool->id);
  spin_unlock_irq(&pool->lock);

  work_func_t fn = w->current_func;
  fn(work);
  // The scheduler's preempt-active bit is not a leak.
  constexpr u32 PREEMPT_ACTIVE = 0x10000000;
  u32 leaked = preempt_count() & ~PREEMPT_ACTIVE;
  if (leaked) {
    task_struct* task = get_current();
    printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", task->comm,
           leaked, task->pid, reinterpret_cast<void*>(fn));
  }

  spin_lock_irq(&pool->lock);
  if (cpu_intensive) worker_clr_flags(w, WORKER_CPU_INTENSIVE);
  hlist_del_init(&w->hentry);
  w->current_work = nullptr;
  w->current_func = nullptr;
  w->current_pwq = nullptr;
  pwq_dec_nr_in_flight(pwq, color);
}

void process_scheduled_works(worker* w) {
  while (!list_empty(&w->scheduled)) process_one_work(w, list_entry(w->scheduled.next, work_struct, entry));
}

worker* current_wq_worker() {
  task_struct* task = get_current();
  if (!(task->flags & TASK_F_WQ_WORKER)) return nullptr;
  return static_cast<worker*>(wq_kthread_data(task));
}

// ---- Scheduler hooks ----------------------------------------------------------------

void wq_worker_waking_up(task_struct* task, int cpu) {
  worker* w = static_cast<worker*>(wq_kthread_data(task));
  if (!w || (w->flags & WORKER_NOT_RUNNING)) return;
  WARN_ON_ONCE(w->pool->cpu != cpu);
  atomic_inc(&w->pool->nr_running);
}

task_struct* wq_worker_sleeping(task_struct* task, int cpu) {
  worker* w = static_cast<worker*>(wq_kthread_data(task));
  if (!w || (w->flags & WORKER_NOT_RUNNING)) return nullptr;
  worker_pool* pool = w->pool;
  BUG_ON(cpu != raw_smp_processor_id() || pool->cpu != cpu);
  // The idle list is read without the pool lock: the worst case is a
  // spurious wake-up, and insert_work's barrier covers the other race.
  if (atomic_dec_return(&pool->nr_running) == 0 && !list_empty(&pool->worklist)) {
    worker* idle = first_worker(pool);
    if (idle) return idle->task;
  }
  return nullptr;
}

int rescuer_thread(void* arg) {
  worker* rescuer = static_cast<worker*>(arg);
  workqueue* wq = rescuer->rescue_wq;
  bool unbound = wq->flags & WQF_UNBOUND;
  get_current()->flags |= TASK_F_WQ_WORKER;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      get_current()->flags &= ~TASK_F_WQ_WORKER;
      return 0;
    }
    for (int cpu = 0; cpu < 32; ++cpu) {
      u32 bit = 1u << cpu;
      if (!(__atomic_load_n(&wq->mayday_mask, __ATOMIC_SEQ_CST) & bit)) continue;
      __set_current_state(TASK_RUNNING);
      __atomic_fetch_and(&wq->mayday_mask, ~bit, __ATOMIC_SEQ_CST);
      pool_workqueue* pwq = get_pwq(unbound ? WORK_CPU_UNBOUND : cpu, wq);
      if (!pwq) continue;
      worker_pool* pool = pwq->pool;
      rescuer->pool = pool;
      worker_maybe_bind_and_lock(pool);
      BUG_ON(!list_empty(&rescuer->scheduled));
      for (list_head* p = pool->worklist.next; p != &pool->worklist;) {
        work_struct* work = list_entry(p, work_struct, entry);
        p = p->next;
        if (get_work_pwq(work) != pwq) continue;
        work_struct* next = nullptr;
        move_linked_works(work, &rescuer->scheduled, &next);
        p = &next->entry;
      }
      process_scheduled_works(rescuer);
      if (keep_working(pool)) wake_up_worker(pool);
      spin_unlock_irq(&pool->lock);
    }
    WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
    schedule();
  }
}

bool keventd_up() { return system_wq != nullptr; }

int workqueue_cpu_up_callback(notifier_block*, u32 action, void* hcpu) {
  constexpr u32 CPU_ONLINE = 2, CPU_UP_PREPARE = 3, CPU_DOWN_FAILED = 6, CPU_TASKS_FROZEN = 0x10;
  int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(hcpu));
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
      for (worker_pool& pool : cpu_std_worker_pools[cpu]) {
        if (pool.nr_workers) continue;
        if (start_first_worker(&pool)) return NOTIFY_BAD;
      }
      break;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
      for (worker_pool& pool : cpu_std_worker_pools[cpu]) rebind_workers(&pool);
      break;
    default:
      break;
  }
  return NOTIFY_OK;
}

notifier_block workqueue_cpu_up_notifier = {workqueue_cpu_up_callback, nullptr, 5};

void init_worker_pools() {
  if (pools_ready) return;
  spin_lock_init(&workqueue_lock);
  idr_init(&worker_pool_idr);
  mutex_init(&worker_pool_idr_mutex);
  int cpu;
  for_each_possible_cpu(cpu) for (worker_pool& pool : cpu_std_worker_pools[cpu]) init_pool(&pool, cpu);
  for (worker_pool& pool : unbound_std_worker_pools) init_pool(&pool, WORK_CPU_UNBOUND);
  pools_ready = true;
}

int init_workqueues() {
  // Later CPUs' pools get their workers and their binding through it.
  register_cpu_notifier(&workqueue_cpu_up_notifier);
  init_worker_pools();
  int cpu;
  for_each_online_cpu(cpu) {
    for (worker_pool& pool : cpu_std_worker_pools[cpu]) {
      pool.flags &= ~POOL_DISASSOCIATED;
      BUG_ON(start_first_worker(&pool));
    }
  }
  for (worker_pool& pool : unbound_std_worker_pools) BUG_ON(start_first_worker(&pool));
  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQF_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  system_unbound_wq = alloc_workqueue("events_unbound", WQF_UNBOUND, WQ_MAX_ACTIVE);
  system_freezable_wq = alloc_workqueue("events_freezable", WQF_FREEZABLE, 0);
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq);
  return 0;
}

early_initcall(init_workqueues);

}  // namespace zelvo
