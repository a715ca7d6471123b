// Room for a writer after ACKs freed sent buffers: the send buffer grows to
// two windows of full segments only for a writer that waits for room, whose
// buffer size the user did not set, while the window is not even filled;
// the note that buffers were freed is used up either way.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

using ktest::bare_tcp;

KTEST(tcp_send_space, freed_buffers_grow_the_send_buffer_for_a_waiting_writer) {
  static const struct {
    const char* name;
    bool shrunk, waiting, locked;
    u32 in_flight;
    bool grows;
  } rows[] = {
      {"writer waits", true, true, false, 4, true},
      {"nothing was freed", false, true, false, 4, false},
      {"nobody waits", true, false, false, 4, false},
      {"size set by the user", true, true, true, 4, false},
      {"window full", true, true, false, 20, false},
  };
  constexpr int SMALL = 4096;
  for (const auto& r : rows) {
    bare_tcp t;
    t.tp->cwnd = 20;
    t.tp->in_flight = r.in_flight;
    t.tp->current_mss = 1000;
    t.tp->rx_opt.peer_mss_limit = 1460;
    t.sk->sndbuf = SMALL;
    if (r.locked) t.sk->user_locks |= SOCK_SNDBUF_LOCK;
    if (r.shrunk) sock_set_flag(t.sk, SOCK_QUEUE_SHRUNK);
    if (r.waiting) set_bit(SOCK_NOSPACE, &t.sk->sk_socket->flags);
    tcp_check_space(t.sk);
    int want = SMALL;
    if (r.grows) {
      want = static_cast<int>(2 * (1460 + TCP_SEGMENT_OVERHEAD) * 20);
      if (want > sysctl_tcp_wmem[2]) want = sysctl_tcp_wmem[2];
    }
    bool ok = KEXPECT_EQ(t.sk->sndbuf, want);
    ok &= KEXPECT(!sock_flag(t.sk, SOCK_QUEUE_SHRUNK));
    if (!ok) printk("%s\n", r.name);
    t.tp->in_flight = 0;
  }
}

}  // namespace
}  // namespace zelvo
