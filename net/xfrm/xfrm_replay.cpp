// Replay detection: the legacy window of up to 32 packets, a bitmap window
// of any size, and that with extended (64-bit) sequence numbers; each
// checks a received number before decryption, advances the window after
// it, and numbers packets going out. Key managers hear of progress
// through replay notices, throttled by a packet difference and a timer.
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/netlink.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

sock* xfrm_nlsk;

namespace {

// Replay notices go to the key managers' netlink listeners: only when a
// key manager made the IPsec netlink socket and its group has a listener.
constexpr unsigned int XFRM_NLGRP_AEVENTS = 5;
bool replay_notices_wanted() { return xfrm_nlsk && netlink_has_listeners(xfrm_nlsk, XFRM_NLGRP_AEVENTS); }

bool type_numbers_packets(const xfrm_state* x) { return x->transform && (x->transform->flags & XFRM_TYPE_REPLAY_PROT); }

void update_notice(xfrm_state* x) {
  if (replay_notices_wanted()) xfrm_replay_ops_of(x)->notify(x, XFRM_REPLAY_UPDATE);
}

// ---- Bitmap ring ----

bool bit_test(const xfrm_replay_state_esn* r, u32 bit) { return r->bitmap[bit / 32] & (1u << (bit % 32)); }
void bit_set(xfrm_replay_state_esn* r, u32 bit) { r->bitmap[bit / 32] |= 1u << (bit % 32); }
void bit_clear(xfrm_replay_state_esn* r, u32 bit) { r->bitmap[bit / 32] &= ~(1u << (bit % 32)); }

// The ring bit of a number diff below the top, the top's bit being pos.
u32 bit_below(u32 pos, u32 diff, u32 w) { return pos >= diff ? (pos - diff) % w : w - (diff - pos); }

// Moves the top of the window diff numbers up from ring bit pos.
void ring_advance(xfrm_replay_state_esn* r, u32 pos, u32 diff) {
  u32 w = r->window;
  if (diff < w) {
    for (u32 i = 1; i < diff; i++) bit_clear(r, (pos + i) % w);
  } else {
    memset(r->bitmap, 0, ((w - 1) / 32 + 1) * sizeof(u32));
  }
}

// The check shared by the bitmap and extended windows once a number is
// known to lie at or below the top.
int ring_check(xfrm_state* x, u32 seq) {
  const xfrm_replay_state_esn* r = x->esn_replay;
  u32 diff = r->in_seq - seq;
  if (diff >= r->window) {
    x->counters.replay_window++;
    return -EINVAL;
  }
  if (bit_test(r, bit_below((r->in_seq - 1) % r->window, diff, r->window))) {
    x->counters.replay++;
    return -EINVAL;
  }
  return 0;
}

// Whether the extended window lies within one 32-bit subspace (else it
// spans the wrap of the low half).
bool window_in_one_subspace(const xfrm_replay_state_esn* r) { return r->in_seq >= r->window - 1; }

// ---- Notices ----

void send_notice(xfrm_state* x, int event) {
  key_event c{static_cast<u32>(event), 0, 0, XFRM_MSG_NEWAE, nullptr};
  km_state_notify(x, &c);
  if (x->replay_max_age && !mod_timer(&x->replay_timer, jiffies + x->replay_max_age))
    x->extra_flags &= ~XFRM_REPLAY_DEFERRED;
}

// Whether an update is too small to tell (fewer than replay_max_diff
// numbers in and out since the last notice).
bool below_threshold(const xfrm_state* x, u32 in, u32 in_then, u32 out, u32 out_then) {
  return x->replay_max_diff && in - in_then < x->replay_max_diff && out - out_then < x->replay_max_diff;
}

}  // namespace

// ---- Bitmap and extended windows ----

int xfrm_replay_check_bmp(xfrm_state* x, sk_buff*, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->esn_replay;
  u32 seq = be32_to_cpu(net_seq);
  if (!r->window) return 0;
  if (!seq) return -EINVAL;
  if (seq > r->in_seq) return 0;
  return ring_check(x, seq);
}

void xfrm_replay_advance_bmp(xfrm_state* x, u32 net_seq) {
  xfrm_replay_state_esn* r = x->esn_replay;
  u32 w = r->window;
  if (!w) return;
  u32 seq = be32_to_cpu(net_seq);
  u32 pos = (r->in_seq - 1) % w;
  u32 bit;
  if (seq > r->in_seq) {
    u32 diff = seq - r->in_seq;
    ring_advance(r, pos, diff);
    bit = (pos + diff) % w;
    r->in_seq = seq;
  } else {
    bit = bit_below(pos, r->in_seq - seq, w);
  }
  bit_set(r, bit);
  update_notice(x);
}

