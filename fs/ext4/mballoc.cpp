// Block allocation: a request is served from the file's preallocated space
// when it can be; otherwise it is widened to the file's predicted size, the
// groups are searched in passes of decreasing strictness, the surplus of
// what was found is kept for the file, and the result is written into the
// on-disk bitmap and group descriptor.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

#include "mballoc.h"

namespace zelvo {

namespace {

u64 extent_block(super_block* sb, const ext4_free_extent& ex) {
  return ext4_group_first_block(sb, ex.fe_group) + (static_cast<u64>(ex.fe_start) << EXT4_SB(sb)->s_cluster_bits);
}

void initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar) {
  super_block* sb = ar->inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 len = ar->len < sbi->s_clusters_per_group ? ar->len : sbi->s_clusters_per_group;
  u64 goal = ar->goal;
  if (goal < sbi->s_first_data_block || goal >= ext4_blocks_count(sbi)) goal = sbi->s_first_data_block;
  u32 offset;
  u32 group = ext4_group_of_block(sb, goal, &offset);
  memset(ac, 0, sizeof *ac);
  ac->sb = sb;
  ac->inode = ar->inode;
  ac->status = ac_status_continue;
  ac->best.fe_logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
  ac->requested = {ac->best.fe_logical, static_cast<s32>(offset), group, static_cast<s32>(len)};
  ac->goal = ac->requested;
  ac->flags = static_cast<u16>(ar->flags);
  if (!(ac->flags & mb_hint_data) || (ac->flags & mb_hint_goal_only)) return;
  ext4_mb_group_or_file(ac);
}

// The bit length of v (position of its highest set bit, from 1).
u32 bit_length(u32 v) { return v ? 32 - static_cast<u32>(__builtin_clz(v)) : 0; }

void use_best_found(ext4_allocation_context* ac, ext4_buddy* e4b) {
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

int find_by_goal(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!(ac->flags & mb_hint_try_goal)) return 0;
  if (ext4_get_group_info(sb, ac->goal.fe_group)->free_clusters <= 0) return 0;
  ext4_buddy e4b;
  int err = ext4_mb_load_buddy(sb, ac->goal.fe_group, &e4b);
  if (err) return err;
  ext4_lock_group(sb, ac->goal.fe_group);
  ext4_free_extent ex;
  int max = mb_find_extent(&e4b, static_cast<u32>(ac->goal.fe_start), ac->goal.fe_len, &ex);
  bool take = false;
  if (max >= ac->goal.fe_len && sbi->s_stripe && static_cast<u32>(ac->goal.fe_len) == sbi->s_stripe)
    take = extent_block(sb, ex) % sbi->s_stripe == 0;
  else if (max >= ac->goal.fe_len)
    take = true;
  else if (max > 0 && (ac->flags & mb_hint_merge))
    take = true;
  if (take) {
    ac->extents_found++;
    ac->best = ex;
    use_best_found(ac, &e4b);
  }
  ext4_unlock_group(sb, ac->goal.fe_group);
  ext4_mb_unload_buddy(&e4b);
  return 0;
}

bool good_group(ext4_allocation_context* ac, u32 group, int cr) {
  ext4_groupinfo* grp = ext4_get_group_info(ac->sb, group);
  s32 free = grp->free_clusters;
  if (free <= 0) return false;
  if (cr <= 2 && free < ac->goal.fe_len) return false;
  if (mb_group_test(grp, group_need_init) && ext4_mb_init_group(ac->sb, group)) return false;
  if (grp->fragments == 0) return false;
  switch (cr) {
    case 0:
      return ac->request_order > ac->sb->s_blocksize_bits + 1 || free / grp->fragments >= ac->goal.fe_len ||
             grp->largest_free_order >= ac->request_order;
    case 1:
      return free / grp->fragments >= ac->goal.fe_len;
    case 2:
      return free >= ac->goal.fe_len;
    default:
      return true;
  }
}

void simple_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b) {
  ext4_groupinfo* grp = e4b->group_info;
  for (u32 k = ac->request_order; k <= e4b->block_bits + 1u; ++k) {
    if (grp->order_counts[k] == 0) continue;
    u32 max;
    u8* bb = mb_find_buddy(e4b, static_cast<int>(k), &max);
    u32 j = mb_find_next_zero_bit(bb, max, 0);
    if (j >= max) continue;
    ac->extents_found++;
    ac->best = {ac->goal.fe_logical, static_cast<s32>(j << k), e4b->group, static_cast<s32>(1u << k)};
    use_best_found(ac, e4b);
    ext4_sb_info* sbi = EXT4_SB(ac->sb);
    if (sbi->mb_stats) __atomic_fetch_add(&sbi->stat_2n_hits, 1, __ATOMIC_RELAXED);
    return;
  }
}

