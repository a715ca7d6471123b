// Test support for file systems served by a daemon of user/programs (FUSE,
// autofs): the program runs in a mount namespace of its own with the
// block and misc devices up, and passes when it prints "ok".
#pragma once

#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/miscdevice.h>

#include "../block/ktest_blk.h"
#include "../mm/ktest_bdi.h"
#include "ktest_fds.h"
#include "ktest_user.h"

namespace zelvo::ktest {

// Brings up what the daemons need, then the file system (its start-up
// call, which may run more than once).
inline void daemon_fs_up(int (*fs_init)()) {
  block_devices_up();
  bdi_class_up();  // mounts register their backing devices
  pipes_up();
  misc_init();
  KASSERT_EQ(fs_init(), 0);
}

// round, when given, is what each round of the test does instead of
// tick_once (a clock that also runs the high-resolution timers, for
// daemons that sleep or poll with a time-out).
inline void run_daemon_program(const char* program, const char* mode, void (*round)() = nullptr) {
  u64 mark = log_mark();
  exec_env env;
  env.round = round;
  programs_namespace ns(env);
  program_run run(env, program, mode);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "ok\n");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
}

}  // namespace zelvo::ktest
