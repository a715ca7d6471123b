// The LEB properties tree commit: the nodes changed since the last commit
// are laid out at the LPT head while the commit excludes writers, written
// once the index is on flash, and the LPT area's space is reclaimed: LEBs
// holding only obsolete nodes are reused at once and unmapped after the
// master node is written, and in the big model the dirtiest LPT LEBs are
// garbage-collected by marking their live nodes dirty.
#include <asm/traps.h>
#include <zelvo/crc16.h>
#include <zelvo/errno.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// The type value that marks erased space: no node follows.
constexpr int UBIFS_LPT_NOT_A_NODE = (1 << UBIFS_LPT_TYPE_BITS) - 1;

void set_flag(ubifs_cnode* cnode, unsigned long flag) { __atomic_fetch_or(&cnode->flags, flag, __ATOMIC_SEQ_CST); }
void clear_flag(ubifs_cnode* cnode, unsigned long flag) {
  __atomic_fetch_and(&cnode->flags, ~flag, __ATOMIC_SEQ_CST);
}
bool test_and_set_flag(ubifs_cnode* cnode, unsigned long flag) {
  return __atomic_fetch_or(&cnode->flags, flag, __ATOMIC_SEQ_CST) & flag;
}

ubifs_lpt_lprops* ltab_of(ubifs_info* c, int lnum) { return &c->ltab[lnum - c->lpt_first]; }

// Whether the LPT area is short of space: the tree must then be written
// anew (small model) or the area garbage-collected (big model).
bool need_write_all(ubifs_info* c) {
  s64 free = 0;
  for (int i = 0; i < c->lpt_lebs; i++) {
    const ubifs_lpt_lprops& lt = c->ltab[i];
    if (i + c->lpt_first == c->nhead_lnum)
      free += c->leb_size - c->nhead_offs;
    else if (lt.free == c->leb_size || lt.free + lt.dirty == c->leb_size)
      free += c->leb_size;
  }
  return free <= c->lpt_sz * 2;
}

// LPT LEBs holding nothing live are reused by this commit; they are
// unmapped only after the master node is written, so that a power cut
// before then still finds the old tree.
void lpt_tgc_start(ubifs_info* c) {
  for (int i = 0; i < c->lpt_lebs; i++) {
    ubifs_lpt_lprops& lt = c->ltab[i];
    if (i + c->lpt_first == c->nhead_lnum) continue;
    if (lt.dirty > 0 && lt.free + lt.dirty == c->leb_size) {
      lt.tgc = 1;
      lt.free = c->leb_size;
      lt.dirty = 0;
    }
  }
}

int lpt_tgc_end(ubifs_info* c) {
  for (int i = 0; i < c->lpt_lebs; i++) {
    if (!c->ltab[i].tgc) continue;
    int err = ubifs_leb_unmap(c, i + c->lpt_first);
    if (err) return err;
    c->ltab[i].tgc = 0;
  }
  return 0;
}

// The next wholly free LPT LEB after *lnum (wrapping), taken by this
// commit.
int alloc_lpt_leb(ubifs_info* c, int* lnum) {
  int n = *lnum - c->lpt_first + 1;
  for (int k = 0; k < c->lpt_lebs; k++) {
    int i = (n + k) % c->lpt_lebs;
    ubifs_lpt_lprops& lt = c->ltab[i];
    if (lt.tgc || lt.cmt || lt.free != c->leb_size) continue;
    lt.cmt = 1;
    *lnum = i + c->lpt_first;
    return 0;
  }
  return -ENOSPC;
}

// The write phase walks the LEBs the layout took, in the same order.
int realloc_lpt_leb(ubifs_info* c, int* lnum) {
  int n = *lnum - c->lpt_first + 1;
  for (int k = 0; k < c->lpt_lebs; k++) {
    int i = (n + k) % c->lpt_lebs;
    if (!c->ltab[i].cmt) continue;
    c->ltab[i].cmt = 0;
    *lnum = i + c->lpt_first;
    return 0;
  }
  return -ENOSPC;
}

void upd_ltab(ubifs_info* c, int lnum, int free, int dirty) {
  ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
  ubifs_lpt_lprops* lt = ltab_of(c, lnum);
  lt->free = free;
  lt->dirty += dirty;
}

// ---- Choosing the nodes to commit --------------------------------------------------------

// The first dirty node below nnode, children before parents.
ubifs_cnode* first_dirty_cnode(ubifs_nnode* nnode) {
  for (;;) {
    ubifs_cnode* next = nullptr;
    for (const ubifs_nbranch& br : nnode->nbranch) {
      if (br.cnode && (br.cnode->flags & CNODE_DIRTY)) {
        next = br.cnode;
        break;
      }
    }
    if (!next) return &nnode->c;
    if (next->level == 0) return next;
    nnode = reinterpret_cast<ubifs_nnode*>(next);
  }
}

