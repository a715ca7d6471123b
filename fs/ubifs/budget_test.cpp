// Space budgeting on a mkfs.ubifs volume: reservations up to -ENOSPC and
// their release, the growth of dirtied inodes, the no-space flags and the
// free space reported to statfs.
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>

#include "ktest_ubifs_files.h"
#include "ktest_ubifs_space.h"
#include "ubifs.h"

namespace zelvo {

namespace {

ubifs_budget_req new_page_req(bool fast) {
  ubifs_budget_req req = {};
  req.new_page = 1;
  req.fast_only = fast;
  return req;
}

void sums_are(ubifs_info* c, s64 idx, s64 data, s64 dd) {
  KEXPECT_EQ(c->bi.budg_idx_growth, idx);
  KEXPECT_EQ(c->bi.budg_data_growth, data);
  KEXPECT_EQ(c->bi.budg_dd_growth, dd);
}

void budgets_until_no_space_and_release() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;

  // Nothing to reserve: the request is left as it was.
  ubifs_budget_req none = {};
  none.idx_growth = 123;
  KEXPECT_EQ(ubifs_budget_space(c, &none), 0);
  KEXPECT_EQ(none.idx_growth, 123);
  sums_are(c, 0, 0, 0);

  // Dirtied inodes reserve twice as much for each further inode.
  int expect_dd[] = {160, 320, 640, 1280};
  for (unsigned n = 1; n <= 4; n++) {
    ubifs_budget_req req = {};
    req.dirtied_ino = n;
    KEXPECT_EQ(ubifs_budget_space(c, &req), 0);
    KEXPECT_EQ(req.dd_growth, expect_dd[n - 1]);
    KEXPECT_EQ(req.idx_growth, 0);
    ubifs_release_budget(c, &req);
  }
  sums_are(c, 0, 0, 0);

  // New pages until the volume is full.
  s64 free0 = ubifs_get_free_space(c);
  KEXPECT(free0 > 0);
  int n = 0;
  ubifs_budget_req req = new_page_req(true);
  while (ubifs_budget_space(c, &req) == 0) {
    KEXPECT_EQ(req.data_growth, c->bi.page_budget);
    KEXPECT_EQ(req.idx_growth, c->max_idx_node_sz);
    if (++n > 100000) break;
    req = new_page_req(true);
  }
  KEXPECT(n > 100);
  KEXPECT(n < 100000);
  sums_are(c, s64{n} * c->max_idx_node_sz, s64{n} * c->bi.page_budget, 0);
  // What is left is the dark space of empty LEBs that budgets never count.
  KEXPECT(ubifs_get_free_space(c) < free0 / 8);
  KEXPECT(!c->bi.nospace);  // a fast-only failure tries nothing and sets nothing

  // Trying to make room does not help: the volume is marked full, and the
  // next budget fails at once.
  req = new_page_req(false);
  KEXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC);
  KEXPECT(c->bi.nospace);
  KEXPECT(c->bi.nospace_rp);
  ubifs_budget_req dirty = {};
  dirty.dirtied_ino = 1;
  KEXPECT_EQ(ubifs_budget_space(c, &dirty), -ENOSPC);

  // A release clears the flags and returns the space.
  ubifs_budget_req one = new_page_req(false);
  one.recompute = 1;
  ubifs_release_budget(c, &one);
  KEXPECT(!c->bi.nospace && !c->bi.nospace_rp);
  KEXPECT_EQ(c->bi.uncommitted_idx, c->max_idx_node_sz);
  KEXPECT_EQ(ubifs_budget_space(c, &dirty), 0);
  ubifs_release_budget(c, &dirty);
  for (int i = 1; i < n; i++) {
    one = new_page_req(false);
    one.recompute = 1;
    ubifs_release_budget(c, &one);
  }
  sums_are(c, 0, 0, 0);
  // Released index growth stays counted until the commit.
  KEXPECT_EQ(c->bi.uncommitted_idx, s64{n} * c->max_idx_node_sz);
  KEXPECT(ubifs_get_free_space(c) <= free0);
  KEXPECT(ubifs_get_free_space(c) > 0);
}

