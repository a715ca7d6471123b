// Building IPv4 datagrams for UDP and the other datagram senders: data is
// appended to a datagram that is cut, while it is written, into packets of
// the fragment size (possibly over several sends while the sock is
// corked), and finally joined into one packet whose fragment list the
// output path sends as ready-made fragments.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 append_csum_sub(u32 a, u32 b) { return csum_add(a, ~b); }

int cork_optlen(const ip_cork* cork) { return (cork->flags & IPCORK_OPT) ? cork->opt->opt.optlen : 0; }

// Path-MTU modes 2 and 3 always want don't-fragment, mode 1 too (routes
// here carry no locked MTU); the made datagram gets it while it fits.
bool append_df_wanted(const inet_sock* inet) { return inet->pmtudisc >= IP_PMTUDISC_WANT; }

void ip_cork_release(ip_cork* cork) {
  cork->flags &= ~IPCORK_OPT;
  kfree(cork->opt);
  cork->opt = nullptr;
  ip_rt_put(cork->rt);
  cork->rt = nullptr;
}

int ip_setup_cork(sock* sk, ip_cork* cork, ip_send_params* ipc, ipv4_route** rtp) {
  if (ip_options_rcu* opt = ipc->opt) {
    if (!cork->opt) {
      cork->opt = static_cast<ip_options_rcu*>(kmalloc(sizeof(ip_options_rcu), sk->sk_allocation));
      if (!cork->opt) return -ENOBUFS;
    }
    memcpy(&cork->opt->opt, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
    cork->flags |= IPCORK_OPT;
    cork->addr = ipc->addr;
  }
  ipv4_route* rt = *rtp;
  if (!rt) return -EFAULT;
  *rtp = nullptr;
  cork->rt = rt;
  cork->fragsize = inet_sk(sk)->pmtudisc == IP_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
  cork->length = 0;
  cork->tx_flags = ipc->tx_flags;
  return 0;
}

// A fresh packet for the datagram: with transport header room (the first
// of a send) it may wait for send space; later ones are forced while the
// sock's write memory stays under twice its send buffer.
sk_buff* alloc_fragment(sock* sk, ip_cork* cork, u32 size, bool first, u32 flags, int* err) {
  if (first) return sock_alloc_send_skb(sk, size, (flags & MSG_DONTWAIT) != 0, err);
  sk_buff* skb = nullptr;
  if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sndbuf) skb = sock_wmalloc(sk, size, 1, sk->sk_allocation);
  if (!skb) {
    *err = -ENOBUFS;
    return nullptr;
  }
  cork->tx_flags = 0;  // only the first packet is time-stamped
  return skb;
}

// Copied data goes into the packets' linear areas (until a packet holds
// pages), so a packet that was not allocated for the whole fragment grows
// when a later append fills it.
int ensure_tailroom(sk_buff* skb, int len) {
  int need = len - skb_tailroom(skb);
  return need > 0 ? pskb_expand_head(skb, 0, need, GFP_KERNEL) : 0;
}

// Whether len bytes at off of pg continue the packet's last page piece.
bool continues_last_frag(const sk_buff* skb, const page* pg, int off) {
  const skb_shared_info* shinfo = skb_shinfo(skb);
  if (!shinfo->nr_frags) return false;
  const skb_frag_t* last = &shinfo->frags[shinfo->nr_frags - 1];
  return last->page == pg && last->page_offset + last->size == off;
}

// Adds len bytes at off of pg to the packet's paged data: the last piece
// grows when they continue it, else a new piece takes a page reference.
// The bytes are charged to the sock's write memory. -EMSGSIZE when all
// piece slots are taken.
int add_page_bytes(sock* sk, sk_buff* skb, page* pg, int off, int len) {
  skb_shared_info* shinfo = skb_shinfo(skb);
  if (continues_last_frag(skb, pg, off)) {
    shinfo->frags[shinfo->nr_frags - 1].size = static_cast<u16>(shinfo->frags[shinfo->nr_frags - 1].size + len);
  } else {
    if (shinfo->nr_frags >= MAX_SKB_FRAGS) return -EMSGSIZE;
    get_page(pg);
    __skb_fill_page_desc(skb, shinfo->nr_frags, pg, off, len);
    shinfo->nr_frags++;
  }
  skb->len += static_cast<u32>(len);
  skb->data_len += static_cast<u32>(len);
  skb->truesize += static_cast<u32>(len);
  atomic_add(len, &sk->sk_wmem_alloc);
  return 0;
}