ubifs_cnode* next_dirty_cnode(ubifs_cnode* cnode) {
  ubifs_nnode* nnode = cnode->parent;
  if (!nnode) return nullptr;
  for (int i = cnode->iip + 1; i < UBIFS_LPT_FANOUT; i++) {
    ubifs_cnode* cn = nnode->nbranch[i].cnode;
    if (!cn || !(cn->flags & CNODE_DIRTY)) continue;
    return cn->level == 0 ? cn : first_dirty_cnode(reinterpret_cast<ubifs_nnode*>(cn));
  }
  return &nnode->c;
}

// Rings the dirty nodes through their commit links, marking them as being
// written; their number.
int get_cnodes_to_commit(ubifs_info* c) {
  if (!c->lpt_root || !(c->lpt_root->c.flags & CNODE_DIRTY)) return 0;
  c->lpt_cnext = first_dirty_cnode(c->lpt_root);
  ubifs_cnode* cnode = c->lpt_cnext;
  int cnt = 0;
  for (;;) {
    ubifs_assert(!(cnode->flags & CNODE_COW));
    set_flag(cnode, CNODE_COW);
    cnt++;
    ubifs_cnode* cnext = next_dirty_cnode(cnode);
    if (!cnext) {
      cnode->cnext = c->lpt_cnext;
      break;
    }
    cnode->cnext = cnext;
    cnode = cnext;
  }
  ubifs_assert(cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
  return cnt;
}

// ---- The lsave table ----------------------------------------------------------------------

void save_list(ubifs_info* c, list_head* head, int* cnt) {
  ubifs_lprops* lp;
  list_for_each_entry(lp, head, list) {
    if (*cnt >= c->lsave_cnt) return;
    c->lsave[(*cnt)++] = lp->lnum;
  }
}

void save_heap(ubifs_info* c, const ubifs_lpt_heap* heap, int* cnt) {
  for (int i = 0; i < heap->cnt && *cnt < c->lsave_cnt; i++) c->lsave[(*cnt)++] = heap->arr[i]->lnum;
}

// The self-checks' variant: every source LEB at a random slot, the rest
// the first main-area LEB, so that mounts also meet unusual tables.
void populate_lsave_randomly(ubifs_info* c) {
  for (int i = 0; i < c->lsave_cnt; i++) c->lsave[i] = c->main_first;
  auto put = [c](int lnum) { c->lsave[prandom_u32() % static_cast<u32>(c->lsave_cnt)] = lnum; };
  ubifs_lprops* lp;
  list_for_each_entry(lp, &c->empty_list, list) put(lp->lnum);
  list_for_each_entry(lp, &c->freeable_list, list) put(lp->lnum);
  list_for_each_entry(lp, &c->frdi_idx_list, list) put(lp->lnum);
  static const int heap_cats[] = {LP_DIRTY_IDX, LP_DIRTY, LP_FREE};
  for (int cat : heap_cats) {
    const ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
    for (int i = 0; i < heap->cnt; i++) put(heap->arr[i]->lnum);
  }
}

// The LEBs whose properties the next mount loads at once: those a search
// would pick first.
void populate_lsave(ubifs_info* c) {
  if (!(c->lpt_dirty_flags & LSAVE_DIRTY)) {
    c->lpt_dirty_flags |= LSAVE_DIRTY;
    ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
  }
  if (dbg_is_chk_gen(c) && (prandom_u32() & 3) == 0) {
    populate_lsave_randomly(c);
    return;
  }
  int cnt = 0;
  save_list(c, &c->empty_list, &cnt);
  save_list(c, &c->freeable_list, &cnt);
  save_list(c, &c->frdi_idx_list, &cnt);
  save_heap(c, &c->cat_heaps[LP_DIRTY_IDX - 1], &cnt);
  save_heap(c, &c->cat_heaps[LP_DIRTY - 1], &cnt);
  save_heap(c, &c->cat_heaps[LP_FREE - 1], &cnt);
  while (cnt < c->lsave_cnt) c->lsave[cnt++] = c->main_first;
}

// ---- Marking nodes dirty --------------------------------------------------------------------

void dirty_ancestors(ubifs_info* c, ubifs_nnode* nnode) {
  for (; nnode; nnode = nnode->c.parent) {
    if (test_and_set_flag(&nnode->c, CNODE_DIRTY)) break;
    c->dirty_nn_cnt++;
    ubifs_add_nnode_dirt(c, nnode);
  }
}

void do_make_pnode_dirty(ubifs_info* c, ubifs_pnode* pnode) {
  if (test_and_set_flag(&pnode->c, CNODE_DIRTY)) return;
  c->dirty_pn_cnt++;
  ubifs_add_lpt_dirt(c, pnode->c.parent->nbranch[pnode->c.iip].lnum, c->pnode_sz);
  dirty_ancestors(c, pnode->c.parent);
}

int load_root(ubifs_info* c) { return c->lpt_root ? 0 : ubifs_read_nnode(c, nullptr, 0); }

// The pnode numbered i, loaded as needed.
ubifs_pnode* pnode_lookup(ubifs_info* c, int i) {
  if (i < 0 || i >= c->pnode_cnt) return static_cast<ubifs_pnode*>(ERR_PTR(-EINVAL));
  int err = load_root(c);
  if (err) return static_cast<ubifs_pnode*>(ERR_PTR(err));
  ubifs_nnode* nnode = c->lpt_root;
  int shft = (c->lpt_hght - 1) * UBIFS_LPT_FANOUT_SHIFT;
  for (int h = 1; h < c->lpt_hght; h++) {
    nnode = ubifs_get_nnode(c, nnode, (i >> shft) & (UBIFS_LPT_FANOUT - 1));
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_pnode*>(nnode);
    shft -= UBIFS_LPT_FANOUT_SHIFT;
  }
  return ubifs_get_pnode(c, nnode, i & (UBIFS_LPT_FANOUT - 1));
}

// The nnode numbered num: its digits from the least significant one are the
// branches taken from the root, above a leading 1.
ubifs_nnode* nnode_lookup(ubifs_info* c, int num) {
  int depth = 0;
  for (int n = num; n > 1; n >>= UBIFS_LPT_FANOUT_SHIFT) depth++;
  if (num < 1 || depth >= c->lpt_hght || (num >> (UBIFS_LPT_FANOUT_SHIFT * depth)) != 1)
    return static_cast<ubifs_nnode*>(ERR_PTR(-EINVAL));
  int err = load_root(c);
  if (err) return static_cast<ubifs_nnode*>(ERR_PTR(err));
  ubifs_nnode* nnode = c->lpt_root;
  for (; num > 1 && !IS_ERR(nnode); num >>= UBIFS_LPT_FANOUT_SHIFT)
    nnode = ubifs_get_nnode(c, nnode, num & (UBIFS_LPT_FANOUT - 1));
  return nnode;
}

// A small-model tree short of space is written anew: every pnode on flash
// and its ancestors are made dirty.
int make_tree_dirty(ubifs_info* c) {
  for (int i = 0; i < c->pnode_cnt; i++) {
    ubifs_pnode* pnode = pnode_lookup(c, i);
    if (IS_ERR(pnode)) return static_cast<int>(PTR_ERR(pnode));
    if (pnode->c.parent->nbranch[pnode->c.iip].lnum) do_make_pnode_dirty(c, pnode);
  }
  return 0;
}

// ---- Laying out and writing --------------------------------------------------------------

// Self-check of the space the layout and the write phase use. Action 0
// starts a commit; 1 counts a node, 2 the rest of a LEB left behind, 4 the
// padding at the end, and 3 (with the new head offset) checks the sum
// against the head's move, the tree's size and the layout.
int dbg_chk_lpt_sz(ubifs_info* c, int action, int len) {
  if (!dbg_is_chk_gen(c) && !dbg_flag(c, UBIFS_CHK_LPROPS)) return 0;
  auto& d = c->chk_lpt;
  s64 all = s64{c->pnode_cnt} * c->pnode_sz + s64{c->nnode_cnt} * c->nnode_sz + c->ltab_sz;
  if (c->big_lpt) all += c->lsave_sz;
  int err = 0;
  switch (action) {
    case 0:
      d.sz = d.sz2 = d.wastage = 0;
      d.lebs = 0;
      if (c->dirty_pn_cnt > c->pnode_cnt) {
        ubifs_err("dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
        err = -EINVAL;
      }
      if (c->dirty_nn_cnt > c->nnode_cnt) {
        ubifs_err("dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
        err = -EINVAL;
      }
      return err;
    case 1:
      d.sz += len;
      return 0;
    case 2:
      d.sz += len;
      d.wastage += len;
      d.lebs++;
      return 0;
    case 4:
      d.sz += len;
      d.wastage += len;
      return 0;
    case 3: {
      s64 used = s64{d.lebs} * c->leb_size + len - c->nhead_offs;
      if (d.sz != used) {
        ubifs_err("LPT wrote %lld but space used was %lld", static_cast<long long>(d.sz), static_cast<long long>(used));
        err = -EINVAL;
      }
      if (d.sz > c->lpt_sz) {
        ubifs_err("LPT wrote %lld but lpt_sz is %lld", static_cast<long long>(d.sz),
                  static_cast<long long>(c->lpt_sz));
        err = -EINVAL;
      }
      if (d.sz2 && d.sz != d.sz2) {
        ubifs_err("LPT layout size %lld but wrote %lld", static_cast<long long>(d.sz2), static_cast<long long>(d.sz));
        err = -EINVAL;
      }
      if (d.sz2 && d.new_nhead_offs != len) {
        ubifs_err("LPT new nhead offs: expected %d was %d", d.new_nhead_offs, len);
        err = -EINVAL;
      }
      if (d.sz - d.wastage > all) {
        ubifs_err("LPT chk_lpt_sz %lld + waste %lld exceeds %lld", static_cast<long long>(d.sz),
                  static_cast<long long>(d.wastage), static_cast<long long>(all));
        err = -EINVAL;
      }
      if (err) dump_stack();
      d.sz2 = d.sz;
      d.sz = d.wastage = 0;
      d.lebs = 0;
      d.new_nhead_offs = len;
      return err;
    }
    default:
      return -EINVAL;
  }
}

int cnode_len(const ubifs_info* c, const ubifs_cnode* cnode) { return cnode->level ? c->nnode_sz : c->pnode_sz; }

// Where the commit's nodes go. The layout and the write phase take the
// same steps, so the writes land where the layout put the nodes.
struct lpt_pos {
  int lnum;
  int offs;
  bool done_lsave;
  bool done_ltab;
};

void log_out_of_space(ubifs_info* c, const char* what, const lpt_pos& p, int len) {
  ubifs_err("LPT out of space%s at LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, p.lnum, p.offs, len,
            p.done_ltab, p.done_lsave);
  dump_stack();
}

// Closes the current LEB in the ltab and moves to a new one.
int layout_next_leb(ubifs_info* c, lpt_pos* p, int len) {
  int alen = ubifs_align(p->offs, c->min_io_size);
  upd_ltab(c, p->lnum, c->leb_size - alen, alen - p->offs);
  dbg_chk_lpt_sz(c, 2, c->leb_size - p->offs);
  int err = alloc_lpt_leb(c, &p->lnum);
  if (err) {
    log_out_of_space(c, "", *p, len);
    return err;
  }
  p->offs = 0;
  return 0;
}

// Places the lsave and then the ltab node at the current position if they
// are still to be placed and fit; with first_only only the first of them.
void layout_tables(ubifs_info* c, lpt_pos* p, bool first_only) {
  if (!p->done_lsave && p->offs + c->lsave_sz <= c->leb_size) {
    p->done_lsave = true;
    c->lsave_lnum = p->lnum;
    c->lsave_offs = p->offs;
    p->offs += c->lsave_sz;
    dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    if (first_only) return;
  }
  if (!p->done_ltab && p->offs + c->ltab_sz <= c->leb_size) {
    p->done_ltab = true;
    c->ltab_lnum = p->lnum;
    c->ltab_offs = p->offs;
    p->offs += c->ltab_sz;
    dbg_chk_lpt_sz(c, 1, c->ltab_sz);
  }
}

int layout_cnodes(ubifs_info* c) {
  int err = dbg_chk_lpt_sz(c, 0, 0);
  if (err) return err;
  lpt_pos p = {c->nhead_lnum, c->nhead_offs, !c->big_lpt, false};
  layout_tables(c, &p, false);
  ubifs_cnode* cnode = c->lpt_cnext;
  do {
    int len = cnode_len(c, cnode);
    if (cnode->level)
      c->dirty_nn_cnt--;
    else
      c->dirty_pn_cnt--;
    while (p.offs + len > c->leb_size) {
      err = layout_next_leb(c, &p, len);
      if (err) return err;
      bool placed = !p.done_lsave || !p.done_ltab;
      layout_tables(c, &p, true);
      if (!placed) break;
    }
    if (cnode->parent) {
      cnode->parent->nbranch[cnode->iip].lnum = p.lnum;
      cnode->parent->nbranch[cnode->iip].offs = p.offs;
    } else {
      c->lpt_lnum = p.lnum;
      c->lpt_offs = p.offs;
    }
    p.offs += len;
    dbg_chk_lpt_sz(c, 1, len);
    cnode = cnode->cnext;
  } while (cnode && cnode != c->lpt_cnext);
  while (!p.done_lsave || !p.done_ltab) {
    int len = !p.done_lsave ? c->lsave_sz : c->ltab_sz;
    if (p.offs + len > c->leb_size) {
      err = layout_next_leb(c, &p, len);
      if (err) return err;
    }
    layout_tables(c, &p, true);
  }
  int alen = ubifs_align(p.offs, c->min_io_size);
  upd_ltab(c, p.lnum, c->leb_size - alen, alen - p.offs);
  dbg_chk_lpt_sz(c, 4, alen - p.offs);
  return dbg_chk_lpt_sz(c, 3, alen);
}

struct lpt_writer {
  lpt_pos p;
  int from;  // where the unwritten part of the buffer starts
  u8* buf;
};

// Writes the buffer from the write start, padded with 0xFF to the I/O unit.
int write_out(ubifs_info* c, lpt_writer* w) {
  int wlen = w->p.offs - w->from;
  if (!wlen) return 0;
  int alen = ubifs_align(wlen, c->min_io_size);
  memset(w->buf + w->p.offs, 0xFF, static_cast<size_t>(alen - wlen));
  return ubifs_leb_write(c, w->p.lnum, w->buf + w->from, w->from, alen);
}

int write_next_leb(ubifs_info* c, lpt_writer* w, int len) {
  int err = write_out(c, w);
  if (err) return err;
  dbg_chk_lpt_sz(c, 2, c->leb_size - w->p.offs);
  err = realloc_lpt_leb(c, &w->p.lnum);
  if (err) {
    log_out_of_space(c, " mismatch", w->p, len);
    return err;
  }
  ubifs_assert(w->p.lnum >= c->lpt_first && w->p.lnum <= c->lpt_last);
  w->p.offs = w->from = 0;
  return ubifs_leb_unmap(c, w->p.lnum);
}

void write_tables(ubifs_info* c, lpt_writer* w, bool first_only) {
  if (!w->p.done_lsave && w->p.offs + c->lsave_sz <= c->leb_size) {
    w->p.done_lsave = true;
    ubifs_pack_lsave(c, w->buf + w->p.offs, c->lsave);
    w->p.offs += c->lsave_sz;
    dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    if (first_only) return;
  }
  if (!w->p.done_ltab && w->p.offs + c->ltab_sz <= c->leb_size) {
    w->p.done_ltab = true;
    ubifs_pack_ltab(c, w->buf + w->p.offs, c->ltab_commit);
    w->p.offs += c->ltab_sz;
    dbg_chk_lpt_sz(c, 1, c->ltab_sz);
  }
}

int write_cnodes(ubifs_info* c) {
  ubifs_cnode* cnode = c->lpt_cnext;
  if (!cnode) return 0;
  lpt_writer w = {{c->nhead_lnum, c->nhead_offs, !c->big_lpt, false}, c->nhead_offs,
                  static_cast<u8*>(c->lpt_leb_buf)};
  int err;
  if (w.p.offs == 0) {
    err = ubifs_leb_unmap(c, w.p.lnum);
    if (err) return err;
  }
  write_tables(c, &w, false);
  do {
    int len = cnode_len(c, cnode);
    while (w.p.offs + len > c->leb_size) {
      err = write_next_leb(c, &w, len);
      if (err) return err;
      bool placed = !w.p.done_lsave || !w.p.done_ltab;
      write_tables(c, &w, true);
      if (!placed) break;
    }
    if (cnode->level)
      ubifs_pack_nnode(c, w.buf + w.p.offs, reinterpret_cast<ubifs_nnode*>(cnode));
    else
      ubifs_pack_pnode(c, w.buf + w.p.offs, reinterpret_cast<ubifs_pnode*>(cnode));
    // A change from now on dirties the node again without copying it.
    clear_flag(cnode, CNODE_DIRTY);
    clear_flag(cnode, CNODE_COW);
    w.p.offs += len;
    dbg_chk_lpt_sz(c, 1, len);
    cnode = cnode->cnext;
  } while (cnode && cnode != c->lpt_cnext);
  while (!w.p.done_lsave || !w.p.done_ltab) {
    int len = !w.p.done_lsave ? c->lsave_sz : c->ltab_sz;
    if (w.p.offs + len > c->leb_size) {
      err = write_next_leb(c, &w, len);
      if (err) return err;
    }
    write_tables(c, &w, true);
  }
  err = write_out(c, &w);
  if (err) return err;
  int alen = ubifs_align(w.p.offs, c->min_io_size);
  dbg_chk_lpt_sz(c, 4, alen - w.p.offs);
  err = dbg_chk_lpt_sz(c, 3, alen);
  if (err) return err;
  c->nhead_lnum = w.p.lnum;
  c->nhead_offs = alen;
  return 0;
}

void free_obsolete_cnodes(ubifs_info* c) {
  ubifs_cnode* cnode = c->lpt_cnext;
  if (!cnode) return;
  do {
    ubifs_cnode* cnext = cnode->cnext;
    if (cnode->flags & CNODE_OBSOLETE)
      kfree(cnode);
    else
      cnode->cnext = nullptr;
    cnode = cnext;
  } while (cnode != c->lpt_cnext);
  c->lpt_cnext = nullptr;
}

// ---- LPT garbage collection ------------------------------------------------------------------

int node_len_of(const ubifs_info* c, int type) {
  switch (type) {
    case UBIFS_LPT_PNODE:
      return c->pnode_sz;
    case UBIFS_LPT_NNODE:
      return c->nnode_sz;
    case UBIFS_LPT_LTAB:
      return c->ltab_sz;
    case UBIFS_LPT_LSAVE:
      return c->lsave_sz;
    default:
      return 0;
  }
}

int get_lpt_node_type(const ubifs_info* c, const u8* buf, int* node_num) {
  const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int type = static_cast<int>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_TYPE_BITS));
  *node_num = -1;
  if (c->big_lpt && (type == UBIFS_LPT_PNODE || type == UBIFS_LPT_NNODE))
    *node_num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
  return type;
}

bool is_a_node(const ubifs_info* c, const u8* buf, int len) {
  if (len < UBIFS_LPT_CRC_BYTES + 1) return false;
  int num;
  int type = get_lpt_node_type(c, buf, &num);
  if (type == UBIFS_LPT_NOT_A_NODE) return false;
  int node_len = node_len_of(c, type);
  if (!node_len || node_len > len) return false;
  const u8* addr = buf;
  int pos = 0;
  u16 crc = static_cast<u16>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_CRC_BITS));
  return crc == crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, static_cast<size_t>(node_len - UBIFS_LPT_CRC_BYTES));
}

