// IGMP and the multicast socket calls: a MIPS program joins a group on lo
// and receives what is sent to it, filters sources, and gets its own
// group traffic back from an Ethernet device (user/programs/inet_mcast.c);
// on a test Ethernet device the reports, leave messages and state-change
// records of each version go out as the device's setting asks, source
// filters are merged and reported, queries are answered, and
// /proc/net/igmp and /proc/net/mcfilter list the groups and sources.
#include <zelvo/ktest.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"
#include "ktest_inet_nic.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return htonl_c(a << 24 | b << 16 | c << 8 | d); }
constexpr u32 GROUP = ip(239, 1, 2, 3);
constexpr u32 IP_OFF = ETH_HLEN, IGMP_OFF = ETH_HLEN + 24;

struct nic_fixture {
  ktest::tcp_clock clock;
  net_device* dev;
  in_device* in_dev;

  nic_fixture() {
    ktest::inet_up();
    dev = ktest::add_test_nic(9);
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    in_dev = __in_dev_get_rtnl(dev);
    rtnl_unlock();
  }
  ~nic_fixture() { ktest::remove_test_nic(dev); }

  void force_version(int v) { ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_FORCE_IGMP_VERSION, v); }
  void join(u32 group) {
    rtnl_lock();
    ip_mc_inc_group(in_dev, group);
    rtnl_unlock();
  }
  void leave(u32 group) {
    rtnl_lock();
    ip_mc_dec_group(in_dev, group);
    rtnl_unlock();
  }
  void drain() { skb_queue_purge(&ktest::nic_of(dev)->sent); }
  // The next IGMP packet the device sent, or null.
  sk_buff* next_igmp() {
    while (sk_buff* skb = skb_dequeue(&ktest::nic_of(dev)->sent)) {
      if (skb->len >= IGMP_OFF + 8 && skb->data[IP_OFF + 9] == IPPROTO_IGMP) return skb;
      kfree_skb(skb);
    }
    return nullptr;
  }
};

u32 word_at(const sk_buff* skb, u32 off) {
  u32 v;
  memcpy(&v, skb->data + off, 4);
  return v;
}

// Hands an IGMP message to the receive handler as the device took it in;
// its checksum is filled in first when asked.
void receive(net_device* dev, u8* msg, u32 len, bool fill_checksum) {
  if (fill_checksum) {
    msg[2] = msg[3] = 0;
    u16 sum = csum_fold(csum_partial(msg, static_cast<int>(len), 0));
    memcpy(msg + 2, &sum, 2);
  }
  sk_buff* in = alloc_skb(64, GFP_KERNEL);
  memcpy(skb_put(in, len), msg, len);
  in->dev = dev;
  igmp_rcv(in);
}

// A state-change retransmission comes at a random time within the
// unsolicited interval (10 s), and the timer wheel may let a timer that far
// out slip by up to 1/256 of its delay: a window that ends at 10 s exactly
// misses the late ones.
constexpr u32 RETRANSMIT_WINDOW_MS = 10001 + 10001 / 256 + 1;

void run_ms(u32 ms) {
  for (u32 i = 0; i < ms; ++i) ktest::one_ms();
}

// What one sent IGMP packet says: the destination, the type, the group
// (or for a version 3 report the first record's type and group), and
// whether the IP header has Router Alert and TTL 1 and the checksum holds.
struct igmp_seen {
  u32 daddr;
  u8 type;
  u8 record_type;
  u16 records;
  u32 group;
  bool well_formed;
};

igmp_seen inspect(sk_buff* skb) {
  igmp_seen s{};
  const u8* iph = skb->data + IP_OFF;
  const u8* h = skb->data + IGMP_OFF;
  u32 len = skb->len - IGMP_OFF;
  s.daddr = word_at(skb, IP_OFF + 16);
  s.type = h[0];
  if (s.type == IGMPV3_HOST_MEMBERSHIP_REPORT && len >= 16) {
    s.records = static_cast<u16>(h[6] << 8 | h[7]);
    s.record_type = h[8];
    s.group = word_at(skb, IGMP_OFF + 12);
  } else {
    s.group = word_at(skb, IGMP_OFF + 4);
  }
  s.well_formed = iph[0] == 0x46 && iph[8] == 1 && iph[20] == 0x94 && iph[21] == 4 &&
                  csum_fold(csum_partial(h, static_cast<int>(len), 0)) == 0;
  kfree_skb(skb);
  return s;
}

