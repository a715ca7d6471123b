// IPv4 output: building datagrams from transport headers and user data,
// identification and TTL, fragmentation to the route's MTU, and the hand-off
// to the device with its link-layer header.
#include <zelvo/errno.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

u32 ip_statistics[IPSTATS_MIB_MAX];
int sysctl_ip_default_ttl = IPDEFTTL;

namespace {

// Hands a packet to its device with the link-layer header in front:
// through the next hop's ARP entry, or directly on links without address
// resolution (loopback and no-ARP links).
int ip_finish_output2(sk_buff* skb) {
  net_device* dev = skb_dst(skb)->dev;
  skb->dev = dev;
  skb->protocol = 0x0008;
  if (skb_headroom(skb) < static_cast<int>(ll_reserved_space(dev))) {
    if (pskb_expand_head(skb, static_cast<int>(ll_reserved_space(dev)), 0, GFP_ATOMIC)) {
      kfree_skb(skb);
      return -ENOBUFS;
    }
  }
  if (!(dev->flags & (IFF_LOOPBACK | IFF_NOARP))) {
    neighbour* n = __ipv4_neigh_lookup_create(dev, rt_nexthop(skb_rtable(skb), ip_hdr(skb)->daddr));
    if (IS_ERR(n)) {
      ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
      kfree_skb(skb);
      return -EINVAL;
    }
    int err = n->output(n, skb);
    neigh_release(n);
    return err;
  }
  if (dev->header_ops && dev->header_ops->create) {
    const u8* haddr = dev->flags & IFF_LOOPBACK ? dev->dev_addr : dev->broadcast;
    if (dev->header_ops->create(skb, dev, ETH_P_IP, haddr, nullptr, skb->len) < 0) {
      kfree_skb(skb);
      return -EINVAL;
    }
  }
  return dev_queue_xmit(skb);
}

// A segmentation packet is cut by the device (or in software just before
// it), so only other packets above the MTU are fragmented here.
int ip_finish_output(sk_buff* skb) {
  if (skb->len > dst_mtu(skb_dst(skb)) && !skb_is_gso(skb)) return ip_fragment(skb, ip_finish_output2);
  return ip_finish_output2(skb);
}

}  // namespace

namespace {

// Route metric slots (numbered from 1).
constexpr int RTAX_LOCK = 1, RTAX_HOPLIMIT = 10;

u32 route_metric(const ipv4_route* rt, int slot) { return dst_metrics_ptr(&rt->dst)[slot - 1]; }

}  // namespace

void ip_select_ident(iphdr* iph, ipv4_route* rt, sock* sk, int more) {
  // A connected sock that never fragments numbers its packets itself: the
  // peer never reassembles them, so the numbers need not be unique per
  // destination, and the sock saves the shared counter's lock.
  if ((iph->frag_off & cpu_to_be16(IP_DF)) && sk && sk->sk_family == AF_INET && inet_daddr(sk)) {
    inet_sock* inet = inet_sk(sk);
    iph->id = cpu_to_be16(inet->inet_id);
    inet->inet_id = static_cast<u16>(inet->inet_id + 1 + more);
    return;
  }
  __ip_select_ident(iph, rt, more);
}

int ip_select_ttl(const sock* sk, const ipv4_route* rt) {
  int ttl = sk ? inet_sk(sk)->uc_ttl : -1;
  if (ttl < 0 && rt) ttl = static_cast<int>(route_metric(rt, RTAX_HOPLIMIT));
  return ttl <= 0 ? sysctl_ip_default_ttl : ttl;
}

bool ip_dont_fragment(const sock* sk, const ipv4_route* rt) {
  u8 mode = inet_sk(sk)->pmtudisc;
  if (mode >= IP_PMTUDISC_DO) return true;
  return mode == IP_PMTUDISC_WANT && !(route_metric(rt, RTAX_LOCK) & (1u << RTAX_MTU));
}

void ip_send_check(iphdr* iph) {
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
}

int __ip_local_out(sk_buff* skb) {
  iphdr* iph = ip_hdr(skb);
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len));
  ip_send_check(iph);
  return 1;
}

int ip_local_out(sk_buff* skb) {
  int err = __ip_local_out(skb);
  if (err == 1) err = dst_output(skb);
  return err;
}

int ip_output(sk_buff* skb) {
  ip_stats_inc(IPSTATS_MIB_OUTREQUESTS);
  ip_stats_add(IPSTATS_MIB_OUTOCTETS, skb->len);
  skb->dev = skb_dst(skb)->dev;
  return ip_finish_output(skb);
}

