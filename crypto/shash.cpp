// The shash front end: registration with default operations, and the
// alignment handling between callers' buffers and algorithms that need
// aligned data.
#include "internal.h"

#include <zelvo/crypto_ahash.h>
#include <zelvo/crypto_hash.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// Alignment masks beyond this are refused: the bounce buffers live on the stack.
constexpr u32 SHASH_MAX_ALIGNMASK = 63;

bool misaligned(const void* p, u32 alignmask) { return reinterpret_cast<uintptr_t>(p) & alignmask; }

template <typename T> T* align_up(T* p, uintptr_t alignmask) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~alignmask);
}

int shash_no_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen) { return -ENOSYS; }

int shash_setkey_unaligned(crypto_shash* tfm, const u8* key, unsigned int keylen) {
  shash_alg* shash = crypto_shash_alg(tfm);
  u32 alignmask = crypto_shash_alignmask(tfm);
  unsigned int absize = keylen + (alignmask & ~(CRYPTO_MINALIGN - 1));
  auto* buffer = static_cast<u8*>(kmalloc(absize, GFP_KERNEL));
  if (!buffer) return -ENOMEM;
  u8* aligned = align_up(buffer, alignmask);
  memcpy(aligned, key, keylen);
  int err = shash->setkey(tfm, aligned, keylen);
  memzero_explicit(buffer, absize);
  kfree(buffer);
  return err;
}

int shash_update_unaligned(shash_desc* desc, const u8* data, unsigned int len) {
  crypto_shash* tfm = desc->tfm;
  shash_alg* shash = crypto_shash_alg(tfm);
  u32 alignmask = crypto_shash_alignmask(tfm);
  unsigned int unaligned_len = alignmask + 1 - static_cast<unsigned int>(reinterpret_cast<uintptr_t>(data) & alignmask);
  if (unaligned_len > len) unaligned_len = len;
  alignas(64) u8 ubuf[SHASH_MAX_ALIGNMASK + 1];
  memcpy(ubuf, data, unaligned_len);
  int err = shash->update(desc, ubuf, unaligned_len);
  memzero_explicit(ubuf, unaligned_len);
  return err ? err : shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int shash_final_unaligned(shash_desc* desc, u8* out) {
  crypto_shash* tfm = desc->tfm;
  shash_alg* shash = crypto_shash_alg(tfm);
  unsigned int ds = crypto_shash_digestsize(tfm);
  alignas(64) u8 ubuf[HASH_MAX_DESCSIZE];
  int err = shash->final(desc, ubuf);
  if (!err) memcpy(out, ubuf, ds);
  memzero_explicit(ubuf, ds);
  return err;
}

// Defaults for what an algorithm leaves out.
int shash_finup_unaligned(shash_desc* desc, const u8* data, unsigned int len, u8* out) {
  int err = crypto_shash_update(desc, data, len);
  return err ? err : crypto_shash_final(desc, out);
}

int shash_digest_unaligned(shash_desc* desc, const u8* data, unsigned int len, u8* out) {
  int err = crypto_shash_init(desc);
  return err ? err : crypto_shash_finup(desc, data, len, out);
}

int shash_default_export(shash_desc* desc, void* out) {
  memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
  return 0;
}

int shash_default_import(shash_desc* desc, const void* in) {
  memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
  return 0;
}

bool old_view(u32 mask) { return (mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK; }

unsigned int crypto_shash_ctxsize(crypto_alg* alg, u32 type, u32 mask) {
  // The old scatter-list view keeps a descriptor pointer in the context.
  return old_view(mask) ? sizeof(shash_desc*) : 0;
}

// ---- The old scatter-list view ---------------------------------------------------------

shash_desc* compat_desc(crypto_hash* tfm) { return *static_cast<shash_desc**>(crypto_tfm_ctx(crypto_hash_tfm(tfm))); }

int shash_compat_init(hash_desc* hdesc) {
  shash_desc* desc = compat_desc(hdesc->tfm);
  desc->flags = hdesc->flags;
  return crypto_shash_init(desc);
}

int shash_compat_update(hash_desc* hdesc, scatterlist* sg, unsigned int len) {
  shash_desc* desc = compat_desc(hdesc->tfm);
  crypto_hash_walk walk;
  int nbytes;
  for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
       nbytes = crypto_hash_walk_done(&walk, nbytes))
    nbytes = crypto_shash_update(desc, walk.data, static_cast<unsigned int>(nbytes));
  return nbytes;
}

int shash_compat_final(hash_desc* hdesc, u8* out) { return crypto_shash_final(compat_desc(hdesc->tfm), out); }

int shash_compat_digest(hash_desc* hdesc, scatterlist* sg, unsigned int nbytes, u8* out) {
  shash_desc* desc = compat_desc(hdesc->tfm);
  desc->flags = hdesc->flags;
  int err = shash_digest_first_page(desc, sg, nbytes, out);
  if (err <= 0) return err;
  err = shash_compat_init(hdesc);
  if (!err) err = shash_compat_update(hdesc, sg, nbytes);
  return err ? err : shash_compat_final(hdesc, out);
}

int shash_compat_setkey(crypto_hash* tfm, const u8* key, unsigned int keylen) {
  return crypto_shash_setkey(compat_desc(tfm)->tfm, key, keylen);
}

void crypto_exit_shash_ops_compat(crypto_tfm* tfm) {
  shash_desc* desc = *static_cast<shash_desc**>(crypto_tfm_ctx(tfm));
  unsigned int size = shash_desc_size(desc->tfm);
  crypto_free_shash(desc->tfm);
  memzero_explicit(desc, size);
  kfree(desc);
}

}  // namespace

