// System-core operations: callbacks of core code that is not a device,
// told when the system restarts, halts or powers off.
#include <zelvo/init.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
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
    if (!ops->shutdown) continue;
    if (initcall_debug) printk(KERN_INFO "PM: Calling %pF\n", reinterpret_cast<void*>(ops->shutdown));
    ops->shutdown();
  }
  mutex_unlock(&syscore_ops_lock);
}

}  // namespace zelvo
