// The cache information record of a destination entry in a routing
// message: ticks shown as user clock ticks, a last use stamped in the future
// taken as now, the expiry's sign kept, and a record that does not fit.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/net/dst.h>
#include <zelvo/nlattr.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(rtnl_cacheinfo, record_of_a_destination_entry) {
  const struct {
    s32 idle;  // ticks since the last use; negative: stamped ahead of now
    long expires;
    s32 lastuse_shown, expires_shown;
  } cases[] = {
      {1000, 0, 100, 0},
      {-30, 500, 0, 50},
      {0, -500, 0, -50},
      {5, 0x7fffffff, 0, 214748364},
  };
  for (const auto& c : cases) {
    dst_entry dst{};
    atomic_set(&dst.__refcnt, 3);
    dst.__use = 7;
    dst.lastuse = static_cast<u32>(jiffies) - static_cast<u32>(c.idle);
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    KASSERT(skb);
    KEXPECT_EQ(rtnl_put_cacheinfo(skb, &dst, 9, c.expires, 113), 0);
    auto* a = reinterpret_cast<nlattr*>(skb->data);
    KEXPECT_EQ(a->nla_type, 12);
    KEXPECT_EQ(nla_len(a), static_cast<int>(sizeof(rta_cacheinfo)));
    rta_cacheinfo ci;
    memcpy(&ci, nla_data(a), sizeof ci);
    KEXPECT_EQ(ci.rta_clntref, 3u);
    KEXPECT_EQ(static_cast<s32>(ci.rta_lastuse), c.lastuse_shown);
    KEXPECT_EQ(ci.rta_expires, c.expires_shown);
    KEXPECT_EQ(ci.rta_error, 113u);
    KEXPECT_EQ(ci.rta_used, 7u);
    KEXPECT_EQ(ci.rta_id, 9u);
    KEXPECT_EQ(ci.rta_ts, 0u);
    KEXPECT_EQ(ci.rta_tsage, 0u);
    kfree_skb(skb);
  }
}

KTEST(rtnl_cacheinfo, a_record_that_does_not_fit_adds_nothing) {
  dst_entry dst{};
  sk_buff* skb = alloc_skb(32, GFP_KERNEL);
  KASSERT(skb);
  skb_reserve(skb, skb_tailroom(skb) - 32);
  KEXPECT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), -EMSGSIZE);
  KEXPECT_EQ(skb->len, 0u);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
