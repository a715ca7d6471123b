// Replay windows: the legacy one, bitmaps of any size and extended
// sequence numbers; which one an association gets; numbering on output.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>

#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

// A received number: its check, and when accepted, the window advanced.
struct step {
  u32 seq;
  int check;
};

struct replay_fixture {
  xfrm_state* x;
  replay_fixture() {
    ktest::inet_up();  // the work queues that free associations
    x = xfrm_state_alloc(nullptr);
  }
  ~replay_fixture() {
    xfrm_state_put(x);
    xfrm_state_flush_work();
  }

  // An extended record of `words` bitmap words and the given window.
  void bitmap(u32 words, u32 window, bool esn) {
    auto* r = static_cast<xfrm_replay_state_esn*>(kzalloc(sizeof(xfrm_replay_state_esn) + words * 4, GFP_KERNEL));
    r->bmp_len = words;
    r->replay_window = window;
    x->replay_esn = r;
    if (esn) x->flags |= XFRM_STATE_ESN;
  }
  // Runs the steps through the association's operations; the first
  // failing step's index, or -1.
  int run(const step* steps, int n) {
    const xfrm_replay_ops* ops = xfrm_replay_ops_of(x);
    int bad = -1;
    for (int i = 0; i < n; i++) {
      int r = ops->check(x, nullptr, cpu_to_be32(steps[i].seq));
      if (r != steps[i].check && bad < 0) bad = i;
      if (!r) ops->advance(x, cpu_to_be32(steps[i].seq));
    }
    return bad;
  }
};

KTEST(xfrm_replay, legacy_window) {
  replay_fixture f;
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  KEXPECT(f.x->repl == &xfrm_replay_legacy);
  f.x->replay.seq = 100;
  f.x->replay.bitmap = 1;
  const step steps[] = {{68, -EINVAL}, {69, 0}, {69, -EINVAL}, {0, -EINVAL}, {101, 0}};
  KEXPECT_EQ(f.run(steps, 5), -1);
  KEXPECT_EQ(f.x->replay.bitmap, 3u);  // 101 and 100; 69 fell off the left edge
  KEXPECT_EQ(f.x->stats.replay_window, 1u);
  KEXPECT_EQ(f.x->stats.replay, 1u);
  // A window of 64 keeps at most 32; a jump of 40 leaves only the new number.
  f.x->replay_window = 64;
  const step jump[] = {{141, 0}};
  KEXPECT_EQ(f.run(jump, 1), -1);
  KEXPECT_EQ(f.x->replay.bitmap, 1u);
  // No window: anything passes and nothing moves.
  f.x->replay_window = 0;
  const step any[] = {{0, 0}, {1, 0}, {1, 0}};
  KEXPECT_EQ(f.run(any, 3), -1);
  KEXPECT_EQ(f.x->replay.seq, 141u);
}

KTEST(xfrm_replay, bitmap_window_of_two_words) {
  replay_fixture f;
  f.bitmap(2, 64, false);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  KEXPECT(f.x->repl == &xfrm_replay_bmp);
  const step fill[] = {{70, 0}, {6, -EINVAL}, {7, 0}, {7, -EINVAL}, {40, 0}, {40, -EINVAL}, {71, 0}};
  KEXPECT_EQ(f.run(fill, 7), -1);
  KEXPECT_EQ(f.x->stats.replay_window, 1u);
  KEXPECT_EQ(f.x->stats.replay, 2u);
  const step jump[] = {{200, 0}, {199, 0}, {200, -EINVAL}, {137, 0}, {136, -EINVAL}};
  KEXPECT_EQ(f.run(jump, 5), -1);
  // Three numbers accepted after the jump: nothing of before survives it.
  int set = __builtin_popcount(f.x->replay_esn->bmp[0]) + __builtin_popcount(f.x->replay_esn->bmp[1]);
  KEXPECT_EQ(set, 3);
}

