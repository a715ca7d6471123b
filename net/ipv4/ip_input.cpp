// IPv4 receive: header checks, the input route, and local delivery to raw
// sockets and the transport of the packet's protocol.
#include <zelvo/errno.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

int ip_local_deliver_finish(sk_buff* skb) {
  __skb_pull(skb, ip_hdrlen(skb));
  skb_reset_transport_header(skb);
  int protocol = ip_hdr(skb)->protocol;
resubmit:
  int raw = raw_local_deliver(skb, protocol);
  const inet_protocol* ipprot = __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
  if (ipprot) {
    if (!ipprot->no_policy && !xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      kfree_skb(skb);
      return 0;
    }
    int ret = ipprot->handler(skb);
    if (ret < 0) {
      // A handler that removed an outer layer (IPsec) hands the packet on
      // to the protocol inside.
      protocol = -ret;
      goto resubmit;
    }
    ip_stats_inc(IPSTATS_MIB_INDELIVERS);
    return 0;
  }
  if (!raw) {
    if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
      ip_stats_inc(IPSTATS_MIB_INUNKNOWNPROTOS);
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    }
    kfree_skb(skb);
  } else {
    ip_stats_inc(IPSTATS_MIB_INDELIVERS);
    consume_skb(skb);
  }
  return 0;
}

// Source routes are followed only where both the all-interfaces setting
// and the receiving device's allow it; refused ones may be logged as
// martians.
bool source_route_allowed(sk_buff* skb) {
  in_device* in_dev = __in_dev_get_rcu(skb->dev);
  if (!in_dev) return true;
  if (ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) &&
      IN_DEV_CONF_GET(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE))
    return true;
  if (IN_DEV_ORCONF(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit()) {
    const u32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
    printk(KERN_INFO "IPv4: source route option %pI4 -> %pI4\n", &saddr, &daddr);
  }
  return false;
}

// A header with options: they are parsed (and their slots filled, so the
// data must be the packet's own); a source route is followed when the
// settings allow it.
bool ip_rcv_options(sk_buff* skb) {
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
    ip_stats_inc(IPSTATS_MIB_INDISCARDS);
    return false;
  }
  ip_options* opt = &IPCB(skb)->opt;
  opt->optlen = static_cast<u8>(ip_hdrlen(skb) - sizeof(iphdr));
  if (ip_options_compile(dev_net(skb->dev), opt, skb)) {
    ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
    return false;
  }
  if (!opt->srr) return true;
  return source_route_allowed(skb) && ip_options_rcv_srr(skb) == 0;
}

int ip_rcv_finish(sk_buff* skb) {
  const iphdr* iph = ip_hdr(skb);
  // The transport may know the packet's connection and its route already.
  if (sysctl_ip_early_demux && !skb_dst(skb)) {
    const inet_protocol* ipprot = __atomic_load_n(&inet_protos[iph->protocol], __ATOMIC_ACQUIRE);
    if (ipprot && ipprot->early_demux) {
      ipprot->early_demux(skb);
      iph = ip_hdr(skb);
    }
  }
  if (!skb_dst(skb)) {
    int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
    if (err) {
      // A source the reverse path does not lead back to.
      if (err == -EXDEV) tcp_ext_inc(TCPEXT_IPREVERSEPATHFILTER);
      kfree_skb(skb);
      return NET_RX_DROP;
    }
  }
  if (ip_hdr(skb)->ihl() > 5 && !ip_rcv_options(skb)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  ipv4_route* rt = skb_rtable(skb);
  if (rt->rt_type == RTN_MULTICAST) ip_stats_inc(IPSTATS_MIB_INMCASTPKTS);
  else if (rt->rt_type == RTN_BROADCAST) ip_stats_inc(IPSTATS_MIB_INBCASTPKTS);
  return dst_input(skb);
}

}  // namespace

int ip_local_deliver(sk_buff* skb) {
  const iphdr* iph = ip_hdr(skb);
  if (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) {
    if (ip_defrag(&skb, IP_DEFRAG_LOCAL_DELIVER)) return 0;
  }
  return ip_local_deliver_finish(skb);
}

int ip_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*) {
  if (skb->pkt_type == PACKET_OTHERHOST) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  ip_stats_inc(IPSTATS_MIB_INRECEIVES);
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) {
    ip_stats_inc(IPSTATS_MIB_INDISCARDS);
    return NET_RX_DROP;
  }
  if (!pskb_may_pull(skb, sizeof(iphdr))) goto inhdr_error;
  {
    skb_reset_network_header(skb);
    const iphdr* iph = ip_hdr(skb);
    if (iph->ihl() < 5 || iph->version() != 4) goto inhdr_error;
    if (!pskb_may_pull(skb, iph->ihl() * 4u)) goto inhdr_error;
    if (ip_fast_csum(iph, iph->ihl())) goto csum_error;
    u32 len = be16_to_cpu(iph->tot_len);
    if (skb->len < len) {
      ip_stats_inc(IPSTATS_MIB_INTRUNCATEDPKTS);
      goto drop;
    }
    if (len < iph->ihl() * 4u) goto inhdr_error;
    if (skb->len > len) skb_trim(skb, len);
    ip_stats_add(IPSTATS_MIB_INOCTETS, len);
    skb->transport_header = static_cast<u16>(skb->network_header + iph->ihl() * 4);
    *IPCB(skb) = inet_skb_parm{};
    IPCB(skb)->iif = static_cast<u32>(dev->ifindex);
    skb_orphan(skb);
    return ip_rcv_finish(skb);
  }
csum_error:
  ip_stats_inc(IPSTATS_MIB_CSUMERRORS);
inhdr_error:
  ip_stats_inc(IPSTATS_MIB_INHDRERRORS);
drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

packet_type ip_packet_type = {.type = 0x0008, .func = ip_rcv};

}  // namespace zelvo
