// The scheduler's own records: run queues, the class table, the classes'
// queues and the root domain. Only kernel/sched and its tests include this.
#pragma once

#include <asm/atomic.h>
#include <zelvo/cpumask.h>
#include <zelvo/hrtimer.h>
#include <zelvo/mutex.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/stop_machine.h>

namespace zelvo {

struct rq;

// Domain flags.
inline constexpr int SDF_LOAD_BALANCE = 0x1;
inline constexpr int SDF_BALANCE_NEWIDLE = 0x2;
inline constexpr int SDF_WAKE_AFFINE = 0x20;
inline constexpr int SDF_SHARE_CPUPOWER = 0x80;
inline constexpr int SDF_SHARE_PKG_RESOURCES = 0x200;
inline constexpr int SDF_SERIALIZE = 0x400;
inline constexpr int SDF_ASYM_PACKING = 0x800;
inline constexpr int SDF_PREFER_SIBLING = 0x1000;
inline constexpr int SDF_OVERLAP = 0x2000;

// The capacity of a group of CPUs, shared by the groups that cover the
// same CPUs at one level.
struct sched_group_power {
  atomic_t ref;
  u32 power;  // 1024 per full CPU
  u32 power_orig;
  u32 next_update;  // jiffies
  atomic_t nr_busy_cpus;
  cpumask balance_mask;  // CPUs that may balance for the group
};

// One group of a domain; the groups of a domain form a ring.
struct sched_group {
  sched_group* next;
  atomic_t ref;  // domains using it
  u32 group_weight;
  sched_group_power* sgp;
  cpumask cpus;
};

// One CPU's domain at one level of the topology.
struct sched_domain {
  sched_domain* parent;
  sched_domain* child;
  sched_group* groups;  // starts with the group holding this CPU
  u32 min_interval, max_interval;  // ms
  u32 busy_factor, imbalance_pct, cache_nice_tries;
  u32 busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx, smt_gain;
  int flags;  // SDF_*
  int level;
  u32 last_balance;  // jiffies
  u32 balance_interval;  // ms
  u32 nr_balance_failed;
  u64 last_update;
  union {
    void* private_data;  // the level's allocations while being built
    rcu_head rcu;        // when freed
  };
  u32 span_weight;
  cpumask span;
};

inline sched_domain* lowest_flag_domain(sched_domain* sd, int flag) {
  for (; sd; sd = sd->parent)
    if (sd->flags & flag) return sd;
  return nullptr;
}

// Enqueue and dequeue flags.
inline constexpr int ENQ_WAKEUP = 1;
inline constexpr int ENQ_HEAD = 2;
inline constexpr int ENQ_WAKING = 4;
inline constexpr int DEQ_SLEEP = 1;

// Balance kinds for select_task_rq.
inline constexpr int SDF_BALANCE_EXEC = 4;
inline constexpr int SDF_BALANCE_FORK = 8;
inline constexpr int SDF_BALANCE_WAKE = 16;

// The class table: an empty slot means the class has nothing to do there.
struct sched_class {
  const sched_class* next;
  void (*enqueue_task)(rq* rq, task_struct* p, int flags);
  void (*dequeue_task)(rq* rq, task_struct* p, int flags);
  void (*yield_task)(rq* rq);
  bool (*yield_to_task)(rq* rq, task_struct* p, bool preempt);
  void (*check_preempt_curr)(rq* rq, task_struct* p, int flags);
  task_struct* (*pick_next_task)(rq* rq);
  void (*put_prev_task)(rq* rq, task_struct* p);
  int (*select_task_rq)(task_struct* p, int sd_flag, int flags);
  void (*migrate_task_rq)(task_struct* p, int next_cpu);
  void (*pre_schedule)(rq* rq, task_struct* prev);
  void (*post_schedule)(rq* rq);
  void (*task_waking)(task_struct* p);
  void (*task_woken)(rq* rq, task_struct* p);
  void (*set_cpus_allowed)(task_struct* p, const cpumask* newmask);
  void (*rq_online)(rq* rq);
  void (*rq_offline)(rq* rq);
  void (*set_curr_task)(rq* rq);
  void (*task_tick)(rq* rq, task_struct* p, int queued);
  void (*task_fork)(task_struct* p);
  void (*switched_from)(rq* rq, task_struct* p);
  void (*switched_to)(rq* rq, task_struct* p);
  void (*prio_changed)(rq* rq, task_struct* p, int oldprio);
  u32 (*get_rr_interval)(rq* rq, task_struct* p);
};

extern const sched_class stop_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;

// The fair class's queue.
struct cfs_rq {
  load_weight load;
  u32 nr_running;
  u32 h_nr_running;
  u64 min_vruntime;
  u64 min_vruntime_copy;
  rb_root tasks_timeline;
  rb_node* rb_leftmost;
  sched_entity* curr;
  sched_entity* next;
  sched_entity* last;
  sched_entity* skip;
};

// 100 FIFO lists of real-time entities and the bitmap of the non-empty ones;
// bit 100 is always set so that a search stops there.
struct rt_prio_array {
  u32 bitmap[4];
  list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
  rt_prio_array active;
  u32 rt_nr_running;
  struct {
    int curr;  // most important queued priority, 100 when none
    int next;  // most important pushable priority, 100 when none
  } highest_prio;
  u32 rt_nr_migratory;
  u32 rt_nr_total;
  int overloaded;
  plist_head pushable_tasks;
  int rt_throttled;
  u64 rt_time;
  u64 rt_runtime;  // per period; all ones for unlimited
  spinlock rt_runtime_lock;
};

inline constexpr u64 RUNTIME_INF = ~u64{0};

// The CPU priority map: which CPUs run at each level. Levels: 0 idle,
// 1 normal, 101 - prio for a real-time prio.
inline constexpr int CPUPRI_NR_PRIORITIES = MAX_RT_PRIO + 2;
inline constexpr int CPUPRI_INVALID = -1;
inline constexpr int CPUPRI_IDLE = 0;
inline constexpr int CPUPRI_NORMAL = 1;

struct cpupri_vec {
  atomic_t count;
  cpumask mask;
};

struct cpupri {
  cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
  int cpu_to_pri[NR_CPUS];
};

int cpupri_init(cpupri* cp);
void cpupri_cleanup(cpupri* cp);
void cpupri_set(cpupri* cp, int cpu, int prio);
int cpupri_find(cpupri* cp, const task_struct* p, cpumask* lowest_mask);

// The CPUs that share balancing and real-time overload state. Every CPU is
// in the default root domain until the scheduling domains are built.
struct root_domain {
  atomic_t refcount;
  rcu_head rcu;
  cpumask span;
  cpumask online;
  cpumask rto_mask;
  atomic_t rto_count;
  cpupri cpupri;
};

extern root_domain def_root_domain;

// A CPU's run queue.
struct rq {
  spinlock lock;
  u32 nr_running;
  u32 cpu_load[5];
  u32 last_load_update_tick;
  int skip_clock_update;
  load_weight load;
  u32 nr_load_updates;
  u64 nr_switches;
  cfs_rq cfs;
  rt_rq rt;
  int nr_uninterruptible;
  task_struct* curr;
  task_struct* idle;
  task_struct* stop;
  u32 next_balance;
  mm_struct* prev_mm;
  u64 clock;
  u64 clock_task;
  atomic_t nr_iowait;
  root_domain* rd;
  sched_domain* sd;
  u32 cpu_power;
  u8 idle_balance;
  int post_schedule;
  int active_balance;
  int push_cpu;
  int cpu;
  int online;
  list_head cfs_tasks;
  cpu_stop_work active_balance_work;
  u64 rt_avg;
  u64 age_stamp;
  u64 idle_stamp;
  u64 avg_idle;
  u32 calc_load_update;
  int calc_load_active;
  task_struct* wake_list;
};

extern rq runqueues[NR_CPUS];

inline rq* cpu_rq(int cpu) { return &runqueues[cpu]; }
rq* this_rq();
inline rq* task_rq(const task_struct* p) { return cpu_rq(task_cpu(p)); }
inline int cpu_of(const rq* rq) { return rq->cpu; }

// Locks the run queue of p with p's pi_lock held and interrupts saved into
// *flags; retries if p moves meanwhile.
rq* task_rq_lock(task_struct* p, u32* flags);
void task_rq_unlock(rq* rq, task_struct* p, u32 flags);
// Locks p's run queue (the caller holds p's pi_lock); retries if p moves.
rq* __task_rq_lock(task_struct* p);

void update_rq_clock(rq* rq);
void enqueue_task(rq* rq, task_struct* p, int flags);
void dequeue_task(rq* rq, task_struct* p, int flags);
void activate_task(rq* rq, task_struct* p, int flags);
void deactivate_task(rq* rq, task_struct* p, int flags);
void check_preempt_curr(rq* rq, task_struct* p, int flags);
void set_load_weight(task_struct* p);
// Tells the classes of a change of p's class (switched_from, switched_to)
// or, within one class, of its priority (prio_changed).
void check_class_changed(rq* rq, task_struct* p, const sched_class* prev_class, int oldprio);
// Puts the running task behind its equals and schedules.
void do_sched_yield();

// The nice-to-weight tables, indexed by static_prio - 100.
extern const u32 prio_to_weight[40];
extern const u32 prio_to_wmult[40];
inline constexpr u32 NICE_0_LOAD = 1024;
inline constexpr u32 WEIGHT_IDLEPRIO = 3;
inline constexpr u32 WMULT_IDLEPRIO = 1431655765;

inline bool task_has_rt_policy(const task_struct* p) { return p->policy == SCHED_FIFO || p->policy == SCHED_RR; }
// Cleared by the CPU that switched the task out, with release.
inline bool task_running(const rq* rq, const task_struct* p) { return __atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE); }