int make_nnode_dirty(ubifs_info* c, int num, int lnum, int offs) {
  ubifs_nnode* nnode = nnode_lookup(c, num);
  if (IS_ERR(nnode)) return static_cast<int>(PTR_ERR(nnode));
  ubifs_nnode* parent = nnode->c.parent;
  if (parent) {
    const ubifs_nbranch& br = parent->nbranch[nnode->c.iip];
    if (br.lnum != lnum || br.offs != offs) return 0;
  } else if (c->lpt_lnum != lnum || c->lpt_offs != offs) {
    return 0;
  }
  dirty_ancestors(c, nnode);
  return 0;
}

int make_pnode_dirty(ubifs_info* c, int num, int lnum, int offs) {
  ubifs_pnode* pnode = pnode_lookup(c, num);
  if (IS_ERR(pnode)) return static_cast<int>(PTR_ERR(pnode));
  const ubifs_nbranch& br = pnode->c.parent->nbranch[pnode->c.iip];
  if (br.lnum != lnum || br.offs != offs) return 0;
  do_make_pnode_dirty(c, pnode);
  return 0;
}

void make_table_dirty(ubifs_info* c, int flag, int at_lnum, int at_offs, int lnum, int offs, int sz) {
  if (at_lnum != lnum || at_offs != offs || (c->lpt_dirty_flags & flag)) return;
  c->lpt_dirty_flags |= flag;
  ubifs_add_lpt_dirt(c, lnum, sz);
}

