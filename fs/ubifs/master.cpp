// The master node: reading both copies, checking that they agree,
// validating the positions and totals it records, and writing it.
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// The last node of a scanned master LEB: the master node copy.
int last_master_node(ubifs_scan_leb* sleb, int lnum, ubifs_scan_node** out) {
  *out = nullptr;
  if (!sleb->nodes_cnt) return 0;
  auto* snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
  if (snod->type != UBIFS_MST_NODE) {
    ubifs_err("unexpected node type %d master LEB %d:%d", snod->type, lnum, snod->offs);
    return -EINVAL;
  }
  *out = snod;
  return 0;
}

int scan_for_master(ubifs_info* c) {
  ubifs_scan_leb* sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, c->sbuf, 1);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  ubifs_scan_node* snod;
  int err = last_master_node(sleb, UBIFS_MST_LNUM, &snod);
  int nodes_cnt = sleb->nodes_cnt;
  if (!err && !snod) err = -EUCLEAN;
  if (err) {
    ubifs_scan_destroy(sleb);
    return err;
  }
  memcpy(c->mst_node, snod->node, static_cast<size_t>(snod->len));
  int offs = snod->offs;
  ubifs_scan_destroy(sleb);

  sleb = ubifs_scan(c, UBIFS_MST_LNUM + 1, 0, c->sbuf, 1);
  if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
  err = last_master_node(sleb, UBIFS_MST_LNUM + 1, &snod);
  if (!err && (sleb->nodes_cnt != nodes_cnt || !snod || snod->offs != offs ||
               memcmp(static_cast<u8*>(c->mst_node) + UBIFS_CH_SZ, static_cast<u8*>(snod->node) + UBIFS_CH_SZ,
                      UBIFS_MST_NODE_SZ - UBIFS_CH_SZ)))
    err = -EUCLEAN;
  ubifs_scan_destroy(sleb);
  if (!err) c->mst_offs = offs;
  return err;
}

