// Test support for signals between test threads: the signal caches that
// start-up makes, and a child acting as a user process, which takes
// its signals as the way back to user mode would, sleeping in between.
#pragma once

#include "ktest_tasks.h"

#include <asm/uaccess.h>
#include <zelvo/signal.h>

namespace zelvo::ktest {

inline void signals_up() {
  tasks_up();
  if (!sigqueue_cachep) signals_init();
}

template <typename T> u32 uaddr(T* p) { return __user_copy_kaddr(p); }

struct signal_taker {
  task_struct* task;
  bool ready;
  int woken;  // times it came back from get_signal_to_deliver
  bool user_process;  // gives up its kernel-thread flag first (traceable)
};

// A fatal signal ends it in get_signal_to_deliver.
inline int take_signals_forever(void* arg) {
  auto* c = static_cast<signal_taker*>(arg);
  c->task = get_current();
  if (c->user_process) c->task->flags &= ~TASK_F_KTHREAD;
  __atomic_store_n(&c->ready, true, __ATOMIC_RELEASE);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!signal_pending(get_current())) schedule();
    __set_current_state(TASK_RUNNING);
    siginfo info;
    k_sigaction ka;
    get_signal_to_deliver(&info, &ka, nullptr, nullptr);
    __atomic_fetch_add(&c->woken, 1, __ATOMIC_RELEASE);
  }
}

}  // namespace zelvo::ktest
