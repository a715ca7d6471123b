// Netlink attributes: the validation rules of every kind, walking and
// parsing malformed streams, copies, and building attributes in a buffer.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/nlattr.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// A stream of attributes built by hand, copied into a heap buffer of
// exactly its length so that a read past the end is caught.
class stream {
 public:
  // Appends an attribute with the given payload; pad adds the alignment.
  stream& add(u16 type, const void* payload, int n, bool pad = true) {
    nlattr hdr{static_cast<u16>(n + NLA_HDRLEN), type};
    memcpy(bytes_ + len_, &hdr, sizeof(hdr));
    if (n) memcpy(bytes_ + len_ + NLA_HDRLEN, payload, static_cast<size_t>(n));
    len_ += pad ? nla_total_size(n) : nla_attr_size(n);
    return *this;
  }
  stream& raw(const void* b, int n) {
    memcpy(bytes_ + len_, b, static_cast<size_t>(n));
    len_ += n;
    return *this;
  }
  // The copy is made at the first call; add nothing after it.
  const nlattr* head() {
    if (copy_) return reinterpret_cast<const nlattr*>(copy_);
    copy_ = static_cast<u8*>(kmalloc(static_cast<size_t>(len_ ? len_ : 1), GFP_KERNEL));
    memcpy(copy_, bytes_, static_cast<size_t>(len_));
    return reinterpret_cast<const nlattr*>(copy_);
  }
  int len() const { return len_; }
  ~stream() { kfree(copy_); }

 private:
  alignas(4) u8 bytes_[256] = {};
  int len_ = 0;
  u8* copy_ = nullptr;
};

KTEST(nlattr, validation_rules_of_every_kind) {
  const char zeros[16] = {};
  const struct {
    u16 kind, len;
    const char* payload;
    int n;
    int expected;
  } cases[] = {
      {NLA_UNSPEC, 0, zeros, 0, 0},
      {NLA_UNSPEC, 3, zeros, 2, -ERANGE},
      {NLA_UNSPEC, 3, zeros, 3, 0},
      {NLA_U8, 0, zeros, 0, -ERANGE},
      {NLA_U8, 0, zeros, 1, 0},
      {NLA_U16, 0, zeros, 1, -ERANGE},
      {NLA_U16, 0, zeros, 2, 0},
      {NLA_U32, 0, zeros, 3, -ERANGE},
      {NLA_U32, 0, zeros, 4, 0},
      {NLA_U32, 6, zeros, 4, -ERANGE},  // a policy length overrides the minimum
      {NLA_U32, 6, zeros, 6, 0},
      {NLA_U64, 0, zeros, 7, -ERANGE},
      {NLA_U64, 0, zeros, 8, 0},
      {NLA_MSECS, 0, zeros, 7, -ERANGE},
      {NLA_MSECS, 0, zeros, 8, 0},
      {NLA_S8, 0, zeros, 0, -ERANGE},
      {NLA_S16, 0, zeros, 1, -ERANGE},
      {NLA_S32, 0, zeros, 3, -ERANGE},
      {NLA_S64, 0, zeros, 7, -ERANGE},
      {NLA_S64, 0, zeros, 9, 0},
      {NLA_FLAG, 0, zeros, 0, 0},
      {NLA_FLAG, 0, zeros, 4, -ERANGE},
      {NLA_NESTED, 0, zeros, 0, 0},  // an empty nest is accepted
      {NLA_NESTED, 0, zeros, 2, -ERANGE},
      {NLA_NESTED, 0, zeros, 4, 0},
      {NLA_STRING, 0, "", 0, -ERANGE},
      {NLA_STRING, 0, "abcdefgh", 8, 0},
      {NLA_STRING, 3, "abc", 4, 0},  // the trailing NUL does not count
      {NLA_STRING, 3, "abcd", 4, -ERANGE},
      {NLA_STRING, 3, "ab\0\0", 4, 0},
      {NLA_NUL_STRING, 3, "ab", 3, 0},
      {NLA_NUL_STRING, 3, "abcd", 4, -EINVAL},
      {NLA_NUL_STRING, 3, "abc", 4, 0},
      {NLA_NUL_STRING, 2, "abc", 4, -EINVAL},  // NUL beyond the first len + 1 bytes
      {NLA_NUL_STRING, 3, "a\0cd", 4, -ERANGE},  // terminated early, still too long
      {NLA_NUL_STRING, 0, "", 0, -EINVAL},
      {NLA_NUL_STRING, 0, "abc", 3, -EINVAL},
      {NLA_NUL_STRING, 0, "abcdefg", 8, 0},
      {NLA_BINARY, 0, zeros, 13, 0},
      {NLA_BINARY, 4, zeros, 4, 0},
      {NLA_BINARY, 4, zeros, 5, -ERANGE},
  };
  for (auto& c : cases) {
    nla_policy policy[2] = {{NLA_FLAG, 0}, {c.kind, c.len}};
    stream s;
    s.add(1, c.payload, c.n);
    if (!KEXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), c.expected))
      printk(KERN_ERR "case: kind %u len %u payload %d\n", c.kind, c.len, c.n);
  }
}

