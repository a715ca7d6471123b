// Socket filters: the interpreter on packets, trimming, the ancillary
// loads, malformed accesses ending the program with 0, and the netlink
// attribute searches on packets too short to hold an attribute.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net_filter.h>
#include <zelvo/nlattr.h>
#include <zelvo/skbuff.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

sk_buff* packet(const void* bytes, u32 len) {
  sk_buff* skb = alloc_skb(len + 8, GFP_KERNEL);
  memcpy(skb_put(skb, len), bytes, len);
  return skb;
}

// Runs a program of up to 8 instructions on the packet; the checker's
// result in *check.
u32 run(const sock_filter* prog, u32 n, const sk_buff* skb, int* check = nullptr) {
  sock_filter insns[8];
  memcpy(insns, prog, n * sizeof(sock_filter));
  int err = sk_chk_filter(insns, n);
  if (check) *check = err;
  return err ? 0xDEAD : sk_run_filter(skb, insns);
}

KTEST(filter, interpreter_cases) {
  const u8 bytes[12] = {0x45, 0x00, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4};
  sk_buff* skb = packet(bytes, sizeof bytes);
  skb->mark = 77;
  const s32 AD = SKF_AD_OFF;
  const struct {
    const char* what;
    sock_filter prog[4];
    u32 n;
    u32 result;
  } cases[] = {
      {"return constant", {{0x06, 0, 0, 0xFFFFFFFF}}, 1, 0xFFFFFFFF},
      {"word load", {{0x20, 0, 0, 4}, {0x16, 0, 0, 0}}, 2, 0xAABBCCDD},
      {"half load", {{0x28, 0, 0, 2}, {0x16, 0, 0, 0}}, 2, 0x1234},
      {"byte past the end", {{0x30, 0, 0, 12}, {0x16, 0, 0, 0}}, 2, 0},
      {"word crossing the end", {{0x20, 0, 0, 10}, {0x16, 0, 0, 0}}, 2, 0},
      {"msh", {{0xB1, 0, 0, 0}, {0x87, 0, 0, 0}, {0x16, 0, 0, 0}}, 3, 20},
      {"indirect", {{0x01, 0, 0, 8}, {0x50, 0, 0, 1}, {0x16, 0, 0, 0}}, 3, 2},
      {"divide by X zero", {{0x00, 0, 0, 9}, {0x3C, 0, 0, 0}, {0x16, 0, 0, 0}}, 3, 0},
      {"divide by one", {{0x00, 0, 0, 9}, {0x34, 0, 0, 1}, {0x16, 0, 0, 0}}, 3, 9},
      {"jump taken", {{0x80, 0, 0, 0}, {0x15, 0, 1, 12}, {0x06, 0, 0, 1}, {0x06, 0, 0, 2}}, 4, 1},
      {"scratch memory", {{0x00, 0, 0, 5}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, {0x16, 0, 0, 0}}, 4, 5},
      {"ancillary mark", {{0x20, 0, 0, static_cast<u32>(AD + SKF_AD_MARK)}, {0x16, 0, 0, 0}}, 2, 77},
      {"ancillary cpu", {{0x30, 0, 0, static_cast<u32>(AD + SKF_AD_CPU)}, {0x16, 0, 0, 0}}, 2,
       static_cast<u32>(raw_smp_processor_id())},
      {"ancillary ifindex without device", {{0x20, 0, 0, static_cast<u32>(AD + SKF_AD_IFINDEX)}, {0x16, 0, 0, 0}}, 2, 0},
      {"network header unset", {{0x30, 0, 0, static_cast<u32>(SKF_NET_OFF)}, {0x16, 0, 0, 0}}, 2, 0},
  };
  for (const auto& c : cases) {
    int check = -1;
    u32 got = run(c.prog, c.n, skb, &check);
    if (check || got != c.result) ktest::fail(__FILE__, __LINE__, c.what);
  }
  kfree_skb(skb);
}

