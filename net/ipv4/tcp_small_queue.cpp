// Work a TCP sock defers while a process holds it: the softirq side
// cannot act on an owned sock, so it sets a bit (and takes a reference)
// and the process does the work as it releases the sock.
#include <asm/bitops.h>
#include <zelvo/net/tcp.h>

namespace zelvo {

void tcp_release_cb(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  if (test_and_clear_bit(TCP_MTU_REDUCED_DEFERRED, &tp->small_queue_flags)) {
    sk->sk_prot->mtu_reduced(sk);
    __sock_put(sk);
  }
}

}  // namespace zelvo
