// DES key expansion, shared with users that run DES themselves.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr unsigned int DES_KEY_SIZE = 8;
inline constexpr unsigned int DES_EXPKEY_WORDS = 32;
inline constexpr unsigned int DES_BLOCK_SIZE = 8;
inline constexpr unsigned int DES3_EDE_KEY_SIZE = 3 * DES_KEY_SIZE;
inline constexpr unsigned int DES3_EDE_EXPKEY_WORDS = 3 * DES_EXPKEY_WORDS;

// Expands an 8-byte key into the 16 round keys (two words each: the high
// and low 24 bits of the 48-bit round key). Nonzero for a usable key, 0
// for one of the weak and semi-weak keys (parity bits ignored).
unsigned long des_ekey(u32* pe, const u8* k);

}  // namespace zelvo
