// TCP over IPv4: the receive entry (checks, demultiplexing to a sock, the
// backlog of an owned sock, TIME_WAIT socks), ICMP errors, the active open,
// the passive open of a listener (pending requests and child socks), the
// proto record and start-up.
#include <asm/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_filter.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

inet_hashinfo tcp_hashinfo;
u32 thash_entries;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_max_syn_backlog = 128;
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_ecn = 2;

// ---- Checksums of sent segments ---------------------------------------------------

void __tcp_v4_send_check(sk_buff* skb, u32 saddr, u32 daddr) {
  tcphdr* th = tcp_hdr(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    // The device (or, for lo, nobody) completes the sum: the header holds
    // the pseudo-header's.
    th->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0));
    skb->csum_start = skb->transport_header;
    skb->csum_offset = __builtin_offsetof(tcphdr, check);
  } else {
    th->check = csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, csum_partial(th, th->doff() * 4, skb->csum));
  }
}

void tcp_v4_send_check(sock* sk, sk_buff* skb) { __tcp_v4_send_check(skb, inet_sk(sk)->inet_saddr, inet_daddr(sk)); }

// ---- Requests ---------------------------------------------------------------------

namespace {

// The options of a SYN as its SYN-ACKs carry them back, or null.
ip_options_rcu* tcp_v4_save_options(sk_buff* skb) {
  if (!IPCB(skb)->opt.optlen) return nullptr;
  auto* dopt = static_cast<ip_options_rcu*>(kmalloc(sizeof(ip_options_rcu), GFP_ATOMIC));
  if (dopt && ip_options_echo(&dopt->opt, skb)) {
    kfree(dopt);
    dopt = nullptr;
  }
  return dopt;
}

}  // namespace

void tcp_v4_reqsk_destructor(request_sock* req) {
  kfree(req->saved_options);
  tcp_synack_data_release(req);
}

int tcp_v4_send_synack(sock* sk, request_sock* req, const tcp_fastopen_cookie* foc, tcp_cookie_extension* xvp) {
  flow_key fl4;
  ipv4_route* rt = inet_csk_route_req(sk, &fl4, req);
  if (!rt) return -EHOSTUNREACH;
  sk_buff* skb = tcp_make_synack(sk, &rt->dst, req, foc, xvp);
  if (!skb) return -ENOBUFS;
  __tcp_v4_send_check(skb, req->local_addr, req->remote_addr);
  const ip_options* opt = req->saved_options ? &req->saved_options->opt : nullptr;
  int err = ip_build_and_send_pkt(skb, sk, req->local_addr, req->remote_addr, opt);
  // A congestion notice still sent it; other positive codes from the
  // device layer are losses the timer repairs.
  if (err > 0) err = 0;
  // The handshake's round trip is timed from the first SYN-ACK sent.
  if (!err && !req->synack_time) req->synack_time = tcp_time_stamp();
  return err;
}

// A request's SYN-ACK again; the segment counts as a retransmission.
int tcp_v4_rtx_synack(sock* sk, request_sock* req) {
  int err = tcp_v4_send_synack(sk, req);
  if (!err) tcp_inc_stats(TCP_MIB_RETRANSSEGS);
  return err;
}

void tcp_v4_reqsk_send_ack(sock* sk, sk_buff* skb, request_sock* req) {
  // A Fast Open child answers from where its own sending stands.
  u32 seq = sk->sk_state == TCP_LISTEN ? req->own_isn + 1 + req->synack_data_len : tcp_sk(sk)->send_next;
  tcp_v4_send_ack(skb, seq, req->recv_next, req->recv_window >> req->recv_wscale, tcp_time_stamp(),
                  req->peer_ts_recent, 0, req->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}

void tcp_syn_ack_timeout(sock*, request_sock*) { tcp_ext_inc(TCPEXT_TIMEOUTS); }

request_sock_ops tcp_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(request_sock),
    .rtx_syn_ack = tcp_v4_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

// ---- Active open -----------------------------------------------------------------

int tcp_v4_connect(sock* sk, sockaddr* uaddr, int addr_len) {
  auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
  inet_sock* inet = inet_sk(sk);
  tcp_sock* tp = tcp_sk(sk);
  if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  u32 daddr = usin->sin_addr;
  // A source route sends the segments to its first hop.
  u32 next_hop = daddr;
  if (inet->inet_opt && inet->inet_opt->opt.srr) {
    if (!daddr) return -EINVAL;
    next_hop = inet->inet_opt->opt.faddr;
  }
  flow_key fl4;
  flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, IPPROTO_TCP, 0,
                     next_hop, inet->inet_saddr, usin->sin_port, inet->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  if (IS_ERR(rt)) {
    int err = static_cast<int>(PTR_ERR(rt));
    return err;
  }
  if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
    ip_rt_put(rt);
    return -ENETUNREACH;
  }
  if (!inet->inet_saddr) inet->inet_saddr = fl4.saddr;
  inet_rcv_saddr(sk) = inet->inet_saddr;
  // A timestamp remembered for another peer means nothing to this one.
  if (tp->rx_opt.peer_ts_stamp && inet_daddr(sk) != daddr) {
    tp->rx_opt.peer_ts_recent = 0;
    tp->rx_opt.peer_ts_stamp = 0;
    if (!tp->repair_mode) tp->write_end_seq = 0;
  }
  // With recycling the peer's last timestamp guards the new connection.
  if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.peer_ts_stamp && fl4.daddr == daddr)
    tcp_fetch_timewait_stamp(sk, &rt->dst);
  inet_dport(sk) = usin->sin_port;
  inet_daddr(sk) = daddr;
  tcp_set_state(sk, TCP_SYN_SENT);
  int err = inet_hash_connect(&tcp_death_row, sk);
  if (err) {
    tcp_set_state(sk, TCP_CLOSE);
    ip_rt_put(rt);
    sk->sk_route_caps = 0;
    inet_dport(sk) = 0;
    return err;
  }
  // Segments are sent over this route from the flow's addresses.
  fl4.source_port = inet->inet_sport;
  inet->cork_fl = fl4;
  sk_setup_caps(sk, &rt->dst);
  if (!tp->write_end_seq && !tp->repair_mode)
    tp->write_end_seq = secure_tcp_sequence_number(inet->inet_saddr, inet_daddr(sk), inet->inet_sport, usin->sin_port);
  inet->inet_id = static_cast<u16>(tp->write_end_seq ^ jiffies);
  err = tcp_connect(sk);
  if (err) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_dport(sk) = 0;
    return err;
  }
  return 0;
}

