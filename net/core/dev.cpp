// Network devices: allocation, lookup by name and index, registration and
// unregistration with the device notifier chain (vetoes roll back), and the
// wait for the last references of an unregistered device.
#include <zelvo/net_util.h>
#include <zelvo/racy.h>
#include <zelvo/kernel.h>
#include <zelvo/bitmap.h>
#include <zelvo/dcache.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/rculist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "dev_internal.h"

namespace zelvo {

// The name's string hash spread by a multiplication whose top bits pick
// the bucket, so that names differing only in their last digit ("eth0",
// "eth1") still land apart.
u32 name_hash(const char* name) {
  const u32 h = full_name_hash(name, static_cast<u32>(strnlen(name, IFNAMSIZ)));
  return (h * 0x9E370001u) >> (32 - NETDEV_HASHBITS);
}

rwlock dev_base_lock;
u32 netdev_wait_allrefs_warning_ticks = 10000;

namespace {

raw_notifier_head netdev_chain;
list_head net_todo_list = {&net_todo_list, &net_todo_list};

net* or_init(net* n) { return n ? n : &init_net; }

// The device-list sequence number skips 0, so that a link dump that sampled
// it (0 meaning no sample) always sees a change.
void bump_dev_base_seq(net* n) {
  if (++n->dev_base_seq == 0) n->dev_base_seq = 1;
}

void list_netdevice(net_device* dev) {
  net* n = dev_net(dev);
  write_lock_bh(&dev_base_lock);
  // Published for readers under RCU alone.
  list_add_tail_rcu(&dev->dev_list, &n->dev_base_head);
  hlist_add_head_rcu(&dev->name_hlist, &n->dev_name_head[name_hash(dev->name)]);
  hlist_add_head_rcu(&dev->index_hlist, &n->dev_index_head[static_cast<u32>(dev->ifindex) & (NETDEV_HASHENTRIES - 1)]);
  write_unlock_bh(&dev_base_lock);
  bump_dev_base_seq(n);
}

void unlist_netdevice(net_device* dev) {
  write_lock_bh(&dev_base_lock);
  // Readers under RCU may still stand on the device; the unregistration
  // waits a grace period before it is freed.
  list_del_rcu(&dev->dev_list);
  hlist_del_rcu(&dev->name_hlist);
  hlist_del_rcu(&dev->index_hlist);
  write_unlock_bh(&dev_base_lock);
  bump_dev_base_seq(dev_net(dev));
}

int dev_new_index(net* n) {
  for (;;) {
    if (++n->ifindex <= 0) n->ifindex = 1;
    if (!__dev_get_by_index(n, n->ifindex)) return n->ifindex;
  }
}

// A veto is a result whose low 15 bits exceed 1: the error it carries.
int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

void rollback_registered_many(list_head* head) {
  BUG_ON(dev_boot_phase);
  net_device* dev;
  net_device* tmp;
  list_for_each_entry_safe(dev, tmp, head, unreg_list) {
    // A device that never finished registering has nothing to undo.
    if (dev->reg_state == NETREG_UNINITIALIZED) {
      printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n", dev->name,
             static_cast<void*>(dev));
      list_del(&dev->unreg_list);
      continue;
    }
    dev->dismantle = true;
    BUG_ON(dev->reg_state != NETREG_REGISTERED);
  }
  dev_close_many(head);
  list_for_each_entry(dev, head, unreg_list) {
    unlist_netdevice(dev);
    dev->reg_state = NETREG_UNREGISTERING;
  }
  // Readers that found them under RCU are done before they are shut down.
  synchronize_net();
  list_for_each_entry(dev, head, unreg_list) {
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0) rtmsg_ifinfo(RTM_DELLINK, dev, ~0u);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
    netdev_unregister_kobject(dev);
  }
}

void rollback_registered(net_device* dev) {
  list_head single = {&single, &single};
  list_add(&dev->unreg_list, &single);
  rollback_registered_many(&single);
  list_del(&single);
}

