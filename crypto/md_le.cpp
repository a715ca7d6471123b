// Block gathering and padding for MD4 and MD5.
#include "md_le.h"

#include "internal.h"

namespace zelvo {

namespace {

constexpr unsigned int BLOCK_BYTES = sizeof(md_le_state::block);

}  // namespace

void md_le_init(md_le_state* st) {
  st->hash[0] = 0x67452301;
  st->hash[1] = 0xefcdab89;
  st->hash[2] = 0x98badcfe;
  st->hash[3] = 0x10325476;
  st->byte_count = 0;
}

void md_le_update(md_le_state* st, const u8* data, unsigned int len, md_le_transform transform) {
  const unsigned int avail = BLOCK_BYTES - static_cast<unsigned int>(st->byte_count & 0x3f);
  auto* block = reinterpret_cast<u8*>(st->block);
  st->byte_count += len;
  if (avail > len) {
    memcpy(block + (BLOCK_BYTES - avail), data, len);
    return;
  }
  memcpy(block + (BLOCK_BYTES - avail), data, avail);
  transform(st->hash, st->block);
  data += avail;
  len -= avail;
  while (len >= BLOCK_BYTES) {
    memcpy(block, data, BLOCK_BYTES);
    transform(st->hash, st->block);
    data += BLOCK_BYTES;
    len -= BLOCK_BYTES;
  }
  memcpy(block, data, len);
}

void md_le_final(md_le_state* st, u8* out, md_le_transform transform) {
  const unsigned int offset = static_cast<unsigned int>(st->byte_count & 0x3f);
  auto* block = reinterpret_cast<u8*>(st->block);
  u8* p = block + offset;
  int padding = 56 - static_cast<int>(offset + 1);
  *p++ = 0x80;
  if (padding < 0) {
    memset(p, 0x00, static_cast<size_t>(padding + 8));
    transform(st->hash, st->block);
    p = block;
    padding = 56;
  }
  memset(p, 0, static_cast<size_t>(padding));
  st->block[14] = static_cast<u32>(st->byte_count << 3);
  st->block[15] = static_cast<u32>(st->byte_count >> 29);
  transform(st->hash, st->block);
  for (unsigned int i = 0; i < 4; i++) store_le32(out + 4 * i, st->hash[i]);
  memzero_explicit(st, sizeof(*st));
}

}  // namespace zelvo
