// Extent trees: the check every node passes before it is trusted, the
// lookup path from the root to the leaf of a logical block, and the
// read-only questions asked of a path. The root lives in the inode's block
// map; other nodes fill one block each and end in a checksum tail.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The checksum of a block node: header and every slot, used or not.
u32 ext4_extent_block_csum(inode* inode, ext4_extent_header* eh) {
  return ext4_chksum(EXT4_SB(inode->i_sb), EXT4_I(inode)->i_checksum_seed, eh,
                     12 + 12 * static_cast<u32>(eh->eh_max));
}

ext4_extent_tail* find_ext4_extent_tail(ext4_extent_header* eh) {
  return reinterpret_cast<ext4_extent_tail*>(reinterpret_cast<u8*>(eh) + 12 + 12 * static_cast<u32>(eh->eh_max));
}

// Whether every used entry names blocks that may hold file data or tree
// nodes (never the volume's own metadata).
bool ext4_valid_extent_entries(inode* inode, ext4_extent_header* eh, u32 depth) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  for (u32 i = 0; i < eh->eh_entries; ++i) {
    if (depth == 0) {
      ext4_extent* ex = ext_first_extent(eh) + i;
      u32 len = ext4_ext_get_actual_len(ex);
      if (!len || !ext4_data_block_valid(sbi, ext4_ext_pblock(ex), len)) return false;
    } else if (!ext4_data_block_valid(sbi, ext4_idx_pblock(ext_first_index(eh) + i), 1)) {
      return false;
    }
  }
  return true;
}

// Binary search of a node's entries (index entries or extents) for block:
// the last entry whose key is at or below it, or the first entry when
// block lies below them all.
template <typename Entry, typename KeyOf>
Entry* search_node(Entry* first, u32 entries, u32 block, KeyOf key_of) {
  Entry* left = first + 1;
  Entry* right = first + entries - 1;
  while (left <= right) {
    Entry* middle = left + (right - left) / 2;
    if (block < key_of(middle)) right = middle - 1;
    else left = middle + 1;
  }
  return left - 1;
}

ext4_extent_idx* search_index(ext4_ext_path* level, u32 block) {
  return search_node(ext_first_index(level->p_hdr), level->p_hdr->eh_entries, block,
                     [](const ext4_extent_idx* e) -> u32 { return e->ei_block; });
}

ext4_extent* search_extent(ext4_ext_path* level, u32 block) {
  return search_node(ext_first_extent(level->p_hdr), level->p_hdr->eh_entries, block,
                     [](const ext4_extent* e) -> u32 { return e->ee_block; });
}

// The child block of an index entry, read and checked: its buffer, or an
// error pointer.
buffer_head* read_child(inode* inode, u64 pblk, u32 depth) {
  buffer_head* bh = sb_getblk(inode->i_sb, pblk);
  if (!bh) return static_cast<buffer_head*>(ERR_PTR(-ENOMEM));
  if (!bh_uptodate_or_lock(bh)) {
    int err = bh_submit_read(bh);
    if (err) {
      brelse(bh);
      return static_cast<buffer_head*>(ERR_PTR(err));
    }
  }
  int err = __ext4_ext_check_block("ext4_ext_find_extent", __LINE__, inode, ext_block_hdr(bh), depth, bh);
  if (err) {
    brelse(bh);
    return static_cast<buffer_head*>(ERR_PTR(err));
  }
  return bh;
}

}  // namespace

int __ext4_ext_check(const char* function, u32 line, inode* inode, ext4_extent_header* eh, u32 depth) {
  const char* problem = nullptr;
  u32 max = 0;
  bool root = depth == ext_depth(inode);
  if (eh->eh_magic != ext4_ext_magic) {
    problem = "invalid magic";
  } else if (eh->eh_depth != depth) {
    problem = "unexpected eh_depth";
  } else if (!eh->eh_max) {
    problem = "invalid eh_max";
  } else {
    max = root ? 4 : ext4_ext_space_block(inode);
    if (eh->eh_max > max) problem = "too large eh_max";
    else if (eh->eh_entries > eh->eh_max) problem = "invalid eh_entries";
    else if (!ext4_valid_extent_entries(inode, eh, depth)) problem = "invalid extent entries";
    else if (!root && ext4_has_metadata_csum(inode->i_sb) &&
             find_ext4_extent_tail(eh)->et_checksum != ext4_extent_block_csum(inode, eh))
      problem = "extent tree corrupted";
  }
  if (!problem) return 0;
  __ext4_error_inode(inode, function, line, 0, "bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)",
                     problem, static_cast<u32>(eh->eh_magic), static_cast<u32>(eh->eh_entries),
                     static_cast<u32>(eh->eh_max), max, static_cast<u32>(eh->eh_depth), depth);
  return -EIO;
}

