// LEB property categories, their heaps and lists, and the space statistics.
// Every change of a LEB's properties goes through ubifs_change_lp, which
// keeps the statistics exact and moves the LEB to the category its new
// values call for; finding space and garbage collection then pick LEBs
// from the heaps and lists without scanning.
#include <asm/traps.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops) {
  if (lprops->flags & LP_TAKEN) return LP_UNCAT;
  if (lprops->free == c->leb_size) {
    ubifs_assert(!(lprops->flags & LP_INDEX));
    return LP_EMPTY;
  }
  if (lprops->free + lprops->dirty == c->leb_size) return lprops->flags & LP_INDEX ? LP_FRDI_IDX : LP_FREEABLE;
  if (lprops->flags & LP_INDEX)
    return lprops->dirty + lprops->free >= c->min_idx_node_sz ? LP_DIRTY_IDX : LP_UNCAT;
  if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free) return LP_DIRTY;
  if (lprops->free > 0) return LP_FREE;
  return LP_UNCAT;
}

int ubifs_calc_dark(const ubifs_info* c, int spc) {
  ubifs_assert(!(spc & 7));
  if (spc < c->dark_wm) return spc;
  // The space left after the largest node that might not fit is dark only
  // up to the watermark.
  if (spc - c->dark_wm < UBIFS_MAX_NODE_TAIL) return spc - UBIFS_MAX_NODE_TAIL;
  return c->dark_wm;
}

// ---- Heaps ----------------------------------------------------------------------------

namespace {

bool chk_lprops(const ubifs_info* c) { return dbg_is_chk_gen(c) || dbg_flag(c, UBIFS_CHK_LPROPS); }

int heap_key(const ubifs_lprops* lprops, int cat) {
  switch (cat) {
    case LP_FREE:
      return lprops->free;
    case LP_DIRTY_IDX:
      return lprops->free + lprops->dirty;
    default:
      return lprops->dirty;
  }
}

void heap_put(ubifs_lpt_heap* heap, ubifs_lprops* lprops, int pos) {
  heap->arr[pos] = lprops;
  lprops->hpos = pos;
}

void move_up_lpt_heap(ubifs_lpt_heap* heap, ubifs_lprops* lprops, int cat) {
  int pos = lprops->hpos;
  int key = heap_key(lprops, cat);
  while (pos > 0) {
    int ppos = (pos - 1) / 2;
    if (heap_key(heap->arr[ppos], cat) >= key) break;
    heap_put(heap, heap->arr[ppos], pos);
    pos = ppos;
  }
  heap_put(heap, lprops, pos);
}

// Restores the heap order after the key of the record at hpos changed.
void adjust_lpt_heap(ubifs_lpt_heap* heap, ubifs_lprops* lprops, int hpos, int cat) {
  int key = heap_key(lprops, cat);
  if (hpos > 0 && key > heap_key(heap->arr[(hpos - 1) / 2], cat)) {
    move_up_lpt_heap(heap, lprops, cat);
    return;
  }
  for (;;) {
    int l = 2 * hpos + 1, r = 2 * hpos + 2;
    int child = -1;
    if (l < heap->cnt && key < heap_key(heap->arr[l], cat))
      child = (r < heap->cnt && heap_key(heap->arr[r], cat) > heap_key(heap->arr[l], cat)) ? r : l;
    else if (r < heap->cnt && key < heap_key(heap->arr[r], cat))
      child = r;
    if (child < 0) break;
    heap_put(heap, heap->arr[child], hpos);
    hpos = child;
  }
  heap_put(heap, lprops, hpos);
}

// Self-check of a heap: its records are in its category (but the one just
// added at add_pos), know their positions, are the tree's records of their
// LEBs, and appear once.
void dbg_check_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat, int add_pos) {
  if (!chk_lprops(c)) return;
  int i, err = 0;
  for (i = 0; i < heap->cnt && !err; i++) {
    ubifs_lprops* lprops = heap->arr[i];
    if (!lprops) {
      err = 1;
      break;
    }
    if (i != add_pos && (lprops->flags & LP_CAT_MASK) != cat) err = 2;
    else if (lprops->hpos != i) err = 3;
    if (err) break;
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lprops->lnum);
    if (IS_ERR(lp)) {
      err = 4;
      break;
    }
    if (lp != lprops) {
      ubifs_err("lprops %zx lp %zx lprops->lnum %d lp->lnum %d", reinterpret_cast<size_t>(lprops),
                reinterpret_cast<size_t>(lp), lprops->lnum, lp->lnum);
      err = 5;
      break;
    }
    for (int j = 0; j < i; j++) {
      if (heap->arr[j] == lprops || heap->arr[j]->lnum == lprops->lnum) {
        err = 6;
        break;
      }
    }
  }
  if (err) {
    ubifs_err("failed cat %d hpos %d err %d", cat, i, err);
    dump_stack();
  }
}

