// Freeing blocks of the block map of inodes without extents: truncation
// and hole punching free the data blocks of a range together with the
// indirect blocks left without pointers. The caller holds i_data_sem for
// writing inside a handle; the handle is extended, or restarted when its
// transaction is full, between runs of blocks. Each step leaves the map
// consistent with the bitmaps: a block leaves the map (its pointer
// cleared and stored) in the same transaction that frees it, and an
// indirect block is freed only once every pointer in it is cleared.
#include "indirect.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"

namespace zelvo {

namespace {

// Credits a handle keeps before it frees one more run or indirect block:
// the block bitmap and descriptor of up to two groups, the superblock,
// the array holding the pointers and the inode, with room to spare. A
// journal whose transactions are smaller asks for what they hold.
int credits_to_go_on(inode* inode) {
  int t = ext4_truncate_credits(inode);
  return t < 13 ? t : 13;
}

u32 slot_get(buffer_head* bh, const u32* slot) {
  return bh ? ext4_le32(reinterpret_cast<const u8*>(slot)) : *slot;
}

void slot_clear(buffer_head* bh, u32* slot) {
  if (bh) ext4_put_le32(reinterpret_cast<u8*>(slot), 0);
  else *slot = 0;
}

bool handle_aborted(jbd2_journal_handle* handle, inode* inode) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  return ext4_handle_valid(handle) && (handle->h_aborted || (j && is_journal_aborted(j)));
}

// bh, when given, is the freed block's buffer, its reference taken over.
void forget_freed(inode* inode, buffer_head* bh, u64 block, u32 count, u32 flags) {
  ext4_free_blocks(inode, bh, block, count, flags);
  ext4_add_blocks(inode, -static_cast<s64>(count) * (inode->i_sb->s_blocksize >> 9));
}

bool all_zeroes(const u8* data, u32 size) {
  for (u32 i = 0; i < size; i += 4)
    if (ext4_le32(data + i)) return false;
  return true;
}

}  // namespace

int try_to_extend_transaction(jbd2_journal_handle* handle, inode* inode) {
  if (!ext4_handle_valid(handle)) return 0;
  if (handle->h_credits_left >= credits_to_go_on(inode)) return 0;
  return jbd2_journal_extend(handle, ext4_truncate_credits(inode)) == 0 ? 0 : 1;
}

int ext4_clear_blocks(jbd2_journal_handle* handle, inode* inode, buffer_head* bh, u64 block_to_free, u32 count,
                      u32* first, u32* last) {
  super_block* sb = inode->i_sb;
  if (!ext4_data_block_valid(EXT4_SB(sb), block_to_free, count)) {
    ext4_error_inode(inode, block_to_free, "attempt to clear invalid blocks %llu len %lu",
                     static_cast<unsigned long long>(block_to_free), static_cast<unsigned long>(count));
    return 1;
  }
  if (try_to_extend_transaction(handle, inode)) {
    // What was cleared so far commits with the blocks it freed.
    if (bh) ext4_dirty_metadata(sb, inode, bh);
    mark_inode_dirty(inode);
    int err = ext4_truncate_restart_trans(handle, inode, ext4_truncate_credits(inode));
    if (!err && bh) err = ext4_journal_get_write_access(sb, bh);
    if (err) {
      __ext4_std_error(sb, "ext4_clear_blocks", __LINE__, err);
      return err;
    }
  }
  for (u32* p = first; p < last; ++p) slot_clear(bh, p);
  forget_freed(inode, nullptr, block_to_free, count, free_blocks_forget);
  return 0;
}

void ext4_free_data(jbd2_journal_handle* handle, inode* inode, buffer_head* this_bh, u32* first, u32* last) {
  super_block* sb = inode->i_sb;
  if (this_bh && ext4_journal_get_write_access(sb, this_bh)) return;
  u64 run_start = 0;
  u32 run_len = 0;
  u32* run_slot = nullptr;
  int err = 0;
  u32* p = first;
  for (; p < last; ++p) {
    u32 nr = slot_get(this_bh, p);
    if (!nr) continue;
    if (run_len && nr == run_start + run_len) {
      run_len++;
      continue;
    }
    if (run_len) {
      err = ext4_clear_blocks(handle, inode, this_bh, run_start, run_len, run_slot, p);
      if (err) break;
    }
    run_start = nr;
    run_len = 1;
    run_slot = p;
  }
  if (!err && run_len) err = ext4_clear_blocks(handle, inode, this_bh, run_start, run_len, run_slot, p);
  if (err < 0) return;
  if (this_bh) ext4_dirty_metadata(sb, inode, this_bh);
}

