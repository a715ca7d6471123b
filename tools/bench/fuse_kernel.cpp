// Kernel half of the FUSE benchmark: the MIPS program fuse_fs in its bench
// mode (a daemon serving the mount, a client stat-ing the mount's root or a
// tmpfs root) run once with the parameters the host half gives; the host
// half is told just before and just after the run.
#include "../../fs/fuse/fuse_i.h"
#include "../../fs/ktest_daemon.h"

extern "C" {
void zs_fuse_bench_param(int which, char* buf, unsigned cap);
void zs_fuse_bench_mark(int end);
}

namespace zelvo {

KTEST(fuse_bench_box, run) {
  ktest::daemon_fs_up(fuse_init);
  char count[16], target[8];
  zs_fuse_bench_param(0, count, sizeof count);
  zs_fuse_bench_param(1, target, sizeof target);
  ktest::exec_env env;
  ktest::programs_namespace ns(env);
  zs_fuse_bench_mark(0);
  ktest::program_run run(env, "fuse_fs", "bench", count, target);
  zs_fuse_bench_mark(1);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "ok\n");
}

}  // namespace zelvo
