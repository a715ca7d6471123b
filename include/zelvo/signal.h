// Signal operations on tasks and processes.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

struct cred;

struct pt_regs;
struct kmem_cache;

// The "sigqueue" cache, made at start-up by signals_init.
extern kmem_cache* sigqueue_cachep;
// Log fatal core-class signals and dropped queued signals (sysctl and boot
// option "print-fatal-signals=").
extern int print_fatal_signals;
void signals_init();

// Copies a record: whole for one from user space (si_code < 0), else the
// header and the child union.
void copy_siginfo(siginfo* to, const siginfo* from);

// ---- Pending flag and locking ----------------------------------------------------

// Sets the task's signal-pending flag when it has something to act on; 1 if
// so. Never clears another task's flag.
int recalc_sigpending_tsk(task_struct* t);
// The same for the current task, clearing its flag when nothing is pending.
void recalc_sigpending();
// Sets the flag and wakes the task from an interruptible sleep or one of
// the given states.
void signal_wake_up_state(task_struct* t, u32 state);
inline void signal_wake_up(task_struct* t, bool resume) { signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0); }
// The task's handler table, locked with interrupts saved; null once reaped.
sighand_struct* __lock_task_sighand(task_struct* tsk, u32* flags);
// Sets t's flag and wakes it when it has something to act on.
void recalc_sigpending_and_wake(task_struct* t);
inline void unlock_task_sighand(task_struct* tsk, u32* flags) {
  spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

// ---- Sending --------------------------------------------------------------------------

// The core: queues sig for the thread or (group) the process; the sighand
// lock of t is held. info is a record or one of the SEND_SIG_* values.
int __send_signal(int sig, siginfo* info, task_struct* t, bool group);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group);
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int kill_pid_info(int sig, siginfo* info, struct pid* pid);
int kill_pid(struct pid* pid, int sig, int priv);
int kill_proc_info(int sig, siginfo* info, s32 pid);
// Sends sig to pid on behalf of the credentials c (a request made earlier
// by that user): -EINVAL, -ESRCH, or -EPERM when c's user is not the
// target's; sig 0 only checks.
int kill_pid_info_as_cred(int sig, siginfo* info, struct pid* pid, const cred* c, u32 secid);
int __kill_pgrp_info(int sig, siginfo* info, struct pid* pgrp);
int kill_pgrp(struct pid* pgrp, int sig, int priv);
int zap_other_threads(task_struct* p);

// Signals for faults the task caused: unblocked and not ignored.
int force_sig_info(int sig, siginfo* info, task_struct* t);
int force_sigsegv(int sig, task_struct* p);
// Records a forced signal for the tests; true when a test's observer took
// it in place of the task.
bool record_forced_signal(int sig, s32 code, u32 addr, task_struct* task);

// ---- Queue entries ----------------------------------------------------------------------

// An entry charged to t's real user, or null past t's RLIMIT_SIGPENDING
// (unless override_rlimit) or without memory.
sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t flags, bool override_rlimit);
void __sigqueue_free(sigqueue* q);
// Entries of POSIX timers: preallocated, so that firing never allocates.
sigqueue* sigqueue_alloc();
void sigqueue_free(sigqueue* q);
// 0 queued (or an overrun counted), 1 ignored, -1 the task is gone.
int send_sigqueue(sigqueue* q, task_struct* t, bool group);
// Removes the signals of mask from a set with their entries; 1 if any was
// pending.
int rm_from_queue(u32 mask, sigpending* s);
int rm_from_queue_full(const sigset_t* mask, sigpending* s);

// ---- Receiving and clean-up -------------------------------------------------------------

// The next signal not in mask, private set first, synchronous signals
// before others; 0 if none. The sighand lock of tsk is held.
int dequeue_signal(task_struct* tsk, const sigset_t* mask, siginfo* info);
// The signal the current task must handle on its way to user mode, with
// its action copied to return_ka; 0 if none. Ignored signals are dropped
// and fatal ones end the process here.
int get_signal_to_deliver(siginfo* info, k_sigaction* return_ka, pt_regs* regs, void* cookie);
// A driver's veto on dequeuing the signals of mask for the current task.
void block_all_signals(int (*notifier)(void* priv), void* priv, sigset_t* mask);
void unblock_all_signals();
void retarget_shared_pending(task_struct* tsk, const sigset_t* which);
void exit_signals(task_struct* tsk);
void flush_sigqueue(sigpending* queue);
void __flush_signals(task_struct* t);
void flush_signals(task_struct* t);
void ignore_signals(task_struct* t);
// At exec: handlers back to default (ignore kept unless force_default).
void flush_signal_handlers(task_struct* t, bool force_default);
bool unhandled_signal(task_struct* tsk, int sig);

// ---- Parent notification ------------------------------------------------------------------

// Tells tsk's parent that tsk died; true when the parent does not want to
// reap it, so the caller releases it at once.
bool do_notify_parent(task_struct* tsk, int sig);

}  // namespace zelvo
