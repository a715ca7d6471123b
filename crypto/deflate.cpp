// "deflate": raw deflate streams (no zlib header, no Adler-32) with a 2 KB
// window, over the zlib library. Each call starts from a reset stream.
#include "internal.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/vmalloc.h>
#include <zelvo/zlib.h>

namespace zelvo {

namespace {

constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
constexpr int DEFLATE_DEF_WINBITS = 11;
constexpr int DEFLATE_DEF_MEMLEVEL = DEF_MEM_LEVEL;

struct deflate_ctx {
  z_stream comp_stream;
  z_stream decomp_stream;
};

deflate_ctx* ctx_of(crypto_tfm* tfm) { return static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm)); }

int deflate_comp_init(deflate_ctx* ctx) {
  z_stream* stream = &ctx->comp_stream;
  stream->workspace = vzalloc(static_cast<unsigned long>(
      zlib_deflate_workspacesize(-DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL)));
  if (!stream->workspace) return -ENOMEM;
  // The minus sign asks for raw deflate without header.
  int ret = zlib_deflateInit2(stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL,
                              Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    vfree(stream->workspace);
    stream->workspace = nullptr;
    return -EINVAL;
  }
  return 0;
}

int deflate_decomp_init(deflate_ctx* ctx) {
  z_stream* stream = &ctx->decomp_stream;
  stream->workspace = vzalloc(static_cast<unsigned long>(zlib_inflate_workspacesize()));
  if (!stream->workspace) return -ENOMEM;
  if (zlib_inflateInit2(stream, -DEFLATE_DEF_WINBITS) != Z_OK) {
    vfree(stream->workspace);
    stream->workspace = nullptr;
    return -EINVAL;
  }
  return 0;
}

void deflate_comp_exit(deflate_ctx* ctx) {
  zlib_deflateEnd(&ctx->comp_stream);
  vfree(ctx->comp_stream.workspace);
}

void deflate_decomp_exit(deflate_ctx* ctx) {
  zlib_inflateEnd(&ctx->decomp_stream);
  vfree(ctx->decomp_stream.workspace);
}

int deflate_init(crypto_tfm* tfm) {
  deflate_ctx* ctx = ctx_of(tfm);
  int ret = deflate_comp_init(ctx);
  if (ret) return ret;
  ret = deflate_decomp_init(ctx);
  if (ret) deflate_comp_exit(ctx);
  return ret;
}

void deflate_exit(crypto_tfm* tfm) {
  deflate_ctx* ctx = ctx_of(tfm);
  deflate_comp_exit(ctx);
  deflate_decomp_exit(ctx);
}

int deflate_compress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  z_stream* stream = &ctx_of(tfm)->comp_stream;
  if (zlib_deflateReset(stream) != Z_OK) return -EINVAL;
  stream->next_in = src;
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  // Anything but the stream's end, running out of room included, fails.
  if (zlib_deflate(stream, Z_FINISH) != Z_STREAM_END) return -EINVAL;
  *dlen = static_cast<unsigned int>(stream->total_out);
  return 0;
}

int deflate_decompress(crypto_tfm* tfm, const u8* src, unsigned int slen, u8* dst, unsigned int* dlen) {
  z_stream* stream = &ctx_of(tfm)->decomp_stream;
  if (zlib_inflateReset(stream) != Z_OK) return -EINVAL;
  stream->next_in = src;
  stream->avail_in = slen;
  stream->next_out = dst;
  stream->avail_out = *dlen;
  int ret = zlib_inflate(stream, Z_SYNC_FLUSH);
  // Raw inflate may need one byte beyond the compressed data to see the
  // end of the stream.
  if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
    const u8 zero = 0;
    stream->next_in = &zero;
    stream->avail_in = 1;
    ret = zlib_inflate(stream, Z_FINISH);
  }
  if (ret != Z_STREAM_END) return -EINVAL;
  *dlen = static_cast<unsigned int>(stream->total_out);
  return 0;
}

crypto_alg alg = {
    .list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_COMPRESS, .blocksize = 0, .ctxsize = sizeof(deflate_ctx),
    .alignmask = 0, .priority = 0, .refcnt = {}, .name = "deflate", .driver = "", .type = nullptr,
    .compress = {.compress = deflate_compress, .decompress = deflate_decompress},
    .init = deflate_init, .exit = deflate_exit, .destroy = nullptr, .module = nullptr,
};

}  // namespace

int deflate_mod_init() { return crypto_register_alg(&alg); }
void deflate_mod_fini() { crypto_unregister_alg(&alg); }

device_initcall(deflate_mod_init);

}  // namespace zelvo
