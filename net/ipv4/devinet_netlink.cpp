// Address messages over routing netlink: adding, deleting and dumping
// IPv4 addresses, and the notifications of address changes.
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netlink.h>
#include <zelvo/nlattr.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "devinet_internal.h"

namespace zelvo {

void devinet_gifconf_register();

namespace {

enum : int { IFA_UNSPEC, IFA_ADDRESS, IFA_LOCAL, IFA_LABEL, IFA_BROADCAST, IFA_ANYCAST, IFA_CACHEINFO, IFA_MULTICAST };
constexpr int IFA_MAX = IFA_MULTICAST;
constexpr u32 RTNLGRP_IPV4_IFADDR = 5;
constexpr u16 NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200, NLM_F_MULTI = 0x2;

struct ifa_cacheinfo {
  u32 ifa_prefered;
  u32 ifa_valid;
  u32 cstamp;
  u32 tstamp;
};

const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    {},                                      // IFA_UNSPEC
    {.type = NLA_U32},                       // IFA_ADDRESS
    {.type = NLA_U32},                       // IFA_LOCAL
    {.type = NLA_STRING, .len = IFNAMSIZ - 1},  // IFA_LABEL
    {.type = NLA_U32},                       // IFA_BROADCAST
    {},                                      // IFA_ANYCAST
    {.len = sizeof(ifa_cacheinfo)},          // IFA_CACHEINFO
    {},                                      // IFA_MULTICAST
};

// Hundredths of a second since start-up.
u32 cstamp_delta(u32 cstamp) { return (cstamp * 100u + 30000000u) / HZ; }

size_t inet_nlmsg_size() {
  return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(IFNAMSIZ) + 3 * nla_total_size(4) +
         nla_total_size(sizeof(ifa_cacheinfo));
}

int inet_fill_ifaddr(sk_buff* skb, inet_ifaddr* ifa, u32 portid, u32 seq, int event, u32 flags) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), static_cast<int>(flags));
  if (!nlh) return -EMSGSIZE;
  auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
  ifm->ifa_family = AF_INET;
  ifm->ifa_prefixlen = ifa->ifa_prefixlen;
  ifm->ifa_flags = ifa->ifa_flags;
  ifm->ifa_scope = ifa->ifa_scope;
  ifm->ifa_index = static_cast<u32>(ifa->ifa_dev->dev->ifindex);

  ifa_cacheinfo ci;
  if (ifa->ifa_flags & IFA_F_PERMANENT) {
    ci.ifa_prefered = ci.ifa_valid = INFINITY_LIFE_TIME;
  } else {
    u32 preferred = ifa->ifa_preferred_lft, valid = ifa->ifa_valid_lft;
    if (preferred != INFINITY_LIFE_TIME) {
      u32 tval = (jiffies - ifa->ifa_tstamp) / HZ;
      preferred = preferred > tval ? preferred - tval : 0;
      if (valid != INFINITY_LIFE_TIME) valid = valid > tval ? valid - tval : 0;
    }
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
  }
  ci.cstamp = cstamp_delta(ifa->ifa_cstamp);
  ci.tstamp = cstamp_delta(ifa->ifa_tstamp);
  if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
      (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
      (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
      (ifa->ifa_label[0] && nla_put(skb, IFA_LABEL, static_cast<int>(strlen(ifa->ifa_label) + 1), ifa->ifa_label)) ||
      nla_put(skb, IFA_CACHEINFO, sizeof ci, &ci)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

net* sender_net(sk_buff* skb) { return skb->sk ? sock_net(skb->sk) : &init_net; }

// Builds the record a new-address message describes; an error pointer
// when the message is malformed.
inet_ifaddr* rtm_to_ifaddr(net* n, nlmsghdr* nlh, u32* valid, u32* preferred) {
  nlattr* tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
  if (err < 0) return static_cast<inet_ifaddr*>(ERR_PTR(err));
  auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
  if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL]) return static_cast<inet_ifaddr*>(ERR_PTR(-EINVAL));
  net_device* dev = __dev_get_by_index(n, static_cast<int>(ifm->ifa_index));
  if (!dev) return static_cast<inet_ifaddr*>(ERR_PTR(-ENODEV));
  in_device* in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return static_cast<inet_ifaddr*>(ERR_PTR(-ENOBUFS));
  inet_ifaddr* ifa = inet_alloc_ifa();
  if (!ifa) return static_cast<inet_ifaddr*>(ERR_PTR(-ENOBUFS));
  in_dev->cnf.state[0] = (1u << IPV4_DEVCONF_MAX) - 1;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_prefixlen = ifm->ifa_prefixlen;
  ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
  ifa->ifa_flags = ifm->ifa_flags;
  ifa->ifa_scope = ifm->ifa_scope;
  ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
  ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
  if (tb[IFA_BROADCAST]) ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
  if (tb[IFA_LABEL]) nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
  else memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  *valid = *preferred = INFINITY_LIFE_TIME;
  if (tb[IFA_CACHEINFO]) {
    ifa_cacheinfo ci;
    memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof ci);
    if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
      inet_free_ifa(ifa);
      return static_cast<inet_ifaddr*>(ERR_PTR(-EINVAL));
    }
    *valid = ci.ifa_valid;
    *preferred = ci.ifa_prefered;
  }
  return ifa;
}

