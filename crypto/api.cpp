// The algorithm registry's lookups, larvals and transform allocation.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

list_head crypto_alg_list = {&crypto_alg_list, &crypto_alg_list};
rw_semaphore crypto_alg_sem;
blocking_notifier_head crypto_chain;

// ---- References --------------------------------------------------------------

crypto_alg* crypto_mod_get(crypto_alg* alg) {
  if (!try_module_get(alg->module)) return nullptr;
  atomic_inc(&alg->refcnt);
  return alg;
}

void crypto_mod_put(crypto_alg* alg) {
  zelvo::module* owner = alg->module;
  crypto_alg_put(alg);
  module_put(owner);
}

void crypto_shoot_alg(crypto_alg* alg) {
  down_write(&crypto_alg_sem);
  alg->flags |= F_DYING;
  up_write(&crypto_alg_sem);
}

// ---- Best match --------------------------------------------------------------

crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask) {
  crypto_alg* match = nullptr;
  s32 best = -2;
  crypto_alg* q;
  list_for_each_entry(q, &crypto_alg_list, list) {
    if (crypto_is_moribund(q)) continue;
    if ((q->flags ^ type) & mask) continue;
    if (crypto_is_larval(q) && !crypto_is_test_larval(q) && to_larval(q)->mask != mask) continue;
    bool exact = !strcmp(q->driver, name);
    bool fuzzy = !strcmp(q->name, name);
    if (!exact && !(fuzzy && q->priority > best)) continue;
    if (!crypto_mod_get(q)) continue;
    best = q->priority;
    if (match) crypto_mod_put(match);
    match = q;
    if (exact) break;
  }
  return match;
}

crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask) {
  down_read(&crypto_alg_sem);
  crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
  up_read(&crypto_alg_sem);
  return alg;
}

// ---- Larvals -----------------------------------------------------------------

namespace {

void crypto_larval_destroy(crypto_alg* alg) {
  crypto_larval* larval = to_larval(alg);
  if (larval->adult) crypto_mod_put(larval->adult);
  kfree(larval);
}

// Inserts a new lookup larval unless the name turned up meanwhile; what the
// lookup should go on with.
crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask) {
  crypto_larval* larval = crypto_larval_alloc(name, type, mask);
  if (IS_ERR(larval)) return reinterpret_cast<crypto_alg*>(larval);
  atomic_set(&larval->alg.refcnt, 2);  // the registry's and the caller's

  down_write(&crypto_alg_sem);
  crypto_alg* alg = __crypto_alg_lookup(name, type, mask);
  if (!alg) {
    alg = &larval->alg;
    list_add(&alg->list, &crypto_alg_list);
  }
  up_write(&crypto_alg_sem);

  if (alg != &larval->alg) {
    kfree(larval);
    if (crypto_is_larval(alg)) alg = crypto_larval_wait(alg);
  }
  return alg;
}

}  // namespace

crypto_larval* crypto_larval_alloc(const char* name, u32 type, u32 mask) {
  auto* larval = static_cast<crypto_larval*>(kzalloc(sizeof(crypto_larval), GFP_KERNEL));
  if (!larval) return static_cast<crypto_larval*>(ERR_PTR(-ENOMEM));
  larval->mask = mask;
  larval->alg.flags = F_LARVAL | type;
  larval->alg.priority = -1;
  larval->alg.destroy = crypto_larval_destroy;
  INIT_LIST_HEAD(&larval->alg.list);
  INIT_LIST_HEAD(&larval->alg.users);
  strlcpy(larval->alg.name, name, CRYPTO_MAX_ALG_NAME);
  init_completion(&larval->completion);
  return larval;
}

void crypto_larval_kill(crypto_alg* alg) {
  crypto_larval* larval = to_larval(alg);
  down_write(&crypto_alg_sem);
  list_del_init(&alg->list);
  up_write(&crypto_alg_sem);
  complete_all(&larval->completion);
  crypto_alg_put(alg);
}

crypto_alg* crypto_larval_wait(crypto_alg* alg) {
  crypto_larval* larval = to_larval(alg);
  long left = wait_for_completion_interruptible_timeout(&larval->completion, 60 * HZ);
  crypto_alg* adult = larval->adult;
  crypto_alg* result;
  if (left < 0) result = static_cast<crypto_alg*>(ERR_PTR(-EINTR));
  else if (!left) result = static_cast<crypto_alg*>(ERR_PTR(-ETIMEDOUT));
  else if (!adult) result = static_cast<crypto_alg*>(ERR_PTR(-ENOENT));
  else if (crypto_is_test_larval(alg) && !(adult->flags & F_TESTED)) result = static_cast<crypto_alg*>(ERR_PTR(-EAGAIN));
  else if (!crypto_mod_get(adult)) result = static_cast<crypto_alg*>(ERR_PTR(-EAGAIN));
  else result = adult;
  crypto_mod_put(alg);
  return result;
}

// Every algorithm here is built in, so no module request is sent for a
// missing name: a larval and the manager's probe are the only way on.
crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask) {
  if (!name) return static_cast<crypto_alg*>(ERR_PTR(-ENOENT));
  mask &= ~(F_LARVAL | F_DEAD);
  type &= mask;
  crypto_alg* alg = crypto_alg_lookup(name, type, mask);
  if (alg) return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
  return crypto_larval_add(name, type, mask);
}

