// Keys as programs see them: user/programs/keys_calls.c through add_key
// and keyctl.
#include "ktest_keys.h"
#include "../../fs/ktest_user.h"

namespace zelvo {
namespace {

using ktest::keys_env;

KTEST(keys, program_tables) {
  static const char* const tables[] = {"user", "rings", "quota"};
  for (const char* table : tables) {
    keys_env k;
    ktest::programs_namespace ns(k.env);
    ktest::program_run run(k.env, "keys_calls", table);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
