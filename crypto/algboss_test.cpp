#include "ktest_crypto.h"
#include "../kernel/ktest_tasks.h"

#include <zelvo/errno.h>

namespace zelvo {
namespace {

using ktest::crypto_algs_up;
using ktest::desc_on_stack;
using ktest::run_in_thread;
using ktest::tasks_up;

// Runs body in a thread with the crypto manager listening.
template <typename Body> void with_manager(Body body) {
  tasks_up();
  crypto_algs_up();
  KASSERT_EQ(crypto_register_notifier(&cryptomgr_notifier), 0);
  KEXPECT(run_in_thread(body));
  KEXPECT_EQ(crypto_unregister_notifier(&cryptomgr_notifier), 0);
}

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
