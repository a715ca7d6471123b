// Routes over routing netlink (new, delete and dump), the route ioctls,
// and /proc/net/route.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/nlattr.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct rtmsg {
  u8 rtm_family;
  u8 rtm_dst_len;
  u8 rtm_src_len;
  u8 rtm_tos;
  u8 rtm_table;
  u8 rtm_protocol;
  u8 rtm_scope;
  u8 rtm_type;
  u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12);

enum : int { RTA_UNSPEC, RTA_DST, RTA_SRC, RTA_IIF, RTA_OIF, RTA_GATEWAY, RTA_PRIORITY, RTA_PREFSRC, RTA_METRICS,
             RTA_MULTIPATH, RTA_PROTOINFO, RTA_FLOW, RTA_CACHEINFO, RTA_SESSION, RTA_MP_ALGO, RTA_TABLE, RTA_MARK };
constexpr int RTA_MAX = RTA_MARK;
constexpr u16 NLM_F_MULTI = 0x2;
// Room for one route message with its attributes.
constexpr u32 NLMSG_GOODSIZE_ = 3904;

const nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    {},                    // RTA_UNSPEC
    {.type = NLA_U32},     // RTA_DST
    {.type = NLA_U32},     // RTA_SRC
    {.type = NLA_U32},     // RTA_IIF
    {.type = NLA_U32},     // RTA_OIF
    {.type = NLA_U32},     // RTA_GATEWAY
    {.type = NLA_U32},     // RTA_PRIORITY
    {.type = NLA_U32},     // RTA_PREFSRC
    {.type = NLA_NESTED},  // RTA_METRICS
    {.len = 8},            // RTA_MULTIPATH
    {},                    // RTA_PROTOINFO
    {.type = NLA_U32},     // RTA_FLOW
    {},                    // RTA_CACHEINFO
    {},                    // RTA_SESSION
    {},                    // RTA_MP_ALGO
    {.type = NLA_U32},     // RTA_TABLE
    {.type = NLA_U32},     // RTA_MARK
};

net* sender_net(sk_buff* skb) { return skb->sk ? sock_net(skb->sk) : &init_net; }

int rtm_to_fib_config(sk_buff* skb, nlmsghdr* nlh, fib_config* cfg) {
  nlattr* tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
  if (err < 0) return err;
  auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
  *cfg = fib_config{};
  cfg->fc_dst_len = rtm->rtm_dst_len;
  cfg->fc_tos = rtm->rtm_tos;
  cfg->fc_table = rtm->rtm_table;
  cfg->fc_protocol = rtm->rtm_protocol;
  cfg->fc_scope = rtm->rtm_scope;
  cfg->fc_type = rtm->rtm_type;
  cfg->fc_flags = rtm->rtm_flags;
  cfg->fc_nlflags = nlh->nlmsg_flags;
  cfg->fc_nlportid = NETLINK_CB(skb).portid;
  cfg->fc_nlinfo_net = sender_net(skb);
  if (cfg->fc_type > RTN_MAX) return -EINVAL;
  if (tb[RTA_DST]) cfg->fc_dst = nla_get_u32(tb[RTA_DST]);
  if (tb[RTA_OIF]) cfg->fc_oif = static_cast<int>(nla_get_u32(tb[RTA_OIF]));
  if (tb[RTA_PREFSRC]) cfg->fc_prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
  if (tb[RTA_GATEWAY]) cfg->fc_gw = nla_get_u32(tb[RTA_GATEWAY]);
  if (tb[RTA_PRIORITY]) cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
  if (tb[RTA_TABLE]) cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
  return 0;
}

int inet_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, void*) {
  fib_config cfg;
  int err = rtm_to_fib_config(skb, nlh, &cfg);
  if (err < 0) return err;
  fib_table* tb = fib_new_table(cfg.fc_nlinfo_net, cfg.fc_table);
  if (!tb) return -ENOBUFS;
  err = fib_table_insert(tb, &cfg);
  if (!err) rt_cache_flush(cfg.fc_nlinfo_net);
  return err;
}

int inet_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, void*) {
  fib_config cfg;
  int err = rtm_to_fib_config(skb, nlh, &cfg);
  if (err < 0) return err;
  fib_table* tb = fib_get_table(cfg.fc_nlinfo_net, cfg.fc_table);
  if (!tb) return -ESRCH;
  err = fib_table_delete(tb, &cfg);
  if (!err) rt_cache_flush(cfg.fc_nlinfo_net);
  return err;
}

