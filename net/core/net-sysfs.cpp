// Network devices in sysfs: the class "net", one directory per device under
// /sys/class/net with its settings (some writable by the network
// administrator) and a "statistics" directory of its counters.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/cpumask.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/rcupdate.h>
#include <zelvo/vmalloc.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ethtool.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/net_mii.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

const char* const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

bool dev_isalive(const net_device* dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Formats one value of a live device under the device-list lock.
long netdev_show(device* d, char* buf, long (*format)(const net_device*, char*)) {
  net_device* dev = to_net_dev(d);
  long ret = -EINVAL;
  read_lock(&dev_base_lock);
  if (dev_isalive(dev)) ret = format(dev, buf);
  read_unlock(&dev_base_lock);
  return ret;
}

// Parses a number and applies it under the routing lock; a busy lock makes
// the call restart rather than wait.
long netdev_store(device* d, const char* buf, size_t len, int (*set)(net_device*, unsigned long)) {
  net_device* dev = to_net_dev(d);
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  unsigned long n;
  int err = _kstrtoul(buf, 0, &n);
  if (err < 0) return err;
  if (!rtnl_trylock()) return -ERESTARTNOINTR;
  long ret = -EINVAL;
  if (dev_isalive(dev)) {
    err = set(dev, n);
    ret = err ? err : static_cast<long>(len);
  }
  rtnl_unlock();
  return ret;
}

#define NETDEV_SHOW(field, fmt, expr)                                                              \
  long show_##field(device* d, device_attribute*, char* buf) {                                     \
    return netdev_show(d, buf, [](const net_device* dev, char* b) -> long {                        \
      return snprintf(b, 4096, fmt, expr);                                                         \
    });                                                                                            \
  }

NETDEV_SHOW(addr_assign_type, "%d\n", dev->addr_assign_type)
NETDEV_SHOW(addr_len, "%d\n", dev->addr_len)
NETDEV_SHOW(dev_id, "%#x\n", 0)
NETDEV_SHOW(ifindex, "%d\n", dev->ifindex)
NETDEV_SHOW(iflink, "%d\n", dev->iflink)
NETDEV_SHOW(type, "%d\n", dev->type)
NETDEV_SHOW(link_mode, "%d\n", dev->link_mode)
NETDEV_SHOW(mtu, "%u\n", dev->mtu)
NETDEV_SHOW(flags, "%#x\n", dev->flags)
NETDEV_SHOW(tx_queue_len, "%u\n", dev->tx_queue_len)
NETDEV_SHOW(netdev_group, "%u\n", dev->group)

long show_address(device* d, device_attribute*, char* buf) {
  return netdev_show(d, buf, [](const net_device* dev, char* b) -> long { return sysfs_format_mac(b, dev->dev_addr, dev->addr_len); });
}

long show_broadcast(device* d, device_attribute*, char* buf) {
  return netdev_show(d, buf, [](const net_device* dev, char* b) -> long { return sysfs_format_mac(b, dev->broadcast, dev->addr_len); });
}

