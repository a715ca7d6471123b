// The IPv6 helpers on hand-built packets: address classes, walks over
// extension headers (later fragments, truncated chains), option search,
// the unfragmentable part, UDP checksum set-up, identifications, and the
// protocol slots.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/net/udp.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

in6_addr addr6(u16 w0, u16 w1 = 0, u16 w5 = 0, u16 w6 = 0, u16 w7 = 0) {
  in6_addr a{};
  const u16 words[8] = {w0, w1, 0, 0, 0, w5, w6, w7};
  for (int i = 0; i < 8; ++i) a.s6_addr16[i] = cpu_to_be16(words[i]);
  return a;
}

KTEST(ipv6_helpers, address_types) {
  static const struct {
    const char* name;
    in6_addr addr;
    int type;
  } rows[] = {
      {"::1", addr6(0, 0, 0, 0, 1), 0x00020011},
      {"::", addr6(0), 0},
      {"::ffff:10.0.0.1", addr6(0, 0, 0xFFFF, 0x0A00, 1), 0x000E1000},
      {"::10.0.0.1", addr6(0, 0, 0, 0x0A00, 1), 0x000E0081},
      {"ff01::1", addr6(0xFF01, 0, 0, 0, 1), 0x00010012},
      {"ff02::1", addr6(0xFF02, 0, 0, 0, 1), 0x00020022},
      {"ff05::2", addr6(0xFF05, 0, 0, 0, 2), 0x00050042},
      {"ff0e::1", addr6(0xFF0E, 0, 0, 0, 1), 0x000E0002},
      {"fe80::1", addr6(0xFE80, 0, 0, 0, 1), 0x00020021},
      {"fec0::1", addr6(0xFEC0, 0, 0, 0, 1), 0x00050041},
      {"fc00::1", addr6(0xFC00, 0, 0, 0, 1), 0x000E0001},
      {"2001:db8::1", addr6(0x2001, 0x0DB8, 0, 0, 1), 0x000E0001},
      {"e000::1", addr6(0xE000, 0, 0, 0, 1), 0x000E0001},
  };
  for (const auto& r : rows)
    if (!KEXPECT_EQ(__ipv6_addr_type(&r.addr), r.type)) printk("address %s\n", r.name);
}

// A packet whose network header starts at its data.
struct ext_packet {
  sk_buff* skb;
  ext_packet(const u8* bytes, u32 len) : skb(alloc_skb(len + 64, GFP_KERNEL)) {
    memcpy(skb_put(skb, len), bytes, len);
    skb_reset_network_header(skb);
  }
  ~ext_packet() { kfree_skb(skb); }
  ext_packet(const ext_packet&) = delete;
  ext_packet& operator=(const ext_packet&) = delete;
};

// IPv6 header, hop-by-hop (8), routing with one segment left (8),
// destination options (8), a fragment header, UDP (8).
constexpr u32 CHAIN_LEN = 40 + 8 + 8 + 8 + 8 + 8;
constexpr u32 HOP_AT = 40, ROUTING_AT = 48, DEST_AT = 56, FRAG_AT = 64, UDP_AT = 72;

void build_chain(u8* p, u16 frag_offset) {
  memset(p, 0, CHAIN_LEN);
  p[0] = 0x60;
  p[6] = NEXTHDR_HOP;
  p[HOP_AT] = NEXTHDR_ROUTING;
  p[ROUTING_AT] = NEXTHDR_DEST;
  p[ROUTING_AT + 3] = 1;  // segments left
  p[DEST_AT] = NEXTHDR_FRAGMENT;
  p[FRAG_AT] = NEXTHDR_UDP;
  const u16 field = cpu_to_be16(static_cast<u16>(frag_offset | 1));  // more fragments
  memcpy(p + FRAG_AT + 2, &field, 2);
}