void converted_page_budget_moves_to_dirtied_data() {
  ktest::ubifs_space s;
  KASSERT(s.c != nullptr);
  ubifs_info* c = s.c;
  ubifs_budget_req req = new_page_req(true);
  KEXPECT_EQ(ubifs_budget_space(c, &req), 0);
  ubifs_convert_page_budget(c);
  sums_are(c, 0, 0, c->bi.page_budget);
  ubifs_budget_req rel = {};
  rel.dd_growth = c->bi.page_budget;
  ubifs_release_budget(c, &rel);
  sums_are(c, 0, 0, 0);
  KEXPECT_EQ(c->bi.min_idx_lebs, ubifs_calc_min_idx_lebs(c));
}

struct budget_sums {
  s64 idx, data, dd;
};

budget_sums sums_of(ubifs_info* c) {
  spin_lock(&c->space_stats_lock);
  budget_sums b = {c->bi.budg_idx_growth, c->bi.budg_data_growth, c->bi.budg_dd_growth};
  spin_unlock(&c->space_stats_lock);
  return b;
}

// Writing into a page reserves a new block only where the file has none on
// flash; a page whose block is there reserves a dirtied block, and a page
// already dirty nothing more. Write-back returns every reservation.
void page_budgets_follow_the_flash() {
  ktest::own_files files;
  ktest::ubifs_volume vol("none");
  KASSERT(vol.ready());
  ktest::ubifs_mounted m(vol, 0);
  KASSERT(m.ok());
  ktest::rooted_at r(m.mnt);
  ubifs_info* c = m.c();
  // Three pages on flash, then holes up to six pages.
  KEXPECT_EQ(ktest::put_pattern_file("/pages", 5, 3 * 4096, true), 0);
  ktest::kernel_args args;
  s32 fd = sys_open(args("/pages"), O_RDWR, 0);
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_ftruncate(static_cast<u32>(fd), 6 * 4096), 0);
  KEXPECT_EQ(sys_fsync(static_cast<u32>(fd)), 0);
  char* buf = args.buffer(100);
  memset(buf, 'x', 100);
  auto write_at = [&](u32 pos) { return sys_pwrite64(static_cast<u32>(fd), args.addr(buf), 100, 0, pos, 0); };
  // The first write also dirties the inode; the page figures follow.
  KEXPECT_EQ(write_at(0), 100);
  budget_sums base = sums_of(c);
  KEXPECT_EQ(base.data, 0);
  KEXPECT_EQ(base.idx, 0);
  struct {
    u32 pos;
    s64 idx, data, dd;  // growth of the sums
  } cases[] = {
      {4096 + 10, 0, 0, c->bi.page_budget},                  // block on flash
      {4 * 4096, c->max_idx_node_sz, c->bi.page_budget, 0},  // a hole
      {4096 + 500, 0, 0, 0},                                 // already dirty
      {2 * 4096 + 3000, 0, 0, c->bi.page_budget},            // block on flash
  };
  for (const auto& k : cases) {
    KEXPECT_EQ(write_at(k.pos), 100);
    budget_sums now = sums_of(c);
    KEXPECT_EQ(now.idx - base.idx, k.idx);
    KEXPECT_EQ(now.data - base.data, k.data);
    KEXPECT_EQ(now.dd - base.dd, k.dd);
    base = now;
  }
  KEXPECT_EQ(sys_fsync(static_cast<u32>(fd)), 0);
  sys_close(static_cast<u32>(fd));
  task_work_run();
  budget_sums end = sums_of(c);
  KEXPECT_EQ(end.idx, 0);
  KEXPECT_EQ(end.data, 0);
  KEXPECT_EQ(end.dd, 0);
}

}  // namespace

KTEST(ubifs_budget, page_budgets_follow_the_flash) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { page_budgets_follow_the_flash(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_budget, reservations_until_no_space_and_their_release) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { budgets_until_no_space_and_release(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

KTEST(ubifs_budget, converted_page_budget_moves_to_dirtied_data) {
  ktest::ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(ktest::in_ubi_thread([] { converted_page_budget_moves_to_dirtied_data(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace zelvo
