// The inet peer store: lookups with and without creation, balance under
// ascending inserts and removals, collection of idle records once the
// store is full, family flushes, and the ICMP token bucket.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inetpeer.h>

namespace zelvo {
namespace {

// The height of a subtree, checking every node's balance and order on the
// way; -1 when something is wrong.
int checked_height(const inet_peer* p, u32 lo, u32 hi, int depth = 0) {
  if (p->avl_height == 0) return 0;
  if (depth > 20 || p->daddr.a4[0] < lo || p->daddr.a4[0] > hi) return -1;
  int l = checked_height(p->avl_left, lo, p->daddr.a4[0] - 1, depth + 1);
  int r = checked_height(p->avl_right, p->daddr.a4[0] + 1, hi, depth + 1);
  if (l < 0 || r < 0 || l - r > 1 || r - l > 1) return -1;
  int h = (l > r ? l : r) + 1;
  return static_cast<u32>(h) == p->avl_height ? h : -1;
}

KTEST(inetpeer, lookups_create_share_and_stay_balanced) {
  inet_peer_base base;
  inet_peer_base_init(&base);
  KEXPECT(inet_getpeer_v4(&base, 0x0100000a, 0) == nullptr);
  KEXPECT_EQ(base.total, 0);
  inet_peer* a = inet_getpeer_v4(&base, 0x0100000a, 1);
  inet_peer* b = inet_getpeer_v4(&base, 0x0100000a, 1);
  KASSERT(a != nullptr);
  KEXPECT(a == b);
  KEXPECT_EQ(atomic_read(&a->refcnt), 2);
  KEXPECT_EQ(a->metrics[0], ~0u);
  KEXPECT_EQ(base.total, 1);
  // A fresh record finds a full bucket at its first use.
  KEXPECT(inet_peer_xrlim_allow(a, HZ));
  inet_putpeer(a);
  inet_putpeer(b);
  KEXPECT_EQ(atomic_read(&a->refcnt), 0);
  // Ascending and descending keys keep every node within one level.
  for (u32 k = 1; k <= 300; ++k) inet_putpeer(inet_getpeer_v4(&base, k, 1));
  for (u32 k = 1000; k > 700; --k) inet_putpeer(inet_getpeer_v4(&base, k, 1));
  KEXPECT_EQ(base.total, 601);
  int h = checked_height(base.root, 0, ~0u);
  KEXPECT(h > 0 && h <= 14);
  // A full store collects the idle records on a missed lookup's path;
  // one still held stays, and balance holds after the removals.
  inet_peer* held = inet_getpeer_v4(&base, 150, 0);
  KASSERT(held != nullptr);
  int saved = inet_peer_threshold;
  inet_peer_threshold = base.total;
  int before = base.total;
  KEXPECT(inet_getpeer_v4(&base, 151 * 1000 + 7, 0) == nullptr);
  inet_peer_threshold = saved;
  KEXPECT(base.total < before);
  KEXPECT(inet_getpeer_v4(&base, 150, 0) == held);
  inet_putpeer(held);
  inet_putpeer(held);
  KEXPECT(checked_height(base.root, 0, ~0u) > 0);
  inetpeer_invalidate_tree(&base);
  KEXPECT_EQ(base.total, 0);
}

KTEST(inetpeer, a_family_flush_empties_every_tree_at_its_next_lookup) {
  inet_peer_base base;
  inet_peer_base_init(&base);
  inet_peer* old = inet_getpeer_v4(&base, 0x0200000a, 1);
  KASSERT(old != nullptr);
  inet_putpeer(inet_getpeer_v4(&base, 0x0300000a, 1));
  old->rate_tokens = 12345;
  inetpeer_invalidate_family(2);
  inet_peer* fresh = inet_getpeer_v4(&base, 0x0200000a, 1);
  KASSERT(fresh != nullptr);
  KEXPECT(fresh != old);
  KEXPECT_EQ(fresh->rate_tokens, 0u);
  KEXPECT_EQ(base.total, 1);
  KEXPECT(inet_getpeer_v4(&base, 0x0300000a, 0) == nullptr);
  // The detached record is still the holder's until it lets go.
  KEXPECT_EQ(old->rate_tokens, 12345u);
  inet_putpeer(old);
  inet_putpeer(fresh);
  inetpeer_invalidate_tree(&base);
}

KTEST(inetpeer, the_token_bucket_allows_bursts_of_six) {
  inet_peer_base base;
  inet_peer_base_init(&base);
  inet_peer* p = inet_getpeer_v4(&base, 0x0400000a, 1);
  KASSERT(p != nullptr);
  KEXPECT(inet_peer_xrlim_allow(nullptr, 1000));
  p->rate_last = jiffies - 100000;  // a long pause
  p->rate_tokens = 0;
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += inet_peer_xrlim_allow(p, 1000);
  KEXPECT_EQ(allowed, 6);
  // One more per 1000 jiffies.
  p->rate_last -= 999;
  KEXPECT(!inet_peer_xrlim_allow(p, 1000));
  p->rate_last -= 1;
  KEXPECT(inet_peer_xrlim_allow(p, 1000));
  KEXPECT(!inet_peer_xrlim_allow(p, 1000));
  inet_putpeer(p);
  inetpeer_invalidate_tree(&base);
}

}  // namespace
}  // namespace zelvo
