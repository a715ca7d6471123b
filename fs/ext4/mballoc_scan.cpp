// The group scan: try the exact goal, then walk the groups in passes of
// decreasing strictness (criteria 0 to 3) from the goal group on. Inside a
// group one of three scans runs: the power-of-two scan reads the buddy
// orders, the aligned scan tries stripe boundaries, and the complete scan
// measures every free extent and keeps the best one.
#include <zelvo/pagemap.h>

#include "mballoc.h"

namespace zelvo {

namespace {

// The bit length of v (position of its highest set bit, from 1).
u32 bit_length(u32 v) { return v ? 32 - static_cast<u32>(__builtin_clz(v)) : 0; }

// Counts a free extent and keeps it when it beats the best so far: any
// extent is better than none, a longer one while the best is too short, a
// shorter one that still satisfies the request once the best does.
void ext4_mb_measure_extent(ext4_allocation_context* ac, ext4_free_extent* ex, ext4_buddy* e4b) {
  ac->extents_found++;
  if ((ac->flags & mb_hint_first) || ex->fe_len == ac->goal.fe_len) {
    ac->best = *ex;
    ext4_mb_use_best_found(ac, e4b);
    return;
  }
  if (ac->best.fe_len == 0) {
    ac->best = *ex;
    return;
  }
  if (ac->best.fe_len < ac->goal.fe_len) {
    if (ex->fe_len > ac->best.fe_len) ac->best = *ex;
  } else if (ex->fe_len > ac->goal.fe_len && ex->fe_len < ac->best.fe_len) {
    ac->best = *ex;
  }
  ext4_mb_check_limits(ac, e4b, false);
}

// Loads, locks and scans one group in pass cr, when it still qualifies
// under its lock.
int scan_one_group(ext4_allocation_context* ac, u32 group, int cr) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_buddy e4b;
  int err = ext4_mb_load_buddy(sb, group, &e4b);
  if (err) return err;
  ext4_lock_group(sb, group);
  if (ext4_mb_good_group(ac, group, cr)) {
    ac->groups_scanned++;
    if (cr == 0 && ac->request_order < sb->s_blocksize_bits + 2)
      ext4_mb_simple_scan_group(ac, &e4b);
    else if (cr == 1 && sbi->s_stripe && ac->goal.fe_len % sbi->s_stripe == 0)
      ext4_mb_scan_aligned(ac, &e4b);
    else
      ext4_mb_complex_scan_group(ac, &e4b);
  }
  ext4_unlock_group(sb, group);
  ext4_mb_unload_buddy(&e4b);
  return 0;
}

// One pass over ngroups groups with criterion cr, from the goal group on.
int scan_pass(ext4_allocation_context* ac, int cr, u32 ngroups) {
  ac->criterion = static_cast<u8>(cr);
  u32 group = ac->goal.fe_group;
  for (u32 i = 0; i < ngroups && ac->status == ac_status_continue; ++i, group = (group + 1) % ngroups) {
    if (!ext4_mb_good_group(ac, group, cr)) continue;
    int err = scan_one_group(ac, group, cr);
    if (err) return err;
  }
  return 0;
}

// Groups the file can address: block-mapped files hold 32-bit block numbers.
u32 addressable_groups(ext4_allocation_context* ac) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  u32 ngroups = sbi->s_groups_count;
  if (EXT4_I(ac->inode)->i_inode_flags & inode_flag_extents) return ngroups;
  u64 limit = (0x100000000ull - sbi->s_first_data_block) / sbi->s_blocks_per_group;
  return limit < ngroups ? static_cast<u32>(limit) : ngroups;
}

}  // namespace

void ext4_mb_use_best_found(ext4_allocation_context* ac, ext4_buddy* e4b) {
  if (ac->best.fe_len > ac->goal.fe_len) ac->best.fe_len = ac->goal.fe_len;
  ac->best.fe_logical = ac->goal.fe_logical;
  u32 split = mb_mark_used(e4b, &ac->best);
  ac->split_len = static_cast<u16>(split);
  ac->split_order = static_cast<u16>(split >> 16);
  ac->allocated = ac->best;
  ac->status = ac_status_found;
  // The group must not be rebuilt from its on-disk bitmap before the
  // extent is written there.
  page_cache_get(e4b->bitmap_page);
  ac->bitmap_page = e4b->bitmap_page;
  page_cache_get(e4b->buddy_page);
  ac->buddy_page = e4b->buddy_page;
  if (ac->flags & mb_stream_alloc) {
    ext4_sb_info* sbi = EXT4_SB(ac->sb);
    spin_lock(&sbi->sb_misc_lock);
    sbi->stream_last_group = ac->allocated.fe_group;
    sbi->stream_last_start = ac->allocated.fe_start;
    spin_unlock(&sbi->sb_misc_lock);
  }
}