// UDP fragmentation offload: the whole datagram becomes one packet whose
// linear part holds the headers and whose pages hold the data, with the
// segment size the fragments will carry; the device (or the segmentation
// just before it) cuts it into fragments.
int ip_ufo_append_data(sock* sk, skb_queue* queue, ip_getfrag_fn getfrag, void* from, int length, int hh_len,
                       int fragheaderlen, int transhdrlen, int maxfraglen, u32 flags) {
  sk_buff* skb = skb_peek_tail(queue);
  if (!skb) {
    int err = 0;
    skb = sock_alloc_send_skb(sk, static_cast<u32>(hh_len + fragheaderlen + transhdrlen + 20),
                              (flags & MSG_DONTWAIT) != 0, &err);
    if (!skb) return err;
    skb_reserve(skb, hh_len);
    skb_put(skb, static_cast<u32>(fragheaderlen + transhdrlen));
    skb_reset_network_header(skb);
    skb->transport_header = static_cast<u16>(skb->network_header + fragheaderlen);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum = 0;
    skb_shinfo(skb)->gso_size = static_cast<u16>(maxfraglen - fragheaderlen);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    __skb_queue_tail(queue, skb);
  }
  return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// Whether the datagram goes down as one segmentation packet: UDP through a
// device that offloads its fragmentation, when it is (or already was) too
// long for one packet.
bool ufo_wanted(const sock* sk, const ipv4_route* rt, const sk_buff* tail, int length, int mtu) {
  return (length > mtu || (tail && skb_is_gso(tail))) && sk->sk_protocol == IPPROTO_UDP &&
         (rt->dst.dev->features & NETIF_F_UFO) && !rt->dst.header_len;
}

// Copies up to len bytes of the data into the sock's page fragment and
// adds them to a packet that already holds paged data (its linear part is
// full: later bytes must follow its pages). The bytes copied, or an error.
int copy_to_page_frag(sock* sk, sk_buff* skb, ip_getfrag_fn getfrag, void* from, int offset, int len) {
  page_frag* pfrag = &sk->sk_frag;
  if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
  if (len > static_cast<int>(pfrag->size - pfrag->offset)) len = static_cast<int>(pfrag->size - pfrag->offset);
  if (!continues_last_frag(skb, pfrag->frag_page, static_cast<int>(pfrag->offset)) &&
      skb_shinfo(skb)->nr_frags >= MAX_SKB_FRAGS)
    return -EMSGSIZE;
  char* to = static_cast<char*>(page_address(pfrag->frag_page)) + pfrag->offset;
  if (getfrag(from, to, offset, len, static_cast<int>(skb->len), skb) < 0) return -EFAULT;
  int err = add_page_bytes(sk, skb, pfrag->frag_page, static_cast<int>(pfrag->offset), len);
  if (err) return err;
  pfrag->offset += static_cast<u32>(len);
  return len;
}

// Cuts the tail packet to len bytes, paged or not.
void trim_tail(sk_buff* skb, u32 len) {
  if (skb_is_nonlinear(skb)) ___pskb_trim(skb, len);
  else skb_trim(skb, len);
}

int __ip_append_data(sock* sk, flow_key* fl4, skb_queue* queue, ip_cork* cork, ip_getfrag_fn getfrag, void* from,
                     int length, int transhdrlen, u32 flags) {
  ipv4_route* rt = cork->rt;
  sk_buff* skb = skb_peek_tail(queue);
  int exthdrlen = skb ? 0 : rt->dst.header_len;
  int mtu = static_cast<int>(cork->fragsize);
  int hh_len = static_cast<int>(ll_reserved_space(rt->dst.dev));
  int fragheaderlen = static_cast<int>(sizeof(iphdr)) + cork_optlen(cork);
  int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  if (cork->length + length > 0xFFFF - fragheaderlen) {
    ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), static_cast<u32>(mtu - exthdrlen));
    return -EMSGSIZE;
  }

  cork->length += length;
  int offset = 0, err = 0;
  if (ufo_wanted(sk, rt, skb, length, mtu)) {
    err = ip_ufo_append_data(sk, queue, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, maxfraglen, flags);
    if (err) goto error;
    return 0;
  }
  while (length > 0) {
    int copy = skb ? mtu - static_cast<int>(skb->len) : 0;
    if (skb && copy < length) copy = maxfraglen - static_cast<int>(skb->len);
    if (copy > 0) {
      // The tail packet still has room for some of the data.
      if (copy > length) copy = length;
      if (skb_is_nonlinear(skb)) {
        copy = copy_to_page_frag(sk, skb, getfrag, from, offset, copy);
        if (copy < 0) {
          err = copy;
          goto error;
        }
        offset += copy;
        length -= copy;
        continue;
      }
      int off = static_cast<int>(skb->len);
      if (ensure_tailroom(skb, copy)) {
        err = -ENOBUFS;
        goto error;
      }
      if (getfrag(from, reinterpret_cast<char*>(skb_put(skb, static_cast<u32>(copy))), offset, copy, off, skb) < 0) {
        skb_trim(skb, static_cast<u32>(off));
        err = -EFAULT;
        goto error;
      }
      offset += copy;
      length -= copy;
      continue;
    }
    // A new packet; the bytes of the tail beyond the 8-byte-aligned
    // fragment length (the gap) move into it.
    int fraggap = skb ? static_cast<int>(skb->len) - maxfraglen : 0;
    int datalen = length + fraggap;
    if (datalen > mtu - fragheaderlen) datalen = maxfraglen - fragheaderlen;
    int fraglen = datalen + fragheaderlen;
    int alloclen = ((flags & MSG_MORE) ? mtu : fraglen) + exthdrlen;
    if (datalen == length + fraggap) alloclen += rt->dst.trailer_len;
    sk_buff* nskb = alloc_fragment(sk, cork, static_cast<u32>(alloclen + hh_len + 15), transhdrlen != 0, flags, &err);
    if (!nskb) goto error;
    nskb->ip_summed = CHECKSUM_NONE;
    nskb->csum = 0;
    skb_reserve(nskb, hh_len);
    skb_shinfo(nskb)->tx_flags = cork->tx_flags;
    char* data = reinterpret_cast<char*>(skb_put(nskb, static_cast<u32>(fraglen + exthdrlen)));
    nskb->network_header = static_cast<u16>(nskb->data - nskb->head + exthdrlen);
    nskb->transport_header = static_cast<u16>(nskb->network_header + fragheaderlen);
    data += fragheaderlen + exthdrlen;
    if (fraggap > 0) {
      nskb->csum = skb_copy_and_csum_bits(skb, maxfraglen, reinterpret_cast<u8*>(data + transhdrlen), fraggap, 0);
      skb->csum = append_csum_sub(skb->csum, nskb->csum);
      data += fraggap;
      trim_tail(skb, static_cast<u32>(maxfraglen));
    }
    copy = datalen - transhdrlen - fraggap;
    if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, nskb) < 0) {
      kfree_skb(nskb);
      err = -EFAULT;
      goto error;
    }
    offset += copy;
    length -= datalen - fraggap;
    transhdrlen = 0;
    exthdrlen = 0;
    __skb_queue_tail(queue, nskb);
    skb = nskb;
  }
  return 0;

