// Adding a batch of new groups to a mounted volume, in three steps: the
// new groups' bitmaps and tables are prepared beyond the current end,
// where nothing reads them; one transaction then publishes descriptors,
// counts and the descriptor reserve's bookkeeping together, so that after
// a crash the volume has the whole batch or none of it; last, the copies
// of the superblock and the descriptor blocks in the backup groups are
// rewritten, a failure there only marking the volume for a check.
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "mballoc.h"
#include "resize.h"

namespace zelvo {

namespace {

u64 sb_block(super_block* sb) { return EXT4_SB(sb)->s_sb_buffer->b_blocknr; }

// Credits a resize handle starts with and grows by.
constexpr int resize_step_credits = 64;

// Makes sure the handle has credits for the next credits buffers: it grows
// a step at a time, and when its transaction cannot grow any more, what
// was done so far commits and the handle goes on in a new transaction.
// Used where each buffer is complete once filed, so that any prefix of
// the work may commit on its own.
int extend_or_restart_transaction(jbd2_journal_handle* handle, int credits) {
  if (!ext4_handle_valid(handle) || handle->h_credits_left >= credits) return 0;
  int err = jbd2_journal_extend(handle, resize_step_credits);
  if (err <= 0) return err;
  return jbd2_journal_restart(handle, resize_step_credits);
}

// A block's buffer without reading it, zeroed and journalled.
buffer_head* bclean(super_block* sb, u64 block) {
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh) return static_cast<buffer_head*>(ERR_PTR(-ENOMEM));
  int err = ext4_journal_get_create_access(sb, bh);
  if (err) {
    brelse(bh);
    return static_cast<buffer_head*>(ERR_PTR(err));
  }
  lock_buffer(bh);
  memset(bh->b_data, 0, sb->s_blocksize);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  return bh;
}

// A new group's bitmap block, read unless the cache holds it up to date
// (the resize built it); null when it cannot be read.
buffer_head* ext4_get_bitmap(super_block* sb, u64 block) {
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh || bh_uptodate_or_lock(bh)) return bh;
  if (bh_submit_read(bh) == 0) return bh;
  brelse(bh);
  return nullptr;
}

int zero_blocks(super_block* sb, u64 block, u64 count) {
  if (!count) return 0;
  u32 shift = sb->s_blocksize_bits - 9;
  return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS);
}

// ---- Phase 1: the new groups' blocks ----

// Marks a run of new metadata blocks in use in the bitmaps of the batch
// groups it covers (those whose bitmap is built, not left uninitialised).
int set_flexbg_block_bitmap(super_block* sb, jbd2_journal_handle* handle, resize_flex_batch* batch, u64 block,
                            u64 count) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 first_group = batch->groups[0].group;
  while (count) {
    u32 offset;
    u32 group = ext4_group_of_block(sb, block, &offset);
    u64 n = sbi->s_blocks_per_group - offset;
    if (n > count) n = count;
    u32 idx = group - first_group;
    if (idx >= batch->count) return -EINVAL;  // tables are placed in batch groups only
    if (!(batch->bg_flags[idx] & bg_block_uninit)) {
      int err = extend_or_restart_transaction(handle, 1);
      if (err) return err;
      buffer_head* bh = sb_getblk(sb, batch->groups[idx].block_bitmap);
      if (!bh) return -ENOMEM;
      err = ext4_journal_get_write_access(sb, bh);
      if (err) {
        brelse(bh);
        return err;
      }
      ext4_set_bits(bh->b_data, offset, static_cast<u32>(n));
      ext4_dirty_metadata(sb, nullptr, bh);
      brelse(bh);
    }
    block += n;
    count -= n;
  }
  return 0;
}

// The runs of one kind of item (block bitmaps, inode bitmaps or inode
// tables of size blocks), items of consecutive groups lying back to back
// merged.
int mark_items(super_block* sb, jbd2_journal_handle* handle, resize_flex_batch* batch, u64 resize_group_data::*item,
               u32 size) {
  u64 start = batch->groups[0].*item;
  u64 count = size;
  for (u32 i = 1; i <= batch->count; ++i) {
    if (i < batch->count && batch->groups[i].*item == start + count) {
      count += size;
      continue;
    }
    int err = set_flexbg_block_bitmap(sb, handle, batch, start, count);
    if (err) return err;
    if (i < batch->count) {
      start = batch->groups[i].*item;
      count = size;
    }
  }
  return 0;
}

