// Reassembly of fragments received on lo, delivered to a UDP socket: order,
// overlaps, inconsistent ends, ECN mixes, oversize datagrams and time-outs.
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/jhash.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_frag.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_tasks.h"
#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::frame;
using ktest::LOOPBACK;

constexpr u16 PORT = 7100;
constexpr u32 DATA = 48;  // UDP header and 40 payload bytes

// The datagram the fragments carry: a UDP header then bytes i * 3.
u8 datagram[64];  // room for fragments reaching past the datagram

void build_datagram() {
  udphdr uh{cpu_to_be16(1234), cpu_to_be16(PORT), cpu_to_be16(DATA), 0};
  memcpy(datagram, &uh, sizeof uh);
  for (u32 i = sizeof uh; i < DATA; ++i) datagram[i] = static_cast<u8>(i * 3);
}

// A fragment of datagram bytes [from, to) with the given id and flags.
frame fragment(u16 id, u32 from, u32 to, bool more, u8 tos = 0, const u8* bytes = datagram) {
  frame f = ktest::ipv4_frame(IPPROTO_UDP, to - from);
  f.ip()->id = cpu_to_be16(id);
  f.ip()->tos = tos;
  f.ip()->frag_off = cpu_to_be16(static_cast<u16>((from / 8) | (more ? IP_MF : 0)));
  memcpy(f.payload(), bytes + from, to - from);
  ktest::reseal(f);
  return f;
}

struct udp_receiver {
  socket* sock = nullptr;
  udp_receiver() {
    sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
    sockaddr_in a{AF_INET, cpu_to_be16(PORT), LOOPBACK, {}};
    kernel_bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~udp_receiver() { sock_release(sock); }
  // The next datagram's UDP payload compared with want; -1 when none came.
  int next_matches(const u8* want, u32 len) {
    sk_buff* skb = skb_dequeue(&sock->sk->receive_queue);
    if (!skb) return -1;
    int ok = skb->len == len + sizeof(udphdr) && !memcmp(skb->data + sizeof(udphdr), want, len);
    kfree_skb(skb);
    return ok;
  }
};

// Evicts every queue left behind, so the next test starts from none.
void drop_all_queues() {
  int saved_low = ip4_frags_net.low_thresh;
  ip4_frags_net.low_thresh = 0;
  local_bh_disable();
  inet_frag_evictor(&ip4_frags_net, &ip4_frags, true);
  local_bh_enable();
  ip4_frags_net.low_thresh = saved_low;
}

// A frame as lo hands it on: data at the IP header.
sk_buff* received(const frame& f) {
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, ktest::loopback());
  return skb;
}

void setup() {
  ktest::inet_up();
  ktest::set_lo_up(true);
  build_datagram();
}

KTEST(inet_frag, reassembly_in_any_order) {
  setup();
  udp_receiver rx;
  const u32 cuts[][3] = {{0, 16, 1}, {16, 32, 1}, {32, DATA, 0}};
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  u16 id = 100;
  for (auto& order : orders) {
    u32 oks = ip_statistics[IPSTATS_MIB_REASMOKS];
    for (int k : order) ktest::inject(fragment(id, cuts[k][0], cuts[k][1], cuts[k][2]));
    KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMOKS], oks + 1);
    KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
    ++id;
  }
  KEXPECT_EQ(ip_frag_nqueues(&init_net), 0);
  KEXPECT_EQ(ip_frag_mem(&init_net), 0);
  ktest::reset_lo();
}

// Where fragments overlap, the one that starts earlier keeps its bytes.
KTEST(inet_frag, overlaps_keep_the_earlier_bytes) {
  setup();
  udp_receiver rx;
  u8 other[64];
  for (u32 i = 0; i < sizeof other; ++i) other[i] = static_cast<u8>(0xA0 ^ i);
  // [16, 40) of other bytes first, then [8, 24) and [0, 16) of the right ones:
  // the second trims the first's front; the rest of other survives.
  ktest::inject(fragment(200, 16, 40, true, 0, other));
  ktest::inject(fragment(200, 8, 24, true));
  ktest::inject(fragment(200, 0, 16, true));
  ktest::inject(fragment(200, 40, DATA, false));
  u8 want[DATA];
  memcpy(want, datagram, DATA);
  memcpy(want + 24, other + 24, 16);
  KEXPECT_EQ(rx.next_matches(want + 8, DATA - 8), 1);
  // A fragment covering queued ones replaces them whole.
  ktest::inject(fragment(201, 16, 24, true, 0, other));
  ktest::inject(fragment(201, 8, 40, true));
  ktest::inject(fragment(201, 0, 8, true));
  ktest::inject(fragment(201, 40, DATA, false));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
  ktest::reset_lo();
}

