// Constant data on a listener's SYN-ACKs, over lo: the client receives it
// ahead of everything the accepted end sends, both ends agree on the
// sequence space after it, and a request keeps the data its first SYN-ACK
// carried for its resends and its child, whatever the listener does with
// its own record meanwhile.
#include <zelvo/ktest.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/net_filter.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "tcp_cookie.h"

namespace zelvo {
namespace {

constexpr u16 PORT = 5280;
constexpr u32 CONSTANT_LEN = 100;
constexpr u32 MAX_SEEN = 600;

// The listener's constant data: a pattern no later data repeats.
struct constant_data {
  u8 bytes[CONSTANT_LEN];
  constexpr constant_data() : bytes{} {
    for (u32 i = 0; i < CONSTANT_LEN; ++i) bytes[i] = static_cast<u8>(0xc0 ^ i);
  }
};
constexpr constant_data CONSTANT;

int set_cookie_record(socket* s, const u8* data, u16 len, u8 cookie_size, u16 flags) {
  tcp_cookie_transactions ct{};
  ct.flags = flags;
  ct.cookie_wanted = cookie_size;
  ct.used = len;
  if (len) memcpy(ct.value, data, len);
  return kernel_setsockopt(s, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, sizeof ct);
}

u16 cookie_flags(socket* s) {
  tcp_cookie_transactions ct{};
  u32 len = sizeof ct;
  KEXPECT_EQ(kernel_getsockopt(s, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, &len), 0);
  return ct.flags;
}

// The SYN-ACKs lo transmits: sequence number and payload.
struct synack_seen {
  u32 seq;
  u32 len;
  u8 data[MAX_SEEN];
};
struct {
  synack_seen seen[4];
  int count;
} g_synacks;

bool is_synack(const tcphdr* th) { return (th->flags & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK); }

void note_synack(sk_buff* skb) {
  if (skb->pkt_type != PACKET_OUTGOING || g_synacks.count == 4) return;
  const auto* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
  const u8* end = skb_tail_pointer(skb);
  const u8* th = reinterpret_cast<const u8*>(iph) + iph->ihl() * 4;
  if (iph->protocol != IPPROTO_TCP || th + sizeof(tcphdr) > end) return;
  const auto* tcp = reinterpret_cast<const tcphdr*>(th);
  const u32 thlen = tcp->doff() * 4u;
  const u8* payload_end = reinterpret_cast<const u8*>(iph) + be16_to_cpu(iph->tot_len);
  if (!is_synack(tcp) || payload_end > end || th + thlen > payload_end) return;
  synack_seen& s = g_synacks.seen[g_synacks.count++];
  s.seq = be32_to_cpu(tcp->seq);
  s.len = static_cast<u32>(payload_end - (th + thlen));
  if (s.len > MAX_SEEN) s.len = MAX_SEEN;
  memcpy(s.data, th + thlen, s.len);
}

// The tap: each frame it is given is its own reference to drop.
int capture_synacks(sk_buff* skb, net_device*, packet_type*, net_device*) {
  note_synack(skb);
  kfree_skb(skb);
  return 0;
}

// A client filter that loses the first SYN-ACKs reaching it.
int g_synacks_to_lose;

u32 lose_synacks(const sk_buff* skb, const sock_filter*) {
  if (is_synack(tcp_hdr(skb)) && g_synacks_to_lose > 0) {
    --g_synacks_to_lose;
    return 0;
  }
  return 0xffffffff;
}

// Reads what has arrived on s, at most cap bytes.
u32 read_arrived(socket* s, u8* buf, u32 cap) {
  u32 got = 0;
  while (got < cap) {
    kvec v{buf + got, cap - got};
    msghdr m{};
    int n = kernel_recvmsg(s, &m, &v, 1, cap - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<u32>(n);
  }
  return got;
}

// Runs lo's receive side.
void run_lo() {
  local_bh_disable();
  local_bh_enable();
}

// A listener with the constant data and a client that wants cookies (so
// that it has a record to report on). The client's SYN goes out, and the
// client holds its sock, so that the SYN-ACK waits in its backlog until
// finish_handshake; lose_first drops the first SYN-ACK instead.
struct constant_data_connection {
  socket* server = nullptr;
  socket* client = nullptr;
  socket* child = nullptr;
  bool client_held;
  sockaddr_in addr;
  packet_type tap{};
  socket_filter filter{};  // last: its program trails it

  constant_data_connection(u16 port, bool lose_first) : client_held(!lose_first), addr{AF_INET, cpu_to_be16(port), ktest::LOOPBACK, {}} {
    ktest::inet_up();
    ktest::set_lo_up(true);
    g_synacks = {};
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.func = capture_synacks;
    dev_add_pack(&tap);
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &server) == 0);
    KEXPECT_EQ(set_cookie_record(server, CONSTANT.bytes, CONSTANT_LEN, 0, 0), 0);
    KEXPECT_EQ(kernel_bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    KEXPECT_EQ(kernel_listen(server, 4), 0);
    KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0);
    KEXPECT_EQ(set_cookie_record(client, nullptr, 0, 8, 0), 0);
    if (lose_first) {
      g_synacks_to_lose = 1;
      filter.bpf_func = lose_synacks;
      __atomic_store_n(&client->sk->sk_filter, &filter, __ATOMIC_RELEASE);
    }
    local_bh_disable();
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    if (client_held) lock_sock(client->sk);
    local_bh_enable();  // the SYN and the SYN-ACK go here
  }
  ~constant_data_connection() {
    dev_remove_pack(&tap);
    if (client_held) release_sock(client->sk);
    __atomic_store_n(&client->sk->sk_filter, static_cast<socket_filter*>(nullptr), __ATOMIC_RELEASE);
    if (child) sock_release(child);
    sock_release(client);
    sock_release(server);
    ktest::reset_lo();
  }

