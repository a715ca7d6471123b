// Delayed allocation: a buffered write into a hole allocates nothing; it
// reserves space for the block and an estimate of the metadata it may need,
// and marks the buffer delayed. Writeback allocates the delayed blocks
// (the allocator's per-file preallocation keeps them contiguous) and
// settles the reservation. Reserving at write time is what keeps writeback
// from running out of space: a write that cannot reserve fails at once with
// -ENOSPC instead of losing its data later.
#include "ext4.h"
#include "../jbd2/jbd2.h"

#include <zelvo/bug.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

s64 positive(s64 v) { return v < 0 ? 0 : v; }

// The block number of delayed buffers until writeback allocates them: out
// of every volume's range.
u64 delayed_placeholder(ext4_sb_info* sbi) {
  return ext4_blocks_count(sbi) > 0xFFFFFFFFFFFF0000ull ? ~0ull : 0xFFFFFFFFFFFF0000ull;
}

}  // namespace

u32 ext4_calc_metadata_amount(inode* inode, u64 lblk) {
  return (EXT4_I(inode)->i_inode_flags & inode_flag_extents) ? ext4_ext_calc_metadata_amount(inode, lblk)
                                                               : ext4_ind_calc_metadata_amount(inode, lblk);
}

namespace {

// Reserves the metadata estimate for block lblk and, unless its cluster
// is accounted for already, one data cluster.
int da_reserve_space(inode* inode, u64 lblk, bool data) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  spin_lock(&ei->i_reservation_lock);
  u32 saved_run = ei->i_meta_estimate_run;
  u64 saved_last = ei->i_meta_estimate_last_block;
  u32 md = ext4_calc_metadata_amount(inode, lblk);
  md = (md + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
  if (ext4_claim_free_clusters(sbi, md + (data ? 1 : 0))) {
    ei->i_meta_estimate_run = saved_run;
    ei->i_meta_estimate_last_block = saved_last;
    spin_unlock(&ei->i_reservation_lock);
    return -ENOSPC;
  }
  if (data) ei->i_reserved_data_blocks++;
  ei->i_reserved_meta_blocks += md;
  spin_unlock(&ei->i_reservation_lock);
  return 0;
}

// Under i_reservation_lock: with no data reservation left, the unused
// metadata estimate goes back too.
void drop_meta_if_idle(ext4_sb_info* sbi, ext4_incore_inode* ei) {
  if (ei->i_reserved_data_blocks) return;
  percpu_counter_sub(&sbi->s_dirty_clusters_counter, ei->i_reserved_meta_blocks);
  ei->i_reserved_meta_blocks = 0;
  ei->i_meta_estimate_run = 0;
}

}  // namespace

u32 ext4_da_cluster_released(inode* inode, u64 lblk) {
  if (EXT4_SB(inode->i_sb)->s_cluster_ratio == 1) return 1;
  return ext4_find_delalloc_cluster(inode, static_cast<u32>(lblk)) ? 0 : 1;
}

void ext4_da_release_cluster(inode* inode, u64 lblk) {
  if (ext4_da_cluster_released(inode, lblk)) ext4_da_release_space(inode, 1);
}

void ext4_da_release_space(inode* inode, u32 to_free) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  spin_lock(&ei->i_reservation_lock);
  if (to_free > ei->i_reserved_data_blocks) {
    ext4_warning(inode->i_sb, "ext4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks",
                 static_cast<unsigned long>(inode->i_ino), to_free, ei->i_reserved_data_blocks);
    WARN_ON(1);
    to_free = ei->i_reserved_data_blocks;
  }
  ei->i_reserved_data_blocks -= to_free;
  drop_meta_if_idle(sbi, ei);
  percpu_counter_sub(&sbi->s_dirty_clusters_counter, to_free);
  spin_unlock(&ei->i_reservation_lock);
}

