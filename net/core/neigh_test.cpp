// Proxy neighbours: entries for every device or one, the bounded queue of
// delayed answers, its timer answering in time order, and the purge when a
// device goes down. The periodic collection of stale entries.
#include <zelvo/ktest.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/string.h>
#include <zelvo/workqueue.h>

#include "../../kernel/ktest_tasks.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

u32 test_hash(const void* pkey, const net_device* dev, const u32* hash_rnd) {
  u32 key;
  memcpy(&key, pkey, 4);
  return (key ^ static_cast<u32>(dev->ifindex)) * hash_rnd[0];
}

// The answers handed back by the proxy timer, in order.
sk_buff* redone[8];
u32 redone_at[8];
int nredone;

void record_redo(sk_buff* skb) {
  if (nredone < 8) {
    redone[nredone] = skb;
    redone_at[nredone++] = jiffies;
  }
  kfree_skb(skb);
}

struct proxy_table {
  neigh_table tbl = {};
  proxy_table(int delay, int qlen) {
    tbl.family = 98;
    tbl.key_len = 4;
    tbl.hash = test_hash;
    tbl.id = "ktest_proxy";
    tbl.parms.base_reachable_time = 30000;
    tbl.parms.proxy_delay = delay;
    tbl.parms.proxy_qlen = qlen;
    tbl.gc_interval = 30000;
    tbl.proxy_redo = record_redo;
    neigh_table_init(&tbl);
  }
  ~proxy_table() { neigh_table_clear(&tbl); }
};

sk_buff* request(net_device* dev) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 28);
  skb->dev = dev;
  return skb;
}

KTEST(net_neigh, proxy_entry_without_device_serves_every_device) {
  net_device* a = ktest::add_test_nic(51);
  net_device* b = ktest::add_test_nic(52);
  KASSERT(a && b);
  proxy_table t(100, 64);
  const u32 key = 0x0a000001, other = 0x0a000002;
  rtnl_lock();
  pneigh_entry* any = pneigh_lookup(&t.tbl, &key, nullptr, true);
  pneigh_entry* only_a = pneigh_lookup(&t.tbl, &other, a, true);
  rtnl_unlock();
  KASSERT(any && only_a);
  KEXPECT(pneigh_lookup(&t.tbl, &key, a, false) == any);
  KEXPECT(pneigh_lookup(&t.tbl, &key, b, false) == any);
  KEXPECT(pneigh_lookup(&t.tbl, &other, a, false) == only_a);
  KEXPECT(pneigh_lookup(&t.tbl, &other, b, false) == nullptr);
  // Deletion wants exactly the device the entry was made for.
  KEXPECT_EQ(pneigh_delete(&t.tbl, &key, a), -ENOENT);
  KEXPECT(pneigh_lookup(&t.tbl, &key, b, false) == any);
  KEXPECT_EQ(pneigh_delete(&t.tbl, &key, nullptr), 0);
  KEXPECT(pneigh_lookup(&t.tbl, &key, a, false) == nullptr);
  // a's entries go with it; the table keeps no device reference behind.
  neigh_ifdown(&t.tbl, a);
  KEXPECT(pneigh_lookup(&t.tbl, &other, a, false) == nullptr);
  ktest::remove_test_nic(a);
  ktest::remove_test_nic(b);
}

KTEST(net_neigh, proxy_queue_bound_and_purge_of_every_device) {
  net_device* a = ktest::add_test_nic(53);
  net_device* b = ktest::add_test_nic(54);
  KASSERT(a && b);
  proxy_table t(100000, 64);  // nothing comes due during the test
  for (int i = 0; i < 66; ++i) pneigh_enqueue(&t.tbl, &t.tbl.parms, request(i % 2 ? a : b));
  // The 66th arrives while 65 wait: more than the limit, dropped.
  KEXPECT_EQ(skb_queue_len(&t.tbl.proxy_queue), 65u);
  KEXPECT(NEIGH_CB(t.tbl.proxy_queue.next)->flags & LOCALLY_ENQUEUED);
  // a going down drops b's held requests as well.
  neigh_ifdown(&t.tbl, a);
  KEXPECT_EQ(skb_queue_len(&t.tbl.proxy_queue), 0u);
  KEXPECT(!timer_pending(&t.tbl.proxy_timer));
  ktest::remove_test_nic(a);
  ktest::remove_test_nic(b);
}

KTEST(net_neigh, delayed_answers_come_in_time_order) {
  net_device* a = ktest::add_test_nic(55);
  KASSERT(a != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(a), 0);
  rtnl_unlock();
  proxy_table t(200, 64);
  nredone = 0;
  sk_buff* first = request(a);
  sk_buff* second = request(a);
  pneigh_enqueue(&t.tbl, &t.tbl.parms, first);
  pneigh_enqueue(&t.tbl, &t.tbl.parms, second);
  u32 due_first = NEIGH_CB(first)->sched_next, due_second = NEIGH_CB(second)->sched_next;
  bool first_earlier = static_cast<s32>(due_first - due_second) <= 0;
  for (int i = 0; i < 400 && nredone < 2; ++i) ktest::tick_once();
  KASSERT_EQ(nredone, 2);
  KEXPECT(redone[0] == (first_earlier ? first : second));
  KEXPECT(static_cast<s32>(redone_at[0] - (first_earlier ? due_first : due_second)) >= 0);
  KEXPECT(static_cast<s32>(redone_at[1] - (first_earlier ? due_second : due_first)) >= 0);
  KEXPECT_EQ(skb_queue_len(&t.tbl.proxy_queue), 0u);
  neigh_ifdown(&t.tbl, a);
  ktest::remove_test_nic(a);
}

