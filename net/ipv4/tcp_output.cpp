// TCP output: building and sending segments with their options, the
// window to advertise, retransmission, and the control segments (SYN,
// SYN-ACK, FIN, RST, ACK and probes).
#include <asm/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_offload.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

// Link-layer room for a segment whose route is not known yet (the output
// path grows the head room when the device needs more).
constexpr u32 LL_RESERVED_DEFAULT = 16;
constexpr u32 MAX_TCP_OPTION_SPACE = 40;
constexpr u32 MAX_SIGNED_WINDOW = 32767;
constexpr u32 IPV4_MAX_ADVMSS = 65535 - 40;

u32 fastopen_option_size(const tcp_fastopen_cookie* c) { return (static_cast<u32>(c->len) + 4 + 3) & ~3u; }

u32 options_size(const tcp_option_plan& o) {
  u32 size = 0;
  if (o.mss) size += 4;
  if (o.present & OPTION_TS) size += TCPOLEN_TSTAMP_ALIGNED;  // SACK-permitted shares its first word
  if (o.present & OPTION_WSCALE) size += 4;  // NOP + 3
  if ((o.present & (OPTION_SACK_ADVERTISE | OPTION_TS)) == OPTION_SACK_ADVERTISE) size += 4;  // NOP NOP + 2
  if (o.sack_blocks) size += 4 + 8u * o.sack_blocks;  // NOP NOP + 2 + blocks
  if (o.present & OPTION_FAST_OPEN_COOKIE) size += fastopen_option_size(o.fastopen_cookie);
  if (o.present & OPTION_COOKIE_EXTENSION) size += (o.cookie_len + TCPOLEN_COOKIE_BASE + 3u) & ~3u;
  return size;
}

void write_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

void write_word(u8* p, u8 a, u8 b, u8 c, u8 d) {
  p[0] = a;
  p[1] = b;
  p[2] = c;
  p[3] = d;
}

// The SACK option: a pending D-SACK block first, then the SACK blocks of
// the out-of-order queue; the D-SACK block is reported once.
u8* write_sack_option(u8* p, tcp_sock* tp, u8 count) {
  write_word(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
             static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * count));
  p += 4;
  const int dsack = tp->rx_opt.dsack_pending ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    const tcp_sack_block& b = i < dsack ? tp->dsack_block : tp->sack_blocks[i - dsack];
    write_be32(p, b.start_seq);
    write_be32(p + 4, b.end_seq);
    p += 8;
  }
  tp->rx_opt.dsack_pending = 0;
  return p;
}

// Whether the route's device sums IPv4 TCP itself, for a packet that
// leaves whole and untransformed (a fragment or a packet wrapped by a
// transform must carry its final sum).
bool checksum_offloaded(const ipv4_route* rt, u32 ip_len) {
  const net_device* dev = rt->dst.dev;
  return dev && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)) && !rt->dst.xfrm &&
         ip_len <= dst_mtu(&rt->dst);
}

// The len bytes of a queued buffer with page fragments, copied into a new
// linear buffer with headroom bytes in front.
sk_buff* paged_payload_copy(const sk_buff* queued, u32 len, u32 headroom, bool offload) {
  sk_buff* skb = alloc_skb(headroom + len, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, static_cast<int>(headroom));
  u8* payload = skb_put(skb, len);
  BUG_ON(skb_copy_bits(queued, 0, payload, static_cast<int>(len)));
  skb->ip_summed = offload ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
  skb->csum = offload ? 0 : csum_partial(payload, static_cast<int>(len), 0);
  return skb;
}

// A buffer holding the payload at its data, with head room for the headers:
// a clone sharing the queued buffer's bytes when it has the room, no earlier
// clone still holds them and the payload is most of the buffer (a clone is
// charged to its receiver for the whole buffer, so a part of one would make
// the peer account for memory several times its data); else a copy (summed
// while copied unless the device sums). skb->csum gets the payload's
// partial sum when software sums. A queued buffer holding page fragments
// is copied into one piece: what takes the segment from here (the receive
// path above all) reads it linear.
sk_buff* payload_buffer(sk_buff* queued, const u8* data, u32 len, u32 headroom, bool offload) {
  if (queued && skb_is_nonlinear(queued)) return paged_payload_copy(queued, len, headroom, offload);
  if (queued && len && static_cast<u32>(skb_headroom(queued)) >= headroom && !skb_cloned(queued) &&
      static_cast<u64>(queued->truesize) * 3 <= static_cast<u64>(len) * 4) {
    if (sk_buff* skb = skb_clone(queued, GFP_ATOMIC)) {
      memset(skb->cb, 0, sizeof skb->cb);
      skb->ip_summed = offload ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
      skb->csum = offload ? 0 : csum_partial(skb->data, static_cast<int>(len), 0);
      return skb;
    }
  }
  sk_buff* skb = alloc_skb(headroom + len, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, static_cast<int>(headroom));
  u8* payload = skb_put(skb, len);
  skb->ip_summed = offload ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
  skb->csum = 0;
  if (offload) {
    if (len) memcpy(payload, data, len);
  } else if (len) {
    skb->csum = csum_partial_copy_nocheck(data, payload, static_cast<int>(len), 0);
  }
  return skb;
}

// The segments a buffer to send stands for (a bare header built on the
// stack has no shared information: one).
u32 segments_of(const sk_buff* skb) { return skb->len ? tcp_skb_pcount(skb) : 1; }

// The fields of a TCP header besides its options and checksum.
struct tcp_header_fields {
  u16 sport;
  u16 dport;
  u32 seq;
  u32 ack;
  u8 flags;
  u16 window;
  u16 urg;
};

