// Taking datagrams off a receive queue: peeking at an offset, the ends of
// a receive that does not sleep, discarding a taken datagram, freeing one
// under the sock's lock, and the poll mask of connection-style socks.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

atomic_t pool_pages;
long pool_limits[3] = {100, 200, 300};
int pool_buf[3] = {4096, 16384, 65536};

proto pool_proto = [] {
  proto p = {};
  p.memory_allocated = &pool_pages;
  p.sysctl_mem = pool_limits;
  p.sysctl_wmem = pool_buf;
  p.sysctl_rmem = pool_buf;
  p.obj_size = sizeof(sock);
  return p;
}();

// A sock with a socket and wait record of its own.
struct receiver {
  socket_wait wq;
  socket sk_socket = {};
  sock* sk;
  explicit receiver(u16 type) {
    ktest::net_up();
    init_waitqueue_head(&wq.wait);
    sk_socket.type = type;
    sk_socket.wq = &wq;
    sk = sk_alloc(&init_net, 99, GFP_KERNEL, &pool_proto);
    sock_init_data(&sk_socket, sk);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_rcvtimeo = 1000;
  }
  ~receiver() {
    skb_queue_purge(&sk->receive_queue);
    sk->sk_forward_alloc = 0;
    sk_free(sk);
  }
  sk_buff* queue(u32 len) {
    sk_buff* skb = alloc_skb(len ? len : 1, GFP_KERNEL);
    memset(skb_put(skb, len), static_cast<int>(len), len);
    skb_queue_tail(&sk->receive_queue, skb);
    return skb;
  }
};