crypto_shash* crypto_inner_shash(crypto_alg* alg) {
  if (!crypto_mod_get(alg)) return static_cast<crypto_shash*>(ERR_PTR(-EAGAIN));
  void* mem = crypto_create_tfm(alg, &crypto_shash_type);
  if (IS_ERR(mem)) crypto_mod_put(alg);
  return static_cast<crypto_shash*>(mem);
}

int crypto_init_shash_ops_compat(crypto_tfm* tfm, u32 type, u32 mask) {
  if (!old_view(mask)) return -EINVAL;
  crypto_shash* shash = crypto_inner_shash(tfm->alg);
  if (IS_ERR(shash)) return static_cast<int>(PTR_ERR(shash));
  auto* desc = static_cast<shash_desc*>(kzalloc(shash_desc_size(shash), GFP_KERNEL));
  if (!desc) {
    crypto_free_shash(shash);
    return -ENOMEM;
  }
  desc->tfm = shash;
  *static_cast<shash_desc**>(crypto_tfm_ctx(tfm)) = desc;
  tfm->exit = crypto_exit_shash_ops_compat;
  hash_tfm* crt = &tfm->crt.hash;
  crt->init = shash_compat_init;
  crt->update = shash_compat_update;
  crt->final = shash_compat_final;
  crt->digest = shash_compat_digest;
  crt->setkey = shash_compat_setkey;
  crt->digestsize = crypto_shash_digestsize(shash);
  return 0;
}

namespace {

unsigned int crypto_shash_extsize(crypto_alg* alg) { return alg->ctxsize; }

int crypto_shash_init_tfm(crypto_tfm* tfm) {
  crypto_shash* hash = __crypto_shash_cast(tfm);
  hash->descsize = crypto_shash_alg(hash)->descsize;
  return 0;
}

void crypto_shash_show(seq_file* m, crypto_alg* alg) {
  shash_alg* salg = __crypto_shash_alg(alg);
  seq_printf(m, "type         : shash\n");
  seq_printf(m, "blocksize    : %u\n", alg->blocksize);
  seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

int shash_prepare_alg(shash_alg* alg) {
  crypto_alg* base = &alg->base;
  if (alg->digestsize > HASH_MAX_DESCSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
      alg->statesize > HASH_MAX_DESCSIZE)
    return -EINVAL;
  if (base->alignmask > SHASH_MAX_ALIGNMASK) return -EINVAL;
  base->type = &crypto_shash_type;
  base->flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->flags |= CRYPTO_ALG_TYPE_SHASH;
  if (!alg->finup) alg->finup = shash_finup_unaligned;
  if (!alg->digest) alg->digest = shash_digest_unaligned;
  if (!alg->export_) {
    alg->export_ = shash_default_export;
    alg->import = shash_default_import;
    alg->statesize = alg->descsize;
  }
  if (!alg->setkey) alg->setkey = shash_no_setkey;
  return 0;
}

}  // namespace

const crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops_compat,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(crypto_shash, base),
};

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask) {
  return static_cast<crypto_shash*>(crypto_alloc_tfm(name, &crypto_shash_type, type, mask));
}

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen) {
  if (misaligned(key, crypto_shash_alignmask(tfm))) return shash_setkey_unaligned(tfm, key, keylen);
  return crypto_shash_alg(tfm)->setkey(tfm, key, keylen);
}

int crypto_shash_update(shash_desc* desc, const u8* data, unsigned int len) {
  if (misaligned(data, crypto_shash_alignmask(desc->tfm))) return shash_update_unaligned(desc, data, len);
  return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}

int crypto_shash_final(shash_desc* desc, u8* out) {
  if (misaligned(out, crypto_shash_alignmask(desc->tfm))) return shash_final_unaligned(desc, out);
  return crypto_shash_alg(desc->tfm)->final(desc, out);
}

int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out) {
  u32 alignmask = crypto_shash_alignmask(desc->tfm);
  if (misaligned(data, alignmask) || misaligned(out, alignmask)) return shash_finup_unaligned(desc, data, len, out);
  return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned int len, u8* out) {
  u32 alignmask = crypto_shash_alignmask(desc->tfm);
  if (misaligned(data, alignmask) || misaligned(out, alignmask)) return shash_digest_unaligned(desc, data, len, out);
  return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}

int crypto_register_shash(shash_alg* alg) {
  int err = shash_prepare_alg(alg);
  return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_shash(shash_alg* alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(shash_alg* algs, int count) {
  for (int i = 0; i < count; i++) {
    int err = crypto_register_shash(&algs[i]);
    if (err) {
      while (--i >= 0) crypto_unregister_shash(&algs[i]);
      return err;
    }
  }
  return 0;
}

int crypto_unregister_shashes(shash_alg* algs, int count) {
  for (int i = count - 1; i >= 0; --i) {
    int ret = crypto_unregister_shash(&algs[i]);
    if (ret) printk(KERN_ERR "Failed to unregister %s %s: %d\n", algs[i].base.driver, algs[i].base.name, ret);
  }
  return 0;
}

int shash_register_instance(crypto_template* tmpl, shash_instance* inst) {
  int err = shash_prepare_alg(&inst->alg);
  return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

void shash_free_instance(crypto_instance* inst) {
  crypto_drop_spawn(crypto_instance_spawn(inst));
  kfree(shash_instance_of(inst));
}

int crypto_init_shash_spawn(crypto_shash_spawn* spawn, shash_alg* alg, crypto_instance* inst) {
  return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}

shash_alg* shash_attr_alg(rtattr* rta, u32 type, u32 mask) {
  crypto_alg* alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
  return IS_ERR(alg) ? reinterpret_cast<shash_alg*>(alg) : __crypto_shash_alg(alg);
}

}  // namespace zelvo
