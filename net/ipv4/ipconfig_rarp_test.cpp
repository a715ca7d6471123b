// Boot-time IP configuration by reverse ARP on a test device: the request
// it broadcasts, the replies it ignores, and the address the first good
// reply gives the device.
#include <zelvo/ktest.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <zelvo/utsname.h>

#include "../../kernel/ktest_tasks.h"
#include "../ktest_netdev.h"
#include "ktest_inet.h"
#include "ktest_ipconfig.h"

namespace zelvo {

int ip_auto_config();
int ip_auto_config_setup(char* addrs);

namespace {

constexpr u32 IC_RARP = 2, NONE = 0xFFFFFFFF;
constexpr u32 SERVER = htonl_c(0x0A010201), GIVEN = htonl_c(0x0A010203);  // 10.1.2.1 gives 10.1.2.3
constexpr u32 ARP_LEN = sizeof(arphdr) + 2 * (ETH_ALEN + 4);

struct rarp_frame {
  u8 bytes[ETH_HLEN + ARP_LEN];
  u32 len = sizeof bytes;
};

// A reverse reply from SERVER to dev giving it tip.
rarp_frame reply(net_device* dev, u32 tip) {
  rarp_frame f{};
  memset(f.bytes, 0xFF, ETH_ALEN);
  const u8 server_hw[ETH_ALEN] = {0x00, 0x5a, 0, 0, 0, 0x77};
  memcpy(f.bytes + ETH_ALEN, server_hw, ETH_ALEN);
  f.bytes[12] = 0x80;
  f.bytes[13] = 0x35;
  u8* p = f.bytes + ETH_HLEN;
  arphdr h{cpu_to_be16(1), cpu_to_be16(ETH_P_IP), ETH_ALEN, 4, cpu_to_be16(ARPOP_RREPLY)};
  memcpy(p, &h, sizeof h);
  p += sizeof h;
  memcpy(p, server_hw, ETH_ALEN);
  memcpy(p + ETH_ALEN, &SERVER, 4);
  memcpy(p + ETH_ALEN + 4, dev->dev_addr, ETH_ALEN);
  memcpy(p + 2 * ETH_ALEN + 4, &tip, 4);
  return f;
}

void receive(net_device* dev, const rarp_frame& f) {
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

// The reverse request the device broadcast, checked; false before it came.
bool request_seen(net_device* dev) {
  sk_buff* skb;
  while ((skb = skb_dequeue(&ktest::nic_of(dev)->sent)) && !(skb->data[12] == 0x80 && skb->data[13] == 0x35))
    kfree_skb(skb);
  if (!skb) return false;
  const u8* f = skb->data;
  const u8* arp = f + ETH_HLEN;
  const u8 zero[4] = {};
  KEXPECT_EQ(skb->len >= ETH_HLEN + ARP_LEN, true);
  KEXPECT(!memcmp(f, dev->broadcast, ETH_ALEN));
  KEXPECT(arp[6] == 0 && arp[7] == ARPOP_RREQUEST);
  KEXPECT(!memcmp(arp + 8, dev->dev_addr, ETH_ALEN) && !memcmp(arp + 18, dev->dev_addr, ETH_ALEN));
  KEXPECT(!memcmp(arp + 14, zero, 4) && !memcmp(arp + 24, zero, 4));
  kfree_skb(skb);
  return true;
}

// Answers the first request with replies to be ignored, then a good one.
void answer(net_device* dev, bool* answered) {
  if (*answered || !request_seen(dev)) return;
  *answered = true;
  rarp_frame wrong_op = reply(dev, htonl_c(0x0A090909));
  wrong_op.bytes[ETH_HLEN + 7] = ARPOP_RREQUEST;
  rarp_frame other_host = reply(dev, htonl_c(0x0A090908));
  other_host.bytes[ETH_HLEN + 18 + 5] ^= 1;  // target hardware address
  rarp_frame other_type = reply(dev, htonl_c(0x0A090907));
  other_type.bytes[ETH_HLEN + 1] = 6;
  rarp_frame cut = reply(dev, htonl_c(0x0A090906));
  cut.len -= 2;
  const rarp_frame* ignored[] = {&wrong_op, &other_host, &other_type, &cut};
  for (const rarp_frame* f : ignored) receive(dev, *f);
  KEXPECT_EQ(ic_got_reply, 0u);
  receive(dev, reply(dev, GIVEN));
}

KTEST(ipconfig_rarp, a_reverse_reply_gives_the_device_its_address) {
  ktest::inet_up();
  net_device* dev = ktest::add_test_nic(7);
  KASSERT(dev);
  // What the reply sets stays in the configuration's globals: a later
  // configuration would take the address as given by hand.
  ktest::ipconfig_settings settings;
  ic_got_reply = 0;
  ic_myaddr = ic_servaddr = ic_netmask = ic_gateway = NONE;
  char option[32];
  snprintf(option, sizeof option, ":::::%s:rarp", dev->name);
  ip_auto_config_setup(option);

  int result = -99;
  bool answered = false;
  KEXPECT(ktest::run_in_thread([&] { result = ip_auto_config(); }, 20000, [&] {
    ktest::tick_once();
    answer(dev, &answered);
  }));
  KEXPECT(answered);
  KEXPECT_EQ(result, 0);
  KEXPECT_EQ(ic_myaddr, GIVEN);
  KEXPECT_EQ(ic_servaddr, SERVER);
  KEXPECT_EQ(ic_proto_used & IC_RARP, IC_RARP);
  rtnl_lock();
  in_device* idev = __in_dev_get_rtnl(dev);
  KEXPECT(idev && idev->ifa_list && idev->ifa_list->ifa_local == GIVEN);
  rtnl_unlock();

  ktest::remove_test_nic(dev);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
