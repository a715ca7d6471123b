// Send buffers charged to a sock: a sender waits here while the packets it
// already sent use up its send buffer, until the receiver frees them, a
// signal or an error ends the wait, or the time-out runs out.
#include <zelvo/bitmap.h>
#include <zelvo/net_util.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>

namespace zelvo {

namespace {

// Sleeps until the write allocation drops below the send buffer; the time
// left.
s32 sock_wait_for_wmem(struct sock* sk, s32 timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  for (;;) {
    if (!timeo) break;
    if (signal_pending(get_current())) break;
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (atomic_read(&sk->sk_wmem_alloc) < sk->sndbuf) break;
    if (sk->sk_shutdown & SEND_SHUTDOWN) break;
    if (sk->sk_err) break;
    timeo = schedule_timeout(timeo);
  }
  finish_wait(sk_sleep(sk), &wait);
  return timeo;
}

}  // namespace

sk_buff* sock_alloc_send_pskb(struct sock* sk, u32 header_len, u32 data_len, int noblock, int* errcode) {
  s32 timeo = sock_sndtimeo(sk, noblock != 0);
  for (;;) {
    int err = sock_error(sk);
    if (err) {
      *errcode = err;
      return nullptr;
    }
    if (sk->sk_shutdown & SEND_SHUTDOWN) {
      *errcode = -EPIPE;
      return nullptr;
    }
    if (atomic_read(&sk->sk_wmem_alloc) < sk->sndbuf) {
      // Buffers are linear here: the paged part joins the head.
      sk_buff* skb = alloc_skb(header_len + data_len, sk->sk_allocation);
      if (!skb) {
        *errcode = -ENOBUFS;
        return nullptr;
      }
      skb_set_owner_w(skb, sk);
      return skb;
    }
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    if (!timeo) {
      *errcode = -EAGAIN;
      return nullptr;
    }
    if (signal_pending(get_current())) {
      *errcode = sock_intr_errno(timeo);
      return nullptr;
    }
    timeo = sock_wait_for_wmem(sk, timeo);
  }
}

sk_buff* sock_alloc_send_skb(struct sock* sk, u32 size, int noblock, int* errcode) {
  return sock_alloc_send_pskb(sk, size, 0, noblock, errcode);
}

}  // namespace zelvo
