// Process tracing between test threads: a driver thread traces a child that
// stands in for a user process (it takes its signals as the way back to user
// mode would), through the ptrace call itself.
#include "ktest_signals.h"

#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ptrace.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_stop.h>
#include <zelvo/wait_child.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;

using ktest::uaddr;
using tracee = ktest::signal_taker;

using ktest::signals_up;

s32 start_tracee(tracee* t) {
  t->user_process = true;
  long pid = kernel_thread(ktest::take_signals_forever, t, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid <= 0 || !driver_wait([&] { return __atomic_load_n(&t->ready, __ATOMIC_ACQUIRE); })) return -1;
  return static_cast<s32>(pid);
}

bool traced_stop(const tracee& t) {
  return driver_wait([&] { return task_state(t.task) == TASK_TRACED; });
}

void end_tracee(s32 pid) {
  s32 status = 0;
  KEXPECT_EQ(sys_kill(pid, SIGKILL), 0);
  KEXPECT_EQ(sys_wait4(pid, uaddr(&status), 0, 0), pid);
}

KTEST(ptrace, attach_stops_the_tracee_and_refuses_what_it_must) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    tracee t{};
    s32 pid = start_tracee(&t);
    KASSERT(pid > 0);
    s32 kthreadd = pid_nr(task_pid(kthreadd_task));
    s32 self = pid_nr(task_pid(get_current()));
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, kthreadd, 0, 0), -EPERM);
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, self, 0, 0), -EPERM);
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, 99999, 0, 0), -ESRCH);
    // Not traced yet: requests find no tracee.
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, 0), -ESRCH);

    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
    KEXPECT_EQ(t.task->parent, get_current());
    KEXPECT_EQ(t.task->ptrace, PT_F_PTRACED | PT_F_PTRACE_CAP);
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, pid, 0, 0), -EPERM);
    KASSERT(traced_stop(t));

    siginfo info;
    KEXPECT_EQ(sys_ptrace(PTRACE_GETSIGINFO, pid, 0, uaddr(&info)), 0);
    KEXPECT_EQ(info.si_signo, SIGSTOP);
    u32 word = 0;
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKDATA, pid, 0x00400000, uaddr(&word)), -EIO);  // nothing mapped
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, 129), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_SINGLESTEP, pid, 0, 0), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_SETOPTIONS, pid, 0, 0x200000), -EINVAL);
    KEXPECT_EQ(sys_ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL), 0);
    KEXPECT_EQ(t.task->ptrace, PT_F_PTRACED | PT_F_PTRACE_CAP | PT_F_TRACESYSGOOD | PT_F_EXITKILL);
    KEXPECT_EQ(sys_ptrace(PTRACE_LISTEN, pid, 0, 0), -EIO);  // not seized
    KEXPECT_EQ(sys_ptrace(0x4999, pid, 0, 0), -EIO);
    // Between requests the tracee is back in its wakeable trace stop.
    KEXPECT_EQ(task_state(t.task), TASK_TRACED);

    KEXPECT_EQ(sys_ptrace(PTRACE_DETACH, pid, 0, 129), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_DETACH, pid, 0, 0), 0);
    KEXPECT_EQ(t.task->ptrace, 0u);
    KEXPECT_EQ(t.task->parent, t.task->real_parent);
    KEXPECT_EQ(driver_wait([&] { return task_state(t.task) != TASK_TRACED; }), true);
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, 0), -ESRCH);
    end_tracee(pid);
  }));
}