int setup_group_blocks(super_block* sb, jbd2_journal_handle* handle, resize_group_data* g, u16 flags) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 start = ext4_group_first_block(sb, g->group);
  bool meta_bg = ext4_has_incompat(sb, incompat_meta_bg);
  if (!meta_bg && ext4_bg_has_super(sbi, g->group)) {
    u32 gdbs = ext4_bg_num_gdb(sb, g->group);
    for (u32 i = 0; i < gdbs; ++i) {
      int err = extend_or_restart_transaction(handle, 1);
      if (err) return err;
      buffer_head* bh = sb_getblk(sb, start + 1 + i);
      if (!bh) return -ENOMEM;
      err = ext4_journal_get_create_access(sb, bh);
      if (err) {
        brelse(bh);
        return err;
      }
      lock_buffer(bh);
      memcpy(bh->b_data, sbi->s_desc_buffers[i]->b_data, sb->s_blocksize);
      set_buffer_uptodate(bh);
      unlock_buffer(bh);
      ext4_dirty_metadata(sb, nullptr, bh);
      brelse(bh);
    }
    int err = zero_blocks(sb, start + 1 + gdbs, ext4_reserved_gdt(sb));
    if (err) return err;
  }
  if (flags & bg_inode_zeroed) {
    int err = zero_blocks(sb, g->inode_table, sbi->s_itable_blocks_per_group);
    if (err) return err;
  }
  // The two bitmaps below.
  int err = extend_or_restart_transaction(handle, 2);
  if (err) return err;
  if (!(flags & bg_block_uninit)) {
    buffer_head* bh = bclean(sb, g->block_bitmap);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    ext4_set_bits(bh->b_data, 0, ext4_group_overhead_blocks(sb, g->group));
    u32 bits = sb->s_blocksize * 8;
    ext4_set_bits(bh->b_data, g->blocks_count, bits - g->blocks_count);
    ext4_dirty_metadata(sb, nullptr, bh);
    brelse(bh);
  }
  if (!(flags & bg_inode_uninit)) {
    buffer_head* bh = bclean(sb, g->inode_bitmap);
    if (IS_ERR(bh)) return static_cast<int>(PTR_ERR(bh));
    u32 bits = sb->s_blocksize * 8;
    ext4_set_bits(bh->b_data, sbi->s_inodes_per_group, bits - sbi->s_inodes_per_group);
    ext4_dirty_metadata(sb, nullptr, bh);
    brelse(bh);
  }
  return 0;
}

int setup_new_flex_group_blocks(super_block* sb, resize_flex_batch* batch) {
  ext4_handle_guard handle(sb, resize_handle, resize_step_credits);
  if (handle.err) return handle.err;
  for (u32 i = 0; i < batch->count; ++i) {
    int err = setup_group_blocks(sb, handle.h, &batch->groups[i], batch->bg_flags[i]);
    if (err) {
      __ext4_warning(sb, "setup_new_flex_group_blocks", __LINE__, "error %d preparing group %u", err,
                     batch->groups[i].group);
      return err;
    }
  }
  int err = mark_items(sb, handle.h, batch, &resize_group_data::block_bitmap, 1);
  if (!err) err = mark_items(sb, handle.h, batch, &resize_group_data::inode_bitmap, 1);
  if (!err)
    err = mark_items(sb, handle.h, batch, &resize_group_data::inode_table, EXT4_SB(sb)->s_itable_blocks_per_group);
  return err;
}

// ---- Phase 2: descriptor space ----

// Installs a descriptor-buffer array one entry longer holding bh; the old
// array goes once no reader can still be using it.
int grow_desc_array(super_block* sb, u32 gdb_num, buffer_head* bh) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  auto* fresh = static_cast<buffer_head**>(kzalloc((gdb_num + 1) * sizeof(buffer_head*), GFP_NOFS));
  if (!fresh) {
    ext4_warning(sb, "not enough memory for %lu groups", static_cast<unsigned long>(gdb_num + 1));
    return -ENOMEM;
  }
  buffer_head** old = sbi->s_desc_buffers;
  memcpy(fresh, old, sbi->s_desc_blocks * sizeof(buffer_head*));
  fresh[gdb_num] = bh;
  __atomic_store_n(&sbi->s_desc_buffers, fresh, __ATOMIC_RELEASE);
  sbi->s_desc_blocks++;
  synchronize_rcu();
  kfree(old);
  return 0;
}

