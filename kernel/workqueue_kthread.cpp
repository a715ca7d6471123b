// The two kernel-thread operations the workers use beyond creating and
// stopping, in the pools' own types: binding a new worker's thread to its
// pool's CPU and finding a worker from its task (its thread's data).
#include "workqueue_internal.h"

#include <zelvo/kthread.h>

namespace zelvo {

void wq_kthread_bind(task_struct* task, int cpu) { kthread_bind(task, static_cast<unsigned int>(cpu)); }

void* wq_kthread_data(task_struct* task) { return kthread_data(task); }

}  // namespace zelvo
