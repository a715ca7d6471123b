// Directory name hashes: the legacy hash, half MD4 and TEA, each over the
// name's bytes taken as signed or as unsigned characters. The hash orders
// the names of an indexed directory on disk, so every variant must come
// out bit for bit as the volume's other readers compute it.
#include "ext4.h"

#include <zelvo/cryptohash.h>

namespace zelvo {

namespace {

void tea_transform(u32 buf[4], const u32 in[4]) {
  u32 sum = 0;
  u32 b0 = buf[0], b1 = buf[1];
  u32 a = in[0], b = in[1], c = in[2], d = in[3];
  for (int n = 16; n > 0; --n) {
    sum += 0x9E3779B9;
    b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
    b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
  }
  buf[0] += b0;
  buf[1] += b1;
}

u32 char_value(const char* p, bool unsigned_chars) {
  return unsigned_chars ? static_cast<u32>(static_cast<u8>(*p)) : static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p)));
}

u32 dx_hack_hash(const char* name, u32 len, bool unsigned_chars) {
  u32 hash0 = 0x12A3FE2D, hash1 = 0x37ABE8F9;
  for (u32 i = 0; i < len; ++i) {
    u32 hash = hash1 + (hash0 ^ (char_value(name + i, unsigned_chars) * 7152373u));
    if (hash & 0x80000000u) hash -= 0x7FFFFFFF;
    hash1 = hash0;
    hash0 = hash;
  }
  return hash0 << 1;
}

// Packs the next chunk of a name (len bytes remain in all) into num words:
// the first byte of each four in the top byte, a partial last word and the
// words after it filled with the length as padding.
void str2hashbuf(const char* msg, u32 len, u32* buf, int num, bool unsigned_chars) {
  u32 pad = len | (len << 8);
  pad |= pad << 16;
  u32 val = pad;
  u32 take = len > static_cast<u32>(num) * 4 ? static_cast<u32>(num) * 4 : len;
  for (u32 i = 0; i < take; ++i) {
    if (i % 4 == 0) val = pad;
    val = char_value(msg + i, unsigned_chars) + (val << 8);
    if (i % 4 == 3) {
      *buf++ = val;
      val = pad;
      num--;
    }
  }
  if (--num >= 0) *buf++ = val;
  while (--num >= 0) *buf++ = pad;
}

}  // namespace

void str2hashbuf_signed(const char* msg, u32 len, u32* buf, int num) { str2hashbuf(msg, len, buf, num, false); }
void str2hashbuf_unsigned(const char* msg, u32 len, u32* buf, int num) { str2hashbuf(msg, len, buf, num, true); }

int ext4fs_dirhash(const char* name, u32 len, dx_hash_info* hinfo) {
  u32 hash, minor_hash = 0;
  u32 buf[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  if (hinfo->seed && (hinfo->seed[0] | hinfo->seed[1] | hinfo->seed[2] | hinfo->seed[3]))
    for (int i = 0; i < 4; ++i) buf[i] = hinfo->seed[i];
  bool unsigned_chars = hinfo->hash_version >= dx_hash_legacy_unsigned;
  auto* pack = unsigned_chars ? str2hashbuf_unsigned : str2hashbuf_signed;
  switch (hinfo->hash_version) {
    case dx_hash_legacy:
    case dx_hash_legacy_unsigned:
      hash = dx_hack_hash(name, len, unsigned_chars);
      break;
    case dx_hash_half_md4:
    case dx_hash_half_md4_unsigned: {
      u32 in[8];
      for (const char* p = name; len > 0; len = len > 32 ? len - 32 : 0, p += 32) {
        pack(p, len, in, 8);
        half_md4_transform(buf, in);
      }
      hash = buf[1];
      minor_hash = buf[2];
      break;
    }
    case dx_hash_tea:
    case dx_hash_tea_unsigned: {
      u32 in[4];
      for (const char* p = name; len > 0; len = len > 16 ? len - 16 : 0, p += 16) {
        pack(p, len, in, 4);
        tea_transform(buf, in);
      }
      hash = buf[0];
      minor_hash = buf[1];
      break;
    }
    default:
      hinfo->hash = 0;
      return -1;
  }
  hash &= ~1u;
  if (hash == (EXT4_HTREE_EOF_32BIT << 1)) hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
  hinfo->hash = hash;
  hinfo->minor_hash = minor_hash;
  return 0;
}

}  // namespace zelvo
