// The "ctr" template: counter mode (NIST SP 800-38A) over a single-block
// cipher. The counter is the whole block, incremented as one big-endian
// number; what is left of it is handed back as the IV. The "rfc3686"
// template lays IPsec's counter block over a CTR cipher: a 4-byte nonce
// from the end of the key, the message's 8-byte IV, a 32-bit counter from 1.
#include "internal.h"

#include <zelvo/crypto_skcipher.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

struct crypto_ctr_ctx {
  crypto_cipher* child;
};

crypto_ctr_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<crypto_ctr_ctx*>(crypto_tfm_ctx(tfm)); }

int crypto_ctr_setkey(crypto_tfm* parent, const u8* key, unsigned int keylen) {
  crypto_cipher* child = ctx_of(parent)->child;
  crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
  crypto_cipher_set_flags(child, parent->flags & CRYPTO_TFM_REQ_MASK);
  int err = crypto_cipher_setkey(child, key, keylen);
  parent->flags |= crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK;
  return err;
}

template <typename T> T* align_ptr(T* p, uintptr_t alignmask) {
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + alignmask) & ~alignmask);
}

// The last bytes, fewer than a block: through the child's one-block operation.
void crypto_ctr_crypt_final(blkcipher_walk* walk, crypto_cipher* tfm) {
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  u32 alignmask = tfm->base.alg->alignmask;
  u8 tmp[MAX_CIPHER_BLOCKSIZE + 64];
  u8* keystream = align_ptr(tmp, alignmask);
  unsigned int nbytes = walk->nbytes;
  crypto_cipher_encrypt_one(tfm, keystream, walk->iv);
  crypto_xor(keystream, walk->src.addr, nbytes);
  memcpy(walk->dst.addr, keystream, nbytes);
  crypto_inc(walk->iv, bsize);
}

unsigned int crypto_ctr_crypt_segment(blkcipher_walk* walk, crypto_cipher* tfm) {
  void (*fn)(crypto_tfm*, u8*, const u8*) = tfm->base.alg->cipher.encrypt;
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  u8* ctrblk = walk->iv;
  const u8* src = walk->src.addr;
  u8* dst = walk->dst.addr;
  unsigned int nbytes = walk->nbytes;
  do {
    fn(crypto_cipher_tfm(tfm), dst, ctrblk);
    crypto_xor(dst, src, bsize);
    crypto_inc(ctrblk, bsize);
    src += bsize;
    dst += bsize;
  } while ((nbytes -= bsize) >= bsize);
  return nbytes;
}

unsigned int crypto_ctr_crypt_inplace(blkcipher_walk* walk, crypto_cipher* tfm) {
  void (*fn)(crypto_tfm*, u8*, const u8*) = tfm->base.alg->cipher.encrypt;
  unsigned int bsize = crypto_cipher_blocksize(tfm);
  u32 alignmask = tfm->base.alg->alignmask;
  u8* ctrblk = walk->iv;
  u8* src = walk->src.addr;
  unsigned int nbytes = walk->nbytes;
  u8 tmp[MAX_CIPHER_BLOCKSIZE + 64];
  u8* keystream = align_ptr(tmp, alignmask);
  do {
    fn(crypto_cipher_tfm(tfm), keystream, ctrblk);
    crypto_xor(src, keystream, bsize);
    crypto_inc(ctrblk, bsize);
    src += bsize;
  } while ((nbytes -= bsize) >= bsize);
  return nbytes;
}

