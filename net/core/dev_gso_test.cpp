// Software segmentation and its use on the transmit path: super-packets cut
// by skb_segment (with and without scatter-gather; payload in pages and
// list packets shared by the segments), and dev_hard_start_xmit
// segmenting, checksumming and tagging what a test device cannot, through
// a segmentation handler registered for a private ethertype.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

constexpr u16 be(u16 v) { return static_cast<u16>(v >> 8 | (v & 0xFF) << 8); }
constexpr u16 TEST_TYPE = 0x88B5;
constexpr u32 NET_HLEN = 20;  // the test protocol's own header
constexpr u32 MSS = 100;
constexpr u16 GSO_TEST = 1;   // needs tx-tcp-segmentation

int destructor_calls;
void count_destructor(sk_buff*) { ++destructor_calls; }

// A frame: Ethernet header, a 20-byte header with the segment number in its
// first byte, payload bytes numbered from 0.
sk_buff* super_packet(net_device* dev, u32 payload, u8 ip_summed) {
  sk_buff* skb = alloc_skb(64 + ETH_HLEN + NET_HLEN + payload, GFP_KERNEL);
  skb_reserve(skb, 64);
  u8* f = skb_put(skb, ETH_HLEN + NET_HLEN + payload);
  memset(f, 0, ETH_HLEN + NET_HLEN);
  f[12] = TEST_TYPE >> 8;
  f[13] = TEST_TYPE & 0xFF;
  for (u32 i = 0; i < payload; ++i) f[ETH_HLEN + NET_HLEN + i] = static_cast<u8>(i);
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + ETH_HLEN);
  skb->transport_header = static_cast<u16>(skb->network_header + NET_HLEN);
  skb->dev = dev;
  skb->protocol = be(TEST_TYPE);
  skb->ip_summed = ip_summed & 3;
  skb->csum_start = skb->transport_header;
  skb->csum_offset = 0;
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_type = GSO_TEST;
  skb_shinfo(skb)->gso_segs = static_cast<u16>((payload + MSS - 1) / MSS);
  return skb;
}

// The handler: data at the test header; cut past it and number the segments.
sk_buff* test_gso_segment(sk_buff* skb, u64 features) {
  __skb_pull(skb, NET_HLEN);
  sk_buff* segs = skb_segment(skb, features);
  if (IS_ERR(segs)) return segs;
  u8 n = 0;
  for (sk_buff* s = segs; s; s = s->next) skb_network_header(s)[0] = ++n;
  return segs;
}
int test_gso_send_check(sk_buff*) { return 0; }

packet_offload test_offload = {be(TEST_TYPE), test_gso_segment, test_gso_send_check, nullptr, nullptr, {}};

