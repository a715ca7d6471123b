// Fixtures of the process tests: the process caches that start-up would
// create, and a task record that stands in as the current task.
#pragma once

#include <asm/thread_info.h>
#include <zelvo/cred.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo::ktest {

// The caches and tables start-up creates; the tests' memory comes up after
// boot memory is gone, so the pid hash is taken from the heap at its least
// size.
inline void process_caches_up() {
  if (!pid_hash) {
    pidhash_shift = 4;
    pid_hash = static_cast<hlist_head*>(kzalloc(sizeof(hlist_head) << pidhash_shift, GFP_KERNEL));
  }
  if (!init_pid_ns.pid_cachep) pidmap_init();
  if (!cred_jar) cred_init();
  if (!uid_cachep) uid_cache_init();
  if (!nsproxy_cachep) nsproxy_cache_init();
}

// A zeroed task record acting with init_cred as its own leader, in the boot
// task's process record, made the current task while the guard lives.
class test_task {
 public:
  test_task() {
    process_caches_up();
    task_ = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    task_->group_leader = task_;
    task_->real_cred = task_->cred = get_cred(get_cred(&init_cred));
    task_->nsproxy = &init_nsproxy;
    // Every task has a process record: the boot task's limits apply.
    task_->signal = init_task.signal;
    ti_ = current_thread_info();
    task_->stack = ti_;  // it runs on the test's own stack
    saved_ = ti_->task;
    ti_->task = task_;
  }
  ~test_task() {
    ti_->task = saved_;
    put_cred(task_->real_cred);
    put_cred(task_->cred);
    rcu_barrier();
    kfree(task_);
  }
  test_task(const test_task&) = delete;
  test_task& operator=(const test_task&) = delete;

  task_struct* operator->() const { return task_; }
  task_struct* get() const { return task_; }

 private:
  task_struct* task_;
  thread_info* ti_;
  task_struct* saved_;
};

// Installs a copy of the current credentials changed by fn.
template <typename F>
inline void change_creds(F fn) {
  cred* nw = prepare_creds();
  fn(nw);
  commit_creds(nw);
}

}  // namespace zelvo::ktest
