// Authenticated encryption with associated data (AEAD): a message is
// encrypted and a tag computed over it and over data that travels in clear;
// decryption checks the tag. Requests may complete later by their callback.
#pragma once

#include <zelvo/crypto_algapi.h>

namespace zelvo {

struct crypto_aead {
  crypto_tfm base;
};

struct aead_request {
  crypto_async_request base;
  unsigned int assoclen;
  unsigned int cryptlen;  // to encrypt; to decrypt, the tag included
  u8* iv;
  scatterlist* assoc;
  scatterlist* src;
  scatterlist* dst;
  alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct aead_givcrypt_request {
  u64 seq;
  u8* giv;
  alignas(CRYPTO_MINALIGN) aead_request areq;
};

// AEADs that generate their IVs themselves or need none, and those that
// rely on a separate generator.
extern const crypto_type crypto_aead_type;
extern const crypto_type crypto_nivaead_type;

inline crypto_tfm* crypto_aead_tfm(crypto_aead* tfm) { return &tfm->base; }
inline crypto_aead* __crypto_aead_cast(crypto_tfm* tfm) { return reinterpret_cast<crypto_aead*>(tfm); }
inline aead_tfm* crypto_aead_crt(crypto_aead* tfm) { return &tfm->base.crt.aead; }
inline unsigned int crypto_aead_ivsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->ivsize; }
inline unsigned int crypto_aead_authsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->authsize; }
inline unsigned int crypto_aead_blocksize(crypto_aead* tfm) { return tfm->base.alg->blocksize; }
inline unsigned int crypto_aead_alignmask(crypto_aead* tfm) { return tfm->base.alg->alignmask; }
inline unsigned int crypto_aead_reqsize(crypto_aead* tfm) { return crypto_aead_crt(tfm)->reqsize; }
inline void* crypto_aead_ctx(crypto_aead* tfm) { return crypto_tfm_ctx(&tfm->base); }
inline u32 crypto_aead_get_flags(crypto_aead* tfm) { return tfm->base.flags; }
inline void crypto_aead_set_flags(crypto_aead* tfm, u32 flags) { tfm->base.flags |= flags; }
inline void crypto_aead_clear_flags(crypto_aead* tfm, u32 flags) { tfm->base.flags &= ~flags; }

crypto_aead* crypto_alloc_aead(const char* name, u32 type, u32 mask);
inline void crypto_free_aead(crypto_aead* tfm) {
  if (tfm) crypto_free_tfm(crypto_aead_tfm(tfm));
}
// The key goes to the transform that runs the requests.
inline int crypto_aead_setkey(crypto_aead* tfm, const u8* key, unsigned int keylen) {
  aead_tfm* crt = crypto_aead_crt(tfm);
  return crt->setkey(crt->base, key, keylen);
}
int crypto_aead_setauthsize(crypto_aead* tfm, unsigned int authsize);

inline crypto_aead* crypto_aead_reqtfm(aead_request* req) { return __crypto_aead_cast(req->base.tfm); }
inline void* aead_request_ctx(aead_request* req) { return req->__ctx; }
inline void aead_request_set_tfm(aead_request* req, crypto_aead* tfm) {
  req->base.tfm = crypto_aead_tfm(crypto_aead_crt(tfm)->base);
}
inline void aead_request_set_callback(aead_request* req, u32 flags, crypto_completion_t complete, void* data) {
  req->base.complete = complete;
  req->base.data = data;
  req->base.flags = flags;
}
inline void aead_request_set_crypt(aead_request* req, scatterlist* src, scatterlist* dst, unsigned int cryptlen,
                                   u8* iv) {
  req->src = src;
  req->dst = dst;
  req->cryptlen = cryptlen;
  req->iv = iv;
}
inline void aead_request_set_assoc(aead_request* req, scatterlist* assoc, unsigned int assoclen) {
  req->assoc = assoc;
  req->assoclen = assoclen;
}
inline int crypto_aead_encrypt(aead_request* req) { return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req); }
inline int crypto_aead_decrypt(aead_request* req) { return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req); }

inline crypto_aead* aead_givcrypt_reqtfm(aead_givcrypt_request* req) { return crypto_aead_reqtfm(&req->areq); }
inline void aead_givcrypt_set_tfm(aead_givcrypt_request* req, crypto_aead* tfm) {
  req->areq.base.tfm = crypto_aead_tfm(tfm);
}
inline void aead_givcrypt_set_giv(aead_givcrypt_request* req, u8* giv, u64 seq) {
  req->giv = giv;
  req->seq = seq;
}
inline int crypto_aead_givencrypt(aead_givcrypt_request* req) {
  return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givencrypt(req);
}
inline int crypto_aead_givdecrypt(aead_givcrypt_request* req) {
  return crypto_aead_crt(aead_givcrypt_reqtfm(req))->givdecrypt(req);
}

crypto_alg* crypto_lookup_aead(const char* name, u32 type, u32 mask);
int crypto_grab_aead(crypto_spawn* spawn, const char* name, u32 type, u32 mask);
inline crypto_aead* crypto_spawn_aead(crypto_spawn* spawn) {
  return __crypto_aead_cast(crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK));
}

// The skeleton of IV-generator instances over an AEAD.
crypto_instance* aead_geniv_alloc(crypto_template* tmpl, rtattr** tb, u32 type, u32 mask);
void aead_geniv_free(crypto_instance* inst);
int aead_geniv_init(crypto_tfm* tfm);
void aead_geniv_exit(crypto_tfm* tfm);
inline crypto_aead* aead_geniv_base(crypto_aead* geniv) { return crypto_aead_crt(geniv)->base; }

}  // namespace zelvo
