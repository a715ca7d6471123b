// The security association database: associations hashed by destination,
// source and SPI, their insertion, replacement and removal, walks over
// them, and their destruction once the last reference is gone.
#include "xfrm_state_tables.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/vmalloc.h>
#include <zelvo/workqueue.h>

namespace zelvo {

namespace {

constexpr u32 INITIAL_BUCKETS = 8;
// The tables start in static storage, so lookups work from the first
// packet whatever the start-up order; growth moves them to the heap.
hlist_head initial_dst[INITIAL_BUCKETS], initial_src[INITIAL_BUCKETS], initial_spi[INITIAL_BUCKETS];

mutex hash_resize_mutex;
void xfrm_hash_resize(work_struct*);
work_struct resize_work = {WORK_STRUCT_NO_POOL, {&resize_work.entry, &resize_work.entry}, xfrm_hash_resize};

// Dead associations awaiting destruction, linked through dst_chain.
spinlock xfrm_state_gc_lock;
hlist_head gc_list;
void xfrm_state_gc_task(work_struct*);
work_struct gc_work = {WORK_STRUCT_NO_POOL, {&gc_work.entry, &gc_work.entry}, xfrm_state_gc_task};

u32 fold_addrs(u32 daddr, u32 saddr, u16 family) { return family == 2 ? __builtin_bswap32(daddr + saddr) : 0; }

}  // namespace

spinlock xfrm_state_lock;
unsigned int xfrm_state_hashmax = 1024 * 1024;
xfrm_state_tables xfrm_sad = {{&xfrm_sad.all_states, &xfrm_sad.all_states}, initial_dst, initial_src, initial_spi,
                              INITIAL_BUCKETS - 1, 0};
waitqueue_head km_waitq = {{}, {&km_waitq.task_list, &km_waitq.task_list}};

u32 state_dst_hash(u32 daddr, u32 saddr, u32 reqid, u16 family, u32 mask) {
  u32 h = family ^ reqid ^ fold_addrs(daddr, saddr, family);
  return (h ^ (h >> 16)) & mask;
}

u32 state_src_hash(u32 daddr, u32 saddr, u16 family, u32 mask) {
  u32 h = family ^ fold_addrs(daddr, saddr, family);
  return (h ^ (h >> 16)) & mask;
}

u32 state_spi_hash(u32 daddr, u32 spi, u8 proto, u16 family, u32 mask) {
  u32 h = spi ^ proto;
  if (family == 2) h ^= __builtin_bswap32(daddr);
  return (h ^ (h >> 10) ^ (h >> 20)) & mask;
}

bool state_addr_check(const xfrm_state* x, u32 daddr, u32 saddr, u16 family) {
  if (family != 2) return false;  // only IPv4 addresses are kept
  return x->dest_addr == daddr && (x->source_addr == saddr || !saddr || !x->source_addr);
}

namespace {

// The smallest order of pages that holds sz bytes.
unsigned int pages_order(unsigned int sz) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < sz) order++;
  return order;
}

}  // namespace

hlist_head* xfrm_hash_alloc(unsigned int sz) {
  if (sz <= PAGE_SIZE) return static_cast<hlist_head*>(kzalloc(sz, GFP_KERNEL));
  if (hashdist) return static_cast<hlist_head*>(vzalloc(sz));
  return reinterpret_cast<hlist_head*>(__get_free_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_ZERO, pages_order(sz)));
}

void xfrm_hash_free(hlist_head* n, unsigned int sz) {
  if (n == initial_dst || n == initial_src || n == initial_spi) return;
  if (sz <= PAGE_SIZE) kfree(n);
  else if (hashdist) vfree(n);
  else free_pages(reinterpret_cast<unsigned long>(n), pages_order(sz));
}

