// Each CPU's idle task, kept for the CPU's bring-up, and the per-CPU kernel
// threads that follow their CPU (created parked, unparked once it is online).
#pragma once

#include <zelvo/config.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// Each CPU's idle task; the boot CPU's is the boot task.
extern task_struct* idle_threads[NR_CPUS];

// Records the running task as the boot CPU's idle task.
void idle_thread_set_boot_cpu();
// Creates the idle tasks of the other possible CPUs that have none.
void idle_threads_init();
// The CPU's idle task, reset for a fresh start; -ENOMEM as an error pointer
// when it has none.
task_struct* idle_thread_get(int cpu);

// A kind of per-CPU thread, filled statically by its user. Empty hooks are
// skipped.
struct smp_hotplug_thread {
  task_struct** store;  // NR_CPUS slots: each CPU's thread
  list_head list;       // in the registered kinds
  int (*thread_should_run)(unsigned int cpu);
  void (*thread_fn)(unsigned int cpu);
  void (*create)(unsigned int cpu);   // once the new thread is parked
  void (*setup)(unsigned int cpu);    // first run after the first unpark
  void (*cleanup)(unsigned int cpu, bool online);
  void (*park)(unsigned int cpu);
  void (*unpark)(unsigned int cpu);
  void (*pre_unpark)(unsigned int cpu);  // before the thread is woken from parking
  u8 selfparking;                        // the framework does not park it
  const char* thread_comm;               // name format with the CPU number
};

// Creates and unparks a thread of this kind on each online CPU; 0 or the
// error of a creation (the threads made so far are stopped again).
int smpboot_register_percpu_thread(smp_hotplug_thread* ht);
void smpboot_unregister_percpu_thread(smp_hotplug_thread* ht);
// For a CPU being brought up: create every kind's thread (parked), and
// unpark them once it is online; park them again (not the self-parking).
int smpboot_create_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);

}  // namespace zelvo
