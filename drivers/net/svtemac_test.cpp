// The EMAC driver on the board's MAC model: probe and PHY search, the
// transmit ring (padding, a full ring, reclaim, reopen), the receive path
// with the engine's error statuses, the address filter and the link.
#include "svtemac.h"

#include <asm/srvt_board.h>
#include <zelvo/emac_ktest_seam.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/platform_device.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/ktest_tasks.h"
#include "../../net/ipv4/ktest_inet.h"
#include "ktest_svtemac.h"

namespace zelvo {

int ip_auto_config();
int ip_auto_config_setup(char* addrs);

namespace {

using namespace svtemac;
using namespace ktest_svtemac;

const u8 kOwn[ETH_ALEN] = {0x00, 0x10, 0x18, 0x5A, 0x3C, 0x01};
const u8 kPeer[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Frames the stack received on the device, by a tap on every protocol.
struct rx_tap {
  int frames;
  u32 last_len;
  u8 last[64];
};
rx_tap tap;
int tap_rcv(sk_buff* skb, net_device*, packet_type*, net_device*) {
  tap.frames++;
  tap.last_len = skb->len;
  memcpy(tap.last, skb->data, skb->len < 64 ? skb->len : 64);
  kfree_skb(skb);
  return 0;
}
packet_type tap_type = {.type = 0x0300 /* ETH_P_ALL, network order */, .dev = nullptr, .func = tap_rcv};

net_device* probe(int phy_id = -1) {
  static bool tapped;
  if (!tapped) {
    tapped = true;
    dev_add_pack(&tap_type);
  }
  return probe_mac0(phy_id);
}

sk_buff* frame(u32 len, const u8* dst = kPeer, u8 fill = 0xAB) {
  sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
  u8* p = skb_put(skb, len);
  memset(p, fill, len);
  memcpy(p, dst, ETH_ALEN);
  memcpy(p + ETH_ALEN, kOwn, ETH_ALEN);
  p[12] = 0x08;
  p[13] = 0x00;
  return skb;
}

// Lets time pass while the system workqueue runs (the link supervision).
void wait_ms(u32 ms) {
  KEXPECT(in_thread([ms] { msleep(ms); }));
}

// Feeds a frame to the model and lets the interrupt and the poll run.
int feed(const u8* dst, u32 len) {
  u8 buf[1600];
  memset(buf, 0x5C, sizeof buf);
  memcpy(buf, dst, ETH_ALEN);
  memcpy(buf + ETH_ALEN, kPeer, ETH_ALEN);
  buf[12] = 0x08;
  buf[13] = 0x00;
  int r = zs_ktest_emac_receive(0, buf, len);
  ticks(2);
  return r;
}

}  // namespace

KTEST(svtemac, probe_registers_eth0_with_the_firmware_address) {
  u64 mark = ktest::log_mark();
  net_device* dev = probe();
  KASSERT(dev);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "svtemac: registered interface #0 at 0x10080000 as 'eth0' (00:10:18:5a:3c:01)"));
  svtemac_devctrl* p = svtemac_priv(dev);
  KEXPECT_EQ(p->mii.phy_id, 1);  // found by the search
  KEXPECT_EQ(svtemac_get_device(), dev);
  KEXPECT_EQ(p->tx_free_desc, NR_TX_DESC);
  remove_mac0();
  KEXPECT_EQ(svtemac_get_device(), static_cast<net_device*>(nullptr));
}

KTEST(svtemac, no_phy_on_the_bus_leaves_the_device_unregistered) {
  bring_up();
  zs_ktest_emac_reset(0);
  zs_ktest_emac_phy_present(0, 0);
  u64 mark = ktest::log_mark();
  mac0_data.phy_id = -1;
  mac0.dev = {.platform_data = &mac0_data, .release = no_release};
  KEXPECT(in_thread([] { platform_device_register(&mac0); }));
  KEXPECT(strstr(ktest::log_since(mark), "svtemac: not registering interface #0 at 0x10080000 (no PHY detected)"));
  KEXPECT(!dev_get_drvdata(&mac0.dev));
  // The window was given back: a second probe can claim it.
  KEXPECT(__request_region(&iomem_resource, 0x10080000, 0x34F8, "check", 0));
  __release_region(&iomem_resource, 0x10080000, 0x34F8);
  remove_mac0();
}

