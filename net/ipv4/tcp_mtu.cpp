// TCP and the path MTU: the segment size a path MTU leaves, resizing a
// connection when the path's MTU changes, and path-MTU probing, which
// starts small and sends the occasional larger segment to find out
// whether the path carries it (useful where ICMP errors never arrive).
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/route.h>
#include <zelvo/net/tcp.h>
#include <zelvo/string.h>

namespace zelvo {

// 0: no probing; 1: probing once time-outs suggest a black hole; 2: always.
int sysctl_tcp_mtu_probing;
// The MSS probing starts from.
int sysctl_tcp_base_mss = 512;

namespace {

constexpr u32 IPV4_HEADER_LEN = sizeof(iphdr);
constexpr s32 TCP_MSS_FLOOR = 48;

// Bytes of IP options every segment of the sock carries.
u32 ip_options_len(const sock* sk) {
  const ip_options_rcu* opt = inet_sk(sk)->inet_opt;
  return opt ? opt->opt.optlen : 0;
}

// Options carried by every segment beyond the fixed 20-byte header.
u32 fixed_options_len(const tcp_sock* tp) { return tp->header_len - sizeof(tcphdr); }

// Options the next segment carries: the fixed ones and, while the receive
// side reports holes or a duplicate, the SACK blocks (as many as fit).
u32 established_options_len(const tcp_sock* tp) {
  u32 len = fixed_options_len(tp);
  if (!tp->rx_opt.sack_mode) return len;
  u32 blocks = skb_queue_empty(&tp->reorder_queue) ? 0 : tp->rx_opt.sack_block_count;
  blocks += tp->rx_opt.dsack_pending ? 1 : 0;
  u32 room = tp->rx_opt.ts_enabled ? 3 : 4;
  if (blocks > room) blocks = room;
  return blocks ? len + TCPOLEN_SACK_BASE_ALIGNED + blocks * TCPOLEN_SACK_PERBLOCK : len;
}

}  // namespace

u32 tcp_mtu_to_mss(const sock* sk, u32 pmtu) {
  const tcp_sock* tp = tcp_sk(sk);
  s32 mss = static_cast<s32>(pmtu - IPV4_HEADER_LEN - sizeof(tcphdr));
  if (tp->rx_opt.peer_mss_limit && mss > tp->rx_opt.peer_mss_limit) mss = tp->rx_opt.peer_mss_limit;
  if (tp->rx_opt.user_mss_limit && mss > tp->rx_opt.user_mss_limit) mss = tp->rx_opt.user_mss_limit;
  mss -= static_cast<s32>(ip_options_len(sk));
  if (mss < TCP_MSS_FLOOR) mss = TCP_MSS_FLOOR;
  mss -= static_cast<s32>(fixed_options_len(tp));
  return static_cast<u32>(mss);
}

u32 tcp_mss_to_mtu(const sock* sk, u32 mss) {
  return mss + tcp_sk(sk)->header_len + ip_options_len(sk) + IPV4_HEADER_LEN;
}

void tcp_mtup_init(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  const tcp_sock* tp = tcp_sk(sk);
  icsk->mtu_probing_on = sysctl_tcp_mtu_probing > 1;
  u32 clamp = tp->rx_opt.peer_mss_limit ? tp->rx_opt.peer_mss_limit : 65535;
  icsk->mtu_search_high = clamp + sizeof(tcphdr) + IPV4_HEADER_LEN;
  icsk->mtu_search_low = tcp_mss_to_mtu(sk, static_cast<u32>(sysctl_tcp_base_mss));
  icsk->mtu_probe_size = 0;
}

// current_mss keeps the MSS before the options every segment carries
// (tcp_current_mss takes them out), so a change of those options needs no
// resize.
u32 tcp_sync_mss(sock* sk, u32 pmtu) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (icsk->mtu_search_high > pmtu) icsk->mtu_search_high = pmtu;
  u32 mss = tcp_mtu_to_mss(sk, pmtu);
  // Never more than half of the largest window the peer offered, so that
  // a small window still holds two segments.
  u32 cutoff = tp->max_peer_window >= 512 ? tp->max_peer_window / 2 : tp->max_peer_window;
  if (cutoff && mss > cutoff) {
    s32 least = 68 - static_cast<s32>(tp->header_len);
    mss = static_cast<s32>(cutoff) > least ? cutoff : static_cast<u32>(least);
  }
  icsk->pmtu_cookie = pmtu;
  if (icsk->mtu_probing_on) {
    u32 proven = tcp_mtu_to_mss(sk, icsk->mtu_search_low);
    if (proven < mss) mss = proven;
  }
  tp->current_mss = mss + fixed_options_len(tp);
  return mss;
}

u32 tcp_current_mss(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  const dst_entry* dst = sk->sk_dst_cache;
  if (dst && dst_mtu(dst) != inet_csk(sk)->pmtu_cookie) tcp_sync_mss(sk, dst_mtu(dst));
  u32 mss = tp->current_mss;
  // IP options set since the last resize come out as well.
  if (dst) {
    u32 path = tcp_mtu_to_mss(sk, dst_mtu(dst)) + fixed_options_len(tp);
    if (path < mss) mss = path;
  }
  if (tp->rx_opt.user_mss_limit && tp->rx_opt.user_mss_limit < mss) mss = tp->rx_opt.user_mss_limit;
  // SACK blocks take room from the data.
  u32 options = established_options_len(tp);
  mss = mss > options + TCP_MIN_MSS ? mss - options : TCP_MIN_MSS;
  return mss;
}

