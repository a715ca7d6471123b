// What the IV-generating kinds share: the allocation and spawn loops over
// a lookup that may build a generator, and the start of a generator
// instance (its attributes, its spawn and its names).
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

crypto_tfm* crypto_alloc_with_lookup(crypto_lookup_fn lookup, const char* name, u32 type, u32 mask) {
  for (;;) {
    int err;
    crypto_alg* alg = lookup(name, type, mask);
    if (IS_ERR(alg)) {
      err = static_cast<int>(PTR_ERR(alg));
    } else {
      crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
      if (!IS_ERR(tfm)) return tfm;
      crypto_mod_put(alg);
      err = static_cast<int>(PTR_ERR(tfm));
    }
    if (err != -EAGAIN) return static_cast<crypto_tfm*>(ERR_PTR(err));
    if (signal_pending(get_current())) return static_cast<crypto_tfm*>(ERR_PTR(-EINTR));
  }
}

int crypto_grab_with_lookup(crypto_lookup_fn lookup, crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
  crypto_alg* alg = lookup(name, type, mask);
  if (IS_ERR(alg)) return static_cast<int>(PTR_ERR(alg));
  int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
  crypto_mod_put(alg);
  return err;
}

crypto_instance* crypto_alloc_spawn_instance(unsigned int ctxsize) {
  auto* inst = static_cast<crypto_instance*>(kzalloc(sizeof(crypto_instance) + ctxsize, GFP_KERNEL));
  if (!inst) return static_cast<crypto_instance*>(ERR_PTR(-ENOMEM));
  INIT_LIST_HEAD(&inst->alg.list);
  INIT_LIST_HEAD(&inst->alg.users);
  crypto_instance_spawn(inst)->inst = inst;
  return inst;
}

int crypto_name_instance(crypto_instance* inst, const char* tmpl, const crypto_alg* alg) {
  if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl, alg->name) >= int(CRYPTO_MAX_ALG_NAME) ||
      snprintf(inst->alg.driver, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl, alg->driver) >= int(CRYPTO_MAX_ALG_NAME))
    return -ENAMETOOLONG;
  return 0;
}

crypto_instance* crypto_geniv_instance_alloc(rtattr** tb, u32 kind, u32 kind_mask, u32 type, u32 mask,
                                             crypto_alg** found) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  if ((algt->type ^ (kind | F_GENIV)) & algt->mask) return static_cast<crypto_instance*>(ERR_PTR(-EINVAL));
  const char* name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(name)) return static_cast<crypto_instance*>(ERR_PTR(PTR_ERR(name)));
  crypto_instance* inst = crypto_alloc_spawn_instance(sizeof(crypto_spawn));
  if (IS_ERR(inst)) return inst;

  // The wrapped algorithm: of the kind, and not itself a generator.
  type &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  type |= kind == CRYPTO_ALG_TYPE_AEAD ? CRYPTO_ALG_TYPE_AEAD : CRYPTO_ALG_TYPE_BLKCIPHER;
  mask &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  mask |= F_GENIV | kind_mask;
  mask |= crypto_requires_sync(algt->type, algt->mask);
  crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
  int err;
  if (IS_ERR(alg)) {
    err = static_cast<int>(PTR_ERR(alg));
  } else {
    err = crypto_init_spawn(crypto_instance_spawn(inst), alg, inst, mask);
    crypto_mod_put(alg);
  }
  if (err) {
    kfree(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  *found = alg;
  return inst;
}

int crypto_geniv_names(crypto_instance* inst, const crypto_template* tmpl, rtattr** tb, const crypto_alg* alg,
                       const char* geniv, int mismatch) {
  if (!(crypto_get_attr_type(tb)->mask & F_GENIV)) return crypto_name_instance(inst, tmpl->name, alg);
  // The default generator of an algorithm stands under its own names.
  memcpy(inst->alg.name, alg->name, CRYPTO_MAX_ALG_NAME);
  memcpy(inst->alg.driver, alg->driver, CRYPTO_MAX_ALG_NAME);
  return (!geniv || strcmp(tmpl->name, geniv)) ? mismatch : 0;
}

void crypto_free_spawn_instance(crypto_instance* inst) {
  crypto_drop_spawn(crypto_instance_spawn(inst));
  kfree(inst);
}

}  // namespace zelvo