KTEST(xfrm_replay, extended_numbers_across_the_wrap) {
  replay_fixture f;
  f.bitmap(2, 64, true);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  KEXPECT(f.x->repl == &xfrm_replay_esn);
  f.x->replay_esn->seq = 10;
  f.x->replay_esn->seq_hi = 5;
  // The window spans the wrap: 4294967290 lies in subspace 4, below the top.
  KEXPECT_EQ(xfrm_replay_seqhi(f.x, cpu_to_be32(4294967290u)), 4u);
  KEXPECT_EQ(xfrm_replay_seqhi(f.x, cpu_to_be32(20)), 5u);
  const step steps[] = {{4294967290u, 0}, {4294967290u, -EINVAL}, {20, 0}, {20, -EINVAL}};
  KEXPECT_EQ(f.run(steps, 4), -1);
  KEXPECT_EQ(f.x->replay_esn->seq, 20u);
  KEXPECT_EQ(f.x->replay_esn->seq_hi, 5u);
  // A number whose high half was computed before the window moved on is
  // refused by the recheck after decryption.
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(6);
  KEXPECT_EQ(f.x->repl->recheck(f.x, skb, cpu_to_be32(15)), -EINVAL);
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(5);
  KEXPECT_EQ(f.x->repl->recheck(f.x, skb, cpu_to_be32(15)), 0);
  kfree_skb(skb);
  // The top moving past the low half's wrap takes the high half along.
  f.x->replay_esn->seq = 4294967295u;
  const step wrap[] = {{3, 0}};
  KEXPECT_EQ(f.run(wrap, 1), -1);
  KEXPECT_EQ(f.x->replay_esn->seq_hi, 6u);
}

KTEST(xfrm_replay, output_numbers_run_out_once) {
  static const xfrm_type numbered = {.description = "numbered", .proto = 50, .flags = XFRM_TYPE_REPLAY_PROT};
  replay_fixture f;
  f.bitmap(1, 32, true);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  f.x->type = &numbered;
  f.x->replay_esn->oseq = 0xFFFFFFFE;
  f.x->replay_esn->oseq_hi = 0xFFFFFFFF;
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KEXPECT_EQ(f.x->repl->overflow(f.x, skb), 0);  // number 2^64 - 1
  KEXPECT_EQ(XFRM_SKB_CB(skb)->seq, 0xFFFFFFFFu);
  for (int i = 0; i < 2; i++) {
    KEXPECT_EQ(f.x->repl->overflow(f.x, skb), -EOVERFLOW);
    KEXPECT(f.x->replay_esn->oseq == 0xFFFFFFFF && f.x->replay_esn->oseq_hi == 0xFFFFFFFF);
  }
  // Without a type that numbers packets nothing is counted.
  f.x->type = nullptr;
  KEXPECT_EQ(f.x->repl->overflow(f.x, skb), 0);
  kfree_skb(skb);
}

KTEST(xfrm_replay, choice_of_operations) {
  const struct {
    const char* name;
    u32 words, window;
    bool esn;
    int err;
    const xfrm_replay_ops* ops;
  } cases[] = {
      {"window wider than its bitmap", 1, 33, false, -EINVAL, nullptr},
      {"extended with no window", 1, 0, true, -EINVAL, nullptr},
      {"bitmap with no window", 1, 0, false, 0, &xfrm_replay_bmp},
      {"extended", 4, 128, true, 0, &xfrm_replay_esn},
  };
  for (auto& c : cases) {
    replay_fixture f;
    f.bitmap(c.words, c.window, c.esn);
    if (!KEXPECT_EQ(xfrm_init_replay(f.x), c.err)) printk("case: %s\n", c.name);
    if (c.ops) KEXPECT(f.x->repl == c.ops);
  }
  // A bitmap without window accepts everything and never advances.
  replay_fixture f;
  f.bitmap(1, 0, false);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  const step any[] = {{0, 0}, {5, 0}, {5, 0}};
  KEXPECT_EQ(f.run(any, 3), -1);
  KEXPECT_EQ(f.x->replay_esn->seq, 0u);
}

}  // namespace
}  // namespace zelvo
