// The LEB properties tree: its geometry, the bit-packed nodes on flash, and
// the tree in memory (the ltab, nnodes and pnodes loaded on demand, lookups,
// lookups for change that mark the path dirty for the next LPT commit, and
// scans that do not grow the tree unless asked to).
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
  // The first commit of a big-model mount checks the LPT area's free space.
  c->lpt_free_check = c->big_lpt;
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

}  // namespace

int ubifs_unpack_pnode(const ubifs_info* c, const void* buf, ubifs_pnode* pnode) {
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
int ubifs_calc_nnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
  if (!parent) return 1;
  int shft = (c->lpt_hght - parent->c.level) * UBIFS_LPT_FANOUT_SHIFT;
  int num = parent->c.num ^ (1 << shft);
  num |= (UBIFS_LPT_FANOUT + iip) << shft;
  return num;
}

// The number of the pnode in slot iip of parent.
int ubifs_calc_pnode_num_from_parent(const ubifs_info* c, const ubifs_nnode* parent, int iip) {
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

namespace {

int validate_nnode(const ubifs_info* c, const ubifs_nnode* nnode, const ubifs_nnode* parent, int iip) {
  if (c->big_lpt) {
    int num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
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
    int num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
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


// ---- Packing ---------------------------------------------------------------------------

namespace {

// Packs the nrbits low bits of val at the bit position *pos of *addr,
// lowest bit first, and advances both.
void pack_bits(u8** addr, int* pos, u32 val, int nrbits) {
  ubifs_assert(nrbits > 0 && nrbits <= 32 && *pos >= 0 && *pos < 8);
  ubifs_assert(nrbits == 32 || (val >> nrbits) == 0);
  u8* p = *addr;
  int b = *pos;
  u64 v = u64{val} << b;
  // The first value written into a byte sets the byte whole.
  *p = static_cast<u8>(b ? (*p & ((1u << b) - 1)) | static_cast<u8>(v) : static_cast<u8>(v));
  for (int done = 8; done < b + nrbits; done += 8) *++p = static_cast<u8>(v >> done);
  int end = b + nrbits;
  *addr = *addr + end / 8;
  *pos = end % 8;
}

void pack_crc(ubifs_info* c, void* buf, int len) {
  u8* addr = static_cast<u8*>(buf);
  int pos = 0;
  pack_bits(&addr, &pos, lpt_crc(c, buf, len), UBIFS_LPT_CRC_BITS);
}

// The body of a node starts after its CRC with the type.
u8* start_body(void* buf, int* pos, int type) {
  u8* addr = static_cast<u8*>(buf) + UBIFS_LPT_CRC_BYTES;
  *pos = 0;
  pack_bits(&addr, pos, static_cast<u32>(type), UBIFS_LPT_TYPE_BITS);
  return addr;
}

}  // namespace

void ubifs_pack_pnode(ubifs_info* c, void* buf, ubifs_pnode* pnode) {
  int pos;
  u8* addr = start_body(buf, &pos, UBIFS_LPT_PNODE);
  if (c->big_lpt) pack_bits(&addr, &pos, static_cast<u32>(pnode->c.num), c->pcnt_bits);
  for (const ubifs_lprops& lp : pnode->lprops) {
    pack_bits(&addr, &pos, static_cast<u32>(lp.free) >> 3, c->space_bits);
    pack_bits(&addr, &pos, static_cast<u32>(lp.dirty) >> 3, c->space_bits);
    pack_bits(&addr, &pos, (lp.flags & LP_INDEX) ? 1 : 0, 1);
  }
  pack_crc(c, buf, c->pnode_sz);
}

void ubifs_pack_nnode(ubifs_info* c, void* buf, ubifs_nnode* nnode) {
  int pos;
  u8* addr = start_body(buf, &pos, UBIFS_LPT_NNODE);
  if (c->big_lpt) pack_bits(&addr, &pos, static_cast<u32>(nnode->c.num), c->pcnt_bits);
  for (const ubifs_nbranch& br : nnode->nbranch) {
    // A branch without a child on flash is stored one past the area.
    int lnum = br.lnum ? br.lnum : c->lpt_last + 1;
    pack_bits(&addr, &pos, static_cast<u32>(lnum - c->lpt_first), c->lpt_lnum_bits);
    pack_bits(&addr, &pos, static_cast<u32>(br.offs), c->lpt_offs_bits);
  }
  pack_crc(c, buf, c->nnode_sz);
}

void ubifs_pack_ltab(ubifs_info* c, void* buf, ubifs_lpt_lprops* ltab) {
  int pos;
  u8* addr = start_body(buf, &pos, UBIFS_LPT_LTAB);
  for (int i = 0; i < c->lpt_lebs; i++) {
    pack_bits(&addr, &pos, static_cast<u32>(ltab[i].free), c->lpt_spc_bits);
    pack_bits(&addr, &pos, static_cast<u32>(ltab[i].dirty), c->lpt_spc_bits);
  }
  pack_crc(c, buf, c->ltab_sz);
}

void ubifs_pack_lsave(ubifs_info* c, void* buf, int* lsave) {
  int pos;
  u8* addr = start_body(buf, &pos, UBIFS_LPT_LSAVE);
  for (int i = 0; i < c->lsave_cnt; i++) pack_bits(&addr, &pos, static_cast<u32>(lsave[i]), c->lnum_bits);
  pack_crc(c, buf, c->lsave_sz);
}

// ---- Reading nodes into the tree ------------------------------------------------------

namespace {

// Reads the nnode below branch (the root when parent is null) into nnode,
// which is zeroed; 0 or an error.
int load_nnode(ubifs_info* c, ubifs_nnode* parent, int iip, ubifs_nnode* nnode) {
  int lnum = parent ? parent->nbranch[iip].lnum : c->lpt_lnum;
  int offs = parent ? parent->nbranch[iip].offs : c->lpt_offs;
  int err = 0;
  if (lnum == 0) {
    // Never written: every branch is empty.
    if (c->big_lpt) nnode->c.num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
  } else {
    err = ubifs_leb_read(c, lnum, c->lpt_node_buf, offs, c->nnode_sz, 1);
    if (!err) err = ubifs_unpack_nnode(c, c->lpt_node_buf, nnode);
  }
  if (!err) err = validate_nnode(c, nnode, parent, iip);
  if (err) {
    ubifs_err("error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    return err;
  }
  if (!c->big_lpt) nnode->c.num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
  nnode->c.level = parent ? parent->c.level - 1 : c->lpt_hght;
  nnode->c.parent = parent;
  nnode->c.iip = iip;
  return 0;
}

// Reads the pnode in slot iip of parent into pnode, which is zeroed, and
// numbers its LEBs; 0 or an error.
int load_pnode(ubifs_info* c, ubifs_nnode* parent, int iip, ubifs_pnode* pnode) {
  ubifs_nbranch* branch = &parent->nbranch[iip];
  int err = 0;
  if (branch->lnum == 0) {
    // Never written: four wholly free LEBs.
    if (c->big_lpt) pnode->c.num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    for (ubifs_lprops& lp : pnode->lprops) {
      lp.free = c->leb_size;
      lp.flags = ubifs_categorize_lprops(c, &lp);
    }
  } else {
    err = ubifs_leb_read(c, branch->lnum, c->lpt_node_buf, branch->offs, c->pnode_sz, 1);
    if (!err) err = ubifs_unpack_pnode(c, c->lpt_node_buf, pnode);
  }
  if (!err) err = validate_pnode(c, pnode, parent, iip);
  if (err) {
    ubifs_err("error %d reading pnode at %d:%d", err, branch->lnum, branch->offs);
    dump_stack();
    ubifs_err("calc num: %d", ubifs_calc_pnode_num_from_parent(c, parent, iip));
    return err;
  }
  if (!c->big_lpt) pnode->c.num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
  pnode->c.parent = parent;
  pnode->c.iip = iip;
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = c->main_first + pnode->c.num * UBIFS_LPT_FANOUT + i;
    pnode->lprops[i].lnum = lnum < c->leb_cnt ? lnum : 0;
    INIT_LIST_HEAD(&pnode->lprops[i].list);
  }
  return 0;
}

// Puts the LEBs of a pnode that joined the tree into their categories.
void add_pnode_to_cats(ubifs_info* c, ubifs_pnode* pnode) {
  for (ubifs_lprops& lp : pnode->lprops) {
    if (!lp.lnum) break;
    ubifs_add_to_cat(c, &lp, lp.flags & LP_CAT_MASK);
  }
}

bool test_and_set_flag(ubifs_cnode* cnode, unsigned long flag) {
  return __atomic_fetch_or(&cnode->flags, flag, __ATOMIC_SEQ_CST) & flag;
}

}  // namespace

int ubifs_read_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  auto* nnode = static_cast<ubifs_nnode*>(kzalloc(sizeof(ubifs_nnode), GFP_NOFS));
  if (!nnode) return -ENOMEM;
  int err = load_nnode(c, parent, iip, nnode);
  if (err) {
    kfree(nnode);
    return err;
  }
  if (parent)
    parent->nbranch[iip].cnode = &nnode->c;
  else
    c->lpt_root = nnode;
  return 0;
}

ubifs_nnode* ubifs_get_nnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  ubifs_nbranch* branch = &parent->nbranch[iip];
  if (!branch->cnode) {
    int err = ubifs_read_nnode(c, parent, iip);
    if (err) return static_cast<ubifs_nnode*>(ERR_PTR(err));
  }
  return reinterpret_cast<ubifs_nnode*>(branch->cnode);
}

ubifs_pnode* ubifs_get_pnode(ubifs_info* c, ubifs_nnode* parent, int iip) {
  ubifs_nbranch* branch = &parent->nbranch[iip];
  if (branch->cnode) return reinterpret_cast<ubifs_pnode*>(branch->cnode);
  auto* pnode = static_cast<ubifs_pnode*>(kzalloc(sizeof(ubifs_pnode), GFP_NOFS));
  if (!pnode) return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
  int err = load_pnode(c, parent, iip, pnode);
  if (err) {
    kfree(pnode);
    return static_cast<ubifs_pnode*>(ERR_PTR(err));
  }
  branch->cnode = &pnode->c;
  c->pnodes_loaded++;
  add_pnode_to_cats(c, pnode);
  return pnode;
}

// ---- Lookups ----------------------------------------------------------------------------

ubifs_lprops* ubifs_lpt_lookup(ubifs_info* c, int lnum) {
  if (lnum < c->main_first || lnum >= c->leb_cnt) return static_cast<ubifs_lprops*>(ERR_PTR(-EINVAL));
  if (!c->lpt_root) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err) return static_cast<ubifs_lprops*>(ERR_PTR(err));
  }
  ubifs_nnode* nnode = c->lpt_root;
  int i = lnum - c->main_first;
  int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
  for (int h = 1; h < c->lpt_hght; h++) {
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    shft -= UBIFS_LPT_FANOUT_SHIFT;
    nnode = ubifs_get_nnode(c, nnode, iip);
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
  }
  int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
  ubifs_pnode* pnode = ubifs_get_pnode(c, nnode, iip);
  if (IS_ERR(pnode)) return reinterpret_cast<ubifs_lprops*>(pnode);
  return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty) {
  if (!dirty || !lnum) return;
  ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
  if (lnum < c->lpt_first || lnum > c->lpt_last) return;
  c->ltab[lnum - c->lpt_first].dirty += dirty;
}