// ---- Fair class ----
void init_cfs_rq(cfs_rq* cfs);
void init_sched_fair_class();
void update_sysctl();
void sched_init_granularity();
u32 calc_delta_mine(u32 delta_exec, u32 weight, load_weight* lw);
sched_entity* __pick_first_entity(cfs_rq* cfs);
u64 sched_slice(cfs_rq* cfs, sched_entity* se);

extern u32 sysctl_sched_latency;
extern u32 sysctl_sched_min_granularity;
extern u32 sysctl_sched_wakeup_granularity;
extern u32 sysctl_sched_tunable_scaling;
extern u32 sysctl_sched_child_runs_first;
extern const u32 normalized_sysctl_sched_latency;
extern const u32 normalized_sysctl_sched_min_granularity;
extern const u32 normalized_sysctl_sched_wakeup_granularity;

// The feature word and its consulted bits.
inline constexpr u32 sysctl_sched_features = 0x5e7b;
inline constexpr u32 SF_HALVE_SLEEP_CREDIT = 1u << 0;
inline constexpr u32 SF_FORK_DEBIT = 1u << 1;
inline constexpr u32 SF_WAKE_NEXT_BUDDY = 1u << 2;
inline constexpr u32 SF_WAKE_LAST_BUDDY = 1u << 3;
inline constexpr u32 SF_BUDDY_CACHE_HOT = 1u << 4;
inline constexpr u32 SF_WAKE_PREEMPT = 1u << 5;
inline constexpr u32 SF_SCALED_POWER = 1u << 6;
inline constexpr u32 SF_LOAD_BIAS = 1u << 9;
inline constexpr u32 SF_RT_BORROW = 1u << 14;
inline constexpr u32 SF_SKIP_LIGHT_TASKS = 1u << 15;
inline constexpr bool sched_feat(u32 bit) { return sysctl_sched_features & bit; }