KTEST(svtemac, silent_mdio_reads_all_ones_with_a_warning) {
  net_device* dev = probe();
  KASSERT(dev);
  zs_ktest_emac_mute_mdio(0, 1);
  u64 mark = ktest::log_mark();
  int value = 0;
  KEXPECT(in_thread([&] { value = svtemac_mdio_read(dev, 1, MII_BMSR); }));
  KEXPECT_EQ(value, 0xFFFF);
  KEXPECT(strstr(ktest::log_since(mark), "timed out"));
  zs_ktest_emac_mute_mdio(0, 0);
  KEXPECT(in_thread([&] { value = svtemac_mdio_read(dev, 1, 2); }));
  KEXPECT_EQ(value, 0x0362);  // the next transfer is not confused by the lost one
  remove_mac0();
}

KTEST(svtemac, short_frame_is_padded_with_zeros_to_60) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  u64 bytes = dev->stats.tx_bytes;
  KEXPECT_EQ(svtemac_net_xmit(frame(42), dev), NETDEV_TX_OK);
  KEXPECT_EQ(dev->stats.tx_bytes - bytes, 64u);
  u8 out[128];
  KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), 60);
  bool zeros = true;
  for (int i = 42; i < 60; ++i) zeros = zeros && out[i] == 0;
  KEXPECT(zeros);
  KEXPECT_EQ(out[41], 0xAB);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, full_ring_stops_the_queue_and_transmit_reclaims) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  svtemac_devctrl* p = svtemac_priv(dev);
  zs_ktest_emac_hold_tx(0, 1);
  for (int i = 0; i < NR_TX_DESC; ++i) KEXPECT_EQ(svtemac_net_xmit(frame(100), dev), NETDEV_TX_OK);
  KEXPECT(netif_queue_stopped(dev));
  KEXPECT_EQ(p->tx_free_desc, 0);
  sk_buff* extra = frame(100);
  KEXPECT_EQ(svtemac_net_xmit(extra, dev), NETDEV_TX_BUSY);
  // The engine sends them; with no receive traffic the poll never runs,
  // yet the next transmit finds room.
  zs_ktest_emac_hold_tx(0, 0);
  KEXPECT_EQ(svtemac_net_xmit(extra, dev), NETDEV_TX_OK);
  KEXPECT(!netif_queue_stopped(dev));
  KEXPECT_EQ(p->tx_free_desc, NR_TX_DESC - 1);
  int sent = 0;
  u8 out[128];
  while (zs_ktest_emac_sent(0, out, sizeof out) > 0) ++sent;
  KEXPECT_EQ(sent, NR_TX_DESC + 1);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, watchdog_reclaims_and_wakes) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  zs_ktest_emac_hold_tx(0, 1);
  for (int i = 0; i < NR_TX_DESC; ++i) svtemac_net_xmit(frame(60), dev);
  zs_ktest_emac_hold_tx(0, 0);
  KEXPECT(netif_queue_stopped(dev));
  svtemac_net_timeout(dev);
  KEXPECT(!netif_queue_stopped(dev));
  KEXPECT_EQ(svtemac_priv(dev)->tx_free_desc, NR_TX_DESC);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, close_drops_in_flight_frames_and_reopen_follows_the_engine_index) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  u8 out[128];
  for (int i = 0; i < 3; ++i) svtemac_net_xmit(frame(80), dev);
  while (zs_ktest_emac_sent(0, out, sizeof out) > 0) {
  }
  zs_ktest_emac_hold_tx(0, 1);
  svtemac_net_xmit(frame(80), dev);
  svtemac_net_xmit(frame(80), dev);
  close_dev(dev);
  KEXPECT_EQ(svtemac_priv(dev)->tx_free_desc, NR_TX_DESC);
  // The freed buffers' descriptors were taken from the engine.
  zs_ktest_emac_hold_tx(0, 0);
  KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), -1);
  KASSERT(open_dev(dev));
  KEXPECT_EQ(svtemac_priv(dev)->tx_next, 3);
  KEXPECT_EQ(svtemac_net_xmit(frame(90, kPeer, 0x11), dev), NETDEV_TX_OK);
  KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), 90);
  KEXPECT_EQ(out[89], 0x11);
  close_dev(dev);
  remove_mac0();
}

