// The "hmac" template (RFC 2104): keys any shash digest. The transform
// keeps the digest's exported states after the inner and the outer padded
// key, so that each message starts from an import.
#include "internal.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

struct hmac_ctx {
  crypto_shash* hash;
};

inline unsigned int align_up(unsigned int n, unsigned int a) { return (n + a - 1) & ~(a - 1); }

u8* hmac_ipad(crypto_shash* tfm) { return static_cast<u8*>(crypto_shash_ctx(tfm)); }
u8* hmac_opad(crypto_shash* tfm) { return hmac_ipad(tfm) + crypto_shash_statesize(tfm); }

hmac_ctx* hmac_ctx_of(crypto_shash* tfm) {
  return reinterpret_cast<hmac_ctx*>(hmac_ipad(tfm) + align_up(crypto_shash_statesize(tfm) * 2, CRYPTO_MINALIGN));
}

// The inner hash's descriptor, inside the outer one.
shash_desc* inner_desc(shash_desc* desc) { return static_cast<shash_desc*>(shash_desc_ctx(desc)); }

// A descriptor of any hash, on the stack.
struct stack_desc {
  alignas(CRYPTO_MINALIGN) u8 bytes[sizeof(shash_desc) + HASH_MAX_DESCSIZE];
  shash_desc* get() { return reinterpret_cast<shash_desc*>(bytes); }
};

int hmac_setkey(crypto_shash* parent, const u8* inkey, unsigned int keylen) {
  unsigned int bs = crypto_shash_blocksize(parent);
  unsigned int ds = crypto_shash_digestsize(parent);
  u8* ipad = hmac_ipad(parent);
  u8* opad = hmac_opad(parent);
  crypto_shash* hash = hmac_ctx_of(parent)->hash;

  stack_desc storage;
  shash_desc* shash = storage.get();
  shash->tfm = hash;
  shash->flags = crypto_shash_get_flags(parent) & REQ_MAY_SLEEP;

  int err = 0;
  if (keylen > bs) {
    err = crypto_shash_digest(shash, inkey, keylen, ipad);
    keylen = ds;
  } else {
    memcpy(ipad, inkey, keylen);
  }
  if (!err) {
    memset(ipad + keylen, 0, bs - keylen);
    memcpy(opad, ipad, bs);
    for (unsigned int i = 0; i < bs; i++) {
      ipad[i] ^= 0x36;
      opad[i] ^= 0x5c;
    }
    err = crypto_shash_init(shash);
    if (!err) err = crypto_shash_update(shash, ipad, bs);
    if (!err) err = crypto_shash_export(shash, ipad);
    if (!err) err = crypto_shash_init(shash);
    if (!err) err = crypto_shash_update(shash, opad, bs);
    if (!err) err = crypto_shash_export(shash, opad);
  }
  memzero_explicit(storage.bytes, sizeof(storage.bytes));
  return err;
}

// Every operation hands the caller's permission to sleep to the inner hash.
shash_desc* prepare_inner(shash_desc* pdesc) {
  shash_desc* desc = inner_desc(pdesc);
  desc->flags = pdesc->flags & REQ_MAY_SLEEP;
  return desc;
}

int hmac_export(shash_desc* pdesc, void* out) { return crypto_shash_export(prepare_inner(pdesc), out); }

int hmac_import(shash_desc* pdesc, const void* in) {
  shash_desc* desc = prepare_inner(pdesc);
  desc->tfm = hmac_ctx_of(pdesc->tfm)->hash;
  return crypto_shash_import(desc, in);
}

int hmac_init(shash_desc* pdesc) { return hmac_import(pdesc, hmac_ipad(pdesc->tfm)); }

int hmac_update(shash_desc* pdesc, const u8* data, unsigned int nbytes) {
  return crypto_shash_update(prepare_inner(pdesc), data, nbytes);
}

