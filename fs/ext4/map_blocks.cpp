// Block mapping: the one way from a file's logical blocks to the volume's
// blocks. The extent status cache answers first; otherwise the extent tree
// or the block map is walked (allocating when asked) under i_data_sem, and
// what was learnt is cached. Every mapping handed out is checked against
// the volume's metadata, so that a damaged map never sends file data over
// it. Around it: the get_block callbacks of the buffer and direct-I/O
// layers and the buffers of single file blocks.
#include "ext4.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

#include "../jbd2/jbd2.h"

namespace zelvo {

namespace {

// The answer of a cached entry covering the request's block: written and
// unwritten entries map, delayed ranges and holes do not.
int map_from_cache(const ext4_extent_status* es, ext4_map_request* map) {
  if (ext4_es_is_written(es) || ext4_es_is_unwritten(es)) {
    u32 off = map->logical_block - es->es_lblock;
    u32 avail = es->es_len - off;
    if (avail < map->length) map->length = avail;
    map->physical_block = ext4_es_pblock(es) + off;
    map->result_flags |= ext4_es_is_written(es) ? map_mapped : map_unwritten;
    return static_cast<int>(map->length);
  }
  BUG_ON(!ext4_es_is_delayed(es) && !ext4_es_is_hole(es));
  return 0;
}

int run_mapper(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags) {
  if (EXT4_I(inode)->i_inode_flags & inode_flag_extents) return ext4_ext_map_blocks(handle, inode, map, flags);
  return ext4_ind_map_blocks(handle, inode, map, flags);
}

// Records the count blocks just mapped. Delayed data still inside them
// (not allocated by this call) keep the range marked delayed. Done before
// i_data_sem is released, so that a truncation, which forgets the range
// under it held for writing, always comes after.
int cache_mapping(inode* inode, const ext4_map_request* map, u32 flags, int count) {
  u64 status = (map->result_flags & map_unwritten) ? es_status_unwritten : es_status_written;
  u32 first = map->logical_block;
  u32 last = first + static_cast<u32>(count) - 1;
  if (!(flags & get_blocks_delalloc_reserve) && ext4_find_delalloc_range(inode, first, last))
    status |= es_status_delayed;
  int err = ext4_es_insert_extent(inode, first, static_cast<u32>(count), map->physical_block, status);
  return err ? err : count;
}

// Written blocks must lie in the data area.
int check_mapped_range(inode* inode, const ext4_map_request* map, int count) {
  if (count <= 0 || !(map->result_flags & map_mapped)) return count;
  if (ext4_data_block_valid(EXT4_SB(inode->i_sb), map->physical_block, static_cast<u32>(count))) return count;
  __ext4_error_inode(inode, "ext4_map_blocks", __LINE__, map->physical_block,
                     "lblock %lu mapped to illegal pblock (length %d)",
                     static_cast<unsigned long>(map->logical_block), count);
  return -EIO;
}

int lookup(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags) {
  ext4_extent_status es;
  if (ext4_es_lookup_extent(inode, map->logical_block, &es)) return map_from_cache(&es, map);
  ext4_incore_inode* ei = EXT4_I(inode);
  bool lock = !(flags & get_blocks_no_lock);
  if (lock) down_read(&ei->i_data_sem);
  int ret = run_mapper(handle, inode, map, flags & (get_blocks_keep_size | get_blocks_no_put_hole));
  if (ret > 0) ret = cache_mapping(inode, map, flags, ret);
  if (lock) up_read(&ei->i_data_sem);
  return ret;
}

// Whether the mapper turned the range written on the disk already (zeroed
// it rather than split it), which it recorded in the cache itself.
bool zeroed_out(inode* inode, const ext4_map_request* map, u32 flags) {
  ext4_extent_status es;
  return (flags & get_blocks_pre_io) && ext4_es_lookup_extent(inode, map->logical_block, &es) &&
         ext4_es_is_written(&es);
}

// The delayed blocks [lblk, lblk + count) have their blocks now: the
// reservations they consumed are settled.
void settle_delayed(inode* inode, u32 lblk, int count) {
  if (count > 0) ext4_da_update_reserve_space(inode, get_reserved_cluster_alloc(inode, lblk, static_cast<u32>(count)));
}

// Allocation runs with i_data_sem held for writing. Space reserved by a
// delayed write is marked so, so that the allocator charges it to the
// reservation (the state changes only under i_data_sem held for writing,
// so no other allocation of the file sees it). Its settlement is counted
// under the same lock, which a delayed write holds for reading while it
// decides whether its cluster is reserved already.
int allocate(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags) {
  ext4_incore_inode* ei = EXT4_I(inode);
  map->result_flags &= ~map_flags_mask;
  down_write(&ei->i_data_sem);
  bool reserved = flags & get_blocks_delalloc_reserve;
  if (reserved) ext4_set_inode_state(inode, inode_state_delalloc_reserved);
  int ret = run_mapper(handle, inode, map, flags);
  if (reserved) ext4_clear_inode_state(inode, inode_state_delalloc_reserved);
  if (ret > 0 && !zeroed_out(inode, map, flags)) ret = cache_mapping(inode, map, flags, ret);
  if (reserved) settle_delayed(inode, map->logical_block, ret);
  up_write(&ei->i_data_sem);
  // New blocks are what a data-only sync must wait for, unless they are
  // unwritten (they read as zeros until converted).
  if (ret > 0 && (map->result_flags & map_new))
    ext4_update_inode_fsync_trans(handle ? handle : ext4_current_handle(inode), inode,
                                  !(flags & get_blocks_uninit_ext));
  return ret;
}

}  // namespace

int ext4_map_blocks(jbd2_journal_handle* handle, inode* inode, ext4_map_request* map, u32 flags) {
  map->result_flags = 0;
  // An inline file's block map holds its data, not block numbers.
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) return -ERANGE;
  int ret = check_mapped_range(inode, map, lookup(handle, inode, map, flags));
  // A lookup error ends an allocating call too: nothing is known of the
  // range it would fill.
  if (!(flags & get_blocks_create) || ret < 0) return ret;
  if (ret > 0 && (map->result_flags & map_mapped)) {
    if (flags & get_blocks_delalloc_reserve) settle_delayed(inode, map->logical_block, ret);
    return ret;
  }
  u32 flags_before = EXT4_I(inode)->i_inode_flags;
  ret = check_mapped_range(inode, map, allocate(handle, inode, map, flags));
  // The inode's block count grew with the new blocks, or its flags changed.
  bool flags_changed = flags_before != EXT4_I(inode)->i_inode_flags;
  if (ret > 0 && ((map->result_flags & map_new) || flags_changed)) mark_inode_dirty(inode);
  return ret;
}