// Writes the header and options at th (checksum 0); thlen bytes.
// tp: the sock whose SACK blocks the plan takes (null when it has none).
void write_tcp_header(tcphdr* th, u32 thlen, const tcp_header_fields& h, tcp_sock* tp, const tcp_option_plan& opts) {
  th->source = h.sport;
  th->dest = h.dport;
  th->seq = cpu_to_be32(h.seq);
  th->ack_seq = cpu_to_be32(h.ack);
  th->doff_res = static_cast<u8>((thlen / 4) << 4);
  th->flags = h.flags;
  th->window = cpu_to_be16(h.window);
  th->check = 0;
  th->urg_ptr = cpu_to_be16(h.urg);
  tcp_options_write(reinterpret_cast<u8*>(th) + sizeof(tcphdr), tp, &opts);
}

// A segment of len payload bytes (those of queued when given) behind its
// TCP header, with room in front for an IP header of ip_room bytes and the
// link layer of rt's device (any route's when rt is null); its checksum is
// left to the caller (skb->csum holds the payload's sum unless the device
// sums, when rt says it may).
sk_buff* build_segment(const ipv4_route* rt, u32 ip_room, const tcp_header_fields& h, tcp_sock* tp,
                       const tcp_option_plan& opts, const u8* data, u32 len, sk_buff* queued = nullptr) {
  u32 thlen = sizeof(tcphdr) + options_size(opts);
  u32 ll = rt ? ll_reserved_space(rt->dst.dev) : LL_RESERVED_DEFAULT;
  // A packet of several segments is cut below IP, by the device or in
  // software, and each piece summed there.
  const bool segmented = queued && segments_of(queued) > 1;
  bool offload = segmented || (rt && checksum_offloaded(rt, ip_room + thlen + len));
  sk_buff* skb = payload_buffer(queued, data, len, ll + ip_room + thlen, offload);
  if (!skb) return nullptr;
  auto* th = reinterpret_cast<tcphdr*>(skb_push(skb, thlen));
  skb_reset_transport_header(skb);
  write_tcp_header(th, thlen, h, tp, opts);
  if (segmented) {
    const skb_shared_info* from = skb_shinfo(queued);
    skb_shared_info* to = skb_shinfo(skb);
    to->gso_size = from->gso_size;
    to->gso_segs = from->gso_segs;
    to->gso_type = from->gso_type;
  }
  return skb;
}

// What the IP layer's results mean to TCP: a congestion notice still sent
// the segment.
// What the IP layer's results mean to TCP: a positive code from the
// device layer (congestion, a drop by the queue) leaves the segment to the
// retransmission timer like any other loss.
int xmit_result(int err) { return err > 0 ? 0 : err; }

// The SACK blocks describing the out-of-order queue, the newest first.
int build_sack_blocks(tcp_sock* tp) {
  int n = 0;
  sk_buff* skb;
  u32 start = 0, end = 0;
  bool open = false;
  skb_queue_walk(&tp->reorder_queue, skb) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (open && !after(cb->seq_start, end)) {
      if (after(cb->seq_end, end)) end = cb->seq_end;
      continue;
    }
    if (open && n < TCP_NUM_SACKS) tp->sack_blocks[n++] = {start, end};
    start = cb->seq_start;
    end = cb->seq_end;
    open = true;
  }
  if (open && n < TCP_NUM_SACKS) tp->sack_blocks[n++] = {start, end};
  tp->rx_opt.sack_block_count = static_cast<u8>(n);
  return n;
}

// The cookie option; a length of 4n + 2 starts right away, any other
// behind two NOPs, so that it ends on a word.
u8* write_cookie_option(u8* p, const tcp_option_plan* o) {
  const u32 len = o->cookie_len;
  if (!(len & 2)) {
    *p++ = TCPOPT_NOP;
    *p++ = TCPOPT_NOP;
  }
  *p++ = TCPOPT_COOKIE;
  *p++ = static_cast<u8>(len + TCPOLEN_COOKIE_BASE);
  memcpy(p, o->cookie_bytes, len);
  return p + len;
}

}  // namespace

