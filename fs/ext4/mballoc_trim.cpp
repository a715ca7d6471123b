// Trim: the free runs of the volume, as the allocator sees them, are sent
// to the device as discard requests. A run is marked used in the buddy
// while the device works on it, so nobody allocates it meanwhile; groups
// trimmed before at the same or a smaller minimum length, with no free
// since, are skipped.
#include <zelvo/blkdev.h>
#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>

#include "mballoc.h"

namespace zelvo {

int ext4_issue_discard(super_block* sb, u32 group, u32 cluster, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 block = ext4_group_first_block(sb, group) + (static_cast<u64>(cluster) << sbi->s_cluster_bits);
  u64 blocks = static_cast<u64>(count) << sbi->s_cluster_bits;
  u32 shift = sb->s_blocksize_bits - 9;
  return blkdev_issue_discard(sb->s_bdev, block << shift, blocks << shift, GFP_NOFS, 0);
}

namespace {

// Discards one free run; group lock held, dropped around the device.
int trim_extent(super_block* sb, ext4_buddy* e4b, u32 start, u32 count) {
  ext4_free_extent ex = {0, static_cast<s32>(start), e4b->group, static_cast<s32>(count)};
  mb_mark_used(e4b, &ex);
  ext4_unlock_group(sb, e4b->group);
  int err = ext4_issue_discard(sb, e4b->group, start, count);
  ext4_lock_group(sb, e4b->group);
  mb_free_blocks(nullptr, e4b, start, static_cast<s32>(count));
  return err == -EOPNOTSUPP ? 0 : err;
}

// Clusters discarded in [from, to] of a group, or a negative error.
s64 trim_group(super_block* sb, u32 group, u32 from, u32 to, u32 minlen) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_buddy e4b;
  int err = ext4_mb_load_buddy(sb, group, &e4b);
  if (err) {
    ext4_error(sb, "Error in loading buddy information for %u", group);
    return err;
  }
  ext4_groupinfo* grp = e4b.group_info;
  ext4_lock_group(sb, group);
  s64 count = 0;
  if (!mb_group_test(grp, group_was_trimmed) || minlen < sbi->last_trim_min_len) {
    if (from < static_cast<u32>(grp->first_free)) from = static_cast<u32>(grp->first_free);
    u32 seen = 0;
    bool failed = false;
    while (from <= to) {
      from = mb_find_next_zero_bit(e4b.bitmap_data, to + 1, from);
      if (from > to) break;
      u32 next = mb_find_next_bit(e4b.bitmap_data, to + 1, from);
      if (next - from >= minlen) {
        err = trim_extent(sb, &e4b, from, next - from);
        if (err) {
          count = err;
          failed = true;
          break;
        }
        count += next - from;
      }
      seen += next - from;
      from = next + 1;
      if (fatal_signal_pending(get_current())) {
        count = -ERESTARTSYS;
        break;
      }
      if (need_resched()) {
        ext4_unlock_group(sb, group);
        cond_resched();
        ext4_lock_group(sb, group);
      }
      if (static_cast<s64>(grp->free_clusters) - seen < minlen) break;
    }
    if (!failed) mb_group_set(grp, group_was_trimmed);
  }
  ext4_unlock_group(sb, group);
  ext4_mb_unload_buddy(&e4b);
  return count;
}

}  // namespace

int ext4_trim_fs(super_block* sb, ext4_trim_range* range) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 bits = sb->s_blocksize_bits;
  u64 start = range->start >> bits;
  u64 last = start + (range->len >> bits) - 1;
  u64 minlen_blocks = range->minlen >> bits;
  u64 minlen = (minlen_blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
  u64 blocks = ext4_blocks_count(sbi);
  if (minlen > sbi->s_clusters_per_group || start >= blocks || range->len < sb->s_blocksize) return -EINVAL;
  if (last >= blocks) last = blocks - 1;
  if (last <= sbi->s_first_data_block) {
    range->len = 0;
    return 0;
  }
  if (start < sbi->s_first_data_block) start = sbi->s_first_data_block;
  u32 first_cluster, last_cluster;
  u32 first_group = ext4_group_of_block(sb, start, &first_cluster);
  u32 last_group = ext4_group_of_block(sb, last, &last_cluster);
  u64 trimmed = 0;
  int err = 0;
  for (u32 group = first_group; group <= last_group; ++group) {
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (mb_group_test(grp, group_need_init)) {
      err = ext4_mb_init_group(sb, group);
      if (err) break;
    }
    u32 end = group == last_group ? last_cluster : sbi->s_clusters_per_group - 1;
    if (static_cast<s64>(grp->free_clusters) >= static_cast<s64>(minlen)) {
      s64 n = trim_group(sb, group, first_cluster, end, static_cast<u32>(minlen));
      if (n < 0) {
        err = static_cast<int>(n);
        break;
      }
      trimmed += static_cast<u64>(n);
    }
    first_cluster = 0;
  }
  if (!err) sbi->last_trim_min_len = static_cast<u32>(minlen);
  range->len = (trimmed << sbi->s_cluster_bits) << bits;
  return err;
}

}  // namespace zelvo
