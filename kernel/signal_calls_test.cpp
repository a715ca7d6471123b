// The signal system calls, run in kernel threads whose address limit lets
// kernel buffers stand for user memory.
#include "ktest_tasks.h"

#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/signal_calls.h>
#include <zelvo/string.h>
#include <zelvo/wait_child.h>

namespace zelvo {
namespace {

using ktest::driver_wait;
using ktest::run_in_thread;

constexpr u32 USER_HANDLER = 0x00401000;
// A kernel address: a user task's access check refuses it.
constexpr u32 BAD = 0x80001000;
constexpr s32 SI_QUEUE = -1;

void signals_up() {
  ktest::tasks_up();
  if (!sigqueue_cachep) signals_init();
}

template <typename T> u32 uaddr(T* p) { return __user_copy_kaddr(p); }

// Runs call with a user task's address limit, where BAD fails.
template <typename F> s32 as_user(F call) {
  u32 saved = get_fs();
  set_fs(USER_DS);
  s32 ret = call();
  set_fs(saved);
  return ret;
}

sigset_t set_of(int a, int b = 0) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, a);
  if (b) sigaddset(&s, b);
  return s;
}

bool pending_here(int sig) {
  task_struct* cur = get_current();
  return sigismember(&cur->pending.signal, sig) || sigismember(&cur->signal->shared_pending.signal, sig);
}

KTEST(signal_calls, sigaction_refuses_kill_and_stop_and_discards_newly_ignored_signals) {
  signals_up();
  KASSERT(run_in_thread([] {
    struct sigaction act = {0, USER_HANDLER, set_of(SIGKILL, SIGUSR2)}, old{};
    KEXPECT_EQ(sys_rt_sigaction(SIGKILL, uaddr(&act), 0, 16), -EINVAL);
    KEXPECT_EQ(sys_rt_sigaction(SIGSTOP, 0, uaddr(&old), 16), 0);
    KEXPECT_EQ(sys_rt_sigaction(SIGUSR1, uaddr(&act), 0, 8), -EINVAL);
    KEXPECT_EQ(sys_rt_sigaction(129, 0, uaddr(&old), 16), -EINVAL);
    KEXPECT_EQ(as_user([&] { return sys_rt_sigaction(SIGUSR1, BAD, 0, 16); }), -EFAULT);
    KEXPECT_EQ(sys_rt_sigaction(SIGUSR1, uaddr(&act), 0, 16), 0);
    KEXPECT_EQ(sys_rt_sigaction(SIGUSR1, 0, uaddr(&old), 16), 0);
    KEXPECT_EQ(old.sa_handler, USER_HANDLER);
    KEXPECT_EQ(sigismember(&old.sa_mask, SIGKILL), false);  // never blocked by a handler
    KEXPECT_EQ(sigismember(&old.sa_mask, SIGUSR2), true);

    // Pending and blocked signals go as soon as they become ignored.
    task_struct* cur = get_current();
    struct {
      int sig;
      u32 handler;
    } cases[] = {{SIGUSR1, SIG_IGN}, {SIGCHLD, SIG_DFL}, {SIGRTMIN + 1, SIG_IGN}};
    for (const auto& c : cases) {
      struct sigaction caught = {0, USER_HANDLER, {}}, now = {0, c.handler, {}};
      KEXPECT_EQ(sys_rt_sigaction(c.sig, uaddr(&caught), 0, 16), 0);
      sigaddset(&cur->blocked, c.sig);
      KEXPECT_EQ(send_sig(c.sig, cur, 1), 0);
      KEXPECT_EQ(pending_here(c.sig), true);
      KEXPECT_EQ(sys_rt_sigaction(c.sig, uaddr(&now), 0, 16), 0);
      KEXPECT_EQ(pending_here(c.sig), false);
      sigdelset(&cur->blocked, c.sig);
    }
  }));
}