// Every option in whole 32-bit words: MSS, timestamps (SACK-permitted in
// their padding), cookie, SACK-permitted alone, window scale, SACK blocks,
// Fast Open cookie.
void tcp_options_write(u8* p, tcp_sock* tp, const tcp_option_plan* o) {
  if (o->mss) {
    write_word(p, TCPOPT_MSS, TCPOLEN_MSS, static_cast<u8>(o->mss >> 8), static_cast<u8>(o->mss));
    p += 4;
  }
  if (o->present & OPTION_TS) {
    if (o->present & OPTION_SACK_ADVERTISE)
      write_word(p, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
    else
      write_word(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
    write_be32(p + 4, o->tsval);
    write_be32(p + 8, o->tsecr);
    p += TCPOLEN_TSTAMP_ALIGNED;
  }
  if (o->present & OPTION_COOKIE_EXTENSION) p = write_cookie_option(p, o);
  if ((o->present & (OPTION_SACK_ADVERTISE | OPTION_TS)) == OPTION_SACK_ADVERTISE) {
    write_word(p, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM);
    p += 4;
  }
  if (o->present & OPTION_WSCALE) {
    write_word(p, TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, o->window_shift);
    p += 4;
  }
  if (o->sack_blocks) p = write_sack_option(p, tp, o->sack_blocks);
  if (o->present & OPTION_FAST_OPEN_COOKIE) {
    // Kind, length, magic, cookie; a cookie of 4n + 2 bytes is padded with two NOPs.
    const tcp_fastopen_cookie* foc = o->fastopen_cookie;
    u32 len = static_cast<u32>(foc->len);
    write_word(p, TCPOPT_EXP, static_cast<u8>(4 + len), static_cast<u8>(TCPOPT_FASTOPEN_MAGIC >> 8),
               static_cast<u8>(TCPOPT_FASTOPEN_MAGIC));
    memcpy(p + 4, foc->val, len);
    if (len % 4 == 2) p[4 + len] = p[5 + len] = TCPOPT_NOP;
  }
}

u16 advertised_mss_of(const ipv4_route* rt) {
  u32 mss = dst_metric_advmss(&rt->dst);
  return static_cast<u16>(mss > IPV4_MAX_ADVMSS ? IPV4_MAX_ADVMSS : mss);
}

u32 tcp_space(const sock* sk) {
  int space = sk->sk_rcvbuf - sk_rmem_alloc_get(sk);
  if (space <= 0) return 0;
  return tcp_win_from_space(static_cast<u32>(space));
}

void tcp_select_initial_window(int space, u32 mss, u32* rcv_wnd, u32* window_clamp, bool wscale_ok, u8* rcv_wscale,
                               u32 init_rcv_wnd) {
  // No limit yet: the largest window any scale can express.
  if (*window_clamp == 0) *window_clamp = 65535u << TCP_MAX_WSCALE;
  u32 s = space > 0 ? static_cast<u32>(space) : 0;
  if (s > *window_clamp) s = *window_clamp;
  if (s > mss) s = (s / mss) * mss;
  // Some peers read the window field as signed.
  if (sysctl_tcp_workaround_signed_windows && s > MAX_SIGNED_WINDOW) s = MAX_SIGNED_WINDOW;
  *rcv_wnd = s;
  // The scale must reach the largest buffer the connection may grow to.
  *rcv_wscale = 0;
  if (wscale_ok) {
    u32 big = static_cast<u32>(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
    if (big > *window_clamp) big = *window_clamp;
    while (big > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
      big >>= 1;
      (*rcv_wscale)++;
    }
  }
  // The first window is a few segments, as many as the route asks for or
  // the initial congestion window of a sender; it grows as data arrives.
  if (mss > (1u << *rcv_wscale)) {
    u32 segments = init_rcv_wnd;
    if (!segments) segments = mss > 1460 ? (14600 / mss > 2 ? 14600 / mss : 2) : TCP_INIT_CWND;
    if (*rcv_wnd > segments * mss) *rcv_wnd = segments * mss;
  }
  // Neither the window nor its limit may exceed what the field can carry.
  const u32 most = 65535u << *rcv_wscale;
  if (*rcv_wnd > most) *rcv_wnd = most;
  if (*window_clamp > most) *window_clamp = most;
}

u32 __tcp_select_window(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  u32 free_space = tcp_space(sk);
  u32 full_space = tcp_win_from_space(static_cast<u32>(sk->sk_rcvbuf));
  if (tp->recv_window_limit && full_space > tp->recv_window_limit) full_space = tp->recv_window_limit;
  u32 mss = icsk->icsk_ack.recv_mss < full_space ? icsk->icsk_ack.recv_mss : full_space;
  if (!mss) mss = 1;  // a receive buffer of nothing: the window is counted in bytes
  if (free_space < full_space / 2) {
    // Memory is short: no more ACKs at once, which would only shrink the
    // window the peer sees, and under global pressure the window stops
    // growing past a few segments.
    icsk->icsk_ack.quick_acks = 0;
    if (tcp_memory_pressure && tp->recv_window_threshold > 4u * tp->advertised_mss)
      tp->recv_window_threshold = 4u * tp->advertised_mss;
    // No window of a few bytes: the peer would send silly small segments.
    if (free_space < mss) return 0;
  }
  if (free_space > tp->recv_window_threshold) free_space = tp->recv_window_threshold;
  const int scale = tp->rx_opt.recv_wscale;
  if (scale) {
    // A scaled window is offered in whole units of the scale.
    const u32 unit = 1u << scale;
    return (free_space + unit - 1) & ~(unit - 1);
  }
  // An unscaled window moves in whole segments, so that the peer never
  // sees a window it can fill only with a small one; it is kept as it is
  // while it stays within one segment of the free space.
  if (tp->recv_window <= free_space - mss || tp->recv_window > free_space) return free_space / mss * mss;
  if (mss == full_space && free_space > tp->recv_window + full_space / 2) return free_space;
  return tp->recv_window;
}

u32 tcp_select_window(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  u32 cur_win = tcp_receive_window(tp);
  int scale = tp->rx_opt.recv_wscale;
  u32 new_win = __tcp_select_window(sk);
  if (new_win < cur_win) new_win = ((cur_win + (1u << scale) - 1) >> scale) << scale;  // never shrink
  if (new_win > 65535u << scale) new_win = 65535u << scale;
  tp->recv_window = new_win;
  tp->update_recv_seq = tp->recv_next;
  // Some peers read an unscaled window field as signed.
  if (scale == 0 && sysctl_tcp_workaround_signed_windows && new_win > MAX_SIGNED_WINDOW) new_win = MAX_SIGNED_WINDOW;
  new_win >>= scale;
  // While no window is offered, what arrives needs the full checks.
  if (!new_win) tp->fast_path_word = 0;
  return new_win;
}

namespace {

// Sends a segment of a connected sock with the payload of skb: the header,
// its checksum, then the IP layer over the sock's route.
int send_segment(sock* sk, const tcp_header_fields& h, const tcp_option_plan& opts, sk_buff* queued) {
  inet_sock* inet = inet_sk(sk);
  // The checksum can be left to the device only over a route known now;
  // a segment that must look its route up again gets its full sum.
  auto* rt = reinterpret_cast<ipv4_route*>(__sk_dst_check(sk, 0));
  u32 ip_room = sizeof(iphdr) + (inet->inet_opt ? inet->inet_opt->opt.optlen : 0);
  sk_buff* skb = build_segment(rt, ip_room, h, tcp_sk(sk), opts, queued->data, queued->len, queued);
  if (!skb) return -ENOBUFS;
  // Charged to the sock until the device lets go of it.
  skb_set_owner_w(skb, sk);
  if (sysctl_tcp_limit_output_bytes > 0) skb->destructor = tcp_wfree;
  const inet_csk_af_ops* af = inet_csk(sk)->af_ops;
  af->send_check(sk, skb);
  tcp_add_stats(TCP_MIB_OUTSEGS, segments_of(queued));
  return xmit_result(af->queue_xmit(sk, skb, &inet->cork_fl));
}

}  // namespace

int tcp_established_options(sock* sk, sk_buff* skb, tcp_option_plan* opts) {
  tcp_sock* tp = tcp_sk(sk);
  u32 size = 0;
  if (tp->rx_opt.ts_enabled) {
    opts->present |= OPTION_TS;
    opts->tsval = skb ? tcp_sock_clock(tp) : 0;
    opts->tsecr = tp->rx_opt.peer_ts_recent;
    size += TCPOLEN_TSTAMP_ALIGNED;
  }
  if (tp->rx_opt.sack_mode) {
    // A pending D-SACK block goes first, ahead of the SACK blocks.
    u32 n = skb_queue_empty(&tp->reorder_queue) ? 0 : static_cast<u32>(build_sack_blocks(tp));
    n += tp->rx_opt.dsack_pending ? 1 : 0;
    const u32 room = (MAX_TCP_OPTION_SPACE - size - 4) / TCPOLEN_SACK_PERBLOCK;
    opts->sack_blocks = static_cast<u8>(n < room ? n : room);
    if (opts->sack_blocks) size += 4 + TCPOLEN_SACK_PERBLOCK * opts->sack_blocks;
  }
  return static_cast<int>(size);
}

int tcp_transmit_skb(sock* sk, sk_buff* skb, bool) {
  tcp_sock* tp = tcp_sk(sk);
  inet_sock* inet = inet_sk(sk);
  tcp_segment_cb* tcb = TCP_SKB_CB(skb);
  tcp_option_plan opts{};
  u16 window;
  if (tcb->header_flags & TCPHDR_SYN) {
    opts.mss = tp->advertised_mss;
    if (sysctl_tcp_window_scaling) {
      opts.present |= OPTION_WSCALE;
      opts.window_shift = static_cast<u8>(tp->rx_opt.recv_wscale);
    }
    if (sysctl_tcp_sack) opts.present |= OPTION_SACK_ADVERTISE;
    u32 w = tp->recv_window;
    window = static_cast<u16>(w > 65535 ? 65535 : w);
    if (tp->fastopen_flags & TCP_FO_SEND_OPTION) {
      opts.present |= OPTION_FAST_OPEN_COOKIE;
      opts.fastopen_cookie = &tp->fastopen_cookie;
    }
    if (sysctl_tcp_timestamps) {
      opts.present |= OPTION_TS;
      opts.tsval = tcp_sock_clock(tp);
      opts.tsecr = tp->rx_opt.peer_ts_recent;
    }
    tcp_syn_cookie_option(tp, &opts, MAX_TCP_OPTION_SPACE - options_size(opts));
  } else {
    window = static_cast<u16>(tcp_select_window(sk));
    tcp_established_options(sk, skb, &opts);
  }
  u8 flags = tcb->header_flags;
  if (!(flags & TCPHDR_SYN) && (tp->ecn_state & TCP_ECN_OK)) {
    // New data is sent ECN-capable and carries the CWR owed to the peer;
    // everything else (ACKs, resends) is not ECN-capable. The sock's TOS
    // byte carries the mark into the IP header.
    inet->tos &= static_cast<u8>(~INET_ECN_MASK);
    if (skb->len && !before(tcb->seq_start, tp->send_next)) {
      inet->tos |= INET_ECN_ECT_0;
      if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
        tp->ecn_state &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
        flags |= TCPHDR_CWR;
      }
    }
    if (tp->ecn_state & TCP_ECN_DEMAND_CWR) flags |= TCPHDR_ECE;
  }
  if (!(flags & TCPHDR_SYN) || sk->sk_state != TCP_SYN_SENT) flags |= TCPHDR_ACK;
  if (sk->sk_state == TCP_SYN_SENT && (flags & TCPHDR_SYN)) flags &= ~TCPHDR_ACK;
  u16 urg = 0;
  if (tp->send_urgent_mode && before(tcb->seq_start, tp->send_urgent_seq)) {
    u32 off = tp->send_urgent_seq - tcb->seq_start;
    urg = static_cast<u16>(off > 0xFFFF ? 0xFFFF : off);
    flags |= TCPHDR_URG;
  }
  if (!tcp_pipe(tp)) tcp_ca_event(sk, CA_EVENT_TX_START);
  tcb->sent_time = jiffies;
  // An algorithm that times ACKs finer than jiffies gets the real send time.
  if (inet_csk(sk)->cong_ops->option_bits & TCP_CONG_RTT_STAMP) skb->tstamp = ktime_get_real();
  if (skb->len) tcp_cwnd_restart_if_idle(sk);
  int err = send_segment(sk, {inet->inet_sport, inet_dport(sk), tcb->seq_start, tp->recv_next, flags, window, urg}, opts,
                         skb);
  if (flags & TCPHDR_ACK) {
    // This segment acknowledges all that arrived: one quick ACK per
    // segment is used up, and the delayed ACK is no longer owed.
    inet_connection_sock* icsk = inet_csk(sk);
    const u32 segs = segments_of(skb);
    if (icsk->icsk_ack.quick_acks) {
      if (segs >= icsk->icsk_ack.quick_acks) {
        icsk->icsk_ack.quick_acks = 0;
        icsk->icsk_ack.ack_timeout = TCP_ATO_MIN;
      } else {
        icsk->icsk_ack.quick_acks = static_cast<u8>(icsk->icsk_ack.quick_acks - segs);
      }
    }
    // A delayed-ACK timer still running finds nothing to do.
    icsk->icsk_ack.ack_flags = 0;
    icsk->icsk_ack.ack_blocked = 0;
  }
  tp->segs_out += segments_of(skb);
  if (skb->len) {
    tp->data_segs_out += segments_of(skb);
    tp->last_send_time = jiffies;
  }
  return err;
}

namespace {

// Below TCP, copies of sent segments still wait for the device: with more
// than a quarter over what is queued (and never more than the send
// buffer) held there, a resend would only queue behind them.
bool too_much_below_tcp(const sock* sk) {
  const int queued = sk->wmem_queued;
  int limit = queued + (queued >> 2);
  if (limit > sk->sndbuf) limit = sk->sndbuf;
  return sk_wmem_alloc_get(sk) > limit;
}

// A buffer no longer than the MSS that still counts as several segments
// (it was cut at a smaller MSS) is counted again at the current one.
void recount_at_mss(sock* sk, sk_buff* skb, u32 mss) {
  const u32 old = tcp_skb_pcount(skb);
  if (old <= 1) return;
  tcp_set_skb_tso_segs(sk, skb, mss);
  const s32 diff = static_cast<s32>(old) - static_cast<s32>(tcp_skb_pcount(skb));
  if (diff) tcp_adjust_pcount(sk, skb, diff);
}

// Data and FIN where only the FIN is unacknowledged: the FIN goes alone.
void strip_acked_data_before_fin(sock* sk, sk_buff* skb) {
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (!skb->len || !(cb->header_flags & TCPHDR_FIN) || cb->seq_end - 1 != tcp_sk(sk)->send_unacked) return;
  const u32 segs = tcp_skb_pcount(skb);
  if (tcp_trim_head(sk, skb, skb->len)) return;  // sent as it is
  tcp_set_skb_tso_segs(sk, skb, 0);
  if (segs > 1) tcp_adjust_pcount(sk, skb, static_cast<s32>(segs - 1));
}

}  // namespace

int __tcp_retransmit_skb(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  inet_csk(sk)->mtu_probe_size = 0;  // a probe resent proves nothing
  if (too_much_below_tcp(sk)) return -EAGAIN;
  // Bytes the peer already has are not sent again.
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  if (before(cb->seq_start, tp->send_unacked) && skb->len) {
    u32 acked = tp->send_unacked - cb->seq_start;
    // Merged segments the peer acknowledged leave the counters.
    const u32 segs = tcp_skb_pcount(skb);
    if (acked < skb->len && tcp_trim_head(sk, skb, acked)) return -ENOMEM;
    tcp_uncount_segs(tp, skb, segs - tcp_skb_pcount(skb));
  }
  if (inet_csk(sk)->af_ops->rebuild_header(sk)) return -EHOSTUNREACH;
  u32 mss = tcp_current_mss(sk);
  // Past a window the peer shrank only the head goes, as a window probe.
  if (!before(cb->seq_start, tcp_wnd_end(tp)) && cb->seq_start != tp->send_unacked) return -EAGAIN;
  // A segment larger than the path now takes goes again in pieces.
  if (skb->len > mss) {
    if (!(cb->header_flags & TCPHDR_SYN) && tcp_fragment(sk, skb, mss)) return -ENOMEM;
  } else {
    recount_at_mss(sk, skb, mss);
  }
  tcp_retrans_try_collapse(sk, skb, mss);
  strip_acked_data_before_fin(sk, skb);
  return tcp_transmit_skb(sk, skb, true);
}

int tcp_retransmit_skb(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  int err = __tcp_retransmit_skb(sk, skb);
  if (!err) {
    tcp_inc_stats(TCP_MIB_RETRANSSEGS);
    tp->total_retrans++;
    tp->retrans_total++;
    if (!tp->retrans_in_flight) tp->retrans_low_seq = tp->send_next;
    if (!(cb->score_bits & SEG_RETRANS)) tp->retrans_in_flight += tcp_skb_pcount(skb);
    cb->score_bits |= SEG_RETRANS | SEG_EVER_RETRANS;
    // What was sent last before this copy: data above it SACKed while
    // this copy is not means the copy was lost as well.
    cb->ack_number = tp->send_next;
    tp->undo_count++;
    if (!tp->first_retrans_time) tp->first_retrans_time = jiffies;
  }
  return err;
}

namespace {

// Past the last lost segment, recovery with SACK may resend the holes
// below the highest SACKed segment too, when no new data can go instead.
bool forward_retransmit_allowed(const sock* sk) {
  return inet_csk(sk)->ca_state == CA_RECOVERY && tcp_sk(sk)->rx_opt.sack_mode && !tcp_may_send_now(sk);
}

// Which kind of resend the queue walk made.
tcp_ext_mib retransmit_counter(const sock* sk, bool forward) {
  if (forward) return TCPEXT_FORWARDRETRANS;
  return inet_csk(sk)->ca_state == CA_LOSS ? TCPEXT_SLOWSTARTRETRANS : TCPEXT_FASTRETRANS;
}

}  // namespace

// Resends the lost segments, then, in SACK recovery, the holes below the
// highest SACKed one. The walk starts at retransmit_hint, below which
// nothing is left to resend; while no hole was passed, the hint follows.
void tcp_xmit_retransmit_queue(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->in_flight) return;
  if (!tp->lost_count) tp->retransmit_limit_seq = tp->send_unacked;
  sk_buff* skb = tp->retransmit_hint;
  u32 last_lost = tp->send_unacked;
  if (skb) {
    last_lost = TCP_SKB_CB(skb)->seq_end;
    if (after(last_lost, tp->retransmit_limit_seq)) last_lost = tp->retransmit_limit_seq;
  } else {
    skb = tcp_write_queue_head(sk);
  }
  sk_buff* hole = nullptr;
  bool forward = false;
  while (skb && skb != tcp_send_head(sk)) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (!hole) tp->retransmit_hint = skb;
    if (tcp_pipe(tp) >= tp->cwnd) return;
    const u8 bits = cb->score_bits;
    if (forward) {
      if (!before(cb->seq_start, tcp_highest_sack_seq(tp))) return;
    } else if (!before(cb->seq_start, tp->retransmit_limit_seq)) {
      tp->retransmit_limit_seq = last_lost;
      if (!forward_retransmit_allowed(sk)) return;
      // Back to the first hole passed, looked at again in forward mode.
      if (hole) {
        skb = hole;
        hole = nullptr;
      }
      forward = true;
      continue;
    } else if (!(bits & SEG_LOST)) {
      if (!hole && !(bits & (SEG_RETRANS | SEG_SACKED))) hole = skb;
      skb = skb->next;
      continue;
    } else {
      last_lost = cb->seq_end;
    }
    if (!(bits & (SEG_SACKED | SEG_RETRANS))) {
      if (tcp_retransmit_skb(sk, skb)) {
        tcp_ext_inc(TCPEXT_RETRANSFAIL);
        return;
      }
      tcp_note_recovery_send(sk);
      tcp_ext_inc(retransmit_counter(sk, forward));
      if (skb == tcp_write_queue_head(sk)) tcp_rearm_rto(sk);
    }
    skb = skb->next;
  }
}

