// DES and Triple-DES in EDE form (FIPS 46-3), as single-block ciphers.
#include "internal.h"

#include <zelvo/crypto_des.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

// The permutations of the standard, 1-based bit positions counted from the
// most significant bit of the input.
constexpr u8 IP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                       62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                       57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                       61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 FP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                       38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                       36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                       34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr u8 E[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                      12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                      22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr u8 P[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                      2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr u8 PC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                        35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                        46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 PC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                        26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                        51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr u8 SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u8 S[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0, 6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2,  13, 12, 0,  5, 10, 3,  13, 4, 7,  15, 2,  8,  14, 12, 0,
     1,  10, 6,  9,  11, 5,  0,  14, 7, 11, 10, 4, 13, 1,  5, 8,  12, 6,  9, 3,  2,  15, 13, 8,  10, 1,
     3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4, 15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7, 13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7, 2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6,  8,  5,  3, 15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9,  8,  6,  4, 2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7,  1,  14, 2, 13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4, 14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5, 2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8, 13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7, 4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9, 3,  14, 5,  0,  12, 7, 1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5, 6,  11},
};

// Picks bits of a value of in_bits bits by a table of 1-based positions.
template <size_t N> u64 permute(u64 in, unsigned int in_bits, const u8 (&table)[N]) {
  u64 out = 0;
  for (size_t i = 0; i < N; i++) out = (out << 1) | ((in >> (in_bits - table[i])) & 1);
  return out;
}

u64 load_be64(const u8* p) { return (u64{load_be32(p)} << 32) | load_be32(p + 4); }
void store_be64(u8* p, u64 v) {
  store_be32(p, static_cast<u32>(v >> 32));
  store_be32(p + 4, static_cast<u32>(v));
}

u32 feistel(u32 r, const u32* k) {
  u64 e = permute(r, 32, E) ^ ((u64{k[0]} << 24) | k[1]);
  u64 s = 0;
  for (int j = 0; j < 8; j++) {
    unsigned int six = static_cast<unsigned int>(e >> (42 - 6 * j)) & 0x3f;
    unsigned int row = ((six & 0x20) >> 4) | (six & 1);
    unsigned int col = (six >> 1) & 0xf;
    s = (s << 4) | S[j][row * 16 + col];
  }
  return static_cast<u32>(permute(s, 32, P));
}

// One DES block with the round keys in forward (encrypt) or reverse order.
void des_block(const u32* expkey, u8* dst, const u8* src, bool decrypt) {
  u64 ip = permute(load_be64(src), 64, IP);
  u32 l = static_cast<u32>(ip >> 32), r = static_cast<u32>(ip);
  for (int round = 0; round < 16; round++) {
    const u32* k = expkey + 2 * (decrypt ? 15 - round : round);
    u32 next = l ^ feistel(r, k);
    l = r;
    r = next;
  }
  store_be64(dst, permute((u64{r} << 32) | l, 64, FP));
}

constexpr u32 C28_MASK = 0x0fffffff;
bool degenerate_half(u32 h) { return h == 0 || h == C28_MASK || h == 0x05555555 || h == 0x0aaaaaaa; }
u32 rol28(u32 v, unsigned int s) { return ((v << s) | (v >> (28 - s))) & C28_MASK; }

struct des_ctx {
  u32 expkey[DES_EXPKEY_WORDS];
};

struct des3_ede_ctx {
  u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

int des_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  auto* dctx = static_cast<des_ctx*>(crypto_tfm_ctx(tfm));
  u32 tmp[DES_EXPKEY_WORDS];
  if (!des_ekey(tmp, key) && (tfm->flags & REQ_WEAK_KEY)) {
    tfm->flags |= RES_WEAK_KEY;
    memzero_explicit(tmp, sizeof(tmp));
    return -EINVAL;
  }
  memcpy(dctx->expkey, tmp, sizeof(tmp));
  memzero_explicit(tmp, sizeof(tmp));
  return 0;
}

void des_encrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
  des_block(static_cast<des_ctx*>(crypto_tfm_ctx(tfm))->expkey, dst, src, false);
}

