// Writes into a TCP sock: the size a queued buffer grows to (several MSS
// on lo, which segments offloaded packets, bounded by the peer's largest
// window), bytes beyond a buffer's linear head going into page fragments,
// the memory charge of what is queued, and a fault in the user's buffer.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 6340;

u8 byte_at(u32 i) { return static_cast<u8>(i * 7 + i / 251); }

// The write queue's true sizes, to hold against what the sock counts.
int queued_truesize(sock* sk) {
  int sum = 0;
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) sum += static_cast<int>(skb->truesize);
  return sum;
}

// Pushes what the sock queued and checks the peer got all of it, intact.
void push_and_expect_delivered(sock* sk, socket* peer, const u8* data, u8* got, u32 len) {
  local_bh_disable();
  tcp_push(sk, TCP_NAGLE_PUSH);
  local_bh_enable();
  kvec v{got, len};
  msghdr m{};
  KEXPECT_EQ(kernel_recvmsg(peer, &m, &v, 1, len, MSG_DONTWAIT | MSG_WAITALL), static_cast<int>(len));
  KEXPECT(!memcmp(got, data, len));
}

// The goal size against the peer's largest window, with segments of 88
// bytes (a 100-byte MSS less the timestamp option): half a window of 512
// bytes or more, a smaller window whole, never below 68 bytes less the
// TCP header, and in whole segments but never less than one.
KTEST(tcp_sendmsg, size_goal_follows_the_peer_window) {
  static const struct {
    const char* name;
    u32 max_peer_window;
    u16 header_len;
    u32 flags;
    u32 goal_segs;
  } rows[] = {
      {"window 1000: 500 bytes", 1000, 32, 0, 5},
      {"window 100 taken whole", 100, 32, 0, 1},
      {"window 20, header 32: 36 bytes", 20, 32, 0, 1},
      {"urgent data: one segment", 0, 32, MSG_OOB, 1},
  };
  u16 port = PORT;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    KASSERT(tp->header_len == 32);  // timestamps
    tp->rx_opt.user_mss_limit = 100;
    tp->max_peer_window = r.max_peer_window;
    tp->header_len = r.header_len;
    u32 goal = 0;
    lock_sock(sk);
    const u32 mss = tcp_send_mss(sk, &goal, r.flags);
    release_sock(sk);
    KEXPECT_EQ(mss, 88u);
    if (!KEXPECT_EQ(goal, r.goal_segs * mss)) printk("row: %s\n", r.name);
  }
  // Without a bound from the window, a packet holds as many segments as
  // half the small-queue limit allows.
  ktest::lo_connection conn(++port);
  sock* sk = conn.client->sk;
  tcp_sk(sk)->rx_opt.user_mss_limit = 1000;
  tcp_sk(sk)->max_peer_window = 0;
  u32 goal = 0;
  const u32 mss = tcp_send_mss(sk, &goal, 0);
  KEXPECT_EQ(goal, (static_cast<u32>(sysctl_tcp_limit_output_bytes) / 2 / mss) * mss);
}

// With no room in the congestion window nothing leaves: the write stays
// queued in buffers of the goal size whose bytes beyond the linear head
// are page fragments, all charged to the sock. Once the window has room
// the peer gets every byte in order.
KTEST(tcp_sendmsg, queued_buffers_grow_into_pages_and_are_charged) {
  // Buffers of 8 segments of 988 bytes: the write fits the send buffer
  // and the peer's receive buffer.
  const int saved_limit = sysctl_tcp_limit_output_bytes;
  sysctl_tcp_limit_output_bytes = 16384;
  ktest::lo_connection conn(PORT + 20);
  socket* peer = nullptr;
  KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
  sock* sk = conn.client->sk;
  tcp_sock* tp = tcp_sk(sk);
  tp->rx_opt.user_mss_limit = 1000;
  u32 goal = 0;
  const u32 mss = tcp_send_mss(sk, &goal, 0);
  KASSERT(goal == 8 * mss);
  const u32 len = goal + goal / 2;
  auto* data = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
  auto* got = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
  KASSERT(data && got);
  for (u32 i = 0; i < len; ++i) data[i] = byte_at(i);
  const u32 cwnd = tp->cwnd;
  const long pool = atomic_read(&tcp_memory_allocated);
  tp->cwnd = 0;
  KEXPECT_EQ(ktest::send_over_lo(conn.client, data, len), static_cast<int>(len));
  KEXPECT_EQ(skb_queue_len(&sk->write_queue), 2u);
  sk_buff* first = skb_peek(&sk->write_queue);
  KEXPECT_EQ(first->len, goal);
  KEXPECT(skb_headlen(first) < first->len);
  KEXPECT(skb_shinfo(first)->nr_frags > 0);
  KEXPECT_EQ(skb_peek_tail(&sk->write_queue)->len, len - goal);
  KEXPECT_EQ(sk->wmem_queued, queued_truesize(sk));
  KEXPECT(sk->sk_forward_alloc >= 0);
  KEXPECT(atomic_read(&tcp_memory_allocated) > pool);

  tp->cwnd = cwnd;
  push_and_expect_delivered(sk, peer, data, got, len);
  KEXPECT_EQ(sk->wmem_queued, queued_truesize(sk));
  sock_release(peer);
  kfree(got);
  kfree(data);
  sysctl_tcp_limit_output_bytes = saved_limit;
}