KTEST(net_gso, skb_segment_cuts_headers_and_payload) {
  const struct {
    const char* name;
    u64 features;
    u32 payload;
    u32 segments;
  } rows[] = {
      {"three and one byte, scatter-gather", NETIF_F_SG, 3 * MSS + 1, 4},
      {"three and one byte, linear", 0, 3 * MSS + 1, 4},
      {"exact multiple", NETIF_F_SG, 2 * MSS, 2},
      {"less than one segment", 0, 7, 1},
  };
  for (const auto& r : rows) {
    sk_buff* skb = super_packet(nullptr, r.payload, CHECKSUM_PARTIAL);
    const u8* mac = skb_mac_header(skb);
    __skb_pull(skb, ETH_HLEN + NET_HLEN);  // as a protocol handler holds it
    sk_buff* segs = skb_segment(skb, r.features);
    if (IS_ERR_OR_NULL(segs)) {
      ktest::fail(__FILE__, __LINE__, r.name);
      kfree_skb(skb);
      continue;
    }
    KEXPECT(skb->data == mac);  // moved back to the link header
    u32 count = 0, offset = 0;
    int ok = 1;
    for (sk_buff* s = segs; s; s = s->next, ++count) {
      u32 len = min(MSS, r.payload - offset);
      // A failed check leaves its bit clear in ok.
      if (s->len != ETH_HLEN + NET_HLEN + len) ok &= ~2;
      if (memcmp(s->data, mac, ETH_HLEN + NET_HLEN)) ok &= ~4;
      if (skb_mac_header(s) != s->data || skb_network_header(s) != s->data + ETH_HLEN) ok &= ~8;
      if (skb_transport_header(s) != s->data + ETH_HLEN + NET_HLEN) ok &= ~16;
      if (memcmp(s->data + ETH_HLEN + NET_HLEN, mac + ETH_HLEN + NET_HLEN + offset, len)) ok &= ~32;
      if (r.features & NETIF_F_SG) {
        if (s->ip_summed != CHECKSUM_PARTIAL || s->csum_start != skb->csum_start) ok &= ~64;
      } else if (s->ip_summed != CHECKSUM_NONE ||
                 csum_fold(s->csum) != csum_fold(csum_partial(mac + ETH_HLEN + NET_HLEN + offset, static_cast<int>(len), 0))) {
        ok &= ~128;
      }
      offset += len;
    }
    if (ok != 1 || count != r.segments || offset != r.payload) {
      char why[96];
      snprintf(why, sizeof why, "%s: ok=%d count=%u offset=%u", r.name, ok, count, offset);
      ktest::fail(__FILE__, __LINE__, why);
    }
    while (segs) {
      sk_buff* next = segs->next;
      segs->next = nullptr;
      kfree_skb(segs);
      segs = next;
    }
    kfree_skb(skb);
  }
}

// A super-packet whose payload lies in its linear area (linear bytes),
// then in page pieces (frag sizes) and then in list packets (list sizes).
struct scattered_shape {
  const char* name;
  u32 linear;
  u32 frags[2];
  u32 list[2];
};

sk_buff* scattered_super_packet(const scattered_shape& shape, page* pg) {
  sk_buff* skb = super_packet(nullptr, shape.linear, CHECKSUM_PARTIAL);
  auto* bytes = static_cast<u8*>(page_address(pg));
  u32 n = shape.linear;
  int nfrags = 0;
  for (u32 size : shape.frags) {
    if (!size) continue;
    for (u32 i = 0; i < size; ++i) bytes[n + i] = static_cast<u8>(n + i);
    get_page(pg);
    skb_add_rx_frag(skb, nfrags++, pg, static_cast<int>(n), static_cast<int>(size), size);
    n += size;
  }
  sk_buff** link = &skb_shinfo(skb)->frag_list;
  for (u32 size : shape.list) {
    if (!size) continue;
    sk_buff* part = alloc_skb(64 + size, GFP_KERNEL);
    skb_reserve(part, 64);
    u8* d = skb_put(part, size);
    for (u32 i = 0; i < size; ++i) d[i] = static_cast<u8>(n + i);
    *link = part;
    link = &part->next;
    skb->len += size;
    skb->data_len += size;
    skb->truesize += part->truesize;
    n += size;
  }
  return skb;
}

