// Random-number generator transforms and the shared default generator.
#pragma once

#include <zelvo/crypto.h>
#include <zelvo/mutex.h>

namespace zelvo {

struct crypto_rng {
  crypto_tfm base;
};

extern const crypto_type crypto_rng_type;
extern crypto_rng* crypto_default_rng;
extern int crypto_default_rng_refcnt;
extern mutex crypto_default_rng_lock;

inline crypto_tfm* crypto_rng_tfm(crypto_rng* rng) { return &rng->base; }

inline crypto_rng* crypto_alloc_rng(const char* name, u32 type, u32 mask) {
  type &= ~CRYPTO_ALG_TYPE_MASK;
  type |= CRYPTO_ALG_TYPE_RNG;
  mask |= CRYPTO_ALG_TYPE_MASK;
  return reinterpret_cast<crypto_rng*>(crypto_alloc_base(name, type, mask));
}
inline void crypto_free_rng(crypto_rng* rng) {
  if (rng) crypto_free_tfm(crypto_rng_tfm(rng));
}
inline int crypto_rng_get_bytes(crypto_rng* rng, u8* rdata, unsigned int dlen) {
  return rng->base.crt.rng.generate(rng, rdata, dlen);
}
// A null seed with a non-zero length seeds from the kernel's random pool.
inline int crypto_rng_reset(crypto_rng* rng, u8* seed, unsigned int slen) {
  return rng->base.crt.rng.reset(rng, seed, slen);
}
inline unsigned int crypto_rng_seedsize(crypto_rng* rng) { return rng->base.alg->rng.seedsize; }

// Takes a count on the default generator "stdrng", creating it first; 0 or
// the error of creating it.
int crypto_get_default_rng();
void crypto_put_default_rng();

}  // namespace zelvo
