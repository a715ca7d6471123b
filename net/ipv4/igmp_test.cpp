// IGMP and the multicast socket calls: a MIPS program joins a group on lo
// and receives what is sent to it (user/programs/inet_mcast.c); on a test
// Ethernet device the reports, leave messages and state-change records of
// each version go out as the device's setting asks, queries are answered,
// and /proc/net/igmp lists the groups.
#include <zelvo/ktest.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"
#include "ktest_inet.h"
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
  run_ms(10001);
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