// Adds to the heap of category cat; false when the record did not get in
// (the heap is full and its key is not larger than the one it would evict).
bool add_to_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat) {
  ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
  if (heap->cnt >= heap->max_cnt) {
    // A cheap pseudo-random position in the lower half of the heap.
    int cpos = static_cast<int>((reinterpret_cast<uintptr_t>(lprops) >> 4) & 127) + 127;
    ubifs_assert(cpos < heap->cnt);
    ubifs_lprops* victim = heap->arr[cpos];
    if (heap_key(lprops, cat) <= heap_key(victim, cat)) {
      dbg_check_heap(c, heap, cat, -1);
      return false;
    }
    victim->flags = (victim->flags & ~LP_CAT_MASK) | LP_UNCAT;
    list_add(&victim->list, &c->uncat_list);
    heap_put(heap, lprops, cpos);
    move_up_lpt_heap(heap, lprops, cat);
    dbg_check_heap(c, heap, cat, lprops->hpos);
    return true;
  }
  heap_put(heap, lprops, heap->cnt++);
  move_up_lpt_heap(heap, lprops, cat);
  dbg_check_heap(c, heap, cat, lprops->hpos);
  return true;
}

void remove_from_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat) {
  ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
  int hpos = lprops->hpos;
  ubifs_assert(hpos >= 0 && hpos < heap->cnt && heap->arr[hpos] == lprops);
  if (hpos < 0 || hpos >= heap->cnt || heap->arr[hpos] != lprops) return;
  heap->cnt--;
  if (hpos < heap->cnt) adjust_lpt_heap(heap, heap->arr[heap->cnt], hpos, cat);
  dbg_check_heap(c, heap, cat, -1);
}

}  // namespace

// ---- Categories -----------------------------------------------------------------------

void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat) {
  switch (cat) {
    case LP_DIRTY:
    case LP_DIRTY_IDX:
    case LP_FREE:
      if (add_to_lpt_heap(c, lprops, cat)) break;
      // A full heap leaves the record uncategorized, found by scans.
      cat = LP_UNCAT;
      list_add(&lprops->list, &c->uncat_list);
      break;
    case LP_UNCAT:
      list_add(&lprops->list, &c->uncat_list);
      break;
    case LP_EMPTY:
      list_add(&lprops->list, &c->empty_list);
      break;
    case LP_FREEABLE:
      list_add(&lprops->list, &c->freeable_list);
      c->freeable_cnt++;
      break;
    case LP_FRDI_IDX:
      list_add(&lprops->list, &c->frdi_idx_list);
      break;
    default:
      ubifs_assert(0);
      return;
  }
  lprops->flags = (lprops->flags & ~LP_CAT_MASK) | cat;
  c->cat_member_cnt++;
  ubifs_assert(c->cat_member_cnt <= c->main_lebs);
}

