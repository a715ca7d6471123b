// Recovery after an unclean unmount: a power cut leaves half-written data at
// the places the file system writes to (the master LEBs, the journal heads,
// the log, the index and LEB-properties heads). Each operation here repairs
// one kind of damage so that the next scan sees only valid nodes followed
// by erased flash. Every repair that writes replaces a whole LEB atomically
// or unmaps it, so a cut during recovery leaves the old or the new contents.
// A read-only mount repairs in memory and notes what the read-write remount
// must write.
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ubifs.h"

namespace zelvo {

void ubifs_init_recovery_state(ubifs_info* c) {
  INIT_LIST_HEAD(&c->pending_fix_list);
  c->size_tree = rb_root{nullptr};
  spin_lock_init(&c->orphan_lock);
  c->orphan_tree = rb_root{nullptr};
  INIT_LIST_HEAD(&c->orphan_list);
  INIT_LIST_HEAD(&c->new_orphan_list);
}

void ubifs_free_recovery_state(ubifs_info* c) {
  ubifs_destroy_size_tree(c);
  ubifs_destroy_pending_fixes(c);
  kfree(c->rcvrd_mst_node);
  c->rcvrd_mst_node = nullptr;
  ubifs_destroy_orphans(c);
  ubifs_debugging_exit(c);
}

namespace {

bool is_empty(const void* buf, int len) {
  const u8* p = static_cast<const u8*>(buf);
  for (int i = 0; i < len; i++)
    if (p[i] != 0xFF) return false;
  return true;
}

// The offset of the first byte that is not 0xFF, or len.
int first_non_ff(const void* buf, int len) {
  const u8* p = static_cast<const u8*>(buf);
  int i = 0;
  while (i < len && p[i] == 0xFF) i++;
  return i;
}

int round_down(int n, int a) { return n / a * a; }

// ---- Master node ----------------------------------------------------------------------

struct master_leb {
  u8* buf = nullptr;     // the whole LEB
  u8* mst = nullptr;     // the newest master node in it
  u8* cor = nullptr;     // the start of damage after it
  int offs() const { return static_cast<int>(mst - buf); }
};

// Finds the newest master node of one master LEB. Slots are filled in
// order, so the last slot that starts with the node magic holds the newest
// node; one broken slot after it is what an interrupted write leaves.
int get_master_node(const ubifs_info* c, int lnum, master_leb* out) {
  const int sz = c->mst_node_alsz;
  u8* sbuf = static_cast<u8*>(kmalloc(static_cast<size_t>(c->leb_size), GFP_KERNEL));
  if (!sbuf) return -ENOMEM;
  int err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
  if (err && err != -EBADMSG) goto out_free;
  {
    int offs = 0;
    u8* mst = nullptr;
    u8* cor = nullptr;
    while (offs + UBIFS_MST_NODE_SZ <= c->leb_size && get_le32(sbuf + offs, CH_MAGIC) == UBIFS_NODE_MAGIC)
      offs += sz;
    if (offs) {
      offs -= sz;
      int ret = ubifs_scan_a_node(c, sbuf + offs, c->leb_size - offs, lnum, offs, 1);
      if (ret != SCANNED_A_NODE && offs) {
        offs -= sz;
        ret = ubifs_scan_a_node(c, sbuf + offs, c->leb_size - offs, lnum, offs, 1);
        if (ret != SCANNED_A_NODE) goto out_err;
      }
      if (ret == SCANNED_A_NODE) {
        if (node_type(sbuf + offs) != UBIFS_MST_NODE) goto out_err;
        mst = sbuf + offs;
        offs += sz;
      }
    }
    if (offs < c->leb_size) {
      int n = c->leb_size - offs < sz ? c->leb_size - offs : sz;
      if (!is_empty(sbuf + offs, n)) cor = sbuf + offs;
      offs += sz;
    }
    if (offs < c->leb_size && !is_empty(sbuf + offs, c->leb_size - offs)) goto out_err;
    out->buf = sbuf;
    out->mst = mst;
    out->cor = cor;
    return 0;
  }
out_err:
  err = -EINVAL;
out_free:
  kfree(sbuf);
  *out = master_leb{};
  return err;
}

// Writes mst (a buffer of the aligned master node size) as the only node of
// both master LEBs, LEB 1 first, with the recovery flag set on flash.
int write_rcvrd_mst_node(ubifs_info* c, void* mst) {
  u32 save_flags = get_le32(mst, MST_FLAGS);
  put_le32(mst, MST_FLAGS, save_flags | UBIFS_MST_RCVRY);
  ubifs_prepare_node(c, mst, UBIFS_MST_NODE_SZ, 1);
  int err = ubifs_leb_change(c, UBIFS_MST_LNUM, mst, c->mst_node_alsz);
  if (!err) err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, mst, c->mst_node_alsz);
  put_le32(mst, MST_FLAGS, save_flags);
  if (!err) c->mst_offs = 0;
  return err;
}

// Which copy to trust, from where each LEB's newest node lies: master
// writes go to LEB 1 first, and a full LEB is unmapped and restarted.
const u8* choose_master(const ubifs_info* c, const master_leb& m1, const master_leb& m2) {
  const int sz = c->mst_node_alsz;
  if (m1.mst && m2.mst) {
    int o1 = m1.offs(), o2 = m2.offs();
    if ((get_le32(m1.mst, MST_FLAGS) & UBIFS_MST_RCVRY) && o1 == 0 && !m1.cor) return m1.mst;
    if (o1 == o2) {
      // Written in both: they must agree past the header.
      if (memcmp(m1.mst + UBIFS_CH_SZ, m2.mst + UBIFS_CH_SZ, UBIFS_MST_NODE_SZ - UBIFS_CH_SZ)) return nullptr;
      return m1.mst;
    }
    if (o2 + sz == o1) return m1.cor ? nullptr : m1.mst;  // cut before LEB 2 got it
    if (o1 == 0 && c->leb_size - o2 - sz < sz) return m1.cor ? nullptr : m1.mst;  // LEB 1 was restarted
    return nullptr;
  }
  if (m1.mst) return m1.offs() == 0 && !m1.cor ? m1.mst : nullptr;
  if (m2.mst && m2.offs() + 2 * sz > c->leb_size) return m2.mst;  // LEB 1 was unmapped to restart
  return nullptr;
}

}  // namespace

