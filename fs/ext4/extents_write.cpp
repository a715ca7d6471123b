// Reshaping extents on the write side: an unwritten extent is split so
// that a range under I/O is an extent of its own, or converted to written
// (zeroing small neighbours on the disk rather than splitting them off);
// holes are allocated and entered as new extents, cluster-aligned on
// bigalloc volumes. Every change goes through ext4_ext_insert_extent and
// ext4_split_extent_at, which keep the tree's shape.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int ext4_ext_get_access(inode* inode, ext4_ext_path* path) {
  return path->p_bh ? ext4_journal_get_write_access(inode->i_sb, path->p_bh) : 0;
}

// The longest extent of each kind.
u32 max_len(bool unwritten) { return unwritten ? ext_uninit_max_len : ext_init_max_len; }

// Writes zeros over count blocks from pblk on the disk, waiting for them.
int zero_blocks(inode* inode, u64 pblk, u32 count) {
  ext4_extent ex = ext4_make_extent(0, count, pblk, false);
  return count ? ext4_ext_zeroout(inode, &ex) : 0;
}

// The extent of the path's leaf that holds lblk, or null.
ext4_extent* extent_holding(ext4_ext_path* path, u32 lblk) {
  ext4_extent* ex = path[path[0].p_depth].p_ext;
  if (!ex || lblk < ex->ee_block || lblk - ex->ee_block >= ext4_ext_get_actual_len(ex)) return nullptr;
  return ex;
}

// Enters a run the caller owns into the hole at lblk (a fresh lookup, so
// that the path has room for the tree to grow).
int insert_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwr, u32 flags = 0) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent ex = ext4_make_extent(lblk, len, pblk, unwr);
  int err = ext4_ext_insert_extent(inode, path, &ex, flags);
  ext4_ext_free_path(path);
  return err;
}

// Whether an unwritten extent ending at end lies inside the file (the file
// counted up to the written block at least). Only such an extent is ever
// zeroed whole: space kept beyond the end is left unwritten, as it may
// never be used.
bool inside_file(inode* inode, u32 end, u32 lblk) {
  super_block* sb = inode->i_sb;
  u64 eof = (static_cast<u64>(i_size_read(inode)) + sb->s_blocksize - 1) >> sb->s_blocksize_bits;
  if (eof < static_cast<u64>(lblk) + 1) eof = static_cast<u64>(lblk) + 1;
  return end <= eof;
}

// How a split treats the two halves of an extent.
enum split_flag : u32 {
  split_may_zeroout = 0x1,   // with no room for the second half, zero and keep one written extent
  split_mark_uninit1 = 0x2,  // the first half stays unwritten
  split_mark_uninit2 = 0x4,  // the second half is unwritten
  split_data_valid1 = 0x8,   // the first half holds data: only the second may be zeroed
  split_data_valid2 = 0x10,  // the second half holds data: only the first may be zeroed
};

// The second half of a split found no room on a full volume: the extent
// (first block ee_block, as it was before the split in *orig) turns written
// whole instead, the blocks that hold no data zeroed on the disk first.
// The cache learns that the extent reads as written.
int zeroout_instead_of_split(inode* inode, const ext4_extent* orig, u32 split, u32 split_flag) {
  u32 start = orig->ee_block, len = ext4_ext_get_actual_len(orig);
  u64 p0 = ext4_ext_pblock(orig);
  u32 from = split_flag & split_data_valid1 ? split : start;
  u32 to = split_flag & split_data_valid2 ? split : start + len;
  int err = zero_blocks(inode, p0 + (from - start), to - from);
  if (err) return err;
  ext4_ext_path* path = ext4_ext_find_extent(inode, start, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = extent_holding(path, start);
  ext4_extent zeroed = ext4_make_extent(start, len, p0, false);
  err = ex && ex->ee_block == start ? ext4_ext_get_access(inode, path + path[0].p_depth) : -EIO;
  if (!err) {
    *ex = zeroed;
    ext4_ext_try_to_merge(inode, path, ex);
    err = ext4_ext_dirty(inode, path + path[0].p_depth);
  }
  ext4_ext_free_path(path);
  return err ? err : ext4_es_zeroout(inode, reinterpret_cast<const u8*>(&zeroed));
}

// A failed split puts the extent back as it was.
int restore_extent(inode* inode, const ext4_extent* orig) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, orig->ee_block, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = extent_holding(path, orig->ee_block);
  int err = ex && ex->ee_block == orig->ee_block ? ext4_ext_get_access(inode, path + path[0].p_depth) : -EIO;
  if (!err) {
    *ex = *orig;
    err = ext4_ext_dirty(inode, path + path[0].p_depth);
  }
  ext4_ext_free_path(path);
  return err;
}