namespace {

void link_spi(xfrm_state* x, u32 mask, hlist_head* by_spi) {
  if (x->spi) hlist_add_head(&x->spi_chain, by_spi + state_spi_hash(x->dest_addr, x->spi, x->protocol, x->family, mask));
}

void relink(xfrm_state* x, u32 mask, hlist_head* by_dst, hlist_head* by_src, hlist_head* by_spi) {
  hlist_del_init(&x->dst_chain);
  hlist_del_init(&x->src_chain);
  hlist_del_init(&x->spi_chain);
  hlist_add_head(&x->dst_chain, by_dst + state_dst_hash(x->dest_addr, x->source_addr, x->request_id, x->family, mask));
  hlist_add_head(&x->src_chain, by_src + state_src_hash(x->dest_addr, x->source_addr, x->family, mask));
  link_spi(x, mask, by_spi);
}

// Three zeroed tables of sz bytes each, all or none.
bool alloc_tables(u32 sz, hlist_head** dst, hlist_head** src, hlist_head** spi) {
  *dst = xfrm_hash_alloc(sz);
  *src = *dst ? xfrm_hash_alloc(sz) : nullptr;
  *spi = *src ? xfrm_hash_alloc(sz) : nullptr;
  if (*spi) return true;
  if (*src) xfrm_hash_free(*src, sz);
  if (*dst) xfrm_hash_free(*dst, sz);
  return false;
}

// Doubles the three tables; a failed allocation leaves them as they are
// until the next collision asks again.
void xfrm_hash_resize(work_struct*) {
  mutex_guard m(&hash_resize_mutex);
  u32 old_buckets = xfrm_sad.hash_mask + 1;
  u32 sz = 2 * old_buckets * sizeof(hlist_head);
  hlist_head *dst, *src, *spi;
  if (!alloc_tables(sz, &dst, &src, &spi)) return;
  hlist_head *old_dst, *old_src, *old_spi;
  {
    spin_guard_bh g(&xfrm_state_lock);
    u32 mask = 2 * old_buckets - 1;
    for (u32 i = old_buckets; i-- > 0;) {
      xfrm_state* x;
      hlist_node* next;
      hlist_for_each_entry_safe(x, next, &xfrm_sad.by_dst[i], dst_chain) relink(x, mask, dst, src, spi);
    }
    old_dst = xfrm_sad.by_dst;
    old_src = xfrm_sad.by_src;
    old_spi = xfrm_sad.by_spi;
    xfrm_sad.by_dst = dst;
    xfrm_sad.by_src = src;
    xfrm_sad.by_spi = spi;
    xfrm_sad.hash_mask = mask;
  }
  xfrm_hash_free(old_dst, old_buckets * sizeof(hlist_head));
  xfrm_hash_free(old_src, old_buckets * sizeof(hlist_head));
  xfrm_hash_free(old_spi, old_buckets * sizeof(hlist_head));
}

// Grows the tables when a collision happens while they hold more
// associations than buckets.
void xfrm_hash_grow_check(xfrm_state* x) {
  if (x->dst_chain.next && xfrm_sad.hash_mask + 1 < xfrm_state_hashmax && xfrm_sad.state_count > xfrm_sad.hash_mask)
    schedule_work(&resize_work);
}

void xfrm_state_gc_destroy(xfrm_state* x) {
  del_timer_sync(&x->lifetime_timer);
  del_timer_sync(&x->replay_timer);
  void* owned[] = {x->auth_alg, x->cipher_alg, x->comp_alg, x->aead_alg, x->care_of_addr, x->udp_encap};
  for (void* p : owned) kfree(p);
  kfree(x->esn_replay);
  kfree(x->notified_esn_replay);
  xfrm_mode* modes[] = {x->inner_encap, x->inner_encap_other, x->outer_encap};
  for (xfrm_mode* m : modes)
    if (m) module_put(m->owner);
  if (x->transform) {
    if (x->transform->destroy) x->transform->destroy(x);
    module_put(x->transform->owner);
  }
  kfree(x);
}

void xfrm_state_gc_task(work_struct*) {
  hlist_head list;
  {
    spin_guard_bh g(&xfrm_state_gc_lock);
    list.first = gc_list.first;
    if (list.first) list.first->pprev = &list.first;
    gc_list.first = nullptr;
  }
  xfrm_state* x;
  hlist_node* next;
  hlist_for_each_entry_safe(x, next, &list, dst_chain) xfrm_state_gc_destroy(x);
  wake_up_all(&km_waitq);
}

void unlink_all(xfrm_state* x) {
  list_del_init(&x->all.list);
  hlist_del_init(&x->dst_chain);
  hlist_del_init(&x->src_chain);
  hlist_del_init(&x->spi_chain);
  xfrm_sad.state_count--;
}

}  // namespace