int fib_dump_info(sk_buff* skb, u32 portid, u32 seq, const fib_table* tb, const fib_alias* fa) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), NLM_F_MULTI);
  if (!nlh) return -EMSGSIZE;
  const fib_info* fi = fa->fa_info;
  auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = fa->fa_dst_len;
  rtm->rtm_src_len = 0;
  rtm->rtm_tos = fa->fa_tos;
  rtm->rtm_table = tb->tb_id < 256 ? static_cast<u8>(tb->tb_id) : 252;
  rtm->rtm_type = fa->fa_type;
  rtm->rtm_flags = fi->fib_flags;
  rtm->rtm_scope = fi->fib_scope;
  rtm->rtm_protocol = fi->fib_protocol;
  const fib_nh* nh = &fi->fib_nh[0];
  if (nla_put_u32(skb, RTA_TABLE, tb->tb_id) || (fa->fa_dst_len && nla_put_u32(skb, RTA_DST, fa->fa_dst)) ||
      (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) ||
      (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)) ||
      (nh->nh_gw && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw)) ||
      (nh->nh_dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(nh->nh_dev->ifindex)))) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

constexpr u32 RTM_F_NOTIFY = 0x100, RTM_F_CLONED = 0x200;

// The routes cached for flows: IPv4 keeps them with their next hops, not
// in a list of its own, so a dump of them is empty.
int ip_rt_dump(sk_buff* skb, netlink_callback*) { return static_cast<int>(skb->len); }

// The dump walks the main table, then the local one, resuming at the
// route count in args[0] (as `ip route show table all` lists them). A
// request for cloned routes gets those instead.
int inet_dump_fib(sk_buff* skb, netlink_callback* cb) {
  if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(rtmsg)) &&
      (static_cast<const rtmsg*>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
    return ip_rt_dump(skb, cb);
  net* n = sender_net(cb->skb);
  int skip = cb->args[0], idx = 0;
  const u32 ids[] = {RT_TABLE_MAIN, RT_TABLE_LOCAL};
  for (u32 id : ids) {
    fib_table* tb = fib_get_table(n, id);
    if (!tb) continue;
    bool full = false;
    fib_table_walk(tb, [&](fib_alias* fa) {
      if (idx++ < skip) return false;
      if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, tb, fa) < 0) {
        --idx;
        full = true;
        return true;
      }
      return false;
    });
    if (full) break;
  }
  cb->args[0] = idx;
  return static_cast<int>(skb->len);
}

// ---- Route queries ------------------------------------------------------------------

// Ticks until an expiry stamp: 0 for none or one already passed.
long time_left(u32 expires) {
  if (!expires) return 0;
  s32 left = static_cast<s32>(expires - static_cast<u32>(jiffies));
  return left > 0 ? left : 0;
}

int rt_fill_info(u32 dst, u32 src, const flow_key* fl4, sk_buff* skb, ipv4_route* rt, u32 portid, u32 seq) {
  nlmsghdr* nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), 0);
  if (!nlh) return -EMSGSIZE;
  auto* r = static_cast<rtmsg*>(nlmsg_data(nlh));
  r->rtm_family = AF_INET;
  r->rtm_dst_len = 32;
  r->rtm_src_len = src ? 32 : 0;
  r->rtm_tos = fl4->tos;
  r->rtm_table = RT_TABLE_MAIN;
  r->rtm_protocol = RTPROT_UNSPEC;
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_type = static_cast<u8>(rt->rt_type);
  r->rtm_flags = (rt->rt_flags & 0xFFFF0000u) | RTM_F_CLONED;
  if (rt->rt_flags & RTCF_NOTIFY) r->rtm_flags |= RTM_F_NOTIFY;
  bool ok = !nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN) && !nla_put_u32(skb, RTA_DST, dst) &&
            (!src || !nla_put_u32(skb, RTA_SRC, src)) &&
            (!rt->dst.dev || !nla_put_u32(skb, RTA_OIF, static_cast<u32>(rt->dst.dev->ifindex))) &&
            (rt->rt_is_input || fl4->saddr == src || !nla_put_u32(skb, RTA_PREFSRC, fl4->saddr)) &&
            (!rt->rt_uses_gateway || !nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway)) &&
            (!fl4->mark || !nla_put_u32(skb, RTA_MARK, fl4->mark)) &&
            (!rt->rt_is_input || !nla_put_u32(skb, RTA_IIF, static_cast<u32>(fl4->in_ifindex))) &&
            !rtnl_put_cacheinfo(skb, &rt->dst, 0, time_left(rt->dst.expires), static_cast<u32>(rt->dst.error));
  if (!ok) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  return nlmsg_end(skb, nlh);
}

