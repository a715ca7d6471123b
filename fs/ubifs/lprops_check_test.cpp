// The self-checks of the LEB properties against the flash: on a volume in
// use they pass, and each kind of damage to a LEB's record, to the
// statistics or to the LPT area's table is found and named.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>

#include "ktest_ubifs_files.h"
#include "ubifs.h"

namespace zelvo {
namespace {

struct lprops_flag_on {
  u32 saved = ubifs_dbg;
  lprops_flag_on() { ubifs_dbg |= UBIFS_CHK_LPROPS; }
  ~lprops_flag_on() { ubifs_dbg = saved; }
};

// A LEB in one of the category heaps; -1 if none.
int heap_leb(ubifs_info* c) {
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, lnum, &lp)) continue;
    int cat = lp.flags & LP_CAT_MASK;
    if (cat == LP_DIRTY || cat == LP_FREE || cat == LP_DIRTY_IDX) return lnum;
  }
  return -1;
}

// Runs check with one piece of damage done and undone by flip: the check
// passes before and after, and fails in between with the message.
template <typename Check, typename Flip>
void damage_found(ubifs_info* c, Check check, Flip flip, const char* message) {
  KEXPECT_EQ(check(c), 0);
  u64 mark = ktest::log_mark();
  flip(c, true);
  KEXPECT_EQ(check(c), -EINVAL);
  flip(c, false);
  const char* log = ktest::log_since(mark);
  if (!strstr(log, message)) KEXPECT_STREQ(log, message);
  KEXPECT_EQ(check(c), 0);
}

void lprops_damage_is_found() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::ubifs_mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  // Commits move the index head on to a fresh LEB: a LEB that is
  // compared strictly and whose dump is short enough to read back.
  int first_head = c->ihead_lnum;
  for (int i = 0; i < 200 && c->ihead_lnum == first_head; i++) {
    KEXPECT_EQ(ktest::put_pattern_file("/f", static_cast<u32>(i), 9000, false), 0);
    KEXPECT_EQ(ubifs_run_commit(c), 0);
  }
  KASSERT(c->ihead_lnum != first_head);
  KEXPECT_EQ(ktest::put_pattern_file("/g", 1, 30000, false), 0);
  lprops_flag_on flag;
  int data = c->ihead_lnum;
  int heaped = heap_leb(c);
  KASSERT(heaped >= 0);
  auto record = [](ubifs_info* c, int lnum) {
    ubifs_lp_lock(c);
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    ubifs_lp_unlock(c);
    return lp;
  };
  struct {
    const char* message;
    void (*flip)(ubifs_info* c, int lnum, bool on, ubifs_lprops* lp);
    int lnum;
  } cases[] = {
      {"bad overall accounting", [](ubifs_info* c, int, bool on, ubifs_lprops*) { c->lst.total_free += on ? 8 : -8; },
       0},
      {"bad dead/dark space accounting",
       [](ubifs_info* c, int, bool on, ubifs_lprops*) { c->lst.total_dark += on ? 8 : -8; }, 0},
      {"bad accounting of LEB",
       [](ubifs_info*, int, bool on, ubifs_lprops* lp) {
         lp->free += on ? -8 : 8;
         lp->dirty += on ? 8 : -8;
       },
       data},
      {"bad LEB category",
       [](ubifs_info*, int, bool on, ubifs_lprops* lp) {
         int cat = lp->flags & LP_CAT_MASK;
         int other = cat == LP_FREE ? LP_DIRTY : LP_FREE;
         static int saved;
         if (on) saved = cat;
         lp->flags = (lp->flags & ~LP_CAT_MASK) | (on ? other : saved);
       },
       heaped},
  };
  for (const auto& k : cases) {
    ubifs_lprops* lp = k.lnum ? record(c, k.lnum) : nullptr;
    KEXPECT(!IS_ERR(lp));
    damage_found(
        c, dbg_check_lprops, [&](ubifs_info* ci, bool on) { k.flip(ci, k.lnum, on, lp); }, k.message);
  }
  // The check is wired into the commit: damage found there fails it.
  c->lst.total_free += 8;
  KEXPECT_EQ(ubifs_run_commit(c), -EINVAL);
  c->lst.total_free -= 8;
}

void ltab_damage_is_found() {
  ktest::own_files files;
  lprops_flag_on flag;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::ubifs_mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  // A few commits leave nodes of the LPT behind in its area.
  for (int i = 0; i < 4; i++) {
    KEXPECT_EQ(ktest::put_pattern_file("/lpt", static_cast<u32>(i), 20000, false), 0);
    KEXPECT_EQ(ubifs_run_commit(c), 0);
  }
  auto locked = [](ubifs_info* c) {
    ubifs_lp_lock(c);
    int err = dbg_check_ltab(c);
    ubifs_lp_unlock(c);
    return err;
  };
  int i = c->nhead_lnum - c->lpt_first;
  damage_found(
      c, locked, [i](ubifs_info* c, bool on) { c->ltab[i].dirty += on ? 8 : -8; }, "invalid dirty space in LEB");
  damage_found(
      c, locked, [i](ubifs_info* c, bool on) { c->ltab[i].free += on ? -8 : 8; }, "invalid free space in LEB");
  KEXPECT_EQ(ubifs_run_commit(c), 0);
}

}  // namespace

KTEST(ubifs_check, lprops_damage_is_found) {
  ktest::ubifs_volume::fs_up();
  KEXPECT(ktest::in_ubi_thread([] { lprops_damage_is_found(); }));
}

KTEST(ubifs_check, ltab_damage_is_found) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { ltab_damage_is_found(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
