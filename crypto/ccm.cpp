// Counter with CBC-MAC (CCM) authenticated encryption over a 16-byte block
// cipher: "ccm_base" names its CTR cipher and its block cipher, "ccm" builds
// on ctr(cipher), and "rfc4309" wraps a CCM AEAD with IPsec's nonce layout
// (a 3-byte salt from the key and an 8-byte explicit IV).
#include "internal.h"

#include <zelvo/crypto_aead.h>
#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr unsigned int CCM_BLOCK = 16;

struct ccm_instance_ctx {
  crypto_spawn cipher;
  crypto_spawn ctr;
};

struct crypto_ccm_ctx {
  crypto_cipher* cipher;
  crypto_ablkcipher* ctr;
};

struct crypto_ccm_req_priv_ctx {
  u8 odata[CCM_BLOCK];     // the running CBC-MAC, then the tag
  u8 idata[CCM_BLOCK];     // a partial input block
  u8 auth_tag[CCM_BLOCK];  // the received tag
  u32 ilen;                // bytes pending in idata
  u32 flags;
  scatterlist src[2];
  scatterlist dst[2];
  alignas(CRYPTO_MINALIGN) ablkcipher_request abreq;  // the CTR child's, its context follows
};

crypto_ccm_ctx* ctx_of(crypto_aead* tfm) { return static_cast<crypto_ccm_ctx*>(crypto_aead_ctx(tfm)); }

crypto_ccm_req_priv_ctx* priv_of(aead_request* req) {
  uintptr_t align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
  return static_cast<crypto_ccm_req_priv_ctx*>(crypto_align_ptr(aead_request_ctx(req), align));
}

int crypto_ccm_setkey(crypto_aead* aead, const u8* key, unsigned int keylen) {
  crypto_ccm_ctx* ctx = ctx_of(aead);
  crypto_tfm* ctr = crypto_ablkcipher_tfm(ctx->ctr);
  crypto_pass_req_flags(ctr, crypto_aead_tfm(aead));
  int err = crypto_ablkcipher_setkey(ctx->ctr, key, keylen);
  crypto_pass_res_flags(crypto_aead_tfm(aead), ctr);
  if (err) return err;
  crypto_tfm* cipher = crypto_cipher_tfm(ctx->cipher);
  crypto_pass_req_flags(cipher, crypto_aead_tfm(aead));
  err = crypto_cipher_setkey(ctx->cipher, key, keylen);
  crypto_pass_res_flags(crypto_aead_tfm(aead), cipher);
  return err;
}

int crypto_ccm_setauthsize(crypto_aead*, unsigned int authsize) {
  return (authsize >= 4 && authsize <= 16 && !(authsize & 1)) ? 0 : -EINVAL;
}

// The message length, big-endian, in the last csize bytes of a block.
int set_msg_len(u8* block, unsigned int msglen, unsigned int csize) {
  memset(block, 0, csize);
  block += csize;
  if (csize >= 4) csize = 4;
  else if (msglen >= (1u << (8 * csize))) return -EOVERFLOW;
  u8 be[4];
  store_be32(be, msglen);
  memcpy(block - csize, be + 4 - csize, csize);
  return 0;
}

// B0: flags, nonce and message length.
int format_input(u8* info, aead_request* req, unsigned int cryptlen) {
  unsigned int lp = req->iv[0];
  unsigned int l = lp + 1;
  memcpy(info, req->iv, CCM_BLOCK);
  info[0] |= static_cast<u8>(8 * ((crypto_aead_authsize(crypto_aead_reqtfm(req)) - 2) / 2));
  if (req->assoclen) info[0] |= 64;
  return set_msg_len(info + CCM_BLOCK - l, cryptlen, l);
}

unsigned int format_adata(u8* adata, unsigned int a) {
  if (a < 65280) {
    adata[0] = static_cast<u8>(a >> 8);
    adata[1] = static_cast<u8>(a);
    return 2;
  }
  adata[0] = 0xff;
  adata[1] = 0xfe;
  store_be32(adata + 2, a);
  return 6;
}

