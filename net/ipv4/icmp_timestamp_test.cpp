// Timestamp requests received on a NIC: answered with the originate time
// copied and the time of day as receive and transmit time; a request too
// short to hold an originate time, or one sent to the broadcast address,
// is an input error and gets no answer.
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u8 NIC = 44;
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0x44, 2};
constexpr u32 ORIGINATE = 0x01020304;

// A timestamp request from 10.0.44.2 with payload_len bytes after the
// header (the originate time first, the rest zero).
ktest::frame timestamp_request(u32 payload_len) {
  ktest::frame f = ktest::ipv4_frame(IPPROTO_ICMP, sizeof(icmphdr) + payload_len);
  f.ip()->saddr = ktest::nic_addr(NIC, 2);
  f.ip()->daddr = ktest::nic_addr(NIC);
  ktest::reseal(f);
  u8* p = f.payload();
  icmphdr ih{};
  ih.type = ICMP_TIMESTAMP;
  ih.un.echo.id = cpu_to_be16(0x77);
  ih.un.echo.sequence = cpu_to_be16(3);
  memcpy(p, &ih, sizeof ih);
  u32 originate = cpu_to_be32(ORIGINATE);
  memcpy(p + sizeof ih, &originate, payload_len < 4 ? payload_len : 4);
  u16 sum = csum_fold(csum_partial(p, static_cast<int>(sizeof ih + payload_len), 0));
  memcpy(p + 2, &sum, 2);
  return f;
}

u32 ms_of_day() {
  timespec now;
  getnstimeofday(&now);
  return static_cast<u32>(now.tv_sec % 86400) * 1000u + static_cast<u32>(now.tv_nsec / 1000000);
}

KTEST(icmp, timestamp_request_on_a_nic_is_answered) {
  net_device* dev = ktest::add_inet_nic(NIC);
  ktest::set_neighbour(dev, ktest::nic_addr(NIC, 2), PEER_MAC);
  skb_queue* sent = &ktest::nic_of(dev)->sent;
  skb_queue_purge(sent);
  u32 before = ms_of_day();
  ktest::frame req = timestamp_request(12);
  ktest::inject_on(dev, req);
  u32 after = ms_of_day();
  sk_buff* out = skb_dequeue(sent);
  KASSERT(out != nullptr);
  const auto* iph = reinterpret_cast<const iphdr*>(out->data + ETH_HLEN);
  KEXPECT_EQ(iph->daddr, ktest::nic_addr(NIC, 2));
  KEXPECT_EQ(iph->saddr, ktest::nic_addr(NIC));
  KEXPECT_EQ(be16_to_cpu(iph->tot_len), sizeof(iphdr) + 20u);
  const u8* reply = out->data + ETH_HLEN + iph->ihl() * 4;
  KEXPECT_EQ(csum_fold(csum_partial(reply, 20, 0)), 0);
  icmphdr ih;
  memcpy(&ih, reply, sizeof ih);
  KEXPECT_EQ(ih.type, ICMP_TIMESTAMPREPLY);
  KEXPECT_EQ(ih.code, 0);
  KEXPECT_EQ(be16_to_cpu(ih.un.echo.id), 0x77);
  KEXPECT_EQ(be16_to_cpu(ih.un.echo.sequence), 3);
  u32 times[3];
  memcpy(times, reply + sizeof ih, sizeof times);
  KEXPECT_EQ(be32_to_cpu(times[0]), ORIGINATE);
  KEXPECT_EQ(times[1], times[2]);
  u32 now = be32_to_cpu(times[1]);
  if (before <= after) KEXPECT(now >= before && now <= after);  // not across midnight
  kfree_skb(out);
  KEXPECT(skb_dequeue(sent) == nullptr);

  // Three bytes cannot hold an originate time.
  u32 errors = icmp_statistics[ICMP_MIB_INERRORS];
  ktest::frame runt = timestamp_request(3);
  ktest::inject_on(dev, runt);
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_INERRORS], errors + 1);
  KEXPECT(skb_dequeue(sent) == nullptr);

  ktest::frame to_all = timestamp_request(12);
  to_all.ip()->daddr = ktest::nic_addr(NIC, 255);
  ktest::reseal(to_all);
  ktest::inject_on(dev, to_all);
  KEXPECT_EQ(icmp_statistics[ICMP_MIB_INERRORS], errors + 2);
  KEXPECT(skb_dequeue(sent) == nullptr);
  ktest::drop_inet_nic(dev);
}

}  // namespace
}  // namespace zelvo
