// AEAD transforms: the two kind tables (AEADs that make their IVs or need
// none, and those that rely on a separate generator), key and tag-length
// setting, the lookup that builds a generator on demand, and the skeleton
// of generator instances.
#include "internal.h"

#include <zelvo/crypto_aead.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr unsigned int MAX_SIZE = PAGE_SIZE / 8;

int setkey(crypto_aead* tfm, const u8* key, unsigned int keylen) {
  return crypto_setkey_aligned(key, keylen, crypto_aead_alignmask(tfm), GFP_ATOMIC,
                               [&](const u8* k) { return tfm->base.alg->aead.setkey(tfm, k, keylen); });
}

unsigned int crypto_aead_ctxsize(crypto_alg* alg, u32, u32) { return alg->ctxsize; }

int no_givcrypt(aead_givcrypt_request*) { return -ENOSYS; }
int aead_null_givencrypt(aead_givcrypt_request* req) { return crypto_aead_encrypt(&req->areq); }
int aead_null_givdecrypt(aead_givcrypt_request* req) { return crypto_aead_decrypt(&req->areq); }

bool sizes_too_big(const aead_alg* alg) { return (alg->maxauthsize > alg->ivsize ? alg->maxauthsize : alg->ivsize) > MAX_SIZE; }

int crypto_init_aead_ops(crypto_tfm* tfm, u32, u32) {
  aead_alg* alg = &tfm->alg->aead;
  aead_tfm* crt = &tfm->crt.aead;
  if (sizes_too_big(alg)) return -EINVAL;
  crt->setkey = (tfm->alg->flags & F_GENIV) ? alg->setkey : setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  crt->givencrypt = alg->givencrypt ? alg->givencrypt : no_givcrypt;
  crt->givdecrypt = alg->givdecrypt ? alg->givdecrypt : no_givcrypt;
  crt->base = __crypto_aead_cast(tfm);
  crt->ivsize = alg->ivsize;
  crt->authsize = alg->maxauthsize;
  return 0;
}

int crypto_init_nivaead_ops(crypto_tfm* tfm, u32, u32) {
  aead_alg* alg = &tfm->alg->aead;
  aead_tfm* crt = &tfm->crt.aead;
  if (sizes_too_big(alg)) return -EINVAL;
  crt->setkey = setkey;
  crt->encrypt = alg->encrypt;
  crt->decrypt = alg->decrypt;
  if (!alg->ivsize) {
    crt->givencrypt = aead_null_givencrypt;
    crt->givdecrypt = aead_null_givdecrypt;
  }
  crt->base = __crypto_aead_cast(tfm);
  crt->ivsize = alg->ivsize;
  crt->authsize = alg->maxauthsize;
  return 0;
}

void show_common(seq_file* m, crypto_alg* alg, const char* type, const char* geniv) {
  seq_printf(m, "type         : %s\n", type);
  seq_printf(m, "async        : %s\n", (alg->flags & F_ASYNC) ? "yes" : "no");
  seq_printf(m, "blocksize    : %u\n", alg->blocksize);
  seq_printf(m, "ivsize       : %u\n", alg->aead.ivsize);
  seq_printf(m, "maxauthsize  : %u\n", alg->aead.maxauthsize);
  seq_printf(m, "geniv        : %s\n", geniv);
}
void crypto_aead_show(seq_file* m, crypto_alg* alg) {
  show_common(m, alg, "aead", alg->aead.geniv ? alg->aead.geniv : "<built-in>");
}
void crypto_nivaead_show(seq_file* m, crypto_alg* alg) {
  show_common(m, alg, "nivaead", alg->aead.geniv ? alg->aead.geniv : "<none>");
}

}  // namespace

const crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_aead_ops,
    .init_tfm = nullptr,
    .show = crypto_aead_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_AEAD,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

const crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_nivaead_ops,
    .init_tfm = nullptr,
    .show = crypto_nivaead_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_AEAD,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

