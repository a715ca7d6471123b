// The block map of inodes without extents: 12 direct blocks, then a single,
// a double and a triple indirect block, each holding block-size / 4
// little-endian block numbers. Every block of pointers read from disk is
// checked before its pointers are followed.
#include "ext4.h"

#include <zelvo/errno.h>

namespace zelvo {

int ext4_check_blockref(const char* function, u32 line, inode* inode, const u8* p, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  for (u32 i = 0; i < count; ++i) {
    u32 blk = ext4_le32(p + 4 * i);
    if (blk && !ext4_data_block_valid(sbi, blk, 1)) {
      __ext4_error_inode(inode, function, line, blk, "invalid block");
      return -EIO;
    }
  }
  return 0;
}

namespace {

// The offsets of lblk at each level of the map; the depth, 0 when lblk
// lies beyond the triple-indirect range.
int block_to_path(inode* inode, u32 lblk, u32 offsets[4]) {
  u32 ptrs_bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  u64 ptrs = 1ull << ptrs_bits;
  u64 b = lblk;
  if (b < EXT4_NDIR_BLOCKS) {
    offsets[0] = static_cast<u32>(b);
    return 1;
  }
  b -= EXT4_NDIR_BLOCKS;
  if (b < ptrs) {
    offsets[0] = 12;
    offsets[1] = static_cast<u32>(b);
    return 2;
  }
  b -= ptrs;
  if (b < ptrs * ptrs) {
    offsets[0] = 13;
    offsets[1] = static_cast<u32>(b >> ptrs_bits);
    offsets[2] = static_cast<u32>(b & (ptrs - 1));
    return 3;
  }
  b -= ptrs * ptrs;
  if (b < ptrs * ptrs * ptrs) {
    offsets[0] = 14;
    offsets[1] = static_cast<u32>(b >> (2 * ptrs_bits));
    offsets[2] = static_cast<u32>((b >> ptrs_bits) & (ptrs - 1));
    offsets[3] = static_cast<u32>(b & (ptrs - 1));
    return 4;
  }
  ext4_warning(inode->i_sb, "block %lu > max in inode %lu", static_cast<unsigned long>(lblk),
               static_cast<unsigned long>(inode->i_ino));
  return 0;
}

}  // namespace

int ext4_ind_map_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk) {
  super_block* sb = inode->i_sb;
  u32 offsets[4];
  int depth = block_to_path(inode, lblk, offsets);
  if (!depth) return -EIO;
  u32 key = EXT4_I(inode)->i_block_map[offsets[0]];
  const u8* array = reinterpret_cast<const u8*>(EXT4_I(inode)->i_block_map);
  u32 slot = offsets[0];
  u32 slots = EXT4_N_BLOCKS;
  buffer_head* bh = nullptr;
  for (int level = 1; level < depth && key; ++level) {
    buffer_head* next = sb_bread(sb, key);
    brelse(bh);
    if (!next) return -EIO;
    bh = next;
    if (ext4_check_blockref("ext4_get_branch", __LINE__, inode, bh->b_data, sb->s_blocksize / 4)) {
      brelse(bh);
      return -EIO;
    }
    array = bh->b_data;
    slot = offsets[level];
    slots = sb->s_blocksize / 4;
    key = ext4_le32(array + 4 * slot);
  }
  int ret = 0;
  if (key) {
    // Count the blocks that follow contiguously in the same array.
    u32 count = 1;
    u32 limit = depth == 1 ? EXT4_NDIR_BLOCKS : slots;
    while (count < max_blocks && slot + count < limit && ext4_le32(array + 4 * (slot + count)) == key + count) count++;
    *pblk = key;
    ret = static_cast<int>(count);
  }
  brelse(bh);
  return ret;
}

// Map blocks touched when n blocks change: the indirect blocks of one run
// plus a double- and triple-indirect path, or two per scattered block.
int ext4_ind_trans_blocks(inode* inode, u32 n, bool chunk) {
  if (!chunk) return static_cast<int>(2 * n + 1);
  u32 per_block = 1u << EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  return static_cast<int>((n + per_block - 1) / per_block + 4);
}

}  // namespace zelvo
