// TCP over IPv4 through the offloads: received segments of one flow are
// merged only while they continue each other exactly (addresses, ports,
// identifications, sequence, acknowledgement, window, options), the
// merged packet carries every byte in order, and a super-packet cut in
// software gives segments with their own sequence numbers, flags, IP
// identifications and valid checksums.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

constexpr u32 SADDR = htonl_c(0x0A000001), DADDR = htonl_c(0x0A000002);
constexpr u32 ISN = 5000, ACK = 9000;
constexpr u32 HDRS = sizeof(iphdr) + 32;  // TCP with a timestamp option
constexpr u32 MSS = 1000;

u8 pattern(u32 seq) { return static_cast<u8>(seq * 13 + 1); }

// One received segment, as a change from the one before it.
struct seg {
  u32 payload = MSS;
  u8 flags = 0;  // beyond ACK
  u32 seq_skip = 0;
  u16 window = 500;
  u32 ack_add = 0;
  u16 id_skip = 0;
  bool may_fragment = false;  // DF clear
  bool bad_sum = false;
  u32 tsval = 100;
};

// Writes the IPv4 and TCP headers (with checksums) and the payload.
void fill_segment(u8* ip, const seg& s, u32 seq, u16 id) {
  const u32 len = HDRS + s.payload;
  memset(ip, 0, HDRS);
  auto* iph = reinterpret_cast<iphdr*>(ip);
  ip[0] = 0x45;
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->id = cpu_to_be16(id);
  iph->frag_off = cpu_to_be16(s.may_fragment ? 0 : IP_DF);
  iph->ttl = 64;
  iph->protocol = IPPROTO_TCP;
  iph->saddr = SADDR;
  iph->daddr = DADDR;
  iph->check = ip_fast_csum(iph, 5);
  auto* th = reinterpret_cast<tcphdr*>(ip + sizeof(iphdr));
  th->source = cpu_to_be16(1000);
  th->dest = cpu_to_be16(2000);
  th->seq = cpu_to_be32(seq);
  th->ack_seq = cpu_to_be32(ACK + s.ack_add);
  th->doff_res = 8 << 4;
  th->flags = static_cast<u8>(TCPHDR_ACK | s.flags);
  th->window = cpu_to_be16(s.window);
  u8* opt = reinterpret_cast<u8*>(th + 1);
  opt[0] = opt[1] = 1;
  opt[2] = 8;
  opt[3] = 10;
  u32 tsval = cpu_to_be32(s.tsval);
  memcpy(opt + 4, &tsval, 4);
  for (u32 i = 0; i < s.payload; ++i) ip[HDRS + i] = pattern(seq + i);
  u32 sum = csum_partial(th, static_cast<int>(len - sizeof(iphdr)), 0);
  th->check = csum_tcpudp_magic(SADDR, DADDR, len - sizeof(iphdr), IPPROTO_TCP, sum);
  if (s.bad_sum) th->check ^= 0x0101;
}

sk_buff* received_frame(net_device* dev, const seg& s, u32 seq, u16 id) {
  sk_buff* skb = netdev_alloc_skb(dev, ETH_HLEN + HDRS + s.payload);
  u8* f = skb_put(skb, ETH_HLEN + HDRS + s.payload);
  memset(f, 0, ETH_HLEN);
  memcpy(f, dev->dev_addr, ETH_ALEN);
  f[6] = 0x02;
  f[12] = 0x08;
  fill_segment(f + ETH_HLEN, s, seq, id);
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  skb->ip_summed = CHECKSUM_NONE;
  return skb;
}

// What went up the stack: each packet's payload, checked byte for byte
// against the sender's stream.
struct delivered_packet {
  u32 payload;
  u16 segs;
  u8 flags;
  bool intact;
};
delivered_packet delivered[8];
int n_delivered;