void ubifs_add_nnode_dirt(ubifs_info* c, ubifs_nnode* nnode) {
  ubifs_nnode* np = nnode->c.parent;
  if (np) {
    ubifs_add_lpt_dirt(c, np->nbranch[nnode->c.iip].lnum, c->nnode_sz);
    return;
  }
  ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
  // The ltab is rewritten with every commit that writes the root.
  if (!(c->lpt_dirty_flags & LTAB_DIRTY)) {
    c->lpt_dirty_flags |= LTAB_DIRTY;
    ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
  }
}

namespace {

void add_pnode_dirt(ubifs_info* c, ubifs_pnode* pnode) {
  ubifs_add_lpt_dirt(c, pnode->c.parent->nbranch[pnode->c.iip].lnum, c->pnode_sz);
}

// Marks nnode dirty for the next commit; a node the commit is writing is
// replaced by a dirty copy, which is returned.
ubifs_nnode* dirty_cow_nnode(ubifs_info* c, ubifs_nnode* nnode) {
  if (!(nnode->c.flags & CNODE_COW)) {
    if (!test_and_set_flag(&nnode->c, CNODE_DIRTY)) {
      c->dirty_nn_cnt++;
      ubifs_add_nnode_dirt(c, nnode);
    }
    return nnode;
  }
  auto* n = static_cast<ubifs_nnode*>(kmemdup(nnode, sizeof(ubifs_nnode), GFP_NOFS));
  if (!n) return static_cast<ubifs_nnode*>(ERR_PTR(-ENOMEM));
  n->c.cnext = nullptr;
  n->c.flags = (n->c.flags | CNODE_DIRTY) & ~CNODE_COW;
  for (ubifs_nbranch& br : n->nbranch)
    if (br.cnode) br.cnode->parent = n;
  ubifs_assert(!(nnode->c.flags & CNODE_OBSOLETE));
  test_and_set_flag(&nnode->c, CNODE_OBSOLETE);
  c->dirty_nn_cnt++;
  ubifs_add_nnode_dirt(c, nnode);
  if (nnode->c.parent)
    nnode->c.parent->nbranch[n->c.iip].cnode = &n->c;
  else
    c->lpt_root = n;
  return n;
}

ubifs_pnode* dirty_cow_pnode(ubifs_info* c, ubifs_pnode* pnode) {
  if (!(pnode->c.flags & CNODE_COW)) {
    if (!test_and_set_flag(&pnode->c, CNODE_DIRTY)) {
      c->dirty_pn_cnt++;
      add_pnode_dirt(c, pnode);
    }
    return pnode;
  }
  auto* p = static_cast<ubifs_pnode*>(kmemdup(pnode, sizeof(ubifs_pnode), GFP_NOFS));
  if (!p) return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
  p->c.cnext = nullptr;
  p->c.flags = (p->c.flags | CNODE_DIRTY) & ~CNODE_COW;
  // The copy's records take the old ones' places in their categories.
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    if (!pnode->lprops[i].lnum) break;
    ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);
  }
  ubifs_assert(!(pnode->c.flags & CNODE_OBSOLETE));
  test_and_set_flag(&pnode->c, CNODE_OBSOLETE);
  c->dirty_pn_cnt++;
  add_pnode_dirt(c, pnode);
  pnode->c.parent->nbranch[p->c.iip].cnode = &p->c;
  return p;
}

}  // namespace

