// The kernel side of the TCP segments fuzzer.
//
// "fuzz_tcp_segments": each input describes one segment: flags, data
// offset (low nibble), sequence and acknowledgment offsets (big-endian,
// from where the receiver stands), window, urgent pointer, then option
// bytes and payload. It is received on lo by a listener and by the client
// end of an established connection; both must take it without hanging or
// crashing. A connection the segment ended is opened again.
#include <zelvo/bug.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../net/ipv4/ktest_tcp.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 FIXED = 14, MAX_DATA = 120, MAX_INPUT = FIXED + 40 + MAX_DATA;
constexpr u16 PORT = 4712;

u32 be32_at(const u8* p) { return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3]; }

void send_both(ktest::lo_connection& c, const u8* in, u32 len) {
  ktest::segment s{};
  s.name = "fuzz";
  s.flags = in[0];
  s.doff = in[1] & 0x0F;
  s.seq_delta = static_cast<s32>(be32_at(in + 2));
  s.ack_delta = static_cast<s32>(be32_at(in + 6));
  s.window = static_cast<u16>(in[10] << 8 | in[11]);
  s.urg_ptr = static_cast<u16>(in[12] << 8 | in[13]);
  u32 rest = len - FIXED;
  u32 opt_len = s.doff > 5 ? (s.doff - 5u) * 4u : 0u;
  if (opt_len > rest) opt_len = rest;
  memcpy(s.options, in + FIXED, opt_len);
  s.data_len = rest - opt_len;
  const u8* data = in + FIXED + opt_len;
  ktest::receive(ktest::tcp_frame(s, 5555, PORT, s.seq_delta, s.ack_delta, data));
  if (c.client->sk->sk_state != TCP_ESTABLISHED) c.connect();
  tcp_sock* tp = tcp_sk(c.client->sk);
  ktest::receive(ktest::tcp_frame(s, PORT, c.client_port(), tp->recv_next + static_cast<u32>(s.seq_delta),
                                  tp->send_next + static_cast<u32>(s.ack_delta), data));
  BUG_ON(c.server->sk->sk_state != TCP_LISTEN);
}

}  // namespace

KTEST(fuzz_tcp_segments, segments) {
  ktest::lo_connection c(PORT);
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    if (static_cast<u32>(len) >= FIXED) send_both(c, in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