int ext4_mb_find_by_goal(ext4_allocation_context* ac, ext4_buddy* e4b) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!(ac->flags & mb_hint_try_goal)) return 0;
  if (ext4_get_group_info(sb, ac->goal.fe_group)->free_clusters <= 0) return 0;
  int err = ext4_mb_load_buddy(sb, ac->goal.fe_group, e4b);
  if (err) return err;
  ext4_lock_group(sb, ac->goal.fe_group);
  ext4_free_extent ex;
  s32 want = ac->goal.fe_len;
  int max = mb_find_extent(e4b, static_cast<u32>(ac->goal.fe_start), want, &ex);
  bool take;
  if (max >= want && sbi->s_stripe && static_cast<u32>(want) == sbi->s_stripe)
    take = ext4_grp_offs_to_block(sb, &ex) % sbi->s_stripe == 0;
  else
    take = max >= want || (max > 0 && (ac->flags & mb_hint_merge));
  if (take) {
    ac->extents_found++;
    ac->best = ex;
    ext4_mb_use_best_found(ac, e4b);
  }
  ext4_unlock_group(sb, ac->goal.fe_group);
  ext4_mb_unload_buddy(e4b);
  return 0;
}

bool ext4_mb_good_group(ext4_allocation_context* ac, u32 group, int cr) {
  ext4_groupinfo* grp = ext4_get_group_info(ac->sb, group);
  s32 free = grp->free_clusters;
  if (free <= 0) return false;
  if (cr <= 2 && free < ac->goal.fe_len) return false;
  if (mb_group_test(grp, group_need_init) && ext4_mb_init_group(ac->sb, group)) return false;
  if (grp->fragments == 0) return false;
  switch (cr) {
    case 0: {
      // Data of regular files stays out of a flex group's first group,
      // where its bitmaps and inode tables draw directories and metadata.
      u32 flex_size = 1u << EXT4_SB(ac->sb)->s_flex_group_size_log;
      if ((ac->flags & mb_hint_data) && flex_size >= 4 && group % flex_size == 0) return false;
      return ac->request_order > ac->sb->s_blocksize_bits + 1 || free / grp->fragments >= ac->goal.fe_len ||
             grp->largest_free_order >= ac->request_order;
    }
    case 1:
      return free / grp->fragments >= ac->goal.fe_len;
    case 2:
      return free >= ac->goal.fe_len;
    default:
      return true;
  }
}

void ext4_mb_simple_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b) {
  ext4_groupinfo* grp = e4b->group_info;
  for (u32 k = ac->request_order; k <= e4b->block_bits + 1u; ++k) {
    if (grp->order_counts[k] == 0) continue;
    u32 max;
    u8* bb = mb_find_buddy(e4b, static_cast<int>(k), &max);
    u32 j = mb_find_next_zero_bit(bb, max, 0);
    if (j >= max) continue;
    ac->extents_found++;
    ac->best = {ac->goal.fe_logical, static_cast<s32>(j << k), e4b->group, static_cast<s32>(1u << k)};
    ext4_mb_use_best_found(ac, e4b);
    ext4_sb_info* sbi = EXT4_SB(ac->sb);
    if (sbi->mb_stats) __atomic_fetch_add(&sbi->stat_2n_hits, 1, __ATOMIC_RELAXED);
    return;
  }
}

void ext4_mb_check_limits(ext4_allocation_context* ac, ext4_buddy* e4b, bool finish_group) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  if (ac->status == ac_status_found) return;
  if (ac->extents_found > sbi->mb_max_to_scan && !(ac->flags & mb_hint_first)) {
    ac->status = ac_status_break;
    return;
  }
  if (ac->best.fe_len < ac->goal.fe_len) return;
  if ((finish_group || ac->extents_found > sbi->mb_min_to_scan) && ac->best.fe_group == e4b->group) {
    // The extent may have shrunk since it was measured.
    ext4_free_extent ex;
    mb_find_extent(e4b, static_cast<u32>(ac->best.fe_start), ac->goal.fe_len, &ex);
    if (ex.fe_len >= ac->goal.fe_len) {
      ac->best = ex;
      ext4_mb_use_best_found(ac, e4b);
    }
  }
}

