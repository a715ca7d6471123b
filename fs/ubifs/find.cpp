// Finding space: LEBs for garbage collection, for journal heads and for the
// index commit. Each search looks at the category heaps and lists first and
// scans the LEB properties of the whole main area only when nothing in
// memory fits. Every LEB handed out is marked taken.
#include <zelvo/errno.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

struct lpt_scan_req {
  int min_space;
  int pick_free;
  int lnum;
  int exclude_index;
};

// Whether a LEB's properties are worth keeping in memory after a scan.
int valuable(ubifs_info* c, const ubifs_lprops* lprops) {
  int cat = lprops->flags & LP_CAT_MASK;
  switch (cat) {
    case LP_DIRTY:
    case LP_DIRTY_IDX:
    case LP_FREE: {
      const ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
      if (heap->cnt < heap->max_cnt) return 1;
      return lprops->free + lprops->dirty >= c->dark_wm;
    }
    case LP_EMPTY:
      return c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs < c->lsave_cnt;
    case LP_FREEABLE:
    case LP_FRDI_IDX:
      return 1;
    default:
      return 0;
  }
}

// The common start of the scan callbacks: LPT_SCAN_CONTINUE for a taken
// LEB, else whether to keep it in memory.
int scan_start(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, bool* skip) {
  *skip = lprops->flags & LP_TAKEN;
  if (*skip) return LPT_SCAN_CONTINUE;
  return !in_tree && valuable(c, lprops) ? LPT_SCAN_ADD : LPT_SCAN_CONTINUE;
}

int choose(lpt_scan_req* req, const ubifs_lprops* lprops, int ret) {
  req->lnum = lprops->lnum;
  return ret | LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_for_dirty_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data) {
  auto* req = static_cast<lpt_scan_req*>(data);
  bool skip;
  int ret = scan_start(c, lprops, in_tree, &skip);
  if (skip) return ret;
  int spc = lprops->free + lprops->dirty;
  if (spc < req->min_space) return ret;
  if (req->exclude_index && (lprops->flags & LP_INDEX)) return ret;
  if (spc == c->leb_size) {
    if (!req->pick_free) return ret;
  } else if (lprops->dirty < c->dead_wm) {
    return ret;
  }
  return choose(req, lprops, ret);
}

int scan_for_free_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data) {
  auto* req = static_cast<lpt_scan_req*>(data);
  bool skip;
  int ret = scan_start(c, lprops, in_tree, &skip);
  if (skip) return ret;
  if (lprops->flags & LP_INDEX) return ret;
  if (lprops->free < req->min_space) return ret;
  if (!req->pick_free && lprops->free == c->leb_size) return ret;
  // A freeable LEB with dirt is left for garbage collection to unmap.
  if (lprops->free + lprops->dirty == c->leb_size && lprops->dirty > 0) return ret;
  return choose(req, lprops, ret);
}

int scan_for_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data) {
  auto* req = static_cast<lpt_scan_req*>(data);
  bool skip;
  int ret = scan_start(c, lprops, in_tree, &skip);
  if (skip) return ret;
  if (lprops->flags & LP_INDEX) return ret;
  if (lprops->free + lprops->dirty != c->leb_size) return ret;
  return choose(req, lprops, ret);
}

int scan_dirty_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* data) {
  auto* req = static_cast<lpt_scan_req*>(data);
  bool skip;
  int ret = scan_start(c, lprops, in_tree, &skip);
  if (skip) return ret;
  if ((lprops->flags & LP_INDEX) && lprops->free + lprops->dirty >= c->min_idx_node_sz)
    return choose(req, lprops, ret);
  return ret;
}

// The last resort of every search: scan the whole main area, starting
// after the LEB the previous scan found. The chosen LEB's properties for
// change, or an error pointer (-ENOSPC when nothing qualified).
const ubifs_lprops* scan_main_area(ubifs_info* c, ubifs_lpt_scan_callback cb, lpt_scan_req* req) {
  if (c->pnodes_loaded == c->pnode_cnt) return static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
  req->lnum = -1;
  int err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, cb, req);
  if (err) return static_cast<const ubifs_lprops*>(ERR_PTR(err));
  ubifs_assert(req->lnum >= c->main_first && req->lnum < c->leb_cnt);
  c->lscan_lnum = req->lnum;
  return ubifs_lpt_lookup_dirty(c, req->lnum);
}

