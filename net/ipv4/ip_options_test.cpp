// Options of received packets: well-formed ones pass (their slots filled),
// malformed ones are dropped with a parameter problem pointing at the bad
// byte, and source-routed packets are dropped.
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

using ktest::frame;

// A packet of unknown protocol 200 (so that it is answered with a protocol
// unreachable when it is delivered) carrying the given options.
frame with_options(const u8* opts, u32 optlen) {
  frame f = ktest::ipv4_frame(200, 8);
  u8* ip = reinterpret_cast<u8*>(f.ip());
  memmove(ip + 20 + optlen, ip + 20, 8);
  memcpy(ip + 20, opts, optlen);
  f.ip()->ihl_version = static_cast<u8>(0x40 | ((20 + optlen) / 4));
  f.ip()->tot_len = cpu_to_be16(static_cast<u16>(20 + optlen + 8));
  f.len += optlen;
  ktest::reseal(f);
  return f;
}

// The ICMP message the test's raw socket got: type, code and first byte of
// the information field; -1 when none came.
struct icmp_seen {
  int type = -1, code = -1, pointer = -1;
};

icmp_seen next_icmp_error(socket* raw) {
  icmp_seen seen;
  while (sk_buff* skb = skb_dequeue(&raw->sk->receive_queue)) {
    const u8* p = skb->data + ip_hdrlen(skb);
    if (p[0] == ICMP_PARAMETERPROB || p[0] == ICMP_DEST_UNREACH) {
      seen.type = p[0];
      seen.code = p[1];
      seen.pointer = p[4];
    }
    kfree_skb(skb);
  }
  return seen;
}

struct option_case {
  const char* name;
  u8 bytes[40];
  u32 len;
  int answer_type;  // ICMP type sent back
  int pointer;      // parameter problem pointer, from the header start
};

KTEST(inet_options, received_options_table) {
  ktest::inet_up();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  socket* raw;
  KEXPECT_EQ(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw), 0);
  const option_case cases[] = {
      {"no-ops and end", {1, 1, 0, 0}, 4, ICMP_DEST_UNREACH, -1},
      {"record route with room", {7, 7, 4, 0, 0, 0, 0, 1}, 8, ICMP_DEST_UNREACH, -1},
      {"full record route", {7, 7, 8, 9, 9, 9, 9, 1}, 8, ICMP_DEST_UNREACH, -1},
      {"time stamps only", {68, 8, 5, 0, 0, 0, 0, 0}, 8, ICMP_DEST_UNREACH, -1},
      {"router alert", {148, 4, 0, 0}, 4, ICMP_DEST_UNREACH, -1},
      {"length 0", {7, 0, 4, 0}, 4, ICMP_PARAMETERPROB, 20},
      {"length beyond the header", {7, 9, 4, 0, 0, 0, 0, 0}, 8, ICMP_PARAMETERPROB, 20},
      {"record route pointer 3", {7, 7, 3, 0, 0, 0, 0, 1}, 8, ICMP_PARAMETERPROB, 22},
      {"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, 8, ICMP_PARAMETERPROB, 23},
      {"record route slot cut short", {7, 6, 4, 0, 0, 0, 0, 0}, 8, ICMP_PARAMETERPROB, 22},
      {"time stamp overflow at 15", {68, 4, 5, 0xF0}, 4, ICMP_PARAMETERPROB, 23},
      {"short router alert", {148, 2, 0, 0}, 4, ICMP_PARAMETERPROB, 21},
      {"short CIPSO", {134, 6, 0, 0, 0, 1, 0, 0}, 8, ICMP_PARAMETERPROB, 21},
      {"CIPSO without a domain", {134, 8, 0, 0, 0, 0, 1, 2}, 8, ICMP_PARAMETERPROB, 22},
      {"CIPSO tag of length 0", {134, 12, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 12, ICMP_PARAMETERPROB, 27},
      {"CIPSO tag past the option", {134, 10, 0, 0, 0, 1, 1, 9, 0, 0, 0, 0}, 12, ICMP_PARAMETERPROB, 27},
      {"good CIPSO", {134, 10, 0, 0, 0, 1, 1, 4, 0, 0, 0, 0}, 12, ICMP_DEST_UNREACH, -1},
  };
  for (const option_case& c : cases) {
    u32 problems = icmp_msg_out[ICMP_PARAMETERPROB];
    ktest::inject(with_options(c.bytes, c.len));
    icmp_seen seen = next_icmp_error(raw);
    KEXPECT_EQ(seen.type, c.answer_type);
    if (c.pointer >= 0) {
      KEXPECT_EQ(seen.pointer, c.pointer);
      KEXPECT_EQ(icmp_msg_out[ICMP_PARAMETERPROB], problems + 1);
    }
    if (seen.type != c.answer_type || (c.pointer >= 0 && seen.pointer != c.pointer)) printk("case: %s\n", c.name);
  }
  // Source-routed packets are dropped without an answer.
  const u8 lsrr[] = {131, 7, 4, 127, 0, 0, 1, 0};
  ktest::inject(with_options(lsrr, sizeof lsrr));
  KEXPECT_EQ(next_icmp_error(raw).type, -1);
  sock_release(raw);
  ktest::reset_lo();
}

}  // namespace
}  // namespace zelvo