// Splits the path's extent (which holds block split) into [start, split)
// and [split, end), each half of the kind its flag gives; at the extent's
// first block only the kind changes. The first half is shortened and
// stored before the second is inserted, so that no key ever falls inside
// an extent. With ext4_ext_pre_io in flags the halves stay apart from
// their neighbours. The path may be refilled.
int ext4_split_extent_at(inode* inode, ext4_ext_path* path, u32 split, u32 split_flag, u32 flags) {
  // The insertion may grow the tree: the caller's handle is topped up to
  // the credits of one extent's change first.
  int credits = ext4_ext_ensure_credits(inode);
  if (credits < 0) return credits;
  ext4_extent* ex = extent_holding(path, split);
  if (!ex) {
    ext4_error_inode(inode, 0, "no extent to split at block %u", split);
    return -EIO;
  }
  ext4_ext_path* leaf = path + path[0].p_depth;
  u32 ee_block = ex->ee_block, ee_len = ext4_ext_get_actual_len(ex);
  u64 pblock = ext4_ext_pblock(ex);
  int err = ext4_ext_get_access(inode, leaf);
  if (err) return err;
  if (split == ee_block) {
    ext4_ext_store_len(ex, ee_len, split_flag & split_mark_uninit2);
    if (!(flags & ext4_ext_pre_io)) ext4_ext_try_to_merge(inode, path, ex);
    return ext4_ext_dirty(inode, path + path[0].p_depth);
  }
  ext4_extent orig = *ex;
  ext4_ext_store_len(ex, split - ee_block, split_flag & split_mark_uninit1);
  err = ext4_ext_dirty(inode, leaf);
  if (err) {
    *ex = orig;
    ext4_ext_dirty(inode, leaf);
    return err;
  }
  ext4_extent ex2 = ext4_make_extent(split, ee_len - (split - ee_block), pblock + (split - ee_block),
                                split_flag & split_mark_uninit2);
  err = ext4_ext_insert_extent(inode, path, &ex2, flags);
  if (!err) return 0;
  if (err == -ENOSPC && (split_flag & split_may_zeroout) && ext4_ext_is_uninitialized(&orig)) {
    int zerr = zeroout_instead_of_split(inode, &orig, split, split_flag);
    if (!zerr) return 0;
  }
  restore_extent(inode, &orig);
  return err;
}

// Splits the extent holding lblk so that [lblk, lblk + len) becomes an
// extent of its own (its part inside the extent): the cut at the end
// first, then the one at lblk. The blocks from lblk to the end of that
// part, or a negative error.
int ext4_split_extent(inode* inode, u32 lblk, u32 len, u32 split_flag, u32 flags) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = extent_holding(path, lblk);
  if (!ex) {
    ext4_ext_free_path(path);
    return -EIO;
  }
  u64 end = static_cast<u64>(static_cast<u32>(ex->ee_block)) + ext4_ext_get_actual_len(ex);
  int result;
  int err = 0;
  if (static_cast<u64>(lblk) + len < end) {
    u32 at_end = split_flag & split_may_zeroout;
    if (ext4_ext_is_uninitialized(ex)) at_end |= split_mark_uninit1 | split_mark_uninit2;
    if (split_flag & split_data_valid2) at_end |= split_data_valid1;
    err = ext4_split_extent_at(inode, path, lblk + len, at_end, flags | ext4_ext_pre_io);
    result = static_cast<int>(len);
  } else {
    result = static_cast<int>(end - lblk);
  }
  ext4_ext_free_path(path);
  if (err) return err;
  // The first cut may have changed the tree, or zeroed the extent and
  // turned it written whole: then there is nothing left to split off.
  path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ex = extent_holding(path, lblk);
  if (!ex) err = -EIO;
  else if (ext4_ext_is_uninitialized(ex))
    err = ext4_split_extent_at(
        inode, path, lblk, split_mark_uninit1 | (split_flag & (split_data_valid2 | split_may_zeroout | split_mark_uninit2)),
        flags);
  ext4_ext_free_path(path);
  return err ? err : result;
}

