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

// Connection states a connection-style datagram receiver may wait in.
constexpr u8 STATE_ESTABLISHED = 1, STATE_CONNECTING = 2;

bool connection_based(const sock* sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }

// Only wake-ups that may bring a packet or an error concern a receiver;
// the others leave it asleep and queued.
int receiver_wake_function(waitqueue_entry* wait, u32 mode, int sync, void* key) {
  u32 events = key_to_poll(key);
  if (events && !(events & (POLLIN | POLLERR))) return 0;
  return autoremove_wake_function(wait, mode, sync, key);
}

// Why a receiver stops waiting before sleeping: 0 to sleep, 1 to look at
// the queue again, or -1 with *err the end (0 when the receive side was
// shut).
int wait_outcome(sock* sk, s32 timeo, int* err) {
  *err = sock_error(sk);
  if (*err) return -1;
  if (!skb_queue_empty(&sk->receive_queue)) return 1;
  if (sk->sk_shutdown & RCV_SHUTDOWN) return -1;
  if (connection_based(sk) && sk->sk_state != STATE_ESTABLISHED && sk->sk_state != TCP_LISTEN) {
    *err = -ENOTCONN;
    return -1;
  }
  if (signal_pending(get_current())) {
    *err = sock_intr_errno(timeo);
    return -1;
  }
  return 0;
}

// Waits for a packet: 0 to look again; otherwise the wait is over, with
// *err set.
int wait_for_packet(sock* sk, int* err, s32* timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  wait.func = receiver_wake_function;
  prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  int outcome = wait_outcome(sk, *timeo, err);
  if (!outcome) *timeo = schedule_timeout(*timeo);
  finish_wait(sk_sleep(sk), &wait);
  return outcome < 0;
}

// Takes the first packet, or with MSG_PEEK references the first one the
// offset does not cover (the offset reduced by the lengths skipped). A
// packet of length 0 is never skipped: it is a datagram of its own.
sk_buff* take_or_peek(skb_queue* queue, u32 flags, int* peeked, int* off) {
  spin_irqsave_guard guard(&queue->lock);
  sk_buff* skb = skb_peek(queue);
  if (!(flags & MSG_PEEK)) {
    if (!skb) return nullptr;
    *peeked = skb->peeked;
    __skb_unlink(skb, queue);
    return skb;
  }
  for (; skb; skb = skb->next) {
    if (skb->len && *off >= static_cast<int>(skb->len)) {
      *off -= static_cast<int>(skb->len);
      continue;
    }
    *peeked = skb->peeked;
    skb->peeked = 1;
    atomic_inc(&skb->users);
    return skb;
  }
  return nullptr;
}

}  // namespace

sk_buff* __skb_recv_datagram(sock* sk, u32 flags, int* peeked, int* off, int* err) {
  int error = sock_error(sk);
  if (error) {
    *err = error;
    return nullptr;
  }
  s32 timeo = sock_rcvtimeo(sk, (flags & MSG_DONTWAIT) != 0);
  do {
    int skip = *off;
    sk_buff* skb = take_or_peek(&sk->receive_queue, flags, peeked, &skip);
    if (skb) {
      *off = skip;
      return skb;
    }
    if (!timeo) {
      *err = -EAGAIN;
      return nullptr;
    }
  } while (!wait_for_packet(sk, err, &timeo));
  return nullptr;
}

sk_buff* skb_recv_datagram(sock* sk, u32 flags, int noblock, int* err) {
  int peeked, off = 0;
  return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, err);
}

// Freeing a read datagram returns the sock's whole spare pages to the pool.
// No page is kept back for the next datagram: a closing IPv4 sock does not
// reclaim, so a page kept here would stay charged to the pool for good.
void skb_free_datagram(sock* sk, sk_buff* skb) {
  consume_skb(skb);
  sk_mem_reclaim(sk);
}

void skb_free_datagram_locked(sock* sk, sk_buff* skb) {
  if (atomic_read(&skb->users) != 1 && atomic_dec_return(&skb->users) != 0) return;
  // The last reference: its charge goes back under the sock's lock, the
  // buffer itself is freed outside it.
  bool slow = lock_sock_fast(sk);
  skb_orphan(skb);
  sk_mem_reclaim(sk);
  unlock_sock_fast(sk, slow);
  __kfree_skb(skb);
}

int skb_kill_datagram(sock* sk, sk_buff* skb, u32 flags) {
  int err = 0;
  if (flags & MSG_PEEK) {
    err = -ENOENT;
    skb_queue* queue = &sk->receive_queue;
    spin_lock_bh(&queue->lock);
    if (skb == skb_peek(queue)) {
      __skb_unlink(skb, queue);
      atomic_sub(1, &skb->users);  // the peek's own reference
      err = 0;
    }
    spin_unlock_bh(&queue->lock);
  }
  kfree_skb(skb);
  atomic_inc(&sk->sk_drops);
  sk_mem_reclaim(sk);
  return err;
}

u32 datagram_poll(file* f, socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  poll_wait(f, sk_sleep(sk), wait);
  u32 mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP_MASK | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (connection_based(sk)) {
    if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    // A connection under way is not writable yet.
    if (sk->sk_state == STATE_CONNECTING) return mask;
  }
  if (atomic_read(&sk->sk_wmem_alloc) < (sk->sndbuf >> 1)) mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
  else set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  return mask;
}

}  // namespace zelvo
