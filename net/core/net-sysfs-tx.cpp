// The transmit queues of a network device in sysfs: queues/tx-<n> with the
// queue's watchdog time-out count, the CPUs that send on it (XPS) and its
// byte queue limits.
#include <zelvo/capability.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

struct netdev_queue_attribute {
  attribute attr;
  ssize_t (*show)(netdev_queue* queue, char* buf);
  ssize_t (*store)(netdev_queue* queue, const char* buf, size_t len);
};

ssize_t netdev_queue_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* a = container_of(attr, netdev_queue_attribute, attr);
  return a->show ? a->show(container_of(kobj, netdev_queue, kobj), buf) : -EIO;
}

ssize_t netdev_queue_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len) {
  auto* a = container_of(attr, netdev_queue_attribute, attr);
  return a->store ? a->store(container_of(kobj, netdev_queue, kobj), buf, len) : -EIO;
}

const sysfs_ops netdev_queue_sysfs_ops = {
    .show = netdev_queue_attr_show, .store = netdev_queue_attr_store, .namespace_tag = nullptr};

// Read under the queue's transmit lock, so that a count the watchdog is
// raising is seen whole; no newline, as the file always had.
ssize_t show_trans_timeout(netdev_queue* queue, char* buf) {
  unsigned long count;
  {
    spin_irqsave_guard guard(&queue->_xmit_lock);
    count = queue->trans_timeout;
  }
  return sprintf(buf, "%lu", count);
}

u16 queue_index(const netdev_queue* queue) { return static_cast<u16>(queue - queue->dev->_tx); }

bool map_lists(const xps_map* map, u16 index) {
  for (u32 i = 0; map && i < map->len; ++i)
    if (map->queues[i] == index) return true;
  return false;
}

ssize_t show_xps_map(netdev_queue* queue, char* buf) {
  u16 index = queue_index(queue);
  cpumask mask = {};
  rcu_read_lock();
  if (xps_dev_maps* maps = rcu_dereference(queue->dev->xps_maps)) {
    int cpu;
    for_each_possible_cpu(cpu) {
      if (map_lists(rcu_dereference(maps->cpu_map[cpu]), index)) cpumask_set_cpu(cpu, &mask);
    }
  }
  rcu_read_unlock();
  return netdev_show_cpus(buf, &mask);
}

ssize_t store_xps_map(netdev_queue* queue, const char* buf, size_t len) {
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  cpumask mask = {};
  int err = __bitmap_parse(buf, static_cast<u32>(len), mask.bits, NR_CPUS);
  if (err) return err;
  err = netif_set_xps_queue(queue->dev, &mask, queue_index(queue));
  return err ? err : static_cast<ssize_t>(len);
}

netdev_queue_attribute queue_trans_timeout = {{"tx_timeout", 0444}, show_trans_timeout, nullptr};
netdev_queue_attribute xps_cpus_attribute = {{"xps_cpus", 0644}, show_xps_map, store_xps_map};
attribute* netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, &xps_cpus_attribute.attr, nullptr};

// ---- byte_queue_limits ---------------------------------------------------------

// A limit: "max" (with or without a newline) or a decimal count up to it.
ssize_t bql_set(u32* value, const char* buf, size_t len) {
  if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
    *value = DQL_MAX_LIMIT;
  } else {
    unsigned int n;
    int err = kstrtouint(buf, 10, &n);
    if (err < 0) return err;
    if (n > DQL_MAX_LIMIT) return -EINVAL;
    *value = n;
  }
  return static_cast<ssize_t>(len);
}

#define BQL_LIMIT_ATTR(file, field)                                                                \
  ssize_t bql_show_##file(netdev_queue* queue, char* buf) { return sprintf(buf, "%u\n", queue->dql.field); } \
  ssize_t bql_store_##file(netdev_queue* queue, const char* buf, size_t len) {                    \
    return bql_set(&queue->dql.field, buf, len);                                                   \
  }                                                                                                \
  netdev_queue_attribute bql_##file##_attribute = {{#file, 0644}, bql_show_##file, bql_store_##file};

BQL_LIMIT_ATTR(limit, limit)
BQL_LIMIT_ATTR(limit_max, max_limit)
BQL_LIMIT_ATTR(limit_min, min_limit)

ssize_t bql_show_hold_time(netdev_queue* queue, char* buf) {
  return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_store_hold_time(netdev_queue* queue, const char* buf, size_t len) {
  unsigned int msecs;
  int err = kstrtouint(buf, 10, &msecs);
  if (err < 0) return err;
  queue->dql.slack_hold_time = msecs_to_jiffies(msecs);
  return static_cast<ssize_t>(len);
}

ssize_t bql_show_inflight(netdev_queue* queue, char* buf) {
  return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

netdev_queue_attribute bql_hold_time_attribute = {{"hold_time", 0644}, bql_show_hold_time, bql_store_hold_time};
netdev_queue_attribute bql_inflight_attribute = {{"inflight", 0444}, bql_show_inflight, nullptr};

attribute* dql_attrs[] = {
    &bql_limit_attribute.attr,     &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,  nullptr,
};

const attribute_group dql_group = {.name = "byte_queue_limits", .is_visible = nullptr, .attrs = dql_attrs};

// The last reference of a queue directory gives back the device reference
// it took.
void netdev_queue_release(kobject* kobj) {
  auto* queue = container_of(kobj, netdev_queue, kobj);
  memset(kobj, 0, sizeof *kobj);
  dev_put(queue->dev);
}

ktype netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_attrs = netdev_queue_default_attrs,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
};

int netdev_queue_add_kobject(net_device* dev, u32 index) {
  netdev_queue* queue = &dev->_tx[index];
  memset(&queue->kobj, 0, sizeof queue->kobj);
  queue->kobj.kset = dev->queues_kset;
  dev_hold(dev);
  int err = kobject_init_and_add(&queue->kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
  if (!err) err = sysfs_create_group(&queue->kobj, &dql_group);
  if (err) {
    kobject_put(&queue->kobj);
    return err;
  }
  kobject_uevent(&queue->kobj, KOBJ_ADD);
  return 0;
}

}  // namespace

int netdev_queue_update_kobjects(net_device* dev, u32 old_num, u32 new_num) {
  int error = 0;
  u32 i = old_num;
  for (; i < new_num; ++i) {
    error = netdev_queue_add_kobject(dev, i);
    if (error) {
      new_num = old_num;
      break;
    }
  }
  // Removes the directories beyond new_num: those given up, or those this
  // call added before it failed.
  while (i > new_num) {
    --i;
    sysfs_remove_group(&dev->_tx[i].kobj, &dql_group);
    kobject_put(&dev->_tx[i].kobj);
  }
  return error;
}

}  // namespace zelvo
