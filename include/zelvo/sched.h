// Tasks: the task record and the scheduler's interface.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/list.h>
#include <zelvo/pid.h>
#include <zelvo/plist.h>
#include <zelvo/rbtree.h>
#include <zelvo/signal_types.h>
#include <zelvo/spinlock.h>
#include <zelvo/time.h>
#include <zelvo/types.h>

#include <asm/processor.h>
#include <asm/thread_info.h>

namespace zelvo {

struct file;

struct cred;
struct nsproxy;

// Task states: bit flags of task_struct.state.
inline constexpr long TASK_RUNNING = 0;
inline constexpr long TASK_INTERRUPTIBLE = 1;
inline constexpr long TASK_UNINTERRUPTIBLE = 2;
inline constexpr long __TASK_STOPPED = 4;
inline constexpr long __TASK_TRACED = 8;
inline constexpr long EXIT_ZOMBIE = 16;
inline constexpr long EXIT_DEAD = 32;
// The last switch away from a task in this state drops the scheduler's
// reference to it.
inline constexpr long TASK_DEAD = 64;
inline constexpr long TASK_WAKEKILL = 128;
inline constexpr long TASK_WAKING = 256;
inline constexpr long TASK_PARKED = 512;
inline constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
inline constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

// The letters of the states in task dumps, bit by bit from "R" (0).
inline constexpr char TASK_STATE_TO_CHAR_STR[] = "RSDTtZXxKWP";

// Task flags (task_struct.flags).
inline constexpr u32 TASK_F_EXITING = 0x4;
inline constexpr u32 TASK_F_EXIT_DONE = 0x8;
inline constexpr u32 TASK_F_VCPU = 0x10;
inline constexpr u32 TASK_F_MCE_PROCESS = 0x80;  // its own machine-check kill policy
inline constexpr u32 TASK_F_WQ_WORKER = 0x20;
inline constexpr u32 TASK_F_FORK_NO_EXEC = 0x40;
inline constexpr u32 TASK_F_SUPERPRIV = 0x100;
inline constexpr u32 TASK_F_DUMPCORE = 0x200;
inline constexpr u32 TASK_F_SIGNALED = 0x400;
inline constexpr u32 TASK_F_MEMALLOC = 0x800;  // reclaiming memory: may use the reserves
inline constexpr u32 TASK_F_NPROC_EXCEEDED = 0x1000;
inline constexpr u32 TASK_F_NOFREEZE = 0x8000;
// Nothing sets it: a sleeper with it does not count towards the load.
inline constexpr u32 TASK_F_FREEZING = 0x10000;
inline constexpr u32 TASK_F_KSWAPD = 0x40000;         // the page-reclaim thread
inline constexpr u32 TASK_F_MEMALLOC_NOIO = 0x80000;  // its allocations start no I/O
inline constexpr u32 TASK_F_KTHREAD = 0x200000;
inline constexpr u32 TASK_F_SWAPWRITE = 0x800000;  // may write to congested queues
inline constexpr u32 TASK_F_THREAD_BOUND = 0x04000000;  // CPU mask fixed by kthread_bind
inline constexpr u32 TASK_F_MCE_EARLY = 0x08000000;     // machine-check kill early

// Scheduling policies.
inline constexpr u32 SCHED_NORMAL = 0;
inline constexpr u32 SCHED_FIFO = 1;
inline constexpr u32 SCHED_RR = 2;
inline constexpr u32 SCHED_BATCH = 3;
inline constexpr u32 SCHED_IDLE = 5;

// Priorities: 0-99 real-time, 100-139 normal (120 + nice).
inline constexpr int MAX_USER_RT_PRIO = 100;
inline constexpr int MAX_RT_PRIO = 100;
inline constexpr int MAX_PRIO = 140;
inline constexpr int DEFAULT_PRIO = 120;
inline constexpr int NICE_TO_PRIO(int nice) { return MAX_RT_PRIO + nice + 20; }
inline constexpr int PRIO_TO_NICE(int prio) { return prio - MAX_RT_PRIO - 20; }
inline constexpr bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }

inline constexpr u32 TASK_COMM_LEN = 16;

struct sched_class;
struct mm_struct;
struct blk_plug;
struct bio_list;
struct rt_mutex_waiter;
struct completion;

