// LEB properties: categorization, dark space, the category heaps, and
// changes of LEB properties on a mkfs.ubifs volume (statistics, category
// moves, path dirtying, copies of nodes the commit is writing, scans).
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int LEB = 126976;

// A mount record with the geometry categorization needs and empty
// categories.
struct bare_cats {
  ubifs_info* c;
  bare_cats() {
    c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
    c->leb_size = LEB;
    c->main_lebs = 1000;
    c->dead_wm = 2048;
    c->dark_wm = 4096;
    c->min_idx_node_sz = 128;
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    INIT_LIST_HEAD(&c->idx_gc_list);
    for (auto& h : c->cat_heaps) {
      h.arr = static_cast<ubifs_lprops**>(kzalloc(sizeof(ubifs_lprops*) * LPT_HEAP_SZ, GFP_KERNEL));
      h.max_cnt = LPT_HEAP_SZ;
    }
  }
  ~bare_cats() {
    for (auto& h : c->cat_heaps) kfree(h.arr);
    kfree(c);
  }
};

int key_of(const ubifs_lprops* lp, int cat) {
  return cat == LP_FREE ? lp->free : cat == LP_DIRTY_IDX ? lp->free + lp->dirty : lp->dirty;
}

// Heap order holds and every record knows its position.
bool heap_ok(const ubifs_lpt_heap* h, int cat) {
  for (int i = 0; i < h->cnt; i++) {
    if (h->arr[i]->hpos != i || (h->arr[i]->flags & LP_CAT_MASK) != cat) return false;
    if (i && key_of(h->arr[(i - 1) / 2], cat) < key_of(h->arr[i], cat)) return false;
  }
  return true;
}

int list_len(list_head* head) {
  int n = 0;
  for (list_head* p = head->next; p != head; p = p->next) n++;
  return n;
}

// Whether lp is in the list or heap of category cat.
bool in_category(ubifs_info* c, const ubifs_lprops* lp, int cat) {
  if (cat >= LP_DIRTY && cat <= LP_FREE) {
    const ubifs_lpt_heap* h = &c->cat_heaps[cat - 1];
    return lp->hpos >= 0 && lp->hpos < h->cnt && h->arr[lp->hpos] == lp;
  }
  list_head* head = cat == LP_EMPTY      ? &c->empty_list
                    : cat == LP_FREEABLE ? &c->freeable_list
                    : cat == LP_FRDI_IDX ? &c->frdi_idx_list
                                         : &c->uncat_list;
  for (list_head* p = head->next; p != head; p = p->next)
    if (p == &lp->list) return true;
  return false;
}

// An empty, untaken main-area LEB of the volume.
int empty_leb(ubifs_info* c, int skip = 0) {
  for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (!IS_ERR(lp) && lp->free == c->leb_size && !(lp->flags & LP_TAKEN) && skip-- == 0) return lnum;
  }
  return -1;
}

ubifs_pnode* pnode_of(ubifs_info* c, int lnum) {
  ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
  return container_of(lp - ((lnum - c->main_first) & 3), ubifs_pnode, lprops);
}

