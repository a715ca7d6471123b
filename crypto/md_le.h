// The message schedule MD4 and MD5 share: four hash words, 64-byte blocks
// gathered in a buffer, and the padding with the bit length little-endian.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block words are read in processor order");

struct md_le_state {
  u32 hash[4];
  u32 block[16];
  u64 byte_count;
};
static_assert(sizeof(md_le_state) == 88);

// Mixes one 16-word block into the four hash words.
using md_le_transform = void (*)(u32* hash, const u32* block);

void md_le_init(md_le_state* st);
void md_le_update(md_le_state* st, const u8* data, unsigned int len, md_le_transform transform);
// Pads, writes the 16-byte digest and wipes the state.
void md_le_final(md_le_state* st, u8* out, md_le_transform transform);

}  // namespace zelvo
