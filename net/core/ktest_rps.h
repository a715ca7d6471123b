// Test support of receive steering: a test device, a protocol handler
// that records the CPU each packet was processed on, and frames with a
// chosen receive hash.
#pragma once

#include <zelvo/interrupt.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo::ktest {

constexpr u16 PROTO = 0x88b5;
inline int ran_on[8];
inline int received;

inline int record_cpu(sk_buff* skb, net_device*, packet_type*, net_device*) {
  int n = __atomic_load_n(&received, __ATOMIC_ACQUIRE);
  if (n < 8) ran_on[n] = smp_processor_id();
  __atomic_store_n(&received, n + 1, __ATOMIC_RELEASE);
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

inline packet_type recorder = {.type = cpu_to_be16(PROTO), .func = record_cpu};

// A frame of the test protocol with a given layer-4 receive hash.
inline sk_buff* frame(net_device* dev, u32 hash) {
  sk_buff* skb = alloc_skb(64, GFP_ATOMIC);
  u8* p = skb_put(skb, 60);
  memset(p, 0, 60);
  p[12] = PROTO >> 8;
  p[13] = PROTO & 0xff;
  skb->protocol = eth_type_trans(skb, dev);
  skb->rxhash = hash;
  skb->l4_rxhash = 1;
  return skb;
}

inline void reset() {
  received = 0;
  for (int& c : ran_on) c = -1;
}

inline void wait_received(int n) {
  for (int i = 0; i < 1000000 && __atomic_load_n(&received, __ATOMIC_ACQUIRE) < n; ++i) {
    do_softirq();
    checkpoint();
  }
}

struct rps_fixture {
  net_device* dev = add_test_nic(7);
  char path[64];
  rps_fixture() {
    snprintf(path, sizeof path, "/class/net/%s/queues/rx-0/rps_cpus", dev ? dev->name : "none");
    dev_add_pack(&recorder);
  }
  // Installs a map of the CPUs of mask on receive queue 0, as rps_cpus
  // does (an empty mask removes it).
  void set_map(u32 mask) {
    rps_map* map = nullptr;
    if (mask) {
      map = static_cast<rps_map*>(kzalloc(RPS_MAP_SIZE(NR_CPUS), GFP_KERNEL));
      for (int cpu = 0; cpu < NR_CPUS; ++cpu)
        if (mask & (1u << cpu)) map->cpus[map->len++] = static_cast<u16>(cpu);
    }
    rps_map* old = dev->_rx[0].rps_map;
    __atomic_store_n(&dev->_rx[0].rps_map, map, __ATOMIC_RELEASE);
    if (map && !old) atomic_inc(&rps_needed);
    if (old && !map) atomic_dec_return(&rps_needed);
    synchronize_rcu();
    kfree(old);
  }
  ~rps_fixture() {
    dev_remove_pack(&recorder);
    if (dev) remove_test_nic(dev);
  }
};

}  // namespace zelvo::ktest
