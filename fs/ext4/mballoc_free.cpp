// Freeing blocks: the on-disk bitmap and the descriptor show the space
// free at once, inside the caller's transaction. On a volume with a journal
// the buddy keeps the clusters in use until that transaction has committed,
// so that a crash can never find them already rewritten with new contents;
// a commit callback then returns them to the allocator. Mounted with
// "discard", the freed space is also sent to the device as a discard
// request: at once without a journal, else once the freeing transaction is
// on disk (before that, a crash would bring the old contents back into use).
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "mballoc.h"

namespace zelvo {

namespace {

bool discards_online(super_block* sb) { return EXT4_SB(sb)->s_mount_opt & mount_opt_discard; }

// Discards freed clusters of a group; a device that cannot discard is no
// failure, and no failure stops the free: it is only logged.
void discard_freed(super_block* sb, u32 group, u32 cluster, u32 clusters, bool count_in_blocks) {
  int err = ext4_issue_discard(sb, group, cluster, clusters);
  if (!err || err == -EOPNOTSUPP) return;
  unsigned long blocks = static_cast<unsigned long>(clusters) << EXT4_SB(sb)->s_cluster_bits;
  if (count_in_blocks)
    ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%lu failed with %d",
             static_cast<int>(group), static_cast<int>(cluster), blocks, err);
  else
    ext4_msg(sb, KERN_WARNING, "discard request in group:%d block:%d count:%d failed with %d",
             static_cast<int>(group), static_cast<int>(cluster), static_cast<int>(clusters), err);
}

// Frees one run of clusters of a group whose bits are all set on disk.
void free_run(super_block* sb, inode* inode, ext4_buddy* e4b, u8* disk_bitmap, jbd2_journal_handle* h, u32 first,
              u32 count, ext4_free_data* fd) {
  mb_clear_bits(disk_bitmap, first, count);
  if (fd) {
    fd->fd_group = e4b->group;
    fd->fd_start = static_cast<s32>(first);
    fd->fd_count = static_cast<s32>(count);
    fd->fd_tid = h->h_transaction->t_id;
    ext4_mb_free_metadata(h, e4b, fd);
  } else {
    mb_free_blocks(inode, e4b, first, static_cast<s32>(count));
  }
}

// Frees clusters [offset, offset+clusters) of one group; the number freed.
u32 free_in_group(inode* inode, u32 group, u32 offset, u32 clusters, jbd2_journal_handle* h) {
  super_block* sb = inode->i_sb;
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  buffer_head* bh = gd ? ext4_read_block_bitmap(sb, group) : nullptr;
  if (!bh) return 0;
  int err = ext4_journal_get_write_access(sb, bh);
  if (!err) err = ext4_journal_get_write_access(sb, gd_bh);
  if (err) {
    ext4_std_error(sb, err);
    brelse(bh);
    return 0;
  }
  ext4_buddy e4b;
  if (ext4_mb_load_buddy(sb, group, &e4b)) {
    ext4_error(sb, "Error loading buddy information for %u", group);
    brelse(bh);
    return 0;
  }
  u32 freed = 0;
  u32 end = offset + clusters;
  for (u32 c = offset; c < end;) {
    if (!mb_test_bit(c, bh->b_data)) {
      // Already free: reported, not counted a second time.
      ext4_error(sb, "bit already cleared for block %llu",
                 static_cast<unsigned long long>(ext4_group_first_block(sb, group) +
                                                 (static_cast<u64>(c) << EXT4_SB(sb)->s_cluster_bits)));
      c++;
      continue;
    }
    u32 run_end = mb_find_next_zero_bit(bh->b_data, end, c);
    ext4_free_data* fd = nullptr;
    if (!h && discards_online(sb)) discard_freed(sb, group, c, run_end - c, true);
    if (h) {
      fd = static_cast<ext4_free_data*>(kmem_cache_zalloc(ext4_free_data_cachep, GFP_NOFS));
      if (!fd) {
        ext4_error(sb, "no memory to free %u clusters of group %u", run_end - c, group);
        break;
      }
    }
    ext4_lock_group(sb, group);
    free_run(sb, inode, &e4b, bh->b_data, h, c, run_end - c, fd);
    ext4_unlock_group(sb, group);
    freed += run_end - c;
    c = run_end;
  }
  ext4_lock_group(sb, group);
  ext4_free_group_clusters_set(sb, gd, ext4_free_group_clusters(sb, gd) + freed);
  ext4_block_bitmap_csum_set(sb, gd, bh->b_data);
  ext4_group_desc_csum_set(sb, group, gd);
  ext4_unlock_group(sb, group);
  percpu_counter_add(&EXT4_SB(sb)->s_free_clusters_counter, freed);
  ext4_flex_counts_add(sb, group, freed, 0, 0);
  ext4_mb_unload_buddy(&e4b);
  ext4_dirty_metadata(sb, nullptr, bh);
  ext4_dirty_metadata(sb, nullptr, gd_bh);
  brelse(bh);
  return freed;
}

}  // namespace