// A module's frame of up to three buffers: one descriptor per buffer
// present, flagged start, middle and end as they stand, gathered by the
// engine into one frame; a body without a tail makes the body the end, and
// a missing body leaves the head alone.
KTEST(svtemac, scatter_transmit_takes_one_descriptor_per_buffer) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  svtemac_devctrl* p = svtemac_priv(dev);
  u8* head = static_cast<u8*>(kmalloc(14, GFP_KERNEL));
  u8* body = static_cast<u8*>(kmalloc(50, GFP_KERNEL));
  u8* tail = static_cast<u8*>(kmalloc(20, GFP_KERNEL));
  KASSERT(head && body && tail);
  memcpy(head, kPeer, ETH_ALEN);
  memcpy(head + ETH_ALEN, kOwn, ETH_ALEN);
  head[12] = 0x08;
  head[13] = 0x00;
  memset(body, 0xB0, 50);
  memset(tail, 0x7A, 20);
  struct {
    u32 body_len, tail_len;
    int descs;
    u32 flags[3];  // of the descriptors used, in order
    int len;       // of the frame sent
  } cases[] = {
      {50, 20, 3, {DESC_SOP, 0, DESC_EOP}, 84},
      {50, 0, 2, {DESC_SOP, DESC_EOP}, 64},
      {0, 20, 1, {DESC_SOP | DESC_EOP}, 14},
  };
  for (auto& c : cases) {
    svtemac_xmit_check(dev);  // the previous case's descriptors
    zs_ktest_emac_hold_tx(0, 1);
    int first = p->tx_next, free_before = p->tx_free_desc;
    KEXPECT_EQ(svtemac_xmit_multibuf(0, head, 14, body, c.body_len, tail, c.tail_len, dev), 0);
    int used = free_before - p->tx_free_desc;
    KEXPECT_EQ(used, c.descs);
    for (int i = 0; i < used && i < 3; ++i) {
      u32 status = emac_read(p, TX_RING + 8 * (first + i));
      KEXPECT_EQ(status & (DESC_OWN | DESC_SOP | DESC_EOP | DESC_APPEND_CRC), DESC_OWN | DESC_APPEND_CRC | c.flags[i]);
    }
    zs_ktest_emac_hold_tx(0, 0);
    u8 out[128];
    KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), c.len);
    KEXPECT(!memcmp(out, head, 14));
    if (c.len > 14) KEXPECT_EQ(out[14], 0xB0);
    if (c.len == 84) KEXPECT_EQ(out[83], 0x7A);
    KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), -1);
  }
  // Nothing without a head.
  svtemac_xmit_check(dev);
  int free_before = p->tx_free_desc;
  KEXPECT_EQ(svtemac_xmit_multibuf(0, head, 0, body, 50, tail, 20, dev), 0);
  KEXPECT_EQ(p->tx_free_desc, free_before);
  close_dev(dev);
  kfree(head);
  kfree(body);
  kfree(tail);
  remove_mac0();
}

