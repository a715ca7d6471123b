// Entering an extent into an extent tree: it merges with the extents it
// continues, or takes a slot of its leaf. A full leaf gets room from a
// split of the nodes below the deepest level with a free slot, or, with
// every level full, from growing the tree a level at the root. Index keys
// on the left edge follow a leaf's new first extent, and a tree of one
// level whose leaf fits into the inode goes back into it.
#include "ext4.h"

#include "../jbd2/jbd2.h"

#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u16 ext4_ext_space_root = 4;

int ext4_ext_get_access(inode* inode, ext4_ext_path* path) {
  return path->p_bh ? ext4_journal_get_write_access(inode->i_sb, path->p_bh) : 0;
}

// A block node that is no longer part of the tree: its buffer leaves the
// journal with the block, which is given back.
void ext4_ext_free_node(inode* inode, buffer_head* bh) {
  bh_clear(bh, bh_verified);
  ext4_free_blocks(inode, bh, 0, 1, free_blocks_metadata | free_blocks_forget);
  ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
}

// A fresh block node of the given depth, empty; its buffer (create access
// taken), or null with *err set.
buffer_head* ext4_ext_new_node(inode* inode, u64 goal, u16 depth, int* err) {
  buffer_head* bh = ext4_getblk_new(inode, goal, err);
  if (!bh) return nullptr;
  ext4_extent_header* neh = ext_block_hdr(bh);
  neh->eh_magic = ext4_ext_magic;
  neh->eh_entries = 0;
  neh->eh_max = ext4_ext_space_block(inode);
  neh->eh_depth = depth;
  // Our own contents: no check needed when a lookup meets it.
  bh_set(bh, bh_verified);
  return bh;
}

void dirty_new_node(inode* inode, buffer_head* bh) {
  ext4_extent_block_csum_set(inode, ext_block_hdr(bh));
  ext4_dirty_metadata(inode->i_sb, inode, bh);
}

// The extent at ex absorbs the ones after it in its leaf while they
// continue it: true when any did.
bool ext4_ext_try_to_merge_right(inode* inode, ext4_ext_path* path, ext4_extent* ex) {
  ext4_extent_header* eh = path[path[0].p_depth].p_hdr;
  bool merged = false;
  while (ex < ext_last_extent(eh) && ext4_can_extents_be_merged(inode, ex, ex + 1)) {
    ext4_ext_store_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(ex + 1),
                       ext4_ext_is_uninitialized(ex));
    ext4_extent* last = ext_last_extent(eh);
    memmove(ex + 1, ex + 2, sizeof(ext4_extent) * static_cast<u32>(last - (ex + 1)));
    memset(last, 0, sizeof(ext4_extent));
    eh->eh_entries = static_cast<u16>(eh->eh_entries - 1);
    merged = true;
  }
  return merged;
}

// A tree of one level whose single leaf fits into the inode goes back into
// it: the leaf's entries move into the root, the path's root level takes
// the leaf's place, and the leaf's block is freed. Skipped when the handle
// cannot take the two blocks this logs. The caller stores the root.
void ext4_ext_try_to_merge_up(inode* inode, ext4_ext_path* path) {
  if (path[0].p_depth != 1 || path[0].p_hdr->eh_entries != 1 || path[1].p_hdr->eh_entries > ext4_ext_space_root)
    return;
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (h && jbd2_journal_extend(h, 2)) return;
  ext4_extent_header* root = path[0].p_hdr;
  ext4_extent_header* leaf = path[1].p_hdr;
  u32 n = leaf->eh_entries;
  long slot = path[1].p_ext ? path[1].p_ext - ext_first_extent(leaf) : -1;
  memset(root, 0, sizeof EXT4_I(inode)->i_block_map);
  memcpy(root, leaf, sizeof(ext4_extent_header) + n * sizeof(ext4_extent));
  root->eh_max = ext4_ext_space_root;
  buffer_head* bh = path[1].p_bh;
  path[1].p_bh = nullptr;
  path[0].p_depth = 0;
  path[0].p_idx = nullptr;
  path[0].p_ext = slot < 0 ? nullptr : ext_first_extent(root) + slot;
  ext4_ext_free_node(inode, bh);
}

