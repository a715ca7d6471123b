// A listener's pending requests whose peers never finish the handshake:
// the listener's timer resends their SYN-ACKs with back-off and drops them
// after tcp_synack_retries resends, or after only two while the queue is
// at least half full of requests that already timed out.
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_request_sock.h>
#include <zelvo/printk.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 5210;

// Clients whose SYN-ACKs wait in their held backlogs: they never answer,
// so their requests stay in the listener's SYN table.
struct silent_clients {
  socket* listener = nullptr;
  socket* clients[20] = {};
  int count = 0;
  sockaddr_in addr;

  silent_clients(u16 port, int n, int backlog = 4) : addr{AF_INET, cpu_to_be16(port), ktest::LOOPBACK, {}} {
    ktest::inet_up();
    ktest::set_lo_up(true);
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) == 0);
    KEXPECT_EQ(kernel_bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    KEXPECT_EQ(kernel_listen(listener, backlog), 0);
    add(n);
  }
  void add(int n) {
    for (int i = 0; i < n; ++i) {
      KASSERT(count < 20);
      socket** c = &clients[count++];
      KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, c) == 0);
      local_bh_disable();
      kernel_connect(*c, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
      lock_sock((*c)->sk);
      local_bh_enable();
    }
  }
  // The clients are reset, not closed: a FIN to a request the listener
  // then drops is never answered, and the orphans would hold their routes
  // and sockets until their retransmissions ran out in later tests.
  ~silent_clients() {
    for (int i = 0; i < count; ++i) {
      release_sock(clients[i]->sk);
      const s32 abort[2] = {1, 0};
      KEXPECT_EQ(kernel_setsockopt(clients[i], SOL_SOCKET, SO_LINGER, abort, sizeof abort), 0);
      sock_release(clients[i]);
    }
    sock_release(listener);
    ktest::reset_lo();
  }

  listen_sock* table() { return inet_csk(listener->sk)->icsk_accept_queue.listen_opt; }
  int pending() { return inet_csk_reqsk_queue_len(listener->sk); }
  bool timer_armed() { return timer_pending(&listener->sk->sk_timer); }

  // Every pending request falls due, and the listener's timer runs until
  // it has looked at every row once.
  void time_out() {
    listen_sock* lopt = table();
    for (u32 row = 0; row < lopt->nr_table_entries; ++row)
      for (request_sock* req = lopt->syn_table[row]; req; req = req->next_in_chain) req->expires = jiffies;
    for (u32 seen = 0; seen < lopt->nr_table_entries && timer_armed(); seen += rows_per_tick()) {
      timer_list* t = &listener->sk->sk_timer;
      if (!del_timer(t)) break;
      local_bh_disable();
      t->function(t->data);
      local_bh_enable();
    }
  }
  u32 rows_per_tick() { return 2 * (table()->nr_table_entries / (TCP_TIMEOUT_INIT / TCP_SYNQ_INTERVAL)); }
};

KTEST(tcp_syn_queue, unanswered_requests_are_resent_then_dropped) {
  const struct {
    const char* name;
    int clients;
    int synack_retries;
    int resends;  // per request before it is dropped
    // All go at once; under pressure the first rows dropped relieve it,
    // and the rest of the table gets its resends again.
    bool all_dropped;
  } cases[] = {
      {"a few requests get every resend", 3, 3, 3, true},
      {"a queue full of old requests gets two", 8, 5, 2, false},
  };
  int saved = sysctl_tcp_synack_retries;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    sysctl_tcp_synack_retries = c.synack_retries;
    silent_clients s(port++, c.clients);
    KEXPECT_EQ(s.pending(), c.clients);
    KEXPECT_EQ(inet_csk_reqsk_queue_young(s.listener->sk), c.clients);
    KEXPECT(s.timer_armed());
    u64 retrans = tcp_statistics[TCP_MIB_RETRANSSEGS];
    for (int round = 1; round <= c.resends; ++round) {
      s.time_out();
      KEXPECT_EQ(tcp_statistics[TCP_MIB_RETRANSSEGS] - retrans, static_cast<u64>(round * c.clients));
      KEXPECT_EQ(s.pending(), c.clients);
    }
    KEXPECT_EQ(inet_csk_reqsk_queue_young(s.listener->sk), 0);
    s.time_out();
    if (!c.all_dropped) {
      if (!KEXPECT(s.pending() < c.clients)) printk("case: %s\n", c.name);
      continue;
    }
    if (!KEXPECT_EQ(s.pending(), 0)) printk("case: %s\n", c.name);
    KEXPECT_EQ(tcp_statistics[TCP_MIB_RETRANSSEGS] - retrans, static_cast<u64>(c.resends * c.clients));
    KEXPECT(!s.timer_armed());
  }
  sysctl_tcp_synack_retries = saved;
}