ubifs_lprops* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum) {
  if (lnum < c->main_first || lnum >= c->leb_cnt) return static_cast<ubifs_lprops*>(ERR_PTR(-EINVAL));
  if (!c->lpt_root) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err) return static_cast<ubifs_lprops*>(ERR_PTR(err));
  }
  ubifs_nnode* nnode = dirty_cow_nnode(c, c->lpt_root);
  if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
  int i = lnum - c->main_first;
  int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
  for (int h = 1; h < c->lpt_hght; h++) {
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    shft -= UBIFS_LPT_FANOUT_SHIFT;
    nnode = ubifs_get_nnode(c, nnode, iip);
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
    nnode = dirty_cow_nnode(c, nnode);
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_lprops*>(nnode);
  }
  int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
  ubifs_pnode* pnode = ubifs_get_pnode(c, nnode, iip);
  if (IS_ERR(pnode)) return reinterpret_cast<ubifs_lprops*>(pnode);
  pnode = dirty_cow_pnode(c, pnode);
  if (IS_ERR(pnode)) return reinterpret_cast<ubifs_lprops*>(pnode);
  ubifs_assert(pnode->c.flags & CNODE_DIRTY);
  return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

// ---- Self-check of the nodes in memory ----------------------------------------------------

namespace {

bool chk_lprops(const ubifs_info* c) { return dbg_is_chk_gen(c) || dbg_flag(c, UBIFS_CHK_LPROPS); }

// The number of the nnode in row row (0 the root) and column col.
int nnode_num_at(int row, int col) {
  int num = 1;
  for (int i = 0; i < row; i++) {
    num = num << UBIFS_LPT_FANOUT_SHIFT | (col & (UBIFS_LPT_FANOUT - 1));
    col >>= UBIFS_LPT_FANOUT_SHIFT;
  }
  return num;
}

bool in_its_category(ubifs_info* c, const ubifs_lprops* lp, int cat) {
  if (cat >= LP_DIRTY && cat <= LP_FREE) {
    const ubifs_lpt_heap* heap = &c->cat_heaps[cat - 1];
    return lp->hpos >= 0 && lp->hpos < heap->cnt && heap->arr[lp->hpos] == lp;
  }
  list_head* head = cat == LP_EMPTY      ? &c->empty_list
                    : cat == LP_FREEABLE ? &c->freeable_list
                    : cat == LP_FRDI_IDX ? &c->frdi_idx_list
                                         : &c->uncat_list;
  for (list_head* pos = head->next; pos != head; pos = pos->next)
    if (pos == &lp->list) return true;
  return false;
}

int check_lprops_slot(ubifs_info* c, const ubifs_lprops* lp, int lnum) {
  if (lp->lnum != lnum) {
    ubifs_err("bad LEB number %d expected %d", lp->lnum, lnum);
    return -EINVAL;
  }
  int cat = lp->flags & LP_CAT_MASK;
  if ((lp->flags & LP_TAKEN) && cat != LP_UNCAT) {
    ubifs_err("LEB %d taken but not uncat %d", lnum, cat);
    return -EINVAL;
  }
  if (lp->flags & LP_INDEX) {
    if (cat != LP_UNCAT && cat != LP_DIRTY_IDX && cat != LP_FRDI_IDX) {
      ubifs_err("LEB %d index but cat %d", lnum, cat);
      return -EINVAL;
    }
  } else if (cat != LP_UNCAT && cat != LP_DIRTY && cat != LP_FREE && cat != LP_EMPTY && cat != LP_FREEABLE) {
    ubifs_err("LEB %d not index but cat %d", lnum, cat);
    return -EINVAL;
  }
  if (!in_its_category(c, lp, cat)) {
    ubifs_err("LEB %d cat %d not found in cat heap/list", lnum, cat);
    return -EINVAL;
  }
  // Uncategorized may also mean that a full heap left the LEB out.
  if (cat != LP_UNCAT && cat != ubifs_categorize_lprops(c, lp)) {
    ubifs_err("LEB %d cat %d free %d dirty %d", lnum, cat, lp->free, lp->dirty);
    return -EINVAL;
  }
  return 0;
}

int check_pnode(ubifs_info* c, const ubifs_pnode* pnode, int col) {
  if (pnode->c.num != col) {
    const ubifs_nnode* p = pnode->c.parent;
    ubifs_err("pnode num %d expected %d parent num %d iip %d", pnode->c.num, col, p ? p->c.num : 0, pnode->c.iip);
    return -EINVAL;
  }
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int lnum = c->main_first + col * UBIFS_LPT_FANOUT + i;
    if (lnum >= c->leb_cnt) break;
    int err = check_lprops_slot(c, &pnode->lprops[i], lnum);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col) {
  if (!chk_lprops(c) || !cnode) return 0;
  if (cnode->level == 0) return check_pnode(c, reinterpret_cast<ubifs_pnode*>(cnode), col);
  int num = nnode_num_at(row, col);
  if (cnode->num != num) {
    const ubifs_nnode* p = cnode->parent;
    ubifs_err("nnode num %d expected %d parent num %d iip %d", cnode->num, num, p ? p->c.num : 0, cnode->iip);
    return -EINVAL;
  }
  auto* nnode = reinterpret_cast<ubifs_nnode*>(cnode);
  for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
    int err = dbg_check_lpt_nodes(c, nnode->nbranch[i].cnode, row + 1, col * UBIFS_LPT_FANOUT + i);
    if (err) return err;
  }
  return 0;
}

