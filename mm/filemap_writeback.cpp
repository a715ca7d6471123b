// Writing back a byte range of a mapping and waiting for it, with the
// reporting of asynchronous write errors.
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

bool test_and_clear_mapping_flag(address_space* mapping, u32 bit) {
  return __atomic_fetch_and(&mapping->flags, ~(1u << bit), __ATOMIC_RELAXED) & (1u << bit);
}

}  // namespace

int __filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end, int sync_mode) {
  if (!bdi_cap_writeback_dirty(mapping->bdi)) return 0;
  writeback_control wbc = {};
  wbc.sync_mode = static_cast<writeback_sync_modes>(sync_mode);
  wbc.nr_to_write = LONG_MAX_WB;
  wbc.range_start = start;
  wbc.range_end = end;
  return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(address_space* mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_WB, WB_SYNC_ALL);
}

int filemap_flush(address_space* mapping) {
  return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_WB, WB_SYNC_NONE);
}

int filemap_fdatawrite_range(address_space* mapping, s64 start, s64 end) {
  return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawait_range(address_space* mapping, s64 start_byte, s64 end_byte) {
  if (end_byte < start_byte) return 0;
  u32 index = static_cast<u32>(start_byte >> PAGE_SHIFT);
  u32 end = static_cast<u32>(end_byte >> PAGE_SHIFT);
  int ret = 0;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end) {
    // Compared before adding one: a range to the last index (as a whole-file
    // sync asks) would make end - index + 1 wrap to 0 and end the wait early.
    u32 want = end - index < PAGEVEC_SIZE - 1 ? end - index + 1 : PAGEVEC_SIZE;
    u32 nr = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_WRITEBACK, want, pvec.pages);
    if (!nr) break;
    pvec.nr = nr;
    for (u32 i = 0; i < nr; i++) {
      page* pg = pvec.pages[i];
      if (pg->index > end) continue;
      wait_on_page_writeback(pg);
      if (__atomic_fetch_and(&pg->flags, ~(1u << PG_error), __ATOMIC_RELAXED) & (1u << PG_error)) ret = -EIO;
    }
    pagevec_release(&pvec);
    cond_resched();
    if (index == 0) break;  // wrapped past the last index
  }
  if (test_and_clear_mapping_flag(mapping, AS_ENOSPC)) ret = -ENOSPC;
  if (test_and_clear_mapping_flag(mapping, AS_EIO)) ret = -EIO;
  return ret;
}

int filemap_fdatawait(address_space* mapping) {
  s64 i_size = mapping->host->i_size;
  if (i_size == 0) return 0;
  return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_write_and_wait(address_space* mapping) {
  if (!mapping->nrpages) return 0;
  int err = filemap_fdatawrite(mapping);
  // A write that failed outright leaves nothing worth waiting for.
  if (err != -EIO) {
    int err2 = filemap_fdatawait(mapping);
    if (!err) err = err2;
  }
  return err;
}

int filemap_write_and_wait_range(address_space* mapping, s64 start, s64 end) {
  if (!mapping->nrpages) return 0;
  int err = __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
  if (err != -EIO) {
    int err2 = filemap_fdatawait_range(mapping, start, end);
    if (!err) err = err2;
  }
  return err;
}

}  // namespace zelvo
