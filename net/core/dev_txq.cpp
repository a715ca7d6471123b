// Transmit queue selection and the queue counts in use: a packet keeps
// its socket's queue while it must stay in order, else takes one of the
// sending CPU's queues (XPS) or one chosen by its flow hash.
#include <zelvo/errno.h>
#include <zelvo/jhash.h>
#include <zelvo/mutex.h>
#include <zelvo/net_sched.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

#include "dev_internal.h"

namespace zelvo {

extern u32 hashrnd;

namespace {

mutex xps_map_mutex;

// Scales a 32-bit hash into [0, n).
u16 scale_hash(u32 hash, u32 n) { return static_cast<u16>((static_cast<u64>(hash) * n) >> 32); }

u32 sock_hash_or(const sk_buff* skb, u32 fallback) {
  return skb->sk && skb->sk->skc_hash ? skb->sk->skc_hash : fallback;
}

// The sending CPU's XPS choice, or -1.
int get_xps_queue(net_device* dev, const sk_buff* skb) {
  rcu_read_lock();
  int index = -1;
  xps_dev_maps* maps = rcu_dereference(dev->xps_maps);
  xps_map* map = maps ? rcu_dereference(maps->cpu_map[raw_smp_processor_id()]) : nullptr;
  if (map && map->len == 1) {
    index = map->queues[0];
  } else if (map && map->len) {
    u32 input = sock_hash_or(skb, static_cast<u32>(skb->protocol) ^ skb->rxhash);
    index = map->queues[scale_hash(jhash_1word(input, hashrnd), map->len)];
  }
  rcu_read_unlock();
  return index >= 0 && static_cast<u32>(index) < dev->real_num_tx_queues ? index : -1;
}

bool map_has(const xps_map* map, u16 index) {
  for (u32 i = 0; map && i < map->len; ++i)
    if (map->queues[i] == index) return true;
  return false;
}

xps_map* alloc_map(u32 alloc_len) {
  auto* map = static_cast<xps_map*>(kzalloc(sizeof(xps_map) + alloc_len * sizeof(u16), GFP_KERNEL));
  if (map) map->alloc_len = alloc_len;
  return map;
}

// The CPU's map with index added: the old one when it holds index already,
// else a copy (8 entries for a first map, twice the room when full).
xps_map* map_with(xps_map* old, u16 index) {
  if (map_has(old, index)) return old;
  u32 room = !old ? 8 : old->len < old->alloc_len ? old->alloc_len : 2 * old->alloc_len;
  xps_map* map = alloc_map(room);
  if (!map) return nullptr;
  if (old) {
    memcpy(map->queues, old->queues, old->len * sizeof(u16));
    map->len = old->len;
  }
  map->queues[map->len++] = index;
  return map;
}

// The CPU's map without the queues from first on; null when none is left.
// *failed reports a copy that could not be had.
xps_map* map_without(xps_map* old, u16 first, u16 last, bool* failed) {
  if (!old) return nullptr;
  u32 keep = 0;
  for (u32 i = 0; i < old->len; ++i) keep += old->queues[i] < first || old->queues[i] > last;
  if (keep == old->len) return old;
  if (!keep) return nullptr;
  xps_map* map = alloc_map(old->alloc_len);
  if (!map) {
    *failed = true;
    return nullptr;
  }
  for (u32 i = 0; i < old->len; ++i)
    if (old->queues[i] < first || old->queues[i] > last) map->queues[map->len++] = old->queues[i];
  return map;
}

bool maps_empty(const xps_dev_maps* maps) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (maps->cpu_map[cpu]) return false;
  return true;
}

// Frees the new maps not shared with the old ones.
void free_unshared(xps_dev_maps* fresh, const xps_dev_maps* old) {
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (!old || fresh->cpu_map[cpu] != old->cpu_map[cpu]) kfree(fresh->cpu_map[cpu]);
  kfree(fresh);
}

// Publishes fresh (null when no CPU keeps a map) and frees, after readers
// are done, what of the old maps it no longer uses.
void install_maps(net_device* dev, xps_dev_maps* fresh) {
  xps_dev_maps* old = dev->xps_maps;
  if (fresh && maps_empty(fresh)) {
    kfree(fresh);
    fresh = nullptr;
  }
  rcu_assign_pointer(dev->xps_maps, fresh);
  if (!old) return;
  synchronize_rcu();
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (!fresh || old->cpu_map[cpu] != fresh->cpu_map[cpu]) kfree(old->cpu_map[cpu]);
  kfree(old);
}

// Removes queues first..last from every CPU's map; false on -ENOMEM.
bool remove_xps_queues(net_device* dev, u16 first, u16 last) {
  xps_dev_maps* old = dev->xps_maps;
  if (!old) return true;
  auto* fresh = static_cast<xps_dev_maps*>(kzalloc(sizeof(xps_dev_maps), GFP_KERNEL));
  if (!fresh) return false;
  bool failed = false;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) fresh->cpu_map[cpu] = map_without(old->cpu_map[cpu], first, last, &failed);
  if (failed) {
    free_unshared(fresh, old);
    return false;
  }
  install_maps(dev, fresh);
  return true;
}

}  // namespace