KTEST(svtemac, receive_statuses_are_counted_not_trusted) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  struct {
    u32 error_bits;
    s32 length;
    int clear_end;
    bool passed;
    u32 passed_len;
    u64 rtnl_link_stats64::*counter;
  } cases[] = {
      {0, -1, 0, true, 64, nullptr},                                 // 2 + 64 + 4 = length field 70
      {0, -1, 1, true, 64, nullptr},                                 // no end bit: warned, still handled
      {RX_ERR_CRC, -1, 0, false, 0, &rtnl_link_stats64::rx_crc_errors},
      {0, 4095, 0, false, 0, &rtnl_link_stats64::rx_length_errors},  // beyond the buffer
      {0, 8, 0, false, 0, &rtnl_link_stats64::rx_length_errors},     // shorter than pad and FCS
      {RX_ERR_OVERFLOW, -1, 0, false, 0, &rtnl_link_stats64::rx_over_errors},
  };
  for (auto& c : cases) {
    rtnl_link_stats64 before = dev->stats;
    tap = {};
    u64 mark = ktest::log_mark();
    zs_ktest_emac_inject(0, c.error_bits, c.length, c.clear_end);
    KEXPECT_EQ(feed(kOwn, 64), 0);
    KEXPECT_EQ(tap.frames, c.passed ? 1 : 0);
    KEXPECT_EQ(dev->stats.rx_packets - before.rx_packets, 1u);
    if (c.passed) {
      KEXPECT_EQ(tap.last_len, c.passed_len - ETH_HLEN);
    } else {
      KEXPECT_EQ(dev->stats.rx_errors - before.rx_errors, 1u);
      KEXPECT_EQ(dev->stats.rx_dropped - before.rx_dropped, 1u);
      KEXPECT_EQ(dev->stats.*c.counter - before.*c.counter, 1u);
    }
    if (c.clear_end) KEXPECT(strstr(ktest::log_since(mark), "svtemac: fragments not supported"));
  }
  // Every buffer was posted again: a ring's worth of frames still arrives.
  tap = {};
  for (int i = 0; i < NR_RX_DESC + 8; ++i) feed(kOwn, 100);
  KEXPECT_EQ(tap.frames, NR_RX_DESC + 8);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, filter_takes_own_broadcast_and_joined_groups_only) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x09};
  const u8 other[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  const u8 bcast[ETH_ALEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  KEXPECT_EQ(feed(kOwn, 60), 0);
  KEXPECT_EQ(feed(bcast, 60), 0);
  KEXPECT_EQ(feed(other, 60), 1);
  KEXPECT_EQ(feed(group, 60), 1);  // not joined
  KEXPECT(in_thread([&] {
    rtnl_lock();
    dev_mc_add(dev, group);
    rtnl_unlock();
  }));
  KEXPECT_EQ(feed(group, 60), 0);
  // Promiscuous: anything.
  KEXPECT(in_thread([&] {
    rtnl_lock();
    dev_set_promiscuity(dev, 1);
    rtnl_unlock();
  }));
  KEXPECT_EQ(feed(other, 60), 0);
  KEXPECT(in_thread([&] {
    rtnl_lock();
    dev_set_promiscuity(dev, -1);
    dev_mc_del(dev, group);
    rtnl_unlock();
  }));
  KEXPECT_EQ(feed(other, 60), 1);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, nine_groups_fall_back_to_all_multicast) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  svtemac_devctrl* p = svtemac_priv(dev);
  u8 groups[9][ETH_ALEN];
  for (int i = 0; i < 9; ++i) {
    const u8 g[ETH_ALEN] = {0x01, 0x00, 0x5E, 0x00, 0x01, static_cast<u8>(i)};
    memcpy(groups[i], g, ETH_ALEN);
  }
  // The groups the stack joined itself at open (all-hosts, once IPv4 is
  // up in this run) take slots too: the test fills the seven up to there.
  int own = dev->mc.count;
  KASSERT(own < 7);
  KEXPECT(in_thread([&] {
    rtnl_lock();
    for (int i = 0; i < 7 - own; ++i) dev_mc_add(dev, groups[i]);
    rtnl_unlock();
  }));
  KEXPECT_EQ(dev->mc.count, 7);
  KEXPECT(!(emac_read(p, RXCTL) & RXCTL_ALLMULTI));
  int valid = 0;
  for (auto& e : p->pm) valid += e.valid;
  KEXPECT_EQ(valid, 8);
  KEXPECT(in_thread([&] {
    rtnl_lock();
    dev_mc_add(dev, groups[7 - own]);
    dev_mc_add(dev, groups[8 - own]);
    rtnl_unlock();
  }));
  KEXPECT(emac_read(p, RXCTL) & RXCTL_ALLMULTI);
  valid = 0;
  for (auto& e : p->pm) valid += e.valid;
  KEXPECT_EQ(valid, 1);
  const u8 stray[ETH_ALEN] = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x01};
  KEXPECT_EQ(feed(stray, 60), 0);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, perfect_match_counts_and_replaces_the_least_used) {
  net_device* dev = probe();
  KASSERT(dev);
  svtemac_devctrl* p = svtemac_priv(dev);
  perfectmatch_clean(p, dev->dev_addr);
  u8 a[ETH_ALEN] = {0x01, 0x00, 0x5E, 0, 0, 1};
  perfectmatch_update(p, a);
  perfectmatch_update(p, a);
  int idx = -1;
  for (int i = 0; i < 8; ++i)
    if (p->pm[i].valid && !memcmp(p->pm[i].addr, a, ETH_ALEN)) idx = i;
  KASSERT(idx >= 0);
  KEXPECT_EQ(p->pm[idx].ref_count, 2);
  const int counts[8] = {3, 1, 1, 5, 2, 2, 4, 6};
  for (int i = 0; i < 8; ++i) {
    u8 x[ETH_ALEN] = {0x01, 0x00, 0x5E, 1, 0, static_cast<u8>(i)};
    p->pm[i] = {1, counts[i], {}};
    memcpy(p->pm[i].addr, x, ETH_ALEN);
  }
  u8 fresh[ETH_ALEN] = {0x01, 0x00, 0x5E, 2, 2, 2};
  perfectmatch_update(p, fresh);
  KEXPECT(!memcmp(p->pm[1].addr, fresh, ETH_ALEN));
  KEXPECT_EQ(emac_read(p, PM_HIGH + 8), PM_VALID | 0x0100u);
  KEXPECT_EQ(emac_read(p, PM_LOW + 8), 0x5E020202u);
  remove_mac0();
}

