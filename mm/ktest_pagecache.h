// Test support: a file of a private ramfs instance whose mapping is moved
// to a backing device that accounts dirty pages and writeback, with a
// writepage that records the pages it is given and writes them at once.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>

#include "../fs/ktest_vfs.h"

namespace zelvo::ktest {

struct written_log {
  u32 index[64];
  int n;
  int fail_with;  // writepage's result while nonzero
};
inline written_log written;

inline int logging_writepage(page* pg, writeback_control*) {
  if (written.fail_with) {
    unlock_page(pg);
    return written.fail_with;
  }
  if (written.n < 64) written.index[written.n++] = pg->index;
  set_page_writeback(pg);
  unlock_page(pg);
  end_page_writeback(pg);
  return 0;
}

inline const address_space_operations accounting_aops = {
    .writepage = logging_writepage,
    .readpage = simple_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nullptr,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Exact global counters: the per-CPU deltas summed in.
inline long vm_count(zone_stat_item item) {
  long sum = 0;
  for_each_populated_zone(z) sum += static_cast<long>(zone_page_state_snapshot(z, item));
  return sum;
}

struct accounting_file {
  ramfs_mount m;
  backing_dev_info bdi = {.name = "ktest", .ra_pages = 0, .capabilities = 0};
  inode* ino;
  address_space* mapping;

  accounting_file() {
    bdi_init(&bdi);
    ino = ramfs_get_inode(m.sb(), nullptr, S_IFREG | 0644, 0);
    mapping = ino->i_mapping;
    mapping->bdi = &bdi;
    mapping->a_ops = &accounting_aops;
    written = {};
  }
  ~accounting_file() {
    truncate_inode_pages(mapping, 0);
    iput(ino);
    bdi_destroy(&bdi);
  }
  // A valid page at index, locked and referenced.
  page* grab(u32 index) {
    page* pg = grab_cache_page_write_begin(mapping, index, 0);
    if (pg) SetPageUptodate(pg);
    return pg;
  }
  // A valid page at index, dirtied and released.
  void dirty(u32 index) {
    page* pg = grab(index);
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
  }
};

}  // namespace zelvo::ktest
