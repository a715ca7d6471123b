// Asynchronous block ciphers (ablkcipher) and their IV-generating form
// (givcipher): whole messages in scatter lists, through requests that may
// complete later by their callback. A synchronous block cipher can be used
// through this view too; the IV-generator templates wrap ciphers into the
// givcipher kind.
#pragma once

#include <zelvo/crypto_blkcipher.h>

namespace zelvo {

struct crypto_ablkcipher {
  crypto_tfm base;
};

struct ablkcipher_request {
  crypto_async_request base;
  unsigned int nbytes;
  void* info;  // the IV
  scatterlist* src;
  scatterlist* dst;
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

// The request of givencrypt and givdecrypt: the caller's sequence number,
// and where the IV chosen for it goes.
struct skcipher_givcrypt_request {
  u64 seq;
  u8* giv;
  alignas(CRYPTO_MINALIGN) ablkcipher_request creq;
};

extern const crypto_type crypto_ablkcipher_type;
extern const crypto_type crypto_givcipher_type;
// The generator of ciphers that name none: "eseqiv" with two possible CPUs.
extern const char* skcipher_default_geniv;

inline crypto_tfm* crypto_ablkcipher_tfm(crypto_ablkcipher* tfm) { return &tfm->base; }
inline crypto_ablkcipher* __crypto_ablkcipher_cast(crypto_tfm* tfm) { return reinterpret_cast<crypto_ablkcipher*>(tfm); }
inline ablkcipher_tfm* crypto_ablkcipher_crt(crypto_ablkcipher* tfm) { return &tfm->base.crt.ablkcipher; }
inline unsigned int crypto_ablkcipher_ivsize(crypto_ablkcipher* tfm) { return crypto_ablkcipher_crt(tfm)->ivsize; }
inline unsigned int crypto_ablkcipher_blocksize(crypto_ablkcipher* tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_ablkcipher_alignmask(crypto_ablkcipher* tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_ablkcipher_reqsize(crypto_ablkcipher* tfm) { return crypto_ablkcipher_crt(tfm)->reqsize; }
inline void* crypto_ablkcipher_ctx(crypto_ablkcipher* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline u32 crypto_ablkcipher_get_flags(crypto_ablkcipher* tfm) { return tfm->base.flags; }
inline void crypto_ablkcipher_set_flags(crypto_ablkcipher* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_ablkcipher_clear_flags(crypto_ablkcipher* tfm, u32 flags) { tfm->base.flags &= ~flags; }
inline const char* crypto_ablkcipher_driver_name(crypto_ablkcipher* tfm) { return tfm->base.alg->driver; }

crypto_ablkcipher* crypto_alloc_ablkcipher(const char* name, u32 type, u32 mask);
inline void crypto_free_ablkcipher(crypto_ablkcipher* tfm) {
  if (tfm) crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
// The key goes to the transform that runs the requests.
inline int crypto_ablkcipher_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen) {
  ablkcipher_tfm* crt = crypto_ablkcipher_crt(tfm);
  return crt->setkey(crt->base, key, keylen);
}

inline crypto_ablkcipher* crypto_ablkcipher_reqtfm(ablkcipher_request* req) {
  return __crypto_ablkcipher_cast(req->base.tfm);
}
inline void* ablkcipher_request_ctx(ablkcipher_request* req) { return req->__ctx; }
inline void ablkcipher_request_set_tfm(ablkcipher_request* req, crypto_ablkcipher* tfm) {
  req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
inline void ablkcipher_request_set_callback(ablkcipher_request* req, u32 flags, crypto_completion_t complete,
                                            void* data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
inline void ablkcipher_request_set_crypt(ablkcipher_request* req, scatterlist* src, scatterlist* dst,
                                         unsigned int nbytes, void* iv) {
  req->src = src;
  req->dst = dst;
  req->nbytes = nbytes;
  req->info = iv;
}
inline int crypto_ablkcipher_encrypt(ablkcipher_request* req) {
  return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
inline int crypto_ablkcipher_decrypt(ablkcipher_request* req) {
  return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}

inline crypto_ablkcipher* skcipher_givcrypt_reqtfm(skcipher_givcrypt_request* req) {
  return crypto_ablkcipher_reqtfm(&req->creq);
}
// The IV-generating requests go to the transform itself, not to base.
inline void skcipher_givcrypt_set_tfm(skcipher_givcrypt_request* req, crypto_ablkcipher* tfm) {
  req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
inline void skcipher_givcrypt_set_giv(skcipher_givcrypt_request* req, u8* giv, u64 seq) {
  req->giv = giv;
  req->seq = seq;
}
inline int crypto_skcipher_givencrypt(skcipher_givcrypt_request* req) {
  return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givencrypt(req);
}
inline int crypto_skcipher_givdecrypt(skcipher_givcrypt_request* req) {
  return crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req))->givdecrypt(req);
}

// Installs the asynchronous view with these operations; a cipher without
// IV gets plain encryption and decryption as its IV-generating ones.
void crypto_ablkcipher_view(crypto_tfm* tfm, int (*setkey)(crypto_ablkcipher*, const u8*, unsigned int),
                            int (*encrypt)(ablkcipher_request*), int (*decrypt)(ablkcipher_request*),
                            unsigned int ivsize);

// The asynchronous view's operations over a synchronous algorithm.
int async_setkey(crypto_ablkcipher* tfm, const u8* key, unsigned int keylen);
int async_encrypt(ablkcipher_request* req);
int async_decrypt(ablkcipher_request* req);

// The cipher of that name in a form that can generate IVs (building its
// default generator when needed), with a reference; -EAGAIN asks the caller
// to look again.
crypto_alg* crypto_lookup_skcipher(const char* name, u32 type, u32 mask);
int crypto_grab_skcipher(crypto_spawn* spawn, const char* name, u32 type, u32 mask);
const char* crypto_default_geniv(const crypto_alg* alg);
inline crypto_alg* crypto_skcipher_spawn_alg(crypto_spawn* spawn) { return spawn->alg; }
inline crypto_ablkcipher* crypto_spawn_skcipher(crypto_spawn* spawn) {
  crypto_tfm* tfm = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
  return reinterpret_cast<crypto_ablkcipher*>(tfm);
}
// IV size and key limits of either block-cipher record.
unsigned int crypto_skcipher_alg_ivsize(const crypto_alg* alg);

// The skeleton of IV-generator instances over a block cipher.
crypto_instance* skcipher_geniv_alloc(crypto_template* tmpl, rtattr** tb, u32 type, u32 mask);
void skcipher_geniv_free(crypto_instance* inst);
int skcipher_geniv_init(crypto_tfm* tfm);
void skcipher_geniv_exit(crypto_tfm* tfm);
inline crypto_ablkcipher* skcipher_geniv_cipher(crypto_ablkcipher* geniv) { return crypto_ablkcipher_crt(geniv)->base; }

// ---- The walk of asynchronous (hardware) drivers ------------------------------------

// Chunks are handed out as pages and offsets. A unit that is split or
// misaligned is bounced through a buffer of its own that stays queued on
// buffers until the driver's hardware is done: __ablkcipher_walk_complete
// then writes each to its destination and frees it.
struct ablkcipher_walk {
  struct {
    struct page* page;
    unsigned int offset;
  } src, dst;
  scatter_walk in;
  unsigned int nbytes;  // bytes in the current chunk
  scatter_walk out;
  unsigned int total;  // bytes still to process, the current chunk included
  list_head buffers;
  u8* iv;
  u8* iv_buffer;
  u32 flags;
  u32 block_size;
};

inline constexpr u32 ABLKCIPHER_WALK_SLOW = 0x1;

inline void ablkcipher_walk_init(ablkcipher_walk* walk, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  walk->in.sg = src;
  walk->out.sg = dst;
  walk->total = nbytes;
  INIT_LIST_HEAD(&walk->buffers);
}

// As blkcipher_walk_phys and blkcipher_walk_done, for a request.
int ablkcipher_walk_phys(ablkcipher_request* req, ablkcipher_walk* walk);
int ablkcipher_walk_done(ablkcipher_request* req, ablkcipher_walk* walk, int err);
void __ablkcipher_walk_complete(ablkcipher_walk* walk);
inline void ablkcipher_walk_complete(ablkcipher_walk* walk) {
  if (!list_empty(&walk->buffers)) __ablkcipher_walk_complete(walk);
}

}  // namespace zelvo