void check_limits(ext4_allocation_context* ac, ext4_buddy* e4b, bool finish_group) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  if (ac->status == ac_status_found) return;
  if (ac->extents_found > sbi->mb_max_to_scan && !(ac->flags & mb_hint_first)) {
    ac->status = ac_status_break;
    return;
  }
  if (ac->best.fe_len < ac->goal.fe_len) return;
  if ((finish_group || ac->extents_found > sbi->mb_min_to_scan) && ac->best.fe_group == e4b->group) {
    ext4_free_extent ex;
    mb_find_extent(e4b, static_cast<u32>(ac->best.fe_start), ac->goal.fe_len, &ex);
    if (ex.fe_len >= ac->goal.fe_len) {
      ac->best = ex;
      use_best_found(ac, e4b);
    }
  }
}

void measure_extent(ext4_allocation_context* ac, ext4_free_extent* ex, ext4_buddy* e4b) {
  ac->extents_found++;
  if ((ac->flags & mb_hint_first) || ex->fe_len == ac->goal.fe_len) {
    ac->best = *ex;
    use_best_found(ac, e4b);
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
  check_limits(ac, e4b, false);
}

void aligned_scan(ext4_allocation_context* ac, ext4_buddy* e4b) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  u64 first = ext4_group_first_block(ac->sb, e4b->group);
  u64 aligned = (first + sbi->s_stripe - 1) / sbi->s_stripe * sbi->s_stripe;
  u32 max = ext4_group_clusters(ac->sb, e4b->group);
  for (u64 i = aligned - first; i < max; i += sbi->s_stripe) {
    if (mb_test_bit(static_cast<u32>(i), e4b->bitmap_data)) continue;
    ext4_free_extent ex;
    if (mb_find_extent(e4b, static_cast<u32>(i), static_cast<s32>(sbi->s_stripe), &ex) >=
        static_cast<s32>(sbi->s_stripe)) {
      ac->extents_found++;
      ac->best = ex;
      use_best_found(ac, e4b);
      return;
    }
  }
}

void complex_scan_group(ext4_allocation_context* ac, ext4_buddy* e4b) {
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
    measure_extent(ac, &ex, e4b);
    i += static_cast<u32>(ex.fe_len);
    free -= ex.fe_len;
  }
  check_limits(ac, e4b, true);
}

int try_best_found(ext4_allocation_context* ac) {
  ext4_buddy e4b;
  u32 group = ac->best.fe_group;
  int err = ext4_mb_load_buddy(ac->sb, group, &e4b);
  if (err) return err;
  ext4_lock_group(ac->sb, group);
  ext4_free_extent ex;
  if (mb_find_extent(&e4b, static_cast<u32>(ac->best.fe_start), ac->best.fe_len, &ex) > 0) {
    ac->best = ex;
    use_best_found(ac, &e4b);
  }
  ext4_unlock_group(ac->sb, group);
  ext4_mb_unload_buddy(&e4b);
  return 0;
}

// One pass over the groups with criterion cr, from the goal group on.
int scan_pass(ext4_allocation_context* ac, int cr, u32 ngroups) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ac->criterion = static_cast<u8>(cr);
  u32 group = ac->goal.fe_group;
  for (u32 i = 0; i < ngroups && ac->status == ac_status_continue; ++i, group = (group + 1) % ngroups) {
    if (!good_group(ac, group, cr)) continue;
    ext4_buddy e4b;
    int err = ext4_mb_load_buddy(sb, group, &e4b);
    if (err) return err;
    ext4_lock_group(sb, group);
    if (good_group(ac, group, cr)) {
      ac->groups_scanned++;
      if (cr == 0 && ac->request_order < sb->s_blocksize_bits + 2)
        simple_scan_group(ac, &e4b);
      else if (cr == 1 && sbi->s_stripe && ac->goal.fe_len % sbi->s_stripe == 0)
        aligned_scan(ac, &e4b);
      else
        complex_scan_group(ac, &e4b);
    }
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
  }
  return 0;
}

