// The LEB properties tree: its geometry, the bit-packed nodes on flash, and
// the read side in memory (the ltab, nnodes and pnodes loaded on demand,
// lookups), with the in-memory change of one LEB's properties.
#include <asm/traps.h>
#include <zelvo/crc16.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

int fls32(u32 x) { return x ? 32 - __builtin_clz(x) : 0; }
int div_up(s64 a, s64 b) { return static_cast<int>((a + b - 1) / b); }

}  // namespace

void ubifs_calc_lpt_geom_only(ubifs_info* c) {
  // The counts come from flash: sums and products are taken in 64 bits.
  int n = div_up(s64{c->main_lebs} + c->max_leb_cnt - c->leb_cnt, UBIFS_LPT_FANOUT);
  c->lpt_hght = 1;
  for (s64 cap = UBIFS_LPT_FANOUT; cap < n; cap *= UBIFS_LPT_FANOUT) c->lpt_hght++;
  c->pnode_cnt = div_up(c->main_lebs, UBIFS_LPT_FANOUT);
  n = div_up(c->pnode_cnt, UBIFS_LPT_FANOUT);
  c->nnode_cnt = n;
  for (int i = 1; i < c->lpt_hght; i++) {
    n = div_up(n, UBIFS_LPT_FANOUT);
    c->nnode_cnt += n;
  }
  c->space_bits = fls32(static_cast<u32>(c->leb_size)) - 3;
  c->lpt_lnum_bits = fls32(static_cast<u32>(c->lpt_lebs));
  c->lpt_offs_bits = fls32(static_cast<u32>(c->leb_size - 1));
  c->lpt_spc_bits = fls32(static_cast<u32>(c->leb_size));
  c->pcnt_bits = fls32(static_cast<u32>(div_up(c->max_leb_cnt, UBIFS_LPT_FANOUT) - 1));
  c->lnum_bits = fls32(static_cast<u32>(c->max_leb_cnt - 1));
  int num_bits = c->big_lpt ? c->pcnt_bits : 0;
  c->pnode_sz = div_up(UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + num_bits + (c->space_bits * 2 + 1) * UBIFS_LPT_FANOUT,
                       8);
  c->nnode_sz =
      div_up(UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + num_bits + (c->lpt_lnum_bits + c->lpt_offs_bits) * 4, 8);
  c->ltab_sz = div_up(UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + s64{c->lpt_spc_bits} * 2 * c->lpt_lebs, 8);
  c->lsave_sz = div_up(UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS + s64{c->lnum_bits} * c->lsave_cnt, 8);
  c->lpt_sz = static_cast<s64>(c->pnode_cnt) * c->pnode_sz + static_cast<s64>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz;
  if (c->big_lpt) c->lpt_sz += c->lsave_sz;
  // Nodes never cross a LEB boundary: add the space that may be wasted at
  // the end of each LEB, and the last partial I/O unit.
  s64 w = c->pnode_sz > c->nnode_sz ? c->pnode_sz : c->nnode_sz;
  s64 sz = c->lpt_sz + w, tot_wastage = w;
  while (sz > c->leb_size) {
    sz += w - c->leb_size;
    tot_wastage += w;
  }
  tot_wastage += (sz + c->min_io_size - 1) / c->min_io_size * c->min_io_size - sz;
  c->lpt_sz += tot_wastage;
}

int ubifs_calc_lpt_geom(ubifs_info* c) {
  ubifs_calc_lpt_geom_only(c);
  int lebs_needed = div_up(2 * c->lpt_sz, c->leb_size);
  if (lebs_needed > c->lpt_lebs) {
    ubifs_err("too few LPT LEBs");
    return -EINVAL;
  }
  if (c->ltab_sz > c->leb_size) {
    ubifs_err("LPT ltab too big");
    return -EINVAL;
  }
  return 0;
}

u32 ubifs_unpack_bits(const u8** addr, int* pos, int nrbits) {
  ubifs_assert(nrbits > 0 && nrbits <= 32 && *pos >= 0 && *pos < 8);
  const u8* p = *addr;
  int b = *pos;
  u64 val = 0;
  int got = 0;
  // Gather the bytes the value touches, lowest bit first.
  while (got < nrbits + b) {
    val |= u64{*p} << got;
    got += 8;
    if (got < nrbits + b) p++;
  }
  val >>= b;
  if (nrbits < 32) val &= (u64{1} << nrbits) - 1;
  int end = b + nrbits;
  *addr = *addr + end / 8;
  *pos = end % 8;
  return static_cast<u32>(val);
}