void compute_mac(crypto_cipher* tfm, const u8* data, unsigned int n, crypto_ccm_req_priv_ctx* pctx) {
  if (pctx->ilen) {
    unsigned int take = CCM_BLOCK - pctx->ilen;
    if (take > n) take = n;
    memcpy(pctx->idata + pctx->ilen, data, take);
    pctx->ilen += take;
    data += take;
    n -= take;
    if (pctx->ilen < CCM_BLOCK) return;
    crypto_xor(pctx->odata, pctx->idata, CCM_BLOCK);
    crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
    pctx->ilen = 0;
  }
  for (; n >= CCM_BLOCK; data += CCM_BLOCK, n -= CCM_BLOCK) {
    crypto_xor(pctx->odata, data, CCM_BLOCK);
    crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
  }
  if (n) {
    memcpy(pctx->idata, data, n);
    pctx->ilen = n;
  }
}

// Feeds len bytes of a scatter list, page by page, then pads what is pending.
void get_data(crypto_cipher* tfm, crypto_ccm_req_priv_ctx* pctx, scatterlist* sg, unsigned int len) {
  for (; len && sg; sg = sg_next(sg)) {
    unsigned int off = sg->offset;
    unsigned int left = sg->length < len ? sg->length : len;
    auto* base = static_cast<u8*>(page_address(sg_page(sg)));
    while (left) {
      unsigned int n = PAGE_SIZE - (off & (PAGE_SIZE - 1));
      if (n > left) n = left;
      compute_mac(tfm, base + off, n, pctx);
      off += n;
      left -= n;
      len -= n;
      if (pctx->flags & REQ_MAY_SLEEP) cond_resched();
    }
  }
  if (pctx->ilen) {
    memset(pctx->idata + pctx->ilen, 0, CCM_BLOCK - pctx->ilen);
    crypto_xor(pctx->odata, pctx->idata, CCM_BLOCK);
    crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
    pctx->ilen = 0;
  }
}

int crypto_ccm_auth(aead_request* req, scatterlist* plain, unsigned int cryptlen) {
  crypto_ccm_req_priv_ctx* pctx = priv_of(req);
  crypto_cipher* cipher = ctx_of(crypto_aead_reqtfm(req))->cipher;
  int err = format_input(pctx->odata, req, cryptlen);
  if (err) return err;
  crypto_cipher_encrypt_one(cipher, pctx->odata, pctx->odata);
  pctx->ilen = 0;
  if (req->assoclen) {
    pctx->ilen = format_adata(pctx->idata, req->assoclen);
    get_data(cipher, pctx, req->assoc, req->assoclen);
  }
  get_data(cipher, pctx, plain, cryptlen);
  return 0;
}

int crypto_ccm_check_iv(const u8* iv) { return (iv[0] < 1 || iv[0] > 7) ? -EINVAL : 0; }

// Counter block 0: the counter field (the last L bytes) zeroed.
void zero_counter(u8* iv) { memset(iv + 15 - iv[0], 0, iv[0] + 1u); }

// The CTR request over block and the caller's lists: block first, so that
// it is crypted with counter 0 and the message with counters 1 on.
void set_ctr_request(aead_request* req, u8* block, unsigned int nbytes, crypto_completion_t done) {
  crypto_ccm_req_priv_ctx* pctx = priv_of(req);
  sg_init_table(pctx->src, 2);
  sg_set_buf(pctx->src, block, CCM_BLOCK);
  scatterwalk_sg_chain(pctx->src, 2, req->src);
  scatterlist* dst = pctx->src;
  if (req->src != req->dst) {
    sg_init_table(pctx->dst, 2);
    sg_set_buf(pctx->dst, block, CCM_BLOCK);
    scatterwalk_sg_chain(pctx->dst, 2, req->dst);
    dst = pctx->dst;
  }
  ablkcipher_request* abreq = &pctx->abreq;
  ablkcipher_request_set_tfm(abreq, ctx_of(crypto_aead_reqtfm(req))->ctr);
  ablkcipher_request_set_callback(abreq, pctx->flags, done, req);
  ablkcipher_request_set_crypt(abreq, pctx->src, dst, nbytes + CCM_BLOCK, req->iv);
}