// Turns the first reserved block after the classic descriptor table into
// descriptor block gdb_num; its copies in the backup groups become
// descriptor copies.
int add_new_gdb(super_block* sb, inode* ri, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 gdb_num = group / sbi->s_desc_per_block;
  if (sb_block(sb) != sbi->s_first_data_block) {
    __ext4_warning(sb, "add_new_gdb", __LINE__, "won't resize using backup superblock at %llu",
                   static_cast<unsigned long long>(sb_block(sb)));
    return -EPERM;
  }
  u64 gdblock = sb_block(sb) + 1 + gdb_num;
  buffer_head* gdb_bh = sb_bread(sb, gdblock);
  if (!gdb_bh) return -EIO;
  int copies = verify_reserved_gdb(sb, group, gdb_bh);
  buffer_head* dind = copies < 0 ? nullptr : sb_bread(sb, EXT4_I(ri)->i_block_map[resize_dind_slot]);
  int err = copies < 0 ? copies : dind ? 0 : -EIO;
  u8* entry = dind ? dind->b_data + 4 * (gdb_num % (sb->s_blocksize / 4)) : nullptr;
  if (!err && ext4_le32(entry) != gdblock) {
    __ext4_warning(sb, "add_new_gdb", __LINE__, "new group %u GDT block %llu not reserved", group,
                   static_cast<unsigned long long>(gdblock));
    err = -EINVAL;
  }
  if (!err) err = ext4_journal_get_write_access(sb, dind);
  if (!err) err = ext4_journal_get_write_access(sb, gdb_bh);
  if (!err) err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer);
  if (!err) {
    ext4_put_le32(entry, 0);
    ext4_dirty_metadata(sb, ri, dind);
    ri->i_blocks -= static_cast<u64>(copies + 1) << (sb->s_blocksize_bits - 9);
    mark_inode_dirty(ri);
    lock_buffer(gdb_bh);
    memset(gdb_bh->b_data, 0, sb->s_blocksize);
    unlock_buffer(gdb_bh);
    ext4_dirty_metadata(sb, nullptr, gdb_bh);
    u8* es = sbi->s_disk_super;
    ext4_put_le16(es + s_reserved_gdt_blocks, static_cast<u16>(ext4_reserved_gdt(sb) - 1));
    err = grow_desc_array(sb, gdb_num, gdb_bh);
    if (err) ext4_put_le16(es + s_reserved_gdt_blocks, static_cast<u16>(ext4_reserved_gdt(sb) + 1));
  }
  if (dind) brelse(dind);
  if (err) brelse(gdb_bh);
  return err;
}

// A new descriptor block in the first group of its own meta group.
int add_new_gdb_meta_bg(super_block* sb, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 gdb_num = group / sbi->s_desc_per_block;
  u64 first = ext4_group_first_block(sb, gdb_num * sbi->s_desc_per_block);
  u64 block = first + (ext4_bg_has_super(sbi, group) ? 1 : 0);
  buffer_head* bh = sb_bread(sb, block);
  if (!bh) return -EIO;
  // A fresh block: descriptors of groups not yet added read as zeros.
  lock_buffer(bh);
  memset(bh->b_data, 0, sb->s_blocksize);
  unlock_buffer(bh);
  int err = grow_desc_array(sb, gdb_num, bh);
  if (err) brelse(bh);
  return err;
}

