// System V queues, semaphores and shared memory as programs see them,
// between processes.
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/timer.h>

#include "util.h"
#include "../fs/ktest_user.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

KTEST(ipc_sysv, between_processes) {
  static const char* const tables[] = {"msg", "sem", "perm"};
  for (const char* table : tables) {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    env.round = ktest::one_ms;
    ktest::program_run run(env, "ipc_sysv", table);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
}

KTEST(ipc_sysv, shared_memory_between_processes) {
  static const char* const tables[] = {"share", "errors", "perm"};
  for (const char* table : tables) {
    ktest::exec_env env;
    if (!shm_mnt) shmem_init();
    ktest::program_run run(env, "ipc_shm", table);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT_EQ(run.status, 0);
  }
  KEXPECT_EQ(init_ipc_ns.ids[IPC_SHM_IDS].in_use, 0);
  KEXPECT_EQ(init_ipc_ns.shm_tot, 0u);
}

}  // namespace
}  // namespace zelvo
