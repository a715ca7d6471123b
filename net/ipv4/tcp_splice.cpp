// Kernel readers of a TCP stream: tcp_read_sock hands the in-order bytes
// of the receive queue to a callback, and splice from a TCP socket into a
// pipe is one such reader, passing the segments' pages by reference.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/net/tcp.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/splice.h>

namespace zelvo {

namespace {

// The segment holding sequence number seq, *offset set to seq's place in
// it; segments read to their end are freed on the way.
sk_buff* tcp_recv_skb(sock* sk, u32 seq, u32* offset) {
  sk_buff* skb;
  while ((skb = skb_peek(&sk->receive_queue)) != nullptr) {
    const tcp_segment_cb* cb = TCP_SKB_CB(skb);
    if (before(seq, cb->seq_start + skb->len)) {
      *offset = seq - cb->seq_start;
      return skb;
    }
    __skb_unlink(skb, &sk->receive_queue);
    __kfree_skb(skb);
  }
  return nullptr;
}

struct tcp_splice_state {
  pipe_inode_info* pipe;
  size_t len;
  u32 flags;
  bool moved;  // some bytes went into the pipe already
};

// Once bytes went into the pipe, a full pipe ends the splice instead of
// waiting: the caller may be the pipe's only reader.
int tcp_splice_data_recv(read_descriptor_t* desc, sk_buff* skb, u32 offset, size_t len) {
  auto* tss = static_cast<tcp_splice_state*>(desc->data);
  size_t want = desc->count < len ? desc->count : len;
  u32 flags = tss->flags | (tss->moved ? SPLICE_F_NONBLOCK : 0);
  int ret = static_cast<int>(skb_splice_bits(skb, offset, tss->pipe, static_cast<u32>(want), flags));
  if (ret > 0) {
    desc->count -= static_cast<size_t>(ret);
    tss->moved = true;
  }
  return ret;
}

int splice_round(sock* sk, tcp_splice_state* tss) {
  read_descriptor_t desc = {tss->len, tss};
  return tcp_read_sock(sk, &desc, tcp_splice_data_recv);
}

// Why a round that moved nothing ends the splice: 0 to wait for data,
// 1 to stop with *ret as the result.
int nothing_spliced(sock* sk, s32 timeo, ssize_t spliced, int* ret) {
  if (spliced || sock_flag(sk, SOCK_DONE)) return 1;
  if (sk->sk_err) {
    *ret = sock_error(sk);
    return 1;
  }
  if (sk->sk_shutdown & RCV_SHUTDOWN) return 1;
  if (sk->sk_state == TCP_CLOSE) {
    *ret = -ENOTCONN;
    return 1;
  }
  if (!timeo) {
    *ret = -EAGAIN;
    return 1;
  }
  return 0;
}

}  // namespace

int tcp_read_sock(sock* sk, read_descriptor_t* desc, sk_read_actor_t recv_actor) {
  tcp_sock* tp = tcp_sk(sk);
  if (sk->sk_state == TCP_LISTEN) return -ENOTCONN;
  u32 seq = tp->read_seq;
  int copied = 0;
  u32 offset;
  sk_buff* skb;
  while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
    size_t len = skb->len - offset;
    if (tp->urgent_data) {
      u32 urg_offset = tp->recv_urgent_seq - seq;
      if (urg_offset < len) {
        if (urg_offset) {
          len = urg_offset;
        } else if (copied) {
          break;  // a read stops at the urgent mark
        } else if (!sock_flag(sk, SOCK_URGINLINE)) {
          tp->read_seq = ++seq;  // the urgent byte is not part of the stream
          continue;
        }
      }
    }
    // The callback may let the sock go, and the segment with it: it is
    // looked up afresh by sequence number in the next round.
    int used = recv_actor(desc, skb, offset, len);
    if (used <= 0) {
      if (!copied) copied = used;
      break;
    }
    if (static_cast<size_t>(used) > len) used = static_cast<int>(len);
    seq += static_cast<u32>(used);
    copied += used;
    tp->read_seq = seq;
    if (tp->urgent_data && after(seq, tp->recv_urgent_seq)) tp->urgent_data = 0;
    if (!desc->count) break;
  }
  tp->read_seq = seq;
  tcp_rcv_space_adjust(sk);
  if (copied > 0) {
    tcp_recv_skb(sk, seq, &offset);
    tcp_cleanup_rbuf(sk, copied);
  }
  return copied;
}

ssize_t tcp_splice_read(socket* sock, s64* ppos, pipe_inode_info* pipe, size_t len, u32 flags) {
  struct sock* sk = sock->sk;
  sock_rps_record_flow(sk);
  if (*ppos) return -ESPIPE;
  tcp_splice_state tss = {pipe, len, flags, false};
  ssize_t spliced = 0;
  int ret = 0;
  lock_sock(sk);
  s32 timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
  while (tss.len) {
    ret = splice_round(sk, &tss);
    if (ret < 0) break;
    if (!ret) {
      if (nothing_spliced(sk, timeo, spliced, &ret)) break;
      sk_wait_data(sk, &timeo);
      if (signal_pending(get_current())) {
        ret = sock_intr_errno(timeo);
        break;
      }
      continue;
    }
    tss.len -= static_cast<size_t>(ret);
    spliced += ret;
    if (!timeo) break;
    // Let the backlog in before the next round.
    release_sock(sk);
    lock_sock(sk);
    if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(get_current()))
      break;
  }
  release_sock(sk);
  return spliced ? spliced : ret;
}

}  // namespace zelvo
