// Waits and error handling shared by stream protocols: waiting for a
// connection, for send memory and for a close to finish, waking writers,
// and returning the sock's memory when it dies.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net_stream.h>
#include <zelvo/poll.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_types.h>
#include <zelvo/skbuff.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/wait.h>

namespace zelvo {

namespace {

int stream_wspace(const sock* sk) { return sk->sndbuf - sk->wmem_queued; }
int stream_min_wspace(const sock* sk) { return sk->wmem_queued >> 1; }

// One interruptible sleep with the sock released and a writer counted as
// waiting, unless done() already holds once the sock is released.
template <typename Done>
void sleep_released(sock* sk, s32* timeo, Done done) {
  sk->write_pending++;
  release_sock(sk);
  if (!done()) *timeo = schedule_timeout(*timeo);
  lock_sock(sk);
  sk->write_pending--;
}

constexpr u32 CLOSING_STATES = TCPF(TCP_FIN_WAIT1) | TCPF(TCP_LAST_ACK) | TCPF(TCP_CLOSING);

}  // namespace

bool sk_stream_memory_free(const sock* sk) { return sk->wmem_queued < sk->sndbuf; }

sk_buff* sk_stream_alloc_skb(sock* sk, u32 size, u32 gfp) {
  size = (size + 3) & ~3u;
  const u32 header = static_cast<u32>(sk->sk_prot->max_header);
  sk_buff* skb = alloc_skb_fclone(size + header, gfp);
  if (!skb) {
    if (sk->sk_prot->enter_memory_pressure) sk->sk_prot->enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return nullptr;
  }
  if (!sk_wmem_schedule(sk, static_cast<int>(skb->truesize))) {
    __kfree_skb(skb);
    return nullptr;
  }
  skb_reserve(skb, static_cast<int>(header));
  return skb;
}

void sk_stream_write_space(sock* sk) {
  socket* sock = sk->sk_socket;
  if (stream_wspace(sk) < stream_min_wspace(sk) || !sock) return;
  clear_bit(SOCK_NOSPACE, &sock->flags);
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
  if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN)) sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
}

int sk_stream_wait_connect(sock* sk, s32* timeo) {
  constexpr u32 CONNECTING = TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV);
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  for (;;) {
    if (sk->sk_err) return sock_error(sk);
    if (!(TCPF(sk->sk_state) & CONNECTING)) return -EPIPE;
    if (!*timeo) return -EAGAIN;
    if (signal_pending(get_current())) return sock_intr_errno(*timeo);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sleep_released(sk, timeo, [sk] {
      return sk->sk_err || (TCPF(sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT)));
    });
    finish_wait(sk_sleep(sk), &wait);
    if (sk->sk_err || (TCPF(sk->sk_state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_CLOSE_WAIT)))) return 0;
  }
}

int sk_stream_wait_memory(sock* sk, s32* timeo) {
  s32 current_timeo = *timeo;
  s32 vm_wait = 0;
  // Room in the send buffer already: the caller met a global shortage, so
  // retry after a short random pause instead of the caller's time-out.
  if (sk_stream_memory_free(sk)) current_timeo = vm_wait = static_cast<s32>(prandom_u32() % (HZ / 5)) + 2;
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  int err = 0;
  for (;;) {
    set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
      err = -EPIPE;
      break;
    }
    if (!*timeo) {
      err = -EAGAIN;
      break;
    }
    if (signal_pending(get_current())) {
      err = sock_intr_errno(*timeo);
      break;
    }
    clear_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
    if (sk_stream_memory_free(sk) && !vm_wait) break;
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    s32 before = current_timeo;
    sleep_released(sk, &current_timeo, [sk, vm_wait] {
      return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait);
    });
    if (vm_wait) {
      s32 spent = before - current_timeo;
      if (*timeo != MAX_SCHEDULE_TIMEOUT) *timeo = *timeo > spent ? *timeo - spent : 0;
      current_timeo = *timeo;
      vm_wait = 0;
    } else {
      *timeo = current_timeo;
    }
  }
  finish_wait(sk_sleep(sk), &wait);
  return err;
}

int sk_stream_error(sock* sk, u32 flags, int err) {
  if (err == -EPIPE) {
    int pending = sock_error(sk);
    if (pending) err = pending;
  }
  if (err == -EPIPE && !(flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, get_current(), 0);
  return err;
}

void sk_stream_kill_queues(sock* sk) {
  __skb_queue_purge(&sk->receive_queue);
  __skb_queue_purge(&sk->sk_error_queue);
  WARN_ON(!skb_queue_empty(&sk->write_queue));
  if (sk->sk_forward_alloc >= static_cast<int>(PAGE_SIZE)) {
    int pages = sk->sk_forward_alloc >> PAGE_SHIFT;
    if (sk->sk_prot && sk->sk_prot->memory_allocated) atomic_sub(pages, sk->sk_prot->memory_allocated);
    sk->sk_forward_alloc &= static_cast<int>(PAGE_SIZE - 1);
  }
  WARN_ON(sk->wmem_queued);
  WARN_ON(sk->sk_forward_alloc);
}

void sk_stream_wait_close(sock* sk, s32 timeout) {
  if (!timeout) return;
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  do {
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (!(TCPF(sk->sk_state) & CLOSING_STATES)) break;
    release_sock(sk);
    timeout = schedule_timeout(timeout);
    lock_sock(sk);
  } while (!signal_pending(get_current()) && timeout);
  finish_wait(sk_sleep(sk), &wait);
}

}  // namespace zelvo
