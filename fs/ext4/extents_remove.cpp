// Removing a range of logical blocks from an extent tree: an extent that
// reaches past the range's end is split there first, then the tree is
// walked from the right, depth first, shortening or dropping the extents
// in the range, freeing their blocks, and freeing every node that empties
// on the way. A tree left without extents is an empty leaf in the inode
// again. Truncation, hole punching and the exchange of blocks between
// files (which keeps the blocks) are built on it.
#include "ext4.h"

#include "../jbd2/jbd2.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 ext_truncate_end = ext_max_blocks - 1;

int ext4_ext_get_access(inode* inode, ext4_ext_path* path) {
  return path->p_bh ? ext4_journal_get_write_access(inode->i_sb, path->p_bh) : 0;
}

// A removal frees data in pieces (a piece is the part of one extent inside
// the range), from the right. On a bigalloc volume a cluster at either end
// of a piece may hold blocks outside it: the cluster stays while a block
// of its logical cluster outside [first, last] is still held, and of two
// neighbouring pieces sharing one, only the first to come frees it.
struct cluster_release {
  u32 first, last;
  u64 done_lo = ~0ull, done_hi = ~0ull;  // the end clusters of the last piece
};

// One call's settings and state.
struct removal {
  u32 start, end;
  bool free_data;    // false: the blocks are about to belong to another file
  bool may_restart;  // the handle may be restarted (i_data_sem dropped meanwhile)
  cluster_release cr;
};

// Frees what the piece of count blocks at lblk (physical pblk) alone held:
// the number of clusters freed.
u64 release_piece(inode* inode, cluster_release& cr, u32 lblk, u64 pblk, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1) {
    ext4_free_blocks(inode, pblk, count, free_blocks_forget);
    return count;
  }
  u64 lo = EXT4_B2C(sbi, pblk), hi = EXT4_B2C(sbi, pblk + count - 1);
  u32 lo_start = EXT4_LBLK_CMASK(sbi, lblk);
  u32 hi_end = EXT4_LBLK_CMASK(sbi, lblk + count - 1) + (sbi->s_cluster_ratio - 1);
  bool keep_lo = lo == cr.done_lo || lo == cr.done_hi ||
                 (lo_start < cr.first && ext4_ext_first_held(inode, lo_start, cr.first - 1, nullptr));
  bool keep_hi = hi == cr.done_lo || hi == cr.done_hi ||
                 (hi_end > cr.last && ext4_ext_first_held(inode, cr.last + 1, hi_end, nullptr));
  cr.done_lo = lo;
  cr.done_hi = hi;
  u64 n = hi - lo + 1;
  if (lo == hi && (keep_lo || keep_hi)) return 0;
  if (keep_lo) {
    ++lo;
    --n;
  }
  if (keep_hi) --n;
  if (!n) return 0;
  ext4_free_blocks(inode, EXT4_C2B(sbi, lo), static_cast<u32>(EXT4_C2B(sbi, n)), free_blocks_forget);
  return n;
}

// Frees the blocks [a, the extent's end] of ex (logical a).
void free_extent_tail(inode* inode, removal& r, ext4_extent* ex, u32 a) {
  if (!r.free_data) return;
  u32 ee_block = ex->ee_block, len = ext4_ext_get_actual_len(ex);
  u64 freed = release_piece(inode, r.cr, a, ext4_ext_pblock(ex) + (a - ee_block), len - (a - ee_block));
  ext4_add_blocks(inode, -static_cast<s64>(freed) * ext4_cluster_sectors(inode->i_sb));
}

// Before an extent changes: the handle has credits for the bitmaps and
// descriptors of the groups the extent spans, the leaf, the inode and the
// superblock, and for the index keys when the leaf's first extent goes.
int ensure_removal_credits(inode* inode, removal& r, u32 len, bool first_of_leaf) {
  int needed = 7 + 2 * static_cast<int>(len / EXT4_SB(inode->i_sb)->s_blocks_per_group);
  if (first_of_leaf) needed += ext_depth(inode) + 1;
  if (r.may_restart) return ext4_truncate_extend_or_restart(inode, needed);
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  // A transaction too full to extend charges the change to itself.
  if (h && h->h_credits_left < needed) jbd2_journal_extend(h, needed - h->h_credits_left);
  return 0;
}