namespace {

u16 lpt_crc(const ubifs_info* c, const void* buf, int len) {
  return crc16(0xFFFF, static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES, static_cast<size_t>(len - UBIFS_LPT_CRC_BYTES));
}

int check_lpt_crc(const ubifs_info* c, const void* buf, int len) {
  const u8* addr = static_cast<const u8*>(buf);
  int pos = 0;
  u16 crc = static_cast<u16>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_CRC_BITS));
  u16 calc = lpt_crc(c, buf, len);
  if (crc != calc) {
    ubifs_err("invalid crc in LPT node: crc %hx calc %hx", crc, calc);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

int check_lpt_type(const u8** addr, int* pos, int type) {
  int node_type = static_cast<int>(ubifs_unpack_bits(addr, pos, UBIFS_LPT_TYPE_BITS));
  if (node_type != type) {
    ubifs_err("invalid type (%d) in LPT node type %d", node_type, type);
    dump_stack();
    return -EINVAL;
  }
  return 0;
}

int unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode) {
  const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int err = check_lpt_type(&addr, &pos, UBIFS_LPT_PNODE);
  if (err) return err;
  if (c->big_lpt) pnode->c.num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    ubifs_lprops* lp = &pnode->lprops[i];
    lp->free = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
    lp->dirty = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
    lp->flags = ubifs_unpack_bits(&addr, &pos, 1) ? LPROPS_INDEX : 0;
    lp->flags |= ubifs_categorize_lprops(c, lp);
  }
  return check_lpt_crc(c, buf, c->pnode_sz);
}

// The number of the child nnode in slot iip of parent.
int calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
  if (!parent) return 1;
  int shft = (c->lpt_hght - parent->c.level) * UBIFS_LPT_FANOUT_SHIFT;
  int num = parent->c.num ^ (1 << shft);
  num |= (UBIFS_LPT_FANOUT + iip) << shft;
  return num;
}

// The number of the pnode in slot iip of parent.
int calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
  int num = 0;
  int pnum = parent->c.num;
  for (int i = c->lpt_hght - 1; i > 0; i--) {
    num <<= UBIFS_LPT_FANOUT_SHIFT;
    num |= pnum & (UBIFS_LPT_FANOUT - 1);
    pnum >>= UBIFS_LPT_FANOUT_SHIFT;
  }
  num <<= UBIFS_LPT_FANOUT_SHIFT;
  num |= iip;
  return num;
}

int validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip) {
  if (c->big_lpt) {
    int num = calc_nnode_num_from_parent(c, parent, iip);
    if (nnode->c.num != num) return -EINVAL;
  }
  int lvl = parent ? parent->c.level - 1 : c->lpt_hght;
  if (lvl < 1) return -EINVAL;
  int max_offs = lvl == 1 ? c->leb_size - c->pnode_sz : c->leb_size - c->nnode_sz;
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = nnode->nbranch[i].lnum;
    int offs = nnode->nbranch[i].offs;
    if (lnum == 0) {
      if (offs != 0) return -EINVAL;
      continue;
    }
    if (lnum < c->lpt_first || lnum > c->lpt_last) return -EINVAL;
    if (offs < 0 || offs > max_offs) return -EINVAL;
  }
  return 0;
}

int validate_pnode(const ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip) {
  if (c->big_lpt) {
    int num = calc_pnode_num_from_parent(c, parent, iip);
    if (pnode->c.num != num) return -EINVAL;
  }
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int free = pnode->lprops[i].free, dirty = pnode->lprops[i].dirty;
    if (free < 0 || free > c->leb_size || free % c->min_io_size || (free & 7)) return -EINVAL;
    if (dirty < 0 || dirty > c->leb_size || (dirty & 7)) return -EINVAL;
    if (dirty + free > c->leb_size) return -EINVAL;
  }
  return 0;
}

int read_ltab(ubifs_info* c) {
  void* buf = kmalloc(static_cast<size_t>(c->ltab_sz), GFP_NOFS);
  if (!buf) return -ENOMEM;
  int err = ubifs_leb_read(c, c->ltab_lnum, buf, c->ltab_offs, c->ltab_sz, 1);
  if (!err) {
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    err = check_lpt_type(&addr, &pos, UBIFS_LPT_LTAB);
    for (int i = 0; !err && i < c->lpt_lebs; i++) {
      int free = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits));
      int dirty = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits));
      if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
        err = -EINVAL;
      c->ltab[i] = {free, dirty, 0, 0};
    }
    if (!err) err = check_lpt_crc(c, buf, c->ltab_sz);
  }
  kfree(buf);
  return err;
}

}  // namespace

