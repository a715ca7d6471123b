// IPv4's part of IPsec on the policy side: routes towards tunnel ends,
// the flow of a received packet read from its headers, and the family's
// start-up.
#include <stddef.h>
#include <zelvo/errno.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The ports, ICMP type and code, SPI or GRE key share the key's last four bytes.
static_assert(offsetof(flow_key, source_port) == offsetof(flow_key, dest_port) + 2);

u8* flow_upper(flow_key* fl) { return reinterpret_cast<u8*>(&fl->dest_port); }

constexpr u16 GRE_CSUM = 0x8000, GRE_KEY = 0x2000;

// Whether the n bytes at the network header + off are in the linear data
// (pulling paged data in when needed). The receive path may have pulled
// the data start past the network header already.
bool linear_bytes(sk_buff* skb, u32 off, u32 n) {
  const u8* nh = skb_network_header(skb);
  if (nh < skb->head) return false;
  s64 need = (nh + off + n) - skb->data;
  if (need <= 0) return true;
  return pskb_may_pull(skb, static_cast<unsigned>(need));
}

// Fills the upper-layer bytes of the key from the transport header at
// thoff from the network header; bytes missing from the packet stay 0.
void decode_upper(sk_buff* skb, u32 thoff, u8 proto, bool reverse, flow_key* fl) {
  auto present = [&](u32 n) { return linear_bytes(skb, thoff, n); };
  auto th = [&]() { return skb_network_header(skb) + thoff; };
  u8* upper = flow_upper(fl);
  switch (proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_DCCP:
    case IPPROTO_SCTP:
    case IPPROTO_UDPLITE:
      if (!present(4)) return;
      memcpy(&fl->source_port, th() + (reverse ? 2 : 0), 2);
      memcpy(&fl->dest_port, th() + (reverse ? 0 : 2), 2);
      return;
    case IPPROTO_ICMP:
      if (present(2)) memcpy(upper, th(), 2);  // type, code
      return;
    case IPPROTO_ESP:
      if (present(4)) memcpy(upper, th(), 4);
      return;
    case IPPROTO_AH:
      if (present(8)) memcpy(upper, th() + 4, 4);
      return;
    case IPPROTO_COMP:
      if (present(4)) memcpy(upper + 2, th() + 2, 2);  // the 16-bit index as a 32-bit SPI
      return;
    case IPPROTO_GRE: {
      if (!present(12)) return;
      u16 flags = static_cast<u16>(th()[0] << 8 | th()[1]);
      if (flags & GRE_KEY) memcpy(upper, th() + ((flags & GRE_CSUM) ? 8 : 4), 4);
      return;
    }
    default:
      return;
  }
}

}  // namespace

int _decode_session4(sk_buff* skb, flow_key* fl, bool reverse) {
  if (!linear_bytes(skb, 0, sizeof(iphdr))) return -EINVAL;
  const iphdr* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
  *fl = flow_key{};
  fl->mark = skb->mark;
  u8 proto = iph->protocol;
  u32 saddr = iph->saddr, daddr = iph->daddr, thoff = iph->ihl() * 4u;
  bool fragment = iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET);
  fl->proto = proto;
  fl->tos = iph->tos;
  fl->saddr = reverse ? daddr : saddr;
  fl->daddr = reverse ? saddr : daddr;
  // Only a first fragment or a whole datagram has a transport header.
  if (!fragment) decode_upper(skb, thoff, proto, reverse, fl);
  return 0;
}

dst_entry* xfrm4_dst_lookup(net* n, int tos, const u32* saddr, u32 daddr) {
  flow_key fl{};
  fl.daddr = daddr;
  fl.tos = static_cast<u8>(tos);
  if (saddr) fl.saddr = *saddr;
  ipv4_route* rt = ip_route_output_key(n, &fl);
  return IS_ERR(rt) ? reinterpret_cast<dst_entry*>(rt) : &rt->dst;
}

// The route lookup fills in the source it chose.
int xfrm4_get_saddr(net* n, u32* saddr, u32 daddr) {
  flow_key fl{};
  fl.daddr = daddr;
  ipv4_route* rt = ip_route_output_key(n, &fl);
  if (IS_ERR(rt)) return -EHOSTUNREACH;
  *saddr = fl.saddr;
  ip_rt_put(rt);
  return 0;
}

int xfrm4_get_tos(const flow_key* fl) { return fl->tos & 0x1C; }

// IPv4 bundles need no path set-up.
int xfrm4_init_path(xfrm_dst*, dst_entry*, int) { return 0; }

namespace {

pernet_operations xfrm4_net_ops = {.init = xfrm4_net_init, .exit = xfrm4_net_exit};

}  // namespace

int xfrm4_init() {
  int err = xfrm4_dst_init();
  if (!err) err = xfrm4_state_init();
  if (!err) err = xfrm4_policy_afinfo_init();
  return err ? err : register_pernet_subsys(&xfrm4_net_ops);
}

}  // namespace zelvo
