// Preallocation: the surplus of a widened data request is kept for the
// same file, addressed by logical block, so that later writes continue
// the same run without a search. Preallocated clusters are never in the
// on-disk bitmap until handed out; every rebuilt bitmap copy marks them.
// The unused part goes back when the file is truncated, closed by a
// writer or evicted, and when the volume runs out of space.
#include <zelvo/errno.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "mballoc.h"

namespace zelvo {

namespace {

u32 pa_blocks(super_block* sb, const ext4_prealloc_space* pa) {
  return static_cast<u32>(pa->pa_len) << EXT4_SB(sb)->s_cluster_bits;
}

void to_extent(super_block* sb, u64 block, ext4_free_extent* ex) {
  u32 offset;
  ex->fe_group = ext4_group_of_block(sb, block, &offset);
  ex->fe_start = static_cast<s32>(offset);
}

}  // namespace

// Hands out the part of an inode preallocation the request asks for, from
// the requested logical block on, no further than the record reaches.
void ext4_mb_use_inode_pa(ext4_allocation_context* ac, ext4_prealloc_space* pa) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 start = pa->pa_physical + (ac->requested.fe_logical - pa->pa_logical);
  u64 pa_end = pa->pa_physical + pa_blocks(sb, pa);
  u64 want_end = start + (static_cast<u64>(ac->requested.fe_len) << sbi->s_cluster_bits);
  u64 end = pa_end < want_end ? pa_end : want_end;
  s32 len = static_cast<s32>((end - start + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
  to_extent(sb, start, &ac->best);
  ac->best.fe_len = len;
  ac->status = ac_status_found;
  ac->pa = pa;
  pa->pa_free -= len;
}

int ext4_mb_use_preallocated(ext4_allocation_context* ac) {
  if (!(ac->flags & mb_hint_data)) return 0;
  inode* inode = ac->inode;
  ext4_incore_inode* ei = EXT4_I(inode);
  bool block_mapped = !(ei->i_inode_flags & inode_flag_extents);
  int served = 0;
  rcu_read_lock();
  ext4_prealloc_space* pa;
  list_for_each_entry_rcu(pa, &ei->i_preallocs, pa_inode_link) {
    u32 blocks = pa_blocks(ac->sb, pa);
    if (ac->requested.fe_logical < pa->pa_logical || ac->requested.fe_logical - pa->pa_logical >= blocks) continue;
    if (block_mapped && pa->pa_physical + blocks > 0xFFFFFFFFull) continue;
    spin_lock(&pa->pa_lock);
    if (!pa->pa_deleted && pa->pa_free > 0) {
      pa->pa_refcount++;
      ext4_mb_use_inode_pa(ac, pa);
      ac->criterion = 10;
      served = 1;
    }
    spin_unlock(&pa->pa_lock);
    if (served) break;
  }
  rcu_read_unlock();
  return served ? served : ext4_mb_use_group_pa(ac);
}

void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar) {
  if (!(ac->flags & mb_hint_data) || (ac->flags & (mb_hint_goal_only | mb_hint_noprealloc))) return;
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (ac->flags & mb_hint_group_alloc) {
    ac->goal.fe_len = static_cast<s32>(sbi->mb_group_prealloc);
    return;
  }
  u32 bsize = sb->s_blocksize;
  u64 size = (static_cast<u64>(ac->requested.fe_logical) +
              (static_cast<u64>(ac->requested.fe_len) << sbi->s_cluster_bits)) *
             bsize;
  if (static_cast<u64>(ac->inode->i_size) > size) size = static_cast<u64>(ac->inode->i_size);
  u64 max = 2ull * bsize;
  u64 logical_bytes = static_cast<u64>(ac->requested.fe_logical) * bsize;
  u64 start_off = 0;
  u64 win;
  constexpr u64 KiB = 1024;
  if (size <= 1024 * KiB) {
    win = 16 * KiB;
    while (win < size) win <<= 1;
  } else if (size <= 4096 * KiB || max <= 2048) {
    win = 2048 * KiB;
    start_off = logical_bytes / win * win;
  } else if (size <= 8192 * KiB || max <= 4096) {
    win = 4096 * KiB;
    start_off = logical_bytes / win * win;
  } else if (static_cast<u64>(ac->requested.fe_len) <= 8192 * KiB / bsize || max <= 8192) {
    win = 8192 * KiB;
    start_off = logical_bytes / win * win;
  } else {
    win = static_cast<u64>(ac->requested.fe_len) * bsize;
    start_off = logical_bytes;
  }
  u64 start = start_off / bsize;
  u64 end = start + win / bsize;
  if (ar->left_physical && start <= ar->left_logical) start = ar->left_logical + 1u;
  if (ar->right_physical && end > ar->right_logical) end = ar->right_logical;
  // Keep clear of the file's preallocations.
  ext4_incore_inode* ei = EXT4_I(ac->inode);
  rcu_read_lock();
  ext4_prealloc_space* pa;
  list_for_each_entry_rcu(pa, &ei->i_preallocs, pa_inode_link) {
    if (__atomic_load_n(&pa->pa_deleted, __ATOMIC_RELAXED)) continue;
    spin_lock(&pa->pa_lock);
    u64 pa_start = pa->pa_logical;
    u64 pa_end = pa_start + pa_blocks(sb, pa);
    bool live = !pa->pa_deleted;
    spin_unlock(&pa->pa_lock);
    if (!live || pa_end <= start || pa_start >= end) continue;
    if (pa_end <= ac->requested.fe_logical) start = pa_end;
    else if (pa_start > ac->requested.fe_logical) end = pa_start;
  }
  rcu_read_unlock();
  if (end > start + (static_cast<u64>(sbi->s_clusters_per_group) << sbi->s_cluster_bits))
    end = start + (static_cast<u64>(sbi->s_clusters_per_group) << sbi->s_cluster_bits);
  if (start > ac->requested.fe_logical || end < ac->requested.fe_logical + 1u) return;
  u32 len = static_cast<u32>((end - start) >> sbi->s_cluster_bits);
  if (len <= static_cast<u32>(ac->requested.fe_len)) return;
  ac->goal.fe_logical = static_cast<u32>(start);
  ac->goal.fe_len = static_cast<s32>(len);
  ac->flags |= mb_hint_try_goal;
}

void ext4_mb_new_inode_pa(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  inode* inode = ac->inode;
  if (!S_ISREG(inode->i_mode)) return;
  auto* pa = static_cast<ext4_prealloc_space*>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_NOFS));
  if (!pa) return;  // the whole found extent becomes the result
  // The found extent may be shorter than the window: place it so that it
  // still covers the requested block.
  u32 req = ac->requested.fe_logical;
  if (ac->best.fe_len < ac->goal.fe_len) {
    u32 best_blocks = static_cast<u32>(ac->best.fe_len) << sbi->s_cluster_bits;
    u32 spare = static_cast<u32>(ac->best.fe_len - ac->requested.fe_len) << sbi->s_cluster_bits;
    u32 win = req - ac->goal.fe_logical < spare ? req - ac->goal.fe_logical : spare;
    u32 off = req % best_blocks;
    if (off > 0 && off < win) win = off;
    ac->best.fe_logical = req - win;
  } else {
    ac->best.fe_logical = ac->goal.fe_logical;
  }
  ac->allocated = ac->best;
  spin_lock_init(&pa->pa_lock);
  INIT_LIST_HEAD(&pa->pa_inode_link);
  INIT_LIST_HEAD(&pa->pa_group_link);
  pa->pa_logical = ac->best.fe_logical;
  pa->pa_physical = ext4_group_first_block(sb, ac->best.fe_group) +
                    (static_cast<u64>(ac->best.fe_start) << sbi->s_cluster_bits);
  pa->pa_len = pa->pa_free = ac->best.fe_len;
  pa->pa_refcount = 1;
  pa->pa_kind = pa_kind_inode;
  ext4_mb_use_inode_pa(ac, pa);
  __atomic_fetch_add(&sbi->stat_preallocated, static_cast<u32>(pa->pa_free), __ATOMIC_RELAXED);
  ext4_incore_inode* ei = EXT4_I(inode);
  pa->pa_owner_lock = &ei->i_preallocs_lock;
  pa->pa_inode = inode;
  ext4_lock_group(sb, ac->best.fe_group);
  list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->best.fe_group)->prealloc_list);
  ext4_unlock_group(sb, ac->best.fe_group);
  spin_lock(&ei->i_preallocs_lock);
  list_add_rcu(&pa->pa_inode_link, &ei->i_preallocs);
  spin_unlock(&ei->i_preallocs_lock);
}

