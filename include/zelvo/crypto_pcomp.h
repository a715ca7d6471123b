// The partial-compression front end: streaming compressors. No algorithm
// of this kind is registered here; the front end is for those that come.
#pragma once

#include <zelvo/crypto.h>

namespace zelvo {

struct comp_request {
  const void* next_in;
  void* next_out;
  unsigned int avail_in;
  unsigned int avail_out;
};

struct crypto_pcomp {
  crypto_tfm base;
};

struct pcomp_alg {
  int (*compress_setup)(crypto_pcomp* tfm, const void* params, unsigned int len);
  int (*compress_init)(crypto_pcomp* tfm);
  int (*compress_update)(crypto_pcomp* tfm, comp_request* req);
  int (*compress_final)(crypto_pcomp* tfm, comp_request* req);
  int (*decompress_setup)(crypto_pcomp* tfm, const void* params, unsigned int len);
  int (*decompress_init)(crypto_pcomp* tfm);
  int (*decompress_update)(crypto_pcomp* tfm, comp_request* req);
  int (*decompress_final)(crypto_pcomp* tfm, comp_request* req);
  crypto_alg base;
};

extern const crypto_type crypto_pcomp_type;

crypto_pcomp* crypto_alloc_pcomp(const char* alg_name, u32 type, u32 mask);
int crypto_register_pcomp(pcomp_alg* alg);
int crypto_unregister_pcomp(pcomp_alg* alg);
inline void crypto_free_pcomp(crypto_pcomp* tfm) {
  if (tfm) crypto_destroy_tfm(tfm, &tfm->base);
}

}  // namespace zelvo
