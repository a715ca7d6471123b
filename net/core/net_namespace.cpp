// Network namespaces: the initial namespace, the operations run for each
// namespace with their private blocks, the namespace lookups, and the
// registration of network sysctls.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/net_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

namespace zelvo {

net init_net;

namespace {

semaphore net_mutex = {{}, 1};
list_head pernet_list = {&pernet_list, &pernet_list};
bool ns_ready;
ida net_generic_ids;
u32 max_gen_ptrs = 13;

net_generic* net_alloc_generic() {
  auto* ng = static_cast<net_generic*>(kzalloc(sizeof(net_generic) + max_gen_ptrs * sizeof(void*), GFP_KERNEL));
  if (ng) ng->len = max_gen_ptrs;
  return ng;
}

// Stores a private block in slot id - 1, growing the array when it is
// too short; the old array goes after a grace period.
int net_assign_generic(net* n, int id, void* data) {
  BUG_ON(id <= 0);
  net_generic* old = n->gen;
  if (old->len < static_cast<u32>(id)) {
    net_generic* ng = net_alloc_generic();
    if (!ng) return -ENOMEM;
    memcpy(ng->ptr, old->ptr, old->len * sizeof(void*));
    __atomic_store_n(&n->gen, ng, __ATOMIC_RELEASE);
    call_rcu(&old->rcu, [](rcu_head* head) { kfree(container_of(head, net_generic, rcu)); });
  }
  n->gen->ptr[id - 1] = data;
  return 0;
}

int get_id(pernet_operations* ops) {
  for (;;) {
    if (!ida_pre_get(&net_generic_ids, GFP_KERNEL)) return -ENOMEM;
    int error = ida_get_new_above(&net_generic_ids, 1, ops->id);
    if (error == -EAGAIN) continue;
    if (error) return error;
    if (static_cast<u32>(*ops->id) > max_gen_ptrs) max_gen_ptrs = static_cast<u32>(*ops->id);
    return 0;
  }
}

void free_private(pernet_operations* ops, net* n) {
  if (!ops->id || !ops->size) return;
  void* data = n->gen->ptr[*ops->id - 1];
  n->gen->ptr[*ops->id - 1] = nullptr;
  kfree(data);
}

int ops_init(pernet_operations* ops, net* n) {
  if (ops->id && ops->size) {
    void* data = kzalloc(ops->size, GFP_KERNEL);
    if (!data) return -ENOMEM;
    int err = net_assign_generic(n, *ops->id, data);
    if (err) {
      kfree(data);
      return err;
    }
  }
  int err = ops->init ? ops->init(n) : 0;
  if (err) free_private(ops, n);
  return err;
}

}  // namespace

int net_ns_init() {
  if (ns_ready) return 0;
  ns_ready = true;
  ida_init(&net_generic_ids);
  init_net.gen = net_alloc_generic();
  if (!init_net.gen) panic("Could not allocate generic netns");
  INIT_LIST_HEAD(&init_net.dev_base_head);
  init_net.dev_base_seq = 1;
  init_net.core.sysctl_somaxconn = 128;
  return 0;
}
pure_initcall(net_ns_init);

int register_pernet_subsys(pernet_operations* ops) {
  net_ns_init();
  down(&net_mutex);
  int error = ops->id ? get_id(ops) : 0;
  if (!error) {
    error = ops_init(ops, &init_net);
    if (error && ops->id) {
      rcu_barrier();
      ida_remove(&net_generic_ids, *ops->id);
    }
  }
  if (!error) list_add_tail(&ops->list, &pernet_list);
  up(&net_mutex);
  return error;
}

void unregister_pernet_subsys(pernet_operations* ops) {
  down(&net_mutex);
  list_del(&ops->list);
  if (ops->exit) ops->exit(&init_net);
  if (ops->exit_batch) {
    list_head one = {&one, &one};
    list_add(&init_net.list, &one);
    ops->exit_batch(&one);
    list_del(&init_net.list);
  }
  free_private(ops, &init_net);
  if (ops->id) {
    rcu_barrier();
    ida_remove(&net_generic_ids, *ops->id);
  }
  up(&net_mutex);
}

net* get_net_ns_by_pid(int pid) {
  net* n = static_cast<net*>(ERR_PTR(-ESRCH));
  rcu_read_lock();
  task_struct* tsk = find_task_by_vpid(pid);
  if (tsk && tsk->nsproxy && tsk->nsproxy->net_ns) n = tsk->nsproxy->net_ns;
  rcu_read_unlock();
  return n;
}

net* get_net_ns_by_fd(int) { return static_cast<net*>(ERR_PTR(-EINVAL)); }

}  // namespace zelvo