KTEST(ipv6_helpers, header_walks_over_fragments) {
  u8 bytes[CHAIN_LEN];
  build_chain(bytes, 1480);
  {
    ext_packet later(bytes, CHAIN_LEN);
    u8 next = NEXTHDR_HOP;
    u16 frag_off = 0xFFFF;
    // A later fragment: the walk stops at its fragment header.
    KEXPECT_EQ(ipv6_skip_exthdr(later.skb, HOP_AT, &next, &frag_off), static_cast<int>(FRAG_AT));
    KEXPECT_EQ(next, NEXTHDR_FRAGMENT);
    KEXPECT_EQ(frag_off, cpu_to_be16(1480 | 1));
    u32 offset = 0;
    u16 fragoff = 0;
    int flags = 0;
    KEXPECT_EQ(ipv6_find_hdr(later.skb, &offset, -1, &fragoff, &flags), NEXTHDR_UDP);
    KEXPECT_EQ(fragoff, 1480);
    KEXPECT_EQ(offset, 0u);
    KEXPECT_EQ(flags, IP6_FH_F_FRAG);
    offset = 0;
    KEXPECT_EQ(ipv6_find_hdr(later.skb, &offset, NEXTHDR_UDP, nullptr, nullptr), -ENOENT);
    offset = 0;
    KEXPECT_EQ(ipv6_find_hdr(later.skb, &offset, NEXTHDR_ROUTING, nullptr, nullptr), NEXTHDR_ROUTING);
    KEXPECT_EQ(offset, ROUTING_AT);
  }
  build_chain(bytes, 0);
  ext_packet first(bytes, CHAIN_LEN);
  u8 next = NEXTHDR_HOP;
  u16 frag_off = 0;
  KEXPECT_EQ(ipv6_skip_exthdr(first.skb, HOP_AT, &next, &frag_off), static_cast<int>(UDP_AT));
  KEXPECT_EQ(next, NEXTHDR_UDP);
  u32 offset = 0;
  KEXPECT_EQ(ipv6_find_hdr(first.skb, &offset, NEXTHDR_UDP, nullptr, nullptr), NEXTHDR_UDP);
  KEXPECT_EQ(offset, UDP_AT);
  // A routing header with no segments left is passed over when asked.
  first.skb->data[ROUTING_AT + 3] = 0;
  offset = 0;
  int flags = IP6_FH_F_SKIP_RH;
  KEXPECT_EQ(ipv6_find_hdr(first.skb, &offset, NEXTHDR_ROUTING, nullptr, &flags), -ENOENT);
}

KTEST(ipv6_helpers, header_walks_refuse_broken_chains) {
  u8 bytes[CHAIN_LEN];
  build_chain(bytes, 0);
  // Cut inside the destination options header: its length byte is missing.
  ext_packet cut(bytes, DEST_AT + 1);
  u8 next = NEXTHDR_HOP;
  u16 frag_off;
  KEXPECT_EQ(ipv6_skip_exthdr(cut.skb, HOP_AT, &next, &frag_off), -1);
  u32 offset = 0;
  KEXPECT_EQ(ipv6_find_hdr(cut.skb, &offset, NEXTHDR_UDP, nullptr, nullptr), -EBADMSG);
  // An inner header that is not IPv6.
  offset = HOP_AT;
  KEXPECT_EQ(ipv6_find_hdr(cut.skb, &offset, NEXTHDR_UDP, nullptr, nullptr), -EBADMSG);
  // No next header ends the walk.
  bytes[HOP_AT] = NEXTHDR_NONE;
  ext_packet none(bytes, CHAIN_LEN);
  next = NEXTHDR_HOP;
  KEXPECT_EQ(ipv6_skip_exthdr(none.skb, HOP_AT, &next, &frag_off), -1);
  offset = 0;
  KEXPECT_EQ(ipv6_find_hdr(none.skb, &offset, NEXTHDR_UDP, nullptr, nullptr), -ENOENT);
}