// Removes [r.start, r.end] from the extents of the path's leaf, scanning
// from its last extent down while extents end at or after r.start. A
// punched hole closes up in the leaf; an emptied leaf leaves its parent.
int ext4_ext_rm_leaf(inode* inode, ext4_ext_path* path, removal& r) {
  u32 depth = ext_depth(inode);
  ext4_ext_path* leaf = path + depth;
  ext4_extent_header* eh = leaf->p_hdr;
  bool first_touched = false;
  for (ext4_extent* ex = ext_last_extent(eh); ex >= ext_first_extent(eh); --ex) {
    u32 ee_block = ex->ee_block, len = ext4_ext_get_actual_len(ex);
    u32 ee_end = ee_block + len - 1;
    if (ee_end < r.start) break;
    if (ee_block > r.end) continue;
    u32 a = ee_block > r.start ? ee_block : r.start;
    u32 b = ee_end < r.end ? ee_end : r.end;
    if (b != ee_end) {
      ext4_error_inode(inode, 0, "can not handle truncate %u:%u on extent %u:%u", r.start, r.end, ee_block, ee_end);
      return -EIO;
    }
    u32 num = a - ee_block;
    bool first = ex == ext_first_extent(eh);
    int err = ensure_removal_credits(inode, r, len, first);
    if (!err) err = ext4_ext_get_access(inode, leaf);
    if (err) return err;
    free_extent_tail(inode, r, ex, a);
    if (num) {
      ext4_ext_store_len(ex, num, ext4_ext_is_uninitialized(ex));
    } else {
      ext4_extent* last = ext_last_extent(eh);
      // A punched hole must leave no empty slot between extents.
      if (r.end != ext_truncate_end) memmove(ex, ex + 1, sizeof(ext4_extent) * static_cast<u32>(last - ex));
      memset(last, 0, sizeof(ext4_extent));
      eh->eh_entries = static_cast<u16>(eh->eh_entries - 1);
    }
    err = ext4_ext_dirty(inode, leaf);
    if (err) return err;
    // The inode's block count goes with the leaf into this transaction.
    if (leaf->p_bh) mark_inode_dirty(inode);
    first_touched |= first;
  }
  if (first_touched && eh->eh_entries) {
    leaf->p_ext = ext_first_extent(eh);
    int err = ext4_ext_correct_indexes(inode, path);
    if (err) return err;
  }
  if (!eh->eh_entries && leaf->p_bh) return ext4_ext_rm_idx(inode, path, depth);
  return 0;
}

// Whether the walk goes down through the index entry now chosen at this
// level: it lies in the node, and the node lost an entry since the last
// descent (a child that kept entries holds the range's left edge).
bool ext4_ext_more_to_rm(ext4_ext_path* p) {
  if (p->p_idx < ext_first_index(p->p_hdr)) return false;
  return p->p_hdr->eh_entries != p->p_block;
}