// Marks the node at lnum:offs dirty if the tree still uses it, so that
// the next commit writes it elsewhere.
int make_node_dirty(ubifs_info* c, int type, int num, int lnum, int offs) {
  switch (type) {
    case UBIFS_LPT_NNODE:
      return make_nnode_dirty(c, num, lnum, offs);
    case UBIFS_LPT_PNODE:
      return make_pnode_dirty(c, num, lnum, offs);
    case UBIFS_LPT_LTAB:
      make_table_dirty(c, LTAB_DIRTY, c->ltab_lnum, c->ltab_offs, lnum, offs, c->ltab_sz);
      return 0;
    case UBIFS_LPT_LSAVE:
      make_table_dirty(c, LSAVE_DIRTY, c->lsave_lnum, c->lsave_offs, lnum, offs, c->lsave_sz);
      return 0;
    default:
      ubifs_assert(0);
      return -EINVAL;
  }
}

int lpt_gc_lnum(ubifs_info* c, int lnum) {
  auto* buf = static_cast<u8*>(c->lpt_leb_buf);
  int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
  if (err) return err;
  int offs = 0;
  while (offs < c->leb_size) {
    if (!is_a_node(c, buf + offs, c->leb_size - offs)) {
      // Padding runs to the next I/O unit; erased space ends the LEB.
      int pad = ubifs_align(offs, c->min_io_size) - offs;
      if (c->min_io_size == 1 || pad == 0) return 0;
      offs += pad;
      continue;
    }
    int num;
    int type = get_lpt_node_type(c, buf + offs, &num);
    mutex_lock(&c->lp_mutex);
    err = make_node_dirty(c, type, num, lnum, offs);
    mutex_unlock(&c->lp_mutex);
    if (err) return err;
    offs += node_len_of(c, type);
  }
  return 0;
}