long show_carrier(device* d, device_attribute*, char* buf) {
  net_device* dev = to_net_dev(d);
  if (!netif_running(dev)) return -EINVAL;
  return snprintf(buf, 4096, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

// Formats the driver's link settings of a running device; the routing lock
// guards the driver's call, and a busy lock makes the read restart.
long show_link_setting(device* d, char* buf, long (*format)(const ethtool_cmd&, char*)) {
  net_device* dev = to_net_dev(d);
  if (!rtnl_trylock()) return -ERESTARTNOINTR;
  long ret = -EINVAL;
  ethtool_cmd cmd;
  if (netif_running(dev) && !__ethtool_get_settings(dev, &cmd)) ret = format(cmd, buf);
  rtnl_unlock();
  return ret;
}

long show_speed(device* d, device_attribute*, char* buf) {
  return show_link_setting(d, buf, [](const ethtool_cmd& cmd, char* b) -> long {
    return snprintf(b, 4096, "%u\n", ethtool_cmd_speed(&cmd));
  });
}

long show_duplex(device* d, device_attribute*, char* buf) {
  return show_link_setting(d, buf, [](const ethtool_cmd& cmd, char* b) -> long {
    const char* duplex = cmd.duplex == 0 ? "half" : cmd.duplex == 1 ? "full" : "unknown";
    return snprintf(b, 4096, "%s\n", duplex);
  });
}

long show_dormant(device* d, device_attribute*, char* buf) {
  net_device* dev = to_net_dev(d);
  if (!netif_running(dev)) return -EINVAL;
  return snprintf(buf, 4096, "%d\n", netif_dormant(dev) ? 1 : 0);
}

long show_operstate(device* d, device_attribute*, char* buf) {
  net_device* dev = to_net_dev(d);
  read_lock(&dev_base_lock);
  u8 operstate = dev->operstate;
  if (!netif_running(dev)) operstate = IF_OPER_DOWN;
  read_unlock(&dev_base_lock);
  if (operstate >= sizeof(operstates) / sizeof(operstates[0])) return -EINVAL;
  return snprintf(buf, 4096, "%s\n", operstates[operstate]);
}

long show_ifalias(device* d, device_attribute*, char* buf) {
  net_device* dev = to_net_dev(d);
  if (!rtnl_trylock()) return -ERESTARTNOINTR;
  long ret = dev->ifalias ? snprintf(buf, 4096, "%s\n", dev->ifalias) : 0;
  rtnl_unlock();
  return ret;
}

long store_ifalias(device* d, device_attribute*, const char* buf, size_t len) {
  net_device* dev = to_net_dev(d);
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  size_t count = len;
  if (count && buf[count - 1] == '\n') --count;
  if (!rtnl_trylock()) return -ERESTARTNOINTR;
  int ret = dev_set_alias(dev, buf, count);
  rtnl_unlock();
  return ret < 0 ? ret : static_cast<long>(len);
}

int change_mtu(net_device* dev, unsigned long n) { return dev_set_mtu(dev, static_cast<int>(n)); }
int change_flags(net_device* dev, unsigned long n) { return dev_change_flags(dev, static_cast<u32>(n)); }
int change_tx_queue_len(net_device* dev, unsigned long n) {
  dev->tx_queue_len = static_cast<u32>(n);
  return 0;
}
int change_group(net_device* dev, unsigned long n) {
  dev_set_group(dev, static_cast<int>(n));
  return 0;
}
int change_carrier(net_device* dev, unsigned long n) {
  if (!netif_running(dev)) return -EINVAL;
  return dev_change_carrier(dev, n != 0);
}

long store_mtu(device* d, device_attribute*, const char* buf, size_t len) { return netdev_store(d, buf, len, change_mtu); }
long store_flags(device* d, device_attribute*, const char* buf, size_t len) { return netdev_store(d, buf, len, change_flags); }
long store_tx_queue_len(device* d, device_attribute*, const char* buf, size_t len) {
  return netdev_store(d, buf, len, change_tx_queue_len);
}
long store_netdev_group(device* d, device_attribute*, const char* buf, size_t len) {
  return netdev_store(d, buf, len, change_group);
}
long store_carrier(device* d, device_attribute*, const char* buf, size_t len) {
  return netdev_store(d, buf, len, change_carrier);
}

device_attribute net_class_attributes[] = {
    {{"addr_assign_type", 0444}, show_addr_assign_type, nullptr},
    {{"addr_len", 0444}, show_addr_len, nullptr},
    {{"dev_id", 0444}, show_dev_id, nullptr},
    {{"ifalias", 0644}, show_ifalias, store_ifalias},
    {{"iflink", 0444}, show_iflink, nullptr},
    {{"ifindex", 0444}, show_ifindex, nullptr},
    {{"type", 0444}, show_type, nullptr},
    {{"link_mode", 0444}, show_link_mode, nullptr},
    {{"address", 0444}, show_address, nullptr},
    {{"broadcast", 0444}, show_broadcast, nullptr},
    {{"carrier", 0644}, show_carrier, store_carrier},
    {{"speed", 0444}, show_speed, nullptr},
    {{"duplex", 0444}, show_duplex, nullptr},
    {{"dormant", 0444}, show_dormant, nullptr},
    {{"operstate", 0444}, show_operstate, nullptr},
    {{"mtu", 0644}, show_mtu, store_mtu},
    {{"flags", 0644}, show_flags, store_flags},
    {{"tx_queue_len", 0644}, show_tx_queue_len, store_tx_queue_len},
    {{"netdev_group", 0644}, show_netdev_group, store_netdev_group},
    {{nullptr, 0}, nullptr, nullptr},
};

// The statistics directory: one file per counter, read from dev_get_stats.
template <size_t Index> long show_stat(device* d, device_attribute*, char* buf) {
  net_device* dev = to_net_dev(d);
  long ret = -EINVAL;
  read_lock(&dev_base_lock);
  if (dev_isalive(dev)) {
    rtnl_link_stats64 temp;
    const u64* stats = reinterpret_cast<const u64*>(dev_get_stats(dev, &temp));
    ret = snprintf(buf, 4096, "%llu\n", static_cast<unsigned long long>(stats[Index]));
  }
  read_unlock(&dev_base_lock);
  return ret;
}

#define STAT_ATTR(name, i) device_attribute dev_attr_##name = {{#name, 0444}, show_stat<i>, nullptr};
STAT_ATTR(rx_packets, 0)
STAT_ATTR(tx_packets, 1)
STAT_ATTR(rx_bytes, 2)
STAT_ATTR(tx_bytes, 3)
STAT_ATTR(rx_errors, 4)
STAT_ATTR(tx_errors, 5)
STAT_ATTR(rx_dropped, 6)
STAT_ATTR(tx_dropped, 7)
STAT_ATTR(multicast, 8)
STAT_ATTR(collisions, 9)
STAT_ATTR(rx_length_errors, 10)
STAT_ATTR(rx_over_errors, 11)
STAT_ATTR(rx_crc_errors, 12)
STAT_ATTR(rx_frame_errors, 13)
STAT_ATTR(rx_fifo_errors, 14)
STAT_ATTR(rx_missed_errors, 15)
STAT_ATTR(tx_aborted_errors, 16)
STAT_ATTR(tx_carrier_errors, 17)
STAT_ATTR(tx_fifo_errors, 18)
STAT_ATTR(tx_heartbeat_errors, 19)
STAT_ATTR(tx_window_errors, 20)
STAT_ATTR(rx_compressed, 21)
STAT_ATTR(tx_compressed, 22)

attribute* netstat_attrs[] = {
    &dev_attr_rx_packets.attr, &dev_attr_tx_packets.attr, &dev_attr_rx_bytes.attr, &dev_attr_tx_bytes.attr,
    &dev_attr_rx_errors.attr, &dev_attr_tx_errors.attr, &dev_attr_rx_dropped.attr, &dev_attr_tx_dropped.attr,
    &dev_attr_multicast.attr, &dev_attr_collisions.attr, &dev_attr_rx_length_errors.attr,
    &dev_attr_rx_over_errors.attr, &dev_attr_rx_crc_errors.attr, &dev_attr_rx_frame_errors.attr,
    &dev_attr_rx_fifo_errors.attr, &dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr,
    &dev_attr_tx_carrier_errors.attr, &dev_attr_tx_fifo_errors.attr, &dev_attr_tx_heartbeat_errors.attr,
    &dev_attr_tx_window_errors.attr, &dev_attr_rx_compressed.attr, &dev_attr_tx_compressed.attr, nullptr,
};

const attribute_group netstat_group = {.name = "statistics", .is_visible = nullptr, .attrs = netstat_attrs};

// Wi-Fi devices get an empty "wireless" directory.
attribute* wireless_attrs[] = {nullptr};
const attribute_group wireless_group = {.name = "wireless", .is_visible = nullptr, .attrs = wireless_attrs};

int netdev_uevent(device* d, uevent_env* env) {
  net_device* dev = to_net_dev(d);
  int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
  if (retval) return retval;
  return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(device* d) {
  net_device* dev = to_net_dev(d);
  BUG_ON(dev->reg_state != NETREG_RELEASED);
  kfree(dev);
}

device_class net_class = {
    .name = "net",
    .dev_attrs = net_class_attributes,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
};

bool class_ready;

// ---- queues/rx-<n>: the receive steering map of each receive queue --------

struct rx_queue_attribute {
  attribute attr;
  ssize_t (*show)(netdev_rx_queue* queue, char* buf);
  ssize_t (*store)(netdev_rx_queue* queue, const char* buf, size_t len);
};

ssize_t rx_queue_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* a = container_of(attr, rx_queue_attribute, attr);
  return a->show ? a->show(container_of(kobj, netdev_rx_queue, kobj), buf) : -EIO;
}

ssize_t rx_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len) {
  auto* a = container_of(attr, rx_queue_attribute, attr);
  return a->store ? a->store(container_of(kobj, netdev_rx_queue, kobj), buf, len) : -EIO;
}

const sysfs_ops rx_queue_sysfs_ops = {.show = rx_queue_attr_show, .store = rx_queue_attr_store, .namespace_tag = nullptr};

ssize_t show_rps_map(netdev_rx_queue* queue, char* buf) {
  cpumask mask = {};
  rcu_read_lock();
  if (rps_map* map = rcu_dereference(queue->rps_map))
    for (u32 i = 0; i < map->len; ++i) cpumask_set_cpu(map->cpus[i], &mask);
  rcu_read_unlock();
  return netdev_show_cpus(buf, &mask);
}

// Installs the map of the online CPUs of the written mask (none: steering
// off for the queue); the old map is freed after a grace period.
ssize_t store_rps_map(netdev_rx_queue* queue, const char* buf, size_t len) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  cpumask mask = {};
  int err = __bitmap_parse(buf, static_cast<u32>(len), mask.bits, NR_CPUS);
  if (err) return err;
  auto* map = static_cast<rps_map*>(kzalloc(RPS_MAP_SIZE(NR_CPUS), GFP_KERNEL));
  if (!map) return -ENOMEM;
  int cpu;
  for_each_cpu(cpu, &mask) {
    if (cpu_online(cpu)) map->cpus[map->len++] = static_cast<u16>(cpu);
  }
  if (!map->len) {
    kfree(map);
    map = nullptr;
  }
  static spinlock rps_map_lock;
  spin_lock(&rps_map_lock);
  rps_map* old = queue->rps_map;
  __atomic_store_n(&queue->rps_map, map, __ATOMIC_RELEASE);
  spin_unlock(&rps_map_lock);
  if (map && !old) atomic_inc(&rps_needed);
  if (old && !map) atomic_dec_return(&rps_needed);
  if (old) {
    synchronize_rcu();
    kfree(old);
  }
  return static_cast<ssize_t>(len);
}