int ubifs_recover_master_node(ubifs_info* c) {
  master_leb m1, m2;
  const u8* mst = nullptr;
  int err = get_master_node(c, UBIFS_MST_LNUM, &m1);
  if (err) goto out_free;
  err = get_master_node(c, UBIFS_MST_LNUM + 1, &m2);
  if (err) goto out_free;
  mst = choose_master(c, m1, m2);
  if (!mst) {
    err = -EINVAL;
    goto out_free;
  }
  ubifs_msg("recovered master node from LEB %d", mst == m1.mst ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
  memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
  if (c->ro_mount) {
    // Written by the read-write remount; the dirty flag makes that mount
    // recover as well.
    c->rcvrd_mst_node = kzalloc(static_cast<size_t>(c->mst_node_alsz), GFP_KERNEL);
    if (!c->rcvrd_mst_node) {
      err = -ENOMEM;
      goto out_free;
    }
    memcpy(c->rcvrd_mst_node, mst, UBIFS_MST_NODE_SZ);
    put_le32(c->mst_node, MST_FLAGS, get_le32(c->mst_node, MST_FLAGS) | UBIFS_MST_DIRTY);
  } else {
    // The rewritten node takes the chosen node's sequence number again.
    c->max_sqnum = node_sqnum(mst) - 1;
    err = write_rcvrd_mst_node(c, c->mst_node);
    if (err) goto out_free;
  }
  c->mst_offs = 0;
  kfree(m1.buf);
  kfree(m2.buf);
  return 0;

out_free:
  ubifs_err("failed to recover master node");
  if (m1.mst) {
    ubifs_err("dumping first master node");
    ubifs_dump_node(c, m1.mst);
  }
  if (m2.mst) {
    ubifs_err("dumping second master node");
    ubifs_dump_node(c, m2.mst);
  }
  kfree(m1.buf);
  kfree(m2.buf);
  return err;
}

int ubifs_write_rcvrd_mst_node(ubifs_info* c) {
  if (!c->rcvrd_mst_node) return 0;
  ubifs_msg("writing recovered master node");
  put_le32(c->rcvrd_mst_node, MST_FLAGS, get_le32(c->rcvrd_mst_node, MST_FLAGS) | UBIFS_MST_DIRTY);
  put_le32(c->mst_node, MST_FLAGS, get_le32(c->mst_node, MST_FLAGS) | UBIFS_MST_DIRTY);
  int err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
  if (err) return err;
  kfree(c->rcvrd_mst_node);
  c->rcvrd_mst_node = nullptr;
  return 0;
}

// ---- Journal and orphan LEBs -------------------------------------------------------------

namespace {

// Whether the damage at offs lies within the last max_write_size unit
// written: everything from the next unit on is erased.
bool is_last_write(const ubifs_info* c, const u8* buf, int offs) {
  int empty_offs = ubifs_align(offs + 1, c->max_write_size);
  return is_empty(buf + (empty_offs - offs), c->leb_size - empty_offs);
}

// Whether a corrupt node at offs is the last thing written: a node whose
// write was cut leaves erased flash after its unit, and a node whose
// header is intact but whose CRC fails after its own end.
bool no_more_nodes(const ubifs_info* c, const u8* buf, int len, int lnum, int offs) {
  int skip = ubifs_align(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
  if (skip >= len || is_empty(buf + skip, len - skip)) return true;
  if (ubifs_check_node(c, buf, lnum, offs, 1, 0) != -EUCLEAN) return false;
  // The length was checked against the LEB end before the CRC.
  int dlen = static_cast<int>(node_len(buf));
  skip = ubifs_align(offs + dlen, c->max_write_size) - offs;
  return skip >= len || is_empty(buf + skip, len - skip);
}

ubifs_scan_node* last_snod(ubifs_scan_leb* sleb) {
  return list_entry(sleb->nodes.prev, ubifs_scan_node, list);
}

void drop_snod(ubifs_scan_leb* sleb, ubifs_scan_node* snod) {
  list_del(&snod->list);
  kfree(snod);
  sleb->nodes_cnt--;
}

// A group of nodes counts only when its last member was written.
void drop_last_group(ubifs_scan_leb* sleb, int* offs) {
  while (!list_empty(&sleb->nodes)) {
    ubifs_scan_node* snod = last_snod(sleb);
    if (static_cast<const u8*>(snod->node)[CH_GROUP_TYPE] != UBIFS_IN_NODE_GROUP) break;
    *offs = snod->offs;
    drop_snod(sleb, snod);
  }
}

// Garbage collection trusts nothing of the unit in which damage began.
void drop_last_nodes_of_unit(ubifs_scan_leb* sleb, int* offs, int min_io_unit) {
  while (*offs > min_io_unit && !list_empty(&sleb->nodes)) {
    ubifs_scan_node* snod = last_snod(sleb);
    *offs = snod->offs;
    drop_snod(sleb, snod);
  }
}

// From offs (a multiple of 8) the buffer becomes padding up to the next
// I/O unit, then erased flash.
int clean_buf(const ubifs_info* c, u8* sbuf, int offs) {
  ubifs_assert(!(offs & 7));
  int empty_offs = ubifs_align(offs, c->min_io_size);
  ubifs_pad(c, sbuf + offs, empty_offs - offs);
  memset(sbuf + empty_offs, 0xFF, static_cast<size_t>(c->leb_size - empty_offs));
  return empty_offs;
}

// A padding node (or bytes) ending the first len bytes, after endpt.
void pad_to_unit(const ubifs_info* c, u8* buf, int endpt, int len) {
  if (len <= endpt) return;
  int pad_len = len - ubifs_align(endpt, 8);
  if (pad_len > 0) ubifs_pad(c, buf + len - pad_len, pad_len);
}

// Writes the repaired LEB, or notes it for the read-write remount.
int fix_unclean_leb(ubifs_info* c, ubifs_scan_leb* sleb, int start) {
  int lnum = sleb->lnum, endpt = start;
  if (!list_empty(&sleb->nodes)) {
    ubifs_scan_node* snod = last_snod(sleb);
    endpt = snod->offs + snod->len;
  }
  if (c->ro_mount && !c->remounting_rw) {
    auto* fix = static_cast<pending_leb_fix*>(kzalloc(sizeof(pending_leb_fix), GFP_NOFS));
    if (!fix) return -ENOMEM;
    fix->lnum = lnum;
    fix->endpt = endpt;
    list_add_tail(&fix->list, &c->pending_fix_list);
    return 0;
  }
  if (endpt == 0) return ubifs_leb_unmap(c, lnum);
  u8* buf = static_cast<u8*>(sleb->buf);
  int len = ubifs_align(endpt, c->min_io_size);
  if (start) {
    int err = ubifs_leb_read(c, lnum, buf, 0, start, 1);
    if (err) return err;
  }
  pad_to_unit(c, buf, endpt, len);
  return ubifs_leb_change(c, lnum, buf, len);
}

}  // namespace

ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead) {
  const int start = offs;
  int grouped = jhead == -1 ? 0 : c->jheads[jhead].grouped;
  ubifs_scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
  if (IS_ERR(sleb)) return sleb;
  u8* buf = static_cast<u8*>(sbuf) + offs;
  int len = c->leb_size - offs;
  int ret = 0, err = 0, min_io_unit;
  while (len >= 8) {
    cond_resched();
    ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
    if (ret == SCANNED_A_NODE) {
      err = ubifs_add_snod(c, sleb, buf, offs);
      if (err) goto error;
      int node_len_ = ubifs_align(static_cast<int>(node_len(buf)), 8);
      offs += node_len_;
      buf += node_len_;
      len -= node_len_;
    } else if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
    } else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE ||
               ret == SCANNED_A_CORRUPT_NODE) {
      break;
    } else {
      ubifs_err("unexpected return value %d", ret);
      err = -EINVAL;
      goto error;
    }
  }
  if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
    if (!is_last_write(c, buf, offs)) goto corrupted_rescan;
  } else if (ret == SCANNED_A_CORRUPT_NODE) {
    if (!no_more_nodes(c, buf, len, lnum, offs)) goto corrupted_rescan;
  } else if (!is_empty(buf, len)) {
    if (!is_last_write(c, buf, offs)) {
      int corruption = first_non_ff(buf, len);
      ubifs_err("corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
      offs += corruption;
      buf += corruption;
      goto corrupted;
    }
  }

  min_io_unit = round_down(offs, c->min_io_size);
  if (grouped) drop_last_group(sleb, &offs);
  if (jhead == GCHD) drop_last_nodes_of_unit(sleb, &offs, min_io_unit);
  offs = clean_buf(c, static_cast<u8*>(sbuf), offs);
  ubifs_end_scan(c, sleb, lnum, offs);
  err = fix_unclean_leb(c, sleb, start);
  if (err) goto error;
  return sleb;

corrupted_rescan:
  ubifs_err("corruption %d", ret);
  ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
  ubifs_scanned_corruption(c, lnum, offs, buf);
  err = -EUCLEAN;
error:
  ubifs_err("LEB %d scanning failed", lnum);
  ubifs_scan_destroy(sleb);
  return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

namespace {

// The sequence number of the commit-start node at lnum:offs, which must
// belong to the current commit.
int get_cs_sqnum(ubifs_info* c, int lnum, int offs, u64* cs_sqnum) {
  u8 cs_node[UBIFS_CS_NODE_SZ];
  int err = -EINVAL;
  if (c->leb_size - offs < UBIFS_CS_NODE_SZ) goto out_err;
  err = ubifs_leb_read(c, lnum, cs_node, offs, UBIFS_CS_NODE_SZ, 0);
  if (err && err != -EBADMSG) goto out_free;
  err = -EINVAL;
  if (ubifs_scan_a_node(c, cs_node, UBIFS_CS_NODE_SZ, lnum, offs, 0) != SCANNED_A_NODE) {
    ubifs_err("Not a valid node");
    goto out_err;
  }
  if (node_type(cs_node) != UBIFS_CS_NODE) {
    ubifs_err("Node a CS node, type is %d", node_type(cs_node));
    goto out_err;
  }
  if (get_le64(cs_node, CS_CMT_NO) != c->cmt_no) {
    ubifs_err("CS node cmt_no %llu != current cmt_no %llu",
              static_cast<unsigned long long>(get_le64(cs_node, CS_CMT_NO)),
              static_cast<unsigned long long>(c->cmt_no));
    goto out_err;
  }
  *cs_sqnum = node_sqnum(cs_node);
  return 0;
out_err:
  err = -EINVAL;
out_free:
  ubifs_err("failed to get CS sqnum");
  return err;
}

}  // namespace

ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf) {
  // Damage is acceptable only at the end of the log: the next log LEB must
  // not hold nodes of this commit.
  int next_lnum = lnum + 1;
  if (next_lnum >= UBIFS_LOG_LNUM + c->log_lebs) next_lnum = UBIFS_LOG_LNUM;
  if (next_lnum != c->ltail_lnum) {
    ubifs_scan_leb* sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
    if (IS_ERR(sleb)) return sleb;
    if (sleb->nodes_cnt) {
      ubifs_scan_node* snod = list_entry(sleb->nodes.next, ubifs_scan_node, list);
      u64 cs_sqnum = c->cs_sqnum;
      if (cs_sqnum == 0) {
        int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
        if (err) {
          ubifs_scan_destroy(sleb);
          return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
        }
      }
      if (snod->sqnum > cs_sqnum) {
        ubifs_err("unrecoverable log corruption in LEB %d", lnum);
        ubifs_scan_destroy(sleb);
        return static_cast<ubifs_scan_leb*>(ERR_PTR(-EUCLEAN));
      }
    }
    ubifs_scan_destroy(sleb);
  }
  return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

// ---- Index and LEB-properties heads ------------------------------------------------------

namespace {

// Whatever a cut left in the unit after a head is removed by rewriting the
// LEB up to the head (or unmapping it).
int recover_head(ubifs_info* c, int lnum, int offs, void* sbuf) {
  int len = c->max_write_size;
  if (offs + len > c->leb_size) len = c->leb_size - offs;
  if (!len) return 0;
  int err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
  if (!err && is_empty(sbuf, len)) return 0;
  if (offs == 0) return ubifs_leb_unmap(c, lnum);
  err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
  if (err) return err;
  return ubifs_leb_change(c, lnum, sbuf, offs);
}

}  // namespace

int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf) {
  ubifs_assert(!c->ro_mount || c->remounting_rw);
  int err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
  if (err) return err;
  return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

// ---- The GC LEB at mount ---------------------------------------------------------------------

namespace {

// An empty LEB as the GC LEB. It is found before the commit: the only
// empty LEB may be the former GC LEB, which is not marked taken yet and
// which the commit would otherwise fill with index nodes.
int grab_empty_leb(ubifs_info* c) {
  int lnum = ubifs_find_free_leb_for_idx(c);
  if (lnum < 0) {
    ubifs_err("could not find an empty LEB");
    ubifs_dump_lprops(c);
    ubifs_dump_budg(c, &c->bi);
    return lnum;
  }
  int err = ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_INDEX, 0);
  if (err) return err;
  c->gc_lnum = lnum;
  return ubifs_run_commit(c);
}

}  // namespace

