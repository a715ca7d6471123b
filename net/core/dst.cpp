// Destination cache entries: allocation, references and release, the
// collector of dead entries still referenced, the reaction to devices going
// down, metrics copy-on-write, the routes cached on socks and carried by
// packets, and the netevent chain.
#include <zelvo/net/dst.h>
#include <zelvo/interrupt.h>
#include <zelvo/mutex.h>
#include <zelvo/net_namespace.h>
#include <zelvo/notifier.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>
#include "dst_internal.h"
#include <zelvo/netdevice.h>
#include <zelvo/net_util.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

alignas(8) const u32 dst_default_metrics[RTAX_MAX] = {};

namespace {

// Entries freed while still referenced wait here for the collector, which
// backs off while nothing it examines can be destroyed.
struct {
  spinlock lock;
  dst_entry* list;
  u32 timer_inc;
  u32 timer_expires;
} dst_garbage = {{}, nullptr, DST_GC_MAX, 0};

dst_entry* dst_busy_list;  // examined and still referenced; under dst_gc_mutex
mutex dst_gc_mutex;
delayed_work dst_gc_work;
atomic_notifier_head netevent_notif_chain;

void dst_gc_task(work_struct* work);

// A dead entry no longer reaches a device that is gone or down.
void dst_mark_dead(dst_entry* dst) {
  if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
    dst->input = dst_discard;
    dst->output = dst_discard;
  }
  dst->obsolete = DST_OBSOLETE_DEAD;
}

// Walks a chain of entries: the unreferenced ones are destroyed, the others
// are pushed on *busy. Returns how many were destroyed; *delayed counts the
// ones kept.
u32 dst_gc_walk(dst_entry* dst, dst_entry** busy, u32* delayed) {
  u32 done = 0;
  while (dst) {
    dst_entry* next = dst->next;
    cond_resched();
    if (atomic_read(&dst->__refcnt)) {
      dst->next = *busy;
      *busy = dst;
      ++*delayed;
      dst = next;
      continue;
    }
    ++done;
    dst_entry* child = dst_destroy(dst);
    if (child && child->obsolete <= 0) {
      // A referenced no-hash child is freed like its parent.
      dst_mark_dead(child);
      child->next = next;
      next = child;
    }
    dst = next;
  }
  return done;
}

void dst_gc_task(work_struct*) {
  mutex_guard g(&dst_gc_mutex);
  dst_entry* busy = nullptr;
  u32 delayed = 0;
  u32 work_performed = dst_gc_walk(dst_busy_list, &busy, &delayed);
  spin_lock_bh(&dst_garbage.lock);
  while (dst_garbage.list) {
    dst_entry* taken = dst_garbage.list;
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage.lock);
    work_performed += dst_gc_walk(taken, &busy, &delayed);
    spin_lock_bh(&dst_garbage.lock);
  }
  dst_busy_list = busy;
  if (!busy) {
    dst_garbage.timer_inc = DST_GC_MAX;
  } else {
    if (work_performed > delayed / 10) {
      dst_garbage.timer_inc = DST_GC_INC;
      dst_garbage.timer_expires = DST_GC_MIN;
    } else {
      dst_garbage.timer_expires += dst_garbage.timer_inc;
      if (dst_garbage.timer_expires > DST_GC_MAX) dst_garbage.timer_expires = DST_GC_MAX;
      dst_garbage.timer_inc += DST_GC_INC;
    }
    u32 delay = dst_garbage.timer_expires;
    if (delay > 4 * HZ) delay = round_jiffies_relative(delay);
    schedule_delayed_work(&dst_gc_work, delay);
  }
  spin_unlock_bh(&dst_garbage.lock);
}

void dst_destroy_rcu(rcu_head* head) {
  dst_entry* child = dst_destroy(container_of(head, dst_entry, rcu));
  if (child) __dst_free(child);
}

void dst_ifdown(dst_entry* dst, net_device* dev, bool unregister) {
  if (dst->ops->ifdown) dst->ops->ifdown(dst, dev, unregister);
  if (dev != dst->dev) return;
  if (!unregister) {
    dst->input = dst_discard;
    dst->output = dst_discard;
  } else {
    // Whoever still holds the entry keeps a valid device: loopback.
    dst->dev = dev_net(dev)->loopback_dev;
    dev_hold(dst->dev);
    dev_put(dev);
  }
}