KTEST(filter, checker_rejections) {
  const struct {
    const char* what;
    sock_filter prog[3];
    u32 n;
  } cases[] = {
      {"no return at the end", {{0x04, 0, 0, 1}}, 1},
      {"unknown opcode", {{0xFF, 0, 0, 0}, {0x06, 0, 0, 0}}, 2},
      {"scratch read before write", {{0x60, 0, 0, 3}, {0x16, 0, 0, 0}}, 2},
      {"scratch index 16", {{0x02, 0, 0, 16}, {0x16, 0, 0, 0}}, 2},
      {"jump to the end", {{0x15, 0, 1, 0}, {0x16, 0, 0, 0}}, 2},
      {"skip past the end", {{0x05, 0, 0, 1}, {0x16, 0, 0, 0}}, 2},
      {"divide by constant 0", {{0x34, 0, 0, 0}, {0x16, 0, 0, 0}}, 2},
      {"unknown ancillary", {{0x30, 0, 0, static_cast<u32>(SKF_AD_OFF + 52)}, {0x16, 0, 0, 0}}, 2},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    sock_filter insns[3];
    memcpy(insns, c.prog, sizeof insns);
    if (sk_chk_filter(insns, c.n) != -EINVAL) ktest::fail(__FILE__, __LINE__, c.what);
  }
  // Scratch written on one path only is still unwritten on the other.
  sock_filter one_path[5] = {{0x15, 0, 1, 0}, {0x02, 0, 0, 3}, {0x60, 0, 0, 3}, {0x16, 0, 0, 0}};
  KEXPECT_EQ(sk_chk_filter(one_path, 4), -EINVAL);
  KEXPECT_EQ(sk_chk_filter(one_path, BPF_MAXINSNS + 1), -EINVAL);
}

// The attribute search of a packet too short for one attribute header
// ends the program instead of searching from a wrapped length.
KTEST(filter, netlink_attribute_search_on_short_packets) {
  const sock_filter find[3] = {{0x01, 0, 0, 2},  // X := type 2
                               {0x20, 0, 0, static_cast<u32>(SKF_AD_OFF + SKF_AD_NLATTR)},
                               {0x16, 0, 0, 0}};
  const u8 two[2] = {8, 0};
  sk_buff* tiny = packet(two, sizeof two);
  KEXPECT_EQ(run(find, 3, tiny), 0u);
  kfree_skb(tiny);
  // Attributes 1 (4 bytes) then 2 (8 bytes): found at offset 4.
  const u8 attrs[12] = {4, 0, 1, 0, 8, 0, 2, 0, 9, 9, 9, 9};
  sk_buff* skb = packet(attrs, sizeof attrs);
  KEXPECT_EQ(run(find, 3, skb), 4u);
  // The nest search: a nest whose length passes the packet ends with 0.
  const sock_filter nest[3] = {{0x01, 0, 0, 2},
                               {0x20, 0, 0, static_cast<u32>(SKF_AD_OFF + SKF_AD_NLATTR_NEST)},
                               {0x16, 0, 0, 0}};
  skb->data[0] = 40;
  KEXPECT_EQ(run(nest, 3, skb), 0u);
  kfree_skb(skb);
}

KTEST(filter, trims_or_drops_through_sk_filter) {
  sock_filter keep10[1] = {{0x06, 0, 0, 10}};
  socket_filter* fp = nullptr;
  KEXPECT_EQ(sk_unattached_filter_create(&fp, keep10, 1), 0);
  KASSERT(fp != nullptr);
  u8 bytes[60] = {};
  sk_buff* skb = packet(bytes, sizeof bytes);
  KEXPECT_EQ(fp->bpf_func(skb, fp->insns), 10u);
  sk_unattached_filter_destroy(fp);
  kfree_skb(skb);
  KEXPECT_EQ(sk_unattached_filter_create(&fp, nullptr, 1), -EINVAL);
}

}  // namespace
}  // namespace zelvo