// The walk's path: from the lookup at r.end when the range ends inside the
// file (after splitting the extent there so that the range's last block
// ends an extent), else the root alone. Null when there is nothing to
// remove; an error pointer on failure. *level is where the walk starts.
ext4_ext_path* start_removal(inode* inode, removal& r, u32* level) {
  u32 depth = ext_depth(inode);
  if (r.end >= ext_truncate_end) {
    ext4_ext_path* path = static_cast<ext4_ext_path*>(kcalloc(depth + 1, sizeof(ext4_ext_path), GFP_NOFS));
    if (!path) return static_cast<ext4_ext_path*>(ERR_PTR(-ENOMEM));
    path[0].p_hdr = ext_inode_hdr(inode);
    path[0].p_depth = static_cast<u16>(depth);
    if (__ext4_ext_check("ext4_ext_remove_space", __LINE__, inode, path[0].p_hdr, depth)) {
      kfree(path);
      return static_cast<ext4_ext_path*>(ERR_PTR(-EIO));
    }
    *level = 0;
    return path;
  }
  ext4_ext_path* path = ext4_ext_find_extent(inode, r.end, nullptr);
  if (IS_ERR(path)) return path;
  ext4_extent* ex = path[depth].p_ext;
  if (!ex) {
    ext4_ext_free_path(path);
    if (!depth) return nullptr;
    ext4_error_inode(inode, 0, "path[%d].p_hdr == NULL", depth);
    return static_cast<ext4_ext_path*>(ERR_PTR(-EIO));
  }
  u32 ee_block = ex->ee_block, ee_end = ee_block + ext4_ext_get_actual_len(ex) - 1;
  if (r.end >= ee_block && r.end < ee_end) {
    bool unwritten = ext4_ext_is_uninitialized(ex);
    ext4_ext_free_path(path);
    int err = ext4_split_extent_at_block(inode, r.end + 1, unwritten);
    if (err) return static_cast<ext4_ext_path*>(ERR_PTR(err));
    path = ext4_ext_find_extent(inode, r.end, nullptr);
    if (IS_ERR(path)) return path;
    depth = ext_depth(inode);
  }
  // Every index level starts one entry right of its path entry.
  for (u32 i = 0; i < depth; ++i) path[i].p_block = path[i].p_hdr->eh_entries + 1u;
  *level = depth;
  return path;
}

// One walk over the tree; -EAGAIN when a restart of the handle let the
// tree change under it.
int remove_pass(inode* inode, removal& r) {
  u32 i = 0;
  ext4_ext_path* path = start_removal(inode, r, &i);
  if (!path) return 0;
  if (IS_ERR(path)) return static_cast<int>(PTR_ERR(path));
  u32 depth = path[0].p_depth;
  int err = 0;
  for (;;) {
    if (i == depth) {
      err = ext4_ext_rm_leaf(inode, path, r);
    } else {
      ext4_ext_path* p = path + i;
      if (!p->p_idx) {
        p->p_idx = ext_last_index(p->p_hdr);
        p->p_block = p->p_hdr->eh_entries + 1u;
      } else {
        --p->p_idx;
      }
      if (ext4_ext_more_to_rm(p)) {
        buffer_head* bh = sb_bread(inode->i_sb, ext4_idx_pblock(p->p_idx));
        if (!bh) {
          err = -EIO;
          break;
        }
        err = __ext4_ext_check_block("ext4_ext_remove_space", __LINE__, inode, ext_block_hdr(bh), depth - i - 1, bh);
        if (err) {
          brelse(bh);
          break;
        }
        p->p_block = p->p_hdr->eh_entries;
        ++i;
        path[i] = ext4_ext_path{};
        path[i].p_bh = bh;
        path[i].p_hdr = ext_block_hdr(bh);
        path[i].p_depth = static_cast<u16>(depth - i);
        continue;
      }
      if (!p->p_hdr->eh_entries && i > 0) err = ext4_ext_rm_idx(inode, path, i);
    }
    if (path[i].p_bh) brelse(path[i].p_bh);
    path[i].p_bh = nullptr;
    if (err || i == 0) break;
    --i;
  }
  if (!err && !path[0].p_hdr->eh_entries) {
    // Nothing left: the root is an empty leaf again.
    ext4_extent_header* root = path[0].p_hdr;
    root->eh_depth = 0;
    root->eh_max = 4;
    path[0].p_depth = 0;
    err = ext4_ext_dirty(inode, path);
  }
  ext4_ext_free_path(path);
  return err;
}

int remove_space(inode* inode, removal& r) {
  int err;
  do {
    err = remove_pass(inode, r);
  } while (err == -EAGAIN);
  return err;
}

