// Writeback of files with delayed allocation. writepages walks the dirty
// pages of the range in index order and collects the longest run of
// consecutive pages whose dirty buffers need blocks (write_cache_pages_da),
// allocates the whole run of blocks with one mapping request inside one
// journal handle, started before the pages are locked
// (mpage_da_map_and_submit), gives the delayed buffers their blocks and
// hands the pages to the page-I/O layer in multi-page bios
// (mpage_da_submit_io, page_io.cpp). writepage, for single pages (reclaim),
// writes pages whose blocks are all allocated and leaves the others dirty
// for writepages.
#include "ext4.h"
#include "../jbd2/jbd2.h"

#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// The buffer state a run of blocks keeps: what decides how it is mapped.
constexpr u32 run_state_mask =
    (1u << BHF_UPTODATE) | (1u << BHF_MAPPED) | (1u << BHF_DELAYED) | (1u << BHF_UNWRITTEN);
constexpr u32 run_needs_blocks = (1u << BHF_DELAYED) | (1u << BHF_UNWRITTEN);

// Commits forced for space in one writepages call before it gives up and
// leaves the pages dirty.
constexpr int max_space_commits = 4;

// The run one writeback pass collects: a run of locked consecutive pages
// [first_page, next_page) and, inside it, a run of logical blocks with
// one buffer state that needs blocks.
struct mpage_da_extent {
  inode* inode;
  u64 first_block;
  u32 size;  // bytes; 0 = no run of blocks
  u32 state;
  u32 first_page;
  u32 next_page;
  writeback_control* wbc;
  bool io_done;
  u32 pages_written;
  u32 blocks_mapped;  // by the run's mapping request
  int result;         // -ENOSPC: allocation failed while the volume has free clusters
};

u32 run_blocks(const mpage_da_extent* mpd) { return mpd->size >> mpd->inode->i_blkbits; }

bool is_committing(super_block* sb) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  return j && j->j_committing_task == get_current();
}

// Calls fn(page) on each page of [first, next) of the mapping, in batches;
// the pages are locked by the run, so they are all there.
template <typename Fn>
void for_each_run_page(address_space* mapping, u32 first, u32 next, Fn fn) {
  pagevec pvec;
  pagevec_init(&pvec, 0);
  u32 index = first;
  while (index < next) {
    u32 want = next - index < PAGEVEC_SIZE ? next - index : PAGEVEC_SIZE;
    u32 n = pagevec_lookup(&pvec, mapping, index, want);
    if (!n) break;
    for (u32 i = 0; i < n; ++i) {
      page* pg = pvec.pages[i];
      if (pg->index >= next) break;
      index = pg->index + 1;
      fn(pg);
    }
    pagevec_release(&pvec);
  }
}

// The mapped range a run's buffers take their blocks from.
struct da_mapping {
  u64 lblk;
  u64 pblk;
  u32 len;
  u32 flags;
};

// Gives the page's buffers inside the mapped range their blocks.
void map_page_buffers(inode* inode, page* pg, const da_mapping* map) {
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - inode->i_blkbits);
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (block >= map->lblk && block < map->lblk + map->len) {
      u64 pblk = map->pblk + (block - map->lblk);
      if (buffer_delay(bh)) {
        bh_clear(bh, BHF_DELAYED);
        map_bh(bh, inode->i_sb->s_bdev, pblk);
      } else if ((buffer_unwritten(bh) || buffer_mapped(bh)) && bh->b_blocknr != pblk) {
        // Mapped once and now elsewhere: the block map changed under the
        // page. The buffer keeps the block it was read from.
        ext4_warning(inode->i_sb, "ino %lu: block %llu mapped to %llu, buffer at %llu",
                     static_cast<unsigned long>(inode->i_ino), static_cast<unsigned long long>(block),
                     static_cast<unsigned long long>(pblk), static_cast<unsigned long long>(bh->b_blocknr));
      }
      // Unwritten space turns written once the page's write completed.
      if (map->flags & map_uninit) bh_set(bh, BHF_UNINIT);
      bh_clear(bh, BHF_UNWRITTEN);
    }
    bh = bh->b_next_in_page;
    block++;
  } while (bh != head);
}

