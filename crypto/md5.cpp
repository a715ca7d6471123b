// MD5 (RFC 1321) over the library's block function.
#include "internal.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/cryptohash.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block words are read in processor order");

constexpr unsigned int MD5_DIGEST_SIZE = 16;
constexpr unsigned int MD5_HMAC_BLOCK_SIZE = 64;

struct md5_state {
  u32 hash[MD5_HASH_WORDS];
  u32 block[MD5_BLOCK_WORDS];
  u64 byte_count;
};
static_assert(sizeof(md5_state) == 88);

md5_state* md5_ctx(shash_desc* desc) { return static_cast<md5_state*>(shash_desc_ctx(desc)); }

int md5_init(shash_desc* desc) {
  md5_state* mctx = md5_ctx(desc);
  mctx->hash[0] = 0x67452301;
  mctx->hash[1] = 0xefcdab89;
  mctx->hash[2] = 0x98badcfe;
  mctx->hash[3] = 0x10325476;
  mctx->byte_count = 0;
  return 0;
}

int md5_update(shash_desc* desc, const u8* data, unsigned int len) {
  md5_state* mctx = md5_ctx(desc);
  const unsigned int avail = sizeof(mctx->block) - static_cast<unsigned int>(mctx->byte_count & 0x3f);
  auto* block = reinterpret_cast<u8*>(mctx->block);
  mctx->byte_count += len;
  if (avail > len) {
    memcpy(block + (sizeof(mctx->block) - avail), data, len);
    return 0;
  }
  memcpy(block + (sizeof(mctx->block) - avail), data, avail);
  md5_transform(mctx->hash, mctx->block);
  data += avail;
  len -= avail;
  while (len >= sizeof(mctx->block)) {
    memcpy(block, data, sizeof(mctx->block));
    md5_transform(mctx->hash, mctx->block);
    data += sizeof(mctx->block);
    len -= sizeof(mctx->block);
  }
  memcpy(block, data, len);
  return 0;
}

int md5_final(shash_desc* desc, u8* out) {
  md5_state* mctx = md5_ctx(desc);
  const unsigned int offset = static_cast<unsigned int>(mctx->byte_count & 0x3f);
  auto* block = reinterpret_cast<u8*>(mctx->block);
  u8* p = block + offset;
  int padding = 56 - static_cast<int>(offset + 1);
  *p++ = 0x80;
  if (padding < 0) {
    memset(p, 0x00, static_cast<size_t>(padding + 8));
    md5_transform(mctx->hash, mctx->block);
    p = block;
    padding = 56;
  }
  memset(p, 0, static_cast<size_t>(padding));
  mctx->block[14] = static_cast<u32>(mctx->byte_count << 3);
  mctx->block[15] = static_cast<u32>(mctx->byte_count >> 29);
  md5_transform(mctx->hash, mctx->block);
  for (int i = 0; i < MD5_HASH_WORDS; i++) store_le32(out + 4 * i, mctx->hash[i]);
  memzero_explicit(mctx, sizeof(*mctx));
  return 0;
}

int md5_export(shash_desc* desc, void* out) {
  memcpy(out, md5_ctx(desc), sizeof(md5_state));
  return 0;
}

int md5_import(shash_desc* desc, const void* in) {
  memcpy(md5_ctx(desc), in, sizeof(md5_state));
  return 0;
}

shash_alg md5_alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .finup = nullptr,
    .digest = nullptr,
    .export_ = md5_export,
    .import = md5_import,
    .setkey = nullptr,
    .descsize = sizeof(md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(md5_state),
    .base = {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = MD5_HMAC_BLOCK_SIZE,
             .ctxsize = 0, .alignmask = 0, .priority = 0, .refcnt = {}, .name = "md5", .driver = "",
             .type = nullptr, .cipher = {}, .init = nullptr, .exit = nullptr, .destroy = nullptr,
             .module = nullptr},
};

}  // namespace

int md5_mod_init() { return crypto_register_shash(&md5_alg); }
void md5_mod_fini() { crypto_unregister_shash(&md5_alg); }

device_initcall(md5_mod_init);

}  // namespace zelvo