// A push that can send nothing leaves the queued buffers whole: whatever
// holds them back (the peer's window, the bytes already below TCP), no
// buffer is cut to a segment that then stays queued. Once that clears the
// peer gets every byte in order.
KTEST(tcp_sendmsg, a_blocked_push_cuts_no_buffer) {
  static const struct {
    const char* name;
    u32 send_window;
    int output_limit;  // 1: a live sock always has that much below TCP
  } rows[] = {
      {"peer window closed", 0, 16384},
      {"small queue full", 65535, 1},
  };
  const int saved_limit = sysctl_tcp_limit_output_bytes;
  u16 port = PORT + 40;
  for (const auto& r : rows) {
    sysctl_tcp_limit_output_bytes = 16384;
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    sock* sk = conn.client->sk;
    tcp_sock* tp = tcp_sk(sk);
    tp->rx_opt.user_mss_limit = 1000;
    u32 goal = 0;
    tcp_send_mss(sk, &goal, 0);
    const u32 len = goal + goal / 2;
    auto* data = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    auto* got = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    KASSERT(data && got);
    for (u32 i = 0; i < len; ++i) data[i] = byte_at(i);
    const u32 cwnd = tp->cwnd;
    const u32 window = tp->send_window;
    tp->cwnd = 0;
    KEXPECT_EQ(ktest::send_over_lo(conn.client, data, len), static_cast<int>(len));
    tp->cwnd = cwnd;
    tp->send_window = r.send_window;
    sysctl_tcp_limit_output_bytes = r.output_limit;
    local_bh_disable();
    tcp_push(sk, TCP_NAGLE_PUSH);
    local_bh_enable();
    if (!KEXPECT_EQ(skb_queue_len(&sk->write_queue), 2u)) printk("row: %s\n", r.name);
    KEXPECT_EQ(skb_peek(&sk->write_queue)->len, goal);
    KEXPECT_EQ(tp->send_next, tp->send_unacked);

    tp->send_window = window;
    sysctl_tcp_limit_output_bytes = 16384;
    clear_bit(TSQ_THROTTLED, &tp->small_queue_flags);
    push_and_expect_delivered(sk, peer, data, got, len);
    sock_release(peer);
    kfree(got);
    kfree(data);
  }
  sysctl_tcp_limit_output_bytes = saved_limit;
}

// A fault in the user's buffer: a call that queued nothing returns
// -EFAULT and leaves no empty buffer behind; bytes queued before the
// fault are the result, and they reach the peer.
KTEST(tcp_sendmsg, fault_in_the_user_buffer) {
  using ktest_user::ABSENT;
  using ktest_user::DATA;
  static const struct {
    const char* name;
    u32 first_len;  // bytes from DATA ahead of the absent page
    int result;
  } rows[] = {
      {"fault on the first byte", 0, -EFAULT},
      {"fault after 300 bytes", 300, 300},
  };
  ktest_user::user_mode_fixture f;
  for (u32 i = 0; i < 300; ++i) f.frames[1][i] = byte_at(i);
  u16 port = PORT + 30;
  for (const auto& r : rows) {
    ktest::lo_connection conn(++port);
    socket* peer = nullptr;
    KASSERT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0);
    sock* sk = conn.client->sk;
    iovec iov[2] = {{DATA, r.first_len}, {ABSENT, 500}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    local_bh_disable();
    const int sent = sock_sendmsg(conn.client, &m, r.first_len + 500);
    local_bh_enable();
    if (!KEXPECT_EQ(sent, r.result)) printk("row: %s\n", r.name);
    KEXPECT_EQ(sk->wmem_queued, queued_truesize(sk));
    if (sent <= 0) {
      KEXPECT(skb_queue_empty(&sk->write_queue));
      KEXPECT(tcp_send_head(sk) == nullptr);
    }
    u8 got[300] = {};
    kvec v{got, sizeof got};
    msghdr rm{};
    const int want = sent > 0 ? sent : 0;
    KEXPECT_EQ(kernel_recvmsg(peer, &rm, &v, 1, sizeof got, MSG_DONTWAIT), want ? want : -EAGAIN);
    KEXPECT(!memcmp(got, f.frames[1], static_cast<size_t>(want)));
    sock_release(peer);
  }
}

}  // namespace
}  // namespace zelvo