int ubifs_rcvry_gc_commit(ubifs_info* c) {
  ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
  c->gc_lnum = -1;
  if (wbuf->lnum == -1 || wbuf->offs == c->leb_size) return grab_empty_leb(c);
  // A dirty LEB whose used space fits into what is left of the GC head's.
  ubifs_lprops lp;
  int err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
  if (err == -ENOSPC) return grab_empty_leb(c);
  if (err) return err;
  ubifs_assert(!(lp.flags & LP_INDEX));
  ubifs_assert(lp.free + lp.dirty >= wbuf->offs);
  // The commit comes first, so that later mounts see garbage collection
  // and orphan deletion in the same order.
  err = ubifs_run_commit(c);
  if (err) return err;
  mutex_lock(&wbuf->io_mutex);
  err = ubifs_garbage_collect_leb(c, &lp);
  if (err >= 0) {
    int err2 = ubifs_wbuf_sync_nolock(wbuf);
    if (err2) err = err2;
  }
  mutex_unlock(&wbuf->io_mutex);
  if (err < 0) {
    ubifs_err("GC failed, error %d", err);
    return err == -EAGAIN ? -EINVAL : err;
  }
  ubifs_assert(err == GC_RETAINED);
  if (err != GC_RETAINED) return -EINVAL;
  return ubifs_leb_unmap(c, c->gc_lnum);
}

