// Link messages of routing netlink: describing a device, the size estimate
// of an answer, get, dump, set, new and delete requests, and the
// notification sent to the link group whenever a device changes.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>

#include "rtnl_link_internal.h"

namespace zelvo {

list_head* rtnl_af_list();

namespace {

struct ifla_policy_rows {
  nla_policy p[IFLA_MAX + 1];
};

constexpr ifla_policy_rows make_ifla_policy() {
  ifla_policy_rows t{};
  t.p[IFLA_ADDRESS] = {NLA_BINARY, MAX_ADDR_LEN};
  t.p[IFLA_BROADCAST] = {NLA_BINARY, MAX_ADDR_LEN};
  t.p[IFLA_IFNAME] = {NLA_STRING, IFNAMSIZ - 1};
  t.p[IFLA_MTU] = {NLA_U32, 0};
  t.p[IFLA_LINK] = {NLA_U32, 0};
  t.p[IFLA_MASTER] = {NLA_U32, 0};
  t.p[IFLA_TXQLEN] = {NLA_U32, 0};
  t.p[IFLA_MAP] = {NLA_UNSPEC, sizeof(rtnl_link_ifmap)};
  t.p[IFLA_WEIGHT] = {NLA_U32, 0};
  t.p[IFLA_OPERSTATE] = {NLA_U8, 0};
  t.p[IFLA_LINKMODE] = {NLA_U8, 0};
  t.p[IFLA_LINKINFO] = {NLA_NESTED, 0};
  t.p[IFLA_NET_NS_PID] = {NLA_U32, 0};
  t.p[IFLA_IFALIAS] = {NLA_STRING, IFALIASZ - 1};
  t.p[IFLA_VFINFO_LIST] = {NLA_NESTED, 0};
  t.p[IFLA_VF_PORTS] = {NLA_NESTED, 0};
  t.p[IFLA_PORT_SELF] = {NLA_NESTED, 0};
  t.p[IFLA_AF_SPEC] = {NLA_NESTED, 0};
  t.p[IFLA_NET_NS_FD] = {NLA_U32, 0};
  t.p[IFLA_EXT_MASK] = {NLA_U32, 0};
  t.p[IFLA_PROMISCUITY] = {NLA_U32, 0};
  t.p[IFLA_NUM_TX_QUEUES] = {NLA_U32, 0};
  t.p[IFLA_NUM_RX_QUEUES] = {NLA_U32, 0};
  t.p[IFLA_CARRIER] = {NLA_U8, 0};
  return t;
}

constexpr ifla_policy_rows ifla_policy_table = make_ifla_policy();
const nla_policy* const ifla_policy = ifla_policy_table.p;

struct ifla_info_policy_rows {
  nla_policy p[IFLA_INFO_MAX + 1];
};

constexpr ifla_info_policy_rows make_ifla_info_policy() {
  ifla_info_policy_rows t{};
  t.p[IFLA_INFO_KIND] = {NLA_STRING, 0};
  t.p[IFLA_INFO_DATA] = {NLA_NESTED, 0};
  return t;
}

constexpr ifla_info_policy_rows ifla_info_policy_table = make_ifla_info_policy();
const nla_policy* const ifla_info_policy = ifla_info_policy_table.p;

// The 23 counters as the 32-bit record (low halves).
void copy_rtnl_link_stats(u32* a, const rtnl_link_stats64* b) {
  const u64* src = reinterpret_cast<const u64*>(b);
  for (int i = 0; i < 23; ++i) a[i] = static_cast<u32>(src[i]);
}

u8 effective_operstate(const net_device* dev) { return netif_running(dev) ? dev->operstate : IF_OPER_DOWN; }

u32 ext_filter_of(const nlattr* attr) {
  // A mask shorter than its u32 counts as absent.
  if (!attr || nla_len(attr) < static_cast<int>(sizeof(u32))) return 0;
  return nla_get_u32(attr);
}

int rtnl_link_fill(sk_buff* skb, const net_device* dev) {
  const rtnl_link_kind* ops = dev->rtnl_link_ops;
  nlattr* linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
  if (!linkinfo) return -EMSGSIZE;
  if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind) < 0) goto err_cancel;
  if (ops->fill_xstats && ops->fill_xstats(skb, dev) < 0) goto err_cancel;
  if (ops->fill_info) {
    nlattr* data = nla_nest_start(skb, IFLA_INFO_DATA);
    if (!data) goto err_cancel;
    if (ops->fill_info(skb, dev) < 0) goto err_cancel;
    nla_nest_end(skb, data);
  }
  nla_nest_end(skb, linkinfo);
  return 0;
err_cancel:
  nla_nest_cancel(skb, linkinfo);
  return -EMSGSIZE;
}

}  // namespace

