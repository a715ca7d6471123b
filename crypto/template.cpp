// Templates and the instances they build.
#include "internal.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/slab.h>

namespace zelvo {

list_head crypto_template_list = {&crypto_template_list, &crypto_template_list};

int crypto_register_template(crypto_template* tmpl) {
  int err = -EEXIST;
  down_write(&crypto_alg_sem);
  crypto_template* q;
  list_for_each_entry(q, &crypto_template_list, list) {
    if (q == tmpl) goto out;
  }
  list_add(&tmpl->list, &crypto_template_list);
  crypto_notify(EV_TMPL_REGISTER, tmpl);
  err = 0;
out:
  up_write(&crypto_alg_sem);
  return err;
}

void crypto_unregister_template(crypto_template* tmpl) {
  list_head users = {&users, &users};

  down_write(&crypto_alg_sem);
  BUG_ON(!tmpl->list.next || list_empty(&tmpl->list));
  list_del_init(&tmpl->list);
  crypto_instance* inst;
  hlist_for_each_entry(inst, &tmpl->instances, list) {
    int err = crypto_remove_alg(&inst->alg, &users);
    BUG_ON(err);
  }
  crypto_notify(EV_TMPL_UNREGISTER, tmpl);
  up_write(&crypto_alg_sem);

  hlist_node* node = tmpl->instances.first;
  INIT_HLIST_HEAD(&tmpl->instances);
  while (node) {
    inst = hlist_entry(node, crypto_instance, list);
    node = node->next;
    BUG_ON(atomic_read(&inst->alg.refcnt) != 1);
    tmpl->free(inst);
  }
  crypto_remove_final(&users);
}

// Built-in templates only: a missing one is not requested as a module.
crypto_template* crypto_lookup_template(const char* name) {
  crypto_template* found = nullptr;
  down_read(&crypto_alg_sem);
  crypto_template* q;
  list_for_each_entry(q, &crypto_template_list, list) {
    if (strcmp(q->name, name)) continue;
    if (!crypto_tmpl_get(q)) continue;
    found = q;
    break;
  }
  up_read(&crypto_alg_sem);
  return found;
}

void* crypto_alloc_instance2(const char* name, crypto_alg* alg, unsigned int head) {
  auto* p = static_cast<u8*>(kzalloc(head + sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
  if (!p) return ERR_PTR(-ENOMEM);
  auto* inst = reinterpret_cast<crypto_instance*>(p + head);
  INIT_LIST_HEAD(&inst->alg.list);
  INIT_LIST_HEAD(&inst->alg.users);
  if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= static_cast<int>(CRYPTO_MAX_ALG_NAME) ||
      snprintf(inst->alg.driver, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver) >=
          static_cast<int>(CRYPTO_MAX_ALG_NAME)) {
    kfree(p);
    return ERR_PTR(-ENAMETOOLONG);
  }
  return p;
}

crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg) {
  void* p = crypto_alloc_instance2(name, alg, 0);
  if (IS_ERR(p)) return static_cast<crypto_instance*>(p);
  auto* inst = static_cast<crypto_instance*>(p);
  int err = crypto_init_spawn(crypto_instance_spawn(inst), alg, inst, CRYPTO_ALG_TYPE_MASK | F_ASYNC);
  if (err) {
    kfree(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  return inst;
}

int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst) {
  int err = crypto_check_alg(&inst->alg);
  if (err) return err;
  inst->alg.module = tmpl->module;
  inst->alg.flags |= F_INSTANCE;

  down_write(&crypto_alg_sem);
  crypto_larval* larval = __crypto_register_alg(&inst->alg);
  if (!IS_ERR(larval)) {
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
  }
  up_write(&crypto_alg_sem);

  if (IS_ERR(larval)) return static_cast<int>(PTR_ERR(larval));
  crypto_wait_for_test(larval);
  return 0;
}

int crypto_unregister_instance(crypto_alg* alg) {
  if (!(alg->flags & F_INSTANCE)) return -EINVAL;
  auto* inst = reinterpret_cast<crypto_instance*>(alg);
  crypto_template* tmpl = inst->tmpl;
  list_head users = {&users, &users};

  BUG_ON(atomic_read(&alg->refcnt) != 1);
  down_write(&crypto_alg_sem);
  hlist_del_init(&inst->list);
  int err = crypto_remove_alg(alg, &users);
  up_write(&crypto_alg_sem);
  if (err) return err;

  tmpl->free(inst);
  crypto_remove_final(&users);
  return 0;
}

int alg_test(const char* driver, const char* alg, u32 type, u32 mask) { return 0; }

}  // namespace zelvo