// ---- Passive open ----------------------------------------------------------------

// A SYN dropped because the SYN table is full: counted, and reported once
// per listener (no cookies are sent in place of a request).
bool tcp_syn_flood_action(sock* sk, const sk_buff* skb, const char* proto) {
  tcp_ext_inc(TCPEXT_REQQFULLDROP);
  listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
  if (lopt && !lopt->flood_reported) {
    lopt->flood_reported = 1;
    printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
           be16_to_cpu(tcp_hdr(skb)->dest), "Dropping request");
  }
  return false;
}

namespace {

// The window the SYN-ACK of req offers, the connection's window limit and
// its own scale, chosen once: resent SYN-ACKs offer the same. mss: the one
// the SYN-ACK advertises.
void request_initial_window(const sock* listener, request_sock* req, const dst_entry* dst, u32 mss) {
  if (req->recv_window) return;
  u32 limit = tcp_sk(listener)->recv_window_limit;
  if (!limit) limit = dst_metric(dst, RTAX_WINDOW);
  const u32 full = tcp_full_space(listener);
  if ((listener->user_locks & SOCK_RCVBUF_LOCK) && (!limit || limit > full)) limit = full;
  if (req->ts_ok) mss -= TCPOLEN_TSTAMP_ALIGNED;
  u8 wscale = 0;
  tcp_select_initial_window(static_cast<int>(full), mss, &req->recv_window, &limit, req->wscale_ok, &wscale,
                            dst_metric(dst, RTAX_INITRWND));
  req->window_limit = limit;
  req->recv_wscale = wscale;
}

void tcp_v4_conn_request(sock* sk, sk_buff* skb) {
  const tcphdr* th = tcp_hdr(skb);
  ipv4_route* in_rt = skb_rtable(skb);
  if (in_rt && (in_rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) return;
  // A SYN reopening a TIME-WAIT connection (it carries the sequence number
  // chosen for it) is taken even when the SYN table is full.
  if (inet_csk_reqsk_queue_is_full(sk) && !TCP_SKB_CB(skb)->sent_time) {
    tcp_syn_flood_action(sk, skb, "TCP");
    tcp_ext_inc(TCPEXT_LISTENDROPS);
    return;
  }
  // With the accept queue full, only the requests already waiting may
  // still complete while several of them are young.
  if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
    tcp_ext_inc(TCPEXT_LISTENOVERFLOWS);
    tcp_ext_inc(TCPEXT_LISTENDROPS);
    return;
  }
  tcp_options_received opt{};
  opt.user_mss_limit = tcp_sk(sk)->rx_opt.user_mss_limit;
  tcp_fastopen_cookie foc;
  foc.len = -1;
  const u8* cookie = nullptr;
  tcp_parse_options(skb, &opt, true, nullptr, &foc, &cookie);
  tcp_cookie_extension cookie_answer;
  if (!tcp_cookie_request_values(sk, skb, opt, cookie, &cookie_answer)) return;
  auto* req = static_cast<request_sock*>(kzalloc(sizeof(request_sock), GFP_ATOMIC));
  if (!req) return;
  req->ops = &tcp_request_sock_ops;
  req->saved_options = tcp_v4_save_options(skb);
  const iphdr* iph = ip_hdr(skb);
  req->local_addr = iph->daddr;
  req->remote_addr = iph->saddr;
  req->remote_port = th->source;
  req->local_port = th->dest;
  req->peer_isn = TCP_SKB_CB(skb)->seq_start;
  req->recv_next = req->peer_isn + 1;
  req->own_isn = TCP_SKB_CB(skb)->sent_time ? TCP_SKB_CB(skb)->sent_time
                                           : secure_tcp_sequence_number(iph->daddr, iph->saddr, th->dest, th->source);
  req->sack_ok = opt.saw_sack_perm && sysctl_tcp_sack;
  // ECN is agreed when the SYN asks for it (ECE and CWR) from a packet
  // that is not itself ECN-capable.
  req->ecn_ok = sysctl_tcp_ecn && (th->flags & TCPHDR_ECE) && (th->flags & TCPHDR_CWR) &&
                !(TCP_SKB_CB(skb)->ds_byte & INET_ECN_MASK);
  req->wscale_ok = opt.saw_wscale && sysctl_tcp_window_scaling;
  req->send_wscale = opt.send_wscale;
  req->ts_ok = opt.ts_seen && sysctl_tcp_timestamps;
  req->peer_ts_recent = req->ts_ok ? opt.last_tsval : 0;
  req->no_srccheck = inet_sk(sk)->transparent;
  flow_key fl4;
  ipv4_route* rt = inet_csk_route_req(sk, &fl4, req);
  if (!rt) {
    reqsk_free(req);
    return;
  }
  // With recycling a peer's SYN must not be older than its last timestamp
  // the cache kept: TIME_WAIT may have ended early for it.
  if (!TCP_SKB_CB(skb)->sent_time && opt.ts_seen && tcp_death_row.sysctl_tw_recycle && fl4.daddr == iph->saddr &&
      !tcp_peer_is_proven(sk, iph->saddr, opt.last_tsval, &rt->dst, true)) {
    tcp_ext_inc(TCPEXT_PAWSPASSIVE);
    ip_rt_put(rt);
    reqsk_free(req);
    return;
  }
  u32 our_mss = advertised_mss_of(rt);
  const u32 user_mss = tcp_sk(sk)->rx_opt.user_mss_limit;
  if (user_mss && user_mss < our_mss) our_mss = user_mss;
  u32 peer_mss = opt.peer_mss_limit ? opt.peer_mss_limit : TCP_MSS_DEFAULT;
  req->mss = static_cast<u16>(peer_mss < our_mss ? peer_mss : our_mss);
  request_initial_window(sk, req, &rt->dst, our_mss);
  ip_rt_put(rt);
  tcp_fastopen_cookie reply;
  const bool fast_open = tcp_fastopen_check(sk, skb, req, &foc, &reply);
  if (fast_open) {
    // A child that cannot be made was counted as a listener drop already.
    if (!tcp_fastopen_create_child(sk, skb, req)) reqsk_free(req);
    return;
  }
  tcp_v4_send_synack(sk, req, reply.len >= 0 ? &reply : nullptr, &cookie_answer);
  inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
  if (foc.len > 0) tcp_ext_inc(TCPEXT_FASTOPENPASSIVEFAIL);  // a cookie that was not taken
}

// Whether a segment fits the window a pending request offered: it starts
// at its left edge or overlaps it, or it is empty right at its end.
bool request_window_takes(const request_sock* req, const tcp_segment_cb* cb) {
  const u32 left = req->recv_next, right = req->recv_next + req->recv_window;
  if (cb->seq_start == left) return true;
  if (after(cb->seq_end, left) && before(cb->seq_start, right)) return true;
  return cb->seq_start == right && cb->seq_end == right;
}

// Where the handshake's round-trip sample starts: the SYN-ACK time the
// ACK echoes, else the first SYN-ACK's send time, but only when that one
// is surely what the ACK answers (not resent, and no earlier ACK was held
// back by deferred accept, which would time the peer's wait for data).
void take_rtt_base(request_sock* req, const tcp_options_received& opt) {
  if (opt.ts_seen && opt.last_tsecr) req->synack_time = opt.last_tsecr;
  else if (req->synack_retrans || req->acked) req->synack_time = 0;
}

}  // namespace