bool page_still_needs_blocks(page* pg) {
  if (!page_has_buffers(pg)) return false;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (ext4_bh_delay_or_unwritten(bh)) return true;
    bh = bh->b_next_in_page;
  } while (bh != head);
  return false;
}

// Writes the run's locked pages: each gets the blocks of the mapping (when
// there is one) and goes to the disk, unless a buffer still waits for its
// block; that page is only unlocked and stays dirty. A page with buffers
// that no write reserved (dirtied through a mapping) goes to writepage,
// which allocates them. Returns the first error.
int mpage_da_submit_io(mpage_da_extent* mpd, const da_mapping* map) {
  inode* inode = mpd->inode;
  BUG_ON(mpd->next_page <= mpd->first_page);
  ext4_io_submit_state io{};
  int err = 0;
  for_each_run_page(inode->i_mapping, mpd->first_page, mpd->next_page, [&](page* pg) {
    BUG_ON(!PageLocked(pg) || PageWriteback(pg));
    if (map && page_has_buffers(pg)) map_page_buffers(inode, pg, map);
    if (page_still_needs_blocks(pg)) {
      unlock_page(pg);
      return;
    }
    int ret;
    if (!clear_page_dirty_for_io(pg)) {
      unlock_page(pg);
      return;
    }
    if (ext4_page_needs_blocks(inode, pg)) ret = ext4_writepage(pg, mpd->wbc);
    else ret = ext4_bio_write_page(&io, pg, ext4_page_len(inode, pg), mpd->wbc);
    if (!ret) mpd->pages_written++;
    else if (!err) err = ret;
  });
  ext4_io_submit(&io);
  return err;
}

// Allocation failed for good: the run's data cannot reach the disk. The
// pages leave the cache, clean (the delayed buffers give back their
// reservation and their extent status entries): a later read finds what
// the disk holds, and no later writeback allocates for them unreserved.
// The file's mapping carries the error so that fsync reports the loss.
void discard_run_pages(mpage_da_extent* mpd) {
  address_space* mapping = mpd->inode->i_mapping;
  for_each_run_page(mapping, mpd->first_page, mpd->next_page, [&](page* pg) {
    BUG_ON(!PageLocked(pg) || PageWriteback(pg));
    ClearPageUptodate(pg);
    truncate_inode_page(mapping, pg);
    unlock_page(pg);
  });
  mapping_set_error(mapping, -EIO);
}

void report_failed_allocation(mpage_da_extent* mpd, int err) {
  inode* inode = mpd->inode;
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_msg(sb, KERN_CRIT,
           "delayed block allocation failed for inode %lu at logical offset %llu with max blocks %zd with error %d",
           static_cast<unsigned long>(inode->i_ino), static_cast<unsigned long long>(mpd->first_block),
           static_cast<ssize_t>(run_blocks(mpd)), err);
  ext4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost");
  if (err != -ENOSPC) return;
  ext4_msg(sb, KERN_CRIT, "Total free blocks count %lld",
           static_cast<long long>(EXT4_C2B(sbi, ext4_count_free_clusters(sb))));
  ext4_msg(sb, KERN_CRIT, "Free/Dirty block details");
  ext4_msg(sb, KERN_CRIT, "free_blocks=%lld",
           static_cast<long long>(percpu_counter_sum(&sbi->s_free_clusters_counter) << sbi->s_cluster_bits));
  ext4_msg(sb, KERN_CRIT, "dirty_blocks=%lld",
           static_cast<long long>(percpu_counter_sum(&sbi->s_dirty_clusters_counter) << sbi->s_cluster_bits));
  ext4_msg(sb, KERN_CRIT, "Block reservation details");
  ext4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", ei->i_reserved_data_blocks);
  ext4_msg(sb, KERN_CRIT, "i_reserved_meta_blocks=%u", ei->i_reserved_meta_blocks);
}

