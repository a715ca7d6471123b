// "krng": the "stdrng" generator that hands out the kernel's random pool.
#include "internal.h"

#include <zelvo/crypto_rng.h>
#include <zelvo/init.h>
#include <zelvo/random.h>

namespace zelvo {

namespace {

int krng_get_random(crypto_rng* tfm, u8* rdata, unsigned int dlen) {
  get_random_bytes(rdata, static_cast<int>(dlen));
  return 0;
}

// The pool seeds itself.
int krng_reset(crypto_rng* tfm, u8* seed, unsigned int slen) { return 0; }

crypto_alg krng_alg = {
    .list = {},
    .users = {},
    .flags = CRYPTO_ALG_TYPE_RNG,
    .blocksize = 0,
    .ctxsize = 0,
    .alignmask = 0,
    .priority = 200,
    .refcnt = {},
    .name = "stdrng",
    .driver = "krng",
    .type = &crypto_rng_type,
    .rng = {.make_random = krng_get_random, .reset = krng_reset, .seedsize = 0},
    .init = nullptr,
    .exit = nullptr,
    .destroy = nullptr,
    .module = nullptr,
};

}  // namespace

int krng_mod_init() { return crypto_register_alg(&krng_alg); }
void krng_mod_fini() { crypto_unregister_alg(&krng_alg); }

device_initcall(krng_mod_init);

}  // namespace zelvo
