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

// A key type whose constructor leaves the construction pending, for the
// test to finish: the asynchronous requests return the key at once, still
// under construction; waiting gives the outcome.
key_construction* pending_cons;
void* pending_aux;
int deferred_request_key(key_construction* cons, const char*, void* aux) {
  pending_cons = cons;
  pending_aux = aux;
  return 0;
}
key_type deferred_type = {
    .name = "zt-deferred", .def_datalen = 0, .vet_description = nullptr, .preparse = nullptr,
    .free_preparse = nullptr, .instantiate = user_instantiate, .update = nullptr, .match = user_match,
    .revoke = user_revoke, .destroy = user_destroy, .describe = user_describe, .read = user_read,
    .request_key = deferred_request_key, .link = {}};

KTEST(keys, asynchronous_requests_return_keys_under_construction) {
  keys_env k;
  KASSERT_EQ(register_key_type(&deferred_type), 0);
  auto body = [] {
    int aux = 7;
    for (int outcome = 0; outcome < 2; outcome++) {
      pending_cons = nullptr;
      key* kk = outcome ? request_key_async_with_auxdata(&deferred_type, "later-neg", "info", 4, &aux)
                        : request_key_async(&deferred_type, "later", "info", 4);
      KASSERT(!IS_ERR(kk));
      KASSERT(pending_cons);
      KEXPECT(pending_aux == (outcome ? &aux : nullptr));
      KEXPECT(key_flag(kk, KEY_FLAG_USER_CONSTRUCT));
      key_construction* cons = pending_cons;
      if (outcome == 0) {
        KEXPECT_EQ(key_instantiate_and_link(kk, "v", 2, nullptr, cons->auth_key), 0);
        complete_request_key(cons, 0);
        KEXPECT_EQ(wait_for_key_construction(kk, false), 0);
      } else {
        complete_request_key(cons, -ENOKEY);
        KEXPECT_EQ(wait_for_key_construction(kk, false), -ENOKEY);
      }
      key_put(kk);
    }
  };
  KEXPECT(ktest::run_in_thread(body, 200000, ktest::one_ms));
  unregister_key_type(&deferred_type);
}

}  // namespace
}  // namespace zelvo
