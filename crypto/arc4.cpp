// ARC4, the RC4 keystream, as a single-block cipher of one byte: the
// transform is a stream that continues across calls.
#include "internal.h"

#include <zelvo/crypto_blkcipher.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

constexpr unsigned int ARC4_MIN_KEY_SIZE = 1;
constexpr unsigned int ARC4_MAX_KEY_SIZE = 256;
constexpr unsigned int ARC4_BLOCK_SIZE = 1;

struct arc4_ctx {
  u32 S[256];
  u32 x, y;  // x: the index the next output step uses
};
static_assert(sizeof(arc4_ctx) == 1032);

int arc4_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len) {
  auto* ctx = static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm));
  ctx->x = 1;
  ctx->y = 0;
  for (u32 i = 0; i < 256; i++) ctx->S[i] = i;
  u32 j = 0;
  unsigned int k = 0;
  for (u32 i = 0; i < 256; i++) {
    u32 a = ctx->S[i];
    j = (j + in_key[k] + a) & 0xff;
    ctx->S[i] = ctx->S[j];
    ctx->S[j] = a;
    if (++k >= key_len) k = 0;
  }
  return 0;
}

void arc4_crypt(arc4_ctx* ctx, u8* out, const u8* in, unsigned int len) {
  u32* const S = ctx->S;
  u32 x = ctx->x, y = ctx->y;
  for (unsigned int n = 0; n < len; n++) {
    u32 a = S[x];
    y = (y + a) & 0xff;
    u32 b = S[y];
    S[x] = b;
    S[y] = a;
    out[n] = in[n] ^ static_cast<u8>(S[(a + b) & 0xff]);
    x = (x + 1) & 0xff;
  }
  ctx->x = x;
  ctx->y = y;
}

void arc4_crypt_one(crypto_tfm* tfm, u8* out, const u8* in) {
  arc4_crypt(static_cast<arc4_ctx*>(crypto_tfm_ctx(tfm)), out, in, 1);
}

// The same stream over whole scatter lists, each chunk used up.
int ecb_arc4_crypt(blkcipher_desc* desc, scatterlist* dst, scatterlist* src, unsigned int nbytes) {
  auto* ctx = static_cast<arc4_ctx*>(crypto_blkcipher_ctx(desc->tfm));
  blkcipher_walk walk;
  blkcipher_walk_init(&walk, dst, src, nbytes);
  int err = blkcipher_walk_virt(desc, &walk);
  while (walk.nbytes > 0) {
    arc4_crypt(ctx, walk.dst.addr, walk.src.addr, walk.nbytes);
    err = blkcipher_walk_done(desc, &walk, 0);
  }
  return err;
}

crypto_alg arc4_algs[2] = {
    {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_CIPHER, .blocksize = ARC4_BLOCK_SIZE,
     .ctxsize = sizeof(arc4_ctx), .alignmask = 0, .priority = 0, .refcnt = {}, .name = "arc4", .driver = "",
     .type = nullptr,
     .cipher = {.min_keysize = ARC4_MIN_KEY_SIZE, .max_keysize = ARC4_MAX_KEY_SIZE, .setkey = arc4_set_key,
                .encrypt = arc4_crypt_one, .decrypt = arc4_crypt_one},
     .init = nullptr, .exit = nullptr, .destroy = nullptr, .module = nullptr},
    {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_BLKCIPHER, .blocksize = ARC4_BLOCK_SIZE,
     .ctxsize = sizeof(arc4_ctx), .alignmask = 0, .priority = 100, .refcnt = {}, .name = "ecb(arc4)",
     .driver = "", .type = &crypto_blkcipher_type,
     .blkcipher = {.setkey = arc4_set_key, .encrypt = ecb_arc4_crypt, .decrypt = ecb_arc4_crypt, .geniv = nullptr,
                   .min_keysize = ARC4_MIN_KEY_SIZE, .max_keysize = ARC4_MAX_KEY_SIZE, .ivsize = 0},
     .init = nullptr, .exit = nullptr, .destroy = nullptr, .module = nullptr},
};

}  // namespace

int arc4_init() { return crypto_register_algs(arc4_algs, 2); }
void arc4_exit() { crypto_unregister_algs(arc4_algs, 2); }

device_initcall(arc4_init);

}  // namespace zelvo
