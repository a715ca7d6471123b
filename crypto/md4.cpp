// MD4 (RFC 1320).
#include "internal.h"
#include "md_le.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

constexpr unsigned int MD4_DIGEST_SIZE = 16;
constexpr unsigned int MD4_HMAC_BLOCK_SIZE = 64;

using md4_ctx = md_le_state;

inline u32 F(u32 x, u32 y, u32 z) { return (x & y) | (~x & z); }
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

inline void round1(u32& a, u32 b, u32 c, u32 d, u32 k, unsigned int s) { a = rol32(a + F(b, c, d) + k, s); }
inline void round2(u32& a, u32 b, u32 c, u32 d, u32 k, unsigned int s) {
  a = rol32(a + G(b, c, d) + k + 0x5A827999u, s);
}
inline void round3(u32& a, u32 b, u32 c, u32 d, u32 k, unsigned int s) {
  a = rol32(a + H(b, c, d) + k + 0x6ED9EBA1u, s);
}

void md4_transform(u32* hash, const u32* in) {
  u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
  for (int i = 0; i < 16; i += 4) {
    round1(a, b, c, d, in[i], 3);
    round1(d, a, b, c, in[i + 1], 7);
    round1(c, d, a, b, in[i + 2], 11);
    round1(b, c, d, a, in[i + 3], 19);
  }
  for (int i = 0; i < 4; i++) {
    round2(a, b, c, d, in[i], 3);
    round2(d, a, b, c, in[i + 4], 5);
    round2(c, d, a, b, in[i + 8], 9);
    round2(b, c, d, a, in[i + 12], 13);
  }
  static constexpr int order[4] = {0, 2, 1, 3};
  for (int j : order) {
    round3(a, b, c, d, in[j], 3);
    round3(d, a, b, c, in[j + 8], 9);
    round3(c, d, a, b, in[j + 4], 11);
    round3(b, c, d, a, in[j + 12], 15);
  }
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
}

md4_ctx* ctx_of(shash_desc* desc) { return static_cast<md4_ctx*>(shash_desc_ctx(desc)); }

int md4_init(shash_desc* desc) {
  md_le_init(ctx_of(desc));
  return 0;
}

int md4_update(shash_desc* desc, const u8* data, unsigned int len) {
  md_le_update(ctx_of(desc), data, len, md4_transform);
  return 0;
}

int md4_final(shash_desc* desc, u8* out) {
  md_le_final(ctx_of(desc), out, md4_transform);
  return 0;
}

shash_alg md4_alg = {
    .init = md4_init,
    .update = md4_update,
    .final = md4_final,
    .finup = nullptr,
    .digest = nullptr,
    .export_ = nullptr,
    .import = nullptr,
    .setkey = nullptr,
    .descsize = sizeof(md4_ctx),
    .digestsize = MD4_DIGEST_SIZE,
    .statesize = 0,
    .base = {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = MD4_HMAC_BLOCK_SIZE,
             .ctxsize = 0, .alignmask = 0, .priority = 0, .refcnt = {}, .name = "md4", .driver = "",
             .type = nullptr, .cipher = {}, .init = nullptr, .exit = nullptr, .destroy = nullptr,
             .module = nullptr},
};

}  // namespace

int md4_mod_init() { return crypto_register_shash(&md4_alg); }
void md4_mod_fini() { crypto_unregister_shash(&md4_alg); }

device_initcall(md4_mod_init);

}  // namespace zelvo