namespace {

// Whether the sender wants its own multicast back.
bool mc_loop_wanted(const sock* sk) {
  if (!sk) return true;
  if (sk->sk_family == AF_INET) return inet_sk(sk)->mc_loop;
  printk(KERN_WARNING "ip_mc_output: multicast from a sock of family %d\n", sk->sk_family);
  return true;
}

void loop_back_copy(sk_buff* skb) {
  if (sk_buff* copy = skb_clone(skb, GFP_ATOMIC)) dev_loopback_xmit(copy);
}

}  // namespace

// Local multicast and broadcast on a real device: this host gets its copy
// through the device's own loopback, the link gets the packet.
int ip_mc_output(sk_buff* skb) {
  ipv4_route* rt = skb_rtable(skb);
  ip_stats_inc(IPSTATS_MIB_OUTREQUESTS);
  ip_stats_add(IPSTATS_MIB_OUTOCTETS, skb->len);
  skb->dev = rt->dst.dev;
  skb->protocol = 0x0008;
  if (rt->rt_flags & RTCF_MULTICAST) {
    if (mc_loop_wanted(skb->sk)) loop_back_copy(skb);
    if (ip_hdr(skb)->ttl == 0) {
      kfree_skb(skb);
      return 0;
    }
  }
  if (rt->rt_flags & RTCF_BROADCAST) loop_back_copy(skb);
  return ip_finish_output(skb);
}

namespace {

// Finishes the header of one fragment: offset, more-fragments, length and
// checksum.
void finish_fragment(sk_buff* frag, u32 hlen, u32 offset, bool more) {
  iphdr* fh = ip_hdr(frag);
  u16 fo = static_cast<u16>((offset >> 3) & IP_OFFSET);
  if (more) fo |= IP_MF;
  fh->frag_off = cpu_to_be16(fo);
  fh->tot_len = cpu_to_be16(static_cast<u16>(frag->len));
  fh->check = 0;
  fh->check = ip_fast_csum(fh, fh->ihl());
  frag->transport_header = static_cast<u16>(frag->network_header + hlen);
  ip_stats_inc(IPSTATS_MIB_FRAGCREATES);
}

// A datagram built as a fragment list can leave as it is when every piece
// fits the MTU, all but the last are multiples of 8 bytes, and each later
// piece has room in front for the header.
bool frag_list_fits(sk_buff* skb, u32 hlen, u32 mtu) {
  if (skb_shinfo(skb)->nr_frags || skb_cloned(skb)) return false;
  u32 first = skb_headlen(skb);
  if (first > mtu || ((first - hlen) & 7)) return false;
  for (sk_buff* f = skb_shinfo(skb)->frag_list; f; f = f->next) {
    if (f->len + hlen > mtu || skb_shinfo(f)->nr_frags || skb_has_frag_list(f) || skb_shared(f) || skb_cloned(f))
      return false;
    if ((f->len & 7) && f->next) return false;
    if (skb_headroom(f) < static_cast<int>(hlen)) return false;
  }
  return true;
}

// Sends the pieces of a fragment list as fragments: the head keeps the
// full header, the later pieces get the header as copied into fragments.
int ip_fragment_list(sk_buff* skb, u32 hlen, int (*output)(sk_buff*)) {
  iphdr* iph = ip_hdr(skb);
  u8 first_hdr[60], later_hdr[60];
  memcpy(first_hdr, iph, hlen);
  ip_options_fragment(skb);
  memcpy(later_hdr, iph, hlen);
  memcpy(iph, first_hdr, hlen);
  u32 offset = (be16_to_cpu(iph->frag_off) & IP_OFFSET) * 8u;
  bool more_after = iph->frag_off & cpu_to_be16(IP_MF);
  sk_buff* frag = skb_shinfo(skb)->frag_list;
  skb_shinfo(skb)->frag_list = nullptr;
  skb->len = skb_headlen(skb);
  skb->data_len = 0;
  u32 next_offset = offset + skb->len - hlen;
  for (sk_buff* f = frag; f; f = f->next) {
    skb_push(f, hlen);
    skb_reset_network_header(f);
    memcpy(skb_network_header(f), later_hdr, hlen);
    ip_copy_metadata(f, skb);
  }
  finish_fragment(skb, hlen, offset, true);
  int err = output(skb);
  offset = next_offset;
  while (frag) {
    sk_buff* f = frag;
    frag = f->next;
    f->next = nullptr;
    if (err) {
      kfree_skb(f);
      continue;
    }
    finish_fragment(f, hlen, offset, frag || more_after);
    offset += f->len - hlen;
    err = output(f);
  }
  ip_stats_inc(err ? IPSTATS_MIB_FRAGFAILS : IPSTATS_MIB_FRAGOKS);
  return err;
}

}  // namespace

