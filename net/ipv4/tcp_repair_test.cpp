// Repair mode seen from MIPS programs over lo: a connection frozen and
// rebuilt in a new socket that the peer talks on to, and the calls repair
// mode refuses.
#include <zelvo/ktest.h>

#include "ktest_tcp.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

KTEST(tcp_repair, programs) {
  ktest::inet_up();
  ktest::tcp_clock clock;
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("tcp_repair", "restore");
  ktest::run_program("tcp_repair", "refused");
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