KTEST(nlattr, nested_compat_needs_a_whole_attribute_after_its_structure) {
  nla_policy policy[2] = {{}, {NLA_NESTED_COMPAT, 6}};
  alignas(4) u8 payload[16] = {};
  const struct {
    int n;
    u16 inner_len;
    int expected;
  } cases[] = {
      {5, 0, -ERANGE},   // shorter than the structure
      {6, 0, 0},         // the structure alone
      {7, 0, 0},         // not yet at the aligned end
      {9, 0, -ERANGE},   // past the aligned end without a whole header
      {12, 4, 0},        // an empty attribute after the structure
      {12, 8, -ERANGE},  // its length reaches past the payload
      {16, 8, 0},
  };
  for (auto& c : cases) {
    nlattr inner{c.inner_len, 1};
    memcpy(payload + 8, &inner, sizeof(inner));
    stream s;
    s.add(1, payload, c.n);
    if (!KEXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), c.expected))
      printk(KERN_ERR "case: payload %d inner %u\n", c.n, c.inner_len);
  }
}

KTEST(nlattr, validation_skips_unknown_types_ignores_flag_bits_and_stops_at_malformed_headers) {
  nla_policy policy[3] = {{}, {NLA_U32, 0}, {NLA_FLAG, 0}};
  const char four[4] = {1, 2, 3, 4};
  {
    stream s;  // type 0 and types above maxtype are not checked
    s.add(0, four, 1).add(3, four, 1);
    KEXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), 0);
  }
  {
    stream s;  // the flag bits are masked off: this is type 2
    s.add(NLA_F_NESTED | 2, four, 4);
    KEXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), -ERANGE);
  }
  {
    stream s;  // the first error stands
    s.add(1, four, 4).add(2, four, 1).add(1, four, 1);
    KEXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), -ERANGE);
  }
  // Malformed headers end the walk quietly: a length below the header, a
  // length past the stream, and a stream shorter than a header.
  const u8 bad_headers[][4] = {{2, 0, 2, 0}, {16, 0, 2, 0}};
  for (auto& h : bad_headers) {
    stream s;
    s.raw(h, 4).add(2, four, 4);
    KEXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), 0);
  }
  stream s;
  s.raw(four, 3);
  KEXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), 0);
  KEXPECT(nla_find(s.head(), s.len(), 1) == nullptr);
}

KTEST(nlattr, parse_keeps_the_last_of_each_type_and_reports_leftover_bytes) {
  nla_policy policy[6] = {{}, {}, {NLA_U8, 0}, {}, {}, {NLA_U32, 0}};
  const u32 first = 1, second = 2;
  stream s;
  s.add(5, &first, 4).add(9, &first, 4).add(5, &second, 4).add(0, &first, 4);
  const u8 stray[2] = {0xaa, 0xbb};
  s.raw(stray, 2);
  nlattr* tb[6];
  memset(tb, 0x5a, sizeof(tb));
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(nla_parse(tb, 5, s.head(), s.len(), policy), 0);
  printk("\n");
  KEXPECT(strstr(ktest::log_since(mark), "netlink: 2 bytes leftover after parsing attributes.") != nullptr);
  for (int t = 0; t < 5; t++) KEXPECT(tb[t] == nullptr);
  KASSERT(tb[5] != nullptr);
  u32 value;
  KEXPECT_EQ(nla_memcpy(&value, tb[5], 4), 4);
  KEXPECT_EQ(value, 2u);
  KEXPECT(nla_find(s.head(), s.len(), 5) == s.head());  // the first of type 5

  // A failing attribute stops the parse with what was stored so far; no
  // policy means no validation.
  stream bad;
  bad.add(5, &first, 4).add(2, &first, 0).add(3, &first, 4);
  KEXPECT_EQ(nla_parse(tb, 5, bad.head(), bad.len(), policy), -ERANGE);
  KEXPECT(tb[5] != nullptr && tb[3] == nullptr);
  KEXPECT_EQ(nla_parse(tb, 5, bad.head(), bad.len(), nullptr), 0);
  KEXPECT(tb[2] != nullptr && tb[3] != nullptr);

  // A last attribute without its padding leaves a negative remainder,
  // which is not reported.
  stream unpadded;
  unpadded.add(5, "hello", 5, false);
  mark = ktest::log_mark();
  KEXPECT_EQ(nla_parse(tb, 5, unpadded.head(), unpadded.len(), nullptr), 0);
  printk("\n");
  KEXPECT(strstr(ktest::log_since(mark), "leftover") == nullptr);
  KEXPECT(tb[5] != nullptr);
}