namespace {

// Reserves the hole at iblock and records it delayed, under i_data_sem
// so that writeback, which maps under it held for writing, sees both or
// neither. On a bigalloc volume a cluster that holds delayed blocks
// carries one data reservation for all of them. The extent status entry
// is what tells later writes and writeback the cluster is reserved: if
// it cannot be recorded, the reservation goes back and the write fails.
int reserve_delayed_block(inode* inode, u64 iblock) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_read(&ei->i_data_sem);
  bool data = EXT4_SB(inode->i_sb)->s_cluster_ratio == 1 || !ext4_find_delalloc_cluster(inode, static_cast<u32>(iblock));
  int err = da_reserve_space(inode, iblock, data);
  if (!err) {
    err = ext4_es_insert_extent(inode, static_cast<u32>(iblock), 1, ~0ull, es_status_delayed);
    if (err) ext4_da_release_space(inode, data ? 1 : 0);
  }
  up_read(&ei->i_data_sem);
  return err;
}

}  // namespace

// get_block of delayed writes: blocks the file has are mapped as for an
// immediate write; a hole is reserved and mapped to the placeholder.
int ext4_da_get_block_prep(inode* inode, u64 iblock, buffer_head* bh, int create) {
  BUG_ON(!create || bh->b_size != inode->i_sb->s_blocksize);
  if (iblock > 0xFFFFFFFFull) return -EFBIG;
  int ret;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (ei->i_inode_flags & inode_flag_extents) {
    // Unwritten extents (preallocated space) count as blocks the file has.
    ext4_ext_found found;
    down_read(&ei->i_data_sem);
    ret = ext4_ext_lookup(inode, static_cast<u32>(iblock), &found);
    up_read(&ei->i_data_sem);
  } else {
    u64 pblk = 0;
    ret = ext4_map_blocks_read(inode, static_cast<u32>(iblock), 1, &pblk, nullptr);
  }
  if (ret < 0) return ret;
  if (ret > 0) return ext4_get_block_prepare(inode, iblock, bh, 1);
  int err = reserve_delayed_block(inode, iblock);
  if (err) return err;
  map_bh(bh, inode->i_sb->s_bdev, delayed_placeholder(EXT4_SB(inode->i_sb)));
  set_buffer_new(bh);
  bh_set(bh, BHF_DELAYED);
  return 0;
}

namespace {

// The write falls back to immediate allocation (private word 1) when free
// space runs low, before reservations could fail.
int ext4_da_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata) {
  inode* inode = mapping->host;
  super_block* sb = inode->i_sb;
  // An inline file takes the write into the inode while it fits.
  int inl = ext4_da_write_inline_data_begin(mapping, inode, pos, len, flags, pagep, fsdata);
  if (inl < 0) return inl;
  if (inl == 1) return 0;
  if (ext4_nonda_switch(sb)) {
    *fsdata = reinterpret_cast<void*>(1);
    return ext4_write_begin(f, mapping, pos, len, flags, pagep, fsdata);
  }
  *fsdata = nullptr;
  int retries = 0;
  for (;;) {
    int err;
    {
      ext4_handle_guard handle(sb, 2, 1);
      if (handle.err) return handle.err;
      err = block_write_begin(mapping, pos, len, flags, pagep, ext4_da_get_block_prep);
    }
    if (!err) return 0;
    if (pos + len > i_size_read(inode)) ext4_truncate_failed_write(inode, pos + len);
    if (err != -ENOSPC || !ext4_should_retry_alloc(sb, &retries)) return err;
  }
}

// Whether the block holding the byte before end, in the locked page, is
// delayed.
bool ends_in_delayed_block(page* pg, s64 end, u32 blkbits) {
  if (!page_has_buffers(pg)) return false;
  u32 offset = static_cast<u32>((end - 1) & (PAGE_SIZE - 1));
  buffer_head* bh = page_buffers(pg);
  for (u32 i = offset >> blkbits; i; --i) bh = bh->b_next_in_page;
  return buffer_delay(bh);
}

// A size that only a delayed block backs reaches the record when
// writeback has allocated the block (da_writeback.cpp), not at every
// appended page: a crash before that leaves the file ending with its
// allocated data rather than in a hole the data never reached.
int ext4_da_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  inode* inode = mapping->host;
  s64 end = pos + copied;
  if (reinterpret_cast<unsigned long>(fsdata) == ext4_inline_write_mark)
    return ext4_da_write_inline_data_end(inode, pos, len, copied, pg);
  if (!fsdata && copied && end > i_size_read(inode) && ends_in_delayed_block(pg, end, inode->i_blkbits))
    EXT4_I(inode)->i_delayed_size = end;
  return ext4_generic_write_end(f, mapping, pos, len, copied, pg, fsdata);
}