int validate_master(const ubifs_info* c) {
  int err;
  s64 main_sz;
  if (c->max_sqnum >= SQNUM_WATERMARK) {
    err = 1;
    goto out;
  }
  if (c->cmt_no >= c->max_sqnum) {
    err = 2;
    goto out;
  }
  if (c->highest_inum >= INUM_WATERMARK) {
    err = 3;
    goto out;
  }
  if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs || c->lhead_offs < 0 ||
      c->lhead_offs >= c->leb_size || (c->lhead_offs & (c->min_io_size - 1))) {
    err = 4;
    goto out;
  }
  if (c->zroot.lnum >= c->leb_cnt || c->zroot.lnum < c->main_first || c->zroot.offs >= c->leb_size ||
      c->zroot.offs < 0 || (c->zroot.offs & 7)) {
    err = 5;
    goto out;
  }
  if (c->zroot.len < c->ranges[UBIFS_IDX_NODE].min_len || c->zroot.len > c->ranges[UBIFS_IDX_NODE].max_len) {
    err = 6;
    goto out;
  }
  if (c->gc_lnum >= c->leb_cnt || c->gc_lnum < c->main_first) {
    err = 7;
    goto out;
  }
  if (c->ihead_lnum >= c->leb_cnt || c->ihead_lnum < c->main_first || c->ihead_offs % c->min_io_size ||
      c->ihead_offs < 0 || c->ihead_offs > c->leb_size || (c->ihead_offs & 7)) {
    err = 8;
    goto out;
  }
  main_sz = c->main_bytes;
  if (c->old_idx_sz & 7 || c->old_idx_sz >= main_sz) {
    err = 9;
    goto out;
  }
  if (c->lpt_lnum < c->lpt_first || c->lpt_lnum > c->lpt_last || c->lpt_offs < 0 ||
      s64{c->lpt_offs} + c->nnode_sz > c->leb_size) {
    err = 10;
    goto out;
  }
  if (c->nhead_lnum < c->lpt_first || c->nhead_lnum > c->lpt_last || c->nhead_offs < 0 ||
      c->nhead_offs % c->min_io_size || c->nhead_offs > c->leb_size) {
    err = 11;
    goto out;
  }
  if (c->ltab_lnum < c->lpt_first || c->ltab_lnum > c->lpt_last || c->ltab_offs < 0 ||
      s64{c->ltab_offs} + c->ltab_sz > c->leb_size) {
    err = 12;
    goto out;
  }
  if (c->big_lpt && (c->lsave_lnum < c->lpt_first || c->lsave_lnum > c->lpt_last || c->lsave_offs < 0 ||
                     s64{c->lsave_offs} + c->lsave_sz > c->leb_size)) {
    err = 13;
    goto out;
  }
  if (c->lscan_lnum < c->main_first || c->lscan_lnum >= c->leb_cnt) {
    err = 14;
    goto out;
  }
  if (c->lst.empty_lebs < 0 || c->lst.empty_lebs > c->main_lebs - 2) {
    err = 15;
    goto out;
  }
  if (c->lst.idx_lebs < 0 || c->lst.idx_lebs > c->main_lebs - 1) {
    err = 16;
    goto out;
  }
  if (c->lst.total_free < 0 || c->lst.total_free > main_sz || c->lst.total_free & 7) {
    err = 17;
    goto out;
  }
  if (c->lst.total_dirty < 0 || (c->lst.total_dirty & 7)) {
    err = 18;
    goto out;
  }
  if (c->lst.total_used < 0 || (c->lst.total_used & 7)) {
    err = 19;
    goto out;
  }
  if (c->lst.total_free + c->lst.total_dirty + c->lst.total_used > main_sz) {
    err = 20;
    goto out;
  }
  if (c->lst.total_dead + c->lst.total_dark + c->lst.total_used + c->old_idx_sz > main_sz) {
    err = 21;
    goto out;
  }
  if (c->lst.total_dead < 0 || c->lst.total_dead > c->lst.total_free + c->lst.total_dirty ||
      c->lst.total_dead & 7) {
    err = 22;
    goto out;
  }
  if (c->lst.total_dark < 0 || c->lst.total_dark > c->lst.total_free + c->lst.total_dirty ||
      c->lst.total_dark & 7) {
    err = 23;
    goto out;
  }
  return 0;
out:
  ubifs_err("bad master node at offset %d error %d", c->mst_offs, err);
  ubifs_dump_node(c, c->mst_node);
  return -EINVAL;
}

}  // namespace

