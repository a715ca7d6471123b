// Transmit offload help: the features a device can use for one packet and
// software checksums where it cannot compute them.
#include "dev_internal.h"
#include <asm/traps.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/rcupdate.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u16 be(u16 v) { return static_cast<u16>(v >> 8 | (v & 0xFF) << 8); }
constexpr u64 CSUM_FEATURES = NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;

u16 frame_be16(const sk_buff* skb, u32 offset) {
  u8 b[2];
  if (skb_copy_bits(skb, static_cast<int>(offset), b, 2)) return 0;
  return static_cast<u16>(b[1] << 8 | b[0]);  // kept in network order
}

}  // namespace

bool can_checksum_protocol(u64 features, u16 protocol) {
  return (features & NETIF_F_HW_CSUM) || ((features & NETIF_F_IP_CSUM) && protocol == be(0x0800)) ||
         ((features & NETIF_F_IPV6_CSUM) && protocol == be(0x86DD)) ||
         ((features & NETIF_F_FCOE_CRC) && protocol == be(0x8906));
}

u64 netif_skb_features(const sk_buff* skb) {
  u64 features = skb->dev->features;
  u16 protocol = skb->protocol;
  if (skb_shinfo(skb)->gso_segs > skb->dev->gso_max_segs) features &= ~NETIF_F_GSO_MASK;
  if (protocol == be(0x8100)) {
    protocol = frame_be16(skb, 16);
    features &= skb->dev->vlan_features | NETIF_F_HW_VLAN_TX;
    if (protocol == be(0x8100))
      features &= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_TX;
  } else if (skb->vlan_tci) {
    features &= skb->dev->vlan_features | NETIF_F_HW_VLAN_TX;
  }
  if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, protocol))
    features &= ~(NETIF_F_SG | CSUM_FEATURES);
  return features;
}

void skb_warn_bad_offload(const sk_buff* skb) {
  static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
  if (!__ratelimit(&rs)) return;
  u64 dev_features = skb->dev ? skb->dev->features : 0;
  u64 route_caps = skb->dev && skb->sk ? skb->sk->sk_route_caps : 0;
  const char* driver = skb->dev ? netdev_drivername(skb->dev) : "";
  printk(KERN_WARNING "%s: caps=(0x%016llx, 0x%016llx) len=%u data_len=%u gso_size=%d gso_type=%d ip_summed=%d\n",
         driver, static_cast<unsigned long long>(dev_features), static_cast<unsigned long long>(route_caps),
         skb->len, skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type, skb->ip_summed);
  dump_stack();
}

int skb_checksum_help(sk_buff* skb) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
  }
  if (skb_shinfo(skb)->gso_size) {
    skb_warn_bad_offload(skb);
    return -EINVAL;
  }
  int offset = skb->csum_start - static_cast<int>(skb->data - skb->head);
  u32 headlen = skb->len - skb->data_len;
  BUG_ON(offset < 0 || static_cast<u32>(offset) >= headlen);
  u32 at = static_cast<u32>(offset) + skb->csum_offset;
  BUG_ON(at + 2 > headlen);
  // Over every piece: the data beyond the header may sit in pages.
  u16 sum = csum_fold(skb_checksum(skb, offset, static_cast<int>(skb->len) - offset, 0));
  if (skb_cloned(skb)) {
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    if (err) return err;
  }
  memcpy(skb->data + at, &sum, 2);
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

sk_buff* skb_mac_gso_segment(sk_buff* skb, u64 features) {
  u16 type = skb->protocol;
  u32 vlan_depth = ETH_HLEN;
  while (type == be(0x8100)) {
    if (!pskb_may_pull(skb, vlan_depth + 4)) return static_cast<sk_buff*>(ERR_PTR(-EINVAL));
    type = frame_be16(skb, vlan_depth + 2);
    vlan_depth += 4;
  }
  __skb_pull(skb, skb->mac_len);
  sk_buff* segs = static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
  rcu_read_lock();
  if (packet_offload* po = gso_find_offload(type)) {
    bool segment = true;
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
      int err = po->gso_send_check ? po->gso_send_check(skb) : 0;
      segs = static_cast<sk_buff*>(ERR_PTR(err));
      if (err || skb_gso_ok(skb, features)) segment = false;
      else skb_push(skb, static_cast<u32>(skb->data - skb_network_header(skb)));
    }
    if (segment) segs = po->gso_segment(skb, features);
  }
  rcu_read_unlock();
  skb_push(skb, static_cast<u32>(skb->data - skb_mac_header(skb)));
  return segs;
}

sk_buff* __skb_gso_segment(sk_buff* skb, u64 features, bool tx_path) {
  bool bad = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE;
  if (bad) {
    skb_warn_bad_offload(skb);
    if (skb_cloned(skb)) {
      int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
      if (err) return static_cast<sk_buff*>(ERR_PTR(err));
    }
  }
  // On the way out the data starts at the link header.
  skb_reset_mac_header(skb);
  SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  return skb_mac_gso_segment(skb, features);
}

void dev_gso_skb_destructor(sk_buff* skb) {
  while (sk_buff* nskb = skb->next) {
    skb->next = nskb->next;
    nskb->next = nullptr;
    kfree_skb(nskb);
  }
  if (DEV_GSO_CB(skb)->destructor) DEV_GSO_CB(skb)->destructor(skb);
}

}  // namespace zelvo