void des_decrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
  des_block(static_cast<des_ctx*>(crypto_tfm_ctx(tfm))->expkey, dst, src, true);
}

// The three schedules: key 1 and key 3 for encryption, key 2 for
// decryption; each stage below picks its direction.
int des3_ede_setkey(crypto_tfm* tfm, const u8* key, unsigned int keylen) {
  auto* dctx = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm));
  bool k1_is_k2 = !memcmp(key, key + DES_KEY_SIZE, DES_KEY_SIZE);
  bool k2_is_k3 = !memcmp(key + DES_KEY_SIZE, key + 2 * DES_KEY_SIZE, DES_KEY_SIZE);
  if ((k1_is_k2 || k2_is_k3) && (tfm->flags & REQ_WEAK_KEY)) {
    tfm->flags |= RES_WEAK_KEY;
    return -EINVAL;
  }
  for (unsigned int i = 0; i < 3; i++) des_ekey(dctx->expkey + i * DES_EXPKEY_WORDS, key + i * DES_KEY_SIZE);
  return 0;
}

void des3_ede_encrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
  const u32* k = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm))->expkey;
  des_block(k, dst, src, false);
  des_block(k + DES_EXPKEY_WORDS, dst, dst, true);
  des_block(k + 2 * DES_EXPKEY_WORDS, dst, dst, false);
}

void des3_ede_decrypt(crypto_tfm* tfm, u8* dst, const u8* src) {
  const u32* k = static_cast<des3_ede_ctx*>(crypto_tfm_ctx(tfm))->expkey;
  des_block(k + 2 * DES_EXPKEY_WORDS, dst, src, true);
  des_block(k + DES_EXPKEY_WORDS, dst, dst, false);
  des_block(k, dst, dst, true);
}

crypto_alg des_algs[2] = {
    {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_CIPHER, .blocksize = DES_BLOCK_SIZE,
     .ctxsize = sizeof(des_ctx), .alignmask = 3, .priority = 0, .refcnt = {}, .name = "des", .driver = "",
     .type = nullptr,
     .cipher = {.min_keysize = DES_KEY_SIZE, .max_keysize = DES_KEY_SIZE, .setkey = des_setkey,
                .encrypt = des_encrypt, .decrypt = des_decrypt},
     .init = nullptr, .exit = nullptr, .destroy = nullptr, .module = nullptr},
    {.list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_CIPHER, .blocksize = DES_BLOCK_SIZE,
     .ctxsize = sizeof(des3_ede_ctx), .alignmask = 3, .priority = 0, .refcnt = {}, .name = "des3_ede",
     .driver = "", .type = nullptr,
     .cipher = {.min_keysize = DES3_EDE_KEY_SIZE, .max_keysize = DES3_EDE_KEY_SIZE, .setkey = des3_ede_setkey,
                .encrypt = des3_ede_encrypt, .decrypt = des3_ede_decrypt},
     .init = nullptr, .exit = nullptr, .destroy = nullptr, .module = nullptr},
};

}  // namespace

unsigned long des_ekey(u32* pe, const u8* k) {
  u64 cd = permute(load_be64(k), 64, PC1);
  u32 c = static_cast<u32>(cd >> 28) & C28_MASK, d = static_cast<u32>(cd) & C28_MASK;
  bool weak = degenerate_half(c) && degenerate_half(d);
  for (int round = 0; round < 16; round++) {
    c = rol28(c, SHIFTS[round]);
    d = rol28(d, SHIFTS[round]);
    u64 subkey = permute((u64{c} << 28) | d, 56, PC2);
    pe[2 * round] = static_cast<u32>(subkey >> 24) & 0xffffff;
    pe[2 * round + 1] = static_cast<u32>(subkey) & 0xffffff;
  }
  return weak ? 0 : 1;
}

int des_generic_mod_init() { return crypto_register_algs(des_algs, 2); }
void des_generic_mod_fini() { crypto_unregister_algs(des_algs, 2); }

device_initcall(des_generic_mod_init);

}  // namespace zelvo
