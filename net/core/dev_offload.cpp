// Transmit offload help: the features a device can use for one packet and
// software checksums where it cannot compute them.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/netdevice_offload.h>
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
  const char* driver = "";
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
  u16 sum = csum_fold(csum_partial(skb->data + offset, static_cast<int>(skb->len) - offset, 0));
  if (skb_cloned(skb)) {
    int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
    if (err) return err;
  }
  memcpy(skb->data + at, &sum, 2);
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

}  // namespace zelvo
