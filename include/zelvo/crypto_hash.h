// Synchronous message digests and keyed hashes (shash): a transform holds
// the algorithm and any key; each computation runs in a descriptor that the
// caller provides (header plus crypto_shash_descsize bytes of state).
#pragma once

#include <zelvo/crypto_algapi.h>

namespace zelvo {

struct crypto_shash;

struct shash_desc {
  crypto_shash* tfm;
  u32 flags;  // request bits; REQ_MAY_SLEEP matters
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

// The largest descriptor state, digest and exported state an algorithm may have.
inline constexpr unsigned int HASH_MAX_DESCSIZE = 512;

struct shash_alg {
  int (*init)(shash_desc* desc);
  int (*update)(shash_desc* desc, const u8* data, unsigned int len);
  int (*final)(shash_desc* desc, u8* out);
  int (*finup)(shash_desc* desc, const u8* data, unsigned int len, u8* out);
  int (*digest)(shash_desc* desc, const u8* data, unsigned int len, u8* out);
  int (*export_)(shash_desc* desc, void* out);
  int (*import)(shash_desc* desc, const void* in);
  int (*setkey)(crypto_shash* tfm, const u8* key, unsigned int keylen);
  u32 descsize;
  u32 digestsize;
  u32 statesize;
  crypto_alg base;
};

struct crypto_shash {
  u32 descsize;
  crypto_tfm base;
};

extern const crypto_type crypto_shash_type;

inline crypto_tfm* crypto_shash_tfm(crypto_shash* tfm) { return &tfm->base; }
inline crypto_shash* __crypto_shash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_shash, base); }
inline shash_alg* __crypto_shash_alg(crypto_alg* alg) { return container_of(alg, shash_alg, base); }
inline shash_alg* crypto_shash_alg(crypto_shash* tfm) { return __crypto_shash_alg(tfm->base.alg); }
inline void* crypto_shash_ctx(crypto_shash* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline void* shash_desc_ctx(shash_desc* desc) { return desc->__ctx; }

inline unsigned int crypto_shash_descsize(crypto_shash* tfm) { return tfm->descsize; }
inline unsigned int crypto_shash_digestsize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->digestsize; }
inline unsigned int crypto_shash_statesize(crypto_shash* tfm) { return crypto_shash_alg(tfm)->statesize; }
inline unsigned int crypto_shash_blocksize(crypto_shash* tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_shash_alignmask(crypto_shash* tfm) { return tfm->base.alg->alignmask; }
inline u32 crypto_shash_get_flags(crypto_shash* tfm) { return tfm->base.flags; }
inline void crypto_shash_set_flags(crypto_shash* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_shash_clear_flags(crypto_shash* tfm, u32 flags) { tfm->base.flags &= ~flags; }
// Bytes a descriptor of this transform needs.
inline unsigned int shash_desc_size(crypto_shash* tfm) { return sizeof(shash_desc) + tfm->descsize; }

crypto_shash* crypto_alloc_shash(const char* name, u32 type, u32 mask);
inline void crypto_free_shash(crypto_shash* tfm) {
  if (tfm) crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}

int crypto_shash_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen);
inline int crypto_shash_init(shash_desc* desc) { return crypto_shash_alg(desc->tfm)->init(desc); }
int crypto_shash_update(shash_desc* desc, const u8* data, unsigned int len);
int crypto_shash_final(shash_desc* desc, u8* out);
int crypto_shash_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out);
int crypto_shash_digest(shash_desc* desc, const u8* data, unsigned int len, u8* out);
inline int crypto_shash_export(shash_desc* desc, void* out) { return crypto_shash_alg(desc->tfm)->export_(desc, out); }
inline int crypto_shash_import(shash_desc* desc, const void* in) { return crypto_shash_alg(desc->tfm)->import(desc, in); }

int crypto_register_shash(shash_alg* alg);
int crypto_unregister_shash(shash_alg* alg);
int crypto_register_shashes(shash_alg* algs, int count);
int crypto_unregister_shashes(shash_alg* algs, int count);

// ---- Instances of hash templates ---------------------------------------------------