// Garbage-collects the dirtiest LPT LEB (the lowest-numbered of equals).
int lpt_gc(ubifs_info* c) {
  int lnum = -1, dirty = 0;
  mutex_lock(&c->lp_mutex);
  for (int i = 0; i < c->lpt_lebs; i++) {
    const ubifs_lpt_lprops& lt = c->ltab[i];
    ubifs_assert(!lt.tgc);
    if (i + c->lpt_first == c->nhead_lnum || lt.free + lt.dirty == c->leb_size) continue;
    if (lt.dirty > dirty) {
      dirty = lt.dirty;
      lnum = i + c->lpt_first;
    }
  }
  mutex_unlock(&c->lp_mutex);
  if (lnum == -1) return -ENOSPC;
  return lpt_gc_lnum(c, lnum);
}

// Collects LPT LEBs while the area is short of space. Called and returns
// with lp_mutex held.
int gc_while_short(ubifs_info* c) {
  while (need_write_all(c)) {
    mutex_unlock(&c->lp_mutex);
    int err = lpt_gc(c);
    mutex_lock(&c->lp_mutex);
    if (err) return err;
  }
  return 0;
}

// Self-check: the LPT area can take the whole tree once more.
int dbg_chk_lpt_free_spc(ubifs_info* c) {
  if (!dbg_is_chk_gen(c) && !dbg_flag(c, UBIFS_CHK_LPROPS)) return 0;
  s64 free = 0;
  for (int i = 0; i < c->lpt_lebs; i++) {
    const ubifs_lpt_lprops& lt = c->ltab[i];
    if (lt.tgc || lt.cmt) continue;
    if (i + c->lpt_first == c->nhead_lnum)
      free += c->leb_size - c->nhead_offs;
    else if (lt.free == c->leb_size)
      free += c->leb_size;
  }
  if (free >= c->lpt_sz) return 0;
  ubifs_err("LPT space error: free %lld lpt_sz %lld", static_cast<long long>(free),
            static_cast<long long>(c->lpt_sz));
  dump_stack();
  return -EINVAL;
}

