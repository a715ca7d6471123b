// Converting a block-mapped file to an extent tree in place. The data
// blocks stay where they are: runs of logically and physically contiguous
// blocks become extents of a temporary inode, whose tree then replaces the
// file's block map in one step; the old indirect blocks are freed.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"
#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 max_extent_len = 32768;  // blocks of one written extent

// The run of blocks being collected; first_pblock 0 means none is open.
// A counting walk (tmp null) enters nothing: it counts the runs and the
// indirect blocks read.
struct migrate_range {
  u32 first_block = 0;
  u32 last_block = 0;
  u32 curr_block = 0;
  u64 first_pblock = 0;
  u64 last_pblock = 0;
  u32 runs = 0;
  u32 map_blocks = 0;
};

// Enters the open run into the temporary inode's tree and closes it. The
// handle gets the credits of one more extent first; when its transaction
// cannot grow by them, the migration fails (a new transaction would commit
// the temporary tree holding the file's blocks).
int finish_range(inode* tmp, migrate_range* lb) {
  u64 pblk = lb->first_pblock;
  if (!pblk) return 0;
  lb->first_pblock = 0;
  u32 len = lb->last_block - lb->first_block + 1;
  // A run longer than an extent holds enters as several.
  lb->runs += (len + max_extent_len - 1) / max_extent_len;
  if (!tmp) return 0;
  int err = ext4_ext_ensure_credits(tmp);
  if (err > 0) return -ENOSPC;
  if (err) return err;
  return ext4_ext_insert_run(tmp, lb->first_block, len, pblk, false);
}

// One map entry p for logical block curr_block: holes skip, a block
// continuing the run extends it, any other block starts a new run.
int note_block(inode* tmp, u32 p, migrate_range* lb) {
  int err = 0;
  if (p) {
    if (lb->first_pblock && p == lb->last_pblock + 1 && lb->curr_block == lb->last_block + 1) {
      lb->last_pblock = p;
      lb->last_block = lb->curr_block;
    } else {
      err = finish_range(tmp, lb);
      lb->first_pblock = lb->last_pblock = p;
      lb->first_block = lb->last_block = lb->curr_block;
    }
  }
  lb->curr_block++;
  return err;
}

// Reads an indirect block of the file and checks the blocks it names.
buffer_head* read_map_block(inode* inode, u32 block) {
  super_block* sb = inode->i_sb;
  buffer_head* bh = sb_bread(sb, block);
  if (bh && ext4_check_blockref(__func__, __LINE__, inode, bh->b_data, sb->s_blocksize / 4)) {
    brelse(bh);
    return nullptr;
  }
  return bh;
}

// Feeds the entries of an indirect block into the run.
int update_ind_extent_range(struct inode* inode, struct inode* tmp, u32 block, migrate_range* lb) {
  buffer_head* bh = read_map_block(inode, block);
  if (!bh) return -EIO;
  lb->map_blocks++;
  u32 per_block = inode->i_sb->s_blocksize / 4;
  int err = 0;
  for (u32 i = 0; i < per_block && !err; ++i) err = note_block(tmp, ext4_le32(bh->b_data + 4 * i), lb);
  brelse(bh);
  return err;
}

// Feeds the indirect blocks a double-indirect block names; a zero entry
// skips the blocks an indirect block would map.
int update_dind_extent_range(struct inode* inode, struct inode* tmp, u32 block, migrate_range* lb) {
  buffer_head* bh = read_map_block(inode, block);
  if (!bh) return -EIO;
  lb->map_blocks++;
  u32 per_block = inode->i_sb->s_blocksize / 4;
  int err = 0;
  for (u32 i = 0; i < per_block && !err; ++i) {
    if (u32 p = ext4_le32(bh->b_data + 4 * i)) err = update_ind_extent_range(inode, tmp, p, lb);
    else lb->curr_block += per_block;
  }
  brelse(bh);
  return err;
}

// The same one level up, for the triple-indirect block.
int update_tind_extent_range(struct inode* inode, struct inode* tmp, u32 block, migrate_range* lb) {
  buffer_head* bh = read_map_block(inode, block);
  if (!bh) return -EIO;
  lb->map_blocks++;
  u32 per_block = inode->i_sb->s_blocksize / 4;
  int err = 0;
  for (u32 i = 0; i < per_block && !err; ++i) {
    if (u32 p = ext4_le32(bh->b_data + 4 * i)) err = update_dind_extent_range(inode, tmp, p, lb);
    else lb->curr_block += per_block * per_block;
  }
  brelse(bh);
  return err;
}

// Walks the file's map in logical order, the indirect trees after the
// direct words; map is the file's block map as it stood.
int walk_map(struct inode* inode, struct inode* tmp, const u32* map, migrate_range* lb) {
  using update_fn = int (*)(struct inode*, struct inode*, u32, migrate_range*);
  static const update_fn updates[] = {update_ind_extent_range, update_dind_extent_range, update_tind_extent_range};
  u32 per_block = inode->i_sb->s_blocksize / 4;
  int err = 0;
  for (u32 i = 0; i < EXT4_NDIR_BLOCKS && !err; ++i) err = note_block(tmp, map[i], lb);
  u32 each = 1;
  for (int levels = 0; levels < 3 && !err; ++levels) {
    each *= per_block;
    u32 p = map[EXT4_NDIR_BLOCKS + levels];
    if (p) err = updates[levels](inode, tmp, p, lb);
    else lb->curr_block += each;
  }
  return err;
}