void xfrm_state_link(xfrm_state* x, u32 dst_bucket) {
  u32 mask = xfrm_sad.hash_mask;
  x->was_linked = true;
  list_add(&x->all.list, &xfrm_sad.all_states);
  hlist_add_head(&x->dst_chain, xfrm_sad.by_dst + dst_bucket);
  hlist_add_head(&x->src_chain, xfrm_sad.by_src + state_src_hash(x->dest_addr, x->source_addr, x->family, mask));
  link_spi(x, mask, xfrm_sad.by_spi);
  xfrm_sad.state_count++;
  xfrm_hash_grow_check(x);
}

xfrm_state* xfrm_state_alloc(net*) {
  auto* x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_ATOMIC));
  if (!x) return nullptr;
  INIT_LIST_HEAD(&x->all.list);
  atomic_set(&x->refcnt, 1);
  setup_timer(&x->lifetime_timer, xfrm_timer_handler, reinterpret_cast<unsigned long>(x));
  setup_timer(&x->replay_timer, xfrm_replay_timer_handler, reinterpret_cast<unsigned long>(x));
  x->family = 2;  // the only family this system carries
  x->usage.add_time = get_seconds();
  x->limits.soft_bytes = x->limits.hard_bytes = ~0ull;
  x->limits.soft_packets = x->limits.hard_packets = ~0ull;
  x->legacy_window = 32;
  return x;
}

void __xfrm_state_destroy(xfrm_state* x) {
  // One never linked (void, or refused) may go; one still in the tables
  // would leave them pointing at freed memory.
  WARN_ON(!list_empty(&x->all.list));
  if (!x->was_linked) {
    xfrm_state_gc_destroy(x);  // no timer of its ever ran
    return;
  }
  {
    spin_guard_bh g(&xfrm_state_gc_lock);
    hlist_add_head(&x->dst_chain, &gc_list);
  }
  schedule_work(&gc_work);
}

void xfrm_state_flush_work() {
  flush_work(&resize_work);
  flush_work(&gc_work);
}

// ---- Set-up and tear-down ------------------------------------------------------------

namespace {

// Whether a table still holds an association.
bool table_in_use(const hlist_head* table, u32 buckets) {
  for (u32 i = 0; i < buckets; i++)
    if (table[i].first) return true;
  return false;
}

// Points the database at tables of the given bucket count, under the lock.
void set_tables(hlist_head* dst, hlist_head* src, hlist_head* spi, u32 buckets) {
  spin_guard_bh g(&xfrm_state_lock);
  xfrm_sad.by_dst = dst;
  xfrm_sad.by_src = src;
  xfrm_sad.by_spi = spi;
  xfrm_sad.hash_mask = buckets - 1;
}

}  // namespace

int xfrm_state_init(net*) {
  // Tables in use keep their associations: only an empty database starts over.
  if (xfrm_sad.state_count) return 0;
  hlist_head *dst, *src, *spi;
  if (!alloc_tables(INITIAL_BUCKETS * sizeof(hlist_head), &dst, &src, &spi)) return -ENOMEM;
  mutex_guard m(&hash_resize_mutex);
  u32 old_buckets = xfrm_sad.hash_mask + 1;
  hlist_head *old_dst = xfrm_sad.by_dst, *old_src = xfrm_sad.by_src, *old_spi = xfrm_sad.by_spi;
  set_tables(dst, src, spi, INITIAL_BUCKETS);
  xfrm_hash_free(old_dst, old_buckets * sizeof(hlist_head));
  xfrm_hash_free(old_src, old_buckets * sizeof(hlist_head));
  xfrm_hash_free(old_spi, old_buckets * sizeof(hlist_head));
  return 0;
}