jbd2_journal_handle* ext4_current_handle(inode* inode) {
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  return j ? jbd2_journal_current_handle(j) : nullptr;
}

namespace {

// The most blocks one direct-I/O mapping takes in a handle of its own.
constexpr u32 dio_max_blocks = 4096;

// Makes bh describe the mapped range. Unwritten blocks found by a lookup
// leave it unmapped: they read as zeros, not as what the disk holds.
void map_into_buffer(inode* inode, const ext4_map_request* map, buffer_head* bh) {
  if (!(map->result_flags & map_mapped)) return;
  map_bh(bh, inode->i_sb->s_bdev, map->physical_block);
  __atomic_store_n(&bh->b_state, (bh->b_state & ~map_flags_mask) | map->result_flags, __ATOMIC_RELAXED);
  bh->b_size = map->length << inode->i_blkbits;
}

}  // namespace

int _ext4_get_block(inode* inode, u64 iblock, buffer_head* bh, u32 flags) {
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) return -ERANGE;
  if (iblock > 0xFFFFFFFFull) return (flags & get_blocks_create) ? -EFBIG : 0;
  u32 length = bh->b_size >> inode->i_blkbits;
  ext4_map_request map = {0, static_cast<u32>(iblock), length ? length : 1, 0};
  jbd2_journal_handle* handle = ext4_current_handle(inode);
  jbd2_journal_handle* started = nullptr;
  if (flags && !(flags & get_blocks_no_lock) && !handle && EXT4_SB(inode->i_sb)->s_journal) {
    // A direct write maps outside any handle of its own.
    if (map.length > dio_max_blocks) map.length = dio_max_blocks;
    started = ext4_journal_start_sb(inode->i_sb, 3, ext4_chunk_trans_blocks(inode, map.length));
    if (IS_ERR(started)) return static_cast<int>(PTR_ERR(started));
    handle = started;
  }
  int ret = ext4_map_blocks(handle, inode, &map, flags);
  if (ret > 0) {
    map_into_buffer(inode, &map, bh);
    ret = 0;
  }
  if (started) ext4_journal_stop(started);
  return ret;
}

int ext4_get_block(inode* inode, u64 iblock, buffer_head* bh, int create) {
  return _ext4_get_block(inode, iblock, bh, create ? get_blocks_create : 0);
}

buffer_head* ext4_getblk(jbd2_journal_handle* handle, inode* inode, u32 block, bool create, int* err) {
  BUG_ON(create && !handle);
  ext4_map_request map = {0, block, 1, 0};
  int ret = ext4_map_blocks(handle, inode, &map, create ? get_blocks_create : 0);
  *err = 0;
  if (create && ret == 0) ret = -ENOSPC;
  if (ret < 0) *err = ret;
  if (ret <= 0 || !(map.result_flags & map_mapped)) return nullptr;
  buffer_head* bh = sb_getblk(inode->i_sb, map.physical_block);
  if (!bh) {
    *err = -ENOMEM;
    return nullptr;
  }
  if (map.result_flags & map_new) {
    lock_buffer(bh);
    int fatal = ext4_journal_get_create_access(inode->i_sb, bh);
    if (!fatal && !buffer_uptodate(bh)) {
      memset(bh->b_data, 0, inode->i_sb->s_blocksize);
      set_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    if (fatal) {
      brelse(bh);
      *err = fatal;
      return nullptr;
    }
    ext4_dirty_metadata(inode->i_sb, inode, bh);
  }
  return bh;
}

buffer_head* ext4_bread(inode* inode, u32 block, int* err) {
  buffer_head* bh = ext4_getblk(nullptr, inode, block, false, err);
  if (!bh || buffer_uptodate(bh)) return bh;
  lock_buffer(bh);
  if (bh_submit_read(bh) == 0) return bh;
  brelse(bh);
  *err = -EIO;
  return nullptr;
}

int ext4_map_blocks_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk, u32*) {
  ext4_map_request map = {0, lblk, max_blocks, 0};
  int ret = ext4_map_blocks(nullptr, inode, &map, 0);
  if (ret <= 0) return ret == -ERANGE ? -EIO : ret;
  if (!(map.result_flags & map_mapped)) return 0;
  *pblk = map.physical_block;
  return ret;
}

}  // namespace zelvo
