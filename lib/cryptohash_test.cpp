// The block transforms against the standards' test vectors.
#include <zelvo/cryptohash.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Pads a message shorter than 56 bytes into one block (bit length big-endian
// for SHA-1, little-endian for MD5).
void pad_one_block(u8* block, const char* msg, bool big_endian) {
  size_t n = strlen(msg);
  memset(block, 0, 64);
  memcpy(block, msg, n);
  block[n] = 0x80;
  u64 bits = static_cast<u64>(n) * 8;
  for (int i = 0; i < 8; ++i) block[big_endian ? 63 - i : 56 + i] = static_cast<u8>(bits >> (8 * i));
}

void expect_sha1_of_one_block(const char* msg, const u32 (&expected)[5]) {
  alignas(4) u8 block[64];
  pad_one_block(block, msg, true);
  u32 digest[5], w[16];
  sha_init(digest);
  sha_transform(digest, reinterpret_cast<const char*>(block), w);
  for (int i = 0; i < 5; ++i) KEXPECT_EQ(digest[i], expected[i]);
}

KTEST(sha1, one_block_messages) {
  expect_sha1_of_one_block("", {0xDA39A3EE, 0x5E6B4B0D, 0x3255BFEF, 0x95601890, 0xAFD80709});
  expect_sha1_of_one_block("abc", {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D});
}

KTEST(sha1, two_blocks_chain_through_the_digest) {
  const char* msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // 56 bytes
  u8 blocks[128] = {};
  memcpy(blocks, msg, 56);
  blocks[56] = 0x80;
  blocks[126] = 0x01;  // 448 bits, big-endian
  blocks[127] = 0xc0;
  u32 digest[5], w[16];
  sha_init(digest);
  sha_transform(digest, reinterpret_cast<const char*>(blocks), w);
  sha_transform(digest, reinterpret_cast<const char*>(blocks + 64), w);
  const u32 expected[5] = {0x84983E44, 0x1C3BD26E, 0xBAAE4AA1, 0xF95129E5, 0xE54670F1};
  for (int i = 0; i < 5; ++i) KEXPECT_EQ(digest[i], expected[i]);
}

KTEST(sha1, odd_address_block_and_final_workspace) {
  u8 storage[65];
  u8* block = storage + 1;
  pad_one_block(block, "abc", true);
  u32 digest[5], w[16];
  sha_init(digest);
  sha_transform(digest, reinterpret_cast<const char*>(block), w);
  KEXPECT_EQ(digest[0], 0xA9993E36u);
  KEXPECT_EQ(digest[4], 0x9CD0D89Du);

  // The workspace ends holding schedule words 64..79 at indexes 0..15.
  u32 full[80];
  for (int t = 0; t < 16; ++t)
    full[t] = static_cast<u32>(block[4 * t] << 24 | block[4 * t + 1] << 16 | block[4 * t + 2] << 8 | block[4 * t + 3]);
  for (int t = 16; t < 80; ++t) {
    u32 x = full[t - 3] ^ full[t - 8] ^ full[t - 14] ^ full[t - 16];
    full[t] = (x << 1) | (x >> 31);
  }
  for (int i = 0; i < 16; ++i) KEXPECT_EQ(w[i], full[64 + i]);
}

void expect_md5_of_one_block(const char* msg, const char* expected_bytes) {
  alignas(4) u8 block[64];
  pad_one_block(block, msg, false);
  u32 hash[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  md5_transform(hash, reinterpret_cast<const u32*>(block));
  KEXPECT_EQ(memcmp(hash, expected_bytes, 16), 0);
}

KTEST(md5, one_block_messages) {
  expect_md5_of_one_block("", "\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e");
  expect_md5_of_one_block("abc", "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72");
  expect_md5_of_one_block("message digest", "\xf9\x6b\x69\x7d\x7c\xb7\x93\x8d\x52\x5a\x2f\x31\xaa\xf1\x61\xd0");
}

KTEST(half_md4, known_states_and_result_is_second_word) {
  struct {
    u32 buf[4];
    u32 in[8];
    u32 out[4];
  } cases[] = {
      {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, {0, 1, 2, 3, 4, 5, 6, 7},
       {0x89700c05, 0xf254f422, 0xba8639e5, 0x4e2d6a7c}},
      {{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0x910d1f0b, 0xc544d760, 0xafb1bb7a, 0x37c10ba4}},
      {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476},
       {0xdeadbeef, 0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xffffffff, 0x80000000, 0x00000001},
       {0xb2a20b87, 0x1ac05e10, 0x5a0839ab, 0xa3bb2a6c}},
  };
  for (auto& c : cases) {
    u32 r = half_md4_transform(c.buf, c.in);
    for (int i = 0; i < 4; ++i) KEXPECT_EQ(c.buf[i], c.out[i]);
    KEXPECT_EQ(r, c.buf[1]);
  }
}

}  // namespace
}  // namespace zelvo