KTEST(signal_calls, masks_change_by_how_and_never_block_kill_or_stop) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    sigemptyset(&cur->blocked);
    sigset_t add = set_of(SIGKILL, SIGUSR1), old;
    KEXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, uaddr(&add), 0, 8), -EINVAL);
    KEXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, uaddr(&add), 0, 16), 0);
    KEXPECT_EQ(sigismember(&cur->blocked, SIGKILL), false);
    KEXPECT_EQ(sigismember(&cur->blocked, SIGUSR1), true);
    sigset_t rt = set_of(SIGRTMIN + 40);
    KEXPECT_EQ(sys_rt_sigprocmask(SIG_SETMASK, uaddr(&rt), uaddr(&old), 16), 0);
    KEXPECT_EQ(sigismember(&old, SIGUSR1), true);  // the mask before the change
    KEXPECT_EQ(cur->blocked.sig[0], 0u);
    KEXPECT_EQ(sigismember(&cur->blocked, SIGRTMIN + 40), true);
    KEXPECT_EQ(sys_rt_sigprocmask(7, uaddr(&rt), 0, 16), -EINVAL);
    KEXPECT_EQ(as_user([&] { return sys_rt_sigprocmask(SIG_UNBLOCK, BAD, 0, 16); }), -EFAULT);
    KEXPECT_EQ(sys_rt_sigprocmask(SIG_UNBLOCK, uaddr(&rt), 0, 16), 0);
    KEXPECT_EQ(sigisemptyset(&cur->blocked), true);

    // One-word masks touch word 0 only.
    sigaddset(&cur->blocked, SIGRTMIN + 40);
    u32 word = 1u << (SIGUSR2 - 1), old_word = 5;
    KEXPECT_EQ(sys_sigprocmask(SIG_BLOCK, uaddr(&word), uaddr(&old_word)), 0);
    KEXPECT_EQ(old_word, 0u);
    KEXPECT_EQ(sys_sigprocmask(4, uaddr(&word), 0), -EINVAL);
    KEXPECT_EQ(sys_sgetmask(), static_cast<s32>(word));
    KEXPECT_EQ(sigismember(&cur->blocked, SIGRTMIN + 40), true);
    KEXPECT_EQ(sys_ssetmask(static_cast<s32>(1u << (SIGSTOP - 1) | 1u)), static_cast<s32>(word));
    KEXPECT_EQ(cur->blocked.sig[0], 1u);
    KEXPECT_EQ(sigismember(&cur->blocked, SIGRTMIN + 40), false);  // other words cleared
    sigemptyset(&cur->blocked);
  }));
}

KTEST(signal_calls, sigpending_reports_blocked_pending_signals_of_thread_and_process) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    cur->sighand->action[SIGUSR1 - 1].sa.sa_handler = USER_HANDLER;
    cur->sighand->action[SIGRTMIN + 1 - 1].sa.sa_handler = USER_HANDLER;
    cur->blocked = set_of(SIGUSR1, SIGRTMIN + 1);
    KEXPECT_EQ(send_sig(SIGUSR1, cur, 1), 0);
    KEXPECT_EQ(group_send_sig_info(SIGRTMIN + 1, SEND_SIG_PRIV_ptr(), cur), 0);
    sigset_t got;
    memset(&got, 0xff, sizeof got);
    KEXPECT_EQ(sys_rt_sigpending(uaddr(&got), 17), -EINVAL);
    KEXPECT_EQ(sys_rt_sigpending(uaddr(&got), 16), 0);
    KEXPECT_EQ(got.sig[0], 1u << (SIGUSR1 - 1));
    KEXPECT_EQ(got.sig[1], 1u);
    u32 word = 0;
    KEXPECT_EQ(sys_sigpending(uaddr(&word)), 0);
    KEXPECT_EQ(word, 1u << (SIGUSR1 - 1));
    KEXPECT_EQ(as_user([&] { return sys_sigpending(BAD); }), -EFAULT);
    flush_signals(cur);
    sigemptyset(&cur->blocked);
  }));
}