// ---- Pending repairs of a read-only mount ----------------------------------------------------

namespace {

// The kept part of the LEB must still be valid nodes and padding.
int check_kept_part(ubifs_info* c, pending_leb_fix* fix, u8* sbuf) {
  int lnum = fix->lnum, offs = 0, len = fix->endpt, quiet = 1;
  int err = ubifs_leb_read(c, lnum, sbuf, 0, len, 0);
  if (err && err != -EBADMSG) return err;
  u8* buf = sbuf;
  while (len >= 8) {
    cond_resched();
    int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
    if (ret == SCANNED_A_NODE) {
      int node_len_ = ubifs_align(static_cast<int>(node_len(buf)), 8);
      offs += node_len_;
      buf += node_len_;
      len -= node_len_;
      continue;
    }
    if (ret > 0) {
      offs += ret;
      buf += ret;
      len -= ret;
      continue;
    }
    if (ret == SCANNED_EMPTY_SPACE) {
      ubifs_err("unexpected empty space at %d:%d", lnum, offs);
      return -EUCLEAN;
    }
    if (quiet) {
      // Once more with the reasons reported.
      quiet = 0;
      continue;
    }
    ubifs_scanned_corruption(c, lnum, offs, buf);
    return -EUCLEAN;
  }
  return 0;
}

}  // namespace

