// The index commit: every dirty znode is written as an index node to a new
// place. The start (writers locked out) lists the dirty znodes children
// first and plans their positions, so the new root is known before the
// master node is written; the end writes them while writers go on changing
// copies of the listed znodes.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

bool is_dirty(const znode* zn) { return __atomic_load_n(&zn->flags, __ATOMIC_ACQUIRE) & DIRTY_ZNODE; }

int idx_node_len(const ubifs_info* c, const znode* zn) {
  return UBIFS_IDX_NODE_SZ + zn->child_cnt * (UBIFS_BRANCH_SZ + c->key_len);
}

// The first dirty znode of the subtree in commit order.
znode* find_first_dirty(znode* zn) {
  if (!zn || !is_dirty(zn)) return nullptr;
  for (;;) {
    if (zn->level == 0) return zn;
    znode* next = nullptr;
    for (int i = 0; i < zn->child_cnt; i++) {
      znode* ch = zn->zbranch[i].child;
      if (ch && is_dirty(ch)) {
        next = ch;
        break;
      }
    }
    if (!next) return zn;
    zn = next;
  }
}

// The znode after zn in commit order (children before parents).
znode* find_next_dirty(znode* zn) {
  znode* parent = zn->parent;
  if (!parent) return nullptr;
  for (int i = zn->iip + 1; i < parent->child_cnt; i++) {
    znode* ch = parent->zbranch[i].child;
    if (ch && is_dirty(ch)) return find_first_dirty(ch);
  }
  return parent;
}

// Builds the commit list; the number of znodes on it.
int get_znodes_to_commit(ubifs_info* c) {
  znode* zn = find_first_dirty(c->zroot.child);
  c->cnext = c->enext = zn;
  if (!zn) return 0;
  int cnt = 0;
  for (;;) {
    ubifs_assert(!(zn->flags & COW_ZNODE));
    __atomic_fetch_or(&zn->flags, COW_ZNODE, __ATOMIC_SEQ_CST);
    zn->range_changed = 0;
    cnt++;
    znode* next = find_next_dirty(zn);
    if (!next) {
      zn->cnext = c->cnext;
      break;
    }
    zn->cnext = next;
    zn = next;
  }
  ubifs_assert(cnt == c->dirty_zn_cnt);
  return cnt;
}

int lebs_needed(const ubifs_info* c, int cnt) {
  int fit = (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
  int rest = cnt - fit;
  if (rest <= 0) return 0;
  int per_leb = c->leb_size / c->max_idx_node_sz;
  return (rest + per_leb - 1) / per_leb;
}

int free_unused_idx_lebs(ubifs_info* c) {
  int err = 0;
  for (int i = c->ileb_nxt; i < c->ileb_cnt; i++) {
    int e = ubifs_change_one_lp(c, c->ilebs[i], LP_NC, LP_NC, 0, LP_TAKEN | LP_INDEX, 0);
    if (!err) err = e;
  }
  return err;
}

int alloc_idx_lebs(ubifs_info* c, int cnt) {
  c->ileb_cnt = c->ileb_nxt = 0;
  int needed = lebs_needed(c, cnt);
  if (!needed) return 0;
  c->ilebs = static_cast<int*>(kmalloc(sizeof(int) * static_cast<size_t>(needed), GFP_NOFS));
  if (!c->ilebs) return -ENOMEM;
  for (int i = 0; i < needed; i++) {
    int lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0) return lnum;
    c->ilebs[c->ileb_cnt++] = lnum;
  }
  return 0;
}

// The branch of zn's parent (or zroot) that records zn's position.
zbranch* branch_of(ubifs_info* c, znode* zn) { return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot; }

// Closes the index run ending at aligned offset end of LEB lnum: the rest
// of the min. I/O unit is padding, and the LEB's properties follow.
int close_run(ubifs_info* c, int lnum, int end, int* leb_end) {
  *leb_end = ubifs_align(end, c->min_io_size);
  return ubifs_update_one_lp(c, lnum, c->leb_size - *leb_end, *leb_end - end, 0, 0);
}

// Plans the position of every listed znode: packed at 8-byte alignment
// from the index head, then in the reserved LEBs.
int layout_commit(ubifs_info* c) {
  int lnum = c->ihead_lnum, offs = c->ihead_offs;
  c->old_ihead_lnum = lnum;
  znode* zn = c->enext;
  int first_len = idx_node_len(c, zn);
  if (offs + first_len > c->leb_size) {
    if (c->ileb_nxt >= c->ileb_cnt) {
      ubifs_err("out of space");
      return -ENOSPC;
    }
    lnum = c->ilebs[c->ileb_nxt++];
    offs = 0;
  }
  for (;;) {
    int len = idx_node_len(c, zn);
    zbranch* zbr = branch_of(c, zn);
    zn->lnum = zbr->lnum = lnum;
    zn->offs = zbr->offs = offs;
    zn->len = zbr->len = len;
    c->calc_idx_sz += ubifs_align(len, 8);
    c->dirty_zn_cnt--;
    offs += ubifs_align(len, 8);
    znode* next = zn->cnext == c->cnext ? nullptr : zn->cnext;
    int leb_end;
    if (!next) {
      int err = close_run(c, lnum, offs, &leb_end);
      if (err) return err;
      c->ihead_lnum = lnum;
      c->ihead_offs = leb_end;
      break;
    }
    if (offs + idx_node_len(c, next) > c->leb_size) {
      int err = close_run(c, lnum, offs, &leb_end);
      if (err) return err;
      if (c->ileb_nxt >= c->ileb_cnt) {
        ubifs_err("out of space");
        return -ENOSPC;
      }
      lnum = c->ilebs[c->ileb_nxt++];
      offs = 0;
    }
    zn = next;
  }
  return 0;
}

