// The index commit on a read-write mount: when no empty LEB is left for
// the index, the nodes of the commit go into the obsolete parts of index
// LEBs, and the next mount finds the same files through that index.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>

#include "ktest_ubifs_files.h"
#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {
namespace {

constexpr int FILES = 8;
constexpr u32 SIZE = 20000;

void name_of(char* buf, int i) { snprintf(buf, 32, "/g%d", i); }

// The seed file i holds after round r.
u32 seed_of(int i, int r) { return static_cast<u32>(1000 * r + i); }

// Whether the dirty znodes no longer fit the rest of the index head LEB,
// counted at their largest size as the commit counts them.
bool index_head_too_small(ubifs_info* c) {
  return (c->leb_size - c->ihead_offs) / c->max_idx_node_sz < c->dirty_zn_cnt;
}

// Marks every LEB the index could be given taken, as a full volume leaves
// them: the LEBs, to be given back with release().
struct no_free_lebs {
  ubifs_info* c;
  int lebs[64];
  int cnt = 0;
  explicit no_free_lebs(ubifs_info* ci) : c(ci) {
    for (int lnum = c->main_first; lnum < c->leb_cnt && cnt < 64; lnum++) {
      ubifs_lprops lp;
      if (ubifs_read_one_lp(c, lnum, &lp)) continue;
      if (lp.flags & (LP_TAKEN | LP_INDEX) || lp.free + lp.dirty != c->leb_size) continue;
      KEXPECT_EQ(ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, LP_TAKEN, 0, 0), 0);
      lebs[cnt++] = lnum;
    }
  }
  void release() {
    for (int i = 0; i < cnt; i++) KEXPECT_EQ(ubifs_change_one_lp(c, lebs[i], LP_NC, LP_NC, 0, LP_TAKEN, 0), 0);
    cnt = 0;
  }
};

// The index and whole-file-system checks run while it lives.
struct checks_on {
  u32 saved = ubifs_dbg;
  checks_on() { ubifs_dbg |= UBIFS_CHK_INDEX | UBIFS_CHK_FS; }
  ~checks_on() { ubifs_dbg = saved; }
};

// The taken LEBs of the main area, one bit each.
u64 taken_lebs(ubifs_info* c) {
  u64 set = 0;
  for (int lnum = c->main_first; lnum < c->leb_cnt && lnum - c->main_first < 64; lnum++) {
    ubifs_lprops lp;
    if (!ubifs_read_one_lp(c, lnum, &lp) && (lp.flags & LP_TAKEN)) set |= u64{1} << (lnum - c->main_first);
  }
  return set;
}

void index_fills_gaps() {
  ktest::lprops_checks checks;
  checks_on more_checks;
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  char name[32];
  int round = 0;
  {
    ktest::ubifs_mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    for (int i = 0; i < FILES; i++) {
      name_of(name, i);
      KEXPECT_EQ(ktest::put_pattern_file(name, seed_of(i, 0), SIZE, false), 0);
    }
    // Rewrites and commits leave obsolete index nodes behind them. The
    // index head moves to a new LEB once, leaving those of the first one,
    // then fills its LEB until the next commit needs more room than it has.
    int first_head = c->ihead_lnum;
    for (round = 1; round < 300; round++) {
      for (int i = 0; i < FILES; i++) {
        name_of(name, i);
        KEXPECT_EQ(ktest::put_pattern_file(name, seed_of(i, round), SIZE, false), 0);
      }
      if (c->ihead_lnum != first_head && index_head_too_small(c)) break;
      KASSERT_EQ(ubifs_run_commit(c), 0);
    }
    KASSERT(c->ihead_lnum != first_head && index_head_too_small(c));
    int head = c->ihead_lnum;
    ubifs_lp_stats before;
    ubifs_get_lp_stats(c, &before);
    no_free_lebs taken(c);
    u64 taken_before = taken_lebs(c);
    KEXPECT(taken.cnt > 0);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(ubifs_run_commit(c), 0);
    KEXPECT(!strstr(ktest::log_since(mark), "out of space"));
    KEXPECT(!c->ro_error);
    // No LEB was added to the index; the head stayed where it was.
    ubifs_lp_stats after;
    ubifs_get_lp_stats(c, &after);
    KEXPECT_EQ(after.idx_lebs, before.idx_lebs);
    KEXPECT_EQ(c->ihead_lnum, head);
    // The LEBs whose gaps were filled are given back.
    KEXPECT_EQ(taken_lebs(c), taken_before);
    taken.release();
    ktest::expect_stats_match(c);
    KEXPECT_EQ(dbg_check_filesystem(c), 0);
    for (int i = 0; i < FILES; i++) {
      name_of(name, i);
      KEXPECT(ktest::is_pattern_file(name, seed_of(i, round), SIZE));
    }
  }
  // The index written into the gaps is what the next mount reads.
  ktest::ubifs_mounted m(vol, MS_RDONLY);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  for (int i = 0; i < FILES; i++) {
    name_of(name, i);
    KEXPECT(ktest::is_pattern_file(name, seed_of(i, round), SIZE));
  }
  KEXPECT_EQ(dbg_check_filesystem(m.c()), 0);
  ktest::expect_stats_match(m.c());
}

// The committed index is checked at each commit while the next one is
// being written; a root that is not the one remembered fails the commit.
void old_index_checked() {
  checks_on more_checks;
  ktest::own_files files;
  struct {
    int level_change;
    u64 sqnum_change;
    const char* message;
  } cases[] = {
      {0, 0, nullptr},
      {1, 0, "failed, error 2"},
      {0, 1, "failed, error 3"},
  };
  for (const auto& k : cases) {
    ktest::ubifs_volume vol("none");
    KASSERT(vol.ready());
    ktest::ubifs_mounted m(vol, 0);
    KASSERT(m.ok());
    ktest::rooted_at r(m.mnt);
    ubifs_info* c = m.c();
    KEXPECT(c->dbg->old_zroot_level >= 0);
    KEXPECT_EQ(ktest::put_pattern_file("/o", 1, 5000, false), 0);
    c->dbg->old_zroot_level += k.level_change;
    c->dbg->old_zroot_sqnum += k.sqnum_change;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(ubifs_run_commit(c), k.message ? -EINVAL : 0);
    if (k.message) KEXPECT(strstr(ktest::log_since(mark), k.message));
    // A good commit remembers the new root for the next one.
    if (!k.message) KEXPECT_EQ(c->dbg->old_zroot_lnum, c->zroot.lnum);
  }
}

}  // namespace

KTEST(ubifs_tnc_commit, the_committed_index_is_checked_at_the_next_commit) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { old_index_checked(); }));
}

KTEST(ubifs_tnc_commit, index_goes_into_gaps_when_no_empty_leb_is_left) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { index_fills_gaps(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
