// The extent-mapped side of block mapping: what lies behind a logical
// block of an extent-mapped file, and, on request, blocks for a hole or
// written space carved out of an unwritten extent. The tree itself is
// changed by the extent code (extents.cpp, extents_write.cpp); this file
// decides which change a request needs.
#include "ext4.h"

#include <zelvo/errno.h>

namespace zelvo {

bool ext4_find_delalloc_range(inode* inode, u32 first, u32 last) {
  ext4_extent_status es;
  ext4_es_find_delayed_extent(inode, first, &es);
  if (!es.es_len) return false;
  return (es.es_lblock <= first && first - es.es_lblock < es.es_len) ||
         (es.es_lblock >= first && es.es_lblock <= last);
}

bool ext4_find_delalloc_cluster(inode* inode, u32 lblk) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  u32 first = EXT4_LBLK_CMASK(sbi, lblk);
  return ext4_find_delalloc_range(inode, first, first + (sbi->s_cluster_ratio - 1));
}

// On a bigalloc volume a cluster holding delayed blocks carries one data
// reservation. Mapping [first, first + count) consumes those of its
// clusters, except an edge cluster that still has delayed blocks outside
// the range: they keep its reservation for their own mapping.
u32 get_reserved_cluster_alloc(inode* inode, u32 first, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  u32 ratio = sbi->s_cluster_ratio;
  u32 end = first + count;
  u32 n = static_cast<u32>(EXT4_B2C(sbi, end - 1) - EXT4_B2C(sbi, first) + 1);
  if ((first & (ratio - 1)) && ext4_find_delalloc_range(inode, EXT4_LBLK_CMASK(sbi, first), first - 1)) n--;
  if (n && (end & (ratio - 1)) && ext4_find_delalloc_range(inode, end, EXT4_LBLK_CMASK(sbi, end) + (ratio - 1)))
    n--;
  return n;
}

namespace {

// The request mapped from block pblk, at most avail blocks of it.
int map_run(ext4_map_request* map, u64 pblk, u32 avail, u32 flags) {
  if (avail < map->length) map->length = avail;
  map->physical_block = pblk;
  map->result_flags |= flags;
  return static_cast<int>(map->length);
}

// A hole between lblk and the next extent is cached, so that reads of a
// sparse file do not walk the tree again; unless delayed data lie in it.
// A hole after the last extent is not: blocks appended there by the
// directory code never pass through the cache.
void record_hole(inode* inode, u32 lblk, u32 next) {
  if (next == ~0u || next <= lblk) return;
  if (ext4_find_delalloc_range(inode, lblk, next - 1)) return;
  ext4_es_insert_extent(inode, lblk, next - lblk, ~0ull, es_status_hole);
}

// Unwritten space about to be written and converted on completion: the
// range becomes an unwritten extent of its own (or the extent turns
// written whole when the tree has no room to split it).
int split_for_io(inode* inode, ext4_map_request* map, ext4_ext_found* found) {
  int r = ext4_ext_split_for_io(inode, map->logical_block, map->length, found);
  if (r < 0) return r;
  u32 off = map->logical_block - found->first;
  u32 flags = map_mapped | (found->unwritten ? map_unwritten | map_uninit : 0);
  return map_run(map, found->pblk + off, found->len - off, flags);
}

// A block of an unwritten extent that a write fills now: it turns written
// (zeroed on the disk first), one block per call.
int convert_one_block(inode* inode, ext4_map_request* map) {
  u64 pblk = 0;
  bool fresh = false;
  int err = ext4_ext_map_create(inode, map->logical_block, &pblk, &fresh);
  if (err) return err;
  return map_run(map, pblk, 1, map_mapped | (fresh ? map_new : 0));
}

// Space preallocated past the size is marked on the inode until a mapping
// reaches the file's last extent (or lies beyond every extent): then
// nothing is left past what the mapping covers. found is the lookup at
// the request's block, in_extent whether it found an extent there, end
// the block after the range. The caller dirties the inode.
void check_eofblocks_fl(inode* inode, const ext4_ext_found* found, bool in_extent, u64 end) {
  ext4_incore_inode* ei = EXT4_I(inode);
  if (!(ei->i_inode_flags & inode_flag_eofblocks) || found->next != ~0u) return;
  if (in_extent && end < static_cast<u64>(found->first) + found->len) return;
  ei->i_inode_flags &= ~inode_flag_eofblocks;
}

int map_unwritten_range(inode* inode, ext4_map_request* map, u32 flags, ext4_ext_found* found) {
  u32 off = map->logical_block - found->first;
  u64 pblk = found->pblk + off;
  u32 avail = found->len - off;
  if (flags & get_blocks_pre_io) return split_for_io(inode, map, found);
  // Conversion after a completed write is ext4_convert_unwritten_extents'
  // own; it never comes through here.
  if (flags & get_blocks_convert) return -EINVAL;
  if (flags & get_blocks_uninit_ext) return map_run(map, pblk, avail, map_mapped | map_unwritten);
  if (!(flags & get_blocks_create)) return map_run(map, pblk, avail, map_unwritten);
  return convert_one_block(inode, map);
}

int map_unwritten_extent(inode* inode, ext4_map_request* map, u32 flags, ext4_ext_found* found) {
  // The extent as found: a split for the write changes *found.
  const ext4_ext_found extent = *found;
  int ret = map_unwritten_range(inode, map, flags, found);
  if (ret > 0 && (flags & get_blocks_create) && !(flags & get_blocks_keep_size))
    check_eofblocks_fl(inode, &extent, true, static_cast<u64>(map->logical_block) + static_cast<u32>(ret));
  return ret;
}

// New blocks for the hole at the request's block, up to the next extent.
int allocate_hole(inode* inode, ext4_map_request* map, u32 flags) {
  bool unwritten = flags & get_blocks_uninit_ext;
  bool fresh = false, uninit = false;
  u64 pblk = 0;
  int got = ext4_ext_map_create_run(inode, map->logical_block, map->length, &pblk, &fresh, unwritten, &uninit);
  if (got <= 0) return got;
  u32 result = map_mapped | (fresh ? map_new : 0);
  if (uninit) result |= map_unwritten | ((flags & get_blocks_pre_io) ? map_uninit : 0);
  return map_run(map, pblk, static_cast<u32>(got), result);
}

}  // namespace

int ext4_ext_map_blocks(jbd2_journal_handle*, inode* inode, ext4_map_request* map, u32 flags) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, map->logical_block, &found);
  if (r < 0) return r;
  if (r > 0 && !found.unwritten) {
    u32 off = map->logical_block - found.first;
    return map_run(map, found.pblk + off, found.len - off, map_mapped);
  }
  if (r > 0) return map_unwritten_extent(inode, map, flags, &found);
  if (!(flags & get_blocks_create)) {
    if (!(flags & get_blocks_no_put_hole)) record_hole(inode, map->logical_block, found.next);
    return 0;
  }
  if (!(flags & get_blocks_keep_size)) check_eofblocks_fl(inode, &found, false, 0);
  return allocate_hole(inode, map, flags);
}

}  // namespace zelvo