namespace {

ext4_free_data* fd_of(rb_node* n) { return n ? rb_entry(n, ext4_free_data, fd_tree_node) : nullptr; }

s32 fd_end(const ext4_free_data* fd) { return fd->fd_start + fd->fd_count; }

// While any free of a group waits for its commit, the group's buddy and
// bitmap-copy pages stay pinned: rebuilt from the on-disk bitmap, which
// already shows those clusters free, the buddy would hand them out early.
void pin_group_pages(ext4_buddy* e4b) {
  page_cache_get(e4b->buddy_page);
  page_cache_get(e4b->bitmap_page);
}

void unpin_group_pages(ext4_buddy* e4b) {
  page_cache_release(e4b->buddy_page);
  page_cache_release(e4b->bitmap_page);
}

// Takes a record off its transaction's callback list unless the commit
// has already taken it off to run it.
bool unqueue_from_commit(super_block* sb, ext4_free_data* fd) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  spin_lock(&sbi->sb_misc_lock);
  bool queued = !list_empty(&fd->fd_callback.jce_list);
  if (queued) list_del_init(&fd->fd_callback.jce_list);
  spin_unlock(&sbi->sb_misc_lock);
  return queued;
}

// Frees of one group in one transaction that touch each other.
bool adjacent_in_same_commit(const ext4_free_data* left, const ext4_free_data* right) {
  return left->fd_tid == right->fd_tid && left->fd_group == right->fd_group && fd_end(left) == right->fd_start;
}

// Absorbs the neighbours fd touches into it, so that a file freed block by
// block leaves one record per run. A neighbour whose commit has already
// begun running it is left alone.
void absorb_neighbours(super_block* sb, ext4_groupinfo* grp, ext4_free_data* fd) {
  ext4_free_data* prev = fd_of(rb_prev(&fd->fd_tree_node));
  if (prev && adjacent_in_same_commit(prev, fd) && unqueue_from_commit(sb, prev)) {
    fd->fd_start = prev->fd_start;
    fd->fd_count += prev->fd_count;
    rb_erase(&prev->fd_tree_node, &grp->pending_free_root);
    kmem_cache_free(ext4_free_data_cachep, prev);
  }
  ext4_free_data* next = fd_of(rb_next(&fd->fd_tree_node));
  if (next && adjacent_in_same_commit(fd, next) && unqueue_from_commit(sb, next)) {
    fd->fd_count += next->fd_count;
    rb_erase(&next->fd_tree_node, &grp->pending_free_root);
    kmem_cache_free(ext4_free_data_cachep, next);
  }
}

void report_double_free(ext4_buddy* e4b, s32 cluster) {
  super_block* sb = e4b->sb;
  ext4_grp_locked_error(sb, e4b->group, "Block already on to-be-freed list: %llu",
                        static_cast<unsigned long long>(ext4_group_first_block(sb, e4b->group) +
                                                        (static_cast<u64>(cluster) << EXT4_SB(sb)->s_cluster_bits)));
}

}  // namespace

// Runs once the transaction that freed the clusters has committed: they
// go back to the buddy (and to the device as a discard, when mounted so).
void ext4_free_data_callback(super_block* sb, ext4_journal_cb_entry* jce, int) {
  auto* fd = reinterpret_cast<ext4_free_data*>(reinterpret_cast<u8*>(jce) - __builtin_offsetof(ext4_free_data, fd_callback));
  bool discard = discards_online(sb);
  if (discard)
    discard_freed(sb, fd->fd_group, static_cast<u32>(fd->fd_start), static_cast<u32>(fd->fd_count), false);
  // The group's pages are pinned while this record waits: the load finds
  // the buddy that still holds the clusters.
  ext4_buddy e4b;
  int err = ext4_mb_load_buddy(sb, fd->fd_group, &e4b);
  ext4_lock_group(sb, fd->fd_group);
  ext4_groupinfo* grp = ext4_get_group_info(sb, fd->fd_group);
  rb_erase(&fd->fd_tree_node, &grp->pending_free_root);
  if (!err) {
    mb_free_blocks(nullptr, &e4b, static_cast<u32>(fd->fd_start), fd->fd_count);
    // Space discarded here needs no trim; otherwise a trim must look again.
    if (!discard) mb_group_clear(grp, group_was_trimmed);
    if (RB_EMPTY_ROOT(&grp->pending_free_root)) unpin_group_pages(&e4b);
  }
  ext4_unlock_group(sb, fd->fd_group);
  if (err) ext4_error(sb, "Error loading buddy information for %u", fd->fd_group);
  else ext4_mb_unload_buddy(&e4b);
  kmem_cache_free(ext4_free_data_cachep, fd);
}

