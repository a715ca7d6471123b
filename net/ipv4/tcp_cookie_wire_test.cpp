// Cookie transactions on the wire: the cookie option as parsed, and
// handshakes over lo between socks that want cookies or not, watched at
// lo's transmit side.
#include <zelvo/ktest.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/tcp.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_tcp.h"
#include "tcp_cookie.h"

namespace zelvo {
namespace {

// Option bytes a cookie option of length len takes, padding included.
u32 room_of(u32 len) { return len ? (len + 3) & ~3u : 0; }

int want_cookies(socket* s, u8 size, u16 flags) {
  tcp_cookie_transactions ct{};
  ct.cookie_wanted = size;
  ct.flags = flags;
  return kernel_setsockopt(s, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, sizeof ct);
}

KTEST(tcp_cookie_wire, option_lengths) {
  static const struct {
    const char* name;
    u8 len;  // the option's length byte
    bool recorded;
  } rows[] = {
      {"8-byte cookie", 10, true},   {"odd length", 11, false},       {"10-byte cookie", 12, true},
      {"16-byte cookie", 18, true},  {"cookie too long", 20, false},  {"header only", 2, false},
      {"one byte", 3, false},        {"below the shortest", 8, false},
  };
  for (const auto& r : rows) {
    u8 opts[24] = {};
    opts[0] = TCPOPT_COOKIE;
    opts[1] = r.len;
    for (u32 i = 2; i < sizeof opts; ++i) opts[i] = static_cast<u8>(i);
    tcp_options_received opt{};
    const u8* cookie = nullptr;
    tcp_parse_options_raw(opts, static_cast<int>(sizeof opts), &opt, true, nullptr, nullptr, &cookie);
    bool ok = KEXPECT_EQ(static_cast<u32>(opt.cookie_len), r.recorded ? u32{r.len} : 0u);
    ok &= KEXPECT(cookie == (r.recorded ? opts + 2 : nullptr));
    if (!ok) printk("case: %s\n", r.name);
  }
}

// A SYN's cookie shrinks to the option bytes left, keeping its option on
// whole words, and is left out below 8 bytes or without timestamps.
KTEST(tcp_cookie_wire, syn_cookie_fits_the_room_left) {
  static const struct {
    u8 wanted;
    u32 remaining;
    bool timestamps;
    u8 taken;  // 0: no option
  } rows[] = {
      {16, 20, true, 16}, {16, 16, true, 14}, {16, 12, true, 10}, {12, 12, true, 10}, {10, 12, true, 10},
      {10, 8, true, 0},   {8, 8, true, 0},    {8, 12, true, 8},   {8, 40, false, 0},
  };
  for (const auto& r : rows) {
    ktest::bare_tcp t;
    KASSERT_EQ(want_cookies(t.sock_, r.wanted, 0), 0);
    tcp_option_plan opts{};
    if (r.timestamps) opts.present = OPTION_TS;
    tcp_syn_cookie_option(t.tp, &opts, r.remaining);
    bool ok = KEXPECT_EQ(static_cast<u32>(opts.cookie_len), u32{r.taken});
    ok &= KEXPECT_EQ((opts.present & OPTION_COOKIE_EXTENSION) != 0, r.taken != 0);
    if (r.taken) {
      ok &= KEXPECT(room_of(r.taken + 2u) <= r.remaining);
      ok &= KEXPECT_EQ(static_cast<u32>(t.tp->cookie_record->cookie_bytes_len), u32{r.taken});
    }
    if (!ok) printk("case: wanted %u, room %u\n", r.wanted, r.remaining);
  }
}

// The TCP headers of the SYN and the SYN-ACK lo transmits.
struct captured_header {
  u8 bytes[60];
  bool seen;
};
struct handshake_capture {
  captured_header syn, synack;
};
handshake_capture g_capture;

void note_handshake_header(sk_buff* skb) {
  if (skb->pkt_type != PACKET_OUTGOING) return;
  const auto* iph = reinterpret_cast<const iphdr*>(skb_network_header(skb));
  const u8* end = skb_tail_pointer(skb);
  const u8* th = reinterpret_cast<const u8*>(iph) + iph->ihl() * 4;
  if (iph->protocol != IPPROTO_TCP || th + sizeof(tcphdr) > end) return;
  const u32 thlen = reinterpret_cast<const tcphdr*>(th)->doff() * 4u;
  const u8 flags = reinterpret_cast<const tcphdr*>(th)->flags;
  if (!(flags & TCPHDR_SYN) || thlen < sizeof(tcphdr) || th + thlen > end) return;
  captured_header& h = (flags & TCPHDR_ACK) ? g_capture.synack : g_capture.syn;
  if (h.seen) return;  // the first of each only
  memcpy(h.bytes, th, thlen);
  h.seen = true;
}

// The tap: each frame it is given is its own reference to drop.
int capture(sk_buff* skb, net_device*, packet_type*, net_device*) {
  note_handshake_header(skb);
  kfree_skb(skb);
  return 0;
}

// The cookie option of a captured header: its length byte (0: none) and value.
u8 cookie_of(const captured_header& h, const u8** value) {
  const auto* th = reinterpret_cast<const tcphdr*>(h.bytes);
  tcp_options_received opt{};
  *value = nullptr;
  tcp_parse_options_raw(h.bytes + sizeof(tcphdr), static_cast<int>(th->doff() * 4 - sizeof(tcphdr)), &opt, true,
                        nullptr, nullptr, value);
  return opt.cookie_len;
}

u32 header_len(const captured_header& h) { return reinterpret_cast<const tcphdr*>(h.bytes)->doff() * 4u; }

// A listener on port and a client connecting to it, each asking for
// cookies of the given size first (0: the option is not set).
struct cookie_connection {
  socket* server = nullptr;
  socket* client = nullptr;
  cookie_connection(u16 port, u8 server_size, u16 server_flags, u8 client_size) {
    ktest::inet_up();
    ktest::set_lo_up(true);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = cpu_to_be16(port);
    addr.sin_addr = ktest::LOOPBACK;
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &server);
    if (server_size || server_flags) KEXPECT_EQ(want_cookies(server, server_size, server_flags), 0);
    kernel_bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    kernel_listen(server, 4);
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client);
    if (client_size) KEXPECT_EQ(want_cookies(client, client_size, 0), 0);
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    local_bh_disable();
    local_bh_enable();  // the handshake runs here
  }
  ~cookie_connection() {
    sock_release(client);
    sock_release(server);
    ktest::reset_lo();
  }
};