// Finds the nearest index entry right of the path at any level: the first
// key of the next leaf, or ext_max_blocks.
u32 ext4_ext_next_leaf_block(ext4_ext_path* path) {
  u32 depth = path[0].p_depth;
  if (depth == 0) return ext_max_blocks;
  for (u32 level = depth; level-- > 0;)
    if (path[level].p_idx != ext_last_index(path[level].p_hdr)) return (path[level].p_idx + 1)->ei_block;
  return ext_max_blocks;
}

// Enters the index entry (logical, ptr) beside the path's entry at curp,
// whose node has a free slot.
int ext4_ext_insert_index(inode* inode, ext4_ext_path* curp, u32 logical, u64 ptr) {
  int err = ext4_ext_get_access(inode, curp);
  if (err) return err;
  ext4_extent_header* eh = curp->p_hdr;
  if (logical == curp->p_idx->ei_block) {
    ext4_error_inode(inode, 0, "logical %d == ei_block %d!", logical, static_cast<u32>(curp->p_idx->ei_block));
    return -EIO;
  }
  if (eh->eh_entries >= eh->eh_max) {
    ext4_error_inode(inode, 0, "eh_entries %d >= eh_max %d!", static_cast<u32>(eh->eh_entries),
                     static_cast<u32>(eh->eh_max));
    return -EIO;
  }
  ext4_extent_idx* ix = logical > curp->p_idx->ei_block ? curp->p_idx + 1 : curp->p_idx;
  if (ix > ext_max_index(eh)) {
    ext4_error_inode(inode, 0, "ix > EXT_MAX_INDEX!");
    return -EIO;
  }
  u32 later = static_cast<u32>(ext_last_index(eh) + 1 - ix);
  memmove(ix + 1, ix, later * sizeof(ext4_extent_idx));
  ix->ei_block = logical;
  ext4_idx_store_pblock(ix, ptr);
  eh->eh_entries = static_cast<u16>(eh->eh_entries + 1);
  if (ix > ext_last_index(eh)) {
    ext4_error_inode(inode, 0, "ix > EXT_LAST_INDEX!");
    return -EIO;
  }
  err = ext4_ext_dirty(inode, curp);
  if (err) ext4_std_error(inode->i_sb, err);
  return err;
}