// ---- Scanning -------------------------------------------------------------------------

namespace {

// One level of a scan: a private copy of the node unless the tree holds it.
struct lpt_scan_path_entry {
  union {
    ubifs_nnode nnode;
    ubifs_pnode pnode;
  };
  int in_tree;
  ubifs_cnode* ptr;  // the node in use at this level
};

ubifs_nnode* scan_get_nnode(ubifs_info* c, lpt_scan_path_entry* path, ubifs_nnode* parent, int iip) {
  ubifs_cnode* child = parent->nbranch[iip].cnode;
  if (child) {
    path->in_tree = 1;
    path->ptr = child;
    return reinterpret_cast<ubifs_nnode*>(child);
  }
  ubifs_nnode* nnode = &path->nnode;
  memset(nnode, 0, sizeof(*nnode));
  path->in_tree = 0;
  path->ptr = &nnode->c;
  int err = load_nnode(c, parent, iip, nnode);
  return err ? static_cast<ubifs_nnode*>(ERR_PTR(err)) : nnode;
}

ubifs_pnode* scan_get_pnode(ubifs_info* c, lpt_scan_path_entry* path, ubifs_nnode* parent, int iip) {
  ubifs_cnode* child = parent->nbranch[iip].cnode;
  if (child) {
    path->in_tree = 1;
    path->ptr = child;
    return reinterpret_cast<ubifs_pnode*>(child);
  }
  ubifs_pnode* pnode = &path->pnode;
  memset(pnode, 0, sizeof(*pnode));
  path->in_tree = 0;
  path->ptr = &pnode->c;
  int err = load_pnode(c, parent, iip, pnode);
  return err ? static_cast<ubifs_pnode*>(ERR_PTR(err)) : pnode;
}

// The slot taken at level h - 1 to reach the node of level h on the way
// to main-area LEB index i (level lpt_hght is the pnode, lpt_hght + 1 the
// LEB's slot in it).
int path_slot(const ubifs_info* c, int i, int h) {
  return (i >> (UBIFS_LPT_FANOUT_SHIFT * (c->lpt_hght + 1 - h))) & (UBIFS_LPT_FANOUT - 1);
}

// Fills path levels from..lpt_hght for LEB index i from the node of level
// from - 1; the pnode or an error pointer.
ubifs_pnode* scan_descend(ubifs_info* c, lpt_scan_path_entry* path, int from, int i) {
  for (int h = from; h < c->lpt_hght; h++) {
    auto* parent = reinterpret_cast<ubifs_nnode*>(path[h - 1].ptr);
    ubifs_nnode* nnode = scan_get_nnode(c, &path[h], parent, path_slot(c, i, h));
    if (IS_ERR(nnode)) return reinterpret_cast<ubifs_pnode*>(nnode);
  }
  auto* parent = reinterpret_cast<ubifs_nnode*>(path[c->lpt_hght - 1].ptr);
  return scan_get_pnode(c, &path[c->lpt_hght], parent, path_slot(c, i, c->lpt_hght));
}

// Makes the private nodes of the path part of the tree; the pnode in the
// tree.
ubifs_pnode* scan_add_path(ubifs_info* c, lpt_scan_path_entry* path) {
  int h;
  for (h = 1; h < c->lpt_hght; h++) {
    if (path[h].in_tree) continue;
    auto* nnode = static_cast<ubifs_nnode*>(kmemdup(&path[h].nnode, sizeof(ubifs_nnode), GFP_NOFS));
    if (!nnode) return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
    nnode->c.parent->nbranch[nnode->c.iip].cnode = &nnode->c;
    path[h].ptr = &nnode->c;
    path[h].in_tree = 1;
    path[h + 1].ptr->parent = nnode;
  }
  if (path[h].in_tree) return reinterpret_cast<ubifs_pnode*>(path[h].ptr);
  auto* pnode = static_cast<ubifs_pnode*>(kmemdup(&path[h].pnode, sizeof(ubifs_pnode), GFP_NOFS));
  if (!pnode) return static_cast<ubifs_pnode*>(ERR_PTR(-ENOMEM));
  for (ubifs_lprops& lp : pnode->lprops) INIT_LIST_HEAD(&lp.list);
  pnode->c.parent->nbranch[pnode->c.iip].cnode = &pnode->c;
  path[h].ptr = &pnode->c;
  path[h].in_tree = 1;
  add_pnode_to_cats(c, pnode);
  c->pnodes_loaded++;
  return pnode;
}

}  // namespace