error:
  cork->length -= length;
  ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
  return err;
}

void __ip_flush_pending_frames(skb_queue* queue, ip_cork* cork) {
  // The caller owns the queue (the sock's under its lock, or a local one).
  while (sk_buff* skb = skb_peek_tail(queue)) {
    __skb_unlink(skb, queue);
    kfree_skb(skb);
  }
  ip_cork_release(cork);
}

// Writes the IP header of a made datagram.
void write_datagram_header(sk_buff* skb, sock* sk, flow_key* fl4, ip_cork* cork) {
  inet_sock* inet = inet_sk(sk);
  ipv4_route* rt = cork->rt;
  bool df = inet->pmtudisc >= IP_PMTUDISC_DO || (skb->len <= dst_mtu(&rt->dst) && append_df_wanted(inet));
  iphdr* iph = ip_hdr(skb);
  const ip_options* opt = (cork->flags & IPCORK_OPT) ? &cork->opt->opt : nullptr;
  iph->ihl_version = static_cast<u8>(0x45 + (opt ? opt->optlen / 4 : 0));
  iph->tos = inet->tos;
  iph->frag_off = df ? cpu_to_be16(IP_DF) : 0;
  iph->ttl = static_cast<u8>((rt->rt_flags & RTCF_MULTICAST) ? inet->mc_ttl : ip_select_ttl(sk, rt));
  iph->protocol = static_cast<u8>(sk->sk_protocol);
  iph->saddr = fl4->saddr;
  // A source route flies to its first hop; the option carries the final
  // destination.
  iph->daddr = opt && opt->srr ? opt->faddr : fl4->daddr;
  ip_select_ident(iph, rt, sk);
  memset(IPCB(skb), 0, sizeof(inet_skb_parm));
  if (opt) ip_options_build(skb, opt, cork->addr, rt, false);
}

}  // namespace

