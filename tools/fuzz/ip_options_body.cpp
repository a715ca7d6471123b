// The kernel side of the IPv4 user options fuzzer.
//
// "fuzz_ip_options": each input is up to 41 bytes of options as a program
// gives them with IP_OPTIONS. Bad ones must be refused with EINVAL and
// leave the old record; accepted ones must stay inside their 40 bytes when
// given back, written into a header (whole and as a fragment) and cut for
// fragments.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip.h>
#include <zelvo/skbuff.h>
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

void check_offset(u8 offset, u8 optlen) { BUG_ON(offset && (offset < sizeof(iphdr) || offset >= sizeof(iphdr) + optlen)); }

// Writes the options into a header of exactly their size, then cuts them.
void build_into_header(const ip_options* opt, bool is_frag) {
  sk_buff* skb = alloc_skb(sizeof(iphdr) + opt->optlen, GFP_KERNEL);
  skb_reset_network_header(skb);
  memset(skb_put(skb, static_cast<unsigned>(sizeof(iphdr) + opt->optlen)), 0, sizeof(iphdr) + opt->optlen);
  ip_options_build(skb, opt, htonl_c(0x0A000063), nullptr, is_frag);
  ip_options_fragment(skb);
  kfree_skb(skb);
}

void check_options(const u8* in, int len) {
  ip_options_rcu* kept = nullptr;
  BUG_ON(ip_options_get(&init_net, &kept, in, 0) != 0);
  ip_options_rcu* before = kept;
  int err = ip_options_get(&init_net, &kept, in, len);
  if (err) {
    BUG_ON(err != -EINVAL || kept != before);
  } else {
    const ip_options* opt = &kept->opt;
    BUG_ON(opt->optlen > IP_OPTIONS_MAX || (opt->optlen & 3));
    check_offset(opt->srr, opt->optlen);
    check_offset(opt->rr, opt->optlen);
    check_offset(opt->ts, opt->optlen);
    build_into_header(opt, false);
    build_into_header(opt, true);
    ip_options_rcu* copy = static_cast<ip_options_rcu*>(kmalloc(sizeof *copy, GFP_KERNEL));
    memcpy(copy, kept, sizeof *copy);
    ip_options_undo(&copy->opt);
    kfree(copy);
  }
  kfree(kept);
}

}  // namespace

KTEST(fuzz_ip_options, user_options) {
  ktest::inet_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    check_options(in, len > IP_OPTIONS_MAX + 1 ? IP_OPTIONS_MAX + 1 : len);
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