// Each resend doubles the wait for the next, up to the maximum RTO.
KTEST(tcp_syn_queue, resends_back_off) {
  silent_clients s(SERVER_PORT + 20, 1);
  request_sock** link = nullptr;
  request_sock* req = inet_csk_search_req(s.listener->sk, &link, cpu_to_be16(ktest::local_port(s.clients[0])),
                                          ktest::LOOPBACK, ktest::LOOPBACK);
  KASSERT(req != nullptr);
  KEXPECT_EQ(*link, req);
  for (u32 n = 1; n <= 3; ++n) {
    u32 before = jiffies;
    s.time_out();
    u32 wait = req->expires - before, elapsed = jiffies - before;
    KEXPECT_EQ(static_cast<u32>(req->timeout_count), n);
    KEXPECT_EQ(static_cast<u32>(req->synack_retrans), n);
    KEXPECT(wait >= TCP_TIMEOUT_INIT << n && wait <= (TCP_TIMEOUT_INIT << n) + elapsed);
  }
  KEXPECT_EQ(inet_csk_backoff_timeout(TCP_TIMEOUT_INIT, 7, TCP_RTO_MAX), TCP_RTO_MAX);
  KEXPECT_EQ(inet_csk_backoff_timeout(TCP_TIMEOUT_INIT, 40, TCP_RTO_MAX), TCP_RTO_MAX);
}

// Refusals of new SYNs by which queue is full: a full SYN table (16 rows
// for a backlog of 4) refuses the next SYN as a flood, reported once per
// listener; a full accept queue (backlog 0 and one child waiting) refuses
// a SYN once two requests are young. A refused SYN leaves no request.
KTEST(tcp_syn_queue, full_queues_refuse_new_syns) {
  const struct {
    const char* name;
    int backlog;
    bool child_waiting;  // a completed connection sits in the accept queue
    int clients;
    int pending;  // requests in the SYN table afterwards
    u32 flood_drops, overflows;
  } cases[] = {
      {"the SYN table takes as many requests as it has rows", 4, false, 16, 16, 0, 0},
      {"a full SYN table refuses more, reporting it once", 4, false, 18, 16, 2, 0},
      {"an accept queue full takes requests while one is young", 0, true, 2, 2, 0, 0},
      {"an accept queue full refuses a third young request", 0, true, 4, 2, 0, 2},
  };
  u16 port = SERVER_PORT + 40;
  for (const auto& c : cases) {
    silent_clients s(port++, 0, c.backlog);
    socket* done = nullptr;
    if (c.child_waiting) {
      KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &done) == 0);
      KEXPECT_EQ(kernel_connect(done, reinterpret_cast<sockaddr*>(&s.addr), sizeof s.addr, 0), 0);
      KEXPECT_EQ(static_cast<int>(s.listener->sk->ack_backlog), 1);
    }
    const u32 flood = tcp_ext_stat("TCPReqQFullDrop"), overflows = tcp_ext_stat("ListenOverflows"),
              drops = tcp_ext_stat("ListenDrops");
    const u64 mark = ktest::log_mark();
    s.add(c.clients);
    if (!KEXPECT_EQ(s.pending(), c.pending)) printk("case: %s\n", c.name);
    KEXPECT_EQ(tcp_ext_stat("TCPReqQFullDrop") - flood, c.flood_drops);
    KEXPECT_EQ(tcp_ext_stat("ListenOverflows") - overflows, c.overflows);
    KEXPECT_EQ(tcp_ext_stat("ListenDrops") - drops, c.flood_drops + c.overflows);
    const char* log = ktest::log_since(mark);
    const char* report = strstr(log, "Possible SYN flooding on port");
    KEXPECT_EQ(report != nullptr, c.flood_drops > 0);
    if (report) KEXPECT(strstr(report + 1, "Possible SYN flooding") == nullptr);
    if (done) sock_release(done);
  }
}

