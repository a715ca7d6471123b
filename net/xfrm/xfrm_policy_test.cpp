// The policy database on its own: the resumable walk, find by selector
// and by index, index generation, the counters, and table growth that
// keeps every policy findable in priority order.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/workqueue.h>

#include "../ipv4/ktest_inet.h"
#include "xfrm_policy_tables.h"

namespace zelvo {
namespace {

// A host pair 10.0.<n>.1 -> 10.1.<n>.1 (exact: hashed) or the same /24s
// (inexact).
xfrm_policy* host_policy(u32 n, u32 priority, bool exact, u8 type = XFRM_POLICY_TYPE_MAIN) {
  xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  pol->selector.dest_addr = cpu_to_be32(0x0A000001 | n << 8);
  pol->selector.source_addr = cpu_to_be32(0x0A010001 | n << 8);
  pol->selector.dest_prefix_len = pol->selector.source_prefix_len = exact ? 32 : 24;
  pol->selector.family = pol->family = AF_INET;
  pol->priority = priority;
  pol->type = type;
  return pol;
}

// Policies inserted for a test (with IPsec started, as at boot), released
// (and flushed) at its end.
struct db_fixture {
  static constexpr int MAX = 40;
  xfrm_policy* pols[MAX] = {};
  int n = 0;
  db_fixture() { ktest::inet_up(); }
  xfrm_policy* add(xfrm_policy* pol, int dir = XFRM_POLICY_OUT) {
    KEXPECT_EQ(xfrm_policy_insert(dir, pol, 1), 0);
    if (!KEXPECT(n < MAX)) return pol;
    return pols[n++] = pol;
  }
  ~db_fixture() {
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_SUB, false);
    for (int i = 0; i < n; ++i) xfrm_pol_put(pols[i]);
  }
};

// Records what a walk delivers; fails on the policy fail_at.
struct walk_log {
  xfrm_policy* seen[db_fixture::MAX];
  int count = 0;
  xfrm_policy* fail_at = nullptr;
  static int record(xfrm_policy* pol, int dir, int, void* data) {
    auto* log = static_cast<walk_log*>(data);
    if (pol == log->fail_at) return -EMSGSIZE;
    if (dir != static_cast<int>(pol->index & 7)) return -EINVAL;
    log->seen[log->count++] = pol;
    return 0;
  }
};

KTEST(xfrm_policy, walk_resumes_at_the_refused_policy_and_ends_once) {
  ktest::inet_up();
  xfrm_policy_walker walk;
  walk_log log;
  xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_ANY);
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), -ENOENT);  // empty database
  xfrm_policy_walk_init(&walk, 7);
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), -EINVAL);

  db_fixture f;
  for (u32 i = 0; i < 4; ++i) f.add(host_policy(i, 10, i & 1));
  f.add(host_policy(9, 10, true, XFRM_POLICY_TYPE_SUB), XFRM_POLICY_IN);
  // The list holds the newest first: pols[4], [3], [2], [1], [0].
  xfrm_policy_walker other;
  walk_log other_log;
  other_log.fail_at = f.pols[3];  // another walk's cursor parks in the list
  xfrm_policy_walk_init(&other, XFRM_POLICY_TYPE_ANY);
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &other, walk_log::record, &other_log), -EMSGSIZE);

  xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_MAIN);
  log.fail_at = f.pols[1];
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), -EMSGSIZE);
  KEXPECT_EQ(log.count, 2);  // pols[3], [2]; the sub policy and the cursor skipped
  KEXPECT_EQ(walk.seen, 2u);
  // A policy deleted meanwhile is not delivered.
  KEXPECT_EQ(xfrm_policy_delete(f.pols[0], XFRM_POLICY_OUT), 0);
  log.fail_at = nullptr;
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), 0);
  KEXPECT_EQ(log.count, 3);
  KEXPECT(log.seen[0] == f.pols[3] && log.seen[1] == f.pols[2] && log.seen[2] == f.pols[1]);
  // Finished: further calls deliver nothing until the walk starts over.
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), 0);
  KEXPECT_EQ(log.count, 3);
  xfrm_policy_walk_done(&walk);
  xfrm_policy_walk_done(&other);
  xfrm_policy_walk_init(&walk, XFRM_POLICY_TYPE_SUB);
  log.count = 0;
  KEXPECT_EQ(xfrm_policy_walk(&init_net, &walk, walk_log::record, &log), 0);
  KEXPECT(log.count == 1 && log.seen[0] == f.pols[4]);
}

