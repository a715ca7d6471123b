// AES (FIPS 197) as a single-block cipher, with round tables computed when
// the kernel is compiled.
#include "internal.h"

#include <zelvo/crypto_aes.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>

namespace zelvo {

namespace {

// ---- Tables -----------------------------------------------------------------------

constexpr u8 gf_mul(u8 a, u8 b) {
  u8 p = 0;
  for (int i = 0; i < 8; i++) {
    if (b & 1) p ^= a;
    bool hi = a & 0x80;
    a = static_cast<u8>(a << 1);
    if (hi) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

// a^254, the multiplicative inverse (0 for 0).
constexpr u8 gf_inv(u8 a) {
  u8 result = 1;
  for (int e = 254; e; e >>= 1) {
    if (e & 1) result = gf_mul(result, a);
    a = gf_mul(a, a);
  }
  return result;
}

constexpr u8 rotl8(u8 v, int s) { return static_cast<u8>((v << s) | (v >> (8 - s))); }

struct sboxes {
  u8 fwd[256];
  u8 inv[256];
};

constexpr sboxes make_sboxes() {
  sboxes s{};
  for (int x = 0; x < 256; x++) {
    u8 b = gf_inv(static_cast<u8>(x));
    u8 v = b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63;
    s.fwd[x] = v;
    s.inv[v] = static_cast<u8>(x);
  }
  return s;
}

constexpr sboxes SBOX = make_sboxes();

constexpr u32 bytes(u8 b0, u8 b1, u8 b2, u8 b3) { return b0 | (b1 << 8) | (b2 << 16) | (u32{b3} << 24); }
constexpr u32 rotl_const(u32 v, int s) { return s ? (v << s) | (v >> (32 - s)) : v; }

struct table_set {
  u32 t[4][256];
};

enum class table_kind { ft, fl, it, il };

constexpr table_set make_tables(table_kind kind) {
  table_set r{};
  for (int x = 0; x < 256; x++) {
    u8 s = SBOX.fwd[x], si = SBOX.inv[x];
    u32 w = 0;
    switch (kind) {
      case table_kind::ft: w = bytes(gf_mul(s, 2), s, s, gf_mul(s, 3)); break;
      case table_kind::fl: w = s; break;
      case table_kind::it: w = bytes(gf_mul(si, 14), gf_mul(si, 9), gf_mul(si, 13), gf_mul(si, 11)); break;
      case table_kind::il: w = si; break;
    }
    for (int k = 0; k < 4; k++) r.t[k][x] = rotl_const(w, 8 * k);
  }
  return r;
}

constexpr u32 rco_tab[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

inline u32 byte_of(u32 w, int n) { return (w >> (8 * n)) & 0xff; }

// The S-box applied to every byte of a word, through the last-round table.
inline u32 sub_word(u32 w) {
  return crypto_fl_tab[0][byte_of(w, 0)] ^ crypto_fl_tab[1][byte_of(w, 1)] ^ crypto_fl_tab[2][byte_of(w, 2)] ^
         crypto_fl_tab[3][byte_of(w, 3)];
}

// InvMixColumns of a round-key word: the inverse tables undo their S-box.
inline u32 inv_mix_column(u32 w) {
  return crypto_it_tab[0][SBOX.fwd[byte_of(w, 0)]] ^ crypto_it_tab[1][SBOX.fwd[byte_of(w, 1)]] ^
         crypto_it_tab[2][SBOX.fwd[byte_of(w, 2)]] ^ crypto_it_tab[3][SBOX.fwd[byte_of(w, 3)]];
}

unsigned int rounds_of(const crypto_aes_ctx* ctx) { return 6 + ctx->key_length / 4; }

// One round over the four column words; col(i, r) names the input column
// whose byte r feeds output column i.
template <typename Col>
inline void round_with(const u32 (&tab)[4][256], const u32* in, u32* out, const u32* rk, Col col) {
  for (int i = 0; i < 4; i++)
    out[i] = tab[0][byte_of(in[col(i, 0)], 0)] ^ tab[1][byte_of(in[col(i, 1)], 1)] ^
             tab[2][byte_of(in[col(i, 2)], 2)] ^ tab[3][byte_of(in[col(i, 3)], 3)] ^ rk[i];
}

void aes_crypt(const u32* rk, unsigned int rounds, u8* out, const u8* in, bool decrypt) {
  const auto& mid = decrypt ? crypto_it_tab : crypto_ft_tab;
  const auto& last = decrypt ? crypto_il_tab : crypto_fl_tab;
  // Encryption takes row r from column i + r (ShiftRows), decryption from
  // column i - r.
  auto col = [decrypt](int i, int r) { return decrypt ? (i - r + 4) & 3 : (i + r) & 3; };
  u32 a[4], b[4];
  for (int i = 0; i < 4; i++) a[i] = load_le32(in + 4 * i) ^ rk[i];
  for (unsigned int r = 1; r < rounds; r++) {
    round_with(mid, a, b, rk + 4 * r, col);
    memcpy(a, b, sizeof(a));
  }
  round_with(last, a, b, rk + 4 * rounds, col);
  for (int i = 0; i < 4; i++) store_le32(out + 4 * i, b[i]);
}

void aes_encrypt(crypto_tfm* tfm, u8* out, const u8* in) {
  auto* ctx = static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
  aes_crypt(ctx->key_enc, rounds_of(ctx), out, in, false);
}

void aes_decrypt(crypto_tfm* tfm, u8* out, const u8* in) {
  auto* ctx = static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm));
  aes_crypt(ctx->key_dec, rounds_of(ctx), out, in, true);
}

crypto_alg aes_alg = {
    .list = {}, .users = {}, .flags = CRYPTO_ALG_TYPE_CIPHER, .blocksize = AES_BLOCK_SIZE,
    .ctxsize = sizeof(crypto_aes_ctx), .alignmask = 3, .priority = 100, .refcnt = {}, .name = "aes",
    .driver = "aes-generic", .type = nullptr,
    .cipher = {.min_keysize = AES_MIN_KEY_SIZE, .max_keysize = AES_MAX_KEY_SIZE, .setkey = crypto_aes_set_key,
               .encrypt = aes_encrypt, .decrypt = aes_decrypt},
    .init = nullptr, .exit = nullptr, .destroy = nullptr, .module = nullptr,
};

constexpr table_set FT = make_tables(table_kind::ft);
constexpr table_set FL = make_tables(table_kind::fl);
constexpr table_set IT = make_tables(table_kind::it);
constexpr table_set IL = make_tables(table_kind::il);

}  // namespace

const u32 (&crypto_ft_tab)[4][256] = FT.t;
const u32 (&crypto_fl_tab)[4][256] = FL.t;
const u32 (&crypto_it_tab)[4][256] = IT.t;
const u32 (&crypto_il_tab)[4][256] = IL.t;

int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* in_key, unsigned int key_len) {
  if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256) return -EINVAL;
  ctx->key_length = key_len;
  unsigned int nk = key_len / 4;
  unsigned int rounds = rounds_of(ctx);
  unsigned int total = 4 * (rounds + 1);
  u32* w = ctx->key_enc;
  for (unsigned int i = 0; i < nk; i++) w[i] = load_le32(in_key + 4 * i);
  for (unsigned int i = nk; i < total; i++) {
    u32 t = w[i - 1];
    if (i % nk == 0) t = sub_word(ror32(t, 8)) ^ rco_tab[i / nk - 1];
    else if (nk > 6 && i % nk == 4) t = sub_word(t);
    w[i] = w[i - nk] ^ t;
  }
  // Decryption keys: the round keys backwards, mixed for the equivalent
  // inverse cipher except the first and the last.
  u32* d = ctx->key_dec;
  for (unsigned int j = 0; j < 4; j++) {
    d[j] = w[4 * rounds + j];
    d[4 * rounds + j] = w[j];
  }
  for (unsigned int r = 1; r < rounds; r++)
    for (unsigned int j = 0; j < 4; j++) d[4 * r + j] = inv_mix_column(w[4 * (rounds - r) + j]);
  return 0;
}

int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len) {
  int ret = crypto_aes_expand_key(static_cast<crypto_aes_ctx*>(crypto_tfm_ctx(tfm)), in_key, key_len);
  if (ret) tfm->flags |= RES_BAD_KEY_LEN;
  return ret;
}

int aes_init() { return crypto_register_alg(&aes_alg); }
void aes_fini() { crypto_unregister_alg(&aes_alg); }

device_initcall(aes_init);

}  // namespace zelvo
