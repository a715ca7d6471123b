// Kernel threads. Tasks cannot be created yet (there is no fork and no run
// queue), so creating a thread fails with -ENOSYS and nothing runs as a
// kernel thread so far; the other operations only ever see threads that
// this file created, so they have nothing to act on yet.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kthread.h>

namespace zelvo {

task_struct* kthread_create_on_node(int (*)(void*), void*, int, const char*, ...) {
  return static_cast<task_struct*>(ERR_PTR(-ENOSYS));
}

int kthread_stop(task_struct*) { return -ENOSYS; }

bool kthread_should_stop() { return false; }

}  // namespace zelvo