void changes_keep_statistics_and_categories() {
  ktest::lprops_checks checks;
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  ktest::expect_stats_match(c);
  int lnum = empty_leb(c);
  KASSERT(lnum > 0);
  struct step {
    int free, dirty, set, clean;
    int cat;
  } steps[] = {
      {LEB - 4096, 0, 0, 0, LP_FREE},              // partly written
      {8192, 100000, 0, 0, LP_DIRTY},              // mostly obsolete
      {8192, 8192, 0, 0, LP_FREE},                 // dirty equal to free is not dirty
      {0, 1000, 0, 0, LP_UNCAT},                   // full, little dirt
      {8192, LEB - 8192, 0, 0, LP_FREEABLE},       // nothing used
      {LP_NC, LP_NC, LP_TAKEN, 0, LP_UNCAT},       // taken
      {LEB, 0, 0, 0, LP_UNCAT},                    // taken and empty
      {LP_NC, LP_NC, 0, LP_TAKEN, LP_EMPTY},       // given back
      {LEB - 2048, 1000, LP_INDEX, 0, LP_DIRTY_IDX},  // index, 1000 rounds up to 1008
      {0, 40, 0, 0, LP_UNCAT},                     // index with too little room
      {0, LEB, 0, 0, LP_FRDI_IDX},                 // index, nothing used
      {LEB, 0, 0, LP_INDEX, LP_EMPTY},
  };
  for (const step& t : steps) {
    KEXPECT_EQ(ubifs_change_one_lp(c, lnum, t.free, t.dirty, t.set, t.clean, 0), 0);
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    KEXPECT_EQ(lp->flags & LP_CAT_MASK, t.cat);
    KEXPECT(in_category(c, lp, t.cat));
    KEXPECT(!(lp->free & 7) && !(lp->dirty & 7));
    ktest::expect_stats_match(c);
  }
  KEXPECT_EQ(c->freeable_cnt, list_len(&c->freeable_list));
  // update adds to the dirty space.
  KEXPECT_EQ(ubifs_update_one_lp(c, lnum, LEB - 8192, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_update_one_lp(c, lnum, LP_NC, 4000, 0, 0), 0);
  ubifs_lprops lp;
  KEXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
  KEXPECT_EQ(lp.dirty, 4000);
  KEXPECT_EQ(ubifs_read_one_lp(c, c->leb_cnt, &lp), -EINVAL);
  ktest::expect_stats_match(c);
  KEXPECT_EQ(dbg_check_cats(c), 0);
  KEXPECT_EQ(dbg_check_lpt_nodes(c, &c->lpt_root->c, 0, 0), 0);
  // A record whose category is not the one its values call for is found.
  ubifs_lprops* rec = ubifs_lpt_lookup(c, lnum);
  int dirty = rec->dirty;
  rec->dirty = LEB - rec->free;
  KEXPECT_EQ(dbg_check_lpt_nodes(c, &c->lpt_root->c, 0, 0), -EINVAL);
  rec->dirty = dirty;
}

void dirtying_marks_each_node_once_and_copies_committed_nodes() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int lnum = empty_leb(c);
  KASSERT(lnum > 0);
  ubifs_pnode* pnode = pnode_of(c, lnum);
  bool was_dirty = pnode->c.flags & CNODE_DIRTY;
  int pn = c->dirty_pn_cnt, nn = c->dirty_nn_cnt;
  for (int i = 0; i < 3; i++) KEXPECT_EQ(ubifs_change_one_lp(c, lnum, LP_NC, LP_NC, 0, 0, 0), 0);
  KEXPECT(pnode->c.flags & CNODE_DIRTY);
  KEXPECT_EQ(c->dirty_pn_cnt, pn + (was_dirty ? 0 : 1));
  KEXPECT(c->dirty_nn_cnt - nn <= c->lpt_hght);
  ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
  KEXPECT_EQ(lp->free, LEB);
  KEXPECT_EQ(lp->flags & LP_CAT_MASK, LP_EMPTY);

  // While the commit writes the pnode, a change goes to a copy that takes
  // over the records' category memberships.
  pnode->c.flags |= CNODE_COW;
  pn = c->dirty_pn_cnt;
  mutex_lock(&c->lp_mutex);
  ubifs_lprops* copy = ubifs_lpt_lookup_dirty(c, lnum);
  mutex_unlock(&c->lp_mutex);
  KASSERT(!IS_ERR(copy));
  KEXPECT(copy != lp);
  KEXPECT(pnode->c.flags & CNODE_OBSOLETE);
  KEXPECT_EQ(c->dirty_pn_cnt, pn + 1);
  KEXPECT(ubifs_lpt_lookup(c, lnum) == copy);
  KEXPECT(in_category(c, copy, LP_EMPTY));
  KEXPECT(!in_category(c, lp, LP_EMPTY));
  ubifs_pnode* np = pnode_of(c, lnum);
  KEXPECT((np->c.flags & (CNODE_DIRTY | CNODE_COW)) == CNODE_DIRTY);
  kfree(pnode);  // the commit frees the node it made obsolete
  KEXPECT_EQ(ubifs_change_one_lp(c, lnum, LEB - 4096, 0, 0, 0, 0), 0);
  KEXPECT(in_category(c, ubifs_lpt_lookup(c, lnum), LP_FREE));
  ktest::expect_stats_match(c);
}

struct scan_count {
  int visited;
  int first, last;
  int add;
};

int count_cb(ubifs_info* c, const ubifs_lprops* lp, int in_tree, void* data) {
  auto* sc = static_cast<scan_count*>(data);
  if (!sc->visited) sc->first = lp->lnum;
  sc->last = lp->lnum;
  sc->visited++;
  return sc->add ? LPT_SCAN_ADD : LPT_SCAN_CONTINUE;
}

void scans_wrap_and_grow_the_tree_only_when_asked() {
  ktest::lprops_checks checks;
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int loaded = c->pnodes_loaded;
  KEXPECT(loaded < c->pnode_cnt);
  scan_count sc = {};
  mutex_lock(&c->lp_mutex);
  // From the LEB after the last one, all the way round.
  KEXPECT_EQ(ubifs_lpt_scan_nolock(c, -1, c->leb_cnt - 1, count_cb, &sc), -ENOSPC);
  KEXPECT_EQ(sc.visited, c->main_lebs);
  KEXPECT_EQ(sc.first, c->main_first);
  KEXPECT_EQ(c->pnodes_loaded, loaded);
  // Near the end, wrapping to the start.
  sc = {};
  KEXPECT_EQ(ubifs_lpt_scan_nolock(c, c->leb_cnt - 2, c->main_first + 1, count_cb, &sc), -ENOSPC);
  KEXPECT_EQ(sc.visited, 4);
  KEXPECT_EQ(sc.last, c->main_first + 1);
  sc = {};
  sc.add = 1;
  KEXPECT_EQ(ubifs_lpt_scan_nolock(c, -1, c->leb_cnt - 1, count_cb, &sc), -ENOSPC);
  KEXPECT_EQ(c->pnodes_loaded, c->pnode_cnt);
  KEXPECT_EQ(c->cat_member_cnt, c->main_lebs);
  mutex_unlock(&c->lp_mutex);
  for (int cat = LP_DIRTY; cat <= LP_FREE; cat++) KEXPECT(heap_ok(&c->cat_heaps[cat - 1], cat));
  ktest::expect_stats_match(c);
}

}  // namespace