KTEST(ipv6_helpers, option_search) {
  // A 24-byte destination options header at 40: pad1, padN of one byte,
  // then a home-address option (16 bytes of address).
  constexpr u8 OPTS[] = {NEXTHDR_UDP, 2, 0, 1, 1, 0, IPV6_TLV_HAO, 16};
  u8 bytes[40 + 24] = {0x60};
  memcpy(bytes + 40, OPTS, sizeof OPTS);
  ext_packet p(bytes, sizeof bytes);
  KEXPECT_EQ(ipv6_find_tlv(p.skb, 40, IPV6_TLV_HAO), 46);
  KEXPECT_EQ(ipv6_find_tlv(p.skb, 40, 5), -1);
  // Header longer than the packet; an option longer than its header.
  ext_packet short_packet(bytes, 40 + 16);
  KEXPECT_EQ(ipv6_find_tlv(short_packet.skb, 40, IPV6_TLV_HAO), -1);
  bytes[47] = 17;
  ext_packet long_option(bytes, sizeof bytes);
  KEXPECT_EQ(ipv6_find_tlv(long_option.skb, 40, IPV6_TLV_HAO), 46);
  KEXPECT_EQ(ipv6_find_tlv(long_option.skb, 40, 5), -1);
  // A length byte past the end of the header is not read.
  u8 edge[40 + 8] = {0x60};
  const u8 edge_opts[] = {NEXTHDR_UDP, 0, 0, 0, 0, 0, 0, 7};
  memcpy(edge + 40, edge_opts, sizeof edge_opts);
  ext_packet at_edge(edge, sizeof edge);
  KEXPECT_EQ(ipv6_find_tlv(at_edge.skb, 40, 5), -1);
  KEXPECT_EQ(ipv6_find_tlv(at_edge.skb, 200, 5), -1);
}

KTEST(ipv6_helpers, unfragmentable_part) {
  static const struct {
    const char* name;
    u8 chain[3];  // extension headers after the IPv6 header, then UDP
    bool home_address;
    u32 want;
    u32 nexthdr_at;  // where the next-header byte handed back lies
  } rows[] = {
      {"hop, routing, dest", {NEXTHDR_HOP, NEXTHDR_ROUTING, NEXTHDR_DEST}, false, 56, 48},
      {"hop, dest, routing", {NEXTHDR_HOP, NEXTHDR_DEST, NEXTHDR_ROUTING}, false, 64, 56},
      {"routing, dest with home address, hop", {NEXTHDR_ROUTING, NEXTHDR_DEST, NEXTHDR_HOP}, true, 64, 56},
  };
  for (const auto& r : rows) {
    u8 bytes[40 + 3 * 24 + 8] = {0x60};
    bytes[6] = r.chain[0];
    u32 at = 40;
    for (int i = 0; i < 3; ++i) {
      bytes[at] = i < 2 ? r.chain[i + 1] : NEXTHDR_UDP;
      if (r.chain[i] == NEXTHDR_DEST && r.home_address) {
        bytes[at + 1] = 2;  // 24 bytes: pad of 4, then the option
        bytes[at + 2] = 1;
        bytes[at + 3] = 2;
        bytes[at + 6] = IPV6_TLV_HAO;
        bytes[at + 7] = 16;
        at += 24;
      } else {
        at += 8;
      }
    }
    ext_packet p(bytes, at + 8);
    u8* nexthdr = nullptr;
    const u32 want = r.home_address ? at : r.want;
    bool ok = KEXPECT_EQ(ip6_find_1stfragopt(p.skb, &nexthdr), static_cast<int>(want));
    if (!r.home_address) ok = KEXPECT_EQ(nexthdr - p.skb->data, static_cast<long>(r.nexthdr_at)) && ok;
    if (!ok) printk("chain: %s\n", r.name);
  }
  // A chain that runs off the end: the walk stops inside the packet.
  u8 bytes[40 + 9] = {0x60, 0, 0, 0, 0, 0, NEXTHDR_HOP};
  bytes[40] = NEXTHDR_HOP;
  ext_packet cut(bytes, sizeof bytes);
  u8* nexthdr = nullptr;
  KEXPECT_EQ(ip6_find_1stfragopt(cut.skb, &nexthdr), 48);
}

