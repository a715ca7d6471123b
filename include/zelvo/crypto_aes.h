// AES (FIPS 197): the key schedule and the lookup tables, shared with
// users that run AES rounds themselves.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct crypto_tfm;

inline constexpr unsigned int AES_MIN_KEY_SIZE = 16;
inline constexpr unsigned int AES_MAX_KEY_SIZE = 32;
inline constexpr unsigned int AES_KEYSIZE_128 = 16;
inline constexpr unsigned int AES_KEYSIZE_192 = 24;
inline constexpr unsigned int AES_KEYSIZE_256 = 32;
inline constexpr unsigned int AES_BLOCK_SIZE = 16;
inline constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
  u32 key_enc[AES_MAX_KEYLENGTH_U32];  // encryption round keys
  u32 key_dec[AES_MAX_KEYLENGTH_U32];  // decryption round keys (equivalent inverse cipher)
  u32 key_length;                      // 16, 24 or 32
};
static_assert(sizeof(crypto_aes_ctx) == 484);

// Round tables: entry x of table 0 of the forward set holds 2·S(x), S(x),
// S(x), 3·S(x) from the low byte up; of the inverse set 14·S'(x), 9·S'(x),
// 13·S'(x), 11·S'(x); the "l" sets hold S(x) or S'(x) alone. Table k is
// table 0 rotated left by 8·k bits.
extern const u32 (&crypto_ft_tab)[4][256];
extern const u32 (&crypto_fl_tab)[4][256];
extern const u32 (&crypto_it_tab)[4][256];
extern const u32 (&crypto_il_tab)[4][256];

// 0, or -EINVAL for a key length other than 16, 24 or 32.
int crypto_aes_expand_key(crypto_aes_ctx* ctx, const u8* in_key, unsigned int key_len);
// The setkey of "aes": a failure also sets RES_BAD_KEY_LEN.
int crypto_aes_set_key(crypto_tfm* tfm, const u8* in_key, unsigned int key_len);

}  // namespace zelvo
