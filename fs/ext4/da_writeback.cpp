// Writeback of files with delayed allocation. writepages collects the
// dirty pages of the range in index order into runs of up to 8 MiB, each
// under one journal handle started before its pages are locked; the
// delayed buffers of a run are allocated a stretch at a time (consecutive
// logical blocks in one allocation request, so the allocator sees the
// whole stretch and the extent tree takes it as one extent), then the
// run's pages go to the disk in multi-page bios (page_io.cpp). writepage, for single
// pages (reclaim, pages that cannot join a bio), writes pages whose blocks
// are all allocated and leaves the others dirty for writepages.
#include "ext4.h"
#include "../jbd2/jbd2.h"

#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

bool page_has_delayed_buffers(page* pg) {
  if (!page_has_buffers(pg)) return false;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  do {
    if (buffer_delay(bh)) return true;
    bh = bh->b_next_in_page;
  } while (bh != head);
  return false;
}

// Blocks freed by a transaction come back when it commits: after -ENOSPC
// writeback commits and tries again, unless this task is the commit.
bool commit_for_space(super_block* sb, int* retries) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  if (!j || (*retries)++ >= 4 || j->j_committing_task == get_current() || jbd2_journal_current_handle(j))
    return false;
  return ext4_force_commit(sb) == 0;
}

bool is_committing(super_block* sb) {
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  return j && j->j_committing_task == get_current();
}

// The locked pages of one run, each with its dirty bit cleared for I/O
// and a reference of the run's own.
struct da_run {
  static constexpr u32 max_pages = (8u << 20) >> PAGE_SHIFT;
  inode* ino;
  writeback_control* wbc;
  u32 nr;
  page* pages[max_pages];
};

// Position in the delayed buffers of locked pages: buffer bh of page at,
// logical block lblk.
struct run_cursor {
  u32 at;
  buffer_head* bh;
  u64 lblk;
};

// The next buffer in logical order; the caller knows it exists (a
// stretch only spans pages whose blocks follow each other).
void advance(page* const* pages, run_cursor* c) {
  c->lblk++;
  c->bh = c->bh->b_next_in_page;
  if (c->bh == page_buffers(pages[c->at])) c->bh = page_buffers(pages[++c->at]);
}

// What allocating delayed buffers did: blocks given to them, and the
// reserved clusters settled by that (a cluster the file held already was
// not reserved).
struct settled {
  u32 blocks = 0;
  u32 clusters = 0;
  u32 written = 0;  // blocks given written space: their data are ordered
  u64 end = 0;      // the logical block after the last one given
};

// Allocates count delayed buffers from c, in as few requests as the
// allocator allows, counting them into *done.
int map_stretch(inode* inode, page* const* pages, run_cursor c, u32 count, settled* done) {
  block_device* bdev = inode->i_sb->s_bdev;
  while (count) {
    // Each request may enter an extent of its own: a handle that cannot
    // take the credits of one more leaves the rest delayed for the next.
    if (done->blocks) {
      int err = ext4_ext_ensure_credits(inode);
      if (err) return err < 0 ? err : -EAGAIN;
    }
    u64 pblk = 0;
    u32 clusters = 0;
    bool uninit = false;
    int got = ext4_map_reserved_run(inode, static_cast<u32>(c.lblk), count, &pblk, &clusters, &uninit);
    if (got < 0) return got;
    if (c.lblk + static_cast<u32>(got) > done->end) done->end = c.lblk + static_cast<u32>(got);
    for (u32 i = 0; i < static_cast<u32>(got); ++i) {
      map_bh(c.bh, bdev, pblk + i);
      // Unwritten space turns written once the page's write completed.
      if (uninit) bh_set(c.bh, BHF_UNINIT);
      bh_clear(c.bh, BHF_DELAYED);
      if (i + 1 < count) advance(pages, &c);
    }
    done->blocks += static_cast<u32>(got);
    if (!uninit) done->written += static_cast<u32>(got);
    done->clusters += clusters;
    count -= static_cast<u32>(got);
  }
  return 0;
}

// The size that the blocks up to end_block back goes to the record in the
// handle that allocated them (a size that delayed writes set waits for
// this; with no delayed block left the record takes the file size).
void store_allocated_size(inode* inode, u64 end_block) {
  ext4_incore_inode* ei = EXT4_I(inode);
  s64 size = i_size_read(inode);
  if (end_block << inode->i_blkbits < static_cast<u64>(size)) size = static_cast<s64>(end_block << inode->i_blkbits);
  down_write(&ei->i_data_sem);
  if (size > ei->i_disk_size) ei->i_disk_size = size;
  up_write(&ei->i_data_sem);
  ext4_refresh_inode_record(inode);
}

