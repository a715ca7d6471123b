// Directory name hashes against the values e2fsprogs' debugfs (dx_hash)
// computes for the same names and seeds, and the rules around them.
#include <zelvo/ktest.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {
namespace {

// The seed of the test images (6b1e2b7a-4f0e-4a4e-9a55-1a2b3c4d5e6f) as
// the superblock's four little-endian words.
const u32 image_seed[4] = {0x7a2b1e6b, 0x4e4a0e4f, 0x2b1a559a, 0x6f5e4d3c};
const u32 zero_seed[4] = {};

struct hash_case {
  int version;
  const char* name;
  const u32* seed;
  u32 hash, minor;
};

KTEST(ext4_hash, names_hash_as_debugfs_computes_them) {
  const char* n33 = "abcdefghijklmnopqrstuvwxyz0123456";  // two half-MD4 rounds
  const char* n17 = "abcdefghijklmnopq";                  // two TEA rounds
  const hash_case cases[] = {
      {dx_hash_legacy, "hello", nullptr, 0x32252546, 0},
      {dx_hash_legacy, n33, image_seed, 0xcfbc04f6, 0},
      {dx_hash_legacy, n17, nullptr, 0xbe0c8a3c, 0},
      {dx_hash_legacy, "", nullptr, 0x2547FC5A, 0},
      {dx_hash_half_md4, "hello", nullptr, 0x1746da32, 0x420013b5},
      {dx_hash_half_md4, "hello", image_seed, 0x9314f858, 0xaf34d3d8},
      {dx_hash_half_md4, n33, nullptr, 0x16ed9a9c, 0x2fb8454f},
      {dx_hash_half_md4, n33, image_seed, 0x6da0527e, 0xf05e27c8},
      {dx_hash_half_md4, n17, image_seed, 0xd8a3f0fc, 0xc89de9c6},
      {dx_hash_half_md4, "", nullptr, 0xEFCDAB88, 0x98BADCFE},
      {dx_hash_half_md4, "hello", zero_seed, 0x1746da32, 0x420013b5},  // zero seed: the default
      {dx_hash_tea, "hello", nullptr, 0x6f5bb1a8, 0x231917c2},
      {dx_hash_tea, "hello", image_seed, 0x59e10706, 0xf4ace151},
      {dx_hash_tea, n33, image_seed, 0x87ac749a, 0xc64b4ed9},
      {dx_hash_tea, n17, nullptr, 0x972a82e6, 0xf52ed8c0},
      {dx_hash_tea, n17, image_seed, 0x5931c796, 0x60715b42},
      {dx_hash_tea, "", nullptr, 0x67452300, 0xEFCDAB89},
      {dx_hash_legacy, "caf\xe9\xff", nullptr, 0xfcebb51c, 0},
      {dx_hash_half_md4, "caf\xe9\xff", nullptr, 0x23ebaa7a, 0xa205e71e},
      {dx_hash_tea, "caf\xe9\xff", nullptr, 0x86077172, 0x8ac4b587},
  };
  for (const hash_case& c : cases) {
    dx_hash_info h{0, 0, c.version, c.seed};
    KEXPECT_EQ(ext4fs_dirhash(c.name, static_cast<u32>(strlen(c.name)), &h), 0);
    KEXPECT_EQ(h.hash, c.hash);
    KEXPECT_EQ(h.minor_hash, c.minor);
  }
}

// Unsigned variants: the same as the signed ones for ASCII names, not for
// bytes of 0x80 and above; an unknown version fails with hash 0.
KTEST(ext4_hash, unsigned_variants_and_unknown_versions) {
  for (int v = dx_hash_legacy; v <= dx_hash_tea; ++v) {
    dx_hash_info s{0, 0, v, image_seed}, u{0, 0, v + 3, image_seed};
    ext4fs_dirhash("plain-ascii", 11, &s);
    ext4fs_dirhash("plain-ascii", 11, &u);
    KEXPECT_EQ(s.hash, u.hash);
    KEXPECT_EQ(s.minor_hash, u.minor_hash);
    ext4fs_dirhash("caf\xe9\xff", 5, &s);
    ext4fs_dirhash("caf\xe9\xff", 5, &u);
    KEXPECT(s.hash != u.hash);
  }
  dx_hash_info h{123, 0, 6, nullptr};
  KEXPECT_EQ(ext4fs_dirhash("x", 1, &h), -1);
  KEXPECT_EQ(h.hash, 0u);
}

// Packing: the first byte of four at the top of its word, the length of
// the whole rest of the name as padding in front of a partial word and in
// the words after it; bytes of 0x80 and above sign-extended or not.
KTEST(ext4_hash, names_pack_into_hash_words) {
  static const struct {
    const char* bytes;
    u32 len;
    bool unsigned_chars;
    u32 words[4];
  } cases[] = {
      {"abcd", 4, false, {0x61626364, 0x04040404, 0x04040404, 0x04040404}},
      {"q", 1, false, {0x01010171, 0x01010101, 0x01010101, 0x01010101}},
      {"\xe9", 1, false, {0x010100E9, 0x01010101, 0x01010101, 0x01010101}},
      {"\xe9", 1, true, {0x010101E9, 0x01010101, 0x01010101, 0x01010101}},
      {"abcdefghijklmnopq", 17, false, {0x61626364, 0x65666768, 0x696A6B6C, 0x6D6E6F70}},
  };
  for (const auto& c : cases) {
    u32 words[5] = {0, 0, 0, 0, 0xDEADBEEF};
    (c.unsigned_chars ? str2hashbuf_unsigned : str2hashbuf_signed)(c.bytes, c.len, words, 4);
    for (int i = 0; i < 4; ++i) KEXPECT_EQ(words[i], c.words[i]);
    KEXPECT_EQ(words[4], 0xDEADBEEFu);  // exactly the words asked for
  }
}

}  // namespace
}  // namespace zelvo
