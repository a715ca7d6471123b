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
#include <zelvo/proc_fs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

net init_net;
list_head net_namespace_list = {&net_namespace_list, &net_namespace_list};

namespace {

semaphore net_mutex = {{}, 1};
// The registered records in the order a new namespace runs them:
// subsystems, then from first_device on the devices.
list_head pernet_list = {&pernet_list, &pernet_list};
list_head* first_device = &pernet_list;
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

// exit, then exit_batch with a batch of this one namespace.
void ops_exit(pernet_operations* ops, net* n) {
  if (ops->exit) ops->exit(n);
  if (ops->exit_batch) {
    list_head batch = {&batch, &batch};
    list_add(&n->exit_list, &batch);
    ops->exit_batch(&batch);
    list_del(&n->exit_list);
  }
}

pernet_operations* ops_of(list_head* link) { return list_entry(link, pernet_operations, list); }

// Runs every registered record on a new namespace. When one fails, those
// before it are undone in reverse: all exits first, then the blocks freed.
int setup_net(net* n) {
  atomic_set(&n->count, 1);
  atomic_set(&n->passive, 1);
  n->dev_base_seq = 1;
  n->user_ns = &init_user_ns;
  list_head* link;
  int error = 0;
  for (link = pernet_list.next; link != &pernet_list; link = link->next) {
    error = ops_init(ops_of(link), n);
    if (error) break;
  }
  if (!error) return 0;
  for (list_head* done = link->prev; done != &pernet_list; done = done->prev) ops_exit(ops_of(done), n);
  for (list_head* done = link->prev; done != &pernet_list; done = done->prev) free_private(ops_of(done), n);
  rcu_barrier();
  return error;
}

int net_ns_net_init(net* n) { return proc_alloc_inum(&n->proc_inum); }
void net_ns_net_exit(net* n) { proc_free_inum(n->proc_inum); }

pernet_operations net_ns_ops = {
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
};

// Takes an id when the record wants one, runs the record on the namespace
// and files it before the marker (null: at the end). On failure nothing
// is left: the block is freed and the id released.
int register_pernet(pernet_operations* ops, list_head* before) {
  int error = ops->id ? get_id(ops) : 0;
  if (error) return error;
  error = ops_init(ops, &init_net);
  if (error) {
    if (ops->id) {
      rcu_barrier();
      ida_remove(&net_generic_ids, *ops->id);
    }
    return error;
  }
  list_add_tail(&ops->list, before);
  return 0;
}

void unregister_pernet(pernet_operations* ops) {
  list_del(&ops->list);
  ops_exit(ops, &init_net);
  free_private(ops, &init_net);
  if (ops->id) {
    rcu_barrier();
    ida_remove(&net_generic_ids, *ops->id);
  }
}

}  // namespace

int net_ns_init() {
  if (ns_ready) return 0;
  ns_ready = true;
  ida_init(&net_generic_ids);
  init_net.gen = net_alloc_generic();
  if (!init_net.gen) panic("Could not allocate generic netns");
  INIT_LIST_HEAD(&init_net.dev_base_head);
  init_net.core.sysctl_somaxconn = 128;
  down(&net_mutex);
  if (setup_net(&init_net)) panic("Could not setup the initial network namespace");
  rtnl_lock();
  list_add_tail(&init_net.list, &net_namespace_list);
  rtnl_unlock();
  up(&net_mutex);
  register_pernet_subsys(&net_ns_ops);
  return 0;
}
pure_initcall(net_ns_init);

int register_pernet_subsys(pernet_operations* ops) {
  net_ns_init();
  down(&net_mutex);
  int error = register_pernet(ops, first_device);
  up(&net_mutex);
  return error;
}

void unregister_pernet_subsys(pernet_operations* ops) {
  down(&net_mutex);
  unregister_pernet(ops);
  up(&net_mutex);
}

int register_pernet_device(pernet_operations* ops) {
  net_ns_init();
  down(&net_mutex);
  int error = register_pernet(ops, &pernet_list);
  if (!error && first_device == &pernet_list) first_device = &ops->list;
  up(&net_mutex);
  return error;
}

void unregister_pernet_device(pernet_operations* ops) {
  down(&net_mutex);
  if (first_device == &ops->list) first_device = ops->list.next;
  unregister_pernet(ops);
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
