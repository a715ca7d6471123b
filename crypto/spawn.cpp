// Spawns, an instance's hold on the algorithms it is built on, and the
// attributes that carry a template's parameters.
#include "internal.h"

#include <zelvo/errno.h>

namespace zelvo {

int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask) {
  int err = -EAGAIN;
  spawn->inst = inst;
  spawn->mask = mask;
  down_write(&crypto_alg_sem);
  if (!crypto_is_moribund(alg)) {
    list_add(&spawn->list, &alg->users);
    spawn->alg = alg;
    err = 0;
  }
  up_write(&crypto_alg_sem);
  return err;
}

int crypto_init_spawn2(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, const crypto_type* frontend) {
  if ((alg->flags ^ frontend->type) & frontend->maskset) return -EINVAL;
  spawn->frontend = frontend;
  return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}

void crypto_drop_spawn(crypto_spawn* spawn) {
  if (!spawn->alg) return;
  down_write(&crypto_alg_sem);
  list_del(&spawn->list);
  up_write(&crypto_alg_sem);
}

namespace {

// The spawned algorithm with a reference, or -EAGAIN when it is going away.
crypto_alg* crypto_spawn_alg(crypto_spawn* spawn) {
  down_read(&crypto_alg_sem);
  crypto_alg* alg = spawn->alg;
  if (alg && !crypto_mod_get(alg)) {
    alg->flags |= F_DYING;
    alg = nullptr;
  }
  up_read(&crypto_alg_sem);
  return alg ? alg : static_cast<crypto_alg*>(ERR_PTR(-EAGAIN));
}

}  // namespace

crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask) {
  crypto_alg* alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg)) return reinterpret_cast<crypto_tfm*>(alg);
  crypto_tfm* tfm = static_cast<crypto_tfm*>(ERR_PTR(-EINVAL));
  if (!((alg->flags ^ type) & mask)) tfm = __crypto_alloc_tfm(alg, type, mask);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

void* crypto_spawn_tfm2(crypto_spawn* spawn) {
  crypto_alg* alg = crypto_spawn_alg(spawn);
  if (IS_ERR(alg)) return alg;
  void* tfm = crypto_create_tfm(alg, spawn->frontend);
  if (IS_ERR(tfm)) crypto_mod_put(alg);
  return tfm;
}

crypto_attr_type* crypto_get_attr_type(rtattr** tb) {
  rtattr* rta = tb[0];
  if (!rta) return static_cast<crypto_attr_type*>(ERR_PTR(-ENOENT));
  if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(crypto_attr_type)) || rta->rta_type != TMPL_ATTR_TYPE)
    return static_cast<crypto_attr_type*>(ERR_PTR(-EINVAL));
  return static_cast<crypto_attr_type*>(RTA_DATA(rta));
}

int crypto_check_attr_type(rtattr** tb, u32 type) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return static_cast<int>(PTR_ERR(algt));
  return ((algt->type ^ type) & algt->mask) ? -EINVAL : 0;
}

const char* crypto_attr_alg_name(rtattr* rta) {
  if (!rta) return static_cast<const char*>(ERR_PTR(-ENOENT));
  if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(crypto_attr_alg_data)) || rta->rta_type != TMPL_ATTR_ALG)
    return static_cast<const char*>(ERR_PTR(-EINVAL));
  auto* alga = static_cast<crypto_attr_alg_data*>(RTA_DATA(rta));
  alga->name[CRYPTO_MAX_ALG_NAME - 1] = '\0';
  return alga->name;
}

crypto_alg* crypto_attr_alg2(rtattr* rta, const crypto_type* frontend, u32 type, u32 mask) {
  const char* name = crypto_attr_alg_name(rta);
  if (IS_ERR(name)) return reinterpret_cast<crypto_alg*>(const_cast<char*>(name));
  return crypto_find_alg(name, frontend, type, mask);
}

int crypto_attr_u32(rtattr* rta, u32* num) {
  if (!rta) return -ENOENT;
  if (RTA_PAYLOAD(rta) < static_cast<int>(sizeof(crypto_attr_u32_data)) || rta->rta_type != TMPL_ATTR_U32) return -EINVAL;
  *num = static_cast<crypto_attr_u32_data*>(RTA_DATA(rta))->num;
  return 0;
}

}  // namespace zelvo
