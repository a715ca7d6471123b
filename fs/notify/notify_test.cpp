// Change notification from MIPS programs: the cases of
// user/programs/inotify_events.c run through the system-call path, under
// small limits so that the limits and the overflow show.
#include <zelvo/fsnotify_backend.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/pipe.h>
#include <zelvo/shmem_fs.h>

#include "../ktest_fds.h"
#include "../ktest_user.h"
#include "../ktest_vfs.h"

namespace zelvo {
namespace {

void notify_layers_up() {
  ktest::ramfs_type();
  ktest::pipes_up();
  if (!shm_mnt) shmem_init();
  fsnotify_init();
  fsnotify_notification_init();
  fsnotify_mark_init();
  dnotify_init();
  inotify_user_setup();
}

// The limits for the length of one test, restored after it.
struct small_limits {
  int instances = inotify_max_user_instances, watches = inotify_max_user_watches,
      queued = inotify_max_queued_events;
  small_limits() {
    inotify_max_user_instances = 4;
    inotify_max_user_watches = 3;
    inotify_max_queued_events = 8;
  }
  ~small_limits() {
    inotify_max_user_instances = instances;
    inotify_max_user_watches = watches;
    inotify_max_queued_events = queued;
  }
};

KTEST(notify, program_cases) {
  notify_layers_up();
  small_limits limits;
  const char* const cases[] = {
      "directory_events",     "delete_self_and_unmount",     "merged_duplicates",          "overflow",
      "limits_and_arguments", "short_buffer_and_name_sizes", "dnotify_one_and_multi_shot",
  };
  for (const char* name : cases) {
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "inotify_events", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zelvo
