// The index commit: every dirty znode is written as an index node to a new
// place. The start (writers locked out) lists the dirty znodes children
// first and plans their positions, so the new root is known before the
// master node is written; the end writes them while writers go on changing
// copies of the listed znodes. Index nodes go to the end of the index head
// LEB and to empty LEBs; when too few empty LEBs are left, into the
// obsolete parts of index LEBs, each rewritten whole and atomically.
#include <zelvo/errno.h>
#include <zelvo/random.h>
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

// Reserves the empty LEBs the listed znodes need beyond the index head;
// -ENOSPC when not all could be found: the gaps of index LEBs must then
// take the rest. With the index checks on, one commit in eight that needs
// LEBs also goes through the gaps, so that their layout is exercised.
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
  if (dbg_is_chk_index(c) && !(prandom_u32() & 7)) return -ENOSPC;
  return 0;
}

// The branch of zn's parent (or zroot) that records zn's position.
zbranch* branch_of(ubifs_info* c, znode* zn) { return zn->parent ? &zn->parent->zbranch[zn->iip] : &c->zroot; }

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

// The next znode to lay out after zn; null after the root.
znode* next_listed(const ubifs_info* c, const znode* zn) { return zn->cnext == c->cnext ? nullptr : zn->cnext; }

// Places listed znodes, from enext on, into the gap [gap_start, gap_end)
// of the LEB being rewritten in ileb_buf, each written as it stands now;
// the rest of the gap is padding and counts as dirt. The number of nodes
// placed, or an error.
int fill_gap(ubifs_info* c, int lnum, int gap_start, int gap_end, int* dirt) {
  ubifs_assert(!(gap_start & 7) && !(gap_end & 7) && gap_end >= gap_start);
  u8* buf = static_cast<u8*>(c->ileb_buf);
  int remains = gap_end - gap_start;
  if (!remains) return 0;
  int pos = gap_start, placed = 0, err = 0;
  while (c->enext && !err) {
    znode* zn = c->enext;
    int len = idx_node_len(c, zn);
    if (len >= remains) break;
    pack_idx_node(c, buf + pos, zn);
    // The node the index held so far stays needed until the master node
    // of this commit is written.
    zbranch* zbr = branch_of(c, zn);
    if (zbr->len) err = insert_old_idx(c, zbr->lnum, zbr->offs);
    zn->lnum = zbr->lnum = lnum;
    zn->offs = zbr->offs = pos;
    zn->len = zbr->len = len;
    c->calc_idx_sz += ubifs_align(len, 8);
    c->dirty_zn_cnt--;
    // Written with the LEB: nothing of it is left for the commit's end.
    ubifs_assert((zn->flags & DIRTY_ZNODE) && (zn->flags & COW_ZNODE));
    __atomic_fetch_and(&zn->flags, ~(DIRTY_ZNODE | COW_ZNODE), __ATOMIC_SEQ_CST);
    pos += ubifs_align(len, 8);
    remains -= ubifs_align(len, 8);
    placed++;
    c->enext = next_listed(c, zn);
  }
  if (err) return err;
  int pad;
  if (gap_end == c->leb_size) {
    c->gap_buf_len = ubifs_align(pos, c->min_io_size);
    pad = c->gap_buf_len - pos;
  } else {
    pad = remains;
  }
  ubifs_pad(c, buf + pos, pad);
  *dirt += pad;
  return placed;
}

// Whether an index node of the LEB being filled must stay: 1 yes, but it
// is obsolete once this commit ends (its znode is dirty, or it is a node
// of the committed index the TNC moved away from), 2 yes, 0 no (a gap),
// or an error.
int idx_node_in_use(ubifs_info* c, const ubifs_scan_node* snod, int lnum) {
  const u8* idx = static_cast<const u8*>(snod->node);
  if (snod->type != UBIFS_IDX_NODE || snod->len < IDX_BRANCHES + UBIFS_BRANCH_SZ + 8) return -EINVAL;
  ubifs_key key = key_read(idx + IDX_BRANCHES + UBIFS_BRANCH_SZ);
  int in_use = is_idx_node_in_tnc(c, &key, get_le16(idx, IDX_LEVEL), lnum, snod->offs);
  if (in_use) return in_use;
  return ubifs_is_old_idx(c, lnum, snod->offs) ? 1 : 0;
}

// Fills the gaps of one index LEB with much obsolete space and rewrites
// it atomically; the LEB is recorded at *lnum_out. The number of nodes
// placed, or an error (-ENOSPC: no such LEB is left).
int layout_leb_in_gaps(ubifs_info* c, int* lnum_out) {
  int lnum = ubifs_find_dirty_idx_leb(c);
  if (lnum < 0) return lnum;
  *lnum_out = lnum;
  c->gap_buf_len = 0;
  ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->ileb_buf, 0);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  int gap_start = 0, dirt = 0, placed = 0;
  ubifs_scan_node* snod;
  list_for_each_entry(snod, &sleb->nodes, list) {
    ubifs_assert(snod->type == UBIFS_IDX_NODE);
    int in_use = idx_node_in_use(c, snod, lnum);
    if (in_use < 0) {
      ubifs_scan_destroy(sleb);
      return in_use;
    }
    if (!in_use) continue;
    if (in_use == 1) dirt += ubifs_align(snod->len, 8);
    int n = fill_gap(c, lnum, gap_start, snod->offs, &dirt);
    if (n < 0) {
      ubifs_scan_destroy(sleb);
      return n;
    }
    placed += n;
    gap_start = ubifs_align(snod->offs + snod->len, 8);
  }
  ubifs_scan_destroy(sleb);
  c->gap_buf_len = c->leb_size;
  int n = fill_gap(c, lnum, gap_start, c->leb_size, &dirt);
  if (n < 0) return n;
  placed += n;
  if (!placed) {
    // A collected index LEB taken back counts as empty; its space is what
    // the scan found.
    ubifs_lprops lp;
    int err = ubifs_read_one_lp(c, lnum, &lp);
    if (!err && lp.free == c->leb_size)
      err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_buf_len, dirt, 0, 0, 0);
    return err;
  }
  int err = ubifs_change_one_lp(c, lnum, c->leb_size - c->gap_buf_len, dirt, 0, 0, 0);
  if (err) return err;
  err = ubifs_leb_change(c, lnum, c->ileb_buf, c->gap_buf_len);
  return err ? err : placed;
}

