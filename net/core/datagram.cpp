// Datagram receive: taking the next packet (waiting for it), copying
// packets and buffers through I/O vectors, the generic datagram poll, and
// control messages for the receiver.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The peer shut down its sending side (MIPS value).
constexpr u32 POLLRDHUP_MASK = 0x2000;

}  // namespace

int memcpy_fromiovec(u8* kdata, iovec* iov, int len) {
  while (len > 0) {
    if (iov->iov_len) {
      u32 copy = iov->iov_len < static_cast<u32>(len) ? iov->iov_len : static_cast<u32>(len);
      if (copy_from_user(kdata, iov->iov_base, copy)) return -EFAULT;
      len -= static_cast<int>(copy);
      kdata += copy;
      iov->iov_base += copy;
      iov->iov_len -= copy;
    }
    iov++;
  }
  return 0;
}

int memcpy_toiovec(iovec* iov, const u8* kdata, int len) {
  while (len > 0) {
    if (iov->iov_len) {
      u32 copy = iov->iov_len < static_cast<u32>(len) ? iov->iov_len : static_cast<u32>(len);
      if (copy_to_user(iov->iov_base, kdata, copy)) return -EFAULT;
      kdata += copy;
      len -= static_cast<int>(copy);
      iov->iov_len -= copy;
      iov->iov_base += copy;
    }
    iov++;
  }
  return 0;
}

int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int size) {
  if (offset < 0 || size < 0 || static_cast<u32>(offset) + static_cast<u32>(size) > skb_headlen(skb)) return -EFAULT;
  return memcpy_toiovec(to, skb->data + offset, size);
}

int put_cmsg(msghdr* m, int level, int type, int len, const void* data) {
  if (!m->msg_control_user) return 0;
  u32 cmlen = CMSG_LEN(static_cast<u32>(len));
  if (m->msg_controllen < sizeof(cmsghdr)) {
    m->msg_flags |= MSG_CTRUNC;
    return 0;
  }
  if (m->msg_controllen < cmlen) {
    m->msg_flags |= MSG_CTRUNC;
    cmlen = m->msg_controllen;
  }
  cmsghdr h = {cmlen, level, type};
  if (copy_to_user(m->msg_control_user, &h, sizeof h)) return -EFAULT;
  if (copy_to_user(m->msg_control_user + sizeof h, data, cmlen - static_cast<u32>(sizeof h))) return -EFAULT;
  u32 space = CMSG_SPACE(static_cast<u32>(len));
  if (space > m->msg_controllen) space = m->msg_controllen;
  m->msg_control_user += space;
  m->msg_controllen -= space;
  return 0;
}

void sock_recv_creds(msghdr* m, socket* sock, const ucred* creds) {
  if (test_bit(SOCK_PASSCRED, &sock->flags)) put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred), creds);
}

namespace {

// Waits for a packet; 0 to look again, or a negative error.
int wait_for_packet(sock* sk, int* err, s32* timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  int error = sock_error(sk);
  if (error) goto out_err;
  if (!skb_queue_empty(&sk->sk_receive_queue)) goto out;
  if (sk->sk_shutdown & RCV_SHUTDOWN) goto out_noerr;
  if (signal_pending(get_current())) {
    error = sock_intr_errno(*timeo);
    goto out_err;
  }
  *timeo = schedule_timeout(*timeo);
out:
  finish_wait(sk_sleep(sk), &wait);
  return 0;
out_err:
  *err = error;
  finish_wait(sk_sleep(sk), &wait);
  return error;
out_noerr:
  *err = 0;
  error = 1;
  finish_wait(sk_sleep(sk), &wait);
  return error;
}

}  // namespace

sk_buff* skb_recv_datagram(sock* sk, u32 flags, int noblock, int* err) {
  s32 timeo = sock_rcvtimeo(sk, noblock);
  int error = sock_error(sk);
  if (error) {
    *err = error;
    return nullptr;
  }
  do {
    sk_buff_head* queue = &sk->sk_receive_queue;
    sk_buff* skb;
    {
      spin_irqsave_guard guard(&queue->lock);
      skb = skb_peek(queue);
      if (skb) {
        if (flags & MSG_PEEK) {
          skb->peeked = 1;
          atomic_inc(&skb->users);
        } else {
          __skb_unlink(skb, queue);
        }
      }
    }
    if (skb) return skb;
    error = -EAGAIN;
    if (!timeo) break;
  } while (!wait_for_packet(sk, err, &timeo));
  if (error == -EAGAIN && !timeo) *err = -EAGAIN;
  return nullptr;
}

void skb_free_datagram(sock* sk, sk_buff* skb) {
  consume_skb(skb);
  sk_mem_reclaim(sk);
}

u32 datagram_poll(file* f, socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  poll_wait(f, sk_sleep(sk), wait);
  u32 mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP_MASK | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->sk_receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  return mask;
}

}  // namespace zelvo