size_t if_nlmsg_size(const net_device* dev, u32 ext_filter_mask) {
  size_t size = 800;
  if (ext_filter_mask & RTEXT_FILTER_VF) size += 4;
  size += rtnl_vf_size(dev, ext_filter_mask);
  if (dev->rtnl_link_ops) {
    size += 16 + (strlen(dev->rtnl_link_ops->kind) & ~size_t{3});
    if (dev->rtnl_link_ops->get_size) size += 8 + dev->rtnl_link_ops->get_size(dev);
    if (dev->rtnl_link_ops->get_xstats_size) size += (dev->rtnl_link_ops->get_xstats_size(dev) + 4 + 3) & ~size_t{3};
  }
  size += 8;
  rtnl_af_ops* af;
  list_for_each_entry(af, rtnl_af_list(), list) {
    if (af->get_link_af_size) size += 8 + af->get_link_af_size(dev);
  }
  return size;
}

int rtnl_fill_ifinfo(sk_buff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, u32 flags,
                     u32 ext_filter_mask) {
  ASSERT_RTNL();
  nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), static_cast<int>(flags));
  if (!nlh) return -EMSGSIZE;
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  ifm->ifi_family = AF_UNSPEC;
  ifm->__ifi_pad = 0;
  ifm->ifi_type = dev->type;
  ifm->ifi_index = dev->ifindex;
  ifm->ifi_flags = dev_get_flags(dev);
  ifm->ifi_change = change;
  rtnl_link_stats64 temp;
  const rtnl_link_stats64* stats;
  rtnl_link_ifmap map = {};
  nlattr* attr;
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
      nla_put_u8(skb, IFLA_OPERSTATE, effective_operstate(dev)) || nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u32(skb, IFLA_GROUP, dev->group) ||
      nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
      nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
      nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
      (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink))) ||
      (dev->master && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(dev->master->ifindex))) ||
      nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)) ||
      (dev->qdisc && dev->qdisc->ops && nla_put_string(skb, IFLA_QDISC, dev->qdisc->ops->id)) ||
      (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias)))
    goto nla_put_failure;
  map.mem_start = dev->mem_start;
  map.mem_end = dev->mem_end;
  map.base_addr = dev->base_addr;
  map.irq = static_cast<u16>(dev->irq);
  map.dma = dev->dma;
  map.port = dev->if_port;
  if (nla_put(skb, IFLA_MAP, sizeof map, &map)) goto nla_put_failure;
  if (dev->addr_len) {
    if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
        nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
      goto nla_put_failure;
  }
  attr = nla_reserve(skb, IFLA_STATS, 23 * sizeof(u32));
  if (!attr) goto nla_put_failure;
  stats = dev_get_stats(dev, &temp);
  copy_rtnl_link_stats(static_cast<u32*>(nla_data(attr)), stats);
  attr = nla_reserve(skb, IFLA_STATS64, sizeof(rtnl_link_stats64));
  if (!attr) goto nla_put_failure;
  memcpy(nla_data(attr), stats, sizeof(*stats));
  if (rtnl_vf_fill(skb, dev, ext_filter_mask) < 0) goto nla_put_failure;
  if (dev->rtnl_link_ops && rtnl_link_fill(skb, dev) < 0) goto nla_put_failure;
  {
    nlattr* af_spec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!af_spec) goto nla_put_failure;
    rtnl_af_ops* af_ops;
    list_for_each_entry(af_ops, rtnl_af_list(), list) {
      if (!af_ops->fill_link_af) continue;
      nlattr* af = nla_nest_start(skb, af_ops->family);
      if (!af) goto nla_put_failure;
      int err = af_ops->fill_link_af(skb, dev);
      if (err == -ENODATA) nla_nest_cancel(skb, af);
      else if (err < 0) goto nla_put_failure;
      else nla_nest_end(skb, af);
    }
    nla_nest_end(skb, af_spec);
  }
  return nlmsg_end(skb, nlh);

nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

namespace {

int rtnl_dump_ifinfo(sk_buff* skb, netlink_callback* cb) {
  net* n = sock_net(skb->sk);
  int s_h = cb->args[0];
  int s_idx = cb->args[1];
  u32 ext_filter_mask = 0;
  nlattr* tb[IFLA_MAX + 1];
  if (nlmsg_parse(cb->nlh, sizeof(rtgenmsg), tb, IFLA_MAX, ifla_policy) >= 0) ext_filter_mask = ext_filter_of(tb[IFLA_EXT_MASK]);
  cb->seq = n->dev_base_seq;
  int h;
  int idx = 0;
  for (h = s_h; h < static_cast<int>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
    idx = 0;
    net_device* dev;
    hlist_for_each_entry(dev, &n->dev_index_head[h], index_hlist) {
      if (idx < s_idx) goto cont;
      if (rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0, NLM_F_MULTI,
                           ext_filter_mask) <= 0)
        goto out;
      nl_dump_check_consistent(cb, nlmsg_hdr(skb));
    cont:
      idx++;
    }
  }
out:
  cb->args[1] = idx;
  cb->args[0] = h;
  return static_cast<int>(skb->len);
}

u16 rtnl_calcit(sk_buff* skb, nlmsghdr* nlh) {
  net* n = sock_net(skb->sk);
  nlattr* tb[IFLA_MAX + 1];
  u32 ext_filter_mask = 0;
  if (nlmsg_parse(nlh, sizeof(rtgenmsg), tb, IFLA_MAX, ifla_policy) >= 0) ext_filter_mask = ext_filter_of(tb[IFLA_EXT_MASK]);
  if (!ext_filter_mask) return NLMSG_GOODSIZE;
  size_t min_ifinfo_dump_size = 0;
  net_device* dev;
  for_each_netdev(n, dev) {
    size_t s = if_nlmsg_size(dev, ext_filter_mask);
    if (s > min_ifinfo_dump_size) min_ifinfo_dump_size = s;
  }
  return static_cast<u16>(min_ifinfo_dump_size);
}

// Finds the device of a request by positive index, else by name.
int find_device(net* n, const ifinfomsg* ifm, nlattr** tb, net_device** out, bool name_required) {
  char ifname[IFNAMSIZ];
  if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  else ifname[0] = '\0';
  if (ifm->ifi_index > 0) *out = __dev_get_by_index(n, ifm->ifi_index);
  else if (ifname[0]) *out = __dev_get_by_name(n, ifname);
  else if (name_required) return -EINVAL;
  else *out = nullptr;
  return 0;
}

int rtnl_getlink(sk_buff* skb, nlmsghdr* nlh, void*) {
  net* n = sock_net(skb->sk);
  nlattr* tb[IFLA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
  if (err < 0) return err;
  u32 ext_filter_mask = ext_filter_of(tb[IFLA_EXT_MASK]);
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  net_device* dev = nullptr;
  err = find_device(n, ifm, tb, &dev, true);
  if (err) return err;
  if (!dev) return -ENODEV;
  sk_buff* nskb = nlmsg_new(static_cast<u32>(if_nlmsg_size(dev, ext_filter_mask)), GFP_KERNEL);
  if (!nskb) return -ENOBUFS;
  err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
  if (err < 0) {
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(nskb);
    return err;
  }
  return rtnl_unicast(nskb, n, NETLINK_CB(skb).portid);
}

int validate_linkmsg(net_device* dev, nlattr** tb) {
  if (dev) {
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len) return -EINVAL;
  }
  // A group shorter than its u32 is refused rather than read past its end.
  if (tb[IFLA_GROUP] && nla_len(tb[IFLA_GROUP]) < static_cast<int>(sizeof(u32))) return -EINVAL;
  if (tb[IFLA_AF_SPEC]) {
    nlattr* af;
    int rem;
    nla_for_each_attr(af, static_cast<nlattr*>(nla_data(tb[IFLA_AF_SPEC])), nla_len(tb[IFLA_AF_SPEC]), rem) {
      rtnl_af_ops* found = nullptr;
      rtnl_af_ops* ops;
      list_for_each_entry(ops, rtnl_af_list(), list) {
        if (ops->family == nla_type(af)) found = ops;
      }
      if (!found) return -EAFNOSUPPORT;
      if (!found->set_link_af) return -EOPNOTSUPP;
      if (found->validate_link_af) {
        int err = found->validate_link_af(dev, af);
        if (err < 0) return err;
      }
    }
  }
  return 0;
}

}  // namespace