KTEST(nlattr, policy_len_counts_lengths_and_minimums) {
  nla_policy policy[] = {{NLA_U8, 0}, {NLA_STRING, 0}, {NLA_U64, 0}, {NLA_BINARY, 5}, {NLA_NESTED, 0}};
  // 8 + 0 + 12 + 12 + 8
  KEXPECT_EQ(nla_policy_len(policy, 5), 40);
}

KTEST(nlattr, copies_and_comparisons) {
  stream s;
  s.add(1, "hello", 6);
  const nlattr* nla = s.head();
  char buf[4];
  KEXPECT_EQ(nla_strlcpy(buf, nla, sizeof(buf)), 5u);
  KEXPECT_STREQ(buf, "hel");
  char big[8];
  memset(big, 'x', sizeof(big));
  KEXPECT_EQ(nla_strlcpy(big, nla, sizeof(big)), 5u);
  KEXPECT_STREQ(big, "hello");
  KEXPECT_EQ(nla_strlcpy(nullptr, nla, 0), 5u);

  KEXPECT_EQ(nla_memcpy(big, nla, 3), 3);
  KEXPECT_EQ(nla_memcpy(big, nla, 100), 6);
  KEXPECT_EQ(nla_memcpy(big, nla, -1), 0);

  KEXPECT_EQ(nla_strcmp(nla, "hello"), 0);
  KEXPECT(nla_strcmp(nla, "help!") != 0);
  KEXPECT_EQ(nla_strcmp(nla, "hell"), 1);
  KEXPECT_EQ(nla_memcmp(nla, "hello", 6), 0);
  KEXPECT_EQ(nla_memcmp(nla, "hello", 5), 1);
  KEXPECT(nla_memcmp(nla, "hellO", 6) > 0);
}

KTEST(nlattr, building_pads_with_zeros_and_refuses_what_does_not_fit) {
  sk_buff* skb = alloc_skb(20, GFP_KERNEL);
  KASSERT(skb != nullptr);
  memset(skb->head, 0xee, 20);
  KEXPECT_EQ(nla_put(skb, 7, 5, "abcde"), 0);
  KEXPECT_EQ(skb->len, 12u);
  auto* nla = reinterpret_cast<nlattr*>(skb->data);
  KEXPECT_EQ(nla->nla_len, 9u);
  KEXPECT_EQ(nla_type(nla), 7);
  KEXPECT_EQ(memcmp(skb->data + 4, "abcde\0\0\0", 8), 0);

  // 8 bytes left: a 5-byte payload needs 12.
  KEXPECT_EQ(nla_put(skb, 1, 5, "abcde"), -EMSGSIZE);
  KEXPECT(nla_reserve(skb, 1, 5) == nullptr);
  KEXPECT_EQ(nla_put(skb, 1, -1, "abcde"), -EMSGSIZE);
  KEXPECT_EQ(skb->len, 12u);

  // No header: rounded up and zeroed; append copies exactly n bytes.
  KEXPECT_EQ(nla_put_nohdr(skb, 3, "xyz"), 0);
  KEXPECT_EQ(skb->len, 16u);
  KEXPECT_EQ(memcmp(skb->data + 12, "xyz\0", 4), 0);
  KEXPECT_EQ(nla_append(skb, 5, "12345"), -EMSGSIZE);
  KEXPECT_EQ(nla_append(skb, 3, "123"), 0);
  KEXPECT_EQ(skb->len, 19u);
  KEXPECT(nla_reserve_nohdr(skb, 2) == nullptr);
  KEXPECT_EQ(nla_put_nohdr(skb, 1, "q"), -EMSGSIZE);

  // A buffer with paged data has no tail room.
  sk_buff* paged = alloc_skb(64, GFP_KERNEL);
  paged->data_len = 4;
  KEXPECT_EQ(nla_put(paged, 1, 0, nullptr), -EMSGSIZE);
  KEXPECT(nla_reserve_nohdr(paged, 4) == nullptr);
  paged->data_len = 0;
  nlattr* r = nla_reserve(paged, 2, 0);
  KEXPECT(r != nullptr && r->nla_len == 4);
  kfree_skb(paged);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
