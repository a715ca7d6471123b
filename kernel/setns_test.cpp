// setns from a MIPS program, on a mount namespace file opened through
// /proc/<pid>/ns/mnt and handed to the program as descriptor 3.
#include <zelvo/file.h>
#include <zelvo/ktest.h>

#include "../fs/ktest_mount.h"
#include "../fs/ktest_user.h"
#include "../fs/proc/ktest_pid.h"

namespace zelvo {
namespace {

file* namespace_file;

void hand_over_the_namespace_file() { replace_fd(3, namespace_file, 0); }

KTEST(setns, a_program_enters_a_mount_namespace_through_its_file) {
  ktest::exec_env env;
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/marker"), 0);
  {
    // Opened by a task with a process number (the test's own has none),
    // started as a kernel thread.
    ktest::proc_root_env proc;
    u32 saved_flags = get_current()->flags;
    get_current()->flags |= TASK_F_KTHREAD;
    KASSERT(ktest::run_in_thread([] { namespace_file = ktest::open_path("/self/ns/mnt"); }));
    get_current()->flags = saved_flags;
  }
  KASSERT(!IS_ERR(namespace_file));
  env.prepare = hand_over_the_namespace_file;
  ktest::program_run run(env, "core_misc", "setns");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
  __fput_sync(namespace_file);
}

}  // namespace
}  // namespace zelvo