ssize_t show_rps_dev_flow_table_cnt(netdev_rx_queue* queue, char* buf) {
  unsigned long val = 0;
  rcu_read_lock();
  if (rps_dev_flow_table* table = rcu_dereference(queue->rps_flow_table)) val = table->mask + 1ul;
  rcu_read_unlock();
  return sprintf(buf, "%lu\n", val);
}

// Installs a flow table of at least the written number of entries (a
// power of two); 0 removes it. The old table is freed after a grace period.
ssize_t store_rps_dev_flow_table_cnt(netdev_rx_queue* queue, const char* buf, size_t len) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  unsigned long count;
  int err = _kstrtoul(buf, 0, &count);
  if (err < 0) return err;
  rps_dev_flow_table* table = nullptr;
  if (count) {
    unsigned long mask = count - 1;
    for (unsigned shift = 1; shift < 8 * sizeof(mask); shift <<= 1) mask |= mask >> shift;
    // Larger tables would overflow the size computation.
    if (mask > 0x1FFFFFFBul) return -EINVAL;
    table = static_cast<rps_dev_flow_table*>(vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1)));
    if (!table) return -ENOMEM;
    table->mask = static_cast<u32>(mask);
    for (unsigned long i = 0; i <= mask; ++i) {
      table->flows[i].cpu = RPS_NO_CPU;
      table->flows[i].filter = RPS_NO_FILTER;
      table->flows[i].last_qtail = 0;
    }
  }
  static spinlock rps_dev_flow_lock;
  spin_lock(&rps_dev_flow_lock);
  rps_dev_flow_table* old = queue->rps_flow_table;
  __atomic_store_n(&queue->rps_flow_table, table, __ATOMIC_RELEASE);
  spin_unlock(&rps_dev_flow_lock);
  if (old) {
    synchronize_rcu();
    vfree(old);
  }
  return static_cast<ssize_t>(len);
}