// ---- Control segments ------------------------------------------------------------

namespace {

// A queued control segment (SYN or FIN) without data.
sk_buff* control_skb(u32 seq, u8 flags) {
  sk_buff* skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, static_cast<int>(MAX_TCP_HEADER));
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  *cb = tcp_segment_cb{};
  cb->seq_start = seq;
  cb->seq_end = seq + 1;
  cb->header_flags = flags;
  return skb;
}

// A segment carrying no sequence space (ACK, reset, probe) with seq; the
// send result.
int send_bare(sock* sk, u32 seq, u8 flags) {
  sk_buff tmp{};
  tcp_segment_cb* cb = TCP_SKB_CB(&tmp);
  cb->seq_start = seq;
  cb->header_flags = flags;
  u8 none = 0;
  tmp.data = &none;
  tmp.len = 0;
  return tcp_transmit_skb(sk, &tmp, false);
}

}  // namespace

void tcp_initialize_rcv_mss(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  u32 hint = tp->advertised_mss < tp->current_mss ? tp->advertised_mss : tp->current_mss;
  if (hint > tp->recv_window / 2) hint = tp->recv_window / 2;
  if (hint > TCP_MSS_DEFAULT) hint = TCP_MSS_DEFAULT;
  if (hint < TCP_MIN_MSS) hint = TCP_MIN_MSS;
  inet_csk(sk)->icsk_ack.recv_mss = static_cast<u16>(hint);
}

