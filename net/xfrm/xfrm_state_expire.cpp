// The lifetimes of associations: byte and packet limits checked as packets
// pass, time limits (from insertion and from first use) by a timer per
// association, soft limits announced once to the key managers, hard ones
// ending the association.
#include "xfrm_state_tables.h"

#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/net_util.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {


// Ends an association whose hard limit passed. A larval one without SPI
// stays two more seconds as expired, so lookups meeting it report the
// failure, and goes quietly.
void expire(xfrm_state* x) {
  if (x->sa_state == XFRM_STATE_ACQ && !x->spi) {
    x->sa_state = XFRM_STATE_EXPIRED;
    wake_up_all(&km_waitq);
    xfrm_state_arm_timer(x, 2);
    return;
  }
  if (__xfrm_state_delete(x) == 0 && x->spi) km_state_expired(x, 1, 0);
}

// The time limits of a live association (lock held): the seconds to its
// next deadline, or -1 when a hard one passed.
s32 check_times(xfrm_state* x, s32 now) {
  s32 next = NO_DEADLINE;
  s32 add_time = static_cast<s32>(x->usage.add_time);
  s32 use_time = x->usage.use_time ? static_cast<s32>(x->usage.use_time) : now;
  if (x->limits.hard_add_seconds) {
    s32 tmo = static_cast<s32>(x->limits.hard_add_seconds) + add_time - now;
    if (tmo <= 0) {
      // The clock jumped past the hard limit while the soft one was still
      // armed: count from the soft deadline instead of expiring at once.
      if (!(x->extra_flags & XFRM_TIME_DEFER)) return -1;
      x->usage.add_time = static_cast<u64>(now - x->saved_timeout - 1);
      tmo = static_cast<s32>(x->limits.hard_add_seconds) - x->saved_timeout;
    }
    if (tmo < next) next = tmo;
  }
  if (x->limits.hard_use_seconds) {
    s32 tmo = static_cast<s32>(x->limits.hard_use_seconds) + use_time - now;
    if (tmo <= 0) return -1;
    if (tmo < next) next = tmo;
  }
  if (x->dying) return next;
  bool warn = false;
  if (x->limits.soft_add_seconds) {
    s32 tmo = static_cast<s32>(x->limits.soft_add_seconds) + static_cast<s32>(x->usage.add_time) - now;
    if (tmo <= 0) {
      warn = true;
      x->extra_flags &= ~XFRM_TIME_DEFER;
    } else if (tmo < next) {
      next = tmo;
      x->extra_flags |= XFRM_TIME_DEFER;
      x->saved_timeout = tmo;
    }
  }
  if (x->limits.soft_use_seconds) {
    s32 tmo = static_cast<s32>(x->limits.soft_use_seconds) + use_time - now;
    if (tmo <= 0) warn = true;
    else if (tmo < next) next = tmo;
  }
  x->dying = warn;
  if (warn) km_state_expired(x, 0, 0);
  return next;
}

}  // namespace

void xfrm_state_arm_timer(xfrm_state* x, u32 seconds) { mod_timer(&x->lifetime_timer, jiffies + seconds * HZ); }

void xfrm_timer_handler(unsigned long data) {
  auto* x = reinterpret_cast<xfrm_state*>(data);
  spin_lock(&x->lock);
  if (x->sa_state == XFRM_STATE_EXPIRED) {
    expire(x);
  } else if (x->sa_state != XFRM_STATE_DEAD) {
    s32 next = check_times(x, static_cast<s32>(get_seconds()));
    if (next < 0) expire(x);
    else if (next != NO_DEADLINE) xfrm_state_arm_timer(x, static_cast<u32>(next));
  }
  spin_unlock(&x->lock);
}

int xfrm_state_check_expire(xfrm_state* x) {
  if (!x->usage.use_time) x->usage.use_time = get_seconds();
  if (x->usage.bytes >= x->limits.hard_bytes || x->usage.packets >= x->limits.hard_packets) {
    x->sa_state = XFRM_STATE_EXPIRED;
    mod_timer(&x->lifetime_timer, jiffies);
    return -EINVAL;
  }
  bool soft = x->usage.bytes >= x->limits.soft_bytes || x->usage.packets >= x->limits.soft_packets;
  if (!x->dying && soft) {
    x->dying = 1;
    km_state_expired(x, 0, 0);
  }
  return 0;
}

int xfrm_state_mtu(xfrm_state* x, int mtu) {
  spin_guard_bh g(&x->lock);
  if (x->sa_state == XFRM_STATE_VALID && x->transform && x->transform->payload_mtu) return x->transform->payload_mtu(x, mtu);
  return mtu - x->header_bytes;
}

}  // namespace zelvo
