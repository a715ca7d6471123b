// Receive merging in a NAPI context: segments of a flow merged into the
// held packet and passed up at the end of the poll, a flow the handler
// completes, the limit of eight held packets, devices without merging,
// flushes of only old packets, and the three ways a segment joins its
// held packet.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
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
  // Its header may still lie in the frame's page piece.
  if (!pskb_may_pull(skb, cb->data_offset + 3)) {
    cb->flush = 1;
    return nullptr;
  }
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

// The same frame in a page piece, as a driver filling napi_get_frags'
// buffers lays it out.
void fill_frame_in_page(net_device* dev, sk_buff* skb, u8 flow, u32 payload) {
  u32 size = ETH_HLEN + 3 + payload;
  auto* f = static_cast<u8*>(netdev_alloc_frag(size));
  memset(f, 0, size);
  memcpy(f, dev->dev_addr, ETH_ALEN);
  f[6] = 0x02;
  f[12] = 0x88;
  f[13] = 0xb5;
  f[ETH_HLEN] = flow;
  page* pg = compound_head(virt_to_page(f));
  skb_add_rx_frag(skb, 0, pg, static_cast<int>(f - static_cast<u8*>(page_address(pg))), static_cast<int>(size), size);
}

// A received frame of the toy protocol as a driver hands it over, in a
// page-piece buffer.
sk_buff* segment(net_device* dev, u8 flow, u32 payload, u8 complete = 0, u8 noflush = 0) {
  sk_buff* skb = netdev_alloc_skb(dev, ETH_HLEN + 3 + payload);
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

// Where a new segment's bytes lie: all in a kmalloc block; in a page
// piece holding the whole buffer; headers linear, payload in a page piece.
enum class layout { linear, head_in_page, paged };

// A segment of len bytes filled with fill, its first 3 bytes headers.
sk_buff* new_segment(layout l, u32 len, u8 fill) {
  sk_buff* skb;
  if (l == layout::linear) {
    skb = alloc_skb(len, GFP_KERNEL);
    memset(skb_put(skb, len), fill, len);
  } else if (l == layout::head_in_page) {
    skb = netdev_alloc_skb(nullptr, len);
    memset(skb_put(skb, len), fill, len);
  } else {
    skb = alloc_skb(3, GFP_KERNEL);
    memset(skb_put(skb, 3), fill, 3);
    auto* bytes = static_cast<u8*>(netdev_alloc_frag(len - 3));
    memset(bytes, fill, len - 3);
    page* pg = compound_head(virt_to_page(bytes));
    skb_add_rx_frag(skb, 0, pg, static_cast<int>(bytes - static_cast<u8*>(page_address(pg))), static_cast<int>(len - 3),
                    len - 3);
  }
  memset(skb->cb, 0, sizeof(skb->cb));
  NAPI_GRO_CB(skb)->data_offset = 3;
  return skb;
}

// A held packet of len bytes, its first 3 parsed as headers.
sk_buff* held_packet(u32 len, u8 fill) {
  sk_buff* p = alloc_skb(len, GFP_KERNEL);
  memset(skb_put(p, len), fill, len);
  memset(p->cb, 0, sizeof(p->cb));
  NAPI_GRO_CB(p)->count = 1;
  NAPI_GRO_CB(p)->data_offset = 3;
  skb_shinfo(p)->gso_size = static_cast<u16>(len - 3);
  return p;
}

// Frees a merge's leftovers as the receive path would.
void free_merge(sk_buff* list, sk_buff* skb, int result) {
  if (result) kfree_skb(skb);
  else if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD) kfree_skb_partial(skb, true);
  else if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE) kfree_skb(skb);
  kfree_skb(list);
}

u8 byte_at(const sk_buff* skb, u32 offset) {
  u8 b = 0;
  skb_copy_bits(skb, static_cast<int>(offset), &b, 1);
  return b;
}

