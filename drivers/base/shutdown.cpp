// Shutting devices and core system code down before a restart, halt or
// power-off.
#include <zelvo/mutex.h>
#include <zelvo/syscore_ops.h>

namespace zelvo {

namespace {

list_head syscore_ops_list = {&syscore_ops_list, &syscore_ops_list};
mutex syscore_ops_lock;

}  // namespace

void register_syscore_ops(syscore_ops* ops) {
  mutex_lock(&syscore_ops_lock);
  list_add_tail(&ops->node, &syscore_ops_list);
  mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops* ops) {
  mutex_lock(&syscore_ops_lock);
  list_del(&ops->node);
  mutex_unlock(&syscore_ops_lock);
}

void syscore_shutdown() {
  mutex_lock(&syscore_ops_lock);
  for (list_head* pos = syscore_ops_list.prev; pos != &syscore_ops_list; pos = pos->prev) {
    syscore_ops* ops = container_of(pos, syscore_ops, node);
    if (ops->shutdown) ops->shutdown();
  }
  mutex_unlock(&syscore_ops_lock);
}

// Devices are not kept in a list yet (drivers do not bind through the
// device model), so no device has a shutdown method to call.
void device_shutdown() {}

}  // namespace zelvo
