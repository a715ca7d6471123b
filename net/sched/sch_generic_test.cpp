// Qdisc allocation (alignment, the device reference it holds until
// destroyed) and rates turned into a multiply and shift.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/net_sched.h>
#include <zelvo/rcupdate.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(net_sched, qdisc_alloc_aligned_holding_device) {
  net_device* dev = ktest::add_test_nic(68);
  KASSERT(dev != nullptr);
  int refs = netdev_refcnt_read(dev);
  Qdisc_ops big = {.id = "ktest_big", .priv_size = 300};
  Qdisc* qs[4];
  for (auto& q : qs) {
    q = qdisc_alloc(netdev_get_tx_queue(dev, 0), &big);
    KASSERT(!IS_ERR(q));
    KEXPECT_EQ(reinterpret_cast<uintptr_t>(q) & 63, 0u);
    KEXPECT(q->priv >= reinterpret_cast<u8*>(q) + sizeof(Qdisc));
    KEXPECT_EQ(atomic_read(&q->refcnt), 1);
    // The private area is zeroed and writable to its end.
    auto* priv = static_cast<u8*>(q->priv);
    KEXPECT_EQ(priv[0] | priv[299], 0);
    priv[299] = 1;
  }
  KEXPECT_EQ(netdev_refcnt_read(dev), refs + 4);
  for (Qdisc* q : qs) qdisc_destroy(q);
  KEXPECT_EQ(netdev_refcnt_read(dev), refs);
  rcu_barrier();
  ktest::remove_test_nic(dev);
}

// (bytes * mult) >> shift gives the nanoseconds at the rate, to within
// the rounding of the multiplier.
KTEST(net_sched, ratecfg_precompute) {
  struct {
    u32 rate;      // bytes per second
    u32 len;       // packet bytes
    u64 want_ns;   // exact time
  } cases[] = {
      {125000, 1500, 12000000},      // 1 Mbit/s
      {125000000, 1500, 12000},      // 1 Gbit/s
      {1, 1, 1000000000},            // slowest: one byte a second
      {0xFFFFFFFFu, 64, 14},         // fastest
      {12500, 64, 5120000},
  };
  for (const auto& c : cases) {
    psched_ratecfg r;
    psched_ratecfg_precompute(&r, c.rate);
    KEXPECT_EQ(r.rate_bps, static_cast<u64>(c.rate) * 8);
    KEXPECT(r.shift <= 15);
    u64 ns = psched_l2t_ns(&r, c.len);
    u64 diff = ns > c.want_ns ? ns - c.want_ns : c.want_ns - ns;
    KEXPECT(diff * 1000 <= c.want_ns + 1000);  // within 0.1 % (1 ns for tiny ones)
  }
  psched_ratecfg zero;
  psched_ratecfg_precompute(&zero, 0);
  KEXPECT_EQ(zero.rate_bps, 0u);
  KEXPECT_EQ(zero.mult, 1u);
  KEXPECT_EQ(zero.shift, 0u);
}

}  // namespace
}  // namespace zelvo