// Every block node under the header is stored again, so that its checksum
// is the inode's that now owns it.
int adopt_nodes(inode* inode, ext4_extent_header* eh) {
  for (u32 i = 0; eh->eh_depth && i < eh->eh_entries; ++i) {
    buffer_head* bh = sb_bread(inode->i_sb, ext4_idx_pblock(ext_first_index(eh) + i));
    if (!bh) return -EIO;
    ext4_extent_header* child = ext_block_hdr(bh);
    // Its checksum is still the other inode's: the header alone is checked,
    // so that the walk cannot run off the block or round a loop.
    int err = child->eh_magic == ext4_ext_magic && child->eh_depth + 1 == eh->eh_depth && child->eh_max &&
                      child->eh_max <= ext4_ext_space_block(inode) && child->eh_entries <= child->eh_max
                  ? 0
                  : -EIO;
    if (err) ext4_error_inode(inode, bh->b_blocknr, "bad extent tree block %llu", static_cast<unsigned long long>(bh->b_blocknr));
    if (!err) err = ext4_journal_get_write_access(inode->i_sb, bh);
    if (!err) err = adopt_nodes(inode, child);
    if (!err) {
      ext4_extent_block_csum_set(inode, child);
      ext4_dirty_metadata(inode->i_sb, inode, bh);
    }
    brelse(bh);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int ext4_ext_rm_idx(inode* inode, ext4_ext_path* path, u32 depth) {
  ext4_ext_path* p = path + depth - 1;
  if (!p->p_hdr->eh_entries) {
    ext4_error_inode(inode, 0, "path->p_hdr->eh_entries == 0");
    return -EIO;
  }
  u64 leaf = ext4_idx_pblock(p->p_idx);
  int err = ext4_ext_get_access(inode, p);
  if (err) return err;
  ext4_extent_idx* last = ext_last_index(p->p_hdr);
  memmove(p->p_idx, p->p_idx + 1, sizeof(ext4_extent_idx) * static_cast<u32>(last - p->p_idx));
  memset(last, 0, sizeof(ext4_extent_idx));
  p->p_hdr->eh_entries = static_cast<u16>(p->p_hdr->eh_entries - 1);
  err = ext4_ext_dirty(inode, p);
  if (err) return err;
  buffer_head* bh = path[depth].p_bh;
  path[depth].p_bh = nullptr;
  if (bh) bh_clear(bh, bh_verified);
  ext4_free_blocks(inode, bh, leaf, 1, free_blocks_metadata | free_blocks_forget);
  ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
  mark_inode_dirty(inode);
  // The entry that moved into the first slot carries the node's key up.
  for (u32 k = depth - 1; k > 0; --k) {
    ext4_ext_path* cur = path + k;
    if (cur->p_idx != ext_first_index(cur->p_hdr) || cur->p_idx > ext_last_index(cur->p_hdr)) break;
    err = ext4_ext_get_access(inode, cur - 1);
    if (err) return err;
    (cur - 1)->p_idx->ei_block = cur->p_idx->ei_block;
    err = ext4_ext_dirty(inode, cur - 1);
    if (err) return err;
  }
  return 0;
}

int ext4_ext_remove_space(inode* inode, u32 start, u32 end) {
  removal r{start, end, true, true, {start, end}};
  return remove_space(inode, r);
}

void ext4_ext_truncate(inode* inode, u32 first) {
  // The cached mappings go before and after: a pass may release
  // i_data_sem between transactions, and the blocks it freed must not be
  // found in the cache meanwhile, nor what a reader cached then kept.
  ext4_es_remove_extent(inode, first, ext_max_blocks - first);
  ext4_ext_remove_space(inode, first, ext_truncate_end);
  ext4_es_remove_extent(inode, first, ext_max_blocks - first);
}

int ext4_ext_remove_range(inode* inode, u32 first, u32 last) {
  // Forgotten before and after, as for a truncation.
  u32 len = last - first + 1 ? last - first + 1 : ext_max_blocks;
  ext4_es_remove_extent(inode, first, len);
  int err = ext4_ext_remove_space(inode, first, last);
  ext4_es_remove_extent(inode, first, len);
  return err;
}

int ext4_ext_detach_range(inode* inode, u32 first, u32 last) {
  // The blocks leave the file, so its cached mappings of them go too.
  ext4_es_remove_extent(inode, first, last - first + 1 ? last - first + 1 : ext_max_blocks);
  // The caller may hold two inodes' i_data_sem: no restart here.
  removal r{first, last, false, false, {first, last}};
  return remove_space(inode, r);
}

int ext4_ext_adopt_tree(inode* inode) { return adopt_nodes(inode, ext_inode_hdr(inode)); }

}  // namespace zelvo