// Delayed buffers at or after offset lose their reservation with the page.
void ext4_da_invalidatepage(page* pg, unsigned long offset) {
  BUG_ON(!PageLocked(pg));
  if (page_has_buffers(pg)) {
    inode* inode = page_mapping_cache(pg)->host;
    buffer_head* head = page_buffers(pg);
    buffer_head* bh = head;
    unsigned long start = 0;
    u32 released = 0;
    u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - inode->i_blkbits);
    do {
      if (start >= offset && buffer_delay(bh)) {
        bh_clear(bh, BHF_DELAYED);
        ext4_es_remove_extent(inode, static_cast<u32>(block), 1);
        released += ext4_da_cluster_released(inode, block);
      }
      block++;
      start += bh->b_size;
      bh = bh->b_next_in_page;
    } while (bh != head);
    if (released) ext4_da_release_space(inode, released);
  }
  block_invalidatepage(pg, offset);
}

}  // namespace

bool ext4_nonda_switch(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  s64 free = positive(percpu_counter_read(&sbi->s_free_clusters_counter)) << sbi->s_cluster_bits;
  s64 dirty = positive(percpu_counter_read(&sbi->s_dirty_clusters_counter));
  // Writing back what is promised turns promises into allocations.
  if (dirty && free < 2 * dirty) bdi_start_writeback(sb->s_bdi, 0x7FFFFFFF, WB_REASON_FS_FREE_SPACE);
  s64 margin = static_cast<s64>(4) * percpu_counter_batch * nr_cpu_ids;
  return 2 * free < 3 * dirty || free < dirty + margin;
}

void ext4_da_update_reserve_space(inode* inode, u32 used) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  spin_lock(&ei->i_reservation_lock);
  if (used > ei->i_reserved_data_blocks) {
    ext4_warning(inode->i_sb, "%s: ino %lu, used %d with only %d reserved data blocks", __func__,
                 static_cast<unsigned long>(inode->i_ino), used, ei->i_reserved_data_blocks);
    WARN_ON(1);
    used = ei->i_reserved_data_blocks;
  }
  u32 allocated = ei->i_meta_blocks_allocated;
  if (allocated > ei->i_reserved_meta_blocks) {
    ext4_warning(inode->i_sb,
                 "ino %lu, allocated %d with only %d reserved metadata blocks (releasing %d blocks with reserved %d data "
                 "blocks)",
                 static_cast<unsigned long>(inode->i_ino), allocated, ei->i_reserved_meta_blocks, used,
                 ei->i_reserved_data_blocks);
    WARN_ON(1);
    allocated = ei->i_reserved_meta_blocks;
  }
  ei->i_reserved_data_blocks -= used;
  ei->i_reserved_meta_blocks -= allocated;
  percpu_counter_sub(&sbi->s_dirty_clusters_counter, used + allocated);
  ei->i_meta_blocks_allocated = 0;
  drop_meta_if_idle(sbi, ei);
  spin_unlock(&ei->i_reservation_lock);
}

const address_space_operations ext4_da_aops = {
    .writepage = ext4_da_writepage,
    .readpage = ext4_readpage,
    .writepages = ext4_da_writepages,
    .readpages = ext4_readpages,
    .write_begin = ext4_da_write_begin,
    .write_end = ext4_da_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_da_invalidatepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
};

void ext4_set_aops(inode* inode) {
  const address_space_operations* ops;
  u32 mode = inode_data_mode(inode);
  if (mode == mount_opt_data_journal) ops = &ext4_journalled_aops;
  else if (S_ISREG(inode->i_mode) && ext4_should_use_delalloc(inode)) ops = &ext4_da_aops;
  else if (mode == mount_opt_data_ordered) ops = &ext4_ordered_aops;
  else ops = &ext4_writeback_aops;
  inode->i_mapping->a_ops = ops;
}

// Starts writeback of a file that holds delayed blocks, so that they get
// their blocks now rather than when the flusher comes by.
int ext4_alloc_da_blocks(inode* inode) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ei->i_reserved_data_blocks && !ei->i_reserved_meta_blocks) return 0;
  return filemap_flush(inode->i_mapping);
}

}  // namespace zelvo
