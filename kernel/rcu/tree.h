// The tree RCU engine's records, shared by the files of kernel/rcu.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/cpumask.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcutree.h>
#include <zelvo/mutex.h>
#include <zelvo/semaphore.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>

#include <asm/atomic.h>

namespace zelvo {

struct task_struct;

// Wrap-safe order of grace-period numbers and counters.
inline bool gp_before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool gp_reached(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

template <typename T> inline T read_once(const T& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
template <typename T> inline void write_once(T& v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELAXED); }

// ---- Idle tracking --------------------------------------------------------

inline constexpr s64 TASK_LEVEL = 0x0100000000000000;
inline constexpr s64 TASK_LEVEL_MASK = 0x7F00000000000000;
inline constexpr s64 TASK_BUSY = TASK_LEVEL + 0x0040000000000000;

struct rcu_dynticks {
  s64 nesting;           // process levels (bits 56-62) plus interrupt levels; 0 when idle
  int nmi_nesting;       // non-maskable entries that found the CPU idle
  atomic_t idle_counter;  // even exactly while the CPU is idle for RCU
};

extern rcu_dynticks rcu_dynticks_of[NR_CPUS];

// ---- The tree ------------------------------------------------------------

inline constexpr int RCU_NUM_LVLS = 1;       // levels this system builds
inline constexpr int RCU_MAX_LVLS = 5;       // entries of the geometry
inline constexpr int RCU_FANOUT_LEAF = 16;   // compiled CPUs per leaf

enum : u32 { GP_REQ_START = 1, GP_REQ_FORCE = 2 };

enum : int { SEG_READY = 0, SEG_WAIT = 1, SEG_LATER = 2, SEG_NEW = 3, SEG_COUNT = 4 };

// Which test the next forcing pass of a grace period runs.
enum : u8 { FQS_SNAPSHOT = 0, FQS_IMPLICIT = 1 };

struct rcu_node {
  spinlock lock;  // always taken with interrupts disabled
  u32 gp_started;
  u32 gp_completed;
  u32 qs_waiting;  // CPUs (at a leaf) or children the grace period awaits
  u32 qs_initial;  // the prepared ones
  u32 parent_bit;
  int cpu_low, cpu_high;
  rcu_node* parent;
  spinlock fqs_lock;  // only try-locked, by the forcing funnel
};

struct rcu_state;

struct rcu_data {
  u32 seen_completed;
  u32 seen_started;
  u8 qs_passed;
  u8 qs_needed;
  u8 been_online;
  rcu_node* leaf;
  u32 cpu_bit;
  rcu_head* cb_head;
  rcu_head** cb_tail[SEG_COUNT];  // cb_tail[SEG_NEW] null: never prepared
  u32 cb_gp[SEG_COUNT];
  long lazy_count;
  long cb_count;
  long cb_count_at_fqs;
  u32 fqs_snapshot;
  long batch_limit;
  rcu_dynticks* dynticks;
  u32 dynticks_snapshot;
  rcu_head barrier_head;
  int cpu;
  rcu_state* state;
};

struct rcu_state {
  rcu_node nodes[RCU_NUM_LVLS];
  rcu_node* level_first[RCU_NUM_LVLS];
  u32 level_count[RCU_MAX_LVLS];
  u8 level_fanout[RCU_NUM_LVLS];
  rcu_data* cpu_data;  // NR_CPUS records
  call_rcu_func_t queue_fn;
  u32 gp_started;
  u32 gp_completed;
  task_struct* gp_thread;
  waitqueue_head gp_wq;
  u32 gp_requests;  // GP_REQ_*, written under the root's lock, read without it
  atomic_t gp_driver;  // 1 while somebody runs the grace-period steps (see rcu_gp_driver_trylock)
  u8 fqs_state;
  // Sleeping locks.
  mutex hotplug_mutex;
  mutex barrier_mutex;
  atomic_t barrier_pending;
  completion barrier_done;
  u32 barrier_sequence;
  atomic_t expedited_started;
  atomic_t expedited_completed;
  u32 fqs_count;
  u32 gp_start_time;
  u32 stall_deadline;
  const char* name;
  list_head flavor_link;
};

extern rcu_state rcu_sched_state, rcu_bh_state;
extern rcu_data rcu_sched_data[NR_CPUS], rcu_bh_data[NR_CPUS];
// rcu_bh first, then rcu_sched.
extern list_head rcu_struct_flavors;
#define for_each_rcu_flavor(rsp) list_for_each_entry(rsp, &::zelvo::rcu_struct_flavors, flavor_link)

extern long blimit, qhimark, qlowmark;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs;
extern int rcu_fanout_leaf;
extern int rcu_scheduler_fully_active;

inline rcu_node* rcu_get_root(rcu_state* rsp) { return &rsp->nodes[0]; }
inline bool rcu_gp_in_progress(const rcu_state* rsp) {
  return read_once(rsp->gp_completed) != read_once(rsp->gp_started);
}
inline bool segment_empty(const rcu_data* rdp, int seg) {
  return rdp->cb_tail[seg] == (seg == SEG_READY ? &const_cast<rcu_data*>(rdp)->cb_head : rdp->cb_tail[seg - 1]);
}
inline bool ready_callbacks(const rcu_data* rdp) {
  return rdp->cb_tail[SEG_READY] && !segment_empty(rdp, SEG_READY);
}

// ---- Engine steps (tree.cpp) ------------------------------------------------

void rcu_accelerate_cbs(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp);
void rcu_advance_cbs(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp);
void __note_gp_end(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp);
void note_gp_end(rcu_state* rsp, rcu_data* rdp);
bool cpu_needs_another_gp(rcu_state* rsp, rcu_data* rdp);
void rcu_start_gp(rcu_state* rsp, rcu_data* rdp, u32 flags);
void rcu_report_qs_rnp(u32 mask, rcu_state* rsp, rcu_node* rnp, u32 flags);
void rcu_process_flavor(rcu_state* rsp, bool invoke_before_fully_active);
void rcu_process_callbacks_softirq();
void rcu_boot_init_percpu_data(int cpu, rcu_state* rsp);
void rcu_init_percpu_data(int cpu, rcu_state* rsp);
int rcu_scheduler_really_started();

// ---- The grace-period thread (tree_gp.cpp) ---------------------------------

// Starts the requested grace period: false when none was requested or one
// is in progress already.
bool rcu_gp_init(rcu_state* rsp);
// One forcing pass: the snapshot test first in a grace period, the implicit
// test afterwards.
void rcu_gp_fqs(rcu_state* rsp);
// Records the end of the grace period whose reports are all in.
void rcu_gp_cleanup(rcu_state* rsp);
int rcu_gp_kthread(void* arg);
int rcu_spawn_gp_kthread();
void force_quiescent_state(rcu_state* rsp);
// Clamps the forcing delays as the thread reads them.
u32 rcu_first_fqs_delay();
u32 rcu_next_fqs_delay();
// Waits for done; while the flavour has no grace-period thread, the waiter
// runs the thread's steps and this CPU's softirq work itself.
void rcu_wait_for_completion(rcu_state* rsp, completion* done);
// One non-blocking step of the thread's loop; does nothing while another
// driver holds the flavour (see rcu_gp_driver_trylock).
void rcu_gp_drive_step(rcu_state* rsp);
// Grace periods have one driver at a time: the thread for as long as it
// runs, otherwise one of the waiters, which drives one step at a time.
// Two drivers would run a cleanup and the next start side by side, and the
// late cleanup would mark the new grace period completed. The flag sleeps
// with its holder, so it is only try-taken by waiters.
bool rcu_gp_driver_trylock(rcu_state* rsp);
void rcu_gp_driver_unlock(rcu_state* rsp);

// ---- Idle tracking (idle.cpp) ------------------------------------------------

bool rcu_cpu_idle_now(int cpu);

// ---- Stall warnings (stall.cpp) ---------------------------------------------

void check_cpu_stall(rcu_state* rsp, rcu_data* rdp);
extern int rcu_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;

// ---- Helpers ---------------------------------------------------------------

int rcu_num_online_cpus();

}  // namespace zelvo
