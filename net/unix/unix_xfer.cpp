// Data between Unix sockets: a message travels as packets charged to the
// sender and appended straight to the receiver's queue. Streams are bounded
// by the sender's send buffer, datagrams by the receiver's queue length
// (except between partners). Also poll, the queue ioctls, the peek offset
// and the write-space callback.
#include <asm/uaccess.h>
#include <zelvo/bitmap.h>
#include <zelvo/net_util.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/net_filter.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_types.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

// The largest linear payload of one packet.
constexpr int UNIX_MAX_LINEAR = 16192;
constexpr u32 POLLRDHUP_MASK = 0x2000;
constexpr u32 WRITE_EVENTS = POLLOUT | POLLWRNORM | POLLWRBAND;
// The queue ioctls: bytes readable, bytes sent and not yet freed.
constexpr u32 FIONREAD_CMD = 0x467F;
constexpr u32 OUTQ_CMD = 0x7472;

bool unix_writable(const struct sock* sk) { return (atomic_read(&sk->sk_wmem_alloc) << 2) <= sk->sndbuf; }

int sk_peek_offset(const struct sock* sk, int flags) {
  return (flags & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
}
void sk_peek_offset_bwd(struct sock* sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off = sk->sk_peek_off >= val ? sk->sk_peek_off - val : 0;
}
void sk_peek_offset_fwd(struct sock* sk, int val) {
  if (sk->sk_peek_off >= 0) sk->sk_peek_off += val;
}

void raise_nesting(struct sock* other, int max_level) {
  if (max_level + 1 > unix_sk(other)->nesting_depth) unix_sk(other)->nesting_depth = static_cast<u8>(max_level + 1);
}

bool unix_may_send(struct sock* sk, struct sock* other) { return !unix_peer(other) || unix_peer(other) == sk; }

void unix_copy_addr(msghdr* m, struct sock* sk) {
  unix_bound_name* name = unix_sk(sk)->bound_name;
  m->msg_namelen = 0;
  if (name) {
    m->msg_namelen = name->length;
    memcpy(m->msg_name, &name->name, static_cast<size_t>(name->length));
  }
}

int readlock_error(struct sock* sk, int flags) {
  return sock_intr_errno(sock_rcvtimeo(sk, (flags & MSG_DONTWAIT) != 0));
}

void put_recv_timestamp(msghdr* m, struct sock* sk, sk_buff* skb) {
  if (!sock_flag(sk, SOCK_RCVTSTAMP)) return;
  timeval tv = ktime_to_timeval(skb->tstamp);
  put_cmsg(m, SOL_SOCKET, SO_TIMESTAMP, sizeof tv, &tv);
}

// Sleeps until the queue grows past seen packets, an error, a shutdown or a
// signal; 0 to look again, else the error (0 with *eof on shutdown).
int wait_for_datagram(struct sock* sk, u32 seen, s32* timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  int error = sock_error(sk);
  if (!error && skb_queue_len(&sk->receive_queue) <= seen) {
    if (sk->sk_shutdown & RCV_SHUTDOWN) error = 1;
    else if (signal_pending(get_current())) error = sock_intr_errno(*timeo);
    else *timeo = schedule_timeout(*timeo);
  }
  finish_wait(sk_sleep(sk), &wait);
  return error;
}

// The next packet past *skip bytes (whole packets are skipped), taken off
// the queue or, with MSG_PEEK, referenced; null with *err.
sk_buff* unix_recv_datagram(struct sock* sk, int flags, int* skip, int* err) {
  s32 timeo = sock_rcvtimeo(sk, (flags & MSG_DONTWAIT) != 0);
  int error = sock_error(sk);
  if (error) {
    *err = error;
    return nullptr;
  }
  for (;;) {
    skb_queue* queue = &sk->receive_queue;
    u32 seen;
    int off = *skip;
    {
      spin_irqsave_guard guard(&queue->lock);
      seen = skb_queue_len(queue);
      sk_buff* skb = skb_peek(queue);
      while (skb && off >= static_cast<int>(skb->len)) {
        off -= static_cast<int>(skb->len);
        skb = skb->next;
      }
      if (skb) {
        if (flags & MSG_PEEK) {
          skb->peeked = 1;
          atomic_inc(&skb->users);
        } else {
          __skb_unlink(skb, queue);
        }
        *skip = off;
        return skb;
      }
    }
    if (!timeo) {
      *err = -EAGAIN;
      return nullptr;
    }
    error = wait_for_datagram(sk, seen, &timeo);
    if (error) {
      // A receive shutdown ends the wait without an error.
      *err = error > 0 ? 0 : error;
      return nullptr;
    }
  }
}

// Sleeps for stream data; the time left.
s32 unix_stream_data_wait(struct sock* sk, s32 timeo) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  unix_state_lock(sk);
  for (;;) {
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    if (!skb_queue_empty(&sk->receive_queue) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
        signal_pending(get_current()) || !timeo)
      break;
    set_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
    unix_state_unlock(sk);
    timeo = schedule_timeout(timeo);
    unix_state_lock(sk);
    clear_bit(SOCK_ASYNC_WAITDATA, &sk->sk_socket->flags);
  }
  finish_wait(sk_sleep(sk), &wait);
  unix_state_unlock(sk);
  return timeo;
}

}  // namespace

