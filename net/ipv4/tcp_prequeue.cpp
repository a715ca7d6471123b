// The direct path to a waiting reader: while a reader sleeps in recvmsg
// the receive path only queues its segments and wakes it, and the reader
// runs them through TCP itself, so that in-order data is copied once,
// straight into its buffer, instead of being queued for a second copy.
#include <zelvo/bug.h>
#include <zelvo/hardirq.h>
#include <zelvo/net/tcp.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>

namespace zelvo {

int sysctl_tcp_low_latency = 0;

bool tcp_prequeue(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  if (sysctl_tcp_low_latency || !tp->reader_task) return false;
  // A pure ACK is not worth a wake-up, unless others wait before it.
  if (skb->len <= tcp_hdr(skb)->doff() * 4u && skb_queue_empty(&tp->reader_queue)) return false;
  __skb_queue_tail(&tp->reader_queue, skb);
  tp->reader_queue_mem += static_cast<int>(skb->truesize);
  if (tp->reader_queue_mem > sk->sk_rcvbuf) {
    // The reader is too slow to take them: TCP takes them now.
    while (sk_buff* queued = __skb_dequeue(&tp->reader_queue)) {
      sk_backlog_rcv(sk, queued);
      tcp_ext_inc(TCPEXT_PREQUEUEDROPPED);
    }
    tp->reader_queue_mem = 0;
  } else if (skb_queue_len(&tp->reader_queue) == 1) {
    wake_up_interruptible_sync_poll(sk_sleep(sk), POLLIN | POLLRDNORM | POLLRDBAND);
    // Should the reader not come soon, the delayed-ACK timer runs them.
    if (!(inet_csk(sk)->icsk_ack.ack_flags & ICSK_ACK_SCHED))
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * TCP_RTO_MIN) / 4, TCP_RTO_MAX);
  }
  return true;
}

void tcp_prequeue_process(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  tcp_ext_inc(TCPEXT_PREQUEUED);
  local_bh_disable();
  while (sk_buff* skb = __skb_dequeue(&tp->reader_queue)) sk_backlog_rcv(sk, skb);
  local_bh_enable();
  tp->reader_queue_mem = 0;
}

bool tcp_copy_to_reader(sock* sk, sk_buff* skb) {
  tcp_sock* tp = tcp_sk(sk);
  if (tp->reader_task != get_current() || tp->read_seq != tp->recv_next || tp->reader_len <= 0 ||
      !sock_owned_by_user(sk) || tp->urgent_data || !skb->len)
    return false;
  const u32 chunk = skb->len < static_cast<u32>(tp->reader_len) ? skb->len : static_cast<u32>(tp->reader_len);
  // The reader is awake now: its wait must not sleep.
  __set_current_state(TASK_RUNNING);
  const bool bh_off = in_softirq();
  if (bh_off) local_bh_enable();
  int err = skb_copy_datagram_iovec(skb, 0, tp->reader_iov, static_cast<int>(chunk));
  if (bh_off) local_bh_disable();
  if (err) return false;
  tp->reader_len -= static_cast<int>(chunk);
  tp->read_seq += chunk;
  tcp_rcv_space_adjust(sk);
  return chunk == skb->len;
}

}  // namespace zelvo
