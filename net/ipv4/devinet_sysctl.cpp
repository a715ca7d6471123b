// The per-device IPv4 settings as files: net/ipv4/conf/{all,default,DEV}
// with one row per setting, and net/ipv4/ip_forward. A write marks the
// setting as the device's own; a write to "default" reaches every device
// that never had that setting written; forwarding written for "all" turns
// it on or off everywhere.
#include <zelvo/errno.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {

struct devinet_sysctl_table {
  ctl_table_header* header;
  ctl_table rows[IPV4_DEVCONF_MAX + 1];
};

proc_handler devinet_conf_proc, ipv4_doint_and_flush, devinet_sysctl_forward;

struct row_spec {
  const char* name;
  int index;
  proc_handler* handler;
  u16 mode;
};

// The rows in the order every directory shows them.
constexpr row_spec ROWS[IPV4_DEVCONF_MAX] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, devinet_sysctl_forward, 0644},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, devinet_conf_proc, 0444},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, devinet_conf_proc, 0644},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, devinet_conf_proc, 0644},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, devinet_conf_proc, 0644},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, devinet_conf_proc, 0644},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, devinet_conf_proc, 0644},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, devinet_conf_proc, 0644},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, devinet_conf_proc, 0644},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, devinet_conf_proc, 0644},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, devinet_conf_proc, 0644},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, devinet_conf_proc, 0644},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, devinet_conf_proc, 0644},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, devinet_conf_proc, 0644},
    {"tag", IPV4_DEVCONF_TAG, devinet_conf_proc, 0644},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, devinet_conf_proc, 0644},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, devinet_conf_proc, 0644},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, devinet_conf_proc, 0644},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, devinet_conf_proc, 0644},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, devinet_conf_proc, 0644},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, devinet_conf_proc, 0644},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, ipv4_doint_and_flush, 0644},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, ipv4_doint_and_flush, 0644},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, ipv4_doint_and_flush, 0644},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, ipv4_doint_and_flush, 0644},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, ipv4_doint_and_flush, 0644},
};

// Which setting of which block a row stands for.
ipv4_devconf* row_block(const ctl_table* t) { return static_cast<ipv4_devconf*>(t->extra1); }
int row_index(const ctl_table* t) { return static_cast<int>(static_cast<int*>(t->data) - row_block(t)->data) + 1; }

// A write to "default" reaches the devices that never set it themselves.
void spread_default(int index) {
  const u32 bit = 1u << (index - 1);
  rcu_read_lock();
  net_device* dev;
  for_each_netdev(&init_net, dev) {
    in_device* d = __in_dev_get_rcu(dev);
    if (d && !(d->cnf.state[0] & bit)) d->cnf.data[index - 1] = ipv4_devconf_get(&ipv4_devconf_dflt, index);
  }
  rcu_read_unlock();
}

int devinet_conf_proc(ctl_table* t, int write, u32 buffer, size_t* lenp, s64* ppos) {
  const int old = *static_cast<int*>(t->data);
  int ret = proc_dointvec(t, write, buffer, lenp, ppos);
  if (!write || ret) return ret;
  ipv4_devconf* cnf = row_block(t);
  const int index = row_index(t);
  const int now = *static_cast<int*>(t->data);
  cnf->state[0] |= 1u << (index - 1);
  if (cnf == &ipv4_devconf_dflt) spread_default(index);
  if ((index == IPV4_DEVCONF_ACCEPT_LOCAL || index == IPV4_DEVCONF_ROUTE_LOCALNET) && old && !now)
    rt_cache_flush(&init_net);
  if (index == IPV4_DEVCONF_RP_FILTER && old != now)
    inet_netconf_notify_devconf(&init_net, NETCONFA_RP_FILTER, devconf_ifindex(cnf), cnf);
  return 0;
}

int ipv4_doint_and_flush(ctl_table* t, int write, u32 buffer, size_t* lenp, s64* ppos) {
  const int old = *static_cast<int*>(t->data);
  int ret = proc_dointvec(t, write, buffer, lenp, ppos);
  if (write && !ret && *static_cast<int*>(t->data) != old) rt_cache_flush(&init_net);
  return ret;
}

void notify_forwarding(const ipv4_devconf* cnf) {
  inet_netconf_notify_devconf(&init_net, NETCONFA_FORWARDING, devconf_ifindex(cnf), cnf);
}