sock* tcp_check_req(sock* sk, sk_buff* skb, request_sock* req, request_sock** prev, bool fast_open) {
  const tcphdr* th = tcp_hdr(skb);
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  tcp_options_received opt{};
  bool ts_reject = false;
  if (th->doff() > 5) {
    tcp_parse_options(skb, &opt, false, nullptr);
    // The request kept no storing time: it was heard at the SYN, one
    // SYN-ACK time-out (doubling with each resend) of a second ago.
    if (opt.ts_seen)
      ts_reject = tcp_ts_rejected(req->peer_ts_recent, tcp_ts_seconds() - (1 << req->timeout_count), opt.last_tsval,
                                  th->flags & TCPHDR_RST);
  }
  const u8 flags = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
  if (flags == TCPHDR_SYN && cb->seq_start == req->peer_isn && !ts_reject) {
    // Our SYN-ACK was lost: resend it now, and the next resend waits as
    // long as the timer would have. A Fast Open child's listener sends it.
    if (fast_open) {
      if (req->listener) tcp_v4_send_synack(req->listener, req);
    } else if (!inet_rtx_syn_ack(sk, req)) {
      req->expires = jiffies + inet_csk_backoff_timeout(TCP_TIMEOUT_INIT, req->timeout_count, TCP_RTO_MAX);
    }
    return nullptr;
  }
  // The ACK must take in the constant data our SYN-ACK carried as well. A
  // Fast Open child has sent beyond its SYN-ACK: its own input checks what
  // the peer acknowledges.
  if ((th->flags & TCPHDR_ACK) && !fast_open && cb->ack_number != req->own_isn + 1 + req->synack_data_len) return sk;
  if (ts_reject || !request_window_takes(req, cb)) {
    // The peer is out of step with us, or this is an old duplicate: an
    // ACK tells it where we stand.
    if (!(th->flags & TCPHDR_RST)) req->ops->send_ack(sk, skb, req);
    if (ts_reject) tcp_ext_inc(TCPEXT_PAWSESTAB);
    return nullptr;
  }
  if (req->ts_ok && opt.ts_seen && !after(cb->seq_start, req->peer_isn + 1)) req->peer_ts_recent = opt.last_tsval;
  if (th->flags & TCPHDR_RST) {
    if (fast_open) {
      // The child's connection ends; its request is kept a while against
      // the listener's Fast Open limit.
      reqsk_fastopen_remove(sk, req, true);
      tcp_reset(sk);
    } else if (cb->seq_start == req->peer_isn + 1) {
      // A reset ends a request only at exactly the expected sequence
      // number; one elsewhere in the window may be blind.
      inet_csk_reqsk_queue_drop(sk, req, prev);
      tcp_ext_inc(TCPEXT_EMBRYONICRSTS);
    }
    return nullptr;
  }
  // The SYN itself is out of the window; one beyond it is answered with a reset.
  if ((th->flags & TCPHDR_SYN) && cb->seq_start != req->peer_isn) {
    if (!fast_open) return sk;
    req->ops->send_reset(sk, skb);
    return nullptr;
  }
  if (!(th->flags & TCPHDR_ACK)) return nullptr;
  take_rtt_base(req, opt);
  if (fast_open) return sk;
  // Deferred accept: a bare ACK does not make the child yet; the request
  // remembers it, and its timer resends the SYN-ACK late to prompt data.
  if (req->timeout_count < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept && cb->seq_end == req->peer_isn + 1) {
    req->acked = 1;
    tcp_ext_inc(TCPEXT_DEFERACCEPTDROP);
    return nullptr;
  }
  sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
  if (!child) {
    // Without room or memory for the child the final ACK is dropped and
    // the request's timer sends the SYN-ACK again, unless the listener
    // asked to refuse such connections outright.
    if (sysctl_tcp_abort_on_overflow) return sk;
    req->acked = 1;
    return nullptr;
  }
  inet_csk_reqsk_queue_unlink(sk, req, prev);
  inet_csk_reqsk_queue_removed(sk, req);
  inet_csk_reqsk_queue_add(sk, req, child);
  return child;
}

