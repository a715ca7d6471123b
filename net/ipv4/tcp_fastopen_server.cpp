// The server side of Fast Open: a listener with a Fast Open queue takes a
// SYN whose cookie is right (or, as the settings allow, one without) by
// making the child at once, in SYN_RECV with the SYN's data queued, and
// handing it to accept before the handshake ends. The child keeps its
// request until then, counted in the listener's Fast Open queue.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// How long a request reset by its peer still counts against the limit.
constexpr u32 FASTOPEN_RST_KEEP = 60000;

bool syn_has_data(const sk_buff* syn) {
  const tcp_segment_cb* cb = TCP_SKB_CB(syn);
  return cb->seq_end != cb->seq_start + 1;
}

// Room in the listener's Fast Open queue, making it by dropping the
// oldest reset request once it has expired.
bool fastopen_queue_room(fastopen_queue* fq) {
  if (fq->qlen < fq->max_qlen) return true;
  spin_lock_bh(&fq->lock);
  bool pruned = fastopen_queue_prune(fq, false);
  spin_unlock_bh(&fq->lock);
  return pruned;
}

bool same_cookie(const tcp_fastopen_cookie& a, const tcp_fastopen_cookie& b) {
  return a.len == b.len && a.len >= 0 && !memcmp(a.val, b.val, static_cast<u32>(a.len));
}

// The SYN's data as the first bytes of the child's receive queue.
bool queue_syn_data(sock* child, sk_buff* syn) {
  sk_buff* data = skb_clone(syn, GFP_ATOMIC);
  if (!data) return false;
  skb_dst_drop(data);
  __skb_pull(data, tcp_hdr(syn)->doff() * 4);
  tcp_segment_cb* cb = TCP_SKB_CB(data);
  cb->seq_start++;  // past the SYN
  cb->header_flags &= static_cast<u8>(~TCPHDR_SYN);
  skb_set_owner_r(data, child);
  __skb_queue_tail(&child->receive_queue, data);
  return true;
}

}  // namespace

bool fastopen_queue_prune(fastopen_queue* fq, bool all) {
  bool any = false;
  while (request_sock* req = fq->rskq_rst_head) {
    if (!all && static_cast<s32>(jiffies - req->expires) < 0) break;
    fq->rskq_rst_head = req->next_in_chain;
    fq->qlen--;
    reqsk_free(req);
    any = true;
    if (!all) break;
  }
  if (!fq->rskq_rst_head) fq->rskq_rst_tail = nullptr;
  return any;
}

int tcp_fastopen_listen_queue(sock* sk, int backlog) {
  const int mode = sysctl_tcp_fastopen;
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  if (!(mode & TFO_SERVER_ENABLE) || q->fastopenq) return 0;
  int limit;
  if (mode & TFO_SERVER_QLEN_BACKLOG) limit = backlog;
  else if (mode & TFO_SERVER_QLEN_SETTING) limit = mode >> 16;
  else return 0;
  q->fastopenq = static_cast<fastopen_queue*>(kzalloc(sizeof(fastopen_queue), sk->sk_allocation));
  if (!q->fastopenq) return -ENOMEM;
  sk->sk_destruct = tcp_sock_destruct;  // frees the queue with the sock
  q->fastopenq->max_qlen = limit;
  return 0;
}