// The size the allocated blocks back goes to the record in the handle
// that allocated them: a size that delayed writes set waits for this.
// The record is stored even when the size did not grow: with no delayed
// block left it takes the file size.
void raise_disk_size(inode* inode, u64 end_block) {
  ext4_incore_inode* ei = EXT4_I(inode);
  s64 size = i_size_read(inode);
  if (end_block << inode->i_blkbits < static_cast<u64>(size)) size = static_cast<s64>(end_block << inode->i_blkbits);
  down_write(&ei->i_data_sem);
  if (size > ei->i_disk_size) ei->i_disk_size = size;
  up_write(&ei->i_data_sem);
  ext4_refresh_inode_record(inode);
}

// Maps the run of blocks with one request. 0 with *map filled, -EAGAIN
// (nothing mapped, the pages are just written as they are) or the error.
int map_run(mpage_da_extent* mpd, da_mapping* map) {
  bool delayed = mpd->state & (1u << BHF_DELAYED);
  u64 pblk = 0;
  u32 result_flags = 0;
  int got = ext4_map_reserved_run(mpd->inode, static_cast<u32>(mpd->first_block), run_blocks(mpd), delayed, &pblk,
                                  &result_flags);
  if (got < 0) return got;
  *map = {mpd->first_block, pblk, static_cast<u32>(got), result_flags};
  return 0;
}

// Allocates the run of blocks and writes the run of pages; the run is
// done afterwards. Allocation short of space while the volume has free
// clusters (blocks freed by the running transaction) leaves the pages
// dirty with -ENOSPC in the run's result; any other failure loses the
// run's data.
void mpage_da_map_and_submit(mpage_da_extent* mpd) {
  inode* inode = mpd->inode;
  da_mapping map{};
  bool mapped = false;
  if (mpd->size && (mpd->state & run_needs_blocks)) {
    int err = map_run(mpd, &map);
    if (err == -ENOSPC && ext4_count_free_clusters(inode->i_sb)) {
      mpd->result = -ENOSPC;
    } else if (err && err != -EAGAIN) {
      if (!(EXT4_SB(inode->i_sb)->s_mount_flags & mount_flag_aborted)) report_failed_allocation(mpd, err);
      discard_run_pages(mpd);
      mpd->io_done = true;
      return;
    }
    mapped = !err;
    if (mapped) mpd->blocks_mapped = map.len;
    // Blocks given written space carry ordered data: the commit that
    // records them waits for the pages. Unwritten space reads as zeros
    // until the write completed and converted it.
    if (mapped && !(map.flags & map_unwritten)) ext4_file_ordered_inode(inode);
    if (mapped) raise_disk_size(inode, map.lblk + map.len);
  }
  int err = mpage_da_submit_io(mpd, mapped ? &map : nullptr);
  if (err && !mpd->result) mpd->result = err;
  mpd->io_done = true;
}

// A delayed buffer past the end of the file (a write that copied nothing
// there) gets no block: it gives its reservation back instead.
void drop_delayed_beyond_eof(inode* inode, buffer_head* bh, u64 block) {
  bh_clear(bh, BHF_DELAYED);
  clear_buffer_mapped(bh);
  clear_buffer_dirty(bh);
  ext4_es_remove_extent(inode, static_cast<u32>(block), 1);
  ext4_da_release_cluster(inode, block);
}

// Adds a block needing allocation to the run of blocks: true when that
// submitted the run instead.
bool add_block(mpage_da_extent* mpd, u64 block, u32 state) {
  inode* inode = mpd->inode;
  u32 n = run_blocks(mpd);
  // One request maps at most 8 MiB; a block map takes two blocks per
  // scattered block, and the run's handle covers 64 of them.
  u32 max_blocks = (EXT4_I(inode)->i_inode_flags & inode_flag_extents) ? (8u << 20) >> inode->i_blkbits : 64;
  state &= run_state_mask;
  if (n == 0) {
    mpd->first_block = block;
    mpd->size = 1u << inode->i_blkbits;
    mpd->state = state;
    return false;
  }
  if (n < max_blocks && block == mpd->first_block + n && state == mpd->state) {
    mpd->size += 1u << inode->i_blkbits;
    return false;
  }
  mpage_da_map_and_submit(mpd);
  return true;
}

