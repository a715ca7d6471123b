// The security association database: associations by destination, SPI
// and protocol, their lifetimes, and the acquire sent to the key managers
// when a policy needs an association that does not exist.
#include <zelvo/errno.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

spinlock xfrm_state_lock;
list_head state_all = {&state_all, &state_all};
int state_count;

bool tmpl_matches(const xfrm_state* x, const xfrm_tmpl* t, const flow_key* fl) {
  u32 daddr = t->daddr ? t->daddr : fl->daddr;
  u32 saddr = t->saddr ? t->saddr : fl->saddr;
  return x->proto == t->proto && x->mode == t->mode && x->daddr == daddr && (!x->saddr || x->saddr == saddr) &&
         (!t->reqid || x->reqid == t->reqid) && (!t->spi || x->spi == t->spi);
}

void state_unlink(xfrm_state* x) {
  list_del_init(&x->all);
  x->km_state = XFRM_STATE_DEAD;
  state_count--;
}

}  // namespace

xfrm_state* xfrm_state_alloc(net*) {
  auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
  if (!x) return nullptr;
  INIT_LIST_HEAD(&x->all);
  INIT_LIST_HEAD(&x->bydst);
  atomic_set(&x->refcnt, 1);
  x->lft.soft_byte_limit = x->lft.hard_byte_limit = ~0ull;
  x->lft.soft_packet_limit = x->lft.hard_packet_limit = ~0ull;
  x->replay_window = 32;
  return x;
}

void xfrm_state_put(xfrm_state* x) {
  if (!x || atomic_dec_return(&x->refcnt) != 0) return;
  if (x->type && x->type->destructor) x->type->destructor(x);
  kfree(x->encap);
  kfree(x);
}

int xfrm_state_add(xfrm_state* x) {
  spin_guard_bh g(&xfrm_state_lock);
  xfrm_state* y;
  list_for_each_entry(y, &state_all, all) if (y->daddr == x->daddr && y->spi == x->spi && y->proto == x->proto) return -EEXIST;
  x->km_state = XFRM_STATE_VALID;
  x->curlft.add_time = get_seconds();
  atomic_inc(&x->refcnt);
  list_add_tail(&x->all, &state_all);
  state_count++;
  return 0;
}

int xfrm_state_delete(xfrm_state* x) {
  {
    spin_guard_bh g(&xfrm_state_lock);
    if (x->km_state == XFRM_STATE_DEAD) return -ESRCH;
    state_unlink(x);
  }
  xfrm_state_put(x);
  return 0;
}

xfrm_state* xfrm_state_lookup(net*, u32 daddr, u32 spi, u8 proto) {
  spin_guard_bh g(&xfrm_state_lock);
  xfrm_state* x;
  list_for_each_entry(x, &state_all, all) {
    if (x->daddr == daddr && x->spi == spi && x->proto == proto && x->km_state == XFRM_STATE_VALID) {
      atomic_inc(&x->refcnt);
      return x;
    }
  }
  return nullptr;
}

xfrm_state* xfrm_state_find(const xfrm_tmpl* tmpl, const flow_key* fl, xfrm_policy* pol, int* err) {
  {
    spin_guard_bh g(&xfrm_state_lock);
    xfrm_state* x;
    list_for_each_entry(x, &state_all, all) {
      if (x->km_state == XFRM_STATE_VALID && tmpl_matches(x, tmpl, fl)) {
        atomic_inc(&x->refcnt);
        *err = 0;
        return x;
      }
    }
  }
  // Nothing valid: ask the key managers. An acquire somebody took means
  // the flow must wait for it; with nobody to ask no association can come.
  xfrm_state probe{};
  probe.daddr = tmpl->daddr ? tmpl->daddr : fl->daddr;
  probe.saddr = tmpl->saddr ? tmpl->saddr : fl->saddr;
  probe.proto = tmpl->proto;
  probe.reqid = tmpl->reqid;
  *err = km_query(&probe, const_cast<xfrm_tmpl*>(tmpl), pol) > 0 ? -EAGAIN : -EREMOTE;
  return nullptr;
}

int xfrm_state_flush(u8 proto) {
  int n = 0;
  for (;;) {
    xfrm_state* victim = nullptr;
    {
      spin_guard_bh g(&xfrm_state_lock);
      xfrm_state* x;
      list_for_each_entry(x, &state_all, all) {
        if (!proto || x->proto == proto) {
          victim = x;
          break;
        }
      }
      if (!victim) break;
      state_unlink(victim);
    }
    xfrm_state_put(victim);
    ++n;
  }
  return n;
}

int xfrm_state_count() { return state_count; }

int xfrm_state_check_expire(xfrm_state* x) {
  spin_guard_bh g(&x->lock);
  if (x->km_state != XFRM_STATE_VALID) return -EINVAL;
  x->curlft.packets++;
  u64 age = get_seconds() - x->curlft.add_time;
  bool hard = x->curlft.bytes >= x->lft.hard_byte_limit || x->curlft.packets > x->lft.hard_packet_limit ||
              (x->lft.hard_add_expires_seconds && age >= x->lft.hard_add_expires_seconds);
  if (hard) {
    x->km_state = XFRM_STATE_EXPIRED;
    km_state_expired(x, 1);
    return -EINVAL;
  }
  bool soft = x->curlft.bytes >= x->lft.soft_byte_limit || x->curlft.packets > x->lft.soft_packet_limit ||
              (x->lft.soft_add_expires_seconds && age >= x->lft.soft_add_expires_seconds);
  if (soft && !x->soft_expired) {
    x->soft_expired = 1;
    km_state_expired(x, 0);
  }
  return 0;
}

}  // namespace zelvo
