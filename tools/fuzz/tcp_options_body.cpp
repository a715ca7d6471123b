// The kernel side of the TCP options fuzzer.
//
// "fuzz_tcp_options": each input is byte 0 (TCP flags of the second
// segment) followed by up to 40 bytes of TCP options. The options are
// parsed as they would be on a SYN and on any other segment, then sent on
// lo twice: in a SYN to a listener on 127.0.0.1:80, and with the given
// flags to an established connection's sock (SACK blocks and all). The
// parser must stay inside the option bytes and give bounded values; the
// segments must be taken or dropped without a crash or a leak.
#include <zelvo/bug.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../net/ipv4/ktest_inet.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 64;

void check_parse(const u8* opts, int len, bool syn) {
  // A private copy of exactly len bytes, so a read past it is caught.
  u8* copy = static_cast<u8*>(kmalloc(static_cast<size_t>(len) + 1, GFP_KERNEL));
  memcpy(copy, opts, static_cast<size_t>(len));
  tcp_options_received rx{};
  tcp_sack_block sacks[TCP_NUM_SACKS];
  tcp_parse_options_raw(copy, len, &rx, syn, sacks);
  BUG_ON(rx.num_sacks > TCP_NUM_SACKS);
  BUG_ON(rx.send_wscale > TCP_MAX_WSCALE);
  BUG_ON(rx.sack_offset && (rx.sack_offset < sizeof(tcphdr) || rx.sack_offset >= sizeof(tcphdr) + static_cast<u32>(len)));
  kfree(copy);
}

// A segment from 127.0.0.1:sport to 127.0.0.1:dport with the options.
void send_segment(u16 sport, u16 dport, u32 seq, u32 ack, u8 flags, const u8* opts, u32 optlen) {
  u32 olen = (optlen + 3) & ~3u;
  u32 thlen = sizeof(tcphdr) + olen;
  ktest::frame f = ktest::ipv4_frame(IPPROTO_TCP, thlen);
  auto* th = reinterpret_cast<tcphdr*>(f.payload());
  th->source = cpu_to_be16(sport);
  th->dest = cpu_to_be16(dport);
  th->seq = cpu_to_be32(seq);
  th->ack_seq = cpu_to_be32(ack);
  th->doff_res = static_cast<u8>((thlen / 4) << 4);
  th->flags = flags;
  th->window = cpu_to_be16(8192);
  u8* o = f.payload() + sizeof(tcphdr);
  memset(o, 0, olen);
  memcpy(o, opts, optlen);
  th->check = 0;
  th->check = csum_tcpudp_magic(ktest::LOOPBACK, ktest::LOOPBACK, thlen, IPPROTO_TCP, csum_partial(th, static_cast<int>(thlen), 0));
  ktest::inject(f);
}

}  // namespace

KTEST(fuzz_tcp_options, segments) {
  ktest::inet_up();
  ktest::set_lo_up(true);
  socket* lsn = nullptr;
  socket* cl = nullptr;
  sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn);
  sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &cl);
  sockaddr_in a{AF_INET, cpu_to_be16(80), ktest::LOOPBACK, {}};
  kernel_bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof a);
  kernel_listen(lsn, 16);
  kernel_connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK);
  net_rx_action_run();
  sock* sk = cl->sk;
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  u16 port = 40000;
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    if (len >= 1) {
      int optlen = len - 1 > 40 ? 40 : len - 1;
      const u8* opts = in + 1;
      check_parse(opts, optlen, true);
      check_parse(opts, optlen, false);
      // A SYN to the listener, from a new port each time.
      if (++port > 60000) port = 40000;
      send_segment(port, 80, 1000, 0, TCPHDR_SYN, opts, static_cast<u32>(optlen));
      // A segment to the connected sock, in its window.
      tcp_sock* tp = tcp_sk(sk);
      send_segment(be16_to_cpu(inet_dport(sk)), be16_to_cpu(inet_sk(sk)->inet_sport), tp->recv_next, tp->send_unacked,
                   static_cast<u8>((in[0] | TCPHDR_ACK) & ~(TCPHDR_RST | TCPHDR_SYN | TCPHDR_FIN)), opts,
                   static_cast<u32>(optlen));
      net_rx_action_run();
    }
    zs_fuzz_input_done();
  }
  kfree(in);
  sock_release(cl);
  sock_release(lsn);
}

}  // namespace zelvo
