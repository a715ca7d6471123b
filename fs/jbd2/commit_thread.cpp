// The commit thread and commit requests. Each loaded journal has a kernel
// thread, "jbd2/<device>", that runs every commit: other tasks ask for the
// commit of a transaction by its ID and, when they need it durable, sleep
// until the thread has committed it. The commit timer wakes the thread when
// the running transaction reaches its deadline. Without the thread (before
// kernel threads exist, a journal loaded by a CPU's idle task, and while
// the journal is destroyed) the task that waits commits in its own
// context, as does an idle task, which must never sleep.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/iocontext.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>

#include "jbd2.h"

namespace zelvo {

namespace {

// A CPU's idle task (start-up code runs as one) never sleeps.
bool caller_can_sleep() { return get_current() != idle_task(smp_processor_id()); }

// Whether transaction tid is committed, or will never be (aborted journal).
bool commit_done(jbd2_journal* j, u32 tid) {
  write_lock(&j->j_state_rwlock);
  bool done = !tid_gt(tid, j->j_committed_tid) || is_journal_aborted(j);
  write_unlock(&j->j_state_rwlock);
  return done;
}

// The running transaction has reached its deadline. j_state_rwlock held.
bool deadline_reached(jbd2_journal* j) {
  jbd2_transaction* t = j->j_running_transaction;
  return j->j_commit_interval_jiffies && t && t->t_phase == phase_running && time_after_eq(jiffies, t->t_commit_deadline);
}

bool thread_has_work(jbd2_journal* j) {
  read_lock(&j->j_state_rwlock);
  bool work = j->j_committed_tid != j->j_requested_tid || deadline_reached(j) || (j->j_status & jflag_unmount);
  read_unlock(&j->j_state_rwlock);
  return work || kthread_should_stop();
}

// Commits the running transaction and wakes whoever waits for it. A request
// that no commit can answer any more (the journal aborted, or the
// transaction is gone) is dropped, so that the thread does not spin on it.
void commit_and_wake(jbd2_journal* j) {
  mutex_lock(&j->j_commit_mutex);
  jbd2_journal_commit_transaction(j);
  mutex_unlock(&j->j_commit_mutex);
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  if (is_journal_aborted(j) || !t || t->t_id != j->j_requested_tid) j->j_requested_tid = j->j_committed_tid;
  write_unlock(&j->j_state_rwlock);
  wake_up_all(&j->j_wait_done_commit);
}

int kjournald2(void* arg) {
  auto* j = static_cast<jbd2_journal*>(arg);
  write_lock(&j->j_state_rwlock);
  for (;;) {
    if ((j->j_status & jflag_unmount) || kthread_should_stop()) break;
    if (j->j_committed_tid != j->j_requested_tid) {
      write_unlock(&j->j_state_rwlock);
      del_timer_sync(&j->j_commit_timer_list);
      commit_and_wake(j);
      write_lock(&j->j_state_rwlock);
      continue;
    }
    write_unlock(&j->j_state_rwlock);
    wake_up_all(&j->j_wait_done_commit);
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    prepare_to_wait(&j->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
    if (!thread_has_work(j)) schedule();
    finish_wait(&j->j_wait_commit, &wait);
    write_lock(&j->j_state_rwlock);
    if (deadline_reached(j)) j->j_requested_tid = j->j_running_transaction->t_id;
  }
  write_unlock(&j->j_state_rwlock);
  del_timer_sync(&j->j_commit_timer_list);
  // Park until stopped: the destroyer's stop request is what ends the thread.
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}

void commit_timeout(unsigned long data) {
  auto* j = reinterpret_cast<jbd2_journal*>(data);
  task_struct* thread = __atomic_load_n(&j->j_commit_task, __ATOMIC_ACQUIRE);
  if (thread) wake_up_process(thread);
}

// Without a commit thread: commits transaction tid here if it is the
// running one. False when nothing here can commit it.
bool commit_here(jbd2_journal* j, u32 tid) {
  mutex_lock(&j->j_commit_mutex);
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction;
  bool running = t && t->t_id == tid;
  write_unlock(&j->j_state_rwlock);
  if (running) jbd2_journal_commit_transaction(j);
  mutex_unlock(&j->j_commit_mutex);
  wake_up_all(&j->j_wait_done_commit);
  return running || commit_done(j, tid);
}

// Whether the calling task cannot wait for the commit of tid: it is the
// committer itself, or holds a handle on that transaction, which the
// commit waits for.
bool would_wait_for_itself(jbd2_journal* j, u32 tid) {
  task_struct* me = get_current();
  if (me == j->j_commit_task || me == j->j_committing_task) return true;
  jbd2_journal_handle* h = jbd2_journal_current_handle(j);
  return h && h->h_transaction->t_id == tid;
}

// Gives the commit thread's writes the journal's I/O priority.
void apply_ioprio(task_struct* thread, u16 ioprio) {
  if (!ioprio) return;
  // Without memory the thread keeps its default priority: its commits
  // still run, only less favoured.
  if (io_context* ioc = get_task_io_context(thread, GFP_KERNEL, -1)) {
    spin_lock(&ioc->lock);
    ioc->ioprio = ioprio;
    spin_unlock(&ioc->lock);
    put_io_context(ioc);
  }
}

}  // namespace

void jbd2_journal_set_ioprio(jbd2_journal* j, u16 ioprio) {
  write_lock(&j->j_state_rwlock);
  j->j_ioprio = ioprio;
  task_struct* thread = j->j_commit_task;
  if (thread) get_task_struct(thread);
  write_unlock(&j->j_state_rwlock);
  if (!thread) return;
  apply_ioprio(thread, ioprio);
  put_task_struct(thread);
}

void jbd2_journal_start_thread(jbd2_journal* j) {
  if (!kthreadd_task || !caller_can_sleep()) return;
  setup_timer(&j->j_commit_timer_list, commit_timeout, reinterpret_cast<unsigned long>(j));
  task_struct* t = kthread_run(kjournald2, j, "jbd2/%s", j->j_dev_name);
  if (IS_ERR(t)) {
    printk(KERN_ERR "JBD2: cannot start the commit thread of %s: commits run in their callers\n", j->j_dev_name);
    return;
  }
  get_task_struct(t);
  apply_ioprio(t, j->j_ioprio);
  write_lock(&j->j_state_rwlock);
  j->j_requested_tid = j->j_committed_tid;
  __atomic_store_n(&j->j_commit_task, t, __ATOMIC_RELEASE);
  if (j->j_running_transaction) jbd2_arm_commit_timer(j, j->j_running_transaction);
  write_unlock(&j->j_state_rwlock);
}

void jbd2_journal_kill_thread(jbd2_journal* j) {
  write_lock(&j->j_state_rwlock);
  j->j_status |= jflag_unmount;
  task_struct* t = j->j_commit_task;
  write_unlock(&j->j_state_rwlock);
  if (!t) return;
  wake_up_all(&j->j_wait_commit);
  kthread_stop(t);
  // Cleared under the lock the timer is armed under: no new transaction
  // arms it after the last stop below.
  write_lock(&j->j_state_rwlock);
  __atomic_store_n(&j->j_commit_task, static_cast<task_struct*>(nullptr), __ATOMIC_RELEASE);
  write_unlock(&j->j_state_rwlock);
  put_task_struct(t);
  del_timer_sync(&j->j_commit_timer_list);
  // Waiters left behind commit in their own context from now on.
  wake_up_all(&j->j_wait_done_commit);
}

void jbd2_arm_commit_timer(jbd2_journal* j, jbd2_transaction* t) {
  if (j->j_commit_task && j->j_commit_interval_jiffies) mod_timer(&j->j_commit_timer_list, t->t_commit_deadline);
}

int __jbd2_log_start_commit(jbd2_journal* j, u32 tid) {
  jbd2_transaction* t = j->j_running_transaction;
  if (j->j_requested_tid != tid && t && t->t_id == tid) {
    j->j_requested_tid = tid;
    // 0 means never requested: a request at jiffy 0 counts as jiffy 1.
    t->t_commit_requested_jiffies = jiffies ? jiffies : 1;
    wake_up_all(&j->j_wait_commit);
    return 1;
  }
  if (tid_gt(tid, j->j_requested_tid)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "JBD2: bad log_start_commit: %u %u %u %u\n", j->j_requested_tid, j->j_committed_tid,
             tid, t ? t->t_id : 0);
      warn_slowpath_null(__FILE__, __LINE__);
    }
  }
  return 0;
}