void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat) {
  switch (cat) {
    case LP_DIRTY:
    case LP_DIRTY_IDX:
    case LP_FREE:
      remove_from_lpt_heap(c, lprops, cat);
      break;
    case LP_FREEABLE:
      c->freeable_cnt--;
      ubifs_assert(c->freeable_cnt >= 0);
      [[fallthrough]];
    case LP_UNCAT:
    case LP_EMPTY:
    case LP_FRDI_IDX:
      ubifs_assert(lprops->list.next && !list_empty(&lprops->list));
      list_del_init(&lprops->list);
      break;
    default:
      ubifs_assert(0);
      return;
  }
  c->cat_member_cnt--;
  ubifs_assert(c->cat_member_cnt >= 0);
}

void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops) {
  int cat = new_lprops->flags & LP_CAT_MASK;
  switch (cat) {
    case LP_DIRTY:
    case LP_DIRTY_IDX:
    case LP_FREE:
      c->cat_heaps[cat - 1].arr[new_lprops->hpos] = new_lprops;
      break;
    case LP_UNCAT:
    case LP_EMPTY:
    case LP_FREEABLE:
    case LP_FRDI_IDX:
      new_lprops->list = old_lprops->list;
      new_lprops->list.next->prev = &new_lprops->list;
      new_lprops->list.prev->next = &new_lprops->list;
      INIT_LIST_HEAD(&old_lprops->list);
      break;
    default:
      ubifs_assert(0);
  }
}

void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops) {
  int cat = lprops->flags & LP_CAT_MASK;
  if (cat != LP_UNCAT) return;
  cat = ubifs_categorize_lprops(c, lprops);
  if (cat == LP_UNCAT) return;
  ubifs_remove_from_cat(c, lprops, LP_UNCAT);
  ubifs_add_to_cat(c, lprops, cat);
}

// ---- Changing properties ----------------------------------------------------------------

namespace {

ubifs_pnode* pnode_of(const ubifs_info* c, ubifs_lprops* lprops) {
  ubifs_lprops* first = lprops - ((lprops->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1));
  return container_of(first, ubifs_pnode, lprops);
}

// Adds (sign 1) or removes (sign -1) a non-index LEB's share of the used,
// dead and dark totals.
void account_used(ubifs_info* c, const ubifs_lprops* lp, int sign) {
  if (lp->flags & LP_INDEX) return;
  int s = lp->free + lp->dirty;
  if (s < c->dead_wm)
    c->lst.total_dead += sign * s;
  else
    c->lst.total_dark += sign * ubifs_calc_dark(c, s);
  c->lst.total_used += sign * (c->leb_size - s);
}

bool stats_sane(const ubifs_info* c) {
  const ubifs_lp_stats& l = c->lst;
  return l.empty_lebs >= 0 && l.empty_lebs <= c->main_lebs && l.taken_empty_lebs >= 0 &&
         l.taken_empty_lebs <= l.empty_lebs && c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs &&
         !(l.total_free & 7) && !(l.total_dirty & 7) && !(l.total_used & 7) && !(l.total_dead & 7) &&
         !(l.total_dark & 7);
}

bool is_taken_empty(const ubifs_info* c, const ubifs_lprops* lp) {
  return (lp->flags & LP_TAKEN) && lp->free == c->leb_size;
}

}  // namespace

