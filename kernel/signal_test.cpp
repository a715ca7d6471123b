#include "ktest_tasks.h"

#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/signal.h>
#include <zelvo/signal_force.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;
using ktest::tasks_up;

constexpr u32 USER_HANDLER = 0x00401000;

void signals_up() {
  tasks_up();
  if (!sigqueue_cachep) signals_init();
}

void catch_signal(int sig, u32 handler = USER_HANDLER) {
  get_current()->sighand->action[sig - 1].sa.sa_handler = handler;
}

// Dequeues the next signal of the current task as the return path would.
int take(siginfo* info) {
  task_struct* cur = get_current();
  spin_lock_irq(&cur->sighand->siglock);
  int sig = dequeue_signal(cur, &cur->blocked, info);
  spin_unlock_irq(&cur->sighand->siglock);
  return sig;
}

siginfo queued_info(int sig, s32 code, s32 value) {
  siginfo info;
  memset(&info, 0, sizeof info);
  info.si_signo = sig;
  info.si_code = code;
  info._sifields._rt._pid = 77;
  info._sifields._rt._sigval.sival_int = value;
  return info;
}

constexpr s32 SI_QUEUE = -1;

int charged() { return atomic_read(&current_cred()->user->sigpending); }

KTEST(signal, classic_signals_coalesce_and_real_time_signals_queue_in_order) {
  signals_up();
  KASSERT(run_in_thread([] {
    int before = charged();
    catch_signal(SIGUSR1);
    catch_signal(SIGRTMIN + 1);
    siginfo first = queued_info(SIGUSR1, SI_QUEUE, 1), second = queued_info(SIGUSR1, SI_QUEUE, 2);
    KEXPECT_EQ(send_sig_info(SIGUSR1, &first, get_current()), 0);
    KEXPECT_EQ(send_sig_info(SIGUSR1, &second, get_current()), 0);
    for (int v = 1; v <= 3; ++v) {
      siginfo rt = queued_info(SIGRTMIN + 1, SI_QUEUE, v);
      KEXPECT_EQ(send_sig_info(SIGRTMIN + 1, &rt, get_current()), 0);
    }
    KEXPECT_EQ(signal_pending(get_current()), true);
    KEXPECT_EQ(charged(), before + 4);

    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);  // once, with the first sender's record
    KEXPECT_EQ(info._sifields._rt._sigval.sival_int, 1);
    for (int v = 1; v <= 3; ++v) {
      KEXPECT_EQ(take(&info), SIGRTMIN + 1);
      KEXPECT_EQ(info.si_code, SI_QUEUE);
      KEXPECT_EQ(info._sifields._rt._pid, 77);
      KEXPECT_EQ(info._sifields._rt._sigval.sival_int, v);
    }
    KEXPECT_EQ(take(&info), 0);
    KEXPECT_EQ(signal_pending(get_current()), false);
    KEXPECT_EQ(charged(), before);
  }));
}

KTEST(signal, faults_come_first_and_the_thread_before_the_process) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    int sigs[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGSEGV, SIGILL, SIGRTMIN};
    for (int sig : sigs) catch_signal(sig);
    u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
    const int to_process[] = {SIGHUP, SIGUSR1, SIGSEGV};
    for (int sig : to_process) __group_send_sig_info(sig, SEND_SIG_PRIV_ptr(), cur);
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
    const int to_thread[] = {SIGRTMIN, SIGUSR2, SIGILL};
    for (int sig : to_thread) KEXPECT_EQ(send_sig(sig, cur, 1), 0);
    // The thread's own set first (faults, then the lowest), then the
    // process's the same way.
    int expected[] = {SIGILL, SIGUSR2, SIGRTMIN, SIGSEGV, SIGHUP, SIGUSR1, 0};
    for (int sig : expected) {
      siginfo info;
      KEXPECT_EQ(take(&info), sig);
      if (sig) KEXPECT_EQ(info.si_code, SI_KERNEL);
    }
  }));
}

KTEST(signal, blocked_signals_stay_pending_without_the_flag) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    catch_signal(SIGUSR1);
    sigaddset(&cur->blocked, SIGUSR1);
    KEXPECT_EQ(send_sig(SIGUSR1, cur, 0), 0);
    KEXPECT_EQ(sigismember(&cur->pending.signal, SIGUSR1), true);
    KEXPECT_EQ(signal_pending(cur), false);
    siginfo info;
    KEXPECT_EQ(take(&info), 0);
    sigdelset(&cur->blocked, SIGUSR1);
    spin_lock_irq(&cur->sighand->siglock);
    recalc_sigpending();
    spin_unlock_irq(&cur->sighand->siglock);
    KEXPECT_EQ(signal_pending(cur), true);
    KEXPECT_EQ(take(&info), SIGUSR1);
    // Without an explicit record the sender is named.
    KEXPECT_EQ(info.si_code, SI_USER);
    KEXPECT_EQ(info._sifields._kill._pid, cur->tgid);
    KEXPECT_EQ(info._sifields._kill._uid, 0u);
  }));
}