int ubifs_unpack_nnode(const ubifs_info* c, const void* buf, ubifs_nnode* nnode) {
  const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
  int pos = 0;
  int err = check_lpt_type(&addr, &pos, UBIFS_LPT_NNODE);
  if (err) return err;
  if (c->big_lpt) nnode->c.num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits)) + c->lpt_first;
    if (lnum == c->lpt_last + 1) lnum = 0;
    nnode->nbranch[i].lnum = lnum;
    nnode->nbranch[i].offs = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits));
  }
  return check_lpt_crc(c, buf, c->nnode_sz);
}

int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops) {
  if (lprops->flags & LPROPS_TAKEN) return LPROPS_UNCAT;
  if (lprops->free == c->leb_size) {
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    return LPROPS_EMPTY;
  }
  if (lprops->free + lprops->dirty == c->leb_size)
    return lprops->flags & LPROPS_INDEX ? LPROPS_FRDI_IDX : LPROPS_FREEABLE;
  if (lprops->flags & LPROPS_INDEX)
    return lprops->dirty + lprops->free >= c->min_idx_node_sz ? LPROPS_DIRTY_IDX : LPROPS_UNCAT;
  if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free) return LPROPS_DIRTY;
  if (lprops->free > 0) return LPROPS_FREE;
  return LPROPS_UNCAT;
}

namespace {

ubifs_nnode* read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  ubifs_nbranch* branch = parent ? &parent->nbranch[iip] : nullptr;
  int lnum = branch ? branch->lnum : c->lpt_lnum;
  int offs = branch ? branch->offs : c->lpt_offs;
  auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
  if (!nnode) return static_cast<ubifs_nnode*>(ERR_PTR(-ENOMEM));
  int err = 0;
  if (lnum == 0) {
    // Never written: every branch is empty.
    if (c->big_lpt) nnode->c.num = calc_nnode_num_from_parent(c, parent, iip);
  } else {
    err = ubifs_leb_read(c, lnum, c->lpt_node_buf, offs, c->nnode_sz, 1);
    if (!err) err = ubifs_unpack_nnode(c, c->lpt_node_buf, nnode);
  }
  if (!err) err = validate_nnode(c, nnode, parent, iip);
  if (err) {
    ubifs_err("error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    kfree(nnode);
    return static_cast<ubifs_nnode*>(ERR_PTR(err));
  }
  if (!c->big_lpt) nnode->c.num = calc_nnode_num_from_parent(c, parent, iip);
  if (parent) {
    branch->cnode = &nnode->c;
    nnode->c.level = parent->c.level - 1;
  } else {
    c->lpt_root = nnode;
    nnode->c.level = c->lpt_hght;
  }
  nnode->c.parent = parent;
  nnode->c.iip = iip;
  return nnode;
}

ubifs_nnode* get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  ubifs_cnode* cnode = parent->nbranch[iip].cnode;
  if (cnode) return reinterpret_cast<ubifs_nnode*>(cnode);
  return read_nnode(c, parent, iip);
}

ubifs_pnode* get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  ubifs_nbranch* branch = &parent->nbranch[iip];
  if (branch->cnode) return reinterpret_cast<ubifs_pnode*>(branch->cnode);
  auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
  if (!pnode) return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
  int err = 0;
  if (branch->lnum == 0) {
    if (c->big_lpt) pnode->c.num = calc_pnode_num_from_parent(c, parent, iip);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
      pnode->lprops[i].free = c->leb_size;
      pnode->lprops[i].flags = ubifs_categorize_lprops(c, &pnode->lprops[i]);
    }
  } else {
    err = ubifs_leb_read(c, branch->lnum, c->lpt_node_buf, branch->offs, c->pnode_sz, 1);
    if (!err) err = unpack_pnode(c, c->lpt_node_buf, pnode);
  }
  if (!err) err = validate_pnode(c, pnode, parent, iip);
  if (err) {
    ubifs_err("error %d reading pnode at %d:%d", err, branch->lnum, branch->offs);
    dump_stack();
    ubifs_err("calc num: %d", calc_pnode_num_from_parent(c, parent, iip));
    kfree(pnode);
    return static_cast<ubifs_pnode*>(ERR_PTR(err));
  }
  if (!c->big_lpt) pnode->c.num = calc_pnode_num_from_parent(c, parent, iip);
  branch->cnode = &pnode->c;
  pnode->c.parent = parent;
  pnode->c.iip = iip;
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = c->main_first + pnode->c.num * UBIFS_LPT_FANOUT + i;
    pnode->lprops[i].lnum = lnum < c->leb_cnt ? lnum : 0;
    INIT_LIST_HEAD(&pnode->lprops[i].list);
  }
  c->pnodes_loaded++;
  return pnode;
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

ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum) {
  if (lnum < c->main_first || lnum >= c->leb_cnt) return static_cast<ubifs_lprops*>(ERR_PTR(-EINVAL));
  ubifs_nnode* nnode = c->lpt_root;
  if (!nnode) {
    nnode = read_nnode(c, nullptr, 0);
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
  }
  int i = lnum - c->main_first;
  int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
  for (int h = 1; h < c->lpt_hght; h++) {
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    shft -= UBIFS_LPT_FANOUT_SHIFT;
    nnode = get_nnode(c, nnode, iip);
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
  }
  int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
  ubifs_pnode* pnode = get_pnode(c, nnode, iip);
  if (IS_ERR(pnode)) return reinterpret_cast<ubifs_lprops*>(pnode);
  return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

int ubifs_lpt_init(ubifs_info* c, int rd, int wr) {
  if (!rd) return 0;
  c->ltab = static_cast<ubifs_lpt_lprops*>(kzalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs, GFP_KERNEL));
  int sz = c->nnode_sz > c->pnode_sz ? c->nnode_sz : c->pnode_sz;
  c->lpt_node_buf = kmalloc(static_cast<size_t>(sz), GFP_KERNEL);
  int err = c->ltab && c->lpt_node_buf ? read_ltab(c) : -ENOMEM;
  if (err) ubifs_lpt_free(c, 0);
  return err;
}

