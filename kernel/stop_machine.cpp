// The CPU stopper: a "migration/%u" thread per CPU in the stop class runs
// queued functions with nothing else running on its CPU. stop_machine uses
// the stoppers of all online CPUs to run a function while every CPU spins
// with interrupts off.
#include <zelvo/stop_machine.h>

#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kallsyms.h>
#include <zelvo/mutex.h>
#include <zelvo/panic.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>
#include <zelvo/smpboot.h>
#include <zelvo/spinlock.h>

#include <asm/atomic.h>
#include <asm/irqflags.h>

namespace zelvo {

// The waiter's record of a set of works: how many are still pending, whether
// any ran, and a non-zero result of one of them.
struct cpu_stop_done {
  atomic_t nr_pending;
  bool executed;
  int ret;
  completion completion;
};

task_struct* cpu_stopper_task[NR_CPUS];

namespace {

struct cpu_stopper {
  spinlock lock;
  bool enabled;     // work may be queued
  list_head works;  // oldest first
};

cpu_stopper stoppers[NR_CPUS];
cpu_stop_work stop_cpus_work[NR_CPUS];
mutex stop_cpus_mutex;
bool stop_machine_initialized;

void cpu_stop_init_done(cpu_stop_done* done, int nr_todo) {
  atomic_set(&done->nr_pending, nr_todo);
  done->executed = false;
  done->ret = 0;
  init_completion(&done->completion);
}

void cpu_stop_signal_done(cpu_stop_done* done, bool executed) {
  if (!done) return;
  // The stoppers of several CPUs may report at once.
  if (executed) __atomic_store_n(&done->executed, true, __ATOMIC_RELAXED);
  if (atomic_dec_return(&done->nr_pending) == 0) complete(&done->completion);
}

// Queues work at the tail of cpu's stopper and wakes it; a disabled stopper
// reports the work finished without running it.
void cpu_stop_queue_work(unsigned int cpu, cpu_stop_work* work) {
  cpu_stopper* stopper = &stoppers[cpu];
  u32 flags = spin_lock_irqsave(&stopper->lock);
  if (stopper->enabled) {
    list_add_tail(&work->list, &stopper->works);
    wake_up_process(cpu_stopper_task[cpu]);
  } else {
    cpu_stop_signal_done(work->done, false);
  }
  spin_unlock_irqrestore(&stopper->lock, flags);
}

int cpu_stop_should_run(unsigned int cpu) {
  cpu_stopper* stopper = &stoppers[cpu];
  u32 flags = spin_lock_irqsave(&stopper->lock);
  int run = !list_empty(&stopper->works);
  spin_unlock_irqrestore(&stopper->lock, flags);
  return run;
}

void cpu_stopper_thread(unsigned int cpu) {
  cpu_stopper* stopper = &stoppers[cpu];
  for (;;) {
    cpu_stop_work* work = nullptr;
    spin_lock_irq(&stopper->lock);
    if (!list_empty(&stopper->works)) {
      work = list_entry(stopper->works.next, cpu_stop_work, list);
      list_del_init(&work->list);
    }
    spin_unlock_irq(&stopper->lock);
    if (!work) return;

    cpu_stop_done* done = work->done;
    int ret = work->fn(work->arg);
    if (ret && done) done->ret = ret;
    if (preempt_count()) {
      static bool warned;
      if (!warned) {
        warned = true;
        char name[KSYM_SYMBOL_LEN];
        sprint_symbol_no_offset(name, reinterpret_cast<unsigned long>(work->fn));
        warn_slowpath_fmt(__FILE__, __LINE__, "cpu_stop: %s(%p) leaked preempt count\n", name, work->arg);
      }
    }
    cpu_stop_signal_done(done, true);
  }
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(static_cast<int>(cpu), cpu_stopper_task[cpu]); }

// Reports every pending work as not run and refuses new ones.
void cpu_stop_park(unsigned int cpu) {
  cpu_stopper* stopper = &stoppers[cpu];
  spin_lock_irq(&stopper->lock);
  while (!list_empty(&stopper->works)) {
    auto* work = list_entry(stopper->works.next, cpu_stop_work, list);
    list_del_init(&work->list);
    cpu_stop_signal_done(work->done, false);
  }
  stopper->enabled = false;
  spin_unlock_irq(&stopper->lock);
}

void cpu_stop_unpark(unsigned int cpu) {
  cpu_stopper* stopper = &stoppers[cpu];
  spin_lock_irq(&stopper->lock);
  stopper->enabled = true;
  spin_unlock_irq(&stopper->lock);
}

smp_hotplug_thread cpu_stop_threads = {
    .store = cpu_stopper_task,
    .list = {},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = cpu_stop_unpark,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .pre_unpark = cpu_stop_unpark,
    .selfparking = 1,
    .thread_comm = "migration/%u",
};

// Fills every CPU's multi-CPU work first, then queues them, so that no
// stopper starts before all are set.
int __stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
  cpu_stop_done done;
  cpu_stop_init_done(&done, cpumask_weight(mask));
  int cpu;
  for_each_cpu(cpu, mask) {
    cpu_stop_work* work = &stop_cpus_work[cpu];
    work->fn = fn;
    work->arg = arg;
    work->done = &done;
  }
  for_each_cpu(cpu, mask) cpu_stop_queue_work(static_cast<unsigned int>(cpu), &stop_cpus_work[cpu]);
  wait_for_completion(&done.completion);
  return done.executed ? done.ret : -ENOENT;
}

// ---- stop_machine -------------------------------------------------------------------------

enum stopmachine_state : u32 {
  STOPMACHINE_NONE,
  STOPMACHINE_PREPARE,
  STOPMACHINE_DISABLE_IRQ,
  STOPMACHINE_RUN,
  STOPMACHINE_EXIT,
};

struct stop_machine_data {
  int (*fn)(void*);
  void* data;
  u32 num_threads;
  const cpumask* active_cpus;
  u32 state;
  atomic_t thread_ack;
};

void set_state(stop_machine_data* smdata, u32 newstate) {
  atomic_set(&smdata->thread_ack, static_cast<int>(smdata->num_threads));
  smp_mb();
  __atomic_store_n(&smdata->state, newstate, __ATOMIC_RELEASE);
}

// The last CPU to acknowledge a state moves everyone to the next one.
void ack_state(stop_machine_data* smdata) {
  if (atomic_dec_return(&smdata->thread_ack) == 0) set_state(smdata, smdata->state + 1);
}

int first_online_cpu() {
  int cpu;
  for_each_online_cpu(cpu) return cpu;
  return -1;
}

int stop_machine_cpu_stop(void* arg) {
  auto* smdata = static_cast<stop_machine_data*>(arg);
  int cpu = smp_processor_id();
  bool is_active =
      smdata->active_cpus ? cpumask_test_cpu(cpu, smdata->active_cpus) : cpu == first_online_cpu();
  u32 flags = arch_local_save_flags();
  u32 curstate = STOPMACHINE_NONE;
  int err = 0;
  do {
    checkpoint();
    u32 state = __atomic_load_n(&smdata->state, __ATOMIC_ACQUIRE);
    if (state == curstate) continue;
    curstate = state;
    if (curstate == STOPMACHINE_DISABLE_IRQ) arch_local_irq_disable();
    else if (curstate == STOPMACHINE_RUN && is_active) err = smdata->fn(smdata->data);
    ack_state(smdata);
  } while (curstate != STOPMACHINE_EXIT);
  arch_local_irq_restore(flags);
  return err;
}

}  // namespace

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg) {
  cpu_stop_done done;
  cpu_stop_init_done(&done, 1);
  cpu_stop_work work = {{}, fn, arg, &done};
  cpu_stop_queue_work(cpu, &work);
  wait_for_completion(&done.completion);
  return done.executed ? done.ret : -ENOENT;
}