// A UDP datagram over IPv6 from 2001:db8::1 to 2001:db8::2, its transport
// header at data (as the receive path hands it over).
struct udp6_datagram {
  sk_buff* skb;
  udphdr* uh;
  udp6_datagram(u16 len_field, u16 check, u32 payload) : skb(alloc_skb(128, GFP_KERNEL)) {
    skb_reserve(skb, 40);
    skb_push(skb, 40);
    skb_reset_network_header(skb);
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb->data);
    *ip6 = ipv6hdr{};
    ip6->priority_version = 0x60;
    ip6->saddr = addr6(0x2001, 0x0DB8, 0, 0, 1);
    ip6->daddr = addr6(0x2001, 0x0DB8, 0, 0, 2);
    skb_pull(skb, 40);
    uh = reinterpret_cast<udphdr*>(skb_put(skb, sizeof(udphdr) + payload));
    for (u32 i = 0; i < payload; ++i) reinterpret_cast<u8*>(uh + 1)[i] = static_cast<u8>(i * 7 + 1);
    *uh = udphdr{cpu_to_be16(5000), cpu_to_be16(53), cpu_to_be16(len_field), check};
  }
  ~udp6_datagram() { kfree_skb(skb); }
  udp6_datagram(const udp6_datagram&) = delete;
  udp6_datagram& operator=(const udp6_datagram&) = delete;
  const ipv6hdr* ip6() const { return reinterpret_cast<const ipv6hdr*>(skb_network_header(skb)); }
  // Fills the checksum field the sender would.
  void sign(u8 proto) {
    uh->check = 0;
    u16 c = csum_ipv6_magic(&ip6()->saddr, &ip6()->daddr, skb->len, proto, csum_partial(skb->data, static_cast<int>(skb->len), 0));
    uh->check = c ? c : 0xFFFF;
  }
};

KTEST(ipv6_helpers, udp_checksum_setup) {
  static const struct {
    const char* name;
    int proto;
    u16 len_field;  // UDP-Lite: the coverage
    u16 check;
    int result;
    u16 cscov;
    u8 partial;
  } rows[] = {
      {"UDP without checksum", IPPROTO_UDP, 20, 0, 1, 20, 0},
      {"UDP-Lite without checksum", IPPROTO_UDPLITE, 0, 0, 1, 20, 0},
      {"UDP-Lite coverage 4", IPPROTO_UDPLITE, 4, 0x1234, 1, 20, 0},
      {"UDP-Lite coverage past the end", IPPROTO_UDPLITE, 21, 0x1234, 1, 20, 0},
      {"UDP-Lite coverage 0: all of it", IPPROTO_UDPLITE, 0, 0x1234, 0, 20, 0},
      {"UDP-Lite coverage 8", IPPROTO_UDPLITE, 8, 0x1234, 0, 8, 1},
      {"UDP-Lite coverage 20", IPPROTO_UDPLITE, 20, 0x1234, 0, 20, 0},
  };
  for (const auto& r : rows) {
    udp6_datagram d(r.len_field, r.check, 12);
    bool ok = KEXPECT_EQ(udp6_csum_init(d.skb, d.uh, r.proto), r.result);
    ok = KEXPECT_EQ(UDP_SKB_CB(d.skb)->cscov, r.cscov) && ok;
    ok = KEXPECT_EQ(UDP_SKB_CB(d.skb)->partial_cov, r.partial) && ok;
    if (!ok) printk("row: %s\n", r.name);
  }
  // The sum left behind completes a verification over the datagram; a
  // damaged byte makes it fail.
  for (int damage = 0; damage < 2; ++damage) {
    udp6_datagram d(20, 0, 12);
    d.sign(IPPROTO_UDP);
    d.skb->data[10] = static_cast<u8>(d.skb->data[10] ^ damage);
    KEXPECT_EQ(udp6_csum_init(d.skb, d.uh, IPPROTO_UDP), 0);
    KEXPECT_EQ(d.skb->ip_summed, static_cast<u8>(CHECKSUM_NONE));
    const u16 folded = csum_fold(csum_partial(d.skb->data, static_cast<int>(d.skb->len), d.skb->csum));
    if (damage) KEXPECT(folded != 0);
    else KEXPECT_EQ(folded, 0);
  }
  // A device sum that checks out needs no second look.
  udp6_datagram d(20, 0, 12);
  d.sign(IPPROTO_UDP);
  d.skb->ip_summed = CHECKSUM_COMPLETE;
  d.skb->csum = csum_partial(d.skb->data, static_cast<int>(d.skb->len), 0);
  KEXPECT_EQ(udp6_csum_init(d.skb, d.uh, IPPROTO_UDP), 0);
  KEXPECT_EQ(d.skb->ip_summed, static_cast<u8>(CHECKSUM_UNNECESSARY));
}

