// Two sockets that connect to each other at the same time: their SYNs
// cross, each answers the other's with a SYN-ACK, and the answers to those
// leave both ends ESTABLISHED on one working connection.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 FIRST_PORT = 5410;

sockaddr_in lo_address(u16 port) { return {AF_INET, cpu_to_be16(port), ktest::LOOPBACK, {}}; }

KTEST(tcp_simultaneous_open, crossed_syns_connect_both_ends) {
  ktest::inet_up();
  ktest::set_lo_up(true);
  const u16 ports[2] = {FIRST_PORT, FIRST_PORT + 1};
  socket* ends[2] = {};
  for (int i = 0; i < 2; ++i) {
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &ends[i]) == 0);
    sockaddr_in self = lo_address(ports[i]);
    KEXPECT_EQ(kernel_bind(ends[i], reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  }
  // Both SYNs are sent before either arrives.
  local_bh_disable();
  for (int i = 0; i < 2; ++i) {
    sockaddr_in other = lo_address(ports[1 - i]);
    KEXPECT_EQ(kernel_connect(ends[i], reinterpret_cast<sockaddr*>(&other), sizeof other, O_NONBLOCK), -EINPROGRESS);
  }
  local_bh_enable();
  local_bh_disable();
  local_bh_enable();
  for (socket* s : ends) {
    KEXPECT_EQ(static_cast<int>(s->sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
    KEXPECT_EQ(tcp_sk(s->sk)->send_unacked, tcp_sk(s->sk)->send_next);  // the SYN is acknowledged
  }
  char msg[] = "crossed";
  KEXPECT_EQ(ktest::send_over_lo(ends[0], msg, sizeof msg), static_cast<int>(sizeof msg));
  char buf[16] = {};
  kvec v{buf, sizeof buf};
  msghdr m{};
  KEXPECT_EQ(kernel_recvmsg(ends[1], &m, &v, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(sizeof msg));
  KEXPECT_EQ(memcmp(buf, msg, sizeof msg), 0);
  for (socket* s : ends) sock_release(s);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