void unix_write_space(struct sock* sk) {
  if (!unix_writable(sk)) return;
  socket_wait* wq = sk->sk_wq;
  if (wq_has_sleeper(wq)) wake_up_interruptible_sync_poll(&wq->wait, WRITE_EVENTS);
  sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
}

// ---- Streams ----------------------------------------------------------------------------

int unix_stream_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  scm_cookie scm = {};
  wait_for_unix_gc();
  int err = 0;
  if (m->msg_controllen) {
    err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
  }
  size_t sent = 0;
  bool fds_sent = false;
  struct sock* other = nullptr;
  sk_buff* skb = nullptr;
  if (m->msg_flags & MSG_OOB) {
    err = -EOPNOTSUPP;
    goto out_err;
  }
  if (m->msg_namelen) {
    err = sk->sk_state == UNIX_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
    goto out_err;
  }
  other = unix_peer(sk);
  if (!other) {
    err = -ENOTCONN;
    goto out_err;
  }
  if (sk->sk_shutdown & SEND_SHUTDOWN) goto pipe_err;
  while (sent < len) {
    int size = static_cast<int>(len - sent);
    int limit = (sk->sndbuf >> 1) - 64;
    if (size > limit) size = limit;
    if (size > UNIX_MAX_LINEAR) size = UNIX_MAX_LINEAR;
    if (size < 0) size = 0;
    skb = sock_alloc_send_skb(sk, static_cast<u32>(size), (m->msg_flags & MSG_DONTWAIT) != 0, &err);
    if (!skb) goto out_err;
    if (size > skb_tailroom(skb)) size = skb_tailroom(skb);
    int max_level = unix_scm_to_skb(&scm, skb, !fds_sent);
    if (max_level < 0) {
      kfree_skb(skb);
      err = max_level;
      goto out_err;
    }
    fds_sent = true;
    err = memcpy_fromiovec(skb_put(skb, static_cast<u32>(size)), m->msg_iov, size);
    if (err) {
      kfree_skb(skb);
      goto out_err;
    }
    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
      unix_state_unlock(other);
      kfree_skb(skb);
      goto pipe_err;
    }
    maybe_add_creds(skb, sock, other);
    skb_queue_tail(&other->receive_queue, skb);
    raise_nesting(other, max_level);
    unix_state_unlock(other);
    other->data_ready(other, size);
    sent += static_cast<size_t>(size);
  }
  __scm_destroy(&scm);
  return static_cast<int>(sent);

pipe_err:
  if (sent == 0 && !(m->msg_flags & MSG_NOSIGNAL)) send_sig(SIGPIPE, get_current(), 0);
  err = -EPIPE;
out_err:
  __scm_destroy(&scm);
  return sent ? static_cast<int>(sent) : err;
}

