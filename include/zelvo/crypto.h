// The crypto API: algorithms registered by name, and transforms allocated
// from them by the users (a keyed cipher, a compressor, a random-number
// generator). Hashes have their own front end in crypto_hash.h; templates,
// instances and the registry's internals are in crypto_algapi.h.
#pragma once

#include <asm/atomic.h>
#include <zelvo/err.h>
#include <zelvo/list.h>
#include <zelvo/types.h>

namespace zelvo {

struct module;
struct seq_file;
struct crypto_tfm;
struct crypto_type;
struct crypto_rng;
struct crypto_blkcipher;
struct blkcipher_desc;
struct scatterlist;
struct crypto_ablkcipher;
struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct crypto_aead;
struct aead_request;
struct aead_givcrypt_request;
struct crypto_hash;
struct hash_desc;

inline constexpr unsigned int CRYPTO_MAX_ALG_NAME = 64;
// The alignment every allocated block has here, and so what a context gets
// without extra slack.
inline constexpr unsigned int CRYPTO_MINALIGN = 8;
// Block, digest and state sizes above this are refused at registration.
inline constexpr unsigned int MAX_CIPHER_BLOCKSIZE = 512;

// The kind of an algorithm: bits 0-3 of its flags.
inline constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
inline constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x1;
inline constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x2;
inline constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x3;
inline constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x4;
inline constexpr u32 CRYPTO_ALG_TYPE_ABLKCIPHER = 0x5;
inline constexpr u32 CRYPTO_ALG_TYPE_GIVCIPHER = 0x6;
inline constexpr u32 CRYPTO_ALG_TYPE_HASH = 0x8;
inline constexpr u32 CRYPTO_ALG_TYPE_SHASH = 0x9;
inline constexpr u32 CRYPTO_ALG_TYPE_AHASH = 0xa;
inline constexpr u32 CRYPTO_ALG_TYPE_RNG = 0xc;
inline constexpr u32 CRYPTO_ALG_TYPE_PCOMPRESS = 0xf;
// Kind masks that let one lookup match several kinds.
inline constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0xe;
inline constexpr u32 CRYPTO_ALG_TYPE_AHASH_MASK = 0xc;
inline constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0xc;

// Flag bits of an algorithm.
inline constexpr u32 F_LARVAL = 0x10;          // a crypto_larval placeholder
inline constexpr u32 F_DEAD = 0x20;            // removed, or a test larval whose test ended
inline constexpr u32 F_DYING = 0x40;           // a transform's init asked to retry
inline constexpr u32 F_ASYNC = 0x80;           // requests may complete later
inline constexpr u32 F_NEED_FALLBACK = 0x100;  // needs a fallback implementation
inline constexpr u32 F_GENIV = 0x200;          // an IV-generator wrapper
inline constexpr u32 F_TESTED = 0x400;         // its test has passed
inline constexpr u32 F_INSTANCE = 0x800;       // a crypto_instance

// Request bits of a transform (set by its user) and result bits (set by
// its operations).
inline constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
inline constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
inline constexpr u32 REQ_WEAK_KEY = 0x100;
inline constexpr u32 REQ_MAY_SLEEP = 0x200;
inline constexpr u32 REQ_MAY_BACKLOG = 0x400;
inline constexpr u32 RES_WEAK_KEY = 0x100000;
inline constexpr u32 RES_BAD_KEY_LEN = 0x200000;
inline constexpr u32 RES_BAD_BLOCK_LEN = 0x800000;

// ---- Algorithm records ---------------------------------------------------------

struct cipher_alg {
  u32 min_keysize;
  u32 max_keysize;
  int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
  // One block of the algorithm's blocksize; dst may equal src.
  void (*encrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
  void (*decrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
};

// dlen: the destination's capacity in, the bytes produced out.
struct compress_alg {
  int (*compress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
  int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
};

struct rng_alg {
  int (*make_random)(crypto_rng* tfm, u8* rdata, unsigned int dlen);
  int (*reset)(crypto_rng* tfm, u8* seed, unsigned int slen);
  u32 seedsize;
};

// A synchronous block cipher: whole messages in scatter lists.
struct blkcipher_alg {
  int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
  const char* geniv;  // the default IV generator, or none
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};

// An asynchronous block cipher, and the IV-generating kind (givcipher):
// requests may complete later through their callback.
struct ablkcipher_alg {
  int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request* req);
  int (*decrypt)(ablkcipher_request* req);
  int (*givencrypt)(skcipher_givcrypt_request* req);
  int (*givdecrypt)(skcipher_givcrypt_request* req);
  const char* geniv;
  u32 min_keysize;
  u32 max_keysize;
  u32 ivsize;
};

// Authenticated encryption with associated data.
struct aead_alg {
  int (*setkey)(crypto_aead* tfm, const u8* key, unsigned int keylen);
  int (*setauthsize)(crypto_aead* tfm, unsigned int authsize);
  int (*encrypt)(aead_request* req);
  int (*decrypt)(aead_request* req);
  int (*givencrypt)(aead_givcrypt_request* req);
  int (*givdecrypt)(aead_givcrypt_request* req);
  const char* geniv;
  u32 ivsize;
  u32 maxauthsize;
};

struct crypto_alg {
  list_head list;   // in crypto_alg_list; self-linked when not registered
  list_head users;  // spawns of the instances built on this algorithm
  u32 flags;
  u32 blocksize;
  u32 ctxsize;
  u32 alignmask;
  s32 priority;
  atomic_t refcnt;
  char name[CRYPTO_MAX_ALG_NAME];
  char driver[CRYPTO_MAX_ALG_NAME];
  const crypto_type* type;
  union {
    cipher_alg cipher;
    compress_alg compress;
    rng_alg rng;
    blkcipher_alg blkcipher;
    ablkcipher_alg ablkcipher;
    aead_alg aead;
  };
  int (*init)(crypto_tfm* tfm);
  void (*exit)(crypto_tfm* tfm);
  void (*destroy)(crypto_alg* alg);
  zelvo::module* module;  // owner; none for built-in code
};

// The table of a kind that has its own front end.
struct crypto_type {
  unsigned int (*ctxsize)(crypto_alg* alg, u32 type, u32 mask);
  unsigned int (*extsize)(crypto_alg* alg);
  int (*init)(crypto_tfm* tfm, u32 type, u32 mask);
  int (*init_tfm)(crypto_tfm* tfm);
  void (*show)(seq_file* m, crypto_alg* alg);
  int (*report)(void* buffer, crypto_alg* alg);
  crypto_alg* (*lookup)(const char* name, u32 type, u32 mask);
  u32 type;
  u32 maskclear;
  u32 maskset;
  u32 tfmsize;
};

// ---- Transforms ------------------------------------------------------------------

struct cipher_tfm {
  int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
  void (*encrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
  void (*decrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct compress_tfm {
  int (*compress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
  int (*decompress)(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen);
};

struct rng_tfm {
  int (*generate)(crypto_rng* tfm, u8* rdata, unsigned int dlen);
  int (*reset)(crypto_rng* tfm, u8* seed, unsigned int slen);
};

struct blkcipher_tfm {
  void* iv;  // the IV slot in the transform's context
  int (*setkey)(crypto_tfm* tfm, const u8* key, unsigned int keylen);
  int (*encrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
  int (*decrypt)(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes);
};

// The asynchronous view, over an asynchronous algorithm or a synchronous
// one; base runs plain requests (the transform itself, or the child of an
// IV generator).
struct ablkcipher_tfm {
  int (*setkey)(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
  int (*encrypt)(ablkcipher_request* req);
  int (*decrypt)(ablkcipher_request* req);
  int (*givencrypt)(skcipher_givcrypt_request* req);
  int (*givdecrypt)(skcipher_givcrypt_request* req);
  crypto_ablkcipher* base;
  unsigned int ivsize;
  unsigned int reqsize;  // request context bytes after the request record
};

struct aead_tfm {
  int (*setkey)(crypto_aead* tfm, const u8* key, unsigned int keylen);
  int (*encrypt)(aead_request* req);
  int (*decrypt)(aead_request* req);
  int (*givencrypt)(aead_givcrypt_request* req);
  int (*givdecrypt)(aead_givcrypt_request* req);
  crypto_aead* base;
  unsigned int ivsize;
  unsigned int authsize;  // the tag length in use
  unsigned int reqsize;
};

// The old scatter-list view of a hash (kind 8) over an shash algorithm.
struct hash_tfm {
  int (*init)(hash_desc* desc);
  int (*update)(hash_desc* desc, scatterlist* sg, unsigned int nbytes);
  int (*final)(hash_desc* desc, u8* out);
  int (*digest)(hash_desc* desc, scatterlist* sg, unsigned int nbytes, u8* out);
  int (*setkey)(crypto_hash* tfm, const u8* key, unsigned int keylen);
  unsigned int digestsize;
};

struct crypto_tfm {
  u32 flags;  // request bits 8-19, result bits 20-31
  union {
    cipher_tfm cipher;
    hash_tfm hash;
    compress_tfm compress;
    rng_tfm rng;
    blkcipher_tfm blkcipher;
    ablkcipher_tfm ablkcipher;
    aead_tfm aead;
  } crt;
  void (*exit)(crypto_tfm* tfm);  // installed by a kind's init
  crypto_alg* alg;                // holds one reference
  alignas(CRYPTO_MINALIGN) u8 __crt_ctx[];
};

inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return tfm->__crt_ctx; }
inline u32 crypto_tfm_alg_alignmask(const crypto_tfm* tfm) { return tfm->alg->alignmask; }
inline u32 crypto_tfm_alg_blocksize(const crypto_tfm* tfm) { return tfm->alg->blocksize; }
inline const char* crypto_tfm_alg_name(const crypto_tfm* tfm) { return tfm->alg->name; }
inline const char* crypto_tfm_alg_driver_name(const crypto_tfm* tfm) { return tfm->alg->driver; }
inline u32 crypto_tfm_get_flags(const crypto_tfm* tfm) { return tfm->flags; }
inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->flags &= ~flags; }
// The context at the algorithm's own alignment (it has the slack for it).
inline void* crypto_tfm_ctx_aligned(crypto_tfm* tfm) {
  uintptr_t mask = crypto_tfm_alg_alignmask(tfm);
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(tfm->__crt_ctx) + mask) & ~mask);
}

// ---- Registry and allocation -----------------------------------------------------

int crypto_register_alg(crypto_alg* alg);
int crypto_unregister_alg(crypto_alg* alg);
int crypto_register_algs(crypto_alg* algs, int count);
int crypto_unregister_algs(crypto_alg* algs, int count);

// 1 when an algorithm of that name, type and mask exists or can be built.
int crypto_has_alg(const char* name, u32 type, u32 mask);

// A transform of the kinds without a front end (cipher, compression, rng);
// an error pointer on failure.
crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask);
// mem is the start of the allocation, tfm the handle inside it.
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);
inline void crypto_free_tfm(crypto_tfm* tfm) { crypto_destroy_tfm(tfm, tfm); }

// ---- Single-block ciphers --------------------------------------------------------

struct crypto_cipher {
  crypto_tfm base;
};
inline crypto_tfm* crypto_cipher_tfm(crypto_cipher* c) { return &c->base; }
inline crypto_cipher* __crypto_cipher_cast(crypto_tfm* tfm) { return reinterpret_cast<crypto_cipher*>(tfm); }

inline crypto_cipher* crypto_alloc_cipher(const char* name, u32 type, u32 mask) {
  type &= ~CRYPTO_ALG_TYPE_MASK;
  type |= CRYPTO_ALG_TYPE_CIPHER;
  mask |= CRYPTO_ALG_TYPE_MASK;
  crypto_tfm* tfm = crypto_alloc_base(name, type, mask);
  return IS_ERR(tfm) ? static_cast<crypto_cipher*>(static_cast<void*>(tfm)) : __crypto_cipher_cast(tfm);
}
inline void crypto_free_cipher(crypto_cipher* c) {
  if (c) crypto_free_tfm(crypto_cipher_tfm(c));
}
inline int crypto_cipher_setkey(crypto_cipher* c, const u8* key, unsigned int keylen) {
  return c->base.crt.cipher.setkey(&c->base, key, keylen);
}
inline void crypto_cipher_encrypt_one(crypto_cipher* c, u8* dst, const u8* src) {
  c->base.crt.cipher.encrypt_one(&c->base, dst, src);
}
inline void crypto_cipher_decrypt_one(crypto_cipher* c, u8* dst, const u8* src) {
  c->base.crt.cipher.decrypt_one(&c->base, dst, src);
}
inline u32 crypto_cipher_blocksize(crypto_cipher* c) { return c->base.alg->blocksize; }
inline u32 crypto_cipher_get_flags(crypto_cipher* c) { return c->base.flags; }
inline void crypto_cipher_set_flags(crypto_cipher* c, u32 f) { c->base.flags |= f; }
inline void crypto_cipher_clear_flags(crypto_cipher* c, u32 f) { c->base.flags &= ~f; }

// Installs the operations of a cipher or compression transform (called by
// the allocation); the exit counterparts have nothing to undo.
int crypto_init_cipher_ops(crypto_tfm* tfm);
void crypto_exit_cipher_ops(crypto_tfm* tfm);
int crypto_init_compress_ops(crypto_tfm* tfm);
void crypto_exit_compress_ops(crypto_tfm* tfm);

// ---- Compression -----------------------------------------------------------------

struct crypto_comp {
  crypto_tfm base;
};
inline crypto_tfm* crypto_comp_tfm(crypto_comp* c) { return &c->base; }

inline crypto_comp* crypto_alloc_comp(const char* name, u32 type, u32 mask) {
  type &= ~CRYPTO_ALG_TYPE_MASK;
  type |= CRYPTO_ALG_TYPE_COMPRESS;
  mask |= CRYPTO_ALG_TYPE_MASK;
  return reinterpret_cast<crypto_comp*>(crypto_alloc_base(name, type, mask));
}
inline void crypto_free_comp(crypto_comp* c) {
  if (c) crypto_free_tfm(crypto_comp_tfm(c));
}
inline int crypto_comp_compress(crypto_comp* c, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  return c->base.crt.compress.compress(&c->base, src, slen, dst, dlen);
}
inline int crypto_comp_decompress(crypto_comp* c, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  return c->base.crt.compress.decompress(&c->base, src, slen, dst, dlen);
}

}  // namespace zelvo
