// The "seqiv" IV generator: the IV of a message is its sequence number
// XORed with a random salt drawn once per transform. It wraps block
// ciphers and AEADs.
#include "internal.h"

#include <zelvo/crypto_aead.h>
#include <zelvo/crypto_rng.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

struct seqiv_ctx {
  spinlock lock;
  alignas(4) u8 salt[];
};

seqiv_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<seqiv_ctx*>(crypto_tfm_ctx(tfm)); }

void seqiv_geniv(seqiv_ctx* ctx, u8* info, u64 seq, unsigned int ivsize) {
  crypto_seq_block(info, seq, ivsize);
  crypto_xor(info, ctx->salt, ivsize);
}

bool misaligned(const void* p, unsigned int alignmask) { return reinterpret_cast<uintptr_t>(p) & alignmask; }
gfp_t req_gfp(u32 flags) { return (flags & REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC; }

// ---- Block ciphers --------------------------------------------------------------------

// Ends a request that ran on a private IV buffer.
void seqiv_complete2(skcipher_givcrypt_request* req, int err) {
  auto* subreq = static_cast<ablkcipher_request*>(ablkcipher_request_ctx(&req->creq));
  if (err == -EINPROGRESS) return;
  if (!err) memcpy(req->creq.info, subreq->info, crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)));
  kfree(subreq->info);
}

void seqiv_complete(crypto_async_request* base, int err) {
  auto* req = static_cast<skcipher_givcrypt_request*>(base->data);
  seqiv_complete2(req, err);
  req->creq.base.complete(&req->creq.base, err);
}

int seqiv_givencrypt(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  seqiv_ctx* ctx = ctx_of(crypto_ablkcipher_tfm(geniv));
  auto* subreq = static_cast<ablkcipher_request*>(ablkcipher_request_ctx(&req->creq));
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  crypto_completion_t compl_fn = req->creq.base.complete;
  void* data = req->creq.base.data;
  auto* info = static_cast<u8*>(req->creq.info);

  ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
  if (misaligned(info, crypto_ablkcipher_alignmask(geniv))) {
    info = static_cast<u8*>(kmalloc(ivsize, req_gfp(req->creq.base.flags)));
    if (!info) return -ENOMEM;
    compl_fn = seqiv_complete;
    data = req;
  }
  ablkcipher_request_set_callback(subreq, req->creq.base.flags, compl_fn, data);
  ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, info);
  seqiv_geniv(ctx, info, req->seq, ivsize);
  memcpy(req->giv, info, ivsize);
  int err = crypto_ablkcipher_encrypt(subreq);
  if (info != req->creq.info) seqiv_complete2(req, err);
  return err;
}

// The salt is drawn by the first caller, and the steady operation is
// installed only once it has been drawn: after a failed draw the next
// caller tries again instead of using a salt that was never filled.
int seqiv_givencrypt_first(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  seqiv_ctx* ctx = ctx_of(crypto_ablkcipher_tfm(geniv));
  int err = 0;
  {
    bh_spin_guard guard(&ctx->lock);
    ablkcipher_tfm* crt = crypto_ablkcipher_crt(geniv);
    if (crt->givencrypt == seqiv_givencrypt_first) {
      err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_ablkcipher_ivsize(geniv));
      if (!err) crt->givencrypt = seqiv_givencrypt;
    }
  }
  return err ? err : seqiv_givencrypt(req);
}

int seqiv_init(crypto_tfm* tfm) {
  spin_lock_init(&ctx_of(tfm)->lock);
  tfm->crt.ablkcipher.reqsize = sizeof(ablkcipher_request);
  return skcipher_geniv_init(tfm);
}

// ---- AEADs ----------------------------------------------------------------------------

void seqiv_aead_complete2(aead_givcrypt_request* req, int err) {
  auto* subreq = static_cast<aead_request*>(aead_request_ctx(&req->areq));
  if (err == -EINPROGRESS) return;
  if (!err) memcpy(req->areq.iv, subreq->iv, crypto_aead_ivsize(aead_givcrypt_reqtfm(req)));
  kfree(subreq->iv);
}

void seqiv_aead_complete(crypto_async_request* base, int err) {
  auto* req = static_cast<aead_givcrypt_request*>(base->data);
  seqiv_aead_complete2(req, err);
  req->areq.base.complete(&req->areq.base, err);
}

