// Self-check of the LEB properties against the flash: every main-area LEB
// is read, the space of its nodes that the index still uses is counted, and
// the free and dirty space found must be what its record says; the records
// must sit in the categories their values call for, and the statistics
// must add up to the sum of the records.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

bool on_list(const list_head* head, const ubifs_lprops* lp) {
  const ubifs_lprops* p;
  list_for_each_entry(p, head, list) {
    if (p == lp) return true;
  }
  return false;
}

// The record's category: the stored one must be what its values call for
// (an uncategorized record may be one a full heap did not take), and the
// record must be found in that category's list or heap.
int check_category(ubifs_info* c, const ubifs_lprops* lp) {
  int cat = lp->flags & LP_CAT_MASK;
  if (cat != LP_UNCAT) {
    int expected = ubifs_categorize_lprops(c, lp);
    if (cat != expected) {
      ubifs_err("bad LEB category %d expected %d", cat, expected);
      return -EINVAL;
    }
  }
  const list_head* list = nullptr;
  switch (cat) {
    case LP_UNCAT:
      list = &c->uncat_list;
      break;
    case LP_EMPTY:
      list = &c->empty_list;
      break;
    case LP_FREEABLE:
      list = &c->freeable_list;
      break;
    case LP_FRDI_IDX:
      list = &c->frdi_idx_list;
      break;
    default: {
      const ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
      if (lp->hpos < 0 || lp->hpos >= heap->cnt || heap->arr[lp->hpos] != lp) {
        ubifs_err("bad LPT heap (category %d)", cat);
        return -EINVAL;
      }
      return 0;
    }
  }
  if (!on_list(list, lp)) {
    ubifs_err("bad LPT list (category %d)", cat);
    return -EINVAL;
  }
  return 0;
}

// A LEB whose recorded space a journal head or garbage collection is
// changing: its free and dirty space are not compared with the flash.
bool in_flux(const ubifs_info* c, int lnum) {
  if (lnum == c->gc_lnum) return true;
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++)
    if (c->jheads[i].wbuf.lnum == lnum) return true;
  return false;
}

// Reads LEB lnum and computes its free and dirty space from the nodes the
// index still uses. 0, or -EINVAL with the reason logged, or a read error.
int scan_space(ubifs_info* c, const ubifs_lprops* lp, void* buf, int* free, int* dirty) {
  int lnum = lp->lnum;
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  int used = 0, err = 0;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    int is_idx = snod->type == UBIFS_IDX_NODE;
    int level = 0;
    ubifs_key key = snod->key;
    if (is_idx) {
      if (!(lp->flags & LP_INDEX)) {
        ubifs_err("indexing node in data LEB %d:%d", lnum, snod->offs);
        err = -EINVAL;
        break;
      }
      const u8* idx = static_cast<const u8*>(snod->node);
      if (snod->len < IDX_BRANCHES + UBIFS_BRANCH_SZ + UBIFS_KEY_LEN) {
        err = -EINVAL;
        break;
      }
      key = key_read(idx + IDX_BRANCHES + UBIFS_BRANCH_SZ);
      level = get_le16(idx, IDX_LEVEL);
    } else if (lp->flags & LP_INDEX) {
      ubifs_err("non-indexing node in index LEB %d:%d", lnum, snod->offs);
      err = -EINVAL;
      break;
    }
    bool leaf = snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE || snod->type == UBIFS_DENT_NODE ||
                snod->type == UBIFS_XENT_NODE || snod->type == UBIFS_TRUN_NODE;
    if (!is_idx && !leaf) continue;
    // Truncation nodes are never in the index: they are dirty once written.
    if (snod->type == UBIFS_TRUN_NODE) continue;
    int found = ubifs_tnc_has_node(c, &key, level, lnum, snod->offs, is_idx);
    if (found < 0) {
      err = found;
      break;
    }
    if (found) used += ubifs_align(snod->len, 8);
  }
  if (!err) {
    *free = c->leb_size - sleb->endpt;
    *dirty = sleb->endpt - used;
  }
  ubifs_scan_destroy(sleb);
  return err;
}

