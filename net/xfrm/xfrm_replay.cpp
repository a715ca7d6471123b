// Replay detection: the legacy window of up to 32 packets, a bitmap window
// of any size, and that with extended (64-bit) sequence numbers; each
// checks a received number before decryption, advances the window after
// it, and numbers packets going out. Key managers hear of progress
// through replay notices, throttled by a packet difference and a timer.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

namespace {

// Replay notices go to the key managers' netlink listeners; this system
// has no IPsec netlink socket, so nobody listens for them.
bool replay_notices_wanted() { return false; }

bool type_numbers_packets(const xfrm_state* x) { return x->type && (x->type->flags & XFRM_TYPE_REPLAY_PROT); }

void update_notice(xfrm_state* x) {
  if (replay_notices_wanted()) xfrm_replay_ops_of(x)->notify(x, XFRM_REPLAY_UPDATE);
}

// ---- Legacy ----

void legacy_notify(xfrm_state* x, int event);

// ---- Bitmap ring ----

bool bit_test(const xfrm_replay_state_esn* r, u32 bit) { return r->bmp[bit / 32] & (1u << (bit % 32)); }
void bit_set(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] |= 1u << (bit % 32); }
void bit_clear(xfrm_replay_state_esn* r, u32 bit) { r->bmp[bit / 32] &= ~(1u << (bit % 32)); }

// The ring bit of a number diff below the top, the top's bit being pos.
u32 bit_below(u32 pos, u32 diff, u32 w) { return pos >= diff ? (pos - diff) % w : w - (diff - pos); }

// Moves the top of the window diff numbers up from ring bit pos.
void ring_advance(xfrm_replay_state_esn* r, u32 pos, u32 diff) {
  u32 w = r->replay_window;
  if (diff < w) {
    for (u32 i = 1; i < diff; i++) bit_clear(r, (pos + i) % w);
  } else {
    memset(r->bmp, 0, ((w - 1) / 32 + 1) * sizeof(u32));
  }
}

