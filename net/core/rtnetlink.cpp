// Routing netlink: the routing lock, the handler table by family and
// message type, the dispatcher with its rights and length checks, the dump
// of every family, link kinds and per-family hooks, and start-up.
#include <asm/traps.h>
#include <zelvo/net_util.h>
#include <zelvo/panic.h>
#include <zelvo/bitmap.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mutex.h>
#include <zelvo/jiffies.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net/dst.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

mutex rtnl_mutex;
rtnl_msg_handler* rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];
list_head link_ops = {&link_ops, &link_ops};
list_head rtnl_af_ops_list = {&rtnl_af_ops_list, &rtnl_af_ops_list};

// Minimum message length and largest attribute per group of four types.
constexpr u8 rtm_min[18] = {32, 24, 28, 0, 28, 36, 36, 36, 20, 0, 17, 17, 0, 0, 0, 0, 0, 0};
constexpr u8 rta_max[18] = {33, 7, 17, 0, 17, 8, 8, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int RTATTR_MAX = 33;
nlattr* rta_buf[RTATTR_MAX];

int rtm_msgindex(int msgtype) { return msgtype - RTM_NEWLINK; }

rtnl_msg_handler* handler_of(int family, int type) {
  if (family < 0 || family > RTNL_FAMILY_MAX || !rtnl_msg_handlers[family]) return nullptr;
  return &rtnl_msg_handlers[family][rtm_msgindex(type)];
}

rtnl_doit_func rtnl_get_doit(int family, int type) {
  rtnl_msg_handler* h = handler_of(family, type);
  if (h && h->doit) return h->doit;
  h = handler_of(AF_UNSPEC, type);
  return h ? h->doit : nullptr;
}

rtnl_dumpit_func rtnl_get_dumpit(int family, int type) {
  rtnl_msg_handler* h = handler_of(family, type);
  if (h && h->dumpit) return h->dumpit;
  h = handler_of(AF_UNSPEC, type);
  return h ? h->dumpit : nullptr;
}

rtnl_calcit_func rtnl_get_calcit(int family, int type) {
  rtnl_msg_handler* h = handler_of(family, type);
  if (h && h->calcit) return h->calcit;
  h = handler_of(AF_UNSPEC, type);
  return h ? h->calcit : nullptr;
}

int rtnl_dump_all(sk_buff* skb, netlink_callback* cb) {
  int s_idx = cb->family ? cb->family : 1;
  int type = cb->nlh->nlmsg_type - RTM_NEWLINK;
  int idx;
  for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
    if (idx < s_idx || idx == AF_PACKET) continue;
    if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit) continue;
    if (idx > s_idx) memset(cb->args, 0, sizeof(cb->args));
    if (rtnl_msg_handlers[idx][type].dumpit(skb, cb)) break;
  }
  cb->family = static_cast<u16>(idx);
  return static_cast<int>(skb->len);
}

int rtnetlink_rcv_msg(sk_buff* skb, nlmsghdr* nlh) {
  net* n = sock_net(skb->sk);
  int type = nlh->nlmsg_type;
  if (type > RTM_MAX) return -EOPNOTSUPP;
  type -= RTM_NEWLINK;
  if (nlh->nlmsg_len < static_cast<u32>(NLMSG_LENGTH(sizeof(rtgenmsg)))) return 0;
  int family = static_cast<rtgenmsg*>(nlmsg_data(nlh))->rtgen_family;
  int sz_idx = type >> 2;
  int kind = type & 3;
  if (kind != 2 && !capable(CAP_NET_ADMIN)) return -EPERM;
  if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
    rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type + RTM_NEWLINK);
    if (!dumpit) return -EOPNOTSUPP;
    rtnl_calcit_func calcit = rtnl_get_calcit(family, type + RTM_NEWLINK);
    u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
    __rtnl_unlock();
    nl_dump_request c = {.dump = dumpit, .done = nullptr, .data = nullptr, .module = nullptr, .min_dump_alloc = min_dump_alloc};
    int err = netlink_dump_start(n->rtnl, skb, nlh, &c);
    rtnl_lock();
    return err;
  }
  memset(rta_buf, 0, sizeof(rta_buf));
  int min_len = rtm_min[sz_idx];
  if (nlh->nlmsg_len < static_cast<u32>(min_len)) return -EINVAL;
  // A minimum of 0: the handler parses its message itself.
  if (min_len && nlh->nlmsg_len > static_cast<u32>(min_len)) {
    int attrlen = static_cast<int>(nlh->nlmsg_len) - NLMSG_ALIGN(min_len);
    auto* attr = reinterpret_cast<nlattr*>(reinterpret_cast<u8*>(nlh) + NLMSG_ALIGN(min_len));
    while (attrlen >= static_cast<int>(sizeof(nlattr)) && attr->nla_len >= sizeof(nlattr) &&
           attr->nla_len <= attrlen) {
      int flavor = nla_type(attr);
      if (flavor) {
        if (flavor > rta_max[sz_idx]) return -EINVAL;
        rta_buf[flavor - 1] = attr;
      }
      attr = nla_next(attr, &attrlen);
    }
  }
  rtnl_doit_func doit = rtnl_get_doit(family, type + RTM_NEWLINK);
  if (!doit) return -EOPNOTSUPP;
  return doit(skb, nlh, rta_buf);
}