// Which route a packet would take: the real input or output lookup on the
// request's addresses, answered with one route message.
int inet_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, void*) {
  net* n = sender_net(in_skb);
  nlattr* tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy);
  if (err < 0) return err;
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg)) return -EINVAL;
  auto* rtm = static_cast<rtmsg*>(nlmsg_data(nlh));
  u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
  u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
  int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
  u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
  flow_key fl4{};
  fl4.daddr = dst;
  fl4.saddr = src;
  fl4.tos = rtm->rtm_tos;
  fl4.out_ifindex = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
  fl4.mark = mark;
  sk_buff* skb = alloc_skb(NLMSG_GOODSIZE_, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  ipv4_route* rt;
  if (iif) {
    net_device* dev = __dev_get_by_index(n, iif);
    if (!dev) {
      kfree_skb(skb);
      return -ENODEV;
    }
    // The lookup looks at a packet: a minimal one stands in for it.
    skb_reset_network_header(skb);
    skb->protocol = 0x0008;
    skb->dev = dev;
    skb->mark = mark;
    err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
    rt = skb_rtable(skb);
    if (!err && rt->dst.error) err = -rt->dst.error;
    fl4.in_ifindex = iif;
    skb_dst_set(skb, nullptr);
    if (err) {
      if (rt) ip_rt_put(rt);
      kfree_skb(skb);
      return err;
    }
  } else {
    rt = ip_route_output_flow(n, &fl4, nullptr);
    if (IS_ERR(rt)) {
      kfree_skb(skb);
      return static_cast<int>(PTR_ERR(rt));
    }
  }
  if (rtm->rtm_flags & RTM_F_NOTIFY) rt->rt_flags |= RTCF_NOTIFY;
  err = rt_fill_info(dst, src, &fl4, skb, rt, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq);
  ip_rt_put(rt);
  if (err < 0) {
    kfree_skb(skb);
    return err;
  }
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
}

// ---- Route ioctls -------------------------------------------------------------------

inline constexpr u32 SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;
inline constexpr u16 RTF_UP = 0x1, RTF_GATEWAY = 0x2, RTF_HOST = 0x4, RTF_REJECT = 0x200;

// The o32 route-entry record.
struct rtentry32 {
  u32 rt_pad1;
  sockaddr rt_dst;
  sockaddr rt_gateway;
  sockaddr rt_genmask;
  u16 rt_flags;
  s16 rt_pad2;
  u32 rt_pad3;
  u32 rt_pad4;
  s16 rt_metric;
  u32 rt_dev;
  u32 rt_mtu;
  u32 rt_window;
  u16 rt_irtt;
};
static_assert(sizeof(rtentry32) == 84);

u32 sin_addr(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr; }

int rtentry_to_fib_config(net* n, const rtentry32* rt, fib_config* cfg) {
  *cfg = fib_config{};
  cfg->fc_nlinfo_net = n;
  if (rt->rt_dst.sa_family != AF_INET) return -EAFNOSUPPORT;
  u32 addr = sin_addr(&rt->rt_dst);
  int plen = 32;
  if (!(rt->rt_flags & RTF_HOST)) {
    u32 mask = sin_addr(&rt->rt_genmask);
    if (rt->rt_genmask.sa_family == AF_INET) {
      u32 hmask = ~be32_to_cpu(mask);
      if (hmask & (hmask + 1)) return -EINVAL;
      if (addr & ~mask) return -EINVAL;
    } else if (rt->rt_genmask.sa_family != AF_UNSPEC) {
      return -EAFNOSUPPORT;
    }
    plen = inet_mask_len(mask);
  }
  cfg->fc_dst_len = static_cast<u8>(plen);
  cfg->fc_dst = addr;
  cfg->fc_protocol = RTPROT_BOOT;
  cfg->fc_table = RT_TABLE_MAIN;
  cfg->fc_type = rt->rt_flags & RTF_REJECT ? RTN_UNREACHABLE : RTN_UNICAST;
  cfg->fc_scope = RT_SCOPE_NOWHERE;
  if (rt->rt_metric) cfg->fc_priority = static_cast<u32>(rt->rt_metric - 1);
  if (rt->rt_flags & RTF_REJECT) {
    cfg->fc_scope = RT_SCOPE_HOST;
    return 0;
  }
  if (rt->rt_dev) {
    char devname[IFNAMSIZ];
    if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1)) return -EFAULT;
    devname[IFNAMSIZ - 1] = 0;
    char* colon = strchr(devname, ':');
    if (colon) *colon = 0;
    net_device* dev = __dev_get_by_name(n, devname);
    if (!dev) return -ENODEV;
    cfg->fc_oif = dev->ifindex;
  }
  u32 gw = sin_addr(&rt->rt_gateway);
  if (rt->rt_gateway.sa_family == AF_INET && gw) {
    cfg->fc_gw = gw;
    if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(n, gw) == RTN_UNICAST) cfg->fc_scope = RT_SCOPE_UNIVERSE;
  }
  if (cfg->fc_scope == RT_SCOPE_NOWHERE) cfg->fc_scope = cfg->fc_gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw) return -EINVAL;
  if (!cfg->fc_oif && !cfg->fc_gw) return -ENODEV;
  return 0;
}

