// Random-number generator transforms and the default generator that the
// IV generators share.
#include "internal.h"

#include <zelvo/crypto_rng.h>
#include <zelvo/errno.h>
#include <zelvo/random.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

namespace zelvo {

crypto_rng* crypto_default_rng;
int crypto_default_rng_refcnt;
mutex crypto_default_rng_lock;

namespace {

int rngapi_reset(crypto_rng* tfm, u8* seed, unsigned int slen) {
  u8* buf = nullptr;
  if (!seed && slen) {
    buf = static_cast<u8*>(kmalloc(slen, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    get_random_bytes(buf, static_cast<int>(slen));
    seed = buf;
  }
  int err = tfm->base.alg->rng.reset(tfm, seed, slen);
  kzfree(buf);
  return err;
}

int crypto_init_rng_ops(crypto_tfm* tfm, u32 type, u32 mask) {
  tfm->crt.rng.generate = tfm->alg->rng.make_random;
  tfm->crt.rng.reset = rngapi_reset;
  return 0;
}

unsigned int crypto_rng_ctxsize(crypto_alg* alg, u32 type, u32 mask) { return alg->ctxsize; }

void crypto_rng_show(seq_file* m, crypto_alg* alg) {
  seq_printf(m, "type         : rng\n");
  seq_printf(m, "seedsize     : %u\n", alg->rng.seedsize);
}

}  // namespace

const crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_rng_ops,
    .init_tfm = nullptr,
    .show = crypto_rng_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

int crypto_get_default_rng() {
  int err = 0;
  mutex_lock(&crypto_default_rng_lock);
  if (!crypto_default_rng) {
    crypto_rng* rng = crypto_alloc_rng("stdrng", 0, 0);
    err = IS_ERR(rng) ? static_cast<int>(PTR_ERR(rng)) : 0;
    if (!err) {
      err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
      if (err) crypto_free_rng(rng);
      else crypto_default_rng = rng;
    }
  }
  if (!err) crypto_default_rng_refcnt++;
  mutex_unlock(&crypto_default_rng_lock);
  return err;
}

void crypto_put_default_rng() {
  mutex_lock(&crypto_default_rng_lock);
  if (!--crypto_default_rng_refcnt) {
    crypto_free_rng(crypto_default_rng);
    crypto_default_rng = nullptr;
  }
  mutex_unlock(&crypto_default_rng_lock);
}

}  // namespace zelvo