int dst_dev_event(notifier_block*, u32 event, void* ptr) {
  if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL) return NOTIFY_DONE;
  auto* dev = static_cast<net_device*>(ptr);
  bool unregister = event != NETDEV_DOWN;
  mutex_guard g(&dst_gc_mutex);
  dst_entry* last = nullptr;
  for (dst_entry* dst = dst_busy_list; dst; dst = dst->next) {
    last = dst;
    dst_ifdown(dst, dev, unregister);
  }
  dst_entry* taken;
  {
    spin_guard_bh lg(&dst_garbage.lock);
    taken = dst_garbage.list;
    dst_garbage.list = nullptr;
  }
  if (last) last->next = taken;
  else dst_busy_list = taken;
  for (dst_entry* dst = taken; dst; dst = dst->next) dst_ifdown(dst, dev, unregister);
  return NOTIFY_DONE;
}

notifier_block dst_dev_notifier = {dst_dev_event, nullptr, -10};

}  // namespace

int dst_discard(sk_buff* skb) {
  kfree_skb(skb);
  return 0;
}

dst_entry* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, s16 initial_obsolete, u16 flags) {
  if (ops->gc) {
    int entries = atomic_read(&ops->entries);
    if (entries > 0 && static_cast<u32>(entries) > ops->gc_thresh && ops->gc(ops)) return nullptr;
  }
  auto* dst = static_cast<dst_entry*>(kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC));
  if (!dst) return nullptr;
  memset(dst, 0, sizeof(*dst));
  dst->dev = dev;
  if (dev) dev_hold(dev);
  dst->ops = ops;
  dst->_metrics = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
  dst->path = dst;
  dst->input = dst_discard;
  dst->output = dst_discard;
  dst->obsolete = initial_obsolete;
  dst->flags = flags;
  dst->lastuse = jiffies;
  atomic_set(&dst->__refcnt, initial_ref);
  if (!(flags & DST_NOCOUNT)) {
    local_bh_disable();
    atomic_inc(&ops->entries);
    local_bh_enable();
  }
  return dst;
}

dst_entry* dst_destroy(dst_entry* dst) {
  while (dst) {
    smp_mb();
    dst_entry* child = dst->child;
    if (!(dst->flags & DST_NOCOUNT)) atomic_dec_return(&dst->ops->entries);
    if (dst->ops->destroy) dst->ops->destroy(dst);
    if (dst->dev) dev_put(dst->dev);
    kmem_cache_free(dst->ops->kmem_cachep, dst);
    if (!child) return nullptr;
    bool nohash = child->flags & DST_NOHASH;
    if (atomic_dec_return(&child->__refcnt) == 0) {
      if (!nohash) return nullptr;  // still in its own table
      dst = child;
    } else {
      return nohash ? child : nullptr;
    }
  }
  return nullptr;
}

void __dst_free(dst_entry* dst) {
  spin_guard_bh g(&dst_garbage.lock);
  dst_mark_dead(dst);
  dst->next = dst_garbage.list;
  dst_garbage.list = dst;
  if (dst_garbage.timer_inc > DST_GC_INC) {
    dst_garbage.timer_inc = DST_GC_INC;
    dst_garbage.timer_expires = DST_GC_MIN;
    mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
  }
}

void dst_release(dst_entry* dst) {
  if (!dst) return;
  int left = atomic_dec_return(&dst->__refcnt);
  WARN_ON(left < 0);
  // Lock-free readers may still see the entry: destroy after a grace period.
  if (left == 0 && (dst->flags & DST_NOCACHE)) call_rcu(&dst->rcu, dst_destroy_rcu);
}

