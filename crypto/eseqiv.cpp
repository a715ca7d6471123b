// The "eseqiv" IV generator, for chaining modes whose IV is one block: the
// sequence number's block is encrypted in front of the message with a
// random salt as IV, so that the message's IV is the encryption of salt XOR
// sequence block and the message is chained from it.
#include "internal.h"

#include <zelvo/crypto_rng.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

struct eseqiv_request_ctx {
  scatterlist src[2];
  scatterlist dst[2];
  alignas(CRYPTO_MINALIGN) u8 tail[];  // the IV area, then the child's sub-request at reqoff
};

struct eseqiv_ctx {
  spinlock lock;
  unsigned int reqoff;
  alignas(8) u8 salt[];
};

eseqiv_ctx* ctx_of(crypto_ablkcipher* tfm) { return static_cast<eseqiv_ctx*>(crypto_ablkcipher_ctx(tfm)); }

u8* iv_area(eseqiv_request_ctx* reqctx, crypto_ablkcipher* geniv) {
  return crypto_align_ptr(reqctx->tail, crypto_ablkcipher_alignmask(geniv));
}

void eseqiv_complete2(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  auto* reqctx = static_cast<eseqiv_request_ctx*>(ablkcipher_request_ctx(&req->creq));
  memcpy(req->giv, iv_area(reqctx, geniv), crypto_ablkcipher_ivsize(geniv));
}

void eseqiv_complete(crypto_async_request* base, int err) {
  auto* req = static_cast<skcipher_givcrypt_request*>(base->data);
  if (!err) eseqiv_complete2(req);
  req->creq.base.complete(&req->creq.base, err);
}

// head[0] is the IV block; when the data follow it in memory the first data
// entry is merged into it, so that the chained block is contiguous.
void eseqiv_chain(scatterlist* head, scatterlist* sg, bool contiguous) {
  if (contiguous) {
    head->length += sg->length;
    sg = sg_is_last(sg) ? nullptr : sg_next(sg);
  }
  if (sg) scatterwalk_sg_chain(head, 2, sg);
  else sg_mark_end(head);
}

int eseqiv_givencrypt(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  eseqiv_ctx* ctx = ctx_of(geniv);
  auto* reqctx = static_cast<eseqiv_request_ctx*>(ablkcipher_request_ctx(&req->creq));
  auto* subreq = reinterpret_cast<ablkcipher_request*>(reqctx->tail + ctx->reqoff);
  unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
  scatterlist* osrc = req->creq.src;
  scatterlist* odst = req->creq.dst;
  u8* vsrc = static_cast<u8*>(sg_virt(osrc));
  u8* vdst = static_cast<u8*>(sg_virt(odst));
  u8* giv = req->giv;
  crypto_completion_t compl_fn = req->creq.base.complete;
  void* data = req->creq.base.data;

  ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
  if (vsrc != giv + ivsize && vdst != giv + ivsize) {
    giv = iv_area(reqctx, geniv);
    compl_fn = eseqiv_complete;
    data = req;
  }
  ablkcipher_request_set_callback(subreq, req->creq.base.flags, compl_fn, data);

  sg_init_table(reqctx->src, 2);
  sg_set_buf(reqctx->src, giv, ivsize);
  eseqiv_chain(reqctx->src, osrc, vsrc == giv + ivsize);
  scatterlist* dst = reqctx->src;
  if (osrc != odst) {
    sg_init_table(reqctx->dst, 2);
    sg_set_buf(reqctx->dst, giv, ivsize);
    eseqiv_chain(reqctx->dst, odst, vdst == giv + ivsize);
    dst = reqctx->dst;
  }
  ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);
  memcpy(req->creq.info, ctx->salt, ivsize);
  // The block encrypted in front of the message is the sequence block, in
  // whichever buffer the encryption starts from.
  crypto_seq_block(giv, req->seq, ivsize);

  int err = crypto_ablkcipher_encrypt(subreq);
  if (!err && giv != req->giv) eseqiv_complete2(req);
  return err;
}

// The salt is drawn before the steady operation is installed, so that a
// failed draw is tried again by the next caller.
int eseqiv_givencrypt_first(skcipher_givcrypt_request* req) {
  crypto_ablkcipher* geniv = skcipher_givcrypt_reqtfm(req);
  eseqiv_ctx* ctx = ctx_of(geniv);
  int err = 0;
  {
    bh_spin_guard guard(&ctx->lock);
    ablkcipher_tfm* crt = crypto_ablkcipher_crt(geniv);
    if (crt->givencrypt == eseqiv_givencrypt_first) {
      err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_ablkcipher_ivsize(geniv));
      if (!err) crt->givencrypt = eseqiv_givencrypt;
    }
  }
  return err ? err : eseqiv_givencrypt(req);
}

int eseqiv_init(crypto_tfm* tfm) {
  crypto_ablkcipher* geniv = __crypto_ablkcipher_cast(tfm);
  eseqiv_ctx* ctx = ctx_of(geniv);
  spin_lock_init(&ctx->lock);
  unsigned int area = crypto_ablkcipher_alignmask(geniv) + crypto_ablkcipher_ivsize(geniv);
  ctx->reqoff = (area + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
  tfm->crt.ablkcipher.reqsize = sizeof(eseqiv_request_ctx) + ctx->reqoff + sizeof(ablkcipher_request);
  return skcipher_geniv_init(tfm);
}

crypto_instance* eseqiv_alloc(rtattr** tb);
void eseqiv_free(crypto_instance* inst);

crypto_template eseqiv_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = eseqiv_alloc, .free = eseqiv_free,
    .create = nullptr, .name = "eseqiv"};

crypto_instance* eseqiv_alloc(rtattr** tb) {
  int err = crypto_get_default_rng();
  if (err) return static_cast<crypto_instance*>(ERR_PTR(err));
  crypto_instance* inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
  if (!IS_ERR(inst) && inst->alg.ablkcipher.ivsize != inst->alg.blocksize) {
    skcipher_geniv_free(inst);
    inst = static_cast<crypto_instance*>(ERR_PTR(-EINVAL));
  }
  if (IS_ERR(inst)) {
    crypto_put_default_rng();
    return inst;
  }
  inst->alg.ablkcipher.givencrypt = eseqiv_givencrypt_first;
  inst->alg.init = eseqiv_init;
  inst->alg.exit = skcipher_geniv_exit;
  inst->alg.ctxsize = sizeof(eseqiv_ctx) + inst->alg.ablkcipher.ivsize;
  return inst;
}

void eseqiv_free(crypto_instance* inst) {
  skcipher_geniv_free(inst);
  crypto_put_default_rng();
}


}  // namespace

int eseqiv_module_init() { return crypto_register_template(&eseqiv_tmpl); }
void eseqiv_module_exit() { crypto_unregister_template(&eseqiv_tmpl); }

device_initcall(eseqiv_module_init);

}  // namespace zelvo