// Checks one LEB and adds its space to lst.
int check_leb(ubifs_info* c, int lnum, void* buf, ubifs_lp_stats* lst) {
  ubifs_lp_lock(c);
  const ubifs_lprops* rec = ubifs_lpt_lookup(c, lnum);
  int err = IS_ERR(rec) ? static_cast<int>(PTR_ERR(rec)) : check_category(c, rec);
  ubifs_lprops lp = {};
  if (!err) lp = *rec;
  ubifs_lp_unlock(c);
  if (err) return err;
  int free = lp.free, dirty = lp.dirty;
  // Empty and freeable data LEBs hold nothing the index uses.
  bool counted = lp.free == c->leb_size || (!(lp.flags & LP_INDEX) && lp.free + lp.dirty == c->leb_size);
  if (!counted) {
    err = scan_space(c, &lp, buf, &free, &dirty);
    if (err) {
      ubifs_err("failed to check LEB %d", lnum);
      return err;
    }
    if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size) {
      ubifs_err("bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
      return -EINVAL;
    }
    // An index LEB whose obsolete nodes were all passed over reads as
    // freeable either way; so does an index LEB split differently after
    // an unclean unmount, as long as the sum agrees.
    bool same_sum = lp.free + lp.dirty == free + dirty;
    bool tolerated = in_flux(c, lnum) || ((lp.flags & LP_INDEX) && same_sum && lnum != c->ihead_lnum);
    if (!tolerated && (free != lp.free || dirty != lp.dirty)) {
      ubifs_err("bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum, lp.free,
                lp.dirty, lp.flags, free, dirty);
      ubifs_dump_leb(c, lnum);
      return -EINVAL;
    }
    free = lp.free;
    dirty = lp.dirty;
  }
  if (free == c->leb_size) lst->empty_lebs++;
  lst->total_free += free;
  lst->total_dirty += dirty;
  if (lp.flags & LP_INDEX) {
    lst->idx_lebs++;
    return 0;
  }
  int spc = free + dirty;
  lst->total_used += c->leb_size - spc;
  if (spc < c->dead_wm)
    lst->total_dead += spc;
  else
    lst->total_dark += ubifs_calc_dark(c, spc);
  return 0;
}

int sync_heads(ubifs_info* c) {
  for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
    ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    if (err) return err;
  }
  return 0;
}

int compare_stats(ubifs_info* c, const ubifs_lp_stats* lst) {
  ubifs_lp_stats rec;
  ubifs_get_lp_stats(c, &rec);
  if (lst->empty_lebs != rec.empty_lebs || lst->idx_lebs != rec.idx_lebs || lst->total_free != rec.total_free ||
      lst->total_dirty != rec.total_dirty || lst->total_used != rec.total_used) {
    ubifs_err("bad overall accounting");
    ubifs_err("calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
              lst->empty_lebs, lst->idx_lebs, static_cast<long long>(lst->total_free),
              static_cast<long long>(lst->total_dirty), static_cast<long long>(lst->total_used));
    ubifs_err("read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
              rec.empty_lebs, rec.idx_lebs, static_cast<long long>(rec.total_free),
              static_cast<long long>(rec.total_dirty), static_cast<long long>(rec.total_used));
    return -EINVAL;
  }
  if (lst->total_dead != rec.total_dead || lst->total_dark != rec.total_dark) {
    ubifs_err("bad dead/dark space accounting");
    ubifs_err("calculated: total_dead %lld, total_dark %lld", static_cast<long long>(lst->total_dead),
              static_cast<long long>(lst->total_dark));
    ubifs_err("read from lprops: total_dead %lld, total_dark %lld", static_cast<long long>(rec.total_dead),
              static_cast<long long>(rec.total_dark));
    return -EINVAL;
  }
  return 0;
}

}  // namespace

int dbg_check_lprops(ubifs_info* c) {
  if (!dbg_flag(c, UBIFS_CHK_LPROPS)) return 0;
  int err = sync_heads(c);
  if (err) return err;
  void* buf = vmalloc(static_cast<size_t>(c->leb_size));
  if (!buf) return -ENOMEM;
  ubifs_lp_stats lst = {};
  for (int lnum = c->main_first; lnum < c->leb_cnt && !err; lnum++) {
    err = check_leb(c, lnum, buf, &lst);
    cond_resched();
  }
  vfree(buf);
  if (!err) err = compare_stats(c, &lst);
  if (!err) {
    ubifs_lp_lock(c);
    err = dbg_check_cats(c);
    ubifs_lp_unlock(c);
  }
  return err;
}

}  // namespace zelvo