void aead_request_complete(aead_request* req, int err) { req->base.complete(&req->base, err); }

void crypto_ccm_encrypt_done(crypto_async_request* areq, int err) {
  auto* req = static_cast<aead_request*>(areq->data);
  if (!err) {
    crypto_ccm_req_priv_ctx* pctx = priv_of(req);
    scatterwalk_map_and_copy(pctx->odata, req->dst, req->cryptlen, crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
  }
  aead_request_complete(req, err);
}

int crypto_ccm_encrypt(aead_request* req) {
  crypto_ccm_req_priv_ctx* pctx = priv_of(req);
  int err = crypto_ccm_check_iv(req->iv);
  if (err) return err;
  pctx->flags = req->base.flags;
  err = crypto_ccm_auth(req, req->src, req->cryptlen);
  if (err) return err;
  zero_counter(req->iv);
  set_ctr_request(req, pctx->odata, req->cryptlen, crypto_ccm_encrypt_done);
  err = crypto_ablkcipher_encrypt(&pctx->abreq);
  if (err) return err;
  scatterwalk_map_and_copy(pctx->odata, req->dst, req->cryptlen, crypto_aead_authsize(crypto_aead_reqtfm(req)), 1);
  return 0;
}

// Authenticates the decrypted text and checks the tag in constant time.
int crypto_ccm_verify(aead_request* req) {
  crypto_ccm_req_priv_ctx* pctx = priv_of(req);
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  int err = crypto_ccm_auth(req, req->dst, req->cryptlen - authsize);
  if (err) return err;
  return crypto_memneq(pctx->auth_tag, pctx->odata, authsize) ? -EBADMSG : 0;
}

void crypto_ccm_decrypt_done(crypto_async_request* areq, int err) {
  auto* req = static_cast<aead_request*>(areq->data);
  if (!err) err = crypto_ccm_verify(req);
  aead_request_complete(req, err);
}

int crypto_ccm_decrypt(aead_request* req) {
  crypto_ccm_req_priv_ctx* pctx = priv_of(req);
  unsigned int authsize = crypto_aead_authsize(crypto_aead_reqtfm(req));
  if (req->cryptlen < authsize) return -EINVAL;
  unsigned int cryptlen = req->cryptlen - authsize;
  int err = crypto_ccm_check_iv(req->iv);
  if (err) return err;
  pctx->flags = req->base.flags;
  scatterwalk_map_and_copy(pctx->auth_tag, req->src, cryptlen, authsize, 0);
  zero_counter(req->iv);
  set_ctr_request(req, pctx->auth_tag, cryptlen, crypto_ccm_decrypt_done);
  err = crypto_ablkcipher_decrypt(&pctx->abreq);
  if (err) return err;
  return crypto_ccm_verify(req);
}

int crypto_ccm_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  auto* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
  auto* ctx = static_cast<crypto_ccm_ctx*>(crypto_tfm_ctx(tfm));
  crypto_tfm* cipher = crypto_spawn_tfm(&ictx->cipher, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return static_cast<int>(PTR_ERR(cipher));
  crypto_ablkcipher* ctr = crypto_spawn_skcipher(&ictx->ctr);
  if (IS_ERR(ctr)) {
    crypto_free_tfm(cipher);
    return static_cast<int>(PTR_ERR(ctr));
  }
  ctx->cipher = __crypto_cipher_cast(cipher);
  ctx->ctr = ctr;
  unsigned int align = crypto_tfm_alg_alignmask(tfm) & ~(CRYPTO_MINALIGN - 1);
  tfm->crt.aead.reqsize = align + sizeof(crypto_ccm_req_priv_ctx) + crypto_ablkcipher_reqsize(ctr);
  return 0;
}

void crypto_ccm_exit_tfm(crypto_tfm* tfm) {
  auto* ctx = static_cast<crypto_ccm_ctx*>(crypto_tfm_ctx(tfm));
  crypto_free_cipher(ctx->cipher);
  crypto_free_ablkcipher(ctx->ctr);
}

template <typename T> T* err_ptr(int err) { return static_cast<T*>(ERR_PTR(err)); }

// Binds both spawns and fills the instance record; undoes the spawns on failure.
int crypto_ccm_fill(crypto_instance* inst, crypto_alg* cipher, const char* full_name, const char* ctr_name, u32 sync) {
  auto* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
  int err = crypto_init_spawn(&ictx->cipher, cipher, inst, CRYPTO_ALG_TYPE_MASK);
  if (err) return err;
  ictx->ctr.inst = inst;
  err = crypto_grab_skcipher(&ictx->ctr, ctr_name, 0, sync);
  crypto_alg* ctr = ictx->ctr.alg;
  if (!err) {
    if (ctr->blocksize != 1 || crypto_skcipher_alg_ivsize(ctr) != CCM_BLOCK)
      err = -EINVAL;
    else if (snprintf(inst->alg.driver, CRYPTO_MAX_ALG_NAME, "ccm_base(%s,%s)", ctr->driver, cipher->driver) >=
             int(CRYPTO_MAX_ALG_NAME))
      err = -ENAMETOOLONG;
    if (err) crypto_drop_spawn(&ictx->ctr);
  }
  if (err) {
    crypto_drop_spawn(&ictx->cipher);
    return err;
  }
  strlcpy(inst->alg.name, full_name, CRYPTO_MAX_ALG_NAME);
  inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | (ctr->flags & F_ASYNC);
  inst->alg.priority = cipher->priority + ctr->priority;
  inst->alg.blocksize = 1;
  inst->alg.alignmask = cipher->alignmask | ctr->alignmask | 3;
  inst->alg.type = &crypto_aead_type;
  inst->alg.aead.ivsize = CCM_BLOCK;
  inst->alg.aead.maxauthsize = CCM_BLOCK;
  inst->alg.ctxsize = sizeof(crypto_ccm_ctx);
  inst->alg.init = crypto_ccm_init_tfm;
  inst->alg.exit = crypto_ccm_exit_tfm;
  inst->alg.aead.setkey = crypto_ccm_setkey;
  inst->alg.aead.setauthsize = crypto_ccm_setauthsize;
  inst->alg.aead.encrypt = crypto_ccm_encrypt;
  inst->alg.aead.decrypt = crypto_ccm_decrypt;
  return 0;
}

crypto_instance* crypto_ccm_alloc_common(rtattr** tb, const char* full_name, const char* ctr_name,
                                         const char* cipher_name) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask) return err_ptr<crypto_instance>(-EINVAL);

  crypto_alg* cipher = crypto_alg_mod_lookup(cipher_name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return reinterpret_cast<crypto_instance*>(cipher);
  crypto_instance* inst = err_ptr<crypto_instance>(-EINVAL);
  if (cipher->blocksize == CCM_BLOCK) {
    inst = crypto_alloc_spawn_instance(sizeof(ccm_instance_ctx));
    if (!IS_ERR(inst)) {
      int err = crypto_ccm_fill(inst, cipher, full_name, ctr_name, crypto_requires_sync(algt->type, algt->mask));
      if (err) {
        kfree(inst);
        inst = err_ptr<crypto_instance>(err);
      }
    }
  }
  crypto_mod_put(cipher);
  return inst;
}