int xfrm_replay_check_esn(xfrm_state* x, sk_buff*, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->esn_replay;
  u32 w = r->window, top = r->in_seq, seq = be32_to_cpu(net_seq);
  if (!w) return 0;
  if (!seq && !r->in_seq_hi && top < w - 1) return -EINVAL;
  u32 bottom = top - w + 1;
  if (window_in_one_subspace(r)) {
    if (seq > top || seq < bottom) return 0;  // ahead, or in the next subspace
  } else if (seq > top && seq < bottom) {
    return 0;
  }
  return ring_check(x, seq);
}

// The window moved between the check and decryption's end.
int xfrm_replay_recheck_esn(xfrm_state* x, sk_buff* skb, u32 net_seq) {
  if (XFRM_SKB_CB(skb)->seq_hi != cpu_to_be32(xfrm_replay_seqhi(x, net_seq))) {
    x->counters.replay_window++;
    return -EINVAL;
  }
  return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(xfrm_state* x, u32 net_seq) {
  xfrm_replay_state_esn* r = x->esn_replay;
  u32 w = r->window;
  if (!w) return;
  u32 seq = be32_to_cpu(net_seq);
  u32 pos = (r->in_seq - 1) % w;
  u32 hi = xfrm_replay_seqhi(x, net_seq);
  s32 wrap = static_cast<s32>(hi - r->in_seq_hi);
  u32 bit;
  if ((!wrap && seq > r->in_seq) || wrap > 0) {
    u32 diff = seq - r->in_seq;
    ring_advance(r, pos, diff);
    bit = (pos + diff) % w;
    r->in_seq = seq;
    if (wrap > 0) r->in_seq_hi++;
  } else {
    bit = bit_below(pos, r->in_seq - seq, w);
  }
  bit_set(r, bit);
  update_notice(x);
}

int xfrm_replay_overflow_bmp(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  xfrm_replay_state_esn* r = x->esn_replay;
  XFRM_SKB_CB(skb)->seq = ++r->out_seq;
  if (!r->out_seq) {
    r->out_seq = 0xFFFFFFFF;
    return -EOVERFLOW;
  }
  update_notice(x);
  return 0;
}

int xfrm_replay_overflow_esn(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  xfrm_replay_state_esn* r = x->esn_replay;
  XFRM_SKB_CB(skb)->seq = ++r->out_seq;
  XFRM_SKB_CB(skb)->seq_hi = r->out_seq_hi;
  if (!r->out_seq) {
    XFRM_SKB_CB(skb)->seq_hi = ++r->out_seq_hi;
    if (!r->out_seq_hi) {
      r->out_seq = r->out_seq_hi = 0xFFFFFFFF;
      return -EOVERFLOW;
    }
  }
  update_notice(x);
  return 0;
}

// ---- Notices ----

void xfrm_replay_notify(xfrm_state* x, int event) {
  if (event == XFRM_REPLAY_UPDATE &&
      below_threshold(x, x->replay.in_seq, x->notified_replay.in_seq, x->replay.out_seq, x->notified_replay.out_seq)) {
    if (!(x->extra_flags & XFRM_REPLAY_DEFERRED)) return;
    event = XFRM_REPLAY_TIMEOUT;
  } else if (event == XFRM_REPLAY_TIMEOUT && !memcmp(&x->replay, &x->notified_replay, sizeof(x->replay))) {
    x->extra_flags |= XFRM_REPLAY_DEFERRED;
    return;
  }
  x->notified_replay = x->replay;
  send_notice(x, event);
}

void xfrm_replay_notify_bmp(xfrm_state* x, int event) {
  xfrm_replay_state_esn *r = x->esn_replay, *p = x->notified_esn_replay;
  if (!p) return;
  if (event == XFRM_REPLAY_UPDATE && below_threshold(x, r->in_seq, p->in_seq, r->out_seq, p->out_seq)) {
    if (!(x->extra_flags & XFRM_REPLAY_DEFERRED)) return;
    event = XFRM_REPLAY_TIMEOUT;
  } else if (event == XFRM_REPLAY_TIMEOUT && !memcmp(r, p, xfrm_replay_state_esn_len(r))) {
    x->extra_flags |= XFRM_REPLAY_DEFERRED;
    return;
  }
  memcpy(p, r, xfrm_replay_state_esn_len(r));
  send_notice(x, event);
}

// The extended numbers' notices compare and copy the same record.
void xfrm_replay_notify_esn(xfrm_state* x, int event) { xfrm_replay_notify_bmp(x, event); }

// ---- The legacy window ----

int xfrm_replay_check(xfrm_state* x, sk_buff*, u32 net_seq) {
  u32 seq = be32_to_cpu(net_seq);
  u32 window = x->legacy_window < 32 ? x->legacy_window : 32;
  if (!x->legacy_window) return 0;
  if (!seq) return -EINVAL;  // 0 is never sent
  if (seq > x->replay.in_seq) return 0;
  u32 diff = x->replay.in_seq - seq;
  if (diff >= window) {
    x->counters.replay_window++;
    return -EINVAL;
  }
  if (x->replay.in_bitmap & (1u << diff)) {
    x->counters.replay++;
    return -EINVAL;
  }
  return 0;
}

void xfrm_replay_advance(xfrm_state* x, u32 net_seq) {
  if (!x->legacy_window) return;
  u32 seq = be32_to_cpu(net_seq);
  if (seq > x->replay.in_seq) {
    u32 diff = seq - x->replay.in_seq;
    bool kept = diff < x->legacy_window && diff < 32;  // a shift of 32 or more leaves nothing
    x->replay.in_bitmap = kept ? (x->replay.in_bitmap << diff) | 1 : 1;
    x->replay.in_seq = seq;
  } else {
    x->replay.in_bitmap |= 1u << (x->replay.in_seq - seq);
  }
  update_notice(x);
}

int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb) {
  if (!type_numbers_packets(x)) return 0;
  XFRM_SKB_CB(skb)->seq = ++x->replay.out_seq;
  if (!x->replay.out_seq) {
    x->replay.out_seq = 0xFFFFFFFF;
    return -EOVERFLOW;
  }
  update_notice(x);
  return 0;
}