int unix_stream_recvmsg(kiocb*, socket* sock, msghdr* m, size_t size, int flags) {
  struct sock* sk = sock->sk;
  unix_sock* u = unix_sk(sk);
  if (sk->sk_state != UNIX_ESTABLISHED) return -EINVAL;
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  int target = (flags & MSG_WAITALL) ? static_cast<int>(size)
                                     : (static_cast<int>(size) < sk->rcvlowat ? static_cast<int>(size) : sk->rcvlowat);
  if (target <= 0) target = 1;
  s32 timeo = sock_rcvtimeo(sk, (flags & MSG_DONTWAIT) != 0);
  void* name = m->msg_name;
  m->msg_namelen = 0;
  scm_cookie scm = {};
  bool check_creds = false;
  int copied = 0;
  int err = 0;
  if (mutex_lock_interruptible(&u->readlock)) return readlock_error(sk, flags);
  int skip = sk_peek_offset(sk, flags);
  do {
    unix_state_lock(sk);
    sk_buff* skb = skb_peek(&sk->receive_queue);
    while (skb && skip >= static_cast<int>(skb->len)) {
      skip -= static_cast<int>(skb->len);
      skb = skb->next;
    }
    if (!skb) {
      u->nesting_depth = 0;
      if (copied >= target) {
        unix_state_unlock(sk);
        break;
      }
      err = sock_error(sk);
      if (err) {
        unix_state_unlock(sk);
        break;
      }
      if (sk->sk_shutdown & RCV_SHUTDOWN) {
        unix_state_unlock(sk);
        break;
      }
      unix_state_unlock(sk);
      err = -EAGAIN;
      if (!timeo) break;
      mutex_unlock(&u->readlock);
      timeo = unix_stream_data_wait(sk, timeo);
      if (signal_pending(get_current()) || mutex_lock_interruptible(&u->readlock)) {
        err = sock_intr_errno(timeo);
        goto out;
      }
      err = 0;
      continue;
    }
    unix_state_unlock(sk);
    if (check_creds) {
      // Never glue data of different senders.
      if (UNIXCB(skb)->sender_pid != scm.pid || UNIXCB(skb)->sender_cred != scm.cred) break;
    } else if (test_bit(SOCK_PASSCRED, &sock->flags)) {
      unix_set_creds_from_skb(&scm, skb);
      check_creds = true;
    }
    if (name) {
      m->msg_name = name;
      unix_copy_addr(m, skb->sk);
      name = nullptr;
    }
    int chunk = static_cast<int>(skb->len) - skip;
    if (chunk > static_cast<int>(size)) chunk = static_cast<int>(size);
    if (skb_copy_datagram_iovec(skb, skip, m->msg_iov, chunk)) {
      if (!copied) copied = -EFAULT;
      break;
    }
    copied += chunk;
    size -= static_cast<size_t>(chunk);
    if (!(flags & MSG_PEEK)) {
      skb_pull(skb, static_cast<u32>(chunk));
      sk_peek_offset_bwd(sk, chunk);
      if (UNIXCB(skb)->passed_files) unix_detach_fds(&scm, skb);
      if (skb->len) break;
      skb_unlink(skb, &sk->receive_queue);
      consume_skb(skb);
      if (scm.fp) break;
    } else {
      if (UNIXCB(skb)->passed_files && !scm.fp) unix_peek_fds(&scm, skb);
      sk_peek_offset_fwd(sk, chunk);
      break;
    }
  } while (size);
  mutex_unlock(&u->readlock);
  unix_scm_recv(sock, m, &scm, flags);
out:
  __scm_destroy(&scm);
  return copied ? copied : err;
}

// ---- Datagrams and sequenced packets ------------------------------------------------

int unix_dgram_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  net* n = sock_net(sk);
  auto* sunaddr = static_cast<sockaddr_un*>(m->msg_name);
  struct sock* other = nullptr;
  int namelen = 0;
  u32 hash = 0;
  sk_buff* skb = nullptr;
  int max_level = 0;
  s32 timeo;
  scm_cookie scm = {};
  wait_for_unix_gc();
  int err = 0;
  if (m->msg_controllen) {
    err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
  }
  err = -EOPNOTSUPP;
  if (m->msg_flags & MSG_OOB) goto out;
  if (m->msg_namelen) {
    err = unix_mkname(sunaddr, m->msg_namelen, &hash);
    if (err < 0) goto out;
    namelen = err;
  } else {
    sunaddr = nullptr;
    err = -ENOTCONN;
    other = unix_peer_get(sk);
    if (!other) goto out;
  }
  if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name) {
    err = unix_autobind(sock);
    if (err) goto out;
  }
  err = -EMSGSIZE;
  if (len > static_cast<u32>(sk->sndbuf - 32)) goto out;
  skb = sock_alloc_send_skb(sk, static_cast<u32>(len), (m->msg_flags & MSG_DONTWAIT) != 0, &err);
  if (!skb) goto out;
  max_level = unix_scm_to_skb(&scm, skb, true);
  if (max_level < 0) {
    err = max_level;
    goto out_free;
  }
  err = memcpy_fromiovec(skb_put(skb, static_cast<u32>(len)), m->msg_iov, static_cast<int>(len));
  if (err) goto out_free;
  timeo = sock_sndtimeo(sk, (m->msg_flags & MSG_DONTWAIT) != 0);