const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp_in, int free, int dirty, int flags,
                                    int idx_gc_cnt) {
  auto* lprops = const_cast<ubifs_lprops*>(lp_in);
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_assert(stats_sane(c));
  ubifs_assert(free == LP_NC || free >= 0);
  ubifs_assert(dirty == LP_NC || dirty >= 0);
  ubifs_pnode* pnode = pnode_of(c, lprops);
  if (!(pnode->c.flags & CNODE_DIRTY) || (pnode->c.flags & CNODE_COW)) {
    // The record's pnode must be written by the next commit.
    lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
    if (IS_ERR(lprops)) return lprops;
  }
  ubifs_assert(!(lprops->free & 7) && !(lprops->dirty & 7));

  spin_lock(&c->space_stats_lock);
  if (is_taken_empty(c, lprops)) c->lst.taken_empty_lebs--;
  account_used(c, lprops, -1);
  if (free != LP_NC) {
    free = ubifs_align(free, 8);
    c->lst.total_free += free - lprops->free;
    if (free == c->leb_size && lprops->free != c->leb_size) c->lst.empty_lebs++;
    if (lprops->free == c->leb_size && free != c->leb_size) c->lst.empty_lebs--;
    lprops->free = free;
  }
  if (dirty != LP_NC) {
    dirty = ubifs_align(dirty, 8);
    c->lst.total_dirty += dirty - lprops->dirty;
    lprops->dirty = dirty;
  }
  if (flags != LP_NC) {
    if ((lprops->flags & LP_INDEX) && !(flags & LP_INDEX)) c->lst.idx_lebs--;
    if (!(lprops->flags & LP_INDEX) && (flags & LP_INDEX)) c->lst.idx_lebs++;
    lprops->flags = flags;
  }
  account_used(c, lprops, 1);
  if (is_taken_empty(c, lprops)) c->lst.taken_empty_lebs++;

  int old_cat = lprops->flags & LP_CAT_MASK;
  int new_cat = ubifs_categorize_lprops(c, lprops);
  if (old_cat == new_cat) {
    if (new_cat >= LP_DIRTY && new_cat <= LP_FREE)
      adjust_lpt_heap(&c->cat_heaps[new_cat - 1], lprops, lprops->hpos, new_cat);
  } else {
    ubifs_remove_from_cat(c, lprops, old_cat);
    ubifs_add_to_cat(c, lprops, new_cat);
  }
  c->idx_gc_cnt += idx_gc_cnt;
  spin_unlock(&c->space_stats_lock);
  return lprops;
}

void ubifs_lp_lock(ubifs_info* c) { mutex_lock(&c->lp_mutex); }

void ubifs_lp_unlock(ubifs_info* c) {
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_assert(c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
  mutex_unlock(&c->lp_mutex);
}

namespace {

// Looks LEB lnum up for change and applies new_flags(current flags); the
// dirty given is added to the current one when add_dirty is set.
template <typename Flags>
int change_one(ubifs_info* c, int lnum, int free, int dirty, Flags new_flags, int idx_gc_cnt, bool add_dirty) {
  ubifs_lp_lock(c);
  ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, lnum);
  int err = 0;
  if (IS_ERR(lp)) {
    err = static_cast<int>(PTR_ERR(lp));
  } else {
    if (add_dirty) dirty = dirty == LP_NC ? LP_NC : lp->dirty + dirty;
    const ubifs_lprops* r = ubifs_change_lp(c, lp, free, dirty, new_flags(lp->flags), idx_gc_cnt);
    if (IS_ERR(r)) err = static_cast<int>(PTR_ERR(r));
  }
  ubifs_lp_unlock(c);
  return err;
}

}  // namespace

int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt) {
  int err = change_one(
      c, lnum, free, dirty, [=](int f) { return (f | flags_set) & ~flags_clean; }, idx_gc_cnt, false);
  if (err) ubifs_err("cannot change properties of LEB %d, error %d", lnum, err);
  return err;
}

int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean) {
  int err = change_one(
      c, lnum, free, dirty, [=](int f) { return (f | flags_set) & ~flags_clean; }, 0, true);
  if (err) ubifs_err("cannot update properties of LEB %d, error %d", lnum, err);
  return err;
}

int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* out) {
  ubifs_lp_lock(c);
  ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
  int err = 0;
  if (IS_ERR(lp))
    err = static_cast<int>(PTR_ERR(lp));
  else
    *out = *lp;
  ubifs_lp_unlock(c);
  if (err) ubifs_err("cannot read properties of LEB %d, error %d", lnum, err);
  return err;
}

void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst) {
  spin_lock(&c->space_stats_lock);
  *lst = c->lst;
  spin_unlock(&c->space_stats_lock);
}

int take_gc_lnum(ubifs_info* c) {
  if (c->gc_lnum == -1) {
    ubifs_err("no LEB for GC");
    return -EINVAL;
  }
  return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LP_TAKEN, 0, 0);
}

// ---- Fast finders -------------------------------------------------------------------------