void tcp_connect_init(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  auto* rt = reinterpret_cast<ipv4_route*>(__sk_dst_check(sk, 0));
  tp->advertised_mss = advertised_mss_of(rt);
  if (tp->rx_opt.user_mss_limit && tp->rx_opt.user_mss_limit < tp->advertised_mss)
    tp->advertised_mss = tp->rx_opt.user_mss_limit;
  tp->current_mss = tp->advertised_mss;
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, dst_mtu(&rt->dst));
  if (!tp->recv_window_limit) tp->recv_window_limit = dst_metric(&rt->dst, RTAX_WINDOW);
  // A receive buffer the user fixed bounds the window for good.
  if ((sk->user_locks & SOCK_RCVBUF_LOCK) &&
      (!tp->recv_window_limit || tp->recv_window_limit > tcp_full_space(sk)))
    tp->recv_window_limit = tcp_full_space(sk);
  u32 mss = tp->advertised_mss;
  if (tp->rx_opt.peer_ts_stamp) mss -= tp->header_len - sizeof(tcphdr);
  u8 wscale;
  tcp_select_initial_window(static_cast<int>(tcp_full_space(sk)), mss, &tp->recv_window, &tp->recv_window_limit,
                            sysctl_tcp_window_scaling != 0, &wscale, dst_metric(&rt->dst, RTAX_INITRWND));
  tp->rx_opt.recv_wscale = wscale;
  tp->recv_window_threshold = tp->recv_window;
  // In repair mode the owner has set where the received data stands.
  if (!tp->repair_mode) tp->recv_next = 0;
  tp->update_recv_seq = tp->recv_next;
  tp->read_seq = tp->recv_next;
  tp->send_unacked = tp->write_end_seq;
  tp->send_next = tp->write_end_seq;
  tp->small_end_seq = tp->write_end_seq;
  tp->recovery_point = tp->write_end_seq;
  tcp_clear_retrans(tp);
  tcp_initialize_rcv_mss(sk);
}

