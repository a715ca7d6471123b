// Growing the block map of inodes without extents: the missing part of a
// branch (indirect blocks and a run of data blocks) is allocated, built
// zeroed off to the side, and only then spliced into the map by setting
// the one pointer that was missing. A failure before the splice leaves the
// map as it was and gives every new block back.
#include "indirect.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"

namespace zelvo {

namespace {

// The goal for the missing pointer of link: the nearest pointer before it
// in the same array, else the indirect block holding the array, else the
// inode's default. Block numbers of the map are 32 bits.
u32 find_goal(inode* inode, const ext4_ind_link* link) {
  const u32* start = link->bh ? reinterpret_cast<const u32*>(link->bh->b_data) : EXT4_I(inode)->i_block_map;
  for (const u32* p = link->slot; p > start;) {
    --p;
    ext4_ind_link prev = {const_cast<u32*>(p), 0, link->bh};
    if (u32 v = ext4_ind_slot_value(&prev)) return v;
  }
  if (link->bh) return static_cast<u32>(link->bh->b_blocknr);
  return static_cast<u32>(ext4_inode_to_goal_block(inode));
}

// Data blocks to allocate for a branch missing indirect blocks: up to the
// end of the final array. With only the data block missing, the run of
// empty slots from it on.
u32 blocks_wanted(const ext4_ind_link* partial, u32 indirect_blocks, u32 length, u32 boundary) {
  if (indirect_blocks) return length < boundary + 1 ? length : boundary + 1;
  u32 count = 1;
  while (count < length && count <= boundary) {
    ext4_ind_link next = {partial->slot + count, 0, partial->bh};
    if (ext4_ind_slot_value(&next)) break;
    count++;
  }
  return count;
}

// Whether blocks [first, first + count) fit the map's 32-bit pointers.
bool fits_32bit(u64 first, u64 count) { return first + count <= 0xFFFFFFFFull; }

// Indirect blocks, never reachable: forgotten with their cached buffers.
void free_each(inode* inode, const u64* blocks, u32 n) {
  for (u32 i = 0; i < n; ++i) ext4_free_blocks(inode, blocks[i], 1);
}

}  // namespace

// Allocates k indirect blocks (new_blocks[0 .. k - 1]) and up to
// data_wanted data blocks from new_blocks[k], all near goal: the data
// blocks obtained, or 0 with *err set and nothing kept.
u32 ext4_alloc_blocks(inode* inode, u32 lblk, u64 goal, u32 k, u32 data_wanted, u64 new_blocks[4], int* err) {
  u32 index = 0;
  while (index < k) {
    u32 n = k - index;
    u64 first = ext4_new_meta_blocks(inode, goal, &n, err);
    if (!first) break;
    if (!fits_32bit(first, n)) {
      ext4_error_inode(inode, 0, "current_block %llu + count %lu > %d!", static_cast<unsigned long long>(first),
                       static_cast<unsigned long>(n), -1);
      ext4_free_blocks(inode, first, n);
      *err = -EIO;
      break;
    }
    for (u32 i = 0; i < n; ++i) new_blocks[index++] = first + i;
  }
  if (index == k) {
    u32 got = data_wanted;
    u64 first = ext4_new_data_blocks(inode, lblk, goal, &got, err);
    if (first && fits_32bit(first, got)) {
      new_blocks[k] = first;
      return got;
    }
    if (first) {
      ext4_error_inode(inode, 0, "current_block %llu + ar.len %d > %d!", static_cast<unsigned long long>(first),
                       static_cast<int>(got), -1);
      ext4_free_blocks(inode, first, got, free_blocks_forget);
      *err = -EIO;
    }
  }
  free_each(inode, new_blocks, index);
  return 0;
}

// Builds the branch below the incomplete link partial: its new key is
// new_blocks[0]; each new indirect block is zeroed and points to the next
// (the last one to the data run of num blocks). The links below partial
// get the new blocks' buffers. 0, or the error after every new block was
// given back.
int ext4_alloc_branch(inode* inode, u32 k, u32 num, const u64 new_blocks[4], const u32* offsets,
                      ext4_ind_link* partial) {
  super_block* sb = inode->i_sb;
  partial->key = static_cast<u32>(new_blocks[0]);
  for (u32 i = 1; i <= k; ++i) partial[i].bh = nullptr;
  int err = 0;
  for (u32 n = 1; n <= k; ++n) {
    buffer_head* bh = sb_getblk(sb, new_blocks[n - 1]);
    if (!bh) {
      err = -ENOMEM;
      break;
    }
    ext4_ind_link* link = partial + n;
    *link = {reinterpret_cast<u32*>(bh->b_data + 4 * offsets[n]), static_cast<u32>(new_blocks[n]), bh};
    lock_buffer(bh);
    err = ext4_journal_get_create_access(sb, bh);
    if (err) {
      unlock_buffer(bh);
      break;
    }
    memset(bh->b_data, 0, sb->s_blocksize);
    ext4_ind_slot_store(link, link->key);
    for (u32 i = 1; n == k && i < num; ++i) ext4_put_le32(reinterpret_cast<u8*>(link->slot + i), link->key + i);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    ext4_dirty_metadata(sb, inode, bh);
  }
  if (!err) return 0;
  // The buffers built so far leave the journal with their blocks.
  for (u32 i = 1; i <= k; ++i) {
    ext4_free_blocks(inode, partial[i].bh, new_blocks[i - 1], 1, free_blocks_metadata | free_blocks_forget);
    partial[i].bh = nullptr;
  }
  ext4_free_blocks(inode, new_blocks[k], num, free_blocks_forget);
  return err;
}

// Makes the built branch reachable by storing partial's key in its slot
// (with the rest of the data run after it when no indirect block is
// new). On failure the branch is given back and the error returned.
int ext4_splice_branch(inode* inode, ext4_ind_link* partial, u32 k, u32 num) {
  super_block* sb = inode->i_sb;
  int err = partial->bh ? ext4_journal_get_write_access(sb, partial->bh) : 0;
  if (!err) {
    ext4_ind_slot_store(partial, partial->key);
    for (u32 i = 1; k == 0 && i < num; ++i) {
      ext4_ind_link next = {partial->slot + i, 0, partial->bh};
      ext4_ind_slot_store(&next, partial->key + i);
    }
    if (partial->bh) ext4_dirty_metadata(sb, inode, partial->bh);
    return 0;
  }
  for (u32 i = 1; i <= k; ++i) {
    ext4_free_blocks(inode, partial[i].bh, partial[i - 1].key, 1, free_blocks_metadata | free_blocks_forget);
    partial[i].bh = nullptr;
  }
  ext4_free_blocks(inode, partial[k].key, num, free_blocks_forget);
  return err;
}

int ext4_ind_create_branch(inode* inode, ext4_map_request* map, int depth, const u32* offsets,
                           ext4_ind_link chain[4], ext4_ind_link* partial, u32 boundary, u32* count) {
  super_block* sb = inode->i_sb;
  if (ext4_has_ro_compat(sb, ro_compat_bigalloc)) {
    // A block map holds blocks, not clusters: it cannot take space on a
    // volume that hands out clusters.
    ext4_error_inode(inode, 0, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
    return -ENOSPC;
  }
  u32 at = static_cast<u32>(partial - chain);
  u32 k = static_cast<u32>(depth) - 1 - at;
  u32 wanted = blocks_wanted(partial, k, map->length, boundary);
  u64 new_blocks[4] = {};
  int err = 0;
  u32 num = ext4_alloc_blocks(inode, map->logical_block, find_goal(inode, partial), k, wanted, new_blocks, &err);
  if (!num) return err;
  err = ext4_alloc_branch(inode, k, num, new_blocks, offsets + at, partial);
  if (!err) err = ext4_splice_branch(inode, partial, k, num);
  if (err) return err;
  ext4_add_blocks(inode, static_cast<s64>(k + num) * (sb->s_blocksize >> 9));
  mark_inode_dirty(inode);
  // A conversion to extents under way would miss these blocks.
  ext4_clear_inode_state(inode, inode_state_migrating);
  *count = num;
  return 0;
}

int ext4_ind_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh) {
  ext4_map_request map = {0, lblk, 1, 0};
  int ret = ext4_ind_map_blocks(ext4_current_handle(inode), inode, &map, get_blocks_create);
  if (ret < 0) return ret;
  *pblk = map.physical_block;
  *fresh = map.result_flags & map_new;
  return 0;
}

}  // namespace zelvo
