// Kernel threads: created stopped, woken by their creator, asked to stop by
// it and waited for.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct task_struct;

// A new kernel thread running threadfn(data), created but not yet running,
// named by the printf-style format; or an error pointer.
task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __attribute__((format(printf, 4, 5)));
// Asks the thread to stop, wakes it and waits for it to exit; its result.
int kthread_stop(task_struct* task);
// Whether the running kernel thread has been asked to stop.
bool kthread_should_stop();

}  // namespace zelvo
