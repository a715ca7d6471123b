// Bare block transforms that hashes are built from. None pads a message,
// counts its length or finalises a digest: each consumes one block and
// updates a state owned by the caller.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

inline constexpr int SHA_DIGEST_WORDS = 5;
inline constexpr int SHA_WORKSPACE_WORDS = 16;
inline constexpr int MD5_HASH_WORDS = 4;
inline constexpr int MD5_BLOCK_WORDS = 16;

// The SHA-1 initial state.
void sha_init(u32* digest);
// One SHA-1 block of 64 bytes at any address, read as big-endian words. The
// workspace is the rolling 16-word window of the message schedule; it keeps
// words derived from the block, so a caller hashing secrets clears it.
void sha_transform(u32* digest, const char* data, u32* workspace);

// One MD5 block of sixteen words in processor (little-endian) order.
void md5_transform(u32* hash, const u32* in);

// The reduced three-round MD4 over eight words; returns the new state[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);

}  // namespace zelvo
