// Netlink sockets in the kernel: port ids by autobind, group delivery and
// its errors, overruns reported once, and dumps that notice changes.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/rtnetlink.h>

#include "../ktest_net.h"
#include "../ktest_netdev.h"
#include "af_netlink.h"

namespace zelvo {
namespace {

socket* user_socket(int protocol) {
  socket* sock = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_NETLINK, SOCK_RAW, protocol, &sock), 0);
  return sock;
}

u32 port_of(socket* sock) { return nlk_sk(sock->sk)->portid; }

// Port ids come from the caller's process id, so the cases run in a
// thread of their own (the test's own task has process id 0).
template <typename Body> void in_task(Body body) { KEXPECT(ktest::run_in_thread(body, 100000, ktest::tick_once)); }

void autobind_case() {
  socket* a = user_socket(NETLINK_USERSOCK);
  socket* b = user_socket(NETLINK_USERSOCK);
  socket* c = user_socket(NETLINK_USERSOCK);
  KEXPECT_EQ(netlink_autobind(a), 0);
  KEXPECT_EQ(port_of(a), static_cast<u32>(get_current()->tgid));
  KEXPECT_EQ(netlink_autobind(b), 0);
  KEXPECT_EQ(netlink_autobind(c), 0);
  KEXPECT(static_cast<s32>(port_of(b)) <= -4097);
  KEXPECT_EQ(port_of(c), port_of(b) - 1);
  // A second bind must name the same port; the same name is fine.
  sockaddr_nl addr = {AF_NETLINK, 0, port_of(a) + 1000, 0};
  KEXPECT_EQ(kernel_bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -EINVAL);
  addr.nl_pid = port_of(a);
  KEXPECT_EQ(kernel_bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A port in use.
  socket* d = user_socket(NETLINK_USERSOCK);
  KEXPECT_EQ(kernel_bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -EADDRINUSE);
  addr.nl_family = 2;
  KEXPECT_EQ(kernel_bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -EINVAL);
  KEXPECT_EQ(kernel_bind(d, reinterpret_cast<sockaddr*>(&addr), 8), -EINVAL);
  sock_release(d);
  sock_release(c);
  sock_release(b);
  sock_release(a);
}

KTEST(netlink, autobind_takes_the_process_id_then_the_rover) {
  ktest::net_up();
  in_task(autobind_case);
}

// Protocol 2 has no kernel socket: a group send reaches the members and the
// unicast to port 0 is refused; a group nobody joined gives ESRCH.
void user_groups_case() {
  ktest::netlink_listener member(NETLINK_USERSOCK, 1u << 2);
  KEXPECT(member.bound());
  socket* sender = user_socket(NETLINK_USERSOCK);
  sockaddr_nl to = {AF_NETLINK, 0, 0, 1u << 2};
  msghdr m = {};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  char text[8] = "hello";
  kvec iov = {text, 6};
  KEXPECT_EQ(kernel_sendmsg(sender, &m, &iov, 1, 6), -ECONNREFUSED);
  char got[16];
  KEXPECT_EQ(member.next(got, sizeof got), 6);
  KEXPECT_STREQ(got, "hello");
  sk_buff* skb = alloc_skb(8, GFP_KERNEL);
  skb_put(skb, 8);
  KEXPECT_EQ(netlink_broadcast(sender->sk, skb, 0, 5, GFP_KERNEL), -ESRCH);
  sock_release(sender);
}

KTEST(netlink, user_protocol_groups) {
  ktest::net_up();
  in_task(user_groups_case);
}

// A receiver over its budget learns of the loss once, then only counts.
KTEST(netlink, overrun_reported_once_per_congestion) {
  ktest::net_up();
  ktest::netlink_listener slow(NETLINK_ROUTE, 1u << (RTNLGRP_LINK - 1));
  KASSERT(slow.bound());
  sock* sk = slow.sk();
  sk->sk_rcvbuf = 1;
  net_device* dev = ktest::add_test_nic(50);  // announces itself to the group
  KASSERT(dev != nullptr);
  KEXPECT_EQ(slow.pending(), 1u);
  rtnl_lock();
  dev_open(dev);
  dev_set_mtu(dev, 1400);
  rtnl_unlock();
  KEXPECT_EQ(slow.pending(), 1u);
  KEXPECT_EQ(sk->sk_err, ENOBUFS);
  KEXPECT(atomic_read(&sk->sk_drops) >= 2);
  KEXPECT_EQ(sock_error(sk), -ENOBUFS);
  KEXPECT_EQ(sock_error(sk), 0);
  ktest::remove_test_nic(dev);
}

// A dump whose device list changes between rounds marks its end.
KTEST(netlink, interrupted_dump_is_flagged) {
  ktest::net_up();
  net_device* nics[10];
  for (u8 i = 0; i < 10; ++i) nics[i] = ktest::add_test_nic(static_cast<u8>(60 + i));
  socket* sock = user_socket(NETLINK_ROUTE);
  struct {
    nlmsghdr h;
    ifinfomsg ifm;
  } req = {{sizeof req, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {}};
  msghdr m = {};
  kvec iov = {&req, sizeof req};
  KEXPECT_EQ(kernel_sendmsg(sock, &m, &iov, 1, sizeof req), static_cast<int>(sizeof req));
  // A change after the first round.
  net_device* late = ktest::add_test_nic(99);
  u8* buf = static_cast<u8*>(kmalloc(16384, GFP_KERNEL));
  bool interrupted = false, done = false;
  for (int round = 0; round < 20 && !done; ++round) {
    msghdr r = {};
    kvec riov = {buf, 16384};
    int n = kernel_recvmsg(sock, &r, &riov, 1, 16384, MSG_DONTWAIT);
    if (n <= 0) break;
    for (int off = 0; off + 16 <= n;) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf + off);
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (h->nlmsg_type == NLMSG_DONE) done = true;
      off += NLMSG_ALIGN(static_cast<int>(h->nlmsg_len));
    }
  }
  KEXPECT(done);
  KEXPECT(interrupted);
  kfree(buf);
  sock_release(sock);
  ktest::remove_test_nic(late);
  for (net_device* dev : nics)
    if (dev) ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