void tcp_connect_queue_skb(sock* sk, sk_buff* skb) {
  tcp_segment_cb* tcb = TCP_SKB_CB(skb);
  tcb->seq_end += skb->len;
  __skb_queue_tail(&sk->write_queue, skb);
  tcp_wmem_charge(sk, static_cast<int>(skb->truesize));
  tcp_sk(sk)->write_end_seq = tcb->seq_end;
}

int tcp_connect(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (!__sk_dst_check(sk, 0)) return -EHOSTUNREACH;
  tcp_connect_init(sk);
  if (tp->repair_mode) {
    tcp_repair_finish_connect(sk);
    return 0;
  }
  // With tcp_ecn 1 the SYN asks for ECN (ECE and CWR both set).
  tp->ecn_state = sysctl_tcp_ecn == 1 ? TCP_ECN_OK : 0;
  sk_buff* skb = control_skb(tp->write_end_seq, tp->ecn_state ? TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR : TCPHDR_SYN);
  if (!skb) return -ENOBUFS;
  // The SYN is queued as sent: only the retransmission timer sends it again.
  tcp_connect_queue_skb(sk, skb);
  tp->fastopen_flags = 0;
  tp->syn_has_data = tp->syn_has_fastopen = tp->syn_data_was_acked = 0;
  if (tp->fastopen_request) tcp_send_syn_data(sk, skb);
  else tcp_transmit_skb(sk, skb, true);
  if (tp->fastopen_flags & TCP_FO_SEND_OPTION) {
    // Only the first SYN carries the option; resent ones go without.
    tp->fastopen_flags = static_cast<u8>(tp->fastopen_flags & ~TCP_FO_SEND_OPTION);
    tp->syn_has_fastopen = 1;
  }
  sk->send_head = nullptr;
  tp->send_next = tp->last_pushed_seq = tp->write_end_seq;
  tp->in_flight = skb_queue_len(&sk->write_queue);  // the SYN, and the data it carried
  tp->first_retrans_time = jiffies;
  tcp_inc_stats(TCP_MIB_ACTIVEOPENS);
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
  return 0;
}

