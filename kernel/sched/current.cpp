// The running task: the one named by the thread information at the base of
// the current kernel stack.
#include <zelvo/config.h>
#include <zelvo/cred.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <asm/thread_info.h>

namespace zelvo {

// PID 0: identity, credentials, namespaces, links and shared records of the
// boot task, which every later task inherits.
#define INIT_TASK_LIST(field) {&init_task.field, &init_task.field}

task_struct init_task = {
    .usage = 2,
    .flags = TASK_F_KTHREAD,
    .tasks = INIT_TASK_LIST(tasks),
    .real_parent = &init_task,
    .parent = &init_task,
    .children = INIT_TASK_LIST(children),
    .sibling = INIT_TASK_LIST(sibling),
    .group_leader = &init_task,
    .ptraced = INIT_TASK_LIST(ptraced),
    .ptrace_entry = INIT_TASK_LIST(ptrace_entry),
    .pids = {{{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first}, &init_struct_pid},
             {{nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}, &init_struct_pid}},
    .thread_group = INIT_TASK_LIST(thread_group),
    .cpu_timers = {INIT_TASK_LIST(cpu_timers[0]), INIT_TASK_LIST(cpu_timers[1]), INIT_TASK_LIST(cpu_timers[2])},
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {INIT_TASK_LIST(pending.list), {}},
    .pi_state_list = INIT_TASK_LIST(pi_state_list),
    .nr_dirtied_pause = 32,
    .timer_slack_ns = 50000,
};

#undef INIT_TASK_LIST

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
