// Receive steering with CPU 1 running: the cases are in
// dev_rps_steer_test.cpp.
#include "../../kernel/sched/ktest_cpu1.h"

#include <zelvo/ktest.h>

namespace zelvo::ktest {
void rps_steer_setup();
void rps_steer_on_cpu1();
void rps_steer_teardown();
}  // namespace zelvo::ktest

namespace zelvo {
namespace {

KTEST(rps, packets_are_processed_on_the_cpu_the_hash_picks) {
  ktest::rps_steer_setup();
  ktest::with_cpu1([] { ktest::rps_steer_on_cpu1(); });
  ktest::rps_steer_teardown();
}

}  // namespace
}  // namespace zelvo
