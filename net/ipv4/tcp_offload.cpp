// TCP's part of segmentation and receive offloads: cutting a super-packet
// into segments of its segment size (sequence numbers, flags and checksums
// fixed per segment), and merging received segments of one flow into one
// packet, which then climbs the stack as a super-packet.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

sk_buff* gso_error(int err) { return static_cast<sk_buff*>(ERR_PTR(err)); }

// The segmentation types a TCP super-packet may carry.
constexpr u32 TCP_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 | SKB_GSO_GRE;

// The header checksum field after the pseudo-header's length changed by
// delta (the one's-complement difference, in network order).
u16 adjust_check(u16 check, u32 delta) { return static_cast<u16>(~csum_fold(csum_add(check, delta))); }

// The one's-complement difference of the pseudo-header length from the
// complemented old length to new_len, as a word of network order.
u32 length_delta(u16 oldlen, u32 new_len) { return cpu_to_be32(static_cast<u32>(oldlen) + new_len); }

// A segment whose checksum is not left to the device gets it whole: the
// pseudo-header sum stored in its field, plus the header and its payload.
void finish_check(sk_buff* seg, u32 thlen) {
  if (seg->ip_summed == CHECKSUM_PARTIAL) return;
  tcphdr* th = tcp_hdr(seg);
  th->check = csum_fold(csum_partial(th, static_cast<int>(thlen), seg->csum));
}

// The 32-bit word of a TCP header that holds the data offset, the flags
// and the window, as it lies in memory.
u32 flag_word(const tcphdr* th) {
  u32 w;
  memcpy(&w, reinterpret_cast<const u8*>(th) + 12, sizeof w);
  return w;
}
u32 port_word(const tcphdr* th) {
  u32 w;
  memcpy(&w, th, sizeof w);
  return w;
}
// The flags byte's bits within flag_word.
u32 flag_bits(u8 flags) {
  u32 w = 0;
  memcpy(reinterpret_cast<u8*>(&w) + 1, &flags, 1);
  return w;
}

// The header bytes [off, off + len) of a packet being merged, in its
// linear part; null when the packet is too short.
const u8* gro_header(sk_buff* skb, u32 off, u32 len) {
  if (!pskb_may_pull(skb, off + len)) return nullptr;
  return skb->data + off;
}

// The bytes of payload a held packet carries.
u32 gro_payload(sk_buff* skb) { return skb->len - NAPI_GRO_CB(skb)->data_offset; }

// Whether the options of two headers of length thlen are equal word by
// word (a timestamp that moved means the segments cannot be one).
bool options_differ(const tcphdr* a, const tcphdr* b, u32 thlen) {
  return memcmp(a + 1, b + 1, thlen - sizeof(tcphdr)) != 0;
}

}  // namespace

sk_buff* tcp_tso_segment(sk_buff* skb, u64 features) {
  if (!pskb_may_pull(skb, sizeof(tcphdr))) return gso_error(-EINVAL);
  u32 thlen = tcp_hdr(skb)->doff() * 4;
  if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen)) return gso_error(-EINVAL);
  const u16 oldlen = static_cast<u16>(~skb->len);
  __skb_pull(skb, thlen);
  const u32 mss = skb_shinfo(skb)->gso_size;
  if (skb->len <= mss) return gso_error(-EINVAL);
  if (skb_gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
    // The device cuts it; only the count of segments is needed.
    const u32 type = skb_shinfo(skb)->gso_type;
    if ((type & ~TCP_GSO_TYPES) || !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) return gso_error(-EINVAL);
    skb_shinfo(skb)->gso_segs = static_cast<u16>((skb->len + mss - 1) / mss);
    return nullptr;
  }
  sk_buff* segs = skb_segment(skb, features);
  if (IS_ERR(segs)) return segs;
  // Every segment but the last carries mss bytes: one checksum serves
  // them all. Only the last keeps FIN and PSH; only the first keeps CWR.
  tcphdr* th = tcp_hdr(segs);
  u32 seq = be32_to_cpu(th->seq);
  const u16 newcheck = adjust_check(th->check, length_delta(oldlen, thlen + mss));
  sk_buff* seg = segs;
  for (; seg->next; seg = seg->next) {
    th->flags = static_cast<u8>(th->flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    th->check = newcheck;
    finish_check(seg, thlen);
    seq += mss;
    th = tcp_hdr(seg->next);
    th->seq = cpu_to_be32(seq);
    th->flags = static_cast<u8>(th->flags & ~TCPHDR_CWR);
  }
  const u32 last_len = static_cast<u32>(skb_tail_pointer(seg) - skb_transport_header(seg)) + seg->data_len;
  th->check = adjust_check(th->check, length_delta(oldlen, last_len));
  finish_check(seg, thlen);
  return segs;
}