  request_sock* pending_request() {
    request_sock** link = nullptr;
    return inet_csk_search_req(server->sk, &link, cpu_to_be16(ktest::local_port(client)), ktest::LOOPBACK,
                               ktest::LOOPBACK);
  }
  // The client takes the waiting SYN-ACK and answers it; the accepted end
  // is taken when the handshake completed.
  bool finish_handshake() {
    release_sock(client->sk);
    client_held = false;
    run_lo();
    return accept_child();
  }
  bool accept_child() {
    return client->sk->sk_state == TCP_ESTABLISHED && kernel_accept(server, &child, O_NONBLOCK) == 0;
  }

  // The client's stream starts with the constant data, then what the
  // accepted end sends follows intact; the other way works as well.
  bool stream_agrees() {
    u8 got[MAX_SEEN];
    bool ok = KEXPECT_EQ(read_arrived(client, got, sizeof got), CONSTANT_LEN);
    ok &= KEXPECT(!memcmp(got, CONSTANT.bytes, CONSTANT_LEN));
    u8 reply[300];
    for (u32 i = 0; i < sizeof reply; ++i) reply[i] = static_cast<u8>(i * 7);
    ok &= KEXPECT_EQ(ktest::send_over_lo(child, reply, sizeof reply), static_cast<int>(sizeof reply));
    ok &= KEXPECT_EQ(read_arrived(client, got, sizeof got), static_cast<u32>(sizeof reply));
    ok &= KEXPECT(!memcmp(got, reply, sizeof reply));
    ok &= KEXPECT_EQ(ktest::send_over_lo(client, reply, 50), 50);
    ok &= KEXPECT_EQ(read_arrived(child, got, sizeof got), 50u);
    ok &= KEXPECT(!memcmp(got, reply, 50));
    // The client acknowledged everything the accepted end sent.
    ok &= KEXPECT_EQ(tcp_sk(child->sk)->send_unacked, tcp_sk(child->sk)->send_next);
    return ok;
  }
};

bool synack_carries_constant(const synack_seen& s, u32 own_isn) {
  bool ok = KEXPECT_EQ(s.seq, own_isn);
  ok &= KEXPECT_EQ(s.len, CONSTANT_LEN);
  ok &= KEXPECT(!memcmp(s.data, CONSTANT.bytes, CONSTANT_LEN));
  return ok;
}

KTEST(tcp_cookie_data, the_client_receives_the_constant_data_first) {
  constant_data_connection conn(PORT, false);
  request_sock* req = conn.pending_request();
  KASSERT(req != nullptr);
  const u32 own_isn = req->own_isn;
  KASSERT_EQ(g_synacks.count, 1);
  synack_carries_constant(g_synacks.seen[0], own_isn);
  KASSERT(conn.finish_handshake());
  // The accepted end sends on from after the data.
  KEXPECT_EQ(tcp_sk(conn.child->sk)->send_next, own_isn + 1 + CONSTANT_LEN);
  conn.stream_agrees();
  KEXPECT(cookie_flags(conn.client) & TCP_S_DATA_IN_FLAG);
  KEXPECT(cookie_flags(conn.child) & TCP_S_DATA_OUT_FLAG);
  KEXPECT(!(cookie_flags(conn.child) & TCP_S_DATA_IN_FLAG));
}

// What the listener does with its record between the SYN-ACK and the
// handshake's ACK changes nothing for the pending request.
KTEST(tcp_cookie_data, a_request_keeps_its_data_when_the_listener_changes) {
  static const u8 OTHER[] = "other data";
  static const struct {
    const char* name;
    const u8* data;  // the listener's new constant data (null: none)
    u16 len;
    u16 flags;
  } rows[] = {
      {"new constant data", OTHER, sizeof OTHER, 0},
      {"the record dropped", nullptr, 0, TCP_COOKIE_OUT_NEVER},
  };
  u16 port = PORT + 10;
  for (const auto& r : rows) {
    constant_data_connection conn(++port, false);
    KEXPECT_EQ(set_cookie_record(conn.server, r.data, r.len, 0, r.flags), 0);
    bool ok = KEXPECT(conn.finish_handshake());
    if (ok) ok &= conn.stream_agrees();
    if (!ok) printk("case: %s\n", r.name);
  }
}

// The first SYN-ACK is lost; the client's resent SYN brings another, with
// the same data in the same place although the listener dropped its
// record in between.
KTEST(tcp_cookie_data, a_resent_synack_carries_the_same_data) {
  constant_data_connection conn(PORT + 20, true);
  KEXPECT_EQ(static_cast<int>(conn.client->sk->sk_state), TCP_SYN_SENT);
  request_sock* req = conn.pending_request();
  KASSERT(req != nullptr);
  const u32 own_isn = req->own_isn;
  KEXPECT_EQ(set_cookie_record(conn.server, nullptr, 0, 0, TCP_COOKIE_OUT_NEVER), 0);
  ktest::retransmit_time_out(conn.client->sk);
  run_lo();
  KASSERT_EQ(g_synacks.count, 2);
  synack_carries_constant(g_synacks.seen[0], own_isn);
  synack_carries_constant(g_synacks.seen[1], own_isn);
  KASSERT(conn.accept_child());
  conn.stream_agrees();
}

}  // namespace
}  // namespace zelvo