KTEST(igmp, version_2_reports_and_leave) {
  nic_fixture f;
  f.force_version(2);
  f.drain();
  f.join(GROUP);
  f.join(GROUP);  // a second user: one record, one report
  run_ms(3);
  sk_buff* skb = f.next_igmp();
  KASSERT(skb != nullptr);
  igmp_seen s = inspect(skb);
  KEXPECT_EQ(s.type, IGMPV2_HOST_MEMBERSHIP_REPORT);
  KEXPECT_EQ(s.group, GROUP);
  KEXPECT_EQ(s.daddr, GROUP);
  KEXPECT(s.well_formed);
  KEXPECT(f.next_igmp() == nullptr);

  // Two more unsolicited reports within 10 s each.
  run_ms(20001);
  int reports = 0;
  while (sk_buff* r = f.next_igmp()) reports += inspect(r).type == IGMPV2_HOST_MEMBERSHIP_REPORT;
  KEXPECT_EQ(reports, 2);

  char text[1024];
  KASSERT(ktest::proc_net_text("igmp", text, sizeof text) > 0);
  char line[64];
  snprintf(line, sizeof line, "%d\t%-10s: %5d %7s\n", f.dev->ifindex, f.dev->name, 2, "V2");
  KEXPECT(strstr(text, line) != nullptr);
  KEXPECT(strstr(text, "\t\t\t\t030201EF     2 0:00000000\t\t1\n") != nullptr);
  KEXPECT(strstr(text, "\t\t\t\t010000E0     1 0:00000000\t\t0\n") != nullptr);

  f.leave(GROUP);  // one user left: nothing sent
  KEXPECT(f.next_igmp() == nullptr);
  f.leave(GROUP);
  skb = f.next_igmp();
  KASSERT(skb != nullptr);
  s = inspect(skb);
  KEXPECT_EQ(s.type, IGMP_HOST_LEAVE_MESSAGE);
  KEXPECT_EQ(s.daddr, IGMP_ALL_ROUTER);
  KEXPECT_EQ(s.group, GROUP);
  KEXPECT_EQ(f.in_dev->mc_group_count, 1u);  // all-hosts
}

KTEST(igmp, version_3_state_changes_and_general_query) {
  nic_fixture f;
  f.force_version(0);
  f.drain();
  f.join(GROUP);
  // CHANGE_TO_EXCLUDE {} twice: 2 ms after the join, then within 10 s.
  int changes = 0;
  for (int round = 0; round < 2; ++round) {
    run_ms(round ? 10001 : 3);
    while (sk_buff* skb = f.next_igmp()) {
      igmp_seen s = inspect(skb);
      KEXPECT_EQ(s.daddr, IGMPV3_ALL_MCR);
      KEXPECT_EQ(s.type, IGMPV3_HOST_MEMBERSHIP_REPORT);
      KEXPECT_EQ(s.records, 1u);
      KEXPECT_EQ(s.record_type, IGMPV3_CHANGE_TO_EXCLUDE);
      KEXPECT_EQ(s.group, GROUP);
      KEXPECT(s.well_formed);
      changes++;
    }
  }
  KEXPECT_EQ(changes, 2);

  // A general query (version 3, code 0x8A: 20.8 s) is answered with the
  // current state of every group but all-hosts.
  u8 query[12] = {IGMP_HOST_MEMBERSHIP_QUERY, 0x8A, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0};
  receive(f.dev, query, sizeof query, true);
  KEXPECT_EQ(f.in_dev->query_max_delay, 20800u);
  KEXPECT_EQ(f.in_dev->general_query_pending, 1);
  run_ms(20803);
  sk_buff* skb = f.next_igmp();
  KASSERT(skb != nullptr);
  igmp_seen s = inspect(skb);
  KEXPECT_EQ(s.records, 1u);
  KEXPECT_EQ(s.record_type, IGMPV3_MODE_IS_EXCLUDE);
  KEXPECT_EQ(s.group, GROUP);

  // Leaving sends CHANGE_TO_INCLUDE {} twice.
  f.drain();
  f.leave(GROUP);
  changes = 0;
  run_ms(3);
  run_ms(RETRANSMIT_WINDOW_MS);
  while (sk_buff* r = f.next_igmp()) changes += inspect(r).record_type == IGMPV3_CHANGE_TO_INCLUDE;
  KEXPECT_EQ(changes, 2);
  KEXPECT(f.in_dev->mc_deleted == nullptr);

  // Short and corrupted packets are dropped without effect.
  u8 bad[12];
  memcpy(bad, query, sizeof bad);
  bad[5] ^= 1;  // checksum no longer holds
  const u32 lens[] = {7, 12, 10};
  for (u32 len : lens) {
    f.in_dev->general_query_pending = 0;
    receive(f.dev, len == 12 ? bad : query, len, false);
    KEXPECT_EQ(f.in_dev->general_query_pending, 0);
  }
}

