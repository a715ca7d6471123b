// Rate estimators: a steady rate converges to its published value, and
// killing one of two estimators sharing counters leaves the other.
// Statistics dumps: the nest with the flat record and application data
// beside it, the flat record alone, and a message too small.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_util.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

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

// Walks the attributes of a dump: their types and lengths in order.
int attrs_of(const u8* p, int len, int* types, int* lens, int max) {
  int n = 0;
  while (len >= 4 && n < max) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    types[n] = a->nla_type;
    lens[n++] = a->nla_len;
    int step = NLA_ALIGN(a->nla_len);
    p += step;
    len -= step;
  }
  return n;
}

KTEST(net_estimator, statistics_dumps) {
  gnet_stats_basic_packed bstats = {123456, 78};
  gnet_stats_rate_est rate = {5, 6};
  gnet_stats_queue q = {3, 4500, 9, 1, 2};
  u32 app[2] = {0xaa, 0xbb};
  spinlock lock = {};
  gnet_dump d;
  // Nest 7 with the flat record as 3 and the application data as 4.
  sk_buff* skb = alloc_skb(512, GFP_KERNEL);
  KASSERT_EQ(gnet_stats_start_copy_compat(skb, 7, 3, 4, &lock, &d), 0);
  KEXPECT(spin_is_locked(&lock));
  KEXPECT_EQ(gnet_stats_copy_basic(&d, &bstats), 0);
  rtnl_lock();
  KEXPECT_EQ(gnet_stats_copy_rate_est(&d, &bstats, &rate), 0);  // no estimator: nothing
  rtnl_unlock();
  KEXPECT_EQ(gnet_stats_copy_queue(&d, &q), 0);
  KEXPECT_EQ(gnet_stats_copy_app(&d, app, sizeof app), 0);
  KEXPECT_EQ(gnet_stats_finish_copy(&d), 0);
  KEXPECT(!spin_is_locked(&lock));
  int types[8], lens[8];
  KASSERT_EQ(attrs_of(skb->data, static_cast<int>(skb->len), types, lens, 8), 3);
  KEXPECT_EQ(types[0], 7);
  KEXPECT_EQ(lens[0], 4 + 20 + 24 + 12);
  KEXPECT_EQ(types[1], 3);
  KEXPECT_EQ(lens[1], 44);
  KEXPECT_EQ(types[2], 4);
  int inner_t[8], inner_l[8];
  KASSERT_EQ(attrs_of(skb->data + 4, lens[0] - 4, inner_t, inner_l, 8), 3);
  KEXPECT_EQ(inner_t[0], TCA_STATS_BASIC);
  KEXPECT_EQ(inner_t[1], TCA_STATS_QUEUE);
  KEXPECT_EQ(inner_t[2], TCA_STATS_APP);
  tc_stats flat;
  memcpy(&flat, skb->data + NLA_ALIGN(lens[0]) + 4, sizeof flat);
  KEXPECT_EQ(flat.bytes, 123456ull);
  KEXPECT_EQ(flat.packets, 78u);
  KEXPECT_EQ(flat.backlog, 4500u);
  KEXPECT_EQ(flat.bps, 0u);
  kfree_skb(skb);

  // No nest: the flat record alone at the finish.
  skb = alloc_skb(512, GFP_KERNEL);
  KASSERT_EQ(gnet_stats_start_copy_compat(skb, 0, 3, 0, &lock, &d), 0);
  KEXPECT_EQ(gnet_stats_copy_basic(&d, &bstats), 0);
  KEXPECT_EQ(gnet_stats_copy_rate_est(&d, nullptr, &rate), 0);
  KEXPECT_EQ(gnet_stats_copy_queue(&d, &q), 0);
  KEXPECT_EQ(gnet_stats_finish_copy(&d), 0);
  KASSERT_EQ(attrs_of(skb->data, static_cast<int>(skb->len), types, lens, 8), 1);
  KEXPECT_EQ(types[0], 3);
  memcpy(&flat, skb->data + 4, sizeof flat);
  KEXPECT_EQ(flat.bps, 5u);
  KEXPECT_EQ(flat.qlen, 3u);
  kfree_skb(skb);

  // A message with room for the nest but not its records: -1, unlocked.
  skb = alloc_skb(16, GFP_KERNEL);
  skb_put(skb, static_cast<u32>(skb->end - skb->tail) - 8);
  KASSERT_EQ(gnet_stats_start_copy(skb, 7, &lock, &d), 0);
  KEXPECT_EQ(gnet_stats_copy_basic(&d, &bstats), -1);
  KEXPECT(!spin_is_locked(&lock));
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
