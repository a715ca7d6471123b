// Descriptor and process lifetimes seen from a whole MIPS program: every
// case of user/programs/fd_lifetimes.c runs through the real system-call
// path, with closes released on the way back to user mode rather than by
// the test.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pipe.h>
#include <zelvo/shmem_fs.h>

#include "ktest_user.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

// Pipes and tmpfs as start-up registers them.
void file_systems_up() {
  ktest::ramfs_type();
  init_pipe_fs();  // a second registration fails harmlessly
  if (!shm_mnt) shmem_init();
}

// Each case in a run of its own, so that one that hangs or fails shows
// by name and leaves the others their own time.
KTEST(fd_lifetimes, every_case_passes) {
  file_systems_up();
  const char* const cases[] = {
      "pipe_eof_after_close",
      "pipe_write_after_reader_closed",
      "pipe_sigpipe_ends_the_writer",
      "pipe_blocked_reader_wakes",
      "pipe_eof_after_writer_exits",
      "pipeline_of_two_ends",
      "dup2_over_an_open_descriptor",
      "close_on_exec",
      "unlinked_file_space",
      "wait_status_words",
      "handler_runs_and_returns",
  };
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "fd_lifetimes", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
