// Kernel threads: created by kthreadd on request, started by their creator,
// stopped, parked and bound on request; and a minimal one-thread work queue.
#pragma once

#include <zelvo/completion.h>
#include <zelvo/list.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/err.h>
#include <zelvo/wait.h>

namespace zelvo {

// The thread that creates every kernel thread after the first two (PID 2).
extern task_struct* kthreadd_task;
// Its body; the argument is ignored. Never returns.
int kthreadd(void* unused);

// A new kernel thread running threadfn(data), created but not yet running,
// named by the printf-style format; or an error pointer (the fork error).
task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __attribute__((format(printf, 4, 5)));

// Wakes a thread just created unless the creation failed; returns it.
inline task_struct* __kthread_wake_new(task_struct* k) {
  if (!IS_ERR(k)) wake_up_process(k);
  return k;
}

}  // namespace zelvo

// Macros, so that the compiler checks the name format against its arguments.
#define kthread_create(threadfn, data, ...) ::zelvo::kthread_create_on_node((threadfn), (data), -1, __VA_ARGS__)
// Creates and wakes the thread; the task or an error pointer.
#define kthread_run(threadfn, data, ...) ::zelvo::__kthread_wake_new(kthread_create((threadfn), (data), __VA_ARGS__))

namespace zelvo {

// A per-CPU thread bound to cpu and left parked; the format gets cpu.
task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu, const char* namefmt);
// Binds a thread that was just created (and has not run) to one CPU.
void kthread_bind(task_struct* p, unsigned int cpu);
// Asks the thread to stop, wakes it and waits for it to exit; its exit code
// (-EINTR when it never ran its function).
int kthread_stop(task_struct* k);
bool kthread_should_stop();
bool kthread_should_park();
// No freezer exists: *was_frozen becomes false.
bool kthread_freezable_should_stop(bool* was_frozen);
// 0 once the thread is parked (or asked to be, when it is the caller);
// -ENOSYS when k is not a live kernel thread.
int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
// Parks the calling thread while it is asked to.
void kthread_parkme();
// The data pointer given at creation.
void* kthread_data(task_struct* k);
// The node for a new task's allocations: always 0.
int tsk_fork_get_node(task_struct* tsk);

// ---- One-thread work queue ------------------------------------------------------

struct kthread_work;

struct kthread_worker {
  spinlock lock;  // interrupts disabled
  list_head work_list;
  task_struct* task;
  kthread_work* current_work;
};

struct kthread_work {
  list_head node;
  void (*func)(kthread_work* work);
  waitqueue_head done;  // unused here
  kthread_worker* worker;
};

void __init_kthread_worker(kthread_worker* worker, const char* name, void* key);
inline void init_kthread_worker(kthread_worker* worker) { __init_kthread_worker(worker, "(worker)", nullptr); }
inline void init_kthread_work(kthread_work* work, void (*fn)(kthread_work*)) {
  *work = kthread_work{};
  INIT_LIST_HEAD(&work->node);
  work->func = fn;
  init_waitqueue_head(&work->done);
}
// Thread function serving a kthread_worker (the data pointer).
int kthread_worker_fn(void* worker_ptr);
bool queue_kthread_work(kthread_worker* worker, kthread_work* work);
void flush_kthread_work(kthread_work* work);
void flush_kthread_worker(kthread_worker* worker);

}  // namespace zelvo
