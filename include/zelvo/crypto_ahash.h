// Asynchronous hashes (ahash): digests of scatter lists through requests
// that may complete later. Every shash algorithm can be used this way; the
// hash walk feeds a scatter list to a hash in page-bounded chunks that
// respect the algorithm's alignment.
#pragma once

#include <zelvo/crypto_hash.h>

namespace zelvo {

struct ahash_request;
struct crypto_ahash;

struct ahash_alg {
  int (*init)(ahash_request* req);
  int (*update)(ahash_request* req);
  int (*final)(ahash_request* req);
  int (*finup)(ahash_request* req);
  int (*digest)(ahash_request* req);
  int (*export_)(ahash_request* req, void* out);
  int (*import)(ahash_request* req, const void* in);
  int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned int keylen);
  u32 digestsize;
  u32 statesize;
  crypto_alg base;
};

struct crypto_ahash {
  int (*init)(ahash_request* req);
  int (*update)(ahash_request* req);
  int (*final)(ahash_request* req);
  int (*finup)(ahash_request* req);
  int (*digest)(ahash_request* req);
  int (*export_)(ahash_request* req, void* out);
  int (*import)(ahash_request* req, const void* in);
  int (*setkey)(crypto_ahash* tfm, const u8* key, unsigned int keylen);
  unsigned int reqsize;  // request context bytes a user must provide
  crypto_tfm base;
};

struct ahash_request {
  crypto_async_request base;
  unsigned int nbytes;
  scatterlist* src;
  u8* result;
  void* priv;  // the record of the unaligned-output paths
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

extern const crypto_type crypto_ahash_type;

inline crypto_tfm* crypto_ahash_tfm(crypto_ahash* tfm) { return &tfm->base; }
inline crypto_ahash* __crypto_ahash_cast(crypto_tfm* tfm) { return container_of(tfm, crypto_ahash, base); }
inline ahash_alg* __crypto_ahash_alg(crypto_alg* alg) { return container_of(alg, ahash_alg, base); }
inline unsigned int crypto_ahash_alignmask(crypto_ahash* tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_ahash_reqsize(crypto_ahash* tfm) { return tfm->reqsize; }
inline void* crypto_ahash_ctx(crypto_ahash* tfm) { return crypto_tfm_ctx(&tfm->base); }
// Digest size of the algorithm behind the transform, native or shash.
unsigned int crypto_ahash_digestsize(crypto_ahash* tfm);

crypto_ahash* crypto_alloc_ahash(const char* name, u32 type, u32 mask);
inline void crypto_free_ahash(crypto_ahash* tfm) {
  if (tfm) crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}
int crypto_ahash_setkey(crypto_ahash* tfm, const u8* key, unsigned int keylen);

inline crypto_ahash* crypto_ahash_reqtfm(ahash_request* req) { return __crypto_ahash_cast(req->base.tfm); }
inline void* ahash_request_ctx(ahash_request* req) { return req->__ctx; }
inline void ahash_request_set_tfm(ahash_request* req, crypto_ahash* tfm) { req->base.tfm = crypto_ahash_tfm(tfm); }
inline void ahash_request_set_callback(ahash_request* req, u32 flags, crypto_completion_t complete, void* data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
inline void ahash_request_set_crypt(ahash_request* req, scatterlist* src, u8* result, unsigned int nbytes) {
  req->src = src;
  req->nbytes = nbytes;
  req->result = result;
}

inline int crypto_ahash_init(ahash_request* req) { return crypto_ahash_reqtfm(req)->init(req); }
inline int crypto_ahash_update(ahash_request* req) { return crypto_ahash_reqtfm(req)->update(req); }
inline int crypto_ahash_export(ahash_request* req, void* out) { return crypto_ahash_reqtfm(req)->export_(req, out); }
inline int crypto_ahash_import(ahash_request* req, const void* in) { return crypto_ahash_reqtfm(req)->import(req, in); }
int crypto_ahash_final(ahash_request* req);
int crypto_ahash_finup(ahash_request* req);
int crypto_ahash_digest(ahash_request* req);

int crypto_register_ahash(ahash_alg* alg);
int crypto_unregister_ahash(ahash_alg* alg);

// The scatter-list operations of an shash descriptor.
int shash_ahash_update(ahash_request* req, shash_desc* desc);
int shash_ahash_finup(ahash_request* req, shash_desc* desc);
int shash_ahash_digest(ahash_request* req, shash_desc* desc);

// ---- The hash walk ---------------------------------------------------------------

struct crypto_hash_walk {
  u8* data;  // the current chunk
  unsigned int offset;  // in the current page
  unsigned int alignmask;
  page* pg;
  unsigned int entrylen;  // bytes of the current entry not yet handed out
  unsigned int total;     // bytes of later entries still to hash
  scatterlist* sg;
  u32 flags;
};

// Each returns the length of the next chunk at walk->data, 0 at the end,
// or an error.
int crypto_hash_walk_first(ahash_request* req, crypto_hash_walk* walk);
int crypto_hash_walk_done(crypto_hash_walk* walk, int err);
// The same over a scatter list of the old hash view.
int crypto_hash_walk_first_compat(hash_desc* hdesc, crypto_hash_walk* walk, scatterlist* sg, unsigned int len);

// ---- Instances of asynchronous hash templates ------------------------------------------

struct ahash_instance {
  ahash_alg alg;
};

struct crypto_ahash_spawn {
  crypto_spawn base;
};

inline crypto_instance* ahash_crypto_instance(ahash_instance* inst) {
  return container_of(&inst->alg.base, crypto_instance, alg);
}
inline ahash_instance* ahash_instance_of(crypto_instance* inst) {
  return container_of(__crypto_ahash_alg(&inst->alg), ahash_instance, alg);
}
inline void* ahash_instance_ctx(ahash_instance* inst) { return crypto_instance_ctx(ahash_crypto_instance(inst)); }
inline ahash_instance* ahash_alloc_instance(const char* name, crypto_alg* alg) {
  return static_cast<ahash_instance*>(crypto_alloc_instance2(name, alg, __builtin_offsetof(ahash_alg, base)));
}

int ahash_register_instance(crypto_template* tmpl, ahash_instance* inst);
void ahash_free_instance(crypto_instance* inst);
// The algorithm is the crypto_alg of either hash record (native or shash);
// crypto_hash_alg_digestsize reads its digest size.
int crypto_init_ahash_spawn(crypto_ahash_spawn* spawn, crypto_alg* alg, crypto_instance* inst);
crypto_alg* ahash_attr_alg(rtattr* rta, u32 type, u32 mask);
unsigned int crypto_hash_alg_digestsize(crypto_alg* alg);
inline crypto_ahash* crypto_spawn_ahash(crypto_ahash_spawn* spawn) {
  return static_cast<crypto_ahash*>(crypto_spawn_tfm2(&spawn->base));
}

}  // namespace zelvo
