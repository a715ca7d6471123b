// CRC-32C (Castagnoli) as a hash: the register starts from the key
// (default 0xFFFFFFFF) and the digest is its complement, little-endian.
// ext4 and JBD2 set and read the running register in a descriptor directly.
#include "internal.h"

#include <zelvo/crc32.h>
#include <zelvo/crypto_hash.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

constexpr unsigned int CHKSUM_BLOCK_SIZE = 1;
constexpr unsigned int CHKSUM_DIGEST_SIZE = 4;

struct chksum_ctx {
  u32 key;
};

struct chksum_desc_ctx {
  u32 crc;
};

chksum_ctx* tfm_ctx(crypto_shash* tfm) { return static_cast<chksum_ctx*>(crypto_shash_ctx(tfm)); }
chksum_desc_ctx* desc_ctx(shash_desc* desc) { return static_cast<chksum_desc_ctx*>(shash_desc_ctx(desc)); }

int chksum_init(shash_desc* desc) {
  desc_ctx(desc)->crc = tfm_ctx(desc->tfm)->key;
  return 0;
}

int chksum_setkey(crypto_shash* tfm, const u8* key, unsigned int keylen) {
  if (keylen != sizeof(u32)) {
    crypto_shash_set_flags(tfm, RES_BAD_KEY_LEN);
    return -EINVAL;
  }
  tfm_ctx(tfm)->key = load_le32(key);
  return 0;
}

int chksum_update(shash_desc* desc, const u8* data, unsigned int length) {
  chksum_desc_ctx* ctx = desc_ctx(desc);
  ctx->crc = __crc32c_le(ctx->crc, data, length);
  return 0;
}

int chksum_final(shash_desc* desc, u8* out) {
  store_le32(out, ~desc_ctx(desc)->crc);
  return 0;
}

int chksum_finup(shash_desc* desc, const u8* data, unsigned int len, u8* out) {
  store_le32(out, ~__crc32c_le(desc_ctx(desc)->crc, data, len));
  return 0;
}

int chksum_digest(shash_desc* desc, const u8* data, unsigned int length, u8* out) {
  store_le32(out, ~__crc32c_le(tfm_ctx(desc->tfm)->key, data, length));
  return 0;
}

int crc32c_cra_init(crypto_tfm* tfm) {
  static_cast<chksum_ctx*>(crypto_tfm_ctx(tfm))->key = ~0u;
  return 0;
}

shash_alg alg = {
    .init = chksum_init,
    .update = chksum_update,
    .final = chksum_final,
    .finup = chksum_finup,
    .digest = chksum_digest,
    .export_ = nullptr,
    .import = nullptr,
    .setkey = chksum_setkey,
    .descsize = sizeof(chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .statesize = 0,
    .base = {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = CHKSUM_BLOCK_SIZE,
             .ctxsize = sizeof(chksum_ctx), .alignmask = 3, .priority = 100, .refcnt = {}, .name = "crc32c",
             .driver = "crc32c-generic", .type = nullptr, .cipher = {}, .init = crc32c_cra_init,
             .exit = nullptr, .destroy = nullptr, .module = nullptr},
};

}  // namespace

int crc32c_mod_init() { return crypto_register_shash(&alg); }
void crc32c_mod_fini() { crypto_unregister_shash(&alg); }

device_initcall(crc32c_mod_init);

}  // namespace zelvo
