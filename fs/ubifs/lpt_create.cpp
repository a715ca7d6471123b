// The LEB properties tree of a new file system: its geometry chosen for the
// LEBs available, and the default tree written to the LPT area (the first
// two main-area LEBs hold the root index node and the root inode, every
// other LEB is free).
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int DFLT_GEOM_ATTEMPTS = 64;

// Chooses the LPT area size and model for n LEBs shared with the main area.
int choose_dflt_geometry(ubifs_info* c, int n) {
  c->lpt_lebs = UBIFS_MIN_LPT_LEBS;
  c->main_lebs = n - c->lpt_lebs;
  if (c->main_lebs <= 0) return -EINVAL;
  c->big_lpt = 0;
  ubifs_calc_lpt_geom_only(c);
  if (c->lpt_sz > c->leb_size) {
    c->big_lpt = 1;
    ubifs_calc_lpt_geom_only(c);
  }
  for (int i = 0; i < DFLT_GEOM_ATTEMPTS; i++) {
    int needed = static_cast<int>((4 * c->lpt_sz + c->leb_size - 1) / c->leb_size);
    if (needed > c->lpt_lebs) {
      c->lpt_lebs = needed;
      c->main_lebs = n - c->lpt_lebs;
      if (c->main_lebs <= 0) return -EINVAL;
      ubifs_calc_lpt_geom_only(c);
      continue;
    }
    if (c->ltab_sz > c->leb_size) {
      ubifs_err("LPT ltab too big");
      return -EINVAL;
    }
    return 0;
  }
  return -EINVAL;
}

// The number of the nnode in row row (0 the root) and column col.
int calc_dflt_lpt_num(int row, int col) {
  int num = 1;
  for (int i = 0; i < row; i++) {
    num = num << UBIFS_LPT_FANOUT_SHIFT | (col & (UBIFS_LPT_FANOUT - 1));
    col >>= UBIFS_LPT_FANOUT_SHIFT;
  }
  return num;
}

// The LPT LEB being filled: nodes are packed into buf and written a LEB at
// a time.
struct dflt_writer {
  ubifs_info* c;
  u8* buf;
  int lnum;
  int len;

  // Writes the buffer, padded to the I/O unit, when a node of size s does
  // not fit any more, and moves to the next LEB.
  int make_room(int s) {
    if (len + s <= c->leb_size) return 0;
    int alen = ubifs_align(len, c->min_io_size);
    c->ltab[lnum - c->lpt_first].free = c->leb_size - alen;
    c->ltab[lnum - c->lpt_first].dirty = alen - len;
    memset(buf + len, 0xFF, static_cast<size_t>(alen - len));
    int err = ubifs_leb_change(c, lnum, buf, alen);
    if (err) return err;
    lnum++;
    len = 0;
    return 0;
  }
};

// Where the next node of the level below an nnode level lies.
struct level_tracker {
  int cnt;
  int sz;
  int lnum;
  int offs;
};