// Splits the full nodes of the path below level at (whose node has a free
// slot): the leaf's extents after the path's extent move to a new leaf,
// each full index node's entries after the path's entry to a new index
// node over it, and level at takes an entry for the topmost new node.
// Every new block is taken before anything changes.
int ext4_ext_split(inode* inode, ext4_ext_path* path, ext4_extent* newext, u32 at) {
  u32 depth = ext_depth(inode);
  ext4_ext_path* leaf = path + depth;
  if (leaf->p_ext > ext_max_extent(leaf->p_hdr)) {
    ext4_error_inode(inode, 0, "p_ext > EXT_MAX_EXTENT!");
    return -EIO;
  }
  // The first key of the new nodes.
  u32 border = leaf->p_ext && leaf->p_ext != ext_last_extent(leaf->p_hdr) ? static_cast<u32>((leaf->p_ext + 1)->ee_block)
                                                                           : static_cast<u32>(newext->ee_block);
  buffer_head* fresh[ext4_ext_max_depth] = {};
  u32 count = depth - at;
  u64 goal = ext4_ext_find_goal(inode, path, newext->ee_block);
  int err = 0;
  for (u32 a = 0; a < count && !err; ++a) {
    fresh[a] = ext4_ext_new_node(inode, goal, static_cast<u16>(count - 1 - a), &err);
  }
  if (!err && leaf->p_hdr->eh_entries != leaf->p_hdr->eh_max) {
    ext4_error_inode(inode, 0, "eh_entries %d != eh_max %d!", static_cast<u32>(leaf->p_hdr->eh_entries),
                     static_cast<u32>(leaf->p_hdr->eh_max));
    err = -EIO;
  }
  if (err) goto cleanup;
  {
    // The new leaf: the extents after the path's.
    buffer_head* bh = fresh[count - 1];
    ext4_extent_header* neh = ext_block_hdr(bh);
    ext4_extent* from = leaf->p_ext ? leaf->p_ext + 1 : ext_first_extent(leaf->p_hdr);
    u32 m = static_cast<u32>(ext_last_extent(leaf->p_hdr) + 1 - from);
    memcpy(ext_first_extent(neh), from, m * sizeof(ext4_extent));
    neh->eh_entries = static_cast<u16>(m);
    dirty_new_node(inode, bh);
    if (m) {
      err = ext4_ext_get_access(inode, leaf);
      if (err) goto cleanup;
      leaf->p_hdr->eh_entries = static_cast<u16>(leaf->p_hdr->eh_entries - m);
      memset(from, 0, m * sizeof(ext4_extent));
      err = ext4_ext_dirty(inode, leaf);
      if (err) goto cleanup;
    }
    u64 child = bh->b_blocknr;
    // An index node over each new node, up to below level at.
    for (u32 i = depth - 1, a = count - 1; i > at; --i) {
      ext4_ext_path* curp = path + i;
      buffer_head* ibh = fresh[--a];
      ext4_extent_header* ieh = ext_block_hdr(ibh);
      if (curp->p_hdr->eh_entries != curp->p_hdr->eh_max) {
        ext4_error_inode(inode, 0, "EXT_MAX_INDEX != EXT_LAST_INDEX ee_block %d!",
                         static_cast<u32>(curp->p_idx->ei_block));
        err = -EIO;
        goto cleanup;
      }
      ext4_extent_idx* first = ext_first_index(ieh);
      first->ei_block = border;
      ext4_idx_store_pblock(first, child);
      u32 moved = static_cast<u32>(ext_last_index(curp->p_hdr) - curp->p_idx);
      memcpy(first + 1, curp->p_idx + 1, moved * sizeof(ext4_extent_idx));
      ieh->eh_entries = static_cast<u16>(moved + 1);
      dirty_new_node(inode, ibh);
      if (moved) {
        err = ext4_ext_get_access(inode, curp);
        if (err) goto cleanup;
        curp->p_hdr->eh_entries = static_cast<u16>(curp->p_hdr->eh_entries - moved);
        memset(curp->p_idx + 1, 0, moved * sizeof(ext4_extent_idx));
        err = ext4_ext_dirty(inode, curp);
        if (err) goto cleanup;
      }
      child = ibh->b_blocknr;
    }
    err = ext4_ext_insert_index(inode, path + at, border, child);
  }
cleanup:
  for (u32 a = 0; a < count; ++a) {
    if (!fresh[a]) continue;
    if (err) ext4_ext_free_node(inode, fresh[a]);
    else brelse(fresh[a]);
  }
  return err;
}

// The whole root moves into a new block node and the root becomes an
// index of one entry over it: the tree is a level deeper.
int ext4_ext_grow_indepth(inode* inode) {
  int err = 0;
  ext4_extent_header* root = ext_inode_hdr(inode);
  buffer_head* bh = ext4_ext_new_node(inode, ext4_ext_find_goal(inode, nullptr, 0), root->eh_depth, &err);
  if (!bh) return err;
  ext4_extent_header* neh = ext_block_hdr(bh);
  memcpy(neh, root, sizeof EXT4_I(inode)->i_block_map);
  neh->eh_max = ext4_ext_space_block(inode);
  dirty_new_node(inode, bh);
  // The entry keeps the old root's first key (an extent's or an index's).
  u32 first_key = root->eh_entries ? static_cast<u32>(ext_first_index(root)->ei_block) : 0;
  memset(ext_first_index(root), 0, sizeof EXT4_I(inode)->i_block_map - sizeof(ext4_extent_header));
  root->eh_entries = 1;
  root->eh_max = ext4_ext_space_root;
  root->eh_depth = static_cast<u16>(root->eh_depth + 1);
  ext_first_index(root)->ei_block = first_key;
  ext4_idx_store_pblock(ext_first_index(root), bh->b_blocknr);
  brelse(bh);
  mark_inode_dirty(inode);
  return 0;
}