void set_operstate(net_device* dev, u8 transition) {
  u8 operstate = dev->operstate;
  switch (transition) {
    case IF_OPER_UP:
      if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev)) operstate = IF_OPER_UP;
      break;
    case IF_OPER_DORMANT:
      if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN) operstate = IF_OPER_DORMANT;
      break;
    default:
      break;
  }
  if (dev->operstate != operstate) {
    dev->operstate = operstate;
    netdev_state_change(dev);
  }
}

u32 rtnl_dev_combine_flags(const net_device* dev, const ifinfomsg* ifm) {
  u32 flags = ifm->ifi_flags;
  if (ifm->ifi_change) {
    // What the user asked for, not what stacked users added on top.
    constexpr u32 USER_FLAGS = IFF_PROMISC | IFF_ALLMULTI;
    u32 current = (dev->flags & ~USER_FLAGS) | (dev->gflags & USER_FLAGS);
    flags = (flags & ifm->ifi_change) | (current & ~ifm->ifi_change);
  }
  return flags;
}

namespace {

// The driver takes the resources of a present device from the record
// (copied out: attribute payloads are only 4-byte aligned).
int set_link_map(net_device* dev, const nlattr* attr) {
  if (!dev->netdev_ops->ndo_set_config) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  rtnl_link_ifmap u_map;
  memcpy(&u_map, nla_data(attr), sizeof u_map);
  ifmap k_map = {};
  k_map.mem_start = static_cast<u32>(u_map.mem_start);
  k_map.mem_end = static_cast<u32>(u_map.mem_end);
  k_map.base_addr = static_cast<u16>(u_map.base_addr);
  k_map.irq = static_cast<u8>(u_map.irq);
  k_map.dma = u_map.dma;
  k_map.port = u_map.port;
  return dev->netdev_ops->ndo_set_config(dev, &k_map);
}

int do_setlink(net_device* dev, ifinfomsg* ifm, nlattr** tb, char* ifname, int modified) {
  int err = 0;
  if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD]) {
    net* n = rtnl_link_get_net(dev_net(dev), tb);
    if (IS_ERR(n)) {
      err = static_cast<int>(PTR_ERR(n));
      goto errout;
    }
    if (!capable(CAP_NET_ADMIN)) {
      err = -EPERM;
      goto errout;
    }
    err = dev_change_net_namespace(dev, n, ifname);
    if (err) goto errout;
    modified = 1;
  }
  if (tb[IFLA_MAP]) {
    err = set_link_map(dev, tb[IFLA_MAP]);
    if (err < 0) goto errout;
    modified = 1;
  }
  if (tb[IFLA_ADDRESS]) {
    err = dev_set_mac_address(dev, static_cast<u8*>(nla_data(tb[IFLA_ADDRESS])), dev->type);
    if (err) goto errout;
    modified = 1;
  }
  if (tb[IFLA_MTU]) {
    err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[IFLA_MTU])));
    if (err < 0) goto errout;
    modified = 1;
  }
  if (tb[IFLA_GROUP]) {
    dev_set_group(dev, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])));
    modified = 1;
  }
  if (ifm->ifi_index > 0 && ifname[0]) {
    err = dev_change_name(dev, ifname);
    if (err < 0) goto errout;
    modified = 1;
  }
  if (tb[IFLA_IFALIAS]) {
    err = dev_set_alias(dev, static_cast<char*>(nla_data(tb[IFLA_IFALIAS])), static_cast<size_t>(nla_len(tb[IFLA_IFALIAS])));
    if (err < 0) goto errout;
    modified = 1;
  }
  if (tb[IFLA_BROADCAST]) {
    nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  }
  if (ifm->ifi_flags || ifm->ifi_change) {
    err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm));
    if (err < 0) goto errout;
  }
  if (tb[IFLA_MASTER]) {
    int index = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
    net_device* master = dev->master;
    if (!(master && master->ifindex == index)) {
      if (master) {
        if (!master->netdev_ops->ndo_del_slave) {
          err = -EOPNOTSUPP;
          goto errout;
        }
        err = master->netdev_ops->ndo_del_slave(master, dev);
        if (err) goto errout;
      }
      if (index) {
        net_device* m = __dev_get_by_index(dev_net(dev), index);
        if (!m) {
          err = -EINVAL;
          goto errout;
        }
        if (!m->netdev_ops->ndo_add_slave) {
          err = -EOPNOTSUPP;
          goto errout;
        }
        err = m->netdev_ops->ndo_add_slave(m, dev);
        if (err) goto errout;
      }
      modified = 1;
    }
  }
  if (tb[IFLA_CARRIER]) {
    err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
    if (err) goto errout;
    modified = 1;
  }
  if (tb[IFLA_TXQLEN]) dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
  if (tb[IFLA_OPERSTATE]) set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
  if (tb[IFLA_LINKMODE]) dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
  err = rtnl_vf_setlink(dev, tb, &modified);
  if (err < 0) goto errout;
  if (tb[IFLA_AF_SPEC]) {
    nlattr* af;
    int rem;
    nla_for_each_attr(af, static_cast<nlattr*>(nla_data(tb[IFLA_AF_SPEC])), nla_len(tb[IFLA_AF_SPEC]), rem) {
      rtnl_af_ops* ops2;
      list_for_each_entry(ops2, rtnl_af_list(), list) {
        if (ops2->family != nla_type(af) || !ops2->set_link_af) continue;
        err = ops2->set_link_af(dev, af);
        if (err < 0) goto errout;
        modified = 1;
      }
    }
  }
  err = 0;

