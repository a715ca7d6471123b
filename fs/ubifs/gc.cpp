// Garbage collection: reclaiming the dirty space of LEBs by moving the
// nodes the index still uses to the GC journal head, and the handling of
// collected index LEBs, which become free only once the commit that
// rewrites their nodes has ended.
#include <zelvo/errno.h>
#include <zelvo/list_sort.h>
#include <zelvo/sched.h>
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

// ---- Collecting LEBs --------------------------------------------------------------------

namespace {

// Iterations of one run: after the soft limit, collected index LEBs wait
// for a commit; after the hard limit GC gives up.
constexpr int GC_SOFT_LIMIT = 4;
constexpr int GC_HARD_LIMIT = 32;

ubifs_wbuf* gc_wbuf(ubifs_info* c) { return &c->jheads[GCHD].wbuf; }

// Space left in the GC head's LEB.
int gc_head_space(ubifs_info* c) {
  ubifs_wbuf* wbuf = gc_wbuf(c);
  return wbuf->lnum == -1 ? 0 : c->leb_size - wbuf->offs - wbuf->used;
}

// Moves the GC head to the reserved LEB, wasting the rest of its LEB.
int switch_gc_head(ubifs_info* c) {
  ubifs_wbuf* wbuf = gc_wbuf(c);
  int gc_lnum = c->gc_lnum;
  ubifs_assert(gc_lnum != -1);
  int err = ubifs_wbuf_sync_nolock(wbuf);
  if (!err) err = ubifs_leb_unmap(c, gc_lnum);
  if (!err) err = ubifs_wbuf_sync_nolock(wbuf);
  if (!err) err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
  if (err) return err;
  c->gc_lnum = -1;
  return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

// Synchronises the write-buffers of the journal heads but the GC head.
int gc_sync_wbufs(ubifs_info* c) {
  for (int j = 0; j < c->jhead_cnt; j++) {
    if (j == GCHD) continue;
    ubifs_wbuf* wbuf = &c->jheads[j].wbuf;
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    if (err) return err;
  }
  return 0;
}

ubifs_scan_node* snod_of(list_head* l) { return container_of(l, ubifs_scan_node, list); }

int cmp_u32(u32 a, u32 b) { return a < b ? -1 : a > b ? 1 : 0; }

// Data nodes by inode, then by block: files stay contiguous.
int data_nodes_cmp(void* priv, list_head* a, list_head* b) {
  const ubifs_key& ka = snod_of(a)->key;
  const ubifs_key& kb = snod_of(b)->key;
  int r = cmp_u32(key_inum(ka), key_inum(kb));
  return r ? r : cmp_u32(key_block(ka), key_block(kb));
}

// Inode nodes first, longer ones first; then entries by inode and hash.
int nondata_nodes_cmp(void* priv, list_head* a, list_head* b) {
  const ubifs_scan_node* sa = snod_of(a);
  const ubifs_scan_node* sb = snod_of(b);
  bool ia = sa->type == UBIFS_INO_NODE, ib = sb->type == UBIFS_INO_NODE;
  if (ia && ib) return sb->len - sa->len;
  if (ia != ib) return ia ? -1 : 1;
  int r = cmp_u32(key_inum(sa->key), key_inum(sb->key));
  return r ? r : cmp_u32(key_hash(sa->key), key_hash(sb->key));
}

void drop_snod(ubifs_scan_node* snod) {
  list_del(&snod->list);
  kfree(snod);
}

// Drops the nodes the index no longer uses, moves the live non-data nodes
// to nondata and sorts both lists; *min is the smallest live node.
int sort_nodes(ubifs_info* c, ubifs_scan_leb* sleb, list_head* nondata, int* min) {
  *min = 0x7FFFFFFF;
  list_head* pos = sleb->nodes.next;
  while (pos != &sleb->nodes) {
    ubifs_scan_node* snod = snod_of(pos);
    pos = pos->next;
    int t = snod->type;
    if (t != UBIFS_INO_NODE && t != UBIFS_DATA_NODE && t != UBIFS_DENT_NODE && t != UBIFS_XENT_NODE) {
      drop_snod(snod);
      continue;
    }
    int err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
    if (err < 0) return err;
    if (!err) {
      drop_snod(snod);
      continue;
    }
    if (snod->len < *min) *min = snod->len;
    if (key_type(snod->key) != UBIFS_DATA_KEY) list_move_tail(&snod->list, nondata);
  }
  list_sort(c, &sleb->nodes, data_nodes_cmp);
  list_sort(c, nondata, nondata_nodes_cmp);
  int err = dbg_check_data_nodes_order(c, &sleb->nodes);
  return err ? err : dbg_check_nondata_nodes_order(c, nondata);
}

// Appends the node to the GC head and points the index at the copy.
int move_node(ubifs_info* c, ubifs_scan_leb* sleb, ubifs_scan_node* snod) {
  ubifs_wbuf* wbuf = gc_wbuf(c);
  int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;
  int err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
  if (err) return err;
  err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
  drop_snod(snod);
  return err;
}

// Moves the live nodes of the scanned LEB to the GC head, first fit.
int move_nodes(ubifs_info* c, ubifs_scan_leb* sleb) {
  list_head nondata;
  INIT_LIST_HEAD(&nondata);
  int err = 0;
  if (gc_wbuf(c)->lnum == -1) {
    // The first collection since mount starts on the reserved LEB.
    err = switch_gc_head(c);
    if (err) return err;
  }
  int min;
  err = sort_nodes(c, sleb, &nondata, &min);
  while (!err) {
    // Data nodes in order, never skipping one that does not fit.
    while (!list_empty(&sleb->nodes)) {
      ubifs_scan_node* snod = snod_of(sleb->nodes.next);
      if (snod->len > gc_head_space(c)) break;
      err = move_node(c, sleb, snod);
      if (err) break;
    }
    list_head* pos = nondata.next;
    while (!err && pos != &nondata) {
      ubifs_scan_node* snod = snod_of(pos);
      pos = pos->next;
      int avail = gc_head_space(c);
      if (avail < min) break;
      if (snod->len > avail) {
        // Small nodes behind this one would fit, but entries and bare
        // inodes are as small as anything left.
        if (key_type(snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ) break;
        continue;
      }
      err = move_node(c, sleb, snod);
    }
    if (err || (list_empty(&sleb->nodes) && list_empty(&nondata))) break;
    err = switch_gc_head(c);
  }
  // What was not moved stays where it is.
  while (!list_empty(&nondata)) list_move_tail(nondata.next, &sleb->nodes);
  return err;
}

void publish_move(ubifs_info* c, int lnum) {
  c->last_gc_lnum = lnum;
  smp_mb();
  c->gc_seq++;
  smp_mb();
}

// An index LEB is freed by dirtying the index nodes in it that the index
// still uses: the next commit writes them elsewhere. The LEB stays taken
// until that commit has ended, when it is unmapped.
int collect_index_leb(ubifs_info* c, ubifs_scan_leb* sleb) {
  int lnum = sleb->lnum;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    ubifs_assert(snod->type == UBIFS_IDX_NODE);
    if (snod->type != UBIFS_IDX_NODE || snod->len < IDX_BRANCHES + UBIFS_BRANCH_SZ + 8) return -EINVAL;
    const u8* idx = static_cast<const u8*>(snod->node);
    ubifs_key key = key_read(idx + IDX_BRANCHES + UBIFS_BRANCH_SZ);
    int err = ubifs_dirty_idx_node(c, &key, get_le16(idx, IDX_LEVEL), lnum, snod->offs);
    if (err) return err;
  }
  auto* idx_gc = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
  if (!idx_gc) return -ENOMEM;
  idx_gc->lnum = lnum;
  idx_gc->unmap = 0;
  list_add(&idx_gc->list, &c->idx_gc_list);
  int err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LP_INDEX, 1);
  return err ? err : GC_FREED_IDX;
}

int collect_data_leb(ubifs_info* c, ubifs_scan_leb* sleb) {
  int lnum = sleb->lnum;
  int err = move_nodes(c, sleb);
  if (!err) err = gc_sync_wbufs(c);
  if (!err) err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
  // Some nodes may have moved even on failure.
  publish_move(c, lnum);
  if (err) return err;
  if (c->gc_lnum == -1) {
    c->gc_lnum = lnum;
    return GC_RETAINED;
  }
  err = ubifs_wbuf_sync_nolock(gc_wbuf(c));
  if (!err) err = ubifs_leb_unmap(c, lnum);
  return err ? err : GC_FREED;
}

}  // namespace