// ---- /proc/net/route ------------------------------------------------------------------

// The main table's routes in key order, longer prefixes first, each line
// padded to 127 characters; broadcast and multicast routes are not shown.
int fib_route_seq_show(seq_file* seq, void*) {
  seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
  fib_table* tb = fib_get_table(static_cast<net*>(seq->priv), RT_TABLE_MAIN);
  if (!tb) return 0;
  fib_table_walk(tb, [&](fib_alias* fa) {
    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST) return false;
    const fib_info* fi = fa->fa_info;
    u32 mask = inet_make_mask(fa->fa_dst_len);
    u32 flags = RTF_UP;
    if (fa->fa_type == RTN_UNREACHABLE || fa->fa_type == RTN_PROHIBIT) flags |= RTF_REJECT;
    if (fi->fib_nh[0].nh_gw) flags |= RTF_GATEWAY;
    if (mask == 0xFFFFFFFFu) flags |= RTF_HOST;
    char line[128];
    snprintf(line, sizeof line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
             fi->fib_nh[0].nh_dev ? fi->fib_nh[0].nh_dev->name : "*", fa->fa_dst, fi->fib_nh[0].nh_gw, flags, 0, 0u,
             static_cast<int>(fi->fib_priority), mask, 0, 0u, 0u);
    seq_printf(seq, "%-127s\n", line);
    return false;
  });
  return 0;
}

int fib_route_seq_open(inode* ino, file* f) { return single_open_net(ino, f, fib_route_seq_show); }
const file_operations fib_route_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = fib_route_seq_open, .release = single_release_net};

}  // namespace

int ip_rt_ioctl(net* n, u32 cmd, u32 arg) {
  if (cmd != SIOCADDRT && cmd != SIOCDELRT) return -EINVAL;
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  rtentry32 rt;
  if (copy_from_user(&rt, arg, sizeof rt)) return -EFAULT;
  rtnl_lock();
  fib_config cfg;
  int err = rtentry_to_fib_config(n, &rt, &cfg);
  if (!err) {
    if (cmd == SIOCDELRT) {
      fib_table* tb = fib_get_table(n, cfg.fc_table);
      err = tb ? fib_table_delete(tb, &cfg) : -ESRCH;
    } else {
      fib_table* tb = fib_new_table(n, cfg.fc_table);
      cfg.fc_nlflags = 0x400;
      err = tb ? fib_table_insert(tb, &cfg) : -ENOBUFS;
    }
    if (!err) rt_cache_flush(n);
  }
  rtnl_unlock();
  return err;
}

int fib_proc_init(net* n) {
  if (!n->proc_net) return 0;
  if (int err = fib_trie_proc_init()) return err;
  if (proc_create("route", 0444, n->proc_net, &fib_route_fops)) return 0;
  remove_proc_entry("fib_trie", n->proc_net);
  remove_proc_entry("fib_triestat", n->proc_net);
  return -ENOMEM;
}

void fib_proc_exit(net* n) {
  if (!n->proc_net) return;
  remove_proc_entry("fib_trie", n->proc_net);
  remove_proc_entry("fib_triestat", n->proc_net);
  remove_proc_entry("route", n->proc_net);
}

void fib_netlink_init() {
  rtnl_register(AF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
  rtnl_register(AF_INET, RTM_GETROUTE, inet_rtm_getroute, inet_dump_fib, nullptr);
}

}  // namespace zelvo
