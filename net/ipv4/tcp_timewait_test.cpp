// TIME_WAIT pairs of real connections: a SYN that starts inside the old
// sequence space still opens a new connection when its timestamp is newer
// than the last one the old connection heard (without one the old state
// answers with an ACK and stays); the references a mini sock holds once
// scheduled; and the purge of a namespace's mini socks.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_namespace.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>

#include "ktest_tcp.h"

namespace zelvo {
namespace {

constexpr u16 SERVER_PORT = 4986;

void run_softirqs() {
  local_bh_disable();
  local_bh_enable();
}

// Closes the accepted end first, so that the connection's server side
// ends in TIME_WAIT, then the client; *client (when given) keeps a
// reference to the client's sock. The client's port.
u16 close_into_time_wait(ktest::lo_connection& conn, sock** client = nullptr) {
  socket* peer = nullptr;
  if (!KEXPECT_EQ(kernel_accept(conn.server, &peer, O_NONBLOCK), 0)) return 0;
  u16 cport = conn.client_port();
  if (client) {
    *client = conn.client->sk;
    sock_hold(*client);
  }
  sock_release(peer);
  run_softirqs();
  sock_release(conn.client);
  sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &conn.client);  // for the fixture to release
  run_softirqs();
  return cport;
}

// The TIME_WAIT mini sock of the pair, referenced.
sock* time_wait_sock(u16 cport, u16 port) {
  local_bh_disable();
  sock* sk = __inet_lookup_established(&init_net, &tcp_hashinfo, ktest::LOOPBACK, cpu_to_be16(cport),
                                       ktest::LOOPBACK, port, 0);
  local_bh_enable();
  return sk;
}

KTEST(tcp_timewait, old_sequence_syn_reopens_only_with_a_newer_timestamp) {
  const struct {
    const char* name;
    bool with_timestamp;
    bool reopened;
  } cases[] = {
      {"a newer timestamp", true, true},
      {"no timestamp", false, false},
  };
  // Nobody is left at the client's port: the reset it gets for the
  // TIME_WAIT ACK must not end the state under test.
  const int saved_rfc1337 = sysctl_tcp_rfc1337;
  sysctl_tcp_rfc1337 = 1;
  u16 port = SERVER_PORT;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    int tw_before = tcp_death_row.tw_count;
    sock* csk = nullptr;
    u16 cport = close_into_time_wait(conn, &csk);
    KEXPECT_EQ(tcp_death_row.tw_count, tw_before + 1);
    u32 old_seq = tcp_sk(csk)->send_next - 10;
    sock_put(csk);
    ktest::segment syn{"syn", TCPHDR_SYN, 5, 0, 0, 65535, 0, {}, 0};
    if (c.with_timestamp) {
      syn.doff = 8;
      const u8 ts[12] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
      memcpy(syn.options, ts, sizeof ts);
      ktest::put_be32(syn.options + 4, tcp_time_stamp() + 1000);
    }
    ktest::receive(ktest::tcp_frame(syn, cport, port, old_seq, 0));
    run_softirqs();
    KEXPECT_EQ(tcp_death_row.tw_count, tw_before + (c.reopened ? 0 : 1));
  }
  sysctl_tcp_rfc1337 = saved_rfc1337;
}

// A SYN beyond the old sequence space reopens the connection, unless its
// timestamp is older than the last one the old connection heard: then it
// is an old duplicate, answered with an ACK and counted.
KTEST(tcp_timewait, syn_with_an_old_timestamp_does_not_reopen) {
  const struct {
    const char* name;
    s32 ts_delta;  // from the last timestamp heard
    bool reopened;
  } cases[] = {
      {"a newer timestamp", 1, true},
      {"an older timestamp", -1000, false},
  };
  // Nobody is left at the client's port: the reset it gets for the
  // TIME_WAIT ACK must not end the state under test.
  const int saved_rfc1337 = sysctl_tcp_rfc1337;
  sysctl_tcp_rfc1337 = 1;
  u16 port = SERVER_PORT + 30;
  for (const auto& c : cases) {
    ktest::lo_connection conn(++port);
    int tw_before = tcp_death_row.tw_count;
    u16 cport = close_into_time_wait(conn);
    sock* sk = time_wait_sock(cport, port);
    KASSERT(sk && sk->sk_state == TCP_TIME_WAIT);
    const tcp_timewait_sock* tcptw = tcp_twsk(inet_twsk(sk));
    KASSERT(tcptw->tw_peer_ts_stamp != 0);
    const u32 seq = tcptw->tw_recv_next + 100000, tsval = tcptw->tw_peer_ts + static_cast<u32>(c.ts_delta);
    inet_twsk_put(inet_twsk(sk));
    const u32 paws = tcp_ext_statistics[TCPEXT_PAWSESTAB];
    ktest::segment syn{"syn", TCPHDR_SYN, 8, 0, 0, 65535, 0, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP}, 0};
    ktest::put_be32(syn.options + 4, tsval);
    ktest::receive(ktest::tcp_frame(syn, cport, port, seq, 0));
    run_softirqs();
    KEXPECT_EQ(tcp_death_row.tw_count, tw_before + (c.reopened ? 0 : 1));
    KEXPECT_EQ(tcp_ext_statistics[TCPEXT_PAWSESTAB] - paws, c.reopened ? 0u : 1u);
  }
  sysctl_tcp_rfc1337 = saved_rfc1337;
}

KTEST(tcp_timewait, purge_kills_only_the_mini_socks_of_a_namespace_without_users) {
  constexpr u16 port = SERVER_PORT + 20;
  ktest::lo_connection conn(port);
  int tw_before = tcp_death_row.tw_count;
  u16 cport = close_into_time_wait(conn);
  sock* sk = time_wait_sock(cport, port);
  KASSERT(sk && sk->sk_state == TCP_TIME_WAIT);
  tw_sock* tw = inet_twsk(sk);
  // The established table, the bind bucket, the death row and this lookup.
  KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 4);
  KEXPECT_EQ(tcp_death_row.tw_count, tw_before + 1);
  inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
  KEXPECT_EQ(tcp_death_row.tw_count, tw_before + 1);
  // Its namespace loses its last user.
  net* gone = static_cast<net*>(kzalloc(sizeof(net), GFP_KERNEL));
  KASSERT(gone);
  tw->sk_net = gone;
  inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
  KEXPECT_EQ(tcp_death_row.tw_count, tw_before);
  KEXPECT_EQ(atomic_read(&tw->tw_refcnt), 1);
  KEXPECT(hlist_unhashed(&tw->tw_node));
  KEXPECT(!tw->tw_tb);
  inet_twsk_put(tw);
  kfree(gone);
}

}  // namespace
}  // namespace zelvo