namespace {

// Feeds the segment that completed the handshake to the child (locked by
// its creation) and lets go of it; non-zero when it must be reset.
int tcp_child_process(sock* parent, sock* child, sk_buff* skb) {
  int ret = 0;
  int state = child->sk_state;
  if (!sock_owned_by_user(child)) {
    ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
    if (state == TCP_SYN_RECV && child->sk_state != state) parent->data_ready(parent, 0);
  } else {
    sk_add_backlog(child, skb, static_cast<u32>(child->sk_rcvbuf + child->sndbuf));
  }
  spin_unlock(&child->sk_lock.slock);
  return ret;
}

}  // namespace

namespace {

// The child's first round-trip sample, from the request's base time; an
// echo from the future is no sample.
void handshake_rtt_sample(sock* child, const request_sock* req) {
  const s32 rtt = static_cast<s32>(tcp_time_stamp() - req->synack_time);
  if (req->synack_time && rtt >= 0) tcp_valid_rtt_meas(child, static_cast<u32>(rtt));
}

}  // namespace

sock* tcp_v4_syn_recv_sock(sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst) {
  if (sk_acceptq_is_full(sk)) {
    tcp_ext_inc(TCPEXT_LISTENOVERFLOWS);
    goto exit;
  }
  {
    sock* newsk = tcp_create_openreq_child(sk, req);
    if (!newsk) goto exit;
    if (!dst && !(dst = inet_csk_route_child_sock(sk, newsk, req))) goto put_and_exit;
    sk_setup_caps(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    handshake_rtt_sample(newsk, req);
    tcp_sk(newsk)->retrans_total = req->synack_retrans;
    if (__inet_inherit_port(sk, newsk)) goto put_and_exit;
    // The child keeps the SYN's options (a source route back) for its segments.
    inet_sk(newsk)->inet_opt = req->saved_options;
    req->saved_options = nullptr;
    __inet_hash_nolisten(newsk, nullptr);
    return newsk;
  put_and_exit:
    inet_csk_prepare_forced_close(newsk);
    tcp_ext_inc(TCPEXT_LISTENDROPS);
    return nullptr;
  }
exit:
  dst_release(dst);
  tcp_ext_inc(TCPEXT_LISTENDROPS);
  return nullptr;
}

namespace {

// A SYN for a listener: a request is queued (or the SYN dropped, as a
// full queue or a failed allocation wants) and the SYN consumed either way.
int tcp_v4_conn_request_op(sock* sk, sk_buff* skb) {
  tcp_v4_conn_request(sk, skb);
  return 0;
}

}  // namespace

const inet_csk_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request_op,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};