KTEST(ipv6_helpers, fragment_identifications) {
  ktest::inet_up();
  const int saved = atomic_read(&ipv6_fragmentation_id);
  frag_hdr fh{};
  // Without a route (or one that keeps no peer) the global counter counts,
  // and it never hands out 0.
  atomic_set(&ipv6_fragmentation_id, -1);
  ipv6_select_ident(&fh, nullptr);
  KEXPECT_EQ(be32_to_cpu(fh.identification), 1u);
  rt6_info nopeer{addr6(0x2001, 0x0DB8, 0, 0, 9), RTF_NOPEER};
  ipv6_select_ident(&fh, &nopeer);
  KEXPECT_EQ(be32_to_cpu(fh.identification), 2u);
  // A route to a peer: the peer's own counter, one step per fragment.
  rt6_info rt{addr6(0x2001, 0x0DB8, 0, 0, 9), 0};
  ipv6_select_ident(&fh, &rt);
  const u32 first = be32_to_cpu(fh.identification);
  ipv6_select_ident(&fh, &rt);
  u32 second = be32_to_cpu(fh.identification);
  KEXPECT_EQ(second, first + 1 ? first + 1 : 1u);
  KEXPECT_EQ(atomic_read(&ipv6_fragmentation_id), 2);
  atomic_set(&ipv6_fragmentation_id, saved);
}

int handle_nothing(sk_buff*) { return 0; }

KTEST(ipv6_helpers, protocol_and_offload_slots) {
  constexpr u8 SLOT = 253;  // reserved for experiments: never taken
  const inet6_protocol mine{handle_nothing, 0}, theirs{handle_nothing, 1};
  KEXPECT_EQ(inet6_add_protocol(&mine, SLOT), 0);
  KEXPECT_EQ(inet6_add_protocol(&theirs, SLOT), -1);
  KEXPECT_EQ(inet6_protos[SLOT], &mine);
  KEXPECT_EQ(inet6_del_protocol(&theirs, SLOT), -1);
  KEXPECT_EQ(inet6_protos[SLOT], &mine);
  KEXPECT_EQ(inet6_del_protocol(&mine, SLOT), 0);
  KEXPECT(inet6_protos[SLOT] == nullptr);
  const inet_offload off_mine{}, off_theirs{};
  KEXPECT_EQ(inet6_add_offload(&off_mine, SLOT), 0);
  KEXPECT_EQ(inet6_add_offload(&off_theirs, SLOT), -1);
  KEXPECT_EQ(inet6_offloads[SLOT], &off_mine);
  KEXPECT_EQ(inet6_del_offload(&off_theirs, SLOT), -1);
  KEXPECT_EQ(inet6_del_offload(&off_mine, SLOT), 0);
  KEXPECT(inet6_offloads[SLOT] == nullptr);
}

u32 seen_event;
void* seen_data;
int note_event(notifier_block*, u32 event, void* data) {
  seen_event = event;
  seen_data = data;
  return NOTIFY_OK;
}

KTEST(ipv6_helpers, address_events) {
  notifier_block nb{note_event, nullptr, 0};
  int data = 0;
  KEXPECT_EQ(register_inet6addr_notifier(&nb), 0);
  KEXPECT_EQ(inet6addr_notifier_call_chain(1, &data), static_cast<int>(NOTIFY_OK));
  KEXPECT_EQ(seen_event, 1u);
  KEXPECT_EQ(seen_data, static_cast<void*>(&data));
  KEXPECT_EQ(unregister_inet6addr_notifier(&nb), 0);
  seen_event = 0;
  KEXPECT_EQ(inet6addr_notifier_call_chain(2, &data), static_cast<int>(NOTIFY_DONE));
  KEXPECT_EQ(seen_event, 0u);
}

}  // namespace
}  // namespace zelvo
