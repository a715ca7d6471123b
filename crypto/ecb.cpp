// The "ecb" template: electronic codebook over a single-block cipher.
#include "internal.h"

#include <zelvo/crypto_blkcipher.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

struct crypto_ecb_ctx {
  crypto_cipher* child;
};

crypto_ecb_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<crypto_ecb_ctx*>(crypto_tfm_ctx(tfm)); }

// The parent's request bits go to the child, its result bits come back.
int crypto_ecb_setkey(crypto_tfm* parent, const u8* key, unsigned int keylen) {
  crypto_cipher* child = ctx_of(parent)->child;
  crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
  crypto_cipher_set_flags(child, parent->flags & CRYPTO_TFM_REQ_MASK);
  int err = crypto_cipher_setkey(child, key, keylen);
  parent->flags |= crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK;
  return err;
}

int crypto_ecb_crypt(blkcipher_desc* desc, blkcipher_walk* walk, crypto_cipher* child,
                     void (*fn)(crypto_tfm*, u8*, const u8*)) {
  unsigned int bsize = crypto_cipher_blocksize(child);
  int err = blkcipher_walk_virt(desc, walk);
  unsigned int nbytes;
  while ((nbytes = walk->nbytes)) {
    const u8* src = walk->src.addr;
    u8* dst = walk->dst.addr;
    do {
      fn(crypto_cipher_tfm(child), dst, src);
      src += bsize;
      dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    err = blkcipher_walk_done(desc, walk, static_cast<int>(nbytes));
  }
  return err;
}

int crypto_ecb_encrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  crypto_cipher* child = ctx_of(crypto_blkcipher_tfm(desc->tfm))->child;
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  return crypto_ecb_crypt(desc, &walk, child, child->base.alg->cipher.encrypt);
}

int crypto_ecb_decrypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  crypto_cipher* child = ctx_of(crypto_blkcipher_tfm(desc->tfm))->child;
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  return crypto_ecb_crypt(desc, &walk, child, child->base.alg->cipher.decrypt);
}

int crypto_ecb_init_tfm(crypto_tfm* tfm) {
  auto* inst = reinterpret_cast<crypto_instance*>(tfm->alg);
  crypto_tfm* cipher = crypto_spawn_tfm(crypto_instance_spawn(inst), CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(cipher)) return static_cast<int>(PTR_ERR(cipher));
  ctx_of(tfm)->child = __crypto_cipher_cast(cipher);
  return 0;
}

void crypto_ecb_exit_tfm(crypto_tfm* tfm) { crypto_free_cipher(ctx_of(tfm)->child); }

crypto_instance* crypto_ecb_alloc(rtattr** tb) {
  int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
  if (err) return static_cast<crypto_instance*>(ERR_PTR(err));
  crypto_alg* alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
  if (IS_ERR(alg)) return reinterpret_cast<crypto_instance*>(alg);

  crypto_instance* inst = crypto_alloc_instance("ecb", alg);
  if (!IS_ERR(inst)) {
    inst->alg.flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    inst->alg.priority = alg->priority;
    inst->alg.blocksize = alg->blocksize;
    inst->alg.alignmask = alg->alignmask;
    inst->alg.type = &crypto_blkcipher_type;
    inst->alg.blkcipher.min_keysize = alg->cipher.min_keysize;
    inst->alg.blkcipher.max_keysize = alg->cipher.max_keysize;
    inst->alg.ctxsize = sizeof(crypto_ecb_ctx);
    inst->alg.init = crypto_ecb_init_tfm;
    inst->alg.exit = crypto_ecb_exit_tfm;
    inst->alg.blkcipher.setkey = crypto_ecb_setkey;
    inst->alg.blkcipher.encrypt = crypto_ecb_encrypt;
    inst->alg.blkcipher.decrypt = crypto_ecb_decrypt;
  }
  crypto_mod_put(alg);
  return inst;
}

void crypto_ecb_free(crypto_instance* inst) {
  crypto_drop_spawn(crypto_instance_spawn(inst));
  kfree(inst);
}

crypto_template crypto_ecb_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = crypto_ecb_alloc, .free = crypto_ecb_free,
    .create = nullptr, .name = "ecb"};

}  // namespace

int crypto_ecb_module_init() { return crypto_register_template(&crypto_ecb_tmpl); }
void crypto_ecb_module_exit() { crypto_unregister_template(&crypto_ecb_tmpl); }

device_initcall(crypto_ecb_module_init);

}  // namespace zelvo
