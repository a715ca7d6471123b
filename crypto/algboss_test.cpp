#include "ktest_crypto.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/crypto_blkcipher.h>
#include <zelvo/errno.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;
using ktest::desc_on_stack;
using ktest::with_manager;
using ktest::unhex;

void hmac_hex(crypto_shash* tfm, const u8* key, unsigned int klen, const char* msg, char* hex) {
  desc_on_stack s;
  u8 out[64];
  KEXPECT_EQ(crypto_shash_setkey(tfm, key, klen), 0);
  KEXPECT_EQ(crypto_shash_digest(s.for_tfm(tfm), reinterpret_cast<const u8*>(msg), static_cast<unsigned int>(strlen(msg)), out), 0);
  ktest::tohex(out, crypto_shash_digestsize(tfm), hex);
}

// RFC 2202 and RFC 4231 vectors through instances the manager builds.
KTEST(crypto_manager, builds_hmac_instances_on_demand) {
  with_manager([] {
    crypto_shash* md5 = crypto_alloc_shash("hmac(md5)", 0, 0);
    KASSERT(!IS_ERR(md5));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(md5)), "hmac(md5-generic)");
    KEXPECT_EQ(md5->base.alg->priority, 0);
    char hex[129];
    hmac_hex(md5, reinterpret_cast<const u8*>("Jefe"), 4, "what do ya want for nothing?", hex);
    KEXPECT_STREQ(hex, "750c783e6ab0b503eaa86e310a5db738");
    u8 long_key[100];
    memset(long_key, 0xaa, 80);
    hmac_hex(md5, long_key, 80, "Test Using Larger Than Block-Size Key - Hash Key First", hex);
    KEXPECT_STREQ(hex, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
    // A key longer than a block is the same as its digest.
    for (unsigned int i = 0; i < sizeof(long_key); i++) long_key[i] = static_cast<u8>(i);
    char by_key[129], by_digest[129];
    hmac_hex(md5, long_key, 100, "message", by_key);
    crypto_shash* plain = crypto_alloc_shash("md5", 0, 0);
    desc_on_stack s;
    u8 digest[16];
    crypto_shash_digest(s.for_tfm(plain), long_key, 100, digest);
    hmac_hex(md5, digest, 16, "message", by_digest);
    KEXPECT_STREQ(by_key, by_digest);
    crypto_free_shash(plain);
    crypto_free_shash(md5);

    crypto_shash* sha = crypto_alloc_shash("hmac(sha256)", 0, 0);
    KASSERT(!IS_ERR(sha));
    hmac_hex(sha, reinterpret_cast<const u8*>("Jefe"), 4, "what do ya want for nothing?", hex);
    KEXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    crypto_free_shash(sha);
  });
}

// A template that records the parameters the manager parsed for it.
struct recording {
  int calls;
  int count;
  u16 kinds[40];
  char names[3][CRYPTO_MAX_ALG_NAME];
  u32 numbers[3];
  u32 type, mask;
} rec;

int record_create(crypto_template*, rtattr** tb) {
  rec.calls++;
  crypto_attr_type* t = crypto_get_attr_type(tb);
  rec.type = t->type;
  rec.mask = t->mask;
  rec.count = 0;
  for (int i = 1; tb[i]; i++, rec.count++) {
    rec.kinds[rec.count] = tb[i]->rta_type;
    if (rec.count >= 3) continue;
    if (tb[i]->rta_type == TMPL_ATTR_ALG) strlcpy(rec.names[rec.count], crypto_attr_alg_name(tb[i]), CRYPTO_MAX_ALG_NAME);
    else crypto_attr_u32(tb[i], &rec.numbers[rec.count]);
  }
  return -ENOENT;
}

crypto_template record_tmpl = {
    .list = {}, .instances = {}, .module = nullptr, .alloc = nullptr, .free = nullptr,
    .create = record_create, .name = "zt-rec"};