int ubifs_garbage_collect_leb(ubifs_info* c, ubifs_lprops* lp) {
  ubifs_wbuf* wbuf = gc_wbuf(c);
  int lnum = lp->lnum;
  ubifs_assert(c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
  ubifs_assert(c->gc_lnum != lnum && wbuf->lnum != lnum);
  if (lp->free + lp->dirty == c->leb_size) {
    // Nothing in use: no scan needed.
    ubifs_assert(!(lp->flags & LP_INDEX));
    if (lp->free != c->leb_size) {
      // Buffered nodes in other LEBs may be what made this one's dirt.
      int err = gc_sync_wbufs(c);
      if (!err) err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
      if (err) return err;
    }
    int err = ubifs_leb_unmap(c, lnum);
    if (err) return err;
    if (c->gc_lnum == -1) {
      c->gc_lnum = lnum;
      return GC_RETAINED;
    }
    return GC_FREED;
  }
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  ubifs_assert(!list_empty(&sleb->nodes));
  int ret;
  if (list_empty(&sleb->nodes))
    ret = -EINVAL;
  else if (snod_of(sleb->nodes.next)->type == UBIFS_IDX_NODE)
    ret = collect_index_leb(c, sleb);
  else
    ret = collect_data_leb(c, sleb);
  ubifs_scan_destroy(sleb);
  return ret;
}

namespace {

int give_back(ubifs_info* c, int lnum) { return ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0); }

}  // namespace