// ---- Self-check of the ltab -----------------------------------------------------------------

struct lpt_pos_rec {
  int lnum, offs;
};

// The positions of the clean nodes of the tree below cnode, which lies at
// lnum:offs: the nodes on flash that are still current.
void collect_live(const ubifs_cnode* cnode, int lnum, int offs, lpt_pos_rec* live, int* cnt, int max) {
  if (!cnode || !(cnode->flags & CNODE_DIRTY)) {
    if (*cnt < max) live[(*cnt)++] = {lnum, offs};
  }
  if (!cnode || cnode->level == 0) return;
  const auto* nnode = reinterpret_cast<const ubifs_nnode*>(cnode);
  for (const ubifs_nbranch& br : nnode->nbranch)
    if (br.cnode || br.lnum) collect_live(br.cnode, br.lnum, br.offs, live, cnt, max);
}

bool is_live(const lpt_pos_rec* live, int cnt, int lnum, int offs) {
  for (int i = 0; i < cnt; i++)
    if (live[i].lnum == lnum && live[i].offs == offs) return true;
  return false;
}

// Walks LPT LEB lnum as garbage collection does: the free space after its
// nodes and the dirty space of padding and of nodes no longer current must
// be what the ltab records.
int check_ltab_leb(ubifs_info* c, int lnum, u8* buf, const lpt_pos_rec* live, int cnt) {
  int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
  if (err) return err;
  int offs = 0, dirty = 0;
  while (offs < c->leb_size) {
    if (!is_a_node(c, buf + offs, c->leb_size - offs)) {
      int pad = ubifs_align(offs, c->min_io_size) - offs;
      if (c->min_io_size > 1 && pad) {
        dirty += pad;
        offs += pad;
        continue;
      }
      for (int i = offs; i < c->leb_size; i++) {
        if (buf[i] != 0xff) {
          ubifs_err("invalid empty space in LEB %d at %d", lnum, i);
          return -EINVAL;
        }
      }
      break;
    }
    int num;
    int len = node_len_of(c, get_lpt_node_type(c, buf + offs, &num));
    if (!is_live(live, cnt, lnum, offs)) dirty += len;
    offs += len;
  }
  const ubifs_lpt_lprops& lt = c->ltab[lnum - c->lpt_first];
  int free = c->leb_size - offs;
  if (free != lt.free) {
    ubifs_err("invalid free space in LEB %d (free %d, expected %d)", lnum, free, lt.free);
    return -EINVAL;
  }
  if (dirty != lt.dirty) {
    ubifs_err("invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, lt.dirty);
    return -EINVAL;
  }
  return 0;
}

void free_lpt_subtree(ubifs_cnode* cnode) {
  if (!cnode) return;
  if (cnode->level > 0) {
    auto* nnode = reinterpret_cast<ubifs_nnode*>(cnode);
    for (auto& b : nnode->nbranch) free_lpt_subtree(b.cnode);
  }
  kfree(cnode);
}

}  // namespace