// Encryption and decryption are the same operation.
int crypto_ctr_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  crypto_cipher* child = ctx_of(crypto_blkcipher_tfm(desc->tfm))->child;
  unsigned int bsize = crypto_cipher_blocksize(child);
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt_block(desc, &walk, bsize);
  while (walk.nbytes >= bsize) {
    unsigned int left = walk.src.addr == walk.dst.addr ? crypto_ctr_crypt_inplace(&walk, child)
                                                        : crypto_ctr_crypt_segment(&walk, child);
    err = blkcipher_walk_done(desc, &walk, static_cast<int>(left));
  }
  if (walk.nbytes) {
    crypto_ctr_crypt_final(&walk, child);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

int crypto_ctr_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_tfm* cipher = crypto_spawn_tfm(crypto_instance_spawn(inst), CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return static_cast<int>(PTR_ERR(cipher));
  ctx_of(tfm)->child = __crypto_cipher_cast(cipher);
  return 0;
}

void crypto_ctr_exit_tfm(crypto_tfm* tfm) { crypto_free_cipher(ctx_of(tfm)->child); }

crypto_instance* crypto_ctr_alloc(rtattr** tb) {
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
  if (err) return static_cast<crypto_instance*>(ERR_PTR(err));
  crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(alg)) return reinterpret_cast<crypto_instance*>(alg);

  // The counter is incremented in 32-bit words: whole words only.
  crypto_instance* inst = static_cast<crypto_instance*>(ERR_PTR(-EINVAL));
  if (alg->blocksize >= 4 && !(alg->blocksize % 4)) inst = crypto_alloc_instance("ctr", alg);
  if (!IS_ERR(inst)) {
    inst->alg.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = 1;
    inst->alg.alignmask = alg->alignmask | 3;
    inst->alg.type = &crypto_blkcipher_type;
    inst->alg.blkcipher.ivsize = alg->blocksize;
    inst->alg.blkcipher.min_keysize = alg->cipher.min_keysize;
    inst->alg.blkcipher.max_keysize = alg->cipher.max_keysize;
    inst->alg.blkcipher.geniv = "chainiv";
    inst->alg.ctxsize = sizeof(crypto_ctr_ctx);
    inst->alg.init = crypto_ctr_init_tfm;
    inst->alg.exit = crypto_ctr_exit_tfm;
    inst->alg.blkcipher.setkey = crypto_ctr_setkey;
    inst->alg.blkcipher.encrypt = crypto_ctr_crypt;
    inst->alg.blkcipher.decrypt = crypto_ctr_crypt;
  }
  crypto_mod_put(alg);
  return inst;
}

void crypto_ctr_free(crypto_instance* inst) {
  crypto_drop_spawn(crypto_instance_spawn(inst));
  kfree(inst);
}

crypto_template crypto_ctr_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_ctr_alloc, .free = crypto_ctr_free,
    .create = nullptr, .name = "ctr"};

// ---- RFC 3686 -------------------------------------------------------------------------

constexpr unsigned int RFC3686_NONCE = 4;
constexpr unsigned int RFC3686_IV = 8;
constexpr unsigned int RFC3686_BLOCK = 16;

struct crypto_rfc3686_ctx {
  crypto_ablkcipher* child;
  u8 nonce[RFC3686_NONCE];
};

struct crypto_rfc3686_req_ctx {
  u8 iv[RFC3686_BLOCK];
  alignas(CRYPTO_MINALIGN) ablkcipher_request subreq;  // the child's, its context follows
};

crypto_rfc3686_ctx* rfc3686_ctx_of(crypto_ablkcipher* tfm) {
  return static_cast<crypto_rfc3686_ctx*>(crypto_ablkcipher_ctx(tfm));
}

int crypto_rfc3686_setkey(crypto_ablkcipher* parent, const u8* key, unsigned int keylen) {
  crypto_rfc3686_ctx* ctx = rfc3686_ctx_of(parent);
  if (keylen < RFC3686_NONCE) return -EINVAL;
  keylen -= RFC3686_NONCE;
  memcpy(ctx->nonce, key + keylen, RFC3686_NONCE);
  crypto_tfm* child = crypto_ablkcipher_tfm(ctx->child);
  crypto_pass_req_flags(child, crypto_ablkcipher_tfm(parent));
  int err = crypto_ablkcipher_setkey(ctx->child, key, keylen);
  crypto_pass_res_flags(crypto_ablkcipher_tfm(parent), child);
  return err;
}

// Encryption and decryption are one operation.
int crypto_rfc3686_crypt(ablkcipher_request* req) {
  crypto_ablkcipher* tfm = crypto_ablkcipher_reqtfm(req);
  crypto_rfc3686_ctx* ctx = rfc3686_ctx_of(tfm);
  auto* rctx = static_cast<crypto_rfc3686_req_ctx*>(
      crypto_align_ptr(ablkcipher_request_ctx(req), crypto_ablkcipher_alignmask(tfm)));
  memcpy(rctx->iv, ctx->nonce, RFC3686_NONCE);
  memcpy(rctx->iv + RFC3686_NONCE, req->info, RFC3686_IV);
  store_be32(rctx->iv + RFC3686_NONCE + RFC3686_IV, 1);
  ablkcipher_request* subreq = &rctx->subreq;
  ablkcipher_request_set_tfm(subreq, ctx->child);
  ablkcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
  ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->nbytes, rctx->iv);
  return crypto_ablkcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_ablkcipher* cipher = crypto_spawn_skcipher(crypto_instance_spawn(inst));
  if (IS_ERR(cipher)) return static_cast<int>(PTR_ERR(cipher));
  rfc3686_ctx_of(__crypto_ablkcipher_cast(tfm))->child = cipher;
  unsigned int align = crypto_tfm_alg_alignmask(tfm) & ~(CRYPTO_MINALIGN - 1);
  tfm->crt.ablkcipher.reqsize = align + sizeof(crypto_rfc3686_req_ctx) + crypto_ablkcipher_reqsize(cipher);
  return 0;
}