// Gives the leaf of the path a free slot for newext: a split below the
// deepest level with room, else the tree grows (and splits next round
// when growing left the leaf full). The path is refilled for newext.
int ext4_ext_create_new_leaf(inode* inode, ext4_ext_path* path, ext4_extent* newext) {
  for (u32 round = 0; round <= ext4_ext_max_depth + 1; ++round) {
    u32 depth = ext_depth(inode);
    u32 at = depth;
    while (at > 0 && path[at - 1].p_hdr->eh_entries == path[at - 1].p_hdr->eh_max) --at;
    int err;
    if (at > 0) {
      err = ext4_ext_split(inode, path, newext, at - 1);
    } else if (depth < ext4_ext_max_depth) {
      err = ext4_ext_grow_indepth(inode);
    } else {
      ext4_error_inode(inode, 0, "extent tree too deep to grow: %u", depth);
      err = -EIO;
    }
    if (err) return err;
    ext4_ext_path* refilled = ext4_ext_find_extent(inode, newext->ee_block, path);
    if (IS_ERR(refilled)) return static_cast<int>(PTR_ERR(refilled));
    ext4_ext_path* leaf = path + ext_depth(inode);
    if (at > 0 || leaf->p_hdr->eh_entries < leaf->p_hdr->eh_max) return 0;
  }
  return -EIO;
}

// Takes newext into the path's leaf, which has a free slot: before or
// after the path's extent by first block. The slot it went to.
ext4_extent* place_in_leaf(ext4_ext_path* leaf, ext4_extent* newext) {
  ext4_extent_header* eh = leaf->p_hdr;
  ext4_extent* near = leaf->p_ext;
  if (!near) near = ext_first_extent(eh);
  else if (newext->ee_block > near->ee_block) ++near;
  u32 later = static_cast<u32>(ext_first_extent(eh) + eh->eh_entries - near);
  memmove(near + 1, near, later * sizeof(ext4_extent));
  *near = *newext;
  eh->eh_entries = static_cast<u16>(eh->eh_entries + 1);
  leaf->p_ext = near;
  return near;
}

}  // namespace

int __ext4_ext_dirty(const char*, u32, inode* inode, ext4_ext_path* path) {
  if (!path->p_bh) {
    mark_inode_dirty(inode);
    return 0;
  }
  ext4_extent_block_csum_set(inode, path->p_hdr);
  ext4_dirty_metadata(inode->i_sb, inode, path->p_bh);
  return 0;
}

int ext4_ext_zeroout(inode* inode, ext4_extent* ex) {
  super_block* sb = inode->i_sb;
  u32 shift = sb->s_blocksize_bits - 9;
  u32 len = ext4_ext_get_actual_len(ex);
  if (!len) return 0;
  int err = blkdev_issue_zeroout(sb->s_bdev, ext4_ext_pblock(ex) << shift, static_cast<u64>(len) << shift, GFP_NOFS);
  return err > 0 ? 0 : err;
}

// The extent joins its neighbours where they continue one another: the one
// before absorbs it, or else it absorbs those after it; then a small tree
// folds back into the inode. The path's extent follows the merged one.
void ext4_ext_try_to_merge(inode* inode, ext4_ext_path* path, ext4_extent* ex) {
  ext4_extent_header* eh = path[path[0].p_depth].p_hdr;
  if (ex > ext_first_extent(eh) && ext4_ext_try_to_merge_right(inode, path, ex - 1)) --ex;
  else ext4_ext_try_to_merge_right(inode, path, ex);
  path[path[0].p_depth].p_ext = ex;
  ext4_ext_try_to_merge_up(inode, path);
}