// How converting block lblk reshapes unwritten extent [start, end):
// blocks [written, written_end) turn written, zeroed on the disk first;
// the rest stays unwritten. Up to max_zeroout blocks are written as zeros
// rather than split off, so that small writes into preallocated space
// leave few extents: a small extent turns written whole; a short tail
// (from lblk on) or a short head (up to lblk) goes with the written block.
struct conversion {
  u32 written, written_end;
};

conversion plan_conversion(u32 start, u32 end, u32 lblk, u32 max_zeroout) {
  u32 tail = end - lblk;
  if (max_zeroout && end - start <= max_zeroout) return {start, end};
  if (max_zeroout && tail > 1 && tail <= max_zeroout) return {lblk, end};
  if (max_zeroout && tail > 1 && lblk - start + 1 < max_zeroout) return {start, lblk + 1};
  return {lblk, lblk + 1};
}

// The first block of unwritten extent ex joins the written extent before
// it in the leaf, which it continues on the disk: writing preallocated
// space in order keeps one extent, without a split. False when it cannot.
bool shift_to_left_neighbour(inode* inode, ext4_ext_path* path, ext4_extent* ex, int* err) {
  ext4_ext_path* leaf = path + path[0].p_depth;
  if (ex == ext_first_extent(leaf->p_hdr)) return false;
  ext4_extent* prev = ex - 1;
  u32 lblk = ex->ee_block, len = ext4_ext_get_actual_len(ex), plen = ext4_ext_get_actual_len(prev);
  u64 p0 = ext4_ext_pblock(ex);
  if (ext4_ext_is_uninitialized(prev) || plen >= ext_init_max_len || prev->ee_block + plen != lblk ||
      ext4_ext_pblock(prev) + plen != p0)
    return false;
  *err = zero_blocks(inode, p0, 1);
  if (!*err) *err = ext4_ext_get_access(inode, leaf);
  if (*err) return true;
  ext4_ext_store_len(prev, plen + 1, false);
  if (len == 1) {
    ext4_extent* last = ext_last_extent(leaf->p_hdr);
    memmove(ex, ex + 1, sizeof(ext4_extent) * static_cast<u32>(last - ex));
    memset(last, 0, sizeof(ext4_extent));
    leaf->p_hdr->eh_entries = static_cast<u16>(leaf->p_hdr->eh_entries - 1);
  } else {
    *ex = ext4_make_extent(lblk + 1, len - 1, p0 + 1, true);
  }
  ext4_ext_try_to_merge(inode, path, prev);
  *err = ext4_ext_dirty(inode, path + path[0].p_depth);
  return true;
}