int hmac_final(shash_desc* pdesc, u8* out) {
  crypto_shash* parent = pdesc->tfm;
  unsigned int ds = crypto_shash_digestsize(parent);
  shash_desc* desc = prepare_inner(pdesc);
  int err = crypto_shash_final(desc, out);
  if (!err) err = crypto_shash_import(desc, hmac_opad(parent));
  if (!err) err = crypto_shash_finup(desc, out, ds, out);
  return err;
}

int hmac_finup(shash_desc* pdesc, const u8* data, unsigned int nbytes, u8* out) {
  crypto_shash* parent = pdesc->tfm;
  unsigned int ds = crypto_shash_digestsize(parent);
  shash_desc* desc = prepare_inner(pdesc);
  int err = crypto_shash_finup(desc, data, nbytes, out);
  if (!err) err = crypto_shash_import(desc, hmac_opad(parent));
  if (!err) err = crypto_shash_finup(desc, out, ds, out);
  return err;
}

int hmac_init_tfm(crypto_tfm* tfm) {
  crypto_shash* parent = __crypto_shash_cast(tfm);
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  auto* spawn = static_cast<crypto_shash_spawn*>(crypto_instance_ctx(inst));
  crypto_shash* hash = crypto_spawn_shash(spawn);
  if (IS_ERR(hash)) return static_cast<int>(PTR_ERR(hash));
  parent->descsize = sizeof(shash_desc) + crypto_shash_descsize(hash);
  hmac_ctx_of(parent)->hash = hash;
  return 0;
}

void hmac_exit_tfm(crypto_tfm* tfm) { crypto_free_shash(hmac_ctx_of(__crypto_shash_cast(tfm))->hash); }

int hmac_create(crypto_template* tmpl, rtattr** tb) {
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
  if (err) return err;
  shash_alg* salg = shash_attr_alg(tb[1], 0, 0);
  if (IS_ERR(salg)) return static_cast<int>(PTR_ERR(salg));
  crypto_alg* alg = &salg->base;

  unsigned int ds = salg->digestsize;
  unsigned int ss = salg->statesize;
  err = -EINVAL;
  if (ds > alg->blocksize || ss < alg->blocksize) goto out_put_alg;
  {
    shash_instance* inst = shash_alloc_instance("hmac", alg);
    err = static_cast<int>(PTR_ERR(inst));
    if (IS_ERR(inst)) goto out_put_alg;

    err = crypto_init_shash_spawn(static_cast<crypto_shash_spawn*>(shash_instance_ctx(inst)), salg,
                                  shash_crypto_instance(inst));
    if (!err) {
      inst->alg.base.priority = alg->priority;
      inst->alg.base.blocksize = alg->blocksize;
      inst->alg.base.alignmask = alg->alignmask;
      ss = align_up(ss, alg->alignmask + 1);
      inst->alg.digestsize = ds;
      inst->alg.statesize = ss;
      inst->alg.base.ctxsize = align_up(ss * 2, CRYPTO_MINALIGN) + sizeof(hmac_ctx);
      inst->alg.base.init = hmac_init_tfm;
      inst->alg.base.exit = hmac_exit_tfm;
      inst->alg.init = hmac_init;
      inst->alg.update = hmac_update;
      inst->alg.final = hmac_final;
      inst->alg.finup = hmac_finup;
      inst->alg.export_ = hmac_export;
      inst->alg.import = hmac_import;
      inst->alg.setkey = hmac_setkey;
      err = shash_register_instance(tmpl, inst);
    }
    if (err) shash_free_instance(shash_crypto_instance(inst));
  }
out_put_alg:
  crypto_mod_put(alg);
  return err;
}

crypto_template hmac_tmpl = {
    .list = {},
    .instances = {},
    .module = nullptr,
    .alloc = nullptr,
    .free = shash_free_instance,
    .create = hmac_create,
    .name = "hmac",
};

}  // namespace

int hmac_module_init() { return crypto_register_template(&hmac_tmpl); }
void hmac_module_exit() { crypto_unregister_template(&hmac_tmpl); }

device_initcall(hmac_module_init);

}  // namespace zelvo