int tcp_send_synack(sock* sk) {
  sk_buff* skb = skb_peek(&sk->write_queue);
  if (!skb || !(TCP_SKB_CB(skb)->header_flags & TCPHDR_SYN)) return -EFAULT;
  tcp_segment_cb* tcb = TCP_SKB_CB(skb);
  // Our queued SYN becomes the SYN-ACK; its resends by the timer stay
  // one. Segments are built from a copy of the queued buffer, which is
  // therefore never shared and can be changed in place. ECN stays asked
  // for only while both SYNs asked for it.
  if (!(tcb->header_flags & TCPHDR_ACK)) {
    tcb->header_flags = static_cast<u8>((tcb->header_flags | TCPHDR_ACK) & ~TCPHDR_CWR);
    if (!(tcp_sk(sk)->ecn_state & TCP_ECN_OK)) tcb->header_flags &= static_cast<u8>(~TCPHDR_ECE);
  }
  tcb->sent_time = jiffies;
  return tcp_transmit_skb(sk, skb, true);
}

void tcp_send_fin(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* tail = skb_peek_tail(&sk->write_queue);
  if (tail && tcp_send_head(sk)) {
    // The FIN rides on the last unsent segment.
    TCP_SKB_CB(tail)->header_flags |= TCPHDR_FIN;
    TCP_SKB_CB(tail)->seq_end++;
  } else {
    sk_buff* skb = control_skb(tp->write_end_seq, TCPHDR_FIN);
    if (!skb) return;
    __skb_queue_tail(&sk->write_queue, skb);
    tcp_wmem_charge(sk, static_cast<int>(skb->truesize));
    if (!sk->send_head) sk->send_head = skb;
  }
  tp->write_end_seq++;
  tcp_push(sk, TCP_NAGLE_OFF);
}

void tcp_send_active_reset(sock* sk, gfp_t) {
  send_bare(sk, tcp_sk(sk)->send_next, TCPHDR_RST | TCPHDR_ACK);
  tcp_inc_stats(TCP_MIB_OUTRSTS);
}

void tcp_send_ack(sock* sk) {
  if (sk->sk_state == TCP_CLOSE) return;
  send_bare(sk, tcp_sk(sk)->send_next, TCPHDR_ACK);
}

void tcp_send_delayed_ack(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  u32 ato = icsk->icsk_ack.ack_timeout ? icsk->icsk_ack.ack_timeout : TCP_DELACK_MIN;
  if (icsk->icsk_ack.ack_flags & ICSK_ACK_TIMER) {
    // One delayed ACK already fell due while the sock was held: no more
    // waiting.
    if (icsk->icsk_ack.ack_blocked) tcp_send_ack(sk);
    return;
  }
  icsk->icsk_ack.ack_flags |= ICSK_ACK_SCHED;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, ato, TCP_DELACK_MAX);
}

namespace {

// Sends what the peer's window admits of the send head, as a segment of
// at most one MSS carrying PSH: the peer delivers it at once and answers
// with its window.
int send_window_part(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  const u32 mss = tcp_current_mss(sk);
  u32 size = tcp_wnd_end(tp) - cb->seq_start;
  if (before(tp->last_pushed_seq, cb->seq_end)) tp->last_pushed_seq = cb->seq_end;
  if (size < cb->seq_end - cb->seq_start || skb->len > mss) {
    if (size > mss) size = mss;
    cb->header_flags |= TCPHDR_PSH;
    if (tcp_fragment(sk, skb, size)) return -1;
  }
  cb->header_flags |= TCPHDR_PSH;
  int err = tcp_transmit_skb(sk, skb, true);
  if (!err) tcp_event_new_data_sent(sk, skb);
  return err;
}

}  // namespace

int tcp_write_wakeup(sock* sk) {
  if (sk->sk_state == TCP_CLOSE) return -1;
  tcp_sock* tp = tcp_sk(sk);
  sk_buff* skb = tcp_send_head(sk);
  if (skb && before(TCP_SKB_CB(skb)->seq_start, tcp_wnd_end(tp))) return send_window_part(sk, skb);
  // Urgent data not yet acknowledged is announced again before the probe.
  if (tp->send_urgent_mode && between(tp->send_urgent_seq, tp->send_unacked + 1, tp->send_unacked + 0xFFFF))
    tcp_xmit_probe_skb(sk, true);
  return tcp_xmit_probe_skb(sk, false);
}

// A segment the peer has already seen (send_unacked - 1) makes it answer
// with its window; the urgent one starts at send_unacked so that it
// carries the urgent pointer.
int tcp_xmit_probe_skb(sock* sk, bool urgent) {
  const u32 una = tcp_sk(sk)->send_unacked;
  return send_bare(sk, urgent ? una : una - 1, TCPHDR_ACK);
}

