// Routing netlink: the routing lock that serialises network configuration,
// the handler table of message types and families, link messages and the
// helpers handlers answer and notify with.
#pragma once

#include <zelvo/netlink.h>
#include <zelvo/types.h>

namespace zelvo {

struct net_device;
struct dst_entry;

// Message types.
enum : u16 {
  RTM_NEWLINK = 16,
  RTM_DELLINK = 17,
  RTM_GETLINK = 18,
  RTM_SETLINK = 19,
  RTM_NEWADDR = 20,
  RTM_DELADDR = 21,
  RTM_GETADDR = 22,
  RTM_NEWROUTE = 24,
  RTM_GETROUTE = 26,
  RTM_MAX = 87,
};
inline constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - 16;
inline constexpr int RTNL_FAMILY_MAX = 129;

// Multicast groups.
inline constexpr u32 RTNLGRP_LINK = 1;
inline constexpr u32 RTNLGRP_MAX = 32;

// The family header of link messages.
struct ifinfomsg {
  u8 ifi_family;
  u8 __ifi_pad;
  u16 ifi_type;
  s32 ifi_index;
  u32 ifi_flags;
  u32 ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

// The family header of address messages.
struct ifaddrmsg {
  u8 ifa_family;
  u8 ifa_prefixlen;
  u8 ifa_flags;
  u8 ifa_scope;
  u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);

// The common start of routing messages: the family byte.
struct rtgenmsg {
  u8 rtgen_family;
};

// Link attributes.
enum : int {
  IFLA_UNSPEC,
  IFLA_ADDRESS,
  IFLA_BROADCAST,
  IFLA_IFNAME,
  IFLA_MTU,
  IFLA_LINK,
  IFLA_QDISC,
  IFLA_STATS,
  IFLA_COST,
  IFLA_PRIORITY,
  IFLA_MASTER,
  IFLA_WIRELESS,
  IFLA_PROTINFO,
  IFLA_TXQLEN,
  IFLA_MAP,
  IFLA_WEIGHT,
  IFLA_OPERSTATE,
  IFLA_LINKMODE,
  IFLA_LINKINFO,
  IFLA_NET_NS_PID,
  IFLA_IFALIAS,
  IFLA_NUM_VF,
  IFLA_VFINFO_LIST,
  IFLA_STATS64,
  IFLA_VF_PORTS,
  IFLA_PORT_SELF,
  IFLA_AF_SPEC,
  IFLA_GROUP,
  IFLA_NET_NS_FD,
  IFLA_EXT_MASK,
  IFLA_PROMISCUITY,
  IFLA_NUM_TX_QUEUES,
  IFLA_NUM_RX_QUEUES,
  IFLA_CARRIER,
  __IFLA_MAX
};
inline constexpr int IFLA_MAX = __IFLA_MAX - 1;
enum : int { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, IFLA_INFO_MAX = IFLA_INFO_XSTATS };
enum : int { IFLA_VF_INFO_UNSPEC, IFLA_VF_INFO };
enum : int { IFLA_VF_UNSPEC, IFLA_VF_MAC, IFLA_VF_VLAN, IFLA_VF_TX_RATE, IFLA_VF_SPOOFCHK };
inline constexpr u32 RTEXT_FILTER_VF = 1;

// The items of one virtual function's entry in IFLA_VFINFO_LIST.
struct ifla_vf_mac {
  u32 vf;
  u8 mac[32];
};
struct ifla_vf_vlan {
  u32 vf;
  u32 vlan;
  u32 qos;
};
struct ifla_vf_tx_rate {
  u32 vf;
  u32 rate;
};
struct ifla_vf_spoofchk {
  u32 vf;
  u32 setting;
};
static_assert(sizeof(ifla_vf_mac) == 36 && sizeof(ifla_vf_vlan) == 12);
static_assert(sizeof(ifla_vf_tx_rate) == 8 && sizeof(ifla_vf_spoofchk) == 8);

// One virtual function's configuration as its driver reports it.
struct ifla_vf_info {
  u32 vf;
  u8 mac[32];
  u32 vlan;
  u32 qos;
  u32 tx_rate;
  u32 spoofchk;
};

// Port profiles: IFLA_VF_PORTS holds IFLA_VF_PORT entries; each, like
// IFLA_PORT_SELF, holds the items below.
enum : int { IFLA_VF_PORT_UNSPEC, IFLA_VF_PORT };
enum : int {
  IFLA_PORT_UNSPEC,
  IFLA_PORT_VF,
  IFLA_PORT_PROFILE,
  IFLA_PORT_VSI_TYPE,
  IFLA_PORT_INSTANCE_UUID,
  IFLA_PORT_HOST_UUID,
  IFLA_PORT_REQUEST,
  IFLA_PORT_RESPONSE,
  IFLA_PORT_MAX = IFLA_PORT_RESPONSE
};

struct rtnl_link_ifmap {
  u64 mem_start;
  u64 mem_end;
  u64 base_addr;
  u16 irq;
  u8 dma;
  u8 port;
  u8 pad[4];
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

// ---- The routing lock --------------------------------------------------------

void rtnl_lock();
void __rtnl_unlock();
void rtnl_unlock();
int rtnl_trylock();
int rtnl_is_locked();
// Logs a failed assertion (with file and line) when the routing lock is free.
void __rtnl_assert(const char* file, int line);
#define ASSERT_RTNL() ::zelvo::__rtnl_assert(__FILE__, __LINE__)

// ---- Handlers -------------------------------------------------------------------

using rtnl_doit_func = int (*)(sk_buff* skb, nlmsghdr* nlh, void* arg);
using rtnl_dumpit_func = int (*)(sk_buff* skb, netlink_callback* cb);
using rtnl_calcit_func = u16 (*)(sk_buff* skb, nlmsghdr* nlh);

struct rtnl_msg_handler {
  rtnl_doit_func doit;
  rtnl_dumpit_func dumpit;
  rtnl_calcit_func calcit;
};

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
// The forwarding-database and bridge-link handlers of family 7.
void rtnl_bridge_init();
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

// Per-family hooks of link messages.
struct rtnl_af_ops {
  list_head list;
  int family;
  int (*fill_link_af)(sk_buff* skb, const net_device* dev);
  size_t (*get_link_af_size)(const net_device* dev);
  int (*validate_link_af)(const net_device* dev, const nlattr* attr);
  int (*set_link_af)(net_device* dev, const nlattr* attr);
};
int __rtnl_af_register(rtnl_af_ops* ops);
void rtnl_af_register(rtnl_af_ops* ops);
void __rtnl_af_unregister(rtnl_af_ops* ops);
void rtnl_af_unregister(rtnl_af_ops* ops);

// Link kinds that create and delete devices by message.
struct rtnl_link_kind {
  list_head list;
  const char* kind;
  size_t priv_size;
  void (*setup)(net_device* dev);
  int maxtype;
  const nla_policy* policy;
  int (*validate)(nlattr* tb[], nlattr* data[]);
  int (*newlink)(net* src_net, net_device* dev, nlattr* tb[], nlattr* data[]);
  int (*changelink)(net_device* dev, nlattr* tb[], nlattr* data[]);
  void (*dellink)(net_device* dev, list_head* head);
  size_t (*get_size)(const net_device* dev);
  int (*fill_info)(sk_buff* skb, const net_device* dev);
  size_t (*get_xstats_size)(const net_device* dev);
  int (*fill_xstats)(sk_buff* skb, const net_device* dev);
  u32 (*get_num_tx_queues)(void);
  u32 (*get_num_rx_queues)(void);
};
int __rtnl_link_register(rtnl_link_kind* ops);
int rtnl_link_register(rtnl_link_kind* ops);
void __rtnl_link_unregister(rtnl_link_kind* ops);
void rtnl_link_unregister(rtnl_link_kind* ops);
const rtnl_link_kind* rtnl_link_ops_get(const char* kind);
// A device a kind creates is initialising until its first configuration
// is done; registration does not announce it meanwhile.
enum : u16 { RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1 };
struct ifinfomsg;
// Allocates a device of the kind from a new-link request's attributes
// (queue counts, MTU, addresses, queue length, operational state, link
// mode, group): the device or -ENOMEM.
net_device* rtnl_create_link(net* n, const char* ifname, const rtnl_link_kind* ops, nlattr** tb);
// Applies the request's flags to a created device, marks it initialised
// and announces it: 0 or the flag change's error.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm);
// The namespace a request names (by process id or descriptor), else src_net.
net* rtnl_link_get_net(net* src_net, nlattr** tb);

// ---- Answers and notifications ----------------------------------------------------

int rtnl_unicast(sk_buff* skb, net* n, u32 pid);
void rtnl_notify(sk_buff* skb, net* n, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags);
void rtnl_set_sk_err(net* n, u32 group, int error);
int rtnetlink_send(sk_buff* skb, net* n, u32 pid, unsigned group, int echo);
int rtnetlink_put_metrics(sk_buff* skb, const u32* metrics);

// The cache information of a destination entry (attribute 12): its use,
// the given expiry in ticks (0 none, negative past) and error.
struct rta_cacheinfo {
  u32 rta_clntref;
  u32 rta_lastuse;
  s32 rta_expires;
  u32 rta_error;
  u32 rta_used;
  u32 rta_id;
  u32 rta_ts;
  u32 rta_tsage;
};
int rtnl_put_cacheinfo(sk_buff* skb, dst_entry* dst, u32 id, long expires, u32 error);

// Link messages.
int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, u32 flags, u32 ext_filter_mask);
size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask);
void rtmsg_ifinfo(int type, net_device* dev, u32 change);
void rtnetlink_link_init();

void rtnetlink_init();

}  // namespace zelvo
