// Receive merging in a NAPI context: segments of a flow merged into the
// held packet and passed up at the end of the poll, a flow the handler
// completes, the limit of eight held packets, devices without merging,
// and flushes of only old packets.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

// A toy protocol: byte 0 of the payload names the flow; byte 1 set asks
// for the flow's held packet to be completed, byte 2 set forbids holding.
constexpr u16 kType = 0xb588;  // 0x88b5 in network order

int completed;
u32 delivered_len[16];
int delivered;

sk_buff** toy_gro_receive(sk_buff** head, sk_buff* skb) {
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  const u8* d = skb->data + cb->data_offset;
  if (d[2]) cb->flush = 1;
  cb->data_offset += 3;
  for (sk_buff** pp = head; *pp; pp = &(*pp)->next) {
    sk_buff* p = *pp;
    if (!NAPI_GRO_CB(p)->same_flow || p->data[0] != d[0]) continue;
    if (d[1]) return pp;
    // Too big to merge: the packet is held on its own.
    skb_gro_receive(pp, skb);
    return nullptr;
  }
  return nullptr;
}

int toy_gro_complete(sk_buff*) {
  ++completed;
  return 0;
}

int toy_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) {
  if (delivered < 16) delivered_len[delivered++] = skb->len;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

struct toy_protocol {
  packet_offload offload = {};
  packet_type pt = {};
  toy_protocol() {
    offload.type = kType;
    offload.gro_receive = toy_gro_receive;
    offload.gro_complete = toy_gro_complete;
    pt.type = kType;
    pt.func = toy_rcv;
    dev_add_offload(&offload);
    dev_add_pack(&pt);
    completed = delivered = 0;
  }
  ~toy_protocol() {
    dev_remove_pack(&pt);
    dev_remove_offload(&offload);
  }
};

// A frame of the toy protocol as a driver writes it into a buffer.
void fill_frame(net_device* dev, sk_buff* skb, u8 flow, u32 payload) {
  u8* f = skb_put(skb, ETH_HLEN + 3 + payload);
  memset(f, 0, ETH_HLEN + 3 + payload);
  memcpy(f, dev->dev_addr, ETH_ALEN);
  f[6] = 0x02;
  f[12] = 0x88;
  f[13] = 0xb5;
  f[ETH_HLEN] = flow;
}

// A received frame of the toy protocol as a driver hands it over.
sk_buff* segment(net_device* dev, u8 flow, u32 payload, u8 complete = 0, u8 noflush = 0) {
  sk_buff* skb = alloc_skb(ETH_HLEN + 3 + 2048 + 16, GFP_KERNEL);
  skb_reserve(skb, 2);
  fill_frame(dev, skb, flow, payload);
  skb->data[ETH_HLEN + 1] = complete;
  skb->data[ETH_HLEN + 2] = noflush;
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

int poll_nothing(napi_struct*, int) { return 0; }

KTEST(net_gro, merge_complete_and_flush_at_poll_end) {
  net_device* dev = ktest::add_test_nic(71);
  KASSERT(dev != nullptr);
  toy_protocol toy;
  napi_struct napi = {};
  netif_napi_add(dev, &napi, poll_nothing, 64);
  local_bh_disable();
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 1, 100)), GRO_HELD);
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 1, 100)), GRO_MERGED_FREE);
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 1, 100)), GRO_MERGED_FREE);
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 2, 50)), GRO_HELD);
  KEXPECT_EQ(napi.gro_count, 2u);
  KEXPECT_EQ(delivered, 0);
  // Flow 2's handler completes its held packet: a single segment goes up
  // without the completion step; the new packet is held in its place.
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 2, 50, 1)), GRO_HELD);
  KEXPECT_EQ(delivered, 1);
  KEXPECT_EQ(completed, 0);
  // A packet the handler will not let wait goes up at once.
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 3, 10, 0, 1)), GRO_NORMAL);
  KEXPECT_EQ(delivered, 2);
  // The end of the poll passes the merged packet up, completed.
  napi_complete(&napi);
  local_bh_enable();
  KEXPECT_EQ(napi.gro_count, 0u);
  KEXPECT(napi.gro_list == nullptr);
  KEXPECT_EQ(completed, 1);
  KASSERT_EQ(delivered, 4);
  bool merged_seen = false;
  for (int i = 0; i < delivered; ++i) merged_seen |= delivered_len[i] == 3 + 300;
  KEXPECT(merged_seen);
  netif_napi_del(&napi);
  ktest::remove_test_nic(dev);
}

