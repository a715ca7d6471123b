// Per-device IPv4 settings over routing netlink ("netconf"): a query for
// the forwarding, reverse-path filter and multicast forwarding values of a
// device or of the "all" and "default" blocks, and the notifications sent
// when those settings change.
#include <zelvo/list.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/nlattr.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

constexpr u16 RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82;
constexpr u32 RTNLGRP_IPV4_NETCONF = 24;
constexpr int NETCONFA_MAX = NETCONFA_MC_FORWARDING;

// The family header of netconf messages: the family byte, padded.
struct netconfmsg {
  u8 ncm_family;
  u8 pad[3];
};
static_assert(sizeof(netconfmsg) == 4);

const nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    {},
    {.type = NLA_U32},  // NETCONFA_IFINDEX
    {.type = NLA_U32},  // NETCONFA_FORWARDING
    {.type = NLA_U32},  // NETCONFA_RP_FILTER
    {},
};

// The attributes a message carries: one of them, or all three (-1).
bool carries(int type, int attr) { return type == -1 || type == attr; }

size_t netconf_msgsize(int type) {
  size_t size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4);
  for (int attr = NETCONFA_FORWARDING; attr <= NETCONFA_MC_FORWARDING; ++attr)
    if (carries(type, attr)) size += nla_total_size(4);
  return size;
}

int put_s32(sk_buff* skb, int attr, s32 value) { return nla_put(skb, attr, sizeof value, &value); }

int netconf_fill(sk_buff* skb, int ifindex, const ipv4_devconf* cnf, u32 portid, u32 seq, int event, int type) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), 0);
  if (!nlh) return -EMSGSIZE;
  auto* ncm = static_cast<netconfmsg*>(nlmsg_data(nlh));
  *ncm = netconfmsg{};
  ncm->ncm_family = AF_INET;
  if (put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
      (carries(type, NETCONFA_FORWARDING) &&
       put_s32(skb, NETCONFA_FORWARDING, ipv4_devconf_get(cnf, IPV4_DEVCONF_FORWARDING))) ||
      (carries(type, NETCONFA_RP_FILTER) &&
       put_s32(skb, NETCONFA_RP_FILTER, ipv4_devconf_get(cnf, IPV4_DEVCONF_RP_FILTER))) ||
      (carries(type, NETCONFA_MC_FORWARDING) &&
       put_s32(skb, NETCONFA_MC_FORWARDING, ipv4_devconf_get(cnf, IPV4_DEVCONF_MC_FORWARDING)))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

// The settings block an index names: "all", "default" or a device's.
const ipv4_devconf* block_of(net* n, int ifindex) {
  if (ifindex == NETCONFA_IFINDEX_ALL) return &ipv4_devconf_all;
  if (ifindex == NETCONFA_IFINDEX_DEFAULT) return &ipv4_devconf_dflt;
  net_device* dev = __dev_get_by_index(n, ifindex);
  in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
  return in_dev ? &in_dev->cnf : nullptr;
}

int inet_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, void*) {
  net* n = in_skb->sk ? sock_net(in_skb->sk) : &init_net;
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(u8))) return -EINVAL;  // not even the family
  nlattr* tb[NETCONFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
  if (err < 0) return err;
  if (!tb[NETCONFA_IFINDEX]) return -EINVAL;
  int ifindex = static_cast<s32>(nla_get_u32(tb[NETCONFA_IFINDEX]));
  const ipv4_devconf* cnf = block_of(n, ifindex);
  if (!cnf) return -EINVAL;
  sk_buff* skb = nlmsg_new(static_cast<u32>(netconf_msgsize(-1)), GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  err = netconf_fill(skb, ifindex, cnf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, -1);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

}  // namespace

void inet_netconf_notify_devconf(net* n, int type, int ifindex, const ipv4_devconf* cnf) {
  sk_buff* skb = nlmsg_new(static_cast<u32>(netconf_msgsize(type)), GFP_ATOMIC);
  int err = -ENOBUFS;
  if (skb) {
    err = netconf_fill(skb, ifindex, cnf, 0, 0, RTM_NEWNETCONF, type);
    if (err >= 0) {
      rtnl_notify(skb, n, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, err);
}

int devconf_ifindex(const ipv4_devconf* cnf) {
  if (cnf == &ipv4_devconf_all) return NETCONFA_IFINDEX_ALL;
  if (cnf == &ipv4_devconf_dflt) return NETCONFA_IFINDEX_DEFAULT;
  return container_of(const_cast<ipv4_devconf*>(cnf), in_device, cnf)->dev->ifindex;
}

void devinet_netconf_init() { rtnl_register(AF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, nullptr, nullptr); }

}  // namespace zelvo