// Block lblk of an unwritten extent (allocated, reading as zeros) turns
// written ahead of a write that fills it: it joins a written extent it
// continues, or the extent splits around the blocks conversion takes
// (plan_conversion). The blocks turning written are zeroed on the disk
// first, so that a write that fails after this never shows their old
// contents. When the tree has no room for the pieces (the volume is
// full), an extent inside the file turns written whole instead. Zeroing
// beside lblk stays inside this extent, which holds no range under a
// write that converts on completion: such a range is an extent of its own
// until then (ext4_split_unwritten_extents). 1 with the block in *pblk,
// 0 when no unwritten extent holds lblk.
int ext4_ext_convert_to_initialized(inode* inode, u32 lblk, u64* pblk) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = extent_holding(path, lblk);
  if (!ex || !ext4_ext_is_uninitialized(ex)) {
    ext4_ext_free_path(path);
    return 0;
  }
  u32 start = ex->ee_block, end = start + ext4_ext_get_actual_len(ex);
  u64 p0 = ext4_ext_pblock(ex);
  int err = 0;
  bool shifted = lblk == start && shift_to_left_neighbour(inode, path, ex, &err);
  ext4_ext_free_path(path);
  if (shifted) {
    *pblk = p0;
    return err ? err : 1;
  }
  bool inside = inside_file(inode, end, lblk);
  super_block* sb = inode->i_sb;
  u32 max_zeroout = inside ? EXT4_SB(sb)->s_extent_max_zeroout_kb >> (sb->s_blocksize_bits - 10) : 0;
  conversion c = plan_conversion(start, end, lblk, max_zeroout);
  err = zero_blocks(inode, p0 + (c.written - start), c.written_end - c.written);
  if (err) return err;
  u32 may_zeroout = inside ? split_may_zeroout : 0;
  if (c.written_end < end) {
    path = ext4_ext_find_extent(inode, c.written_end, nullptr);
    if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
    // Both halves stay unwritten and apart from their neighbours: the one
    // after may be a range under a write that converts it on completion.
    err = ext4_split_extent_at(inode, path, c.written_end, may_zeroout | split_mark_uninit1 | split_mark_uninit2,
                               ext4_ext_pre_io);
    ext4_ext_free_path(path);
    if (err) return err;
  }
  // The written part turns written and joins a written extent it
  // continues (unless zeroing the extent whole did it already).
  path = ext4_ext_find_extent(inode, c.written, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ex = extent_holding(path, c.written);
  if (!ex) err = -EIO;
  else if (ext4_ext_is_uninitialized(ex))
    err = ext4_split_extent_at(inode, path, c.written, may_zeroout | (c.written > start ? split_mark_uninit1 : 0), 0);
  ext4_ext_free_path(path);
  if (err) return err;
  *pblk = p0 + (lblk - start);
  return 1;
}

}  // namespace

int ext4_split_extent_at_block(inode* inode, u32 split, bool unwritten) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, split, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  int err = ext4_split_extent_at(inode, path, split, unwritten ? split_mark_uninit1 | split_mark_uninit2 : 0,
                                 ext4_ext_pre_io);
  ext4_ext_free_path(path);
  return err;
}

int ext4_split_unwritten_extents(inode* inode, u32 lblk, u32 len, bool convert) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, lblk, &found);
  if (r <= 0) return r < 0 ? r : -EIO;
  u32 flags = split_mark_uninit2;
  // Before the I/O no block of the extent holds data (a range under I/O
  // is an extent of its own): with no room for the split, zeroing it
  // whole keeps it reading as zeros. After the I/O the rest of the extent
  // may hold the data of another write that completed, its conversion
  // still to come: those blocks are never zeroed, and the conversion
  // fails rather than lose them.
  if (convert) flags |= split_data_valid2;
  else if (inside_file(inode, found.first + found.len, lblk + len - 1)) flags |= split_may_zeroout;
  return ext4_split_extent(inode, lblk, len, flags, ext4_ext_pre_io);
}

namespace {

// Blocks [lblk, data_end) of the unwritten extent holding lblk hold the
// data of a completed write: they are split off it where it reaches
// beyond them, turn written and join the written extents they continue.
// The count converted, or a negative error.
int convert_written_range(inode* inode, u32 lblk, u32 data_end) {
  int count = ext4_split_unwritten_extents(inode, lblk, data_end - lblk, true);
  if (count <= 0) return count;
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = extent_holding(path, lblk);
  int err = 0;
  if (ex && ex->ee_block == lblk && ext4_ext_is_uninitialized(ex)) {
    err = ext4_ext_get_access(inode, path + path[0].p_depth);
    if (!err) {
      ext4_ext_mark_initialized(ex);
      ext4_ext_try_to_merge(inode, path, ex);
      err = ext4_ext_dirty(inode, path + path[0].p_depth);
    }
  }
  ext4_ext_free_path(path);
  return err ? err : count;
}

}  // namespace