// Free space available to the index beyond what it still needs, read
// under the statistics lock: (LEBs the index still needs, LEBs it could
// take).
void index_reserve(ubifs_info* c, int* rsvd, int* lebs) {
  *rsvd = c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
  *lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
}

// A LEB with at least min_space of free + dirty space worth collecting, in
// memory; null when none.
const ubifs_lprops* find_dirty_in_memory(ubifs_info* c, int min_space, int exclude_index) {
  const ubifs_lpt_heap* idx_heap = &c->cat_heaps[LP_DIRTY_IDX - 1];
  const ubifs_lpt_heap* heap = &c->cat_heaps[LP_DIRTY - 1];
  const ubifs_lprops* idx_lp = nullptr;
  const ubifs_lprops* lp = nullptr;
  if (!exclude_index && idx_heap->cnt) {
    idx_lp = idx_heap->arr[0];
    int sum = idx_lp->free + idx_lp->dirty;
    // Index LEBs are collected only when that frees at least half a LEB.
    if (sum < min_space || sum < c->half_leb_size) idx_lp = nullptr;
  }
  if (heap->cnt) {
    lp = heap->arr[0];
    if (lp->free + lp->dirty < min_space) lp = nullptr;
  }
  if (idx_lp && lp) lp = idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty ? idx_lp : lp;
  else if (idx_lp) lp = idx_lp;
  if (lp) {
    ubifs_assert(lp->free + lp->dirty >= c->dead_wm);
    return lp;
  }
  const ubifs_lpt_heap* free_heap = &c->cat_heaps[LP_FREE - 1];
  for (int i = 0; i < free_heap->cnt; i++) {
    lp = free_heap->arr[i];
    if (lp->free + lp->dirty >= min_space && lp->dirty >= c->dead_wm) return lp;
  }
  list_for_each_entry(lp, &c->uncat_list, list) {
    if (lp->flags & LP_TAKEN) continue;
    if (exclude_index && (lp->flags & LP_INDEX)) continue;
    if (lp->free + lp->dirty >= min_space && lp->dirty >= c->dead_wm) return lp;
  }
  return nullptr;
}

}  // namespace

int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free) {
  int exclude_index = pick_free == 2 ? 1 : 0;
  const ubifs_lprops* lp = nullptr;
  ubifs_lp_lock(c);
  if (pick_free) {
    spin_lock(&c->space_stats_lock);
    int rsvd, lebs;
    index_reserve(c, &rsvd, &lebs);
    if (c->bi.min_idx_lebs >= c->lst.idx_lebs) exclude_index = 1;
    spin_unlock(&c->space_stats_lock);
    if (rsvd < lebs) {
      lp = ubifs_fast_find_empty(c);
      if (!lp) lp = ubifs_fast_find_freeable(c);
    } else {
      // The empty and freeable LEBs are all the index still needs.
      pick_free = 0;
    }
  } else {
    spin_lock(&c->space_stats_lock);
    exclude_index = c->bi.min_idx_lebs >= c->lst.idx_lebs;
    spin_unlock(&c->space_stats_lock);
  }
  if (!lp) lp = find_dirty_in_memory(c, min_space, exclude_index);
  if (!lp) {
    lpt_scan_req req = {min_space, pick_free, -1, exclude_index};
    lp = scan_main_area(c, scan_for_dirty_cb, &req);
  }
  int err = 0;
  if (!IS_ERR(lp)) lp = ubifs_change_lp(c, lp, LP_NC, LP_NC, lp->flags | LP_TAKEN, 0);
  if (IS_ERR(lp)) {
    err = static_cast<int>(PTR_ERR(lp));
  } else {
    ret_lp->free = lp->free;
    ret_lp->dirty = lp->dirty;
    ret_lp->flags = lp->flags;
    ret_lp->lnum = lp->lnum;
  }
  ubifs_lp_unlock(c);
  return err;
}