// With scatter-gather the segments carry their payload by reference: the
// super-packet's pages, and its list packets (a list packet that is a
// whole segment becomes one, re-headed; one that ends a segment becomes
// that segment's list). Every segment reads back its payload bytes.
KTEST(net_gso, scattered_payload_is_shared_not_copied) {
  const scattered_shape shapes[] = {
      {"pages then whole list packets", 30, {150, 120}, {MSS, MSS}},
      {"a list packet ending a segment", 30, {150, 0}, {20, MSS}},
  };
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  for (const auto& shape : shapes) {
    sk_buff* skb = scattered_super_packet(shape, pg);
    u32 payload = skb->len - ETH_HLEN - NET_HLEN;
    s32 refs_before = page_count_raw(pg);
    __skb_pull(skb, ETH_HLEN + NET_HLEN);
    sk_buff* segs = skb_segment(skb, NETIF_F_SG);
    if (IS_ERR_OR_NULL(segs)) {
      ktest::fail(__FILE__, __LINE__, shape.name);
      kfree_skb(skb);
      continue;
    }
    u32 offset = 0, count = 0, page_refs = 0;
    bool bytes_ok = true, lengths_ok = true;
    static u8 seen[MSS];
    for (sk_buff* s = segs; s; s = s->next, ++count) {
      u32 len = min(MSS, payload - offset);
      lengths_ok &= s->len == ETH_HLEN + NET_HLEN + len && s->data_len <= len;
      skb_copy_bits(s, static_cast<int>(ETH_HLEN + NET_HLEN), seen, static_cast<int>(len));
      for (u32 i = 0; i < len; ++i) bytes_ok &= seen[i] == static_cast<u8>(offset + i);
      for (int f = 0; f < skb_shinfo(s)->nr_frags; ++f) page_refs += skb_shinfo(s)->frags[f].page == pg;
      offset += len;
    }
    KEXPECT(lengths_ok);
    KEXPECT(bytes_ok);
    KEXPECT_EQ(offset, payload);
    KEXPECT_EQ(count, (payload + MSS - 1) / MSS);
    // One page reference per piece a segment holds, none copied.
    KEXPECT(page_refs > 0);
    KEXPECT_EQ(page_count_raw(pg), refs_before + static_cast<s32>(page_refs));
    kfree_skb_list(segs);
    kfree_skb(skb);
    KEXPECT_EQ(page_count_raw(pg), refs_before - (shape.frags[1] ? 2 : 1));
  }
  put_page(pg);
}

// A list packet that is not exactly the rest of its segment is refused,
// with nothing left behind.
KTEST(net_gso, list_packet_of_the_wrong_length_is_refused) {
  page* pg = alloc_page(GFP_KERNEL);
  KASSERT(pg != nullptr);
  sk_buff* skb = scattered_super_packet({"ragged list", 30, {70, 0}, {MSS - 1, MSS}}, pg);
  __skb_pull(skb, ETH_HLEN + NET_HLEN);
  sk_buff* segs = skb_segment(skb, NETIF_F_SG);
  KEXPECT(IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
  kfree_skb(skb);
  put_page(pg);
}

// The device accepts stall_after more packets, then stops its queue.
int stall_after;
int counting_xmit(sk_buff* skb, net_device* dev) {
  if (--stall_after == 0) netif_stop_queue(dev);
  skb_queue_tail(&ktest::nic_of(dev)->sent, skb);
  return NETDEV_TX_OK;
}

KTEST(net_gso, transmit_segments_what_the_device_cannot) {
  net_device* dev = ktest::add_test_nic(83);
  KASSERT(dev != nullptr);
  net_device_ops ops = ktest::test_nic_ops;
  ops.ndo_start_xmit = counting_xmit;
  dev->netdev_ops = &ops;
  dev_add_offload(&test_offload);
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  skb_queue* sent = &ktest::nic_of(dev)->sent;

  const struct {
    const char* name;
    u64 features;
    u16 max_segs;
    u8 ip_summed;
    u32 driver_sees;  // packets
  } rows[] = {
      {"no segmentation feature", NETIF_F_SG | NETIF_F_HW_CSUM, 64, CHECKSUM_PARTIAL, 4},
      {"segmentation offered", NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, 64, CHECKSUM_PARTIAL, 1},
      {"more segments than the device takes", NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO, 3, CHECKSUM_PARTIAL, 4},
      {"checksum not offered for the protocol", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, 64, CHECKSUM_PARTIAL, 4},
  };
  for (const auto& r : rows) {
    dev->features = r.features;
    dev->gso_max_segs = r.max_segs;
    stall_after = 100;
    destructor_calls = 0;
    sk_buff* skb = super_packet(dev, 3 * MSS + 1, r.ip_summed);
    skb->destructor = count_destructor;
    int rc = dev_hard_start_xmit(skb, dev, txq);
    bool ok = rc == NETDEV_TX_OK && skb_queue_len(sent) == r.driver_sees;
    if (r.driver_sees > 1) {
      ok &= destructor_calls == 1;  // the head freed once all went out
      u8 n = 0;
      for (sk_buff* s = skb_peek(sent); s; s = s->next) ok &= skb_network_header(s)[0] == ++n;
      // Without checksum offload for the protocol the segments are linear
      // copies carrying their payload's sum.
      if (!(r.features & NETIF_F_HW_CSUM)) ok &= skb_peek(sent)->ip_summed == CHECKSUM_NONE;
    }
    if (!ok) ktest::fail(__FILE__, __LINE__, r.name);
    skb_queue_purge(sent);
  }

  // The queue stops after the second segment: the rest stays with the head
  // packet and busy is returned; the next call sends the rest.
  dev->features = NETIF_F_SG | NETIF_F_HW_CSUM;
  dev->gso_max_segs = 64;
  stall_after = 2;
  destructor_calls = 0;
  sk_buff* skb = super_packet(dev, 3 * MSS + 1, CHECKSUM_PARTIAL);
  skb->destructor = count_destructor;
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_BUSY);
  KEXPECT_EQ(skb_queue_len(sent), 2u);
  KEXPECT(skb->next != nullptr);
  KEXPECT_EQ(destructor_calls, 0);
  netif_start_queue(dev);
  stall_after = 100;
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
  KEXPECT_EQ(skb_queue_len(sent), 4u);
  KEXPECT_EQ(destructor_calls, 1);
  skb_queue_purge(sent);

  // No handler for the ethertype: the packet is dropped, not sent whole.
  dev_remove_offload(&test_offload);
  skb = super_packet(dev, 3 * MSS + 1, CHECKSUM_PARTIAL);
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
  KEXPECT_EQ(skb_queue_len(sent), 0u);

  dev->netdev_ops = &ktest::test_nic_ops;
  ktest::remove_test_nic(dev);
}