int ext4_ext_split_for_io(inode* inode, u32 lblk, u32 count, ext4_ext_found* found) {
  u32 avail = found->len - (lblk - found->first);
  if (found->first == lblk && avail <= count) return 1;  // split off already
  int r = ext4_split_unwritten_extents(inode, lblk, count < avail ? count : avail, false);
  if (r < 0) return r;
  r = ext4_ext_lookup(inode, lblk, found);
  return r ? r : -EIO;
}

namespace {

}  // namespace

bool ext4_ext_first_held(inode* inode, u32 from, u32 to, u64* pblk) {
  for (u32 at = from; at <= to;) {
    ext4_ext_found found;
    int r = ext4_ext_lookup(inode, at, &found);
    if (r < 0) return false;
    if (r > 0) {
      if (pblk) *pblk = found.pblk + (at - found.first);
      return true;
    }
    if (found.next == ~0u || found.next <= at) return false;
    at = found.next;
  }
  return false;
}

namespace {

// On a bigalloc volume a logical cluster has one physical cluster: when
// another block of lblk's cluster is held already, lblk takes its place in
// that cluster without an allocation. The count placed (up to want, within
// the cluster) with *pblk, or 0 when the cluster holds nothing yet.
u32 get_implied_cluster_alloc(inode* inode, u32 lblk, u32 want, u64* pblk) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1) return 0;
  u32 first = EXT4_LBLK_CMASK(sbi, lblk), last = first + (sbi->s_cluster_ratio - 1);
  u64 held;
  if (!ext4_ext_first_held(inode, first, last, &held)) return 0;
  // Offsets inside a cluster are the same logically and physically.
  *pblk = EXT4_PBLK_CMASK(sbi, held) + EXT4_LBLK_COFF(sbi, lblk);
  u32 room = last - lblk + 1;
  return want < room ? want : room;
}

// A run of blocks for the hole at lblk, of up to want blocks: whole
// clusters whose offsets match the logical ones, stopping before the
// logical cluster of the next extent, which has its physical cluster
// already. The count usable from lblk on, with its first block in *pblk
// and the clusters taken in *clusters; 0 with *err when none.
u32 new_cluster_run(inode* inode, u32 lblk, u32 want, u64 goal, u64* pblk, u32* clusters, int* err) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  u32 off = EXT4_LBLK_COFF(sbi, lblk);
  if (sbi->s_cluster_ratio > 1) {
    ext4_ext_found found;
    int r = ext4_ext_lookup(inode, lblk, &found);
    if (r < 0) {
      *err = r;
      return 0;
    }
    if (r == 0 && found.next != ~0u) {
      u32 next_cluster = EXT4_LBLK_CMASK(sbi, found.next);
      if (next_cluster > lblk && next_cluster - lblk < want) want = next_cluster - lblk;
    }
    goal = EXT4_PBLK_CMASK(sbi, goal);
  }
  u32 count = want + off;
  u64 block = ext4_new_data_blocks(inode, lblk, goal, &count, err);
  if (!block) return 0;
  *clusters = static_cast<u32>(EXT4_NUM_B2C(sbi, count));
  *pblk = block + off;
  return count - off < want ? count - off : want;
}

