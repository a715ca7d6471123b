// The kernel side of the IPv6 extension-header fuzzer.
//
// "fuzz_ipv6_exthdrs": each input is an IPv6 packet from its network
// header on. Every walk over its extension headers and their options must
// end, report an error or a position, and read nothing outside the packet;
// the packet's buffer is exactly its size, so that a read past it is seen.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ipv6.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 512;

void walk_chain(const sk_buff* skb, int len) {
  u8 next = len > 6 ? skb->data[6] : NEXTHDR_NONE;
  u16 frag_off;
  int at = ipv6_skip_exthdr(skb, static_cast<int>(sizeof(ipv6hdr)), &next, &frag_off);
  BUG_ON(at != -1 && at < static_cast<int>(sizeof(ipv6hdr)));
  static const int targets[] = {-1, NEXTHDR_UDP, NEXTHDR_ROUTING, NEXTHDR_FRAGMENT, NEXTHDR_AUTH, NEXTHDR_DEST};
  static const int flag_sets[] = {0, IP6_FH_F_AUTH, IP6_FH_F_SKIP_RH};
  for (int target : targets) {
    for (int flags_in : flag_sets) {
      u32 offset = 0;
      u16 fragoff = 0;
      int flags = flags_in;
      int found = ipv6_find_hdr(skb, &offset, target, &fragoff, &flags);
      BUG_ON(found >= 0 && found > 255);
      BUG_ON(found < 0 && found != -ENOENT && found != -EBADMSG);
      BUG_ON(fragoff & 7);
    }
  }
}

void walk_options(const sk_buff* skb, int len) {
  for (int offset = static_cast<int>(sizeof(ipv6hdr)); offset < len; offset += 8) {
    int at = ipv6_find_tlv(skb, offset, IPV6_TLV_HAO);
    BUG_ON(at != -1 && (at < offset + 2 || at >= len));
  }
}

void find_unfragmentable(sk_buff* skb, int len) {
  if (len < static_cast<int>(sizeof(ipv6hdr))) return;
  u8* nexthdr = nullptr;
  int end = ip6_find_1stfragopt(skb, &nexthdr);
  BUG_ON(end < static_cast<int>(sizeof(ipv6hdr)) || end > 0xFFFF);
  BUG_ON(nexthdr < skb->data || nexthdr >= skb->data + len);
}

void walk(const u8* in, int len) {
  sk_buff* skb = alloc_skb(static_cast<u32>(len), GFP_KERNEL);
  // Only the bytes of the packet are there to be read.
  u8* copy = static_cast<u8*>(kmalloc(static_cast<size_t>(len ? len : 1), GFP_KERNEL));
  memcpy(copy, in, static_cast<size_t>(len));
  memcpy(skb_put(skb, static_cast<u32>(len)), copy, static_cast<size_t>(len));
  skb_reset_network_header(skb);
  walk_chain(skb, len);
  walk_options(skb, len);
  find_unfragmentable(skb, len);
  kfree(copy);
  kfree_skb(skb);
}

}  // namespace

KTEST(fuzz_ipv6_exthdrs, walks) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    walk(in, len);
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