namespace {

// The sock's cached input route, while it is still good for skb: learned
// on the interface skb came in on and not made obsolete since.
dst_entry* valid_rx_dst(sock* sk, const sk_buff* skb) {
  dst_entry* dst = sk->rx_route;
  if (!dst || inet_sk(sk)->rx_route_ifindex != skb->skb_iif) return nullptr;
  if (dst->obsolete && !dst->ops->check(dst, 0)) return nullptr;
  return dst;
}

// A sock the input path looked up already (early demultiplexing), with
// the lookup's reference; null when there is none.
sock* skb_steal_sock(sk_buff* skb) {
  sock* sk = skb->sk;
  if (!sk) return nullptr;
  skb->destructor = nullptr;
  skb->sk = nullptr;
  return sk;
}

}  // namespace

void inet_sk_rx_dst_set(sock* sk, const sk_buff* skb) {
  dst_entry* dst = skb_dst(skb);
  if (!dst) return;
  dst_hold(dst);
  sk->rx_route = dst;
  inet_sk(sk)->rx_route_ifindex = skb->skb_iif;
}

void tcp_v4_early_demux(sk_buff* skb) {
  if (skb->pkt_type != PACKET_HOST || !skb->dev) return;
  const iphdr* iph = ip_hdr(skb);
  if (be16_to_cpu(iph->frag_off) & (IP_MF | IP_OFFSET)) return;
  u32 thoff = ip_hdrlen(skb);
  if (skb_headlen(skb) < thoff + sizeof(tcphdr)) return;
  const auto* th = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(iph) + thoff);
  if (th->doff() < 5) return;
  sock* sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                       be16_to_cpu(th->dest), skb->skb_iif);
  if (!sk) return;
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (sk->sk_state == TCP_TIME_WAIT) return;
  if (dst_entry* dst = valid_rx_dst(sk, skb)) skb_dst_set_noref(skb, dst);
}

namespace {

// A connection's flow hash as its packets now carry it; when it changed,
// the steering entry of the old hash no longer names this reader's CPU.
void save_flow_hash(sock* sk, const sk_buff* skb) {
  if (!skb->rxhash || sk->rx_hash == skb->rxhash) return;
  if (atomic_read(&rps_needed)) rps_reset_sock_flow(sk->rx_hash);
  sk->rx_hash = skb->rxhash;
}

}  // namespace

int tcp_v4_do_rcv(sock* sk, sk_buff* skb) {
  const tcphdr* th = tcp_hdr(skb);
  tcp_sk(sk)->segs_in++;
  if (sk->sk_state == TCP_ESTABLISHED) {
    save_flow_hash(sk, skb);
    if (sk->rx_route && !valid_rx_dst(sk, skb)) {
      dst_release(sk->rx_route);
      sk->rx_route = nullptr;
    }
    tcp_rcv_established(sk, skb, th, skb->len);
    return 0;
  }
  if (sk->sk_state == TCP_LISTEN) {
    const iphdr* iph = ip_hdr(skb);
    request_sock** prev = nullptr;
    sock* nsk = nullptr;
    if (inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr)) {
      nsk = tcp_check_req(sk, skb, *prev, prev, false);
    } else if (th->flags & TCPHDR_RST) {
      nsk = nullptr;
    } else if ((th->flags & TCPHDR_SYN) && !(th->flags & TCPHDR_ACK)) {
      inet_csk(sk)->af_ops->conn_request(sk, skb);
    } else if (th->flags & TCPHDR_ACK) {
      nsk = sk;  // no such request: reset
    }
    if (!nsk) {
      kfree_skb(skb);
      return 0;
    }
    if (nsk != sk) {
      sock_rps_save_rxhash(nsk, skb);
      if (tcp_child_process(sk, nsk, skb)) {
        tcp_v4_send_reset(nsk, skb);
        kfree_skb(skb);
      }
      return 0;
    }
    tcp_v4_send_reset(sk, skb);
    kfree_skb(skb);
    return 0;
  }
  sock_rps_save_rxhash(sk, skb);
  if (tcp_rcv_state_process(sk, skb, th, skb->len)) {
    tcp_v4_send_reset(sk, skb);
    kfree_skb(skb);
  }
  return 0;
}