// Page pieces move, a page head becomes a piece, and anything else is
// chained behind a new head that takes the held packet's place; the
// merged bytes read back in order and 64 KB is the limit.
KTEST(net_gro, merges_keep_the_64k_limit_and_the_bytes_in_order) {
  const struct {
    layout how;
    u32 held_len, new_len;
    int result;
    u32 merged_len;
    u8 free;          // what becomes of the merged packet
    bool new_head;    // the held list points at a new head
  } cases[] = {
      {layout::linear, 100, 53, 0, 150, 0, true},
      {layout::linear, 65000, 538, 0, 65535, 0, true},  // exactly 65535: accepted
      {layout::linear, 65000, 539, -E2BIG, 65000, 0, false},  // 65536: refused, both unchanged
      {layout::linear, 65535, 4, -E2BIG, 65535, 0, false},
      {layout::linear, 200, 3, 0, 200, NAPI_GRO_FREE, false},  // nothing but headers: nothing to move
      {layout::head_in_page, 100, 53, 0, 150, NAPI_GRO_FREE_STOLEN_HEAD, false},
      {layout::paged, 100, 53, 0, 150, NAPI_GRO_FREE, false},
  };
  for (const auto& c : cases) {
    sk_buff* p = held_packet(c.held_len, 0xAA);
    sk_buff* skb = new_segment(c.how, c.new_len, 0x55);
    KASSERT(p && skb);
    sk_buff* list = p;
    KEXPECT_EQ(skb_gro_receive(&list, skb), c.result);
    KEXPECT_EQ(list != p, c.new_head);
    KEXPECT_EQ(list->len, c.merged_len);
    KEXPECT_EQ(NAPI_GRO_CB(list)->count, c.result ? 1 : 2);
    KEXPECT_EQ(NAPI_GRO_CB(skb)->same_flow, c.result ? 0 : 1);
    KEXPECT_EQ(NAPI_GRO_CB(skb)->free, c.free);
    if (c.result) KEXPECT_EQ(skb->len, c.new_len);
    if (!c.result && c.merged_len > c.held_len) {
      KEXPECT_EQ(byte_at(list, c.held_len - 1), 0xAA);
      KEXPECT_EQ(byte_at(list, c.held_len), 0x55);
      KEXPECT_EQ(byte_at(list, c.merged_len - 1), 0x55);
    }
    if (c.new_head) KEXPECT(skb_shinfo(list)->frag_list == p && p->nohdr);
    free_merge(list, skb, c.result);
  }
  // A held packet whose area a tap still shares: the tap keeps its view
  // and bytes while the merged packet grows behind a new head.
  sk_buff* p = held_packet(10, 1);
  sk_buff* skb = new_segment(layout::linear, 13, 2);
  sk_buff* tap = skb_clone(p, GFP_KERNEL);
  KASSERT(tap != nullptr);
  sk_buff* list = p;
  KEXPECT_EQ(skb_gro_receive(&list, skb), 0);
  KEXPECT_EQ(list->len, 20u);
  KEXPECT_EQ(tap->len, 10u);
  KEXPECT(tap->data[0] == 1 && tap->data[9] == 1);
  KEXPECT_EQ(byte_at(list, 15), 2);
  kfree_skb(tap);
  kfree_skb(list);
}

// The piece limit: a held packet of 16 pieces takes a segment of one more
// piece, but not a page head that needs a piece of its own besides.
KTEST(net_gro, merges_keep_the_piece_limit) {
  const layout hows[] = {layout::paged, layout::head_in_page};
  for (layout how : hows) {
    sk_buff* p = held_packet(3, 0xAA);
    for (int i = 0; i < MAX_SKB_FRAGS - 1; ++i) {
      auto* bytes = static_cast<u8*>(netdev_alloc_frag(8));
      page* pg = compound_head(virt_to_page(bytes));
      skb_add_rx_frag(p, i, pg, static_cast<int>(bytes - static_cast<u8*>(page_address(pg))), 8, 8);
    }
    sk_buff* skb = new_segment(how, 20, 0x55);
    if (how == layout::head_in_page) {
      auto* bytes = static_cast<u8*>(netdev_alloc_frag(8));
      page* pg = compound_head(virt_to_page(bytes));
      skb_add_rx_frag(skb, 0, pg, static_cast<int>(bytes - static_cast<u8*>(page_address(pg))), 8, 8);
    }
    sk_buff* list = p;
    int result = skb_gro_receive(&list, skb);
    KEXPECT_EQ(result, how == layout::paged ? 0 : -E2BIG);
    KEXPECT_EQ(skb_shinfo(p)->nr_frags, how == layout::paged ? MAX_SKB_FRAGS : MAX_SKB_FRAGS - 1);
    free_merge(list, skb, result);
  }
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
  fill_frame_in_page(dev, first, 1, 100);
  KEXPECT_EQ(napi_gro_frags(&napi), GRO_HELD);
  // The held packet lost its Ethernet header like any received frame.
  KEXPECT_EQ(first->len, 103u);
  KEXPECT_EQ(first->protocol, kType);
  sk_buff* second = napi_get_frags(&napi);
  KASSERT(second != nullptr && second != first);
  fill_frame_in_page(dev, second, 1, 100);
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