errout:
  if (err < 0 && modified) {
    static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    if (__ratelimit(&rs))
      printk(KERN_WARNING "A link change request failed with some changes committed already. Interface %s may have "
             "been left with an inconsistent configuration, please check.\n", dev->name);
  }
  return err;
}

int rtnl_setlink(sk_buff* skb, nlmsghdr* nlh, void*) {
  net* n = sock_net(skb->sk);
  nlattr* tb[IFLA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
  if (err < 0) return err;
  char ifname[IFNAMSIZ];
  if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  else ifname[0] = '\0';
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  net_device* dev = nullptr;
  err = find_device(n, ifm, tb, &dev, true);
  if (err) return err;
  if (!dev) return -ENODEV;
  err = validate_linkmsg(dev, tb);
  if (err < 0) return err;
  return do_setlink(dev, ifm, tb, ifname, 0);
}

int rtnl_dellink(sk_buff* skb, nlmsghdr* nlh, void*) {
  net* n = sock_net(skb->sk);
  nlattr* tb[IFLA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
  if (err < 0) return err;
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  net_device* dev = nullptr;
  err = find_device(n, ifm, tb, &dev, true);
  if (err) return err;
  if (!dev) return -ENODEV;
  const rtnl_link_kind* ops = dev->rtnl_link_ops;
  if (!ops) return -EOPNOTSUPP;
  list_head list_kill = {&list_kill, &list_kill};
  ops->dellink(dev, &list_kill);
  unregister_netdevice_many(&list_kill);
  list_del(&list_kill);
  return 0;
}

int rtnl_group_changelink(net* n, int group, ifinfomsg* ifm, nlattr** tb) {
  net_device* dev;
  net_device* tmp;
  char noname[1] = "";
  list_for_each_entry_safe(dev, tmp, &n->dev_base_head, dev_list) {
    if (static_cast<int>(dev->group) != group) continue;
    int err = do_setlink(dev, ifm, tb, noname, 0);
    if (err < 0) return err;
  }
  return 0;
}

int rtnl_newlink(sk_buff* skb, nlmsghdr* nlh, void*) {
  net* n = sock_net(skb->sk);
  nlattr* tb[IFLA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, ifla_policy);
  if (err < 0) return err;
  char ifname[IFNAMSIZ];
  if (tb[IFLA_IFNAME]) nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
  else ifname[0] = '\0';
  auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
  net_device* dev = nullptr;
  err = find_device(n, ifm, tb, &dev, false);
  if (err) return err;
  err = validate_linkmsg(dev, tb);
  if (err < 0) return err;
  char kind[60] = "";
  const rtnl_link_kind* ops = nullptr;
  nlattr* linkinfo[IFLA_INFO_MAX + 1] = {};
  if (tb[IFLA_LINKINFO]) {
    err = nla_parse(linkinfo, IFLA_INFO_MAX, static_cast<nlattr*>(nla_data(tb[IFLA_LINKINFO])),
                    nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
    if (err < 0) return err;
  }
  if (linkinfo[IFLA_INFO_KIND]) {
    nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
    ops = rtnl_link_ops_get(kind);
  }
  // The kind's own attributes, checked by its policy and its validate.
  nlattr* attr[RTNL_KIND_MAX_TYPE + 1] = {};
  nlattr** data = nullptr;
  if (ops) {
    if (ops->maxtype > RTNL_KIND_MAX_TYPE) return -EINVAL;
    if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
      err = nla_parse(attr, ops->maxtype, static_cast<nlattr*>(nla_data(linkinfo[IFLA_INFO_DATA])),
                      nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
      if (err < 0) return err;
      data = attr;
    }
    if (ops->validate) {
      err = ops->validate(tb, data);
      if (err < 0) return err;
    }
  }
  if (dev) {
    if (nlh->nlmsg_flags & NLM_F_EXCL) return -EEXIST;
    if (nlh->nlmsg_flags & NLM_F_REPLACE) return -EOPNOTSUPP;
    int modified = 0;
    if (linkinfo[IFLA_INFO_DATA]) {
      if (!ops || ops != dev->rtnl_link_ops || !ops->changelink) return -EOPNOTSUPP;
      err = ops->changelink(dev, tb, data);
      if (err < 0) return err;
      modified = 1;
    }
    return do_setlink(dev, ifm, tb, ifname, modified);
  }
  if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
    if (ifm->ifi_index == 0 && tb[IFLA_GROUP]) return rtnl_group_changelink(n, static_cast<int>(nla_get_u32(tb[IFLA_GROUP])), ifm, tb);
    return -ENODEV;
  }
  if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO]) return -EOPNOTSUPP;
  if (!ops) {
    if (kind[0]) {
      __rtnl_unlock();
      request_module("rtnl-link-%s", kind);
      rtnl_lock();
      if (rtnl_link_ops_get(kind)) return rtnl_newlink(skb, nlh, nullptr);
    }
    return -EOPNOTSUPP;
  }
  return rtnl_newlink_create(n, ifm, tb, data, ops, ifname);
}