int crypto_probing_notify(u32 event, void* data) { return crypto_notify(event, data); }

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask) {
  // By default only tested algorithms are found.
  if (!((type | mask) & F_TESTED)) {
    type |= F_TESTED;
    mask |= F_TESTED;
  }
  crypto_alg* larval = crypto_larval_lookup(name, type, mask);
  if (IS_ERR(larval) || !crypto_is_larval(larval)) return larval;

  crypto_alg* alg;
  if (crypto_probing_notify(EV_ALG_REQUEST, larval) == NOTIFY_STOP) {
    crypto_mod_get(larval);  // crypto_larval_wait consumes one, the kill below another
    alg = crypto_larval_wait(larval);
  } else {
    alg = static_cast<crypto_alg*>(ERR_PTR(-ENOENT));
  }
  crypto_larval_kill(larval);
  crypto_mod_put(larval);
  return alg;
}

crypto_alg* crypto_find_alg(const char* name, const crypto_type* frontend, u32 type, u32 mask) {
  if (frontend) {
    type &= frontend->maskclear;
    mask &= frontend->maskclear;
    type |= frontend->type;
    mask |= frontend->maskset;
    if (frontend->lookup) return frontend->lookup(name, type, mask);
  }
  return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_has_alg(const char* name, u32 type, u32 mask) {
  crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return 0;
  crypto_mod_put(alg);
  return 1;
}

// ---- Transforms ----------------------------------------------------------------

namespace {

// Context slack for an alignment beyond what every block has.
unsigned int crypto_align_slack(const crypto_alg* alg) { return alg->alignmask & ~(CRYPTO_MINALIGN - 1); }

unsigned int crypto_ctxsize(crypto_alg* alg, u32 type, u32 mask) {
  unsigned int len = crypto_align_slack(alg);
  if (alg->type) return len + (alg->type->ctxsize ? alg->type->ctxsize(alg, type, mask) : 0);
  return len + alg->ctxsize;
}

int crypto_init_ops(crypto_tfm* tfm, u32 type, u32 mask) {
  const crypto_type* t = tfm->alg->type;
  if (t) return t->init ? t->init(tfm, type, mask) : -EINVAL;
  switch (tfm->alg->flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER: return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS: return crypto_init_compress_ops(tfm);
    default: return -EINVAL;
  }
}

void crypto_exit_ops(crypto_tfm* tfm) {
  if (tfm->alg->type) {
    if (tfm->exit) tfm->exit(tfm);
    return;
  }
  switch (tfm->alg->flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER: crypto_exit_cipher_ops(tfm); break;
    case CRYPTO_ALG_TYPE_COMPRESS: crypto_exit_compress_ops(tfm); break;
    default: break;
  }
}

}  // namespace

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask) {
  unsigned int size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
  auto* tfm = static_cast<crypto_tfm*>(kzalloc(size, GFP_KERNEL));
  if (!tfm) return static_cast<crypto_tfm*>(ERR_PTR(-ENOMEM));
  tfm->alg = alg;
  int err = crypto_init_ops(tfm, type, mask);
  if (!err && !tfm->exit && alg->init) {
    err = alg->init(tfm);
    if (err) crypto_exit_ops(tfm);
  }
  if (!err) return tfm;
  if (err == -EAGAIN) crypto_shoot_alg(alg);
  kfree(tfm);
  return static_cast<crypto_tfm*>(ERR_PTR(err));
}

crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask) {
  return crypto_alloc_with_lookup(crypto_alg_mod_lookup, name, type, mask);
}

void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend) {
  unsigned int tfmsize = frontend->tfmsize;
  unsigned int total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg) + crypto_align_slack(alg);
  auto* mem = static_cast<u8*>(kzalloc(total, GFP_KERNEL));
  if (!mem) return ERR_PTR(-ENOMEM);
  auto* tfm = reinterpret_cast<crypto_tfm*>(mem + tfmsize);
  tfm->alg = alg;
  int err = frontend->init_tfm(tfm);
  if (!err && !tfm->exit && alg->init) err = alg->init(tfm);
  if (!err) return mem;
  if (tfm->exit) tfm->exit(tfm);
  if (err == -EAGAIN) crypto_shoot_alg(alg);
  kfree(mem);
  return ERR_PTR(err);
}

void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask) {
  for (;;) {
    int err;
    crypto_alg* alg = crypto_find_alg(name, frontend, type, mask);
    if (IS_ERR(alg)) {
      err = static_cast<int>(PTR_ERR(alg));
    } else {
      void* mem = crypto_create_tfm(alg, frontend);
      if (!IS_ERR(mem)) return mem;
      crypto_mod_put(alg);
      err = static_cast<int>(PTR_ERR(mem));
    }
    if (err != -EAGAIN) return ERR_PTR(err);
    if (signal_pending(get_current())) return ERR_PTR(-EINTR);
  }
}

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm) {
  if (!mem) return;
  crypto_alg* alg = tfm->alg;
  if (!tfm->exit && alg->exit) alg->exit(tfm);
  crypto_exit_ops(tfm);
  crypto_mod_put(alg);
  kzfree(mem);
}

}  // namespace zelvo