void xfrm_state_fini(net*) {
  flush_work(&resize_work);
  xfrm_state_flush(255);
  flush_work(&gc_work);
  WARN_ON(!list_empty(&xfrm_sad.all_states));
  mutex_guard m(&hash_resize_mutex);
  u32 buckets = xfrm_sad.hash_mask + 1;
  hlist_head *dst = xfrm_sad.by_dst, *src = xfrm_sad.by_src, *spi = xfrm_sad.by_spi;
  WARN_ON(table_in_use(spi, buckets));
  WARN_ON(table_in_use(src, buckets));
  WARN_ON(table_in_use(dst, buckets));
  // Associations left behind (warned above) stay reachable in their tables;
  // otherwise the database falls back on its empty static tables, so that a
  // late lookup finds nothing instead of freed memory.
  if (!list_empty(&xfrm_sad.all_states)) return;
  for (u32 i = 0; i < INITIAL_BUCKETS; i++) initial_dst[i].first = initial_src[i].first = initial_spi[i].first = nullptr;
  set_tables(initial_dst, initial_src, initial_spi, INITIAL_BUCKETS);
  xfrm_hash_free(spi, buckets * sizeof(hlist_head));
  xfrm_hash_free(src, buckets * sizeof(hlist_head));
  xfrm_hash_free(dst, buckets * sizeof(hlist_head));
}

// ---- Lookups -----------------------------------------------------------------------

xfrm_state* __xfrm_state_lookup(u32 mark, u32 daddr, u32 spi, u8 proto, u16 family) {
  u32 h = state_spi_hash(daddr, spi, proto, family, xfrm_sad.hash_mask);
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_spi[h], spi_chain) {
    if (x->family != family || x->spi != spi || x->protocol != proto || x->dest_addr != daddr) continue;
    if (!xfrm_state_mark_match(x, mark)) continue;
    xfrm_state_hold(x);
    return x;
  }
  return nullptr;
}

xfrm_state* __xfrm_state_lookup_byaddr(u32 mark, u32 daddr, u32 saddr, u8 proto, u16 family) {
  u32 h = state_src_hash(daddr, saddr, family, xfrm_sad.hash_mask);
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_src[h], src_chain) {
    if (x->family != family || x->protocol != proto || x->dest_addr != daddr || x->source_addr != saddr) continue;
    if (!xfrm_state_mark_match(x, mark)) continue;
    xfrm_state_hold(x);
    return x;
  }
  return nullptr;
}

xfrm_state* xfrm_state_lookup(net*, u32 mark, u32 daddr, u32 spi, u8 proto, u16 family) {
  spin_guard_bh g(&xfrm_state_lock);
  return __xfrm_state_lookup(mark, daddr, spi, proto, family);
}

xfrm_state* xfrm_state_lookup_byaddr(net*, u32 mark, u32 daddr, u32 saddr, u8 proto, u16 family) {
  spin_guard_bh g(&xfrm_state_lock);
  return __xfrm_state_lookup_byaddr(mark, daddr, saddr, proto, family);
}

xfrm_state* xfrm_stateonly_find(net*, u32 mark, u32 daddr, u32 saddr, u16 family, u8 mode, u8 proto, u32 reqid) {
  spin_lock(&xfrm_state_lock);
  u32 h = state_dst_hash(daddr, saddr, reqid, family, xfrm_sad.hash_mask);
  xfrm_state *x, *found = nullptr;
  hlist_for_each_entry(x, &xfrm_sad.by_dst[h], dst_chain) {
    if (x->family == family && x->request_id == reqid && xfrm_state_mark_match(x, mark) &&
        !(x->flags & XFRM_STATE_RECV_ONLY) && state_addr_check(x, daddr, saddr, family) && mode == x->mode &&
        proto == x->protocol && x->sa_state == XFRM_STATE_VALID) {
      found = x;
      xfrm_state_hold(x);
      break;
    }
  }
  spin_unlock(&xfrm_state_lock);
  return found;
}

// ---- Changes -----------------------------------------------------------------------

void __xfrm_state_bump_genids(xfrm_state* xnew) {
  u32 mark = xnew->mark_value & xnew->mark_mask;
  u32 h = state_dst_hash(xnew->dest_addr, xnew->source_addr, xnew->request_id, xnew->family, xfrm_sad.hash_mask);
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_dst[h], dst_chain) {
    if (x->family == xnew->family && x->request_id == xnew->request_id && xfrm_state_mark_match(x, mark) &&
        x->dest_addr == xnew->dest_addr && x->source_addr == xnew->source_addr)
      x->generation++;
  }
}

