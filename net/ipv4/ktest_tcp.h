// Test support for TCP: segments built field by field and received on lo.
#pragma once

#include <zelvo/bottom_half.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_checksum.h>
#include <zelvo/net/inet_timewait_sock.h>
#include <zelvo/net/tcp.h>
#include <zelvo/socket.h>

#include "ktest_inet.h"

namespace zelvo::ktest {

struct segment {
  const char* name;
  u8 flags;
  u8 doff;          // header words as sent
  s32 seq_delta;    // from the receiver's next expected byte
  s32 ack_delta;    // from the receiver's next byte to send
  u16 window;
  u16 urg_ptr;
  u8 options[40];   // (doff - 5) * 4 bytes of them, as far as they fit
  u32 data_len;     // payload bytes after the header (within the frame)
};

// A 32-bit option field in network order.
inline void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// A SACK option with count blocks (at most four) at o, after two NOPs;
// the bytes written.
inline u32 put_sack_option(u8* o, const tcp_sack_block* blocks, int count) {
  o[0] = TCPOPT_NOP;
  o[1] = TCPOPT_NOP;
  o[2] = TCPOPT_SACK;
  o[3] = static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * count);
  for (int i = 0; i < count; ++i) {
    put_be32(o + 4 + 8 * i, blocks[i].start_seq);
    put_be32(o + 8 + 8 * i, blocks[i].end_seq);
  }
  return 4 + 8u * static_cast<u32>(count);
}

// A frame for lo carrying one TCP segment from sport to dport, its
// checksum right (lo input checks it). A header longer than the segment is
// sent as it stands. The payload is data, or 'x' throughout without it.
inline frame tcp_frame(const segment& s, u16 sport, u16 dport, u32 seq, u32 ack, const u8* data = nullptr) {
  u32 opt_len = s.doff > 5 ? (s.doff - 5u) * 4u : 0u;
  if (opt_len > 40) opt_len = 40;
  u32 len = static_cast<u32>(sizeof(tcphdr)) + (s.doff >= 5 ? opt_len : 0u) + s.data_len;
  frame f = ipv4_frame(IPPROTO_TCP, len);
  tcphdr* th = reinterpret_cast<tcphdr*>(f.payload());
  th->source = cpu_to_be16(sport);
  th->dest = cpu_to_be16(dport);
  th->seq = cpu_to_be32(seq);
  th->ack_seq = cpu_to_be32(ack);
  th->doff_res = static_cast<u8>(s.doff << 4);
  th->flags = s.flags;
  th->window = cpu_to_be16(s.window);
  th->urg_ptr = cpu_to_be16(s.urg_ptr);
  memcpy(f.payload() + sizeof(tcphdr), s.options, s.doff >= 5 ? opt_len : 0u);
  if (data) memcpy(f.payload() + len - s.data_len, data, s.data_len);
  else memset(f.payload() + len - s.data_len, 'x', s.data_len);
  th->check = 0;
  th->check = csum_tcpudp_magic(ktest::LOOPBACK, ktest::LOOPBACK, len, IPPROTO_TCP, csum_partial(th, static_cast<int>(len), 0));
  return f;
}

// Received on lo as the driver would hand it over: the receive softirq runs
// when bottom halves come back on, so the replies each segment provokes are
// taken in turn and not from inside the sock that sent them.
inline void receive(const frame& f) {
  sk_buff* skb = alloc_skb(f.len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, f.len), f.bytes, f.len);
  skb->protocol = eth_type_trans(skb, ktest::loopback());
  local_bh_disable();
  netif_rx(skb);
  local_bh_enable();
}

// Sends len bytes without waiting, then lets lo's receive side run; the
// count sent or the error.
inline int send_over_lo(socket* s, void* data, u32 len) {
  kvec v{data, len};
  msghdr m{};
  m.msg_flags = MSG_DONTWAIT;
  int n = kernel_sendmsg(s, &m, &v, 1, len);
  local_bh_disable();
  local_bh_enable();
  return n;
}

inline u16 local_port(socket* s) {
  sockaddr_in a{};
  int alen = sizeof a;
  kernel_getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen);
  return be16_to_cpu(a.sin_port);
}

