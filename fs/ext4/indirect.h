// The block map of inodes without extents, as its mapping and freeing
// sides share it: the path of a logical block through the map and the
// chain of pointers looked up along that path.
#pragma once

#include "ext4.h"

namespace zelvo {

// The direct slots of the map and the three indirect ones after them.
inline constexpr u32 ext4_ind_block = EXT4_NDIR_BLOCKS;  // single indirect
inline constexpr u32 ext4_dind_block = EXT4_NDIR_BLOCKS + 1;
inline constexpr u32 ext4_tind_block = EXT4_NDIR_BLOCKS + 2;

// One step of a looked-up branch: the slot holding a block number, the
// number it held when looked at (0: a hole), and the indirect block the
// slot lies in (none for a slot of the inode's own map, which holds the
// number in host order; indirect blocks hold them little-endian).
struct ext4_ind_link {
  u32* slot;
  u32 key;
  buffer_head* bh;
};

inline u32 ext4_ind_slot_value(const ext4_ind_link* l) {
  return l->bh ? ext4_le32(reinterpret_cast<const u8*>(l->slot)) : *l->slot;
}
inline void ext4_ind_slot_store(ext4_ind_link* l, u32 value) {
  if (l->bh) ext4_put_le32(reinterpret_cast<u8*>(l->slot), value);
  else *l->slot = value;
}

// The offsets of logical block lblk at each level of the map (1 to 4 of
// them) and how many further blocks lie in the same final pointer array
// (*boundary, may be null). The depth, or 0 after a warning when lblk lies
// beyond the triple-indirect range.
int ext4_block_to_path(inode* inode, u64 lblk, u32 offsets[4], u32* boundary);

// Walks depth levels of the map along offsets into chain: null when every
// pointer on the way is set (the block is mapped), else the first link
// whose key is 0 or, with *err set, the link whose block could not be
// read (-EIO, also for a block of bad pointers) or buffered (-ENOMEM).
// The caller releases the buffers of links 1 and up.
ext4_ind_link* ext4_get_branch(inode* inode, int depth, const u32* offsets, ext4_ind_link chain[4], int* err);

// Allocation of a missing branch (indirect_write.cpp). ext4_alloc_blocks
// takes k indirect blocks and up to data_wanted data blocks near goal (the
// data blocks obtained, or 0 with *err); ext4_alloc_branch builds the
// branch below partial; ext4_splice_branch hooks it into the map. Each
// gives every new block back when it fails.
u32 ext4_alloc_blocks(inode* inode, u32 lblk, u64 goal, u32 k, u32 data_wanted, u64 new_blocks[4], int* err);
int ext4_alloc_branch(inode* inode, u32 k, u32 num, const u64 new_blocks[4], const u32* offsets,
                      ext4_ind_link* partial);
int ext4_splice_branch(inode* inode, ext4_ind_link* partial, u32 k, u32 num);
// Fills the hole at partial (the first incomplete link of map's branch,
// whose final array has boundary slots after the block): *count data
// blocks from the new key of the deepest link. The caller holds
// i_data_sem for writing inside a handle.
int ext4_ind_create_branch(inode* inode, ext4_map_request* map, int depth, const u32* offsets,
                           ext4_ind_link chain[4], ext4_ind_link* partial, u32 boundary, u32* count);

// Freeing (indirect_truncate.cpp), with i_data_sem held for writing
// inside handle. try_to_extend_transaction: 0 when the handle has the
// credits to free one more run or block (extended if need be), 1 when its
// transaction is full and it must restart. ext4_clear_blocks frees a run
// of count blocks from block_to_free whose pointers are the slots [first,
// last) of bh (of the inode's map without one): 0, 1 when the run lies
// outside the data area (left in place), or an error. ext4_free_data
// frees what the slots [first, last) point to, gathering runs;
// ext4_free_branches frees the subtrees under them, depth levels of
// indirect blocks deep, clearing the pointers in parent_bh. free_hole_blocks
// frees the blocks [first, first + count) of the subtrees under nslots
// slots of level (0: data pointers), and indirect blocks left empty.
int try_to_extend_transaction(jbd2_journal_handle* handle, inode* inode);
int ext4_clear_blocks(jbd2_journal_handle* handle, inode* inode, buffer_head* bh, u64 block_to_free, u32 count,
                      u32* first, u32* last);
void ext4_free_data(jbd2_journal_handle* handle, inode* inode, buffer_head* this_bh, u32* first, u32* last);
void ext4_free_branches(jbd2_journal_handle* handle, inode* inode, buffer_head* parent_bh, u32* first, u32* last,
                        int depth);
int free_hole_blocks(jbd2_journal_handle* handle, inode* inode, buffer_head* parent_bh, u32* slots, int level,
                     u64 first, u64 count, u32 nslots);

// Releases the buffers of links 1 .. last of a chain.
inline void ext4_ind_release_chain(ext4_ind_link chain[4], ext4_ind_link* last) {
  for (ext4_ind_link* l = chain + 1; l <= last; ++l) brelse(l->bh);
}

}  // namespace zelvo
