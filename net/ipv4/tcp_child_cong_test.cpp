// A child sock takes its listener's congestion algorithm with a module
// reference of its own, released when the child goes: the listener's
// reference is never given away twice.
#include <zelvo/ktest.h>
#include <zelvo/module.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

KTEST(tcp_child, holds_its_own_reference_on_the_listeners_algorithm) {
  static module owner{};
  static module_ref_counts counts[NR_CPUS];
  memset(counts, 0, sizeof counts);
  owner.refs = counts;
  owner.state = MODULE_STATE_LIVE;
  congestion_ops inherited = tcp_reno;
  inherited.link = {};
  inherited.owner = &owner;
  strlcpy(inherited.name, "inherited", sizeof inherited.name);
  KASSERT_EQ(tcp_register_congestion_control(&inherited), 0);
  {
    ktest::inet_up();
    ktest::set_lo_up(true);
    socket* listener = nullptr;
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) == 0);
    const char name[] = "inherited";
    KEXPECT_EQ(kernel_setsockopt(listener, SOL_TCP, TCP_CONGESTION, name, sizeof name), 0);
    KEXPECT_EQ(module_refcount(&owner), 1ul);
    sockaddr_in addr{AF_INET, cpu_to_be16(5250), ktest::LOOPBACK, {}};
    KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    KEXPECT_EQ(kernel_listen(listener, 4), 0);
    socket* client = nullptr;
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0);
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    local_bh_disable();
    local_bh_enable();  // the handshake runs here
    request_sock* req = inet_csk(listener->sk)->icsk_accept_queue.accept_head;
    KASSERT(req && req->child_sock);
    KEXPECT(inet_csk(req->child_sock)->cong_ops == &inherited);
    KEXPECT_EQ(module_refcount(&owner), 2ul);
    sock_release(client);
    sock_release(listener);  // the unaccepted child goes with it
    ktest::reset_lo();
  }
  KEXPECT_EQ(module_refcount(&owner), 0ul);
  tcp_unregister_congestion_control(&inherited);
}

}  // namespace
}  // namespace zelvo