// Queues a free of clusters [start, start+count) of a group until the
// handle's transaction commits; adjacent frees of the same transaction
// share one record. Group lock held.
void ext4_mb_free_metadata(jbd2_journal_handle* h, ext4_buddy* e4b, ext4_free_data* fd) {
  super_block* sb = e4b->sb;
  ext4_groupinfo* grp = e4b->group_info;
  rb_node** link = &grp->pending_free_root.rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    ext4_free_data* cur = fd_of(parent);
    if (fd->fd_start < cur->fd_start) {
      link = &parent->rb_left;
    } else if (fd->fd_start >= fd_end(cur)) {
      link = &parent->rb_right;
    } else {
      report_double_free(e4b, fd->fd_start);
      kmem_cache_free(ext4_free_data_cachep, fd);
      return;
    }
  }
  // Starting before the next record, it may still reach into it.
  ext4_free_data* after = parent ? fd_of(link == &parent->rb_left ? parent : rb_next(parent)) : nullptr;
  if (after && fd_end(fd) > after->fd_start) {
    report_double_free(e4b, after->fd_start);
    kmem_cache_free(ext4_free_data_cachep, fd);
    return;
  }
  if (RB_EMPTY_ROOT(&grp->pending_free_root)) pin_group_pages(e4b);
  rb_link_node(&fd->fd_tree_node, parent, link);
  rb_insert_color(&fd->fd_tree_node, &grp->pending_free_root);
  absorb_neighbours(sb, grp, fd);
  ext4_journal_callback_add(h, ext4_free_data_callback, &fd->fd_callback);
}

ext4_free_data* ext4_mb_first_pending_free_after(ext4_groupinfo* grp, u32 cluster) {
  ext4_free_data* found = nullptr;
  for (rb_node* n = grp->pending_free_root.rb_node; n;) {
    ext4_free_data* fd = fd_of(n);
    if (static_cast<u32>(fd_end(fd)) > cluster) {
      found = fd;
      n = n->rb_left;
    } else {
      n = n->rb_right;
    }
  }
  return found;
}

ext4_free_data* ext4_mb_next_pending_free(ext4_free_data* fd) { return fd_of(rb_next(&fd->fd_tree_node)); }

void ext4_mb_generate_from_pending(super_block* sb, u8* bitmap, u32 group) {
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  for (rb_node* n = rb_first(&grp->pending_free_root); n; n = rb_next(n))
    ext4_set_bits(bitmap, static_cast<u32>(fd_of(n)->fd_start), static_cast<u32>(fd_of(n)->fd_count));
}

namespace {

// Widens [*block, *block + *count) to whole clusters, or with the nofree
// flags drops a partial cluster at that end (shared with blocks that stay
// in use); false when nothing remains.
// Data written in place without ordering: no journal, or data=writeback.
bool in_writeback_mode(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (!sbi->s_journal) return true;
  if (ext4_should_journal_data(inode)) return false;
  return (sbi->s_mount_opt & mount_opt_data_flags) == mount_opt_data_writeback;
}

bool whole_clusters(ext4_sb_info* sbi, u64* block, u32* count, u32 flags) {
  u32 ratio = sbi->s_cluster_ratio;
  u32 lead = static_cast<u32>((*block - sbi->s_first_data_block) & (ratio - 1));
  if (lead && (flags & free_blocks_nofree_first_cluster)) {
    if (*count <= ratio - lead) return false;
    *block += ratio - lead;
    *count -= ratio - lead;
  } else {
    *block -= lead;
    *count += lead;
  }
  u32 tail = *count & (ratio - 1);
  if (tail && (flags & free_blocks_nofree_last_cluster)) *count -= tail;
  else if (tail) *count += ratio - tail;
  return *count > 0;
}

}  // namespace

// Frees count blocks from block, refusing blocks outside the data area.
void ext4_free_blocks(inode* inode, buffer_head* bh, u64 block, u32 count, u32 flags) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (bh) {
    if (!block) block = bh->b_blocknr;
    BUG_ON(block != bh->b_blocknr || count != 1);
  }
  if (!count) return;
  if (!(flags & free_blocks_validated) && !ext4_data_block_valid(sbi, block, count)) {
    ext4_error(sb, "Freeing blocks not in datazone - block = %llu, count = %u", static_cast<unsigned long long>(block),
               count);
    brelse(bh);
    return;
  }
  // Only the caller knows whether the blocks held metadata; the flag is
  // widened below for deferring the reuse, not for the journal.
  if (flags & free_blocks_forget) ext4_forget_blocks(inode, bh, block, count, flags & free_blocks_metadata);
  else brelse(bh);
  if (!whole_clusters(sbi, &block, &count, flags)) return;
  // A bitmap and a descriptor per group the blocks span.
  u32 groups = count / sbi->s_blocks_per_group + 2;
  ext4_handle_guard g(sb, 5, static_cast<int>(2 * groups));
  // Without the metadata flag, data of a writeback-mode file may be
  // reused at once: no commit orders its old contents.
  bool defer = (flags & free_blocks_metadata) || !in_writeback_mode(inode);
  jbd2_journal_handle* h = defer && g.h && ext4_handle_valid(g.h) ? g.h : nullptr;
  while (count) {
    u32 offset;
    u32 group = ext4_group_of_block(sb, block, &offset);
    u32 in_group = (sbi->s_clusters_per_group - offset) << sbi->s_cluster_bits;
    u32 n = count < in_group ? count : in_group;
    free_in_group(inode, group, offset, n >> sbi->s_cluster_bits, h);
    block += n;
    count -= n;
  }
}

}  // namespace zelvo
