// MD5 (RFC 1321) over the library's block function.
#include "internal.h"
#include "md_le.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/cryptohash.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

constexpr unsigned int MD5_DIGEST_SIZE = 16;
constexpr unsigned int MD5_HMAC_BLOCK_SIZE = 64;

using md5_state = md_le_state;

md5_state* md5_ctx(shash_desc* desc) { return static_cast<md5_state*>(shash_desc_ctx(desc)); }

int md5_init(shash_desc* desc) {
  md_le_init(md5_ctx(desc));
  return 0;
}

int md5_update(shash_desc* desc, const u8* data, unsigned int len) {
  md_le_update(md5_ctx(desc), data, len, md5_transform);
  return 0;
}

int md5_final(shash_desc* desc, u8* out) {
  md_le_final(md5_ctx(desc), out, md5_transform);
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