// Gives a new backup group its copies of the reserved descriptor blocks:
// each primary reserved block lists one more copy.
int reserve_backup_gdb(super_block* sb, inode* ri, u32 group) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 reserved = ext4_reserved_gdt(sb);
  u32 per_block = sb->s_blocksize / 4;
  auto** primary = static_cast<buffer_head**>(kzalloc(reserved * sizeof(buffer_head*), GFP_NOFS));
  if (!primary) return -ENOMEM;
  buffer_head* dind = sb_bread(sb, EXT4_I(ri)->i_block_map[resize_dind_slot]);
  int err = dind ? 0 : -EIO;
  int copies = 0;
  u32 got = 0;
  for (u32 r = 0; !err && r < reserved; ++r) {
    u64 blk = sb_block(sb) + 1 + sbi->s_desc_blocks + r;
    u32 index = (sbi->s_desc_blocks + r) % per_block;
    if (ext4_le32(dind->b_data + 4 * index) != blk) {
      __ext4_warning(sb, "reserve_backup_gdb", __LINE__, "reserved block %llu not at offset %ld",
                     static_cast<unsigned long long>(blk), static_cast<long>(index));
      err = -EINVAL;
      break;
    }
    primary[r] = sb_bread(sb, blk);
    if (!primary[r]) {
      err = -EIO;
      break;
    }
    got++;
    copies = verify_reserved_gdb(sb, group, primary[r]);
    if (copies < 0) err = copies;
    else if (static_cast<u32>(copies) >= per_block) err = -EFBIG;
  }
  for (u32 r = 0; !err && r < reserved; ++r) err = ext4_journal_get_write_access(sb, primary[r]);
  if (!err) {
    for (u32 r = 0; r < reserved; ++r) {
      u64 copy = static_cast<u64>(group) * sbi->s_blocks_per_group + primary[r]->b_blocknr;
      ext4_put_le32(primary[r]->b_data + 4 * copies, static_cast<u32>(copy));
      ext4_dirty_metadata(sb, ri, primary[r]);
    }
    ri->i_blocks += static_cast<u64>(reserved) << (sb->s_blocksize_bits - 9);
    mark_inode_dirty(ri);
  }
  for (u32 r = 0; r < got; ++r) brelse(primary[r]);
  if (dind) brelse(dind);
  kfree(primary);
  return err;
}

int ext4_add_new_descs(super_block* sb, inode* ri, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  bool meta_bg = ext4_has_incompat(sb, incompat_meta_bg);
  for (u32 i = 0; i < batch->count; ++i) {
    u32 group = batch->groups[i].group;
    u32 reserved = ext4_bg_has_super(sbi, group) ? ext4_reserved_gdt(sb) : 0;
    int err = 0;
    if (group % sbi->s_desc_per_block) {
      if (reserved && ext4_bg_num_gdb(sb, group)) err = ri ? reserve_backup_gdb(sb, ri, group) : -EINVAL;
    } else if (meta_bg) {
      err = add_new_gdb_meta_bg(sb, group);
    } else {
      err = ri ? add_new_gdb(sb, ri, group) : -EINVAL;
    }
    if (err) return err;
  }
  return 0;
}

// ---- Phase 2: descriptors and counts ----

void ext4_setup_new_descs(super_block* sb, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  bool csum = ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum);
  for (u32 i = 0; i < batch->count; ++i) {
    resize_group_data* g = &batch->groups[i];
    u32 gdb_num = g->group / sbi->s_desc_per_block;
    buffer_head* gdb_bh = sbi->s_desc_buffers[gdb_num];
    int err = ext4_journal_get_write_access(sb, gdb_bh);
    if (err) {
      ext4_std_error(sb, err);
      return;
    }
    u8* gd = gdb_bh->b_data + (g->group % sbi->s_desc_per_block) * sbi->s_desc_size;
    memset(gd, 0, sbi->s_desc_size);
    ext4_put_le32(gd + bg_block_bitmap_lo, static_cast<u32>(g->block_bitmap));
    ext4_put_le32(gd + bg_inode_bitmap_lo, static_cast<u32>(g->inode_bitmap));
    ext4_put_le32(gd + bg_inode_table_lo, static_cast<u32>(g->inode_table));
    if (sbi->s_desc_size >= 64) {
      ext4_put_le32(gd + bg_block_bitmap_hi, static_cast<u32>(g->block_bitmap >> 32));
      ext4_put_le32(gd + bg_inode_bitmap_hi, static_cast<u32>(g->inode_bitmap >> 32));
      ext4_put_le32(gd + bg_inode_table_hi, static_cast<u32>(g->inode_table >> 32));
    }
    // Bitmaps left uninitialised are never read: a cached copy of what the
    // device holds there would be taken for the group's bitmap later.
    if (ext4_has_metadata_csum(sb)) {
      if (!(batch->bg_flags[i] & bg_block_uninit)) {
        buffer_head* bh = ext4_get_bitmap(sb, g->block_bitmap);
        if (!bh) {
          ext4_std_error(sb, -EIO);
          return;
        }
        ext4_block_bitmap_csum_set(sb, gd, bh->b_data);
        brelse(bh);
      }
      if (!(batch->bg_flags[i] & bg_inode_uninit)) {
        buffer_head* bh = ext4_get_bitmap(sb, g->inode_bitmap);
        if (!bh) {
          ext4_std_error(sb, -EIO);
          return;
        }
        ext4_inode_bitmap_csum_set(sb, gd, bh->b_data);
        brelse(bh);
      }
    }
    ext4_free_group_clusters_set(sb, gd, static_cast<u32>(g->free_blocks_count));
    ext4_free_inodes_set(sb, gd, sbi->s_inodes_per_group);
    if (csum) ext4_itable_unused_set(sb, gd, sbi->s_inodes_per_group);
    ext4_put_le16(gd + bg_flags, batch->bg_flags[i]);
    ext4_group_desc_csum_set(sb, g->group, gd);
    ext4_dirty_metadata(sb, nullptr, gdb_bh);
  }
}

