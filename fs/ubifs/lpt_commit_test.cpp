// The LEB properties tree commit on a mkfs.ubifs volume: changed
// properties are written to the LPT area and read back equal after a
// remount, through many commits that wrap the area and reuse its LEBs.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {

namespace {

constexpr int LEB = 126976;

struct saved_lp {
  int free, dirty, index;
};

// The properties of every main-area LEB, as stored on flash.
saved_lp* save_all(ubifs_info* c) {
  auto* all = static_cast<saved_lp*>(kmalloc(sizeof(saved_lp) * static_cast<size_t>(c->leb_cnt), GFP_KERNEL));
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp = {};
    ubifs_read_one_lp(c, lnum, &lp);
    all[lnum] = {lp.free, lp.dirty, lp.flags & LP_INDEX};
  }
  return all;
}

void expect_same(ubifs_info* c, const saved_lp* all) {
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops lp = {};
    KEXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
    KEXPECT_EQ(lp.free, all[lnum].free);
    KEXPECT_EQ(lp.dirty, all[lnum].dirty);
    KEXPECT_EQ(lp.flags & LP_INDEX, all[lnum].index);
  }
}

// Commits the tree; *nodes is the number of nodes written.
int commit(ubifs_info* c, int* nodes = nullptr) {
  int err = ubifs_lpt_start_commit(c);
  int n = 0;
  for (ubifs_cnode* cn = c->lpt_cnext; cn && (cn != c->lpt_cnext || !n); cn = cn->cnext) n++;
  if (nodes) *nodes = n;
  if (!err) err = ubifs_lpt_end_commit(c);
  if (err) return err;
  // What the commit stores in the master node about the tree.
  void* m = c->mst_node;
  put_le32(m, MST_LPT_LNUM, static_cast<u32>(c->lpt_lnum));
  put_le32(m, MST_LPT_OFFS, static_cast<u32>(c->lpt_offs));
  put_le32(m, MST_NHEAD_LNUM, static_cast<u32>(c->nhead_lnum));
  put_le32(m, MST_NHEAD_OFFS, static_cast<u32>(c->nhead_offs));
  put_le32(m, MST_LTAB_LNUM, static_cast<u32>(c->ltab_lnum));
  put_le32(m, MST_LTAB_OFFS, static_cast<u32>(c->ltab_offs));
  put_le32(m, MST_LSAVE_LNUM, static_cast<u32>(c->lsave_lnum));
  put_le32(m, MST_LSAVE_OFFS, static_cast<u32>(c->lsave_offs));
  put_le32(m, MST_LSCAN_LNUM, static_cast<u32>(c->lscan_lnum));
  put_le32(m, MST_EMPTY_LEBS, static_cast<u32>(c->lst.empty_lebs));
  put_le32(m, MST_IDX_LEBS, static_cast<u32>(c->lst.idx_lebs));
  put_le64(m, MST_TOTAL_FREE, static_cast<u64>(c->lst.total_free));
  put_le64(m, MST_TOTAL_DIRTY, static_cast<u64>(c->lst.total_dirty));
  put_le64(m, MST_TOTAL_USED, static_cast<u64>(c->lst.total_used));
  put_le64(m, MST_TOTAL_DEAD, static_cast<u64>(c->lst.total_dead));
  put_le64(m, MST_TOTAL_DARK, static_cast<u64>(c->lst.total_dark));
  err = ubifs_write_master(c);
  return err ? err : ubifs_lpt_post_commit(c);
}

// Empty main-area LEBs the tests change, spread over the tree.
int pick(ubifs_info* c, int k) {
  int n = 0;
  for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    if (!IS_ERR(lp) && lp->free == c->leb_size && !(lp->flags & LP_TAKEN) && n++ == k) return lnum;
  }
  return -1;
}

void written_and_read_back_after_remount() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int lebs[4];
  for (int k = 0; k < 4; k++) lebs[k] = pick(c, k * 3);
  KASSERT(lebs[3] > 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, lebs[0], LEB - 8192, 0, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, lebs[1], 2048, 40000, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, lebs[2], 0, 6000, LP_INDEX, 0, 0), 0);
  KEXPECT_EQ(ubifs_change_one_lp(c, lebs[3], 0, 0, 0, 0, 0), 0);
  // The write-mode set-up unmapped the LPT LEBs the ltab shows free.
  for (int i = 0; i < c->lpt_lebs; i++)
    if (c->ltab[i].free == c->leb_size) KEXPECT_EQ(ubifs_is_mapped(c, c->lpt_first + i), 0);
  saved_lp* before = save_all(c);
  int head = c->nhead_lnum, offs = c->nhead_offs;
  KEXPECT_EQ(commit(c), 0);
  KEXPECT(c->nhead_lnum != head || c->nhead_offs > offs);
  KEXPECT_EQ(c->dirty_pn_cnt, 0);
  KEXPECT_EQ(c->dirty_nn_cnt, 0);

  // Nothing changed since: the next commit writes nothing.
  head = c->nhead_lnum;
  offs = c->nhead_offs;
  KEXPECT_EQ(commit(c), 0);
  KEXPECT_EQ(c->nhead_lnum, head);
  KEXPECT_EQ(c->nhead_offs, offs);

  s.remount();
  KASSERT(s.c != nullptr);
  expect_same(s.c, before);
  kfree(before);
}