namespace {

// A used-up group preallocation has moved its start past its last
// cluster, which may be the first of the next group.
u32 pa_group(super_block* sb, const ext4_prealloc_space* pa) {
  return ext4_group_of_block(sb, pa->pa_physical - (pa->pa_kind == pa_kind_group ? 1 : 0), nullptr);
}

}  // namespace

// Returns the clusters of a discarded record that were never handed out
// (clear in the on-disk bitmap and not waiting as a free) to the buddy.
void ext4_mb_release_inode_pa(ext4_buddy* e4b, const u8* disk_bitmap, ext4_prealloc_space* pa) {
  super_block* sb = e4b->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 offset;
  ext4_group_of_block(sb, pa->pa_physical, &offset);
  u32 end = offset + static_cast<u32>(pa->pa_len);
  s32 freed = 0;
  for (u32 bit = offset; bit < end;) {
    bit = mb_find_next_zero_bit(disk_bitmap, end, bit);
    if (bit >= end) break;
    u32 next = mb_find_next_bit(disk_bitmap, end, bit);
    // Clusters handed out and freed since come back with their commit.
    for (ext4_free_data* fd = ext4_mb_first_pending_free_after(e4b->group_info, bit); fd;
         fd = ext4_mb_next_pending_free(fd)) {
      u32 fs = static_cast<u32>(fd->fd_start);
      u32 fe = fs + static_cast<u32>(fd->fd_count);
      if (fs >= next) break;
      if (fs > bit) {
        mb_free_blocks(pa->pa_inode, e4b, bit, static_cast<s32>(fs - bit));
        freed += static_cast<s32>(fs - bit);
      }
      bit = fe;
    }
    if (bit < next) {
      mb_free_blocks(pa->pa_inode, e4b, bit, static_cast<s32>(next - bit));
      freed += static_cast<s32>(next - bit);
    }
    bit = next;
  }
  if (freed != pa->pa_free)
    ext4_grp_locked_error(sb, e4b->group, "free %u, pa_free %u", static_cast<u32>(freed),
                          static_cast<u32>(pa->pa_free));
  __atomic_fetch_add(&sbi->stat_discarded, static_cast<u32>(freed), __ATOMIC_RELAXED);
}