KTEST(datagram_recv, peek_offset_skips_whole_datagrams_but_never_empty_ones) {
  receiver r(SOCK_DGRAM);
  r.queue(4);
  sk_buff* second = r.queue(8);
  sk_buff* empty = r.queue(0);
  r.queue(6);
  const struct {
    int off;
    sk_buff* expect;  // null: the first
    int rest;
  } cases[] = {
      {10, second, 6},  // 4 skipped, 6 into the second
      {0, nullptr, 0},  // the first itself
      {12, empty, 0},   // 4 and 8 skipped; the empty one is not
      {30, empty, 18},  // nor when the offset reaches past it
  };
  for (const auto& c : cases) {
    int peeked = -1, off = c.off, err = 0;
    sk_buff* skb = __skb_recv_datagram(r.sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
    KASSERT(skb != nullptr);
    KEXPECT(skb == (c.expect ? c.expect : skb_peek(&r.sk->receive_queue)));
    KEXPECT_EQ(off, c.rest);
    KEXPECT_EQ(atomic_read(&skb->users), 2);  // the queue's and the peek's
    kfree_skb(skb);
  }
  KEXPECT_EQ(skb_queue_len(&r.sk->receive_queue), 4u);
  // A second peek at the same datagram reports the earlier one; taking it
  // unlinks it and tells it had been peeked at.
  int peeked = -1, off = 10, err = 0;
  kfree_skb(__skb_recv_datagram(r.sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err));
  KEXPECT_EQ(peeked, 1);
  sk_buff* first = skb_recv_datagram(r.sk, 0, 1, &err);
  KEXPECT_EQ(first->len, 4u);
  KEXPECT_EQ(first->peeked, 1);
  kfree_skb(first);
  KEXPECT_EQ(skb_queue_len(&r.sk->receive_queue), 3u);
  // Past every datagram of a queue without an empty one: nothing, at once.
  skb_queue_purge(&r.sk->receive_queue);
  r.queue(3);
  off = 3;
  KEXPECT(__skb_recv_datagram(r.sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err) == nullptr);
  KEXPECT_EQ(err, -EAGAIN);
  KEXPECT_EQ(off, 3);
}

// An empty queue ends a blocking receive without sleeping when there is
// nothing to wait for: the pending error, a shut receive side (no error),
// or a connection-style sock that is not connected.
KTEST(datagram_recv, empty_queue_ends_for_error_shutdown_or_no_connection) {
  const struct {
    const char* name;
    u16 type;
    u8 state;
    int sk_err;
    u8 shutdown;
    int result;
  } cases[] = {
      {"pending error", SOCK_DGRAM, TCP_CLOSE, 104, 0, -104},
      {"receive side shut", SOCK_DGRAM, TCP_CLOSE, 0, RCV_SHUTDOWN, 0},
      {"stream, not connected", SOCK_STREAM, TCP_CLOSE, 0, 0, -ENOTCONN},
      {"sequenced packets, connecting", SOCK_SEQPACKET, 2, 0, 0, -ENOTCONN},
  };
  for (const auto& c : cases) {
    receiver r(c.type);
    r.sk->sk_state = c.state;
    r.sk->sk_err = c.sk_err;
    r.sk->sk_shutdown = c.shutdown;
    int err = 1;
    KEXPECT(skb_recv_datagram(r.sk, 0, 0, &err) == nullptr);
    if (!KEXPECT_EQ(err, c.result)) printk("case: %s\n", c.name);
    KEXPECT_EQ(r.sk->sk_err, 0);  // read and cleared
  }
}

KTEST(datagram_recv, kill_unlinks_a_peeked_datagram_only_while_it_is_first) {
  receiver r(SOCK_DGRAM);
  sk_buff* a = r.queue(5);
  sk_buff* b = r.queue(7);
  int peeked, off = 5, err;
  KEXPECT(__skb_recv_datagram(r.sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err) == b);
  // Not first: refused, only the peek's reference goes.
  KEXPECT_EQ(skb_kill_datagram(r.sk, b, MSG_PEEK), -ENOENT);
  KEXPECT_EQ(atomic_read(&b->users), 1);
  off = 0;
  KEXPECT(__skb_recv_datagram(r.sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err) == a);
  KEXPECT_EQ(skb_kill_datagram(r.sk, a, MSG_PEEK), 0);
  KEXPECT(skb_peek(&r.sk->receive_queue) == b);
  // A datagram already taken is simply dropped.
  KEXPECT_EQ(skb_kill_datagram(r.sk, skb_recv_datagram(r.sk, 0, 1, &err), 0), 0);
  KEXPECT(skb_queue_empty(&r.sk->receive_queue));
  KEXPECT_EQ(atomic_read(&r.sk->sk_drops), 3);
}

int destructor_runs;
void count_destructor(sk_buff*) { ++destructor_runs; }

// Freeing a read datagram returns the sock's whole spare pages to the
// pool; freeing under the lock runs the destructor
// only for the last reference.
KTEST(datagram_recv, freeing_returns_spare_pages_and_the_last_reference) {
  receiver r(SOCK_DGRAM);
  const struct {
    int forward_alloc;
    int pool_after, forward_after;
  } cases[] = {
      {SK_MEM_QUANTUM - 1, 5, SK_MEM_QUANTUM - 1},
      {SK_MEM_QUANTUM, 4, 0},
      {2 * SK_MEM_QUANTUM + 10, 3, 10},
  };
  for (const auto& c : cases) {
    atomic_set(&pool_pages, 5);
    r.sk->sk_forward_alloc = c.forward_alloc;
    skb_free_datagram(r.sk, alloc_skb(10, GFP_KERNEL));
    KEXPECT_EQ(atomic_read(&pool_pages), c.pool_after);
    KEXPECT_EQ(r.sk->sk_forward_alloc, c.forward_after);
  }
  atomic_set(&pool_pages, 5);
  r.sk->sk_forward_alloc = 2 * SK_MEM_QUANTUM;
  destructor_runs = 0;
  sk_buff* skb = alloc_skb(10, GFP_KERNEL);
  skb->destructor = count_destructor;
  atomic_inc(&skb->users);  // a peek's reference elsewhere
  skb_free_datagram_locked(r.sk, skb);
  KEXPECT_EQ(destructor_runs, 0);
  KEXPECT_EQ(atomic_read(&pool_pages), 5);
  skb_free_datagram_locked(r.sk, skb);
  KEXPECT_EQ(destructor_runs, 1);
  KEXPECT_EQ(atomic_read(&pool_pages), 3);
}

KTEST(datagram_recv, poll_of_connection_style_socks) {
  const struct {
    u16 type;
    u8 state;
    u32 mask;
  } cases[] = {
      {SOCK_DGRAM, TCP_CLOSE, POLLOUT | POLLWRNORM | POLLWRBAND},
      {SOCK_STREAM, TCP_CLOSE, POLLHUP | POLLOUT | POLLWRNORM | POLLWRBAND},
      {SOCK_SEQPACKET, 2, 0},  // connecting: never writable
      {SOCK_STREAM, 1, POLLOUT | POLLWRNORM | POLLWRBAND},
  };
  for (const auto& c : cases) {
    receiver r(c.type);
    r.sk->sk_state = c.state;
    KEXPECT_EQ(datagram_poll(nullptr, &r.sk_socket, nullptr), c.mask);
  }
}

}  // namespace
}  // namespace zelvo
