// The block map of inodes without extents: 12 direct blocks, then a single,
// a double and a triple indirect block, each holding block-size / 4
// little-endian block numbers. This side finds the blocks behind a logical
// range and estimates what changing the map costs; allocating branches is
// indirect_write.cpp. Every block of pointers read from disk is checked
// before its pointers are followed.
#include "indirect.h"

#include <zelvo/bug.h>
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

int ext4_block_to_path(inode* inode, u64 lblk, u32 offsets[4], u32* boundary) {
  u32 ptrs_bits = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  u64 ptrs = 1ull << ptrs_bits;
  u64 b = lblk;
  int depth = 0;
  u64 final_size = ptrs;
  if (b < EXT4_NDIR_BLOCKS) {
    offsets[depth++] = static_cast<u32>(b);
    final_size = EXT4_NDIR_BLOCKS;
  } else if ((b -= EXT4_NDIR_BLOCKS) < ptrs) {
    offsets[depth++] = ext4_ind_block;
    offsets[depth++] = static_cast<u32>(b);
  } else if ((b -= ptrs) < ptrs * ptrs) {
    offsets[depth++] = ext4_dind_block;
    offsets[depth++] = static_cast<u32>(b >> ptrs_bits);
    offsets[depth++] = static_cast<u32>(b & (ptrs - 1));
  } else if ((b -= ptrs * ptrs) >> (2 * ptrs_bits) < ptrs) {
    offsets[depth++] = ext4_tind_block;
    offsets[depth++] = static_cast<u32>(b >> (2 * ptrs_bits));
    offsets[depth++] = static_cast<u32>((b >> ptrs_bits) & (ptrs - 1));
    offsets[depth++] = static_cast<u32>(b & (ptrs - 1));
  } else {
    ext4_warning(inode->i_sb, "block %lu > max in inode %lu", static_cast<unsigned long>(lblk),
                 static_cast<unsigned long>(inode->i_ino));
    return 0;
  }
  if (boundary) *boundary = static_cast<u32>(final_size - 1 - offsets[depth - 1]);
  return depth;
}

ext4_ind_link* ext4_get_branch(inode* inode, int depth, const u32* offsets, ext4_ind_link chain[4], int* err) {
  super_block* sb = inode->i_sb;
  u32* map = EXT4_I(inode)->i_block_map;
  *err = 0;
  chain[0] = {&map[offsets[0]], map[offsets[0]], nullptr};
  if (!chain[0].key) return chain;
  for (int i = 1; i < depth; ++i) {
    buffer_head* bh = sb_getblk(sb, chain[i - 1].key);
    if (!bh) {
      *err = -ENOMEM;
      return chain + i - 1;
    }
    // A block read now is checked once; what stays cached was checked.
    if (!bh_uptodate_or_lock(bh)) {
      if (bh_submit_read(bh) < 0 ||
          ext4_check_blockref("ext4_get_branch", __LINE__, inode, bh->b_data, sb->s_blocksize / 4)) {
        brelse(bh);
        *err = -EIO;
        return chain + i - 1;
      }
    }
    u32* slot = reinterpret_cast<u32*>(bh->b_data + 4 * offsets[i]);
    chain[i] = {slot, ext4_le32(reinterpret_cast<u8*>(slot)), bh};
    if (!chain[i].key) return chain + i;
  }
  return nullptr;
}

namespace {

// The pointer n places after the link's slot in the same array.
u32 slot_after(const ext4_ind_link* l, u32 n) {
  ext4_ind_link next = {l->slot + n, 0, l->bh};
  return ext4_ind_slot_value(&next);
}

// The blocks that continue the mapped block of the deepest link in its
// pointer array, physically contiguous: at most max of them and never
// past the array's end (boundary further slots).
u32 mapped_run(const ext4_ind_link* last, u32 max, u32 boundary) {
  u32 count = 1;
  while (count < max && count <= boundary && slot_after(last, count) == last->key + count) count++;
  return count;
}

}  // namespace

int ext4_ind_map_blocks(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags) {
  BUG_ON(EXT4_I(inode)->i_inode_flags & inode_flag_extents);
  BUG_ON((flags & get_blocks_create) && !handle && EXT4_SB(inode->i_sb)->s_journal);
  u32 offsets[4], boundary;
  int depth = ext4_block_to_path(inode, map->logical_block, offsets, &boundary);
  if (!depth) return -EIO;
  ext4_ind_link chain[4];
  int err;
  ext4_ind_link* partial = ext4_get_branch(inode, depth, offsets, chain, &err);
  ext4_ind_link* last = chain + depth - 1;
  u32 count = 0;
  if (!partial) {
    count = mapped_run(last, map->length, boundary);
  } else if (err || !(flags & get_blocks_create)) {
    ext4_ind_release_chain(chain, partial);
    return err;
  } else {
    err = ext4_ind_create_branch(inode, map, depth, offsets, chain, partial, boundary, &count);
    if (err) {
      ext4_ind_release_chain(chain, partial);
      return err;
    }
    map->result_flags |= map_new;
  }
  map->result_flags |= map_mapped;
  map->physical_block = last->key;
  map->length = count;
  if (count > boundary) map->result_flags |= map_boundary;
  ext4_ind_release_chain(chain, last);
  return static_cast<int>(count);
}

int ext4_ind_map_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk) {
  ext4_map_request map = {0, lblk, max_blocks, 0};
  int ret = ext4_ind_map_blocks(nullptr, inode, &map, 0);
  if (ret > 0) *pblk = map.physical_block;
  return ret;
}

// Map blocks touched when n blocks change: the indirect blocks of one run
// plus a double- and triple-indirect path, or two per scattered block.
int ext4_ind_trans_blocks(inode* inode, u32 n, bool chunk) {
  if (!chunk) return static_cast<int>(2 * n + 1);
  u32 per_block = 1u << EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  return static_cast<int>((n + per_block - 1) / per_block + 4);
}

namespace {

u32 ceil_log2(u64 v) {
  u32 c = 0;
  while ((1ull << c) < v) c++;
  return c;
}

}  // namespace

// The direct blocks need no metadata; the first block of a run inside one
// pointer array may need that array and every array above it, the blocks
// after it in the same array nothing more. The caller holds
// i_reservation_lock, which guards the run's state.
u32 ext4_ind_calc_metadata_amount(inode* inode, u64 lblk) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (lblk < EXT4_NDIR_BLOCKS) return 0;
  u32 p = EXT4_SB(inode->i_sb)->s_addr_per_block_bits;
  u64 l = lblk - EXT4_NDIR_BLOCKS;
  u64 key = l & ~((1ull << p) - 1);
  if (ei->i_meta_estimate_run && key == ei->i_meta_estimate_last_block) {
    ei->i_meta_estimate_run++;
    return 0;
  }
  ei->i_meta_estimate_last_block = key;
  ei->i_meta_estimate_run = 1;
  u32 c = l <= 1 ? 0 : ceil_log2(l);
  return c / p + 1;
}

}  // namespace zelvo