int tcp_v4_rcv(sk_buff* skb) {
  if (skb->pkt_type != PACKET_HOST) goto discard_it;
  tcp_inc_stats(TCP_MIB_INSEGS);
  {
    if (!pskb_may_pull(skb, sizeof(tcphdr))) goto discard_it;
    const tcphdr* th = tcp_hdr(skb);
    if (th->doff() < 5 || !pskb_may_pull(skb, th->doff() * 4)) goto bad_packet;
    const iphdr* iph = ip_hdr(skb);
    // A partial sum marks a segment of this host that never left it (lo):
    // nothing could have damaged it, so it is not summed.
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL &&
        csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, csum_partial(th, static_cast<int>(skb->len), 0))) {
      tcp_inc_stats(TCP_MIB_INCSUMERRORS);
      goto bad_packet;
    }
    sock* sk = skb_steal_sock(skb);
    if (!sk)
      sk = __inet_lookup(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest,
                         skb->dev ? skb->dev->ifindex : 0);
    u32 tw_isn = 0;  // the ISN a TIME_WAIT sock chose for a new connection
    if (!sk) goto no_tcp_socket;
    if (sk->sk_state == TCP_TIME_WAIT) {
      tw_sock* tw = inet_twsk(sk);
      tcp_segment_cb* cb = TCP_SKB_CB(skb);
      u32 seq = be32_to_cpu(th->seq);
      cb->seq_start = seq;
      cb->seq_end = seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len - th->doff() * 4;
      cb->ack_number = be32_to_cpu(th->ack_seq);
      cb->sent_time = 0;
      if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(tw);
        goto discard_it;
      }
      switch (tcp_timewait_state_process(tw, skb, th)) {
        case TCP_TW_SYN: {
          sock* sk2 = __inet_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                             be16_to_cpu(th->dest), skb->dev ? skb->dev->ifindex : 0);
          if (sk2) {
            tw_isn = cb->sent_time;
            inet_twsk_deschedule(tw, &tcp_death_row);
            inet_twsk_put(tw);
            sk = sk2;
            goto process;
          }
          inet_twsk_put(tw);
          goto discard_it;
        }
        case TCP_TW_ACK: {
          const tcp_timewait_sock* tcptw = tcp_twsk(tw);
          u32 win = tcptw->tw_recv_window >> tw->tw_rcv_wscale;
          tcp_v4_send_ack(skb, tcptw->tw_send_next, tcptw->tw_recv_next, win, tcp_time_stamp() + tcptw->tw_ts_shift,
                          tcptw->tw_peer_ts_stamp ? tcptw->tw_peer_ts : 0, tw->sk_bound_dev_if,
                          tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, tw->tw_tos);
          inet_twsk_put(tw);
          goto discard_it;
        }
        case TCP_TW_RST:
          tcp_v4_send_reset(nullptr, skb);
          inet_twsk_deschedule(tw, &tcp_death_row);
          inet_twsk_put(tw);
          goto discard_it;
        case TCP_TW_SUCCESS:
          goto discard_it;
      }
    }
  process:
    // A sock that asked for a minimum TTL takes nothing from farther away.
    if (ip_hdr(skb)->ttl < inet_sk(sk)->min_ttl) {
      tcp_ext_inc(TCPEXT_MINTTLDROP);
      goto discard_and_relse;
    }
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) goto discard_and_relse;
    if (sk_filter(sk, skb)) {
      atomic_inc(&sk->sk_drops);
      goto discard_and_relse;
    }
    th = tcp_hdr(skb);
    if (skb->len < th->doff() * 4) goto discard_and_relse;
    {
      tcp_segment_cb* cb = TCP_SKB_CB(skb);
      u32 seq = be32_to_cpu(th->seq);
      cb->seq_start = seq;
      cb->seq_end = seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len - th->doff() * 4;
      cb->ack_number = be32_to_cpu(th->ack_seq);
      cb->sent_time = sk->sk_state == TCP_LISTEN ? tw_isn : 0;
      cb->header_flags = th->flags;
      cb->score_bits = 0;
      cb->ds_byte = iph->tos;
    }
    // A segment may wait in a queue past this softirq: its route needs a
    // reference of its own.
    skb_dst_force(skb);
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) {
      if (!tcp_prequeue(sk, skb)) tcp_v4_do_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, static_cast<u32>(sk->sk_rcvbuf + sk->sndbuf))) {
      // The reader holds the sock and its backlog is full: the peer
      // retransmits.
      spin_unlock(&sk->sk_lock.slock);
      tcp_ext_inc(TCPEXT_BACKLOGDROP);
      goto discard_and_relse;
    }
    spin_unlock(&sk->sk_lock.slock);
    sock_put(sk);
    return 0;
  discard_and_relse:
    sock_put(sk);
    goto discard_it;
  }
no_tcp_socket:
  if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto discard_it;
  {
    const tcphdr* th = tcp_hdr(skb);
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    u32 seq = be32_to_cpu(th->seq);
    cb->seq_end = seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len - th->doff() * 4;
    tcp_v4_send_reset(nullptr, skb);
  }
  goto discard_it;
bad_packet:
  tcp_inc_stats(TCP_MIB_INERRS);
discard_it:
  kfree_skb(skb);
  return 0;
}