// Adds a locked page to the run: true when one of its buffers submitted
// the run.
bool add_page(mpage_da_extent* mpd, page* pg) {
  inode* inode = mpd->inode;
  if (mpd->next_page != pg->index) mpd->first_page = pg->index;
  mpd->next_page = pg->index + 1;
  if (!page_has_buffers(pg)) return false;
  u32 bits = inode->i_blkbits;
  u64 end = (static_cast<u64>(i_size_read(inode)) + (1u << bits) - 1) >> bits;
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (buffer_delay(bh) && buffer_dirty(bh) && block >= end) {
      drop_delayed_beyond_eof(inode, bh, block);
    } else if (ext4_bh_delay_or_unwritten(bh)) {
      if (add_block(mpd, block, bh->b_state)) return true;
    } else if (buffer_dirty(bh) && buffer_mapped(bh) && mpd->size == 0) {
      mpd->state = bh->b_state & run_state_mask;
    }
    bh = bh->b_next_in_page;
    block++;
  } while (bh != head);
  return false;
}

// A locked page that writeback no longer concerns.
bool page_left_run(page* pg, address_space* mapping, const writeback_control* wbc) {
  return pg->mapping != mapping || !PageDirty(pg) || (PageWriteback(pg) && wbc->sync_mode != WB_SYNC_ALL);
}

// Collects the next run of the request's range: 0 when the range ran out
// (or the budget, for background writeback) with the run still open, 1
// when the run was submitted. *done_index is the page after the last one
// looked at.
int write_cache_pages_da(address_space* mapping, writeback_control* wbc, mpage_da_extent* mpd, u32* done_index) {
  inode* inode = mapping->host;
  *mpd = {};
  mpd->wbc = wbc;
  mpd->inode = inode;
  u32 index = static_cast<u32>(wbc->range_start >> PAGE_SHIFT);
  u32 end = static_cast<u32>(wbc->range_end >> PAGE_SHIFT);
  if ((wbc->range_end >> PAGE_SHIFT) > 0xFFFFFFFFll) end = ~0u;
  u32 tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
  long budget = wbc->nr_to_write;
  *done_index = index;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (index <= end) {
    u32 want = (end - index < PAGEVEC_SIZE - 1 ? end - index : PAGEVEC_SIZE - 1) + 1;
    u32 n = pagevec_lookup_tag(&pvec, mapping, &index, tag, want);
    if (!n) return 0;
    for (u32 i = 0; i < n; ++i) {
      page* pg = pvec.pages[i];
      if (pg->index > end) {
        pagevec_release(&pvec);
        return 0;
      }
      *done_index = pg->index + 1;
      if (mpd->next_page != mpd->first_page && mpd->next_page != pg->index) {
        mpage_da_map_and_submit(mpd);
        pagevec_release(&pvec);
        return 1;
      }
      lock_page(pg);
      if (page_left_run(pg, mapping, wbc)) {
        unlock_page(pg);
        continue;
      }
      wait_on_page_writeback(pg);
      if (add_page(mpd, pg)) {
        pagevec_release(&pvec);
        return 1;
      }
      if (--budget <= 0 && wbc->sync_mode != WB_SYNC_ALL) {
        pagevec_release(&pvec);
        return 0;
      }
    }
    pagevec_release(&pvec);
    if (!index) return 0;  // wrapped past the last index
    cond_resched();
  }
  return 0;
}