u16 __skb_tx_hash(const net_device*, const sk_buff* skb, u32 count) {
  if (skb->queue_mapping) {
    u32 h = skb->queue_mapping - 1u;
    while (h >= count) h -= count;
    return static_cast<u16>(h);
  }
  return scale_hash(jhash_1word(sock_hash_or(skb, skb->protocol), hashrnd), count);
}

u16 __netdev_pick_tx(net_device* dev, sk_buff* skb) {
  sock* sk = skb->sk;
  int remembered = sk ? sk->sk_tx_queue_mapping : -1;
  if (remembered >= 0 && !skb->ooo_okay && static_cast<u32>(remembered) < dev->real_num_tx_queues)
    return static_cast<u16>(remembered);
  int index = get_xps_queue(dev, skb);
  if (index < 0) index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
  // The socket keeps the queue while its cached route is the packet's.
  if (sk && index != remembered && sk->sk_dst_cache && sk->sk_dst_cache == skb_dst(skb))
    sk->sk_tx_queue_mapping = index;
  return static_cast<u16>(index);
}

netdev_queue* netdev_pick_tx(net_device* dev, sk_buff* skb) {
  u16 index = 0;
  if (dev->real_num_tx_queues != 1) {
    index = dev->netdev_ops->ndo_select_queue ? dev->netdev_ops->ndo_select_queue(dev, skb)
                                              : __netdev_pick_tx(dev, skb);
    if (index >= dev->real_num_tx_queues) {
      if (printk_ratelimit())
        printk(KERN_WARNING "%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, index,
               dev->real_num_tx_queues);
      index = 0;
    }
  }
  skb->queue_mapping = index;
  return netdev_get_tx_queue(dev, index);
}

int netif_set_xps_queue(net_device* dev, const cpumask* mask, u16 index) {
  mutex_guard guard(&xps_map_mutex);
  xps_dev_maps* old = dev->xps_maps;
  auto* fresh = static_cast<xps_dev_maps*>(kzalloc(sizeof(xps_dev_maps), GFP_KERNEL));
  if (!fresh) return -ENOMEM;
  bool failed = false;
  for (int cpu = 0; cpu < NR_CPUS && !failed; ++cpu) {
    xps_map* was = old ? old->cpu_map[cpu] : nullptr;
    if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
      fresh->cpu_map[cpu] = map_with(was, index);
      failed = !fresh->cpu_map[cpu];
    } else {
      fresh->cpu_map[cpu] = map_without(was, index, index, &failed);
    }
  }
  if (failed) {
    free_unshared(fresh, old);
    return -ENOMEM;
  }
  install_maps(dev, fresh);
  return 0;
}

void netif_reset_xps_queues_gt(net_device* dev, u16 index) {
  mutex_guard guard(&xps_map_mutex);
  if (dev->num_tx_queues > index) remove_xps_queues(dev, index, static_cast<u16>(dev->num_tx_queues - 1));
}

int netif_set_real_num_tx_queues(net_device* dev, u32 txq) {
  if (txq < 1 || txq > dev->num_tx_queues) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
    ASSERT_RTNL();
    // Queues given up drop what their disciplines hold and their XPS entries.
    for (u32 i = txq; i < dev->real_num_tx_queues; ++i) {
      Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
      if (!q) continue;
      spin_guard_bh guard(&q->lock);
      qdisc_reset(q);
    }
    // Once unregistration removed the directories there are none to change.
    if (dev->queues_kset) {
      int err = netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, txq);
      if (err) return err;
    }
    if (txq < dev->real_num_tx_queues) netif_reset_xps_queues_gt(dev, static_cast<u16>(txq));
  }
  dev->real_num_tx_queues = txq;
  return 0;
}

int netif_set_real_num_rx_queues(net_device* dev, u32 rxq) {
  if (rxq < 1 || rxq > dev->num_rx_queues) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED) {
    ASSERT_RTNL();
    int err = net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, rxq);
    if (err) return err;
  }
  dev->real_num_rx_queues = rxq;
  return 0;
}

int netif_get_num_default_rss_queues() {
  int online = cpumask_weight(cpu_online_mask);
  return online < 8 ? online : 8;
}

}  // namespace zelvo