// The check shared by the bitmap and extended windows once a number is
// known to lie at or below the top.
int ring_check(xfrm_state* x, u32 seq) {
  const xfrm_replay_state_esn* r = x->replay_esn;
  u32 diff = r->seq - seq;
  if (diff >= r->replay_window) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  if (bit_test(r, bit_below((r->seq - 1) % r->replay_window, diff, r->replay_window))) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

int check_bmp(xfrm_state* x, sk_buff*, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->replay_esn;
  u32 seq = be32_to_cpu(net_seq);
  if (!r->replay_window) return 0;
  if (!seq) return -EINVAL;
  if (seq > r->seq) return 0;
  return ring_check(x, seq);
}

void advance_bmp(xfrm_state* x, u32 net_seq) {
  xfrm_replay_state_esn* r = x->replay_esn;
  u32 w = r->replay_window;
  if (!w) return;
  u32 seq = be32_to_cpu(net_seq);
  u32 pos = (r->seq - 1) % w;
  u32 bit;
  if (seq > r->seq) {
    u32 diff = seq - r->seq;
    ring_advance(r, pos, diff);
    bit = (pos + diff) % w;
    r->seq = seq;
  } else {
    bit = bit_below(pos, r->seq - seq, w);
  }
  bit_set(r, bit);
  update_notice(x);
}

// ---- Extended sequence numbers ----

// Whether the window lies within one 32-bit subspace (else it spans the
// wrap of the low half).
bool window_in_one_subspace(const xfrm_replay_state_esn* r) { return r->seq >= r->replay_window - 1; }

int check_esn(xfrm_state* x, sk_buff*, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->replay_esn;
  u32 w = r->replay_window, top = r->seq, seq = be32_to_cpu(net_seq);
  if (!w) return 0;
  if (!seq && !r->seq_hi && top < w - 1) return -EINVAL;
  u32 bottom = top - w + 1;
  if (window_in_one_subspace(r)) {
    if (seq > top || seq < bottom) return 0;  // ahead, or in the next subspace
  } else if (seq > top && seq < bottom) {
    return 0;
  }
  return ring_check(x, seq);
}

// The window moved between the check and decryption's end.
int recheck_esn(xfrm_state* x, sk_buff* skb, u32 net_seq) {
  if (XFRM_SKB_CB(skb)->seq_hi != cpu_to_be32(xfrm_replay_seqhi(x, net_seq))) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  return check_esn(x, skb, net_seq);
}

void advance_esn(xfrm_state* x, u32 net_seq) {
  xfrm_replay_state_esn* r = x->replay_esn;
  u32 w = r->replay_window;
  if (!w) return;
  u32 seq = be32_to_cpu(net_seq);
  u32 pos = (r->seq - 1) % w;
  u32 hi = xfrm_replay_seqhi(x, net_seq);
  s32 wrap = static_cast<s32>(hi - r->seq_hi);
  u32 bit;
  if ((!wrap && seq > r->seq) || wrap > 0) {
    u32 diff = seq - r->seq;
    ring_advance(r, pos, diff);
    bit = (pos + diff) % w;
    r->seq = seq;
    if (wrap > 0) r->seq_hi++;
  } else {
    bit = bit_below(pos, r->seq - seq, w);
  }
  bit_set(r, bit);
  update_notice(x);
}

int overflow_bmp(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  xfrm_replay_state_esn* r = x->replay_esn;
  XFRM_SKB_CB(skb)->seq = cpu_to_be32(++r->oseq);
  if (!r->oseq) {
    r->oseq = 0xFFFFFFFF;
    return -EOVERFLOW;
  }
  update_notice(x);
  return 0;
}

int overflow_esn(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  xfrm_replay_state_esn* r = x->replay_esn;
  XFRM_SKB_CB(skb)->seq = cpu_to_be32(++r->oseq);
  XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(r->oseq_hi);
  if (!r->oseq) {
    XFRM_SKB_CB(skb)->seq_hi = cpu_to_be32(++r->oseq_hi);
    if (!r->oseq_hi) {
      r->oseq = r->oseq_hi = 0xFFFFFFFF;
      return -EOVERFLOW;
    }
  }
  update_notice(x);
  return 0;
}

// ---- Notices ----

void send_notice(xfrm_state* x, int event) {
  km_state_notify(x, event);
  if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
    x->extra_flags &= ~XFRM_REPLAY_DEFERRED;
}

// Whether an update is too small to tell (fewer than replay_maxdiff
// numbers in and out since the last notice).
bool below_threshold(const xfrm_state* x, u32 in, u32 in_then, u32 out, u32 out_then) {
  return x->replay_maxdiff && in - in_then < x->replay_maxdiff && out - out_then < x->replay_maxdiff;
}

void legacy_notify(xfrm_state* x, int event) {
  if (event == XFRM_REPLAY_UPDATE &&
      below_threshold(x, x->replay.seq, x->preplay.seq, x->replay.oseq, x->preplay.oseq)) {
    if (!(x->extra_flags & XFRM_REPLAY_DEFERRED)) return;
    event = XFRM_REPLAY_TIMEOUT;
  } else if (event == XFRM_REPLAY_TIMEOUT && !memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
    x->extra_flags |= XFRM_REPLAY_DEFERRED;
    return;
  }
  x->preplay = x->replay;
  send_notice(x, event);
}

void bmp_notify(xfrm_state* x, int event) {
  xfrm_replay_state_esn *r = x->replay_esn, *p = x->preplay_esn;
  if (!p) return;
  if (event == XFRM_REPLAY_UPDATE && below_threshold(x, r->seq, p->seq, r->oseq, p->oseq)) {
    if (!(x->extra_flags & XFRM_REPLAY_DEFERRED)) return;
    event = XFRM_REPLAY_TIMEOUT;
  } else if (event == XFRM_REPLAY_TIMEOUT && !memcmp(r, p, xfrm_replay_state_esn_len(r))) {
    x->extra_flags |= XFRM_REPLAY_DEFERRED;
    return;
  }
  memcpy(p, r, xfrm_replay_state_esn_len(r));
  send_notice(x, event);
}

}  // namespace

