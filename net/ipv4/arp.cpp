// ARP: the IPv4 neighbour table and its constructor, solicitation,
// building and sending requests and replies, the receive handler that
// answers for local addresses and as a proxy and learns the senders'
// addresses, each device's parameter set and /proc/net/arp.
#include <zelvo/net/arp.h>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/kernel.h>
#include <zelvo/net_namespace.h>
#include <zelvo/notifier.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 arp_hash(const void* pkey, const net_device* dev, const u32* hash_rnd) {
  u32 key;
  memcpy(&key, pkey, 4);
  return (key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * hash_rnd[0];
}

int arp_constructor(neighbour* n);
void arp_solicit(neighbour* n, sk_buff* skb);
// A packet left waiting on a next hop that never answered: its route
// learns of the link failure first.
void arp_error_report(neighbour*, sk_buff* skb) {
  dst_entry* dst = skb_dst(skb);
  if (dst && dst->ops->link_failure) dst->ops->link_failure(skb);
  kfree_skb(skb);
}

const neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

const neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

u32 key_of(const neighbour* n) {
  u32 k;
  memcpy(&k, n->primary_key, 4);
  return k;
}

int arp_constructor(neighbour* n) {
  net_device* dev = n->dev;
  u32 addr = key_of(n);
  if (!__in_dev_get_rcu(dev)) return -EINVAL;
  n->type = static_cast<u8>(inet_addr_type(dev_net(dev), addr));
  neigh_parms* parms = neigh_parms_of(&arp_tbl, dev);
  if (parms != n->parms) {
    atomic_inc(&parms->refcnt);
    neigh_parms_put(n->parms);
    n->parms = parms;
  }
  if (!dev->header_ops) {
    n->nud_state = NUD_NOARP;
    n->ops = &arp_direct_ops;
    n->output = neigh_direct_output;
    return 0;
  }
  if (n->type == RTN_MULTICAST) {
    n->nud_state = NUD_NOARP;
    arp_mc_map(addr, n->ha, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->dev_addr, dev->addr_len);
  } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->broadcast, dev->addr_len);
  }
  n->ops = &arp_generic_ops;
  n->output = n->nud_state & NUD_VALID ? n->ops->connected_output : n->ops->output;
  return 0;
}

void arp_solicit(neighbour* n, sk_buff* skb) {
  net_device* dev = n->dev;
  u32 target = key_of(n);
  in_device* in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return;
  u32 saddr = 0;
  int announce = IN_DEV_MAXCONF(in_dev, IPV4_DEVCONF_ARP_ANNOUNCE);
  if (skb && announce != 2 && skb->len >= sizeof(iphdr)) {
    u32 src = ip_hdr(skb)->saddr;
    if (inet_addr_type(dev_net(dev), src) == RTN_LOCAL) saddr = src;
  }
  if (!saddr) saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
  int probes = atomic_read(&n->probes) - n->parms->ucast_probes;
  const u8* dst_ha = nullptr;
  u8 ha[MAX_ADDR_LEN];
  if (probes < 0) {
    neigh_ha_snapshot(ha, n, dev);
    dst_ha = ha;
  } else if (probes - n->parms->app_probes < 0) {
    return;  // no resolver in user space is served
  }
  arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_ha, dev->dev_addr, nullptr);
}

// Whether a device answers for addresses behind another device: proxy
// ARP is on, and the two are not on one medium.
bool arp_fwd_proxy(in_device* in_dev, net_device* out) {
  if (!IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_PROXY_ARP)) return false;
  int imi = IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_MEDIUM_ID);
  if (imi == 0) return true;
  if (imi == -1) return false;
  in_device* out_dev = __in_dev_get_rcu(out);
  int omi = out_dev ? IN_DEV_CONF_GET(out_dev, IPV4_DEVCONF_MEDIUM_ID) : -1;
  return omi != -1 && omi != imi;
}

// A request for tip, not a local address, that this host answers as a
// proxy: forwarding is on for the device, the routing table sends tip's
// packets from sip on as unicast, and proxy ARP, private-VLAN proxying or a
// proxy entry covers it. (The table is asked directly: the input route of
// a packet for another host is unreachable while forwarding is not built.)
bool arp_proxy_answers(sk_buff* skb, in_device* in_dev, u32 sip, u32 tip) {
  net_device* dev = skb->dev;
  net* n = dev_net(dev);
  if (!IN_DEV_FORWARD(in_dev) || inet_addr_type(n, tip) == RTN_LOCAL) return false;
  flow_key fl{};
  fl.in_ifindex = dev->ifindex;
  fl.daddr = tip;
  fl.saddr = sip;
  fib_result res{};
  if (fib_lookup(n, &fl, &res) || res.type != RTN_UNICAST) return false;
  net_device* out = FIB_RES_DEV(res);
  if (!out) return false;
  if (out == dev) return sip != tip && IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN);
  return arp_fwd_proxy(in_dev, out) || pneigh_lookup(&arp_tbl, &tip, dev, false);
}