int __ext4_ext_check_block(const char* function, u32 line, inode* inode, ext4_extent_header* eh, u32 depth,
                           buffer_head* bh) {
  if (bh_test(bh, bh_verified)) return 0;
  int err = __ext4_ext_check(function, line, inode, eh, depth);
  if (!err) bh_set(bh, bh_verified);
  return err;
}

int ext4_ext_check_inode(inode* inode) {
  return __ext4_ext_check("ext4_ext_check_inode", __LINE__, inode, ext_inode_hdr(inode), ext_depth(inode));
}

void ext4_extent_block_csum_set(inode* inode, ext4_extent_header* eh) {
  if (!ext4_has_metadata_csum(inode->i_sb)) return;
  find_ext4_extent_tail(eh)->et_checksum = ext4_extent_block_csum(inode, eh);
}

void ext4_ext_drop_refs(ext4_ext_path* path) {
  for (u32 i = 0; i <= path->p_depth; ++i) {
    if (!path[i].p_bh) continue;
    brelse(path[i].p_bh);
    path[i].p_bh = nullptr;
  }
}

void ext4_ext_free_path(ext4_ext_path* path) {
  if (IS_ERR_OR_NULL(path)) return;
  ext4_ext_drop_refs(path);
  kfree(path);
}

ext4_ext_path* ext4_ext_find_extent(inode* inode, u32 block, ext4_ext_path* path) {
  u32 depth = ext_depth(inode);
  // A damaged root could otherwise size the path and the walk at will.
  if (depth > ext4_ext_max_depth) {
    ext4_error_inode(inode, 0, "inode has invalid extent depth: %u", depth);
    return static_cast<ext4_ext_path*>(ERR_PTR(-EIO));
  }
  bool allocated = !path;
  if (allocated) {
    path = static_cast<ext4_ext_path*>(kcalloc(depth + 2, sizeof(ext4_ext_path), GFP_NOFS));
    if (!path) return static_cast<ext4_ext_path*>(ERR_PTR(-ENOMEM));
  } else {
    ext4_ext_drop_refs(path);
  }
  path[0].p_hdr = ext_inode_hdr(inode);
  path[0].p_bh = nullptr;
  path[0].p_depth = static_cast<u16>(depth);
  u32 level = 0;
  for (u32 d = depth; d > 0; --d, ++level) {
    ext4_ext_path* p = &path[level];
    // An index node without entries would leave the walk nowhere to go.
    if (!p->p_hdr->eh_entries) {
      ext4_error_inode(inode, 0, "empty extent index node at depth %u", d);
      path[0].p_depth = static_cast<u16>(level);
      ext4_ext_drop_refs(path);
      if (allocated) kfree(path);
      return static_cast<ext4_ext_path*>(ERR_PTR(-EIO));
    }
    p->p_idx = search_index(p, block);
    p->p_block = ext4_idx_pblock(p->p_idx);
    p->p_depth = static_cast<u16>(d);
    p->p_ext = nullptr;
    buffer_head* bh = read_child(inode, p->p_block, d - 1);
    if (IS_ERR(bh)) {
      // Only the levels above hold references.
      path[0].p_depth = static_cast<u16>(level);
      ext4_ext_drop_refs(path);
      path[0].p_depth = static_cast<u16>(depth);
      if (allocated) kfree(path);
      return static_cast<ext4_ext_path*>(ERR_PTR(PTR_ERR(bh)));
    }
    path[level + 1].p_bh = bh;
    path[level + 1].p_hdr = ext_block_hdr(bh);
  }
  path[0].p_depth = static_cast<u16>(depth);
  ext4_ext_path* leaf = &path[level];
  leaf->p_depth = 0;
  leaf->p_idx = nullptr;
  leaf->p_ext = nullptr;
  leaf->p_block = 0;
  if (leaf->p_hdr->eh_entries) {
    leaf->p_ext = search_extent(leaf, block);
    leaf->p_block = ext4_ext_pblock(leaf->p_ext);
  }
  return path;
}

u32 ext4_ext_next_allocated_block(ext4_ext_path* path) {
  u32 depth = path[0].p_depth;
  if (depth == 0 && !path[0].p_ext) return ext_max_blocks;
  for (u32 level = depth + 1; level-- > 0;) {
    ext4_ext_path* p = &path[level];
    if (level == depth) {
      if (p->p_ext && p->p_ext != ext_last_extent(p->p_hdr)) return (p->p_ext + 1)->ee_block;
    } else if (p->p_idx != ext_last_index(p->p_hdr)) {
      return (p->p_idx + 1)->ei_block;
    }
  }
  return ext_max_blocks;
}