// A version 1 query switches the device to version 1 for 400 s.
KTEST(igmp, version_1_querier) {
  nic_fixture f;
  f.force_version(0);
  f.join(GROUP);
  run_ms(10010);
  f.drain();
  u8 query[8] = {IGMP_HOST_MEMBERSHIP_QUERY, 0, 0, 0, 0, 0, 0, 0};
  receive(f.dev, query, sizeof query, true);
  run_ms(10003);
  sk_buff* skb = f.next_igmp();
  KASSERT(skb != nullptr);
  igmp_seen s = inspect(skb);
  KEXPECT_EQ(s.type, IGMP_HOST_MEMBERSHIP_REPORT);
  KEXPECT_EQ(s.group, GROUP);
  f.leave(GROUP);  // version 1 sends no leave
  run_ms(3);
  KEXPECT(f.next_igmp() == nullptr);
}

// The records of one IGMPv3 report, with up to four sources each.
struct v3_record {
  u8 type;
  u32 group;
  u16 nsrcs;
  u32 src[4];
};

struct v3_report_seen {
  u16 count = 0;
  v3_record rec[8] = {};
  bool well_formed = false;
};

v3_report_seen parse_v3(sk_buff* skb) {
  v3_report_seen r;
  const u8* h = skb->data + IGMP_OFF;
  const u32 len = skb->len - IGMP_OFF;
  r.well_formed = h[0] == IGMPV3_HOST_MEMBERSHIP_REPORT && csum_fold(csum_partial(h, static_cast<int>(len), 0)) == 0;
  r.count = static_cast<u16>(h[6] << 8 | h[7]);
  u32 off = 8;
  for (u16 i = 0; i < r.count && off + 8 <= len; ++i) {
    v3_record* rec = i < 8 ? &r.rec[i] : nullptr;
    const u16 n = static_cast<u16>(h[off + 2] << 8 | h[off + 3]);
    if (rec) {
      rec->type = h[off];
      rec->nsrcs = n;
      memcpy(&rec->group, h + off + 4, 4);
      for (u16 j = 0; j < n && j < 4; ++j) memcpy(&rec->src[j], h + off + 8 + 4 * j, 4);
    }
    off += 8 + 4u * n;
  }
  r.well_formed = r.well_formed && off == len;
  kfree_skb(skb);
  return r;
}

constexpr u32 S1 = ip(10, 9, 0, 1), S2 = ip(10, 9, 0, 2), S3 = ip(10, 9, 0, 3);

