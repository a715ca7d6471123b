// The running task: the one named by the thread information at the base of
// the current kernel stack.
#include <zelvo/config.h>
#include <zelvo/cred.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <asm/thread_info.h>

namespace zelvo {

// PID 0: identity, credentials and namespaces of the boot task, which every
// later task inherits.
task_struct init_task = {
    .usage = 2,
    .group_leader = &init_task,
    .pids = {{{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, &init_struct_pid}},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .nsproxy = &init_nsproxy,
};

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
