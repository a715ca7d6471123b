// Rate estimators: a steady rate converges to its published value, and
// killing one of two estimators sharing counters leaves the other.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_util.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

#include "../../kernel/ktest_tasks.h"
#include "../ktest_net.h"

namespace zelvo {
namespace {

// The parameter attribute of an estimator.
struct est_attr {
  nlattr hdr;
  gnet_estimator parm;
  u8 pad[2];
};

est_attr param(s8 interval, u8 ewma_log, u16 len = 6) { return {{len, 0}, {interval, ewma_log}, {}}; }

KTEST(net_estimator, steady_rate_converges_and_kill_matches_both_records) {
  ktest::net_up();
  gnet_stats_basic_packed bstats = {0, 0};
  gnet_stats_rate_est rate = {}, other = {};
  spinlock lock = {};
  est_attr p = param(0, 2);  // every second, weight 1/4
  KEXPECT_EQ(gen_new_estimator(&bstats, &rate, &lock, &p.hdr), 0);
  KEXPECT_EQ(gen_new_estimator(&bstats, &other, &lock, &p.hdr), 0);
  for (int second = 0; second < 40; ++second) {
    spin_lock_bh(&lock);
    bstats.bytes += 1000;
    bstats.packets += 10;
    spin_unlock_bh(&lock);
    for (int t = 0; t < 1000; ++t) ktest::tick_once();
  }
  KEXPECT_EQ(rate.bps, 1000u);
  KEXPECT_EQ(rate.pps, 10u);
  rtnl_lock();
  KEXPECT(gen_estimator_active(&bstats, &rate));
  gen_kill_estimator(&bstats, &rate);
  KEXPECT(!gen_estimator_active(&bstats, &rate));
  KEXPECT(gen_estimator_active(&bstats, &other));
  rtnl_unlock();
  // The killed one no longer moves; the other follows a new rate.
  for (int second = 0; second < 40; ++second) {
    spin_lock_bh(&lock);
    bstats.bytes += 3000;
    spin_unlock_bh(&lock);
    for (int t = 0; t < 1000; ++t) ktest::tick_once();
  }
  KEXPECT_EQ(rate.bps, 1000u);
  KEXPECT_EQ(other.bps, 3000u);
  KEXPECT_EQ(other.pps, 0u);
  gen_kill_estimator(&bstats, &other);
  rtnl_lock();
  KEXPECT(!gen_estimator_active(&bstats, &other));
  rtnl_unlock();
  rcu_barrier();
}

KTEST(net_estimator, bad_parameters) {
  gnet_stats_basic_packed bstats = {0, 0};
  gnet_stats_rate_est rate = {};
  spinlock lock = {};
  const est_attr bad[] = {param(4, 2), param(-3, 2), param(0, 2, 5)};
  for (const est_attr& p : bad) KEXPECT_EQ(gen_new_estimator(&bstats, &rate, &lock, &p.hdr), -EINVAL);
  rtnl_lock();
  KEXPECT(!gen_estimator_active(&bstats, &rate));
  rtnl_unlock();
}

}  // namespace
}  // namespace zelvo
