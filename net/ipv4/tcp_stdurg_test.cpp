// Where the urgent byte lies: one before the urgent pointer, or, with
// net.ipv4.tcp_stdurg set, at the pointer itself.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

int send_with_flags(socket* s, const char* text, u32 len, u32 flags) {
  // Sends copy from kernel memory, not from the image's constant data.
  char buf[8];
  memcpy(buf, text, len);
  msghdr m{};
  m.msg_flags = flags;
  kvec v{buf, len};
  local_bh_disable();
  int n = kernel_sendmsg(s, &m, &v, 1, len);
  local_bh_enable();
  return n;
}

KTEST(tcp_stdurg, urgent_pointer_reading) {
  static const struct {
    int stdurg;
    char urgent;
  } rows[] = {{0, 'b'}, {1, 'c'}};
  const int saved = sysctl_tcp_stdurg;
  u16 port = 5170;
  for (const auto& r : rows) {
    sysctl_tcp_stdurg = r.stdurg;
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    tcp_sk(conn.client->sk)->nagle_mode |= TCP_NAGLE_OFF;
    // The sender's pointer points past "b", the last byte of the urgent send.
    KEXPECT_EQ(send_with_flags(conn.client, "ab", 2, MSG_OOB), 2);
    KEXPECT_EQ(send_with_flags(conn.client, "cd", 2, 0), 2);
    char c = 0;
    kvec v{&c, 1};
    msghdr m{};
    KEXPECT_EQ(kernel_recvmsg(peer, &m, &v, 1, 1, MSG_OOB | MSG_DONTWAIT), 1);
    if (!KEXPECT_EQ(c, r.urgent)) printk("tcp_stdurg %d\n", r.stdurg);
    sock_release(peer);
  }
  sysctl_tcp_stdurg = saved;
}

}  // namespace
}  // namespace zelvo
