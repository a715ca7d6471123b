#include "ktest_tasks.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/smpboot.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/signal.h>
#include <zelvo/wait_child.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;
using ktest::task_accounting;
using ktest::tasks_up;

// In a driver thread: its children are reported to it, not reaped at once.
void want_child_reports() { get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL; }

long wait_for(int pid, int options, wait_opts* wo) {
  *wo = wait_opts{};
  wo->wo_type = pid > 0 ? PIDTYPE_PID : PIDTYPE_MAX;
  wo->wo_pid = pid > 0 ? find_get_pid(pid) : nullptr;
  wo->wo_flags = options;
  long ret = do_wait(wo);
  put_pid(wo->wo_pid);
  return ret;
}

int returns_zero_never_run(void*) { return 0; }

int exit_with(void* arg) { sys_exit(static_cast<int>(reinterpret_cast<uintptr_t>(arg))); }

struct gate {
  bool open;
};
int wait_at_gate(void* arg) {
  auto* g = static_cast<gate*>(arg);
  driver_wait([&] { return __atomic_load_n(&g->open, __ATOMIC_ACQUIRE); });
  do_exit(0);
}

KTEST(fork, exit_status_reaches_the_waiting_parent) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    want_child_reports();
    struct {
      int code;
      int status;
    } cases[] = {{3, 0x300}, {256, 0}, {255, 0xff00}};
    for (auto& c : cases) {
      long pid = kernel_thread(exit_with, reinterpret_cast<void*>(uintptr_t(c.code)), SIGCHLD);
      KASSERT(pid > 0);
      wait_opts wo;
      KEXPECT_EQ(wait_for(static_cast<int>(pid), WEXITED, &wo), pid);
      KEXPECT_EQ(wo.ko_status, c.status);
      KEXPECT_EQ(wo.ko_why, CLD_EXITED);
      KEXPECT(!find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns));  // reaped
    }
    wait_opts wo;
    KEXPECT_EQ(wait_for(-1, WEXITED, &wo), -ECHILD);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(fork, wait_options_select_children) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    want_child_reports();
    static gate g;
    g.open = false;
    long runner = kernel_thread(wait_at_gate, &g, SIGCHLD);
    KASSERT(runner > 0);
    wait_opts wo;
    KEXPECT_EQ(wait_for(-1, WEXITED | WNOHANG, &wo), 0);  // alive: nothing yet
    // A clone child (exit signal other than SIGCHLD) is seen only with
    // __WCLONE or __WALL.
    long clone = kernel_thread(exit_with, reinterpret_cast<void*>(uintptr_t(1)), SIGWINCH);
    KASSERT(clone > 0);
    KEXPECT(driver_wait([&] {
      task_struct* t = find_task_by_pid_ns(static_cast<s32>(clone), &init_pid_ns);
      return t && t->exit_state == EXIT_ZOMBIE;
    }));
    KEXPECT_EQ(wait_for(static_cast<int>(clone), WEXITED | WNOHANG, &wo), -ECHILD);
    KEXPECT_EQ(wait_for(static_cast<int>(clone), WEXITED | WNOWAIT | __WCLONE, &wo), clone);  // reported, kept
    KEXPECT_EQ(wo.ko_status, 1);
    KEXPECT_EQ(wait_for(-1, WEXITED | __WALL, &wo), clone);
    KEXPECT_EQ(wo.ko_status, 0x100);
    __atomic_store_n(&g.open, true, __ATOMIC_RELEASE);
    KEXPECT_EQ(wait_for(static_cast<int>(runner), WEXITED, &wo), runner);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(fork, wait_system_calls_check_their_options) {
  tasks_up();
  auto body = [] {
    want_child_reports();
    KEXPECT_EQ(sys_wait4(-1, 0, 0x10, 0), -EINVAL);
    KEXPECT_EQ(sys_waitid(P_ALL, 0, 0, WNOHANG, 0), -EINVAL);  // no event asked for
    KEXPECT_EQ(sys_waitid(P_PID, 0, 0, WEXITED, 0), -EINVAL);
    KEXPECT_EQ(sys_waitid(7, 1, 0, WEXITED, 0), -EINVAL);
    KEXPECT_EQ(sys_wait4(-1, 0, WNOHANG, 0), -ECHILD);
    long pid = kernel_thread(exit_with, nullptr, SIGCHLD);
    KASSERT(pid > 0);
    KEXPECT_EQ(sys_waitpid(static_cast<int>(pid), 0, 0), pid);
  };
  KASSERT(run_in_thread(body));
}

// A child that forks a grandchild and exits: the grandchild goes to the
// reaper (here the boot task, which ignores SIGCHLD) and is reaped at its
// own exit.
int parent_of_orphan(void* arg) {
  kernel_thread(wait_at_gate, arg, SIGCHLD);
  do_exit(0);
}

