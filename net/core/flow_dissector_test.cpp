// Flow dissection and the receive hash: a table of packets with the flow
// each must yield, the two directions of a connection hashing alike, and
// fragments hashed on their addresses only.
#include <zelvo/ktest.h>
#include <zelvo/net_flow.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct builder {
  u8 bytes[160] = {};
  int len = 0;
  template <typename... T> void put(T... v) { ((bytes[len++] = static_cast<u8>(v)), ...); }
  // A 20-byte IPv4 header.
  void ipv4(u8 proto, u32 src, u32 dst, u16 frag = 0) {
    put(0x45, 0, 0, 60, 0, 1, static_cast<u8>(frag >> 8), static_cast<u8>(frag), 64, proto, 0, 0);
    put(static_cast<u8>(src >> 24), static_cast<u8>(src >> 16), static_cast<u8>(src >> 8), static_cast<u8>(src));
    put(static_cast<u8>(dst >> 24), static_cast<u8>(dst >> 16), static_cast<u8>(dst >> 8), static_cast<u8>(dst));
  }
  void ports(u16 s, u16 d) { put(static_cast<u8>(s >> 8), static_cast<u8>(s), static_cast<u8>(d >> 8), static_cast<u8>(d)); }
  sk_buff* skb(u16 ethertype) const {
    sk_buff* b = alloc_skb(static_cast<u32>(len) + 16, GFP_KERNEL);
    memcpy(skb_put(b, static_cast<u32>(len)), bytes, static_cast<u32>(len));
    skb_reset_network_header(b);
    b->protocol = static_cast<u16>(ethertype >> 8 | (ethertype & 0xFF) << 8);
    return b;
  }
};

constexpr u32 A = 0x0a000001, B = 0x0a000002;

u32 be32(u32 v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }
u32 ports_word(u16 s, u16 d) { return static_cast<u32>(s >> 8 | (s & 0xFF) << 8) | static_cast<u32>(d >> 8 | (d & 0xFF) << 8) << 16; }

KTEST(net_flow, dissection_of_encapsulations_and_protocols) {
  struct row {
    const char* name;
    builder b;
    u16 ethertype;
    bool ok;
    u8 ip_proto;
    u32 ports;
    u16 thoff;
  };
  row rows[8] = {};
  int n = 0;
  auto add = [&](const char* name, u16 ethertype, bool ok, u8 proto, u32 ports, u16 thoff) -> builder& {
    rows[n] = {name, {}, ethertype, ok, proto, ports, thoff};
    return rows[n++].b;
  };
  {
    builder& b = add("tcp", 0x0800, true, 6, ports_word(1000, 80), 20);
    b.ipv4(6, A, B);
    b.ports(1000, 80);
  }
  {
    builder& b = add("fragment", 0x0800, true, 0, 0, 20);
    b.ipv4(17, A, B, 0x2000);
    b.ports(53, 53);
  }
  {
    builder& b = add("two vlan tags", 0x8100, true, 17, ports_word(7, 9), 28);
    b.put(0, 1, 0x81, 0x00, 0, 2, 0x08, 0x00);
    b.ipv4(17, A, B);
    b.ports(7, 9);
  }
  {
    builder& b = add("gre with key", 0x0800, true, 17, ports_word(5, 6), 48);
    b.ipv4(47, 0x01010101, 0x02020202);
    b.put(0x20, 0x00, 0x08, 0x00, 0, 0, 0, 42);
    b.ipv4(17, A, B);
    b.ports(5, 6);
  }
  {
    builder& b = add("ah", 0x0800, true, 51, ports_word(0x1234, 0x5678), 24);
    b.ipv4(51, A, B);
    b.put(6, 4, 0, 0);
    b.ports(0x1234, 0x5678);
  }
  {
    builder& b = add("short ipv4", 0x0800, false, 0, 0, 0);
    b.put(0x45, 0, 0, 20, 0, 0);
  }
  {
    builder& b = add("unknown ethertype", 0x88b5, false, 0, 0, 0);
    b.ipv4(6, A, B);
  }
  {
    builder& b = add("pppoe with other ppp", 0x8864, false, 0, 0, 0);
    b.put(0x11, 0, 0, 1, 0, 22, 0xc0, 0x21);
  }
  for (int i = 0; i < n; ++i) {
    sk_buff* skb = rows[i].b.skb(rows[i].ethertype);
    dissected_flow f;
    bool ok = skb_flow_dissect(skb, &f);
    bool right = ok == rows[i].ok;
    if (ok && right)
      right = f.ip_proto == rows[i].ip_proto && f.ports == rows[i].ports && f.thoff == rows[i].thoff &&
              f.src == be32(A) && f.dst == be32(B);
    if (!right) ktest::fail(__FILE__, __LINE__, rows[i].name);
    kfree_skb(skb);
  }
}

KTEST(net_flow, both_directions_share_a_hash_fragments_hash_addresses) {
  builder ab, ba, frag1, frag2;
  ab.ipv4(6, A, B);
  ab.ports(40000, 80);
  ba.ipv4(6, B, A);
  ba.ports(80, 40000);
  frag1.ipv4(17, A, B, 0x2000);
  frag1.ports(1, 2);
  frag2.ipv4(17, A, B, 0x0010);
  frag2.ports(3, 4);
  sk_buff* s[4] = {ab.skb(0x0800), ba.skb(0x0800), frag1.skb(0x0800), frag2.skb(0x0800)};
  for (sk_buff* skb : s) __skb_get_rxhash(skb);
  KEXPECT(s[0]->rxhash != 0);
  KEXPECT_EQ(s[0]->rxhash, s[1]->rxhash);
  KEXPECT(s[0]->l4_rxhash && s[1]->l4_rxhash);
  KEXPECT_EQ(s[2]->rxhash, s[3]->rxhash);
  KEXPECT(!s[2]->l4_rxhash);
  KEXPECT(s[2]->rxhash != s[0]->rxhash);
  for (sk_buff* skb : s) kfree_skb(skb);
  // Unreadable packets have no hash.
  builder junk;
  junk.put(0x45, 0);
  sk_buff* j = junk.skb(0x0800);
  __skb_get_rxhash(j);
  KEXPECT_EQ(j->rxhash, 0u);
  kfree_skb(j);
}

}  // namespace
}  // namespace zelvo
