// Signal operations on tasks and processes.
#pragma once

#include <zelvo/signal_struct.h>

namespace zelvo {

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
inline void unlock_task_sighand(task_struct* tsk, u32* flags) {
  spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

// ---- Sending --------------------------------------------------------------------------

int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group);
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int kill_pid_info(int sig, siginfo* info, struct pid* pid);
int __kill_pgrp_info(int sig, siginfo* info, struct pid* pgrp);
int kill_pgrp(struct pid* pgrp, int sig, int priv);
int zap_other_threads(task_struct* p);

// ---- Receiving and clean-up -------------------------------------------------------------

void exit_signals(task_struct* tsk);
void flush_sigqueue(sigpending* queue);
void __flush_signals(task_struct* t);
void flush_signals(task_struct* t);
void ignore_signals(task_struct* t);

// ---- Parent notification ------------------------------------------------------------------

// Tells tsk's parent that tsk died; true when the parent does not want to
// reap it, so the caller releases it at once.
bool do_notify_parent(task_struct* tsk, int sig);

}  // namespace zelvo