u32 xfrm_replay_seqhi(xfrm_state* x, u32 net_seq) {
  const xfrm_replay_state_esn* r = x->esn_replay;
  if (!(x->flags & XFRM_STATE_ESN) || !r) return 0;
  u32 seq = be32_to_cpu(net_seq);
  u32 bottom = r->in_seq - r->window + 1;
  if (window_in_one_subspace(r)) return seq < bottom ? r->in_seq_hi + 1 : r->in_seq_hi;
  return seq >= bottom ? r->in_seq_hi - 1 : r->in_seq_hi;
}

const replay_operations xfrm_replay_legacy = {xfrm_replay_advance, xfrm_replay_check, xfrm_replay_check, xfrm_replay_notify,
                                            xfrm_replay_overflow};
const replay_operations xfrm_replay_bmp = {xfrm_replay_advance_bmp, xfrm_replay_check_bmp, xfrm_replay_check_bmp, xfrm_replay_notify_bmp, xfrm_replay_overflow_bmp};
const replay_operations xfrm_replay_esn = {xfrm_replay_advance_esn, xfrm_replay_check_esn, xfrm_replay_recheck_esn, xfrm_replay_notify_esn, xfrm_replay_overflow_esn};

const replay_operations* xfrm_replay_ops_of(const xfrm_state* x) { return x->replay_ops ? x->replay_ops : &xfrm_replay_legacy; }

int xfrm_init_replay(xfrm_state* x) {
  const xfrm_replay_state_esn* r = x->esn_replay;
  if (!r) {
    x->replay_ops = &xfrm_replay_legacy;
    return 0;
  }
  if (r->window > r->bitmap_words * 32) return -EINVAL;
  if (x->flags & XFRM_STATE_ESN) {
    if (!r->window) return -EINVAL;
    x->replay_ops = &xfrm_replay_esn;
  } else {
    x->replay_ops = &xfrm_replay_bmp;
  }
  return 0;
}

void xfrm_replay_timer_handler(unsigned long data) {
  auto* x = reinterpret_cast<xfrm_state*>(data);
  spin_lock(&x->lock);
  if (x->sa_state == XFRM_STATE_VALID) {
    if (replay_notices_wanted()) xfrm_replay_ops_of(x)->notify(x, XFRM_REPLAY_TIMEOUT);
    else x->extra_flags |= XFRM_REPLAY_DEFERRED;
  }
  spin_unlock(&x->lock);
}

}  // namespace zelvo
