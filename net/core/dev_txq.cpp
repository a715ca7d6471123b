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

// Takes index out of the CPU's map in place: the last entry moves into its
// slot. A map that would be left empty is unhooked instead and handed back
// in *gone, to be freed once readers are done. Whether the CPU still has a
// map.
bool remove_xps_queue(xps_dev_maps* maps, int cpu, u16 index, xps_map** gone) {
  xps_map* map = maps->cpu_map[cpu];
  if (!map) return false;
  for (u32 pos = map->len; pos-- > 0;) {
    if (map->queues[pos] != index) continue;
    if (map->len > 1) {
      map->queues[pos] = map->queues[map->len - 1];
      map->len--;
      break;
    }
    rcu_assign_pointer(maps->cpu_map[cpu], nullptr);
    *gone = map;
    return false;
  }
  return true;
}

// Frees, once readers are done, the maps that removals emptied, and the
// device's maps when no CPU keeps one.
void release_emptied(net_device* dev, xps_dev_maps* maps, xps_map* const* gone) {
  bool active = !maps_empty(maps);
  bool emptied = false;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) emptied = emptied || gone[cpu];
  if (active && !emptied) return;
  if (!active) rcu_assign_pointer(dev->xps_maps, nullptr);
  synchronize_rcu();
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) kfree(gone[cpu]);
  if (!active) kfree(maps);
}

}  // namespace

u16 __skb_tx_hash(const net_device* dev, const sk_buff* skb, u32 count) {
  if (skb->queue_mapping) {
    u32 h = skb->queue_mapping - 1u;
    while (h >= count) h -= count;
    return static_cast<u16>(h);
  }
  // With traffic classes the packet's priority confines it to its class's queues.
  u16 offset = 0;
  if (dev->num_tc) {
    const netdev_tc_txq& tc = dev->tc_to_txq[netdev_get_prio_tc_map(dev, skb->priority)];
    offset = tc.offset;
    count = tc.count;
  }
  return static_cast<u16>(offset + scale_hash(jhash_1word(sock_hash_or(skb, skb->protocol), hashrnd), count));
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
      fresh->cpu_map[cpu] = was;
    }
  }
  if (failed) {
    free_unshared(fresh, old);
    return -ENOMEM;
  }
  install_maps(dev, fresh);
  // The CPUs outside the mask lose the queue.
  xps_dev_maps* maps = dev->xps_maps;
  if (!maps) return 0;
  xps_map* gone[NR_CPUS] = {};
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (!cpumask_test_cpu(cpu, mask) || !cpu_online(cpu)) remove_xps_queue(maps, cpu, index, &gone[cpu]);
  release_emptied(dev, maps, gone);
  return 0;
}

void netif_reset_xps_queues_gt(net_device* dev, u16 index) {
  mutex_guard guard(&xps_map_mutex);
  xps_dev_maps* maps = dev->xps_maps;
  if (!maps) return;
  xps_map* gone[NR_CPUS] = {};
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    for (u32 i = index; i < dev->num_tx_queues; ++i)
      if (!remove_xps_queue(maps, cpu, static_cast<u16>(i), &gone[cpu])) break;
  }
  release_emptied(dev, maps, gone);
}

int netif_set_real_num_tx_queues(net_device* dev, u32 txq) {
  if (txq < 1 || txq > dev->num_tx_queues) return -EINVAL;
  if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
    ASSERT_RTNL();
    // The directories change first: when that fails, the queues and
    // what their disciplines hold are left as they were.
    // Once unregistration removed the directories there are none to change.
    if (dev->queues_kset) {
      int err = netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, txq);
      if (err) return err;
    }
    if (dev->num_tc) netif_setup_tc(dev, txq);
    // Queues given up drop what their disciplines hold and their XPS entries.
    if (txq < dev->real_num_tx_queues) {
      for (u32 i = txq; i < dev->real_num_tx_queues; ++i) {
        Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (!q) continue;
        spin_guard_bh guard(&q->lock);
        qdisc_reset(q);
      }
      netif_reset_xps_queues_gt(dev, static_cast<u16>(txq));
    }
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
