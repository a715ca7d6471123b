// Options given by users (checked, the source route's first hop taken
// out and given back), the options of a reply to a received packet, and
// options cut for later fragments.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_inet.h"

namespace zelvo {
namespace {

struct user_case {
  const char* name;
  u8 bytes[IP_OPTIONS_MAX];
  int len;
  int result;
};

// Root (the test runs with every capability) may give these; the bad ones
// are refused and leave the sock's options as they were.
KTEST(inet_options, user_options_table) {
  ktest::inet_up();
  const user_case cases[] = {
      {"loose route of two hops", {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2}, 11, 0},
      {"record route", {7, 11, 4}, 11, 0},
      {"time stamps only", {68, 12, 5, 0}, 12, 0},
      {"router alert", {148, 4, 0, 0}, 4, 0},
      {"source-route pointer not 4", {131, 11, 8, 10, 0, 0, 1, 10, 0, 0, 2}, 11, -EINVAL},
      {"source route without an address", {137, 3, 4}, 3, -EINVAL},
      {"source route of a partial address", {131, 9, 4, 10, 0, 0, 1, 10, 0}, 9, -EINVAL},
      {"length byte 1", {7, 1}, 2, -EINVAL},
      {"length past the end", {7, 12, 4}, 8, -EINVAL},
      {"two record routes", {7, 7, 4, 0, 0, 0, 0, 7, 7, 4}, 14, -EINVAL},
      {"41 bytes", {}, 41, -EINVAL},
  };
  for (const user_case& c : cases) {
    ip_options_rcu* kept = nullptr;
    KEXPECT_EQ(ip_options_get(&init_net, &kept, c.bytes, 0), 0);
    ip_options_rcu* before = kept;
    int err = ip_options_get(&init_net, &kept, c.bytes, c.len);
    if (err != c.result) KEXPECT_STREQ(c.name, "");  // names the failing case
    KEXPECT_EQ(err, c.result);
    if (err) KEXPECT(kept == before);
    else KEXPECT_EQ(kept->opt.optlen % 4, 0);
    kfree(kept);
  }
}

// A user's source route flies to its first hop; the bytes keep the other
// hops and a last slot for the final destination, and undoing gives the
// route back as it was given.
KTEST(inet_options, user_source_route_round_trip) {
  ktest::inet_up();
  const u8 given[] = {131, 15, 4, 10, 0, 0, 1, 10, 0, 0, 2, 10, 0, 0, 3, 1};
  ip_options_rcu* o = nullptr;
  KASSERT(ip_options_get(&init_net, &o, given, sizeof given) == 0);
  KEXPECT_EQ(o->opt.faddr, htonl_c(0x0A000001));
  KEXPECT_EQ(o->opt.srr, 20);
  KEXPECT_EQ(o->opt.optlen, 16);
  KEXPECT_EQ(memcmp(o->data + 3, "\x0a\x00\x00\x02\x0a\x00\x00\x03", 8), 0);
  ip_options_undo(&o->opt);
  KEXPECT_EQ(memcmp(o->data, given, sizeof given), 0);
  kfree(o);
}

// A received packet with a 20-byte header and the given options.
sk_buff* received(const u8* opts, int len, u32 saddr) {
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  u8* p = skb_put(skb, static_cast<unsigned>(20 + len));
  memset(p, 0, 20);
  p[0] = static_cast<u8>(0x40 | ((20 + len) / 4));
  memcpy(p + 12, &saddr, 4);
  memcpy(p + 20, opts, static_cast<size_t>(len));
  return skb;
}

// The reply to a packet that came over a loose source route 10.0.0.1,
// 10.0.0.2 (both passed) from 10.0.0.9: it goes back through 10.0.0.2
// then 10.0.0.1, with one slot left for its final destination. When the
// route began at the sender, the sender is not a hop of the way back.
KTEST(inet_options, echoed_source_route_is_reversed) {
  ktest::inet_up();
  const u8 opts[] = {131, 11, 12, 10, 0, 0, 1, 10, 0, 0, 2, 0};
  const u32 sender = htonl_c(0x0A000009);
  sk_buff* skb = received(opts, sizeof opts, sender);
  ip_options* sopt = &IPCB(skb)->opt;
  memset(sopt, 0, sizeof *sopt);
  sopt->optlen = sizeof opts;
  sopt->srr = 20;
  ip_options_rcu reply{};
  KEXPECT_EQ(ip_options_echo(&reply.opt, skb), 0);
  KEXPECT_EQ(reply.opt.faddr, htonl_c(0x0A000002));
  KEXPECT_EQ(reply.opt.srr, 20);
  KEXPECT_EQ(reply.opt.optlen, 12);
  const u8 want[] = {131, 11, 4, 10, 0, 0, 1, 0, 0, 0, 0, 0};
  KEXPECT_EQ(memcmp(reply.data, want, sizeof want), 0);
  // The received bytes are left alone.
  KEXPECT_EQ(memcmp(skb_network_header(skb) + 20, opts, sizeof opts), 0);
  const u8 from_first[] = {131, 11, 12, 10, 0, 0, 9, 10, 0, 0, 2, 0};
  memcpy(skb_network_header(skb) + 20, from_first, sizeof from_first);
  KEXPECT_EQ(ip_options_echo(&reply.opt, skb), 0);
  KEXPECT_EQ(reply.opt.faddr, htonl_c(0x0A000002));
  KEXPECT_EQ(reply.opt.optlen, 8);
  KEXPECT_EQ(memcmp(reply.data, "\x83\x07\x04", 3), 0);
  kfree_skb(skb);
}

// Later fragments keep only the options copied into every fragment.
KTEST(inet_options, fragment_keeps_copied_options) {
  const u8 opts[] = {7, 7, 4, 0, 0, 0, 0, 131, 7, 4, 10, 0, 0, 1, 1, 0};
  sk_buff* skb = received(opts, sizeof opts, 0);
  ip_options* opt = &IPCB(skb)->opt;
  memset(opt, 0, sizeof *opt);
  opt->optlen = sizeof opts;
  opt->rr = 20;
  opt->rr_needaddr = 1;
  opt->srr = 27;
  ip_options_fragment(skb);
  const u8 want[] = {1, 1, 1, 1, 1, 1, 1, 131, 7, 4, 10, 0, 0, 1, 1, 0};
  KEXPECT_EQ(memcmp(skb_network_header(skb) + 20, want, sizeof want), 0);
  KEXPECT_EQ(opt->rr, 0);
  KEXPECT_EQ(opt->rr_needaddr, 0);
  KEXPECT_EQ(opt->srr, 27);
  kfree_skb(skb);
}

// Built into a fragment, record route and time stamp become no-operation
// bytes; the source route's last slot gets the final destination.
KTEST(inet_options, build_into_a_fragment) {
  ktest::inet_up();
  const u8 given[] = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2, 7, 7, 4, 0, 0, 0, 0, 0, 0};
  ip_options_rcu* o = nullptr;
  KASSERT(ip_options_get(&init_net, &o, given, sizeof given) == 0);
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  skb_put(skb, 20 + o->opt.optlen);
  const u32 final_dst = htonl_c(0x0A000063);
  ip_options_build(skb, &o->opt, final_dst, nullptr, true);
  const u8* p = skb_network_header(skb) + 20;
  const u8 want[] = {131, 11, 4, 10, 0, 0, 2, 10, 0, 0, 99, 1, 1, 1, 1, 1, 1, 1, 0, 0};
  KEXPECT_EQ(memcmp(p, want, sizeof want), 0);
  KEXPECT_EQ(IPCB(skb)->opt.rr, 0);
  kfree_skb(skb);
  kfree(o);
}

}  // namespace
}  // namespace zelvo