// Ends at once the TIME-WAIT states of connections with port at either end.
// An orderly close leaves one behind for a minute; tests hold the clock
// still, so it would stay, holding its port, for the tests after.
inline void end_time_waits(u16 port) {
  for (u32 slot = 0; slot <= tcp_hashinfo.ehash_mask; ++slot) {
    for (;;) {
      spinlock* lock = inet_ehash_lockp(&tcp_hashinfo, slot);
      tw_sock* found = nullptr;
      spin_lock_bh(lock);
      sock* sk;
      hlist_for_each_entry(sk, &tcp_hashinfo.ehash[slot].twchain, sk_node) {
        tw_sock* tw = inet_twsk(sk);
        if (tw->sk_family == AF_INET && (tw->skc_num == port || tw->skc_dport == cpu_to_be16(port))) {
          atomic_inc(&tw->tw_refcnt);
          found = tw;
          break;
        }
      }
      spin_unlock_bh(lock);
      if (!found) break;
      local_bh_disable();
      inet_twsk_deschedule(found, &tcp_death_row);
      local_bh_enable();
      inet_twsk_put(found);
    }
  }
}

// A listener on 127.0.0.1:port and a client connected to it (the server's
// end waits in the accept queue), on lo brought up.
struct lo_connection {
  socket* server = nullptr;
  socket* client = nullptr;
  u16 port;

  explicit lo_connection(u16 p) : port(p) {
    inet_up();
    set_lo_up(true);
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &server);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = cpu_to_be16(port);
    addr.sin_addr = LOOPBACK;
    kernel_bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    kernel_listen(server, 4);
    connect();
  }
  // A new client, the old one (if any) released.
  void connect() {
    if (client) sock_release(client);
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = cpu_to_be16(port);
    addr.sin_addr = LOOPBACK;
    kernel_connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr, O_NONBLOCK);
    local_bh_disable();
    local_bh_enable();  // the handshake runs here
  }
  u16 client_port() { return local_port(client); }
  // The client is reset rather than closed: many tests sent data in the
  // server's name that its end never had, so it would not take the
  // client's FIN, and the client would stay an orphan until its timers
  // ran out in later tests. A TIME-WAIT the test itself made ends too.
  ~lo_connection() {
    const s32 abort[2] = {1, 0};
    kernel_setsockopt(client, SOL_SOCKET, SO_LINGER, abort, sizeof abort);
    sock_release(client);
    sock_release(server);
    end_time_waits(port);
    reset_lo();
  }
};

// An ICMP error about a segment sent on lo from sport to dport (sequence
// seq), as a router would return it: the quoted IP header and 8 bytes of
// TCP header; mtu is the next-hop MTU of a fragmentation-needed error.
inline void icmp_about(u16 sport, u16 dport, u8 type, u8 code, u32 seq, u16 mtu = 0) {
  constexpr u32 quoted = sizeof(iphdr) + 8;
  frame f = ipv4_frame(IPPROTO_ICMP, sizeof(icmphdr) + quoted);
  auto* ih = reinterpret_cast<icmphdr*>(f.payload());
  ih->type = type;
  ih->code = code;
  ih->un.frag.mtu = cpu_to_be16(mtu);
  auto* q = reinterpret_cast<iphdr*>(f.payload() + sizeof(icmphdr));
  q->ihl_version = 0x45;
  q->tot_len = cpu_to_be16(1500);
  q->ttl = 64;
  q->protocol = IPPROTO_TCP;
  q->saddr = LOOPBACK;
  q->daddr = LOOPBACK;
  u8* th = reinterpret_cast<u8*>(q + 1);
  u16 sp = cpu_to_be16(sport), dp = cpu_to_be16(dport);
  memcpy(th, &sp, 2);
  memcpy(th + 2, &dp, 2);
  put_be32(th + 4, seq);
  ih->checksum = csum_fold(csum_partial(f.payload(), sizeof(icmphdr) + quoted, 0));
  inject(f);
}

// The same about a segment the client of conn sent.
inline void icmp_about_client(lo_connection& conn, u8 type, u8 code, u32 seq, u16 mtu = 0) {
  icmp_about(conn.client_port(), conn.port, type, code, seq, mtu);
}

// The retransmission timer comes due now.
inline void retransmit_time_out(sock* sk) {
  inet_connection_sock* icsk = inet_csk(sk);
  icsk->timer_expiry = jiffies;
  if (del_timer(&icsk->retransmit_timer)) {
    local_bh_disable();
    icsk->retransmit_timer.function(icsk->retransmit_timer.data);
    local_bh_enable();
  }
}

// Drops the connection as a program's connect to AF_UNSPEC would.
inline void disconnect(sock* sk) {
  local_bh_disable();
  lock_sock(sk);
  tcp_disconnect(sk, 0);
  release_sock(sk);
  local_bh_enable();
}

// A closed TCP sock whose fields a test sets directly.
struct bare_tcp {
  socket* sock_ = nullptr;
  sock* sk = nullptr;
  tcp_sock* tp = nullptr;
  bare_tcp() {
    inet_up();
    sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock_);
    sk = sock_->sk;
    tp = tcp_sk(sk);
  }
  ~bare_tcp() { sock_release(sock_); }
};

}  // namespace zelvo::ktest