// A weight and its cached inverse (2^32 / weight; 0 until computed).
struct load_weight {
  u32 weight;
  u32 inv_weight;
};

// The fair class's entity of a task.
struct sched_entity {
  load_weight load;
  rb_node run_node;
  list_head group_node;
  u32 on_rq;
  u64 exec_start;
  u64 sum_exec_runtime;
  u64 vruntime;
  u64 prev_sum_exec_runtime;
  u64 nr_migrations;
};

// The real-time class's entity of a task.
struct sched_rt_entity {
  list_head run_list;  // self-linked while not queued
  u32 timeout;
  u32 watchdog_stamp;
  u32 time_slice;
  sched_rt_entity* back;
};

// CPU time in ticks.
using cputime_t = u32;

struct cputime {
  cputime_t utime;
  cputime_t stime;
};

struct signal_struct;
struct sighand_struct;
struct files_struct;
struct fs_struct;
struct sem_undo_list;
struct io_context;
struct pipe_inode_info;
struct page;
struct futex_pi_state;
struct robust_list_head;

// Earliest expiries of a task's or process's CPU timers.
struct task_cputime_expires {
  cputime_t prof_exp;
  cputime_t virt_exp;
  u64 sched_exp;
};

// A page fragment handed out piece by piece.
struct page_frag {
  page* frag_page;
  u32 offset;
  u32 size;
};

// The task record. The fields are in the record's order; the scheduler's
// part sits between ptrace and tasks.
struct task_struct {
  long state;  // first word: TASK_* bits, 0 running
  thread_info* stack;
  int usage;  // references; 2 at creation
  u32 flags;  // TASK_F_*
  u32 ptrace;

  // The scheduler's part.
  task_struct* wake_entry;  // link in a run queue's remote wake list
  int on_cpu;               // chosen to run until the switch away completed
  int on_rq;                // queued on a run queue (a running task stays queued)
  int prio;                 // effective priority
  int static_prio;          // 120 + nice
  int normal_prio;          // priority without inheritance boosting
  u32 rt_priority;          // 1..99 for FIFO and RR
  const sched_class* sched_class;
  sched_entity se;
  sched_rt_entity rt;
  u32 policy;
  int nr_cpus_allowed;
  cpumask cpus_allowed;
  plist_node pushable_tasks;

  list_head tasks;  // in init_task's list of processes (leaders only)
  mm_struct* mm;
  mm_struct* active_mm;
  int exit_state;  // 0 alive, EXIT_ZOMBIE, EXIT_DEAD
  int exit_code;   // wait status of the exit
  int exit_signal;    // sent to the parent at exit; -1 for other threads
  int pdeath_signal;  // sent to this task when its parent dies
  u32 jobctl;
  u32 personality;

  unsigned did_exec : 1;
  unsigned in_execve : 1;
  unsigned in_iowait : 1;
  unsigned no_new_privs : 1;
  unsigned sched_reset_on_fork : 1;
  unsigned sched_contributes_to_load : 1;

  int pid;   // thread id in the initial namespace
  int tgid;  // thread-group (process) id
  task_struct* real_parent;  // creator, or the reaper it was handed to
  task_struct* parent;       // receives SIGCHLD and waits (the tracer while traced)
  list_head children;        // the children's sibling links
  list_head sibling;         // in the parent's children
  task_struct* group_leader;
  list_head ptraced;       // tasks this one traces
  list_head ptrace_entry;  // in the tracer's ptraced list
  pid_link pids[PIDTYPE_MAX];  // records of type PID, PGID and SID
  list_head thread_group;      // ring of the process's threads
  completion* vfork_done;      // signalled when the address space is let go

  u32 set_child_tid;  // user addresses
  u32 clear_child_tid;

  cputime_t utime, stime, utimescaled, stimescaled, gtime;
  cputime prev_cputime;
  unsigned long nvcsw, nivcsw;  // voluntary and involuntary switches
  timespec start_time;          // monotonic
  timespec real_start_time;     // boot-based
  unsigned long min_flt, maj_flt;
  task_cputime_expires cputime_expires;
  list_head cpu_timers[3];

