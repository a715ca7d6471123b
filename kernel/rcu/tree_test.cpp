// Grace periods and callbacks, driven without the grace-period threads:
// either through the waits (whose callers run the threads' steps while no
// thread exists) or step by step, with the second CPU holding read-side
// sections or sitting idle.
#include "tree.h"
#include "../ktest_tasks.h"
#include "ktest_rcu.h"

#include <zelvo/bottom_half.h>
#include <zelvo/gfp.h>
#include <zelvo/interrupt.h>
#include <zelvo/kernel.h>
#include <zelvo/notifier.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr u32 PATIENCE = 2000000;  // check points

template <typename T> T load(const T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> void store(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// ---- Recording callbacks --------------------------------------------------------

struct ordered_cb {
  rcu_head head;
  int id;
  int* ran;  // ids in the order they ran
  int* count;
};

void record(rcu_head* head) {
  auto* cb = container_of(head, ordered_cb, head);
  cb->ran[(*cb->count)++] = cb->id;
}

struct callbacks {
  int ran[8] = {};
  int count = 0;
  ordered_cb cb[8];
  void queue(int n, call_rcu_func_t crf) {
    for (int i = 0; i < n; ++i) {
      cb[i].id = i;
      cb[i].ran = ran;
      cb[i].count = &count;
      crf(&cb[i].head, record);
    }
  }
};

rcu_data* cpu0(rcu_state* rsp) { return &rsp->cpu_data[0]; }

// This CPU leaves its read-side sections: a context switch, then the
// softirq's work for the flavour.
void report_on_cpu0(rcu_state* rsp) {
  rcu_note_context_switch(0);
  rcu_bh_qs(0);
  rcu_process_flavor(rsp, true);
  rcu_process_flavor(rsp, true);
}

// ---- One CPU ------------------------------------------------------------------

KTEST(rcu, synchronous_waits_return_at_once_with_one_cpu_online) {
  KASSERT(!cpu_online(1));
  u32 sched = rcu_batches_completed_sched(), bh = rcu_batches_completed_bh();
  long queued = cpu0(&rcu_sched_state)->cb_count + cpu0(&rcu_bh_state)->cb_count;
  synchronize_sched();
  synchronize_rcu_bh();
  KEXPECT_EQ(rcu_batches_completed_sched(), sched);
  KEXPECT_EQ(rcu_batches_completed_bh(), bh);
  KEXPECT_EQ(cpu0(&rcu_sched_state)->cb_count + cpu0(&rcu_bh_state)->cb_count, queued);
}

KTEST(rcu, callbacks_run_after_a_grace_period_in_queueing_order) {
  struct {
    rcu_state* rsp;
    call_rcu_func_t crf;
    void (*barrier)();
  } flavors[] = {{&rcu_sched_state, call_rcu_sched, rcu_barrier}, {&rcu_bh_state, call_rcu_bh, rcu_barrier_bh}};
  for (auto& f : flavors) {
    callbacks cbs;
    u32 before = f.rsp->gp_completed;
    cbs.queue(5, f.crf);
    KEXPECT_EQ(cpu0(f.rsp)->cb_count, 5);
    // The softirq alone, without a grace period, runs nothing.
    rcu_process_flavor(f.rsp, true);
    KEXPECT_EQ(cbs.count, 0);
    f.barrier();
    KEXPECT_EQ(cbs.count, 5);
    for (int i = 0; i < 5; ++i) KEXPECT_EQ(cbs.ran[i], i);
    KEXPECT(gp_before(before, f.rsp->gp_completed));
    KEXPECT_EQ(cpu0(f.rsp)->cb_count, 0);
    KEXPECT(cpu0(f.rsp)->cb_head == nullptr);
  }
}

KTEST(rcu, callbacks_queued_during_a_grace_period_wait_for_the_next) {
  rcu_state* rsp = &rcu_sched_state;
  callbacks early, late;
  early.queue(1, call_rcu_sched);
  rcu_gp_drive_step(rsp);  // starts the grace period
  KASSERT(rcu_gp_in_progress(rsp));
  u32 gp = rsp->gp_started;
  late.queue(1, call_rcu_sched);
  for (int i = 0; i < 10 && rsp->gp_completed != gp; ++i) {
    report_on_cpu0(rsp);
    rcu_gp_drive_step(rsp);
  }
  KASSERT(rsp->gp_completed == gp);
  rcu_process_flavor(rsp, true);
  KEXPECT_EQ(early.count, 1);
  KEXPECT_EQ(late.count, 0);
  rcu_barrier();
  KEXPECT_EQ(late.count, 1);
}

KTEST(rcu, a_reader_on_this_cpu_holds_up_the_grace_period) {
  rcu_state* rsp = &rcu_sched_state;
  callbacks cbs;
  cbs.queue(1, call_rcu_sched);
  rcu_read_lock();
  rcu_gp_drive_step(rsp);
  KASSERT(rcu_gp_in_progress(rsp));
  for (int i = 0; i < 20; ++i) {
    rcu_process_flavor(rsp, true);  // the softirq, with no quiescent state
    rcu_gp_drive_step(rsp);         // forcing passes: this CPU is busy
  }
  KEXPECT(rcu_gp_in_progress(rsp));
  KEXPECT_EQ(rcu_get_root(rsp)->qs_waiting, 1u);
  KEXPECT_EQ(cbs.count, 0);
  rcu_read_unlock();
  rcu_barrier();
  KEXPECT_EQ(cbs.count, 1);
}

// A waiter on the other CPU (or the thread) driving the flavour: this
// CPU's step must leave the grace periods alone, and the next one after
// the other driver let go moves them on.
KTEST(rcu, a_step_while_another_driver_runs_changes_nothing) {
  rcu_state* rsp = &rcu_sched_state;
  callbacks cbs;
  cbs.queue(1, call_rcu_sched);
  KASSERT(rcu_gp_driver_trylock(rsp));
  KEXPECT(!rcu_gp_driver_trylock(rsp));
  u32 started = rsp->gp_started;
  rcu_gp_drive_step(rsp);
  KEXPECT_EQ(rsp->gp_started, started);
  rcu_gp_driver_unlock(rsp);
  rcu_gp_drive_step(rsp);
  KEXPECT(rcu_gp_in_progress(rsp));
  rcu_barrier();
  KEXPECT_EQ(cbs.count, 1);
}

KTEST(rcu, ticks_note_quiescent_states_by_context) {
  struct {
    int user;
    u32 softirq;
    u8 sched_qs, bh_qs;
  } cases[] = {
      {1, 0, 1, 1},                       // user mode: both flavours
      {0, 0, 0, 1},                       // kernel, outside softirq: bh only
      {0, SOFTIRQ_DISABLE_OFFSET, 0, 0},  // with softirqs disabled: none
  };
  for (auto& c : cases) {
    cpu0(&rcu_sched_state)->qs_passed = 0;
    cpu0(&rcu_bh_state)->qs_passed = 0;
    if (c.softirq) local_bh_disable();
    rcu_check_callbacks(0, c.user);
    if (c.softirq) _local_bh_enable();
    KEXPECT_EQ(cpu0(&rcu_sched_state)->qs_passed, c.sched_qs);
    KEXPECT_EQ(cpu0(&rcu_bh_state)->qs_passed, c.bh_qs);
  }
}

KTEST(rcu, kfree_callbacks_free_the_enclosing_object) {
  struct object {
    u32 payload[3];
    rcu_head rcu;
  };
  auto* obj = static_cast<object*>(kmalloc(sizeof(object), GFP_KERNEL));
  KASSERT(obj != nullptr);
  rcu_data* rdp = cpu0(&rcu_sched_state);
  long lazy = rdp->lazy_count;
  kfree_call_rcu(&obj->rcu, offsetof(object, rcu));
  KEXPECT_EQ(rdp->lazy_count, lazy + 1);
  rcu_barrier();
  KEXPECT_EQ(rdp->lazy_count, lazy);
  KEXPECT_EQ(rdp->cb_count, 0);
}

KTEST(rcu, a_barrier_without_callbacks_waits_for_no_grace_period) {
  rcu_barrier();
  u32 completed = rcu_batches_completed();
  u32 sequence = rcu_sched_state.barrier_sequence;
  rcu_barrier();
  KEXPECT_EQ(rcu_batches_completed(), completed);
  KEXPECT_EQ(rcu_sched_state.barrier_sequence, sequence + 2);
}

KTEST(rcu, grace_period_numbers_wrap_through_zero) {
  rcu_state* rsp = &rcu_bh_state;
  bool wrapped = false;
  for (int i = 0; i < 400 && !wrapped; ++i) {
    u32 before = rsp->gp_completed;
    callbacks cbs;
    cbs.queue(1, call_rcu_bh);
    rcu_barrier_bh();
    KASSERT(cbs.count == 1);
    wrapped = rsp->gp_completed < before;
  }
  KEXPECT(wrapped);
}

KTEST(rcu, only_up_prepare_changes_the_cpu_state) {
  rcu_data saved;
  memcpy(&saved, cpu0(&rcu_sched_state), sizeof(saved));
  u32 actions[] = {2, 5, 7, 0x12};
  for (u32 action : actions) KEXPECT_EQ(rcu_cpu_notify(nullptr, action, nullptr), NOTIFY_OK);
  KEXPECT(memcmp(&saved, cpu0(&rcu_sched_state), sizeof(saved)) == 0);
}

KTEST(rcu, forcing_delays_are_clamped_and_written_back) {
  unsigned long first = jiffies_till_first_fqs, next = jiffies_till_next_fqs;
  struct {
    unsigned long set;
    u32 first, next;
  } cases[] = {{0, 0, 1}, {3, 3, 3}, {1000, 1000, 1000}, {5000, 1000, 1000}};
  for (auto& c : cases) {
    jiffies_till_first_fqs = jiffies_till_next_fqs = c.set;
    KEXPECT_EQ(rcu_first_fqs_delay(), c.first);
    KEXPECT_EQ(rcu_next_fqs_delay(), c.next);
    KEXPECT_EQ(jiffies_till_first_fqs, static_cast<unsigned long>(c.first));
    KEXPECT_EQ(jiffies_till_next_fqs, static_cast<unsigned long>(c.next));
  }
  jiffies_till_first_fqs = first;
  jiffies_till_next_fqs = next;
}

KTEST(rcu, stall_timeout_is_clamped_and_written_back) {
  int saved = rcu_cpu_stall_timeout;
  struct {
    int set, stored;
  } cases[] = {{1, 3}, {60, 60}, {1000, 300}};
  for (auto& c : cases) {
    rcu_cpu_stall_timeout = c.set;
    KEXPECT_EQ(rcu_jiffies_till_stall_check(), static_cast<u32>(c.stored) * HZ);
    KEXPECT_EQ(rcu_cpu_stall_timeout, c.stored);
  }
  rcu_cpu_stall_timeout = saved;
}

KTEST(rcu, interrupts_in_the_idle_state_make_the_cpu_busy_for_their_duration) {
  KEXPECT(!rcu_is_cpu_idle());
  rcu_idle_enter();
  KEXPECT(rcu_is_cpu_idle());
  rcu_irq_enter();
  KEXPECT(!rcu_is_cpu_idle());
  rcu_irq_exit();
  KEXPECT(rcu_is_cpu_idle());
  rcu_idle_exit();
  KEXPECT(!rcu_is_cpu_idle());
  KEXPECT_EQ(rcu_dynticks_of[0].nesting, TASK_BUSY);
}

// ---- Self-detected stall ---------------------------------------------------------

// Moves jiffies while the guard lives.
class jiffies_guard {
 public:
  jiffies_guard() : saved_(jiffies_64) {}
  ~jiffies_guard() { jiffies_64 = saved_; }
  void set(u32 j) { jiffies_64 = (jiffies_64 & ~u64{0xffffffff}) | j; }

 private:
  u64 saved_;
};

KTEST(rcu, a_cpu_stuck_in_a_reader_reports_its_own_stall) {
  rcu_state* rsp = &rcu_sched_state;
  callbacks cbs;
  u64 mark = ktest::log_mark();
  {
    jiffies_guard time;
    cbs.queue(1, call_rcu_sched);
    rcu_read_lock();
    rcu_gp_drive_step(rsp);
    KASSERT(rcu_gp_in_progress(rsp));
    time.set(rsp->stall_deadline - 1);
    rcu_check_callbacks(0, 0);
    KEXPECT(strstr(ktest::log_since(mark), "stall") == nullptr);
    time.set(rsp->gp_start_time + 60 * HZ);
    rcu_check_callbacks(0, 0);
    char expected[128];
    snprintf(expected, sizeof(expected), "INFO: rcu_sched self-detected stall on CPU { 0}  (t=60000 jiffies g=%u c=%u q=1)\n",
             rsp->gp_started, rsp->gp_completed);
    KEXPECT(strstr(ktest::log_since(mark), expected) != nullptr);
    KEXPECT(need_resched());
    // Re-armed for three timeouts and three jiffies later.
    KEXPECT_EQ(rsp->stall_deadline, static_cast<u32>(jiffies + 3 * 60 * HZ + 3));
    clear_tsk_need_resched(get_current());
    rcu_read_unlock();
  }
  rcu_barrier();
  KEXPECT_EQ(cbs.count, 1);
}

// ---- The second CPU ---------------------------------------------------------------

constexpr u32 STACK_ORDER = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;

// The second CPU's idle task, for the idle-tracking checks.
task_struct cpu1_idle;

struct cpu1_job {
  u32 inside;    // in the read-side section
  u32 left;      // the section has ended
  u32 release;   // CPU 0 lets the reader leave
  u32 stop;      // CPU 0 lets the job end
  u32 spin;      // check points the reader stays inside after release
};

// Runs on CPU 1: a read-side section, then quiescent-state reports as the
// scheduler and the softirq make them, then the idle state.
void reader_on_cpu1(void* arg) {
  auto* job = static_cast<cpu1_job*>(arg);
  current_thread_info()->task = &cpu1_idle;
  if (rcu_is_cpu_idle()) rcu_idle_exit();
  rcu_read_lock();
  store(&job->inside, 1u);
  while (!load(&job->release)) checkpoint();
  for (u32 i = 0; i < job->spin; ++i) checkpoint();
  rcu_read_unlock();
  store(&job->left, 1u);
  while (!load(&job->stop)) {
    rcu_note_context_switch(1);
    rcu_bh_qs(1);
    rcu_process_callbacks_softirq();
    checkpoint();
  }
  rcu_idle_enter();
}

// Runs on CPU 1 as the end of its bring-up: into the idle state.
void idle_on_cpu1(void*) {
  current_thread_info()->task = &cpu1_idle;
  rcu_idle_enter();
}

// Brings CPU 1 online for RCU for the test's duration; it is left idle and
// offline afterwards, so that later grace periods report it from its idle
// counter.
class second_cpu {
 public:
  second_cpu() {
    set_cpu_possible(1, true);
    set_cpu_present(1, true);
    // Prepared once, as its bring-up would: its records may exist already
    // (a CPU possible at start-up) without grace periods waiting for it.
    if (!(rcu_get_root(&rcu_sched_state)->qs_initial & 2)) ktest::rcu_prepare_cpu(1);
    set_cpu_online(1, true);
    stack_ = reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
    // A bring-up ends in the CPU's idle loop; preparing leaves it busy for
    // RCU, and a busy CPU left offline would hold up every later grace
    // period until jiffies move, which they do not in a test.
    if (!rcu_cpu_idle_now(1) && stack_ && ktest::start_on_cpu(1, stack_, idle_on_cpu1, nullptr))
      ktest::wait_for_cpu(1, PATIENCE);
  }
  ~second_cpu() {
    set_cpu_online(1, false);
    free_pages(reinterpret_cast<unsigned long>(stack_), STACK_ORDER);
  }
  bool start(cpu1_job* job) { return ktest::start_on_cpu(1, stack_, reader_on_cpu1, job); }
  bool wait_until(const u32* flag) {
    for (u32 n = 0; !load(flag); ++n)
      if (n == PATIENCE) return false;
      else checkpoint();
    return true;
  }

 private:
  thread_union* stack_;
};

KTEST(rcu, a_grace_period_waits_for_a_reader_on_the_other_cpu) {
  second_cpu cpu;
  cpu1_job job{};
  job.spin = 3000;
  KASSERT(cpu.start(&job));
  KASSERT(cpu.wait_until(&job.inside));
  store(&job.release, 1u);
  // The reader stays inside for a while longer; the wait must outlast it.
  synchronize_sched();
  KEXPECT_EQ(load(&job.left), 1u);
  callbacks cbs;
  cbs.queue(3, call_rcu_bh);
  rcu_barrier_bh();
  KEXPECT_EQ(cbs.count, 3);
  store(&job.stop, 1u);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
  KEXPECT(rcu_cpu_idle_now(1));
}

KTEST(rcu, an_idle_cpu_is_not_waited_for) {
  second_cpu cpu;
  KASSERT(rcu_cpu_idle_now(1));
  u32 reported = rcu_get_root(&rcu_sched_state)->qs_initial;
  KEXPECT_EQ(reported, 3u);  // both CPUs are prepared
  u32 before = rcu_batches_completed();
  synchronize_sched();
  KEXPECT(gp_before(before, rcu_batches_completed()));
}

KTEST(rcu, a_stalled_reader_on_the_other_cpu_is_reported) {
  rcu_state* rsp = &rcu_sched_state;
  second_cpu cpu;
  cpu1_job job{};
  KASSERT(cpu.start(&job));
  KASSERT(cpu.wait_until(&job.inside));
  callbacks cbs;
  u64 mark = ktest::log_mark();
  {
    jiffies_guard time;
    cbs.queue(1, call_rcu_sched);
    rcu_gp_drive_step(rsp);
    KASSERT(rcu_gp_in_progress(rsp));
    for (int i = 0; i < 5; ++i) {
      report_on_cpu0(rsp);
      rcu_gp_drive_step(rsp);
    }
    KEXPECT_EQ(rcu_get_root(rsp)->qs_waiting, 2u);
    time.set(rsp->stall_deadline + 1);
    rcu_check_callbacks(0, 0);
    KEXPECT(strstr(ktest::log_since(mark), "stall") == nullptr);
    time.set(rsp->gp_start_time + 60 * HZ + 2);
    rcu_check_callbacks(0, 0);
    char expected[160];
    snprintf(expected, sizeof(expected),
             "INFO: rcu_sched detected stalls on CPUs/tasks: { 1} (detected by 0, t=60002 jiffies, g=%u, c=%u, q=1)\n",
             rsp->gp_started, rsp->gp_completed);
    KEXPECT(strstr(ktest::log_since(mark), expected) != nullptr);
    // The warning asked for a forcing pass.
    KEXPECT(rsp->gp_requests & GP_REQ_FORCE);
  }
  store(&job.release, 1u);
  rcu_barrier();
  KEXPECT_EQ(cbs.count, 1);
  store(&job.stop, 1u);
  KEXPECT(ktest::wait_for_cpu(1, PATIENCE));
}

// Last: starting the task machinery changes what the tests above find.
KTEST(rcu, scheduler_start_after_a_context_switch_warns) {
  ktest::tasks_up();
  KASSERT(ktest::run_in_thread([] {}));  // at least one switch
  u64 mark = ktest::log_mark();
  int saved = rcu_scheduler_active;
  rcu_scheduler_starting();
  rcu_scheduler_active = saved;
  KEXPECT(strstr(ktest::log_since(mark), "kernel/rcu/tree.cpp") != nullptr);
}

}  // namespace
}  // namespace zelvo
