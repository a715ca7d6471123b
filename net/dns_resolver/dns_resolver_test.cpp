// The answer format of DNS-resolver keys and their name matching.
#include <zelvo/cred.h>
#include <zelvo/dns_resolver.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../security/keys/ktest_keys.h"

namespace zelvo {
namespace {

void dns_up() {
  if (!dns_resolver_cache) KASSERT(init_dns_resolver() == 0);
}

KTEST(dns_resolver, answer_format) {
  ktest::keys_env k;
  dns_up();
  struct {
    const char* answer;
    size_t len;  // with the NUL unless a case leaves it out
    int want;
    int payload;  // its length, or the stored DNS error
  } cases[] = {
      {"1.2.3.4", 8, 0, 7},
      {"1.2.3.4#dnserror=3", 19, 0, -3},
      {"#dnserror=511", 14, 0, -511},
      {"x#dnserror=0", 13, -EINVAL, 0},
      {"x#dnserror=512", 15, -EINVAL, 0},
      {"x#dnserror=", 12, -EINVAL, 0},
      {"x#dnserror", 11, -EINVAL, 0},
      {"x#other=1", 10, -EINVAL, 0},
      {"x#dnserror=3#other", 19, -EINVAL, 0},
      {"x##dnserror=3", 14, -EINVAL, 0},
      {"x", 1, -EINVAL, 0},  // no NUL
      {"", 1, -EINVAL, 0},   // only the NUL
  };
  for (const auto& c : cases) {
    key* kk = key_alloc(&key_type_dns_resolver, "name.test", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, &init_cred,
                        KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT(!IS_ERR(kk));
    KEXPECT_EQ(key_instantiate_and_link(kk, c.answer, c.len, nullptr, nullptr), c.want);
    if (c.want == 0) {
      long err = reinterpret_cast<long>(kk->type_data[0]);
      if (c.payload < 0) KEXPECT_EQ(err, c.payload);
      else KEXPECT_EQ(static_cast<int>(static_cast<user_key_payload*>(kk->payload)->datalen), c.payload);
    }
    key_put(kk);
  }
  // Names match ignoring case and one trailing dot.
  key* kk = key_alloc(&key_type_dns_resolver, "Host.Example", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, &init_cred,
                      KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
  KEXPECT(key_type_dns_resolver.match(kk, "host.example."));
  KEXPECT(key_type_dns_resolver.match(kk, "HOST.EXAMPLE"));
  KEXPECT(!key_type_dns_resolver.match(kk, "host.exampl"));
  key_put(kk);
}

}  // namespace
}  // namespace zelvo
