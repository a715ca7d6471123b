// What fragmenting an IPv6 packet needs without IPv6 loaded: where the
// part that every fragment repeats ends, and the identification the
// fragments share.
#include <zelvo/bug.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/net_util.h>
#include <zelvo/skbuff.h>

namespace zelvo {

atomic_t ipv6_fragmentation_id;

namespace {

// Peers of IPv6 destinations, for their identification counters.
inet_peer_base ipv6_peers;
bool ipv6_peers_ready;

// Adds one to the counter, skipping 0, and returns the new value.
u32 next_ident(atomic_t* counter) {
  int old, next;
  do {
    old = atomic_read(counter);
    next = old + 1;
    if (!next) next = 1;
  } while (atomic_cmpxchg(counter, old, next) != old);
  return static_cast<u32>(next);
}

}  // namespace

// Offsets count from the network header. The unfragmentable part is the
// IPv6 header with the hop-by-hop and routing headers, and destination
// options that precede a routing header or carry a home address.
int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr) {
  u8* nh = skb_network_header(skb);
  const u32 packet_len = static_cast<u32>(skb_tail_pointer(skb) - nh);
  u32 offset = sizeof(ipv6hdr);
  bool found_rhdr = false;
  *nexthdr = &reinterpret_cast<ipv6hdr*>(nh)->nexthdr;
  // Each header's own two bytes must be in the packet before they are
  // read, and the walk ends before the 16-bit result could wrap.
  while (offset + sizeof(ipv6_opt_hdr) <= packet_len) {
    auto* exthdr = reinterpret_cast<ipv6_opt_hdr*>(nh + offset);
    switch (**nexthdr) {
      case NEXTHDR_HOP:
        break;
      case NEXTHDR_ROUTING:
        found_rhdr = true;
        break;
      case NEXTHDR_DEST:
        if (ipv6_find_tlv(skb, static_cast<int>(offset), IPV6_TLV_HAO) >= 0) break;
        if (found_rhdr) return static_cast<int>(offset);
        break;
      default:
        return static_cast<int>(offset);
    }
    const u32 next = offset + ipv6_optlen(exthdr);
    if (next > 0xFFFF) break;
    offset = next;
    *nexthdr = &exthdr->nexthdr;
  }
  return static_cast<int>(offset);
}

void ipv6_select_ident(frag_hdr* fhdr, rt6_info* rt) {
  u32 ident = 0;
  if (rt && !(rt->rt6i_flags & RTF_NOPEER)) {
    if (!ipv6_peers_ready) {
      inet_peer_base_init(&ipv6_peers);
      ipv6_peers_ready = true;
    }
    inetpeer_addr daddr{};
    for (int i = 0; i < 4; ++i) daddr.a4[i] = rt->rt6i_dst.s6_addr32[i];
    daddr.family = 10;
    if (inet_peer* peer = inet_getpeer(&ipv6_peers, &daddr, 1)) {
      WARN_ON_ONCE(atomic_read(&peer->refcnt) <= 0);
      ident = next_ident(&peer->ip_id_count);
      inet_putpeer(peer);
    }
  }
  if (!ident) ident = next_ident(&ipv6_fragmentation_id);
  fhdr->identification = cpu_to_be32(ident);
}

}  // namespace zelvo