void __xfrm_state_insert(xfrm_state* x) {
  xfrm_state_hold(x);  // the tables' reference
  xfrm_state_link(x, state_dst_hash(x->dest_addr, x->source_addr, x->request_id, x->family, xfrm_sad.hash_mask));
  xfrm_state_arm_timer(x, 1);
  if (x->replay_max_age) mod_timer(&x->replay_timer, jiffies + x->replay_max_age);
  wake_up_all(&km_waitq);
}

void xfrm_state_insert(xfrm_state* x) {
  spin_guard_bh g(&xfrm_state_lock);
  __xfrm_state_bump_genids(x);
  __xfrm_state_insert(x);
}

namespace {

// The association in the tables with x's identity, with a reference.
xfrm_state* find_same(const xfrm_state* x) {
  u32 mark = x->mark_value & x->mark_mask;
  if (xfrm_id_proto_keyed(x->protocol)) return __xfrm_state_lookup(mark, x->dest_addr, x->spi, x->protocol, x->family);
  return __xfrm_state_lookup_byaddr(mark, x->dest_addr, x->source_addr, x->protocol, x->family);
}

// The larval association a new one answers: the one its acquire made
// (for the same protocol and destination), else one for its addresses.
xfrm_state* answered_larval(const xfrm_state* x) {
  if (!xfrm_id_proto_keyed(x->protocol)) return nullptr;
  u32 mark = x->mark_value & x->mark_mask;
  xfrm_state* acq = x->acquire_seq ? __xfrm_find_acq_byseq(mark, x->acquire_seq) : nullptr;
  if (acq && (acq->protocol != x->protocol || acq->dest_addr != x->dest_addr)) {
    // Another destination's larval association: left alone. Its
    // reference cannot be the last one, the tables hold another.
    atomic_dec_return(&acq->refcnt);
    acq = nullptr;
  }
  if (!acq) acq = __find_acq_core(mark, x->family, x->mode, x->request_id, x->protocol, x->dest_addr, x->source_addr, 0);
  return acq;
}

// An update's new settings given to the existing association (its lock
// held); the new record itself is dead then.
void take_over(xfrm_state* old, xfrm_state* x) {
  if (old->udp_encap && x->udp_encap) *old->udp_encap = *x->udp_encap;
  if (old->care_of_addr && x->care_of_addr) memcpy(old->care_of_addr, x->care_of_addr, XFRM_ADDR_BYTES);
  if (!xfrm_id_proto_keyed(x->protocol) && memcmp(&x->selector, &old->selector, sizeof(old->selector))) old->selector = x->selector;
  old->limits = x->limits;
  old->dying = 0;
  xfrm_state_arm_timer(old, 1);
  if (old->usage.use_time) xfrm_state_check_expire(old);
  x->sa_state = XFRM_STATE_DEAD;
}

void retire_larval(xfrm_state* acq) {
  if (!acq) return;
  xfrm_state_delete(acq);
  xfrm_state_put(acq);
}

}  // namespace

int xfrm_state_add(xfrm_state* x) {
  xfrm_state* acq;
  {
    spin_guard_bh g(&xfrm_state_lock);
    xfrm_state* same = find_same(x);
    if (same) {
      atomic_dec_return(&same->refcnt);  // the tables hold it still
      return -EEXIST;
    }
    acq = answered_larval(x);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
  }
  retire_larval(acq);
  return 0;
}

int xfrm_state_update(xfrm_state* x) {
  xfrm_state* old;
  bool larval;
  {
    spin_guard_bh g(&xfrm_state_lock);
    old = find_same(x);
    if (!old) return -ESRCH;
    if (atomic_read(&old->aux_users)) {
      atomic_dec_return(&old->refcnt);  // the tables hold it still
      return -EEXIST;
    }
    larval = old->sa_state == XFRM_STATE_ACQ;
    if (larval) __xfrm_state_insert(x);
  }
  if (larval) {
    retire_larval(old);
    return 0;
  }
  int err = -EINVAL;
  {
    spin_guard_bh g(&old->lock);
    if (old->sa_state == XFRM_STATE_VALID) {
      take_over(old, x);
      err = 0;
    }
  }
  xfrm_state_put(old);
  return err;
}