namespace {

// Whether an ICMP error quotes a segment the sock may still have in
// flight (for a listener: any).
bool quotes_window(const sock* sk, const tcphdr* th) {
  if (sk->sk_state == TCP_LISTEN) return true;
  const tcp_sock* tp = tcp_sk(sk);
  return between(be32_to_cpu(th->seq), tp->send_unacked, tp->send_next);
}

// A fragmentation-needed error: applied now, or by tcp_release_cb once the
// process holding the sock lets go (one reference for any number of them).
void frag_needed(sock* sk, u32 mtu) {
  if (sk->sk_state == TCP_LISTEN) return;
  tcp_sk(sk)->pending_mtu = mtu;
  if (!sock_owned_by_user(sk)) tcp_v4_mtu_reduced(sk);
  else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tcp_sk(sk)->small_queue_flags)) sock_hold(sk);
}

// An error about a listener's SYN-ACK: the request it answered is dropped
// when the quoted sequence is the request's own.
void drop_request(sock* sk, const iphdr* iph, const tcphdr* th) {
  if (sock_owned_by_user(sk)) return;
  request_sock** prev = nullptr;
  request_sock* req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
  if (!req) return;
  if (be32_to_cpu(th->seq) != req->own_isn) {
    tcp_ext_inc(TCPEXT_OUTOFWINDOWICMPS);
    return;
  }
  inet_csk_reqsk_queue_drop(sk, req, prev);
  tcp_ext_inc(TCPEXT_LISTENDROPS);
}

// A network or host reported unreachable for the oldest segment while the
// connection backs off: the path may be back soon, so one back-off step
// is undone and the retransmission comes that much earlier.
void revert_backoff(sock* sk, const tcphdr* th) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (be32_to_cpu(th->seq) != tp->send_unacked || !icsk->icsk_retransmits || !icsk->icsk_backoff ||
      sock_owned_by_user(sk))
    return;
  // The time the head was sent is needed; without a queued segment the
  // timer runs as it is.
  sk_buff* head = tcp_write_queue_head(sk);
  if (!head) return;
  icsk->icsk_backoff--;
  u32 base = tp->smoothed_rtt ? (tp->smoothed_rtt >> 3) + tp->rtt_variance : TCP_TIMEOUT_INIT;
  u64 rto = static_cast<u64>(base) << icsk->icsk_backoff;
  icsk->icsk_rto = static_cast<u32>(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
  u32 elapsed = jiffies - TCP_SKB_CB(head)->sent_time;
  u32 remaining = icsk->icsk_rto - (elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto);
  if (remaining) inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
  else tcp_retransmit_timer(sk);
}

// The error of an ICMP message about the connection of sk. One still
// opening ends on it unless its owner is busy; an established one reports
// it at once only when the user asked for errors, else keeps it as the
// soft error a time-out reports.
void report_icmp_error(sock* sk, int err) {
  // A Fast Open child accepted before its handshake completed keeps
  // retrying like an established connection.
  if (const request_sock* req = tcp_sk(sk)->fastopen_req_sock; req && !req->child_sock) return;
  const bool opening = sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV;
  if (sock_owned_by_user(sk)) {
    sk->err_soft = err;
  } else if (opening) {
    sk->sk_err = err;
    sk->sk_error_report(sk);
    tcp_done(sk);
  } else if (inet_sk(sk)->recv_errors) {
    sk->sk_err = err;
    sk->sk_error_report(sk);
  } else {
    sk->err_soft = err;
  }
}

}  // namespace

void tcp_v4_mtu_reduced(sock* sk) {
  if ((1 << sk->sk_state) & (TCPF(TCP_LISTEN) | TCPF(TCP_CLOSE))) return;
  inet_sock* inet = inet_sk(sk);
  u32 mtu = tcp_sk(sk)->pending_mtu;
  dst_entry* dst = inet_csk_update_pmtu(sk, mtu);
  if (!dst) return;
  auto* rt = reinterpret_cast<ipv4_route*>(dst);
  // A sock that may not fragment learns that its packets were too big.
  if (mtu < dst_mtu(dst) && ip_dont_fragment(sk, rt)) sk->err_soft = EMSGSIZE;
  u32 route_mtu = dst_mtu(dst);
  if (inet->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->pmtu_cookie > route_mtu) {
    tcp_sync_mss(sk, route_mtu);
    tcp_simple_retransmit(sk);
  }
}