KTEST(xfrm_policy, find_by_selector_or_index_and_delete) {
  db_fixture f;
  xfrm_policy* exact = f.add(host_policy(1, 10, true));
  xfrm_policy* inexact = f.add(host_policy(1, 10, false));
  xfrm_selector sel = inexact->selector;
  int err = 1;
  // Wrong mark or type, then a find without delete.
  KEXPECT(!xfrm_policy_bysel_ctx(&init_net, 0, XFRM_POLICY_TYPE_SUB, XFRM_POLICY_OUT, &sel, nullptr, 0, &err));
  KEXPECT_EQ(err, 0);
  inexact->mark_mask = 0xFF;
  KEXPECT(!xfrm_policy_bysel_ctx(&init_net, 0x12, 0, XFRM_POLICY_OUT, &sel, nullptr, 0, &err));
  inexact->mark_value = 0x12;
  xfrm_policy* found = xfrm_policy_bysel_ctx(&init_net, 0x312, 0, XFRM_POLICY_OUT, &sel, nullptr, 0, &err);
  KEXPECT(found == inexact);
  xfrm_pol_put(found);
  KEXPECT(!xfrm_policy_bysel_ctx(&init_net, 0x12, 0, XFRM_POLICY_IN, &sel, nullptr, 0, &err));
  KEXPECT(!xfrm_policy_bysel_ctx(&init_net, 0, 0, XFRM_POLICY_DIRS, &sel, nullptr, 0, &err));
  KEXPECT_EQ(err, -EINVAL);
  // With delete: gone from the database, dead, still the caller's.
  sel = exact->selector;
  found = xfrm_policy_bysel_ctx(&init_net, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err);
  KEXPECT(found == exact && exact->walk.dead);
  xfrm_pol_put(found);
  KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), 1);
  KEXPECT(!xfrm_policy_bysel_ctx(&init_net, 0, 0, XFRM_POLICY_OUT, &sel, nullptr, 1, &err));
  // By index: the index names its direction.
  KEXPECT(!xfrm_policy_byid(&init_net, 0x12, 0, XFRM_POLICY_IN, inexact->index, 0, &err));
  KEXPECT_EQ(err, -ENOENT);
  found = xfrm_policy_byid(&init_net, 0x12, 0, XFRM_POLICY_OUT, inexact->index, 1, &err);
  KEXPECT(found == inexact && err == 0 && inexact->walk.dead);
  xfrm_pol_put(found);
  KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), 0);
  KEXPECT_EQ(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false), -ESRCH);
}

KTEST(xfrm_policy, indexes_carry_their_direction_and_are_unique) {
  db_fixture f;
  for (u32 i = 0; i < 12; ++i) f.add(host_policy(i, 0, i & 1), static_cast<int>(i % XFRM_POLICY_MAX));
  for (int i = 0; i < f.n; ++i) {
    KEXPECT(f.pols[i]->index != 0);
    KEXPECT_EQ(f.pols[i]->index & 7, static_cast<u32>(i % XFRM_POLICY_MAX));
    for (int j = 0; j < i; ++j) KEXPECT(f.pols[i]->index != f.pols[j]->index);
  }
  xfrmk_spdinfo si;
  xfrm_spd_getinfo(&init_net, &si);
  KEXPECT(si.incnt == 4 && si.outcnt == 4 && si.fwdcnt == 4);
  KEXPECT(si.inscnt == 0 && si.outscnt == 0 && si.fwdscnt == 0);
  KEXPECT_EQ(si.spdhmcnt, 1024u * 1024u);
  KEXPECT_EQ(si.spdhcnt, xfrm_spd.index_hmask);
}