int ubifs_lpt_scan_nolock(ubifs_info* c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb, void* data) {
  if (start_lnum == -1) {
    start_lnum = end_lnum + 1;
    if (start_lnum >= c->leb_cnt) start_lnum = c->main_first;
  }
  ubifs_assert(start_lnum >= c->main_first && start_lnum < c->leb_cnt);
  ubifs_assert(end_lnum >= c->main_first && end_lnum < c->leb_cnt);
  if (start_lnum < c->main_first || start_lnum >= c->leb_cnt) return -EINVAL;
  if (!c->lpt_root) {
    int err = ubifs_read_nnode(c, nullptr, 0);
    if (err) return err;
  }
  auto* path = static_cast<lpt_scan_path_entry*>(
      kmalloc(sizeof(lpt_scan_path_entry) * static_cast<size_t>(c->lpt_hght + 1), GFP_NOFS));
  if (!path) return -ENOMEM;
  path[0].ptr = &c->lpt_root->c;
  path[0].in_tree = 1;
  int lnum = start_lnum;
  int err;
  ubifs_pnode* pnode = scan_descend(c, path, 1, lnum - c->main_first);
  for (;;) {
    if (IS_ERR(pnode)) {
      err = static_cast<int>(PTR_ERR(pnode));
      break;
    }
    int i = lnum - c->main_first;
    const ubifs_lprops* lprops = &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
    int ret = scan_cb(c, lprops, path[c->lpt_hght].in_tree, data);
    if (ret < 0) {
      err = ret;
      break;
    }
    if (ret & LPT_SCAN_ADD) {
      bool was_in_tree = path[c->lpt_hght].in_tree;
      pnode = scan_add_path(c, path);
      if (IS_ERR(pnode)) continue;
      if (was_in_tree) ubifs_ensure_cat(c, &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)]);
      err = dbg_check_lpt_nodes(c, &c->lpt_root->c, 0, 0);
      if (!err) err = dbg_check_cats(c);
      if (err) break;
    }
    if (ret & LPT_SCAN_STOP) {
      err = 0;
      break;
    }
    if (lnum == end_lnum) {
      err = -ENOSPC;
      break;
    }
    if (lnum + 1 >= c->leb_cnt) {
      lnum = c->main_first;
      pnode = scan_descend(c, path, 1, 0);
      continue;
    }
    lnum++;
    int next = lnum - c->main_first;
    if (next & (UBIFS_LPT_FANOUT - 1)) continue;  // the next slot of this pnode
    // Climb to the highest level whose slot changes and descend again.
    int from = c->lpt_hght;
    while (from > 1 && path_slot(c, next, from) == 0) from--;
    ubifs_assert(from >= 1);
    pnode = scan_descend(c, path, from, next);
  }
  kfree(path);
  return err;
}