KTEST(ptrace, running_tracee_takes_only_kill_and_interrupt) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    tracee t{};
    s32 pid = start_tracee(&t);
    KASSERT(pid > 0);
    KEXPECT_EQ(sys_ptrace(PTRACE_SEIZE, pid, 4, 0), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_SEIZE, pid, 0, 0x200000), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACEEXIT), 0);
    KEXPECT_EQ(t.task->ptrace & (PT_F_SEIZED | (PTRACE_O_TRACEEXIT << 3)), PT_F_SEIZED | (PTRACE_O_TRACEEXIT << 3));
    // Seizing does not stop it.
    KEXPECT_EQ(task_state(t.task) == TASK_TRACED, false);
    u32 v;
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 2, uaddr(&v)), -ESRCH);
    // KILL is taken while it runs (it only acts on a stopped tracee).
    KEXPECT_EQ(sys_ptrace(PTRACE_KILL, pid, 0, 0), 0);
    // A signal stop is no event stop: LISTEN refuses it.
    KEXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
    KASSERT(traced_stop(t));
    KEXPECT_EQ(sys_ptrace(PTRACE_LISTEN, pid, 0, 0), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, 0), 0);
    KEXPECT_EQ(driver_wait([&] { return task_state(t.task) != TASK_TRACED; }), true);
    // INTERRUPT traps it in an event stop, which LISTEN accepts.
    KEXPECT_EQ(sys_ptrace(PTRACE_INTERRUPT, pid, 0, 0), 0);
    KASSERT(traced_stop(t));
    KEXPECT_EQ(sys_ptrace(PTRACE_LISTEN, pid, 0, 0), 0);
    KEXPECT_EQ(t.task->jobctl & JOB_LISTENING, JOB_LISTENING);
    end_tracee(pid);
  }));
}

struct exiting_tracer {
  s32 pid;
  u32 options;
  int result;
};

int trace_and_exit(void* arg) {
  auto* e = static_cast<exiting_tracer*>(arg);
  e->result = sys_ptrace(PTRACE_SEIZE, e->pid, 0, e->options);
  do_exit(0);
}

KTEST(ptrace, exiting_tracer_kills_or_releases_its_tracees) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    const u32 option_sets[] = {0u, PTRACE_O_EXITKILL};
    for (u32 options : option_sets) {
      tracee t{};
      s32 pid = start_tracee(&t);
      KASSERT(pid > 0);
      exiting_tracer e{pid, options, 1};
      long tracer = kernel_thread(trace_and_exit, &e, CLONE_FS | CLONE_FILES | SIGCHLD);
      KASSERT(tracer > 0);
      s32 status = 0;
      KEXPECT_EQ(sys_wait4(static_cast<s32>(tracer), uaddr(&status), 0, 0), tracer);
      KEXPECT_EQ(e.result, 0);
      KEXPECT_EQ(t.task->ptrace, 0u);
      if (options) {
        KEXPECT_EQ(sys_wait4(pid, uaddr(&status), 0, 0), pid);
        KEXPECT_EQ(status, SIGKILL);
      } else {
        KEXPECT_EQ(sys_wait4(pid, uaddr(&status), WNOHANG, 0), 0);
        end_tracee(pid);
      }
    }
  }));
}