crypto_instance* crypto_ccm_alloc(rtattr** tb) {
  const char* cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return err_ptr<crypto_instance>(static_cast<int>(PTR_ERR(cipher_name)));
  char ctr_name[CRYPTO_MAX_ALG_NAME];
  char full_name[CRYPTO_MAX_ALG_NAME];
  if (snprintf(ctr_name, sizeof(ctr_name), "ctr(%s)", cipher_name) >= int(sizeof(ctr_name)) ||
      snprintf(full_name, sizeof(full_name), "ccm(%s)", cipher_name) >= int(sizeof(full_name)))
    return err_ptr<crypto_instance>(-ENAMETOOLONG);
  return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

crypto_instance* crypto_ccm_base_alloc(rtattr** tb) {
  const char* ctr_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ctr_name)) return err_ptr<crypto_instance>(static_cast<int>(PTR_ERR(ctr_name)));
  const char* cipher_name = crypto_attr_alg_name(tb[2]);
  if (IS_ERR(cipher_name)) return err_ptr<crypto_instance>(static_cast<int>(PTR_ERR(cipher_name)));
  char full_name[CRYPTO_MAX_ALG_NAME];
  if (snprintf(full_name, sizeof(full_name), "ccm_base(%s,%s)", ctr_name, cipher_name) >= int(sizeof(full_name)))
    return err_ptr<crypto_instance>(-ENAMETOOLONG);
  return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

