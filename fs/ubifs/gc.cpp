// Garbage collection: reclaiming the dirty space of LEBs by moving the
// nodes the index still uses to the GC journal head, and the handling of
// collected index LEBs, which become free only once the commit that
// rewrites their nodes has ended.
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "ubifs.h"

namespace zelvo {

int ubifs_get_idx_gc_leb(ubifs_info* c) {
  if (list_empty(&c->idx_gc_list)) return -ENOSPC;
  auto* idx_gc = container_of(c->idx_gc_list.next, ubifs_gced_idx_leb, list);
  int lnum = idx_gc->lnum;
  // The caller adjusts idx_gc_cnt when it changes the LEB's properties.
  list_del(&idx_gc->list);
  kfree(idx_gc);
  return lnum;
}

void ubifs_destroy_idx_gc(ubifs_info* c) {
  while (!list_empty(&c->idx_gc_list)) {
    auto* idx_gc = container_of(c->idx_gc_list.next, ubifs_gced_idx_leb, list);
    c->idx_gc_cnt--;
    list_del(&idx_gc->list);
    kfree(idx_gc);
  }
}

int ubifs_gc_start_commit(ubifs_info* c) {
  int err = 0;
  ubifs_lp_lock(c);
  // Freeable LEBs hold nothing the index uses: they are emptied now.
  for (;;) {
    const ubifs_lprops* lp = ubifs_fast_find_freeable(c);
    if (!lp) break;
    ubifs_assert(!(lp->flags & (LP_TAKEN | LP_INDEX)));
    err = ubifs_leb_unmap(c, lp->lnum);
    if (err) goto out;
    lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
    if (IS_ERR(lp)) {
      err = static_cast<int>(PTR_ERR(lp));
      goto out;
    }
  }
  // Index LEBs collected before this commit may go once it has ended.
  {
    ubifs_gced_idx_leb* idx_gc;
    list_for_each_entry(idx_gc, &c->idx_gc_list, list) idx_gc->unmap = 1;
  }
  // Freeable index LEBs join them; they stay taken until the commit ends.
  for (;;) {
    const ubifs_lprops* lp = ubifs_fast_find_frdi_idx(c);
    if (!lp) break;
    ubifs_assert(!(lp->flags & LP_TAKEN) && (lp->flags & LP_INDEX));
    auto* idx_gc = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
    if (!idx_gc) {
      err = -ENOMEM;
      goto out;
    }
    int flags = (lp->flags | LP_TAKEN) & ~LP_INDEX;
    lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
    if (IS_ERR(lp)) {
      err = static_cast<int>(PTR_ERR(lp));
      kfree(idx_gc);
      goto out;
    }
    idx_gc->lnum = lp->lnum;
    idx_gc->unmap = 1;
    list_add(&idx_gc->list, &c->idx_gc_list);
  }
out:
  ubifs_lp_unlock(c);
  return err;
}

int ubifs_gc_end_commit(ubifs_info* c) {
  ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
  int err = 0;
  mutex_lock(&wbuf->io_mutex);
  list_head* pos = c->idx_gc_list.next;
  while (pos != &c->idx_gc_list) {
    auto* idx_gc = container_of(pos, ubifs_gced_idx_leb, list);
    pos = pos->next;
    if (!idx_gc->unmap) continue;
    err = ubifs_leb_unmap(c, idx_gc->lnum);
    if (err) break;
    err = ubifs_change_one_lp(c, idx_gc->lnum, LP_NC, LP_NC, 0, LP_TAKEN, -1);
    if (err) break;
    list_del(&idx_gc->list);
    kfree(idx_gc);
  }
  mutex_unlock(&wbuf->io_mutex);
  return err;
}

}  // namespace zelvo