void ext4_mb_pa_callback(rcu_head* head) {
  auto* pa = reinterpret_cast<ext4_prealloc_space*>(reinterpret_cast<u8*>(head) -
                                                    __builtin_offsetof(ext4_prealloc_space, pa_deferred.rcu));
  kmem_cache_free(ext4_pspace_cachep, pa);
}

void ext4_mb_forget_pa(ext4_prealloc_space* pa) {
  spin_lock(pa->pa_owner_lock);
  list_del_rcu(&pa->pa_inode_link);
  spin_unlock(pa->pa_owner_lock);
  call_rcu_sched(&pa->pa_deferred.rcu, ext4_mb_pa_callback);
}

// A group preallocation was never partly on disk: all of it goes back.
void ext4_mb_release_group_pa(ext4_buddy* e4b, ext4_prealloc_space* pa) {
  u32 offset;
  ext4_group_of_block(e4b->sb, pa->pa_physical, &offset);
  mb_free_blocks(nullptr, e4b, offset, pa->pa_len);
  __atomic_fetch_add(&EXT4_SB(e4b->sb)->stat_discarded, static_cast<u32>(pa->pa_len), __ATOMIC_RELAXED);
}

void ext4_mb_put_pa(ext4_allocation_context* ac) {
  ext4_prealloc_space* pa = ac->pa;
  super_block* sb = ac->sb;
  spin_lock(&pa->pa_lock);
  bool last = --pa->pa_refcount == 0 && pa->pa_free == 0 && !pa->pa_deleted;
  if (last) pa->pa_deleted = 1;
  spin_unlock(&pa->pa_lock);
  if (!last) return;
  u32 group = pa_group(sb, pa);
  ext4_lock_group(sb, group);
  list_del_init(&pa->pa_group_link);
  ext4_unlock_group(sb, group);
  ext4_mb_forget_pa(pa);
}

void ext4_mb_generate_from_pa(super_block* sb, u8* bitmap, u32 group) {
  ext4_prealloc_space* pa;
  list_for_each_entry(pa, &ext4_get_group_info(sb, group)->prealloc_list, pa_group_link) {
    spin_lock(&pa->pa_lock);
    u32 offset;
    ext4_group_of_block(sb, pa->pa_physical, &offset);
    if (pa->pa_len) ext4_set_bits(bitmap, offset, static_cast<u32>(pa->pa_len));
    spin_unlock(&pa->pa_lock);
  }
}