// Forwarding for "all" switches every device and "default"; a host that
// forwards no longer takes redirects, and its devices stop merging
// received packets, which could not be forwarded.
void forwarding_everywhere(int on) {
  ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
  ipv4_devconf_dflt.data[IPV4_DEVCONF_FORWARDING - 1] = on;
  notify_forwarding(&ipv4_devconf_all);
  notify_forwarding(&ipv4_devconf_dflt);
  net_device* dev;
  for_each_netdev(&init_net, dev) {
    if (on) dev_disable_lro(dev);
    if (in_device* d = __in_dev_get_rtnl(dev)) {
      ipv4_devconf_set(&d->cnf, IPV4_DEVCONF_FORWARDING, on);
      notify_forwarding(&d->cnf);
    }
  }
}

int devinet_sysctl_forward(ctl_table* t, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int* valp = static_cast<int*>(t->data);
  const int old = *valp;
  const s64 pos = *ppos;
  int ret = proc_dointvec(t, write, buffer, lenp, ppos);
  if (!write || ret || *valp == old) return ret;
  ipv4_devconf* cnf = row_block(t);
  if (cnf == &ipv4_devconf_dflt) {
    notify_forwarding(cnf);
    return 0;
  }
  if (!rtnl_trylock()) {
    // Written again once the routing lock is free.
    *valp = old;
    *ppos = pos;
    return -ERESTARTNOINTR;
  }
  if (cnf == &ipv4_devconf_all) {
    forwarding_everywhere(*valp);
  } else {
    if (*valp) dev_disable_lro(container_of(cnf, in_device, cnf)->dev);
    notify_forwarding(cnf);
  }
  rtnl_unlock();
  rt_cache_flush(&init_net);
  return 0;
}

int register_block(net* n, const char* name, ipv4_devconf* cnf) {
  auto* t = static_cast<devinet_sysctl_table*>(kzalloc(sizeof(devinet_sysctl_table), GFP_KERNEL));
  if (!t) return -ENOBUFS;
  for (int i = 0; i < IPV4_DEVCONF_MAX; ++i) {
    const row_spec& r = ROWS[i];
    t->rows[i] = ctl_table{r.name, &cnf->data[r.index - 1], sizeof(int), r.mode, nullptr, r.handler, nullptr, cnf, n};
  }
  char path[48];
  snprintf(path, sizeof path, "net/ipv4/conf/%s", name);
  t->header = register_net_sysctl(n, path, t->rows);
  if (!t->header) {
    kfree(t);
    return -ENOBUFS;
  }
  cnf->sysctl = t;
  return 0;
}

ctl_table ctl_forward_entry[] = {
    {"ip_forward", &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(int), 0644, nullptr,
     devinet_sysctl_forward, nullptr, &ipv4_devconf_all, &init_net},
    {},
};

}  // namespace

void __devinet_sysctl_unregister(ipv4_devconf* cnf) {
  auto* t = static_cast<devinet_sysctl_table*>(cnf->sysctl);
  if (!t) return;
  cnf->sysctl = nullptr;
  unregister_net_sysctl_table(t->header);
  kfree(t);
}

int devinet_sysctl_register(in_device* in_dev) {
  return register_block(dev_net(in_dev->dev), in_dev->dev->name, &in_dev->cnf);
}

namespace {

// The namespace's "all" and "default" directories and its ip_forward row,
// undone in reverse when one cannot be registered.
int devinet_init_net(net* n) {
  if (register_block(n, "all", &ipv4_devconf_all)) return -ENOMEM;
  if (register_block(n, "default", &ipv4_devconf_dflt)) {
    __devinet_sysctl_unregister(&ipv4_devconf_all);
    return -ENOMEM;
  }
  ctl_table_header* forw_hdr = register_net_sysctl(n, "net/ipv4", ctl_forward_entry);
  if (!forw_hdr) {
    __devinet_sysctl_unregister(&ipv4_devconf_dflt);
    __devinet_sysctl_unregister(&ipv4_devconf_all);
    return -ENOMEM;
  }
  n->ipv4.forw_hdr = forw_hdr;
  n->ipv4.devconf_all = &ipv4_devconf_all;
  n->ipv4.devconf_dflt = &ipv4_devconf_dflt;
  return 0;
}

void devinet_exit_net(net* n) {
  unregister_net_sysctl_table(n->ipv4.forw_hdr);
  n->ipv4.forw_hdr = nullptr;
  __devinet_sysctl_unregister(n->ipv4.devconf_dflt);
  __devinet_sysctl_unregister(n->ipv4.devconf_all);
  n->ipv4.devconf_all = n->ipv4.devconf_dflt = nullptr;
}

}  // namespace

pernet_operations devinet_ops = {.init = devinet_init_net, .exit = devinet_exit_net};

}  // namespace zelvo