KTEST(signal_calls, sigaltstack_sizes_flags_and_the_stack_in_use) {
  signals_up();
  KASSERT(run_in_thread([] {
    pt_regs regs{};
    user_stack_t ss{}, oss{};
    auto call = [&](u32 ssp, u32 ossp, u32 sp) {
      regs.regs[4] = ssp;
      regs.regs[5] = ossp;
      regs.regs[29] = sp;
      return sys_sigaltstack(&regs);
    };
    KEXPECT_EQ(call(0, uaddr(&oss), 0x7fff0000), 0);
    KEXPECT_EQ(oss.ss_flags, SS_DISABLE);
    struct {
      user_stack_t ss;
      s32 expected;
    } cases[] = {
        {{0x10000, 2047, 0}, -ENOMEM},
        {{0x10000, 4096, 4}, -EINVAL},
        {{0x10000, 4096, SS_ONSTACK}, 0},
        {{0x20000, 2048, 0}, 0},
    };
    for (const auto& c : cases) {
      ss = c.ss;
      KEXPECT_EQ(call(uaddr(&ss), 0, 0x7fff0000), c.expected);
    }
    KEXPECT_EQ(call(0, uaddr(&oss), 0x20100), 0);
    KEXPECT_EQ(oss.ss_sp, 0x20000u);
    KEXPECT_EQ(oss.ss_size, 2048u);
    KEXPECT_EQ(oss.ss_flags, SS_ONSTACK);
    ss = {0, 0, SS_DISABLE};
    KEXPECT_EQ(call(uaddr(&ss), 0, 0x20100), -EPERM);  // running on it
    KEXPECT_EQ(call(uaddr(&ss), uaddr(&oss), 0x7fff0000), 0);
    KEXPECT_EQ(oss.ss_flags, 0);  // the old stack, not in use
    KEXPECT_EQ(get_current()->sas_ss_size, 0u);
    KEXPECT_EQ(as_user([&] { return call(BAD, 0, 0x7fff0000); }), -EFAULT);
  }));
}

KTEST(signal_calls, sigtimedwait_takes_a_waited_signal_or_times_out) {
  signals_up();
  KASSERT(run_in_thread([] {
    task_struct* cur = get_current();
    sigset_t these = set_of(SIGUSR2, SIGRTMIN + 3);
    timespec zero = {0, 0}, bad = {0, 1000000000};
    siginfo info;
    KEXPECT_EQ(sys_rt_sigtimedwait(uaddr(&these), uaddr(&info), uaddr(&bad), 16), -EINVAL);
    KEXPECT_EQ(sys_rt_sigtimedwait(uaddr(&these), uaddr(&info), uaddr(&zero), 16), -EAGAIN);
    cur->sighand->action[SIGRTMIN + 3 - 1].sa.sa_handler = USER_HANDLER;
    cur->blocked = these;
    siginfo sent;
    memset(&sent, 0, sizeof sent);
    sent.si_signo = SIGRTMIN + 3;
    sent.si_code = SI_QUEUE;
    sent._sifields._rt._sigval.sival_int = 42;
    KEXPECT_EQ(send_sig_info(SIGRTMIN + 3, &sent, cur), 0);
    memset(&info, 0, sizeof info);
    KEXPECT_EQ(sys_rt_sigtimedwait(uaddr(&these), uaddr(&info), 0, 16), SIGRTMIN + 3);
    KEXPECT_EQ(info._sifields._rt._sigval.sival_int, 42);
    KEXPECT_EQ(sys_rt_sigtimedwait(uaddr(&these), uaddr(&info), uaddr(&zero), 8), -EINVAL);
    KEXPECT_EQ(cur->blocked.sig[0], these.sig[0]);
    KEXPECT_EQ(sigisemptyset(&cur->real_blocked), true);
    sigemptyset(&cur->blocked);
  }));
}

KTEST(signal_calls, siginfo_copies_out_by_class_and_whole_for_user_records) {
  signals_up();
  KASSERT(run_in_thread([] {
    siginfo child;
    memset(&child, 0, sizeof child);
    child.si_signo = SIGCHLD;
    child.si_code = CLD_STOPPED;
    child._sifields._sigchld._pid = 12;
    child._sifields._sigchld._status = 23;
    child._sifields._sigchld._stime = 5;
    child._sifields._pad[20] = 99;  // beyond the class's fields
    s32 out[32];
    for (s32& w : out) w = -7;
    KEXPECT_EQ(copy_siginfo_to_user(uaddr(out), &child), 0);
    KEXPECT_EQ(out[0], SIGCHLD);
    KEXPECT_EQ(out[1], 5);  // the class is the kernel's own
    KEXPECT_EQ(out[3], 12);
    KEXPECT_EQ(out[5], 23);
    KEXPECT_EQ(out[7], 5);
    KEXPECT_EQ(out[8], -7);  // untouched
    KEXPECT_EQ(out[23], -7);

    siginfo queued = child;
    queued.si_code = SI_QUEUE;
    KEXPECT_EQ(copy_siginfo_to_user(uaddr(out), &queued), 0);
    KEXPECT_EQ(out[1], SI_QUEUE);
    KEXPECT_EQ(out[23], 99);  // all 128 bytes
    KEXPECT_EQ(as_user([&] { return copy_siginfo_to_user(BAD, &child); }), -EFAULT);
    KEXPECT_EQ(as_user([&] { return copy_siginfo_to_user(0x7fffffc0, &child); }), -EFAULT);  // runs past user space
  }));
}

