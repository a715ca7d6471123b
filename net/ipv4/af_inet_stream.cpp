// The stream socket operations of the IPv4 family: connect with its wait
// for the handshake, listen and accept.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/net/tcp.h>
#include <zelvo/sched.h>

namespace zelvo {

namespace {

s32 inet_wait_for_connect(sock* sk, s32 timeo, int writebias) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  sk->write_pending += writebias;
  while ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
    release_sock(sk);
    timeo = schedule_timeout(timeo);
    lock_sock(sk);
    if (signal_pending(get_current()) || !timeo) break;
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
  }
  finish_wait(sk_sleep(sk), &wait);
  sk->write_pending -= writebias;
  return timeo;
}

u32 inet_stream_poll(file* f, socket* sock, poll_table* wait) { return tcp_poll(f, sock, wait); }

}  // namespace

int __inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
  struct sock* sk = sock->sk;
  if (addr_len < static_cast<int>(sizeof(uaddr->sa_family))) return -EINVAL;
  int err;
  if (uaddr->sa_family == AF_UNSPEC) {
    err = sk->sk_prot->disconnect(sk, flags);
    sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
    goto out;
  }
  switch (sock->state) {
    default:
      err = -EINVAL;
      goto out;
    case SS_CONNECTED:
      err = -EISCONN;
      goto out;
    case SS_CONNECTING:
      err = -EALREADY;
      break;
    case SS_UNCONNECTED:
      err = -EISCONN;
      if (sk->sk_state != TCP_CLOSE) goto out;
      err = sk->sk_prot->connect(sk, uaddr, addr_len);
      if (err < 0) goto out;
      sock->state = SS_CONNECTING;
      err = -EINPROGRESS;
      break;
  }
  {
    s32 timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1 << sk->sk_state) & (TCPF(TCP_SYN_SENT) | TCPF(TCP_SYN_RECV))) {
      if (!timeo || !inet_wait_for_connect(sk, timeo, 0)) goto out;
      err = sock_intr_errno(timeo);
      if (signal_pending(get_current())) goto out;
    }
    if (sk->sk_state == TCP_CLOSE) {
      err = sock_error(sk);
      if (!err) err = -ECONNABORTED;
      sock->state = SS_UNCONNECTED;
      if (sk->sk_prot->disconnect(sk, flags)) sock->state = SS_DISCONNECTING;
      goto out;
    }
    sock->state = SS_CONNECTED;
    err = 0;
  }
out:
  return err;
}

int inet_stream_connect(socket* sock, sockaddr* uaddr, int addr_len, int flags) {
  lock_sock(sock->sk);
  int err = __inet_stream_connect(sock, uaddr, addr_len, flags);
  release_sock(sock->sk);
  return err;
}

int inet_accept(socket* sock, socket* newsock, int flags) {
  struct sock* sk1 = sock->sk;
  int err = -EINVAL;
  struct sock* sk2 = sk1->sk_prot->accept(sk1, flags, &err);
  if (!sk2) return err;
  lock_sock(sk2);
  sock_graft(sk2, newsock);
  newsock->state = SS_CONNECTED;
  release_sock(sk2);
  return 0;
}

int inet_listen(socket* sock, int backlog) {
  struct sock* sk = sock->sk;
  lock_sock(sk);
  int err = -EINVAL;
  if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM) goto out;
  {
    u8 old_state = sk->sk_state;
    if (!((1 << old_state) & (TCPF(TCP_CLOSE) | TCPF(TCP_LISTEN)))) goto out;
    if (old_state != TCP_LISTEN) {
      err = tcp_fastopen_listen_queue(sk, backlog);
      if (err) goto out;
      err = inet_csk_listen_start(sk, backlog);
      if (err) goto out;
    }
    if (backlog < 0) backlog = 0;
    if (backlog > 0xFFFF) backlog = 0xFFFF;
    sk->max_ack_backlog = static_cast<u16>(backlog);
    err = 0;
  }
out:
  release_sock(sk);
  return err;
}

const socket_ops inet_stream_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = inet_stream_poll,
    .ioctl = inet_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
};

}  // namespace zelvo