// The received ARP packet, checked by arp_rcv.
int arp_process(sk_buff* skb) {
  net_device* dev = skb->dev;
  in_device* in_dev = __in_dev_get_rcu(dev);
  auto* arp = reinterpret_cast<arphdr*>(skb->data);
  if (!in_dev) goto out;
  if (dev->type == ARPHRD_ETHER) {
    if ((arp->ar_hrd != cpu_to_be16(ARPHRD_ETHER) && arp->ar_hrd != cpu_to_be16(6)) ||
        arp->ar_pro != cpu_to_be16(ETH_P_IP))
      goto out;
  } else if (arp->ar_hrd != cpu_to_be16(dev->type) || arp->ar_pro != cpu_to_be16(ETH_P_IP)) {
    goto out;
  }
  {
    u16 op = be16_to_cpu(arp->ar_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY) goto out;
    u8* p = reinterpret_cast<u8*>(arp + 1);
    u8* sha = p;
    u32 sip, tip;
    memcpy(&sip, p + dev->addr_len, 4);
    memcpy(&tip, p + 2 * dev->addr_len + 4, 4);
    if (ipv4_is_multicast(tip)) goto out;
    if (ipv4_is_loopback(tip) && !IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET)) goto out;
    net* n = dev_net(dev);
    // Duplicate-address probes are answered for our own addresses; nothing is learnt.
    if (sip == 0) {
      if (op == ARPOP_REQUEST && inet_addr_type(n, tip) == RTN_LOCAL)
        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
      goto out;
    }
    if (op == ARPOP_REQUEST && inet_addr_type(n, tip) == RTN_LOCAL) {
      neighbour* nb = neigh_event_ns(&arp_tbl, sha, &sip, dev);
      if (nb) {
        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
        neigh_release(nb);
      }
      goto out;
    }
    if (op == ARPOP_REQUEST && arp_proxy_answers(skb, in_dev, sip, tip)) {
      neighbour* nb = neigh_event_ns(&arp_tbl, sha, &sip, dev);
      if (nb) neigh_release(nb);
      neigh_parms* parms = neigh_parms_of(&arp_tbl, dev);
      if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST || parms->proxy_delay == 0) {
        arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
      } else {
        pneigh_enqueue(&arp_tbl, parms, skb);  // answered later through parp_redo
        return 0;
      }
      goto out;
    }
    neighbour* nb = neigh_lookup(&arp_tbl, &sip, dev);
    if (!nb && IN_DEV_MAXCONF(in_dev, IPV4_DEVCONF_ARP_ACCEPT) &&
        (op == ARPOP_REPLY || tip == sip) && inet_addr_type(n, sip) == RTN_UNICAST) {
      nb = __neigh_create(&arp_tbl, &sip, dev, true);
      if (IS_ERR(nb)) nb = nullptr;
    }
    if (nb) {
      u8 state = op == ARPOP_REPLY && skb->pkt_type == PACKET_HOST ? NUD_REACHABLE : NUD_STALE;
      u32 override = static_cast<s32>(jiffies - (nb->updated + static_cast<u32>(nb->parms->locktime))) >= 0
                         ? NEIGH_UPDATE_F_OVERRIDE
                         : 0;
      neigh_update(nb, sha, state, override);
      neigh_release(nb);
    }
  }
out:
  consume_skb(skb);
  return 0;
}

int arp_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
    kfree_skb(skb);
    return 0;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 0;
  u32 need = 8 + 2 * (dev->addr_len + 4u);
  auto* arp = reinterpret_cast<arphdr*>(skb->data);
  if (skb_headlen(skb) < need || arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
    kfree_skb(skb);
    return 0;
  }
  memset(NEIGH_CB(skb), 0, sizeof(neigh_proxy_cb));
  return arp_process(skb);
}

// A request held for a delayed proxy answer, processed again.
void parp_redo(sk_buff* skb) { arp_process(skb); }

packet_type arp_packet_type = {.type = cpu_to_be16(ETH_P_ARP), .dev = nullptr, .func = arp_rcv};

