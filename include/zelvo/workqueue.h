// Workqueues: deferred work run in process context by shared kernel threads
// ("kworker"s) grouped into per-CPU and unbound worker pools.
#pragma once

#include <zelvo/list.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;
struct work_struct;
struct workqueue;
struct notifier_block;

using work_func_t = void (*)(work_struct* work);

// Bits of work_struct::data.
inline constexpr u32 WORK_STRUCT_PENDING = 1u << 0;  // queued or about to be: the owner of the next step
inline constexpr u32 WORK_STRUCT_DELAYED = 1u << 1;  // on its pwq's delayed list (over max_active)
inline constexpr u32 WORK_STRUCT_PWQ = 1u << 2;      // bits 8-31 hold the pwq's address
inline constexpr u32 WORK_STRUCT_LINKED = 1u << 3;   // the next entry is bound to this one
inline constexpr int WORK_STRUCT_COLOR_SHIFT = 4;
inline constexpr u32 WORK_STRUCT_COLOR_MASK = 0xf0;
inline constexpr int WORK_NR_COLORS = 15;
inline constexpr int WORK_NO_COLOR = 15;
inline constexpr u32 WORK_STRUCT_PWQ_MASK = 0xffffff00u;
// Off queue (pwq bit clear): the canceling bit and the id of the last pool.
inline constexpr u32 WORK_OFFQ_CANCELING = 1u << 8;
inline constexpr int WORK_OFFQ_POOL_SHIFT = 9;
inline constexpr u32 WORK_OFFQ_POOL_NONE = 0x7fffff;
inline constexpr u32 WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;  // 0xFFFFFE00
// The CPU number meaning "the unbound pool" (one past the last CPU); for a
// bound workqueue it stands for the calling CPU.
inline constexpr int WORK_CPU_UNBOUND = 2;

struct work_struct {
  u32 data;  // changed atomically; see the WORK_* bits above
  list_head entry;
  work_func_t func;
};

inline void INIT_WORK(work_struct* work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}

struct delayed_work {
  work_struct work;
  timer_list timer;  // function delayed_work_timer_fn, data this delayed_work
  workqueue* wq;     // recorded when the timer is armed
  int cpu;
};

void delayed_work_timer_fn(unsigned long data);

inline void INIT_DELAYED_WORK(delayed_work* dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork));
  // The timer function queues the work, which wants interrupts off.
  dwork->timer.base |= TIMER_IRQSAFE;
  dwork->wq = nullptr;
  dwork->cpu = 0;
}
inline void INIT_DEFERRABLE_WORK(delayed_work* dwork, work_func_t func) {
  INIT_DELAYED_WORK(dwork, func);
  dwork->timer.base |= TIMER_DEFERRABLE;
}

inline delayed_work* to_delayed_work(work_struct* work) {
  return reinterpret_cast<delayed_work*>(reinterpret_cast<char*>(work) - __builtin_offsetof(delayed_work, work));
}

inline bool work_pending(const work_struct* work) {
  return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING;
}
inline bool delayed_work_pending(const delayed_work* dwork) { return work_pending(&dwork->work); }

// Workqueue flags.
inline constexpr u32 WQF_NON_REENTRANT = 0x01;
inline constexpr u32 WQF_UNBOUND = 0x02;        // served by the unbound pools
inline constexpr u32 WQF_FREEZABLE = 0x04;
inline constexpr u32 WQF_MEM_RECLAIM = 0x08;    // must progress under memory pressure: has a rescuer
inline constexpr u32 WQF_HIGHPRI = 0x10;        // uses the high-priority pools
inline constexpr u32 WQF_CPU_INTENSIVE = 0x20;  // its items do not count for concurrency
inline constexpr u32 WQF_DRAINING = 0x40;       // internal: only chained queueing accepted
inline constexpr u32 WQF_RESCUER = 0x80;        // internal: has a rescuer thread

inline constexpr int WQ_MAX_ACTIVE = 512;
inline constexpr int WQ_DFL_ACTIVE = 256;

// The system workqueues.
extern workqueue* system_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_unbound_wq;
extern workqueue* system_freezable_wq;

// Creating and destroying. The lock key and name have no effect here.
workqueue* __alloc_workqueue_key(const char* fmt, u32 flags, int max_active, void* key, const char* lock_name, ...)
    __attribute__((format(printf, 1, 6)));
#define alloc_workqueue(fmt, flags, max_active, ...) \
  ::zelvo::__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
inline workqueue* alloc_ordered_workqueue(const char* name, u32 flags) {
  return __alloc_workqueue_key("%s", flags | WQF_UNBOUND, 1, nullptr, nullptr, name);
}
void destroy_workqueue(workqueue* wq);
void workqueue_set_max_active(workqueue* wq, int max_active);
void drain_workqueue(workqueue* wq);

// Queueing: true when queued, false when the item was already pending.
bool queue_work_on(int cpu, workqueue* wq, work_struct* work);
inline bool queue_work(workqueue* wq, work_struct* work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, u32 delay);
inline bool queue_delayed_work(workqueue* wq, delayed_work* dwork, u32 delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, u32 delay);
inline bool mod_delayed_work(workqueue* wq, delayed_work* dwork, u32 delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work(work_struct* work) { return queue_work(system_wq, work); }
inline bool schedule_work_on(int cpu, work_struct* work) { return queue_work_on(cpu, system_wq, work); }
inline bool schedule_delayed_work(delayed_work* dwork, u32 delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}
inline bool schedule_delayed_work_on(int cpu, delayed_work* dwork, u32 delay) {
  return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

// Waiting.
bool flush_work(work_struct* work);
bool flush_delayed_work(delayed_work* dwork);
void flush_workqueue(workqueue* wq);
inline void flush_scheduled_work() { flush_workqueue(system_wq); }

// Cancelling: true when the item was pending.
bool cancel_work_sync(work_struct* work);
bool cancel_delayed_work_sync(delayed_work* dwork);
bool cancel_delayed_work(delayed_work* dwork);

// Queries and conveniences.
inline constexpr u32 WORK_BUSY_PENDING = 1;
inline constexpr u32 WORK_BUSY_RUNNING = 2;
u32 work_busy(work_struct* work);
bool workqueue_congested(int cpu, workqueue* wq);
long work_on_cpu(int cpu, long (*fn)(void* arg), void* arg);
int schedule_on_each_cpu(work_func_t func);

struct execute_work {
  work_struct work;
};
int execute_in_process_context(work_func_t fn, execute_work* ew);

// Whether system_wq exists yet.
bool keventd_up();

// Scheduler hooks for tasks with TASK_F_WQ_WORKER: called on the worker's
// own CPU with its run-queue lock held. sleeping returns a worker task for
// the scheduler to wake on that CPU, or null.
void wq_worker_waking_up(task_struct* task, int cpu);
task_struct* wq_worker_sleeping(task_struct* task, int cpu);

// The CPU notifier: creates the workers of a CPU coming up and binds its
// pools once it is online. Its block (priority 5) is what init_workqueues
// registers once the CPU notifier chain exists.
int workqueue_cpu_up_callback(notifier_block* nfb, u32 action, void* hcpu);
extern notifier_block workqueue_cpu_up_notifier;

// Start-up (early initcall): the pools, their first workers and the system
// workqueues.
int init_workqueues();

}  // namespace zelvo