KTEST(crypto_manager, parses_names_into_template_parameters) {
  KASSERT_EQ(crypto_register_template(&record_tmpl), 0);
  KEXPECT_EQ(crypto_register_template(&record_tmpl), -EEXIST);
  with_manager([] {
    rec = {};
    KEXPECT_EQ(PTR_ERR(crypto_alloc_base("zt-rec(ctr(aes),aes)", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK)),
               -ENOENT);
    KEXPECT_EQ(rec.calls, 1);
    KEXPECT_EQ(rec.count, 2);
    KEXPECT_STREQ(rec.names[0], "ctr(aes)");
    KEXPECT_STREQ(rec.names[1], "aes");
    KEXPECT_EQ(rec.type & CRYPTO_ALG_TYPE_MASK, CRYPTO_ALG_TYPE_CIPHER);
    KEXPECT_EQ(rec.mask, CRYPTO_ALG_TYPE_MASK);

    rec = {};
    crypto_alloc_base("zt-rec(010,x_y-z)", 0, 0);
    KEXPECT_EQ(rec.kinds[0], TMPL_ATTR_U32);
    KEXPECT_EQ(rec.numbers[0], 8u);
    KEXPECT_STREQ(rec.names[1], "x_y-z");

    // As many parameters as a name can hold; malformed names make no probe.
    char name[CRYPTO_MAX_ALG_NAME] = "zt-rec(";
    for (int i = 0; i < 25; i++) strlcat(name, i ? ",a" : "a", sizeof(name));
    strlcat(name, ")", sizeof(name));
    rec = {};
    crypto_alloc_base(name, 0, 0);
    KEXPECT_EQ(rec.count, 25);
    const char* refused[] = {"zt-rec(a", "zt-rec()", "zt-rec", "zt-rec(a(b)", "zt-rec(a,)", "zt-rec(a;b)"};
    for (const char* n : refused) {
      rec = {};
      KEXPECT_EQ(PTR_ERR(crypto_alloc_base(n, 0, 0)), -ENOENT);
      KEXPECT_EQ(rec.calls, 0);
    }
  });
  crypto_unregister_template(&record_tmpl);
}

// A toy digest of priority given at registration: the sum of the bytes.
int sum_init(shash_desc* d) {
  *static_cast<u32*>(shash_desc_ctx(d)) = 0;
  return 0;
}
int sum_update(shash_desc* d, const u8* p, unsigned int n) {
  while (n--) *static_cast<u32*>(shash_desc_ctx(d)) += *p++;
  return 0;
}
int sum_final(shash_desc* d, u8* out) {
  memcpy(out, shash_desc_ctx(d), 4);
  return 0;
}

shash_alg sum_alg(const char* driver, s32 priority) {
  shash_alg a = {};
  a.init = sum_init;
  a.update = sum_update;
  a.final = sum_final;
  a.descsize = 4;
  a.digestsize = 4;
  a.base.blocksize = 4;
  a.base.priority = priority;
  strlcpy(a.base.name, "zt-sum", CRYPTO_MAX_ALG_NAME);
  strlcpy(a.base.driver, driver, CRYPTO_MAX_ALG_NAME);
  return a;
}

const char* instance_driver(const char* name) {
  static char driver[CRYPTO_MAX_ALG_NAME];
  crypto_shash* tfm = crypto_alloc_shash(name, 0, 0);
  if (IS_ERR(tfm)) return "(error)";
  strlcpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), sizeof(driver));
  crypto_free_shash(tfm);
  return driver;
}

