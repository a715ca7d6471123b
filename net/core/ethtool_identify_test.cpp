// Port identification through dev_ethtool with a driver that records the
// light states it is asked for: blinking by itself for the given seconds,
// blinking on the kernel's beat, the driver's refusals, and one
// identification at a time.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ethtool_internal.h"

namespace zelvo {
namespace {

using ktest_user::DATA;

struct identify_driver {
  int start_rc;       // the answer to the start
  int fail_on_call;   // the on/off call that fails (1 = the first), 0: none
  int states[32];
  int n_states;
  int nested_rc;      // what a second identification got meanwhile
} drv;

int record_identify(net_device* dev, ethtool_phys_id_state state) {
  if (drv.n_states < 32) drv.states[drv.n_states] = state;
  ++drv.n_states;
  if (state == ETHTOOL_ID_ACTIVE) return drv.start_rc;
  if (state == ETHTOOL_ID_INACTIVE) return 0;
  // A second identification while this one runs.
  if (drv.n_states == 2) drv.nested_rc = ethtool_phys_id(dev, DATA);
  return drv.n_states - 1 == drv.fail_on_call ? -EIO : 0;
}

const ethtool_ops identify_ops = {.set_identify = record_identify};

KTEST(ethtool, port_identification) {
  constexpr int A = ETHTOOL_ID_ACTIVE, ON = ETHTOOL_ID_ON, OFF = ETHTOOL_ID_OFF, I = ETHTOOL_ID_INACTIVE;
  const struct {
    const char* name;
    int start_rc, fail_on_call;
    u32 seconds;
    int result;
    int states[12];
    int n_states;
    u32 min_ticks, max_ticks;
  } cases[] = {
      {"driver blinks by itself", 0, 0, 2, 0, {A, I}, 2, 2000, 2100},
      {"two cycles a second for a second", 2, 0, 1, 0, {A, ON, OFF, ON, OFF, I}, 6, 1000, 1100},
      {"start refused", -EIO, 0, 1, -EIO, {A}, 1, 0, 10},
      {"a failed switch ends it, even without limit", 1, 2, 0, -EIO, {A, ON, OFF, I}, 4, 500, 600},
  };
  net_device* dev = ktest::add_test_nic(74);
  KASSERT(dev != nullptr);
  // Run as a task of its own, so that its sleeps pass while ticks go by.
  bool ran = ktest::run_in_thread(
      [&] {
        ktest_user::user_mode_fixture user;
        ifreq ifr = {};
        strcpy(ifr.ifr_name, dev->name);
        ifr.ifr_data = DATA;
        const u32 cmd = ETHTOOL_PHYS_ID;
        memcpy(user.frames[1], &cmd, 4);
        // Without the driver's operation: not supported.
        dev->ethtool_ops = nullptr;
        rtnl_lock();
        KEXPECT_EQ(dev_ethtool(&init_net, &ifr), -EOPNOTSUPP);
        rtnl_unlock();
        dev->ethtool_ops = &identify_ops;
        for (const auto& c : cases) {
          drv = {};
          drv.start_rc = c.start_rc;
          drv.fail_on_call = c.fail_on_call;
          memcpy(user.frames[1] + 4, &c.seconds, 4);
          u32 start = jiffies;
          rtnl_lock();
          int rc = dev_ethtool(&init_net, &ifr);
          rtnl_unlock();
          u32 took = jiffies - start;
          bool ok = KEXPECT_EQ(rc, c.result);
          ok &= KEXPECT_EQ(drv.n_states, c.n_states);
          for (int i = 0; i < c.n_states && i < drv.n_states; ++i) ok &= KEXPECT_EQ(drv.states[i], c.states[i]);
          ok &= KEXPECT(took >= c.min_ticks && took <= c.max_ticks);
          if (c.start_rc > 0) ok &= KEXPECT_EQ(drv.nested_rc, -EBUSY);
          if (!ok) printk("case: %s (took %u ticks)\n", c.name, took);
        }
      },
      20000, ktest::tick_once);
  KEXPECT(ran);
  dev->ethtool_ops = nullptr;
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