// The first policy of the chain the selector of pols[i] lives in (the
// lowest priority, oldest first among equals).
xfrm_policy* chain_head(const xfrm_selector* sel, int dir) {
  spin_guard_bh g(&xfrm_policy_lock);
  hlist_head* chain = policy_hash_bysel(&init_net, sel, AF_INET, dir);
  return chain->first ? hlist_entry(chain->first, xfrm_policy, by_selector_link) : nullptr;
}

KTEST(xfrm_policy, growth_keeps_every_policy_findable_in_priority_order) {
  db_fixture f;
  flush_work(&xfrm_spd.resize_work);
  u32 before = xfrm_spd.by_selector[XFRM_POLICY_OUT].hmask;
  // Per host pair a later, better policy (another protocol, so both stay).
  for (u32 i = 0; i < 18; ++i) {
    f.add(host_policy(i, 20, true));
    xfrm_policy* better = host_policy(i, 5, true);
    better->selector.proto = 17;
    f.add(better);
  }
  flush_work(&xfrm_spd.resize_work);
  KEXPECT(xfrm_spd.by_selector[XFRM_POLICY_OUT].hmask > before);
  KEXPECT(xfrm_spd.index_hmask > XFRM_POLICY_INITIAL_BUCKETS - 1);
  for (int i = 0; i < f.n; ++i) {
    int err;
    xfrm_policy* p = f.pols[i];
    xfrm_policy* by_sel = xfrm_policy_bysel_ctx(&init_net, 0, 0, XFRM_POLICY_OUT, &p->selector, nullptr, 0, &err);
    xfrm_policy* by_id = xfrm_policy_byid(&init_net, 0, 0, XFRM_POLICY_OUT, p->index, 0, &err);
    KEXPECT(by_sel == p && by_id == p);
    xfrm_pol_put(by_sel);
    xfrm_pol_put(by_id);
    // The priority 5 policy leads its chain though inserted later.
    xfrm_policy* head = chain_head(&p->selector, XFRM_POLICY_OUT);
    KEXPECT(head && head->priority == 5);
  }
  // A flow of a host pair finds the better policy.
  flow_key fl{};
  fl.daddr = f.pols[6]->selector.dest_addr;
  fl.saddr = f.pols[6]->selector.source_addr;
  fl.proto = 17;
  xfrm_policy* match = xfrm_policy_lookup_bytype(&init_net, &fl, XFRM_POLICY_OUT);
  KEXPECT(match == f.pols[7]);
  xfrm_pol_put(match);
}

KTEST(xfrm_policy, insert_orders_equal_priorities_oldest_first) {
  db_fixture f;
  const u32 priorities[] = {5, 10, 20};
  for (u32 p : priorities) {
    xfrm_policy* pol = host_policy(3, p, false);
    pol->selector.proto = static_cast<u8>(p);  // not equivalent to each other
    f.add(pol);
  }
  xfrm_policy* late = host_policy(3, 10, false);
  late->selector.proto = 99;
  f.add(late);
  const u32 want[] = {5, 10, 10, 20};
  int i = 0;
  xfrm_policy* p;
  spin_guard_bh g(&xfrm_policy_lock);
  hlist_for_each_entry(p, &xfrm_spd.inexact[XFRM_POLICY_OUT], by_selector_link) {
    KEXPECT(i < 4 && p->priority == want[i]);
    if (i == 2) KEXPECT(p == late);
    ++i;
  }
  KEXPECT_EQ(i, 4);
}

}  // namespace
}  // namespace zelvo