  const struct cred* real_cred;  // objective: seen by others acting on the task
  const struct cred* cred;       // subjective: used when the task acts
  char comm[TASK_COMM_LEN];
  int link_count, total_link_count;
  sem_undo_list* sysvsem;
  thread_struct thread;
  fs_struct* fs;
  files_struct* files;
  struct nsproxy* nsproxy;
  signal_struct* signal;
  sighand_struct* sighand;
  sigset_t blocked, real_blocked, saved_sigmask;
  sigpending pending;  // signals for this thread only
  unsigned long sas_ss_sp;
  size_t sas_ss_size;
  int (*notifier)(void* priv);
  void* notifier_data;
  sigset_t* notifier_mask;
  rcu_head* task_works;  // callbacks to run on the way to user space, newest first
  u32 parent_exec_id;
  u32 self_exec_id;

  spinlock alloc_lock;  // the task lock: mm, files, fs, nsproxy, comm, vfork_done
  spinlock pi_lock;     // serialises wake-ups; taken before any run-queue lock
  plist_head pi_waiters;
  rt_mutex_waiter* pi_blocked_on;
  blk_plug* plug;
  bio_list* bio_list;  // bios queued by make-request functions running in this task
  io_context* io_context;
  unsigned long ptrace_message;
  siginfo* last_siginfo;
  robust_list_head* robust_list;
  list_head pi_state_list;
  futex_pi_state* pi_state_cache;
  pipe_inode_info* splice_pipe;
  page_frag task_frag;
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;
  unsigned long timer_slack_ns;
  unsigned long default_timer_slack_ns;
  rcu_head rcu;  // the reaped record's last reference is dropped after a grace period
  struct reclaim_state* reclaim_state;  // while reclaiming: slab pages freed meanwhile
};

// The task running on this CPU.
task_struct* get_current();

// The first (boot) task: PID 0 of the boot CPU, later its idle task.
extern task_struct init_task;

inline thread_info* task_thread_info(const task_struct* p) { return p->stack; }
inline int task_cpu(const task_struct* p) { return static_cast<int>(task_thread_info(p)->cpu); }

inline void __set_task_state(task_struct* task, long state) { __atomic_store_n(&task->state, state, __ATOMIC_RELAXED); }
// Sets the state before the caller tests its wake-up condition: a waker that
// makes the condition true afterwards is sure to see the new state.
inline void set_task_state(task_struct* task, long state) {
  __set_task_state(task, state);
  smp_mb();
}
inline long task_state(const task_struct* task) { return __atomic_load_n(&task->state, __ATOMIC_RELAXED); }

inline void set_current_state(long state) { set_task_state(get_current(), state); }
inline void __set_current_state(long state) { __set_task_state(get_current(), state); }