void crypto_rfc3686_exit_tfm(crypto_tfm* tfm) {
  crypto_free_ablkcipher(rfc3686_ctx_of(__crypto_ablkcipher_cast(tfm))->child);
}

crypto_instance* crypto_rfc3686_alloc(rtattr** tb) {
  crypto_attr_type* algt = crypto_get_attr_type(tb);
  if (IS_ERR(algt)) return reinterpret_cast<crypto_instance*>(algt);
  if ((algt->type ^ CRYPTO_ALG_TYPE_BLKCIPHER) & algt->mask) return static_cast<crypto_instance*>(ERR_PTR(-EINVAL));
  const char* cipher_name = crypto_attr_alg_name(tb[1]);
  if (IS_ERR(cipher_name)) return static_cast<crypto_instance*>(ERR_PTR(PTR_ERR(cipher_name)));

  crypto_instance* inst = crypto_alloc_spawn_instance(sizeof(crypto_spawn));
  if (IS_ERR(inst)) return inst;
  crypto_spawn* spawn = crypto_instance_spawn(inst);
  int err = crypto_grab_skcipher(spawn, cipher_name, 0, crypto_requires_sync(algt->type, algt->mask));
  if (err) {
    kfree(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  crypto_alg* alg = spawn->alg;
  err = -EINVAL;
  if (crypto_skcipher_alg_ivsize(alg) == RFC3686_BLOCK && alg->blocksize == 1)
    err = crypto_name_instance(inst, "rfc3686", alg);
  if (err) {
    crypto_free_spawn_instance(inst);
    return static_cast<crypto_instance*>(ERR_PTR(err));
  }
  bool sync = alg->type == &crypto_blkcipher_type;
  inst->alg.flags = CRYPTO_ALG_TYPE_ABLKCIPHER | (alg->flags & F_ASYNC);
  inst->alg.priority = alg->priority;
  inst->alg.blocksize = 1;
  inst->alg.alignmask = alg->alignmask;
  inst->alg.type = &crypto_ablkcipher_type;
  inst->alg.ablkcipher.ivsize = RFC3686_IV;
  inst->alg.ablkcipher.min_keysize = (sync ? alg->blkcipher.min_keysize : alg->ablkcipher.min_keysize) + RFC3686_NONCE;
  inst->alg.ablkcipher.max_keysize = (sync ? alg->blkcipher.max_keysize : alg->ablkcipher.max_keysize) + RFC3686_NONCE;
  inst->alg.ablkcipher.geniv = "seqiv";
  inst->alg.ablkcipher.setkey = crypto_rfc3686_setkey;
  inst->alg.ablkcipher.encrypt = crypto_rfc3686_crypt;
  inst->alg.ablkcipher.decrypt = crypto_rfc3686_crypt;
  inst->alg.ctxsize = sizeof(crypto_rfc3686_ctx);
  inst->alg.init = crypto_rfc3686_init_tfm;
  inst->alg.exit = crypto_rfc3686_exit_tfm;
  return inst;
}

void crypto_rfc3686_free(crypto_instance* inst) { crypto_free_spawn_instance(inst); }

crypto_template crypto_rfc3686_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_rfc3686_alloc, .free = crypto_rfc3686_free,
    .create = nullptr, .name = "rfc3686"};

}  // namespace

int crypto_ctr_module_init() {
  int err = crypto_register_template(&crypto_ctr_tmpl);
  if (err) return err;
  err = crypto_register_template(&crypto_rfc3686_tmpl);
  if (err) crypto_unregister_template(&crypto_ctr_tmpl);
  return err;
}
void crypto_ctr_module_exit() {
  crypto_unregister_template(&crypto_rfc3686_tmpl);
  crypto_unregister_template(&crypto_ctr_tmpl);
}

device_initcall(crypto_ctr_module_init);

}  // namespace zelvo
