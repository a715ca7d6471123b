// The checksum of sent segments: over lo, which sums nothing, a segment
// leaves with only the pseudo-header's sum prepared (and its receiver
// trusts it); over a device without checksum offload it leaves fully
// summed. Either way the bytes the peer queues are the ones sent, and the
// prepared sum, once completed, is the right one.
#include <zelvo/ktest.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4760;
constexpr u32 DATA = 1000;

// The first data segment lo transmits: its IP packet and checksum mode.
struct captured_segment {
  u8 packet[DATA + 128];
  u32 len;
  u8 ip_summed;
  bool seen;
};
captured_segment g_seg;

int capture(sk_buff* skb, net_device*, packet_type*, net_device*) {
  if (skb->pkt_type == PACKET_OUTGOING && !g_seg.seen) {
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
    u32 len = be16_to_cpu(iph->tot_len);
    const u8* end = skb_tail_pointer(skb);
    if (iph->protocol == IPPROTO_TCP && len > sizeof(iphdr) + sizeof(tcphdr) + 40 && len <= sizeof g_seg.packet &&
        reinterpret_cast<const u8*>(iph) + len <= end) {
      memcpy(g_seg.packet, iph, len);
      g_seg.len = len;
      g_seg.ip_summed = skb->ip_summed;
      g_seg.seen = true;
    }
  }
  kfree_skb(skb);
  return 0;
}

u8 byte_at(u32 i) { return static_cast<u8>(i * 13 + 5); }

// Whether the captured segment's checksum field, as sent, verifies.
bool sum_verifies(u8* packet, u32 len) {
  const iphdr* iph = reinterpret_cast<const iphdr*>(packet);
  u32 ihl = iph->ihl() * 4u;
  return csum_tcpudp_magic(iph->saddr, iph->daddr, len - ihl, IPPROTO_TCP, csum_partial(packet + ihl, static_cast<int>(len - ihl), 0)) == 0;
}

// Completes a prepared sum as an offloading device would.
void complete_sum(u8* packet, u32 len) {
  u32 ihl = reinterpret_cast<const iphdr*>(packet)->ihl() * 4u;
  tcphdr* th = reinterpret_cast<tcphdr*>(packet + ihl);
  th->check = csum_fold(csum_partial(th, static_cast<int>(len - ihl), 0));
}

KTEST(tcp_tx, segments_summed_in_software_or_left_to_the_device) {
  const struct {
    const char* name;
    bool offload;  // lo keeps its checksum features
    u8 ip_summed;
  } cases[] = {{"lo sums nothing", true, CHECKSUM_PARTIAL}, {"device without checksum offload", false, CHECKSUM_NONE}};
  packet_type tap{};
  tap.type = cpu_to_be16(ETH_P_ALL);
  tap.func = capture;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    net_device* lo = ktest::loopback();
    u64 features = lo->features;
    if (!c.offload) lo->features &= ~(NETIF_F_HW_CSUM | NETIF_F_IP_CSUM);
    g_seg = captured_segment{};
    dev_add_pack(&tap);
    u8 data[DATA];
    for (u32 i = 0; i < DATA; ++i) data[i] = byte_at(i);
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, DATA), static_cast<int>(DATA));
    dev_remove_pack(&tap);
    lo->features = features;

    KEXPECT(g_seg.seen);
    KEXPECT_EQ(g_seg.ip_summed, c.ip_summed);
    if (c.ip_summed == CHECKSUM_PARTIAL) {
      KEXPECT(!sum_verifies(g_seg.packet, g_seg.len));
      complete_sum(g_seg.packet, g_seg.len);
    }
    KEXPECT(sum_verifies(g_seg.packet, g_seg.len));
    u32 payload_at = g_seg.len - DATA;
    bool same = g_seg.len > DATA;
    for (u32 i = 0; same && i < DATA; ++i) same = g_seg.packet[payload_at + i] == byte_at(i);
    KEXPECT(same);

    // The peer (still in the accept queue) queued every byte as sent.
    request_sock* req = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    KEXPECT(req != nullptr);
    if (!req) continue;
    sock* child = req->child_sock;
    KEXPECT_EQ(tcp_sk(child)->recv_next - tcp_sk(child)->read_seq, DATA);
    u32 got = 0;
    same = true;
    sk_buff* skb;
    skb_queue_walk(&child->receive_queue, skb) {
      for (u32 i = 0; i < skb->len; ++i) same &= skb->data[i] == byte_at(got + i);
      got += skb->len;
    }
    KEXPECT_EQ(got, DATA);
    KEXPECT(same);
  }
}

}  // namespace
}  // namespace zelvo
