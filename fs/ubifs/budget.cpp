// Space budgeting: every operation that will later write to the flash
// first reserves a pessimistic amount of space for the data it adds, the
// data it makes dirty and the index growth these cause, so that write-back
// never fails for lack of space. A reservation that does not fit first
// makes room (write-back, garbage collection, commit) before -ENOSPC.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/math64.h>
#include <zelvo/sched.h>
#include <zelvo/writeback.h>

#include "ubifs.h"

namespace zelvo {

namespace {

// Passes of write-back, garbage collection and commit before -ENOSPC.
constexpr int MAX_MKSPC_RETRIES = 3;

// The largest data node, for a 4096-byte block.
constexpr int MAX_DATA_NODE = UBIFS_MAX_DATA_NODE_SZ;

s64 get_liability(ubifs_info* c) {
  spin_lock(&c->space_stats_lock);
  s64 liab = c->bi.budg_idx_growth + c->bi.budg_data_growth + c->bi.budg_dd_growth;
  spin_unlock(&c->space_stats_lock);
  return liab;
}

// Runs garbage collection; a freed LEB goes back to the LEB properties
// (0), or GC's error.
int run_gc(ubifs_info* c) {
  down_read(&c->commit_sem);
  int lnum = ubifs_garbage_collect(c, 1);
  up_read(&c->commit_sem);
  if (lnum < 0) return lnum;
  return ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, LP_TAKEN, 0);
}

// One pass of making room: -EAGAIN when the budget should be tried again,
// -ENOSPC or another error otherwise.
int make_free_space_once(ubifs_info* c) {
  s64 liab1 = get_liability(c);
  // Writing dirty inodes and pages back turns their reservations into
  // released ones (or lets them shrink).
  super_block* sb = c->vfs_sb;
  if (sb) {
    down_read(&sb->s_umount);
    writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE);
    up_read(&sb->s_umount);
  }
  s64 liab2 = get_liability(c);
  if (liab2 < liab1) return -EAGAIN;
  int err = run_gc(c);
  if (!err) return -EAGAIN;
  if (err != -ENOSPC && err != -EAGAIN) return err;
  // A commit turns the dirty index and the collected index LEBs into
  // free space.
  err = ubifs_run_commit(c);
  return err ? err : -ENOSPC;
}

int make_free_space(ubifs_info* c) {
  int err = -ENOSPC;
  for (int retries = 0; retries <= MAX_MKSPC_RETRIES; retries++) {
    err = make_free_space_once(c);
    if (err != -ENOSPC) return err;
  }
  return err;
}

s64 index_size(const ubifs_info* c) { return c->old_idx_sz + c->bi.budg_idx_growth + c->bi.uncommitted_idx; }

int calc_idx_growth(const ubifs_info* c, const ubifs_budget_req* req) {
  // One page is one data block: one index entry.
  int znodes = static_cast<int>(req->new_ino + req->new_page + req->new_dent);
  return znodes * c->max_idx_node_sz;
}

int calc_data_growth(const ubifs_info* c, const ubifs_budget_req* req) {
  int growth = req->new_ino ? c->bi.inode_budget : 0;
  if (req->new_page) growth += c->bi.page_budget;
  if (req->new_dent) growth += c->bi.dent_budget;
  growth += static_cast<int>(req->new_ino_d);
  return growth;
}

int calc_dd_growth(const ubifs_info* c, const ubifs_budget_req* req) {
  int growth = req->dirtied_page ? c->bi.page_budget : 0;
  // Every further dirtied inode doubles the reservation: the inodes may be
  // written in several journal transactions.
  if (req->dirtied_ino) growth += c->bi.inode_budget << (req->dirtied_ino - 1);
  if (req->mod_dent) growth += c->bi.dent_budget;
  growth += static_cast<int>(req->dirtied_ino_d);
  return growth;
}

bool can_use_rp(const ubifs_info* c) {
  const cred* cr = current_cred();
  if (cr->fsuid.val == c->rp_uid || capable(CAP_SYS_RESOURCE)) return true;
  return c->rp_gid != 0 && in_group_p(kgid_t{c->rp_gid});
}

// Whether the outstanding reservations (with the new one added) fit; sets
// min_idx_lebs when they do. Called under space_stats_lock.
int do_budget_space(ubifs_info* c) {
  int min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  int rsvd_idx_lebs = min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
  int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
  if (rsvd_idx_lebs > lebs) return -ENOSPC;
  s64 available = ubifs_calc_available(c, min_idx_lebs);
  s64 outstanding = c->bi.budg_data_growth + c->bi.budg_dd_growth;
  if (available < outstanding) return -ENOSPC;
  if (available - outstanding <= c->rp_size && !can_use_rp(c)) return -ENOSPC;
  c->bi.min_idx_lebs = min_idx_lebs;
  return 0;
}

void check_req(const ubifs_budget_req* req) {
  ubifs_assert(req->new_ino_d <= UBIFS_MAX_INO_DATA);
  ubifs_assert(req->dirtied_ino <= 4);
  ubifs_assert(req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
  ubifs_assert(!(req->new_ino_d & 7));
  ubifs_assert(!(req->dirtied_ino_d & 7));
}

}  // namespace

int ubifs_calc_min_idx_lebs(ubifs_info* c) {
  // The index may need three times its size while it is rewritten:
  // the old index, the new one, and the space the commit may waste.
  u64 idx_size = static_cast<u64>(index_size(c)) * 3;
  u64 lebs = div64_u64(idx_size + static_cast<u64>(c->idx_leb_size) - 1, static_cast<u64>(c->idx_leb_size));
  int idx_lebs = static_cast<int>(lebs) + 1;
  return idx_lebs < 2 ? 2 : idx_lebs;
}