void ip_copy_metadata(sk_buff* to, const sk_buff* from) {
  to->pkt_type = from->pkt_type;
  to->priority = from->priority;
  to->protocol = from->protocol;
  skb_dst_drop(to);
  skb_dst_copy(to, from);
  to->dev = from->dev;
  to->mark = from->mark;
  *IPCB(to) = *IPCB(from);
}

int ip_fragment(sk_buff* skb, int (*output)(sk_buff*)) {
  iphdr* iph = ip_hdr(skb);
  u32 mtu = dst_mtu(skb_dst(skb));
  if (iph->frag_off & cpu_to_be16(IP_DF)) {
    ip_stats_inc(IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return -EMSGSIZE;
  }
  u32 hlen = iph->ihl() * 4u;
  if (skb_has_frag_list(skb) && frag_list_fits(skb, hlen, mtu)) return ip_fragment_list(skb, hlen, output);
  u32 left = skb->len - hlen;
  u32 per = (mtu - hlen) & ~7u;
  u32 offset = (be16_to_cpu(iph->frag_off) & IP_OFFSET) * 8u;
  bool more_after = iph->frag_off & cpu_to_be16(IP_MF);
  u32 ll = ll_reserved_space(skb_dst(skb)->dev);
  u32 pos = hlen;
  int err = 0;
  while (left > 0 && !err) {
    u32 len = left > per ? per : left;
    sk_buff* frag = alloc_skb(ll + hlen + len, GFP_ATOMIC);
    if (!frag) {
      err = -ENOMEM;
      break;
    }
    skb_reserve(frag, static_cast<int>(ll));
    skb_reset_network_header(frag);
    u8* p = skb_put(frag, hlen + len);
    memcpy(p, skb->data, hlen);
    // The body may lie in pages or a fragment list of the datagram.
    skb_copy_bits(skb, static_cast<int>(pos), p + hlen, static_cast<int>(len));
    ip_copy_metadata(frag, skb);
    // Once the first fragment has its copy of the header, the options not
    // meant for every fragment leave the header the later ones copy.
    if (offset == 0) ip_options_fragment(skb);
    left -= len;
    pos += len;
    finish_fragment(frag, hlen, offset, left > 0 || more_after);
    offset += len;
    err = output(frag);
  }
  ip_stats_inc(err ? IPSTATS_MIB_FRAGFAILS : IPSTATS_MIB_FRAGOKS);
  consume_skb(skb);
  return err;
}

int ip_send_datagram(const ip_datagram* d, const void* thdr, int thlen, ip_getfrag_t getfrag, void* from, int length,
                     void (*fill_check)(sk_buff* skb, const ip_datagram* d, void* arg), void* arg) {
  net_device* dev = d->rt->dst.dev;
  u32 optlen = d->opt ? d->opt->optlen : 0;
  u32 hlen = sizeof(iphdr) + optlen;
  u32 total = hlen + static_cast<u32>(thlen) + static_cast<u32>(length);
  if (total > 0xFFFF) return -EMSGSIZE;
  u32 ll = ll_reserved_space(dev);
  sk_buff* skb = d->sk ? sock_wmalloc(d->sk, ll + total + 15, 0, GFP_KERNEL) : alloc_skb(ll + total + 15, GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  skb_reserve(skb, static_cast<int>(ll));
  skb_reset_network_header(skb);
  u8* p = skb_put(skb, total);
  iphdr* iph = reinterpret_cast<iphdr*>(p);
  iph->ihl_version = static_cast<u8>(0x45 + optlen / 4);
  iph->tos = d->tos;
  iph->frag_off = d->df ? cpu_to_be16(IP_DF) : 0;
  iph->ttl = static_cast<u8>(d->ttl);
  iph->protocol = d->protocol;
  iph->saddr = d->saddr;
  iph->daddr = d->opt && d->opt->srr ? d->opt->faddr : d->daddr;
  ip_select_ident(iph, d->rt, d->sk);
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  if (optlen) ip_options_build(skb, d->opt, d->daddr, d->rt, false);
  skb->transport_header = static_cast<u16>(skb->network_header + hlen);
  if (thlen) memcpy(p + hlen, thdr, static_cast<size_t>(thlen));
  u32 csum = 0;
  if (length && getfrag(from, p + hlen + thlen, 0, length, &csum)) {
    kfree_skb(skb);
    return -EFAULT;
  }
  if (d->sk) {
    skb->priority = d->sk->sk_priority;
    skb->mark = d->sk->sk_mark;
  }
  if (fill_check) fill_check(skb, d, arg);
  skb_dst_set(skb, dst_clone(&d->rt->dst));
  int err = ip_local_out(skb);
  return err > 0 ? 0 : err;
}

int ip_send_hdrinc(sk_buff* skb) {
  int err = dst_output(skb);
  return err > 0 ? 0 : err;
}

}  // namespace zelvo