int add_group_records(super_block* sb, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  for (u32 i = 0; i < batch->count; ++i) {
    u32 group = batch->groups[i].group;
    const u8* gd = sbi->s_desc_buffers[group / sbi->s_desc_per_block]->b_data +
                   (group % sbi->s_desc_per_block) * sbi->s_desc_size;
    int err = ext4_mb_add_groupinfo(sb, group, gd);
    if (err) return err;
  }
  return 0;
}

// The volume's counts grow by the batch; the group count last, after a
// barrier, so that whoever sees the new count sees the new groups.
void ext4_update_super(super_block* sb, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 blocks = 0;
  u64 free = 0;
  for (u32 i = 0; i < batch->count; ++i) {
    blocks += batch->groups[i].blocks_count;
    free += static_cast<u32>(batch->groups[i].free_blocks_count);
  }
  u64 o = ext4_blocks_count(sbi);
  u64 reserved = ext4_reserved_count(sb);
  u64 extra_reserved = reserved * 100 / o * blocks / 100;
  u32 inodes = sbi->s_inodes_per_group * batch->count;
  int err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer);
  if (err) {
    ext4_std_error(sb, err);
    return;
  }
  u8* es = sbi->s_disk_super;
  ext4_put_le32(es + s_inode_count, ext4_le32(es + s_inode_count) + inodes);
  sbi->s_inode_count += inodes;
  smp_mb();
  __atomic_store_n(&sbi->s_groups_count, sbi->s_groups_count + batch->count, __ATOMIC_RELEASE);
  ext4_set_reserved_count(sb, reserved + extra_reserved);
  percpu_counter_add(&sbi->s_free_clusters_counter, static_cast<s64>(free));
  percpu_counter_add(&sbi->s_free_inodes_counter, inodes);
  for (u32 i = 0; i < batch->count; ++i)
    ext4_flex_counts_add(sb, batch->groups[i].group, static_cast<u32>(batch->groups[i].free_blocks_count),
                         static_cast<s32>(sbi->s_inodes_per_group), 0);
  ext4_calculate_overhead(sb);
}

int publish_batch(super_block* sb, inode* ri, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  // The flex groups' totals have room for the new groups before any
  // becomes visible.
  int err = ext4_alloc_flex_bg_array(sb, batch->groups[batch->count - 1].group + 1);
  if (err) return err;
  ext4_handle_guard handle(sb, resize_handle, resize_credits(sb));
  if (handle.err) return handle.err;
  err = ext4_add_new_descs(sb, ri, batch);
  if (err) return err;
  u64 blocks = 0;
  for (u32 i = 0; i < batch->count; ++i) blocks += batch->groups[i].blocks_count;
  u64 o = ext4_blocks_count(sbi);
  ext4_setup_new_descs(sb, batch);
  // The new groups' blocks are counted before their records exist: the
  // record of the last one sizes itself from the count.
  ext4_set_blocks_count(sb, o + blocks);
  err = add_group_records(sb, batch);
  if (err) {
    ext4_set_blocks_count(sb, o);
    return err;
  }
  ext4_update_super(sb, batch);
  err = ext4_commit_super(sb, false);
  if (handle.h && ext4_handle_valid(handle.h)) {
    int stop = ext4_journal_stop(handle.h);
    handle.h = nullptr;
    if (!err) err = stop;
  }
  return err;
}

// ---- Phase 3: copies ----