// Gives blocks to the delayed buffers inside the file of nr locked pages
// (in index order), settling their reservation; delayed buffers beyond
// the size (a write that copied nothing) just give theirs back. On an
// error the buffers not reached stay delayed, and *failed is the first
// logical block that was not allocated.
int allocate_delayed(inode* inode, page* const* pages, u32 nr, u64* failed) {
  u32 bits = inode->i_blkbits;
  u64 end = (static_cast<u64>(i_size_read(inode)) + (1u << bits) - 1) >> bits;
  settled used;
  u32 beyond = 0, count = 0;
  run_cursor start{};
  int err = 0;
  for (u32 at = 0; at < nr && !err; ++at) {
    if (!page_has_buffers(pages[at])) continue;
    u64 block = static_cast<u64>(pages[at]->index) << (PAGE_SHIFT - bits);
    buffer_head* head = page_buffers(pages[at]);
    buffer_head* bh = head;
    do {
      bool delayed = buffer_delay(bh) && block < end;
      if (count && (!delayed || block != start.lblk + count)) {
        err = map_stretch(inode, pages, start, count, &used);
        count = 0;
        if (err) break;
      }
      if (buffer_delay(bh) && block >= end) {
        bh_clear(bh, BHF_DELAYED);
        clear_buffer_mapped(bh);
        beyond += ext4_da_cluster_released(inode, block);
      } else if (delayed && count++ == 0) {
        start = {at, bh, block};
      }
      bh = bh->b_next_in_page;
      block++;
    } while (bh != head);
  }
  if (count && !err) err = map_stretch(inode, pages, start, count, &used);
  *failed = start.lblk;
  // Blocks placed in clusters the file held settle no data cluster but
  // their metadata estimate, and their data is ordered all the same.
  // Blocks in unwritten extents need no order: they read as zeros until
  // the write completed and converted them.
  if (used.written) ext4_file_ordered_inode(inode);
  if (used.blocks) ext4_da_update_reserve_space(inode, used.clusters);
  if (beyond) ext4_da_release_space(inode, beyond);
  if (used.blocks) store_allocated_size(inode, used.end);
  return err;
}

void report_failed_allocation(inode* inode, u64 block, int err) {
  ext4_msg(inode->i_sb, KERN_CRIT,
           "delayed block allocation failed for inode %lu at logical offset %llu with error %d",
           static_cast<unsigned long>(inode->i_ino), static_cast<unsigned long long>(block), err);
}

// Pages whose allocation did not happen keep their data and stay dirty
// for a later pass; the rest go to the disk, in bios that span pages. A
// page with blocks still to allocate (dirtied without a reservation) goes
// to writepage, which allocates them. The run is left empty.
int submit_run(da_run* run) {
  ext4_io_submit_state io{};
  int err = 0;
  for (u32 i = 0; i < run->nr; ++i) {
    page* pg = run->pages[i];
    int ret = 0;
    if (page_has_delayed_buffers(pg)) {
      redirty_page_for_writepage(run->wbc, pg);
      unlock_page(pg);
    } else if (ext4_page_needs_blocks(run->ino, pg)) {
      ret = ext4_writepage(pg, run->wbc);
    } else {
      ret = ext4_bio_write_page(&io, pg, ext4_page_len(run->ino, pg), run->wbc);
    }
    if (ret && !err) err = ret;
    put_page(pg);
  }
  ext4_io_submit(&io);
  run->nr = 0;
  return err;
}

// Adds the pages of [*index, end] with the tag to the run, in order and
// locked, until it is full or the budget of a background request is
// spent: true when the range may hold more.
bool collect_run(da_run* run, address_space* mapping, u32* index, u32 end, u32 tag, u32* done_index) {
  writeback_control* wbc = run->wbc;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  while (*index <= end) {
    u32 want = end - *index < PAGEVEC_SIZE - 1 ? end - *index + 1 : PAGEVEC_SIZE;
    u32 next = *index;
    u32 n = pagevec_lookup_tag(&pvec, mapping, &next, tag, want);
    if (!n) return false;
    for (u32 i = 0; i < n; ++i) {
      page* pg = pvec.pages[i];
      if (pg->index > end || run->nr == da_run::max_pages) {
        bool more = pg->index <= end;
        *index = more ? pg->index : end + 1;
        pagevec_release(&pvec);
        return more;
      }
      *done_index = pg->index;
      lock_page(pg);
      bool skip = pg->mapping != mapping || !PageDirty(pg) || (PageWriteback(pg) && wbc->sync_mode == WB_SYNC_NONE);
      if (!skip) wait_on_page_writeback(pg);
      if (skip || !clear_page_dirty_for_io(pg)) {
        unlock_page(pg);
        continue;
      }
      get_page(pg);
      run->pages[run->nr++] = pg;
      if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
        *index = pg->index + 1;
        pagevec_release(&pvec);
        return false;
      }
    }
    pagevec_release(&pvec);
    if (!next) return false;  // wrapped past the last index
    *index = next;
    cond_resched();
  }
  return false;
}