KTEST(ubifs_lprops, categories_follow_free_dirty_and_flags) {
  bare_cats b;
  struct {
    int free, dirty, flags, cat;
  } cases[] = {
      {LEB, 0, 0, LP_EMPTY},
      {LEB, 0, LP_TAKEN, LP_UNCAT},
      {100, LEB - 100, 0, LP_FREEABLE},
      {100, LEB - 100, LP_INDEX, LP_FRDI_IDX},
      {0, 120, LP_INDEX, LP_UNCAT},        // below the smallest index node
      {0, 128, LP_INDEX, LP_DIRTY_IDX},
      {4096, 4096, 0, LP_FREE},            // dirty equal to free
      {4096, 4104, 0, LP_DIRTY},
      {0, 2040, 0, LP_UNCAT},              // dirt below the dead watermark
      {0, 2048, 0, LP_DIRTY},
      {8, 0, 0, LP_FREE},
      {0, 0, 0, LP_UNCAT},
  };
  for (const auto& t : cases) {
    ubifs_lprops lp = {t.free, t.dirty, t.flags, 1, {}, 0};
    KEXPECT_EQ(ubifs_categorize_lprops(b.c, &lp), t.cat);
  }
  struct {
    int spc, dark;
  } darks[] = {{0, 0}, {4088, 4088}, {4096, 4040}, {4096 + 48, 4088}, {4096 + 56, 4096}, {LEB, 4096}};
  for (const auto& t : darks) KEXPECT_EQ(ubifs_calc_dark(b.c, t.spc), t.dark);
}

KTEST(ubifs_lprops, heaps_keep_order_and_a_full_heap_evicts_or_leaves_uncategorized) {
  bare_cats b;
  ubifs_info* c = b.c;
  constexpr int N = 300;
  auto* recs = static_cast<ubifs_lprops*>(kzalloc(sizeof(ubifs_lprops) * N, GFP_KERNEL));
  for (int i = 0; i < N; i++) {
    // Keys in a scrambled order, all distinct.
    recs[i].dirty = ((i * 7919) % N + 1) * 8;
    recs[i].lnum = i + 1;
    ubifs_add_to_cat(c, &recs[i], LP_DIRTY);
  }
  ubifs_lpt_heap* h = &c->cat_heaps[LP_DIRTY - 1];
  KEXPECT_EQ(h->cnt, LPT_HEAP_SZ);
  KEXPECT_EQ(c->cat_member_cnt, N);
  KEXPECT_EQ(list_len(&c->uncat_list), N - LPT_HEAP_SZ);
  KEXPECT(heap_ok(h, LP_DIRTY));
  // Every record is in the heap or uncategorized, and says which.
  int in_heap = 0;
  for (int i = 0; i < N; i++) {
    int cat = recs[i].flags & LP_CAT_MASK;
    KEXPECT(cat == LP_DIRTY || cat == LP_UNCAT);
    if (cat == LP_DIRTY) in_heap++;
  }
  KEXPECT_EQ(in_heap, LPT_HEAP_SZ);
  // The largest key that got in is on top.
  KEXPECT(h->arr[0]->dirty >= h->arr[1]->dirty);
  // Removing from the middle and the top keeps the order.
  for (int k = 0; k < 50; k++) {
    ubifs_lprops* lp = h->arr[k % 2 ? 0 : h->cnt / 2];
    ubifs_remove_from_cat(c, lp, LP_DIRTY);
    KEXPECT(heap_ok(h, LP_DIRTY));
  }
  KEXPECT_EQ(h->cnt, LPT_HEAP_SZ - 50);
  KEXPECT_EQ(c->cat_member_cnt, N - 50);
  // The category self-check finds a taken LEB in a heap.
  u32 saved = ubifs_dbg;
  ubifs_dbg |= UBIFS_CHK_LPROPS;
  KEXPECT_EQ(dbg_check_cats(c), 0);
  h->arr[7]->flags |= LP_TAKEN;
  KEXPECT_EQ(dbg_check_cats(c), -EINVAL);
  ubifs_dbg = saved;
  kfree(recs);
}

KTEST(ubifs_lprops, changes_keep_statistics_and_move_categories) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { changes_keep_statistics_and_categories(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_lprops, dirtying_marks_nodes_once_and_copies_nodes_being_committed) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { dirtying_marks_each_node_once_and_copies_committed_nodes(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_lprops, scans_wrap_and_grow_the_tree_only_when_asked) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { scans_wrap_and_grow_the_tree_only_when_asked(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