// Credits before each freed block: the handle grows by 3 when fewer than
// 13 are left. It is never restarted: a commit before the temporary inode
// is reset would show its tree holding the file's blocks. The credits
// counted for the whole migration cover the freeing, so a refusal is no
// failure.
void extend_credit_for_blkdel(inode* inode) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (h && h->h_credits_left < 13) jbd2_journal_extend(h, 3);
}

// Frees one indirect block of the old map; the data blocks it names now
// belong to the extent tree.
void free_map_block(inode* inode, u32 block) {
  extend_credit_for_blkdel(inode);
  // The freed block may be reused for data: no stale copy of it may be
  // written back from the device cache or replayed from the log.
  ext4_free_blocks(inode, block, 1);
  ext4_add_blocks(inode, -static_cast<s64>(inode->i_sb->s_blocksize >> 9));
}

// Frees every indirect block a double-indirect block names, then the
// block itself.
int free_dind_blocks(inode* inode, u32 block) {
  buffer_head* bh = read_map_block(inode, block);
  if (!bh) return -EIO;
  u32 per_block = inode->i_sb->s_blocksize / 4;
  for (u32 i = 0; i < per_block; ++i)
    if (u32 p = ext4_le32(bh->b_data + 4 * i)) free_map_block(inode, p);
  brelse(bh);
  free_map_block(inode, block);
  return 0;
}

// The same one level up, stopping at the first error.
int free_tind_blocks(inode* inode, u32 block) {
  buffer_head* bh = read_map_block(inode, block);
  if (!bh) return -EIO;
  u32 per_block = inode->i_sb->s_blocksize / 4;
  int err = 0;
  for (u32 i = 0; i < per_block && !err; ++i)
    if (u32 p = ext4_le32(bh->b_data + 4 * i)) err = free_dind_blocks(inode, p);
  brelse(bh);
  if (!err) free_map_block(inode, block);
  return err;
}

// Frees the tree node an index entry of the temporary inode names, the
// nodes below it first; the data blocks its extents name stay the file's.
int free_ext_idx(inode* tmp, const ext4_extent_idx* ix) {
  u64 block = ext4_idx_pblock(ix);
  buffer_head* bh = sb_bread(tmp->i_sb, block);
  if (!bh) return -EIO;
  ext4_extent_header* eh = ext_block_hdr(bh);
  int err = 0;
  if (eh->eh_magic != ext4_ext_magic || eh->eh_entries > ext4_ext_space_block(tmp)) err = -EIO;
  else if (eh->eh_depth)
    for (u32 i = 0; i < eh->eh_entries && !err; ++i) err = free_ext_idx(tmp, ext_first_index(eh) + i);
  brelse(bh);
  extend_credit_for_blkdel(tmp);
  ext4_free_blocks(tmp, block, 1);
  return err;
}

// Frees the nodes below the temporary inode's root, which never became
// the file's; a root holding the extents itself has none.
int free_ext_block(inode* tmp) {
  ext4_extent_header* eh = ext_inode_hdr(tmp);
  if (!eh->eh_depth) return 0;
  int err = 0;
  for (u32 i = 0; i < eh->eh_entries && !err; ++i) err = free_ext_idx(tmp, ext_first_index(eh) + i);
  return err;
}

// Creates the temporary inode, an orphan without links owned like the
// file, in its own transaction.
inode* new_temporary_inode(inode* inode, int* err) {
  super_block* sb = inode->i_sb;
  // The new inode's bitmap, descriptor, record and attribute block, the
  // superblock, and the orphan list it joins.
  ext4_handle_guard handle(sb, 8, 8);
  if (handle.err) {
    *err = handle.err;
    return nullptr;
  }
  // Near the file: the first inode of the file's group is tried first.
  u32 per_group = EXT4_SB(sb)->s_inodes_per_group;
  u32 goal = (inode->i_ino - 1) / per_group * per_group + 1;
  ext4_owner owner{inode->i_uid, inode->i_gid};
  struct inode* tmp = __ext4_new_inode(handle.h, sb->s_root->d_inode, S_IFREG, nullptr, goal, &owner, 8, __LINE__, 0);
  if (IS_ERR(tmp)) {
    *err = static_cast<int>(PTR_ERR(tmp));
    return nullptr;
  }
  tmp->i_size = inode->i_size;
  clear_nlink(tmp);
  ext4_orphan_add(tmp);
  mark_inode_dirty(tmp);
  unlock_new_inode(tmp);
  return tmp;
}