int dbg_check_ltab(ubifs_info* c) {
  if (!dbg_flag(c, UBIFS_CHK_LPROPS)) return 0;
  // Every pnode in memory, so that every current node's position is known.
  for (int i = 0; i < c->pnode_cnt; i++) {
    ubifs_pnode* pnode = pnode_lookup(c, i);
    if (IS_ERR(pnode)) return static_cast<int>(PTR_ERR(pnode));
    cond_resched();
  }
  int err = dbg_check_lpt_nodes(c, &c->lpt_root->c, 0, 0);
  if (err) return err;
  int max = c->pnode_cnt + c->nnode_cnt + 2;
  auto* live = static_cast<lpt_pos_rec*>(vmalloc(sizeof(lpt_pos_rec) * static_cast<size_t>(max)));
  if (!live) return -ENOMEM;
  int cnt = 0;
  collect_live(&c->lpt_root->c, c->lpt_lnum, c->lpt_offs, live, &cnt, max);
  if (!(c->lpt_dirty_flags & LTAB_DIRTY)) live[cnt++] = {c->ltab_lnum, c->ltab_offs};
  if (c->big_lpt && !(c->lpt_dirty_flags & LSAVE_DIRTY)) live[cnt++] = {c->lsave_lnum, c->lsave_offs};
  for (int lnum = c->lpt_first; lnum <= c->lpt_last && !err; lnum++) {
    auto* buf = static_cast<u8*>(vmalloc(static_cast<size_t>(c->leb_size)));
    if (!buf) {
      ubifs_err("cannot allocate memory for ltab checking");
      continue;
    }
    err = check_ltab_leb(c, lnum, buf, live, cnt);
    if (err) ubifs_err("failed at LEB %d", lnum);
    vfree(buf);
  }
  vfree(live);
  return err;
}