KTEST(inet_frag, inconsistent_datagrams_are_dropped) {
  setup();
  udp_receiver rx;
  // A second last fragment with another end, and one beyond the end, are refused.
  ktest::inject(fragment(300, 32, DATA, false));
  ktest::inject(fragment(300, 32, 40, false));
  ktest::inject(fragment(300, 40, 56, true));
  ktest::inject(fragment(300, 0, 32, true));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
  // Not-ECN-capable mixed with ECN-capable: the datagram is dropped.
  u32 fails = ip_statistics[IPSTATS_MIB_REASMFAILS];
  ktest::inject(fragment(301, 0, 24, true, 0));
  ktest::inject(fragment(301, 24, DATA, false, 2));
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMFAILS], fails + 1);
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), -1);
  // ECT and congestion experienced together come out marked CE.
  ktest::inject(fragment(302, 0, 24, true, 2));
  ktest::inject(fragment(302, 24, DATA, false, 3));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
  // Empty fragments and one ending past 65535 bytes are refused.
  frame empty = fragment(303, 0, 8, true);
  empty.ip()->tot_len = cpu_to_be16(20);
  empty.len = ETH_HLEN + 20;
  ktest::reseal(empty);
  ktest::inject(empty);
  frame far = fragment(304, 0, 16, false);
  far.ip()->frag_off = cpu_to_be16(8190);
  ktest::reseal(far);
  ktest::inject(far);
  KEXPECT_EQ(rx.next_matches(datagram, 0), -1);
  ktest::reset_lo();
  // The queues left incomplete would wait for a time-out of a clock the
  // tests hold still.
  drop_all_queues();
}

// A datagram left incomplete times out; the sender hears "time exceeded,
// reassembly" when the first fragment had come.
KTEST(inet_frag, timeout_sends_time_exceeded) {
  setup();
  int saved = ip4_frags_net.timeout;
  ip4_frags_net.timeout = 5;
  u32 exceeded = icmp_msg_out[ICMP_TIME_EXCEEDED];
  ktest::inject(fragment(400, 0, 16, true));
  ktest::inject(fragment(401, 16, 32, true));  // no first fragment: no message
  // A packet socket's reassembly sends nothing either.
  KEXPECT(ip_check_defrag(received(fragment(402, 0, 16, true)), IP_DEFRAG_AF_PACKET) == nullptr);
  KEXPECT(ip_frag_nqueues(&init_net) >= 3);
  for (int i = 0; i < 40000 && ip_frag_nqueues(&init_net); ++i) ktest::tick_once();
  net_rx_action_run();
  KEXPECT_EQ(ip_frag_nqueues(&init_net), 0);
  KEXPECT_EQ(ip_frag_mem(&init_net), 0);
  KEXPECT_EQ(icmp_msg_out[ICMP_TIME_EXCEEDED], exceeded + 1);
  ip4_frags_net.timeout = saved;
  ktest::reset_lo();
}

// Above the high threshold the oldest queues go until the memory held is
// back under the low one: the newest datagram still completes, the oldest
// cannot.
KTEST(inet_frag, eviction_above_high_threshold) {
  setup();
  udp_receiver rx;
  int saved_high = ip4_frags_net.high_thresh, saved_low = ip4_frags_net.low_thresh;
  ip4_frags_net.high_thresh = 20000;
  ip4_frags_net.low_thresh = 10000;
  u32 fails = ip_statistics[IPSTATS_MIB_REASMFAILS];
  constexpr u16 FIRST_ID = 1000, COUNT = 1000;
  for (u16 id = FIRST_ID; id < FIRST_ID + COUNT; ++id) ktest::inject(fragment(id, 0, 16, true));
  KEXPECT(ip_statistics[IPSTATS_MIB_REASMFAILS] > fails);
  KEXPECT(ip_frag_nqueues(&init_net) < COUNT);
  // The shared memory value lags by at most a batch per CPU.
  KEXPECT(ip_frag_mem(&init_net) <= ip4_frags_net.high_thresh + 2 * INET_FRAG_MEM_BATCH);
  ktest::inject(fragment(FIRST_ID + COUNT - 1, 16, DATA, false));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
  ktest::inject(fragment(FIRST_ID, 16, DATA, false));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), -1);
  // Forced down to a low threshold of 0, every queue goes.
  drop_all_queues();
  KEXPECT_EQ(ip_frag_nqueues(&init_net), 0);
  KEXPECT_EQ(ip_frag_mem(&init_net), 0);
  ip4_frags_net.high_thresh = saved_high;
  ip4_frags_net.low_thresh = saved_low;
  ktest::reset_lo();
}