int ubifs_garbage_collect(ubifs_info* c, int anyway) {
  ubifs_wbuf* wbuf = gc_wbuf(c);
  if (!rwsem_is_locked(&c->commit_sem)) {
    ubifs_err("commit lock is not locked!");
    ubifs_assert(0);
  }
  ubifs_assert(!c->ro_media && !c->ro_mount);
  if (ubifs_gc_should_commit(c)) return -EAGAIN;
  mutex_lock(&wbuf->io_mutex);
  if (c->ro_error) {
    mutex_unlock(&wbuf->io_mutex);
    return -EROFS;
  }
  ubifs_assert(!wbuf->used);
  int ret;
  int min_space = c->dead_wm;
  ubifs_lprops lp = {};
  bool have_lp = false;
  for (int i = 0;; i++) {
    cond_resched();
    if (ubifs_gc_should_commit(c)) {
      ret = -EAGAIN;
      break;
    }
    if (i > GC_SOFT_LIMIT && !list_empty(&c->idx_gc_list)) {
      // Collected index LEBs become free only with a commit.
      ubifs_commit_required(c);
      ret = -EAGAIN;
      break;
    }
    if (i > GC_HARD_LIMIT) {
      ret = -ENOSPC;
      break;
    }
    ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
    have_lp = ret == 0;
    if (ret) break;
    int space_before = gc_head_space(c);
    ret = ubifs_garbage_collect_leb(c, &lp);
    if (ret < 0) {
      if (ret == -EAGAIN) {
        int err = give_back(c, lp.lnum);
        have_lp = false;
        if (err) ret = err;
      }
      break;
    }
    have_lp = false;
    if (ret == GC_FREED) {
      ret = lp.lnum;
      break;
    }
    if (ret == GC_FREED_IDX) continue;
    if (gc_head_space(c) > space_before) {
      // Progress: ask for less reclaimable space next time.
      min_space >>= 1;
      if (min_space < c->dead_wm) min_space = c->dead_wm;
      continue;
    }
    if (i < GC_SOFT_LIMIT) continue;
    min_space <<= 1;
    if (min_space > c->dark_wm) min_space = c->dark_wm;
  }
  if (ret == -ENOSPC && !list_empty(&c->idx_gc_list)) {
    ubifs_commit_required(c);
    ret = -EAGAIN;
  }
  if (ret >= 0 || ret == -ENOSPC || ret == -EAGAIN) {
    int err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err && c->gc_lnum != -1) err = ubifs_leb_unmap(c, c->gc_lnum);
    if (!err) {
      mutex_unlock(&wbuf->io_mutex);
      return ret;
    }
    ret = err;
  }
  // An error: the volume becomes read-only and the LEB is given back.
  ubifs_wbuf_sync_nolock(wbuf);
  ubifs_ro_mode(c, ret);
  mutex_unlock(&wbuf->io_mutex);
  if (have_lp) give_back(c, lp.lnum);
  return ret;
}

}  // namespace zelvo
