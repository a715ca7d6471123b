// The two kernel-thread operations the workers need beyond creating and
// stopping: binding a new thread to its pool's CPU and finding a worker
// from its task. Kernel threads cannot be created yet (kthread_create_on_node
// fails), so no task is a worker and there is nothing to bind; these bodies
// become kthread_bind and kthread_data once threads exist.
#include "workqueue_internal.h"

namespace zelvo {

void wq_kthread_bind(task_struct*, int) {}

void* wq_kthread_data(task_struct*) { return nullptr; }

}  // namespace zelvo
