#include "ktest_crypto.h"

#include <zelvo/crypto_des.h>
#include <zelvo/crypto_rng.h>
#include <zelvo/errno.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;
using ktest::tohex;
using ktest::unhex;

struct cipher_vector {
  const char* alg;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 197 appendix C, the classic DES examples, a 3DES vector of SP
// 800-67 form and the RC4 test vectors ("Key", "Wiki", "Secret").
const cipher_vector cipher_vectors[] = {
    {"aes", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes", "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {"des", "133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"des", "0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"des3_ede", "0123456789abcdef23456789abcdef01456789abcdef0123", "5468652071756663",
     "a826fd8ce53b855f"},
    {"arc4", "4b6579", "506c61696e74657874", "bbf316e8d940af0ad3"},
    {"arc4", "57696b69", "7065646961", "1021bf0420"},
    {"arc4", "536563726574", "41747461636b206174206461776e", "45a01f645fc35b383552544b9bf5"},
};

// Whole messages block by block, encrypt and decrypt, aligned and from an
// address the alignment mask forbids.
KTEST(crypto_cipher, published_vectors_both_ways) {
  crypto_algs_up();
  for (const cipher_vector& v : cipher_vectors) {
    crypto_cipher* tfm = crypto_alloc_cipher(v.alg, 0, 0);
    KASSERT(!IS_ERR(tfm));
    u8 key[32], plain[32], expect[32];
    alignas(8) u8 out[40], back[40];
    unsigned int klen = unhex(v.key, key);
    unsigned int len = unhex(v.plain, plain);
    unhex(v.cipher, expect);
    unsigned int bs = crypto_cipher_blocksize(tfm);
    char hex[80];
    for (int shift = 0; shift < 2; shift++) {
      KEXPECT_EQ(crypto_cipher_setkey(tfm, key, klen), 0);
      for (unsigned int off = 0; off < len; off += bs) crypto_cipher_encrypt_one(tfm, out + shift + off, plain + off);
      tohex(out + shift, len, hex);
      KEXPECT_STREQ(hex, v.cipher);
      KEXPECT_EQ(crypto_cipher_setkey(tfm, key, klen), 0);  // a stream cipher starts over
      for (unsigned int off = 0; off < len; off += bs) crypto_cipher_decrypt_one(tfm, back + off, out + shift + off);
      KEXPECT(!memcmp(back, plain, len));
    }
    crypto_free_cipher(tfm);
  }
}

KTEST(crypto_cipher, key_length_outside_limits_sets_result_flag) {
  crypto_algs_up();
  crypto_cipher* tfm = crypto_alloc_cipher("aes", 0, 0);
  KASSERT(!IS_ERR(tfm));
  u8 key[32] = {};
  KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 20), -EINVAL);
  KEXPECT(crypto_cipher_get_flags(tfm) & RES_BAD_KEY_LEN);
  KEXPECT_EQ(crypto_cipher_setkey(tfm, key, 24), 0);
  KEXPECT(!(crypto_cipher_get_flags(tfm) & RES_BAD_KEY_LEN));  // cleared by the next setkey
  crypto_free_cipher(tfm);
}

KTEST(crypto_cipher, weak_des_keys_refused_only_when_asked) {
  crypto_algs_up();
  struct {
    const char* alg;
    const char* key;
  } cases[] = {
      {"des", "0101010101010101"},                                  // weak
      {"des", "01fe01fe01fe01fe"},                                  // semi-weak
      {"des3_ede", "0123456789abcdef0123456789abcdef456789abcdef0123"},  // key 1 = key 2
      {"des3_ede", "0123456789abcdef23456789abcdef0123456789abcdef01"},  // key 2 = key 3
  };
  for (auto& c : cases) {
    crypto_cipher* tfm = crypto_alloc_cipher(c.alg, 0, 0);
    KASSERT(!IS_ERR(tfm));
    u8 key[24];
    unsigned int klen = unhex(c.key, key);
    KEXPECT_EQ(crypto_cipher_setkey(tfm, key, klen), 0);
    crypto_cipher_set_flags(tfm, REQ_WEAK_KEY);
    KEXPECT_EQ(crypto_cipher_setkey(tfm, key, klen), -EINVAL);
    KEXPECT(crypto_cipher_get_flags(tfm) & RES_WEAK_KEY);
    crypto_free_cipher(tfm);
  }
  u32 expkey[DES_EXPKEY_WORDS];
  u8 strong[8];
  unhex("133457799bbcdff1", strong);
  KEXPECT(des_ekey(expkey, strong) != 0);
}

// IV-generator instances built by earlier tests may hold counts of their own.
KTEST(crypto_rng, default_generator_lives_while_counted) {
  crypto_algs_up();
  int held = crypto_default_rng_refcnt;
  KEXPECT_EQ(crypto_get_default_rng(), 0);
  crypto_rng* first = crypto_default_rng;
  KEXPECT_EQ(crypto_get_default_rng(), 0);
  KEXPECT_EQ(crypto_default_rng, first);
  crypto_put_default_rng();
  KEXPECT_EQ(crypto_default_rng, first);
  u8 bytes[16] = {};
  KEXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, bytes, sizeof(bytes)), 0);
  crypto_put_default_rng();
  KEXPECT_EQ(crypto_default_rng_refcnt, held);
  if (!held) KEXPECT(!crypto_default_rng);
}

}  // namespace
}  // namespace zelvo
