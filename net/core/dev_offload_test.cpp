// Transmit offload help: the features usable for a packet (a table of
// protocols, tags and segment counts) and the software checksum; removing
// handler records, and ones never registered.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "dev_internal.h"

namespace zelvo {
namespace {

constexpr u16 be(u16 v) { return static_cast<u16>(v >> 8 | (v & 0xFF) << 8); }

sk_buff* frame(net_device* dev, u16 ethertype, u16 inner) {
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  u8* f = skb_put(skb, 64);
  memset(f, 0, 64);
  f[12] = static_cast<u8>(ethertype >> 8);
  f[13] = static_cast<u8>(ethertype);
  f[16] = static_cast<u8>(inner >> 8);
  f[17] = static_cast<u8>(inner);
  skb->dev = dev;
  skb->protocol = be(ethertype);
  return skb;
}

KTEST(net_offload, features_usable_for_a_packet) {
  net_device* dev = ktest::add_test_nic(81);
  KASSERT(dev != nullptr);
  dev->features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HIGHDMA;
  dev->vlan_features = NETIF_F_SG | NETIF_F_IP_CSUM;
  dev->gso_max_segs = 4;
  const struct {
    const char* name;
    u16 ethertype, inner;
    u8 ip_summed;
    u16 segs;
    u64 want;
  } rows[] = {
      {"ipv4 partial", 0x0800, 0, CHECKSUM_PARTIAL, 0, dev->features},
      {"ipv6 partial", 0x86DD, 0, CHECKSUM_PARTIAL, 0, NETIF_F_TSO | NETIF_F_HIGHDMA},
      {"ipv6 no checksum", 0x86DD, 0, CHECKSUM_NONE, 0, dev->features},
      {"one tag, ipv4 partial", 0x8100, 0x0800, CHECKSUM_PARTIAL, 0, NETIF_F_SG | NETIF_F_IP_CSUM},
      {"two tags", 0x8100, 0x8100, CHECKSUM_NONE, 0, NETIF_F_SG},
      {"two tags, partial", 0x8100, 0x8100, CHECKSUM_PARTIAL, 0, 0},
      {"more segments than the device takes", 0x0800, 0, CHECKSUM_NONE, 5,
       NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HIGHDMA},
  };
  for (const auto& r : rows) {
    sk_buff* skb = frame(dev, r.ethertype, r.inner);
    skb->ip_summed = r.ip_summed & 3;
    skb_shinfo(skb)->gso_segs = r.segs;
    if (netif_skb_features(skb) != r.want) ktest::fail(__FILE__, __LINE__, r.name);
    kfree_skb(skb);
  }
  KEXPECT(can_checksum_protocol(NETIF_F_HW_CSUM, be(0x88b5)));
  KEXPECT(!can_checksum_protocol(NETIF_F_IP_CSUM, be(0x86DD)));
  ktest::remove_test_nic(dev);
}

KTEST(net_offload, software_checksum_and_segmentation_packets_refused) {
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 16);
  u8* p = skb_put(skb, 37);  // an odd length
  for (int i = 0; i < 37; ++i) p[i] = static_cast<u8>(i * 7 + 1);
  // Checksummed from byte 4, stored at byte 4 + 6, which starts as 0.
  p[10] = p[11] = 0;
  skb->csum_start = static_cast<u16>(skb->data - skb->head + 4);
  skb->csum_offset = 6;
  skb->ip_summed = CHECKSUM_PARTIAL;
  KEXPECT_EQ(skb_checksum_help(skb), 0);
  KEXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  KEXPECT(p[10] || p[11]);
  // The region with its checksum in place sums to all ones.
  KEXPECT_EQ(csum_fold(csum_partial(p + 4, 33, 0)), 0);
  KEXPECT_EQ(p[0], 1);

  auto mark = ktest::log_mark();
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_size = 1400;
  KEXPECT_EQ(skb_checksum_help(skb), -EINVAL);
  KEXPECT(strstr(ktest::log_since(mark), "gso_size=1400") != nullptr);
  skb_shinfo(skb)->gso_size = 0;
  // A complete checksum only changes state.
  skb->ip_summed = CHECKSUM_COMPLETE;
  KEXPECT_EQ(skb_checksum_help(skb), 0);
  KEXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  kfree_skb(skb);
}

sk_buff* offload_probe(sk_buff*, u64) { return nullptr; }
int handler_probe(sk_buff* skb, net_device*, packet_type*, net_device*) {
  kfree_skb(skb);
  return 0;
}

KTEST(net_offload, removing_records_and_ones_never_added) {
  packet_offload po = {.type = be(0x88b8), .gso_segment = offload_probe};
  dev_add_offload(&po);
  KEXPECT(gso_find_offload(be(0x88b8)) == &po);
  dev_remove_offload(&po);
  KEXPECT(gso_find_offload(be(0x88b8)) == nullptr);
  packet_type pt = {.type = be(0x88b8), .func = handler_probe};
  const struct {
    const char* warning;
    void (*remove)(void* record);
    void* record;
  } absent[] = {
      {"dev_remove_offload: %p not found\n", [](void* r) { __dev_remove_offload(static_cast<packet_offload*>(r)); }, &po},
      {"dev_remove_pack: %p not found\n", [](void* r) { __dev_remove_pack(static_cast<packet_type*>(r)); }, &pt},
  };
  for (const auto& a : absent) {
    char expect[64];
    snprintf(expect, sizeof expect, a.warning, a.record);
    u64 mark = ktest::log_mark();
    a.remove(a.record);
    KEXPECT(strstr(ktest::log_since(mark), expect));
  }
}

}  // namespace
}  // namespace zelvo