// The shash record in front of the instance: the instance's crypto_alg is
// the record's base.
struct shash_instance {
  shash_alg alg;
};

struct crypto_shash_spawn {
  crypto_spawn base;
};

inline crypto_instance* shash_crypto_instance(shash_instance* inst) {
  return container_of(&inst->alg.base, crypto_instance, alg);
}
inline shash_instance* shash_instance_of(crypto_instance* inst) {
  return container_of(__crypto_shash_alg(&inst->alg), shash_instance, alg);
}
inline void* shash_instance_ctx(shash_instance* inst) { return crypto_instance_ctx(shash_crypto_instance(inst)); }
inline shash_instance* shash_alloc_instance(const char* name, crypto_alg* alg) {
  return static_cast<shash_instance*>(crypto_alloc_instance2(name, alg, __builtin_offsetof(shash_alg, base)));
}

int shash_register_instance(crypto_template* tmpl, shash_instance* inst);
void shash_free_instance(crypto_instance* inst);
int crypto_init_shash_spawn(crypto_shash_spawn* spawn, shash_alg* alg, crypto_instance* inst);
shash_alg* shash_attr_alg(rtattr* rta, u32 type, u32 mask);
inline crypto_shash* crypto_spawn_shash(crypto_shash_spawn* spawn) {
  return static_cast<crypto_shash*>(crypto_spawn_tfm2(&spawn->base));
}

// ---- The old scatter-list view (kind 8) --------------------------------------------
// Any shash algorithm seen through hash_desc descriptors and scatter lists;
// the transform keeps an shash transform and a descriptor of its own.

struct crypto_hash {
  crypto_tfm base;
};

struct hash_desc {
  crypto_hash* tfm;
  u32 flags;  // request bits; REQ_MAY_SLEEP matters
};

inline crypto_tfm* crypto_hash_tfm(crypto_hash* tfm) { return &tfm->base; }
inline crypto_hash* __crypto_hash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_hash, base); }
inline hash_tfm* crypto_hash_crt(crypto_hash* tfm) { return &tfm->base.crt.hash; }
inline unsigned int crypto_hash_digestsize(crypto_hash* tfm) { return crypto_hash_crt(tfm)->digestsize; }
inline unsigned int crypto_hash_alignmask(crypto_hash* tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_hash_blocksize(crypto_hash* tfm) { return tfm->base.alg->blocksize; }
inline u32 crypto_hash_get_flags(crypto_hash* tfm) { return tfm->base.flags; }

inline crypto_hash* crypto_alloc_hash(const char* name, u32 type, u32 mask) {
  type &= ~CRYPTO_ALG_TYPE_MASK;
  mask &= ~CRYPTO_ALG_TYPE_MASK;
  type |= CRYPTO_ALG_TYPE_HASH;
  mask |= CRYPTO_ALG_TYPE_HASH_MASK;
  crypto_tfm* tfm = crypto_alloc_base(name, type, mask);
  return IS_ERR(tfm) ? static_cast<crypto_hash*>(static_cast<void*>(tfm)) : __crypto_hash_cast(tfm);
}
inline void crypto_free_hash(crypto_hash* tfm) {
  if (tfm) crypto_free_tfm(crypto_hash_tfm(tfm));
}
inline int crypto_hash_init(hash_desc* desc) { return crypto_hash_crt(desc->tfm)->init(desc); }
inline int crypto_hash_update(hash_desc* desc, scatterlist* sg, unsigned int nbytes) {
  return crypto_hash_crt(desc->tfm)->update(desc, sg, nbytes);
}
inline int crypto_hash_final(hash_desc* desc, u8* out) { return crypto_hash_crt(desc->tfm)->final(desc, out); }
inline int crypto_hash_digest(hash_desc* desc, scatterlist* sg, unsigned int nbytes, u8* out) {
  return crypto_hash_crt(desc->tfm)->digest(desc, sg, nbytes, out);
}
inline int crypto_hash_setkey(crypto_hash* tfm, const u8* key, unsigned int keylen) {
  return crypto_hash_crt(tfm)->setkey(tfm, key, keylen);
}

}  // namespace zelvo
