// File locks and leases: the cases of user/programs/lock_files.c run as
// real MIPS processes through the system-call path, and the release of a
// file that still has a POSIX lock listed, which only kernel code can
// arrange.
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/pipe.h>
#include <zelvo/proc_fs.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/timer.h>

#include "ktest_user.h"
#include "ktest_vfs.h"
#include "proc/internal.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

void lock_layers_up() {
  static bool up;
  ktest::ramfs_type();
  if (up) return;
  up = true;
  init_pipe_fs();
  if (!shm_mnt) shmem_init();
  fcntl_init();
  filelock_init();
  proc_init_inodecache();
  proc_root_init();
  proc_locks_init();
}

KTEST(locks, program_cases) {
  lock_layers_up();
  int saved_break_time = lease_break_time;
  lease_break_time = 2;
  const char* const cases[] = {
      "setlkw_waits_for_unlock",
      "crossed_waits_deadlock",
      "splits_and_merges",
      "getlk_reports",
      "posix_locks_go_with_any_close",
      "flock_follows_open_file",
      "flock_waits",
      "lease_break_times_out",
      "lease_released_at_signal",
  };
  for (const char* name : cases) {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    env.round = ktest::one_ms;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "lock_files", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  lease_break_time = saved_break_time;
}

// A POSIX lock still listed when its file is released belongs to no
// descriptor; the release removes it (warning once) and the system goes on.
KTEST(locks, posix_lock_left_at_release_is_removed) {
  lock_layers_up();
  ktest::ramfs_mount m;
  for (int round = 0; round < 2; ++round) {
    file* f = ktest::open_test_file(m.mnt, round ? "second" : "first");
    KASSERT(f);
    inode* ino = file_inode(f);
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = &fl;  // an owner no close will ever name
    fl.fl_pid = 1;
    fl.fl_file = f;
    fl.fl_flags = FL_POSIX;
    fl.fl_type = F_WRLCK;
    fl.fl_start = 0;
    fl.fl_end = OFFSET_MAX;
    KEXPECT_EQ(posix_lock_file(f, &fl, nullptr), 0);
    KEXPECT(ino->i_flock != nullptr);
    __fput_sync(f);
    KEXPECT(ino->i_flock == nullptr);
  }
}

}  // namespace
}  // namespace zelvo