rx_queue_attribute rps_cpus_attribute = {{"rps_cpus", 0644}, show_rps_map, store_rps_map};
rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
    {"rps_flow_cnt", 0644}, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt};
attribute* rx_queue_default_attrs[] = {&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr, nullptr};

void rx_queue_release(kobject* kobj) {
  auto* queue = container_of(kobj, netdev_rx_queue, kobj);
  if (rps_map* map = queue->rps_map) {
    queue->rps_map = nullptr;
    atomic_dec_return(&rps_needed);
    synchronize_rcu();
    kfree(map);
  }
  if (rps_dev_flow_table* table = queue->rps_flow_table) {
    queue->rps_flow_table = nullptr;
    synchronize_rcu();
    vfree(table);
  }
  dev_put(queue->dev);
}

ktype rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_attrs = rx_queue_default_attrs,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
};

int register_queue_kobjects(net_device* dev) {
  dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
  if (!dev->queues_kset) return -ENOMEM;
  int err = net_rx_queue_update_kobjects(dev, 0, dev->real_num_rx_queues);
  if (!err) {
    err = netdev_queue_update_kobjects(dev, 0, dev->real_num_tx_queues);
    if (err) net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, 0);
  }
  if (err) {
    kset_unregister(dev->queues_kset);
    dev->queues_kset = nullptr;
  }
  return err;
}