s64 ubifs_calc_available(const ubifs_info* c, int min_idx_lebs) {
  s64 available = c->main_bytes - c->lst.total_used;
  // The index, the journal heads and the GC reserve need whole LEBs.
  available -= static_cast<s64>(min_idx_lebs + c->jhead_cnt + 1) * c->leb_size;
  available -= c->lst.total_dark;
  available -= c->lst.total_dead;
  if (c->lst.idx_lebs > min_idx_lebs) available -= static_cast<s64>(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
  return available > 0 ? available : 0;
}

int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req) {
  check_req(req);
  int data_growth = calc_data_growth(c, req);
  int dd_growth = calc_dd_growth(c, req);
  if (!data_growth && !dd_growth) return 0;
  int idx_growth = calc_idx_growth(c, req);
  bool retried = false;
  for (;;) {
    spin_lock(&c->space_stats_lock);
    ubifs_assert(c->bi.budg_idx_growth >= 0 && c->bi.budg_data_growth >= 0 && c->bi.budg_dd_growth >= 0);
    if (c->bi.nospace && (c->bi.nospace_rp || !can_use_rp(c))) {
      spin_unlock(&c->space_stats_lock);
      return -ENOSPC;
    }
    c->bi.budg_idx_growth += idx_growth;
    c->bi.budg_data_growth += data_growth;
    c->bi.budg_dd_growth += dd_growth;
    if (do_budget_space(c) == 0) {
      req->idx_growth = idx_growth;
      req->data_growth = data_growth;
      req->dd_growth = dd_growth;
      spin_unlock(&c->space_stats_lock);
      return 0;
    }
    c->bi.budg_idx_growth -= idx_growth;
    c->bi.budg_data_growth -= data_growth;
    c->bi.budg_dd_growth -= dd_growth;
    spin_unlock(&c->space_stats_lock);
    if (req->fast_only) return -ENOSPC;
    int err = make_free_space(c);
    cond_resched();
    if (err == -EAGAIN) continue;
    if (err == -ENOSPC) {
      if (!retried) {
        retried = true;
        continue;
      }
      c->bi.nospace = 1;
      if (can_use_rp(c) || c->rp_size == 0) c->bi.nospace_rp = 1;
      smp_mb();
      return -ENOSPC;
    }
    ubifs_err("cannot budget space, error %d", err);
    return err;
  }
}

void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req) {
  check_req(req);
  if (!req->recompute) ubifs_assert(req->idx_growth >= 0 && req->data_growth >= 0 && req->dd_growth >= 0);
  if (req->recompute) {
    req->data_growth = calc_data_growth(c, req);
    req->dd_growth = calc_dd_growth(c, req);
    req->idx_growth = calc_idx_growth(c, req);
  }
  if (!req->data_growth && !req->dd_growth) return;
  c->bi.nospace = c->bi.nospace_rp = 0;
  smp_mb();
  spin_lock(&c->space_stats_lock);
  c->bi.budg_idx_growth -= req->idx_growth;
  c->bi.uncommitted_idx += req->idx_growth;
  c->bi.budg_data_growth -= req->data_growth;
  c->bi.budg_dd_growth -= req->dd_growth;
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  ubifs_assert(c->bi.budg_idx_growth >= 0 && c->bi.budg_data_growth >= 0 && c->bi.budg_dd_growth >= 0);
  ubifs_assert(c->bi.min_idx_lebs < c->main_lebs);
  ubifs_assert(!(c->bi.budg_idx_growth & 7) && !(c->bi.budg_data_growth & 7) && !(c->bi.budg_dd_growth & 7));
  spin_unlock(&c->space_stats_lock);
}

void ubifs_convert_page_budget(ubifs_info* c) {
  spin_lock(&c->space_stats_lock);
  // The page has data on flash: no index growth, only dirtied data.
  c->bi.budg_idx_growth -= c->max_idx_node_sz;
  c->bi.budg_data_growth -= c->bi.page_budget;
  c->bi.budg_dd_growth += c->bi.page_budget;
  c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  spin_unlock(&c->space_stats_lock);
}

void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui) {
  ubifs_budget_req req = {};
  req.dd_growth = c->bi.inode_budget + ubifs_align(ui->data_len, 8);
  ubifs_release_budget(c, &req);
}

s64 ubifs_reported_space(const ubifs_info* c, s64 free) {
  // Each data block costs its data node and its share of the index: an
  // index node of the tree's lowest level per fanout / 2 blocks, and the
  // levels above it.
  int f = c->fanout > 3 ? c->fanout >> 1 : 2;
  int divisor = MAX_DATA_NODE + (c->max_idx_node_sz * 3) / (f - 1);
  return static_cast<s64>(div64_u64(static_cast<u64>(free) * UBIFS_BLOCK_SIZE, static_cast<u64>(divisor)));
}

s64 ubifs_get_free_space_nolock(ubifs_info* c) {
  ubifs_assert(c->bi.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
  s64 outstanding = c->bi.budg_data_growth + c->bi.budg_dd_growth;
  s64 available = ubifs_calc_available(c, c->bi.min_idx_lebs);
  int rsvd_idx_lebs = c->bi.min_idx_lebs > c->lst.idx_lebs ? c->bi.min_idx_lebs - c->lst.idx_lebs : 0;
  int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs - rsvd_idx_lebs;
  // Empty and freeable LEBs lose no dark space; count it back.
  available += lebs * (c->dark_wm - c->leb_overhead);
  if (available <= outstanding) return 0;
  return ubifs_reported_space(c, available - outstanding);
}

s64 ubifs_get_free_space(ubifs_info* c) {
  spin_lock(&c->space_stats_lock);
  s64 free = ubifs_get_free_space_nolock(c);
  spin_unlock(&c->space_stats_lock);
  return free;
}

}  // namespace zelvo