inline bool test_tsk_thread_flag(const task_struct* p, int flag) { return test_ti_thread_flag(task_thread_info(p), flag); }
inline void set_tsk_need_resched(task_struct* p) { set_ti_thread_flag(task_thread_info(p), TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(task_struct* p) { clear_ti_thread_flag(task_thread_info(p), TIF_NEED_RESCHED); }
inline bool test_tsk_need_resched(const task_struct* p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool need_resched() { return test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED); }

// Whether the task runs with a real-time priority.
inline bool rt_task(const task_struct* p) { return rt_prio(p->prio); }

struct mutex;
// Spins while owner still holds the mutex and runs on a CPU, stopping early
// when this task should reschedule. True when the mutex has no owner
// afterwards (worth trying to take it).
bool mutex_spin_on_owner(mutex* lock, task_struct* owner);
inline bool signal_pending(const task_struct* p) { return test_tsk_thread_flag(p, TIF_SIGPENDING); }

// Whether signal 9 is pending for the task.
bool fatal_signal_pending(const task_struct* p);

// Whether a signal ends a sleep in state: an interruptible sleep ends on any
// signal, a killable one only on a fatal signal.
inline bool signal_pending_state(long state, const task_struct* p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
  if (!signal_pending(p)) return false;
  return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

inline void get_task_struct(task_struct* task) { __atomic_fetch_add(&task->usage, 1, __ATOMIC_RELAXED); }
// Frees a reaped task's record, stack and remaining references.
void __put_task_struct(task_struct* task);
inline void put_task_struct(task_struct* task) {
  if (__atomic_sub_fetch(&task->usage, 1, __ATOMIC_ACQ_REL) == 0) __put_task_struct(task);
}

// ---- Scheduling -------------------------------------------------------------

// Gives up the CPU; returns when the task runs again. A task that set a sleep
// state stays off the CPU until woken.
void schedule();
void schedule_preempt_disabled();
// The first code of a new task: finishes the switch that started it.
void schedule_tail(task_struct* prev);

// Wake flags.
inline constexpr int WAKE_F_SYNC = 1;
inline constexpr int WAKE_F_FORK = 2;

// Makes p runnable if its state has a bit of state; 1 if it did, else 0.
int try_to_wake_up(task_struct* p, u32 state, int wake_flags);
// Wakes a sleeping task (interruptible or not); 1 if it was asleep.
int wake_up_process(task_struct* task);
int wake_up_state(task_struct* p, u32 state);

// Applies the effective priority that priority inheritance computed (the
// caller holds p's pi_lock).
void rt_mutex_setprio(task_struct* p, int prio);

// Fork: prepare a new task's scheduling fields; make it runnable first time.
void sched_fork(task_struct* p);
void wake_up_new_task(task_struct* p);

// Called on every tick of a CPU, from the timer interrupt.
void scheduler_tick();

void resched_task(task_struct* p);
void resched_cpu(int cpu);
void kick_process(task_struct* p);
int task_curr(const task_struct* p);
int idle_cpu(int cpu);
task_struct* idle_task(int cpu);

// Rescheduling points of this non-preemptive kernel; 1 if they rescheduled.
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }
int __cond_resched_lock(spinlock* lock);
int __cond_resched_softirq();
void yield();
int yield_to(task_struct* p, bool preempt);
void io_schedule();
s32 io_schedule_timeout(s32 timeout);

// Sets the CPUs a task may run on (task not running, or under its locks).
void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask);
void set_task_cpu(task_struct* p, int cpu);
// Sets the CPUs p may run on and moves it off a CPU it may no longer use:
// 0, or -EINVAL for a mask without an active CPU or another task bound to
// its CPU.
int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask);
// At program execution: moves the caller to the CPU its class prefers.
void sched_exec();
struct notifier_block;
// Told (action 0) of every change of a task's CPU.
int register_task_migration_notifier(notifier_block* nb);
// Waits until p is off its CPU and its run queue in match_state (any state
// for 0); non-zero once it is, 0 when p left match_state meanwhile.
unsigned long wait_task_inactive(task_struct* p, long match_state);

// No time-out: schedule_timeout sleeps until woken.
inline constexpr s32 MAX_SCHEDULE_TIMEOUT = 0x7fffffff;
// Sleeps until woken or until timeout jiffies have passed; the caller sets
// its task state first. Returns the jiffies left (0 when the time ran out).
s32 schedule_timeout(s32 timeout);

// ---- Run-queue statistics -------------------------------------------------------

// The 1-, 5- and 15-minute load averages, 11 fractional bits.
extern u32 avenrun[3];
// From the jiffies-advancing tick: folds the active count into the averages
// every 5001 ticks.
void calc_global_load(u32 ticks);
// loads[i] = (avenrun[i] + offset) << shift.
void get_avenrun(unsigned long* loads, unsigned long offset, int shift);
unsigned long nr_running();
u64 nr_context_switches();
unsigned long nr_iowait();
unsigned long nr_iowait_cpu(int cpu);
unsigned long this_cpu_load();
// Run time of p not yet charged (0 unless it runs), and its whole run time.
u64 task_delta_exec(task_struct* p);
u64 task_sched_runtime(task_struct* p);
// Task dumps: one task's line and stack; all tasks whose state has a bit of
// state_filter (all for 0); the running task of a CPU.
void sched_show_task(task_struct* p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);

// Start-up: prepares the run queues and the boot CPU's idle task.
void sched_init();
// Start-up, after the other CPUs came up: the scheduling domains.
void sched_init_smp();
// Whether the two CPUs share a last-level cache in the scheduler's view.
bool cpus_share_cache(int this_cpu, int that_cpu);
void init_idle(task_struct* idle, int cpu);
void init_idle_bootup_task(task_struct* idle);
void sched_set_stop_task(int cpu, task_struct* stop);
extern int scheduler_running;

// ---- Process creation (kernel/fork.cpp) ---------------------------------------