int crypto_aead_setauthsize(crypto_aead* tfm, unsigned int authsize) {
  if (authsize > tfm->base.alg->aead.maxauthsize) return -EINVAL;
  crypto_aead* base = crypto_aead_crt(tfm)->base;
  if (tfm->base.alg->aead.setauthsize) {
    int err = tfm->base.alg->aead.setauthsize(base, authsize);
    if (err) return err;
  }
  crypto_aead_crt(base)->authsize = authsize;
  crypto_aead_crt(tfm)->authsize = authsize;
  return 0;
}

crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask) {
  crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return alg;
  if (alg->type == &crypto_aead_type || !alg->aead.ivsize) return alg;
  crypto_mod_put(alg);

  alg = crypto_alg_mod_lookup(name, type | F_TESTED, mask & ~F_TESTED);
  if (IS_ERR(alg)) return alg;
  if (alg->type == &crypto_aead_type) {
    if ((alg->flags ^ type ^ ~mask) & F_TESTED) {
      crypto_mod_put(alg);
      return static_cast<crypto_alg*>(ERR_PTR(-ENOENT));
    }
    return alg;
  }
  if (!alg->aead.ivsize) return alg;
  // Every AEAD that relies on a generator names one.
  int err = crypto_build_geniv(alg, alg->aead.geniv, type, mask, CRYPTO_ALG_TYPE_AEAD | F_GENIV,
                               CRYPTO_ALG_TYPE_MASK | F_GENIV);
  crypto_mod_put(alg);
  return static_cast<crypto_alg*>(ERR_PTR(err));
}

namespace {

void aead_adjust(u32* type, u32* mask) {
  *type &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  *type |= CRYPTO_ALG_TYPE_AEAD;
  *mask &= ~(CRYPTO_ALG_TYPE_MASK | F_GENIV);
  *mask |= CRYPTO_ALG_TYPE_MASK;
}

}  // namespace

int crypto_grab_aead(crypto_spawn* spawn, const char* name, u32 type, u32 mask) {
  aead_adjust(&type, &mask);
  return crypto_grab_with_lookup(crypto_lookup_aead, spawn, name, type, mask);
}

crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask) {
  aead_adjust(&type, &mask);
  crypto_tfm* tfm = crypto_alloc_with_lookup(crypto_lookup_aead, name, type, mask);
  return IS_ERR(tfm) ? static_cast<crypto_aead*>(static_cast<void*>(tfm)) : __crypto_aead_cast(tfm);
}

// ---- Generator instances ------------------------------------------------------------

crypto_instance* aead_geniv_alloc(crypto_template* tmpl, rtattr** tb, u32 type, u32 mask) {
  crypto_alg* alg;
  crypto_instance* inst =
      crypto_geniv_instance_alloc(tb, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK, type, mask, &alg);
  if (IS_ERR(inst)) return inst;

  int err = -EINVAL;
  if (alg->aead.ivsize) err = crypto_geniv_names(inst, tmpl, tb, alg, alg->aead.geniv, -EINVAL);
  if (err) {
    crypto_free_spawn_instance(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | F_GENIV | (alg->flags & F_ASYNC);
  inst->alg.priority = alg->priority;
  inst->alg.blocksize = alg->blocksize;
  inst->alg.alignmask = alg->alignmask;
  inst->alg.type = &crypto_aead_type;
  inst->alg.aead = alg->aead;
  inst->alg.aead.givencrypt = nullptr;
  inst->alg.aead.givdecrypt = nullptr;
  return inst;
}

void aead_geniv_free(crypto_instance* inst) { crypto_free_spawn_instance(inst); }

int aead_geniv_init(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_aead* aead = crypto_spawn_aead(crypto_instance_spawn(inst));
  if (IS_ERR(aead)) return static_cast<int>(PTR_ERR(aead));
  tfm->crt.aead.base = aead;
  tfm->crt.aead.reqsize += crypto_aead_reqsize(aead);
  return 0;
}

void aead_geniv_exit(crypto_tfm* tfm) { crypto_free_aead(tfm->crt.aead.base); }

}  // namespace zelvo
