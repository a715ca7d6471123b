// SHA-256 and SHA-224 (FIPS 180-2).
#include "internal.h"

#include <zelvo/crypto_hash.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

constexpr unsigned int SHA256_DIGEST_SIZE = 32;
constexpr unsigned int SHA224_DIGEST_SIZE = 28;
constexpr unsigned int SHA256_BLOCK_SIZE = 64;

struct sha256_state {
  u64 count;  // bytes hashed so far
  u32 state[8];
  u8 buf[SHA256_BLOCK_SIZE];
};
static_assert(sizeof(sha256_state) == 104);

constexpr u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u8 sha256_padding[64] = {0x80};

inline u32 Ch(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
inline u32 Maj(u32 x, u32 y, u32 z) { return (x & y) | (z & (x | y)); }
inline u32 e0(u32 x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
inline u32 e1(u32 x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
inline u32 s0(u32 x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
inline u32 s1(u32 x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }

void sha256_transform(u32* state, const u8* input) {
  u32 W[64];
  for (int i = 0; i < 16; i++) W[i] = load_be32(input + 4 * i);
  for (int i = 16; i < 64; i++) W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  u32 e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    u32 t1 = h + e1(e) + Ch(e, f, g) + K[i] + W[i];
    u32 t2 = e0(a) + Maj(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  memzero_explicit(W, sizeof(W));
}

sha256_state* sctx_of(shash_desc* desc) { return static_cast<sha256_state*>(shash_desc_ctx(desc)); }

int sha224_init(shash_desc* desc) {
  static constexpr u32 iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
  sha256_state* sctx = sctx_of(desc);
  memcpy(sctx->state, iv, sizeof(iv));
  sctx->count = 0;
  return 0;
}

int sha256_init(shash_desc* desc) {
  static constexpr u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  sha256_state* sctx = sctx_of(desc);
  memcpy(sctx->state, iv, sizeof(iv));
  sctx->count = 0;
  return 0;
}

int sha256_update(shash_desc* desc, const u8* data, unsigned int len) {
  sha256_state* sctx = sctx_of(desc);
  unsigned int partial = static_cast<unsigned int>(sctx->count % SHA256_BLOCK_SIZE);
  sctx->count += len;
  unsigned int done = 0;
  if (partial + len >= SHA256_BLOCK_SIZE) {
    if (partial) {
      done = SHA256_BLOCK_SIZE - partial;
      memcpy(sctx->buf + partial, data, done);
      sha256_transform(sctx->state, sctx->buf);
      partial = 0;
    }
    // Whole blocks straight from the caller's data.
    for (; done + SHA256_BLOCK_SIZE <= len; done += SHA256_BLOCK_SIZE) sha256_transform(sctx->state, data + done);
  }
  memcpy(sctx->buf + partial, data + done, len - done);
  return 0;
}

int sha256_final(shash_desc* desc, u8* out) {
  sha256_state* sctx = sctx_of(desc);
  u8 bits[8];
  u64 bitcount = sctx->count << 3;
  store_be32(bits, static_cast<u32>(bitcount >> 32));
  store_be32(bits + 4, static_cast<u32>(bitcount));
  unsigned int index = static_cast<unsigned int>(sctx->count & 0x3f);
  unsigned int pad_len = index < 56 ? 56 - index : 120 - index;
  sha256_update(desc, sha256_padding, pad_len);
  sha256_update(desc, bits, sizeof(bits));
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, sctx->state[i]);
  memzero_explicit(sctx, sizeof(*sctx));
  return 0;
}

int sha224_final(shash_desc* desc, u8* hash) {
  u8 d[SHA256_DIGEST_SIZE];
  sha256_final(desc, d);
  memcpy(hash, d, SHA224_DIGEST_SIZE);
  memzero_explicit(d, sizeof(d));
  return 0;
}

int sha256_export(shash_desc* desc, void* out) {
  memcpy(out, sctx_of(desc), sizeof(sha256_state));
  return 0;
}

int sha256_import(shash_desc* desc, const void* in) {
  memcpy(sctx_of(desc), in, sizeof(sha256_state));
  return 0;
}

shash_alg sha256_algs[2] = {
    {
        .init = sha256_init,
        .update = sha256_update,
        .final = sha256_final,
        .finup = nullptr,
        .digest = nullptr,
        .export_ = sha256_export,
        .import = sha256_import,
        .setkey = nullptr,
        .descsize = sizeof(sha256_state),
        .digestsize = SHA256_DIGEST_SIZE,
        .statesize = sizeof(sha256_state),
        .base = {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = SHA256_BLOCK_SIZE,
                 .ctxsize = 0, .alignmask = 0, .priority = 0, .refcnt = {}, .name = "sha256",
                 .driver = "sha256-generic", .type = nullptr, .cipher = {}, .init = nullptr, .exit = nullptr,
                 .destroy = nullptr, .module = nullptr},
    },
    {
        .init = sha224_init,
        .update = sha256_update,
        .final = sha224_final,
        .finup = nullptr,
        .digest = nullptr,
        .export_ = nullptr,
        .import = nullptr,
        .setkey = nullptr,
        .descsize = sizeof(sha256_state),
        .digestsize = SHA224_DIGEST_SIZE,
        .statesize = 0,
        .base = {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_SHASH, .blocksize = SHA256_BLOCK_SIZE,
                 .ctxsize = 0, .alignmask = 0, .priority = 0, .refcnt = {}, .name = "sha224",
                 .driver = "sha224-generic", .type = nullptr, .cipher = {}, .init = nullptr, .exit = nullptr,
                 .destroy = nullptr, .module = nullptr},
    },
};

}  // namespace

int sha256_generic_mod_init() { return crypto_register_shashes(sha256_algs, 2); }
void sha256_generic_mod_fini() { crypto_unregister_shashes(sha256_algs, 2); }

device_initcall(sha256_generic_mod_init);

}  // namespace zelvo
