// Compression transforms: one buffer in, one buffer out, per call.
#include "internal.h"

namespace zelvo {

namespace {

int crypto_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  return tfm->alg->compress.compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  return tfm->alg->compress.decompress(tfm, src, slen, dst, dlen);
}

}  // namespace

int crypto_init_compress_ops(crypto_tfm* tfm) {
  tfm->crt.compress.compress = crypto_compress;
  tfm->crt.compress.decompress = crypto_decompress;
  return 0;
}

void crypto_exit_compress_ops(crypto_tfm* tfm) {}

}  // namespace zelvo