// Credits of one run: the blocks the inode has reserved, as one chunk; a
// block map takes two blocks per scattered block, so its estimate is kept
// to 64 blocks' worth.
int run_credits(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 blocks = ei->i_reserved_data_blocks << EXT4_SB(inode->i_sb)->s_cluster_bits;
  if (!(ei->i_inode_flags & inode_flag_extents) && blocks > 64) blocks = 64;
  return ext4_chunk_trans_blocks(inode, blocks);
}

// Blocks freed by a transaction come back when it commits: a run short
// of space commits and is collected again, a few times at most, and never
// from inside a handle or the commit.
bool commit_for_space(super_block* sb, int* commits) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j || (*commits)++ >= max_space_commits || j->j_committing_task == get_current() ||
      jbd2_journal_current_handle(j))
    return false;
  jbd2_journal_force_commit_nested(j);
  return true;
}

// One pass over the request's range, run by run, each run under a handle
// started before its pages are locked (the order of the write path).
// *io_done tells whether any run was written.
int writeback_pass(address_space* mapping, writeback_control* wbc, u32* done_index, bool* io_done) {
  inode* inode = mapping->host;
  super_block* sb = inode->i_sb;
  int commits = 0, idle = 0;
  int err = 0;
  while (!err && wbc->nr_to_write > 0) {
    mpage_da_extent mpd;
    int ret;
    {
      ext4_handle_guard handle(sb, 2, run_credits(inode));
      if (handle.err) {
        ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", "ext4_da_writepages",
                 wbc->nr_to_write, static_cast<unsigned long>(inode->i_ino), handle.err);
        return handle.err;
      }
      ret = write_cache_pages_da(mapping, wbc, &mpd, done_index);
      if (!mpd.io_done && mpd.next_page != mpd.first_page) {
        mpage_da_map_and_submit(&mpd);
        ret = 1;
      }
      wbc->nr_to_write -= mpd.pages_written;
    }
    if (mpd.result == -ENOSPC && commit_for_space(sb, &commits)) continue;
    if (ret == 1 && !mpd.result && !mpd.pages_written && !mpd.blocks_mapped) {
      // Nothing moved (the mapping asked for a fresh handle, -EAGAIN):
      // collected again a few times; the pages stay dirty, and a
      // writeback that cannot get on says so.
      if (++idle > max_space_commits) err = -EIO;
    } else if (ret == 1) {
      err = mpd.result;
      *io_done = true;
    } else if (wbc->nr_to_write > 0) {
      break;  // nothing more to write
    }
  }
  return err;
}

// The page budget of the request, raised so that runs stay long: the
// allocator sees large requests. whole: a request for the whole file, not
// cyclic. Returns the bump.
long raise_budget(inode* inode, writeback_control* wbc, bool whole, u32 index) {
  s64 max_pages = static_cast<s64>(EXT4_SB(inode->i_sb)->s_max_writeback_mb_bump) << 8;
  if (max_pages > 0x7FFFFFFF) max_pages = 0x7FFFFFFF;
  // A budget at the limit is never raised (and is not multiplied).
  if (wbc->nr_to_write >= max_pages) return 0;
  s64 wanted = whole ? static_cast<s64>(wbc->nr_to_write) * 8
                     : ext4_num_dirty_pages(inode, index, static_cast<u32>(max_pages));
  if (wanted > max_pages) wanted = max_pages;
  if (wbc->nr_to_write >= wanted) return 0;
  long bump = static_cast<long>(wanted - wbc->nr_to_write);
  wbc->nr_to_write = static_cast<long>(wanted);
  return bump;
}

}  // namespace

bool ext4_bh_delay_or_unwritten(buffer_head* bh) {
  return buffer_dirty(bh) && (buffer_delay(bh) || buffer_unwritten(bh));
}