namespace {

const ubifs_lprops* find_free_in_memory(ubifs_info* c, int min_space, int pick_free, int squeeze) {
  const ubifs_lprops* lp;
  if (squeeze) {
    lp = ubifs_fast_find_free(c);
    if (lp && lp->free >= min_space) return lp;
  }
  if (pick_free) {
    lp = ubifs_fast_find_empty(c);
    if (lp) return lp;
  }
  if (!squeeze) {
    lp = ubifs_fast_find_free(c);
    if (lp && lp->free >= min_space) return lp;
  }
  const ubifs_lpt_heap* heap = &c->cat_heaps[LP_DIRTY - 1];
  for (int i = 0; i < heap->cnt; i++) {
    lp = heap->arr[i];
    if (lp->free >= min_space) return lp;
  }
  ubifs_lprops* ulp;
  list_for_each_entry(ulp, &c->uncat_list, list) {
    if (ulp->flags & (LP_TAKEN | LP_INDEX)) continue;
    if (ulp->free >= min_space) return ulp;
  }
  return nullptr;
}

}  // namespace

int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze) {
  int pick_free = 0;
  spin_lock(&c->space_stats_lock);
  int rsvd, lebs;
  index_reserve(c, &rsvd, &lebs);
  // An empty LEB beyond those the index needs may be used; count it as
  // taken at once so that budgeting sees it gone.
  if (rsvd < lebs && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
    pick_free = 1;
    c->lst.taken_empty_lebs++;
  }
  spin_unlock(&c->space_stats_lock);

  ubifs_lp_lock(c);
  const ubifs_lprops* lp = find_free_in_memory(c, min_space, pick_free, squeeze);
  if (!lp) {
    lpt_scan_req req = {min_space, pick_free, -1, 0};
    lp = scan_main_area(c, scan_for_free_cb, &req);
  }
  if (!IS_ERR(lp)) lp = ubifs_change_lp(c, lp, LP_NC, LP_NC, lp->flags | LP_TAKEN, 0);
  int lnum = 0, free = 0;
  int err = 0;
  if (IS_ERR(lp)) {
    err = static_cast<int>(PTR_ERR(lp));
  } else {
    lnum = lp->lnum;
    free = lp->free;
  }
  ubifs_lp_unlock(c);
  if (pick_free) {
    spin_lock(&c->space_stats_lock);
    c->lst.taken_empty_lebs--;
    spin_unlock(&c->space_stats_lock);
  }
  if (err) return err;
  *offs = c->leb_size - free;
  ubifs_assert(*offs <= c->leb_size - min_space);
  if (*offs == 0) {
    // A LEB started from its beginning is unmapped: it may hold old data.
    err = ubifs_leb_unmap(c, lnum);
    if (err) return err;
  }
  return lnum;
}

int ubifs_find_free_leb_for_idx(ubifs_info* c) {
  ubifs_lp_lock(c);
  const ubifs_lprops* lp = ubifs_fast_find_empty(c);
  if (!lp) lp = ubifs_fast_find_freeable(c);
  if (!lp) {
    ubifs_assert(c->freeable_cnt == 0);
    if (c->cat_member_cnt != c->main_lebs || c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
      lpt_scan_req req = {0, 0, -1, 0};
      lp = scan_main_area(c, scan_for_idx_cb, &req);
    } else {
      lp = static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
    }
  }
  if (!IS_ERR(lp)) lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags | LP_TAKEN | LP_INDEX, 0);
  int lnum = IS_ERR(lp) ? static_cast<int>(PTR_ERR(lp)) : lp->lnum;
  ubifs_lp_unlock(c);
  if (lnum < 0) return lnum;
  int err = ubifs_leb_unmap(c, lnum);
  if (err) {
    ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN | LP_INDEX, 0);
    return err;
  }
  return lnum;
}

namespace {

int cmp_dirty_idx(const void* a, const void* b) {
  const ubifs_lprops* lpa = *static_cast<ubifs_lprops* const*>(a);
  const ubifs_lprops* lpb = *static_cast<ubifs_lprops* const*>(b);
  return lpa->dirty + lpa->free - lpb->dirty - lpb->free;
}

void swap_dirty_idx(void* a, void* b, int size) {
  auto* pa = static_cast<ubifs_lprops**>(a);
  auto* pb = static_cast<ubifs_lprops**>(b);
  ubifs_lprops* t = *pa;
  *pa = *pb;
  *pb = t;
}

}  // namespace