void crypto_ccm_free(crypto_instance* inst) {
  auto* ictx = static_cast<ccm_instance_ctx*>(crypto_instance_ctx(inst));
  crypto_drop_spawn(&ictx->cipher);
  crypto_drop_spawn(&ictx->ctr);
  kfree(inst);
}

// ---- RFC 4309 -------------------------------------------------------------------------

struct crypto_rfc4309_ctx {
  crypto_aead* child;
  u8 nonce[3];
};

crypto_rfc4309_ctx* rfc4309_ctx_of(crypto_aead* tfm) { return static_cast<crypto_rfc4309_ctx*>(crypto_aead_ctx(tfm)); }

int crypto_rfc4309_setkey(crypto_aead* parent, const u8* key, unsigned int keylen) {
  crypto_rfc4309_ctx* ctx = rfc4309_ctx_of(parent);
  if (keylen < 3) return -EINVAL;
  keylen -= 3;
  memcpy(ctx->nonce, key + keylen, 3);
  crypto_tfm* child = crypto_aead_tfm(ctx->child);
  crypto_pass_req_flags(child, crypto_aead_tfm(parent));
  int err = crypto_aead_setkey(ctx->child, key, keylen);
  crypto_pass_res_flags(crypto_aead_tfm(parent), child);
  return err;
}

int crypto_rfc4309_setauthsize(crypto_aead* parent, unsigned int authsize) {
  if (authsize != 8 && authsize != 12 && authsize != 16) return -EINVAL;
  return crypto_aead_setauthsize(rfc4309_ctx_of(parent)->child, authsize);
}

// The child's request, with the full 16-byte IV after its context.
aead_request* crypto_rfc4309_crypt(aead_request* req) {
  crypto_aead* aead = crypto_aead_reqtfm(req);
  crypto_rfc4309_ctx* ctx = rfc4309_ctx_of(aead);
  crypto_aead* child = ctx->child;
  auto* subreq = static_cast<aead_request*>(aead_request_ctx(req));
  unsigned int after = (crypto_aead_reqsize(child) + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
  u8* iv = crypto_align_ptr(subreq->__ctx + after, crypto_aead_alignmask(child));
  iv[0] = 3;  // L' = 3: a 4-byte length field
  memcpy(iv + 1, ctx->nonce, 3);
  memcpy(iv + 4, req->iv, 8);
  aead_request_set_tfm(subreq, child);
  aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
  aead_request_set_assoc(subreq, req->assoc, req->assoclen);
  return subreq;
}

int crypto_rfc4309_encrypt(aead_request* req) { return crypto_aead_encrypt(crypto_rfc4309_crypt(req)); }
int crypto_rfc4309_decrypt(aead_request* req) { return crypto_aead_decrypt(crypto_rfc4309_crypt(req)); }

int crypto_rfc4309_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_aead* aead = crypto_spawn_aead(crypto_instance_spawn(inst));
  if (IS_ERR(aead)) return static_cast<int>(PTR_ERR(aead));
  static_cast<crypto_rfc4309_ctx*>(crypto_tfm_ctx(tfm))->child = aead;
  unsigned int align = crypto_aead_alignmask(aead) & ~(CRYPTO_MINALIGN - 1);
  unsigned int ctxsize = (crypto_aead_reqsize(aead) + CRYPTO_MINALIGN - 1) & ~(CRYPTO_MINALIGN - 1);
  tfm->crt.aead.reqsize = sizeof(aead_request) + ctxsize + align + 16;
  return 0;
}

