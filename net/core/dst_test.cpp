// Destination entries: destruction of uncached entries at their last
// release, the collector of dead entries and its back-off, entries meeting
// a device that goes down or away, and metrics copy-on-write.
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_namespace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>

#include "../ktest_netdev.h"
#include "dst_internal.h"

namespace zelvo {
namespace {

int destroyed;
int ifdowns;

void count_destroy(dst_entry*) { ++destroyed; }
void count_ifdown(dst_entry*, net_device*, bool) { ++ifdowns; }
int marker_input(sk_buff* skb) { return dst_discard(skb); }

dst_ops* test_ops() {
  static dst_ops ops = {.family = 99, .gc_thresh = ~0u, .destroy = count_destroy, .ifdown = count_ifdown};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("ktest_dst", sizeof(dst_entry), 0, 0, nullptr);
  return &ops;
}

KTEST(net_dst, uncached_go_at_last_release_dead_ones_after_it) {
  ktest::net_up();
  dst_ops* ops = test_ops();
  KASSERT(ops->kmem_cachep != nullptr);
  int entries = atomic_read(&ops->entries);
  destroyed = 0;

  dst_entry* uncached = dst_alloc(ops, nullptr, 1, 0, DST_NOCACHE);
  dst_entry* cached = dst_alloc(ops, nullptr, 1, 0, 0);
  dst_entry* uncounted = dst_alloc(ops, nullptr, 1, 0, DST_NOCACHE | DST_NOCOUNT);
  KASSERT(uncached && cached && uncounted);
  KEXPECT_EQ(atomic_read(&ops->entries), entries + 2);
  KEXPECT(dst_metrics_read_only(cached));
  dst_release(uncached);
  dst_release(uncounted);
  dst_release(cached);
  rcu_barrier();
  KEXPECT_EQ(destroyed, 2);  // the cached entry waits for its routing layer
  KEXPECT_EQ(atomic_read(&ops->entries), entries + 1);

  // Unlinked while a packet still holds it: dead, destroyed only once the
  // last reference is gone. Its referenced no-hash child follows it.
  dst_hold(cached);
  dst_entry* child = dst_alloc(ops, nullptr, 2, 0, DST_NOHASH);
  KASSERT(child != nullptr);
  cached->child = child;
  __dst_free(cached);
  KEXPECT_EQ(cached->obsolete, DST_OBSOLETE_DEAD);
  dst_gc_run_now();
  KEXPECT_EQ(destroyed, 2);
  dst_release(cached);
  dst_gc_run_now();
  KEXPECT_EQ(destroyed, 3);
  KEXPECT_EQ(child->obsolete, DST_OBSOLETE_DEAD);  // freed in turn, still held
  KEXPECT_EQ(atomic_read(&child->__refcnt), 1);
  dst_release(child);
  dst_gc_run_now();
  KEXPECT_EQ(destroyed, 4);
  KEXPECT_EQ(dst_gc_delay(), 0u);
  KEXPECT_EQ(atomic_read(&ops->entries), entries);
}

KTEST(net_dst, collector_backs_off_while_nothing_is_freed) {
  ktest::net_up();
  dst_ops* ops = test_ops();
  dst_entry* held = dst_alloc(ops, nullptr, 1, 0, 0);
  KASSERT(held != nullptr);
  __dst_free(held);
  KEXPECT_EQ(dst_gc_delay(), 100u);
  const u32 delays[] = {600, 1600, 3100, 5100, 7600};
  for (u32 want : delays) {
    dst_gc_run_now();
    KEXPECT_EQ(dst_gc_delay(), want);
  }
  for (int i = 0; i < 60; ++i) dst_gc_run_now();
  KEXPECT_EQ(dst_gc_delay(), DST_GC_MAX);
  dst_release(held);
  dst_gc_run_now();
  KEXPECT_EQ(dst_gc_delay(), 0u);
}

KTEST(net_dst, dead_entries_discard_on_down_and_move_to_lo_on_unregister) {
  net_device* nic = ktest::add_test_nic(41);
  KASSERT(nic != nullptr);
  rtnl_lock();
  KEXPECT_EQ(dev_open(nic), 0);
  rtnl_unlock();
  dst_ops* ops = test_ops();
  dst_entry* dst = dst_alloc(ops, nic, 1, 0, 0);
  KASSERT(dst != nullptr);
  dst->input = marker_input;
  dst->output = marker_input;
  __dst_free(dst);  // device up: it keeps its handlers
  KEXPECT(dst->input == marker_input);
  ifdowns = 0;
  rtnl_lock();
  dev_close(nic);
  rtnl_unlock();
  KEXPECT_EQ(ifdowns, 1);
  KEXPECT(dst->input == dst_discard);
  KEXPECT(dst->output == dst_discard);
  KEXPECT(dst->dev == nic);
  // Unregistration does not wait for the entry: it moves to lo.
  ktest::remove_test_nic(nic);
  KEXPECT(dst->dev == init_net.loopback_dev);
  KEXPECT_EQ(ifdowns, 2);
  dst_release(dst);
  dst_gc_run_now();
}

KTEST(net_dst, metrics_copy_on_write_installs_one_array) {
  ktest::net_up();
  dst_ops* ops = test_ops();
  dst_entry* dst = dst_alloc(ops, nullptr, 1, 0, DST_NOCACHE);
  KASSERT(dst != nullptr);
  unsigned long shared = dst->_metrics;
  u32* first = dst_metrics_write_ptr(dst);
  KASSERT(first != nullptr);
  first[3] = 1400;
  KEXPECT(!dst_metrics_read_only(dst));
  KEXPECT_EQ(dst_metrics_ptr(dst)[3], 1400u);
  KEXPECT_EQ(dst_default_metrics[3], 0u);
  // A writer that read the shared word before the first one won gets the
  // winner's array.
  KEXPECT(dst_cow_metrics_generic(dst, shared) == first);
  KEXPECT(dst_metrics_write_ptr(dst) == first);
  __dst_destroy_metrics_generic(dst, reinterpret_cast<unsigned long>(first));
  KEXPECT(dst_metrics_read_only(dst));
  dst_release(dst);
  rcu_barrier();
}

bool route_valid;
dst_entry* check_route(dst_entry* dst, u32) { return route_valid ? dst : nullptr; }

KTEST(net_dst, sock_route_check_hands_out_a_reference_or_drops_a_stale_route) {
  ktest::net_up();
  static dst_ops ops = {.family = 98, .gc_thresh = ~0u, .check = check_route, .destroy = count_destroy};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("ktest_dst_check", sizeof(dst_entry), 0, 0, nullptr);
  KASSERT(ops.kmem_cachep != nullptr);
  static sock sk;
  spin_lock_init(&sk.sk_dst_lock);
  destroyed = 0;
  // The sock's cache holds the only reference of an uncached route.
  dst_entry* dst = dst_alloc(&ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_NOCACHE);
  KASSERT(dst != nullptr);
  sk_dst_set(&sk, dst);
  // Still valid: the caller gets its own reference, the sock keeps its.
  route_valid = true;
  KEXPECT(sk_dst_check(&sk, 0) == dst);
  KEXPECT_EQ(atomic_read(&dst->__refcnt), 2);
  KEXPECT(sk.sk_dst_cache == dst);
  dst_release(dst);
  // Rejected: the sock forgets it and both references go.
  route_valid = false;
  KEXPECT(sk_dst_check(&sk, 0) == nullptr);
  KEXPECT(sk.sk_dst_cache == nullptr);
  rcu_barrier();
  KEXPECT_EQ(destroyed, 1);
  KEXPECT(sk_dst_check(&sk, 0) == nullptr);
}

}  // namespace
}  // namespace zelvo