int jbd2_log_start_commit(jbd2_journal* j, u32 tid) {
  write_lock(&j->j_state_rwlock);
  int ret = __jbd2_log_start_commit(j, tid);
  write_unlock(&j->j_state_rwlock);
  return ret;
}

int jbd2_journal_start_commit(jbd2_journal* j, u32* ptid) {
  int ret = 0;
  write_lock(&j->j_state_rwlock);
  if (jbd2_transaction* t = j->j_running_transaction) {
    __jbd2_log_start_commit(j, t->t_id);
    if (ptid) *ptid = t->t_id;
    ret = 1;
  } else if (jbd2_transaction* c = j->j_committing_transaction) {
    if (ptid) *ptid = c->t_id;
    ret = 1;
  }
  write_unlock(&j->j_state_rwlock);
  return ret;
}

bool jbd2_commit_thread_serves(jbd2_journal* j) {
  task_struct* thread = __atomic_load_n(&j->j_commit_task, __ATOMIC_ACQUIRE);
  return thread && thread != get_current() && caller_can_sleep();
}

int jbd2_log_wait_commit(jbd2_journal* j, u32 tid) {
  if (would_wait_for_itself(j, tid)) return is_journal_aborted(j) ? -EIO : 0;
  while (!commit_done(j, tid)) {
    if (!__atomic_load_n(&j->j_commit_task, __ATOMIC_ACQUIRE) || !caller_can_sleep()) {
      if (!commit_here(j, tid)) break;
      continue;
    }
    wake_up_all(&j->j_wait_commit);
    wait_event(&j->j_wait_done_commit,
               [j, tid] { return commit_done(j, tid) || !__atomic_load_n(&j->j_commit_task, __ATOMIC_ACQUIRE); });
  }
  if (is_journal_aborted(j)) {
    printk(KERN_EMERG "journal commit I/O error\n");
    return -EIO;
  }
  return 0;
}