namespace {

ubifs_lprops* first_of(list_head* head) {
  return list_empty(head) ? nullptr : container_of(head->next, ubifs_lprops, list);
}

}  // namespace

const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c) {
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_lpt_heap* heap = &c->cat_heaps[LP_FREE - 1];
  if (heap->cnt == 0) return nullptr;
  ubifs_lprops* lp = heap->arr[0];
  ubifs_assert(!(lp->flags & LP_TAKEN) && !(lp->flags & LP_INDEX));
  return lp;
}

const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c) {
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_lprops* lp = first_of(&c->empty_list);
  if (lp) ubifs_assert(!(lp->flags & (LP_TAKEN | LP_INDEX)) && lp->free == c->leb_size);
  return lp;
}

const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c) {
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_lprops* lp = first_of(&c->freeable_list);
  if (lp) {
    ubifs_assert(!(lp->flags & (LP_TAKEN | LP_INDEX)) && lp->free + lp->dirty == c->leb_size);
    ubifs_assert(c->freeable_cnt > 0);
  }
  return lp;
}

const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c) {
  ubifs_assert(mutex_is_locked(&c->lp_mutex));
  ubifs_lprops* lp = first_of(&c->frdi_idx_list);
  if (lp) ubifs_assert(!(lp->flags & LP_TAKEN) && (lp->flags & LP_INDEX) && lp->free + lp->dirty == c->leb_size);
  return lp;
}

// ---- Self-check of the categories ------------------------------------------------------------

namespace {

int check_list(ubifs_info* c, list_head* head, const char* name, bool index, int* cnt) {
  ubifs_lprops* lp;
  *cnt = 0;
  list_for_each_entry(lp, head, list) {
    (*cnt)++;
    bool empty_list = head == &c->empty_list;
    bool ok = empty_list ? lp->free == c->leb_size : lp->free + lp->dirty == c->leb_size;
    if (!ok) {
      ubifs_err("non-%s LEB %d on %s list (free %d dirty %d flags %d)", empty_list ? "empty" : "freeable", lp->lnum,
                name, lp->free, lp->dirty, lp->flags);
      return -EINVAL;
    }
    if (lp->flags & LP_TAKEN) {
      ubifs_err("taken LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
    if (index && !(lp->flags & LP_INDEX)) {
      ubifs_err("non-index LEB %d on %s list (free %d dirty %d flags %d)", lp->lnum, name, lp->free, lp->dirty,
                lp->flags);
      return -EINVAL;
    }
  }
  return 0;
}

}  // namespace

int dbg_check_cats(ubifs_info* c) {
  if (!chk_lprops(c)) return 0;
  int cnt;
  int err = check_list(c, &c->empty_list, "empty", false, &cnt);
  if (!err) err = check_list(c, &c->freeable_list, "freeable", false, &cnt);
  if (!err && cnt != c->freeable_cnt) {
    ubifs_err("freeable list count %d expected %d", cnt, c->freeable_cnt);
    err = -EINVAL;
  }
  if (!err) {
    int i = 0;
    ubifs_gced_idx_leb* idx_gc;
    list_for_each_entry(idx_gc, &c->idx_gc_list, list) i++;
    if (i != c->idx_gc_cnt) {
      ubifs_err("idx_gc list count %d expected %d", i, c->idx_gc_cnt);
      err = -EINVAL;
    }
  }
  if (!err) err = check_list(c, &c->frdi_idx_list, "frdi_idx", true, &cnt);
  for (int cat = LP_DIRTY; !err && cat <= LP_FREE; cat++) {
    const ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
    for (int i = 0; i < heap->cnt; i++) {
      const ubifs_lprops* lp = heap->arr[i];
      const char* what = !lp ? "null ptr" : lp->hpos != i ? "bad ptr" : (lp->flags & LP_TAKEN) ? "taken LEB" : nullptr;
      if (what) {
        ubifs_err("%s in LPT heap cat %d", what, cat);
        err = -EINVAL;
        break;
      }
    }
  }
  return err;
}

}  // namespace zelvo