// Allocates up to want blocks for the hole at lblk (the allocator may give
// fewer) and enters them as one extent of the given kind, making room in
// the tree when the leaf is full: the count placed, with the first block
// in *pblk, or a negative error. On a bigalloc volume a block whose
// cluster is held already goes into that cluster. With pre_io the extent
// stays apart from its neighbours until its write converts it.
int allocate_into_hole(inode* inode, u32 lblk, u32 want, bool unwr, u64* pblk, bool pre_io = false) {
  u64 block = 0;
  u32 implied = get_implied_cluster_alloc(inode, lblk, want, &block);
  if (implied) {
    int err = insert_run(inode, lblk, implied, block, unwr, pre_io ? ext4_ext_pre_io : 0);
    if (err) return err;
    *pblk = block;
    return static_cast<int>(implied);
  }
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  u64 goal = ext4_ext_find_goal(inode, path, lblk);
  ext4_ext_free_path(path);
  int err = 0;
  u32 clusters = 0;
  u32 got = new_cluster_run(inode, lblk, want, goal, &block, &clusters, &err);
  if (!got) return err;
  err = insert_run(inode, lblk, got, block, unwr, pre_io ? ext4_ext_pre_io : 0);
  if (err) {
    // The file's preallocation goes first, or a retry would be handed the
    // very blocks still waiting for their free to commit.
    ext4_discard_preallocations(inode);
    ext4_free_blocks(inode, block, got, free_blocks_forget);
    return err;
  }
  ext4_add_blocks(inode, static_cast<s64>(clusters) * ext4_cluster_sectors(inode->i_sb));
  *pblk = block;
  return static_cast<int>(got);
}

}  // namespace

int ext4_ext_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh) {
  *fresh = false;
  int mapped = ext4_ext_map_read(inode, lblk, 1, pblk);
  if (mapped != 0) return mapped < 0 ? mapped : 0;
  // Converting or allocating one block changes one extent, which may grow
  // the tree and split a node at every level: the caller's handle may be a
  // small one (write preparation reserves for a page with nothing to map),
  // so it takes those credits first. A transaction too full to give them
  // charges what follows to itself; the change cannot wait here for a
  // commit, under the page lock and i_data_sem.
  int err = ext4_ext_ensure_credits(inode);
  if (err < 0) return err;
  int converted = ext4_ext_convert_to_initialized(inode, lblk, pblk);
  if (converted) {
    // Reads as zeros up to now: the caller fills what it does not write.
    *fresh = converted > 0;
    return converted < 0 ? converted : 0;
  }
  int got = allocate_into_hole(inode, lblk, 1, false, pblk);
  if (got < 0) return got;
  *fresh = true;
  return 0;
}

namespace {

// Converts the first unwritten extent of [*at, data_end), moving *at past
// what it looked at: 0 (*at reaches data_end when nothing is left) or a
// negative error. The caller holds i_data_sem for writing and a handle
// with the credits of one extent's change.
int convert_next_extent(inode* inode, u32* at, u32 data_end) {
  while (*at < data_end) {
    ext4_ext_found found;
    int r = ext4_ext_lookup(inode, *at, &found);
    if (r < 0) return r;
    if (!r) {
      // A hole (punched meanwhile): nothing to convert there.
      *at = found.next == ~0u || found.next <= *at ? data_end : found.next;
      continue;
    }
    if (!found.unwritten) {
      u32 end = found.first + found.len;
      *at = end <= found.first ? data_end : end;  // the last extent of the block numbers
      continue;
    }
    r = convert_written_range(inode, *at, data_end);
    if (r > 0) *at += static_cast<u32>(r);
    return r < 0 ? r : 0;
  }
  return 0;
}

}  // namespace

