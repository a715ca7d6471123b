// Finding associations for the way out: the best valid one for a policy's
// template, or a larval one standing for it while the key managers
// negotiate it; acquire sequence numbers and SPI allocation.
#include "xfrm_state_tables.h"

#include <zelvo/errno.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/random.h>

namespace zelvo {

int sysctl_xfrm_acq_expires = 30;

namespace {

atomic_t acqseq;

// What a search through one bucket found.
struct find_result {
  xfrm_state* best = nullptr;
  bool acquire_in_progress = false;
  int error = 0;
};

bool selector_admits(const xfrm_state* x, const flow_key* fl) {
  return !x->selector.family || xfrm_selector_match(&x->selector, fl);
}

// Weighs one candidate: the valid one not yet dying wins, then the newest.
void xfrm_state_look_at(xfrm_state* x, const flow_key* fl, find_result* r) {
  switch (x->sa_state) {
    case XFRM_STATE_VALID:
      if (!selector_admits(x, fl)) return;
      if (!r->best || r->best->dying > x->dying ||
          (r->best->dying == x->dying && r->best->usage.add_time < x->usage.add_time))
        r->best = x;
      return;
    case XFRM_STATE_ACQ:
      r->acquire_in_progress = true;
      return;
    case XFRM_STATE_ERROR:
    case XFRM_STATE_EXPIRED:
      if (xfrm_selector_match(&x->selector, fl)) r->error = -ESRCH;
      return;
    default:
      return;
  }
}

void search_bucket(u32 h, const xfrm_template* t, const flow_key* fl, u32 daddr, u32 saddr, u32 mark, u16 family,
                   find_result* r) {
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_dst[h], dst_chain) {
    if (x->family == family && x->request_id == t->reqid && xfrm_state_mark_match(x, mark) &&
        !(x->flags & XFRM_STATE_RECV_ONLY) && state_addr_check(x, daddr, saddr, family) &&
        t->mode == x->mode && t->proto == x->protocol && (!t->spi || t->spi == x->spi))
      xfrm_state_look_at(x, fl, r);
  }
}

void start_larval_life(xfrm_state* x) {
  x->limits.hard_add_seconds = static_cast<u64>(sysctl_xfrm_acq_expires);
  xfrm_state_arm_timer(x, static_cast<u32>(sysctl_xfrm_acq_expires));
}

// A larval association for the template, linked when a key manager takes
// the acquire; null with *err set otherwise.
xfrm_state* acquire(const xfrm_template* t, const flow_key* fl, xfrm_policy* pol, u32 daddr, u32 saddr, u16 family,
                    u32 h, int* err) {
  u32 mark = pol->mark_value & pol->mark_mask;
  if (t->spi) {
    if (xfrm_state* other = __xfrm_state_lookup(mark, daddr, t->spi, t->proto, family)) {
      atomic_dec_return(&other->refcnt);  // the tables hold it still
      *err = -EEXIST;
      return nullptr;
    }
  }
  xfrm_state* x = xfrm_state_alloc(nullptr);
  if (!x) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family)) {
    afinfo->init_tempsel(&x->selector, fl);
    afinfo->init_temprop(x, t, daddr, saddr);
  }
  x->mark_value = pol->mark_value;
  x->mark_mask = pol->mark_mask;
  if (km_query(x, const_cast<xfrm_template*>(t), pol)) {
    x->sa_state = XFRM_STATE_DEAD;
    *err = -ESRCH;
    return x;  // the caller drops it outside the lock
  }
  x->sa_state = XFRM_STATE_ACQ;
  xfrm_state_hold(x);  // the tables' reference beside the caller's
  xfrm_state_link(x, h);
  start_larval_life(x);
  return x;
}

}  // namespace

xfrm_state* xfrm_state_find(const xfrm_template* tmpl, const flow_key* fl, xfrm_policy* pol, int* err) {
  const u16 family = tmpl->encap_family;
  u32 daddr = tmpl->dest_addr ? tmpl->dest_addr : fl->daddr;
  u32 saddr = tmpl->source_addr ? tmpl->source_addr : fl->saddr;
  u32 mark = pol->mark_value & pol->mark_mask;
  find_result r;
  xfrm_state* made = nullptr;
  *err = 0;
  {
    spin_guard_bh g(&xfrm_state_lock);
    u32 h = state_dst_hash(daddr, saddr, tmpl->reqid, family, xfrm_sad.hash_mask);
    search_bucket(h, tmpl, fl, daddr, saddr, mark, family, &r);
    if (!r.best) {
      u32 h_any = state_dst_hash(daddr, 0, tmpl->reqid, family, xfrm_sad.hash_mask);
      search_bucket(h_any, tmpl, fl, daddr, saddr, mark, family, &r);
    }
    if (r.best) {
      xfrm_state_hold(r.best);
      return r.best;
    }
    if (!r.error && !r.acquire_in_progress) made = acquire(tmpl, fl, pol, daddr, saddr, family, h, &r.error);
  }
  if (made && made->sa_state == XFRM_STATE_DEAD) {
    xfrm_state_put(made);
    made = nullptr;
  }
  if (!made) *err = r.acquire_in_progress ? -EAGAIN : r.error;
  return made;
}

