// What kernel services do with socks directly: who owns a sock, accepting
// on a kernel listener, handing a looked-up sock a packet while a process
// owns it or not, and releasing a kernel sock.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/sock.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

socket* kernel_unix(int type) {
  ktest::net_up();
  af_unix_init();
  socket* s = nullptr;
  return sock_create_kern(AF_UNIX, type, 0, &s) ? nullptr : s;
}

KTEST(sock_kernel, identity_is_the_socket_inode_or_zero_for_an_orphan) {
  socket* s = kernel_unix(SOCK_DGRAM);
  KASSERT(s != nullptr);
  sock* sk = s->sk;
  inode* ino = SOCK_INODE(s);
  ino->i_uid = kuid_t{1234};
  KEXPECT_EQ(sock_i_uid(sk).val, 1234u);
  KEXPECT_EQ(sock_i_ino(sk), static_cast<unsigned long>(ino->i_ino));
  KEXPECT(sock_i_ino(sk) != 0);
  socket* owner = sk->sk_socket;
  sk->sk_socket = nullptr;
  KEXPECT_EQ(sock_i_uid(sk).val, 0u);
  KEXPECT_EQ(sock_i_ino(sk), 0ul);
  sk->sk_socket = owner;
  sock_release(s);
}

KTEST(sock_kernel, accept_gives_a_socket_with_the_listeners_operations) {
  socket* listener = kernel_unix(SOCK_STREAM);
  socket* client = kernel_unix(SOCK_STREAM);
  KASSERT(listener && client);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, "\0ktest-accept", 13);
  int alen = static_cast<int>(sizeof(addr.sun_family)) + 13;
  KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), alen), 0);
  KEXPECT_EQ(kernel_listen(listener, 1), 0);
  // Nothing pending on a non-blocking accept: the error, and no socket.
  socket* accepted = reinterpret_cast<socket*>(1);
  KEXPECT_EQ(kernel_accept(listener, &accepted, O_NONBLOCK), -EAGAIN);
  KEXPECT(accepted == nullptr);
  KEXPECT_EQ(kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), alen, 0), 0);
  KEXPECT_EQ(kernel_accept(listener, &accepted, 0), 0);
  KASSERT(accepted != nullptr);
  KEXPECT(accepted->ops == listener->ops);
  KEXPECT_EQ(accepted->type, listener->type);
  // The accepted end carries the connection.
  char out[] = "hello";
  kvec v = {out, 5};
  msghdr m = {};
  KEXPECT_EQ(kernel_sendmsg(client, &m, &v, 1, 5), 5);
  char in[8] = {};
  kvec r = {in, sizeof in};
  msghdr rm = {};
  KEXPECT_EQ(kernel_recvmsg(accepted, &rm, &r, 1, sizeof in, MSG_DONTWAIT), 5);
  KEXPECT(!memcmp(in, "hello", 5));
  sock_release(accepted);
  sock_release(client);
  sock_release(listener);
}

int processed;
int count_backlog_rcv(sock*, sk_buff* skb) {
  processed++;
  kfree_skb(skb);
  return 7;
}

KTEST(sock_kernel, receive_processes_at_once_or_backlogs_while_owned) {
  socket* s = kernel_unix(SOCK_DGRAM);
  KASSERT(s != nullptr);
  sock* sk = s->sk;
  auto* saved = sk->sk_backlog_rcv;
  sk->sk_backlog_rcv = count_backlog_rcv;
  processed = 0;
  int refs = atomic_read(&sk->sk_refcnt);
  // Nobody owns the sock: processed now, its result returned, the
  // caller's reference put.
  sock_hold(sk);
  KEXPECT_EQ(sk_receive_skb(sk, alloc_skb(32, GFP_KERNEL), 0), 7);
  KEXPECT_EQ(processed, 1);
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
  // Owned by a process: it waits on the backlog until the owner lets go.
  lock_sock(sk);
  sock_hold(sk);
  sk_buff* skb = alloc_skb(32, GFP_KERNEL);
  u32 truesize = skb->truesize;
  KEXPECT_EQ(sk_receive_skb(sk, skb, 0), 0);
  KEXPECT_EQ(processed, 1);
  KEXPECT_EQ(sk->sk_backlog.len, static_cast<int>(truesize));
  // With the backlog past the receive buffer the next one is dropped.
  int rcvbuf = sk->sk_rcvbuf;
  sk->sk_rcvbuf = 1;
  int drops = atomic_read(&sk->sk_drops);
  sock_hold(sk);
  KEXPECT_EQ(sk_receive_skb(sk, alloc_skb(32, GFP_KERNEL), 0), 0);
  KEXPECT_EQ(atomic_read(&sk->sk_drops), drops + 1);
  sk->sk_rcvbuf = rcvbuf;
  release_sock(sk);
  KEXPECT_EQ(processed, 2);
  KEXPECT_EQ(atomic_read(&sk->sk_refcnt), refs);
  sk->sk_backlog_rcv = saved;
  sock_release(s);
}

KTEST(sock_kernel, releasing_a_kernel_sock_frees_its_socket) {
  int live = atomic_read(&unix_nr_socks);
  socket* s = kernel_unix(SOCK_DGRAM);
  KASSERT(s != nullptr);
  KEXPECT_EQ(atomic_read(&unix_nr_socks), live + 1);
  sk_release_kernel(s->sk);
  KEXPECT_EQ(atomic_read(&unix_nr_socks), live);
}

}  // namespace
}  // namespace zelvo