u32 ext4_mb_discard_group_preallocations(super_block* sb, u32 group, s32 needed) {
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  if (list_empty(&grp->prealloc_list)) return 0;
  buffer_head* bh = ext4_read_block_bitmap(sb, group);
  if (!bh) {
    ext4_error(sb, "Error reading block bitmap for %u", group);
    return 0;
  }
  ext4_buddy e4b;
  if (ext4_mb_load_buddy(sb, group, &e4b)) {
    ext4_error(sb, "Error loading buddy information for %u", group);
    brelse(bh);
    return 0;
  }
  if (needed == 0) needed = static_cast<s32>(EXT4_SB(sb)->s_clusters_per_group) + 1;
  s32 freed = 0;
  list_head collected;
  INIT_LIST_HEAD(&collected);
  ext4_lock_group(sb, group);
  ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &grp->prealloc_list, pa_group_link) {
    spin_lock(&pa->pa_lock);
    bool take = pa->pa_refcount == 0 && !pa->pa_deleted;
    if (take) {
      pa->pa_deleted = 1;
      freed += pa->pa_free;
    }
    spin_unlock(&pa->pa_lock);
    if (take) {
      list_del_init(&pa->pa_group_link);
      list_add(&pa->pa_deferred.collected, &collected);
    }
    if (freed >= needed) break;
  }
  list_for_each_entry_safe(pa, tmp, &collected, pa_deferred.collected) {
    list_del(&pa->pa_deferred.collected);
    if (pa->pa_kind == pa_kind_group) ext4_mb_release_group_pa(&e4b, pa);
    else ext4_mb_release_inode_pa(&e4b, bh->b_data, pa);
    ext4_mb_forget_pa(pa);
  }
  ext4_unlock_group(sb, group);
  ext4_mb_unload_buddy(&e4b);
  brelse(bh);
  return static_cast<u32>(freed);
}

namespace {

// Marks the file's unused records deleted and moves them from i_preallocs
// to collected. False when a record met is already being released by
// another thread, which may still have to take it off the list: the
// caller waits for it, since the inode may be freed once it returns.
bool collect_inode_pas(ext4_incore_inode* ei, list_head* collected) {
  bool settled = true;
  spin_lock(&ei->i_preallocs_lock);
  ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &ei->i_preallocs, pa_inode_link) {
    spin_lock(&pa->pa_lock);
    bool deleted = pa->pa_deleted;
    // A record in use belongs to an allocation of this file, which runs
    // under the file's own locks: it is left for that allocation.
    bool take = pa->pa_refcount == 0 && !deleted;
    if (take) pa->pa_deleted = 1;
    spin_unlock(&pa->pa_lock);
    if (deleted) {
      settled = false;
      break;
    }
    if (!take) continue;
    list_del_rcu(&pa->pa_inode_link);
    list_add(&pa->pa_deferred.collected, collected);
  }
  spin_unlock(&ei->i_preallocs_lock);
  return settled;
}

// Returns the unused part of a collected record to its group's buddy and
// queues the record's release.
void release_collected_inode_pa(super_block* sb, ext4_prealloc_space* pa) {
  u32 group = pa_group(sb, pa);
  ext4_buddy e4b;
  // A record that cannot be returned stays deleted on its group's list,
  // its space held until unmount; it no longer refers to the file.
  if (ext4_mb_load_buddy(sb, group, &e4b)) {
    ext4_error(sb, "Error loading buddy information for %u", group);
    pa->pa_inode = nullptr;
    return;
  }
  buffer_head* bh = ext4_read_block_bitmap(sb, group);
  if (!bh) {
    ext4_error(sb, "Error reading block bitmap for %u", group);
    pa->pa_inode = nullptr;
    ext4_mb_unload_buddy(&e4b);
    return;
  }
  ext4_lock_group(sb, group);
  list_del_init(&pa->pa_group_link);
  ext4_mb_release_inode_pa(&e4b, bh->b_data, pa);
  ext4_unlock_group(sb, group);
  brelse(bh);
  ext4_mb_unload_buddy(&e4b);
  call_rcu_sched(&pa->pa_deferred.rcu, ext4_mb_pa_callback);
}

}  // namespace

void ext4_discard_preallocations(inode* inode) {
  if (!S_ISREG(inode->i_mode)) return;
  ext4_incore_inode* ei = EXT4_I(inode);
  list_head collected;
  INIT_LIST_HEAD(&collected);
  while (!collect_inode_pas(ei, &collected)) msleep(1000);
  ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &collected, pa_deferred.collected) {
    list_del(&pa->pa_deferred.collected);
    release_collected_inode_pa(inode->i_sb, pa);
  }
}

}  // namespace zelvo