KTEST(svtemac, address_change_only_while_down_and_old_address_still_passes) {
  net_device* dev = probe();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  sockaddr sa = {};
  const u8 next[ETH_ALEN] = {0x00, 0x10, 0x18, 0x5A, 0x3C, 0x09};
  memcpy(sa.sa_data, next, ETH_ALEN);
  KEXPECT_EQ(svt_set_mac_addr(dev, &sa), -EBUSY);
  close_dev(dev);
  KEXPECT_EQ(svt_set_mac_addr(dev, &sa), 0);
  // Both addresses have a filter entry (until a receive-mode change cleans
  // the filter down to the new one).
  int own = 0, fresh = 0;
  for (auto& e : svtemac_priv(dev)->pm) {
    own += e.valid && !memcmp(e.addr, kOwn, ETH_ALEN);
    fresh += e.valid && !memcmp(e.addr, next, ETH_ALEN);
  }
  KEXPECT_EQ(own, 1);
  KEXPECT_EQ(fresh, 1);
  KASSERT(open_dev(dev));
  KEXPECT_EQ(feed(next, 60), 0);
  close_dev(dev);
  remove_mac0();
}

// Runs the link supervision once, on the system workqueue as its timer would.
void check_link(svtemac_devctrl* p) {
  schedule_work(&p->link_work);
  wait_ms(30);
}

int count(const char* log, const char* what) {
  int n = 0;
  for (const char* at = strstr(log, what); at; at = strstr(at + 1, what)) ++n;
  return n;
}

constexpr int kNoLink = 4;  // the model's answer to a frame while the wire is dead