int write_pnodes(ubifs_info* c, dflt_writer* w, ubifs_pnode* pnode) {
  // The root index node with one branch and the root inode, each alone in
  // its I/O unit.
  int idx_sz = ubifs_align(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
  int idx_io = ubifs_align(idx_sz, c->min_io_size);
  int ino_io = ubifs_align(UBIFS_INO_NODE_SZ, c->min_io_size);
  pnode->lprops[0] = {c->leb_size - idx_io, idx_io - idx_sz, LP_INDEX, 0, {}, 0};
  pnode->lprops[1] = {c->leb_size - ino_io, ino_io - UBIFS_INO_NODE_SZ, 0, 0, {}, 0};
  for (int i = 2; i < UBIFS_LPT_FANOUT; i++) pnode->lprops[i] = {c->leb_size, 0, 0, 0, {}, 0};
  ubifs_pack_pnode(c, w->buf + w->len, pnode);
  w->len += c->pnode_sz;
  for (ubifs_lprops& lp : pnode->lprops) lp = {c->leb_size, 0, 0, 0, {}, 0};
  for (int i = 1; i < c->pnode_cnt; i++) {
    int err = w->make_room(c->pnode_sz);
    if (err) return err;
    pnode->c.num = i;
    ubifs_pack_pnode(c, w->buf + w->len, pnode);
    w->len += c->pnode_sz;
  }
  return 0;
}

int write_nnodes(ubifs_info* c, dflt_writer* w, ubifs_nnode* nnode) {
  int row = 0;
  for (int i = UBIFS_LPT_FANOUT; i < c->pnode_cnt; i <<= UBIFS_LPT_FANOUT_SHIFT) row++;
  level_tracker below = {c->pnode_cnt, c->pnode_sz, c->lpt_first, 0};
  for (;;) {
    int cnt = (below.cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    for (int i = 0; i < cnt; i++) {
      int err = w->make_room(c->nnode_sz);
      if (err) return err;
      if (cnt == 1) {
        c->lpt_lnum = w->lnum;
        c->lpt_offs = w->len;
      }
      for (ubifs_nbranch& br : nnode->nbranch) {
        if (!below.cnt) {
          br.lnum = br.offs = 0;
          continue;
        }
        if (below.offs + below.sz > c->leb_size) {
          below.lnum++;
          below.offs = 0;
        }
        br.lnum = below.lnum;
        br.offs = below.offs;
        below.offs += below.sz;
        below.cnt--;
      }
      nnode->c.num = calc_dflt_lpt_num(row, i);
      ubifs_pack_nnode(c, w->buf + w->len, nnode);
      w->len += c->nnode_sz;
    }
    if (cnt == 1) return 0;
    below.cnt = cnt;
    below.sz = c->nnode_sz;
    row--;
  }
}

int write_tables(ubifs_info* c, dflt_writer* w, int* lsave) {
  int err;
  if (c->big_lpt) {
    err = w->make_room(c->lsave_sz);
    if (err) return err;
    c->lsave_lnum = w->lnum;
    c->lsave_offs = w->len;
    for (int i = 0; i < c->lsave_cnt; i++) lsave[i] = i < c->main_lebs ? c->main_first + i : c->main_first;
    ubifs_pack_lsave(c, w->buf + w->len, lsave);
    w->len += c->lsave_sz;
  }
  err = w->make_room(c->ltab_sz);
  if (err) return err;
  c->ltab_lnum = w->lnum;
  c->ltab_offs = w->len;
  w->len += c->ltab_sz;
  int alen = ubifs_align(w->len, c->min_io_size);
  // The ltab describes its own LEB too.
  c->ltab[w->lnum - c->lpt_first].free = c->leb_size - alen;
  c->ltab[w->lnum - c->lpt_first].dirty = alen - w->len;
  ubifs_pack_ltab(c, w->buf + c->ltab_offs, c->ltab);
  memset(w->buf + w->len, 0xFF, static_cast<size_t>(alen - w->len));
  err = ubifs_leb_change(c, w->lnum, w->buf, alen);
  if (err) return err;
  c->nhead_lnum = w->lnum;
  c->nhead_offs = alen;
  return 0;
}

}  // namespace

int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt) {
  int err = choose_dflt_geometry(c, *main_lebs);
  if (err) return err;
  *main_lebs = c->main_lebs;
  *big_lpt = c->big_lpt;
  *lpt_lebs = c->lpt_lebs;
  c->lpt_first = lpt_first;
  c->lpt_last = lpt_first + c->lpt_lebs - 1;
  c->main_first = c->leb_cnt - c->main_lebs;

  auto* lsave = static_cast<int*>(kmalloc(sizeof(int) * static_cast<size_t>(c->lsave_cnt), GFP_KERNEL));
  auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_KERNEL));
  auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_KERNEL));
  auto* buf = static_cast<u8*>(kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL));
  auto* ltab = static_cast<ubifs_lpt_lprops*>(kmalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs, GFP_KERNEL));
  if (!lsave || !pnode || !nnode || !buf || !ltab) {
    err = -ENOMEM;
  } else {
    ubifs_assert(!c->ltab);
    c->ltab = ltab;
    for (int i = 0; i < c->lpt_lebs; i++) ltab[i] = {c->leb_size, 0, 0, 0};
    dflt_writer w = {c, buf, lpt_first, 0};
    err = write_pnodes(c, &w, pnode);
    if (!err) err = write_nnodes(c, &w, nnode);
    if (!err) err = write_tables(c, &w, lsave);
    c->ltab = nullptr;
  }
  kfree(ltab);
  kfree(buf);
  kfree(nnode);
  kfree(pnode);
  kfree(lsave);
  return err;
}

}  // namespace zelvo
