// The SYN table sized from the listen backlog and destroyed with requests
// still queued, and the stream helpers' waits and error choices.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/inet_hashtables.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/net_stream.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_types.h>
#include <zelvo/slab.h>

#include "../ktest_net.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

KTEST(request_sock, syn_table_size_follows_the_backlog_and_its_cap) {
  struct {
    u32 backlog;
    int max_syn_backlog;
    u32 entries;
    u8 max_qlen_log;
  } cases[] = {
      {0, 256, 16, 4},    {8, 256, 16, 4},     {15, 256, 16, 4},   {16, 256, 32, 5},
      {100, 256, 128, 7}, {256, 256, 512, 9},  {1000, 256, 512, 9}, {1000, 2048, 1024, 10},
      {5, 4, 16, 4},      {0xffffffffu, 256, 512, 9},
  };
  int saved = sysctl_max_syn_backlog;
  for (const auto& c : cases) {
    sysctl_max_syn_backlog = c.max_syn_backlog;
    request_sock_queue q = {};
    KASSERT_EQ(reqsk_queue_alloc(&q, c.backlog), 0);
    KASSERT(q.listen_opt != nullptr);
    KEXPECT_EQ(q.listen_opt->nr_table_entries, c.entries);
    KEXPECT_EQ(q.listen_opt->max_qlen_log, c.max_qlen_log);
    KEXPECT_EQ(q.listen_opt->request_count, 0);
    for (u32 i = 0; i < c.entries; ++i) KEXPECT(q.listen_opt->syn_table[i] == nullptr);
    __reqsk_queue_destroy(&q);
    KEXPECT(q.listen_opt == nullptr);
  }
  sysctl_max_syn_backlog = saved;
}

int destroyed;
void count_destroyed(request_sock*) { ++destroyed; }

KTEST(request_sock, destroy_frees_every_queued_request_through_its_ops) {
  kmem_cache* slab = kmem_cache_create("request_sock_KTEST", sizeof(request_sock), 0, 0, nullptr);
  KASSERT(slab != nullptr);
  const request_sock_ops ops = {.family = 2, .obj_size = sizeof(request_sock), .slab = slab, .destructor = count_destroyed};
  const u32 backlogs[] = {8, 1000};  // a heap table and a virtual-memory one
  for (u32 backlog : backlogs) {
    request_sock_queue q = {};
    KASSERT_EQ(reqsk_queue_alloc(&q, backlog), 0);
    listen_sock* lopt = q.listen_opt;
    // Two in one chain, one in the last chain.
    u32 where[] = {0, 0, lopt->nr_table_entries - 1};
    for (u32 slot : where) {
      auto* req = static_cast<request_sock*>(kmem_cache_zalloc(slab, GFP_KERNEL));
      KASSERT(req != nullptr);
      req->ops = &ops;
      req->next_in_chain = lopt->syn_table[slot];
      lopt->syn_table[slot] = req;
      lopt->request_count++;
    }
    destroyed = 0;
    reqsk_queue_destroy(&q);
    KEXPECT_EQ(destroyed, 3);
    KEXPECT(q.listen_opt == nullptr);
  }
  kmem_cache_destroy(slab);
}

// A netlink sock stands in for a stream sock: the helpers look only at the
// generic sock fields.
struct stream_fixture {
  ktest::netlink_listener nl{0, 0};
  sock* sk() { return nl.sk(); }
};