// Credits of one run: the blocks the inode has reserved, as one chunk;
// a block map takes two blocks per scattered block, so its estimate is
// kept to 64 blocks' worth.
int run_credits(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 blocks = ei->i_reserved_data_blocks << EXT4_SB(inode->i_sb)->s_cluster_bits;
  if (!(ei->i_inode_flags & inode_flag_extents) && blocks > 64) blocks = 64;
  return ext4_chunk_trans_blocks(inode, blocks);
}

// Writes the tagged pages of [index, end] run by run, each run under a
// handle started before its pages are locked (the order of the write
// path). A run short of space commits the journal (which frees what its
// transaction released) and is collected again.
int write_range(da_run* run, address_space* mapping, u32 index, u32 end, u32 tag, u32* done_index) {
  super_block* sb = run->ino->i_sb;
  int retries = 0;
  bool more = true;
  while (more && index <= end) {
    int err = 0;
    u32 first = index;
    u64 failed = 0;
    {
      ext4_handle_guard handle(sb, 2, run_credits(run->ino));
      if (handle.err) {
        ext4_msg(sb, KERN_CRIT, "%s: jbd2_start: %ld pages, ino %lu; err %d", "ext4_da_writepages",
                 run->wbc->nr_to_write, static_cast<unsigned long>(run->ino->i_ino), handle.err);
        return handle.err;
      }
      more = collect_run(run, mapping, &index, end, tag, done_index);
      if (run->nr) {
        err = allocate_delayed(run->ino, run->pages, run->nr, &failed);
        int io = submit_run(run);
        if (!err) err = io;
      }
    }
    if (err == -EAGAIN) {
      // The run's transaction was full: the pages still delayed go under
      // a new handle.
      if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, first, end);
      index = first;
      more = true;
      continue;
    }
    if (err == -ENOSPC && commit_for_space(sb, &retries)) {
      if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, first, end);
      index = first;
      more = true;
      continue;
    }
    if (err) {
      report_failed_allocation(run->ino, failed, err);
      return err;
    }
  }
  return 0;
}

}  // namespace

int ext4_da_writepage(page* pg, writeback_control* wbc) {
  if (!page_has_delayed_buffers(pg)) return ext4_writepage(pg, wbc);
  // Delayed blocks are allocated by writepages alone, which starts its
  // handle before it locks pages. Starting one here, under this page's
  // lock, could wait for a commit that waits for such a writeback, itself
  // waiting for this page. The page keeps its data and stays dirty.
  redirty_page_for_writepage(wbc, pg);
  unlock_page(pg);
  return 0;
}

int ext4_da_writepages(address_space* mapping, writeback_control* wbc) {
  inode* inode = mapping->host;
  if (!mapping->nrpages || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) return 0;
  // The commit writing an ordered file's pages cannot wait for a commit
  // itself, and the pages it must write need no blocks: writepage leaves
  // the delayed ones dirty.
  if (is_committing(inode->i_sb)) return generic_writepages(mapping, wbc);
  // Without a run the delayed pages could not be written: the caller
  // hears of it rather than finding them still dirty.
  auto* run = static_cast<da_run*>(kmalloc(sizeof(da_run), GFP_NOFS));
  if (!run) return -ENOMEM;
  run->ino = inode;
  run->wbc = wbc;
  run->nr = 0;
  u32 index, end;
  bool whole = !wbc->range_cyclic && wbc->range_start == 0 && wbc->range_end == LLONG_MAX_WB;
  if (wbc->range_cyclic) {
    index = mapping->writeback_index;
    end = ~0u;
  } else {
    index = static_cast<u32>(wbc->range_start >> PAGE_SHIFT);
    end = static_cast<u32>(wbc->range_end >> PAGE_SHIFT);
  }
  u32 tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
  u32 done_index = index;
  // No block-layer plug around the runs: the allocator reads bitmaps,
  // and a read held back in the plug would never complete under it.
  if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, index, end);
  int err = write_range(run, mapping, index, end, tag, &done_index);
  // A cyclic request wraps round to the pages before its start.
  if (!err && wbc->range_cyclic && index && (wbc->nr_to_write > 0 || wbc->sync_mode != WB_SYNC_NONE)) {
    if (tag == PAGECACHE_TAG_TOWRITE) tag_pages_for_writeback(mapping, 0, index - 1);
    err = write_range(run, mapping, 0, index - 1, tag, &done_index);
  }
  if (wbc->range_cyclic || (whole && wbc->nr_to_write > 0)) mapping->writeback_index = done_index;
  kfree(run);
  return err;
}

}  // namespace zelvo