int ubifs_lpt_start_commit(ubifs_info* c) {
  mutex_lock(&c->lp_mutex);
  int err = dbg_chk_lpt_free_spc(c);
  if (err) goto out;
  err = dbg_check_ltab(c);
  if (err) goto out;
  if (c->lpt_free_check) {
    c->lpt_free_check = 0;
    err = gc_while_short(c);
    if (err) goto out;
  }
  lpt_tgc_start(c);
  if (!c->dirty_pn_cnt) goto out;
  if (!c->big_lpt && need_write_all(c)) {
    err = make_tree_dirty(c);
    if (err) goto out;
    lpt_tgc_start(c);
  }
  if (c->big_lpt) populate_lsave(c);
  if (!get_cnodes_to_commit(c)) goto out;
  err = layout_cnodes(c);
  if (err) goto out;
  memcpy(c->ltab_commit, c->ltab, sizeof(ubifs_lpt_lprops) * static_cast<size_t>(c->lpt_lebs));
  c->lpt_dirty_flags &= ~(LTAB_DIRTY | LSAVE_DIRTY);
out:
  mutex_unlock(&c->lp_mutex);
  return err;
}

int ubifs_lpt_end_commit(ubifs_info* c) {
  if (!c->lpt_cnext) return 0;
  int err = write_cnodes(c);
  if (err) return err;
  mutex_lock(&c->lp_mutex);
  free_obsolete_cnodes(c);
  mutex_unlock(&c->lp_mutex);
  return 0;
}

int ubifs_lpt_post_commit(ubifs_info* c) {
  mutex_lock(&c->lp_mutex);
  int err = lpt_tgc_end(c);
  if (!err && c->big_lpt) err = gc_while_short(c);
  mutex_unlock(&c->lp_mutex);
  return err;
}

void ubifs_lpt_free(ubifs_info* c, int wr_only) {
  free_obsolete_cnodes(c);
  kfree(c->ltab_commit);
  c->ltab_commit = nullptr;
  kfree(c->lpt_leb_buf);
  c->lpt_leb_buf = nullptr;
  kfree(c->lsave);
  c->lsave = nullptr;
  if (wr_only) return;
  free_lpt_subtree(c->lpt_root ? &c->lpt_root->c : nullptr);
  c->lpt_root = nullptr;
  c->pnodes_loaded = 0;
  for (auto& heap : c->cat_heaps) {
    kfree(heap.arr);
    heap.arr = nullptr;
    heap.cnt = 0;
  }
  kfree(c->dirty_idx_heap.arr);
  c->dirty_idx_heap.arr = nullptr;
  c->dirty_idx_heap.cnt = 0;
  kfree(c->ltab);
  c->ltab = nullptr;
  kfree(c->lpt_node_buf);
  c->lpt_node_buf = nullptr;
}

}  // namespace zelvo