void rtnetlink_rcv(sk_buff* skb) {
  rtnl_lock();
  netlink_rcv_skb(skb, rtnetlink_rcv_msg);
  rtnl_unlock();
}

int rtnetlink_net_init(net* n) {
  nl_kernel_config cfg = {
      .groups = RTNLGRP_MAX,
      .flags = NL_CFG_F_NONROOT_RECV,
      .input = rtnetlink_rcv,
      .cb_mutex = &rtnl_mutex,
      .bind = nullptr,
  };
  sock* sk = netlink_kernel_create(n, NETLINK_ROUTE, &cfg);
  if (!sk) return -ENOMEM;
  n->rtnl = sk;
  return 0;
}

void rtnetlink_net_exit(net* n) {
  netlink_kernel_release(n->rtnl);
  n->rtnl = nullptr;
}

pernet_operations rtnetlink_net_ops = {.init = rtnetlink_net_init, .exit = rtnetlink_net_exit};

}  // namespace

// ---- The routing lock ---------------------------------------------------------

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
void __rtnl_unlock() { mutex_unlock(&rtnl_mutex); }
void rtnl_unlock() { netdev_run_todo(); }
int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
int rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }

void __rtnl_assert(const char* file, int line) {
  if (!rtnl_is_locked()) {
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
  }
}

// ---- Handlers -------------------------------------------------------------------

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  BUG_ON(msgtype < RTM_NEWLINK || msgtype > RTM_MAX);
  if (!rtnl_msg_handlers[protocol]) {
    auto* tab = static_cast<rtnl_msg_handler*>(kzalloc(sizeof(rtnl_msg_handler) * RTM_NR_MSGTYPES, GFP_KERNEL));
    if (!tab) return -ENOBUFS;
    rtnl_msg_handlers[protocol] = tab;
  }
  rtnl_msg_handler* h = &rtnl_msg_handlers[protocol][rtm_msgindex(msgtype)];
  if (doit) h->doit = doit;
  if (dumpit) h->dumpit = dumpit;
  if (calcit) h->calcit = calcit;
  return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit) {
  if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
    panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

int rtnl_unregister(int protocol, int msgtype) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  if (!rtnl_msg_handlers[protocol]) return -ENOENT;
  rtnl_msg_handlers[protocol][rtm_msgindex(msgtype)].doit = nullptr;
  rtnl_msg_handlers[protocol][rtm_msgindex(msgtype)].dumpit = nullptr;
  return 0;
}

void rtnl_unregister_all(int protocol) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  kfree(rtnl_msg_handlers[protocol]);
  rtnl_msg_handlers[protocol] = nullptr;
}

int __rtnl_af_register(rtnl_af_ops* ops) {
  list_add_tail(&ops->list, &rtnl_af_ops_list);
  return 0;
}
void rtnl_af_register(rtnl_af_ops* ops) {
  rtnl_lock();
  __rtnl_af_register(ops);
  rtnl_unlock();
}
void __rtnl_af_unregister(rtnl_af_ops* ops) { list_del(&ops->list); }
void rtnl_af_unregister(rtnl_af_ops* ops) {
  rtnl_lock();
  __rtnl_af_unregister(ops);
  rtnl_unlock();
}

list_head* rtnl_af_list() { return &rtnl_af_ops_list; }

int __rtnl_link_register(rtnl_link_kind* ops) {
  if (rtnl_link_ops_get(ops->kind)) return -EEXIST;
  if (!ops->dellink) ops->dellink = unregister_netdevice_queue;
  list_add_tail(&ops->list, &link_ops);
  return 0;
}

