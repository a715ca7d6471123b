// The CPU stopper: each CPU's "migration/%u" thread in the stop class runs
// queued functions ahead of every other task there; stop_machine holds every
// online CPU with interrupts off while a function runs.
#pragma once

#include <zelvo/config.h>
#include <zelvo/cpumask.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

using cpu_stop_fn_t = int (*)(void* arg);

struct cpu_stop_done;

// A function queued to a stopper; done is null for fire-and-forget work.
struct cpu_stop_work {
  list_head list;
  cpu_stop_fn_t fn;
  void* arg;
  cpu_stop_done* done;
};

// Runs fn(arg) on cpu's stopper and waits: fn's result, or -ENOENT when it
// did not run (the stopper is not enabled).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg);
// Queues fn(arg) on cpu's stopper in the caller's work and returns at once.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, cpu_stop_work* work_buf);
// Runs fn(arg) on every CPU of mask and waits for all: -ENOENT if none ran,
// else the last non-zero result, else 0.
int stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg);
// The same, or -EAGAIN at once while another multi-CPU stop runs.
int try_stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg);

// Runs fn(data) with every online CPU held in its stopper and interrupts off
// everywhere: on each CPU of cpus, or on the first online CPU when cpus is
// null. fn's result (the last non-zero one when it ran on several CPUs).
int stop_machine(int (*fn)(void* data), void* data, const cpumask* cpus);
int __stop_machine(int (*fn)(void* data), void* data, const cpumask* cpus);
// The same from a CPU coming up (not active, cannot sleep), which takes part.
int stop_machine_from_inactive_cpu(int (*fn)(void* data), void* data, const cpumask* cpus);

struct task_struct;
// Each CPU's stopper thread, "migration/%u".
extern task_struct* cpu_stopper_task[NR_CPUS];

// Early initcall: the stoppers and their threads.
int cpu_stop_init();

}  // namespace zelvo
