// Locality groups: small files written on one CPU take their data from the
// front of preallocations shared by that CPU, so that they end up packed
// together instead of each keeping a window of its own. A group
// preallocation is consumed from its front only at context release, under
// the locality group's mutex, and is filed in the list of its free size so
// that the best-fitting one is found quickly; lists that grow long are cut
// back, returning the unused space of the oldest-fitting records.
#include <zelvo/errno.h>
#include <zelvo/cpumask.h>
#include <zelvo/rculist.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>

#include "mballoc.h"

namespace zelvo {

namespace {

// Lists longer than this after an insertion are cut back to lg_trim_to.
constexpr u32 lg_list_max = 8;
constexpr u32 lg_trim_to = 5;

u32 order_of(s32 clusters) {
  u32 order = 31 - static_cast<u32>(__builtin_clz(static_cast<u32>(clusters)));
  return order < prealloc_table_size - 1 ? order : prealloc_table_size - 1;
}

void hand_out(ext4_allocation_context* ac, ext4_prealloc_space* pa) {
  u32 offset;
  ac->best.fe_group = ext4_group_of_block(ac->sb, pa->pa_physical, &offset);
  ac->best.fe_start = static_cast<s32>(offset);
  ac->best.fe_len = ac->requested.fe_len;
  ac->status = ac_status_found;
  ac->pa = pa;
}

u32 distance(u64 a, u64 b) { return static_cast<u32>(a > b ? a - b : b - a); }

}  // namespace

int ext4_mb_init_locality_groups(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 n = static_cast<u32>(nr_cpu_ids);
  sbi->locality_groups = static_cast<ext4_locality_group*>(kzalloc(n * sizeof(ext4_locality_group), GFP_NOFS));
  if (!sbi->locality_groups) return -ENOMEM;
  for (u32 i = 0; i < n; ++i) {
    ext4_locality_group* lg = &sbi->locality_groups[i];
    mutex_init(&lg->lg_mutex);
    for (auto& l : lg->lg_prealloc_lists) INIT_LIST_HEAD(&l);
    spin_lock_init(&lg->lg_prealloc_lock);
  }
  return 0;
}

// The records themselves are freed with their groups' lists.
void ext4_mb_release_locality_groups(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  kfree(sbi->locality_groups);
  sbi->locality_groups = nullptr;
}

void ext4_mb_group_or_file(ext4_allocation_context* ac) {
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  inode* inode = ac->inode;
  super_block* sb = ac->sb;
  u64 end = static_cast<u64>(ac->requested.fe_logical) + (static_cast<u64>(ac->requested.fe_len) << sbi->s_cluster_bits);
  u64 file_blocks = (static_cast<u64>(inode->i_size) + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
  // The last write of a file nobody writes any more: no space is kept.
  if (end == file_blocks && __atomic_load_n(&sbi->group_lock_contention, __ATOMIC_RELAXED) <= 2 &&
      atomic_read(&inode->i_writecount) <= 0) {
    ac->flags |= mb_hint_noprealloc;
    return;
  }
  if (sbi->mb_group_prealloc == 0 || (end > file_blocks ? end : file_blocks) > sbi->mb_stream_req) {
    ac->flags |= mb_stream_alloc;
    return;
  }
  ac->locality_group = &sbi->locality_groups[smp_processor_id()];
  ac->flags |= mb_hint_group_alloc;
  mutex_lock(&ac->locality_group->lg_mutex);
}

void ext4_mb_put_locality_group(ext4_allocation_context* ac) {
  if (!(ac->flags & mb_hint_group_alloc) || !ac->locality_group) return;
  mutex_unlock(&ac->locality_group->lg_mutex);
  ac->locality_group = nullptr;
}

// The record with room for the request nearest to the goal; the first one
// met wins a tie.
int ext4_mb_use_group_pa(ext4_allocation_context* ac) {
  ext4_locality_group* lg = ac->locality_group;
  if (!(ac->flags & mb_hint_group_alloc) || !lg) return 0;
  ext4_sb_info* sbi = EXT4_SB(ac->sb);
  u64 goal = ext4_group_first_block(ac->sb, ac->goal.fe_group) +
             (static_cast<u64>(ac->goal.fe_start) << sbi->s_cluster_bits);
  ext4_prealloc_space* best = nullptr;
  rcu_read_lock();
  for (u32 order = order_of(ac->requested.fe_len); order < prealloc_table_size; ++order) {
    ext4_prealloc_space* pa;
    list_for_each_entry_rcu(pa, &lg->lg_prealloc_lists[order], pa_inode_link) {
      spin_lock(&pa->pa_lock);
      bool nearer = !pa->pa_deleted && pa->pa_free >= ac->requested.fe_len &&
                    (!best || distance(goal, pa->pa_physical) < distance(goal, best->pa_physical));
      if (nearer) pa->pa_refcount++;
      spin_unlock(&pa->pa_lock);
      if (!nearer) continue;
      if (best) {
        spin_lock(&best->pa_lock);
        best->pa_refcount--;
        spin_unlock(&best->pa_lock);
      }
      best = pa;
    }
  }
  rcu_read_unlock();
  if (!best) return 0;
  hand_out(ac, best);
  ac->criterion = 20;
  return 1;
}

void ext4_mb_new_group_pa(ext4_allocation_context* ac) {
  super_block* sb = ac->sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  auto* pa = static_cast<ext4_prealloc_space*>(kmem_cache_zalloc(ext4_pspace_cachep, GFP_NOFS));
  if (!pa) return;  // the whole found extent becomes the result
  ac->allocated = ac->best;
  spin_lock_init(&pa->pa_lock);
  INIT_LIST_HEAD(&pa->pa_inode_link);
  INIT_LIST_HEAD(&pa->pa_group_link);
  pa->pa_physical = ext4_group_first_block(sb, ac->best.fe_group) +
                    (static_cast<u64>(ac->best.fe_start) << sbi->s_cluster_bits);
  pa->pa_logical = static_cast<u32>(pa->pa_physical);
  pa->pa_len = pa->pa_free = ac->best.fe_len;
  pa->pa_refcount = 1;
  pa->pa_kind = pa_kind_group;
  pa->pa_owner_lock = &ac->locality_group->lg_prealloc_lock;
  hand_out(ac, pa);
  __atomic_fetch_add(&sbi->stat_preallocated, static_cast<u32>(pa->pa_free), __ATOMIC_RELAXED);
  ext4_lock_group(sb, ac->best.fe_group);
  list_add(&pa->pa_group_link, &ext4_get_group_info(sb, ac->best.fe_group)->prealloc_list);
  ext4_unlock_group(sb, ac->best.fe_group);
}

namespace {

// Files a record in the list of its free size, before the first one with
// more free clusters; the number of live records in that list afterwards.
u32 file_by_size(ext4_locality_group* lg, ext4_prealloc_space* pa) {
  u32 order = order_of(pa->pa_free);
  u32 count = 1;
  bool inserted = false;
  spin_lock(&lg->lg_prealloc_lock);
  list_head* list = &lg->lg_prealloc_lists[order];
  ext4_prealloc_space* tmp;
  list_for_each_entry(tmp, list, pa_inode_link) {
    spin_lock(&tmp->pa_lock);
    bool deleted = tmp->pa_deleted;
    bool before = !deleted && !inserted && pa->pa_free < tmp->pa_free;
    spin_unlock(&tmp->pa_lock);
    if (deleted) continue;
    if (before) {
      list_add_tail_rcu(&pa->pa_inode_link, &tmp->pa_inode_link);
      inserted = true;
    }
    count++;
  }
  if (!inserted) list_add_tail_rcu(&pa->pa_inode_link, list);
  spin_unlock(&lg->lg_prealloc_lock);
  return count;
}

}  // namespace

void ext4_mb_advance_group_pa(ext4_allocation_context* ac) {
  ext4_prealloc_space* pa = ac->pa;
  ext4_locality_group* lg = ac->locality_group;
  if (!pa || pa->pa_kind != pa_kind_group) return;
  u32 blocks = static_cast<u32>(ac->best.fe_len) << EXT4_SB(ac->sb)->s_cluster_bits;
  spin_lock(&pa->pa_lock);
  pa->pa_physical += blocks;
  pa->pa_logical += blocks;
  pa->pa_len -= ac->best.fe_len;
  pa->pa_free -= ac->best.fe_len;
  bool left = pa->pa_free > 0;
  spin_unlock(&pa->pa_lock);
  if (!left || !lg) return;
  // Walkers of the lists hold lg_mutex, as this allocation does: none of
  // them can be standing on the record while it moves.
  spin_lock(&lg->lg_prealloc_lock);
  list_del_rcu(&pa->pa_inode_link);
  spin_unlock(&lg->lg_prealloc_lock);
  u32 count = file_by_size(lg, pa);
  if (count > lg_list_max) ext4_mb_discard_lg_preallocations(ac->sb, lg, order_of(pa->pa_free), count);
}

void ext4_mb_discard_lg_preallocations(super_block* sb, ext4_locality_group* lg, u32 order, u32 total) {
  list_head collected;
  INIT_LIST_HEAD(&collected);
  spin_lock(&lg->lg_prealloc_lock);
  ext4_prealloc_space *pa, *tmp;
  list_for_each_entry_safe(pa, tmp, &lg->lg_prealloc_lists[order], pa_inode_link) {
    spin_lock(&pa->pa_lock);
    // The record the current allocation holds, or one being released.
    bool take = pa->pa_refcount == 0 && !pa->pa_deleted;
    if (take) pa->pa_deleted = 1;
    spin_unlock(&pa->pa_lock);
    if (!take) continue;
    list_del_rcu(&pa->pa_inode_link);
    list_add(&pa->pa_deferred.collected, &collected);
    if (--total <= lg_trim_to) break;
  }
  spin_unlock(&lg->lg_prealloc_lock);
  list_for_each_entry_safe(pa, tmp, &collected, pa_deferred.collected) {
    list_del(&pa->pa_deferred.collected);
    u32 group = ext4_group_of_block(sb, pa->pa_physical, nullptr);
    ext4_buddy e4b;
    // A record that cannot be returned stays deleted on its group's list,
    // its space held until unmount.
    if (ext4_mb_load_buddy(sb, group, &e4b)) {
      ext4_error(sb, "Error loading buddy information for %u", group);
      continue;
    }
    ext4_lock_group(sb, group);
    list_del_init(&pa->pa_group_link);
    ext4_mb_release_group_pa(&e4b, pa);
    ext4_unlock_group(sb, group);
    ext4_mb_unload_buddy(&e4b);
    call_rcu_sched(&pa->pa_deferred.rcu, ext4_mb_pa_callback);
  }
}

}  // namespace zelvo