int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb) {
  auto* m = static_cast<msghdr*>(from);
  auto* dst = reinterpret_cast<u8*>(to);
  if (skb->ip_summed == CHECKSUM_PARTIAL) return memcpy_fromiovecend(dst, m->msg_iov, offset, len) < 0 ? -EFAULT : 0;
  u32 csum = 0;
  if (csum_partial_copy_fromiovecend(dst, m->msg_iov, offset, len, &csum) < 0) return -EFAULT;
  skb->csum = csum_block_add(skb->csum, csum, odd);
  return 0;
}

int ip_append_data(sock* sk, flow_key* fl4, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                   ip_send_params* ipc, ipv4_route** rtp, u32 flags) {
  if (flags & MSG_PROBE) return 0;
  inet_sock* inet = inet_sk(sk);
  if (skb_queue_empty(&sk->write_queue)) {
    if (int err = ip_setup_cork(sk, &inet->cork, ipc, rtp)) return err;
  } else {
    transhdrlen = 0;
  }
  return __ip_append_data(sk, fl4, &sk->write_queue, &inet->cork, getfrag, from, length, transhdrlen, flags);
}

// Appends size bytes of a page to the corked datagram without copying
// them: the packets of the datagram refer to the page. A device that
// cannot send paged data refuses (EOPNOTSUPP) and the caller copies.
int ip_append_page(sock* sk, flow_key* fl4, page* pg, int offset, size_t size, u32 flags) {
  inet_sock* inet = inet_sk(sk);
  if (inet->hdrincl) return -EPERM;
  if (flags & MSG_PROBE) return 0;
  sk_buff* skb = skb_peek_tail(&sk->write_queue);
  if (!skb) return -EINVAL;
  ip_cork* cork = &inet->cork;
  ipv4_route* rt = cork->rt;
  if (!(rt->dst.dev->features & NETIF_F_SG)) return -EOPNOTSUPP;
  const int hh_len = static_cast<int>(ll_reserved_space(rt->dst.dev));
  const int mtu = static_cast<int>(cork->fragsize);
  const int fragheaderlen = static_cast<int>(sizeof(iphdr)) + cork_optlen(cork);
  const int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
  if (cork->length + size > static_cast<size_t>(0xFFFF - fragheaderlen)) {
    ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_dport(sk), static_cast<u32>(mtu));
    return -EMSGSIZE;
  }
  auto left = static_cast<int>(size);
  cork->length += left;
  int err = 0;
  if (static_cast<int>(skb->len) + left > mtu && sk->sk_protocol == IPPROTO_UDP &&
      (rt->dst.dev->features & NETIF_F_UFO)) {
    // Too long for one packet: the tail becomes a segmentation packet
    // that takes all the pages, cut into fragments on the way out.
    skb_shinfo(skb)->gso_size = static_cast<u16>(mtu - fragheaderlen);
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb->ip_summed = CHECKSUM_PARTIAL;  // completed when it is cut
  }
  while (left > 0) {
    int len = skb_is_gso(skb) ? left : mtu - static_cast<int>(skb->len);
    if (!skb_is_gso(skb) && len < left) len = maxfraglen - static_cast<int>(skb->len);
    if (len <= 0) {
      // A new packet holding only its header room and the tail's bytes
      // beyond the 8-byte-aligned fragment length.
      const int fraggap = static_cast<int>(skb->len) - maxfraglen;
      sk_buff* nskb =
          sock_wmalloc(sk, static_cast<u32>(fragheaderlen + hh_len + fraggap + 15), 1, sk->sk_allocation);
      if (!nskb) {
        err = -ENOBUFS;
        goto error;
      }
      nskb->ip_summed = CHECKSUM_NONE;
      nskb->csum = 0;
      skb_reserve(nskb, hh_len);
      u8* data = skb_put(nskb, static_cast<u32>(fragheaderlen + fraggap));
      nskb->network_header = static_cast<u16>(nskb->data - nskb->head);
      nskb->transport_header = static_cast<u16>(nskb->network_header + fragheaderlen);
      if (fraggap > 0) {
        nskb->csum = skb_copy_and_csum_bits(skb, maxfraglen, data + fragheaderlen, fraggap, 0);
        skb->csum = append_csum_sub(skb->csum, nskb->csum);
        trim_tail(skb, static_cast<u32>(maxfraglen));
      }
      __skb_queue_tail(&sk->write_queue, nskb);
      skb = nskb;
      continue;
    }
    if (len > left) len = left;
    const int odd = static_cast<int>(skb->len);
    err = add_page_bytes(sk, skb, pg, offset, len);
    if (err) goto error;
    if (skb->ip_summed == CHECKSUM_NONE) {
      const u32 csum = csum_partial(static_cast<u8*>(page_address(pg)) + offset, len, 0);
      skb->csum = csum_block_add(skb->csum, csum, odd);
    }
    offset += len;
    left -= len;
  }
  return 0;