// Source filter changes on a version 3 device: a switch to INCLUDE {S1}
// is a filter-mode change, then sources coming and going are ALLOW and
// BLOCK records, each sent twice (robustness 2).
KTEST(igmp, version_3_source_records) {
  nic_fixture f;
  f.force_version(0);
  f.join(GROUP);
  run_ms(10010);
  f.drain();
  struct step {
    const char* what;
    u32 mode;
    u32 source;
    bool add;
    u8 record;
  };
  const step steps[] = {
      {"to include S1", MCAST_INCLUDE, S1, true, IGMPV3_CHANGE_TO_INCLUDE},
      {"allow S2", MCAST_INCLUDE, S2, true, IGMPV3_ALLOW_NEW_SOURCES},
      {"block S1", MCAST_INCLUDE, S1, false, IGMPV3_BLOCK_OLD_SOURCES},
  };
  for (const step& st : steps) {
    rtnl_lock();
    if (st.record == IGMPV3_CHANGE_TO_INCLUDE) {
      // The one user moves from EXCLUDE {} to INCLUDE {S1}.
      KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, st.mode, 1, &st.source, 0), 0);
      KEXPECT_EQ(ip_mc_del_src(f.in_dev, GROUP, MCAST_EXCLUDE, 0, nullptr, 0), 0);
    } else if (st.add) {
      KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, st.mode, 1, &st.source, 1), 0);
    } else {
      KEXPECT_EQ(ip_mc_del_src(f.in_dev, GROUP, st.mode, 1, &st.source, 1), 0);
    }
    rtnl_unlock();
    int seen = 0;
    run_ms(3);
    run_ms(RETRANSMIT_WINDOW_MS);
    while (sk_buff* skb = f.next_igmp()) {
      v3_report_seen r = parse_v3(skb);
      KEXPECT(r.well_formed);
      KEXPECT_EQ(r.count, 1u);
      KEXPECT_EQ(r.rec[0].type, st.record);
      KEXPECT_EQ(r.rec[0].group, GROUP);
      KEXPECT_EQ(r.rec[0].nsrcs, 1u);
      KEXPECT_EQ(r.rec[0].src[0], st.source);
      seen++;
    }
    KEXPECT_EQ(seen, 2);
  }
  // The deleted source was freed after its last report.
  mc_group* im = f.in_dev->mc_list;
  while (im && im->group != GROUP) im = im->next;
  KASSERT(im != nullptr);
  KEXPECT(im->deleted_sources == nullptr);
  KEXPECT_EQ(im->filter_mode, MCAST_INCLUDE);

  // A group-and-source query naming none of the INCLUDE sources asks for
  // nothing; one naming S2 gets MODE_IS_INCLUDE {S2}.
  u8 query[20] = {IGMP_HOST_MEMBERSHIP_QUERY, 10, 0, 0, 0, 0, 0, 0, 2, 125, 0, 2};
  memcpy(query + 4, &GROUP, 4);
  memcpy(query + 12, &S1, 4);
  memcpy(query + 16, &S3, 4);
  receive(f.dev, query, sizeof query, true);
  run_ms(1003);
  KEXPECT(f.next_igmp() == nullptr);
  memcpy(query + 16, &S2, 4);
  receive(f.dev, query, sizeof query, true);
  run_ms(1003);
  sk_buff* skb = f.next_igmp();
  KASSERT(skb != nullptr);
  v3_report_seen r = parse_v3(skb);
  KEXPECT_EQ(r.rec[0].type, IGMPV3_MODE_IS_INCLUDE);
  KEXPECT_EQ(r.rec[0].nsrcs, 1u);
  KEXPECT_EQ(r.rec[0].src[0], S2);

  // Leaving an INCLUDE group blocks its sources.
  rtnl_lock();
  ip_mc_del_src(f.in_dev, GROUP, MCAST_INCLUDE, 1, &S2, 0);
  rtnl_unlock();
  f.leave(GROUP);
  run_ms(3);
  skb = f.next_igmp();
  KASSERT(skb != nullptr);
  r = parse_v3(skb);
  KEXPECT_EQ(r.rec[0].type, IGMPV3_BLOCK_OLD_SOURCES);
  KEXPECT_EQ(r.rec[0].src[0], S2);
  run_ms(RETRANSMIT_WINDOW_MS);
  KEXPECT(f.in_dev->mc_deleted == nullptr);
}

// Two users excluding {S1} and {S1, S2}: the device excludes only S1,
// and /proc/net/mcfilter shows both sources with their counts.
KTEST(igmp, exclude_filters_merge) {
  nic_fixture f;
  f.join(GROUP);
  f.join(GROUP);
  const u32 one[] = {S1}, two[] = {S1, S2};
  rtnl_lock();
  KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, MCAST_EXCLUDE, 1, one, 1), 0);
  KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, MCAST_EXCLUDE, 2, two, 1), 0);
  KEXPECT_EQ(ip_mc_del_src(f.in_dev, GROUP, MCAST_EXCLUDE, 1, &S3, 1), -ESRCH);
  KEXPECT_EQ(ip_mc_add_src(f.in_dev, ip(239, 9, 9, 9), MCAST_EXCLUDE, 1, one, 1), -ESRCH);
  rtnl_unlock();
  struct {
    u32 source;
    u16 proto;
    int accepted;
  } const cases[] = {{S1, IPPROTO_UDP, 0}, {S2, IPPROTO_UDP, 1}, {S3, IPPROTO_UDP, 1}, {S1, IPPROTO_IGMP, 1}};
  for (const auto& c : cases) KEXPECT_EQ(ip_check_mc_rcu(f.in_dev, GROUP, c.source, c.proto), c.accepted);
  KEXPECT_EQ(ip_check_mc_rcu(f.in_dev, ip(239, 9, 9, 9), S2, IPPROTO_UDP), 0);

  char text[1024];
  KASSERT(ktest::proc_net_text("mcfilter", text, sizeof text) > 0);
  char line[96];
  snprintf(line, sizeof line, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", f.dev->ifindex, f.dev->name, 0xEF010203u,
           0x0A090001u, 0ul, 2ul);
  KEXPECT(strstr(text, line) != nullptr);
  snprintf(line, sizeof line, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", f.dev->ifindex, f.dev->name, 0xEF010203u,
           0x0A090002u, 0ul, 1ul);
  KEXPECT(strstr(text, line) != nullptr);
  f.leave(GROUP);
  f.leave(GROUP);
}

