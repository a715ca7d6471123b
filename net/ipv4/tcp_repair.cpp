// Repair mode of a TCP sock, for checkpoint and restore: an administrator
// freezes a connection, reads its sequence numbers, options and queues,
// and rebuilds it in a new sock that opens without a handshake, takes
// back its received data and its unacknowledged data, and then tells the
// peer where it stands. Repair itself sends no segment.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// A sock whose owner may repair it: an administrator of its namespace,
// and a connection that is either not open or fully open.
bool may_enter_repair(const sock* sk) {
  return ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN) &&
         ((1 << sk->sk_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_ESTABLISHED)));
}

int set_repair(sock* sk, s32 val) {
  tcp_sock* tp = tcp_sk(sk);
  if (!may_enter_repair(sk)) return -EPERM;
  if (val == 1) {
    tp->repair_mode = 1;
    sk->sk_reuse = SK_FORCE_REUSE;
    tp->repair_queue_id = TCP_NO_QUEUE;
  } else if (val == 0) {
    tp->repair_mode = 0;
    sk->sk_reuse = SK_NO_REUSE;
    tcp_send_window_probe(sk);
  } else {
    return -EINVAL;
  }
  return 0;
}

int set_queue_seq(sock* sk, s32 val) {
  tcp_sock* tp = tcp_sk(sk);
  if (sk->sk_state != TCP_CLOSE) return -EPERM;
  if (tp->repair_queue_id == TCP_SEND_QUEUE) tp->write_end_seq = static_cast<u32>(val);
  else if (tp->repair_queue_id == TCP_RECV_QUEUE) tp->recv_next = static_cast<u32>(val);
  else return -EINVAL;
  return 0;
}

// The options the two ends agreed on at the handshake, as (code, value)
// pairs; pairs before a bad one stay applied.
int set_repair_options(sock* sk, u32 optval, u32 optlen) {
  tcp_sock* tp = tcp_sk(sk);
  if (!tp->repair_mode) return -EINVAL;
  if (sk->sk_state != TCP_ESTABLISHED) return -EPERM;
  for (; optlen >= 8; optlen -= 8, optval += 8) {
    u32 pair[2];
    if (copy_from_user(pair, optval, sizeof pair)) return -EFAULT;
    const u32 code = pair[0], value = pair[1];
    switch (code) {
      case TCPOPT_MSS:
        tp->rx_opt.peer_mss_limit = static_cast<u16>(value);
        break;
      case TCPOPT_WINDOW: {
        const u32 send_scale = value & 0xFFFF, recv_scale = value >> 16;
        if (send_scale > TCP_MAX_WSCALE || recv_scale > TCP_MAX_WSCALE) return -EFBIG;
        tp->rx_opt.send_wscale = static_cast<u8>(send_scale);
        tp->rx_opt.recv_wscale = static_cast<u8>(recv_scale);
        tp->rx_opt.wscale_enabled = 1;
        break;
      }
      case TCPOPT_SACK_PERM:
        if (value) return -EINVAL;
        tp->rx_opt.sack_mode = static_cast<u8>(tp->rx_opt.sack_mode | 1 | (sysctl_tcp_fack ? TCP_SACK_FACK : 0));
        break;
      case TCPOPT_TIMESTAMP:
        if (value) return -EINVAL;
        tp->rx_opt.ts_enabled = 1;
        break;
      default:
        break;  // codes without a meaning here are passed over
    }
  }
  return 0;
}

}  // namespace