KTEST(svtemac, carrier_comes_with_the_phy_link_at_open) {
  net_device* dev = probe();
  KASSERT(dev);
  KEXPECT(!netif_carrier_ok(dev));
  u64 mark = ktest::log_mark();
  KASSERT(open_dev(dev));
  wait_ms(20);
  KEXPECT(netif_carrier_ok(dev));
  KEXPECT_EQ(count(ktest::log_since(mark), "svtemac: eth0 NIC Link is Up 100 Mbps Full Duplex\n"), 1);
  KEXPECT(emac_read(svtemac_priv(dev), TXCTL) & 1);
  // The timer keeps watching: a link lost while nobody asks is noticed
  // within its second.
  mark = ktest::log_mark();
  zs_ktest_emac_link(0, 0);
  wait_ms(1100);
  KEXPECT(!netif_carrier_ok(dev));
  KEXPECT(strstr(ktest::log_since(mark), "svtemac: eth0 NIC Link is Down\n"));
  zs_ktest_emac_link(0, 1);
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, link_flapping_under_traffic_is_followed_and_traffic_resumes) {
  net_device* dev = probe();
  KASSERT(dev);
  svtemac_devctrl* p = svtemac_priv(dev);
  KASSERT(open_dev(dev));
  wait_ms(20);
  KASSERT(netif_carrier_ok(dev));
  u8 out[128];
  while (zs_ktest_emac_sent(0, out, sizeof out) > 0) {
  }
  for (int round = 0; round < 4; ++round) {
    u64 mark = ktest::log_mark();
    zs_ktest_emac_link(0, 0);
    // Frames in both directions are lost on a dead wire, and the driver
    // gives their descriptors back all the same.
    KEXPECT_EQ(feed(kOwn, 60), kNoLink);
    for (int i = 0; i < 8; ++i) KEXPECT_EQ(svtemac_net_xmit(frame(70), dev), NETDEV_TX_OK);
    KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), -1);
    check_link(p);
    KEXPECT(!netif_carrier_ok(dev));
    zs_ktest_emac_link(0, 1);
    check_link(p);
    KEXPECT(netif_carrier_ok(dev));
    const char* log = ktest::log_since(mark);
    KEXPECT_EQ(count(log, "svtemac: eth0 NIC Link is Down\n"), 1);
    KEXPECT_EQ(count(log, "svtemac: eth0 NIC Link is Up 100 Mbps Full Duplex\n"), 1);
    tap = {};
    KEXPECT_EQ(feed(kOwn, 60), 0);
    KEXPECT_EQ(tap.frames, 1);
    KEXPECT_EQ(svtemac_net_xmit(frame(90, kPeer, static_cast<u8>(round)), dev), NETDEV_TX_OK);
    KEXPECT_EQ(zs_ktest_emac_sent(0, out, sizeof out), 90);
    KEXPECT_EQ(out[89], round);
  }
  svtemac_xmit_check(dev);
  KEXPECT_EQ(p->tx_free_desc, NR_TX_DESC);
  // A partner with only 10 Mbit/s half duplex: the log and the MAC's duplex follow.
  u64 mark = ktest::log_mark();
  zs_ktest_emac_link(0, 0);
  check_link(p);
  zs_ktest_emac_partner(0, 0x4021);
  zs_ktest_emac_link(0, 1);
  check_link(p);
  KEXPECT(strstr(ktest::log_since(mark), "svtemac: eth0 NIC Link is Up 10 Mbps Half Duplex\n"));
  KEXPECT(!(emac_read(p, TXCTL) & 1));
  close_dev(dev);
  remove_mac0();
}

KTEST(svtemac, no_mdio_reports_a_fixed_100_full_link) {
  net_device* dev = probe(-2);
  KASSERT(dev);
  u64 mark = ktest::log_mark();
  KASSERT(open_dev(dev));
  wait_ms(50);
  KEXPECT(netif_carrier_ok(dev));
  KEXPECT(!strstr(ktest::log_since(mark), "Link is Down"));
  KEXPECT_EQ(svtemac_mdio_read(dev, -2, MII_BMSR), 0xFFFF);
  close_dev(dev);
  remove_mac0();
}

}  // namespace zelvo