int tap(sk_buff* skb, net_device*, packet_type*, net_device*) {
  delivered_packet d{};
  u8 head[HDRS];
  if (skb->len >= HDRS && !skb_copy_bits(skb, 0, head, HDRS)) {
    const auto* iph = reinterpret_cast<const iphdr*>(head);
    const auto* th = reinterpret_cast<const tcphdr*>(head + sizeof(iphdr));
    d.payload = skb->len - HDRS;
    d.segs = skb_shinfo(skb)->gso_segs;
    d.flags = th->flags;
    d.intact = be16_to_cpu(iph->tot_len) == skb->len && !ip_fast_csum(iph, 5);
    u8* body = static_cast<u8*>(kmalloc(d.payload + 1, GFP_ATOMIC));
    d.intact = d.intact && body && !skb_copy_bits(skb, HDRS, body, static_cast<int>(d.payload));
    for (u32 i = 0; d.intact && i < d.payload; ++i) d.intact = body[i] == pattern(be32_to_cpu(th->seq) + i);
    kfree(body);
  }
  if (n_delivered < 8) delivered[n_delivered++] = d;
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

int poll_nothing(napi_struct*, int) { return 0; }

KTEST(tcp_gro, segments_merge_only_while_they_continue_each_other) {
  seg plain;
  seg psh;
  psh.flags = TCPHDR_PSH;
  seg other_window;
  other_window.window = 600;
  seg moved_ack;
  moved_ack.ack_add = 1;
  seg later_ts;
  later_ts.tsval = 101;
  seg gap;
  gap.seq_skip = MSS;
  seg id_gap;
  id_gap.id_skip = 1;
  seg fragment_ok;
  fragment_ok.may_fragment = true;
  seg pure_ack;
  pure_ack.payload = 0;
  seg corrupt;
  corrupt.bad_sum = true;
  seg shorter;
  shorter.payload = 400;
  seg cwr;
  cwr.flags = TCPHDR_CWR;
  const struct {
    const char* name;
    seg segs[4];
    int n;
    u32 payloads[4];  // of the packets that go up, in order
    int n_up;
    u8 merged_flags;  // of the first packet up
  } cases[] = {
      {"a flow ending with PSH goes up at once, merged", {plain, plain, plain, psh}, 4, {4 * MSS}, 1,
       TCPHDR_ACK | TCPHDR_PSH},
      {"a new window", {plain, other_window}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"a new acknowledgement", {plain, moved_ack}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"a new timestamp", {plain, later_ts}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"a sequence gap", {plain, gap}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"an identification gap", {plain, id_gap}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"fragmentable", {plain, fragment_ok}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"a pure ACK", {plain, pure_ack}, 2, {MSS, 0}, 2, TCPHDR_ACK},
      {"a broken checksum", {plain, corrupt}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
      {"a short segment ends the merge", {plain, shorter, plain}, 3, {MSS + 400, MSS}, 2, TCPHDR_ACK},
      {"congestion window reduced", {plain, cwr}, 2, {MSS, MSS}, 2, TCPHDR_ACK},
  };
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(81);
  KASSERT(dev != nullptr);
  packet_type pt = {};
  pt.type = cpu_to_be16(ETH_P_ALL);
  pt.dev = dev;
  pt.func = tap;
  dev_add_pack(&pt);
  napi_struct napi = {};
  netif_napi_add(dev, &napi, poll_nothing, 64);
  for (const auto& c : cases) {
    n_delivered = 0;
    u32 seq = ISN;
    u16 id = 1;
    local_bh_disable();
    for (int i = 0; i < c.n; ++i) {
      seq += c.segs[i].seq_skip;
      id = static_cast<u16>(id + c.segs[i].id_skip);
      napi_gro_receive(&napi, received_frame(dev, c.segs[i], seq, id));
      seq += c.segs[i].payload;
      ++id;
    }
    napi_gro_flush(&napi, false);  // the poll ends
    local_bh_enable();
    bool ok = KEXPECT_EQ(n_delivered, c.n_up);
    for (int i = 0; ok && i < c.n_up; ++i) {
      ok = KEXPECT_EQ(delivered[i].payload, c.payloads[i]) && KEXPECT(delivered[i].intact);
      u16 segs = c.payloads[i] > MSS ? static_cast<u16>((c.payloads[i] + MSS - 1) / MSS) : 0;
      ok = ok && (segs == 0 || KEXPECT_EQ(delivered[i].segs, segs));
    }
    ok = ok && KEXPECT_EQ(delivered[0].flags, c.merged_flags);
    if (!ok) printk("case: %s\n", c.name);
  }
  netif_napi_del(&napi);
  dev_remove_pack(&pt);
  ktest::remove_test_nic(dev);
}

// A super-packet of 2.5 segments with CWR, PSH and FIN cut in software:
// CWR stays on the first segment, PSH and FIN on the last; sequence numbers
// and identifications count on; every checksum verifies.
KTEST(tcp_gso, software_cut_fixes_every_segment) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(82);
  KASSERT(dev != nullptr);
  seg big;
  big.payload = 2 * MSS + 500;
  big.flags = TCPHDR_CWR | TCPHDR_PSH | TCPHDR_FIN;
  sk_buff* skb = alloc_skb(NET_SKB_PAD + ETH_HLEN + HDRS + big.payload, GFP_KERNEL);
  skb_reserve(skb, NET_SKB_PAD);
  u8* f = skb_put(skb, ETH_HLEN + HDRS + big.payload);
  memset(f, 0, ETH_HLEN);
  f[12] = 0x08;
  fill_segment(f + ETH_HLEN, big, ISN, 40);
  // On its way out: data at the link header.
  skb->dev = dev;
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + ETH_HLEN);
  skb->transport_header = static_cast<u16>(skb->network_header + sizeof(iphdr));
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_shinfo(skb)->gso_size = MSS;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN;
  // The sender leaves the checksum to be completed.
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_hdr(skb)->check = static_cast<u16>(~csum_tcpudp_magic(SADDR, DADDR, 32 + big.payload, IPPROTO_TCP, 0));
  skb->csum_start = skb->transport_header;
  skb->csum_offset = offsetof(tcphdr, check);

  sk_buff* segs = skb_gso_segment(skb, 0);
  KASSERT(segs != nullptr && !IS_ERR(segs));
  const u32 sizes[] = {MSS, MSS, 500};
  const u8 flags[] = {TCPHDR_ACK | TCPHDR_CWR, TCPHDR_ACK, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN};
  int n = 0;
  for (sk_buff* s = segs; s; s = s->next, ++n) {
    if (!KEXPECT(n < 3)) break;
    const iphdr* iph = ip_hdr(s);
    const tcphdr* th = tcp_hdr(s);
    const u32 tcp_len = sizes[n] + 32;
    KEXPECT_EQ(be16_to_cpu(iph->tot_len), static_cast<u16>(sizeof(iphdr) + tcp_len));
    KEXPECT_EQ(be16_to_cpu(iph->id), static_cast<u16>(40 + n));
    KEXPECT_EQ(ip_fast_csum(iph, 5), 0);
    KEXPECT_EQ(be32_to_cpu(th->seq), ISN + static_cast<u32>(n) * MSS);
    KEXPECT_EQ(th->flags, flags[n]);
    u8* bytes = static_cast<u8*>(kmalloc(tcp_len, GFP_KERNEL));
    KASSERT(!skb_copy_bits(s, static_cast<int>(skb_transport_header(s) - s->data), bytes, static_cast<int>(tcp_len)));
    u32 sum = csum_partial(bytes, static_cast<int>(tcp_len), 0);
    if (s->ip_summed == CHECKSUM_PARTIAL) {
      // Left partial: the field holds the pseudo-header's sum.
      KEXPECT_EQ(th->check,
                 static_cast<u16>(~csum_tcpudp_magic(SADDR, DADDR, tcp_len, IPPROTO_TCP, 0)));
    } else {
      KEXPECT_EQ(csum_tcpudp_magic(SADDR, DADDR, tcp_len, IPPROTO_TCP, sum), 0);
    }
    bool same = true;
    for (u32 i = 0; same && i < sizes[n]; ++i) same = bytes[32 + i] == pattern(be32_to_cpu(th->seq) + i);
    KEXPECT(same);
    kfree(bytes);
  }
  KEXPECT_EQ(n, 3);
  kfree_skb_list(segs);
  kfree_skb(skb);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