// ---- The legacy window ----

int xfrm_replay_check(xfrm_state* x, sk_buff*, u32 net_seq) {
  u32 seq = be32_to_cpu(net_seq);
  u32 window = x->replay_window < 32 ? x->replay_window : 32;
  if (!x->replay_window) return 0;
  if (!seq) return -EINVAL;  // 0 is never sent
  if (seq > x->replay.seq) return 0;
  u32 diff = x->replay.seq - seq;
  if (diff >= window) {
    x->stats.replay_window++;
    return -EINVAL;
  }
  if (x->replay.bitmap & (1u << diff)) {
    x->stats.replay++;
    return -EINVAL;
  }
  return 0;
}

void xfrm_replay_advance(xfrm_state* x, u32 net_seq) {
  if (!x->replay_window) return;
  u32 seq = be32_to_cpu(net_seq);
  if (seq > x->replay.seq) {
    u32 diff = seq - x->replay.seq;
    bool kept = diff < x->replay_window && diff < 32;  // a shift of 32 or more leaves nothing
    x->replay.bitmap = kept ? (x->replay.bitmap << diff) | 1 : 1;
    x->replay.seq = seq;
  } else {
    x->replay.bitmap |= 1u << (x->replay.seq - seq);
  }
  update_notice(x);
}

int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  XFRM_SKB_CB(skb)->seq = cpu_to_be32(++x->replay.oseq);
  if (!x->replay.oseq) {
    x->replay.oseq = 0xFFFFFFFF;
    return -EOVERFLOW;
  }
  update_notice(x);
  return 0;
}

u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->replay_esn;
  if (!(x->flags & XFRM_STATE_ESN) || !r) return 0;
  u32 seq = be32_to_cpu(net_seq);
  u32 bottom = r->seq - r->replay_window + 1;
  if (window_in_one_subspace(r)) return seq < bottom ? r->seq_hi + 1 : r->seq_hi;
  return seq >= bottom ? r->seq_hi - 1 : r->seq_hi;
}

const xfrm_replay_ops xfrm_replay_legacy = {xfrm_replay_advance, xfrm_replay_check, xfrm_replay_check, legacy_notify,
                                            xfrm_replay_overflow};
const xfrm_replay_ops xfrm_replay_bmp = {advance_bmp, check_bmp, check_bmp, bmp_notify, overflow_bmp};
const xfrm_replay_ops xfrm_replay_esn = {advance_esn, check_esn, recheck_esn, bmp_notify, overflow_esn};

const xfrm_replay_ops* xfrm_replay_ops_of(const xfrm_state* x) { return x->repl ? x->repl : &xfrm_replay_legacy; }

int xfrm_init_replay(xfrm_state* x) {
  const xfrm_replay_state_esn* r = x->replay_esn;
  if (!r) {
    x->repl = &xfrm_replay_legacy;
    return 0;
  }
  if (r->replay_window > r->bmp_len * 32) return -EINVAL;
  if (x->flags & XFRM_STATE_ESN) {
    if (!r->replay_window) return -EINVAL;
    x->repl = &xfrm_replay_esn;
  } else {
    x->repl = &xfrm_replay_bmp;
  }
  return 0;
}

void xfrm_replay_timer_handler(unsigned long data) {
  auto* x = reinterpret_cast<xfrm_state*>(data);
  spin_lock(&x->lock);
  if (x->km_state == XFRM_STATE_VALID) {
    if (replay_notices_wanted()) xfrm_replay_ops_of(x)->notify(x, XFRM_REPLAY_TIMEOUT);
    else x->extra_flags |= XFRM_REPLAY_DEFERRED;
  }
  spin_unlock(&x->lock);
}

}  // namespace zelvo
