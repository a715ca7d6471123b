// The running task: the one named by the thread information at the base of
// the current kernel stack.
#include <zelvo/config.h>
#include <zelvo/sched.h>
#include <asm/thread_info.h>

namespace zelvo {

task_struct init_task;

namespace {

// Code that runs on a stack no task owns (before sched_init, or kernel code
// started on the second CPU before the scheduler runs there) acts as its
// CPU's boot task: the boot CPU's is init_task, the others' are kept here.
task_struct secondary_boot_tasks[NR_CPUS - 1];

}  // namespace

task_struct* get_current() {
  thread_info* ti = current_thread_info();
  if (ti->task) return ti->task;
  task_struct* boot = ti->cpu == 0 ? &init_task : &secondary_boot_tasks[ti->cpu - 1];
  boot->stack = ti;
  return boot;
}

}  // namespace zelvo