void remove_queue_kobjects(net_device* dev) {
  if (!dev->queues_kset) return;
  net_rx_queue_update_kobjects(dev, dev->real_num_rx_queues, 0);
  netdev_queue_update_kobjects(dev, dev->real_num_tx_queues, 0);
  kset_unregister(dev->queues_kset);
  dev->queues_kset = nullptr;
}

}  // namespace

long netdev_show_cpus(char* buf, const cpumask* mask) {
  int len = bitmap_scnprintf(buf, PAGE_SIZE, mask->bits, NR_CPUS);
  if (PAGE_SIZE - len < 3) return -EINVAL;
  return len + sprintf(buf + len, "\n");
}

int net_rx_queue_update_kobjects(net_device* dev, u32 old_num, u32 new_num) {
  for (u32 i = old_num; i < new_num; ++i) {
    netdev_rx_queue* queue = &dev->_rx[i];
    memset(&queue->kobj, 0, sizeof queue->kobj);
    queue->kobj.kset = dev->queues_kset;
    dev_hold(dev);
    int err = kobject_init_and_add(&queue->kobj, &rx_queue_ktype, nullptr, "rx-%u", i);
    if (err) {
      kobject_put(&queue->kobj);
      net_rx_queue_update_kobjects(dev, i, old_num);
      return err;
    }
    kobject_uevent(&queue->kobj, KOBJ_ADD);
  }
  while (new_num < old_num) kobject_put(&dev->_rx[--old_num].kobj);
  return 0;
}

int netdev_register_kobject(net_device* dev) {
  device* d = &dev->dev;
  device_initialize(d);
  d->class_ = &net_class;
  d->platform_data = dev;
  const attribute_group** groups = dev->sysfs_groups;
  if (*groups) ++groups;  // the driver's own group stays first
  *groups++ = &netstat_group;
  if (dev->wireless_handlers || dev->ieee80211_ptr) *groups++ = &wireless_group;
  *groups = nullptr;
  d->groups = dev->sysfs_groups;
  dev_set_name(d, "%s", dev->name);
  int err = device_add(d);
  if (err) return err;
  err = register_queue_kobjects(dev);
  if (err) device_del(d);
  return err;
}

void netdev_unregister_kobject(net_device* dev) {
  remove_queue_kobjects(dev);
  device_del(&dev->dev);
}

int netdev_kobject_init() {
  if (class_ready) return 0;
  int err = class_register(&net_class);
  if (!err) class_ready = true;
  return err;
}

}  // namespace zelvo
