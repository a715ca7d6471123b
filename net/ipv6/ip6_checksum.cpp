// The UDP (and UDP-Lite) checksum set-up of a received IPv6 datagram:
// coverage, the zero checksum IPv6 forbids, and the pseudo-header sum
// that a later sum over the datagram completes.
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/net/udp.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>

namespace zelvo {

u16 csum_ipv6_magic(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto, u32 sum) {
  u64 acc = sum;
  for (int i = 0; i < 4; ++i) acc += u64{saddr->s6_addr32[i]} + daddr->s6_addr32[i];
  acc += cpu_to_be32(len);
  acc += cpu_to_be32(proto);
  while (acc >> 32) acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
  return csum_fold(static_cast<u32>(acc));
}

namespace {

bool may_warn() { return net_msg_warn && net_ratelimit(); }

// UDP-Lite's coverage field: 0 covers the whole datagram. 1 to drop.
int udplite_coverage(sk_buff* skb, const udphdr* uh) {
  if (!uh->check) {
    if (may_warn()) printk(KERN_DEBUG "UDPLite: zeroed checksum field\n");
    return 1;
  }
  const u32 cscov = be16_to_cpu(uh->len);
  if (cscov == 0) return 0;
  if (cscov < sizeof(udphdr) || cscov > skb->len) {
    if (may_warn()) printk(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
    return 1;
  }
  if (cscov < skb->len) {
    UDP_SKB_CB(skb)->partial_cov = 1;
    UDP_SKB_CB(skb)->cscov = static_cast<u16>(cscov);
    // The device summed more than is covered.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  }
  return 0;
}

}  // namespace

int udp6_csum_init(sk_buff* skb, udphdr* uh, int proto) {
  UDP_SKB_CB(skb)->partial_cov = 0;
  UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
  if (proto == IPPROTO_UDPLITE) {
    if (udplite_coverage(skb, uh)) return 1;
  }
  if (!uh->check) {
    if (may_warn()) printk(KERN_INFO "IPv6: udp checksum is 0\n");
    return 1;
  }
  const auto* ip6 = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));
  const u8 p = static_cast<u8>(proto);
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, p, skb->csum))
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL)
    skb->csum = ~static_cast<u32>(csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, p, 0));
  return 0;
}

}  // namespace zelvo