void crypto_rfc4309_exit_tfm(crypto_tfm* tfm) {
  crypto_free_aead(static_cast<crypto_rfc4309_ctx*>(crypto_tfm_ctx(tfm))->child);
}

crypto_instance* crypto_rfc4309_alloc(rtattr** tb) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask) return err_ptr<crypto_instance>(-EINVAL);
  const char* ccm_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(ccm_name)) return err_ptr<crypto_instance>(static_cast<int>(PTR_ERR(ccm_name)));

  crypto_instance* inst = crypto_alloc_spawn_instance(sizeof(crypto_spawn));
  if (IS_ERR(inst)) return inst;
  crypto_spawn* spawn = crypto_instance_spawn(inst);
  int err = crypto_grab_aead(spawn, ccm_name, 0, crypto_requires_sync(algt->type, algt->mask));
  if (err) {
    kfree(inst);
    return err_ptr<crypto_instance>(err);
  }
  crypto_alg* alg = spawn->alg;
  err = -EINVAL;
  if (alg->aead.ivsize == CCM_BLOCK && alg->blocksize == 1) err = crypto_name_instance(inst, "rfc4309", alg);
  if (err) {
    crypto_free_spawn_instance(inst);
    return err_ptr<crypto_instance>(err);
  }
  inst->alg.flags = CRYPTO_ALG_TYPE_AEAD | (alg->flags & F_ASYNC);
  inst->alg.priority = alg->priority;
  inst->alg.blocksize = 1;
  inst->alg.alignmask = alg->alignmask;
  inst->alg.type = &crypto_nivaead_type;
  inst->alg.aead.ivsize = 8;
  inst->alg.aead.maxauthsize = 16;
  inst->alg.aead.geniv = "seqiv";
  inst->alg.ctxsize = sizeof(crypto_rfc4309_ctx);
  inst->alg.init = crypto_rfc4309_init_tfm;
  inst->alg.exit = crypto_rfc4309_exit_tfm;
  inst->alg.aead.setkey = crypto_rfc4309_setkey;
  inst->alg.aead.setauthsize = crypto_rfc4309_setauthsize;
  inst->alg.aead.encrypt = crypto_rfc4309_encrypt;
  inst->alg.aead.decrypt = crypto_rfc4309_decrypt;
  return inst;
}

void crypto_rfc4309_free(crypto_instance* inst) { crypto_free_spawn_instance(inst); }

crypto_template crypto_ccm_base_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_ccm_base_alloc, .free = crypto_ccm_free,
    .create = nullptr, .name = "ccm_base"};
crypto_template crypto_ccm_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_ccm_alloc, .free = crypto_ccm_free,
    .create = nullptr, .name = "ccm"};
crypto_template crypto_rfc4309_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_rfc4309_alloc, .free = crypto_rfc4309_free,
    .create = nullptr, .name = "rfc4309"};

}  // namespace

int crypto_ccm_module_init() {
  int err = crypto_register_template(&crypto_ccm_base_tmpl);
  if (err) return err;
  err = crypto_register_template(&crypto_ccm_tmpl);
  if (err) {
    crypto_unregister_template(&crypto_ccm_base_tmpl);
    return err;
  }
  err = crypto_register_template(&crypto_rfc4309_tmpl);
  if (err) {
    crypto_unregister_template(&crypto_ccm_tmpl);
    crypto_unregister_template(&crypto_ccm_base_tmpl);
  }
  return err;
}

void crypto_ccm_module_exit() {
  crypto_unregister_template(&crypto_rfc4309_tmpl);
  crypto_unregister_template(&crypto_ccm_tmpl);
  crypto_unregister_template(&crypto_ccm_base_tmpl);
}

device_initcall(crypto_ccm_module_init);

}  // namespace zelvo
