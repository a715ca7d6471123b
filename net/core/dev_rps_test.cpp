// Receive packet steering through sysfs: the rps_cpus file of a receive
// queue installs and removes its CPU map (offline CPUs left out), and
// packets follow it.
#include <zelvo/ktest.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "ktest_rps.h"

namespace zelvo {
namespace {

using ktest::rps_fixture;
using ktest::frame;
using ktest::ran_on;
using ktest::received;
using ktest::reset;
using ktest::wait_received;

KTEST(rps, the_cpu_map_follows_rps_cpus_and_offline_cpus_are_left_out) {
  rps_fixture f;
  KASSERT(f.dev != nullptr);
  ktest::sysfs_view sys;
  KEXPECT_STREQ(sys.text(f.path), "0\n");
  int needed = atomic_read(&rps_needed);
  struct {
    const char* write;
    const char* reads;
    int needed;  // change of rps_needed
  } steps[] = {
      {"1", "1\n", 1},  // CPU 0 only
      {"3", "1\n", 1},  // CPU 1 is offline: left out
      {"2", "0\n", 0},  // nothing online left: steering off
      {"1\n", "1\n", 1},
      {"0", "0\n", 0},
  };
  for (const auto& s : steps) {
    KEXPECT_EQ(sys.store(f.path, s.write), static_cast<s32>(strlen(s.write)));
    KEXPECT_STREQ(sys.text(f.path), s.reads);
    KEXPECT_EQ(atomic_read(&rps_needed), needed + s.needed);
  }
  KEXPECT(sys.store(f.path, "zz") < 0);
  // With a map of CPU 0 only, packets are processed here.
  KEXPECT_EQ(sys.store(f.path, "1"), 1);
  reset();
  local_bh_disable();
  KEXPECT_EQ(netif_rx(frame(f.dev, 0x90000000)), NET_RX_SUCCESS);
  local_bh_enable();
  wait_received(1);
  KEXPECT_EQ(received, 1);
  KEXPECT_EQ(ran_on[0], 0);
  // The device leaving drops its map and the steering count.
  ktest::remove_test_nic(f.dev);
  f.dev = nullptr;
  KEXPECT_EQ(atomic_read(&rps_needed), needed);
}

}  // namespace
}  // namespace zelvo
