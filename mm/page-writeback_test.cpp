// Dirty and writeback accounting of page-cache pages, the walk that writes
// them, the reporting of write errors, and the dirty tunables.
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/sysctl.h>

#include "ktest_pagecache.h"

namespace zelvo {
namespace {

using ktest::accounting_file;
using ktest::vm_count;
using ktest::written;

KTEST(page_writeback, dirtying_and_cleaning_are_counted_once) {
  accounting_file f;
  long dirty = vm_count(NR_FILE_DIRTY), dirtied = vm_count(NR_DIRTIED);
  page* pg = f.grab(3);
  KASSERT(pg != nullptr);
  KEXPECT_EQ(set_page_dirty(pg), 1);
  KEXPECT_EQ(set_page_dirty(pg), 0);
  KEXPECT_EQ(vm_count(NR_FILE_DIRTY), dirty + 1);
  KEXPECT_EQ(vm_count(NR_DIRTIED), dirtied + 1);
  KEXPECT_EQ(bdi_stat(&f.bdi, BDI_RECLAIMABLE), 1);
  KEXPECT(mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
  KEXPECT(f.ino->i_state & I_DIRTY_PAGES);
  KEXPECT_EQ(clear_page_dirty_for_io(pg), 1);
  KEXPECT_EQ(clear_page_dirty_for_io(pg), 0);
  KEXPECT_EQ(vm_count(NR_FILE_DIRTY), dirty);
  KEXPECT_EQ(bdi_stat(&f.bdi, BDI_RECLAIMABLE), 0);
  // Writeback moves the page between the tags and counts it written.
  long wb = vm_count(NR_WRITEBACK), done = vm_count(NR_WRITTEN);
  KEXPECT_EQ(test_set_page_writeback(pg), 0);
  KEXPECT_EQ(vm_count(NR_WRITEBACK), wb + 1);
  KEXPECT(!mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
  KEXPECT(mapping_tagged(f.mapping, PAGECACHE_TAG_WRITEBACK));
  end_page_writeback(pg);
  KEXPECT(!mapping_tagged(f.mapping, PAGECACHE_TAG_WRITEBACK));
  KEXPECT_EQ(vm_count(NR_WRITEBACK), wb);
  KEXPECT_EQ(vm_count(NR_WRITTEN), done + 1);
  KEXPECT_EQ(bdi_stat(&f.bdi, BDI_WRITTEN), 1);
  // A dirty page truncated away takes its count with it.
  set_page_dirty(pg);
  unlock_page(pg);
  put_page(pg);
  truncate_inode_pages(f.mapping, 0);
  KEXPECT_EQ(vm_count(NR_FILE_DIRTY), dirty);
  KEXPECT_EQ(bdi_stat(&f.bdi, BDI_RECLAIMABLE), 0);
  KEXPECT_EQ(f.mapping->nrpages, 0u);
}

KTEST(page_writeback, cyclic_writeback_resumes_and_wraps) {
  accounting_file f;
  const u32 dirty[] = {0, 1, 2, 100, 101, 200};
  for (u32 index : dirty) f.dirty(index);
  f.mapping->writeback_index = 100;
  writeback_control wbc = {};
  wbc.nr_to_write = 100;
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.range_cyclic = 1;
  KEXPECT_EQ(do_writepages(f.mapping, &wbc), 0);
  const u32 order[] = {100, 101, 200, 0, 1, 2};
  KEXPECT_EQ(written.n, 6);
  for (int i = 0; i < 6 && i < written.n; i++) KEXPECT_EQ(written.index[i], order[i]);
  KEXPECT_EQ(f.mapping->writeback_index, 2u);
  KEXPECT_EQ(wbc.nr_to_write, 94);
  KEXPECT(!mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));
  KEXPECT_EQ(bdi_stat(&f.bdi, BDI_RECLAIMABLE), 0);
}

KTEST(page_writeback, an_integrity_pass_writes_only_what_was_dirty_at_its_start) {
  accounting_file f;
  for (u32 index = 5; index <= 7; index++) f.dirty(index);
  writeback_control wbc = {};
  wbc.nr_to_write = 100;
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.range_end = LLONG_MAX_WB;
  // The pass tags what is dirty at its start; page 8, dirtied while it
  // runs, waits for the next one.
  KEXPECT_EQ(write_cache_pages(f.mapping, &wbc,
                               [](page* pg, writeback_control* w, void*) {
                                 // Dirtying another page mid-pass.
                                 if (pg->index == 5) {
                                   address_space* m = static_cast<address_space*>(pg->mapping);
                                   page* other = grab_cache_page_write_begin(m, 8, 0);
                                   SetPageUptodate(other);
                                   set_page_dirty(other);
                                   unlock_page(other);
                                   put_page(other);
                                 }
                                 return ktest::logging_writepage(pg, w);
                               },
                               nullptr),
             0);
  KEXPECT_EQ(written.n, 3);
  KEXPECT(mapping_tagged(f.mapping, PAGECACHE_TAG_DIRTY));  // page 8 waits
}

KTEST(page_writeback, write_errors_are_reported_once_by_the_next_wait) {
  accounting_file f;
  f.dirty(0);
  written.fail_with = -ENOSPC;
  KEXPECT_EQ(filemap_fdatawrite(f.mapping), -ENOSPC);
  written.fail_with = 0;
  mapping_set_error(f.mapping, -EIO);
  KEXPECT_EQ(filemap_fdatawait_range(f.mapping, 10, 5), 0);  // end before start: nothing
  // Both recorded: EIO wins and both are cleared.
  KEXPECT_EQ(filemap_fdatawait_range(f.mapping, 0, PAGE_SIZE - 1), -EIO);
  KEXPECT_EQ(filemap_fdatawait_range(f.mapping, 0, PAGE_SIZE - 1), 0);
  // A file of size 0 is not walked.
  mapping_set_error(f.mapping, -EIO);
  KEXPECT_EQ(filemap_fdatawait(f.mapping), 0);
  KEXPECT_EQ(filemap_fdatawait_range(f.mapping, 0, 0), -EIO);
}

struct tunables_guard {
  int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
  unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
  ~tunables_guard() {
    vm_dirty_ratio = ratio;
    dirty_background_ratio = bg_ratio;
    vm_dirty_bytes = bytes;
    dirty_background_bytes = bg_bytes;
  }
};

int write_value(proc_handler* handler, void* data, int maxlen, const char* text) {
  ktest::kernel_args args;
  ctl_table row = {"t", data, maxlen, 0644, nullptr, handler, nullptr, nullptr, nullptr};
  size_t len = strlen(text);
  s64 pos = 0;
  return handler(&row, 1, args(text), &len, &pos);
}

KTEST(page_writeback, bytes_and_ratio_settings_replace_each_other) {
  tunables_guard g;
  // Limits as a normal task sees them.
  task_struct* me = get_current();
  int prio = me->prio;
  me->prio = 120;
  KEXPECT_EQ(write_value(dirty_bytes_handler, &vm_dirty_bytes, sizeof(unsigned long), "1048576"), 0);
  KEXPECT_EQ(vm_dirty_ratio, 0);
  unsigned long bg, dirty;
  global_dirty_limits(&bg, &dirty);
  KEXPECT_EQ(dirty, 256ul);
  // Writing the ratio in force again changes nothing; a new ratio clears
  // the bytes.
  KEXPECT_EQ(write_value(dirty_ratio_handler, &vm_dirty_ratio, sizeof(int), "0"), 0);
  KEXPECT_EQ(vm_dirty_bytes, 1048576ul);
  KEXPECT_EQ(write_value(dirty_ratio_handler, &vm_dirty_ratio, sizeof(int), "15"), 0);
  KEXPECT_EQ(vm_dirty_bytes, 0ul);
  KEXPECT_EQ(write_value(dirty_background_bytes_handler, &dirty_background_bytes, sizeof(unsigned long), "8192"),
             0);
  KEXPECT_EQ(dirty_background_ratio, 0);
  KEXPECT_EQ(write_value(dirty_background_ratio_handler, &dirty_background_ratio, sizeof(int), "5"), 0);
  KEXPECT_EQ(dirty_background_bytes, 0ul);
  // A background threshold at or above the dirty one is halved.
  vm_dirty_bytes = 40 * PAGE_SIZE;
  dirty_background_bytes = 80 * PAGE_SIZE;
  global_dirty_limits(&bg, &dirty);
  KEXPECT_EQ(dirty, 40ul);
  KEXPECT_EQ(bg, 20ul);
  // A real-time task may go a quarter further.
  me->prio = 10;
  global_dirty_limits(&bg, &dirty);
  me->prio = prio;
  KEXPECT_EQ(dirty, 50ul);
  KEXPECT_EQ(bg, 25ul);
}

KTEST(page_writeback, device_shares_respect_min_ratio) {
  accounting_file f;
  KEXPECT_EQ(bdi_set_min_ratio(&f.bdi, 5), 0);
  // No writeouts yet: the reserved share remains.
  KEXPECT(bdi_dirty_limit(&f.bdi, 1000) >= 50ul);
  KEXPECT_EQ(bdi_set_min_ratio(&f.bdi, 100), -EINVAL);
  KEXPECT_EQ(bdi_set_max_ratio(&f.bdi, 4), -EINVAL);
  KEXPECT_EQ(bdi_set_max_ratio(&f.bdi, 101), -EINVAL);
  KEXPECT_EQ(bdi_set_min_ratio(&f.bdi, 0), 0);
}

KTEST(page_writeback, a_dirtier_below_the_free_run_ceiling_is_not_paused) {
  accounting_file f;
  task_struct* me = get_current();
  me->nr_dirtied = 0;
  me->nr_dirtied_pause = 1;
  f.dirty(0);
  KEXPECT_EQ(me->nr_dirtied, 1);
  balance_dirty_pages_ratelimited(f.mapping);
  KEXPECT_EQ(me->nr_dirtied, 0);
  // The next check comes after 2^(log2(headroom) / 2) pages.
  unsigned long bg, thresh;
  global_dirty_limits(&bg, &thresh);
  long headroom = static_cast<long>(thresh) -
                  static_cast<long>(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK));
  if (headroom > 0) {
    int log = 31 - __builtin_clz(static_cast<u32>(headroom));
    KEXPECT_EQ(me->nr_dirtied_pause, 1 << (log / 2));
  }
}

}  // namespace
}  // namespace zelvo
