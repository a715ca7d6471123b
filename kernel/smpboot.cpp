// Each CPU's idle task, and the per-CPU kernel threads that follow their
// CPU: created parked for every online CPU (and for a CPU being brought up),
// unparked once the CPU is online.
#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/smpboot.h>

namespace zelvo {

task_struct* idle_threads[NR_CPUS];

void idle_thread_set_boot_cpu() { idle_threads[smp_processor_id()] = get_current(); }

void idle_threads_init() {
  int boot_cpu = smp_processor_id();
  int cpu;
  for_each_possible_cpu(cpu) {
    if (cpu == boot_cpu || idle_threads[cpu]) continue;
    task_struct* idle = fork_idle(cpu);
    if (IS_ERR(idle)) printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
    else idle_threads[cpu] = idle;
  }
}

task_struct* idle_thread_get(int cpu) {
  task_struct* idle = cpu >= 0 && cpu < NR_CPUS ? idle_threads[cpu] : nullptr;
  if (!idle) return static_cast<task_struct*>(ERR_PTR(-ENOMEM));
  init_idle(idle, cpu);
  return idle;
}

// ---- Per-CPU hotplug threads ------------------------------------------------

namespace {

list_head hotplug_threads = {&hotplug_threads, &hotplug_threads};
mutex smpboot_threads_lock;

enum : u32 { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE = 1, HP_THREAD_PARKED = 2 };

struct smpboot_thread_data {
  u32 cpu;
  u32 status;
  smp_hotplug_thread* ht;
};

// The body of every per-CPU thread: runs the kind's work while there is
// some, sleeping otherwise, and parks or stops on request.
int smpboot_thread_fn(void* data) {
  auto* td = static_cast<smpboot_thread_data*>(data);
  smp_hotplug_thread* ht = td->ht;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      if (ht->cleanup) ht->cleanup(td->cpu, cpu_online(static_cast<int>(td->cpu)));
      kfree(td);
      return 0;
    }
    if (kthread_should_park()) {
      __set_current_state(TASK_RUNNING);
      if (ht->park && td->status == HP_THREAD_ACTIVE) {
        BUG_ON(td->cpu != static_cast<u32>(smp_processor_id()));
        ht->park(td->cpu);
        td->status = HP_THREAD_PARKED;
      }
      kthread_parkme();
      continue;
    }
    BUG_ON(td->cpu != static_cast<u32>(smp_processor_id()));
    if (td->status == HP_THREAD_NONE) {
      if (ht->setup) ht->setup(td->cpu);
      td->status = HP_THREAD_ACTIVE;
    } else if (td->status == HP_THREAD_PARKED) {
      if (ht->unpark) ht->unpark(td->cpu);
      td->status = HP_THREAD_ACTIVE;
    }
    if (!ht->thread_should_run(td->cpu)) {
      schedule();
    } else {
      __set_current_state(TASK_RUNNING);
      ht->thread_fn(td->cpu);
    }
  }
}

int __smpboot_create_thread(smp_hotplug_thread* ht, unsigned int cpu) {
  if (ht->store[cpu]) return 0;
  auto* td = static_cast<smpboot_thread_data*>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
  if (!td) return -ENOMEM;
  td->cpu = cpu;
  td->ht = ht;
  task_struct* tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
  if (IS_ERR(tsk)) {
    kfree(td);
    return static_cast<int>(PTR_ERR(tsk));
  }
  get_task_struct(tsk);
  ht->store[cpu] = tsk;
  if (ht->create) {
    // The hook may change the thread's scheduling: it must be off its CPU.
    if (!wait_task_inactive(tsk, TASK_PARKED)) WARN_ON(1);
    else ht->create(cpu);
  }
  return 0;
}

void smpboot_unpark_thread(smp_hotplug_thread* ht, unsigned int cpu) {
  task_struct* tsk = ht->store[cpu];
  if (!tsk) return;
  if (ht->pre_unpark) ht->pre_unpark(cpu);
  kthread_unpark(tsk);
}

void smpboot_park_thread(smp_hotplug_thread* ht, unsigned int cpu) {
  task_struct* tsk = ht->store[cpu];
  if (tsk && !ht->selfparking) kthread_park(tsk);
}

void smpboot_destroy_threads(smp_hotplug_thread* ht) {
  int cpu;
  for_each_possible_cpu(cpu) {
    task_struct* tsk = ht->store[cpu];
    if (!tsk) continue;
    kthread_stop(tsk);
    put_task_struct(tsk);
    ht->store[cpu] = nullptr;
  }
}

}  // namespace

int smpboot_create_threads(unsigned int cpu) {
  int ret = 0;
  mutex_lock(&smpboot_threads_lock);
  smp_hotplug_thread* ht;
  list_for_each_entry(ht, &hotplug_threads, list) {
    ret = __smpboot_create_thread(ht, cpu);
    if (ret) break;
  }
  mutex_unlock(&smpboot_threads_lock);
  return ret;
}

void smpboot_unpark_threads(unsigned int cpu) {
  mutex_lock(&smpboot_threads_lock);
  smp_hotplug_thread* ht;
  list_for_each_entry(ht, &hotplug_threads, list) smpboot_unpark_thread(ht, cpu);
  mutex_unlock(&smpboot_threads_lock);
}

void smpboot_park_threads(unsigned int cpu) {
  mutex_lock(&smpboot_threads_lock);
  for (list_head* pos = hotplug_threads.prev; pos != &hotplug_threads; pos = pos->prev)
    smpboot_park_thread(list_entry(pos, smp_hotplug_thread, list), cpu);
  mutex_unlock(&smpboot_threads_lock);
}

int smpboot_register_percpu_thread(smp_hotplug_thread* ht) {
  int ret = 0;
  mutex_lock(&smpboot_threads_lock);
  int cpu;
  for_each_online_cpu(cpu) {
    ret = __smpboot_create_thread(ht, static_cast<unsigned int>(cpu));
    if (ret) {
      smpboot_destroy_threads(ht);
      goto out;
    }
    smpboot_unpark_thread(ht, static_cast<unsigned int>(cpu));
  }
  list_add(&ht->list, &hotplug_threads);
out:
  mutex_unlock(&smpboot_threads_lock);
  return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread* ht) {
  mutex_lock(&smpboot_threads_lock);
  list_del(&ht->list);
  smpboot_destroy_threads(ht);
  mutex_unlock(&smpboot_threads_lock);
}

}  // namespace zelvo