int ubifs_save_dirty_idx_lnums(ubifs_info* c) {
  ubifs_lp_lock(c);
  const ubifs_lpt_heap* heap = &c->cat_heaps[LP_DIRTY_IDX - 1];
  c->dirty_idx_heap.cnt = heap->cnt;
  memcpy(c->dirty_idx_heap.arr, heap->arr, sizeof(ubifs_lprops*) * static_cast<size_t>(heap->cnt));
  sort(c->dirty_idx_heap.arr, static_cast<size_t>(c->dirty_idx_heap.cnt), sizeof(ubifs_lprops*), cmp_dirty_idx,
       swap_dirty_idx);
  // Only the LEB numbers are kept: the records may move before they are
  // used.
  for (int i = 0; i < c->dirty_idx_heap.cnt; i++)
    c->dirty_idx_heap.arr[i] = reinterpret_cast<ubifs_lprops*>(static_cast<uintptr_t>(c->dirty_idx_heap.arr[i]->lnum));
  ubifs_lp_unlock(c);
  return 0;
}

namespace {

// The dirtiest saved index LEB still free to fill, looked up for change;
// -ENOSPC when the saved LEBs are used up.
const ubifs_lprops* take_saved_dirty_idx(ubifs_info* c) {
  while (c->dirty_idx_heap.cnt) {
    int lnum = static_cast<int>(reinterpret_cast<uintptr_t>(c->dirty_idx_heap.arr[--c->dirty_idx_heap.cnt]));
    const ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp)) return lp;
    if ((lp->flags & LP_TAKEN) || !(lp->flags & LP_INDEX)) continue;
    return lp;
  }
  return static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
}

// An index LEB with room for index nodes from the heap, the lists or a
// scan; -ENOSPC when there is none.
const ubifs_lprops* find_dirty_idx_leb(ubifs_info* c) {
  lpt_scan_req req = {0, 0, -1, 0};
  const ubifs_lpt_heap* heap = &c->cat_heaps[LP_DIRTY_IDX - 1];
  for (int i = 0; i < heap->cnt; i++)
    if (scan_dirty_idx_cb(c, heap->arr[i], 1, &req) & LPT_SCAN_STOP) return ubifs_lpt_lookup_dirty(c, req.lnum);
  ubifs_lprops* lp;
  list_for_each_entry(lp, &c->frdi_idx_list, list) {
    if (scan_dirty_idx_cb(c, lp, 1, &req) & LPT_SCAN_STOP) return ubifs_lpt_lookup_dirty(c, req.lnum);
  }
  list_for_each_entry(lp, &c->uncat_list, list) {
    if (scan_dirty_idx_cb(c, lp, 1, &req) & LPT_SCAN_STOP) return ubifs_lpt_lookup_dirty(c, req.lnum);
  }
  return scan_main_area(c, scan_dirty_idx_cb, &req);
}

// A garbage-collected index LEB taken back for the index before its
// commit ended.
const ubifs_lprops* take_idx_gc_leb(ubifs_info* c) {
  int lnum = ubifs_get_idx_gc_leb(c);
  if (lnum < 0) return static_cast<const ubifs_lprops*>(ERR_PTR(lnum));
  const ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, lnum);
  if (IS_ERR(lp)) return lp;
  return ubifs_change_lp(c, lp, LP_NC, LP_NC, lp->flags | LP_INDEX, -1);
}

}  // namespace

int ubifs_find_dirty_idx_leb(ubifs_info* c) {
  ubifs_lp_lock(c);
  const ubifs_lprops* lp = take_saved_dirty_idx(c);
  if (PTR_ERR(lp) == -ENOSPC) lp = find_dirty_idx_leb(c);
  if (!IS_ERR(lp)) {
    lp = ubifs_change_lp(c, lp, LP_NC, LP_NC, lp->flags | LP_TAKEN, 0);
  } else if (PTR_ERR(lp) == -ENOSPC) {
    lp = take_idx_gc_leb(c);
  }
  int ret = IS_ERR(lp) ? static_cast<int>(PTR_ERR(lp)) : lp->lnum;
  ubifs_lp_unlock(c);
  return ret;
}

}  // namespace zelvo
