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
#include <zelvo/net/inet_checksum.h>
#include <zelvo/netdevice.h>
#include <asm/traps.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>

#include "skbuff_internal.h"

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

namespace {

// Skips the whole segments that offset covers; the offset into the
// segment returned.
const iovec* iovec_seek(const iovec* iov, int* offset) {
  while (*offset >= static_cast<int>(iov->iov_len)) {
    *offset -= static_cast<int>(iov->iov_len);
    iov++;
  }
  return iov;
}

}  // namespace

int memcpy_toiovecend(const iovec* iov, const u8* kdata, int offset, int len) {
  iov = iovec_seek(iov, &offset);
  for (; len > 0; offset = 0, ++iov) {
    u32 copy = iov->iov_len - static_cast<u32>(offset);
    if (copy > static_cast<u32>(len)) copy = static_cast<u32>(len);
    if (copy_to_user(iov->iov_base + static_cast<u32>(offset), kdata, copy)) return -EFAULT;
    kdata += copy;
    len -= static_cast<int>(copy);
  }
  return 0;
}

int memcpy_fromiovecend(u8* kdata, const iovec* iov, int offset, int len) {
  iov = iovec_seek(iov, &offset);
  for (; len > 0; offset = 0, ++iov) {
    u32 copy = iov->iov_len - static_cast<u32>(offset);
    if (copy > static_cast<u32>(len)) copy = static_cast<u32>(len);
    if (copy_from_user(kdata, iov->iov_base + static_cast<u32>(offset), copy)) return -EFAULT;
    kdata += copy;
    len -= static_cast<int>(copy);
  }
  return 0;
}

namespace {

bool range_outside(const sk_buff* skb, int offset, int len) {
  return offset < 0 || len < 0 || offset > static_cast<int>(skb->len) - len;
}

// Copies len bytes at offset to the user buffer to while adding their sum
// to *csump; a fault leaves all ones there and gives -EFAULT.
int skb_copy_and_csum_datagram(const sk_buff* skb, int offset, u32 to, int len, u32* csump) {
  int err = 0;
  u32 sum = *csump;
  skb_walk_range(skb, offset, len, 0, [&](const u8* p, int n, int pos) {
    if (err) return;
    if (copy_to_user(to + static_cast<u32>(pos), p, static_cast<u32>(n))) err = -EFAULT;
    else sum = csum_block_add(sum, csum_partial(p, n, 0), pos);
  });
  *csump = err ? ~0u : sum;
  return err;
}

}  // namespace

int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int size) {
  if (range_outside(skb, offset, size)) return -EFAULT;
  int err = 0;
  skb_walk_range(skb, offset, size, 0, [&](const u8* p, int n, int) {
    if (!err) err = memcpy_toiovec(to, p, n);
  });
  return err;
}

int skb_copy_datagram_const_iovec(const sk_buff* skb, int offset, const iovec* to, int to_offset, int size) {
  if (range_outside(skb, offset, size)) return -EFAULT;
  int err = 0;
  skb_walk_range(skb, offset, size, to_offset, [&](const u8* p, int n, int pos) {
    if (!err) err = memcpy_toiovecend(to, p, pos, n);
  });
  return err;
}

int skb_copy_datagram_from_iovec(sk_buff* skb, int offset, const iovec* from, int from_offset, int len) {
  if (range_outside(skb, offset, len)) return -EFAULT;
  int err = 0;
  // The walk hands out the packet's own bytes (fragment pages mapped):
  // they are the destination here.
  skb_walk_range(skb, offset, len, from_offset, [&](const u8* p, int n, int pos) {
    if (!err) err = memcpy_fromiovecend(const_cast<u8*>(p), from, pos, n);
  });
  return err;
}

void netdev_rx_csum_fault(net_device* dev) {
  static DEFINE_RATELIMIT_STATE(rs, 5000, 10);
  if (__ratelimit(&rs)) {
    printk(KERN_ERR "%s: hw csum failure\n", dev ? dev->name : "<unknown>");
    dump_stack();
  }
}

u16 __skb_checksum_complete_head(sk_buff* skb, int len) {
  u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
  if (!sum) {
    // The device's own sum had failed the check the caller made.
    if (skb->ip_summed == CHECKSUM_COMPLETE) netdev_rx_csum_fault(skb->dev);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  }
  return sum;
}

u16 __skb_checksum_complete(sk_buff* skb) { return __skb_checksum_complete_head(skb, static_cast<int>(skb->len)); }

int skb_copy_and_csum_datagram_iovec(sk_buff* skb, int hlen, iovec* iov) {
  int chunk = static_cast<int>(skb->len) - hlen;
  if (!chunk) return 0;
  while (!iov->iov_len) iov++;
  if (iov->iov_len < static_cast<u32>(chunk)) {
    // The data spans several segments: check the whole packet first.
    if (__skb_checksum_complete(skb)) return -EINVAL;
    return skb_copy_datagram_iovec(skb, hlen, iov, chunk);
  }
  u32 csum = skb_checksum(skb, 0, hlen, skb->csum);
  if (skb_copy_and_csum_datagram(skb, hlen, iov->iov_base, chunk, &csum)) return -EFAULT;
  if (csum_fold(csum)) return -EINVAL;
  if (skb->ip_summed == CHECKSUM_COMPLETE) netdev_rx_csum_fault(skb->dev);
  iov->iov_len -= static_cast<u32>(chunk);
  iov->iov_base += static_cast<u32>(chunk);
  return 0;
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