// A record whose sources overflow the packet: CHANGE_TO_INCLUDE continues
// in a second packet with its own header; MODE_IS_EXCLUDE is cut.
KTEST(igmp, long_records_split_or_cut) {
  nic_fixture f;
  f.force_version(0);
  rtnl_lock();
  KEXPECT_EQ(dev_set_mtu(f.dev, 300), 0);  // 268 bytes of IGMP: 65 sources in one record
  rtnl_unlock();
  f.join(GROUP);
  run_ms(10010);
  f.drain();
  constexpr u32 N = 100;
  u32 sources[N];
  for (u32 i = 0; i < N; ++i) sources[i] = ip(10, 8, 0, static_cast<u8>(i + 1));
  rtnl_lock();
  KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, MCAST_INCLUDE, N, sources, 0), 0);
  KEXPECT_EQ(ip_mc_del_src(f.in_dev, GROUP, MCAST_EXCLUDE, 0, nullptr, 0), 0);
  rtnl_unlock();
  run_ms(3);
  u32 listed = 0, packets = 0;
  while (sk_buff* skb = f.next_igmp()) {
    KEXPECT(skb->len - IP_OFF <= 300u);
    v3_report_seen r = parse_v3(skb);
    KEXPECT(r.well_formed);
    KEXPECT_EQ(r.rec[0].type, IGMPV3_CHANGE_TO_INCLUDE);
    listed += r.rec[0].nsrcs;
    packets++;
  }
  KEXPECT_EQ(packets, 2u);
  KEXPECT_EQ(listed, N);

  // The same sources excluded: the current state is cut to one packet.
  rtnl_lock();
  KEXPECT_EQ(ip_mc_add_src(f.in_dev, GROUP, MCAST_EXCLUDE, N, sources, 0), 0);
  KEXPECT_EQ(ip_mc_del_src(f.in_dev, GROUP, MCAST_INCLUDE, N, sources, 0), 0);
  rtnl_unlock();
  run_ms(20010);
  f.drain();
  u8 query[12] = {IGMP_HOST_MEMBERSHIP_QUERY, 10, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0};
  receive(f.dev, query, sizeof query, true);
  run_ms(1003);
  sk_buff* skb = f.next_igmp();
  KASSERT(skb != nullptr);
  v3_report_seen r = parse_v3(skb);
  KEXPECT(r.well_formed);
  KEXPECT_EQ(r.rec[0].type, IGMPV3_MODE_IS_EXCLUDE);
  KEXPECT_EQ(r.rec[0].nsrcs, 65u);
  KEXPECT(f.next_igmp() == nullptr);
  f.leave(GROUP);
}

KTEST(igmp, program_filters_sources_over_lo) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("inet_mcast", "filters");
  KEXPECT_EQ(__in_dev_get_rtnl(ktest::loopback())->mc_group_count, 1u);
  ktest::reset_lo();
}

// A program's group traffic on an Ethernet device goes out on the wire and
// comes back to a member on this host only while multicast loop is on.
KTEST(igmp, program_gets_own_multicast_back_from_a_device) {
  ktest::tcp_clock clock;
  net_device* dev = ktest::add_inet_nic(9);
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  char index[12];
  snprintf(index, sizeof index, "%d", dev->ifindex);
  ktest::run_program("inet_mcast", "nic_loop", index);
  int datagrams = 0;
  while (sk_buff* skb = skb_dequeue(&ktest::nic_of(dev)->sent)) {
    datagrams += skb->len > IP_OFF + 20 && skb->data[IP_OFF + 9] == IPPROTO_UDP && word_at(skb, IP_OFF + 16) == GROUP;
    kfree_skb(skb);
  }
  KEXPECT_EQ(datagrams, 3);
  ktest::drop_inet_nic(dev);
  ktest::reset_lo();
}

KTEST(igmp, program_joins_and_receives_over_lo) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::run_program("inet_mcast", "members");
  // Every membership went with the sockets: only all-hosts is left.
  KEXPECT_EQ(__in_dev_get_rtnl(ktest::loopback())->mc_group_count, 1u);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