restart:
  if (!other) {
    err = -ECONNRESET;
    if (!sunaddr) goto out_free;
    other = unix_find_other(n, sunaddr, namelen, sk->sk_type, hash, &err);
    if (!other) goto out_free;
  }
  if (sk_filter(other, skb) < 0) {
    // Dropped by the receiver's filter: the sender is not told.
    err = static_cast<int>(len);
    goto out_free;
  }
  unix_state_lock(other);
  err = -EPERM;
  if (!unix_may_send(sk, other)) goto out_unlock;
  if (sock_flag(other, SOCK_DEAD)) {
    unix_state_unlock(other);
    sock_put(other);
    err = 0;
    unix_state_lock(sk);
    if (unix_peer(sk) == other) {
      unix_sk(sk)->partner = nullptr;
      unix_state_unlock(sk);
      unix_dgram_disconnected(sk, other);
      sock_put(other);
      err = -ECONNREFUSED;
    } else {
      unix_state_unlock(sk);
    }
    other = nullptr;
    if (err) goto out_free;
    goto restart;
  }
  err = -EPIPE;
  if (other->sk_shutdown & RCV_SHUTDOWN) goto out_unlock;
  if (unix_peer(other) != sk && skb_queue_len(&other->receive_queue) > other->max_ack_backlog) {
    if (!timeo) {
      err = -EAGAIN;
      goto out_unlock;
    }
    timeo = unix_wait_for_peer(other, timeo);
    err = sock_intr_errno(timeo);
    if (signal_pending(get_current())) goto out_free;
    goto restart;
  }
  if (sock_flag(other, SOCK_RCVTSTAMP)) skb->tstamp = ktime_get_real();
  maybe_add_creds(skb, sock, other);
  skb_queue_tail(&other->receive_queue, skb);
  raise_nesting(other, max_level);
  unix_state_unlock(other);
  other->data_ready(other, static_cast<int>(len));
  sock_put(other);
  __scm_destroy(&scm);
  return static_cast<int>(len);

out_unlock:
  unix_state_unlock(other);
out_free:
  kfree_skb(skb);
out:
  if (other) sock_put(other);
  __scm_destroy(&scm);
  return err;
}

int unix_seqpacket_sendmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  int err = sock_error(sk);
  if (err) return err;
  if (sk->sk_state != UNIX_ESTABLISHED) return -ENOTCONN;
  m->msg_namelen = 0;
  return unix_dgram_sendmsg(iocb, sock, m, len);
}

int unix_dgram_recvmsg(kiocb*, socket* sock, msghdr* m, size_t size, int flags) {
  struct sock* sk = sock->sk;
  unix_sock* u = unix_sk(sk);
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  m->msg_namelen = 0;
  if (mutex_lock_interruptible(&u->readlock)) return readlock_error(sk, flags);
  int skip = sk_peek_offset(sk, flags);
  int err = 0;
  sk_buff* skb = unix_recv_datagram(sk, flags, &skip, &err);
  if (!skb) {
    unix_state_lock(sk);
    if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN)) err = 0;
    unix_state_unlock(sk);
    mutex_unlock(&u->readlock);
    return err;
  }
  wake_up_interruptible_sync_poll(&u->peer_wait.wait, WRITE_EVENTS);
  if (m->msg_name) unix_copy_addr(m, skb->sk);
  u32 avail = skb->len - static_cast<u32>(skip);
  if (size > avail) size = avail;
  else if (size < avail) m->msg_flags |= MSG_TRUNC;
  err = skb_copy_datagram_iovec(skb, skip, m->msg_iov, static_cast<int>(size));
  if (!err) {
    put_recv_timestamp(m, sk, skb);
    scm_cookie scm = {};
    unix_set_creds_from_skb(&scm, skb);
    if (!(flags & MSG_PEEK)) {
      unix_detach_fds(&scm, skb);
      sk_peek_offset_bwd(sk, static_cast<int>(skb->len));
    } else {
      sk_peek_offset_fwd(sk, static_cast<int>(size));
      unix_peek_fds(&scm, skb);
    }
    err = (flags & MSG_TRUNC) ? static_cast<int>(avail) : static_cast<int>(size);
    unix_scm_recv(sock, m, &scm, flags);
  }
  skb_free_datagram(sk, skb);
  mutex_unlock(&u->readlock);
  return err;
}