int arp_netdev_event(notifier_block*, u32 event, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  if (event == NETDEV_CHANGEADDR) {
    neigh_changeaddr(&arp_tbl, dev);
  } else if (event == NETDEV_DOWN) {
    arp_ifdown(dev);
  } else if (event == NETDEV_REGISTER) {
    // The device's own settings: net.ipv4.neigh.<device>.
    if (neigh_parms* p = neigh_parms_alloc(dev, &arp_tbl)) neigh_sysctl_register(dev, p, "ipv4", nullptr);
  } else if (event == NETDEV_CHANGENAME) {
    neigh_parms* p = neigh_parms_of(&arp_tbl, dev);
    if (p != &arp_tbl.parms) {
      neigh_sysctl_unregister(p);
      neigh_sysctl_register(dev, p, "ipv4", nullptr);
    }
  } else if (event == NETDEV_UNREGISTER) {
    neigh_parms* p = neigh_parms_of(&arp_tbl, dev);
    if (p != &arp_tbl.parms) {
      neigh_sysctl_unregister(p);
      neigh_parms_release(&arp_tbl, p);
    }
  }
  return NOTIFY_DONE;
}

// ---- /proc/net/arp ----------------------------------------------------------------

void* arp_seq_start(seq_file* seq, s64* pos) { return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

void arp_format_neigh_entry(seq_file* seq, neighbour* n) {
  net_device* dev = n->dev;
  char hw[3 * 9] = "";
  _raw_read_lock_bh(&n->lock);
  u32 shown = dev->addr_len < 9 ? dev->addr_len : 9;
  size_t j = 0;
  for (u32 k = 0; k < shown; ++k) j += static_cast<size_t>(snprintf(hw + j, sizeof hw - j, "%s%02x", k ? ":" : "", n->ha[k]));
  int flags = n->nud_state & NUD_PERMANENT ? 0x6 : n->nud_state & NUD_VALID ? 0x2 : 0;
  _raw_read_unlock_bh(&n->lock);
  char ip[16];
  snprintf(ip, sizeof ip, "%pI4", n->primary_key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev->type, flags, hw, dev->name);
}

void arp_format_pneigh_entry(seq_file* seq, pneigh_entry* pn) {
  char ip[16];
  snprintf(ip, sizeof ip, "%pI4", pn->key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, pn->dev ? pn->dev->type : 0, 0xC,
             "00:00:00:00:00:00", pn->dev ? pn->dev->name : "*");
}

int arp_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
  } else if (static_cast<neigh_seq_state*>(seq->priv)->flags & NEIGH_SEQ_IS_PNEIGH) {
    arp_format_pneigh_entry(seq, static_cast<pneigh_entry*>(v));
  } else {
    arp_format_neigh_entry(seq, static_cast<neighbour*>(v));
  }
  return 0;
}

const seq_operations arp_seq_ops = {
    .start = arp_seq_start, .stop = neigh_seq_stop, .next = neigh_seq_next, .show = arp_seq_show};

int arp_seq_open(inode* ino, file* f) { return seq_open_net(ino, f, &arp_seq_ops, sizeof(neigh_seq_state)); }

const file_operations arp_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = arp_seq_open, .release = seq_release_net};

notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event, .next = nullptr, .priority = 0};

}  // namespace

neigh_table arp_tbl = {
    .next = nullptr,
    .family = 2,
    .entry_size = 0,
    .key_len = 4,
    .hash = arp_hash,
    .constructor = arp_constructor,
    .id = "arp_cache",
    .parms = {.base_reachable_time = 30000,
              .retrans_time = 1000,
              .gc_staletime = 60000,
              .reachable_time = 30000,
              .delay_probe_time = 5000,
              .queue_len_bytes = 65536,
              .ucast_probes = 3,
              .app_probes = 0,
              .mcast_probes = 3,
              .anycast_delay = 1000,
              .proxy_delay = 800,
              .proxy_qlen = 64,
              .locktime = 1000},
    .gc_interval = 30000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

int arp_mc_map(u32 addr, u8* haddr, net_device* dev, int dir) {
  if (dev->type == ARPHRD_ETHER || dev->type == 6 || dev->type == 774) {
    u32 a = be32_to_cpu(addr);
    haddr[0] = 0x01;
    haddr[1] = 0x00;
    haddr[2] = 0x5E;
    haddr[3] = static_cast<u8>((a >> 16) & 0x7F);
    haddr[4] = static_cast<u8>(a >> 8);
    haddr[5] = static_cast<u8>(a);
    return 0;
  }
  if (dir) {
    memcpy(haddr, dev->broadcast, dev->addr_len);
    return 0;
  }
  return -EINVAL;
}

sk_buff* arp_create(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw,
                    const u8* src_hw, const u8* target_hw) {
  u32 hlen = (static_cast<u32>(dev->hard_header_len) + dev->needed_headroom) & ~15u;
  u32 body = 8 + 2 * (dev->addr_len + 4u);
  sk_buff* skb = alloc_skb(hlen + 16 + body + dev->needed_tailroom, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, static_cast<int>(hlen + 16));
  skb_reset_network_header(skb);
  auto* arp = reinterpret_cast<arphdr*>(skb_put(skb, body));
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_ARP);
  if (!src_hw) src_hw = dev->dev_addr;
  if (!dest_hw) dest_hw = dev->broadcast;
  if (dev->header_ops && dev->header_ops->create &&
      dev->header_ops->create(skb, dev, static_cast<u16>(ptype), dest_hw, src_hw, skb->len) < 0) {
    kfree_skb(skb);
    return nullptr;
  }
  arp->ar_hrd = cpu_to_be16(dev->type);
  arp->ar_pro = cpu_to_be16(ETH_P_IP);
  arp->ar_hln = dev->addr_len;
  arp->ar_pln = 4;
  arp->ar_op = cpu_to_be16(static_cast<u16>(type));
  u8* p = reinterpret_cast<u8*>(arp + 1);
  memcpy(p, src_hw, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &src_ip, 4);
  p += 4;
  if (target_hw) memcpy(p, target_hw, dev->addr_len);
  else memset(p, 0, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &dest_ip, 4);
  return skb;
}