// ---- Real-time class ----
struct rt_bandwidth {
  spinlock rt_runtime_lock;
  u64 rt_period;  // ns
  u64 rt_runtime;
  hrtimer rt_period_timer;  // replenishes every queue once a period
};
extern rt_bandwidth def_rt_bandwidth;
// Arms a bandwidth period timer at its next period boundary, pinned to
// this CPU, unless it is already active.
void start_bandwidth_timer(hrtimer* period_timer, ktime_t period);
// With rt's rt_runtime_lock held and its run time charged: borrows spare
// runtime or throttles the queue once the period's runtime is spent; true
// if the queue is throttled.
bool sched_rt_runtime_exceeded(rt_rq* rt);
// One pass of the period timer over every online CPU for overrun periods;
// true when no CPU had real-time time or tasks (the timer may stop).
bool do_sched_rt_period_timer(rt_bandwidth* rt_b, u64 overrun);
// The runtime a queue gets back or gives back as its CPU joins or leaves
// a root domain.
void __enable_runtime(rq* rq);
void __disable_runtime(rq* rq);
extern u32 sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern u32 sched_rr_timeslice;
void init_rt_rq(rt_rq* rt_rq, rq* rq);
void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime);
void init_sched_rt_class();
inline u64 global_rt_period() { return u64{sysctl_sched_rt_period} * 1000; }
inline u64 global_rt_runtime() {
  return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : u64(sysctl_sched_rt_runtime) * 1000;
}