int ubifs_read_master(ubifs_info* c) {
  c->mst_node = kzalloc(static_cast<size_t>(c->mst_node_alsz), GFP_KERNEL);
  if (!c->mst_node) return -ENOMEM;
  int err = scan_for_master(c);
  if (err) {
    // Two copies that disagree, or a broken last slot, are what an
    // interrupted master write leaves.
    if (err == -EUCLEAN || err == -EINVAL) err = ubifs_recover_master_node(c);
    if (err) return err;
  }
  void* m = c->mst_node;
  put_le32(m, MST_FLAGS, get_le32(m, MST_FLAGS) & ~UBIFS_MST_RCVRY);
  c->max_sqnum = node_sqnum(m);
  c->highest_inum = get_le64(m, MST_HIGHEST_INUM);
  c->cmt_no = get_le64(m, MST_CMT_NO);
  c->zroot.lnum = static_cast<int>(get_le32(m, MST_ROOT_LNUM));
  c->zroot.offs = static_cast<int>(get_le32(m, MST_ROOT_OFFS));
  c->zroot.len = static_cast<int>(get_le32(m, MST_ROOT_LEN));
  c->lhead_lnum = static_cast<int>(get_le32(m, MST_LOG_LNUM));
  c->gc_lnum = static_cast<int>(get_le32(m, MST_GC_LNUM));
  c->ihead_lnum = static_cast<int>(get_le32(m, MST_IHEAD_LNUM));
  c->ihead_offs = static_cast<int>(get_le32(m, MST_IHEAD_OFFS));
  c->old_idx_sz = static_cast<s64>(get_le64(m, MST_INDEX_SIZE));
  c->calc_idx_sz = c->old_idx_sz;
  c->lpt_lnum = static_cast<int>(get_le32(m, MST_LPT_LNUM));
  c->lpt_offs = static_cast<int>(get_le32(m, MST_LPT_OFFS));
  c->nhead_lnum = static_cast<int>(get_le32(m, MST_NHEAD_LNUM));
  c->nhead_offs = static_cast<int>(get_le32(m, MST_NHEAD_OFFS));
  c->ltab_lnum = static_cast<int>(get_le32(m, MST_LTAB_LNUM));
  c->ltab_offs = static_cast<int>(get_le32(m, MST_LTAB_OFFS));
  c->lsave_lnum = static_cast<int>(get_le32(m, MST_LSAVE_LNUM));
  c->lsave_offs = static_cast<int>(get_le32(m, MST_LSAVE_OFFS));
  c->lscan_lnum = static_cast<int>(get_le32(m, MST_LSCAN_LNUM));
  c->lst.empty_lebs = static_cast<int>(get_le32(m, MST_EMPTY_LEBS));
  c->lst.idx_lebs = static_cast<int>(get_le32(m, MST_IDX_LEBS));
  c->lst.total_free = static_cast<s64>(get_le64(m, MST_TOTAL_FREE));
  c->lst.total_dirty = static_cast<s64>(get_le64(m, MST_TOTAL_DIRTY));
  c->lst.total_used = static_cast<s64>(get_le64(m, MST_TOTAL_USED));
  c->lst.total_dead = static_cast<s64>(get_le64(m, MST_TOTAL_DEAD));
  c->lst.total_dark = static_cast<s64>(get_le64(m, MST_TOTAL_DARK));
  c->no_orphs = !!(get_le32(m, MST_FLAGS) & UBIFS_MST_NO_ORPHS);
  int mst_leb_cnt = static_cast<int>(get_le32(m, MST_LEB_CNT));
  if (c->leb_cnt != mst_leb_cnt) {
    if (c->leb_cnt < mst_leb_cnt || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
      ubifs_err("bad leb_cnt on master node");
      ubifs_dump_node(c, m);
      return -EINVAL;
    }
    // The volume grew: the added LEBs are empty.
    int growth = c->leb_cnt - mst_leb_cnt;
    c->lst.empty_lebs += growth;
    c->lst.total_free += static_cast<s64>(growth) * c->leb_size;
    c->lst.total_dark += static_cast<s64>(growth) * c->dark_wm;
    put_le32(m, MST_EMPTY_LEBS, static_cast<u32>(c->lst.empty_lebs));
    put_le64(m, MST_TOTAL_FREE, static_cast<u64>(c->lst.total_free));
    put_le64(m, MST_TOTAL_DARK, static_cast<u64>(c->lst.total_dark));
    put_le32(m, MST_LEB_CNT, static_cast<u32>(c->leb_cnt));
  }
  c->lhead_offs = 0;
  err = validate_master(c);
  if (err) return err;
  // The index committed last, for the check at the next commit.
  return dbg_old_index_check_init(c, &c->zroot);
}

// Both master LEBs get the same sequence of nodes at the same offsets, LEB
// 1 first: a cut between the two writes leaves copies that differ, which
// the next mount notices.
int ubifs_write_master(ubifs_info* c) {
  ubifs_assert(!c->ro_media && !c->ro_mount);
  if (c->ro_error) return -EROFS;
  int offs = c->mst_offs + c->mst_node_alsz;
  int err;
  if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
    // The LEB is full: start it again from an erased eraseblock.
    err = ubifs_leb_unmap(c, UBIFS_MST_LNUM);
    if (err) return err;
    offs = 0;
  }
  c->mst_offs = offs;
  spin_lock(&c->cnt_lock);
  put_le64(c->mst_node, MST_HIGHEST_INUM, c->highest_inum);
  spin_unlock(&c->cnt_lock);
  err = ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, offs);
  if (err) return err;
  if (offs == 0) {
    err = ubifs_leb_unmap(c, UBIFS_MST_LNUM + 1);
    if (err) return err;
  }
  return ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM + 1, offs);
}

}  // namespace zelvo
