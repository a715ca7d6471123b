// The SYN table of a listener: pending connection requests filed by a
// hash of the peer's address and port, found again when the handshake's
// next segment arrives, and pruned by the listener's timer, which resends
// the SYN-ACKs of requests still waiting and drops those that waited too
// long.
#include <zelvo/jhash.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/socket.h>

namespace zelvo {

namespace {

u32 syn_row(const listen_sock* lopt, u32 raddr, u16 rport) {
  return jhash_2words(raddr, rport, lopt->hash_rnd) & (lopt->nr_table_entries - 1);
}

// Whether a request whose time came is dropped, and whether its SYN-ACK
// is resent. With deferred accept, a request whose final ACK already came
// (acked) only waits for data and is resent to late in its life.
void syn_ack_recalc(const request_sock* req, int thresh, int max_retries, u8 rskq_defer_accept, bool* expire,
                    bool* resend) {
  if (!rskq_defer_accept) {
    *expire = req->timeout_count >= thresh;
    *resend = true;
    return;
  }
  *expire = req->timeout_count >= thresh && (!req->acked || req->timeout_count >= max_retries);
  *resend = !req->acked || req->timeout_count >= rskq_defer_accept - 1;
}

// The number of resends a request gets. When the queue is at least half
// full of requests that timed out already (a flood of SYNs nobody
// answers), it drops to as few as 2 so that the young ones get room.
int resend_threshold(const listen_sock* lopt, int max_retries) {
  int thresh = max_retries;
  if (lopt->request_count >> (lopt->max_qlen_log - 1)) {
    int young = lopt->young_count << 1;
    while (thresh > 2 && lopt->request_count >= young) {
      thresh--;
      young <<= 1;
    }
  }
  return thresh;
}

}  // namespace

u32 inet_csk_backoff_timeout(u32 timeout, u32 count, u32 max_timeout) {
  if (count >= 32 || timeout > (max_timeout >> count)) return max_timeout;
  return timeout << count;
}

int inet_csk_reqsk_queue_len(const sock* sk) {
  const listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
  return lopt ? lopt->request_count : 0;
}

int inet_csk_reqsk_queue_young(const sock* sk) {
  const listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
  return lopt ? lopt->young_count : 0;
}

bool inet_csk_reqsk_queue_is_full(const sock* sk) {
  const listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
  return lopt && (lopt->request_count >> lopt->max_qlen_log) != 0;
}

void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, u32 timeout) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  listen_sock* lopt = q->listen_opt;
  u32 row = syn_row(lopt, req->remote_addr, req->remote_port);
  req->expires = jiffies + timeout;
  req->synack_retrans = 0;
  req->timeout_count = 0;
  req->child_sock = nullptr;
  write_lock(&q->syn_wait_lock);
  req->next_in_chain = lopt->syn_table[row];
  lopt->syn_table[row] = req;
  write_unlock(&q->syn_wait_lock);
  lopt->young_count++;
  if (lopt->request_count++ == 0) inet_csk_reset_keepalive_timer(sk, timeout);
}

request_sock* inet_csk_search_req(sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  listen_sock* lopt = q->listen_opt;
  if (!lopt) return nullptr;
  request_sock* found = nullptr;
  read_lock(&q->syn_wait_lock);
  for (request_sock** prev = &lopt->syn_table[syn_row(lopt, raddr, rport)]; *prev; prev = &(*prev)->next_in_chain) {
    request_sock* req = *prev;
    if (req->remote_port == rport && req->remote_addr == raddr && req->local_addr == laddr &&
        req->ops->family == AF_INET) {
      found = req;
      *prevp = prev;
      break;
    }
  }
  read_unlock(&q->syn_wait_lock);
  return found;
}

void inet_csk_reqsk_queue_unlink(sock* sk, request_sock* req, request_sock** prev) {
  request_sock_queue* q = &inet_csk(sk)->icsk_accept_queue;
  write_lock(&q->syn_wait_lock);
  *prev = req->next_in_chain;
  write_unlock(&q->syn_wait_lock);
}

void inet_csk_reqsk_queue_removed(sock* sk, const request_sock* req) {
  listen_sock* lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
  if (req->timeout_count == 0) lopt->young_count--;
  if (--lopt->request_count == 0) inet_csk_delete_keepalive_timer(sk);
}

void inet_csk_reqsk_queue_drop(sock* sk, request_sock* req, request_sock** prev) {
  inet_csk_reqsk_queue_unlink(sk, req, prev);
  inet_csk_reqsk_queue_removed(sk, req);
  reqsk_free(req);
}

int inet_rtx_syn_ack(sock* sk, request_sock* req) {
  int err = req->ops->rtx_syn_ack(sk, req);
  if (!err) req->synack_retrans++;
  return err;
}

void inet_csk_reqsk_queue_prune(sock* parent, u32 interval, u32 timeout, u32 max_rto) {
  inet_connection_sock* icsk = inet_csk(parent);
  request_sock_queue* q = &icsk->icsk_accept_queue;
  listen_sock* lopt = q->listen_opt;
  if (!lopt || !lopt->request_count) return;
  int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
  int thresh = resend_threshold(lopt, max_retries);
  if (q->rskq_defer_accept) max_retries = q->rskq_defer_accept;
  // Enough rows per tick that the whole table is seen twice per initial
  // time-out.
  int budget = 2 * static_cast<int>(lopt->nr_table_entries / (timeout / interval));
  u32 now = jiffies;
  u32 row = static_cast<u32>(lopt->clock_hand);
  do {
    request_sock** prev = &lopt->syn_table[row];
    while (request_sock* req = *prev) {
      if (static_cast<s32>(now - req->expires) < 0) {
        prev = &req->next_in_chain;
        continue;
      }
      bool expire, resend;
      syn_ack_recalc(req, thresh, max_retries, q->rskq_defer_accept, &expire, &resend);
      req->ops->syn_ack_timeout(parent, req);
      if (!expire && (!resend || !inet_rtx_syn_ack(parent, req) || req->acked)) {
        if (req->timeout_count++ == 0) lopt->young_count--;
        req->expires = now + inet_csk_backoff_timeout(timeout, req->timeout_count, max_rto);
        prev = &req->next_in_chain;
        continue;
      }
      inet_csk_reqsk_queue_drop(parent, req, prev);
    }
    row = (row + 1) & (lopt->nr_table_entries - 1);
  } while (--budget > 0);
  lopt->clock_hand = static_cast<int>(row);
  if (lopt->request_count) inet_csk_reset_keepalive_timer(parent, interval);
}

}  // namespace zelvo