void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf) {
  *work_buf = cpu_stop_work{{}, fn, arg, nullptr};
  cpu_stop_queue_work(cpu, work_buf);
}

int stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
  mutex_lock(&stop_cpus_mutex);
  int ret = __stop_cpus(mask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

int try_stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
  if (!mutex_trylock(&stop_cpus_mutex)) return -EAGAIN;
  int ret = __stop_cpus(mask, fn, arg);
  mutex_unlock(&stop_cpus_mutex);
  return ret;
}

int __stop_machine(int (*fn)(void*), void* data, const cpumask* cpus) {
  stop_machine_data smdata = {fn, data, static_cast<u32>(cpumask_weight(cpu_online_mask)), cpus, 0, {0}};
  if (!stop_machine_initialized) {
    // Early boot: no stopper threads yet, and nothing else runs here.
    WARN_ON_ONCE(smdata.num_threads > 1);
    u32 flags = arch_local_irq_save();
    int ret = fn(data);
    arch_local_irq_restore(flags);
    return ret;
  }
  set_state(&smdata, STOPMACHINE_PREPARE);
  return stop_cpus(cpu_online_mask, stop_machine_cpu_stop, &smdata);
}

// Taking the CPU hotplug lock around it is not needed: CPUs never go down.
int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus) { return __stop_machine(fn, data, cpus); }

int stop_machine_from_inactive_cpu(int (*fn)(void*), void* data, const cpumask* cpus) {
  BUG_ON(cpu_active(smp_processor_id()));
  stop_machine_data smdata = {fn, data, static_cast<u32>(cpumask_weight(cpu_active_mask)) + 1, cpus, 0, {0}};
  // The caller cannot sleep.
  while (!mutex_trylock(&stop_cpus_mutex)) checkpoint();
  set_state(&smdata, STOPMACHINE_PREPARE);
  cpu_stop_done done;
  cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
  int cpu;
  for_each_cpu(cpu, cpu_active_mask) {
    cpu_stop_work* work = &stop_cpus_work[cpu];
    *work = cpu_stop_work{{}, stop_machine_cpu_stop, &smdata, &done};
  }
  for_each_cpu(cpu, cpu_active_mask) cpu_stop_queue_work(static_cast<unsigned int>(cpu), &stop_cpus_work[cpu]);
  int ret = stop_machine_cpu_stop(&smdata);
  while (!completion_done(&done.completion)) checkpoint();
  mutex_unlock(&stop_cpus_mutex);
  return ret ? ret : done.ret;
}

int cpu_stop_init() {
  for (cpu_stopper& s : stoppers) {
    cpu_stopper* stopper = &s;
    spin_lock_init(&stopper->lock);
    INIT_LIST_HEAD(&stopper->works);
    stopper->enabled = false;
  }
  BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
  stop_machine_initialized = true;
  return 0;
}
early_initcall(cpu_stop_init);

}  // namespace zelvo
