// Flow dissection and the receive hash shared by receive steering and
// transmit-queue selection.
#include <zelvo/init.h>
#include <zelvo/net_flow.h>
#include <zelvo/jhash.h>
#include <zelvo/random.h>
#include <zelvo/string.h>

namespace zelvo {

u32 hashrnd;

namespace {

inline u16 be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

constexpr u16 ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86DD, ETH_P_8021Q = 0x8100, ETH_P_PPP_SES = 0x8864;

bool read(const sk_buff* skb, int offset, void* to, int len) {
  return offset >= 0 && skb_copy_bits(skb, offset, to, len) == 0;
}

int initialize_hashrnd() {
  get_random_bytes(&hashrnd, sizeof hashrnd);
  return 0;
}
late_initcall(initialize_hashrnd);

}  // namespace

u32 flow_hash_3words(u32 a, u32 b, u32 c, u32 seed) {
  a += JHASH_INITVAL;
  b += JHASH_INITVAL;
  c += seed;
  jhash_final(a, b, c);
  return c;
}

bool skb_flow_dissect(const sk_buff* skb, dissected_flow* flow) {
  *flow = {};
  int nhoff = skb->network_header != SKB_HEADER_UNSET ? skb->network_header - static_cast<int>(skb->data - skb->head)
                                                      : 0;
  u16 proto = be16(reinterpret_cast<const u8*>(&skb->protocol));
  u8 ip_proto;
again:
  switch (proto) {
    case ETH_P_IP: {
      u8 iph[20];
      if (!read(skb, nhoff, iph, 20)) return false;
      u16 frag = be16(iph + 6);
      ip_proto = (frag & 0x3FFF) ? 0 : iph[9];  // a fragment: no ports
      memcpy(&flow->src, iph + 12, 4);
      memcpy(&flow->dst, iph + 16, 4);
      nhoff += (iph[0] & 0x0F) * 4;
      break;
    }
    case ETH_P_IPV6: {
      u8 ip6[40];
      if (!read(skb, nhoff, ip6, 40)) return false;
      ip_proto = ip6[6];
      u32 w[8];
      memcpy(w, ip6 + 8, 32);
      flow->src = w[0] ^ w[1] ^ w[2] ^ w[3];
      flow->dst = w[4] ^ w[5] ^ w[6] ^ w[7];
      nhoff += 40;
      break;
    }
    case ETH_P_8021Q: {
      u8 vlan[4];
      if (!read(skb, nhoff, vlan, 4)) return false;
      proto = be16(vlan + 2);
      nhoff += 4;
      goto again;
    }
    case ETH_P_PPP_SES: {
      u8 pppoe[8];
      if (!read(skb, nhoff, pppoe, 8)) return false;
      u16 ppp = be16(pppoe + 6);
      nhoff += 8;
      if (ppp == 0x0021) proto = ETH_P_IP;
      else if (ppp == 0x0057) proto = ETH_P_IPV6;
      else return false;
      goto again;
    }
    default:
      return false;
  }
  if (ip_proto == 4) {  // IPv4 in IPv4: the inner header decides
    proto = ETH_P_IP;
    goto again;
  }
  if (ip_proto == 47) {  // GRE
    u8 gre[4];
    if (!read(skb, nhoff, gre, 4)) return false;
    u16 flags = be16(gre);
    if (!(flags & 0x4007)) {
      nhoff += 4;
      if (flags & 0x8000) nhoff += 4;
      if (flags & 0x2000) nhoff += 4;
      if (flags & 0x1000) nhoff += 4;
      proto = be16(gre + 2);
      goto again;
    }
  }
  flow->ip_proto = ip_proto;
  int poff = -1;
  switch (ip_proto) {
    case 6: case 17: case 33: case 50: case 132: case 136: poff = 0; break;
    case 51: poff = 4; break;
    default: break;
  }
  if (poff >= 0) {
    nhoff += poff;
    u32 ports;
    if (read(skb, nhoff, &ports, 4)) flow->ports = ports;
  }
  flow->thoff = static_cast<u16>(nhoff);
  return true;
}

void __skb_get_rxhash(sk_buff* skb) {
  dissected_flow f;
  if (!skb_flow_dissect(skb, &f)) return;
  if (f.ports) skb->l4_rxhash = 1;
  u16 sport = static_cast<u16>(f.ports), dport = static_cast<u16>(f.ports >> 16);  // as stored, network order
  if (f.dst < f.src || (f.dst == f.src && dport < sport)) {
    u32 t = f.src;
    f.src = f.dst;
    f.dst = t;
    f.ports = static_cast<u32>(dport) | static_cast<u32>(sport) << 16;
  }
  u32 hash = flow_hash_3words(f.dst, f.src, f.ports, hashrnd);
  skb->rxhash = hash ? hash : 1;
}

}  // namespace zelvo