KTEST(ptrace, register_requests_read_and_write_the_saved_frame) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    tracee t{};
    s32 pid = start_tracee(&t);
    KASSERT(pid > 0);
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
    KASSERT(traced_stop(t));
    pt_regs* regs = task_pt_regs(t.task);
    regs->regs[4] = 0x80000000u;
    regs->cp0_epc = 0x00400100;
    regs->cp0_cause = 0x24;
    t.task->flags &= ~0x2000u;  // never used FP

    u32 v = 0;
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 64, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0x00400100u);
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 40, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0xffffffffu);
    KEXPECT_EQ(sys_ptrace(PTRACE_POKEUSR, pid, 40, 0x1234), 0);
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 40, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0xffffffffu);  // still no FP state
    struct {
      u32 index;
      int poke;
    } refused[] = {{65, -EIO}, {66, -EIO}, {70, -EIO}, {71, -EIO}, {78, -EIO}};
    for (const auto& r : refused) KEXPECT_EQ(sys_ptrace(PTRACE_POKEUSR, pid, r.index, 1), r.poke);
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 78, uaddr(&v)), -EIO);
    KEXPECT_EQ(sys_ptrace(PTRACE_POKEUSR, pid, 0, 4003), 0);
    KEXPECT_EQ(regs->regs[0], 4003u);

    // FP view: with FP state, index 32 is the low and 33 the high word.
    t.task->flags |= 0x2000u;
    t.task->thread.fpu.fpr[0] = 0x1122334455667788ull;
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 33, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0x11223344u);
    KEXPECT_EQ(sys_ptrace(PTRACE_PEEKUSR, pid, 32, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0x55667788u);

    u32 set[76] = {};
    KEXPECT_EQ(sys_ptrace(PTRACE_GETREGS, pid, 0, uaddr(set)), 0);
    KEXPECT_EQ(set[8], 0x80000000u);  // sign-extended slot
    KEXPECT_EQ(set[9], 0xffffffffu);
    KEXPECT_EQ(set[68], 0x00400100u);  // EPC
    KEXPECT_EQ(set[74], 0x24u);        // Cause
    set[10] = 0x55;
    set[74] = 0;  // Cause cannot be written
    KEXPECT_EQ(sys_ptrace(PTRACE_SETREGS, pid, 0, uaddr(set)), 0);
    KEXPECT_EQ(regs->regs[5], 0x55u);
    KEXPECT_EQ(regs->cp0_cause, 0x24u);
    // A kernel address is out of a user task's reach.
    u32 saved_limit = get_fs();
    set_fs(USER_DS);
    KEXPECT_EQ(sys_ptrace(PTRACE_GETREGS, pid, 0, 0x80001000u), -EIO);
    set_fs(saved_limit);
    task_thread_info(t.task)->tp_value = 0x2a000;
    KEXPECT_EQ(sys_ptrace(PTRACE_GET_THREAD_AREA, pid, 0, uaddr(&v)), 0);
    KEXPECT_EQ(v, 0x2a000u);
    end_tracee(pid);
  }));
}

struct syscall_tracee {
  tracee t;
  bool usr1_after_stop;
};

// Like ktest::take_signals_forever, and passes the system-call exit stop whenever its
// tracer asked for system-call stops.
int stop_at_syscalls(void* arg) {
  auto* st = static_cast<syscall_tracee*>(arg);
  st->t.task = get_current();
  st->t.task->flags &= ~TASK_F_KTHREAD;
  __atomic_store_n(&st->t.ready, true, __ATOMIC_RELEASE);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!signal_pending(get_current())) schedule();
    __set_current_state(TASK_RUNNING);
    siginfo info;
    k_sigaction ka;
    get_signal_to_deliver(&info, &ka, nullptr, nullptr);
    if (test_ti_thread_flag(current_thread_info(), TIF_SYSCALL_TRACE)) {
      syscall_trace_leave(nullptr);
      st->usr1_after_stop = sigismember(&get_current()->pending.signal, SIGUSR1);
    }
  }
}

KTEST(ptrace, system_call_stops_are_marked_and_pass_on_the_tracers_signal) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    syscall_tracee st{};
    long pid_long = kernel_thread(stop_at_syscalls, &st, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid_long > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&st.t.ready, __ATOMIC_ACQUIRE); }));
    s32 pid = static_cast<s32>(pid_long);
    KEXPECT_EQ(sys_ptrace(PTRACE_ATTACH, pid, 0, 0), 0);
    KASSERT(traced_stop(st.t));
    KEXPECT_EQ(sys_ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
    KEXPECT_EQ(sys_ptrace(PTRACE_SYSCALL, pid, 0, 0), 0);
    KASSERT(driver_wait([&] { return task_state(st.t.task) == TASK_TRACED && st.t.task->exit_code == 0x85; }));
    // Resumed with SIGUSR1: the tracee gets it after the stop.
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, pid, 0, SIGUSR1), 0);
    KEXPECT_EQ(driver_wait([&] { return st.usr1_after_stop; }), true);
    KEXPECT_EQ(test_ti_thread_flag(task_thread_info(st.t.task), TIF_SYSCALL_TRACE), false);
    end_tracee(pid);
  }));
}

}  // namespace
}  // namespace zelvo