// Clone flags (the system-call values); the namespace flags are in nsproxy.h.
inline constexpr unsigned long CSIGNAL = 0x000000FF;
inline constexpr unsigned long CLONE_VM = 0x00000100;
inline constexpr unsigned long CLONE_FS = 0x00000200;
inline constexpr unsigned long CLONE_FILES = 0x00000400;
inline constexpr unsigned long CLONE_SIGHAND = 0x00000800;
inline constexpr unsigned long CLONE_PTRACE = 0x00002000;
inline constexpr unsigned long CLONE_VFORK = 0x00004000;
inline constexpr unsigned long CLONE_PARENT = 0x00008000;
inline constexpr unsigned long CLONE_SETTLS = 0x00080000;
inline constexpr unsigned long CLONE_PARENT_SETTID = 0x00100000;
inline constexpr unsigned long CLONE_CHILD_CLEARTID = 0x00200000;
inline constexpr unsigned long CLONE_UNTRACED = 0x00800000;
inline constexpr unsigned long CLONE_CHILD_SETTID = 0x01000000;
inline constexpr unsigned long CLONE_IO = 0x80000000;

// THREAD_STACK_END_MAGIC sits in the word just above a stack's thread_info:
// frames that reach it have run the stack down to its last word, and the
// task's record below is next.
inline constexpr u32 THREAD_STACK_END_MAGIC = 0x57AC6E9D;
inline u32* end_of_stack(const task_struct* p) { return reinterpret_cast<u32*>(task_thread_info(p) + 1); }

extern int max_threads;            // sysctl threads-max
extern int nr_threads;             // threads in the system
extern unsigned long total_forks;  // forks since boot
int nr_processes();

// The child's thread id in the caller's pid namespace, or a negative error.
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, u32 parent_tidptr,
             u32 child_tidptr);
// The new task, not yet runnable, or an error pointer; pid is null (allocate
// one) or &init_struct_pid (idle tasks); trace is the tracer event (0 none).
task_struct* copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                          u32 child_tidptr, struct pid* pid, int trace);
// A kernel thread running fn(arg), sharing the caller's (absent) address space.
long kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
// CPU cpu's idle task, made from the caller, or an error pointer.
task_struct* fork_idle(int cpu);
void free_task(task_struct* task);
void account_kernel_stack(thread_info* ti, int account);
// Start-up: the task cache and the thread limit from the RAM size; the
// caches of the shared records.
void fork_init(unsigned long mempages);
void proc_caches_init();

// System calls (o32 register values).
long sys_fork();
long sys_clone(unsigned long clone_flags, unsigned long newsp, u32 parent_tidptr, u32 tls, u32 child_tidptr);
long sys_set_tid_address(u32 tidptr);
long sys_unshare(unsigned long unshare_flags);

// ---- Address spaces of tasks -------------------------------------------------

// A copy of the current task's address space for task, or null.
mm_struct* dup_mm(task_struct* task);
// Drops a user of an address space.
void mmput(mm_struct* mm);
// The task's address space with a user reference, or null.
mm_struct* get_task_mm(task_struct* task);
// The file the address space was executed from, with a reference, or null.
file* get_mm_exe_file(mm_struct* mm);
// The same for a caller that passes the ptrace check of mode (PTRACE_MODE_*):
// null for a task without one, or an error pointer (-EACCES, or the error of
// an interrupted wait for exec to finish).
mm_struct* mm_access(task_struct* task, u32 mode);
// A task lets go of its address space (exit and exec): the child-tid word and
// the vfork hand-over.
void mm_release(task_struct* task, mm_struct* mm);

// ---- Exit (kernel/exit.cpp) ----------------------------------------------------

[[noreturn]] void do_exit(long code);
[[noreturn]] void complete_and_exit(completion* comp, long code);
[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] long sys_exit(int error_code);
[[noreturn]] long sys_exit_group(int error_code);
// Unlinks and releases a dead task; its record goes after a grace period.
void release_task(task_struct* p);
void __wake_up_parent(task_struct* p, task_struct* parent);

// ---- Architecture (arch/mips/kernel/process.cpp) ----------------------------

// Builds a new task's first frame and switch record. For a kernel thread
// (TASK_F_KTHREAD in p->flags) usp is the function and arg its argument.
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p);
// The idle loop of each CPU; never returns.
[[noreturn]] void cpu_idle();

// The task lock guards a task's mm, files, fs, nsproxy, comm and
// vfork_done against the task itself and other readers.
inline void task_lock(task_struct* p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct* p) { spin_unlock(&p->alloc_lock); }

}  // namespace zelvo
