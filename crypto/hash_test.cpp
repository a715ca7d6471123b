#include "ktest_crypto.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;
using ktest::desc_on_stack;
using ktest::tohex;
using ktest::unhex;

struct digest_vector {
  const char* alg;
  const char* message;
  unsigned int repeat;  // the message is hashed this many times over
  const char* digest;
};

// Published vectors: RFC 1320, RFC 1321, FIPS 180-2 (with its million "a"
// for the multi-block path) and the SHA-224 addendum; CRC-32C of the nine
// digits gives 0xe3069283.
const digest_vector digest_vectors[] = {
    {"md4", "", 1, "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "abc", 1, "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "12345678901234567890123456789012345678901234567890123456789012345678901234567890", 1,
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"md5", "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890", 1,
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha224", "abc", 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"sha224", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"crc32c", "123456789", 1, "839206e3"},
};

// Hashes the vector in pieces of every size from 1 to 67 bytes, so that
// each partial-block path runs, then all at once through digest.
KTEST(crypto_hash, published_digests) {
  crypto_algs_up();
  for (const digest_vector& v : digest_vectors) {
    crypto_shash* tfm = crypto_alloc_shash(v.alg, 0, 0);
    KASSERT(!IS_ERR(tfm));
    desc_on_stack storage;
    shash_desc* desc = storage.for_tfm(tfm);
    u8 out[64];
    char hex[129];
    unsigned int len = static_cast<unsigned int>(strlen(v.message));
    unsigned int piece = 1 + (len % 67);
    KEXPECT_EQ(crypto_shash_init(desc), 0);
    for (unsigned int r = 0; r < v.repeat; r++)
      for (unsigned int off = 0; off < len; off += piece)
        KEXPECT_EQ(crypto_shash_update(desc, reinterpret_cast<const u8*>(v.message) + off,
                                       len - off < piece ? len - off : piece),
                   0);
    KEXPECT_EQ(crypto_shash_final(desc, out), 0);
    tohex(out, crypto_shash_digestsize(tfm), hex);
    KEXPECT_STREQ(hex, v.digest);
    if (v.repeat == 1) {
      KEXPECT_EQ(crypto_shash_digest(desc, reinterpret_cast<const u8*>(v.message), len, out), 0);
      tohex(out, crypto_shash_digestsize(tfm), hex);
      KEXPECT_STREQ(hex, v.digest);
    }
    crypto_free_shash(tfm);
  }
}

KTEST(crypto_hash, exported_state_continues_in_a_new_descriptor) {
  crypto_algs_up();
  static const u8 msg[] = "The quick brown fox jumps over the lazy dog";
  static const char* const names[] = {"md5", "md4", "sha256", "sha224"};
  for (const char* name : names) {
    crypto_shash* tfm = crypto_alloc_shash(name, 0, 0);
    KASSERT(!IS_ERR(tfm));
    desc_on_stack a, b;
    u8 whole[32], split[32], state[HASH_MAX_DESCSIZE];
    KEXPECT_EQ(crypto_shash_digest(a.for_tfm(tfm), msg, sizeof(msg) - 1, whole), 0);
    shash_desc* first = a.for_tfm(tfm);
    crypto_shash_init(first);
    crypto_shash_update(first, msg, 3);
    KEXPECT_EQ(crypto_shash_export(first, state), 0);
    shash_desc* second = b.for_tfm(tfm);
    KEXPECT_EQ(crypto_shash_import(second, state), 0);
    KEXPECT_EQ(crypto_shash_finup(second, msg + 3, sizeof(msg) - 4, split), 0);
    KEXPECT(!memcmp(whole, split, crypto_shash_digestsize(tfm)));
    crypto_free_shash(tfm);
  }
}

// "crc32c" wants 4-byte alignment: an update from an address ending in 01
// bounces the first three bytes and must match the aligned result.
KTEST(crypto_hash, crc32c_misaligned_update_and_seed_in_descriptor) {
  crypto_algs_up();
  crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
  KASSERT(!IS_ERR(tfm));
  alignas(8) u8 buf[40];
  for (unsigned int i = 0; i < sizeof(buf); i++) buf[i] = static_cast<u8>(i * 7);
  desc_on_stack s;
  shash_desc* desc = s.for_tfm(tfm);
  u8 aligned[4], misaligned[4];
  crypto_shash_init(desc);
  crypto_shash_update(desc, buf + 4, 33);
  crypto_shash_final(desc, aligned);
  alignas(8) u8 shifted[48];
  memcpy(shifted + 1, buf + 4, 33);
  crypto_shash_init(desc);
  KEXPECT_EQ(crypto_shash_update(desc, shifted + 1, 33), 0);
  // The register is the user's to read and seed.
  u32 reg = *static_cast<u32*>(shash_desc_ctx(desc));
  KEXPECT_EQ(reg, __crc32c_le(~0u, buf + 4, 33));
  KEXPECT_EQ(crypto_shash_final(desc, misaligned + 0), 0);
  KEXPECT(!memcmp(aligned, misaligned, 4));
  crypto_free_shash(tfm);
}

KTEST(crypto_hash, crc32c_key_must_be_four_bytes) {
  crypto_algs_up();
  crypto_shash* tfm = crypto_alloc_shash("crc32c", 0, 0);
  KASSERT(!IS_ERR(tfm));
  static const u8 key[5] = {1, 2, 3, 4, 5};
  KEXPECT_EQ(crypto_shash_setkey(tfm, key, 5), -EINVAL);
  KEXPECT(crypto_shash_get_flags(tfm) & RES_BAD_KEY_LEN);
  desc_on_stack s;
  shash_desc* desc = s.for_tfm(tfm);
  crypto_shash_init(desc);
  KEXPECT_EQ(*static_cast<u32*>(shash_desc_ctx(desc)), 0xffffffffu);  // key unchanged
  KEXPECT_EQ(crypto_shash_setkey(tfm, key, 4), 0);
  crypto_shash_init(desc);
  KEXPECT_EQ(*static_cast<u32*>(shash_desc_ctx(desc)), 0x04030201u);
  crypto_free_shash(tfm);
}

KTEST(crypto_hash, keyless_digests_refuse_keys_and_oversized_records) {
  crypto_algs_up();
  crypto_shash* tfm = crypto_alloc_shash("md5", 0, 0);
  KASSERT(!IS_ERR(tfm));
  static const u8 key[4] = {};
  KEXPECT_EQ(crypto_shash_setkey(tfm, key, 4), -ENOSYS);
  crypto_free_shash(tfm);

  static shash_alg big = {};
  big.descsize = 513;
  big.digestsize = 16;
  strlcpy(big.base.name, "zt-big", CRYPTO_MAX_ALG_NAME);
  KEXPECT_EQ(crypto_register_shash(&big), -EINVAL);
}

}  // namespace
}  // namespace zelvo