// A second process that waits for signals until told to stop, with its
// own credentials.
struct target {
  kuid_t uid;
  task_struct* task;
  bool ready;
  bool quit;
};

int run_target(void* arg) {
  auto* t = static_cast<target*>(arg);
  ktest::change_creds([&](cred* c) { c->uid = c->euid = c->suid = t->uid; });
  task_struct* cur = get_current();
  for (int sig = 1; sig <= _NSIG; ++sig)
    if (!sig_kernel_only(sig)) cur->sighand->action[sig - 1].sa.sa_handler = USER_HANDLER;
  t->task = cur;
  __atomic_store_n(&t->ready, true, __ATOMIC_RELEASE);
  driver_wait([&] { return __atomic_load_n(&t->quit, __ATOMIC_ACQUIRE); });
  do_exit(0);
}

// Starts a target in its own process; the caller sets quit and waits for
// it to go.
s32 start_target(target* t) {
  long pid = kernel_thread(run_target, t, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid <= 0 || !driver_wait([&] { return __atomic_load_n(&t->ready, __ATOMIC_ACQUIRE); })) return -1;
  return static_cast<s32>(pid);
}

void stop_target(target* t, s32 pid) {
  __atomic_store_n(&t->quit, true, __ATOMIC_RELEASE);
  driver_wait([&] { return !find_task_by_pid_ns(pid, &init_pid_ns); });
}

// Drops every capability and takes on another user's ids.
void become_user(u32 uid) {
  ktest::change_creds([&](cred* c) {
    c->uid = c->euid = c->suid = c->fsuid = kuid_t{uid};
    c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  });
}

KTEST(signal_calls, another_users_process_takes_only_sigcont_from_the_same_session) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;  // reap the target at once
    target t{kuid_t{2000}, nullptr, false, false};
    s32 pid = start_target(&t);
    KASSERT(pid > 0);
    become_user(1000);
    KEXPECT_EQ(sys_kill(pid, SIGUSR1), -EPERM);
    KEXPECT_EQ(sys_kill(pid, 0), -EPERM);
    KEXPECT_EQ(sys_kill(pid, SIGCONT), 0);  // same session
    KEXPECT_EQ(sys_kill(pid, 129), -EINVAL);
    KEXPECT_EQ(sys_kill(0x7ffffff0, SIGUSR1), -ESRCH);
    siginfo kernel_like;
    memset(&kernel_like, 0, sizeof kernel_like);
    kernel_like.si_code = SI_KERNEL;
    KEXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGUSR1, uaddr(&kernel_like)), -EPERM);  // posing as the kernel
    stop_target(&t, pid);
  }));
}

// A send on behalf of credentials kept from an earlier request: the
// credentials' user decides, not the caller's; the target's session is
// found through its group.
KTEST(signal_calls, sends_on_behalf_of_saved_credentials) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    target t{kuid_t{2000}, nullptr, false, false};
    s32 pid = start_target(&t);
    KASSERT(pid > 0);
    struct pid* p = find_get_pid(pid);
    rcu_read_lock();
    KEXPECT_EQ(session_of_pgrp(task_pgrp(t.task)) == task_session(t.task), true);
    KEXPECT_EQ(session_of_pgrp(p) == task_session(t.task), true);  // not a group: the process's
    rcu_read_unlock();
    cred* other = prepare_creds();
    other->uid = other->euid = kuid_t{1000};
    cred* owner = prepare_creds();
    owner->uid = kuid_t{5};
    owner->euid = kuid_t{2000};
    siginfo info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGUSR1;
    info.si_code = SI_USER;
    KEXPECT_EQ(kill_pid_info_as_cred(SIGUSR1, &info, p, other, 0), -EPERM);
    KEXPECT_EQ(kill_pid_info_as_cred(0, &info, p, owner, 0), 0);
    KEXPECT_EQ(kill_pid_info_as_cred(129, &info, p, owner, 0), -EINVAL);
    info.si_code = SI_KERNEL;  // from the kernel: no user check
    KEXPECT_EQ(kill_pid_info_as_cred(0, &info, p, other, 0), 0);
    abort_creds(other);
    abort_creds(owner);
    stop_target(&t, pid);
    KEXPECT_EQ(kill_pid_info_as_cred(0, &info, p, current_cred(), 0), -ESRCH);
    put_pid(p);
  }));
}

