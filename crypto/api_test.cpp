#include "ktest_crypto.h"

#include <zelvo/errno.h>

namespace zelvo {
namespace {

// Test ciphers: one-byte blocks that add the key byte.
int add_setkey(crypto_tfm* tfm, const u8* key, unsigned int len) {
  *static_cast<u8*>(crypto_tfm_ctx(tfm)) = key[0];
  return 0;
}
void add_encrypt(crypto_tfm* tfm, u8* dst, const u8* src) { *dst = *src + *static_cast<u8*>(crypto_tfm_ctx(tfm)); }

crypto_alg test_cipher(const char* name, const char* driver, s32 priority) {
  crypto_alg alg = {};
  alg.flags = CRYPTO_ALG_TYPE_CIPHER;
  alg.blocksize = 1;
  alg.ctxsize = 1;
  alg.priority = priority;
  strlcpy(alg.name, name, CRYPTO_MAX_ALG_NAME);
  strlcpy(alg.driver, driver, CRYPTO_MAX_ALG_NAME);
  alg.cipher = {.min_keysize = 1, .max_keysize = 1, .setkey = add_setkey, .encrypt = add_encrypt,
                .decrypt = add_encrypt};
  return alg;
}

// The driver name of what a lookup finds, and the reference dropped.
const char* found(const char* name, u32 type = 0, u32 mask = 0) {
  static char driver[CRYPTO_MAX_ALG_NAME];
  crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
  if (IS_ERR(alg)) return "(error)";
  strlcpy(driver, alg->driver, sizeof(driver));
  crypto_mod_put(alg);
  return driver;
}

bool registry_has(const char* name) {
  crypto_alg* q;
  bool seen = false;
  down_read(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_alg_list, list) seen |= !strcmp(q->name, name);
  up_read(&crypto_alg_sem);
  return seen;
}

KTEST(crypto_api, lookup_prefers_priority_then_newest_and_driver_names_win) {
  static crypto_alg low, high, tie;
  low = test_cipher("zt-aes", "zt-aes-low", 100);
  high = test_cipher("zt-aes", "zt-aes-high", 300);
  tie = test_cipher("zt-aes", "zt-aes-tie", 300);
  KASSERT_EQ(crypto_register_alg(&low), 0);
  KASSERT_EQ(crypto_register_alg(&high), 0);
  KEXPECT_STREQ(found("zt-aes"), "zt-aes-high");
  KEXPECT_STREQ(found("zt-aes-low"), "zt-aes-low");
  KASSERT_EQ(crypto_register_alg(&tie), 0);
  KEXPECT_STREQ(found("zt-aes"), "zt-aes-tie");  // equal priority: the newer
  // The kind must match under the mask.
  KEXPECT_STREQ(found("zt-aes", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK), "(error)");
  KEXPECT_EQ(crypto_has_alg("zt-aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 1);
  KEXPECT_EQ(crypto_unregister_alg(&tie), 0);
  KEXPECT_EQ(crypto_unregister_alg(&high), 0);
  KEXPECT_EQ(crypto_unregister_alg(&low), 0);
  KEXPECT_EQ(crypto_unregister_alg(&low), -ENOENT);
  KEXPECT(!registry_has("zt-aes"));
}

KTEST(crypto_api, registration_checks_names_and_records) {
  static crypto_alg a, b;
  // 55 characters leave room for "-generic"; 56 do not.
  char name[57];
  memset(name, 'n', 56);
  name[56] = '\0';
  a = test_cipher(name, "", 0);
  KEXPECT_EQ(crypto_register_alg(&a), -ENAMETOOLONG);
  name[55] = '\0';
  a = test_cipher(name, "", 0);
  KEXPECT_EQ(crypto_register_alg(&a), 0);
  KEXPECT(!strcmp(a.driver + 55, "-generic"));
  KEXPECT_EQ(crypto_register_alg(&a), -EEXIST);  // already in
  b = test_cipher(a.driver, "zt-other", 0);      // a name that is a driver name taken
  KEXPECT_EQ(crypto_register_alg(&b), -EEXIST);
  KEXPECT_EQ(crypto_unregister_alg(&a), 0);

  struct {
    u32 alignmask, blocksize;
    s32 priority;
  } bad[] = {{5, 1, 0}, {0, 513, 0}, {0, 1, -1}};
  for (auto& c : bad) {
    b = test_cipher("zt-bad", "zt-bad-1", c.priority);
    b.alignmask = c.alignmask;
    b.blocksize = c.blocksize;
    KEXPECT_EQ(crypto_register_alg(&b), -EINVAL);
  }
}

KTEST(crypto_api, missing_name_without_manager_leaves_nothing_behind) {
  KEXPECT_EQ(PTR_ERR(crypto_alloc_base("zt-nothing", 0, 0)), -ENOENT);
  KEXPECT_EQ(PTR_ERR(crypto_alloc_base("zt-tmpl(zt-nothing)", 0, 0)), -ENOENT);
  KEXPECT(!registry_has("zt-nothing"));
  KEXPECT(!registry_has("zt-tmpl(zt-nothing)"));
}

int refuse_init(crypto_tfm*) { return -EAGAIN; }

KTEST(crypto_api, init_asking_to_retry_retires_the_implementation) {
  static crypto_alg good, flaky;
  good = test_cipher("zt-retry", "zt-retry-good", 100);
  flaky = test_cipher("zt-retry", "zt-retry-flaky", 200);
  flaky.init = refuse_init;
  KASSERT_EQ(crypto_register_alg(&good), 0);
  KASSERT_EQ(crypto_register_alg(&flaky), 0);
  crypto_cipher* tfm = crypto_alloc_cipher("zt-retry", 0, 0);
  KASSERT(!IS_ERR(tfm));
  KEXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "zt-retry-good");
  KEXPECT(flaky.flags & F_DYING);
  u8 key = 3, in = 4, out = 0;
  KEXPECT_EQ(crypto_cipher_setkey(tfm, &key, 1), 0);
  crypto_cipher_encrypt_one(tfm, &out, &in);
  KEXPECT_EQ(out, 7);
  crypto_free_cipher(tfm);
  KEXPECT_EQ(crypto_unregister_alg(&flaky), 0);
  KEXPECT_EQ(crypto_unregister_alg(&good), 0);
}

KTEST(crypto_api, counter_increment_and_xor) {
  struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
      {"ffffff", "000000"},
      {"00ff", "0100"},
      {"ffffffffff", "0000000000"},
  };
  for (auto& c : cases) {
    u8 buf[16], want[16];
    unsigned int n = ktest::unhex(c.before, buf);
    ktest::unhex(c.after, want);
    crypto_inc(buf, n);
    KEXPECT(!memcmp(buf, want, n));
  }
  u8 a[7] = {1, 2, 3, 4, 5, 6, 7}, b[7] = {1, 1, 1, 1, 1, 1, 1};
  crypto_xor(a + 1, b, 6);
  static const u8 x[7] = {1, 3, 2, 5, 4, 7, 6};
  KEXPECT(!memcmp(a, x, 7));
}

KTEST(crypto_api, full_queue_refuses_unless_backlog_allowed) {
  crypto_queue q;
  crypto_init_queue(&q, 1);
  crypto_async_request r1 = {}, r2 = {}, r3 = {};
  r3.flags = REQ_MAY_BACKLOG;
  KEXPECT_EQ(crypto_enqueue_request(&q, &r1), -EINPROGRESS);
  KEXPECT_EQ(crypto_enqueue_request(&q, &r2), -EBUSY);
  KEXPECT_EQ(q.qlen, 1u);
  KEXPECT_EQ(crypto_enqueue_request(&q, &r3), -EBUSY);
  KEXPECT_EQ(q.qlen, 2u);
  KEXPECT(q.backlog == &r3.list);
  KEXPECT_EQ(crypto_dequeue_request(&q), &r1);
  KEXPECT_EQ(crypto_dequeue_request(&q), &r3);
  KEXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

}  // namespace
}  // namespace zelvo