int jbd2_journal_commit_and_wait(jbd2_journal* j) {
  if (is_journal_aborted(j)) return -EIO;
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = j->j_running_transaction ? j->j_running_transaction : j->j_committing_transaction;
  u32 tid = t ? t->t_id : 0;
  if (t == j->j_running_transaction && t) __jbd2_log_start_commit(j, tid);
  write_unlock(&j->j_state_rwlock);
  return t ? jbd2_log_wait_commit(j, tid) : 0;
}

int jbd2_journal_force_commit(jbd2_journal* j) {
  if (is_journal_aborted(j)) return -EIO;
  // A task holding a handle cannot wait for its own transaction.
  if (jbd2_journal_current_handle(j)) return 0;
  jbd2_journal_handle* h = jbd2_journal_start(j, 1);
  if (IS_ERR(h)) return static_cast<int>(PTR_ERR(h));
  h->h_sync = true;
  return jbd2_journal_stop(h);
}

int jbd2_journal_force_commit_nested(jbd2_journal* j) {
  bool holds_handle = jbd2_journal_current_handle(j) != nullptr;
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* t = nullptr;
  bool request = false;
  if (j->j_running_transaction && !holds_handle) {
    t = j->j_running_transaction;
    request = tid_gt(t->t_id, j->j_requested_tid);
  } else {
    t = j->j_committing_transaction;
  }
  u32 tid = t ? t->t_id : 0;
  if (request) __jbd2_log_start_commit(j, tid);
  write_unlock(&j->j_state_rwlock);
  if (!t) return 0;
  jbd2_log_wait_commit(j, tid);
  return 1;
}

int jbd2_complete_transaction(jbd2_journal* j, u32 tid) {
  write_lock(&j->j_state_rwlock);
  jbd2_transaction* r = j->j_running_transaction;
  jbd2_transaction* c = j->j_committing_transaction;
  bool running = r && r->t_id == tid;
  bool wait = running || (c && c->t_id == tid);
  if (running) __jbd2_log_start_commit(j, tid);
  write_unlock(&j->j_state_rwlock);
  return wait ? jbd2_log_wait_commit(j, tid) : 0;
}

namespace {

// Whether the commit of transaction tid, not committed yet, still flushes
// the file system's device; j_state_rwlock held. On one device the commit
// block's flush does, until it has gone out. With the log elsewhere only a
// transaction with ordered data flushes that device, before its commit
// block: one without leaves data written outside it in the device's cache.
int sends_data_barrier(jbd2_journal* j, u32 tid) {
  jbd2_transaction* c = j->j_committing_transaction;
  jbd2_transaction* t = c && c->t_id == tid ? c : j->j_running_transaction;
  if (!t || t->t_id != tid) return 1;
  if (j->j_fs_bdev == j->j_log_bdev) return t->t_phase < phase_commit_jflush ? 1 : 0;
  return t->t_needs_fs_flush && t->t_phase < phase_commit_dflush ? 1 : 0;
}

}  // namespace

int jbd2_trans_will_send_data_barrier(jbd2_journal* j, u32 tid) {
  if (!(j->j_status & jflag_barrier)) return 0;
  write_lock(&j->j_state_rwlock);
  int ret = tid_gt(tid, j->j_committed_tid) ? sends_data_barrier(j, tid) : 0;
  write_unlock(&j->j_state_rwlock);
  return ret;
}

}  // namespace zelvo