int regular_allocator(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 ngroups = sbi->s_groups_count;
  if (!(EXT4_I(ac->inode)->i_inode_flags & inode_flag_extents)) {
    // Block-mapped files hold 32-bit block numbers.
    u64 limit = (0x100000000ull - sbi->s_first_data_block) / sbi->s_blocks_per_group;
    if (limit < ngroups) ngroups = static_cast<u32>(limit);
  }
  int err = find_by_goal(ac);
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
  if (ac->best.fe_len && ac->status != ac_status_found && !(ac->flags & mb_hint_first)) {
    err = try_best_found(ac);
    if (err) return err;
    if (ac->status != ac_status_found) {
      ac->best = {};
      ac->status = ac_status_continue;
      ac->flags |= mb_hint_first;
      __atomic_fetch_add(&sbi->stat_lost, 1, __ATOMIC_RELAXED);
      err = scan_pass(ac, 3, ngroups);
    }
  }
  return err;
}

// Writes the found extent into the on-disk bitmap and descriptor. An
// extent that overlaps the group's metadata is fenced off there and
// -EAGAIN asks for another search.
int mark_diskspace_used(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 group = ac->best.fe_group;
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  if (!gd) return -EIO;
  buffer_head* bh = ext4_read_bitmap(sb, group, false);
  if (!bh) return -EIO;
  int err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (err) {
    brelse(bh);
    return err;
  }
  u64 block = extent_block(sb, ac->best);
  u32 len = static_cast<u32>(ac->best.fe_len);
  u32 blocks = len << sbi->s_cluster_bits;
  bool overlaps = !ext4_data_block_valid(sbi, block, blocks);
  if (overlaps)
    ext4_error(sb, "Allocating blocks %llu-%llu which overlap fs metadata", static_cast<unsigned long long>(block),
               static_cast<unsigned long long>(block + blocks - 1));
  ext4_lock_group(sb, group);
  u32 newly = 0;
  for (u32 c = 0; c < len; ++c)
    if (!mb_test_bit(static_cast<u32>(ac->best.fe_start) + c, bh->b_data)) newly++;
  ext4_set_bits(bh->b_data, static_cast<u32>(ac->best.fe_start), len);
  s64 was_free = ext4_free_group_clusters(sb, gd);
  if (ext4_le16(gd + bg_flags) & bg_block_uninit) {
    // The bitmap built in memory goes to disk from now on.
    ext4_put_le16(gd + bg_flags, static_cast<u16>(ext4_le16(gd + bg_flags) & ~bg_block_uninit));
    ext4_free_group_clusters_set(sb, gd, ext4_free_clusters_after_init(sb, group, gd));
  }
  ext4_free_group_clusters_set(sb, gd, ext4_free_group_clusters(sb, gd) - newly);
  s64 moved = static_cast<s64>(ext4_free_group_clusters(sb, gd)) - was_free;
  ext4_block_bitmap_csum_set(sb, gd, bh->b_data);
  ext4_group_desc_csum_set(sb, group, gd);
  ext4_unlock_group(sb, group);
  percpu_counter_add(&sbi->s_free_clusters_counter, moved);
  ext4_flex_counts_add(sb, group, moved, 0, 0);
  ext4_dirty_metadata(sb, nullptr, bh);
  ext4_dirty_metadata(sb, nullptr, gd_bh);
  brelse(bh);
  if (!overlaps && newly != len) {
    ext4_error(sb, "group %u: %u clusters from %d already in use in the bitmap", group, len - newly,
               ac->best.fe_start);
    return -EAGAIN;
  }
  return overlaps ? -EAGAIN : 0;
}

// Drops what the found extent holds; the locality group stays locked.
void release_context(ext4_allocation_context* ac) {
  if (ac->pa) {
    ext4_mb_advance_group_pa(ac);
    ext4_mb_put_pa(ac);
  }
  if (ac->bitmap_page) page_cache_release(ac->bitmap_page);
  if (ac->buddy_page) page_cache_release(ac->buddy_page);
  ac->bitmap_page = ac->buddy_page = nullptr;
  ac->pa = nullptr;
}

// Gives back what an inode preallocation handed out to a search that
// failed afterwards; a group preallocation changes only at release.
void undo_pa(ext4_allocation_context* ac) {
  if (!ac->pa || ac->pa->pa_kind != pa_kind_inode) return;
  spin_lock(&ac->pa->pa_lock);
  ac->pa->pa_free += ac->best.fe_len;
  spin_unlock(&ac->pa->pa_lock);
}

int search(ext4_allocation_context* ac) {
  int err = regular_allocator(ac);
  if (err) return err;
  if (ac->status != ac_status_found || ac->requested.fe_len >= ac->best.fe_len) return 0;
  if (ac->flags & mb_hint_group_alloc) ext4_mb_new_group_pa(ac);
  else ext4_mb_new_inode_pa(ac);
  return 0;
}

}  // namespace