KTEST(net_gro, ninth_flow_and_devices_without_merging_go_up_at_once) {
  net_device* dev = ktest::add_test_nic(72);
  KASSERT(dev != nullptr);
  toy_protocol toy;
  napi_struct napi = {};
  netif_napi_add(dev, &napi, poll_nothing, 64);
  local_bh_disable();
  for (u8 flow = 1; flow <= 8; ++flow) KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, flow, 20)), GRO_HELD);
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 9, 20)), GRO_NORMAL);
  KEXPECT_EQ(delivered, 1);
  // Held in an earlier tick: an only-old flush passes them up, but not a
  // packet of the current tick.
  jiffies_64 = jiffies_64 + 1;
  napi_gro_flush(&napi, true);
  KEXPECT_EQ(delivered, 9);
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 1, 20)), GRO_HELD);
  napi_gro_flush(&napi, true);
  KEXPECT_EQ(napi.gro_count, 1u);
  // Without the merge feature, and for a segmentation packet, no holding.
  dev->features &= ~NETIF_F_GRO;
  KEXPECT_EQ(napi_gro_receive(&napi, segment(dev, 1, 20)), GRO_NORMAL);
  dev->features |= NETIF_F_GRO;
  sk_buff* gso = segment(dev, 1, 20);
  skb_shinfo(gso)->gso_size = 20;
  KEXPECT_EQ(napi_gro_receive(&napi, gso), GRO_NORMAL);
  KEXPECT_EQ(delivered, 11);
  // Deleting the context frees what it still holds.
  netif_napi_del(&napi);
  local_bh_enable();
  KEXPECT_EQ(delivered, 11);
  KEXPECT(napi.gro_list == nullptr);
  ktest::remove_test_nic(dev);
}

// A held packet of held_len bytes and a new one of new_len bytes of
// which the first 3 are its headers.
struct merge_case {
  u32 held_len, new_len;
  int result;
  u32 merged_len;
};