void pack_idx_node(ubifs_info* c, void* idx, znode* zn) {
  u8* p = static_cast<u8*>(idx);
  memset(p, 0, static_cast<size_t>(idx_node_len(c, zn)));
  p[CH_NODE_TYPE] = UBIFS_IDX_NODE;
  put_le16(p, IDX_CHILD_CNT, static_cast<u16>(zn->child_cnt));
  put_le16(p, IDX_LEVEL, static_cast<u16>(zn->level));
  for (int i = 0; i < zn->child_cnt; i++) {
    u8* br = p + IDX_BRANCHES + i * (UBIFS_BRANCH_SZ + c->key_len);
    const zbranch* zbr = &zn->zbranch[i];
    put_le32(br, 0, static_cast<u32>(zbr->lnum));
    put_le32(br, 4, static_cast<u32>(zbr->offs));
    put_le32(br, 8, static_cast<u32>(zbr->len));
    key_write(br + UBIFS_BRANCH_SZ, zbr->key);
    if (!zbr->lnum || !zbr->len) ubifs_err("bad ref in znode");
  }
  ubifs_prepare_node(c, idx, idx_node_len(c, zn), 0);
}

int write_run(ubifs_info* c, int lnum, int start, int end) {
  u8* buf = static_cast<u8*>(c->ileb_buf);
  int leb_end = ubifs_align(end, c->min_io_size);
  ubifs_pad(c, buf + end, leb_end - end);
  if (leb_end == start) return 0;
  return ubifs_leb_write(c, lnum, buf + start, start, leb_end - start);
}

}  // namespace

int ubifs_tnc_start_commit(ubifs_info* c, zbranch* zroot) {
  mutex_lock(&c->tnc_mutex);
  int err = dbg_check_tnc(c, 1);
  if (err) {
    mutex_unlock(&c->tnc_mutex);
    return err;
  }
  int cnt = get_znodes_to_commit(c);
  if (cnt) {
    err = alloc_idx_lebs(c, cnt);
    if (!err) err = layout_commit(c);
    if (!err) ubifs_assert(c->dirty_zn_cnt == 0);
    int err1 = free_unused_idx_lebs(c);
    if (!err) err = err1;
    if (err) {
      kfree(c->ilebs);
      c->ilebs = nullptr;
      mutex_unlock(&c->tnc_mutex);
      return err;
    }
  }
  destroy_old_idx(c);
  *zroot = c->zroot;
  ubifs_save_dirty_idx_lnums(c);
  spin_lock(&c->space_stats_lock);
  // From here the budgeting treats the new index as committed.
  c->old_idx_sz = c->calc_idx_sz;
  c->bi.uncommitted_idx = 0;
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  spin_unlock(&c->space_stats_lock);
  mutex_unlock(&c->tnc_mutex);
  return 0;
}

int ubifs_tnc_end_commit(ubifs_info* c) {
  if (!c->cnext) return 0;
  znode* zn = c->enext;
  int lnum = zn->lnum, start = zn->offs, offs = zn->offs;
  int err = 0;
  u8* buf = static_cast<u8*>(c->ileb_buf);
  for (;;) {
    cond_resched();
    if (zn->lnum != lnum) {
      // The run of this LEB is complete.
      err = write_run(c, lnum, start, offs);
      if (err) return err;
      ubifs_update_one_lp(c, lnum, LP_NC, 0, 0, LP_TAKEN);
      lnum = zn->lnum;
      start = offs = zn->offs;
    }
    if (zn->offs != offs) {
      ubifs_err("inconsistent znode posn");
      return -EINVAL;
    }
    pack_idx_node(c, buf + offs, zn);
    offs += ubifs_align(zn->len, 8);
    ubifs_assert((zn->flags & DIRTY_ZNODE) && (zn->flags & COW_ZNODE));
    __atomic_fetch_and(&zn->flags, ~DIRTY_ZNODE, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_fetch_and(&zn->flags, ~COW_ZNODE, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    znode* next = zn->cnext == c->cnext ? nullptr : zn->cnext;
    if (!next) break;
    zn = next;
  }
  err = write_run(c, lnum, start, offs);
  if (err) return err;
  if (lnum != c->ihead_lnum || ubifs_align(offs, c->min_io_size) != c->ihead_offs) {
    ubifs_err("inconsistent ihead");
    return -EINVAL;
  }
  // The old head LEB, when the first node did not fit it, is no index
  // head any more.
  if (c->old_ihead_lnum != -1 && c->old_ihead_lnum != c->enext->lnum)
    ubifs_update_one_lp(c, c->old_ihead_lnum, LP_NC, 0, 0, LP_TAKEN);
  mutex_lock(&c->tnc_mutex);
  znode* z = c->cnext;
  do {
    znode* next = z->cnext;
    if (z->flags & OBSOLETE_ZNODE) {
      kfree(z);
    } else {
      z->cnext = nullptr;
      c->clean_zn_cnt++;
      __atomic_add_fetch(&ubifs_clean_zn_cnt, 1, __ATOMIC_RELAXED);
    }
    z = next;
  } while (z != c->cnext);
  c->cnext = c->enext = nullptr;
  kfree(c->ilebs);
  c->ilebs = nullptr;
  c->ileb_cnt = c->ileb_nxt = 0;
  mutex_unlock(&c->tnc_mutex);
  return 0;
}

}  // namespace zelvo