int rtnl_link_register(rtnl_link_kind* ops) {
  rtnl_lock();
  int err = __rtnl_link_register(ops);
  rtnl_unlock();
  return err;
}

void __rtnl_link_unregister(rtnl_link_kind* ops) {
  list_head list_kill = {&list_kill, &list_kill};
  net_device* dev;
  net_device* tmp;
  list_for_each_entry_safe(dev, tmp, &init_net.dev_base_head, dev_list) {
    if (dev->rtnl_link_ops == ops) ops->dellink(dev, &list_kill);
  }
  unregister_netdevice_many(&list_kill);
  list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_kind* ops) {
  rtnl_lock();
  __rtnl_link_unregister(ops);
  rtnl_unlock();
}

const rtnl_link_kind* rtnl_link_ops_get(const char* kind) {
  rtnl_link_kind* ops;
  list_for_each_entry(ops, &link_ops, list) {
    if (!strcmp(ops->kind, kind)) return ops;
  }
  return nullptr;
}

// ---- Answers and notifications ----------------------------------------------------

int rtnl_unicast(sk_buff* skb, net* n, u32 pid) { return nlmsg_unicast(n->rtnl, skb, pid); }

void rtnl_notify(sk_buff* skb, net* n, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags) {
  int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
  nlmsg_notify(n->rtnl, skb, pid, group, report, flags);
}

void rtnl_set_sk_err(net* n, u32 group, int error) { netlink_set_err(n->rtnl, 0, group, error); }

int rtnetlink_send(sk_buff* skb, net* n, u32 pid, unsigned group, int echo) {
  sock* rtnl = n->rtnl;
  NETLINK_CB(skb).dst_group = group;
  if (echo) atomic_inc(&skb->users);
  netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
  if (echo) return netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
  return 0;
}

int rtnetlink_put_metrics(sk_buff* skb, const u32* metrics) {
  nlattr* mx = nla_nest_start(skb, 8);
  if (!mx) return -ENOBUFS;
  bool any = false;
  for (int i = 0; i < 14; i++) {
    if (!metrics[i]) continue;
    any = true;
    if (nla_put_u32(skb, i + 1, metrics[i])) {
      nla_nest_cancel(skb, mx);
      return -EMSGSIZE;
    }
  }
  if (!any) {
    nla_nest_cancel(skb, mx);
    return 0;
  }
  return nla_nest_end(skb, mx);
}

namespace {

constexpr int RTA_CACHEINFO_TYPE = 12;  // the route attribute of the record

// Ticks as user clock ticks, the sign kept and the magnitude held to what a
// signed 32-bit field can show.
s32 signed_clock_t(long ticks) {
  u64 magnitude = ticks < 0 ? 0 - static_cast<u64>(ticks) : static_cast<u64>(ticks);
  u64 clock = jiffies_64_to_clock_t(magnitude);
  s32 capped = clock > 0x7fffffffu ? 0x7fffffff : static_cast<s32>(clock);
  return ticks < 0 ? -capped : capped;
}

}  // namespace

int rtnl_put_cacheinfo(sk_buff* skb, dst_entry* dst, u32 id, long expires, u32 error) {
  // A last use stamped after now (another CPU's tick) counts as just now.
  s32 idle = static_cast<s32>(static_cast<u32>(jiffies) - dst->lastuse);
  rta_cacheinfo ci = {
      .rta_clntref = static_cast<u32>(atomic_read(&dst->__refcnt)),
      .rta_lastuse = jiffies_to_clock_t(idle < 0 ? 0u : static_cast<u32>(idle)),
      .rta_expires = signed_clock_t(expires),
      .rta_error = error,
      .rta_used = static_cast<u32>(dst->__use),
      .rta_id = id,
      .rta_ts = 0,
      .rta_tsage = 0,
  };
  return nla_put(skb, RTA_CACHEINFO_TYPE, sizeof ci, &ci);
}

void rtnetlink_init() {
  static bool done;
  if (done) return;
  done = true;
  mutex_init(&rtnl_mutex);
  if (register_pernet_subsys(&rtnetlink_net_ops)) panic("rtnetlink_init: cannot initialize rtnetlink\n");
  rtnetlink_link_init();
  neigh_init();
  rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
  rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
}

}  // namespace zelvo