int seqiv_aead_givencrypt(aead_givcrypt_request* req) {
  crypto_aead* geniv = aead_givcrypt_reqtfm(req);
  seqiv_ctx* ctx = ctx_of(crypto_aead_tfm(geniv));
  aead_request* areq = &req->areq;
  auto* subreq = static_cast<aead_request*>(aead_request_ctx(areq));
  unsigned int ivsize = crypto_aead_ivsize(geniv);
  crypto_completion_t compl_fn = areq->base.complete;
  void* data = areq->base.data;
  u8* info = areq->iv;

  aead_request_set_tfm(subreq, aead_geniv_base(geniv));
  if (misaligned(info, crypto_aead_alignmask(geniv))) {
    info = static_cast<u8*>(kmalloc(ivsize, req_gfp(areq->base.flags)));
    if (!info) return -ENOMEM;
    compl_fn = seqiv_aead_complete;
    data = req;
  }
  aead_request_set_callback(subreq, areq->base.flags, compl_fn, data);
  aead_request_set_crypt(subreq, areq->src, areq->dst, areq->cryptlen, info);
  aead_request_set_assoc(subreq, areq->assoc, areq->assoclen);
  seqiv_geniv(ctx, info, req->seq, ivsize);
  memcpy(req->giv, info, ivsize);
  int err = crypto_aead_encrypt(subreq);
  if (info != areq->iv) seqiv_aead_complete2(req, err);
  return err;
}

int seqiv_aead_givencrypt_first(aead_givcrypt_request* req) {
  crypto_aead* geniv = aead_givcrypt_reqtfm(req);
  seqiv_ctx* ctx = ctx_of(crypto_aead_tfm(geniv));
  int err = 0;
  {
    bh_spin_guard guard(&ctx->lock);
    aead_tfm* crt = crypto_aead_crt(geniv);
    if (crt->givencrypt == seqiv_aead_givencrypt_first) {
      err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(geniv));
      if (!err) crt->givencrypt = seqiv_aead_givencrypt;
    }
  }
  return err ? err : seqiv_aead_givencrypt(req);
}

int seqiv_aead_init(crypto_tfm* tfm) {
  spin_lock_init(&ctx_of(tfm)->lock);
  tfm->crt.aead.reqsize = sizeof(aead_request);
  return aead_geniv_init(tfm);
}

// ---- Template -------------------------------------------------------------------------

crypto_instance* seqiv_alloc(rtattr** tb);
void seqiv_free(crypto_instance* inst);

crypto_template seqiv_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = seqiv_alloc, .free = seqiv_free,
    .create = nullptr, .name = "seqiv"};

crypto_instance* seqiv_alloc(rtattr** tb) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  int err = crypto_get_default_rng();
  if (err) return static_cast<crypto_instance*>(ERR_PTR(err));

  crypto_instance* inst;
  bool aead = (algt->type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD;
  if (aead) {
    inst = aead_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
    if (!IS_ERR(inst)) {
      inst->alg.aead.givencrypt = seqiv_aead_givencrypt_first;
      inst->alg.init = seqiv_aead_init;
      inst->alg.exit = aead_geniv_exit;
      inst->alg.ctxsize = inst->alg.aead.ivsize;
    }
  } else {
    inst = skcipher_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
    if (!IS_ERR(inst)) {
      inst->alg.ablkcipher.givencrypt = seqiv_givencrypt_first;
      inst->alg.init = seqiv_init;
      inst->alg.exit = skcipher_geniv_exit;
      inst->alg.ctxsize = inst->alg.ablkcipher.ivsize;
    }
  }
  if (IS_ERR(inst)) {
    crypto_put_default_rng();
    return inst;
  }
  // IV and salt are combined a 32-bit word at a time.
  inst->alg.alignmask |= 3;
  inst->alg.ctxsize += sizeof(seqiv_ctx);
  return inst;
}

void seqiv_free(crypto_instance* inst) {
  if ((inst->alg.flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD) aead_geniv_free(inst);
  else skcipher_geniv_free(inst);
  crypto_put_default_rng();
}


}  // namespace

int seqiv_module_init() { return crypto_register_template(&seqiv_tmpl); }
void seqiv_module_exit() { crypto_unregister_template(&seqiv_tmpl); }

device_initcall(seqiv_module_init);

}  // namespace zelvo