// Waits until only the unregistering code holds the device, repeating
// the unregister event, and complains while references remain.
void netdev_wait_allrefs(net_device* dev) {
  u32 rebroadcast_time = jiffies;
  u32 warning_time = jiffies;
  while (netdev_refcnt_read(dev) != 0) {
    if (time_after(jiffies, rebroadcast_time + 1000)) {
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      __rtnl_unlock();
      // References dropped by RCU callbacks (routes freed after a grace
      // period) go before the next look.
      rcu_barrier();
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
      linkwatch_forget_dev(dev);
      __rtnl_unlock();
      rebroadcast_time = jiffies;
    }
    msleep(250);
    if (time_after(jiffies, warning_time + netdev_wait_allrefs_warning_ticks)) {
      printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
             netdev_refcnt_read(dev));
      warning_time = jiffies;
    }
  }
}

}  // namespace

// ---- Lookup ----------------------------------------------------------------------

net_device* dev_get_by_name_rcu(net* n, const char* name) {
  n = or_init(n);
  if (!n->dev_name_head) return nullptr;  // the device layer has not started
  net_device* dev;
  hlist_for_each_entry_rcu(dev, &n->dev_name_head[name_hash(name)], name_hlist) {
    if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
  }
  return nullptr;
}

net_device* dev_get_by_index_rcu(net* n, int ifindex) {
  n = or_init(n);
  if (!n->dev_index_head) return nullptr;
  net_device* dev;
  hlist_for_each_entry_rcu(dev, &n->dev_index_head[static_cast<u32>(ifindex) & (NETDEV_HASHENTRIES - 1)],
                           index_hlist) {
    if (dev->ifindex == ifindex) return dev;
  }
  return nullptr;
}

// Under the routing lock nothing changes the hashes: the RCU walk serves.
net_device* __dev_get_by_name(net* n, const char* name) { return dev_get_by_name_rcu(n, name); }
net_device* __dev_get_by_index(net* n, int ifindex) { return dev_get_by_index_rcu(n, ifindex); }

