// The workqueue machinery shared by the pool side (workqueue.cpp) and the
// queueing side (workqueue_queue.cpp): pools, workers, per-pool queues.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/config.h>
#include <zelvo/idr.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/semaphore.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

#include <asm/atomic.h>

namespace zelvo {

inline constexpr int NR_STD_WORKER_POOLS = 2;  // index 0 normal, 1 high priority
inline constexpr int BUSY_WORKER_HASH_ORDER = 6;
inline constexpr u32 IDLE_WORKER_TIMEOUT = 300000;  // jiffies (300 s)
inline constexpr u32 MAYDAY_INITIAL_TIMEOUT = 10;
inline constexpr u32 MAYDAY_INTERVAL = 100;
inline constexpr u32 CREATE_COOLDOWN = 1000;
inline constexpr int MAX_IDLE_WORKERS_RATIO = 4;
inline constexpr int HIGHPRI_NICE_LEVEL = -20;

// worker_pool::flags
inline constexpr u32 POOL_MANAGE_WORKERS = 1u << 0;  // the idle timer asks for reaping
inline constexpr u32 POOL_MANAGING = 1u << 1;
inline constexpr u32 POOL_DISASSOCIATED = 1u << 2;   // not bound to a running CPU
inline constexpr u32 POOL_FREEZING = 1u << 3;

// worker::flags
inline constexpr u32 WORKER_STARTED = 1u << 0;
inline constexpr u32 WORKER_DIE = 1u << 1;
inline constexpr u32 WORKER_IDLE = 1u << 2;
inline constexpr u32 WORKER_PREP = 1u << 3;
inline constexpr u32 WORKER_CPU_INTENSIVE = 1u << 6;
inline constexpr u32 WORKER_UNBOUND = 1u << 7;
inline constexpr u32 WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND;

struct worker_pool;
struct pool_workqueue;

struct worker {
  list_head entry;    // on the idle list while idle
  hlist_node hentry;  // in the busy hash while running an item
  work_struct* current_work;
  work_func_t current_func;
  pool_workqueue* current_pwq;
  list_head scheduled;  // items taken to run next
  task_struct* task;
  worker_pool* pool;
  u32 last_active;  // jiffies when it last became idle
  u32 flags;
  int id;
  work_struct rebind_work;
  workqueue* rescue_wq;  // for a rescuer, the workqueue it serves
};

struct alignas(64) worker_pool {
  spinlock lock;
  int cpu;  // WORK_CPU_UNBOUND for the unbound pools
  int id;
  u32 flags;
  list_head worklist;
  int nr_workers;
  int nr_idle;  // includes idle workers off the list for rebinding
  list_head idle_list;
  timer_list idle_timer;
  timer_list mayday_timer;
  hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
  mutex assoc_mutex;
  ida worker_ida;
  alignas(64) atomic_t nr_running;
};

// The per-pool queue of a workqueue; 256-byte aligned so that its address
// fits bits 8-31 of a work item's data word.
struct alignas(256) pool_workqueue {
  worker_pool* pool;
  workqueue* wq;
  int work_color;
  int flush_color;  // -1 when not flushing
  int nr_in_flight[WORK_NR_COLORS];
  int nr_active;
  int max_active;
  list_head delayed_works;
};

struct wq_flusher {
  list_head list;
  int flush_color;
  completion done;
};

struct workqueue {
  u32 flags;
  pool_workqueue* pwqs;  // per-CPU handle, or the single unbound pwq
  list_head list;
  mutex flush_mutex;
  int work_color;
  int flush_color;
  atomic_t nr_pwqs_to_flush;
  wq_flusher* first_flusher;
  list_head flusher_queue;
  list_head flusher_overflow;
  u32 mayday_mask;  // bit per CPU; bit 0 for the unbound pool
  worker* rescuer;
  int nr_drainers;
  int saved_max_active;
  char name[];  // stored right after the record
};

// ---- Shared state -----------------------------------------------------------

extern spinlock workqueue_lock;
extern list_head workqueues;

worker_pool* std_worker_pool(int cpu, bool highpri);
pool_workqueue* get_pwq(int cpu, workqueue* wq);

inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }
inline int get_work_color(const work_struct* work) {
  return static_cast<int>((__atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_COLOR_MASK) >>
                          WORK_STRUCT_COLOR_SHIFT);
}
inline int work_color_to_flags(int color) { return color << WORK_STRUCT_COLOR_SHIFT; }
inline u32* work_data_bits(work_struct* work) { return &work->data; }
inline u32 work_data(const work_struct* work) { return __atomic_load_n(&work->data, __ATOMIC_RELAXED); }
inline void set_work_data(work_struct* work, u32 data) { __atomic_store_n(&work->data, data, __ATOMIC_RELAXED); }
inline bool test_and_set_work_pending(work_struct* work) {
  return __atomic_fetch_or(&work->data, WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST) & WORK_STRUCT_PENDING;
}

// The pwq a queued item points at, else null.
pool_workqueue* get_work_pwq(work_struct* work);
worker_pool* get_work_pool(work_struct* work);
int get_work_pool_id(work_struct* work);
void set_work_pool_and_clear_pending(work_struct* work, int pool_id);
void set_work_pool_and_keep_pending(work_struct* work, int pool_id);

worker* find_worker_executing_work(worker_pool* pool, work_struct* work);
void insert_work(pool_workqueue* pwq, work_struct* work, list_head* head, u32 extra_flags);
void move_linked_works(work_struct* work, list_head* head, work_struct** nextp);
void process_one_work(worker* w, work_struct* work);
void process_scheduled_works(worker* w);
// The thread of a memory-reclaim workqueue's rescuer.
int rescuer_thread(void* arg);
// The worker the calling task is, or null when it is not a workqueue worker.
worker* current_wq_worker();

// The pools without their workers: ids, lists and timers. Idempotent; the
// first step of init_workqueues.
void init_worker_pools();

// Queueing side, used by the pools.
void __queue_work(int cpu, workqueue* wq, work_struct* work);
void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color);
void pwq_activate_delayed_work(work_struct* work);

// Kernel-thread operations the workers use.
void wq_kthread_bind(task_struct* task, int cpu);
void* wq_kthread_data(task_struct* task);

}  // namespace zelvo
