// The answer format of DNS-resolver keys and their name matching.
#include <zelvo/cred.h>
#include <zelvo/dns_resolver.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest_log.h>
#include <zelvo/moduleparam.h>
#include <zelvo/sched.h>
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

// "dns_resolver.debug=1" on the command line turns the traces on: each
// line starts with the task's command name; nothing is logged while 0.
KTEST(dns_resolver, debug_parameter_traces_the_operations) {
  ktest::keys_env k;
  dns_up();
  char args[] = "dns_resolver.debug=1";
  KEXPECT_EQ(parse_args("test", args, builtin_params_start(), builtin_params_count(), -32768, 32767, nullptr), 0);
  KEXPECT_EQ(dns_resolver_debug, 1u);
  char prefix[16];
  snprintf(prefix, sizeof prefix, "[%-6.6s] ", get_current()->comm);
  struct {
    const char* answer;
    size_t len;
    const char* lines[6];
  } cases[] = {
      {"1.2.3.4", 8, {"==> dns_resolver_instantiate(%@,name.test,' 1.2.3.4',8)", "no options", "store result",
                      "<== dns_resolver_instantiate() = 0"}},
      {"#dnserror=3", 12, {"==> dns_resolver_instantiate(%@,name.test,' #dnserror=3',12)", "options: 'dnserror=3'",
                           "option 'dnserror' val '3'", "dns error number option", "dns error no. = 3",
                           "<== dns_resolver_instantiate() = 0 [h_error -3]"}},
  };
  for (const auto& c : cases) {
    key* kk = key_alloc(&key_type_dns_resolver, "name.test", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, &init_cred,
                        KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
    KASSERT(!IS_ERR(kk));
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(key_instantiate_and_link(kk, c.answer, c.len, nullptr, nullptr), 0);
    char expect[512] = "";
    char serial[16];
    snprintf(serial, sizeof serial, "%d", kk->serial);
    for (const char* line : c.lines) {
      if (!line) break;
      strlcat(expect, prefix, sizeof expect);
      const char* at = strchr(line, '@');
      if (at) {
        strncat(expect, line, static_cast<size_t>(at - line));
        strlcat(expect, serial, sizeof expect);
        strlcat(expect, at + 1, sizeof expect);
      } else {
        strlcat(expect, line, sizeof expect);
      }
      strlcat(expect, "\n", sizeof expect);
    }
    KEXPECT_STREQ(ktest::log_since(mark), expect);
    mark = ktest::log_mark();
    KEXPECT(key_type_dns_resolver.match(kk, "NAME.test."));
    char match[160];
    snprintf(match, sizeof match, "%s==> dns_resolver_match(name.test,NAME.test.)\n%s<== dns_resolver_match() = 1\n",
             prefix, prefix);
    KEXPECT_STREQ(ktest::log_since(mark), match);
    key_put(kk);
  }
  dns_resolver_debug = 0;
  key* kk = key_alloc(&key_type_dns_resolver, "name.test", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, &init_cred,
                      KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(key_instantiate_and_link(kk, "1.2.3.4", 8, nullptr, nullptr), 0);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  key_put(kk);
}

}  // namespace
}  // namespace zelvo
