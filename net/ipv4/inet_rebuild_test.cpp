// A connection still opening when its source address leaves the host:
// its route cannot be rebuilt from that address, and with ip_dynaddr it
// moves to the address its route now gives, unless bound to the old one.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_inet_nic.h"

namespace zelvo {
namespace {

constexpr u8 NIC = 3;

struct setting {
  int* where;
  int saved;
  setting(int* w, int value) : where(w), saved(*w) { *w = value; }
  ~setting() { *where = saved; }
};

// Replaces the nic's address 10.0.3.1 by 10.0.3.2 (same subnet).
void renumber(net_device* dev) {
  rtnl_lock();
  in_device* in_dev = __in_dev_get_rtnl(dev);
  __inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
  ktest::add_nic_addr(dev, NIC, 2);
  rtnl_unlock();
}

KTEST(inet_sock, opening_connection_moves_to_the_new_address_with_dynaddr) {
  static const struct {
    const char* name;
    int dynaddr;
    bool bound;
    bool moved;
  } rows[] = {
      {"off", 0, false, false},
      {"on", 1, false, true},
      {"on, saying so", 2, false, true},
      {"on, but bound to the old address", 1, true, false},
  };
  for (const auto& r : rows) {
    setting d(&sysctl_ip_dynaddr, r.dynaddr);
    net_device* dev = ktest::add_inet_nic(NIC);
    KASSERT(dev != nullptr);
    socket* so = nullptr;
    KASSERT_EQ(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (r.bound) {
      addr.sin_addr = ktest::nic_addr(NIC);
      KEXPECT_EQ(kernel_bind(so, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    addr.sin_addr = ktest::nic_addr(NIC, 9);  // nobody answers there
    addr.sin_port = cpu_to_be16(80);
    KEXPECT_EQ(kernel_connect(so, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK), -EINPROGRESS);
    sock* sk = so->sk;
    KEXPECT_EQ(inet_sk(sk)->inet_saddr, ktest::nic_addr(NIC));
    renumber(dev);
    lock_sock(sk);
    int err = inet_sk_rebuild_header(sk);
    release_sock(sk);
    u32 want = r.moved ? ktest::nic_addr(NIC, 2) : ktest::nic_addr(NIC);
    bool ok = KEXPECT_EQ(err == 0, r.moved);
    ok &= KEXPECT_EQ(inet_sk(sk)->inet_saddr, want);
    ok &= KEXPECT_EQ(sk->err_soft != 0, !r.moved);
    if (!ok) printk("%s: %d\n", r.name, err);
    sock_release(so);
    ktest::drop_inet_nic(dev);
  }
}

}  // namespace
}  // namespace zelvo