u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old) {
  auto* p = static_cast<u32*>(kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
  if (!p) return nullptr;
  memcpy(p, reinterpret_cast<const u32*>(old & ~DST_METRICS_READ_ONLY), sizeof(u32) * RTAX_MAX);
  unsigned long expected = old;
  if (__atomic_compare_exchange_n(&dst->_metrics, &expected, reinterpret_cast<unsigned long>(p), false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return p;
  // Another writer won: use its array unless it is read-only again.
  kfree(p);
  if (expected & DST_METRICS_READ_ONLY) return nullptr;
  return reinterpret_cast<u32*>(expected);
}

void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old) {
  unsigned long expected = old;
  unsigned long shared = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
  if (__atomic_compare_exchange_n(&dst->_metrics, &expected, shared, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    kfree(reinterpret_cast<void*>(old));
}

u32* dst_metrics_write_ptr(dst_entry* dst) {
  unsigned long word = __atomic_load_n(&dst->_metrics, __ATOMIC_ACQUIRE);
  if (!(word & DST_METRICS_READ_ONLY)) return reinterpret_cast<u32*>(word);
  if (dst->ops->cow_metrics) return dst->ops->cow_metrics(dst, word);
  return dst_cow_metrics_generic(dst, word);
}

void skb_dst_set_noref(sk_buff* skb, dst_entry* dst) {
  if (dst->flags & DST_NOCACHE) {
    dst_hold(dst);
    skb_dst_set(skb, dst);
  } else {
    skb->_skb_refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  }
}

void skb_dst_force(sk_buff* skb) {
  if (!(skb->_skb_refdst & SKB_DST_NOREF)) return;
  dst_entry* dst = skb_dst(skb);
  dst_hold(dst);
  skb_dst_set(skb, dst);
}

int register_netevent_notifier(notifier_block* nb) {
  return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_block* nb) {
  return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(u32 event, void* data) {
  return atomic_notifier_call_chain(&netevent_notif_chain, event, data);
}

void dst_init() {
  INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
  register_netdevice_notifier(&dst_dev_notifier);
}

void dst_gc_run_now() {
  cancel_delayed_work_sync(&dst_gc_work);
  dst_gc_task(&dst_gc_work.work);
}

u32 dst_gc_delay() {
  spin_guard_bh g(&dst_garbage.lock);
  return dst_garbage.timer_inc == DST_GC_MAX ? 0 : dst_garbage.timer_expires;
}

void skb_dst_drop(sk_buff* skb) {
  if (!(skb->_skb_refdst & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->_skb_refdst = 0;
}

void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb) {
  nskb->_skb_refdst = oskb->_skb_refdst;
  if (nskb->_skb_refdst && !(nskb->_skb_refdst & SKB_DST_NOREF)) dst_hold(skb_dst(nskb));
}

dst_entry* sk_dst_get(sock* sk) {
  spin_guard g(&sk->sk_dst_lock);
  return dst_clone(sk->sk_dst_cache);
}

void sk_dst_set(sock* sk, dst_entry* dst) {
  dst_entry* old;
  {
    spin_guard g(&sk->sk_dst_lock);
    old = sk->sk_dst_cache;
    sk->sk_dst_cache = dst;
  }
  dst_release(old);
}

void sk_dst_reset(sock* sk) { sk_dst_set(sk, nullptr); }

void dst_negative_advice(sock* sk) {
  spin_guard g(&sk->sk_dst_lock);
  dst_entry* dst = sk->sk_dst_cache;
  if (!dst || !dst->ops->negative_advice) return;
  // The operation takes over the sock's reference when it lets the route go.
  dst_entry* kept = dst->ops->negative_advice(dst);
  if (kept == dst) return;
  sk->sk_dst_cache = kept;
  sk->sk_tx_queue_mapping = -1;
}

dst_entry* sk_dst_check(sock* sk, u32 cookie) {
  dst_entry* dst = sk_dst_get(sk);
  if (dst && dst->obsolete && (!dst->ops->check || dst->ops->check(dst, cookie) == nullptr)) {
    // Drop the stale route from the sock unless another was set meanwhile.
    dst_entry* stale = nullptr;
    {
      spin_guard g(&sk->sk_dst_lock);
      if (sk->sk_dst_cache == dst) {
        stale = dst;
        sk->sk_dst_cache = nullptr;
      }
    }
    dst_release(stale);
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

dst_entry* __sk_dst_check(sock* sk, u32 cookie) {
  dst_entry* dst = sk->sk_dst_cache;
  if (dst && dst->obsolete && (!dst->ops->check || dst->ops->check(dst, cookie) == nullptr)) {
    sk->sk_tx_queue_mapping = -1;
    sk_dst_reset(sk);
    return nullptr;
  }
  return dst;
}

}  // namespace zelvo