int ubifs_clean_lebs(ubifs_info* c, void* sbuf) {
  while (!list_empty(&c->pending_fix_list)) {
    auto* fix = list_entry(c->pending_fix_list.next, pending_leb_fix, list);
    int err;
    if (fix->endpt == 0) {
      err = ubifs_leb_unmap(c, fix->lnum);
    } else {
      u8* buf = static_cast<u8*>(sbuf);
      err = check_kept_part(c, fix, buf);
      if (!err) {
        int len = ubifs_align(fix->endpt, c->min_io_size);
        pad_to_unit(c, buf, fix->endpt, len);
        err = ubifs_leb_change(c, fix->lnum, buf, len);
      }
    }
    if (err) return err;
    list_del(&fix->list);
    kfree(fix);
  }
  return 0;
}

void ubifs_destroy_pending_fixes(ubifs_info* c) {
  while (!list_empty(&c->pending_fix_list)) {
    auto* fix = list_entry(c->pending_fix_list.next, pending_leb_fix, list);
    list_del(&fix->list);
    kfree(fix);
  }
}

// ---- Inode sizes ---------------------------------------------------------------------------

namespace {

size_fix_entry* find_ino(ubifs_info* c, unsigned long inum) {
  rb_node* p = c->size_tree.rb_node;
  while (p) {
    auto* e = rb_entry(p, size_fix_entry, rb);
    if (inum < e->inum)
      p = p->rb_left;
    else if (inum > e->inum)
      p = p->rb_right;
    else
      return e;
  }
  return nullptr;
}

int add_ino(ubifs_info* c, unsigned long inum, s64 i_size, s64 d_size, int exists) {
  rb_node** p = &c->size_tree.rb_node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* e = rb_entry(parent, size_fix_entry, rb);
    p = inum < e->inum ? &(*p)->rb_left : &(*p)->rb_right;
  }
  auto* e = static_cast<size_fix_entry*>(kzalloc(sizeof(size_fix_entry), GFP_KERNEL));
  if (!e) return -ENOMEM;
  e->inum = inum;
  e->i_size = i_size;
  e->d_size = d_size;
  e->exists = exists;
  rb_link_node(&e->rb, parent, p);
  rb_insert_color(&e->rb, &c->size_tree);
  return 0;
}