int tcp_v4_gso_send_check(sk_buff* skb) {
  if (!pskb_may_pull(skb, sizeof(tcphdr))) return -EINVAL;
  const iphdr* iph = ip_hdr(skb);
  tcp_hdr(skb)->check = 0;
  skb->ip_summed = CHECKSUM_PARTIAL;
  __tcp_v4_send_check(skb, iph->saddr, iph->daddr);
  return 0;
}

sk_buff** tcp_gro_receive(sk_buff** head, sk_buff* skb) {
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  sk_buff** pp = nullptr;
  sk_buff* p = nullptr;
  u32 flush = 1, mss = 1, len = 0, flags = 0;
  const u32 off = cb->data_offset;
  const tcphdr* th = reinterpret_cast<const tcphdr*>(gro_header(skb, off, sizeof(tcphdr)));
  if (!th) goto out;
  {
    const u32 thlen = th->doff() * 4;
    if (thlen < sizeof(tcphdr)) goto out;
    th = reinterpret_cast<const tcphdr*>(gro_header(skb, off, thlen));
    if (!th) goto out;
    cb->data_offset = off + thlen;
    len = skb->len - cb->data_offset;
    flags = flag_word(th);
    // The first held packet of the same flow; those of other ports are
    // not of this flow after all.
    for (; (p = *head) != nullptr; head = &p->next) {
      if (!NAPI_GRO_CB(p)->same_flow) continue;
      if (port_word(tcp_hdr(p)) == port_word(th)) break;
      NAPI_GRO_CB(p)->same_flow = 0;
    }
    if (p) {
      const tcphdr* th2 = tcp_hdr(p);
      const u32 ignored = flag_bits(TCPHDR_CWR | TCPHDR_FIN | TCPHDR_PSH);
      flush = NAPI_GRO_CB(p)->flush;
      flush |= flags & flag_bits(TCPHDR_CWR);
      flush |= (flags ^ flag_word(th2)) & ~ignored;
      flush |= th->ack_seq ^ th2->ack_seq;
      flush |= options_differ(th, th2, thlen);
      mss = skb_shinfo(p)->gso_size;
      flush |= (len - 1) >= mss;  // an empty segment too
      flush |= (be32_to_cpu(th2->seq) + gro_payload(p)) ^ be32_to_cpu(th->seq);
      if (flush || skb_gro_receive(head, skb)) {
        mss = 1;
      } else {
        // The merged packet ends as its last segment does.
        p = *head;
        tcp_hdr(p)->flags |= static_cast<u8>(th->flags & (TCPHDR_FIN | TCPHDR_PSH));
      }
    }
  }
  // A short segment ends the packet (after joining it); a segment with
  // any flag that must reach TCP at once goes up now, with the packet.
  flush = len < mss;
  flush |= flags & flag_bits(TCPHDR_URG | TCPHDR_PSH | TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN);
  if (p && (!cb->same_flow || flush)) pp = head;
out:
  cb->flush |= flush != 0;
  return pp;
}

int tcp_gro_complete(sk_buff* skb) {
  skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
  skb->csum_offset = offsetof(tcphdr, check);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;
  if (tcp_hdr(skb)->flags & TCPHDR_CWR) skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
  return 0;
}

sk_buff** tcp4_gro_receive(sk_buff** head, sk_buff* skb) {
  napi_gro_cb* cb = NAPI_GRO_CB(skb);
  const iphdr* iph = ip_hdr(skb);
  const u32 len = skb->len - cb->data_offset;
  switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      // A valid IP header sums to nothing, so the device's sum is that of
      // the TCP bytes.
      if (csum_tcpudp_magic(iph->saddr, iph->daddr, len, IPPROTO_TCP, skb->csum)) {
        cb->flush = 1;
        return nullptr;
      }
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      break;
    case CHECKSUM_NONE: {
      u32 sum = skb_checksum(skb, static_cast<int>(cb->data_offset), static_cast<int>(len), 0);
      if (csum_tcpudp_magic(iph->saddr, iph->daddr, len, IPPROTO_TCP, sum)) {
        cb->flush = 1;
        return nullptr;
      }
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      break;
    }
    default:
      break;
  }
  return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(sk_buff* skb) {
  const iphdr* iph = ip_hdr(skb);
  const u32 tcp_len = skb->len - static_cast<u32>(skb_transport_header(skb) - skb->data);
  tcp_hdr(skb)->check = static_cast<u16>(~csum_tcpudp_magic(iph->saddr, iph->daddr, tcp_len, IPPROTO_TCP, 0));
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  return tcp_gro_complete(skb);
}

}  // namespace zelvo
