// Module references, the usage links between modules, delete_module and
// the freeing of a module.
#include "internal.h"

#include <asm/module.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/extable.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/cpumask.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

namespace zelvo {

char last_unloaded_module[MODULE_NAME_LEN + 1];

namespace {

// O_NONBLOCK of this architecture: fail instead of waiting for references.
constexpr u32 DELETE_NONBLOCK = 0x80;

module_ref_counts* this_cpu_refs(module* mod) { return &mod->refs[raw_smp_processor_id()]; }

bool already_uses(module* a, module* b) {
  module_usage_link* use;
  list_for_each_entry(use, &b->users, source_list) {
    if (use->source == a) return true;
  }
  return false;
}

// Sleeps until nobody holds a reference to the going module.
void wait_for_zero_refcount(module* mod) {
  mutex_unlock(&module_mutex);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (module_refcount(mod) == 0) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  mutex_lock(&module_mutex);
}

// Makes a live module going; -EAGAIN when flags ask not to wait and a
// reference is held.
int try_stop_module(module* mod, u32 flags) {
  if (flags & DELETE_NONBLOCK) {
    // References are taken by try_module_get, which never passes a check
    // point between reading the state and counting: a grace period after
    // the state change lets every get that saw "live" finish, and the count
    // read then decides. A get in that window may be refused.
    if (module_refcount(mod)) return -EAGAIN;
    mod->state = MODULE_STATE_GOING;
    synchronize_sched();
    if (module_refcount(mod)) {
      mod->state = MODULE_STATE_LIVE;
      return -EAGAIN;
    }
    return 0;
  }
  mod->state = MODULE_STATE_GOING;
  synchronize_sched();
  return 0;
}

}  // namespace

int module_unload_init(module* mod) {
  mod->refs = static_cast<module_ref_counts*>(kcalloc(NR_CPUS, sizeof(module_ref_counts), GFP_KERNEL));
  if (!mod->refs) return -ENOMEM;
  INIT_LIST_HEAD(&mod->users);
  INIT_LIST_HEAD(&mod->uses);
  this_cpu_refs(mod)->incs = 1;
  mod->waiter = get_current();
  return 0;
}

void module_unload_free(module* mod) {
  mutex_lock(&module_mutex);
  while (!list_empty(&mod->uses)) {
    auto* use = container_of(mod->uses.next, module_usage_link, target_list);
    module* used = use->target;
    list_del(&use->source_list);
    list_del(&use->target_list);
    kfree(use);
    module_put(used);
  }
  mutex_unlock(&module_mutex);
  kfree(mod->refs);
  mod->refs = nullptr;
}

void __module_get(module* mod) {
  if (!mod) return;
  this_cpu_refs(mod)->incs++;
}

bool try_module_get(module* mod) {
  if (!mod) return true;
  if (mod->state == MODULE_STATE_GOING) return false;
  this_cpu_refs(mod)->incs++;
  return true;
}

void module_put(module* mod) {
  if (!mod) return;
  smp_mb();
  this_cpu_refs(mod)->decs++;
  if (mod->state == MODULE_STATE_GOING && mod->waiter) wake_up_process(mod->waiter);
}

unsigned long module_refcount(module* mod) {
  u32 incs = 0, decs = 0;
  int cpu;
  for_each_possible_cpu(cpu) decs += mod->refs[cpu].decs;
  smp_mb();
  for_each_possible_cpu(cpu) incs += mod->refs[cpu].incs;
  return incs - decs;
}

int ref_module(module* a, module* b) {
  if (!b || already_uses(a, b)) return 0;
  if (b->state == MODULE_STATE_COMING) return -EBUSY;
  if (!try_module_get(b)) return -ENOENT;
  auto* use = static_cast<module_usage_link*>(kmalloc(sizeof(module_usage_link), GFP_ATOMIC));
  if (!use) {
    printk(KERN_WARNING "%s: out of memory loading\n", a->name);
    module_put(b);
    return -ENOMEM;
  }
  use->source = a;
  use->target = b;
  list_add(&use->source_list, &b->users);
  list_add(&use->target_list, &a->uses);
  return 0;
}

unsigned long __symbol_get(const char* name) {
  mutex_guard guard(&module_mutex);
  module* owner;
  unsigned long value;
  if (!find_symbol(name, &owner, &value)) return 0;
  if (owner && (owner->state == MODULE_STATE_COMING || !try_module_get(owner))) return 0;
  return value;
}

void __symbol_put(const char* name) {
  mutex_guard guard(&module_mutex);
  module* owner;
  unsigned long value;
  if (find_symbol(name, &owner, &value)) module_put(owner);
}

void symbol_put_addr(unsigned long addr) {
  if (core_kernel_text(addr)) return;
  module_put(__module_text_address(addr));
}

void __module_put_and_exit(module* mod, long code) {
  module_put(mod);
  do_exit(code);
}

void free_module(module* mod) {
  mod_sysfs_teardown(mod);
  mod->state = MODULE_STATE_UNFORMED;
  module_arch_cleanup(mod);
  module_unload_free(mod);
  destroy_params(mod->params, mod->num_params);
  mutex_lock(&module_mutex);
  // Lockless walkers are RCU-sched readers: once the record is off the list,
  // a grace period lets every walk that might still see it finish.
  list_del_rcu(&mod->list);
  mutex_unlock(&module_mutex);
  synchronize_sched();
  free_modinfo(mod);
  kfree(mod->args);
  if (mod->percpu_base) free_percpu(mod->percpu_base);
  if (mod->init_base) module_free(mod->init_base, mod->init_size);
  module_free(mod->core_base, mod->core_size);
  kfree(mod);
}

s32 sys_delete_module(u32 name_user, u32 flags) {
  if (int err = may_init_module()) return err;
  char name[MODULE_NAME_LEN];
  if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0) return -EFAULT;
  name[MODULE_NAME_LEN - 1] = 0;
  if (mutex_lock_interruptible(&module_mutex)) return -EINTR;
  module* mod = find_module(name);
  int ret = 0;
  if (!mod) ret = -ENOENT;
  else if (!list_empty(&mod->users)) ret = -EAGAIN;
  else if (mod->state != MODULE_STATE_LIVE) ret = -EBUSY;
  else if (mod->init && !mod->exit) ret = -EBUSY;
  if (!ret) {
    mod->waiter = get_current();
    ret = try_stop_module(mod, flags);
  }
  if (ret) {
    mutex_unlock(&module_mutex);
    return ret;
  }
  if (module_refcount(mod)) wait_for_zero_refcount(mod);
  mutex_unlock(&module_mutex);
  if (mod->exit) module_call(mod->exit);
  module_notify_going(mod);
  strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
  free_module(mod);
  return 0;
}

}  // namespace zelvo
