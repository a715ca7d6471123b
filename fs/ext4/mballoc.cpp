// Block allocation: a request is served from the file's preallocated space
// when it can be; otherwise it is widened to the file's predicted size, the
// groups are searched in passes of decreasing strictness, the surplus of
// what was found is kept for the file, and the result is written into the
// on-disk bitmap and group descriptor.
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "mballoc.h"

namespace zelvo {

namespace {

// Data of regular files routes the request through the file's stream or
// its CPU's locality group.
void choose_stream_or_group(ext4_allocation_context* ac) {
  if (!(ac->flags & mb_hint_data) || (ac->flags & mb_hint_goal_only)) return;
  ext4_mb_group_or_file(ac);
}

}  // namespace

void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar) {
  super_block* sb = ar->inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 len = ar->len < sbi->s_clusters_per_group ? ar->len : sbi->s_clusters_per_group;
  u64 goal = ar->goal;
  if (goal < sbi->s_first_data_block || goal >= ext4_blocks_count(sbi)) goal = sbi->s_first_data_block;
  u32 offset;
  u32 group;
  ext4_get_group_no_and_offset(sb, goal, &group, &offset);
  memset(ac, 0, sizeof *ac);
  ac->sb = sb;
  ac->inode = ar->inode;
  ac->status = ac_status_continue;
  ac->best.fe_logical = ar->logical & ~(sbi->s_cluster_ratio - 1);
  ac->requested = {ac->best.fe_logical, static_cast<s32>(offset), group, static_cast<s32>(len)};
  ac->goal = ac->requested;
  ac->flags = static_cast<u16>(ar->flags);
  choose_stream_or_group(ac);
}

// Writes the found extent into the on-disk bitmap and descriptor. An
// extent that overlaps the group's metadata is fenced off there and
// -EAGAIN asks for another search.
int ext4_mb_mark_diskspace_used(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 group = ac->best.fe_group;
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  if (!gd) return -EIO;
  buffer_head* bh = ext4_read_block_bitmap(sb, group);
  if (!bh) return -EIO;
  int err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (err) {
    brelse(bh);
    return err;
  }
  u64 block = ext4_grp_offs_to_block(sb, &ac->best);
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

namespace {

// Drops what the found extent holds: a preallocation it came from is
// advanced past it and unreferenced, the pinned pages are released. The
// locality group stays locked.
void release_found_extent(ext4_allocation_context* ac) {
  if (ac->pa) {
    ext4_mb_advance_group_pa(ac);
    ext4_mb_put_pa(ac);
  }
  if (ac->bitmap_page) page_cache_release(ac->bitmap_page);
  if (ac->buddy_page) page_cache_release(ac->buddy_page);
  ac->bitmap_page = ac->buddy_page = nullptr;
  ac->pa = nullptr;
}

void count_request(ext4_allocation_context* ac) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  if (!sbi->mb_stats || ac->goal.fe_len <= 1) return;
  __atomic_fetch_add(&sbi->stat_reqs, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&sbi->stat_blocks, ac->best.fe_len, __ATOMIC_RELAXED);
  if (ac->best.fe_len >= ac->requested.fe_len) __atomic_fetch_add(&sbi->stat_success, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&sbi->stat_extents_scanned, ac->extents_found, __ATOMIC_RELAXED);
  if (ac->best.fe_group == ac->goal.fe_group && ac->best.fe_start == ac->goal.fe_start)
    __atomic_fetch_add(&sbi->stat_goal_hits, 1, __ATOMIC_RELAXED);
  if (ac->extents_found > sbi->mb_max_to_scan) __atomic_fetch_add(&sbi->stat_breaks, 1, __ATOMIC_RELAXED);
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
  int err = ext4_mb_regular_allocator(ac);
  if (err) return err;
  if (ac->status != ac_status_found || ac->requested.fe_len >= ac->best.fe_len) return 0;
  if (ac->flags & mb_hint_group_alloc) ext4_mb_new_group_pa(ac);
  else ext4_mb_new_inode_pa(ac);
  return 0;
}

// Searches again after the found extent was refused or preallocations
// were freed.
int search_again(ext4_allocation_context* ac) {
  release_found_extent(ac);
  ac->best = {};
  ac->status = ac_status_continue;
  return search(ac);
}

// Gives unused preallocations back, group by group, until the request's
// length is covered; the clusters freed.
u32 discard_preallocations_for(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  u32 freed = 0;
  s32 needed = ac->requested.fe_len;
  for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count && needed > 0; ++g) {
    u32 n = ext4_mb_discard_group_preallocations(sb, g, needed);
    freed += n;
    needed -= static_cast<s32>(n);
  }
  return freed;
}

// Serves the request from a preallocation or a search and writes the
// result to disk; the first block, or 0 with *err set.
u64 allocate(ext4_allocation_context* ac, ext4_alloc_request* ar, int* err) {
  ac->operation = 2;
  *err = 0;
  if (!ext4_mb_use_preallocated(ac)) {
    ac->operation = 1;
    ext4_mb_normalize_request(ac, ar);
    *err = search(ac);
  }
  while (!*err) {
    if (ac->status != ac_status_found) {
      // Nothing found: unused preallocations go back, then one more search.
      if (!discard_preallocations_for(ac)) {
        *err = -ENOSPC;
        break;
      }
      *err = search_again(ac);
      continue;
    }
    *err = ext4_mb_mark_diskspace_used(ac);
    if (*err == -EAGAIN) {
      // The extent was refused: drop what holds it and search again.
      *err = search_again(ac);
      continue;
    }
    if (*err) break;
    ar->len = static_cast<u32>(ac->best.fe_len);
    return ext4_grp_offs_to_block(ac->sb, &ac->best);
  }
  undo_pa(ac);
  return 0;
}

}  // namespace

void ext4_mb_release_context(ext4_allocation_context* ac) {
  release_found_extent(ac);
  ext4_mb_put_locality_group(ac);
  count_request(ac);
}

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
  if (EXT4_I(ar->inode)->i_state_bits & inode_state_delalloc_reserved) {
    ar->flags |= mb_delalloc_reserved;
  } else {
    while (ar->len && ext4_claim_free_clusters(sbi, ar->len, ar->flags)) {
      cond_resched();
      ar->len >>= 1;
    }
    if (!ar->len) {
      *err = -ENOSPC;
      return 0;
    }
    claimed = ar->len;
  }
  u64 block = 0;
  auto* ac = static_cast<ext4_allocation_context*>(kmem_cache_zalloc(ext4_ac_cachep, GFP_NOFS));
  if (ac) {
    ext4_mb_initialize_context(ac, ar);
    block = allocate(ac, ar, err);
    if (!block) ac->best.fe_len = 0;  // nothing of a group preallocation was used
    ext4_mb_release_context(ac);
    kmem_cache_free(ext4_ac_cachep, ac);
  } else {
    *err = -ENOMEM;
  }
  if (!block) ar->len = 0;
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

u64 ext4_new_meta_blocks(inode* inode, u64 goal, u32* count, int* err) {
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