// A packet needing a checksum the device does not offer gets it in
// software; a tag the device cannot insert is written into the frame.
KTEST(net_gso, transmit_checksums_and_tags_in_software) {
  net_device* dev = ktest::add_test_nic(84);
  KASSERT(dev != nullptr);
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  skb_queue* sent = &ktest::nic_of(dev)->sent;
  dev->features = NETIF_F_SG | NETIF_F_IP_CSUM;
  dev->vlan_features = dev->features;

  sk_buff* skb = super_packet(dev, 40, CHECKSUM_PARTIAL);
  skb_shinfo(skb)->gso_size = 0;
  skb->protocol = be(0x86DD);  // IPv6: not covered by tx-checksum-ipv4
  skb->csum_offset = 4;
  skb_transport_header(skb)[4] = skb_transport_header(skb)[5] = 0;  // the field starts empty
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
  sk_buff* out = skb_dequeue(sent);
  KASSERT(out != nullptr);
  KEXPECT_EQ(out->ip_summed, CHECKSUM_NONE);
  KEXPECT_EQ(csum_fold(csum_partial(skb_transport_header(out), 40, 0)), 0);
  kfree_skb(out);

  // The same packet as IPv4 keeps its partial checksum for the device.
  skb = super_packet(dev, 40, CHECKSUM_PARTIAL);
  skb_shinfo(skb)->gso_size = 0;
  skb->protocol = be(0x0800);
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
  out = skb_dequeue(sent);
  KASSERT(out != nullptr);
  KEXPECT_EQ(out->ip_summed, CHECKSUM_PARTIAL);
  kfree_skb(out);

  // Tag 5 (with priority 3) inserted behind the addresses.
  skb = super_packet(dev, 10, CHECKSUM_NONE);
  skb_shinfo(skb)->gso_size = 0;
  skb->vlan_tci = 0x1000 | 0x6005;
  u8 addrs[12];
  memcpy(addrs, skb->data, 12);
  KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
  out = skb_dequeue(sent);
  KASSERT(out != nullptr);
  KEXPECT_EQ(out->len, ETH_HLEN + 4 + NET_HLEN + 10);
  KEXPECT(!memcmp(out->data, addrs, 12));
  const u8 tag[] = {0x81, 0x00, 0x60, 0x05, TEST_TYPE >> 8, TEST_TYPE & 0xFF};
  KEXPECT(!memcmp(out->data + 12, tag, sizeof tag));
  KEXPECT_EQ(out->vlan_tci, 0);
  KEXPECT_EQ(out->protocol, be(0x8100));
  kfree_skb(out);
  ktest::remove_test_nic(dev);
}