KTEST(fork, orphans_go_to_the_reaper_and_are_reaped) {
  tasks_up();
  task_accounting before;
  static gate g;
  g.open = false;
  static int orphans_before;
  orphans_before = 0;
  for (list_head* l = init_task.children.next; l != &init_task.children; l = l->next) ++orphans_before;
  auto body = [] {
    want_child_reports();
    long pid = kernel_thread(parent_of_orphan, &g, SIGCHLD);
    KASSERT(pid > 0);
    wait_opts wo;
    KEXPECT_EQ(wait_for(static_cast<int>(pid), WEXITED, &wo), pid);
    int children = 0;
    for (list_head* l = init_task.children.next; l != &init_task.children; l = l->next) ++children;
    KEXPECT_EQ(children, orphans_before + 2);  // the driver and the orphan
    __atomic_store_n(&g.open, true, __ATOMIC_RELEASE);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

// ---- Creation errors ----------------------------------------------------------------------

KTEST(fork, bad_flag_combinations_fail_before_anything_is_made) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    struct {
      unsigned long flags;
      long error;
    } cases[] = {
        {CLONE_THREAD | CLONE_VM, -EINVAL},                  // no shared handlers
        {CLONE_SIGHAND, -EINVAL},                            // no shared address space
        {CLONE_NEWNS | CLONE_FS, -EINVAL},
        {CLONE_NEWPID | CLONE_PARENT, -EINVAL},
        {CLONE_NEWUSER | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, -EINVAL},
    };
    for (auto& c : cases) KEXPECT_EQ(do_fork(c.flags, 0, 0, 0, 0), c.error);
    // A namespace's init (unkillable) may not make siblings of itself.
    get_current()->signal->flags |= SIGNAL_F_UNKILLABLE;
    KEXPECT_EQ(kernel_thread(exit_with, nullptr, CLONE_PARENT | SIGCHLD), -EINVAL);
    get_current()->signal->flags &= ~SIGNAL_F_UNKILLABLE;
    // A signal that reached the caller meanwhile restarts the fork; the
    // child is never seen.
    int threads = nr_threads;
    KASSERT_EQ(send_sig(SIGUSR1, get_current(), 1), 0);
    KEXPECT_EQ(kernel_thread(exit_with, nullptr, SIGCHLD), -ERESTARTNOINTR);
    KEXPECT_EQ(nr_threads, threads);
    flush_signals(get_current());
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(fork, thread_limit_and_pid_exhaustion_unwind_without_leaks) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    int saved = max_threads;
    max_threads = nr_threads;
    KEXPECT_EQ(kernel_thread(exit_with, nullptr, SIGCHLD), -EAGAIN);
    task_struct* t = kthread_create(returns_zero_never_run, nullptr, "limited");
    KEXPECT(IS_ERR(t) && PTR_ERR(t) == -EAGAIN);  // kthreadd reports the fork's error
    max_threads = saved;

    disable_pid_allocation(&init_pid_ns);
    KEXPECT_EQ(kernel_thread(exit_with, nullptr, SIGCHLD), -ENOMEM);
    init_pid_ns.nr_hashed |= PIDNS_HASH_ADDING;
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(fork, thread_limit_follows_memory_size) {
  tasks_up();
  int saved = max_threads;
  set_max_threads(300);
  KEXPECT_EQ(max_threads, 20);
  set_max_threads(16384);
  KEXPECT_EQ(max_threads, 1024);
  KEXPECT_EQ(init_task.signal->rlim[RLIMIT_NPROC].rlim_cur, 512u);
  KEXPECT_EQ(init_task.signal->rlim[RLIMIT_NPROC].rlim_max, 512u);
  KEXPECT_EQ(init_task.signal->rlim[RLIMIT_SIGPENDING].rlim_cur, 512u);
  max_threads = saved;
}

KTEST(fork, unshare_rules) {
  tasks_up();
  auto body = [] {
    KEXPECT_EQ(sys_unshare(CLONE_VM), 0);  // one thread: nothing to do
    KEXPECT_EQ(sys_unshare(CLONE_NEWUSER), -EINVAL);
    KEXPECT_EQ(sys_unshare(CLONE_PTRACE), -EINVAL);
    KEXPECT_EQ(sys_set_tid_address(0x1000), get_current()->pid);
    KEXPECT_EQ(get_current()->clear_child_tid, 0x1000u);
  };
  KASSERT(run_in_thread(body));
}

// ---- The softirq threads --------------------------------------------------------------------

int tasklet_runs;
task_struct* tasklet_task;
void count_tasklet(unsigned long) {
  ++tasklet_runs;
  tasklet_task = get_current();
}

KTEST(fork, ksoftirqd_serves_softirqs_raised_outside_interrupts) {
  tasks_up();
  task_accounting before;
  auto body = [] {
    softirq_init();  // as start-up leaves the tasklet lists
    KASSERT_EQ(spawn_ksoftirqd(), 0);
    task_struct* k = ksoftirqd[0];
    KASSERT(k);
    KEXPECT_STREQ(k->comm, "ksoftirqd/0");
    KEXPECT(k->flags & TASK_F_THREAD_BOUND);
    static tasklet_struct t;
    tasklet_init(&t, count_tasklet, 0);
    tasklet_runs = 0;
    tasklet_schedule(&t);  // outside interrupts: the thread is woken
    KEXPECT(driver_wait([] { return tasklet_runs == 1; }));
    KEXPECT_EQ(tasklet_task, k);
    // The threads belong to the per-CPU thread framework, which takes them
    // down again.
    smpboot_unregister_percpu_thread(&softirq_threads);
    KEXPECT(ksoftirqd[0] == nullptr);
  };
  KASSERT(run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

}  // namespace
}  // namespace zelvo
