// Growing and shrinking the block map of inodes without extents: missing
// indirect blocks are allocated zeroed on the way to a new data block, and
// truncation and hole punching free the data blocks of a range together
// with the indirect blocks left without pointers.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"

namespace zelvo {

namespace {

// Logical blocks covered by one pointer at each depth below the inode.
u64 span(super_block* sb, int levels_below) {
  u64 s = 1;
  for (int i = 0; i < levels_below; ++i) s <<= EXT4_SB(sb)->s_addr_per_block_bits;
  return s;
}

// Slot and depth of lblk in the inode's map (as the read side walks it).
int path_of(inode* inode, u32 lblk, u32 offsets[4]) {
  u32 bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  u64 ptrs = 1ull << bits;
  u64 b = lblk;
  if (b < EXT4_NDIR_BLOCKS) {
    offsets[0] = static_cast<u32>(b);
    return 1;
  }
  b -= EXT4_NDIR_BLOCKS;
  for (int d = 1; d <= 3; ++d) {
    u64 cover = span(inode->i_sb, d);
    if (b < cover) {
      offsets[0] = 11 + static_cast<u32>(d);
      for (int k = 1; k <= d; ++k) offsets[k] = static_cast<u32>((b >> (bits * (d - k))) & (ptrs - 1));
      return d + 1;
    }
    b -= cover;
  }
  return 0;
}

}  // namespace

int ext4_ind_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh) {
  super_block* sb = inode->i_sb;
  *fresh = false;
  u32 offsets[4];
  int d = path_of(inode, lblk, offsets);
  if (!d) return -EFBIG;
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_sb_info* sbi = EXT4_SB(sb);
  u64 goal = sbi->s_first_data_block + static_cast<u64>(ei->i_group) * sbi->s_blocks_per_group;
  u32* slot = &ei->i_block_map[offsets[0]];
  buffer_head* holder = nullptr;  // the indirect block holding *slot
  int err = 0;
  for (int level = 0; level < d; ++level) {
    bool last = level == d - 1;
    u32 value = holder ? ext4_le32(reinterpret_cast<u8*>(slot)) : *slot;
    if (!value && ext4_has_ro_compat(sb, ro_compat_bigalloc)) {
      // A block map holds blocks, not clusters: it cannot take space on
      // a volume that hands out clusters.
      ext4_error_inode(inode, 0, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
      err = -ENOSPC;
      break;
    }
    if (!value) {
      // A conversion to extents under way would miss this block.
      ext4_clear_inode_state(inode, inode_state_migrating);
      u64 block;
      if (last) {
        u32 count = 1;
        block = ext4_new_data_blocks(inode, lblk, goal, &count, &err);
        if (block) ext4_add_blocks(inode, sb->s_blocksize >> 9);
      } else {
        buffer_head* bh = ext4_getblk_new(inode, goal, &err);
        block = bh ? bh->b_blocknr : 0;
        if (bh) {
          ext4_dirty_metadata(inode->i_sb, inode, bh);
          brelse(bh);
        }
      }
      if (!block) break;
      if (block > 0xFFFFFFFFull) {
        ext4_error_inode(inode, 0, "current_block %llu + count %lu > %d!", static_cast<unsigned long long>(block),
                         1ul, -1);
        ext4_free_blocks(inode, block, 1);
        err = -EIO;
        break;
      }
      value = static_cast<u32>(block);
      if (holder) {
        err = ext4_journal_get_write_access(sb, holder);
        if (err) {
          ext4_free_blocks(inode, block, 1);
          break;
        }
        ext4_put_le32(reinterpret_cast<u8*>(slot), value);
        ext4_dirty_metadata(inode->i_sb, inode, holder);
      } else {
        *slot = value;
        mark_inode_dirty(inode);
      }
      if (last) *fresh = true;
    }
    goal = value + 1;
    if (last) {
      *pblk = value;
      break;
    }
    buffer_head* next = sb_bread(sb, value);
    brelse(holder);
    holder = next;
    if (!holder) {
      err = -EIO;
      break;
    }
    slot = reinterpret_cast<u32*>(holder->b_data + 4 * offsets[level + 1]);
  }
  brelse(holder);
  return err;
}

namespace {

// Credits to free one block the map points to: its group's bitmap and
// descriptor, the superblock, the block holding the pointer, that block's
// own holder when it empties, and the inode.
constexpr int free_one_credits = 6;

// The arrays of pointers from the inode down to the one being emptied:
// each with the indirect block that holds it (none for the inode's own
// map) and whether pointers in it were cleared since it was last stored.
struct map_chain {
  inode* ino;
  u8* map;  // a copy of the inode's map, stored back into it
  struct level {
    u8* array;
    buffer_head* bh;
    bool changed;
  } levels[4];
  int depth = 0;
};

// Stores the cleared pointers of every array on the chain, and the inode
// with its block count, so that the running transaction holds a map that
// agrees with the bitmaps.
void store_chain(map_chain* c) {
  ext4_incore_inode* ei = EXT4_I(c->ino);
  bool any = false;
  for (int d = 0; d < c->depth; ++d) {
    map_chain::level& l = c->levels[d];
    if (!l.changed) continue;
    any = true;
    l.changed = false;
    if (l.bh) ext4_dirty_metadata(c->ino->i_sb, c->ino, l.bh);
    else
      for (u32 i = 0; i < EXT4_N_BLOCKS; ++i) ei->i_block_map[i] = ext4_le32(c->map + 4 * i);
  }
  if (any) mark_inode_dirty(c->ino);
}

// Before each block is freed, the handle gets the credits for it: extended
// or, when its transaction is full, restarted once what was cleared so far
// is stored. -EAGAIN after a restart: i_data_sem was let go meanwhile, so
// the walk starts again from the inode.
int credits_for_one(map_chain* c) {
  jbd2_journal* j = EXT4_SB(c->ino->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (!h || h->h_credits_left >= free_one_credits) return 0;
  store_chain(c);
  return ext4_truncate_extend_or_restart(c->ino, free_one_credits);
}

// Frees what the pointers of an array map in [first, end); levels is the
// number of indirect levels below these pointers, base the logical block
// of the array's first pointer. Indirect blocks left without pointers go
// too. The array is the chain's deepest level. *empty tells whether the
// array is left all zero; the result is 0, -EAGAIN after a restart of the
// handle, or the journal's error.
int free_array(map_chain* c, u32 count, int levels, u64 base, u64 first, u64 end, bool* empty) {
  inode* inode = c->ino;
  super_block* sb = inode->i_sb;
  map_chain::level& me = c->levels[c->depth - 1];
  u64 each = span(sb, levels);
  *empty = true;
  for (u32 i = 0; i < count; ++i) {
    u32 ptr = ext4_le32(me.array + 4 * i);
    if (!ptr) continue;
    u64 start = base + i * each;
    if (start + each <= first || start >= end) {
      *empty = false;
      continue;
    }
    bool child_empty = true;
    if (levels > 0) {
      buffer_head* bh = sb_bread(sb, ptr);
      if (!bh || ext4_check_blockref(__func__, __LINE__, inode, bh->b_data, sb->s_blocksize / 4)) {
        brelse(bh);
        *empty = false;
        continue;
      }
      int err = ext4_journal_get_write_access(sb, bh);
      if (err) {
        brelse(bh);
        return err;
      }
      c->levels[c->depth++] = {reinterpret_cast<u8*>(bh->b_data), bh, false};
      err = free_array(c, sb->s_blocksize / 4, levels - 1, start, first, end, &child_empty);
      --c->depth;
      if (err || !child_empty) {
        if (c->levels[c->depth].changed) ext4_dirty_metadata(sb, inode, bh);
        brelse(bh);
        if (err) return err;
        *empty = false;
        continue;
      }
      int credit_err = credits_for_one(c);
      if (credit_err) {
        brelse(bh);
        return credit_err;
      }
      bforget(bh);
    } else {
      int err = credits_for_one(c);
      if (err) return err;
    }
    ext4_free_blocks(inode, ptr, 1);
    ext4_add_blocks(inode, -static_cast<s64>(sb->s_blocksize >> 9));
    ext4_put_le32(me.array + 4 * i, 0);
    me.changed = true;
  }
  return 0;
}

// One walk of the whole map from the inode.
int remove_pass(inode* inode, u32 first, u64 end) {
  super_block* sb = inode->i_sb;
  ext4_incore_inode* ei = EXT4_I(inode);
  u8 map[60];
  for (u32 i = 0; i < EXT4_N_BLOCKS; ++i) ext4_put_le32(map + 4 * i, ei->i_block_map[i]);
  map_chain c{inode, map, {}};
  c.levels[0] = {map, nullptr, false};
  c.depth = 1;
  bool empty;
  int err = free_array(&c, EXT4_NDIR_BLOCKS, 0, 0, first, end, &empty);
  u64 base = EXT4_NDIR_BLOCKS;
  for (int d = 1; d <= 3 && !err; ++d) {
    c.levels[0].array = map + 4 * (11 + d);
    err = free_array(&c, 1, d, base, first, end, &empty);
    base += span(sb, d);
  }
  c.levels[0].array = map;
  // After a restart the chain was stored already.
  if (err != -EAGAIN) store_chain(&c);
  return err;
}

}  // namespace

void ext4_ind_remove_range(inode* inode, u32 first, u64 end) {
  // The cached mappings go before and after: a pass may release
  // i_data_sem between transactions, and the blocks it freed must not be
  // found in the cache meanwhile, nor what a reader cached then kept.
  u32 len = static_cast<u32>((end < 0xFFFFFFFFull ? end : 0xFFFFFFFFull) - first);
  ext4_es_remove_extent(inode, first, len);
  int err;
  do err = remove_pass(inode, first, end);
  while (err == -EAGAIN);
  ext4_es_remove_extent(inode, first, len);
}

void ext4_ind_truncate(inode* inode, u32 first) { ext4_ind_remove_range(inode, first, ~0ull); }

}  // namespace zelvo
