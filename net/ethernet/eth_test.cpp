// Ethernet helpers: cached headers, headers rebuilt once their destination
// is known, address changes, sysfs address text.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/dst.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_netdev.h"

namespace zelvo {
namespace {

KTEST(eth, cached_header_ends_at_the_network_header_and_follows_the_neighbour) {
  net_device* dev = ktest::add_test_nic(51);
  KASSERT(dev);
  auto* n = static_cast<neighbour*>(kzalloc(sizeof(neighbour), GFP_KERNEL));
  KASSERT(n);
  n->dev = dev;
  const u8 peer[ETH_ALEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(n->ha, peer, ETH_ALEN);
  hh_cache hh = {};
  KEXPECT_EQ(dev->header_ops->cache(n, &hh, ETH_P_802_3), -1);  // raw 802.3 is never cached
  KEXPECT_EQ(hh.hh_len, 0);
  KEXPECT_EQ(dev->header_ops->cache(n, &hh, ETH_P_IP), 0);
  KEXPECT_EQ(hh.hh_len, ETH_HLEN);
  const u8 expect[HH_DATA_MOD] = {0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x5a, 0, 0, 0, 51, 0x08, 0x00};
  KEXPECT_EQ(memcmp(hh.hh_data, expect, sizeof expect), 0);
  const u8 moved[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
  dev->header_ops->cache_update(&hh, dev, moved);
  KEXPECT_EQ(memcmp(hh.hh_data + 2, moved, ETH_ALEN), 0);
  KEXPECT_EQ(memcmp(hh.hh_data + 8, dev->dev_addr, ETH_ALEN), 0);
  kfree(n);
  ktest::remove_test_nic(dev);
}

KTEST(eth, address_changes_are_checked_before_they_are_made) {
  net_device* dev = ktest::add_test_nic(52);
  KASSERT(dev);
  struct {
    const char* name;
    bool running;
    u32 priv_flags;
    u8 first;  // first byte of the new address
    int result;
  } cases[] = {
      {"stopped", false, 0, 0x02, 0},
      {"multicast address", false, 0, 0x01, -EADDRNOTAVAIL},
      {"running", true, 0, 0x02, -EBUSY},
      {"running, live change allowed", true, IFF_LIVE_ADDR_CHANGE, 0x02, 0},
  };
  for (const auto& c : cases) {
    rtnl_lock();
    if (c.running) dev_open(dev);
    dev->priv_flags = (dev->priv_flags & ~IFF_LIVE_ADDR_CHANGE) | c.priv_flags;
    sockaddr sa = {};
    const u8 addr[ETH_ALEN] = {c.first, 1, 2, 3, 4, 5};
    memcpy(sa.sa_data, addr, ETH_ALEN);
    u8 before[ETH_ALEN];
    memcpy(before, dev->dev_addr, ETH_ALEN);
    KEXPECT_EQ(eth_mac_addr(dev, &sa), c.result);
    KEXPECT_EQ(memcmp(dev->dev_addr, c.result ? before : addr, ETH_ALEN), 0);
    dev_close(dev);
    rtnl_unlock();
  }
  ktest::remove_test_nic(dev);
}

KTEST(eth, sysfs_address_text) {
  char buf[64];
  const u8 addr[ETH_ALEN] = {0x00, 0xab, 0x0c, 0xff, 0x10, 0x01};
  KEXPECT_EQ(sysfs_format_mac(buf, addr, ETH_ALEN), 18);
  KEXPECT_STREQ(buf, "00:ab:0c:ff:10:01\n");
  KEXPECT_EQ(sysfs_format_mac(buf, addr, 0), 1);
}

// A frame whose header was built without a destination, with route
// (noref, so the test keeps it) when gateway is not 0.
sk_buff* unresolved_frame(net_device* dev, u16 type, ipv4_route* rt) {
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  skb_put(skb, 40);
  skb->dev = dev;
  const u8 stale[ETH_ALEN] = {2, 2, 2, 2, 2, 2};
  KEXPECT_EQ(eth_header(skb, dev, type, nullptr, stale, skb->len), -ETH_HLEN);
  if (rt) skb_dst_set_noref(skb, &rt->dst);
  return skb;
}

KTEST(eth, rebuilt_headers_get_their_destination_through_arp) {
  net_device* dev = ktest::add_test_nic(53);
  KASSERT(dev);
  // Not IPv4: nothing to resolve, but the source becomes the device's.
  u64 mark = ktest::log_mark();
  sk_buff* skb = unresolved_frame(dev, 0x88b5, nullptr);
  KEXPECT_EQ(dev->header_ops->rebuild(skb), 0);
  auto* eth = reinterpret_cast<ethhdr*>(skb->data);
  KEXPECT_EQ(memcmp(eth->h_source, dev->dev_addr, ETH_ALEN), 0);
  char expect[64];
  snprintf(expect, sizeof expect, "%s: unable to resolve type 88B5 addresses.\n", dev->name);
  KEXPECT(strstr(ktest::log_since(mark), expect));
  kfree_skb(skb);
  // IPv4 to a broadcast or multicast next hop needs no neighbour.
  const struct {
    u32 gateway;
    u8 dest[ETH_ALEN];
  } direct[] = {
      {0xFFFFFFFFu, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {cpu_to_be32(0xE0000001u), {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
  };
  for (const auto& d : direct) {
    ipv4_route rt = {};
    rt.rt_gateway = d.gateway;
    skb = unresolved_frame(dev, ETH_P_IP, &rt);
    KEXPECT_EQ(eth_rebuild_header(skb), 0);
    KEXPECT_EQ(memcmp(reinterpret_cast<ethhdr*>(skb->data)->h_dest, d.dest, ETH_ALEN), 0);
    kfree_skb(skb);
  }
  // Without a route there is no next hop: dropped, 1.
  KEXPECT_EQ(eth_rebuild_header(unresolved_frame(dev, ETH_P_IP, nullptr)), 1);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
