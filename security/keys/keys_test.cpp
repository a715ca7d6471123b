// Keys as programs see them: user/programs/keys_calls.c through add_key
// and keyctl.
#include <zelvo/dns_resolver.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>

#include "internal.h"
#include "ktest_keys.h"
#include "../../fs/ktest_user.h"

namespace zelvo {
namespace {

using ktest::keys_env;

// Run on their own (CTest "kernel-tests-keys-programs"): after the whole
// sequence of suites these programs do not finish in time.
KTEST(keys_programs, tables) {
  static const char* const tables[] = {"user", "rings", "quota", "request"};
  for (const char* table : tables) {
    keys_env k;
    ktest::programs_namespace ns(k.env);
    ktest::program_run run(k.env, "keys_calls", table);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

// A kernel DNS query answered by /sbin/request-key: an address, and a
// name the helper reports as missing giving its stored error.
KTEST(keys_programs, dns_query_by_helper) {
  keys_env k;
  ktest::programs_namespace ns(k.env);
  {
    ktest::program_run run(k.env, "keys_calls", "helper");
    KEXPECT_EQ(run.status, 0);
  }
  if (!dns_resolver_cache) KASSERT(init_dns_resolver() == 0);
  auto queries = [] {
    char* result = nullptr;
    KEXPECT_EQ(dns_query(nullptr, "host.test", 9, nullptr, &result, nullptr), 7);
    KEXPECT_STREQ(result, "1.2.3.4");
    kfree(result);
    result = nullptr;
    KEXPECT_EQ(dns_query(nullptr, "nxdomain.test", 13, nullptr, &result, nullptr), -3);
    KEXPECT(result == nullptr);
  };
  KEXPECT(ktest::run_in_thread(queries));
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The collector drops links to invalidated keys at once and to revoked
// ones key_gc_delay seconds after the revocation.
KTEST(keys, collector_prunes_dead_links) {
  ktest::keys_env k;
  KEXPECT(ktest::run_in_thread(
      [] {
        key* ring = keyring_alloc("gc.ring", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
                                  KEY_ALLOC_NOT_IN_QUOTA, nullptr);
        KASSERT(!IS_ERR(ring));
        key* a = key_alloc(&key_type_user, "a", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
                           KEY_ALLOC_NOT_IN_QUOTA);
        KASSERT(!IS_ERR(a));
        KEXPECT_EQ(key_instantiate_and_link(a, "v", 1, ring, nullptr), 0);
        KEXPECT_EQ(key_type_keyring.read(ring, 0, 0), 4);
        key* b = key_alloc(&key_type_user, "b", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
                           KEY_ALLOC_NOT_IN_QUOTA);
        KASSERT(!IS_ERR(b));
        KEXPECT_EQ(key_instantiate_and_link(b, "v", 1, ring, nullptr), 0);
        key_invalidate(a);
        flush_work(&key_gc_work);
        KEXPECT_EQ(key_type_keyring.read(ring, 0, 0), 4);
        // A revoked key stays linked until the delay has passed.
        int saved = key_gc_delay;
        key_gc_delay = 1;
        schedule_timeout_uninterruptible(3 * HZ);
        key_revoke(b);
        key_schedule_gc_links();
        flush_work(&key_gc_work);
        KEXPECT_EQ(key_type_keyring.read(ring, 0, 0), 4);
        schedule_timeout_uninterruptible(2 * HZ);
        key_schedule_gc_links();
        flush_work(&key_gc_work);
        KEXPECT_EQ(key_type_keyring.read(ring, 0, 0), 0);
        key_gc_delay = saved;
        key_put(a);
        key_put(b);
        key_put(ring);
      },
      200000, ktest::one_ms));
}

}  // namespace
}  // namespace zelvo
