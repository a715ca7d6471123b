// The partial-compression front end.
#include "internal.h"

#include <zelvo/crypto_pcomp.h>
#include <zelvo/seq_file.h>

namespace zelvo {

namespace {

unsigned int crypto_pcomp_extsize(crypto_alg* alg) { return alg->ctxsize; }
int crypto_pcomp_init(crypto_tfm* tfm, u32 type, u32 mask) { return 0; }
int crypto_pcomp_init_tfm(crypto_tfm* tfm) { return 0; }
void crypto_pcomp_show(seq_file* m, crypto_alg* alg) { seq_printf(m, "type         : pcomp\n"); }

}  // namespace

const crypto_type crypto_pcomp_type = {
    .ctxsize = nullptr,
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_PCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = 0,
};

crypto_pcomp* crypto_alloc_pcomp(const char* alg_name, u32 type, u32 mask) {
  return static_cast<crypto_pcomp*>(crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask));
}

int crypto_register_pcomp(pcomp_alg* alg) {
  crypto_alg* base = &alg->base;
  base->type = &crypto_pcomp_type;
  base->flags &= ~CRYPTO_ALG_TYPE_MASK;
  base->flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
  return crypto_register_alg(base);
}

int crypto_unregister_pcomp(pcomp_alg* alg) { return crypto_unregister_alg(&alg->base); }

}  // namespace zelvo
