// Accelerated flow steering: when a flow moves to its reader's CPU, a
// device with n-tuple filters and a CPU map of its receive queues is asked
// to deliver the flow to the queue nearest that CPU, and the entry of that
// queue then stands for the flow.
#include <zelvo/cpu_rmap.h>
#include <zelvo/ktest.h>

#include "../../drivers/base/ktest_sysfs_view.h"
#include "../../kernel/ktest_sysctl.h"
#include "ktest_rps.h"

namespace zelvo {
namespace {

struct steer_call {
  int calls;
  u16 rxq;
  u32 flow_id;
  int result;
} steer;

int flow_steer(net_device*, const sk_buff*, u16 rxq_index, u32 flow_id) {
  steer.calls++;
  steer.rxq = rxq_index;
  steer.flow_id = flow_id;
  return steer.result;
}

ssize_t write_setting(const char* path, const char* value) {
  char buf[16];
  strlcpy(buf, value, sizeof buf);
  return ktest::file_io(path, buf, strlen(buf), 1);
}

// A device with two receive queues, each with a 16-entry flow table;
// CPU 0 is nearest queue 1's interrupt.
struct accel_fixture {
  net_device_ops ops = ktest::test_nic_ops;
  net_device* dev = nullptr;
  cpu_rmap* rmap = alloc_cpu_rmap(2, GFP_KERNEL);
  int objects[2];
  accel_fixture() {
    ktest::net_up();
    ops.ndo_rx_flow_steer = flow_steer;
    dev = alloc_etherdev_mqs(sizeof(ktest::test_nic), 1, 2);
    if (!dev || !rmap) return;
    dev->netdev_ops = &ops;
    skb_queue_head_init(&ktest::nic_of(dev)->sent);
    if (register_netdev(dev)) {
      free_netdev(dev);
      dev = nullptr;
      return;
    }
    ktest::sysfs_view sys;
    char path[80];
    for (int q = 0; q < 2; ++q) {
      snprintf(path, sizeof path, "/class/net/%s/queues/rx-%d/rps_flow_cnt", dev->name, q);
      sys.store(path, "16");
      cpu_rmap_add(rmap, &objects[q]);
    }
    cpumask near = {};
    cpumask_set_cpu(0, &near);
    cpu_rmap_update(rmap, 1, &near);
    write_setting("net/core/rps_sock_flow_entries", "16");
    dev->rx_cpu_rmap = rmap;
    dev->features |= NETIF_F_NTUPLE;
  }
  ~accel_fixture() {
    write_setting("net/core/rps_sock_flow_entries", "0");
    if (dev) {
      dev->rx_cpu_rmap = nullptr;
      ktest::remove_test_nic(dev);
    }
    if (rmap) cpu_rmap_put(rmap);
  }
  rps_dev_flow* entry(int queue, u32 hash) {
    rps_dev_flow_table* table = dev->_rx[queue].rps_flow_table;
    return &table->flows[hash & table->mask];
  }
};

KTEST(rps_accel, a_moving_flow_is_steered_to_the_queue_nearest_its_reader) {
  accel_fixture f;
  KASSERT(f.dev != nullptr && rps_sock_flow_table != nullptr);
  KASSERT(f.dev->_rx[0].rps_flow_table && f.dev->_rx[1].rps_flow_table);
  const u32 hash = 0x12345675;
  rps_sock_flow_table->ents[hash & rps_sock_flow_table->mask] = 0;  // the reader is on CPU 0
  const struct {
    const char* name;
    bool ntuple;
    u16 arrived_on;  // receive queue the packet came in on
    int result;      // the driver's answer
    bool steered;    // queue 1's entry stands for the flow
  } rows[] = {
      {"filter set up", true, 0, 9, true},
      {"driver refuses", true, 0, -EBUSY, false},
      {"no n-tuple filters", false, 0, 9, false},
      {"already on the nearest queue", true, 1, 9, false},
  };
  for (const auto& r : rows) {
    rps_dev_flow* arrival = f.entry(r.arrived_on, hash);
    rps_dev_flow* nearest = f.entry(1, hash);
    arrival->cpu = RPS_NO_CPU;
    arrival->filter = 9;
    if (r.arrived_on != 1) nearest->filter = RPS_NO_FILTER;
    if (r.ntuple) f.dev->features |= NETIF_F_NTUPLE;
    else f.dev->features &= ~NETIF_F_NTUPLE;
    steer = {};
    steer.result = r.result;
    sk_buff* skb = ktest::frame(f.dev, hash);
    skb->queue_mapping = static_cast<u16>(r.arrived_on + 1);  // the receive queue it came in on
    rps_dev_flow* got = nullptr;
    rcu_read_lock();
    int cpu = get_rps_cpu(f.dev, skb, &got);
    rcu_read_unlock();
    kfree_skb(skb);
    bool asked = r.ntuple && r.arrived_on != 1;
    bool ok = cpu == 0 && steer.calls == (asked ? 1 : 0) && got == (r.steered ? nearest : arrival);
    if (asked) ok = ok && steer.rxq == 1 && steer.flow_id == (hash & 15);
    // The filter now serving the flow is no longer the old entry's.
    if (r.steered) ok = ok && nearest->filter == 9 && arrival->filter == RPS_NO_FILTER && nearest->cpu == 0;
    else ok = ok && arrival->filter == 9 && arrival->cpu == 0;
    if (!ok) ktest::fail(__FILE__, __LINE__, r.name);
  }
}

}  // namespace
}  // namespace zelvo