void ubifs_lpt_free(ubifs_info* c, int wr_only) {
  if (wr_only) return;
  free_lpt_subtree(c->lpt_root ? &c->lpt_root->c : nullptr);
  c->lpt_root = nullptr;
  kfree(c->ltab);
  c->ltab = nullptr;
  kfree(c->lpt_node_buf);
  c->lpt_node_buf = nullptr;
}

namespace {

int calc_dark(const ubifs_info* c, int spc) {
  if (spc < c->dark_wm) return spc;
  if (spc - c->dark_wm < UBIFS_MAX_NODE_TAIL) return spc - UBIFS_MAX_NODE_TAIL;
  return c->dark_wm;
}

void account(ubifs_info* c, const ubifs_lprops* lp, int sign) {
  if (lp->flags & LPROPS_INDEX) return;
  int s = lp->free + lp->dirty;
  if (s < c->dead_wm)
    c->lst.total_dead += sign * s;
  else
    c->lst.total_dark += sign * calc_dark(c, s);
  c->lst.total_used += sign * (c->leb_size - s);
}

}  // namespace

const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp_in, int free, int dirty, int flags,
                                    int idx_gc_cnt) {
  auto* lp = const_cast<ubifs_lprops*>(lp_in);
  spin_lock(&c->space_stats_lock);
  bool taken_empty = (lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size;
  if (taken_empty) c->lst.taken_empty_lebs--;
  account(c, lp, -1);
  if (free != -1) {
    free = (free + 7) & ~7;
    c->lst.total_free += free - lp->free;
    if (free == c->leb_size && lp->free != c->leb_size) c->lst.empty_lebs++;
    if (lp->free == c->leb_size && free != c->leb_size) c->lst.empty_lebs--;
    lp->free = free;
  }
  if (dirty != -1) {
    dirty = (dirty + 7) & ~7;
    c->lst.total_dirty += dirty - lp->dirty;
    lp->dirty = dirty;
  }
  if (flags != -1) {
    if ((lp->flags & LPROPS_INDEX) && !(flags & LPROPS_INDEX)) c->lst.idx_lebs--;
    if (!(lp->flags & LPROPS_INDEX) && (flags & LPROPS_INDEX)) c->lst.idx_lebs++;
    lp->flags = flags;
  }
  account(c, lp, 1);
  if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size) c->lst.taken_empty_lebs++;
  lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | ubifs_categorize_lprops(c, lp);
  spin_unlock(&c->space_stats_lock);
  return lp;
}

int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt) {
  mutex_lock(&c->lp_mutex);
  ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
  int err = 0;
  if (IS_ERR(lp)) {
    err = static_cast<int>(PTR_ERR(lp));
  } else {
    int flags = (lp->flags | flags_set) & ~flags_clean;
    ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
  }
  mutex_unlock(&c->lp_mutex);
  if (err) ubifs_err("cannot change properties of LEB %d, error %d", lnum, err);
  return err;
}

int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* out) {
  mutex_lock(&c->lp_mutex);
  ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
  int err = 0;
  if (IS_ERR(lp))
    err = static_cast<int>(PTR_ERR(lp));
  else
    *out = *lp;
  mutex_unlock(&c->lp_mutex);
  return err;
}

int take_gc_lnum(ubifs_info* c) {
  if (c->gc_lnum == -1) {
    ubifs_err("no LEB for GC");
    return -EINVAL;
  }
  return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

}  // namespace zelvo
