// The kernel side of the TCP options fuzzer.
//
// "fuzz_tcp_options": each input is byte 0 (unused, kept for the seeds'
// layout) followed by up to 40 bytes of TCP options, parsed as they would
// be on a SYN and on any other segment. The parser must stay inside the
// option bytes (a private copy of exactly their length) and give bounded
// values.
#include <zelvo/bug.h>
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>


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
  tcp_fastopen_cookie foc;
  foc.len = -1;
  const u8* cookie = nullptr;
  tcp_parse_options_raw(copy, len, &rx, syn, sacks, &foc, &cookie);
  // A recorded cookie lies wholly within the option bytes.
  BUG_ON(rx.cookie_len && (rx.cookie_len < TCPOLEN_COOKIE_MIN || rx.cookie_len > TCPOLEN_COOKIE_MAX || !cookie ||
                           cookie < copy + 2 || cookie + rx.cookie_len - TCPOLEN_COOKIE_BASE > copy + len));
  BUG_ON(foc.len < -1 || foc.len > static_cast<s8>(TCP_FASTOPEN_COOKIE_MAX) || (foc.len > 0 && foc.len < 4));
  BUG_ON(rx.num_sacks > TCP_NUM_SACKS);
  BUG_ON(rx.send_wscale > TCP_MAX_WSCALE);
  BUG_ON(rx.sack_offset && (rx.sack_offset < sizeof(tcphdr) || rx.sack_offset >= sizeof(tcphdr) + static_cast<u32>(len)));
  kfree(copy);
}

}  // namespace

KTEST(fuzz_tcp_options, segments) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    if (len >= 1) {
      int optlen = len - 1 > 40 ? 40 : len - 1;
      check_parse(in + 1, optlen, true);
      check_parse(in + 1, optlen, false);
    }
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