void remove_ino(ubifs_info* c, size_fix_entry* e) {
  rb_erase(&e->rb, &c->size_tree);
  if (e->inode_ref) iput(e->inode_ref);
  kfree(e);
}

// Raises the size in the inode node on flash to the size its data imply.
int fix_size_in_place(ubifs_info* c, size_fix_entry* e) {
  u8* sbuf = static_cast<u8*>(c->sbuf);
  ubifs_key key = ino_key(static_cast<u32>(e->inum));
  int lnum, offs, len;
  int err = ubifs_tnc_locate(c, &key, sbuf, &lnum, &offs);
  if (err) goto out;
  if (static_cast<s64>(get_le64(sbuf, INO_SIZE)) >= e->d_size) return 0;
  err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 1);
  if (err) goto out;
  {
    u8* ino = sbuf + offs;
    put_le64(ino, INO_SIZE, static_cast<u64>(e->d_size));
    put_le32(ino, CH_CRC, ubifs_node_crc(ino, static_cast<int>(node_len(ino))));
  }
  // Only the written part of the LEB is written back.
  len = c->leb_size;
  while (len > 0 && sbuf[len - 1] == 0xFF) len--;
  len = ubifs_align(len, c->min_io_size);
  err = ubifs_leb_change(c, lnum, sbuf, len);
  if (err) goto out;
  return 0;