// Both sides asking for cookies exchange them in the SYN and SYN-ACK (the
// answer as long as the initiator's), and the initiator keeps the pair;
// a side that asks for none leaves its segment as it always was; a
// listener that insists on a cookie drops a SYN without one.
KTEST(tcp_cookie_wire, handshakes) {
  static const struct {
    const char* name;
    u8 server_size;
    u16 server_flags;
    u8 client_size;
    u8 syn_option;     // cookie option length of the SYN (0: none)
    u8 synack_option;  // of the SYN-ACK (0: none); no SYN-ACK when the SYN is dropped
    bool established;
  } rows[] = {
      {"no cookies", 0, 0, 0, 0, 0, true},
      {"both want 8", 8, 0, 8, 10, 10, true},
      {"initiator wants 10", 8, 0, 10, 12, 12, true},
      {"initiator wants 16", 8, 0, 16, 18, 18, true},
      {"listener wants none", 0, 0, 8, 10, 0, true},
      {"listener refuses cookies", 0, TCP_COOKIE_OUT_NEVER, 8, 10, 0, true},
      {"demanded, SYN has none", 8, TCP_COOKIE_IN_ALWAYS, 0, 0, 0, false},
      {"demanded and given", 8, TCP_COOKIE_IN_ALWAYS, 8, 10, 10, true},
  };
  packet_type tap{};
  tap.type = cpu_to_be16(ETH_P_ALL);
  tap.func = capture;
  u16 port = 5240;
  for (const auto& r : rows) {
    g_capture = handshake_capture{};
    dev_add_pack(&tap);
    cookie_connection conn(++port, r.server_size, r.server_flags, r.client_size);
    dev_remove_pack(&tap);
    bool ok = KEXPECT(g_capture.syn.seen);
    const u8 *syn_cookie, *synack_cookie;
    ok &= KEXPECT_EQ(cookie_of(g_capture.syn, &syn_cookie), r.syn_option);
    // MSS, timestamps with SACK-permitted, window scale: 20 bytes.
    ok &= KEXPECT_EQ(header_len(g_capture.syn), 40u + room_of(r.syn_option));
    ok &= KEXPECT_EQ(g_capture.synack.seen, r.established);
    if (r.established) {
      ok &= KEXPECT_EQ(cookie_of(g_capture.synack, &synack_cookie), r.synack_option);
      ok &= KEXPECT_EQ(header_len(g_capture.synack), 40u + room_of(r.synack_option));
    }
    ok &= KEXPECT_EQ(static_cast<int>(conn.client->sk->sk_state), r.established ? TCP_ESTABLISHED : TCP_SYN_SENT);
    request_sock* queued = inet_csk(conn.server->sk)->icsk_accept_queue.accept_head;
    ok &= KEXPECT_EQ(queued != nullptr, r.established);
    if (!r.established) ok &= KEXPECT_EQ(inet_csk_reqsk_queue_len(conn.server->sk), 0);
    if (r.client_size && ok) {
      // The initiator's cookie, then the responder's when one came.
      tcp_cookie_transactions ct{};
      u32 len = sizeof ct;
      KEXPECT_EQ(kernel_getsockopt(conn.client, SOL_TCP, TCP_COOKIE_TRANSACTIONS, &ct, &len), 0);
      const u32 own = r.syn_option - 2u, theirs = r.synack_option ? r.synack_option - 2u : 0u;
      ok &= KEXPECT_EQ(static_cast<u32>(ct.used), own + theirs);
      ok &= KEXPECT(!memcmp(ct.value, syn_cookie, own));
      if (theirs) ok &= KEXPECT(!memcmp(ct.value + own, synack_cookie, theirs));
    }
    if (!ok) printk("case: %s\n", r.name);
  }
}

// The responder cookie comes from the secret and the connection: two
// connections to one listener get different ones.
KTEST(tcp_cookie_wire, responder_cookies_differ_per_connection) {
  packet_type tap{};
  tap.type = cpu_to_be16(ETH_P_ALL);
  tap.func = capture;
  u8 first[8] = {};
  for (u16 port = 5260; port < 5262; ++port) {
    g_capture = handshake_capture{};
    dev_add_pack(&tap);
    cookie_connection conn(port, 8, 0, 8);
    dev_remove_pack(&tap);
    const u8* cookie;
    KASSERT(cookie_of(g_capture.synack, &cookie) == 10);
    if (port == 5260) memcpy(first, cookie, sizeof first);
    else KEXPECT(memcmp(first, cookie, sizeof first) != 0);
  }
}

}  // namespace
}  // namespace zelvo
