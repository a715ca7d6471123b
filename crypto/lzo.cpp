// "lzo": LZO1X-1 compression and bounds-checked LZO1X decompression over
// the LZO library.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/lzo.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

struct lzo_ctx {
  void* work_mem;
};

lzo_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<lzo_ctx*>(crypto_tfm_ctx(tfm)); }

int lzo_init(crypto_tfm* tfm) {
  lzo_ctx* ctx = ctx_of(tfm);
  ctx->work_mem = vmalloc(LZO1X_1_MEM_COMPRESS);
  return ctx->work_mem ? 0 : -ENOMEM;
}

void lzo_exit(crypto_tfm* tfm) { vfree(ctx_of(tfm)->work_mem); }

// The compressor does not bound its output by *dlen: the caller's buffer
// must hold lzo1x_worst_compress(slen) bytes.
int lzo_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  size_t tmp_len = *dlen;
  if (lzo1x_1_compress(src, slen, dst, &tmp_len, ctx_of(tfm)->work_mem) != LZO_E_OK) return -EINVAL;
  *dlen = static_cast<unsigned int>(tmp_len);
  return 0;
}

int lzo_decompress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  size_t tmp_len = *dlen;
  if (lzo1x_decompress_safe(src, slen, dst, &tmp_len) != LZO_E_OK) return -EINVAL;
  *dlen = static_cast<unsigned int>(tmp_len);
  return 0;
}

crypto_alg alg = {
    .list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_COMPRESS, .blocksize = 0, .ctxsize = sizeof(lzo_ctx),
    .alignmask = 0, .priority = 0, .refcnt = {}, .name = "lzo", .driver = "", .type = nullptr,
    .compress = {.compress = lzo_compress, .decompress = lzo_decompress},
    .init = lzo_init, .exit = lzo_exit, .destroy = nullptr, .module = nullptr,
};

}  // namespace

int lzo_mod_init() { return crypto_register_alg(&alg); }
void lzo_mod_fini() { crypto_unregister_alg(&alg); }

device_initcall(lzo_mod_init);

}  // namespace zelvo