// ---- Probing -------------------------------------------------------------------

namespace {

// Fills the probe (linked right before the old send head) from the
// segments behind it: whole ones are absorbed, the last one loses the
// bytes taken from its front.
void fill_probe(sock* sk, sk_buff* probe, u32 size) {
  tcp_segment_cb* pcb = TCP_SKB_CB(probe);
  sk_buff* skb = probe->next;
  // The probe now starts where the old send head did.
  tcp_sock* tp = tcp_sk(sk);
  if (tp->highest_sacked == skb) tp->highest_sacked = probe;
  u32 len = 0;
  while (len < size && skb) {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    u32 copy = skb->len < size - len ? skb->len : size - len;
    BUG_ON(skb_copy_bits(skb, 0, skb_put(probe, copy), static_cast<int>(copy)));
    sk_buff* next = skb->next;
    if (copy == skb->len) {
      pcb->header_flags |= cb->header_flags;
      tcp_write_queue_free(sk, skb);
    } else {
      // A segment that cannot let go of its front keeps the bytes: the
      // probe ends before them.
      if (tcp_trim_head(sk, skb, copy)) {
        skb_trim(probe, probe->len - copy);
        break;
      }
      pcb->header_flags |= cb->header_flags & ~(TCPHDR_FIN | TCPHDR_PSH);
    }
    len += copy;
    skb = next;
  }
}

}  // namespace

int tcp_mtu_probe(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  if (!icsk->mtu_probing_on || icsk->mtu_probe_size || icsk->ca_state != CA_OPEN || tp->cwnd < 11 ||
      !skb_queue_empty(&tp->reorder_queue) || tp->rx_opt.dsack_pending)
    return 0;
  sk_buff* head = tcp_send_head(sk);
  if (!head) return 0;
  u32 mss_now = tcp_current_mss(sk);
  u32 probe_size = 2 * mss_now;
  u32 needed = probe_size + (tp->reorder_degree + 1u) * mss_now;
  if (probe_size > tcp_mtu_to_mss(sk, icsk->mtu_search_high)) return 0;
  if (tp->write_end_seq - tp->send_next < needed || tp->send_window < needed) return 0;
  // The probe and the segments behind it must all fit the windows.
  if (after(tp->send_next + needed, tcp_wnd_end(tp))) return -1;
  if (tp->in_flight + 2 > tp->cwnd) return tp->in_flight ? -1 : 0;
  sk_buff* probe = alloc_skb(MAX_TCP_HEADER + probe_size, GFP_ATOMIC);
  if (!probe) return 0;
  skb_reserve(probe, static_cast<int>(MAX_TCP_HEADER));
  tcp_segment_cb* cb = TCP_SKB_CB(probe);
  *cb = tcp_segment_cb{};
  cb->seq_start = TCP_SKB_CB(head)->seq_start;
  cb->header_flags = TCPHDR_ACK;
  tcp_skb_link_after(&sk->write_queue, head->prev, probe);
  tcp_wmem_charge(sk, static_cast<int>(probe->truesize));
  sk->send_head = probe;
  fill_probe(sk, probe, probe_size);
  cb->seq_end = cb->seq_start + probe->len;
  // A failed send leaves the probe queued for the sending loop to cut.
  if (tcp_transmit_skb(sk, probe, true)) return 0;
  tp->cwnd--;  // the probe counts as two segments
  tcp_event_new_data_sent(sk, probe);
  icsk->mtu_probe_size = tcp_mss_to_mtu(sk, probe->len);
  tp->mtu_probe_start = cb->seq_start;
  tp->mtu_probe_end = cb->seq_end;
  return 1;
}

void tcp_mtup_probe_success(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  inet_connection_sock* icsk = inet_csk(sk);
  u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
  u32 ssthresh = tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
  tp->recovery_start_ssthresh = ssthresh;
  // The window keeps its size in bytes as the segments grow.
  u32 cwnd = tp->cwnd * tcp_mss_to_mtu(sk, tcp_current_mss(sk)) / icsk->mtu_probe_size;
  tp->cwnd = cwnd ? cwnd : 1;
  tp->cwnd_count = 0;
  tp->cwnd_stamp = jiffies;
  tp->ssthresh = ssthresh;
  icsk->mtu_search_low = icsk->mtu_probe_size;
  icsk->mtu_probe_size = 0;
  tcp_sync_mss(sk, icsk->pmtu_cookie);
}

void tcp_mtup_probe_failed(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->mtu_search_high = icsk->mtu_probe_size - 1;
  icsk->mtu_probe_size = 0;
  tcp_sk(sk)->cwnd++;
  tcp_simple_retransmit(sk);
}

void tcp_mtu_probing(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  tcp_sock* tp = tcp_sk(sk);
  if (!sysctl_tcp_mtu_probing) return;
  if (!icsk->mtu_probing_on) {
    icsk->mtu_probing_on = 1;
  } else {
    // Even the proven size may not pass: start over lower.
    s32 mss = static_cast<s32>(tcp_mtu_to_mss(sk, icsk->mtu_search_low) / 2);
    if (mss > sysctl_tcp_base_mss) mss = sysctl_tcp_base_mss;
    s32 least = 68 - static_cast<s32>(tp->header_len);
    if (mss < least) mss = least;
    icsk->mtu_search_low = tcp_mss_to_mtu(sk, static_cast<u32>(mss));
  }
  tcp_sync_mss(sk, icsk->pmtu_cookie);
}

}  // namespace zelvo