bool tcp_fastopen_check(sock* sk, sk_buff* syn, request_sock* req, tcp_fastopen_cookie* foc,
                        tcp_fastopen_cookie* reply) {
  reply->len = -1;
  const int mode = sysctl_tcp_fastopen;
  bool no_cookie = foc->len < 0;
  if (no_cookie && !(mode & TFO_SERVER_ALWAYS) && !((mode & TFO_SERVER_COOKIE_NOT_REQD) && syn_has_data(syn)))
    return false;
  tcp_ext_inc(TCPEXT_FASTOPENPASSIVE);
  fastopen_queue* fq = inet_csk(sk)->icsk_accept_queue.fastopenq;
  if (!(mode & TFO_SERVER_ENABLE) || !fq || fq->max_qlen <= 0) return false;
  if (!fastopen_queue_room(fq)) {
    tcp_ext_inc(TCPEXT_FASTOPENLISTENOVERFLOW);
    foc->len = -1;  // not a failure of the cookie
    return false;
  }
  if (!no_cookie && foc->len == static_cast<s8>(TCP_FASTOPEN_COOKIE_SIZE) && (mode & TFO_SERVER_COOKIE_NOT_CHKED)) {
    req->recv_next = TCP_SKB_CB(syn)->seq_end;
    return true;
  }
  if (!no_cookie) {
    tcp_fastopen_cookie valid;
    valid.len = -1;
    tcp_fastopen_cookie_gen(req->remote_addr, &valid);
    if (foc->len == static_cast<s8>(TCP_FASTOPEN_COOKIE_SIZE) && same_cookie(*foc, valid)) {
      req->recv_next = TCP_SKB_CB(syn)->seq_end;
      return true;
    }
    // A request for a cookie, or a wrong one: the SYN-ACK brings the right one.
    if (!foc->len) tcp_ext_inc(TCPEXT_FASTOPENCOOKIEREQD);
    *reply = valid;
    return false;
  }
  req->recv_next = TCP_SKB_CB(syn)->seq_end;  // taken without a cookie
  return true;
}

bool tcp_fastopen_create_child(sock* sk, sk_buff* syn, request_sock* req) {
  req->synack_retrans = 0;
  req->timeout_count = 0;
  req->child_sock = nullptr;
  sock* child = tcp_v4_syn_recv_sock(sk, syn, req, nullptr);
  if (!child) {
    tcp_ext_inc(TCPEXT_FASTOPENPASSIVEFAIL);
    return false;
  }
  // Data the child could not keep is not acknowledged: the client sends it again.
  if (syn_has_data(syn) && !queue_syn_data(child, syn)) req->recv_next = req->peer_isn + 1;
  tcp_sock* tp = tcp_sk(child);
  tp->recv_next = req->recv_next;
  if (tp->recv_next != tp->read_seq) tp->syn_data_was_acked = 1;
  tp->send_window = be16_to_cpu(tcp_hdr(syn)->window);
  tcp_v4_send_synack(sk, req);
  fastopen_queue* fq = inet_csk(sk)->icsk_accept_queue.fastopenq;
  spin_lock_bh(&fq->lock);
  fq->qlen++;
  spin_unlock_bh(&fq->lock);
  tp->fastopen_req_sock = req;
  sock_hold(sk);
  req->listener = sk;
  // The child's retransmission timer resends the SYN-ACK until the ACK comes.
  inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
  inet_csk_reqsk_queue_add(sk, req, child);
  tcp_init_buffer_space(child);
  tcp_init_metrics(child);
  sk->data_ready(sk, 0);
  spin_unlock(&child->sk_lock.slock);
  return true;
}

void reqsk_fastopen_remove(sock* sk, request_sock* req, bool reset) {
  sock* listener = req->listener;
  fastopen_queue* fq = inet_csk(listener)->icsk_accept_queue.fastopenq;
  bool free_it = false;
  spin_lock_bh(&fq->lock);
  tcp_sk(sk)->fastopen_req_sock = nullptr;
  fq->qlen--;
  req->listener = nullptr;
  if (!req->child_sock) {  // accepted already: nobody else holds it
    if (reset && listener->sk_state == TCP_LISTEN) {
      req->expires = jiffies + FASTOPEN_RST_KEEP;
      req->next_in_chain = nullptr;
      if (fq->rskq_rst_tail) fq->rskq_rst_tail->next_in_chain = req;
      else fq->rskq_rst_head = req;
      fq->rskq_rst_tail = req;
      fq->qlen++;
    } else {
      free_it = true;
    }
  }
  spin_unlock_bh(&fq->lock);
  if (free_it) reqsk_free(req);
  sock_put(listener);
}

}  // namespace zelvo