// ---- Set-up and release -----------------------------------------------------------------

namespace {

int read_lsave(ubifs_info* c) {
  void* buf = kmalloc(static_cast<size_t>(c->lsave_sz), GFP_NOFS);
  if (!buf) return -ENOMEM;
  int err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
  if (!err) {
    const u8* addr = static_cast<const u8*>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    err = check_lpt_type(&addr, &pos, UBIFS_LPT_LSAVE);
    for (int i = 0; !err && i < c->lsave_cnt; i++) {
      int lnum = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lnum_bits));
      if (lnum < c->main_first || lnum >= c->leb_cnt) err = -EINVAL;
      c->lsave[i] = lnum;
    }
    if (!err) err = check_lpt_crc(c, buf, c->lsave_sz);
  }
  kfree(buf);
  // Load the pnodes of the saved LEBs.
  for (int i = 0; !err && i < c->lsave_cnt; i++) {
    if (c->lsave[i] >= c->leb_cnt) continue;
    ubifs_lprops* lp = ubifs_lpt_lookup(c, c->lsave[i]);
    if (IS_ERR(lp)) err = static_cast<int>(PTR_ERR(lp));
  }
  return err;
}

int lpt_init_rd(ubifs_info* c) {
  INIT_LIST_HEAD(&c->uncat_list);
  INIT_LIST_HEAD(&c->empty_list);
  INIT_LIST_HEAD(&c->freeable_list);
  INIT_LIST_HEAD(&c->frdi_idx_list);
  INIT_LIST_HEAD(&c->idx_gc_list);
  c->ltab = static_cast<ubifs_lpt_lprops*>(kzalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs, GFP_KERNEL));
  int sz = c->nnode_sz > c->pnode_sz ? c->nnode_sz : c->pnode_sz;
  c->lpt_node_buf = kmalloc(static_cast<size_t>(sz), GFP_KERNEL);
  bool ok = c->ltab && c->lpt_node_buf;
  for (int i = 0; i < LP_HEAP_CNT; i++) {
    c->cat_heaps[i].arr = static_cast<ubifs_lprops**>(kzalloc(sizeof(ubifs_lprops*) * LPT_HEAP_SZ, GFP_KERNEL));
    c->cat_heaps[i].cnt = 0;
    c->cat_heaps[i].max_cnt = LPT_HEAP_SZ;
    ok = ok && c->cat_heaps[i].arr;
  }
  c->dirty_idx_heap.arr = static_cast<ubifs_lprops**>(kzalloc(sizeof(ubifs_lprops*) * LPT_HEAP_SZ, GFP_KERNEL));
  c->dirty_idx_heap.cnt = 0;
  c->dirty_idx_heap.max_cnt = LPT_HEAP_SZ;
  ok = ok && c->dirty_idx_heap.arr;
  return ok ? read_ltab(c) : -ENOMEM;
}