KTEST(signal, ignored_signals_are_dropped_when_sent) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    struct {
      int sig;
      u32 handler;
      bool blocked;
      bool kept;
    } cases[] = {
        {SIGUSR1, SIG_IGN, false, false},
        {SIGCHLD, SIG_DFL, false, false},  // ignored by default
        {SIGWINCH, SIG_IGN, true, true},   // blocked: the handler may change first
        {SIGUSR2, USER_HANDLER, false, true},
    };
    for (const auto& c : cases) {
      catch_signal(c.sig, c.handler);
      if (c.blocked) sigaddset(&cur->blocked, c.sig);
      KEXPECT_EQ(send_sig(c.sig, cur, 1), 0);
      KEXPECT_EQ(sigismember(&cur->pending.signal, c.sig), c.kept);
      sigdelset(&cur->blocked, c.sig);
      flush_signals(cur);
    }
  }));
}

KTEST(signal, queue_limit_spares_classic_and_kernel_signals) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    const int caught[] = {SIGUSR1, SIGUSR2, SIGRTMIN + 2, SIGRTMIN + 3};
    for (int sig : caught) catch_signal(sig);
    u32 saved = cur->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
    cur->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = static_cast<u32>(charged() + 1);

    siginfo rt = queued_info(SIGRTMIN + 2, SI_QUEUE, 5);
    KEXPECT_EQ(send_sig_info(SIGRTMIN + 2, &rt, cur), 0);
    KEXPECT_EQ(send_sig_info(SIGRTMIN + 2, &rt, cur), -EAGAIN);  // would lose its value
    KEXPECT_EQ(send_sig(SIGUSR1, cur, 0), 0);  // classic: over the limit all the same
    KEXPECT_EQ(send_sig(SIGRTMIN + 3, cur, 1), 0);  // kernel's: pending without a record

    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(info._sifields._kill._pid, cur->tgid);
    KEXPECT_EQ(take(&info), SIGRTMIN + 2);
    KEXPECT_EQ(info._sifields._rt._sigval.sival_int, 5);
    KEXPECT_EQ(take(&info), SIGRTMIN + 3);
    KEXPECT_EQ(info.si_code, SI_USER);
    KEXPECT_EQ(info._sifields._kill._pid, 0);
    KEXPECT_EQ(take(&info), 0);
    cur->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = saved;
  }));
}

KTEST(signal, unkillable_process_takes_only_forced_default_signals) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    cur->signal->flags |= SIGNAL_F_UNKILLABLE;
    KEXPECT_EQ(send_sig(SIGTERM, cur, 1), 0);
    KEXPECT_EQ(sigismember(&cur->pending.signal, SIGTERM), false);
    u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
    KEXPECT_EQ(__send_signal(SIGTERM, SEND_SIG_FORCED_ptr(), cur, false), 0);
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
    KEXPECT_EQ(sigismember(&cur->pending.signal, SIGTERM), true);
    KEXPECT_EQ(signal_group_exit(cur->signal), false);  // still unkillable: no group kill
    siginfo info;
    KEXPECT_EQ(take(&info), SIGTERM);
    cur->signal->flags &= ~SIGNAL_F_UNKILLABLE;
  }));
}

KTEST(signal, forced_fault_is_unblocked_and_unignored) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    catch_signal(SIGSEGV, SIG_IGN);
    sigaddset(&cur->blocked, SIGSEGV);
    u32 count = last_forced_signal.count;
    KEXPECT_EQ(force_sig_fault(SIGSEGV, SEGV_MAPERR, 0x1234, cur), 0);
    KEXPECT_EQ(last_forced_signal.count, count + 1);
    KEXPECT_EQ(cur->sighand->action[SIGSEGV - 1].sa.sa_handler, SIG_DFL);
    KEXPECT_EQ(sigismember(&cur->blocked, SIGSEGV), false);
    KEXPECT_EQ(signal_pending(cur), true);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGSEGV);
    KEXPECT_EQ(info.si_code, SEGV_MAPERR);
    KEXPECT_EQ(info._sifields._sigfault._addr, 0x1234u);
  }));
}

KTEST(signal, delivery_drops_ignored_and_hands_over_handled_signals) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    // Blocked while sent, ignored by the time it is taken.
    sigaddset(&cur->blocked, SIGUSR2);
    KEXPECT_EQ(send_sig(SIGUSR2, cur, 1), 0);
    catch_signal(SIGUSR2, SIG_IGN);
    sigdelset(&cur->blocked, SIGUSR2);
    cur->sighand->action[SIGUSR1 - 1].sa = sigaction{SA_RESETHAND, USER_HANDLER, {}};
    KEXPECT_EQ(send_sig(SIGUSR1, cur, 1), 0);
    siginfo info;
    k_sigaction ka{};
    KEXPECT_EQ(get_signal_to_deliver(&info, &ka, nullptr, nullptr), SIGUSR1);
    KEXPECT_EQ(ka.sa.sa_handler, USER_HANDLER);
    KEXPECT_EQ(cur->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_DFL);  // reset once delivered
    KEXPECT_EQ(get_signal_to_deliver(&info, &ka, nullptr, nullptr), 0);
    KEXPECT_EQ(sigisemptyset(&cur->pending.signal), true);
  }));
}