int unix_seqpacket_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t size, int flags) {
  if (sock->sk->sk_state != UNIX_ESTABLISHED) return -ENOTCONN;
  return unix_dgram_recvmsg(iocb, sock, m, size, flags);
}

// ---- Poll, ioctl, peek offset ----------------------------------------------------------

u32 unix_poll(file* f, socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  poll_wait(f, sk_sleep(sk), wait);
  u32 mask = 0;
  if (sk->sk_err) mask |= POLLERR;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP_MASK | POLLIN | POLLRDNORM;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk->sk_state == TCP_CLOSE && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) mask |= POLLHUP;
  if (unix_writable(sk)) mask |= WRITE_EVENTS;
  return mask;
}

u32 unix_dgram_poll(file* f, socket* sock, poll_table* wait) {
  struct sock* sk = sock->sk;
  poll_wait(f, sk_sleep(sk), wait);
  u32 mask = 0;
  if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue)) mask |= POLLERR;
  if (sk->sk_shutdown & RCV_SHUTDOWN) mask |= POLLRDHUP_MASK | POLLIN | POLLRDNORM;
  if (sk->sk_shutdown == SHUTDOWN_MASK) mask |= POLLHUP;
  if (!skb_queue_empty(&sk->receive_queue)) mask |= POLLIN | POLLRDNORM;
  if (sk->sk_type == SOCK_SEQPACKET) {
    if (sk->sk_state == TCP_CLOSE) mask |= POLLHUP;
    if (sk->sk_state == UNIX_SYN_SENT) return mask;
  }
  if (!(poll_requested_events(wait) & WRITE_EVENTS)) return mask;
  bool writable = unix_writable(sk);
  struct sock* other = unix_peer_get(sk);
  if (other) {
    if (unix_peer(other) != sk) {
      poll_wait(f, &unix_sk(other)->peer_wait.wait, wait);
      if (skb_queue_len(&other->receive_queue) > other->max_ack_backlog) writable = false;
    }
    sock_put(other);
  }
  if (writable) mask |= WRITE_EVENTS;
  else set_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags);
  return mask;
}

long unix_inq_len(struct sock* sk) {
  if (sk->sk_state == TCP_LISTEN) return -EINVAL;
  spin_irqsave_guard guard(&sk->receive_queue.lock);
  long amount = 0;
  if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
    sk_buff* skb;
    skb_queue_walk(&sk->receive_queue, skb) amount += skb->len;
  } else if (sk_buff* skb = skb_peek(&sk->receive_queue)) {
    amount = skb->len;
  }
  return amount;
}

long unix_outq_len(struct sock* sk) { return sk_wmem_alloc_get(sk); }

int unix_ioctl(socket* sock, u32 cmd, u32 arg) {
  long amount;
  switch (cmd) {
    case FIONREAD_CMD:
      amount = unix_inq_len(sock->sk);
      if (amount < 0) return static_cast<int>(amount);
      break;
    case OUTQ_CMD:
      amount = unix_outq_len(sock->sk);
      break;
    default:
      return -ENOIOCTLCMD;
  }
  return put_user(static_cast<s32>(amount), arg);
}

int unix_set_peek_off(struct sock* sk, int val) {
  unix_sock* u = unix_sk(sk);
  if (mutex_lock_interruptible(&u->readlock)) return -EINTR;
  sk->sk_peek_off = val;
  mutex_unlock(&u->readlock);
  return 0;
}

}  // namespace zelvo
