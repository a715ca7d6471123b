// Finding space on a mkfs.ubifs volume: LEBs for journal heads, for
// garbage collection and for the index, with and without a suitable LEB.
#include <zelvo/err.h>
#include <zelvo/ktest.h>

#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int LEB = 126976;

// The n-th empty, untaken main-area LEB counted from the end.
int empty_leb(ubifs_info* c, int n = 0) {
  for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (!IS_ERR(lp) && lp->free == c->leb_size && !(lp->flags & LP_TAKEN) && n-- == 0) return lnum;
  }
  return -1;
}

ubifs_lprops props(ubifs_info* c, int lnum) {
  ubifs_lprops lp = {};
  ubifs_read_one_lp(c, lnum, &lp);
  return lp;
}

// Keeps the index from taking empty or freeable LEBs beyond those it
// needs (want_more) or lets it take all of them.
void index_needs(ubifs_info* c, bool want_more) { c->bi.min_idx_lebs = want_more ? c->main_lebs : 0; }

void free_space_for_journal_heads() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int part = empty_leb(c, 0), freeable = empty_leb(c, 1);
  KASSERT(freeable > 0);
  // Only these two have this much room but for empty LEBs.
  constexpr int ROOM = LEB - 4096;
  KEXPECT_EQ(ubifs_change_one_lp(c, part, ROOM, 0, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, freeable, LEB - 2048, 2048, 0, 0, 0), 0);
  index_needs(c, false);

  // An empty LEB comes first unless squeezing; it is unmapped.
  int offs = -1;
  int lnum = ubifs_find_free_space(c, ROOM, &offs, 0);
  KASSERT(lnum > 0);
  KEXPECT_EQ(offs, 0);
  KEXPECT_EQ(props(c, lnum).free, LEB);
  KEXPECT(props(c, lnum).flags & LP_TAKEN);
  KEXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
  KEXPECT_EQ(c->lst.taken_empty_lebs, 2);  // with the GC reserve
  KEXPECT_EQ(ubifs_find_free_space(c, ROOM, &offs, 1), part);
  KEXPECT_EQ(offs, 4096);

  // When the index needs every empty LEB, a freeable LEB is still not
  // handed to a journal head: garbage collection unmaps it first.
  index_needs(c, true);
  KEXPECT_EQ(ubifs_find_free_space(c, ROOM, &offs, 0), -ENOSPC);
  KEXPECT_EQ(ubifs_find_free_space(c, ROOM, &offs, 1), -ENOSPC);
  KEXPECT_EQ(c->lst.taken_empty_lebs, 2);

  // The index takes empty LEBs first, then freeable ones.
  lnum = ubifs_find_free_leb_for_idx(c);
  KEXPECT_EQ(props(c, lnum).flags & (LP_TAKEN | LP_INDEX), LP_TAKEN | LP_INDEX);
  for (int e = empty_leb(c); e > 0; e = empty_leb(c)) ubifs_change_one_lp(c, e, LP_NC, LP_NC, LP_TAKEN, 0, 0);
  KEXPECT_EQ(ubifs_find_free_leb_for_idx(c), freeable);
  ubifs_lprops lp = props(c, freeable);
  KEXPECT_EQ(lp.free, LEB);
  KEXPECT_EQ(lp.flags & (LP_TAKEN | LP_INDEX), LP_TAKEN | LP_INDEX);
  KEXPECT_EQ(ubifs_is_mapped(c, freeable), 0);
  KEXPECT_EQ(ubifs_find_free_leb_for_idx(c), -ENOSPC);
}

void dirty_lebs_for_garbage_collection() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int data = empty_leb(c, 0), idx = empty_leb(c, 1), little = empty_leb(c, 2);
  KASSERT(little > 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, data, 0, 80000, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, idx, 0, 80000, LP_INDEX, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, little, 0, 4096, 0, 0, 0), 0);
  ubifs_lprops lp = {};

  // Spare empty LEBs are handed out before anything is collected.
  index_needs(c, false);
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, c->dead_wm, 1), 0);
  KEXPECT_EQ(lp.free, LEB);
  KEXPECT(lp.flags & LP_TAKEN);

  // Of a dirty and an index LEB with the same reclaimable space, the
  // index LEB; not when the index still needs LEBs.
  index_needs(c, true);
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, c->dead_wm, 1), 0);
  KEXPECT_EQ(lp.lnum, data);
  KEXPECT_EQ(ubifs_change_one_lp(c, data, LP_NC, LP_NC, 0, LP_TAKEN, 0), 0);
  index_needs(c, false);
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, c->dead_wm, 0), 0);
  KEXPECT_EQ(lp.lnum, idx);
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, c->dead_wm, 0), 0);
  KEXPECT_EQ(lp.lnum, data);
  // Too little reclaimable space anywhere.
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 8192, 0), -ENOSPC);
  KEXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 4096, 0), 0);
  KEXPECT_EQ(lp.lnum, little);
}

void dirty_index_lebs_to_fill() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int a = empty_leb(c, 0), b = empty_leb(c, 1), d = empty_leb(c, 2);
  KASSERT(d > 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, a, 0, 4096, LP_INDEX, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, b, 8192, 32768, LP_INDEX, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, d, 0, 16384, LP_INDEX, 0, 0), 0);
  KEXPECT_EQ(ubifs_save_dirty_idx_lnums(c), 0);
  KEXPECT(c->dirty_idx_heap.cnt >= 3);
  // d is taken meanwhile: the saved numbers skip it.
  KEXPECT_EQ(ubifs_change_one_lp(c, d, LP_NC, LP_NC, LP_TAKEN, 0, 0), 0);
  KEXPECT_EQ(ubifs_find_dirty_idx_leb(c), b);
  KEXPECT_EQ(ubifs_find_dirty_idx_leb(c), a);
  KEXPECT(props(c, a).flags & LP_TAKEN);
}

}  // namespace

KTEST(ubifs_find, free_space_for_journal_heads_and_the_index) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { free_space_for_journal_heads(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_find, dirty_lebs_for_garbage_collection) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { dirty_lebs_for_garbage_collection(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_find, dirtiest_saved_index_lebs_first) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { dirty_index_lebs_to_fill(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