net_device* dev_get_by_name(net* n, const char* name) {
  rcu_read_lock();
  net_device* dev = dev_get_by_name_rcu(n, name);
  if (dev) dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

net_device* dev_get_by_index(net* n, int ifindex) {
  rcu_read_lock();
  net_device* dev = dev_get_by_index_rcu(n, ifindex);
  if (dev) dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

net_device* dev_getbyhwaddr_rcu(net* n, u16 type, const u8* ha) {
  n = or_init(n);
  if (!n->dev_base_head.next) return nullptr;
  net_device* dev;
  list_for_each_entry_rcu(dev, &n->dev_base_head, dev_list) {
    if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
  }
  return nullptr;
}

net_device* __dev_getfirstbyhwtype(net* n, u16 type) {
  ASSERT_RTNL();
  n = or_init(n);
  if (!n->dev_base_head.next) return nullptr;
  net_device* dev;
  for_each_netdev(n, dev) {
    if (dev->type == type) return dev;
  }
  return nullptr;
}

net_device* dev_getfirstbyhwtype(net* n, u16 type) {
  n = or_init(n);
  if (!n->dev_base_head.next) return nullptr;
  rcu_read_lock();
  net_device* found = nullptr;
  net_device* dev;
  list_for_each_entry_rcu(dev, &n->dev_base_head, dev_list) {
    if (dev->type == type) {
      dev_hold(dev);
      found = dev;
      break;
    }
  }
  rcu_read_unlock();
  return found;
}

net_device* dev_get_by_flags_rcu(net* n, u16 if_flags, u16 mask) {
  n = or_init(n);
  if (!n->dev_base_head.next) return nullptr;
  net_device* dev;
  list_for_each_entry_rcu(dev, &n->dev_base_head, dev_list) {
    if (((dev->flags ^ if_flags) & mask) == 0) return dev;
  }
  return nullptr;
}

void dev_put(net_device* dev) {
  if (!dev) return;
  u32 flags = arch_local_irq_save();
  --*this_cpu_ptr(dev->pcpu_refcnt);
  arch_local_irq_restore(flags);
}

int netdev_get_name(net* n, char* name, int ifindex) {
  for (;;) {
    u32 seq = read_seqcount_begin(&devnet_rename_seq);
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    if (!dev) {
      rcu_read_unlock();
      return -ENODEV;
    }
    strcpy(name, dev->name);
    rcu_read_unlock();
    // A rename under way or done meanwhile may have torn the copy.
    if (!read_seqcount_retry(&devnet_rename_seq, seq)) return 0;
  }
}

bool dev_valid_name(const char* name) {
  if (*name == '\0') return false;
  if (strnlen(name, IFNAMSIZ) == IFNAMSIZ) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (; *name; ++name) {
    auto c = static_cast<u8>(*name);
    if (c == '/' || c == ' ' || (c >= 9 && c <= 13) || c == 160) return false;
  }
  return true;
}

namespace {

constexpr int NAME_UNITS = 32768;

// The unit a device name has under the template ("eth%d" and "eth7" give
// 7), or -1 when the name is not of the template's form; a name that
// does not print back the same ("eth07") is not.
int name_unit_of(const char* tmpl, const char* name) {
  const char* pct = strchr(tmpl, '%');
  size_t pre = static_cast<size_t>(pct - tmpl);
  if (strncmp(name, tmpl, pre)) return -1;
  const char* p = name + pre;
  if (*p < '0' || *p > '9') return -1;
  int unit = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unit = unit * 10 + (*p - '0');
    if (unit >= NAME_UNITS) return -1;
  }
  if (strcmp(p, pct + 2)) return -1;
  char back[IFNAMSIZ];
  snprintf(back, sizeof back, tmpl, unit);
  return strncmp(back, name, IFNAMSIZ) ? -1 : unit;
}

}  // namespace

int __dev_alloc_name(net* n, const char* name, char* buf) {
  n = or_init(n);
  const char* p = strnchr(name, IFNAMSIZ - 1, '%');
  if (p) {
    // Exactly one conversion, and it is %d.
    if (p[1] != 'd' || strchr(p + 2, '%')) return -EINVAL;
    auto* inuse = static_cast<u32*>(kzalloc(NAME_UNITS / 8, GFP_ATOMIC));
    if (!inuse) return -ENOMEM;
    net_device* d;
    for_each_netdev(n, d) {
      int unit = name_unit_of(name, d->name);
      if (unit >= 0) __set_bit(static_cast<u32>(unit), inuse);
    }
    int unit = static_cast<int>(find_next_zero_bit(inuse, NAME_UNITS, 0));
    kfree(inuse);
    if (unit >= NAME_UNITS) return -ENFILE;
    snprintf(buf, IFNAMSIZ, name, unit);
    // Every unit taken, or the digits cut off so the name is one in use.
    if (__dev_get_by_name(n, buf)) return -ENFILE;
    return unit;
  }
  if (strchr(name, '%')) return -EINVAL;
  if (__dev_get_by_name(n, name)) return -ENFILE;
  if (buf != name) strlcpy(buf, name, IFNAMSIZ);
  return 0;
}

int dev_alloc_name(net_device* dev, const char* name) {
  char buf[IFNAMSIZ];
  int ret = __dev_alloc_name(dev_net(dev), name, buf);
  if (ret >= 0) strlcpy(dev->name, buf, IFNAMSIZ);
  return ret;
}

int dev_get_valid_name(net* n, net_device* dev, const char* name) {
  if (!dev_valid_name(name)) return -EINVAL;
  if (strchr(name, '%')) return dev_alloc_name(dev, name);
  if (__dev_get_by_name(or_init(n), name)) return -EEXIST;
  if (dev->name != name) strlcpy(dev->name, name, IFNAMSIZ);
  return 0;
}

// ---- Allocation ------------------------------------------------------------------

int init_dummy_netdev(net_device* dev) {
  memset(dev, 0, sizeof *dev);
  // A dummy is never registered: its state keeps registration paths off it.
  dev->reg_state = NETREG_DUMMY;
  INIT_LIST_HEAD(&dev->napi_list);
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  set_bit(__LINK_STATE_START, &dev->state);
  return 0;
}

// The other CPU may change its count meanwhile: the sum is a snapshot,
// which is all the waiters need (they look again).
int netdev_refcnt_read(const net_device* dev) {
  int refcnt = 0;
  int cpu;
  for_each_possible_cpu(cpu) refcnt += racy_read(*per_cpu_ptr(dev->pcpu_refcnt, cpu));
  return refcnt;
}

net_device* alloc_netdev_mqs(int sizeof_priv, const char* name, void (*setup)(net_device*), u32 txqs, u32 rxqs) {
  if (strlen(name) >= IFNAMSIZ) {
    printk(KERN_ERR "alloc_netdev: Unable to allocate device with name %s\n", name);
    return nullptr;
  }
  if (txqs < 1 || rxqs < 1) return nullptr;
  size_t alloc_size = (sizeof(net_device) + 31) & ~size_t{31};
  auto* p = static_cast<u8*>(kzalloc(alloc_size + static_cast<size_t>(sizeof_priv), GFP_KERNEL));
  if (!p) return nullptr;
  auto* dev = reinterpret_cast<net_device*>(p);
  dev->priv = sizeof_priv ? p + alloc_size : nullptr;
  dev->_tx = static_cast<netdev_queue*>(kcalloc(txqs, sizeof(netdev_queue), GFP_KERNEL));
  if (!dev->_tx) {
    kfree(p);
    return nullptr;
  }
  for (u32 i = 0; i < txqs; ++i) {
    dev->_tx[i].dev = dev;
    spin_lock_init(&dev->_tx[i]._xmit_lock);
    dev->_tx[i].xmit_lock_owner = -1;
    dev->_tx[i].qdisc = dev->_tx[i].qdisc_sleeping = &noop_qdisc;
    dql_init(&dev->_tx[i].dql, HZ);
  }
  dev->num_tx_queues = dev->real_num_tx_queues = txqs;
  dev->_rx = static_cast<netdev_rx_queue*>(kcalloc(rxqs, sizeof(netdev_rx_queue), GFP_KERNEL));
  if (!dev->_rx) {
    kfree(dev->_tx);
    kfree(p);
    return nullptr;
  }
  for (u32 i = 0; i < rxqs; ++i) dev->_rx[i].dev = dev;
  dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
  spin_lock_init(&dev->addr_list_lock);
  dev->pcpu_refcnt = static_cast<int*>(__alloc_percpu(sizeof(int), alignof(int)));
  if (!dev->pcpu_refcnt || dev_addr_init(dev)) {
    free_percpu(dev->pcpu_refcnt);
    kfree(dev->_rx);
    kfree(dev->_tx);
    kfree(p);
    return nullptr;
  }
  dev_mc_init(dev);
  dev_uc_init(dev);
  dev->nd_net = &init_net;
  dev->gso_max_size = 65536;
  dev->gso_max_segs = 65535;
  dev->qdisc = &noop_qdisc;
  INIT_LIST_HEAD(&dev->napi_list);
  INIT_LIST_HEAD(&dev->upper_dev_list);
  INIT_LIST_HEAD(&dev->unreg_list);
  INIT_LIST_HEAD(&dev->link_watch_list);
  INIT_LIST_HEAD(&dev->todo_list);
  INIT_LIST_HEAD(&dev->dev_list);
  spin_lock_init(&dev->tx_global_lock);
  init_timer(&dev->watchdog_timer);
  dev->priv_flags = IFF_XMIT_DST_RELEASE;
  setup(dev);
  strcpy(dev->name, name);
  dev->group = 0;
  if (!dev->ethtool_ops) dev->ethtool_ops = &default_ethtool_ops;
  return dev;
}

netdev_queue* dev_ingress_queue_create(net_device*) { return nullptr; }

void free_netdev(net_device* dev) {
  dev_addr_flush(dev);
  free_percpu(dev->pcpu_refcnt);
  dev->pcpu_refcnt = nullptr;
  if (dev->xps_maps) netif_reset_xps_queues_gt(dev, 0);
  kfree(dev->ifalias);
  dev->ifalias = nullptr;
  kfree(dev->_tx);
  dev->_tx = nullptr;
  kfree(dev->_rx);
  dev->_rx = nullptr;
  // A registered device is freed by the last reference of its sysfs node.
  if (dev->reg_state == NETREG_UNINITIALIZED) {
    kfree(dev);
    return;
  }
  BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
  dev->reg_state = NETREG_RELEASED;
  put_device(&dev->dev);
}

// ---- Notifiers ----------------------------------------------------------------------

int call_netdevice_notifiers(u32 val, net_device* dev) {
  ASSERT_RTNL();
  return raw_notifier_call_chain(&netdev_chain, val, dev);
}

int register_netdevice_notifier(notifier_block* nb) {
  rtnl_lock();
  int err = raw_notifier_chain_register(&netdev_chain, nb);
  if (err) {
    rtnl_unlock();
    return err;
  }
  // Before start-up ends no device can have registered: nothing to replay.
  if (dev_boot_phase) {
    rtnl_unlock();
    return 0;
  }
  net_device* dev;
  net_device* last = nullptr;
  for_each_netdev(&init_net, dev) {
    err = notifier_to_errno(nb->notifier_call(nb, NETDEV_REGISTER, dev));
    if (err) {
      last = dev;
      goto rollback;
    }
    if (!(dev->flags & IFF_UP)) continue;
    nb->notifier_call(nb, NETDEV_UP, dev);
  }
  rtnl_unlock();
  return 0;

rollback:
  for_each_netdev(&init_net, dev) {
    if (dev == last) break;
    if (dev->flags & IFF_UP) {
      nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
      nb->notifier_call(nb, NETDEV_DOWN, dev);
    }
    nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
  }
  raw_notifier_chain_unregister(&netdev_chain, nb);
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier(notifier_block* nb) {
  rtnl_lock();
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  if (!err) {
    net_device* dev;
    for_each_netdev(&init_net, dev) {
      if (dev->flags & IFF_UP) {
        nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
        nb->notifier_call(nb, NETDEV_DOWN, dev);
      }
      nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
    }
  }
  rtnl_unlock();
  return err;
}

// ---- Registration -------------------------------------------------------------------

namespace {

// A device that filters VLANs in hardware must be able to add and remove
// filter entries, or VLANs on top of it would never receive.
bool vlan_filter_ops_complete(const net_device* dev) {
  if (!((dev->features | dev->hw_features) & NETIF_F_HW_VLAN_FILTER)) return true;
  const net_device_ops* ops = dev->netdev_ops;
  if (ops->ndo_vlan_id_add && ops->ndo_vlan_id_kill) return true;
  printk(KERN_WARNING "netdevice: %s\nBuggy VLAN acceleration in driver!\n", dev->name);
  return false;
}

// The features every registered device starts with: software segmentation
// and receive merging always; copies that bypass the cache for devices that
// leave the loopback path (on by default when the device checksums, as the
// copy then computes no checksum); and high memory for VLANs above it.
void settle_registered_features(net_device* dev) {
  constexpr u64 csum = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
  dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO;
  dev->features |= NETIF_F_GSO | NETIF_F_GRO;
  dev->wanted_features = dev->features & dev->hw_features;
  if (!(dev->flags & IFF_LOOPBACK)) {
    dev->hw_features |= NETIF_F_NOCACHE_COPY;
    if (dev->features & csum) {
      dev->features |= NETIF_F_NOCACHE_COPY;
      dev->wanted_features |= NETIF_F_NOCACHE_COPY;
    }
  }
  dev->vlan_features |= NETIF_F_HIGHDMA;
}

}  // namespace

int register_netdevice(net_device* dev) {
  ASSERT_RTNL();
  net* n = dev_net(dev);
  BUG_ON(dev_boot_phase);
  BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
  int ret = dev_get_valid_name(n, dev, dev->name);
  if (ret < 0) return ret;
  if (dev->netdev_ops->ndo_init) {
    ret = dev->netdev_ops->ndo_init(dev);
    if (ret) return ret > 0 ? -EIO : ret;
  }
  if (!vlan_filter_ops_complete(dev)) {
    ret = -EINVAL;
    goto err_uninit;
  }
  ret = -EBUSY;
  if (!dev->ifindex) dev->ifindex = dev_new_index(n);
  else if (__dev_get_by_index(n, dev->ifindex)) goto err_uninit;
  if (dev->iflink == -1 || dev->iflink == 0) dev->iflink = dev->ifindex;
  settle_registered_features(dev);
  ret = call_netdevice_notifiers(NETDEV_POST_INIT, dev);
  ret = notifier_to_errno(ret);
  if (ret) goto err_uninit;
  ret = netdev_register_kobject(dev);
  if (ret) goto err_uninit;
  dev->reg_state = NETREG_REGISTERED;
  __netdev_update_features(dev);
  dev->state |= 1u << __LINK_STATE_PRESENT;
  linkwatch_init_dev(dev);
  dev_init_scheduler(dev);
  dev_hold(dev);
  list_netdevice(dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  if (dev->addr_assign_type == NET_ADDR_PERM) memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (ret) {
    rollback_registered(dev);
    dev->reg_state = NETREG_UNREGISTERED;
    return ret;
  }
  if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0) rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u);
  return 0;

err_uninit:
  if (dev->netdev_ops->ndo_uninit) dev->netdev_ops->ndo_uninit(dev);
  return ret;
}

int register_netdev(net_device* dev) {
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  return err;
}

void unregister_netdevice_queue(net_device* dev, list_head* head) {
  ASSERT_RTNL();
  if (head) {
    list_move_tail(&dev->unreg_list, head);
    return;
  }
  rollback_registered(dev);
  net_set_todo(dev);
}

void unregister_netdevice_many(list_head* head) {
  if (list_empty(head)) return;
  rollback_registered_many(head);
  net_device* dev;
  list_for_each_entry(dev, head, unreg_list) net_set_todo(dev);
}

void unregister_netdev(net_device* dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

void net_set_todo(net_device* dev) { list_add_tail(&dev->todo_list, &net_todo_list); }

void netdev_run_todo() {
  list_head list = {&list, &list};
  list_splice_init(&net_todo_list, &list);
  __rtnl_unlock();
  // What the unregistration queued for after a grace period (routes and
  // their device references among it) runs first.
  if (!list_empty(&list)) rcu_barrier();
  while (!list_empty(&list)) {
    net_device* dev = list_first_entry(&list, net_device, todo_list);
    list_del(&dev->todo_list);
    rtnl_lock();
    call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
    __rtnl_unlock();
    if (dev->reg_state != NETREG_UNREGISTERING) {
      printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
      continue;
    }
    dev->reg_state = NETREG_UNREGISTERED;
    flush_backlog(dev);
    // A pending link-watch event holds a reference; it is done now.
    linkwatch_forget_dev(dev);
    // The reference taken at registration.
    dev_put(dev);
    netdev_wait_allrefs(dev);
    if (dev->destructor) dev->destructor(dev);
  }
}

}  // namespace zelvo
