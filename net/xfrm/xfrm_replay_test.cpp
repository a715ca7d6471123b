// Replay windows: the legacy one, bitmaps of any size and extended
// sequence numbers; which one an association gets; numbering on output.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netlink.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>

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
    r->bitmap_words = words;
    r->window = window;
    x->esn_replay = r;
    if (esn) x->flags |= XFRM_STATE_ESN;
  }
  // Runs the steps through the association's operations; the first
  // failing step's index, or -1.
  int run(const step* steps, int n) {
    const replay_operations* ops = xfrm_replay_ops_of(x);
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
  KEXPECT(f.x->replay_ops == &xfrm_replay_legacy);
  f.x->replay.in_seq = 100;
  f.x->replay.in_bitmap = 1;
  const step steps[] = {{68, -EINVAL}, {69, 0}, {69, -EINVAL}, {0, -EINVAL}, {101, 0}};
  KEXPECT_EQ(f.run(steps, 5), -1);
  KEXPECT_EQ(f.x->replay.in_bitmap, 3u);  // 101 and 100; 69 fell off the left edge
  KEXPECT_EQ(f.x->counters.replay_window, 1u);
  KEXPECT_EQ(f.x->counters.replay, 1u);
  // A window of 64 keeps at most 32; a jump of 40 leaves only the new number.
  f.x->legacy_window = 64;
  const step jump[] = {{141, 0}};
  KEXPECT_EQ(f.run(jump, 1), -1);
  KEXPECT_EQ(f.x->replay.in_bitmap, 1u);
  // No window: anything passes and nothing moves.
  f.x->legacy_window = 0;
  const step any[] = {{0, 0}, {1, 0}, {1, 0}};
  KEXPECT_EQ(f.run(any, 3), -1);
  KEXPECT_EQ(f.x->replay.in_seq, 141u);
}

KTEST(xfrm_replay, bitmap_window_of_two_words) {
  replay_fixture f;
  f.bitmap(2, 64, false);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  KEXPECT(f.x->replay_ops == &xfrm_replay_bmp);
  const step fill[] = {{70, 0}, {6, -EINVAL}, {7, 0}, {7, -EINVAL}, {40, 0}, {40, -EINVAL}, {71, 0}};
  KEXPECT_EQ(f.run(fill, 7), -1);
  KEXPECT_EQ(f.x->counters.replay_window, 1u);
  KEXPECT_EQ(f.x->counters.replay, 2u);
  const step jump[] = {{200, 0}, {199, 0}, {200, -EINVAL}, {137, 0}, {136, -EINVAL}};
  KEXPECT_EQ(f.run(jump, 5), -1);
  // Three numbers accepted after the jump: nothing of before survives it.
  int set = __builtin_popcount(f.x->esn_replay->bitmap[0]) + __builtin_popcount(f.x->esn_replay->bitmap[1]);
  KEXPECT_EQ(set, 3);
}

KTEST(xfrm_replay, extended_numbers_across_the_wrap) {
  replay_fixture f;
  f.bitmap(2, 64, true);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  KEXPECT(f.x->replay_ops == &xfrm_replay_esn);
  f.x->esn_replay->in_seq = 10;
  f.x->esn_replay->in_seq_hi = 5;
  // The window spans the wrap: 4294967290 lies in subspace 4, below the top.
  KEXPECT_EQ(xfrm_replay_seqhi(f.x, cpu_to_be32(4294967290u)), 4u);
  KEXPECT_EQ(xfrm_replay_seqhi(f.x, cpu_to_be32(20)), 5u);
  const step steps[] = {{4294967290u, 0}, {4294967290u, -EINVAL}, {20, 0}, {20, -EINVAL}};
  KEXPECT_EQ(f.run(steps, 4), -1);
  KEXPECT_EQ(f.x->esn_replay->in_seq, 20u);
  KEXPECT_EQ(f.x->esn_replay->in_seq_hi, 5u);
  // A number whose high half was computed before the window moved on is
  // refused by the recheck after decryption.
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(6);
  KEXPECT_EQ(f.x->replay_ops->recheck(f.x, skb, cpu_to_be32(15)), -EINVAL);
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(5);
  KEXPECT_EQ(f.x->replay_ops->recheck(f.x, skb, cpu_to_be32(15)), 0);
  kfree_skb(skb);
  // The top moving past the low half's wrap takes the high half along.
  f.x->esn_replay->in_seq = 4294967295u;
  const step wrap[] = {{3, 0}};
  KEXPECT_EQ(f.run(wrap, 1), -1);
  KEXPECT_EQ(f.x->esn_replay->in_seq_hi, 6u);
}