u64 ext4_mb_new_blocks(ext4_alloc_request* ar, int* err) {
  super_block* sb = ar->inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!ar->len) {
    *err = -EINVAL;
    return 0;
  }
  // Space promised to delayed writes is not taken by others: a request
  // not covered by such a promise claims its clusters first, shrinking
  // until it fits.
  u32 claimed = 0;
  if (!(EXT4_I(ar->inode)->i_state_bits & inode_state_delalloc_reserved)) {
    while (ar->len && ext4_claim_free_clusters(sbi, ar->len)) {
      cond_resched();
      ar->len >>= 1;
    }
    if (!ar->len) {
      *err = -ENOSPC;
      return 0;
    }
    claimed = ar->len;
  }
  ext4_allocation_context ac;
  initialize_context(&ac, ar);
  u64 block = 0;
  *err = 0;
  ac.operation = 2;
  if (!ext4_mb_use_preallocated(&ac)) {
    ac.operation = 1;
    ext4_mb_normalize_request(&ac, ar);
    *err = search(&ac);
  }
  for (;;) {
    if (*err) break;
    if (ac.status == ac_status_found) {
      *err = mark_diskspace_used(&ac);
      if (*err == -EAGAIN) {
        // The extent was refused: drop what holds it and search again.
        release_context(&ac);
        ac.best = {};
        ac.status = ac_status_continue;
        *err = search(&ac);
        continue;
      }
      if (*err) {
        undo_pa(&ac);
        break;
      }
      block = extent_block(sb, ac.best);
      ar->len = static_cast<u32>(ac.best.fe_len);
      break;
    }
    // Nothing found: unused preallocations go back, then one more search.
    u32 freed = 0;
    s32 needed = ac.requested.fe_len;
    for (u32 g = 0; g < sbi->s_groups_count && needed > 0; ++g) {
      u32 n = ext4_mb_discard_group_preallocations(sb, g, needed);
      freed += n;
      needed -= static_cast<s32>(n);
    }
    if (!freed) {
      *err = -ENOSPC;
      break;
    }
    release_context(&ac);
    ac.best = {};
    ac.status = ac_status_continue;
    *err = search(&ac);
  }
  if (sbi->mb_stats && ac.goal.fe_len > 1) {
    __atomic_fetch_add(&sbi->stat_reqs, 1, __ATOMIC_RELAXED);
    if (block) __atomic_fetch_add(&sbi->stat_success, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&sbi->stat_blocks, ar->len, __ATOMIC_RELAXED);
    __atomic_fetch_add(&sbi->stat_extents_scanned, ac.extents_found, __ATOMIC_RELAXED);
  }
  if (!block) {
    ar->len = 0;
    ac.best.fe_len = 0;  // nothing of a group preallocation was used
  }
  release_context(&ac);
  ext4_mb_put_locality_group(&ac);
  // The blocks taken now count in the free counter instead.
  if (claimed) percpu_counter_sub(&sbi->s_dirty_clusters_counter, claimed);
  return block;
}

namespace {

u64 new_blocks(inode* inode, u32 lblk, u64 goal, u32* count, int* err, u32 flags) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  ext4_alloc_request ar = {};
  ar.inode = inode;
  ar.len = (*count + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
  ar.logical = lblk;
  ar.goal = goal;
  ar.flags = flags;
  u64 block = ext4_mb_new_blocks(&ar, err);
  if (!block) return 0;
  u32 blocks = ar.len << sbi->s_cluster_bits;
  if (blocks < *count) *count = blocks;
  return block;
}

}  // namespace

u64 ext4_new_blocks(inode* inode, u64 goal, u32* count, int* err) {
  u64 block = new_blocks(inode, 0, goal, count, err, 0);
  ext4_incore_inode* ei = EXT4_I(inode);
  if (block && (ei->i_state_bits & inode_state_delalloc_reserved)) {
    // Metadata for delayed data: charged against its reservation.
    spin_lock(&ei->i_reservation_lock);
    ei->i_meta_blocks_allocated += *count;
    spin_unlock(&ei->i_reservation_lock);
  }
  return block;
}

u64 ext4_new_data_blocks(inode* inode, u32 lblk, u64 goal, u32* count, int* err) {
  u32 flags = S_ISREG(inode->i_mode) ? mb_hint_data | mb_hint_try_goal : 0;
  return new_blocks(inode, lblk, goal, count, err, flags);
}

}  // namespace zelvo
