// The policy database's tables: where a selector's policies live, the
// growth of the tables by a work item as directions fill, and their set-up
// and tear-down with the namespace.
#include "xfrm_policy_tables.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>

namespace zelvo {

namespace {

// The tables start in static storage, so that the database works whatever
// the start-up order; namespace set-up and growth move them to the heap.
hlist_head initial_index[XFRM_POLICY_INITIAL_BUCKETS];
hlist_head initial_selector[XFRM_POLICY_DIRS][XFRM_POLICY_INITIAL_BUCKETS];

mutex hash_resize_mutex;

bool is_initial(const hlist_head* table) {
  if (table == initial_index) return true;
  for (const auto& t : initial_selector)
    if (table == t) return true;
  return false;
}

void free_table(hlist_head* table, u32 buckets) {
  if (!is_initial(table)) xfrm_hash_free(table, buckets * sizeof(hlist_head));
}

}  // namespace

spinlock xfrm_policy_lock;
xfrm_policy_tables xfrm_spd = {
    {&xfrm_spd.all, &xfrm_spd.all},
    initial_index,
    XFRM_POLICY_INITIAL_BUCKETS - 1,
    {},
    {{initial_selector[0], XFRM_POLICY_INITIAL_BUCKETS - 1},
     {initial_selector[1], XFRM_POLICY_INITIAL_BUCKETS - 1},
     {initial_selector[2], XFRM_POLICY_INITIAL_BUCKETS - 1},
     {initial_selector[3], XFRM_POLICY_INITIAL_BUCKETS - 1},
     {initial_selector[4], XFRM_POLICY_INITIAL_BUCKETS - 1},
     {initial_selector[5], XFRM_POLICY_INITIAL_BUCKETS - 1}},
    {},
    {WORK_STRUCT_NO_POOL, {&xfrm_spd.resize_work.entry, &xfrm_spd.resize_work.entry}, xfrm_hash_resize},
};

u32 xfrm_policy_addr_bucket(u32 daddr, u32 saddr, u16 family, u32 hmask) {
  if (family != AF_INET) return 0;  // selectors hold IPv4 addresses only
  u32 h = __builtin_bswap32(daddr + saddr);
  return (h ^ (h >> 16)) & hmask;
}

namespace {

// Only selectors naming single hosts at both ends are hashed; the others
// wait in the direction's inexact list.
bool selector_is_exact(const xfrm_selector* sel, u16 family) {
  if (family == AF_INET) return sel->dest_prefix_len == 32 && sel->source_prefix_len == 32;
  if (family == 10) return sel->dest_prefix_len == 128 && sel->source_prefix_len == 128;  // IPv6
  return true;  // another family: bucket 0
}

}  // namespace

hlist_head* policy_hash_bysel(net*, const xfrm_selector* sel, u16 family, int dir) {
  if (!selector_is_exact(sel, family)) return &xfrm_spd.inexact[dir];
  const xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
  return &h.table[xfrm_policy_addr_bucket(sel->dest_addr, sel->source_addr, family, h.hmask)];
}

bool xfrm_policy_table_may_grow(int dir) {
  const xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
  return h.hmask + 1 < xfrm_policy_hashmax && xfrm_spd.policy_count[dir] > h.hmask;
}

// ---- Growth ----------------------------------------------------------------------------

namespace {

u32 new_selector_bucket(const xfrm_policy* pol, u32 hmask) {
  return xfrm_policy_addr_bucket(pol->selector.dest_addr, pol->selector.source_addr, pol->family, hmask);
}

// Moves an old chain into the new table keeping the priority order within
// each new bucket: each pass takes the first remaining policy to the head
// of its new bucket and the later ones of that bucket directly behind it;
// policies of other buckets wait for a later pass.
void transfer_selector_chain(hlist_head* chain, hlist_head* table, u32 hmask) {
  while (!hlist_empty(chain)) {
    hlist_node* last = nullptr;
    u32 bucket = 0;
    xfrm_policy* pol;
    hlist_node* next;
    hlist_for_each_entry_safe(pol, next, chain, by_selector_link) {
      u32 h = new_selector_bucket(pol, hmask);
      if (last && h != bucket) continue;
      __hlist_del(&pol->by_selector_link);
      if (last) {
        hlist_add_behind(&pol->by_selector_link, last);
      } else {
        hlist_add_head(&pol->by_selector_link, &table[h]);
        bucket = h;
      }
      last = &pol->by_selector_link;
    }
  }
}

void grow_selector_table(int dir) {
  xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
  u32 old_buckets = h.hmask + 1, new_hmask = 2 * old_buckets - 1;
  hlist_head* table = xfrm_hash_alloc((new_hmask + 1) * sizeof(hlist_head));
  if (!table) return;  // the direction keeps its size
  hlist_head* old;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    old = h.table;
    for (u32 i = old_buckets; i-- > 0;) transfer_selector_chain(&old[i], table, new_hmask);
    h.table = table;
    h.hmask = new_hmask;
  }
  free_table(old, old_buckets);
}

void grow_index_table() {
  u32 old_buckets = xfrm_spd.index_hmask + 1, new_hmask = 2 * old_buckets - 1;
  hlist_head* table = xfrm_hash_alloc((new_hmask + 1) * sizeof(hlist_head));
  if (!table) return;
  hlist_head* old;
  {
    spin_guard_bh g(&xfrm_policy_lock);
    old = xfrm_spd.by_index;
    for (u32 i = old_buckets; i-- > 0;) {
      xfrm_policy* pol;
      hlist_node* next;
      hlist_for_each_entry_safe(pol, next, &old[i], by_index_link) {
        __hlist_del(&pol->by_index_link);
        hlist_add_head(&pol->by_index_link, &table[xfrm_policy_index_bucket(pol->index, new_hmask)]);
      }
    }
    xfrm_spd.by_index = table;
    xfrm_spd.index_hmask = new_hmask;
  }
  free_table(old, old_buckets);
}

u32 count_of(int dir) { return __atomic_load_n(&xfrm_spd.policy_count[dir], __ATOMIC_RELAXED); }

bool may_grow_locked(int dir) {
  spin_guard_bh g(&xfrm_policy_lock);
  return xfrm_policy_table_may_grow(dir);
}

}  // namespace