// Stops at the group's own end: the last group may be shorter than the
// others.
void ext4_mb_scan_aligned(ext4_allocation_context* ac, ext4_buddy* e4b) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  u64 first = ext4_group_first_block(ac->sb, e4b->group);
  u64 aligned = (first + sbi->s_stripe - 1) / sbi->s_stripe * sbi->s_stripe;
  u32 max = ext4_group_clusters(ac->sb, e4b->group);
  s32 stripe = static_cast<s32>(sbi->s_stripe);
  for (u64 i = aligned - first; i < max; i += sbi->s_stripe) {
    if (mb_test_bit(static_cast<u32>(i), e4b->bitmap_data)) continue;
    ext4_free_extent ex;
    if (mb_find_extent(e4b, static_cast<u32>(i), stripe, &ex) >= stripe) {
      ac->extents_found++;
      ac->best = ex;
      ext4_mb_use_best_found(ac, e4b);
      return;
    }
  }
}

void ext4_mb_complex_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b) {
  super_block* sb = ac->sb;
  ext4_groupinfo* grp = e4b->group_info;
  s32 free = grp->free_clusters;
  u32 i = static_cast<u32>(grp->first_free);
  u32 max = ext4_group_clusters(sb, e4b->group);
  while (free > 0 && ac->status == ac_status_continue) {
    i = mb_find_next_zero_bit(e4b->bitmap_data, max, i);
    if (i >= max) {
      ext4_grp_locked_error(sb, e4b->group, "%d free clusters as per group info. But bitmap says 0", free);
      break;
    }
    ext4_free_extent ex;
    mb_find_extent(e4b, i, ac->goal.fe_len, &ex);
    if (free < ex.fe_len) {
      ext4_grp_locked_error(sb, e4b->group, "%d free clusters as per group info. But got %d blocks", free,
                            ex.fe_len);
      break;
    }
    ext4_mb_measure_extent(ac, &ex, e4b);
    i += static_cast<u32>(ex.fe_len);
    free -= ex.fe_len;
  }
  ext4_mb_check_limits(ac, e4b, true);
}

int ext4_mb_try_best_found(ext4_allocation_context* ac, ext4_buddy* e4b) {
  u32 group = ac->best.fe_group;
  int err = ext4_mb_load_buddy(ac->sb, group, e4b);
  if (err) return err;
  ext4_lock_group(ac->sb, group);
  ext4_free_extent ex;
  if (mb_find_extent(e4b, static_cast<u32>(ac->best.fe_start), ac->best.fe_len, &ex) > 0) {
    ac->best = ex;
    ext4_mb_use_best_found(ac, e4b);
  }
  ext4_unlock_group(ac->sb, group);
  ext4_mb_unload_buddy(e4b);
  return 0;
}

int ext4_mb_regular_allocator(ext4_allocation_context* ac) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  u32 ngroups = addressable_groups(ac);
  ext4_buddy e4b;
  int err = ext4_mb_find_by_goal(ac, &e4b);
  if (err || ac->status == ac_status_found) return err;
  if (ac->flags & mb_hint_goal_only) return 0;
  u32 n = bit_length(static_cast<u32>(ac->goal.fe_len));
  ac->request_order = 0;
  if (n >= sbi->mb_order2_req && static_cast<u32>(ac->goal.fe_len) == 1u << (n - 1))
    ac->request_order = static_cast<u8>(n - 1);
  if (ac->flags & mb_stream_alloc) {
    spin_lock(&sbi->sb_misc_lock);
    if (sbi->stream_last_group < ngroups) {
      ac->goal.fe_group = sbi->stream_last_group;
      ac->goal.fe_start = sbi->stream_last_start;
    }
    spin_unlock(&sbi->sb_misc_lock);
  }
  for (int cr = ac->request_order ? 0 : 1; cr < 4 && ac->status == ac_status_continue; ++cr) {
    err = scan_pass(ac, cr, ngroups);
    if (err) return err;
  }
  if (!ac->best.fe_len || ac->status == ac_status_found || (ac->flags & mb_hint_first)) return 0;
  err = ext4_mb_try_best_found(ac, &e4b);
  if (err || ac->status == ac_status_found) return err;
  // Another allocation took the best extent meanwhile: one more pass
  // that takes the first extent it meets.
  ac->best = {};
  ac->status = ac_status_continue;
  ac->flags |= mb_hint_first;
  __atomic_fetch_add(&sbi->stat_lost, 1, __ATOMIC_RELAXED);
  return scan_pass(ac, 3, ngroups);
}

}  // namespace zelvo