inet_ifaddr* find_matching_ifa(inet_ifaddr* ifa) {
  for (inet_ifaddr* ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next)
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) && ifa1->ifa_local == ifa->ifa_local)
      return ifa1;
  return nullptr;
}

int inet_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, void*) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return -EINVAL;
  u32 valid, preferred;
  inet_ifaddr* ifa = rtm_to_ifaddr(sender_net(skb), nlh, &valid, &preferred);
  if (IS_ERR(ifa)) return static_cast<int>(PTR_ERR(ifa));
  inet_ifaddr* existing = find_matching_ifa(ifa);
  if (!existing) {
    set_ifa_lifetime(ifa, valid, preferred);
    return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);
  }
  inet_free_ifa(ifa);
  if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) return -EEXIST;
  set_ifa_lifetime(existing, valid, preferred);
  requeue_check_lifetime();
  rtmsg_ifa(RTM_NEWADDR, existing, nlh, NETLINK_CB(skb).portid);
  blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, existing);
  return 0;
}

int inet_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, void*) {
  if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return -EINVAL;
  nlattr* tb[IFA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
  if (err < 0) return err;
  auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
  net_device* dev = __dev_get_by_index(sender_net(skb), static_cast<int>(ifm->ifa_index));
  in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
  if (!in_dev) return -ENODEV;
  inet_ifaddr** ifap = &in_dev->ifa_list;
  for (inet_ifaddr* ifa; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
    if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL])) continue;
    if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label)) continue;
    if (tb[IFA_ADDRESS] &&
        (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
      continue;
    __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
    return 0;
  }
  return -EADDRNOTAVAIL;
}

// The dump resumes at (device position, address position) in args[0..1].
int inet_dump_ifaddr(sk_buff* skb, netlink_callback* cb) {
  net* n = sender_net(cb->skb);
  int s_idx = cb->args[0], s_ip_idx = cb->args[1];
  int idx = 0;
  net_device* dev;
  for_each_netdev(n, dev) {
    if (idx < s_idx) {
      ++idx;
      continue;
    }
    if (idx > s_idx) s_ip_idx = 0;
    in_device* in_dev = __in_dev_get_rcu(dev);
    int ip_idx = 0;
    if (in_dev) {
      for (inet_ifaddr* ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ++ip_idx) {
        if (ip_idx < s_ip_idx) continue;
        if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWADDR, NLM_F_MULTI) < 0) {
          cb->args[0] = idx;
          cb->args[1] = ip_idx;
          return static_cast<int>(skb->len);
        }
      }
    }
    ++idx;
  }
  cb->args[0] = idx;
  cb->args[1] = 0;
  return static_cast<int>(skb->len);
}

}  // namespace

void rtmsg_ifa(int event, inet_ifaddr* ifa, nlmsghdr* nlh, u32 portid) {
  net* n = dev_net(ifa->ifa_dev->dev);
  u32 seq = nlh ? nlh->nlmsg_seq : 0;
  sk_buff* skb = nlmsg_new(static_cast<u32>(inet_nlmsg_size()), GFP_KERNEL);
  int err = -ENOBUFS;
  if (skb) {
    err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
    if (err >= 0) {
      rtnl_notify(skb, n, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
      return;
    }
    kfree_skb(skb);
  }
  rtnl_set_sk_err(n, RTNLGRP_IPV4_IFADDR, err);
}

void devinet_netlink_init() {
  devinet_gifconf_register();
  rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
  devinet_netconf_init();
}

}  // namespace zelvo