// Doubles every table that holds more policies than buckets.
void xfrm_hash_resize(work_struct*) {
  mutex_guard m(&hash_resize_mutex);
  u32 total = 0;
  for (int dir = 0; dir < XFRM_POLICY_DIRS; ++dir) {
    total += count_of(dir);
    if (may_grow_locked(dir)) grow_selector_table(dir);
  }
  if (xfrm_spd.index_hmask + 1 < xfrm_policy_hashmax && xfrm_spd.index_hmask < total) grow_index_table();
}

// ---- Set-up and tear-down ----------------------------------------------------------------

namespace {

bool table_in_use(const hlist_head* table, u32 buckets) {
  for (u32 i = 0; i < buckets; i++)
    if (table[i].first) return true;
  return false;
}

// Falls back on the static tables and frees the heap ones (resize mutex
// held, so no growth runs meanwhile).
void release_tables() {
  hlist_head* old_index;
  u32 old_index_buckets;
  xfrm_policy_hash old[XFRM_POLICY_DIRS];
  {
    spin_guard_bh g(&xfrm_policy_lock);
    old_index = xfrm_spd.by_index;
    old_index_buckets = xfrm_spd.index_hmask + 1;
    xfrm_spd.by_index = initial_index;
    xfrm_spd.index_hmask = XFRM_POLICY_INITIAL_BUCKETS - 1;
    for (int dir = 0; dir < XFRM_POLICY_DIRS; ++dir) {
      old[dir] = xfrm_spd.by_selector[dir];
      xfrm_spd.by_selector[dir] = {initial_selector[dir], XFRM_POLICY_INITIAL_BUCKETS - 1};
    }
  }
  free_table(old_index, old_index_buckets);
  for (const xfrm_policy_hash& h : old) free_table(h.table, h.hmask + 1);
}

}  // namespace

int xfrm_policy_init(net*) {
  constexpr u32 sz = XFRM_POLICY_INITIAL_BUCKETS * sizeof(hlist_head);
  mutex_guard m(&hash_resize_mutex);
  // Tables in use keep their policies: only an empty database starts over.
  if (!list_empty(&xfrm_spd.all)) return 0;
  hlist_head* index = xfrm_hash_alloc(sz);
  hlist_head* selector[XFRM_POLICY_DIRS] = {};
  bool ok = index;
  for (int dir = 0; ok && dir < XFRM_POLICY_DIRS; ++dir) ok = (selector[dir] = xfrm_hash_alloc(sz));
  if (!ok) {
    for (hlist_head* t : selector)
      if (t) xfrm_hash_free(t, sz);
    if (index) xfrm_hash_free(index, sz);
    return -ENOMEM;
  }
  release_tables();
  spin_guard_bh g(&xfrm_policy_lock);
  xfrm_spd.by_index = index;
  for (int dir = 0; dir < XFRM_POLICY_DIRS; ++dir) {
    xfrm_spd.by_selector[dir].table = selector[dir];
    INIT_HLIST_HEAD(&xfrm_spd.inexact[dir]);
  }
  return 0;
}

void xfrm_policy_fini(net* n) {
  flush_work(&xfrm_spd.resize_work);
  xfrm_policy_flush(n, XFRM_POLICY_TYPE_MAIN, false);
  mutex_guard m(&hash_resize_mutex);
  bool left = WARN_ON(!list_empty(&xfrm_spd.all));
  for (int dir = 0; dir < XFRM_POLICY_DIRS; ++dir) {
    const xfrm_policy_hash& h = xfrm_spd.by_selector[dir];
    left |= WARN_ON(!hlist_empty(&xfrm_spd.inexact[dir]));
    left |= WARN_ON(table_in_use(h.table, h.hmask + 1));
  }
  left |= WARN_ON(table_in_use(xfrm_spd.by_index, xfrm_spd.index_hmask + 1));
  // Policies left behind (warned above) stay reachable in their tables.
  if (!left) release_tables();
}

}  // namespace zelvo