// A queue that misses more than ipfrag_max_dist fragments of its source
// between two of its own starts over: what it held is dropped.
KTEST(inet_frag, queue_far_behind_its_source_starts_over) {
  setup();
  udp_receiver rx;
  KEXPECT_EQ(sysctl_ipfrag_max_dist, 64);
  const struct {
    u16 between;
    int delivered;
  } cases[] = {{64, 1}, {65, -1}};
  u16 id = 2000;
  for (auto& c : cases) {
    u16 own = id++;
    ktest::inject(fragment(own, 0, 16, true));
    for (u16 i = 0; i < c.between; ++i) ktest::inject(fragment(id++, 0, 16, true));
    u32 fails = ip_statistics[IPSTATS_MIB_REASMFAILS];
    ktest::inject(fragment(own, 16, DATA, false));
    KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), c.delivered);
    KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMFAILS], fails + (c.delivered < 0 ? 1 : 0));
    // Started over, the queue still takes the datagram whole.
    if (c.delivered < 0) {
      ktest::inject(fragment(own, 0, 16, true));
      KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), 1);
    }
  }
  drop_all_queues();
  ktest::reset_lo();
}

// A packet socket's fanout gets packets other than IPv4 fragments back as
// they are, and fragments only once their datagram is whole.
KTEST(inet_frag, check_defrag_for_packet_sockets) {
  setup();
  frame whole = ktest::ipv4_frame(IPPROTO_UDP, DATA);
  memcpy(whole.payload(), datagram, DATA);
  frame not_v4 = whole;
  not_v4.ip()->ihl_version = 0x65;
  frame not_ip = whole;
  not_ip.bytes[12] = 0x08;
  not_ip.bytes[13] = 0x06;
  frame truncated = fragment(500, 0, 16, true);
  truncated.ip()->tot_len = cpu_to_be16(200);
  const frame* untouched[] = {&whole, &not_v4, &not_ip, &truncated};
  for (const frame* f : untouched) {
    sk_buff* skb = received(*f);
    KEXPECT(ip_check_defrag(skb, IP_DEFRAG_AF_PACKET) == skb);
    kfree_skb(skb);
  }
  KEXPECT(ip_check_defrag(received(fragment(501, 16, DATA, false)), IP_DEFRAG_AF_PACKET) == nullptr);
  sk_buff* skb = ip_check_defrag(received(fragment(501, 0, 16, true)), IP_DEFRAG_AF_PACKET);
  KASSERT(skb != nullptr);
  KEXPECT_EQ(skb->len, static_cast<u32>(sizeof(iphdr) + DATA));
  KEXPECT_EQ(be16_to_cpu(ip_hdr(skb)->tot_len), sizeof(iphdr) + DATA);
  KEXPECT_EQ(memcmp(skb->data + sizeof(iphdr), datagram, DATA), 0);
  kfree_skb(skb);
  // Local delivery's queue of the same datagram is another one.
  udp_receiver rx;
  KEXPECT(ip_check_defrag(received(fragment(502, 0, 16, true)), IP_DEFRAG_AF_PACKET) == nullptr);
  ktest::inject(fragment(502, 16, DATA, false));
  KEXPECT_EQ(rx.next_matches(datagram + 8, DATA - 8), -1);
  drop_all_queues();
  ktest::reset_lo();
}

// A hash chain holds at most 128 queues: the fragment that would start the
// 129th is dropped, with a warning.
KTEST(inet_frag, chain_limit_drops_with_a_warning) {
  setup();
  drop_all_queues();
  // Identifications whose queues share one chain under the current secret.
  constexpr int WANT = INETFRAGS_MAXDEPTH + 1;
  u16 ids[WANT];
  int found = 0;
  for (u32 id = 1; id < 65536 && found < WANT; ++id) {
    u32 key = static_cast<u32>(cpu_to_be16(static_cast<u16>(id))) << 16 | IPPROTO_UDP;
    u32 h = jhash_3words(key, LOOPBACK, LOOPBACK, ip4_frags.rnd);
    if ((h & (INETFRAGS_HASHSZ - 1)) == 0) ids[found++] = static_cast<u16>(id);
  }
  KASSERT_EQ(found, WANT);
  for (int i = 0; i < INETFRAGS_MAXDEPTH; ++i) ktest::inject(fragment(ids[i], 0, 16, true));
  KEXPECT_EQ(ip_frag_nqueues(&init_net), INETFRAGS_MAXDEPTH);
  u32 fails = ip_statistics[IPSTATS_MIB_REASMFAILS];
  u64 mark = ktest::log_mark();
  ktest::inject(fragment(ids[INETFRAGS_MAXDEPTH], 0, 16, true));
  KEXPECT_EQ(ip_frag_nqueues(&init_net), INETFRAGS_MAXDEPTH);
  KEXPECT_EQ(ip_statistics[IPSTATS_MIB_REASMFAILS], fails + 1);
  KEXPECT(strstr(ktest::log_since(mark),
                 "IPv4: inet_frag_find: Fragment hash bucket list length grew over limit 128. Dropping fragment.\n"));
  drop_all_queues();
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
