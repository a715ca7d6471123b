// The IPv4 state of a network device (`in_device`): its settings and its
// list of addresses (`inet_ifaddr`), the address queries routing asks, and
// the address notifier chain the FIB follows.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct net;
struct nlmsghdr;
struct notifier_block;
struct pernet_operations;

// Per-device settings, numbered as in net.ipv4.conf (index - 1 here).
enum ipv4_devconf_index : int {
  IPV4_DEVCONF_FORWARDING = 1,
  IPV4_DEVCONF_MC_FORWARDING,
  IPV4_DEVCONF_PROXY_ARP,
  IPV4_DEVCONF_ACCEPT_REDIRECTS,
  IPV4_DEVCONF_SECURE_REDIRECTS,
  IPV4_DEVCONF_SEND_REDIRECTS,
  IPV4_DEVCONF_SHARED_MEDIA,
  IPV4_DEVCONF_RP_FILTER,
  IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
  IPV4_DEVCONF_BOOTP_RELAY,
  IPV4_DEVCONF_LOG_MARTIANS,
  IPV4_DEVCONF_TAG,
  IPV4_DEVCONF_ARPFILTER,
  IPV4_DEVCONF_MEDIUM_ID,
  IPV4_DEVCONF_NOXFRM,
  IPV4_DEVCONF_NOPOLICY,
  IPV4_DEVCONF_FORCE_IGMP_VERSION,
  IPV4_DEVCONF_ARP_ANNOUNCE,
  IPV4_DEVCONF_ARP_IGNORE,
  IPV4_DEVCONF_PROMOTE_SECONDARIES,
  IPV4_DEVCONF_ARP_ACCEPT,
  IPV4_DEVCONF_ARP_NOTIFY,
  IPV4_DEVCONF_ACCEPT_LOCAL,
  IPV4_DEVCONF_SRC_VMARK,
  IPV4_DEVCONF_PROXY_ARP_PVLAN,
  IPV4_DEVCONF_ROUTE_LOCALNET,
};
inline constexpr int IPV4_DEVCONF_MAX = 26;

struct ipv4_devconf {
  void* sysctl;
  int data[IPV4_DEVCONF_MAX];
  u32 state[1];  // bit i-1: setting i explicitly set
};
inline int ipv4_devconf_get(const ipv4_devconf* c, int index) { return c->data[index - 1]; }
inline void ipv4_devconf_set(ipv4_devconf* c, int index, int v) {
  c->data[index - 1] = v;
  c->state[0] |= 1u << (index - 1);
}
// The namespace's "all" and "default" blocks.
extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

// Address flags.
inline constexpr u8 IFA_F_SECONDARY = 0x01, IFA_F_DEPRECATED = 0x20, IFA_F_PERMANENT = 0x80;
inline constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFF;

struct in_device;

struct inet_ifaddr {
  hlist_node hash;
  inet_ifaddr* ifa_next;
  in_device* ifa_dev;
  rcu_head rcu_head;
  u32 ifa_local;
  u32 ifa_address;
  u32 ifa_mask;
  u32 ifa_broadcast;
  u8 ifa_scope;
  u8 ifa_flags;
  u8 ifa_prefixlen;
  char ifa_label[IFNAMSIZ];
  u32 ifa_valid_lft;
  u32 ifa_preferred_lft;
  u32 ifa_cstamp;
  u32 ifa_tstamp;
};

struct mc_group;

struct in_device {
  net_device* dev;
  atomic_t refcnt;
  int dead;
  inet_ifaddr* ifa_list;
  // Multicast groups (IGMP): those joined, newest first, and the count.
  mc_group* mc_list;
  u32 mc_group_count;
  mc_group* mc_deleted;  // groups left whose leaving is still being reported
  spinlock mc_deleted_lock;
  u32 v1_querier_until;  // jiffies; 0: no IGMPv1 querier heard
  u32 v2_querier_until;
  u32 query_max_delay;
  u8 robustness;
  u8 general_query_pending;
  u8 change_report_count;
  timer_list general_query_timer;
  timer_list change_report_timer;
  ipv4_devconf cnf;
  rcu_head rcu_head;
};

