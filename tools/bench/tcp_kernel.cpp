// Kernel half of the TCP benchmark: lo up, then the MIPS program tcp_bench
// (two processes, client and server) run once with the parameters the host
// half gives; the host half is told just before and just after the run.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>

#include "../../fs/ktest_user.h"
#include "../../net/ipv4/ktest_inet.h"

extern "C" {
void zs_tcp_bench_param(int which, char* buf, unsigned cap);
void zs_tcp_bench_mark(int end);
}

namespace zelvo {

KTEST(tcp_bench_box, run) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  char mode[8], count[16], port[8];
  zs_tcp_bench_param(0, mode, sizeof mode);
  zs_tcp_bench_param(1, count, sizeof count);
  zs_tcp_bench_param(2, port, sizeof port);
  ktest::exec_env env;
  zs_tcp_bench_mark(0);
  ktest::program_run run(env, "tcp_bench", mode, count, port);
  zs_tcp_bench_mark(1);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  ktest::reset_lo();
}

}  // namespace zelvo
