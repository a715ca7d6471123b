// The client side of Fast Open: a send with MSG_FASTOPEN connects, and its
// SYN carries the first data with the cookie the server gave this address
// before (or asks for one); a SYN-ACK that did not take the data makes
// the client send it again at once.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

// SYNs with the option lost twice or more hold it back for a minute,
// doubled per loss (the doubling stops at 2^15 so that the span stays a
// valid jiffies delta).
bool recent_syn_losses(int losses, u32 last_loss) {
  int shift = losses < 15 ? losses : 15;
  return losses > 1 && static_cast<s32>(jiffies - (last_loss + (60000u << shift))) < 0;
}

// The most a SYN's options take.
constexpr u32 SYN_OPTION_ROOM = 40;

// Payload room of the SYN: the path's segment size (or what the server
// told last time) less the IP options, less room for the SYN's own options.
u32 syn_data_space(sock* sk, u16 cached_mss) {
  tcp_sock* tp = tcp_sk(sk);
  u32 limit = cached_mss ? cached_mss : tp->advertised_mss;
  if (tp->rx_opt.user_mss_limit && tp->rx_opt.user_mss_limit < limit) limit = tp->rx_opt.user_mss_limit;
  u32 space = sk->sk_dst_cache ? dst_mtu(sk->sk_dst_cache) - sizeof(iphdr) - sizeof(tcphdr) : limit;
  if (space > limit) space = limit;
  space -= inet_csk(sk)->ext_header_len;
  if (static_cast<s32>(space) < 48) space = 48;
  return space - SYN_OPTION_ROOM;
}

// The data segment behind the SYN, queued as sent: up to space bytes of
// the connecting message. Null when nothing could be copied.
sk_buff* queue_syn_data(sock* sk, tcp_fastopen_request* fo, u32 space) {
  tcp_sock* tp = tcp_sk(sk);
  u32 len = fo->size < space ? fo->size : space;
  if (!len) return nullptr;
  sk_buff* skb = alloc_skb(MAX_TCP_HEADER + len, sk->sk_allocation);
  if (!skb) return nullptr;
  skb_reserve(skb, static_cast<int>(MAX_TCP_HEADER));
  if (memcpy_fromiovec(skb_put(skb, len), fo->data->msg_iov, static_cast<int>(len))) {
    kfree_skb(skb);
    return nullptr;
  }
  fo->copied = static_cast<u16>(len);
  if (len == fo->size) fo->data = nullptr;  // nothing more waits for the connection
  tcp_segment_cb* cb = TCP_SKB_CB(skb);
  *cb = tcp_segment_cb{};
  cb->seq_start = cb->seq_end = tp->write_end_seq;
  cb->header_flags = TCPHDR_ACK | TCPHDR_PSH;
  tcp_connect_queue_skb(sk, skb);
  return skb;
}

// Sends the data segment's bytes in a SYN (its header that of syn).
int transmit_as_syn(sock* sk, sk_buff* data, const sk_buff* syn) {
  tcp_segment_cb saved = *TCP_SKB_CB(data);
  *TCP_SKB_CB(data) = *TCP_SKB_CB(syn);
  int err = tcp_transmit_skb(sk, data, false);
  *TCP_SKB_CB(data) = saved;
  TCP_SKB_CB(data)->sent_time = jiffies;
  return err;
}

void unqueue(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  __skb_unlink(skb, &sk->write_queue);
  tcp_wmem_uncharge(sk, static_cast<int>(skb->truesize));
  tp->write_end_seq = TCP_SKB_CB(skb)->seq_start;
  kfree_skb(skb);
}

}  // namespace

int tcp_send_syn_data(sock* sk, sk_buff* syn) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_fastopen_request* fo = tp->fastopen_request;
  u16 mss = 0;
  int losses = 0;
  u32 last_loss = 0;
  fo->cookie.len = -1;
  tcp_fastopen_cache_get(sk, &mss, &fo->cookie, &losses, &last_loss);
  if (recent_syn_losses(losses, last_loss)) return tcp_transmit_skb(sk, syn, true);
  int err;
  if (sysctl_tcp_fastopen & TFO_CLIENT_NO_COOKIE) fo->cookie.len = -1;  // data goes without one
  else if (fo->cookie.len <= 0) goto fallback;
  if (sk_buff* data = queue_syn_data(sk, fo, syn_data_space(sk, mss))) {
    tp->fastopen_cookie = fo->cookie;
    if (fo->cookie.len >= 0) tp->fastopen_flags |= TCP_FO_SEND_OPTION;
    err = transmit_as_syn(sk, data, syn);
    if (!err) {
      tp->syn_has_data = 1;
      tcp_ext_inc(TCPEXT_FASTOPENACTIVE);
      return 0;
    }
    unqueue(sk, data);
    fo->copied = 0;
  }
fallback:
  // No data rides on the SYN, so it asks for a cookie rather than spending one.
  fo->cookie.len = 0;
  tp->fastopen_cookie = fo->cookie;
  tp->fastopen_flags |= TCP_FO_SEND_OPTION;
  return tcp_transmit_skb(sk, syn, true);
}

int tcp_sendmsg_fastopen(sock* sk, msghdr* m, u32 size, int* copied) {
  tcp_sock* tp = tcp_sk(sk);
  *copied = 0;
  if (!(sysctl_tcp_fastopen & TFO_CLIENT_ENABLE)) return -EOPNOTSUPP;
  if (tp->fastopen_request) return -EALREADY;
  auto* fo = static_cast<tcp_fastopen_request*>(kzalloc(sizeof(tcp_fastopen_request), sk->sk_allocation));
  if (!fo) return -ENOBUFS;
  fo->data = m;
  fo->size = size;
  fo->cookie.len = -1;
  tp->fastopen_request = fo;
  int err = inet_stream_connect(sk->sk_socket, static_cast<sockaddr*>(m->msg_name), m->msg_namelen,
                                (m->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0);
  *copied = fo->copied;
  tcp_free_fastopen_req(tp);
  return err;
}

bool tcp_rcv_fastopen_synack(sock* sk, const tcp_fastopen_cookie* cookie) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->syn_has_data && !tp->syn_has_fastopen) return false;
  bool sent_data = tp->syn_has_data;
  // Data that went out, came back without a cookie and needed resending
  // suggests a path that drops SYNs with data.
  bool syn_lost = sent_data && cookie->len <= 0 && tp->retrans_total;
  tcp_fastopen_cache_set(sk, tp->rx_opt.peer_mss_limit, cookie, syn_lost);
  if (!sent_data) return false;
  if (!after(tp->send_next, tp->send_unacked)) {
    tp->syn_data_was_acked = 1;
    return false;
  }
  // The server took the SYN alone: its data goes again, now.
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    if (skb == tcp_send_head(sk)) break;
    if (tcp_retransmit_skb(sk, skb)) break;
  }
  tcp_rearm_rto(sk);
  return true;
}

}  // namespace zelvo
