// Splice, tee, vmsplice and sendfile from user/programs/splice_pipes.c,
// through the system-call path, with the moved data compared.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/pipe.h>
#include <zelvo/shmem_fs.h>

#include "ktest_fds.h"
#include "ktest_user.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(splice, program_cases) {
  ktest::pipes_up();
  const char* const cases[] = {"file_pipe_file", "splice_errors", "tee_duplicates", "vmsplice_both_ways",
                               "sendfile_files"};
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "splice_pipes", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
