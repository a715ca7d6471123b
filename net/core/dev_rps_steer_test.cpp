// Receive steering across CPUs, the network side: packets are processed on
// the CPU the map picks by flow hash, the other CPU woken for its backlog,
// and here again once steering is off. The test that brings up CPU 1 for it
// sits in its own file (its headers and the network's do not mix).
#include <zelvo/ktest.h>

#include "ktest_rps.h"

namespace zelvo::ktest {

namespace {
rps_fixture* fixture;
}  // namespace

void rps_steer_setup() { fixture = new (kmalloc(sizeof(rps_fixture), GFP_KERNEL)) rps_fixture; }

void rps_steer_on_cpu1() {
  KASSERT(fixture->dev != nullptr);
  u32 before = softnet_data_of(1)->received_rps;
  // One CPU in the map: every packet goes there, whatever its hash.
  fixture->set_map(2);
  reset();
  KEXPECT_EQ(netif_rx_ni(frame(fixture->dev, 0x10000000)), NET_RX_SUCCESS);
  KEXPECT_EQ(netif_rx_ni(frame(fixture->dev, 0x90000000)), NET_RX_SUCCESS);
  wait_received(2);
  KEXPECT_EQ(received, 2);
  KEXPECT_EQ(ran_on[0], 1);
  KEXPECT_EQ(ran_on[1], 1);
  KEXPECT(softnet_data_of(1)->received_rps > before);
  // Two CPUs: the upper half of the hash range goes to the second.
  fixture->set_map(3);
  reset();
  KEXPECT_EQ(netif_rx_ni(frame(fixture->dev, 0x10000000)), NET_RX_SUCCESS);
  wait_received(1);
  KEXPECT_EQ(netif_rx_ni(frame(fixture->dev, 0x90000000)), NET_RX_SUCCESS);
  wait_received(2);
  KEXPECT_EQ(ran_on[0], 0);
  KEXPECT_EQ(ran_on[1], 1);
  // A driver's netif_receive_skb is steered the same way.
  reset();
  local_bh_disable();
  netif_receive_skb(frame(fixture->dev, 0x90000000));
  local_bh_enable();
  wait_received(1);
  KEXPECT_EQ(ran_on[0], 1);
  fixture->set_map(0);
}

void rps_steer_teardown() {
  // Steering off: processed here.
  reset();
  KEXPECT_EQ(netif_rx_ni(frame(fixture->dev, 0x90000000)), NET_RX_SUCCESS);
  wait_received(1);
  KEXPECT_EQ(ran_on[0], 0);
  fixture->~rps_fixture();
  kfree(fixture);
  fixture = nullptr;
}

}  // namespace zelvo::ktest