// A segment for a pending request that lies beyond the window its SYN-ACK
// offered is answered with an ACK saying where the listener stands; the
// request stays pending and no child is made.
KTEST(tcp_syn_queue, segment_beyond_the_request_window_gets_an_ack) {
  silent_clients s(SERVER_PORT + 60, 1);
  const u16 client_port = ktest::local_port(s.clients[0]);
  request_sock** link = nullptr;
  request_sock* req =
      inet_csk_search_req(s.listener->sk, &link, cpu_to_be16(client_port), ktest::LOOPBACK, ktest::LOOPBACK);
  KASSERT(req != nullptr);
  sock* client = s.clients[0]->sk;
  sk_buff* before = client->sk_backlog.tail;  // the SYN-ACK waits there
  const ktest::segment beyond{"beyond the window", TCPHDR_ACK, 5, 0, 0, 8192, 0, {}, 10};
  ktest::receive(ktest::tcp_frame(beyond, client_port, SERVER_PORT + 60, req->recv_next + req->recv_window + 1000,
                                  req->own_isn + 1));
  KEXPECT_EQ(s.pending(), 1);
  KEXPECT_EQ(static_cast<int>(s.listener->sk->ack_backlog), 0);
  sk_buff* reply = client->sk_backlog.tail;
  KASSERT(reply != nullptr && reply != before);
  const tcphdr* th = tcp_hdr(reply);
  KEXPECT_EQ(th->flags & (TCPHDR_ACK | TCPHDR_SYN | TCPHDR_RST), TCPHDR_ACK);
  KEXPECT_EQ(be32_to_cpu(th->seq), req->own_isn + 1);
  KEXPECT_EQ(be32_to_cpu(th->ack_seq), req->recv_next);
}

// The handshake's last ACK with a timestamp older than the one of the SYN
// is an old duplicate: it is answered with an ACK and makes no child.
KTEST(tcp_syn_queue, final_ack_with_an_old_timestamp_is_refused) {
  const struct {
    const char* name;
    s32 ts_delta;  // from the SYN's timestamp
    bool accepted;
  } cases[] = {
      {"a newer timestamp", 1, true},
      {"an older timestamp", -1000, false},
  };
  u16 port = SERVER_PORT + 70;
  for (const auto& c : cases) {
    silent_clients s(++port, 1);
    const u16 client_port = ktest::local_port(s.clients[0]);
    request_sock** link = nullptr;
    request_sock* req =
        inet_csk_search_req(s.listener->sk, &link, cpu_to_be16(client_port), ktest::LOOPBACK, ktest::LOOPBACK);
    KASSERT(req != nullptr && req->ts_ok);
    ktest::segment ack{"final ack", TCPHDR_ACK, 8, 0, 0, 8192, 0, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP}, 0};
    ktest::put_be32(ack.options + 4, req->peer_ts_recent + static_cast<u32>(c.ts_delta));
    const u32 paws = tcp_ext_statistics[TCPEXT_PAWSESTAB];
    ktest::receive(ktest::tcp_frame(ack, client_port, port, req->recv_next, req->own_isn + 1));
    KEXPECT_EQ(s.pending(), c.accepted ? 0 : 1);
    KEXPECT_EQ(static_cast<int>(s.listener->sk->ack_backlog), c.accepted ? 1 : 0);
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_PAWSESTAB] - paws, c.accepted ? 0u : 1u);
  }
}

}  // namespace
}  // namespace zelvo