int ext4_ext_correct_indexes(inode* inode, ext4_ext_path* path) {
  u32 depth = path[0].p_depth;
  ext4_extent_header* eh = path[depth].p_hdr;
  ext4_extent* ex = path[depth].p_ext;
  if (!ex || !eh) {
    ext4_error_inode(inode, 0, "ex %p == NULL or eh %p == NULL", static_cast<void*>(ex), static_cast<void*>(eh));
    return -EIO;
  }
  if (depth == 0 || ex != ext_first_extent(eh)) return 0;
  u32 border = ex->ee_block;
  for (u32 k = depth; k-- > 0;) {
    // Above the lowest index level only while the entry changed leads its node.
    if (k + 1 < depth && path[k + 1].p_idx != ext_first_index(path[k + 1].p_hdr)) break;
    int err = ext4_ext_get_access(inode, path + k);
    if (err) return err;
    path[k].p_idx->ei_block = border;
    err = ext4_ext_dirty(inode, path + k);
    if (err) return err;
  }
  return 0;
}

int ext4_ext_insert_extent(inode* inode, ext4_ext_path* path, ext4_extent* newext, u32 flags) {
  if (!ext4_ext_get_actual_len(newext)) {
    ext4_error_inode(inode, 0, "ext4_ext_get_actual_len(newext) == 0");
    return -EIO;
  }
  u32 depth = ext_depth(inode);
  ext4_ext_path* leaf = path + depth;
  ext4_ext_path* npath = nullptr;
  ext4_extent* ex = leaf->p_ext;
  int err = 0;
  if (ex && !(flags & ext4_ext_pre_io) && ext4_can_extents_be_merged(inode, ex, newext)) {
    // It continues the path's extent: that one grows.
    err = ext4_ext_get_access(inode, leaf);
    if (err) return err;
    ext4_ext_store_len(ex, ext4_ext_get_actual_len(ex) + ext4_ext_get_actual_len(newext),
                       ext4_ext_is_uninitialized(ex));
  } else {
    if (leaf->p_hdr->eh_entries == leaf->p_hdr->eh_max) {
      // Appending past a full leaf: the next leaf may have room.
      u32 next = ext_max_blocks;
      if (newext->ee_block > ext_last_extent(leaf->p_hdr)->ee_block) next = ext4_ext_next_leaf_block(path);
      if (next != ext_max_blocks) {
        npath = ext4_ext_find_extent(inode, next, nullptr);
        if (IS_ERR(npath)) return static_cast<int>(PTR_ERR(npath));
        ext4_ext_path* nleaf = npath + npath[0].p_depth;
        if (nleaf->p_hdr->eh_entries < nleaf->p_hdr->eh_max) {
          path = npath;
          leaf = nleaf;
        } else {
          ext4_ext_free_path(npath);
          npath = nullptr;
        }
      }
      if (!npath) {
        err = ext4_ext_create_new_leaf(inode, path, newext);
        if (err) return err;
        leaf = path + ext_depth(inode);
      }
    }
    err = ext4_ext_get_access(inode, leaf);
    if (err) goto out;
    if (leaf->p_ext && leaf->p_ext->ee_block == newext->ee_block) {
      ext4_error_inode(inode, 0, "extent at block %u exists already", static_cast<u32>(newext->ee_block));
      err = -EIO;
      goto out;
    }
    ex = place_in_leaf(leaf, newext);
  }
  if (!(flags & ext4_ext_pre_io)) ext4_ext_try_to_merge(inode, path, ex);
  err = ext4_ext_correct_indexes(inode, path);
  if (!err) err = ext4_ext_dirty(inode, path + path[0].p_depth);
out:
  ext4_ext_free_path(npath);
  return err;
}

}  // namespace zelvo