int lpt_init_wr(ubifs_info* c) {
  c->ltab_commit = static_cast<ubifs_lpt_lprops*>(kzalloc(sizeof(ubifs_lpt_lprops) * c->lpt_lebs, GFP_KERNEL));
  c->lpt_leb_buf = kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL);
  if (!c->ltab_commit || !c->lpt_leb_buf) return -ENOMEM;
  if (c->big_lpt) {
    c->lsave = static_cast<int*>(kmalloc(sizeof(int) * static_cast<size_t>(c->lsave_cnt), GFP_NOFS));
    if (!c->lsave) return -ENOMEM;
    int err = read_lsave(c);
    if (err) return err;
  }
  // Wholly free LPT LEBs are unmapped so that the commit may write them.
  for (int i = 0; i < c->lpt_lebs; i++) {
    if (c->ltab[i].free != c->leb_size) continue;
    int err = ubifs_leb_unmap(c, i + c->lpt_first);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int ubifs_lpt_init(ubifs_info* c, int rd, int wr) {
  if (rd) {
    int err = lpt_init_rd(c);
    if (err) {
      ubifs_lpt_free(c, 0);
      return err;
    }
  }
  if (wr) {
    int err = lpt_init_wr(c);
    if (err) {
      ubifs_lpt_free(c, 1);
      if (rd) ubifs_lpt_free(c, 0);
      return err;
    }
  }
  return 0;
}

}  // namespace zelvo