KTEST(xfrm_replay, output_numbers_run_out_once) {
  static const xfrm_type numbered = {.description = "numbered", .proto = 50, .flags = XFRM_TYPE_REPLAY_PROT};
  replay_fixture f;
  f.bitmap(1, 32, true);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  f.x->transform = &numbered;
  f.x->esn_replay->out_seq = 0xFFFFFFFE;
  f.x->esn_replay->out_seq_hi = 0xFFFFFFFF;
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KEXPECT_EQ(f.x->replay_ops->overflow(f.x, skb), 0);  // number 2^64 - 1
  KEXPECT_EQ(XFRM_SKB_CB(skb)->seq, 0xFFFFFFFFu);
  for (int i = 0; i < 2; i++) {
    KEXPECT_EQ(f.x->replay_ops->overflow(f.x, skb), -EOVERFLOW);
    KEXPECT(f.x->esn_replay->out_seq == 0xFFFFFFFF && f.x->esn_replay->out_seq_hi == 0xFFFFFFFF);
  }
  // Without a type that numbers packets nothing is counted.
  f.x->transform = nullptr;
  KEXPECT_EQ(f.x->replay_ops->overflow(f.x, skb), 0);
  kfree_skb(skb);
}

KTEST(xfrm_replay, choice_of_operations) {
  const struct {
    const char* name;
    u32 words, window;
    bool esn;
    int err;
    const replay_operations* ops;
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
    if (c.ops) KEXPECT(f.x->replay_ops == c.ops);
  }
  // A bitmap without window accepts everything and never advances.
  replay_fixture f;
  f.bitmap(1, 0, false);
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  const step any[] = {{0, 0}, {5, 0}, {5, 0}};
  KEXPECT_EQ(f.run(any, 3), -1);
  KEXPECT_EQ(f.x->esn_replay->in_seq, 0u);
}

// The IPsec netlink socket a key manager would make, with a listener on
// the replay notices' group, and a key manager recording the notices.
constexpr int NETLINK_XFRM = 6;
struct notice_listener {
  socket* user = nullptr;
  key_manager km{};
  static inline int events[8];
  static inline int count;
  notice_listener() {
    count = 0;
    xfrm_nlsk = netlink_kernel_create(&init_net, NETLINK_XFRM, nullptr);
    KASSERT(xfrm_nlsk);
    KASSERT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_XFRM, &user) == 0);
    sockaddr_nl addr = {AF_NETLINK, 0, 0, 1u << (5 - 1)};
    KASSERT(kernel_bind(user, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    km.id = "replay-notices";
    km.state_notify = [](xfrm_state*, const key_event* c) {
      if (c->message_type == XFRM_MSG_NEWAE && count < 8) events[count++] = static_cast<int>(c->info);
      return 0;
    };
    xfrm_register_km(&km);
  }
  ~notice_listener() {
    xfrm_unregister_km(&km);
    sock_release(user);
    netlink_kernel_release(xfrm_nlsk);
    xfrm_nlsk = nullptr;
  }
};

// Notices are throttled: with replay_max_diff 10, the tenth update since
// the last notice is told; a timer run with nothing new only defers, and
// the next update is then told as a timeout. Alike for the legacy window
// and the extended one.
KTEST(xfrm_replay, notices_by_count_and_by_timer) {
  for (int variant = 0; variant < 2; variant++) {
    bool extended = variant == 1;
    replay_fixture f;
    notice_listener l;
    if (extended) {
      f.bitmap(2, 64, true);
      f.x->notified_esn_replay = static_cast<xfrm_replay_state_esn*>(
          kmemdup(f.x->esn_replay, xfrm_replay_state_esn_len(f.x->esn_replay), GFP_KERNEL));
    }
    f.x->legacy_window = 32;
    KEXPECT_EQ(xfrm_init_replay(f.x), 0);
    f.x->sa_state = XFRM_STATE_VALID;
    f.x->replay_max_diff = 10;
    f.x->replay_max_age = 10000;
    step nine[9];
    for (u32 i = 0; i < 9; i++) nine[i] = {i + 1, 0};
    KEXPECT_EQ(f.run(nine, 9), -1);
    KEXPECT_EQ(l.count, 0);
    const step tenth[] = {{10, 0}};
    KEXPECT_EQ(f.run(tenth, 1), -1);
    KEXPECT_EQ(l.count, 1);
    KEXPECT_EQ(l.events[0], XFRM_REPLAY_UPDATE);
    KEXPECT(timer_pending(&f.x->replay_timer));
    xfrm_replay_timer_handler(reinterpret_cast<unsigned long>(f.x));
    KEXPECT_EQ(l.count, 1);
    KEXPECT(f.x->extra_flags & XFRM_REPLAY_DEFERRED);
    const step eleventh[] = {{11, 0}};
    KEXPECT_EQ(f.run(eleventh, 1), -1);
    KEXPECT_EQ(l.count, 2);
    KEXPECT_EQ(l.events[1], XFRM_REPLAY_TIMEOUT);
    del_timer_sync(&f.x->replay_timer);
  }
  // Without a listener nothing is told; the timer leaves the notice to
  // the next update.
  replay_fixture f;
  f.x->legacy_window = 32;
  KEXPECT_EQ(xfrm_init_replay(f.x), 0);
  f.x->sa_state = XFRM_STATE_VALID;
  xfrm_replay_timer_handler(reinterpret_cast<unsigned long>(f.x));
  KEXPECT(f.x->extra_flags & XFRM_REPLAY_DEFERRED);
}

}  // namespace
}  // namespace zelvo
