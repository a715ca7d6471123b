// The identity, group and capability calls run by a MIPS program.
#include <zelvo/cred.h>
#include <zelvo/ktest.h>

#include "ktest_process.h"
#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

// Ids of -1 cannot be reached from user space: the program starts with them
// (its exec then saves the effective ids).
void unmapped_real_and_saved_ids() {
  ktest::change_creds([](cred* c) {
    c->uid = c->suid = INVALID_UID;
    c->gid = c->sgid = INVALID_GID;
    c->euid = kuid_t{1000};
    c->egid = kgid_t{2000};
  });
}

KTEST(cred_calls, identity_queries_and_overflow_ids) {
  ktest::exec_env env;
  env.prepare = unmapped_real_and_saved_ids;
  ktest::program_run run(env, "core_creds", "ids");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

KTEST(cred_calls, groups_and_capabilities) {
  ktest::exec_env env;
  static const char* const modes[] = {"groups", "caps"};
  for (const char* mode : modes) {
    ktest::program_run run(env, "core_creds", mode);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
