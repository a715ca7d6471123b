// Test support for the space side: a mkfs.ubifs volume mounted read-only
// whose mount record is then opened for writing, with the LEB-properties
// tree set up for writing and the per-item budgets set, so that LEB
// properties, finding space, budgets and the LPT commit run on it directly.
#pragma once

#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>
#include <zelvo/mount.h>

#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo::ktest {

struct ubifs_space {
  ubifs_volume vol;
  vfsmount* mnt = nullptr;
  ubifs_info* c = nullptr;

  explicit ubifs_space(const char* compr = "none") : vol(compr) {
    if (vol.ready()) open();
  }
  ~ubifs_space() { close(); }

  void open() {
    mnt = vol.mount(MS_RDONLY);
    if (IS_ERR(mnt)) {
      mnt = nullptr;
      return;
    }
    c = ubifs_of(mnt->mnt_sb);
    c->ro_mount = 0;
    if (ubifs_lpt_init(c, 0, 1)) {
      close();
      return;
    }
    c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->bi.inode_budget = UBIFS_INO_NODE_SZ;
    c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  }
  void close() {
    if (!mnt) return;
    c->ro_mount = 1;
    mntput(mnt);
    mnt = nullptr;
    c = nullptr;
  }
  // Unmounts and mounts the volume again.
  void remount() {
    close();
    open();
  }
};

// The statistics recomputed from the properties of every main-area LEB.
inline ubifs_lp_stats recount(ubifs_info* c) {
  ubifs_lp_stats s = {};
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lp)) continue;
    s.total_free += lp->free;
    s.total_dirty += lp->dirty;
    if (lp->free == c->leb_size) s.empty_lebs++;
    if (lp->free == c->leb_size && (lp->flags & LP_TAKEN)) s.taken_empty_lebs++;
    if (lp->flags & LP_INDEX) {
      s.idx_lebs++;
      continue;
    }
    int spc = lp->free + lp->dirty;
    if (spc < c->dead_wm)
      s.total_dead += spc;
    else
      s.total_dark += ubifs_calc_dark(c, spc);
    s.total_used += c->leb_size - spc;
  }
  return s;
}

// Expects the mount's statistics to equal the recount.
inline void expect_stats_match(ubifs_info* c) {
  ubifs_lp_stats s = recount(c);
  KEXPECT_EQ(c->lst.empty_lebs, s.empty_lebs);
  KEXPECT_EQ(c->lst.taken_empty_lebs, s.taken_empty_lebs);
  KEXPECT_EQ(c->lst.idx_lebs, s.idx_lebs);
  KEXPECT_EQ(c->lst.total_free, s.total_free);
  KEXPECT_EQ(c->lst.total_dirty, s.total_dirty);
  KEXPECT_EQ(c->lst.total_used, s.total_used);
  KEXPECT_EQ(c->lst.total_dead, s.total_dead);
  KEXPECT_EQ(c->lst.total_dark, s.total_dark);
}

// The LEB-properties self-checks run while it lives; none may complain.
struct lprops_checks {
  u32 saved = ubifs_dbg;
  u64 mark = ktest::log_mark();
  lprops_checks() { ubifs_dbg |= UBIFS_CHK_LPROPS; }
  ~lprops_checks() {
    ubifs_dbg = saved;
    const char* log = ktest::log_since(mark);
    static const char* const complaints[] = {"failed cat",   "list count",     "in LPT heap",    " list (free",
                                             "nnode num",    "pnode num",      "bad LEB number", "taken but not",
                                             "index but cat", "not found in cat", "LPT space error"};
    for (const char* complaint : complaints) KEXPECT(!strstr(log, complaint));
  }
};

}  // namespace zelvo::ktest