u32 ext4_num_dirty_pages(inode* inode, u32 index, u32 max_pages) {
  if (!max_pages) return 0;
  address_space* mapping = inode->i_mapping;
  u32 count = 0;
  u32 expected = index;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  for (;;) {
    u32 n = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, PAGEVEC_SIZE);
    if (!n) return count;
    for (u32 i = 0; i < n; ++i) {
      page* pg = pvec.pages[i];
      lock_page(pg);
      bool counted = pg->mapping == mapping && PageDirty(pg) && !PageWriteback(pg) && pg->index == expected &&
                     page_has_buffers(pg);
      if (counted) {
        buffer_head* head = page_buffers(pg);
        buffer_head* bh = head;
        do {
          if (!buffer_delay(bh) && !buffer_unwritten(bh)) counted = false;
          bh = bh->b_next_in_page;
        } while (counted && bh != head);
      }
      unlock_page(pg);
      if (!counted || ++count >= max_pages) {
        pagevec_release(&pvec);
        return count;
      }
      expected++;
    }
    pagevec_release(&pvec);
    if (!index) return count;
  }
}

int ext4_da_writepage(page* pg, writeback_control* wbc) {
  if (!page_has_buffers(pg)) return ext4_writepage(pg, wbc);
  u32 len = ext4_page_len(page_mapping_cache(pg)->host, pg);
  bool waits = false;
  u32 start = 0;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (start < len && ext4_bh_delay_or_unwritten(bh)) waits = true;
    start += bh->b_size;
    bh = bh->b_next_in_page;
  } while (bh != head);
  if (!waits) return ext4_writepage(pg, wbc);
  // Blocks are allocated by writepages alone, which starts its handle
  // before it locks pages. Starting one here, under this page's lock,
  // could wait for a commit that waits for such a writeback, itself
  // waiting for this page. The page keeps its data and stays dirty.
  redirty_page_for_writepage(wbc, pg);
  unlock_page(pg);
  return 0;
}

int ext4_da_writepages(address_space* mapping, writeback_control* wbc) {
  inode* inode = mapping->host;
  super_block* sb = inode->i_sb;
  if (!mapping->nrpages || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  if (EXT4_SB(sb)->s_mount_flags & mount_flag_aborted) return -EROFS;
  // The commit writing an ordered file's pages cannot wait for a commit
  // itself, and the pages it must write need no blocks: writepage leaves
  // the delayed ones dirty.
  if (is_committing(sb)) return generic_writepages(mapping, wbc);
  s64 saved_start = wbc->range_start;
  bool whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX_WB;
  bool cyclic = wbc->range_cyclic;
  u32 index, cycle_end = 0;
  bool cycle_pending = false;
  if (cyclic) {
    index = mapping->writeback_index;
    cycle_pending = index != 0;
    cycle_end = index;
    wbc->range_start = static_cast<s64>(index) << PAGE_SHIFT;
    wbc->range_end = LLONG_MAX_WB;
    wbc->range_cyclic = 0;
  } else {
    index = static_cast<u32>(wbc->range_start >> PAGE_SHIFT);
  }
  long bump = raise_budget(inode, wbc, whole && !cyclic, index);
  u32 done_index = index;
  bool io_done = false;
  int err;
  for (;;) {
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
      u32 end = (wbc->range_end >> PAGE_SHIFT) > 0xFFFFFFFFll ? ~0u : static_cast<u32>(wbc->range_end >> PAGE_SHIFT);
      tag_pages_for_writeback(mapping, index, end);
    }
    // No block-layer plug around the runs: the allocator reads bitmaps,
    // and a read held back in the plug would never complete under it.
    err = writeback_pass(mapping, wbc, &done_index, &io_done);
    if (err || io_done || !cycle_pending) break;
    // Nothing written from the cyclic start: wrap round to the pages
    // before it, once.
    cycle_pending = false;
    index = 0;
    wbc->range_start = 0;
    wbc->range_end = (static_cast<s64>(cycle_end) << PAGE_SHIFT) - 1;
  }
  wbc->range_cyclic = cyclic;
  if (cyclic || (whole && wbc->nr_to_write > 0)) mapping->writeback_index = done_index;
  wbc->nr_to_write -= bump;
  wbc->range_start = saved_start;
  return err;
}

}  // namespace zelvo