// Page data reaches a device only when it takes scatter-gather (and can
// sum what needs a sum); otherwise the packet is made linear first, bytes
// and sum intact.
KTEST(net_gso, transmit_linearizes_pages_for_a_device_without_scatter_gather) {
  net_device* dev = ktest::add_test_nic(85);
  KASSERT(dev != nullptr);
  netdev_queue* txq = netdev_get_tx_queue(dev, 0);
  skb_queue* sent = &ktest::nic_of(dev)->sent;
  constexpr u32 LINEAR = 10, PAGED = 30;
  const struct {
    const char* name;
    u64 features;
    u8 ip_summed;
    bool paged_at_driver;
  } rows[] = {
      {"scatter-gather", NETIF_F_SG | NETIF_F_HW_CSUM, CHECKSUM_PARTIAL, true},
      {"no scatter-gather", NETIF_F_HW_CSUM, CHECKSUM_PARTIAL, false},
      {"no scatter-gather, no sum needed", 0, CHECKSUM_NONE, false},
      {"scatter-gather but no sum for the protocol", NETIF_F_SG | NETIF_F_IP_CSUM, CHECKSUM_PARTIAL, false},
  };
  for (const auto& r : rows) {
    dev->features = r.features;
    sk_buff* skb = super_packet(dev, LINEAR, r.ip_summed);
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_segs = 0;
    skb->csum_offset = 4;
    skb_transport_header(skb)[4] = skb_transport_header(skb)[5] = 0;
    page* pg = alloc_page(GFP_KERNEL);
    KASSERT(pg != nullptr);
    auto* bytes = static_cast<u8*>(page_address(pg));
    for (u32 i = 0; i < PAGED; ++i) bytes[8 + i] = static_cast<u8>(LINEAR + i);
    skb_add_rx_frag(skb, 0, pg, 8, PAGED, PAGE_SIZE);
    KEXPECT_EQ(dev_hard_start_xmit(skb, dev, txq), NETDEV_TX_OK);
    sk_buff* out = skb_dequeue(sent);
    KASSERT(out != nullptr);
    bool ok = (out->data_len != 0) == r.paged_at_driver && out->len == ETH_HLEN + NET_HLEN + LINEAR + PAGED;
    u8 flat[ETH_HLEN + NET_HLEN + LINEAR + PAGED];
    ok &= skb_copy_bits(out, 0, flat, sizeof flat) == 0;
    for (u32 i = 0; i < LINEAR + PAGED; ++i)
      if (i != 4 && i != 5) ok &= flat[ETH_HLEN + NET_HLEN + i] == static_cast<u8>(i);
    // A sum completed in software covers the page bytes too.
    if (out->ip_summed == CHECKSUM_NONE && r.ip_summed == CHECKSUM_PARTIAL)
      ok &= csum_fold(csum_partial(flat + ETH_HLEN + NET_HLEN, static_cast<int>(LINEAR + PAGED), 0)) == 0;
    if (!ok) ktest::fail(__FILE__, __LINE__, r.name);
    kfree_skb(out);
  }
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