void ext4_free_branches(jbd2_journal_handle* handle, inode* inode, buffer_head* parent_bh, u32* first, u32* last,
                        int depth) {
  if (handle_aborted(handle, inode)) return;
  if (!depth) {
    ext4_free_data(handle, inode, parent_bh, first, last);
    return;
  }
  super_block* sb = inode->i_sb;
  u32 per_block = sb->s_blocksize / 4;
  for (u32* p = last; p-- > first;) {
    u32 nr = slot_get(parent_bh, p);
    if (!nr) continue;
    if (!ext4_data_block_valid(EXT4_SB(sb), nr, 1)) {
      ext4_error_inode(inode, nr, "invalid indirect mapped block %lu (level %d)", static_cast<unsigned long>(nr),
                       depth - 1);
      break;
    }
    buffer_head* bh = sb_bread(sb, nr);
    if (!bh) {
      ext4_error_inode(inode, nr, "Read failure");
      continue;
    }
    u32* child = reinterpret_cast<u32*>(bh->b_data);
    ext4_free_branches(handle, inode, bh, child, child + per_block, depth - 1);
    if (handle_aborted(handle, inode)) {
      brelse(bh);
      return;
    }
    if (try_to_extend_transaction(handle, inode)) {
      mark_inode_dirty(inode);
      ext4_truncate_restart_trans(handle, inode, ext4_truncate_credits(inode));
    }
    // The child block goes first, its parent's pointer after: the pointer
    // never leads to a block that is free.
    forget_freed(inode, bh, nr, 1, free_blocks_metadata | free_blocks_forget);
    if (parent_bh && !ext4_journal_get_write_access(sb, parent_bh)) {
      slot_clear(parent_bh, p);
      ext4_dirty_metadata(sb, inode, parent_bh);
    }
  }
}

int free_hole_blocks(jbd2_journal_handle* handle, inode* inode, buffer_head* parent_bh, u32* slots, int level,
                     u64 first, u64 count, u32 nslots) {
  if (!level) {
    // Data pointers: the runs among them go together.
    u64 end = first + count < nslots ? first + count : nslots;
    if (first < end) ext4_free_data(handle, inode, parent_bh, slots + first, slots + end);
    return 0;
  }
  super_block* sb = inode->i_sb;
  u64 inc = 1ull << (EXT4_SB(sb)->s_addr_per_block_bits * static_cast<u32>(level));
  for (u32 i = 0; i < nslots; ++i) {
    u32* slot = slots + i;
    u64 offset = i * inc;
    if (offset >= first + count) break;
    u32 nr = slot_get(parent_bh, slot);
    if (!nr || offset + inc <= first) continue;
    if (first <= offset && offset + inc <= first + count) {
      // A subtree wholly inside the hole goes as truncation frees it.
      ext4_free_branches(handle, inode, parent_bh, slot, slot + 1, level);
      if (!parent_bh && !handle_aborted(handle, inode)) *slot = 0;
      continue;
    }
    if (!ext4_data_block_valid(EXT4_SB(sb), nr, 1)) {
      ext4_error_inode(inode, nr, "invalid indirect mapped block %lu (level %d)", static_cast<unsigned long>(nr),
                       level - 1);
      return -EIO;
    }
    buffer_head* bh = sb_bread(sb, nr);
    if (!bh) {
      ext4_error_inode(inode, nr, "Read failure");
      return -EIO;
    }
    u64 sub_first = first > offset ? first - offset : 0;
    u64 sub_count = first + count - offset - sub_first;
    int err = free_hole_blocks(handle, inode, bh, reinterpret_cast<u32*>(bh->b_data), level - 1, sub_first, sub_count,
                               sb->s_blocksize / 4);
    if (err || !all_zeroes(reinterpret_cast<const u8*>(bh->b_data), sb->s_blocksize)) {
      brelse(bh);
      if (err) return err;
      continue;
    }
    // The emptied block goes as a subtree wholly inside the hole does:
    // as metadata, which the journal must never replay over its next use.
    brelse(bh);
    ext4_free_branches(handle, inode, parent_bh, slot, slot + 1, level);
    if (!parent_bh && !handle_aborted(handle, inode)) *slot = 0;
  }
  return 0;
}

// The map as four levels: the direct slots, then the single, double and
// triple indirect slots, each covering the blocks after the one before.
int ext4_ind_remove_range(inode* inode, u32 first, u64 end) {
  // The cached mappings go before and after: a restart releases
  // i_data_sem, and the blocks freed must not be found in the cache
  // meanwhile, nor what a reader cached then kept.
  u32 len = static_cast<u32>((end < 0xFFFFFFFFull ? end : 0xFFFFFFFFull) - first);
  ext4_es_remove_extent(inode, first, len);
  jbd2_journal_handle* handle = ext4_current_handle(inode);
  u32 bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  u32* map = EXT4_I(inode)->i_block_map;
  u64 at = first, count = end - first;
  int err = 0;
  for (int level = 0; level < 4 && count; ++level) {
    u64 span = level ? 1ull << (bits * static_cast<u32>(level)) : EXT4_NDIR_BLOCKS;
    if (at >= span) {
      at -= span;
      continue;
    }
    u32* slots = level ? map + EXT4_NDIR_BLOCKS + level - 1 : map;
    err = free_hole_blocks(handle, inode, nullptr, slots, level, at, count, level ? 1 : EXT4_NDIR_BLOCKS);
    if (err) break;
    if (count <= span - at) break;
    count -= span - at;
    at = 0;
  }
  mark_inode_dirty(inode);
  ext4_es_remove_extent(inode, first, len);
  return err;
}

void ext4_ind_truncate(inode* inode, u32 first) { ext4_ind_remove_range(inode, first, ~0ull); }

int ext4_ind_punch_hole(file* f, s64 offset, s64 len) { return ext4_punch_range(f, offset, len, ext4_ind_remove_range); }

}  // namespace zelvo