void many_commits_wrap_the_area() {
  // With the self-checks on, every commit also checks that the LPT area
  // keeps room for the whole tree and the nodes in memory are consistent.
  struct checks {
    u32 saved = ubifs_dbg;
    checks() { ubifs_dbg |= UBIFS_CHK_LPROPS; }
    ~checks() { ubifs_dbg = saved; }
  } on;
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  int a = pick(c, 0), b = pick(c, 1);
  KASSERT(b > 0);
  bool wrote_all = false, moved = false, reused = false;
  int first_head = c->nhead_lnum;
  for (int i = 0; i < 200; i++) {
    int free = (i % 60) * 2048;
    KEXPECT_EQ(ubifs_change_one_lp(c, a, free, LEB - free - 8 * i, 0, 0, 0), 0);
    KEXPECT_EQ(ubifs_change_one_lp(c, b, LEB - free, i * 8, 0, 0, 0), 0);
    int nodes;
    KASSERT_EQ(commit(c, &nodes), 0);
    // Each commit writes the pnode of a and b and its ancestors; short of
    // space, the small model writes every node on flash anew.
    if (i && nodes > c->lpt_hght + 1) wrote_all = true;
    if (c->nhead_lnum != first_head) moved = true;
    if (moved && c->nhead_lnum == first_head) reused = true;
  }
  KEXPECT(!c->big_lpt);
  KEXPECT(wrote_all);
  KEXPECT(reused);
  KEXPECT_EQ(dbg_check_lpt_nodes(c, &c->lpt_root->c, 0, 0), 0);
  saved_lp* before = save_all(c);
  s.remount();
  KASSERT(s.c != nullptr);
  expect_same(s.c, before);
  kfree(before);
}

// The geometry of 780 main LEBs that may grow to 2048, LPT in LEBs 10-11.
ubifs_info* geometry(int big) {
  auto* c = static_cast<ubifs_info*>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  c->leb_size = LEB;
  c->min_io_size = 2048;
  c->main_lebs = 780;
  c->leb_cnt = 800;
  c->main_first = 20;
  c->max_leb_cnt = 2048;
  c->lpt_lebs = 2;
  c->lpt_first = 10;
  c->lpt_last = 11;
  c->lsave_cnt = 256;
  c->big_lpt = big;
  c->min_idx_node_sz = 48;
  c->dead_wm = 2048;
  ubifs_calc_lpt_geom(c);
  return c;
}

// The size self-check finds a write phase that does not follow the layout.
void size_check_compares_layout_and_write() {
  ktest::lprops_checks checks;
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  KEXPECT_EQ(ubifs_change_one_lp(c, pick(c, 0), LEB - 8192, 0, 0, 0, 0), 0);
  KEXPECT_EQ(ubifs_lpt_start_commit(c), 0);
  KEXPECT(c->chk_lpt.sz2 > 0);
  c->chk_lpt.sz2 += 8;
  KEXPECT_EQ(ubifs_lpt_end_commit(c), -EINVAL);
}