void update_batch_backups(super_block* sb, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  update_backups(sb, sb_block(sb), sbi->s_disk_super, EXT4_MIN_BLOCK_SIZE, false);
  u32 dpb = sbi->s_desc_per_block;
  u32 first = batch->groups[0].group / dpb;
  u32 last = (batch->groups[0].group + batch->count - 1) / dpb;
  u32 first_meta_bg = ext4_le32(sbi->s_disk_super + s_first_meta_group);
  bool meta_bg = ext4_has_incompat(sb, incompat_meta_bg);
  u64 previous = 0;
  for (u32 d = first; d <= last; ++d) {
    buffer_head* bh = sbi->s_desc_buffers[d];
    if (bh->b_blocknr == previous) continue;
    previous = bh->b_blocknr;
    update_backups(sb, bh->b_blocknr, bh->b_data, sb->s_blocksize, meta_bg && d >= first_meta_bg);
  }
}

// The copy of a block in a backup group; ~0 when the group holds none.
u64 backup_block(super_block* sb, u32 group, u64 blk_off, bool meta_bg) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (meta_bg) return ext4_group_first_block(sb, group) + (ext4_bg_has_super(sbi, group) ? 1 : 0);
  return static_cast<u64>(group) * sbi->s_blocks_per_group + blk_off;
}

int write_copy(super_block* sb, jbd2_journal_handle* handle, u64 block, const u8* data, u32 size) {
  int err = extend_or_restart_transaction(handle, 1);
  if (err) return err;
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh) return -ENOMEM;
  err = ext4_journal_get_create_access(sb, bh);
  if (err) {
    brelse(bh);
    return err;
  }
  lock_buffer(bh);
  memcpy(bh->b_data, data, size);
  memset(bh->b_data + size, 0, sb->s_blocksize - size);
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  ext4_dirty_metadata(sb, nullptr, bh);
  brelse(bh);
  return 0;
}

}  // namespace

void update_backups(super_block* sb, u64 blk_off, const u8* data, u32 size, bool meta_bg) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ngroups = sbi->s_groups_count;
  u32 dpb = sbi->s_desc_per_block;
  u32 group = 1;
  int err;
  {
    ext4_handle_guard handle(sb, resize_handle, resize_step_credits);
    err = handle.err;
    if (meta_bg) {
      u32 meta = ext4_group_of_block(sb, blk_off, nullptr) / dpb;
      u32 copies[2] = {meta * dpb + 1, meta * dpb + dpb - 1};
      for (u32 i = 0; !err && i < 2 && copies[i] < ngroups; ++i) {
        group = copies[i];
        err = write_copy(sb, handle.h, backup_block(sb, group, blk_off, true), data, size);
      }
    } else {
      // A classic table on a volume converted to meta groups has copies
      // only in the meta groups it still describes.
      u32 end = ngroups;
      if (ext4_has_incompat(sb, incompat_meta_bg) && blk_off != sb_block(sb)) {
        u64 classic_end = static_cast<u64>(ext4_le32(sbi->s_disk_super + s_first_meta_group)) * dpb;
        if (classic_end < end) end = static_cast<u32>(classic_end);
      }
      u32 three = 1, five = 5, seven = 7;
      while (!err && (group = ext4_list_backups(sb, &three, &five, &seven)) < end)
        err = write_copy(sb, handle.h, backup_block(sb, group, blk_off, false), data, size);
    }
    if (handle.h && ext4_handle_valid(handle.h)) {
      int stop = ext4_journal_stop(handle.h);
      handle.h = nullptr;
      if (!err) err = stop;
    }
  }
  if (!err) return;
  ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
  sbi->s_mount_state &= static_cast<u16>(~fs_state_valid);
  u8* es = sbi->s_disk_super;
  ext4_put_le16(es + s_fs_state, static_cast<u16>(ext4_le16(es + s_fs_state) & ~fs_state_valid));
  mark_buffer_dirty(sbi->s_sb_buffer);
}

int ext4_flex_group_add(super_block* sb, inode* ri, resize_flex_batch* batch) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  BUG_ON(!batch || !batch->count || !batch->groups || !batch->bg_flags);
  BUG_ON(batch->groups[0].group != sbi->s_groups_count);
  BUG_ON((ext4_blocks_count(sbi) - sbi->s_first_data_block) % sbi->s_blocks_per_group);
  int err = setup_new_flex_group_blocks(sb, batch);
  if (!err) err = publish_batch(sb, ri, batch);
  if (err) return err;
  update_batch_backups(sb, batch);
  return 0;
}

}  // namespace zelvo