out:
  ubifs_warn("inode %lu failed to fix size %lld -> %lld error %d", e->inum, static_cast<long long>(e->i_size),
             static_cast<long long>(e->d_size), err);
  return err;
}

// A read-only mount corrects the size in memory and keeps the inode until
// the read-write remount writes it.
int fix_size_in_memory(ubifs_info* c, size_fix_entry* e) {
  ubifs_assert(!e->inode_ref);
  inode* i = ubifs_iget(c->vfs_sb, static_cast<u32>(e->inum));
  if (IS_ERR(i)) return static_cast<int>(PTR_ERR(i));
  if (i->i_size >= e->d_size) {
    iput(i);
    remove_ino(c, e);
    return 0;
  }
  ubifs_inode* ui = ubifs_inode_of(i);
  i->i_size = e->d_size;
  ui->ui_size = e->d_size;
  ui->synced_i_size = e->d_size;
  e->inode_ref = i;
  return 0;
}

}  // namespace

int ubifs_recover_size_accum(ubifs_info* c, const ubifs_key* key, int deletion, s64 new_size) {
  unsigned long inum = key_inum(*key);
  size_fix_entry* e = find_ino(c, inum);
  switch (key_type(*key)) {
    case UBIFS_INO_KEY:
      if (deletion) {
        if (e) remove_ino(c, e);
      } else if (e) {
        e->i_size = new_size;
        e->exists = 1;
      } else {
        return add_ino(c, inum, new_size, 0, 1);
      }
      break;
    case UBIFS_DATA_KEY:
      if (e) {
        if (new_size > e->d_size) e->d_size = new_size;
      } else {
        return add_ino(c, inum, 0, new_size, 0);
      }
      break;
    case UBIFS_TRUN_KEY:
      if (e) e->d_size = new_size;
      break;
    default:
      break;
  }
  return 0;
}

int ubifs_recover_size(ubifs_info* c) {
  rb_node* this_ = rb_first(&c->size_tree);
  while (this_) {
    auto* e = rb_entry(this_, size_fix_entry, rb);
    this_ = rb_next(this_);
    if (!e->exists) {
      ubifs_key key = ino_key(static_cast<u32>(e->inum));
      int err = ubifs_tnc_lookup(c, &key, c->sbuf);
      if (err && err != -ENOENT) return err;
      if (err == -ENOENT) {
        // Data whose inode node is gone: its nodes must leave the index.
        err = ubifs_tnc_remove_ino(c, static_cast<u32>(e->inum));
        if (err) return err;
        remove_ino(c, e);
        continue;
      }
      e->exists = 1;
      e->i_size = static_cast<s64>(get_le64(c->sbuf, INO_SIZE));
    }
    if (e->i_size >= e->d_size) {
      remove_ino(c, e);
      continue;
    }
    if (c->ro_mount) {
      int err = fix_size_in_memory(c, e);
      if (err) return err;
    } else {
      int err = fix_size_in_place(c, e);
      if (err) return err;
      remove_ino(c, e);
    }
  }
  return 0;
}

void ubifs_destroy_size_tree(ubifs_info* c) {
  while (c->size_tree.rb_node) remove_ino(c, rb_entry(c->size_tree.rb_node, size_fix_entry, rb));
}

}  // namespace zelvo
