// Address lists: primaries and secondaries, deletion of a primary with and
// without promotion of its secondaries, the notifications in their order,
// and the routes the addresses bring; long lifetimes ending on time; labels
// after a rename; gratuitous ARP.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

#include "../../kernel/ktest_sysctl.h"
#include "ktest_inet.h"
#include "ktest_inet_nic.h"
#include "ktest_tcp_user.h"

namespace zelvo {
namespace {

constexpr u32 RTNLGRP_IPV4_IFADDR = 5;

u32 ip(u32 a, u32 b, u32 c, u32 d) { return htonl_c(a << 24 | b << 16 | c << 8 | d); }

int add_on(net_device* dev, u32 local, u8 prefixlen, const char* label) {
  in_device* in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr* ifa = inet_alloc_ifa();
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = prefixlen;
  ifa->ifa_mask = inet_make_mask(prefixlen);
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  strlcpy(ifa->ifa_label, label, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  rtnl_lock();
  int err = __inet_insert_ifa(ifa, nullptr, 0);
  rtnl_unlock();
  return err;
}

int add(u32 local, u8 prefixlen) { return add_on(ktest::loopback(), local, prefixlen, "lo"); }

// As add, with lifetimes in seconds.
int add_timed(u32 local, u32 preferred, u32 valid) {
  in_device* in_dev = __in_dev_get_rtnl(ktest::loopback());
  inet_ifaddr* ifa = inet_alloc_ifa();
  ifa->ifa_local = ifa->ifa_address = local;
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  memcpy(ifa->ifa_label, "lo", 3);
  set_ifa_lifetime(ifa, valid, preferred);
  rtnl_lock();
  int err = __inet_insert_ifa(ifa, nullptr, 0);
  rtnl_unlock();
  return err;
}

void del(u32 local) {
  rtnl_lock();
  in_device* in_dev = __in_dev_get_rtnl(ktest::loopback());
  for (inet_ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
    if ((*ifap)->ifa_local != local) continue;
    __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
    break;
  }
  rtnl_unlock();
}

inet_ifaddr* find(u32 local) {
  for (inet_ifaddr* ifa = __in_dev_get_rtnl(ktest::loopback())->ifa_list; ifa; ifa = ifa->ifa_next)
    if (ifa->ifa_local == local) return ifa;
  return nullptr;
}

bool local_route(u32 addr) {
  flow_key fl{};
  fl.daddr = addr;
  fib_result res{};
  return !fib_table_lookup(fib_get_table(&init_net, RT_TABLE_LOCAL), &fl, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL &&
         res.prefixlen == 32;
}

// The address messages a listener got, as +local (20) or -local (21).
int next_event(ktest::netlink_listener& l, u32* local) {
  u8 buf[256];
  int len = l.next(buf, sizeof buf);
  if (len < 0) return 0;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  nlattr* a = nlmsg_find_attr(h, sizeof(ifaddrmsg), 2 /* IFA_LOCAL */);
  *local = a ? nla_get_u32(a) : 0;
  return h->nlmsg_type;
}

KTEST(devinet, secondaries_go_with_their_primary) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ktest::netlink_listener l(NETLINK_ROUTE, 1u << (RTNLGRP_IPV4_IFADDR - 1));
  KEXPECT_EQ(add(ip(10, 0, 0, 1), 24), 0);
  KEXPECT_EQ(add(ip(10, 0, 0, 2), 24), 0);
  KEXPECT_EQ(add(ip(10, 0, 0, 2), 24), -EEXIST);
  KEXPECT(!(find(ip(10, 0, 0, 1))->ifa_flags & IFA_F_SECONDARY));
  KEXPECT(find(ip(10, 0, 0, 2))->ifa_flags & IFA_F_SECONDARY);
  KEXPECT(local_route(ip(10, 0, 0, 2)));
  u32 local;
  while (next_event(l, &local)) {}
  // Without promotion the secondary is deleted first, then the primary.
  del(ip(10, 0, 0, 1));
  KEXPECT(find(ip(10, 0, 0, 2)) == nullptr);
  KEXPECT_EQ(next_event(l, &local), RTM_DELADDR);
  KEXPECT_EQ(local, ip(10, 0, 0, 2));
  KEXPECT_EQ(next_event(l, &local), RTM_DELADDR);
  KEXPECT_EQ(local, ip(10, 0, 0, 1));
  KEXPECT(!local_route(ip(10, 0, 0, 1)));
  KEXPECT(!local_route(ip(10, 0, 0, 2)));
  ktest::reset_lo();
}

KTEST(devinet, promotion_keeps_the_subnet) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  ipv4_devconf_set(&__in_dev_get_rtnl(ktest::loopback())->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1);
  ktest::netlink_listener l(NETLINK_ROUTE, 1u << (RTNLGRP_IPV4_IFADDR - 1));
  KEXPECT_EQ(add(ip(10, 0, 0, 1), 24), 0);
  KEXPECT_EQ(add(ip(10, 0, 0, 2), 24), 0);
  KEXPECT_EQ(add(ip(10, 0, 0, 3), 24), 0);
  u32 local;
  while (next_event(l, &local)) {}
  del(ip(10, 0, 0, 1));
  inet_ifaddr* promoted = find(ip(10, 0, 0, 2));
  KEXPECT(promoted && !(promoted->ifa_flags & IFA_F_SECONDARY));
  KEXPECT(find(ip(10, 0, 0, 3)) && (find(ip(10, 0, 0, 3))->ifa_flags & IFA_F_SECONDARY));
  // One delete, then one new-address message for the promoted address.
  KEXPECT_EQ(next_event(l, &local), RTM_DELADDR);
  KEXPECT_EQ(local, ip(10, 0, 0, 1));
  KEXPECT_EQ(next_event(l, &local), RTM_NEWADDR);
  KEXPECT_EQ(local, ip(10, 0, 0, 2));
  KEXPECT_EQ(next_event(l, &local), 0);
  KEXPECT(!local_route(ip(10, 0, 0, 1)));
  KEXPECT(local_route(ip(10, 0, 0, 2)));
  KEXPECT(local_route(ip(10, 0, 0, 3)));
  ipv4_devconf_set(&__in_dev_get_rtnl(ktest::loopback())->cnf, IPV4_DEVCONF_PROMOTE_SECONDARIES, 0);
  ktest::reset_lo();
}

// Which source address a destination gets, and who owns an address.
KTEST(devinet, source_address_choice) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  KEXPECT_EQ(add(ip(10, 0, 0, 1), 24), 0);
  KEXPECT_EQ(add(ip(192, 168, 5, 1), 24), 0);
  net_device* lo = ktest::loopback();
  KEXPECT_EQ(inet_select_addr(lo, ip(192, 168, 5, 9), RT_SCOPE_UNIVERSE), ip(192, 168, 5, 1));
  KEXPECT_EQ(inet_select_addr(lo, ip(10, 0, 0, 9), RT_SCOPE_UNIVERSE), ip(10, 0, 0, 1));
  // 127.0.0.1 has host scope: never chosen for a wider one.
  KEXPECT(inet_select_addr(lo, ip(8, 8, 8, 8), RT_SCOPE_UNIVERSE) != ip(127, 0, 0, 1));
  KEXPECT_EQ(inet_select_addr(lo, ip(127, 0, 0, 9), RT_SCOPE_HOST), ip(127, 0, 0, 1));
  KEXPECT(__ip_dev_find(&init_net, ip(192, 168, 5, 1), false) == lo);
  // Any address of a local prefix of lo is lo's; others belong to nobody.
  KEXPECT(__ip_dev_find(&init_net, ip(192, 168, 5, 2), false) == lo);
  KEXPECT(__ip_dev_find(&init_net, ip(11, 0, 0, 1), false) == nullptr);
  KEXPECT_EQ(inet_addr_type(&init_net, ip(10, 0, 0, 1)), RTN_LOCAL);
  KEXPECT_EQ(inet_addr_type(&init_net, ip(10, 0, 0, 7)), RTN_LOCAL);  // lo's prefix routes are local
  KEXPECT_EQ(inet_addr_type(&init_net, ip(224, 0, 0, 1)), RTN_MULTICAST);
  KEXPECT_EQ(inet_addr_type(&init_net, ip(11, 0, 0, 1)), RTN_UNICAST);
  ktest::reset_lo();
}

// Settings files written are reported to the netconf group (24): rp_filter
// of "default" alone and only when it changes; forwarding of "all" for
// "all", "default" and then every device.
KTEST(devinet, netconf_reports) {
  ktest::inet_up();
  ktest::netlink_listener l(NETLINK_ROUTE, 1u << (24 - 1));
  struct report {
    s32 index, forwarding, rp_filter;
  };
  auto next = [&](report* r) {
    u8 buf[256];
    int len = l.next(buf, sizeof buf);
    if (len < 0) return false;
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    auto value = [&](int type) {
      nlattr* a = nlmsg_find_attr(h, 4, type);
      return a ? static_cast<s32>(nla_get_u32(a)) : -100;
    };
    KEXPECT_EQ(h->nlmsg_type, 80);
    *r = report{value(NETCONFA_IFINDEX), value(NETCONFA_FORWARDING), value(NETCONFA_RP_FILTER)};
    return true;
  };
  auto write = [](const char* path, const char* text) {
    char b[8];
    strcpy(b, text);
    KEXPECT_EQ(ktest::file_io(path, b, strlen(b), 1), static_cast<ssize_t>(strlen(b)));
  };
  report r;
  while (next(&r)) {}
  const char* rp = "net/ipv4/conf/default/rp_filter";
  write(rp, "1\n");
  KASSERT(next(&r));
  KEXPECT_EQ(r.index, NETCONFA_IFINDEX_DEFAULT);
  KEXPECT_EQ(r.rp_filter, 1);
  KEXPECT_EQ(r.forwarding, -100);
  write(rp, "1\n");
  KEXPECT(!next(&r));
  write(rp, "0\n");
  KEXPECT(next(&r) && r.rp_filter == 0);
  for (int on = 1; on >= 0; --on) {
    write("net/ipv4/ip_forward", on ? "1\n" : "0\n");
    const s32 order[] = {NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT};
    int reports = 0;
    bool saw_lo = false;
    while (next(&r)) {
      if (reports < 2) KEXPECT_EQ(r.index, order[reports]);
      KEXPECT_EQ(r.forwarding, on);
      KEXPECT_EQ(r.rp_filter, -100);
      saw_lo |= r.index == ktest::loopback()->ifindex;
      ++reports;
    }
    KEXPECT(reports >= 3 && saw_lo);
  }
}

// A renamed device's addresses follow its name: the first takes the bare
// name, an alias keeps its suffix, a later plain label gets its position
// in the list, and a suffix too long for the name takes the label's end.
// Each address is announced again.
KTEST(devinet, rename_relabels_addresses) {
  net_device* dev = ktest::add_inet_nic(31);
  char alias[IFNAMSIZ];
  snprintf(alias, sizeof alias, "%s:1", dev->name);
  rtnl_lock();
  dev_change_flags(dev, dev->flags & ~IFF_UP);
  rtnl_unlock();
  KEXPECT_EQ(add_on(dev, ktest::nic_addr(31, 2), 24, alias), 0);
  KEXPECT_EQ(add_on(dev, ktest::nic_addr(31, 3), 24, dev->name), 0);
  ktest::netlink_listener l(NETLINK_ROUTE, 1u << (RTNLGRP_IPV4_IFADDR - 1));
  struct {
    const char* name;
    const char* labels[3];
  } const cases[] = {
      {"lan0", {"lan0", "lan0:1", "lan0:3"}},
      {"abcdefghijklmno", {"abcdefghijklmno", "abcdefghijklm:1", "abcdefghijklm:3"}},
  };
  for (const auto& c : cases) {
    u32 local;
    while (next_event(l, &local)) {}
    rtnl_lock();
    KEXPECT_EQ(dev_change_name(dev, c.name), 0);
    rtnl_unlock();
    const inet_ifaddr* ifa = __in_dev_get_rtnl(dev)->ifa_list;
    for (const char* label : c.labels) {
      KASSERT(ifa != nullptr);
      KEXPECT_STREQ(ifa->ifa_label, label);
      ifa = ifa->ifa_next;
      KEXPECT_EQ(next_event(l, &local), RTM_NEWADDR);
    }
    KEXPECT_EQ(next_event(l, &local), 0);
  }
  ktest::drop_inet_nic(dev);
}

// Gratuitous ARP for each address: always when peers are to be notified;
// on an address change and on coming up only with "arp_notify".
KTEST(devinet, gratuitous_arp_announces_addresses) {
  net_device* dev = ktest::add_inet_nic(32);
  KEXPECT_EQ(add_on(dev, ktest::nic_addr(32, 2), 24, dev->name), 0);
  in_device* in_dev = __in_dev_get_rtnl(dev);
  struct {
    u32 event;
    int arp_notify;
    int frames;
  } const cases[] = {
      {NETDEV_NOTIFY_PEERS, 0, 2}, {NETDEV_CHANGEADDR, 0, 0}, {NETDEV_CHANGEADDR, 1, 2},
      {NETDEV_UP, 0, 0},           {NETDEV_UP, 1, 2},
  };
  for (const auto& c : cases) {
    ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ARP_NOTIFY, c.arp_notify);
    skb_queue_purge(&ktest::nic_of(dev)->sent);
    rtnl_lock();
    if (c.event == NETDEV_UP) {
      dev_change_flags(dev, dev->flags & ~IFF_UP);
      dev_change_flags(dev, dev->flags | IFF_UP);
    } else {
      call_netdevice_notifiers(c.event, dev);
    }
    rtnl_unlock();
    int frames = 0;
    while (sk_buff* skb = skb_dequeue(&ktest::nic_of(dev)->sent)) {
      // An ARP request whose sender and target are one of the addresses.
      const u8* arp = skb->data + ETH_HLEN;
      u32 sender = 0, target = 1;
      const bool is_request = skb->len >= ETH_HLEN + 28 && skb->data[12] == 0x08 && skb->data[13] == 0x06 &&
                              arp[7] == ARPOP_REQUEST;
      if (is_request) {
        memcpy(&sender, arp + 14, 4);
        memcpy(&target, arp + 24, 4);
      }
      if (sender == target && (sender == ktest::nic_addr(32, 1) || sender == ktest::nic_addr(32, 2))) frames++;
      kfree_skb(skb);
    }
    KEXPECT_EQ(frames, c.frames);
  }
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_ARP_NOTIFY, 0);
  ktest::drop_inet_nic(dev);
}

// Lifetimes longer than the two-minute sweep: the ageing runs when the
// next address is due, so deprecation and deletion come within a second of
// their time, not at the next sweep.
KTEST(devinet, long_lifetimes_end_on_time) {
  ktest::tcp_clock clock;
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  KEXPECT_EQ(add_timed(ip(10, 7, 0, 1), 150, 200), 0);
  int deprecated_at = -1, gone_at = -1;
  for (int second = 1; second <= 260 && gone_at < 0; ++second) {
    ktest::ticks(1000);
    raise_softirq(TIMER_SOFTIRQ);
    do_softirq();
    flush_workqueue(system_wq);
    const inet_ifaddr* ifa = find(ip(10, 7, 0, 1));
    if (ifa && (ifa->ifa_flags & IFA_F_DEPRECATED) && deprecated_at < 0) deprecated_at = second;
    if (!ifa) gone_at = second;
  }
  KEXPECT(deprecated_at >= 150 && deprecated_at <= 151);
  KEXPECT(gone_at >= 200 && gone_at <= 201);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