int __xfrm_state_delete(xfrm_state* x) {
  if (x->sa_state == XFRM_STATE_DEAD) return -ESRCH;
  x->sa_state = XFRM_STATE_DEAD;
  {
    spin_lock(&xfrm_state_lock);
    unlink_all(x);
    spin_unlock(&xfrm_state_lock);
  }
  xfrm_state_put(x);  // the tables' reference; destruction is deferred
  return 0;
}

int xfrm_state_delete(xfrm_state* x) {
  spin_guard_bh g(&x->lock);
  return __xfrm_state_delete(x);
}

void xfrm_state_delete_tunnel(xfrm_state* x) {
  xfrm_state* t = x->aux_state;
  if (!t) return;
  if (atomic_read(&t->aux_users) == 2) xfrm_state_delete(t);
  atomic_dec_return(&t->aux_users);
  xfrm_state_put(t);
  x->aux_state = nullptr;
}

namespace {

bool flush_matches(const xfrm_state* x, u8 proto) {
  return !proto || x->protocol == proto || (proto == 255 && (x->protocol == 50 || x->protocol == 51 || x->protocol == 108));
}

// The first association of the bucket the flush should delete, held.
xfrm_state* flush_victim(u32 bucket, u8 proto) {
  xfrm_state* x;
  hlist_for_each_entry(x, &xfrm_sad.by_dst[bucket], dst_chain) {
    if (!atomic_read(&x->aux_users) && flush_matches(x, proto)) {
      xfrm_state_hold(x);
      return x;
    }
  }
  return nullptr;
}

}  // namespace

int xfrm_state_flush(u8 proto) {
  int err = -ESRCH;
  spin_lock_bh(&xfrm_state_lock);
  for (u32 i = 0; i <= xfrm_sad.hash_mask; i++) {
    while (xfrm_state* x = flush_victim(i, proto)) {
      spin_unlock_bh(&xfrm_state_lock);
      int r = xfrm_state_delete(x);
      xfrm_state_put(x);
      err = (err == 0 || r == 0) ? 0 : r;
      spin_lock_bh(&xfrm_state_lock);
    }
  }
  spin_unlock_bh(&xfrm_state_lock);
  wake_up_all(&km_waitq);
  return err;
}

int xfrm_state_count() { return static_cast<int>(xfrm_sad.state_count); }

// ---- Walks ---------------------------------------------------------------------------

void xfrm_state_walk_init(state_walker* walk, u8 proto) {
  INIT_LIST_HEAD(&walk->all.list);
  walk->all.walker = true;
  walk->proto = proto;
  walk->delivered = 0;
}

int xfrm_state_walk(net*, state_walker* walk, int (*func)(xfrm_state* x, int count, void* data), void* data) {
  if (walk->delivered && list_empty(&walk->all.list)) return 0;  // finished
  spin_guard_bh g(&xfrm_state_lock);
  list_head* pos = list_empty(&walk->all.list) ? xfrm_sad.all_states.next : walk->all.list.next;
  list_del_init(&walk->all.list);
  for (; pos != &xfrm_sad.all_states; pos = pos->next) {
    auto* e = container_of(pos, xfrm_walk_entry, list);
    if (e->walker) continue;
    xfrm_state* x = container_of(e, xfrm_state, all);
    if (x->sa_state == XFRM_STATE_DEAD || !flush_matches(x, walk->proto)) continue;
    int err = func(x, static_cast<int>(walk->delivered), data);
    if (err) {
      list_add_tail(&walk->all.list, pos);  // resume at this one
      return err;
    }
    walk->delivered++;
  }
  return walk->delivered ? 0 : -ENOENT;
}

void xfrm_state_walk_done(state_walker* walk) {
  if (list_empty(&walk->all.list)) return;
  spin_guard_bh g(&xfrm_state_lock);
  list_del_init(&walk->all.list);
}

void xfrm_sad_getinfo(net*, sad_info* si) {
  spin_guard_bh g(&xfrm_state_lock);
  si->sadhcnt = xfrm_sad.hash_mask;
  si->sadhmcnt = xfrm_state_hashmax;
  si->sadcnt = xfrm_sad.state_count;
}

}  // namespace zelvo