// Gives the file the temporary inode's tree: -EAGAIN when a block was
// allocated through the old map meanwhile (nothing changes then).
int switch_maps(struct inode* inode, struct inode* tmp) {
  ext4_incore_inode* ei = EXT4_I(inode);
  down_write(&ei->i_data_sem);
  if (!ext4_test_inode_state(inode, inode_state_migrating)) {
    up_write(&ei->i_data_sem);
    return -EAGAIN;
  }
  ext4_clear_inode_state(inode, inode_state_migrating);
  ei->i_inode_flags |= inode_flag_extents;
  memcpy(ei->i_block_map, EXT4_I(tmp)->i_block_map, sizeof ei->i_block_map);
  ext4_add_blocks(inode, static_cast<s64>(tmp->i_blocks));
  ext4_set_inode_flags(inode);
  up_write(&ei->i_data_sem);
  return 0;
}

// Frees the old map's indirect blocks (map: the words before the switch).
int free_old_map(inode* inode, const u32* map) {
  if (u32 p = map[EXT4_NDIR_BLOCKS]) free_map_block(inode, p);
  int err = 0;
  if (u32 p = map[EXT4_NDIR_BLOCKS + 1]) err = free_dind_blocks(inode, p);
  if (u32 p = map[EXT4_NDIR_BLOCKS + 2]; p && !err) err = free_tind_blocks(inode, p);
  return err;
}

// Bitmaps and descriptor blocks of the groups n blocks may lie in.
u32 group_credits(super_block* sb, u32 n) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 groups = n < sbi->s_groups_count ? n : sbi->s_groups_count;
  return groups + (groups < sbi->s_desc_blocks ? groups : sbi->s_desc_blocks);
}

// Journal credits of the whole migration of a map of lb->runs extents
// and lb->map_blocks indirect blocks, as counted by a walk. Extents enter
// in logical order, so a node splits only when full: every node but the
// last of a level is at least half full. The nodes of that tree and the
// groups they come from, the groups of the freed indirect blocks, both
// inodes, the superblock, and what one more extent takes in the final
// tree (the handle keeps that much before each extent enters, and need
// not grow when the map stays as counted).
int migrate_credits(inode* tmp, const migrate_range& lb) {
  super_block* sb = tmp->i_sb;
  u32 half = (sb->s_blocksize - 12) / 12 / 2;
  u32 nodes = 0, levels = 0;
  for (u32 n = lb.runs; n > 4; ++levels) {  // the root in the inode holds four
    n = (n + half - 1) / half;
    nodes += n;
  }
  u32 credits = nodes + group_credits(sb, nodes) + group_credits(sb, lb.map_blocks) + 3;
  // An extent's credits in the empty tree, and per level two more nodes
  // with a bitmap and a descriptor block each.
  credits += 6 * levels;
  return static_cast<int>(credits) + ext4_ext_calc_credits_for_single_extent(tmp, 1);
}

// Leaves the temporary inode empty, so that its eviction frees nothing.
void reset_temporary(inode* tmp) {
  tmp->i_size = 0;
  tmp->i_blocks = 0;
  ext4_ext_tree_init(tmp);
  mark_inode_dirty(tmp);
}

}  // namespace

int ext4_ext_migrate(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!ext4_has_incompat(sb, incompat_extents) || (ei->i_inode_flags & inode_flag_extents)) return -EINVAL;
  if (S_ISLNK(inode->i_mode) && inode->i_blocks == 0) return 0;
  int err = 0;
  struct inode* tmp = new_temporary_inode(inode, &err);
  if (!tmp) return err;
  down_read(&ei->i_data_sem);
  ext4_set_inode_state(inode, inode_state_migrating);
  up_read(&ei->i_data_sem);
  u32 map[EXT4_N_BLOCKS];
  memcpy(map, ei->i_block_map, sizeof map);
  // The map counted first, for the credits of the whole migration.
  migrate_range census;
  err = walk_map(inode, nullptr, map, &census);
  if (!err) finish_range(nullptr, &census);
  int credits = migrate_credits(tmp, census);
  jbd2_journal* j = EXT4_SB(sb)->s_journal;
  // One transaction from the first extent entered to the reset of the
  // temporary inode: no committed state shows its tree holding the file's
  // blocks. A migration one transaction cannot hold is refused.
  if (!err && j && static_cast<u32>(credits) > j->j_max_credits) err = -ENOSPC;
  if (!err) {
    ext4_handle_guard handle(sb, 8, credits);
    err = handle.err;
    if (!err) {
      migrate_range lb;
      err = walk_map(inode, tmp, map, &lb);
      int closed = finish_range(tmp, &lb);
      if (!err) err = closed;
      if (!err) err = switch_maps(inode, tmp);
      if (err) {
        free_ext_block(tmp);
      } else {
        err = ext4_ext_adopt_tree(inode);
        int freed = free_old_map(inode, map);
        if (!err) err = freed;
        mark_inode_dirty(inode);
      }
      reset_temporary(tmp);
    }
    if (!EXT4_SB(sb)->s_journal) sync_mapping_buffers(tmp->i_mapping);
  }
  ext4_clear_inode_state(inode, inode_state_migrating);
  iput(tmp);
  return err;
}

}  // namespace zelvo