KTEST(signal, timer_entry_fired_again_while_queued_counts_an_overrun) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    int before = charged();
    catch_signal(SIGRTMIN + 4);
    sigqueue* q = sigqueue_alloc();
    KASSERT(q);
    q->info.si_signo = SIGRTMIN + 4;
    q->info.si_code = SI_TIMER;
    q->info._sifields._timer._tid = 3;
    KEXPECT_EQ(send_sigqueue(q, cur, false), 0);
    KEXPECT_EQ(send_sigqueue(q, cur, false), 0);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGRTMIN + 4);
    KEXPECT_EQ(info._sifields._timer._overrun, 1);
    KEXPECT_EQ(take(&info), 0);  // queued once
    KEXPECT_EQ(charged(), before + 1);  // the timer still owns its entry
    catch_signal(SIGRTMIN + 4, SIG_IGN);
    KEXPECT_EQ(send_sigqueue(q, cur, false), 1);
    sigqueue_free(q);
    KEXPECT_EQ(charged(), before);
  }));
}

struct sibling {
  bool asleep;
  bool chosen;  // the search for a thread to wake now starts here
  bool done;
};

int wait_for_a_signal(void* arg) {
  auto* s = static_cast<sibling*>(arg);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    __atomic_store_n(&s->asleep, true, __ATOMIC_RELEASE);
    if (signal_pending(get_current())) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  s->chosen = get_current()->signal->curr_target == get_current();
  __atomic_store_n(&s->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

KTEST(signal, a_process_signal_wakes_a_thread_that_does_not_block_it) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    catch_signal(SIGUSR1);
    sibling s{};
    constexpr unsigned long THREAD = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES;
    long pid = kernel_thread(wait_for_a_signal, &s, THREAD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&s.asleep, __ATOMIC_ACQUIRE); }));
    sigaddset(&cur->blocked, SIGUSR1);  // here only, after the thread copied the mask
    KEXPECT_EQ(group_send_sig_info(SIGUSR1, SEND_SIG_PRIV_ptr(), cur), 0);
    KEXPECT_EQ(signal_pending(cur), false);  // blocked here
    KEXPECT_EQ(driver_wait([&] { return __atomic_load_n(&s.done, __ATOMIC_ACQUIRE); }), true);
    KEXPECT_EQ(s.chosen, true);
    KEXPECT_EQ(driver_wait([&] { return !find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns); }), true);
    // Still the process's: the thread that blocks it takes it on unblocking.
    KEXPECT_EQ(sigismember(&cur->signal->shared_pending.signal, SIGUSR1), true);
    sigdelset(&cur->blocked, SIGUSR1);
    siginfo info;
    KEXPECT_EQ(take(&info), SIGUSR1);
  }));
}

struct sleeper {
  task_struct* task;
  bool asleep;
  bool fatal;
  bool done;
};

int sleep_killable(void* arg) {
  auto* s = static_cast<sleeper*>(arg);
  catch_signal(SIGUSR1);
  s->task = get_current();
  for (;;) {
    set_current_state(TASK_KILLABLE);
    __atomic_store_n(&s->asleep, true, __ATOMIC_RELEASE);
    if (fatal_signal_pending(get_current())) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  s->fatal = fatal_signal_pending(get_current());
  __atomic_store_n(&s->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

KTEST(signal, sigkill_wakes_a_killable_sleeper_that_others_do_not) {
  signals_up();
  KASSERT(run_in_thread([] {
    sleeper s{};
    long pid = kernel_thread(sleep_killable, &s, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 0);
    KASSERT(driver_wait([&] { return __atomic_load_n(&s.asleep, __ATOMIC_ACQUIRE); }));
    KEXPECT_EQ(send_sig(SIGUSR1, s.task, 1), 0);
    KEXPECT_EQ(driver_wait([&] { return __atomic_load_n(&s.done, __ATOMIC_ACQUIRE); }, 20), false);
    KEXPECT_EQ(signal_pending(s.task), true);
    KEXPECT_EQ(send_sig(SIGKILL, s.task, 1), 0);
    KEXPECT_EQ(driver_wait([&] { return __atomic_load_n(&s.done, __ATOMIC_ACQUIRE); }), true);
    KEXPECT_EQ(s.fatal, true);
    KEXPECT_EQ(driver_wait([&] { return !find_task_by_pid_ns(static_cast<s32>(pid), &init_pid_ns); }), true);
  }));
}

}  // namespace
}  // namespace zelvo