xfrm_state* __find_acq_core(u32 mark, u16 family, u8 mode, u32 reqid, u8 proto, u32 daddr, u32 saddr, int create) {
  u32 h = state_dst_hash(daddr, saddr, reqid, family, xfrm_sad.hash_mask);
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_dst[h], dst_chain) {
    if (x->request_id == reqid && x->mode == mode && x->family == family && x->sa_state == XFRM_STATE_ACQ && !x->spi &&
        x->protocol == proto && xfrm_state_mark_match(x, mark) && x->dest_addr == daddr && x->source_addr == saddr) {
      xfrm_state_hold(x);
      return x;
    }
  }
  if (!create) return nullptr;
  x = xfrm_state_alloc(nullptr);
  if (!x) return nullptr;
  if (family == 2) {
    x->selector.dest_addr = daddr;
    x->selector.source_addr = saddr;
    x->selector.dest_prefix_len = x->selector.source_prefix_len = 32;
    x->dest_addr = daddr;
    x->source_addr = saddr;
  }
  x->sa_state = XFRM_STATE_ACQ;
  x->protocol = proto;
  x->family = family;
  x->mode = mode;
  x->request_id = reqid;
  x->mark_value = mark;
  x->mark_mask = 0xFFFFFFFF;
  start_larval_life(x);
  xfrm_state_hold(x);
  xfrm_state_link(x, h);
  return x;
}

xfrm_state* xfrm_find_acq(net*, u32 mark, u8 mode, u32 reqid, u8 proto, u32 daddr, u32 saddr, int create, u16 family) {
  spin_guard_bh g(&xfrm_state_lock);
  return __find_acq_core(mark, family, mode, reqid, proto, daddr, saddr, create);
}

xfrm_state* __xfrm_find_acq_byseq(u32 mark, u32 seq) {
  for (u32 i = 0; i <= xfrm_sad.hash_mask; i++) {
    xfrm_state* x;
    hlist_for_each_entry(x, &xfrm_sad.by_dst[i], dst_chain) {
      if (x->acquire_seq == seq && x->sa_state == XFRM_STATE_ACQ && xfrm_state_mark_match(x, mark)) {
        xfrm_state_hold(x);
        return x;
      }
    }
  }
  return nullptr;
}

xfrm_state* xfrm_find_acq_byseq(net*, u32 mark, u32 seq) {
  spin_guard_bh g(&xfrm_state_lock);
  return __xfrm_find_acq_byseq(mark, seq);
}

u32 xfrm_get_acqseq() {
  u32 seq;
  do seq = static_cast<u32>(atomic_add_return(1, &acqseq));
  while (!seq);
  return seq;
}

namespace {

// Whether an SPI (host order) is free for the association's destination
// and protocol.
bool spi_free(const xfrm_state* x, u32 mark, u32 spi) {
  xfrm_state* other = xfrm_state_lookup(nullptr, mark, x->dest_addr, cpu_to_be32(spi), x->protocol, x->family);
  if (!other) return true;
  xfrm_state_put(other);
  return false;
}

}  // namespace

int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high) {
  u32 mark = x->mark_value & x->mark_mask;
  spin_guard_bh g(&x->lock);
  if (x->sa_state == XFRM_STATE_DEAD) return -ENOENT;
  if (x->spi) return 0;
  if (low == high) {
    if (!spi_free(x, mark, low)) return -ENOENT;
    x->spi = cpu_to_be32(low);
  } else {
    // The whole 32-bit range makes n 0: no attempt is made.
    u32 n = high - low + 1;
    for (u32 i = 0; i < n; i++) {
      u32 spi = low + prandom_u32() % n;
      if (spi_free(x, mark, spi)) {
        x->spi = cpu_to_be32(spi);
        break;
      }
    }
  }
  if (!x->spi) return -ENOENT;
  spin_guard_bh t(&xfrm_state_lock);
  // One not yet in the tables joins the SPI table when it is inserted.
  if (!list_empty(&x->all.list))
    hlist_add_head(&x->spi_chain, xfrm_sad.by_spi + state_spi_hash(x->dest_addr, x->spi, x->protocol, x->family,
                                                                       xfrm_sad.hash_mask));
  return 0;
}

}  // namespace zelvo
