// Group stops and continues of a child process as its parent sees them:
// wait reports, SIGCHLD records and SA_NOCLDSTOP.
#include "ktest_signals.h"

#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/signal_calls.h>
#include <zelvo/signal_stop.h>
#include <zelvo/wait_child.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;

using ktest::signals_up;
using ktest::take_signals_forever;
using ktest::uaddr;
using child = ktest::signal_taker;

// The parent's pending SIGCHLD record, taken; 0 if none.
s32 take_sigchld(siginfo* info) {
  task_struct* cur = get_current();
  sigset_t others;
  sigfillset(&others);
  sigdelset(&others, SIGCHLD);
  spin_lock_irq(&cur->sighand->siglock);
  int sig = dequeue_signal(cur, &others, info);
  spin_unlock_irq(&cur->sighand->siglock);
  return sig;
}

KTEST(signal_stop, parent_sees_each_stop_and_continue_once) {
  signals_up();
  KASSERT(run_in_thread([] {
    k_sigaction* chld = &get_current()->sighand->action[SIGCHLD - 1];
    chld->sa.sa_handler = 0x00401000;  // caught: reports are queued
    child c{};
    long pid = kernel_thread(take_signals_forever, &c, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&c.ready, __ATOMIC_ACQUIRE); }));
    s32 p = static_cast<s32>(pid);
    s32 status = 0;

    KEXPECT_EQ(sys_kill(p, SIGSTOP), 0);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), WUNTRACED, 0), p);
    KEXPECT_EQ(status, 0x177f);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), WUNTRACED | WNOHANG, 0), 0);  // reported once
    KEXPECT_EQ(task_state(c.task), TASK_STOPPED);
    siginfo info;
    KEXPECT_EQ(take_sigchld(&info), SIGCHLD);
    KEXPECT_EQ(info.si_code, CLD_STOPPED);
    KEXPECT_EQ(info._sifields._sigchld._pid, p);
    KEXPECT_EQ(info._sifields._sigchld._status, SIGSTOP);

    int woken = __atomic_load_n(&c.woken, __ATOMIC_ACQUIRE);
    KEXPECT_EQ(sys_kill(p, SIGCONT), 0);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), WCONTINUED, 0), p);
    KEXPECT_EQ(status, 0xffff);
    // The child reports the continue on its way back.
    KEXPECT_EQ(driver_wait([&] { return __atomic_load_n(&c.woken, __ATOMIC_ACQUIRE) > woken; }), true);
    KEXPECT_EQ(take_sigchld(&info), SIGCHLD);
    KEXPECT_EQ(info.si_code, CLD_CONTINUED);
    KEXPECT_EQ(info._sifields._sigchld._status, SIGCONT);

    // With SA_NOCLDSTOP no signal comes, but wait still sees the stop.
    chld->sa.sa_flags = SA_NOCLDSTOP;
    KEXPECT_EQ(sys_kill(p, SIGSTOP), 0);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), WUNTRACED, 0), p);
    KEXPECT_EQ(status, 0x177f);
    KEXPECT_EQ(take_sigchld(&info), 0);

    // A stopped child still dies of SIGKILL.
    KEXPECT_EQ(sys_kill(p, SIGKILL), 0);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), 0, 0), p);
    KEXPECT_EQ(status, SIGKILL);
    chld->sa = {};
  }));
}

struct three_threads {
  child threads[3];
};

// The leader of a three-thread process: starts two more threads, then
// takes its signals like them.
int lead_three_threads(void* arg) {
  auto* p = static_cast<three_threads*>(arg);
  constexpr unsigned long THREAD = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES;
  for (int i = 1; i < 3; ++i) kernel_thread(take_signals_forever, &p->threads[i], THREAD);
  return take_signals_forever(&p->threads[0]);
}

KTEST(signal_stop, every_thread_stops_before_the_one_report) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    three_threads p{};
    long pid = kernel_thread(lead_three_threads, &p, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] {
      for (child& c : p.threads)
        if (!__atomic_load_n(&c.ready, __ATOMIC_ACQUIRE)) return false;
      return true;
    }));
    s32 status = 0;
    KEXPECT_EQ(sys_kill(static_cast<s32>(pid), SIGSTOP), 0);
    KEXPECT_EQ(sys_wait4(static_cast<s32>(pid), uaddr(&status), WUNTRACED, 0), pid);
    KEXPECT_EQ(status, 0x177f);
    // Reported by the last one to stop: all three are stopped by then.
    for (child& c : p.threads) KEXPECT_EQ(task_state(c.task), TASK_STOPPED);
    KEXPECT_EQ(p.threads[0].task->signal->group_stop_count, 0);
    KEXPECT_EQ(p.threads[0].task->signal->flags, SIGNAL_F_STOPPED);
    KEXPECT_EQ(sys_wait4(static_cast<s32>(pid), uaddr(&status), WUNTRACED | WNOHANG, 0), 0);
    KEXPECT_EQ(sys_kill(static_cast<s32>(pid), SIGKILL), 0);
    KEXPECT_EQ(sys_wait4(static_cast<s32>(pid), uaddr(&status), 0, 0), pid);
    KEXPECT_EQ(status, SIGKILL);
  }));
}

KTEST(signal_stop, terminal_stop_in_an_orphaned_group_is_dropped) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;  // keep the zombie for wait
    child c{};
    long pid = kernel_thread(take_signals_forever, &c, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&c.ready, __ATOMIC_ACQUIRE); }));
    s32 p = static_cast<s32>(pid);
    // The test's process group has no parent outside it in its session.
    int woken = __atomic_load_n(&c.woken, __ATOMIC_ACQUIRE);
    KEXPECT_EQ(sys_kill(p, SIGTSTP), 0);
    KEXPECT_EQ(driver_wait([&] { return __atomic_load_n(&c.woken, __ATOMIC_ACQUIRE) > woken; }), true);
    s32 status = 0;
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), WUNTRACED | WNOHANG, 0), 0);
    KEXPECT_EQ(c.task->signal->flags & SIGNAL_F_STOPPED, 0u);
    KEXPECT_EQ(sys_kill(p, SIGKILL), 0);
    KEXPECT_EQ(sys_wait4(p, uaddr(&status), 0, 0), p);
  }));
}

}  // namespace
}  // namespace zelvo