int rtnetlink_event(notifier_block*, u32 event, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  switch (event) {
    case NETDEV_UP:
    case NETDEV_DOWN:
    case NETDEV_PRE_UP:
    case NETDEV_POST_INIT:
    case NETDEV_REGISTER:
    case NETDEV_CHANGE:
    case NETDEV_PRE_TYPE_CHANGE:
    case NETDEV_GOING_DOWN:
    case NETDEV_UNREGISTER:
    case NETDEV_UNREGISTER_FINAL:
    case NETDEV_RELEASE:
    case NETDEV_JOIN:
      break;
    default:
      rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
      break;
  }
  return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {.notifier_call = rtnetlink_event};

}  // namespace

void rtmsg_ifinfo(int type, net_device* dev, u32 change) {
  net* n = dev_net(dev);
  if (!n->rtnl) return;
  int err = -ENOBUFS;
  sk_buff* skb = nlmsg_new(static_cast<u32>(if_nlmsg_size(dev, 0)), GFP_KERNEL);
  if (skb) {
    err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0);
    if (err < 0) {
      WARN_ON(err == -EMSGSIZE);
      kfree_skb(skb);
    } else {
      rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
      return;
    }
  }
  rtnl_set_sk_err(n, RTNLGRP_LINK, err);
}

void rtnetlink_link_init() {
  register_netdevice_notifier(&rtnetlink_dev_notifier);
  rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, rtnl_calcit);
  rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
  rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
  rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
  rtnl_bridge_init();
}

}  // namespace zelvo