// The default tree of a new file system written over the volume's LPT
// area (by a copy of its mount record) and read back.
void default_tree_written_and_read() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  auto* c = static_cast<ubifs_info*>(kmemdup(s.c, sizeof(ubifs_info), GFP_KERNEL));
  // The copy owns none of the original's tree memory.
  c->ltab = c->ltab_commit = nullptr;
  c->lpt_root = nullptr;
  c->lpt_node_buf = c->lpt_leb_buf = nullptr;
  c->lsave = nullptr;
  c->lpt_cnext = nullptr;
  c->cat_member_cnt = c->freeable_cnt = c->pnodes_loaded = 0;
  c->max_leb_cnt = c->leb_cnt;
  int lebs = c->lpt_lebs + c->main_lebs, lpt_lebs = 0, big = -1, first = c->lpt_first;
  int main_lebs = lebs;
  KEXPECT_EQ(ubifs_create_dflt_lpt(c, &main_lebs, first, &lpt_lebs, &big), 0);
  KEXPECT_EQ(big, 0);
  KEXPECT_EQ(lpt_lebs, 2);
  KEXPECT_EQ(main_lebs, lebs - 2);
  KEXPECT_EQ(c->lpt_lnum, first);
  KEXPECT_EQ(c->nhead_lnum, first);
  KASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
  // The ltab describes its own LEB: the nodes, padded to the I/O unit.
  KEXPECT_EQ(c->ltab[0].free, LEB - c->nhead_offs);
  KEXPECT_EQ(c->ltab[0].free + c->ltab[0].dirty + c->ltab_offs + c->ltab_sz, LEB);
  KEXPECT_EQ(c->ltab[1].free, LEB);
  for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
    ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
    KASSERT(!IS_ERR(lp));
    int k = lnum - c->main_first;
    KEXPECT_EQ(lp->free, k < 2 ? LEB - 2048 : LEB);
    KEXPECT_EQ(lp->dirty, k == 0 ? 2048 - 48 : k == 1 ? 2048 - UBIFS_INO_NODE_SZ : 0);
    KEXPECT_EQ(lp->flags & LP_INDEX, k == 0 ? LP_INDEX : 0);
  }
  ubifs_lpt_free(c, 0);
  kfree(c);
}

}  // namespace

KTEST(ubifs_lpt_commit, default_tree_of_a_new_file_system) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { default_tree_written_and_read(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_lpt_commit, size_check_compares_layout_and_write) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { size_check_compares_layout_and_write(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_lpt_commit, nodes_pack_and_unpack_in_both_models) {
  for (int big = 0; big <= 1; big++) {
    ubifs_info* c = geometry(big);
    ubifs_pnode pn = {};
    pn.c.num = 194;
    int vals[4][3] = {{0, 0, 0}, {LEB, 0, 0}, {6144, 8 * 1001, LP_INDEX}, {2048, LEB - 2048, 0}};
    for (int i = 0; i < 4; i++) pn.lprops[i] = {vals[i][0], vals[i][1], vals[i][2] | LP_TAKEN, 0, {}, 0};
    u8 a[32], b[32];
    memset(a, 0, sizeof(a));
    memset(b, 0xFF, sizeof(b));
    ubifs_pack_pnode(c, a, &pn);
    ubifs_pack_pnode(c, b, &pn);
    // Packing sets whole bytes: the buffer's old contents do not matter.
    KEXPECT_EQ(memcmp(a, b, static_cast<size_t>(c->pnode_sz)), 0);
    ubifs_pnode out = {};
    KEXPECT_EQ(ubifs_unpack_pnode(c, a, &out), 0);
    KEXPECT_EQ(out.c.num, big ? 194 : 0);
    for (int i = 0; i < 4; i++) {
      KEXPECT_EQ(out.lprops[i].free, vals[i][0]);
      KEXPECT_EQ(out.lprops[i].dirty, vals[i][1]);
      // The index flag survives; the taken flag is not stored and the
      // category is recomputed.
      KEXPECT_EQ(out.lprops[i].flags & ~LP_CAT_MASK, vals[i][2]);
      KEXPECT_EQ(out.lprops[i].flags & LP_CAT_MASK, ubifs_categorize_lprops(c, &out.lprops[i]));
    }
    a[5] ^= 0x10;
    KEXPECT_EQ(ubifs_unpack_pnode(c, a, &out), -EINVAL);

    ubifs_nnode nn = {};
    nn.c.num = 77;
    nn.nbranch[0] = {10, 0, nullptr};
    nn.nbranch[1] = {11, LEB - c->nnode_sz, nullptr};
    nn.nbranch[2] = {0, 0, nullptr};  // no child on flash
    nn.nbranch[3] = {11, 2048, nullptr};
    ubifs_pack_nnode(c, a, &nn);
    ubifs_nnode nout = {};
    KEXPECT_EQ(ubifs_unpack_nnode(c, a, &nout), 0);
    KEXPECT_EQ(nout.c.num, big ? 77 : 0);
    for (int i = 0; i < 4; i++) {
      KEXPECT_EQ(nout.nbranch[i].lnum, nn.nbranch[i].lnum);
      KEXPECT_EQ(nout.nbranch[i].offs, nn.nbranch[i].offs);
    }
    // A pnode is not an nnode.
    ubifs_pack_pnode(c, a, &pn);
    KEXPECT_EQ(ubifs_unpack_nnode(c, a, &nout), -EINVAL);
    kfree(c);
  }
}

KTEST(ubifs_lpt_commit, written_and_read_back_after_remount) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { written_and_read_back_after_remount(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_lpt_commit, many_commits_wrap_the_area_and_read_back) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { many_commits_wrap_the_area(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