// ---- Root domain and run-queue state ----
void rq_attach_root(rq* rq, root_domain* rd);
void set_rq_online(rq* rq);
void set_rq_offline(rq* rq);
// RCU callback: frees a root domain no run queue uses any more.
void free_rootdomain(rcu_head* rcu);

// ---- Scheduling domains ----
// The lock that serialises every build and teardown of domains.
extern mutex sched_domains_mutex;
extern cpumask cpu_isolated_map;
extern int default_relax_domain_level;
extern int sd_llc_id[NR_CPUS];
extern sched_domain* sd_llc[NR_CPUS];
// One relax level for a partition of CPUs (-1: the default).
struct sched_domain_attr {
  int relax_domain_level;
};
int build_sched_domains(const cpumask* cpu_map, const sched_domain_attr* attr);
void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu);
void partition_sched_domains(int ndoms_new, cpumask* doms_new, sched_domain_attr* dattr_new);
cpumask* alloc_sched_domains(u32 ndoms);
void free_sched_domains(cpumask* doms, u32 ndoms);
int group_balance_cpu(sched_group* sg);
int arch_update_cpu_topology();
int arch_sd_sibling_asym_packing();
inline const cpumask* sched_group_cpus(sched_group* sg) { return &sg->cpus; }
inline const cpumask* sched_domain_span(sched_domain* sd) { return &sd->span; }

// ---- Load balancing ----
extern u32 max_load_balance_interval;
void update_max_interval();
void update_group_power(sched_domain* sd, int cpu);
void trigger_load_balance(rq* rq, int cpu);
void idle_balance(int this_cpu, rq* this_rq);
int select_task_rq_fair(task_struct* p, int sd_flag, int wake_flags);
struct softirq_action;
// The scheduler softirq: periodic balancing of this CPU's domains.
void run_rebalance_domains(softirq_action* h);
// Run by a busy CPU's stopper: pushes one task to rq->push_cpu.
int active_load_balance_cpu_stop(void* data);
// Locks target while busiest is held (lower address first; busiest may be
// dropped and retaken).
void double_lock_balance(rq* busiest, rq* target);

// Both run queues, lower address first (one lock when they are the same);
// interrupts are off.
void double_rq_lock(rq* a, rq* b);
void double_rq_unlock(rq* a, rq* b);

// ---- Migration ----
// A request to move task to dest_cpu, on the requester's stack.
struct migration_arg {
  task_struct* task;
  int dest_cpu;
};
// What the task-migration notifier chain is told.
struct task_migration_notifier_data {
  task_struct* task;
  int from_cpu;
  int to_cpu;
};
// A stop function: moves a queued task to the requested CPU; always 0.
int migration_cpu_stop(void* data);
// A usable CPU for p when its choice is not allowed or not active; widens
// p's mask to every CPU as the last resort.
int select_fallback_rq(int cpu, task_struct* p);
struct notifier_block;
// The scheduler's CPU callbacks: the run queue's load-average time and
// online state; the active mask at starting and down-prepare.
int migration_call(notifier_block* nb, u32 action, void* hcpu);
int sched_cpu_active(notifier_block* nb, u32 action, void* hcpu);
int sched_cpu_inactive(notifier_block* nb, u32 action, void* hcpu);
// Early initcall: the boot CPU's run queue, then the callbacks.
int migration_init();
// When the load averages are next folded (jiffies).
extern u32 calc_load_update;

// ---- Run-queue statistics ----
extern atomic_t calc_load_tasks;
// The tick's fold of this queue's active count into calc_load_tasks.
void calc_load_account_active(rq* rq);
// Halves rt_avg for every half-second the queue clock passed.
void sched_avg_update(rq* rq);
// Reports a task that sleeps in atomic context; scheduling goes on.
void __schedule_bug(task_struct* prev);
// The end mark of a task's kernel stack: set as the scheduler takes the task,
// checked each time it calls into the scheduler (stack_end.cpp).
void mark_stack_end(task_struct* p);
void check_stack_end(task_struct* prev);


}  // namespace zelvo