error:
  cork->length -= left;
  ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
  return err;
}

sk_buff* __ip_make_skb(sock* sk, flow_key* fl4, skb_queue* queue, ip_cork* cork) {
  sk_buff* skb = __skb_dequeue(queue);
  if (!skb) {
    ip_cork_release(cork);
    return nullptr;
  }
  if (skb->data < skb_network_header(skb)) __skb_pull(skb, static_cast<u32>(skb_network_header(skb) - skb->data));
  u32 hlen = static_cast<u32>(skb->transport_header - skb->network_header);
  sk_buff** tail = &skb_shinfo(skb)->frag_list;
  while (sk_buff* tmp = __skb_dequeue(queue)) {
    // Later packets keep their IP header space in front for the output
    // path to write their fragment headers into.
    __skb_pull(tmp, hlen);
    *tail = tmp;
    tail = &tmp->next;
    skb->len += tmp->len;
    skb->data_len += tmp->len;
    skb->truesize += tmp->truesize;
    tmp->destructor = nullptr;
    tmp->sk = nullptr;
  }
  *tail = nullptr;
  write_datagram_header(skb, sk, fl4, cork);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  skb_dst_set(skb, &cork->rt->dst);  // the cork's reference moves to the packet
  cork->rt = nullptr;
  ip_cork_release(cork);
  return skb;
}

sk_buff* ip_make_skb(sock* sk, flow_key* fl4, ip_getfrag_fn getfrag, void* from, int length, int transhdrlen,
                     ip_send_params* ipc, ipv4_route** rtp, u32 flags) {
  if (flags & MSG_PROBE) return nullptr;
  skb_queue queue;
  __skb_queue_head_init(&queue);
  ip_cork cork{};
  int err = ip_setup_cork(sk, &cork, ipc, rtp);
  if (!err) err = __ip_append_data(sk, fl4, &queue, &cork, getfrag, from, length, transhdrlen, flags);
  if (err) {
    __ip_flush_pending_frames(&queue, &cork);
    return static_cast<sk_buff*>(ERR_PTR(err));
  }
  return __ip_make_skb(sk, fl4, &queue, &cork);
}

int ip_send_skb(net*, sk_buff* skb) {
  int err = ip_local_out(skb);
  // A congestion notice still sent the packet; other positive results
  // from the device layer mean it was dropped.
  if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  if (err) ip_stats_inc(IPSTATS_MIB_OUTDISCARDS);
  return err;
}

int ip_push_pending_frames(sock* sk, flow_key* fl4) {
  sk_buff* skb = __ip_make_skb(sk, fl4, &sk->write_queue, &inet_sk(sk)->cork);
  return skb ? ip_send_skb(sock_net(sk), skb) : 0;
}

void ip_flush_pending_frames(sock* sk) { __ip_flush_pending_frames(&sk->write_queue, &inet_sk(sk)->cork); }

}  // namespace zelvo