void tcp_send_probe0(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  int err = tcp_write_wakeup(sk);
  if (tp->in_flight || !tcp_send_head(sk)) {
    icsk->probes_out = 0;
    icsk->icsk_backoff = 0;
    return;
  }
  if (err <= 0) {
    if (icsk->icsk_backoff < sysctl_tcp_retries2) icsk->icsk_backoff++;
    icsk->probes_out++;
  }
  u32 when = icsk->icsk_rto << icsk->icsk_backoff;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when, TCP_RTO_MAX);
}

sk_buff* tcp_make_synack(sock* sk, dst_entry* dst, request_sock* req, const tcp_fastopen_cookie* foc,
                         tcp_cookie_extension* xvp) {
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  tcp_option_plan opts{};
  opts.mss = advertised_mss_of(rt);
  if (tcp_sk(sk)->rx_opt.user_mss_limit && tcp_sk(sk)->rx_opt.user_mss_limit < opts.mss)
    opts.mss = tcp_sk(sk)->rx_opt.user_mss_limit;
  if (req->wscale_ok) {
    opts.present |= OPTION_WSCALE;
    opts.window_shift = req->recv_wscale;
  }
  if (req->sack_ok) opts.present |= OPTION_SACK_ADVERTISE;
  if (req->ts_ok) {
    opts.present |= OPTION_TS;
    opts.tsval = tcp_time_stamp();
    opts.tsecr = req->peer_ts_recent;
  }
  if (foc) {
    opts.present |= OPTION_FAST_OPEN_COOKIE;
    opts.fastopen_cookie = foc;
  }
  const u16 sport = inet_sk(sk)->inet_sport;
  if (xvp) {
    // The first SYN-ACK (the only one with cookie values) fixes the
    // constant data; resends carry the same bytes in the same sequence
    // space.
    tcp_synack_data_choose(sk, req);
    tcp_synack_cookie_option(xvp, &opts, MAX_TCP_OPTION_SPACE - options_size(opts));
    if (opts.present & OPTION_COOKIE_EXTENSION) {
      u32 ports_word;  // the header's first word as it goes out
      const u16 ports[2] = {sport, req->remote_port};
      memcpy(&ports_word, ports, sizeof ports_word);
      tcp_synack_cookie_make(sk, xvp, ports_word, req->own_isn, req->peer_isn, opts.tsval);
    }
  }
  // The window of a SYN-ACK is never scaled.
  u32 win = req->recv_window > 65535 ? 65535 : req->recv_window;
  u8 flags = req->ecn_ok ? TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE : TCPHDR_SYN | TCPHDR_ACK;
  const ip_options* opt = req->saved_options ? &req->saved_options->opt : nullptr;
  sk_buff* skb = build_segment(rt, sizeof(iphdr) + (opt ? opt->optlen : 0),
                               {sport, req->remote_port, req->own_isn, req->recv_next, flags,
                                static_cast<u16>(win), 0},
                               nullptr, opts, tcp_synack_data(req), req->synack_data_len);
  if (!skb) {
    dst_release(dst);
    return nullptr;
  }
  skb_dst_set(skb, dst);  // the route's reference goes with the packet
  tcp_inc_stats(TCP_MIB_OUTSEGS);
  return skb;
}

namespace {

// A reply to a received segment built from its headers alone, sent
// without a sock from the segment's destination to its source.
void send_reply(sk_buff* skb, const tcp_header_fields& h, const tcp_option_plan& opts, int oif, int reply_flags,
                u8 tos) {
  if (!skb->dev) return;
  const iphdr* iph = ip_hdr(skb);
  u8 buf[sizeof(tcphdr) + MAX_TCP_OPTION_SPACE];
  u32 thlen = sizeof(tcphdr) + options_size(opts);
  write_tcp_header(reinterpret_cast<tcphdr*>(buf), thlen, h, nullptr, opts);
  ip_reply_arg arg{};
  arg.data = buf;
  arg.len = static_cast<int>(thlen);
  arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, thlen, IPPROTO_TCP, 0);
  arg.csumoffset = __builtin_offsetof(tcphdr, check) / 2;
  arg.flags = reply_flags;
  arg.bound_dev_if = oif;
  arg.tos = tos;
  tcp_inc_stats(TCP_MIB_OUTSEGS);
  ip_send_unicast_reply(dev_net(skb->dev), skb, iph->saddr, iph->daddr, &arg, thlen);
}

}  // namespace

void tcp_v4_send_reset(sock* sk, sk_buff* skb) {
  const tcphdr* th = tcp_hdr(skb);
  if (th->flags & TCPHDR_RST) return;
  if (skb_rtable(skb) && skb_rtable(skb)->rt_type != RTN_LOCAL) return;
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_header_fields h{th->dest, th->source, 0, 0, TCPHDR_RST, 0, 0};
  if (th->flags & TCPHDR_ACK) {
    h.seq = be32_to_cpu(th->ack_seq);
  } else {
    h.ack = cb->seq_end;
    h.flags |= TCPHDR_ACK;
  }
  int oif = sk ? sk->sk_bound_dev_if : 0;
  int reply_flags = sk && inet_sk(sk)->transparent ? IP_REPLY_ARG_NOSRCCHECK : 0;
  send_reply(skb, h, tcp_option_plan{}, oif, reply_flags, ip_hdr(skb)->tos);
  tcp_inc_stats(TCP_MIB_OUTRSTS);
}

void tcp_v4_send_ack(sk_buff* skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, int reply_flags, u8 tos) {
  const tcphdr* th = tcp_hdr(skb);
  tcp_option_plan opts{};
  if (tsecr) {
    opts.present |= OPTION_TS;
    opts.tsval = tsval;
    opts.tsecr = tsecr;
  }
  u16 window = static_cast<u16>(win > 65535 ? 65535 : win);
  send_reply(skb, {th->dest, th->source, seq, ack, TCPHDR_ACK, window, 0}, opts, oif, reply_flags, tos);
}

}  // namespace zelvo
