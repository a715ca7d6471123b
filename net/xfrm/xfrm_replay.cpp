// Replay detection: a window of the last 32 sequence numbers seen below the
// highest one, as a bitmap whose bit 0 is the highest.
#include <zelvo/errno.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>

namespace zelvo {

int xfrm_replay_check(xfrm_state* x, sk_buff*, u32 net_seq) {
  u32 seq = be32_to_cpu(net_seq);
  u32 window = x->replay_window < 32 ? x->replay_window : 32;
  if (!seq) return -EINVAL;  // 0 is never sent
  if (seq > x->replay.seq) return 0;
  u32 diff = x->replay.seq - seq;
  if (diff >= window) return -EINVAL;
  if (x->replay.bitmap & (1u << diff)) return -EINVAL;
  return 0;
}

void xfrm_replay_advance(xfrm_state* x, u32 net_seq) {
  u32 seq = be32_to_cpu(net_seq);
  if (seq > x->replay.seq) {
    u32 diff = seq - x->replay.seq;
    x->replay.bitmap = diff < 32 ? (x->replay.bitmap << diff) | 1 : 1;
    x->replay.seq = seq;
  } else {
    x->replay.bitmap |= 1u << (x->replay.seq - seq);
  }
}

int xfrm_replay_overflow(xfrm_state* x, u32* seq_out) {
  if (x->replay.oseq == 0xFFFFFFFFu) return -EOVERFLOW;
  *seq_out = cpu_to_be32(++x->replay.oseq);
  return 0;
}

}  // namespace zelvo