bool ext4_can_extents_be_merged(inode*, const ext4_extent* ex1, const ext4_extent* ex2) {
  // Extents of one kind only, and no longer together than an extent of
  // that kind can be. Ranges under a write that converts them on
  // completion never get here: they are inserted and split apart.
  bool unwritten = ext4_ext_is_uninitialized(ex1);
  if (ext4_ext_is_uninitialized(ex2) != unwritten) return false;
  u32 len1 = ext4_ext_get_actual_len(ex1), len2 = ext4_ext_get_actual_len(ex2);
  if (static_cast<u64>(static_cast<u32>(ex1->ee_block)) + len1 != ex2->ee_block) return false;
  if (len1 + len2 > (unwritten ? ext_uninit_max_len : ext_init_max_len)) return false;
  return ext4_ext_pblock(ex1) + len1 == ext4_ext_pblock(ex2);
}

u64 ext4_ext_find_goal(inode* inode, ext4_ext_path* path, u32 block) {
  if (path) {
    u32 depth = path[0].p_depth;
    ext4_extent* ex = path[depth].p_ext;
    if (ex) {
      u32 first = ex->ee_block;
      u64 start = ext4_ext_pblock(ex);
      if (block > first) return start + (block - first);
      // Before the extent: in line with it where the disk allows.
      return start >= first - block ? start - (first - block) : start;
    }
    if (path[depth].p_bh) return path[depth].p_bh->b_blocknr;
  }
  return ext4_inode_to_goal_block(inode);
}

// The extent holding lblk, or the hole there: fills *out and returns 1 for
// an extent, 0 for a hole, or a negative error. out->next is the first
// block the tree maps after the extent found (or after lblk for a hole),
// ~0 when none follows.
int ext4_ext_lookup(inode* inode, u32 lblk, ext4_ext_found* out) {
  ext4_ext_path* path = ext4_ext_find_extent(inode, lblk, nullptr);
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  ext4_extent* ex = path[path[0].p_depth].p_ext;
  int ret = 0;
  if (ex && lblk < ex->ee_block) {
    out->next = ex->ee_block;
  } else {
    out->next = ext4_ext_next_allocated_block(path);
    if (ex && lblk - ex->ee_block < ext4_ext_get_actual_len(ex)) {
      out->first = ex->ee_block;
      out->len = ext4_ext_get_actual_len(ex);
      out->pblk = ext4_ext_pblock(ex);
      out->unwritten = ext4_ext_is_uninitialized(ex);
      ret = 1;
    }
  }
  ext4_ext_free_path(path);
  return ret;
}

// Maps lblk through the tree: blocks mapped from there (up to max_blocks),
// 0 for a hole, or a negative error. Unwritten extents read as holes
// (zeros).
int ext4_ext_map_read(inode* inode, u32 lblk, u32 max_blocks, u64* pblk) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, lblk, &found);
  if (r <= 0 || found.unwritten) return r < 0 ? r : 0;
  u32 avail = found.len - (lblk - found.first);
  *pblk = found.pblk + (lblk - found.first);
  return static_cast<int>(avail < max_blocks ? avail : max_blocks);
}

// Tree blocks touched when n blocks change: a block per level for the one
// chunk (and its parent index), more when they scatter.
int ext4_ext_index_trans_blocks(inode* inode, u32, bool chunk) {
  if (EXT4_I(inode)->i_inode_flags & inode_flag_inline_data) return 1;
  int d = ext_depth(inode);
  return chunk ? d * 2 : d * 3;
}

// Extent-mapped files: a block continuing the last reserved one needs a new
// leaf only every idxs blocks, and so on up the tree; any other block may
// need a new block at every level.
u32 ext4_ext_calc_metadata_amount(inode* inode, u64 lblk) {
  ext4_incore_inode* ei = EXT4_I(inode);
  u32 idxs = (inode->i_sb->s_blocksize - 12) / 12;
  if (ei->i_meta_estimate_run && lblk == ei->i_meta_estimate_last_block + 1) {
    u32 r = ei->i_meta_estimate_run;
    u64 idxs2 = static_cast<u64>(idxs) * idxs;
    u64 idxs3 = idxs2 * idxs;
    u32 num = (r % idxs == 0) + (r % idxs2 == 0) + (r % idxs3 == 0);
    ei->i_meta_estimate_run = r % idxs3 == 0 ? 0 : r + 1;
    ei->i_meta_estimate_last_block++;
    return num;
  }
  ei->i_meta_estimate_run = 1;
  ei->i_meta_estimate_last_block = lblk;
  u32 depth = ext4_le16(reinterpret_cast<const u8*>(ei->i_block_map) + 6);
  return depth + 1;
}

// Nothing to set up or tear down per volume for extent trees.
void ext4_ext_init(super_block*) {}
void ext4_ext_release(super_block*) {}

}  // namespace zelvo