// The periodic work collects the entries nobody holds that failed or went
// unused for the stale time, once the table is past its first threshold;
// permanent entries, entries a timer drives and held entries stay.
KTEST(net_neigh, periodic_collection_removes_only_stale_unheld_entries) {
  net_device* a = ktest::add_test_nic(56);
  KASSERT(a != nullptr);
  proxy_table t(100, 64);
  t.tbl.parms.gc_staletime = 500;
  t.tbl.gc_thresh1 = 4;
  t.tbl.gc_thresh2 = 32;
  t.tbl.gc_thresh3 = 64;
  struct {
    u32 key;
    u8 state;
    bool held;
    bool kept;
  } const cases[] = {
      {0x0a000001, NUD_STALE, false, false},    {0x0a000002, NUD_FAILED, false, false},
      {0x0a000003, NUD_PERMANENT, false, true}, {0x0a000004, NUD_REACHABLE, false, true},
      {0x0a000005, NUD_STALE, true, true},
  };
  neighbour* held = nullptr;
  for (const auto& c : cases) {
    neighbour* n = neigh_create(&t.tbl, &c.key, a);
    KASSERT(!IS_ERR(n));
    n->nud_state = c.state;
    if (c.held) held = n;
    else neigh_release(n);
  }
  u32 runs = t.tbl.stats.periodic_gc_runs;
  // Young entries survive a run; after the stale time the old ones go.
  flush_delayed_work(&t.tbl.gc_work);
  KEXPECT_EQ(t.tbl.stats.periodic_gc_runs, runs + 1);
  KEXPECT_EQ(atomic_read(&t.tbl.entries), 4);
  for (int i = 0; i < 501; ++i) ktest::tick_once();
  flush_delayed_work(&t.tbl.gc_work);
  KEXPECT(t.tbl.stats.periodic_gc_runs >= runs + 2);
  for (const auto& c : cases) {
    neighbour* n = neigh_lookup(&t.tbl, &c.key, a);
    KEXPECT_EQ(n != nullptr, c.kept);
    if (n) neigh_release(n);
  }
  // Below the threshold nothing is collected, however stale.
  t.tbl.gc_thresh1 = 16;
  neigh_release(held);
  for (int i = 0; i < 501; ++i) ktest::tick_once();
  flush_delayed_work(&t.tbl.gc_work);
  const u32 key = 0x0a000005;
  neighbour* n = neigh_lookup(&t.tbl, &key, a);
  KEXPECT(n != nullptr);
  if (n) neigh_release(n);
  neigh_ifdown(&t.tbl, a);
  ktest::remove_test_nic(a);
}

// The device's own hooks: told of every entry made and freed on it, able
// to refuse an entry or a parameter set.
struct hook_counts {
  int constructs, destroys, setups;
  bool refuse_parms;
} hooks;
constexpr u32 REFUSED_KEY = 0x0a0000ff;

int count_construct(neighbour* n) {
  hooks.constructs++;
  u32 key;
  memcpy(&key, n->primary_key, 4);
  return key == REFUSED_KEY ? -EPERM : 0;
}
void count_destroy(neighbour*) { hooks.destroys++; }
int count_setup(net_device*, neigh_parms*) {
  hooks.setups++;
  return hooks.refuse_parms ? 1 : 0;
}

// A test device with the counting hooks, put back as it was on the way out.
struct hooked_nic {
  net_device_ops ops = ktest::test_nic_ops;
  net_device* dev = ktest::add_test_nic(57);
  hooked_nic() {
    ops.ndo_neigh_construct = count_construct;
    ops.ndo_neigh_destroy = count_destroy;
    ops.ndo_neigh_setup = count_setup;
    if (dev) dev->netdev_ops = &ops;
  }
  ~hooked_nic() {
    if (!dev) return;
    dev->netdev_ops = &ktest::test_nic_ops;
    ktest::remove_test_nic(dev);
  }
};

KTEST(net_neigh, device_hooks_see_entries_and_parameter_sets) {
  hooked_nic nic;
  net_device* a = nic.dev;
  KASSERT(a != nullptr);
  hooks = {};
  proxy_table t(100, 64);
  t.tbl.gc_thresh3 = 64;

  hooks.refuse_parms = true;
  KEXPECT(neigh_parms_alloc(a, &t.tbl) == nullptr);
  KEXPECT(t.tbl.parms.next == nullptr);
  hooks.refuse_parms = false;
  neigh_parms* p = neigh_parms_alloc(a, &t.tbl);
  KEXPECT(p != nullptr);
  KEXPECT_EQ(hooks.setups, 2);

  const u32 key = 0x0a000001;
  neighbour* n = neigh_create(&t.tbl, &key, a);
  KASSERT(!IS_ERR(n));
  KEXPECT_EQ(hooks.constructs, 1);
  // A refused entry is dropped again, and the device hears of that too.
  KEXPECT_EQ(PTR_ERR(neigh_create(&t.tbl, &REFUSED_KEY, a)), -EPERM);
  KEXPECT_EQ(hooks.constructs, 2);
  KEXPECT_EQ(hooks.destroys, 1);
  KEXPECT_EQ(atomic_read(&t.tbl.entries), 1);
  neigh_release(n);
  KEXPECT_EQ(hooks.destroys, 1);  // still in the table
  neigh_ifdown(&t.tbl, a);
  KEXPECT_EQ(hooks.destroys, 2);
  neigh_parms_release(&t.tbl, p);
}

}  // namespace
}  // namespace zelvo