int ext4_convert_unwritten_extents(inode* inode, s64 offset, s64 size) {
  if (size <= 0) return 0;
  u32 bits = inode->i_blkbits;
  u64 first = static_cast<u64>(offset) >> bits;
  u64 last = static_cast<u64>(offset + size - 1) >> bits;
  if (first > 0xFFFFFFFEull) return 0;
  if (last > 0xFFFFFFFEull) last = 0xFFFFFFFEull;
  u32 count = static_cast<u32>(last - first + 1);
  u32 data_end = static_cast<u32>(last + 1);
  ext4_incore_inode* ei = EXT4_I(inode);
  // One handle per extent converted: a range over many extents of a deep
  // tree would not fit the credits of one.
  for (u32 at = static_cast<u32>(first); at < data_end;) {
    ext4_handle_guard handle(inode->i_sb, 3, ext4_chunk_trans_blocks(inode, data_end - at));
    if (handle.err) return handle.err;
    down_write(&ei->i_data_sem);
    int err = convert_next_extent(inode, &at, data_end);
    ext4_es_remove_extent(inode, static_cast<u32>(first), count);
    up_write(&ei->i_data_sem);
    mark_inode_dirty(inode);
    if (err) return err;
  }
  return 0;
}

namespace {

// What holds lblk: 1 when an extent does (*len of its blocks from lblk on),
// 0 for a hole (*len blocks up to the next extent, or to the end of the
// block numbers), or a negative error.
int extent_at(inode* inode, u32 lblk, u32* len) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, lblk, &found);
  if (r < 0) return r;
  *len = r ? found.len - (lblk - found.first) : found.next - lblk;
  return r;
}

}  // namespace

int ext4_ext_prealloc(inode* inode, u32 lblk, u32 count, u32* done, bool* allocated, bool pre_io) {
  *done = 0;
  *allocated = false;
  while (*done < count) {
    u32 at = lblk + *done, len = 0;
    int held = extent_at(inode, at, &len);
    if (held < 0) return held;
    u32 want = count - *done;
    if (len < want) want = len;
    if (held) {
      *done += want;
      continue;
    }
    if (want > max_len(true)) want = max_len(true);
    if (*allocated) {
      // Each hole is an extent of its own: the handle may run short.
      int err = ext4_ext_ensure_credits(inode);
      if (err) return err < 0 ? err : 0;
    }
    u64 block = 0;
    int got = allocate_into_hole(inode, at, want, true, &block, pre_io);
    if (got < 0) return got;
    *done += static_cast<u32>(got);
    *allocated = true;
  }
  return 0;
}

int ext4_ext_map_create_run(inode* inode, u32 lblk, u32 max_blocks, u64* pblk, bool* fresh, bool unwritten,
                            bool* uninit) {
  *fresh = false;
  *uninit = false;
  ext4_ext_found found;
  int held = ext4_ext_lookup(inode, lblk, &found);
  if (held < 0) return held;
  if (held && found.unwritten) {
    // Preallocated space that the writeback converts once the data are on
    // the disk: the run becomes an unwritten extent of its own first.
    held = ext4_ext_split_for_io(inode, lblk, max_blocks, &found);
    if (held < 0) return held;
  }
  if (held) {
    // Written space, or the unwritten run split off for the writeback.
    u32 avail = found.len - (lblk - found.first);
    *pblk = found.pblk + (lblk - found.first);
    *uninit = found.unwritten;
    return static_cast<int>(avail < max_blocks ? avail : max_blocks);
  }
  u32 hole = found.next == ~0u ? ~0u - lblk : found.next - lblk;
  u32 want = max_blocks < hole ? max_blocks : hole;
  if (want > max_len(unwritten)) want = max_len(unwritten);
  int got = allocate_into_hole(inode, lblk, want, unwritten, pblk, unwritten);
  *fresh = got > 0;
  *uninit = unwritten && got > 0;
  return got;
}


int ext4_ext_insert_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwr) {
  while (len) {
    u32 part = len < max_len(unwr) ? len : max_len(unwr);
    int err = insert_run(inode, lblk, part, pblk, unwr);
    if (err) return err;
    lblk += part;
    pblk += part;
    len -= part;
  }
  return 0;
}

void ext4_ext_tree_init(inode* inode) {
  ext4_extent_header* root = ext_inode_hdr(inode);
  memset(root, 0, sizeof EXT4_I(inode)->i_block_map);
  root->eh_magic = ext4_ext_magic;
  root->eh_max = 4;
}

}  // namespace zelvo