// A better implementation registered later replaces the instances built
// on the old one, which are rebuilt on the new one at the next lookup.
KTEST(crypto_manager, better_implementation_supersedes_instances) {
  static shash_alg low, high;
  low = sum_alg("zt-sum-low", 10);
  high = sum_alg("zt-sum-high", 20);
  with_manager([] {
    KASSERT_EQ(crypto_register_shash(&low), 0);
    KEXPECT(low.base.flags & F_TESTED);  // reported by the test thread
    KEXPECT_STREQ(instance_driver("hmac(zt-sum)"), "hmac(zt-sum-low)");
    KASSERT_EQ(crypto_register_shash(&high), 0);
    KEXPECT_STREQ(instance_driver("hmac(zt-sum)"), "hmac(zt-sum-high)");
    // Removing an algorithm removes the instances on it.
    KEXPECT_EQ(crypto_unregister_shash(&high), 0);
    KEXPECT_STREQ(instance_driver("hmac(zt-sum)"), "hmac(zt-sum-low)");
    KEXPECT_EQ(crypto_unregister_shash(&low), 0);
    KEXPECT_STREQ(instance_driver("hmac(zt-sum)"), "(error)");
  });
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

using ktest::unhex;

// Runs a block cipher over a message split between two scatter entries at
// split (0: one entry), in place or to another buffer.
int run_blkcipher(crypto_blkcipher* tfm, u8* iv, const u8* in, u8* out, unsigned int len, unsigned int split,
                  bool decrypt = false) {
  scatterlist src[2], dst[2];
  unsigned int n = split ? 2 : 1;
  sg_init_table(src, n);
  sg_init_table(dst, n);
  sg_set_buf(&src[0], in, split ? split : len);
  sg_set_buf(&dst[0], out, split ? split : len);
  if (split) {
    sg_set_buf(&src[1], in + split, len - split);
    sg_set_buf(&dst[1], out + split, len - split);
  }
  blkcipher_desc desc = {.tfm = tfm, .info = iv, .flags = 0};
  return decrypt ? crypto_blkcipher_decrypt_iv(&desc, dst, src, len) : crypto_blkcipher_encrypt_iv(&desc, dst, src, len);
}

// SP 800-38A F.1.1 and F.5.1, through the instances the manager builds;
// the second block split 10 + 6 between two entries, and a misaligned
// source, give the same bytes.
KTEST(crypto_manager, builds_ecb_and_ctr_modes) {
  with_manager([] {
    u8 key[16], iv[16], plain[64], expect[64];
    alignas(8) u8 out[64], src[72];
    unhex("2b7e151628aed2a6abf7158809cf4f3c", key);
    unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51", plain);

    crypto_blkcipher* ecb = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    KASSERT(!IS_ERR(ecb));
    KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_blkcipher_tfm(ecb)), "ecb(aes-generic)");
    KEXPECT_EQ(crypto_blkcipher_setkey(ecb, key, 16), 0);
    KEXPECT_EQ(run_blkcipher(ecb, nullptr, plain, out, 32, 26), 0);
    unhex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf", expect);
    KEXPECT(!memcmp(out, expect, 32));
    memcpy(src + 1, plain, 32);
    KEXPECT_EQ(run_blkcipher(ecb, nullptr, src + 1, out, 32, 0), 0);
    KEXPECT(!memcmp(out, expect, 32));
    // A message that is not whole blocks, and one of no bytes.
    blkcipher_desc desc = {.tfm = ecb, .info = nullptr, .flags = 0};
    KEXPECT_EQ(run_blkcipher(ecb, nullptr, plain, out, 20, 0), -EINVAL);
    scatterlist one;
    sg_init_one(&one, out, 16);
    KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &one, &one, 0), 0);
    KEXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &one, &one, 8), -EINVAL);
    KEXPECT(desc.flags & RES_BAD_BLOCK_LEN);
    crypto_free_blkcipher(ecb);

    crypto_blkcipher* ctr = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
    KASSERT(!IS_ERR(ctr));
    KEXPECT_EQ(crypto_blkcipher_ivsize(ctr), 16u);
    KEXPECT_EQ(crypto_blkcipher_setkey(ctr, key, 16), 0);
    unhex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff", expect);
    unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
    KEXPECT_EQ(run_blkcipher(ctr, iv, plain, out, 32, 26), 0);
    KEXPECT(!memcmp(out, expect, 32));
    // 20 bytes: a block and a 4-byte tail; the counter handed back is two on.
    unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
    KEXPECT_EQ(run_blkcipher(ctr, iv, plain, out, 20, 0), 0);
    KEXPECT(!memcmp(out, expect, 20));
    u8 next[16];
    unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff01", next);
    KEXPECT(!memcmp(iv, next, 16));
    // In place, decrypting back.
    unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", iv);
    memcpy(src, expect, 32);
    KEXPECT_EQ(run_blkcipher(ctr, iv, src, src, 32, 0, true), 0);
    KEXPECT(!memcmp(src, plain, 32));
    crypto_free_blkcipher(ctr);

    // Counters are whole 32-bit words: not over a stream cipher.
    KEXPECT_EQ(PTR_ERR(crypto_alloc_blkcipher("ctr(arc4)", 0, 0)), -ENOENT);
    crypto_blkcipher* ctr_des = crypto_alloc_blkcipher("ctr(des)", 0, 0);
    KASSERT(!IS_ERR(ctr_des));
    KEXPECT_EQ(crypto_blkcipher_ivsize(ctr_des), 8u);
    crypto_free_blkcipher(ctr_des);
  });
}

KTEST(crypto_manager, ready_made_ecb_arc4_streams_over_entries) {
  crypto_algs_up();
  crypto_blkcipher* tfm = crypto_alloc_blkcipher("ecb(arc4)", 0, 0);
  KASSERT(!IS_ERR(tfm));
  u8 in[14], out[14], expect[14];
  unhex("41747461636b206174206461776e", in);
  unhex("45a01f645fc35b383552544b9bf5", expect);
  KEXPECT_EQ(crypto_blkcipher_setkey(tfm, reinterpret_cast<const u8*>("Secret"), 6), 0);
  KEXPECT_EQ(run_blkcipher(tfm, nullptr, in, out, 14, 5), 0);
  KEXPECT(!memcmp(out, expect, 14));
  crypto_free_blkcipher(tfm);
}

}  // namespace
}  // namespace zelvo