inline bool inet_ifa_match(u32 addr, const inet_ifaddr* ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
inline bool inet_ifa_primary(const inet_ifaddr* ifa) { return !(ifa->ifa_flags & IFA_F_SECONDARY); }
#define for_ifa(in_dev) for (::zelvo::inet_ifaddr* ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define for_primary_ifa(in_dev) \
  for (::zelvo::inet_ifaddr* ifa = (in_dev)->ifa_list; ifa && inet_ifa_primary(ifa); ifa = ifa->ifa_next)

// The device's IPv4 state, or null (read under RCU or the routing lock).
inline in_device* __in_dev_get_rcu(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }
inline in_device* __in_dev_get_rtnl(const net_device* dev) { return static_cast<in_device*>(dev->ip_ptr); }
in_device* in_dev_get(const net_device* dev);
void in_dev_finish_destroy(in_device* idev);
inline void in_dev_put(in_device* idev) {
  if (atomic_dec_return(&idev->refcnt) == 0) in_dev_finish_destroy(idev);
}
inline void in_dev_hold(in_device* idev) { atomic_inc(&idev->refcnt); }
in_device* inetdev_by_index(net* n, int ifindex);
// A setting of the device, alone or combined with the "all" block.
inline int IN_DEV_CONF_GET(const in_device* d, int index) { return ipv4_devconf_get(&d->cnf, index); }
inline bool IN_DEV_ORCONF(const in_device* d, int index) {
  return ipv4_devconf_get(&ipv4_devconf_all, index) || ipv4_devconf_get(&d->cnf, index);
}
inline int IN_DEV_MAXCONF(const in_device* d, int index) {
  int a = ipv4_devconf_get(&ipv4_devconf_all, index), b = ipv4_devconf_get(&d->cnf, index);
  return a > b ? a : b;
}
inline bool IN_DEV_FORWARD(const in_device* d) { return IN_DEV_CONF_GET(d, IPV4_DEVCONF_FORWARDING); }

inet_ifaddr* inet_alloc_ifa();
void inet_free_ifa(inet_ifaddr* ifa);
int __inet_insert_ifa(inet_ifaddr* ifa, nlmsghdr* nlh, u32 portid);
void __inet_del_ifa(in_device* in_dev, inet_ifaddr** ifap, int destroy, nlmsghdr* nlh, u32 portid);
void set_ifa_lifetime(inet_ifaddr* ifa, u32 valid_lft, u32 prefered_lft);
// The ageing of addresses with finite lifetimes (on the system queue), and
// its re-run at once after an address was added or its lifetimes changed.
extern delayed_work check_lifetime_work;
void requeue_check_lifetime();
net_device* __ip_dev_find(net* n, u32 addr, bool devref);
u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
u32 inet_confirm_addr(in_device* in_dev, u32 dst, u32 local, int scope);
int inet_addr_onlink(in_device* in_dev, u32 a, u32 b);
inet_ifaddr* inet_ifa_byprefix(in_device* in_dev, u32 prefix, u32 mask);
int register_inetaddr_notifier(notifier_block* nb);
int unregister_inetaddr_notifier(notifier_block* nb);
int devinet_init();
// The settings directories: "all", "default" and ip_forward for the
// namespace (its set-up record), then one per device's IPv4 state.
extern pernet_operations devinet_ops;
int devinet_sysctl_register(in_device* in_dev);
void __devinet_sysctl_unregister(ipv4_devconf* cnf);
int devinet_ioctl(net* n, u32 cmd, u32 arg);
// Address events on the notifier chain.
inline constexpr u32 NETDEV_ADDR_UP = NETDEV_UP, NETDEV_ADDR_DOWN = NETDEV_DOWN;
// Announces an address change over routing netlink.
void rtmsg_ifa(int event, inet_ifaddr* ifa, nlmsghdr* nlh, u32 portid);
void devinet_netlink_init();
// Netconf: the attributes of a device's settings message, and the indexes
// naming the "all" and "default" blocks.
enum : int { NETCONFA_UNSPEC, NETCONFA_IFINDEX, NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING };
inline constexpr int NETCONFA_IFINDEX_ALL = -1, NETCONFA_IFINDEX_DEFAULT = -2;
// Tells the netconf group that a settings block changed: the one
// attribute, or all three (type -1).
void inet_netconf_notify_devconf(net* n, int type, int ifindex, const ipv4_devconf* cnf);
// The netconf index of a block: -1 "all", -2 "default", else its device's.
int devconf_ifindex(const ipv4_devconf* cnf);
void devinet_netconf_init();
// The hash of all local addresses, for the netlink dump.
inline constexpr int IN4_ADDR_HSIZE = 256;
// Class length of an address: the prefix length its class implies, or -1.
int inet_abc_len(u32 addr);

}  // namespace zelvo