void arp_xmit(sk_buff* skb) { dev_queue_xmit(skb); }

void arp_send(int type, int ptype, u32 dest_ip, net_device* dev, u32 src_ip, const u8* dest_hw, const u8* src_hw,
              const u8* target_hw) {
  if (dev->flags & IFF_NOARP) return;
  sk_buff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
  if (skb) arp_xmit(skb);
}

void arp_ifdown(net_device* dev) { neigh_ifdown(&arp_tbl, dev); }

int arp_invalidate(net_device* dev, u32 ip) {
  neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
  if (!n) return -ENXIO;
  int err = -ENXIO;
  if (!(n->nud_state & NUD_NOARP)) err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  return err;
}

neighbour* __ipv4_neigh_lookup_create(net_device* dev, u32 nexthop) {
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) nexthop = 0;
  neighbour* n = neigh_lookup(&arp_tbl, &nexthop, dev);
  if (!n) n = __neigh_create(&arp_tbl, &nexthop, dev, true);
  return n;
}

namespace {

// The namespace's /proc/net/arp.
int arp_net_init(net* n) {
  if (!n->proc_net) return 0;
  return proc_create("arp", 0444, n->proc_net, &arp_seq_fops) ? 0 : -ENOMEM;
}

void arp_net_exit(net* n) {
  if (n->proc_net) remove_proc_entry("arp", n->proc_net);
}

}  // namespace

pernet_operations arp_net_ops = {.init = arp_net_init, .exit = arp_net_exit};

void arp_init() {
  static bool done;
  if (done) return;
  done = true;
  neigh_table_init(&arp_tbl);
  arp_tbl.proxy_redo = parp_redo;
  dev_add_pack(&arp_packet_type);
  register_pernet_subsys(&arp_net_ops);
  neigh_sysctl_register(nullptr, &arp_tbl.parms, "ipv4", nullptr);
  register_netdevice_notifier(&arp_netdev_notifier);
}

// The hardware destination of an outgoing IPv4 frame whose header could
// not be built at once: 0 with it written to haddr; 1 when the packet was
// queued on its neighbour while resolution goes on, or dropped.
int arp_find(u8* haddr, sk_buff* skb) {
  net_device* dev = skb->dev;
  ipv4_route* rt = skb_rtable(skb);
  if (!rt) {
    printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
    kfree_skb(skb);
    return 1;
  }
  u32 nexthop = rt->rt_gateway ? rt->rt_gateway : ip_hdr(skb)->daddr;
  if (ipv4_is_lbcast(nexthop)) {
    memcpy(haddr, dev->broadcast, dev->addr_len);
    return 0;
  }
  if (ipv4_is_multicast(nexthop) && arp_mc_map(nexthop, haddr, dev, 1) == 0) return 0;
  neighbour* n = __ipv4_neigh_lookup_create(dev, nexthop);
  if (!n) {
    kfree_skb(skb);
    return 1;
  }
  int ret = 1;
  if (neigh_event_send(n, skb) == 0) {
    neigh_ha_snapshot(haddr, n, dev);
    ret = 0;
  }
  neigh_release(n);
  return ret;
}

}  // namespace zelvo