// The repair options with their value; -ENOPROTOOPT for any other option.
int tcp_repair_setsockopt(sock* sk, int optname, s32 val, u32 optval, u32 optlen) {
  tcp_sock* tp = tcp_sk(sk);
  switch (optname) {
    case TCP_REPAIR:
      return set_repair(sk, val);
    case TCP_REPAIR_QUEUE:
      if (!tp->repair_mode) return -EPERM;
      if (val < TCP_NO_QUEUE || val > TCP_SEND_QUEUE) return -EINVAL;
      tp->repair_queue_id = static_cast<u8>(val);
      return 0;
    case TCP_QUEUE_SEQ:
      return set_queue_seq(sk, val);
    case TCP_REPAIR_OPTIONS:
      return set_repair_options(sk, optval, optlen);
    case TCP_TIMESTAMP:
      if (!tp->repair_mode) return -EPERM;
      tp->timestamp_shift = static_cast<u32>(val) - tcp_time_stamp();
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

// The value of a repair option; -ENOPROTOOPT for any other option.
int tcp_repair_getsockopt(const sock* sk, int optname, s32* val) {
  const tcp_sock* tp = tcp_sk(sk);
  switch (optname) {
    case TCP_REPAIR:
      *val = tp->repair_mode;
      return 0;
    case TCP_REPAIR_QUEUE:
      if (!tp->repair_mode) return -EINVAL;
      *val = tp->repair_queue_id;
      return 0;
    case TCP_QUEUE_SEQ:
      if (tp->repair_queue_id == TCP_SEND_QUEUE) *val = static_cast<s32>(tp->write_end_seq);
      else if (tp->repair_queue_id == TCP_RECV_QUEUE) *val = static_cast<s32>(tp->recv_next);
      else return -EINVAL;
      return 0;
    case TCP_TIMESTAMP:
      *val = static_cast<s32>(tcp_sock_clock(tp));
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

// Data the restored connection had received and not yet read: it goes to
// the receive queue as if it had just arrived in order.
int tcp_send_rcvq(sock* sk, msghdr* m, size_t size) {
  tcp_sock* tp = tcp_sk(sk);
  if (!size) return 0;
  const u32 header = sizeof(tcphdr);
  sk_buff* skb = alloc_skb(static_cast<u32>(size) + header, sk->sk_allocation);
  if (!skb) return -ENOMEM;
  if (!sk_rmem_schedule(sk, skb, static_cast<int>(size + header))) goto fail;
  memset(skb_put(skb, header), 0, header);
  skb_reset_transport_header(skb);
  __skb_pull(skb, header);
  if (memcpy_fromiovec(static_cast<u8*>(skb_put(skb, static_cast<u32>(size))), m->msg_iov, static_cast<int>(size)))
    goto fail;
  {
    tcp_segment_cb* cb = TCP_SKB_CB(skb);
    *cb = tcp_segment_cb{};
    cb->seq_start = tp->recv_next;
    cb->seq_end = tp->recv_next + static_cast<u32>(size);
    cb->ack_number = tp->send_unacked - 1;
  }
  skb_set_owner_r(skb, sk);
  __skb_queue_tail(&sk->receive_queue, skb);
  tp->recv_next += static_cast<u32>(size);
  return static_cast<int>(size);
fail:
  kfree_skb(skb);
  return -ENOMEM;
}

// Copies the send queue, sent and unsent, in order into the reader's
// vector; a packet that does not fit whole is copied as far as it fits.
int tcp_peek_sndq(sock* sk, msghdr* m, size_t len) {
  int copied = 0;
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    size_t room = len - static_cast<size_t>(copied);
    if (!room) break;
    u32 n = skb->len < room ? skb->len : static_cast<u32>(room);
    if (skb_copy_datagram_iovec(skb, 0, m->msg_iov, static_cast<int>(n))) return copied ? copied : -EFAULT;
    copied += static_cast<int>(n);
  }
  return copied;
}

// The open of a sock in repair mode: it is established at once, on the
// sequence numbers its owner set; no SYN is sent.
void tcp_repair_finish_connect(sock* sk) {
  tcp_sk(sk)->last_ack_time = jiffies;
  tcp_mtup_init(sk);
  tcp_finish_connect(sk, nullptr);
}

// After repair: an ACK with an old sequence number, which the peer
// answers with its own window and acknowledgement.
void tcp_send_window_probe(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (sk->sk_state != TCP_ESTABLISHED) return;
  tp->window_update_seq = tp->recv_next - 1;
  tp->send_next = tp->write_end_seq;
  tcp_xmit_probe_skb(sk, false);
}

}  // namespace zelvo