KTEST(signal_calls, thread_directed_sends_check_the_process_and_carry_their_records) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    target t{kuid_t{0}, nullptr, false, false};
    s32 pid = start_target(&t);
    KASSERT(pid > 0);
    s32 self = get_current()->pid;
    KEXPECT_EQ(sys_tgkill(self, pid, SIGUSR1), -ESRCH);  // pid is not a thread of self
    KEXPECT_EQ(sys_tgkill(0, pid, SIGUSR1), -EINVAL);
    KEXPECT_EQ(sys_tkill(-1, SIGUSR1), -EINVAL);
    KEXPECT_EQ(sys_tgkill(pid, pid, SIGUSR1), 0);
    KEXPECT_EQ(sigismember(&t.task->pending.signal, SIGUSR1), true);

    siginfo user_code;
    memset(&user_code, 0, sizeof user_code);
    user_code.si_code = SI_USER;
    KEXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGUSR2, uaddr(&user_code)), -EPERM);
    KEXPECT_EQ(as_user([&] { return sys_rt_sigqueueinfo(pid, SIGUSR2, BAD); }), -EFAULT);
    siginfo queued = user_code;
    queued.si_code = SI_QUEUE;
    queued._sifields._rt._sigval.sival_int = 7;
    KEXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN + 2, uaddr(&queued)), 0);
    KEXPECT_EQ(sys_rt_tgsigqueueinfo(pid, pid, SIGRTMIN + 2, uaddr(&queued)), 0);
    KEXPECT_EQ(sys_rt_tgsigqueueinfo(self, pid, SIGRTMIN + 2, uaddr(&queued)), -ESRCH);

    // The records as the target takes them.
    task_struct* p = t.task;
    spin_lock_irq(&p->sighand->siglock);
    int first = __builtin_ctz(p->pending.signal.sig[0]) + 1;
    KEXPECT_EQ(first, SIGUSR1);
    int shared = 0, own = 0;
    sigqueue* q;
    list_for_each_entry(q, &p->pending.list, list) {
      ++own;
      if (q->info.si_signo == SIGUSR1) KEXPECT_EQ(q->info.si_code, SI_TKILL);
      if (q->info.si_signo == SIGRTMIN + 2) KEXPECT_EQ(q->info._sifields._rt._sigval.sival_int, 7);
    }
    list_for_each_entry(q, &p->signal->shared_pending.list, list) ++shared;
    spin_unlock_irq(&p->sighand->siglock);
    KEXPECT_EQ(own, 2);     // tgkill and tgsigqueueinfo go to the thread
    KEXPECT_EQ(shared, 1);  // sigqueueinfo to the process
    stop_target(&t, pid);
  }));
}

KTEST(signal_calls, kill_minus_one_spares_the_caller_and_init) {
  signals_up();
  KASSERT(run_in_thread([] {
    get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
    get_current()->sighand->action[SIGUSR2 - 1].sa.sa_handler = USER_HANDLER;
    target t{kuid_t{0}, nullptr, false, false};
    s32 pid = start_target(&t);
    KASSERT(pid > 0);
    KEXPECT_EQ(sys_kill(-1, SIGUSR2), 0);
    KEXPECT_EQ(sigismember(&t.task->signal->shared_pending.signal, SIGUSR2), true);
    KEXPECT_EQ(pending_here(SIGUSR2), false);
    KEXPECT_EQ(sigismember(&init_task.signal->shared_pending.signal, SIGUSR2), false);
    stop_target(&t, pid);
  }));
}

}  // namespace
}  // namespace zelvo