void tcp_v4_err(sk_buff* skb, u32 info) {
  // skb->data: the offending packet's IP header, as ICMP hands it over.
  const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
  if (skb->len < iph->ihl() * 4u + 8) return;
  const tcphdr* th = reinterpret_cast<const tcphdr*>(skb->data + iph->ihl() * 4);
  sock* sk = __inet_lookup(dev_net(skb->dev), &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
                           skb->dev ? skb->dev->ifindex : 0);
  if (!sk) return;
  if (sk->sk_state == TCP_TIME_WAIT) {
    inet_twsk_put(inet_twsk(sk));
    return;
  }
  // The quoted header's TTL tells how far the error came from: below the
  // sock's minimum it is ignored like the segments from there.
  if (iph->ttl < inet_sk(sk)->min_ttl) {
    tcp_ext_inc(TCPEXT_MINTTLDROP);
    sock_put(sk);
    return;
  }
  const icmphdr* icmph = icmp_hdr(skb);
  u8 type = icmph->type, code = icmph->code;
  spin_lock(&sk->sk_lock.slock);
  bool frag = type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED;
  if (sock_owned_by_user(sk) && !frag) tcp_ext_inc(TCPEXT_LOCKDROPPEDICMPS);
  if (sk->sk_state == TCP_CLOSE) goto out;
  if (!quotes_window(sk, th)) {
    tcp_ext_inc(TCPEXT_OUTOFWINDOWICMPS);
    goto out;
  }
  if (type == ICMP_REDIRECT) {
    // The connection's own route learns the better next hop.
    if (!sock_owned_by_user(sk)) {
      if (dst_entry* dst = __sk_dst_check(sk, 0)) dst->ops->redirect(dst, sk, skb);
    }
    goto out;
  }
  if (frag) {
    frag_needed(sk, info);
    goto out;
  }
  {
    int err = 0;
    if (type == ICMP_DEST_UNREACH && code <= NR_ICMP_UNREACH) {
      err = icmp_err_convert[code].errno_;
      if (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) revert_backoff(sk, th);
    } else if (type == ICMP_PARAMETERPROB) {
      err = EPROTO;
    } else if (type == ICMP_TIME_EXCEEDED) {
      err = EHOSTUNREACH;
    }
    if (err && sk->sk_state == TCP_LISTEN) drop_request(sk, iph, th);
    if (err && sk->sk_state != TCP_LISTEN) report_icmp_error(sk, err);
  }
out:
  spin_unlock(&sk->sk_lock.slock);
  sock_put(sk);
}

// ---- The proto record and start-up ------------------------------------------------

proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = 272,
    .no_autobind = true,
    .obj_size = sizeof(tcp_sock),
    .name = "TCP",
};

namespace {

// The boot option "thash_entries=": the size of the established hash, in
// any base; not taken when it is no number.
int set_thash_entries(char* str) {
  unsigned long v;
  if (!str || _kstrtoul(str, 0, &v)) return 0;
  thash_entries = static_cast<u32>(v);
  return 1;
}
__setup("thash_entries=", set_thash_entries);

// A namespace uses ECN only when the peer asks for it.
int tcp_sk_init(net*) {
  sysctl_tcp_ecn = 2;
  return 0;
}

void tcp_sk_exit(net*) {}

// The time-wait socks of namespaces that go away go with them.
void tcp_sk_exit_batch(list_head*) { inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET); }

}  // namespace

pernet_operations tcp_sk_ops = {
    .list = {},
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
    .id = nullptr,
    .size = 0,
};

void tcp_v4_init() {
  inet_hashinfo_init(&tcp_hashinfo);
  if (register_pernet_subsys(&tcp_sk_ops)) panic("Failed to create the TCP control socket.");
}

void tcp_init() {
  inet_hashinfo* h = &tcp_hashinfo;
  h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(inet_bind_bucket), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!h->bind_bucket_cachep) panic("tcp_init: Cannot alloc tcp_bind_bucket cache.");
  u32 entries = thash_entries ? thash_entries : 4096;
  entries = 1u << (31 - __builtin_clz(entries));
  h->ehash = static_cast<established_slot*>(kzalloc(sizeof(established_slot) * entries, GFP_KERNEL));
  if (!h->ehash) panic("TCP: failed to alloc the established hash");
  h->ehash_mask = entries - 1;
  h->ehash_locks = static_cast<spinlock*>(kzalloc(sizeof(spinlock) * 256, GFP_KERNEL));
  if (!h->ehash_locks) panic("TCP: failed to alloc ehash_locks");
  for (u32 i = 0; i < 256; ++i) spin_lock_init(&h->ehash_locks[i]);
  h->ehash_locks_mask = 255;
  u32 bsize = entries > 65536 ? 65536 : entries;
  h->bhash = static_cast<bind_slot*>(kzalloc(sizeof(bind_slot) * bsize, GFP_KERNEL));
  if (!h->bhash) panic("TCP: failed to alloc the bind hash");
  h->bhash_size = bsize;
  for (u32 i = 0; i < bsize; ++i) spin_lock_init(&h->bhash[i].lock);
  sysctl_tcp_max_syn_backlog = static_cast<int>(entries / 256 > 128 ? entries / 256 : 128);
  tcp_death_row.sysctl_max_tw_buckets = static_cast<int>(entries / 2);
  sysctl_tcp_max_orphans = static_cast<int>(entries / 2);
  inet_twdr_init(&tcp_death_row);
  tcp_init_mem(&init_net);
  tcp_init_buffer_limits();
  printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", entries, bsize);
  tcp_metrics_init();
  tcp_register_congestion_control(&tcp_reno);
  tcp_cookie_secret_init();
  tcp_tasklet_init();
}

void tcp_sockstat(int* inuse, int* orphans, int* tw, int* alloc, long* mem) {
  *inuse = sock_prot_inuse_get(&init_net, &tcp_prot);
  *orphans = atomic_read(&tcp_orphan_count);
  *tw = tcp_death_row.tw_count;
  *alloc = atomic_read(&tcp_sockets_allocated);
  *mem = atomic_read(&tcp_memory_allocated);
}

}  // namespace zelvo