KTEST(sk_stream, wait_connect_answers_by_state_error_and_time) {
  stream_fixture f;
  sock* sk = f.sk();
  KASSERT(sk != nullptr);
  struct {
    u8 state;
    int err;
    s32 timeo;
    int result;
  } cases[] = {
      {TCP_SYN_SENT, ECONNREFUSED, 100, -ECONNREFUSED},  // a pending error first, read and cleared
      {TCP_CLOSE, 0, 100, -EPIPE},
      {TCP_ESTABLISHED, 0, 100, -EPIPE},  // not connecting: the caller checks established itself
      {TCP_SYN_SENT, 0, 0, -EAGAIN},
      {TCP_SYN_RECV, 0, 0, -EAGAIN},
  };
  u8 saved = sk->sk_state;
  for (const auto& c : cases) {
    sk->sk_state = c.state;
    sk->sk_err = c.err;
    s32 timeo = c.timeo;
    lock_sock(sk);
    KEXPECT_EQ(sk_stream_wait_connect(sk, &timeo), c.result);
    release_sock(sk);
    KEXPECT_EQ(sk->sk_err, 0);
  }
  sk->sk_state = saved;
}

KTEST(sk_stream, wait_memory_with_room_is_a_short_pause) {
  stream_fixture f;
  sock* sk = f.sk();
  KASSERT(sk != nullptr);
  // Room in the send buffer: the call stands for a global shortage and
  // returns after at most 201 ticks, charged to the caller's time-out.
  sk->wmem_queued = 0;
  s32 timeo = 5000;
  int result = 1;
  u32 start = jiffies, spent = 0;
  KASSERT(ktest::run_in_thread(
      [&] {
        lock_sock(sk);
        result = sk_stream_wait_memory(sk, &timeo);
        release_sock(sk);
        spent = jiffies - start;
      },
      100000, ktest::tick_once));
  KEXPECT_EQ(result, 0);
  KEXPECT(spent >= 2 && spent <= 202);
  KEXPECT(timeo <= 5000 - 2 && timeo >= 5000 - 202);
  // No room: no time left, a shut send side, an error.
  sk->wmem_queued = sk->sndbuf;
  struct {
    u8 shutdown;
    int err;
    s32 timeo;
    int result;
  } cases[] = {{0, 0, 0, -EAGAIN}, {SEND_SHUTDOWN, 0, 100, -EPIPE}, {0, EIO, 100, -EPIPE}};
  for (const auto& c : cases) {
    sk->sk_shutdown = c.shutdown;
    sk->sk_err = c.err;
    s32 t = c.timeo;
    lock_sock(sk);
    KEXPECT_EQ(sk_stream_wait_memory(sk, &t), c.result);
    release_sock(sk);
    KEXPECT(test_bit(SOCK_ASYNC_NOSPACE, &sk->sk_socket->flags));
  }
  sk->sk_shutdown = 0;
  sk->sk_err = 0;
  sk->wmem_queued = 0;
}

KTEST(sk_stream, error_prefers_a_pending_error_and_signals_a_final_epipe) {
  stream_fixture f;
  sock* sk = f.sk();
  KASSERT(sk != nullptr);
  struct {
    int pending;
    u32 flags;
    int err;
    int result;
    bool sigpipe;
  } cases[] = {
      {0, 0, -EPIPE, -EPIPE, true},
      {0, MSG_NOSIGNAL, -EPIPE, -EPIPE, false},
      {ECONNRESET, 0, -EPIPE, -ECONNRESET, false},
      {ECONNRESET, 0, -EAGAIN, -EAGAIN, false},  // only EPIPE looks at the sock
      {EPIPE, 0, -EPIPE, -EPIPE, true},
  };
  for (const auto& c : cases) {
    int result = 0, sig = 0;
    KASSERT(ktest::run_in_thread([&] {
      ktest::catch_signal(SIGPIPE);
      sk->sk_err = c.pending;
      result = sk_stream_error(sk, c.flags, c.err);
      siginfo info;
      sig = ktest::take(&info);
    }));
    KEXPECT_EQ(result, c.result);
    KEXPECT_EQ(sig, c.sigpipe ? SIGPIPE : 0);
    if (c.err != -EPIPE) KEXPECT_EQ(sk->sk_err, c.pending);
    sk->sk_err = 0;
  }
}

}  // namespace
}  // namespace zelvo