KTEST(net_gro, merge_keeps_the_64k_limit_and_a_private_area) {
  const merge_case cases[] = {
      {100, 53, 0, 150},
      {65000, 538, 0, 65535},    // exactly 65535: accepted
      {65000, 539, -E2BIG, 65000},  // 65536: refused, both unchanged
      {65535, 4, -E2BIG, 65535},
      {200, 3, 0, 200},          // nothing but headers
  };
  for (const merge_case& c : cases) {
    sk_buff* p = alloc_skb(c.held_len, GFP_KERNEL);
    sk_buff* skb = alloc_skb(c.new_len, GFP_KERNEL);
    KASSERT(p && skb);
    memset(skb_put(p, c.held_len), 0xAA, c.held_len);
    memset(skb_put(skb, c.new_len), 0x55, c.new_len);
    memset(p->cb, 0, sizeof(p->cb));
    memset(skb->cb, 0, sizeof(skb->cb));
    NAPI_GRO_CB(p)->count = 1;
    NAPI_GRO_CB(skb)->data_offset = 3;
    sk_buff* list = p;
    KEXPECT_EQ(skb_gro_receive(&list, skb), c.result);
    KEXPECT(list == p);
    KEXPECT_EQ(p->len, c.merged_len);
    KEXPECT_EQ(skb->len, c.new_len);
    KEXPECT_EQ(NAPI_GRO_CB(p)->count, c.result ? 1 : 2);
    KEXPECT_EQ(NAPI_GRO_CB(skb)->same_flow, c.result ? 0 : 1);
    if (!c.result && c.merged_len > c.held_len) {
      KEXPECT_EQ(p->data[c.held_len - 1], 0xAA);
      KEXPECT_EQ(p->data[c.held_len], 0x55);
      KEXPECT_EQ(p->data[c.merged_len - 1], 0x55);
    }
    kfree_skb(skb);
    kfree_skb(p);
  }
  // A held packet whose area a tap still shares gets one of its own: the
  // tap's copy keeps the bytes it saw.
  sk_buff* p = alloc_skb(64, GFP_KERNEL);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  memset(skb_put(p, 10), 1, 10);
  memset(skb_put(skb, 13), 2, 13);
  memset(p->cb, 0, sizeof(p->cb));
  memset(skb->cb, 0, sizeof(skb->cb));
  NAPI_GRO_CB(skb)->data_offset = 3;
  sk_buff* tap = skb_clone(p, GFP_KERNEL);
  KASSERT(tap != nullptr);
  sk_buff* list = p;
  KEXPECT_EQ(skb_gro_receive(&list, skb), 0);
  KEXPECT_EQ(p->len, 20u);
  KEXPECT_EQ(tap->len, 10u);
  KEXPECT(p->head != tap->head);
  KEXPECT_EQ(p->data[15], 2);
  kfree_skb(tap);
  kfree_skb(skb);
  kfree_skb(p);
}

KTEST(net_gro, fragment_receive_merges_and_recycles_its_buffer) {
  net_device* dev = ktest::add_test_nic(73);
  KASSERT(dev != nullptr);
  toy_protocol toy;
  napi_struct napi = {};
  netif_napi_add(dev, &napi, poll_nothing, 64);
  local_bh_disable();
  sk_buff* first = napi_get_frags(&napi);
  KASSERT(first != nullptr);
  KEXPECT(napi_get_frags(&napi) == first);
  fill_frame(dev, first, 1, 100);
  KEXPECT_EQ(napi_gro_frags(&napi), GRO_HELD);
  // The held packet lost its Ethernet header like any received frame.
  KEXPECT_EQ(first->len, 103u);
  KEXPECT_EQ(first->protocol, kType);
  sk_buff* second = napi_get_frags(&napi);
  KASSERT(second != nullptr && second != first);
  fill_frame(dev, second, 1, 100);
  KEXPECT_EQ(napi_gro_frags(&napi), GRO_MERGED_FREE);
  // The merged frame's buffer stays with the context, emptied.
  KEXPECT(napi.skb == second);
  KEXPECT_EQ(second->len, 0u);
  KEXPECT_EQ(skb_headroom(second), NET_SKB_PAD + NET_IP_ALIGN);
  // A frame too short for its Ethernet header is dropped, its buffer kept.
  KEXPECT(napi_get_frags(&napi) == second);
  memset(skb_put(second, 10), 0, 10);
  KEXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
  KEXPECT(napi.skb == second);
  KEXPECT_EQ(second->len, 0u);
  // Without the merge feature the frame goes straight up.
  dev->features &= ~NETIF_F_GRO;
  fill_frame(dev, napi_get_frags(&napi), 2, 40);
  KEXPECT_EQ(napi_gro_frags(&napi), GRO_NORMAL);
  dev->features |= NETIF_F_GRO;
  KEXPECT_EQ(delivered, 1);
  KEXPECT_EQ(delivered_len[0], 43u);
  napi_complete(&napi);
  KEXPECT_EQ(delivered, 2);
  KEXPECT_EQ(delivered_len[1], 203u);
  KEXPECT_EQ(completed, 1);
  netif_napi_del(&napi);
  local_bh_enable();
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