// Closes the index run ending at aligned offset end of LEB lnum: the rest
// of the min. I/O unit is padding, and the LEB's properties follow.
int close_run(ubifs_info* c, int lnum, int end, int* leb_end) {
  *leb_end = ubifs_align(end, c->min_io_size);
  return ubifs_update_one_lp(c, lnum, c->leb_size - *leb_end, *leb_end - end, 0, 0);
}

// Plans the position of every listed znode from enext on: packed at 8-byte
// alignment from the index head, then in the reserved LEBs.
int layout_in_empty_space(ubifs_info* c) {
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
    znode* next = next_listed(c, zn);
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

// Too few empty LEBs for the index: fills the gaps of index LEBs until the
// znodes left fit the index head and the LEBs that were reserved. Running
// out of LEBs with gaps is not yet fatal: the rest may still fit.
int layout_in_gaps(ubifs_info* c, int cnt) {
  // Collected index LEBs may be taken back as well as today's index LEBs.
  int max = c->lst.idx_lebs + c->idx_gc_cnt + 1;
  c->gap_lebs = static_cast<int*>(kmalloc(sizeof(int) * static_cast<size_t>(max), GFP_NOFS));
  if (!c->gap_lebs) return -ENOMEM;
  int n = 0;
  for (;;) {
    int placed = -ENOSPC;
    if (n + 1 < max) {
      // A LEB found is taken, and given back at the commit's end even
      // when filling it failed.
      c->gap_lebs[n] = -1;
      placed = layout_leb_in_gaps(c, &c->gap_lebs[n]);
      if (c->gap_lebs[n] != -1) n++;
    }
    if (placed == -ENOSPC) {
      if (!dbg_is_chk_index(c)) {
        ubifs_warn("out of space");
        ubifs_dump_budg(c, &c->bi);
        ubifs_dump_lprops(c);
      }
      break;
    }
    if (placed < 0) {
      c->gap_lebs[n] = -1;
      return placed;
    }
    cnt -= placed;
    if (lebs_needed(c, cnt) <= c->ileb_cnt) break;
  }
  c->gap_lebs[n] = -1;
  return 0;
}

// Plans the position of every listed znode: in the gaps of index LEBs
// when too few empty LEBs were found, then in the empty space.
int layout_commit(ubifs_info* c, bool no_space, int cnt) {
  if (no_space) {
    int err = layout_in_gaps(c, cnt);
    if (err) return err;
  }
  c->old_ihead_lnum = -1;
  if (!c->enext) return 0;
  return layout_in_empty_space(c);
}

// Gives back the LEBs whose gaps the commit filled.
int return_gap_lebs(ubifs_info* c) {
  int err = 0;
  for (int i = 0; c->gap_lebs && c->gap_lebs[i] != -1; i++) {
    int e = ubifs_change_one_lp(c, c->gap_lebs[i], LP_NC, LP_NC, 0, LP_TAKEN, 0);
    if (!err) err = e;
  }
  kfree(c->gap_lebs);
  c->gap_lebs = nullptr;
  return err;
}

int write_run(ubifs_info* c, int lnum, int start, int end) {
  u8* buf = static_cast<u8*>(c->ileb_buf);
  int leb_end = ubifs_align(end, c->min_io_size);
  ubifs_pad(c, buf + end, leb_end - end);
  if (leb_end == start) return 0;
  return ubifs_leb_write(c, lnum, buf + start, start, leb_end - start);
}

// Writes the znodes the layout placed in the empty space, from enext on,
// one run per LEB, to the positions the layout planned.
int write_index(ubifs_info* c) {
  znode* zn = c->enext;
  int lnum = zn->lnum, start = zn->offs, offs = zn->offs;
  u8* buf = static_cast<u8*>(c->ileb_buf);
  for (;;) {
    cond_resched();
    if (zn->lnum != lnum) {
      // The run of this LEB is complete.
      int err = write_run(c, lnum, start, offs);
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
    znode* next = next_listed(c, zn);
    if (!next) break;
    zn = next;
  }
  int err = write_run(c, lnum, start, offs);
  if (err) return err;
  if (lnum != c->ihead_lnum || ubifs_align(offs, c->min_io_size) != c->ihead_offs) {
    ubifs_err("inconsistent ihead");
    return -EINVAL;
  }
  // The old head LEB, when the first node did not fit it, is no index
  // head any more.
  if (c->old_ihead_lnum != -1 && c->old_ihead_lnum != c->enext->lnum)
    ubifs_update_one_lp(c, c->old_ihead_lnum, LP_NC, 0, 0, LP_TAKEN);
  return 0;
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
    bool no_space = err == -ENOSPC;
    if (!err || no_space) err = layout_commit(c, no_space, cnt);
    if (!err) ubifs_assert(c->dirty_zn_cnt == 0);
    int err1 = free_unused_idx_lebs(c);
    if (!err) err = err1;
    if (err) {
      kfree(c->ilebs);
      c->ilebs = nullptr;
      return_gap_lebs(c);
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
  int err = return_gap_lebs(c);
  if (!err && c->enext) err = write_index(c);
  if (err) return err;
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
