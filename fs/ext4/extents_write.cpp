// Growing and shrinking extent trees on the write side: a new block is
// merged into the extent it continues or inserted as an extent of its own;
// a full root leaf moves into a block of its own under a one-entry index,
// and a full leaf below the root is split in two while the root has room.
// Trees deeper than one index level are not grown by this base (-ENOSPC).
// Truncation frees the blocks from a logical block on.
#include "ext4.h"

#include <zelvo/block_dev.h>

#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u32 EXT_INIT_MAX_LEN = 32768;

struct node {
  u8* data;             // header, then 12-byte entries
  buffer_head* bh;      // null for the root in the inode
  u64 pblk;
};

u16 entries(const node& n) { return ext4_le16(n.data + 2); }
u16 max_entries(const node& n) { return ext4_le16(n.data + 4); }
u16 depth(const node& n) { return ext4_le16(n.data + 6); }
void set_entries(node& n, u32 v) { ext4_put_le16(n.data + 2, static_cast<u16>(v)); }
u8* entry(const node& n, u32 i) { return n.data + 12 + 12 * i; }

u32 ee_len(const u8* e) { return ext4_le16(e + 4); }
u64 ee_start(const u8* e) { return ext4_le32(e + 8) | static_cast<u64>(ext4_le16(e + 6)) << 32; }
void set_extent(u8* e, u32 lblk, u32 len, u64 start) {
  ext4_put_le32(e, lblk);
  ext4_put_le16(e + 4, static_cast<u16>(len));
  ext4_put_le16(e + 6, static_cast<u16>(start >> 32));
  ext4_put_le32(e + 8, static_cast<u32>(start));
}
u64 ei_leaf(const u8* e) { return ext4_le32(e + 4) | static_cast<u64>(ext4_le16(e + 8)) << 32; }
void set_index(u8* e, u32 lblk, u64 leaf) {
  ext4_put_le32(e, lblk);
  ext4_put_le32(e + 4, static_cast<u32>(leaf));
  ext4_put_le16(e + 8, static_cast<u16>(leaf >> 32));
  ext4_put_le16(e + 10, 0);
}

node root_of(inode* inode) { return {reinterpret_cast<u8*>(EXT4_I(inode)->i_block_map), nullptr, 0}; }

// Stores a block node: its tail checksum, then the buffer dirtied.
void dirty_node(inode* inode, node& n) {
  if (!n.bh) {
    mark_inode_dirty(inode);
    return;
  }
  if (ext4_has_metadata_csum(inode->i_sb)) {
    u32 tail = 12 + 12 * max_entries(n);
    ext4_put_le32(n.data + tail, ext4_chksum(EXT4_I(inode)->i_checksum_seed, n.data, tail));
  }
  ext4_dirty_metadata(inode->i_sb, inode, n.bh);
}

// The slot of the last entry starting at or before lblk (0 when none).
u32 find_slot(const node& n, u32 lblk) {
  u32 slot = 0;
  for (u32 i = 0; i < entries(n); ++i)
    if (ext4_le32(entry(n, i)) <= lblk) slot = i;
  return slot;
}

node read_node(inode* inode, u64 pblk, int* err) {
  buffer_head* bh = sb_bread(inode->i_sb, pblk);
  if (!bh) {
    *err = -EIO;
    return {nullptr, nullptr, 0};
  }
  return {reinterpret_cast<u8*>(bh->b_data), bh, pblk};
}

// A tree block read for a change: its header must be sound and sit one
// level below its parent, or the walk could run off the block or loop.
bool child_ok(inode* inode, const node& parent, const node& child) {
  u32 cap = (inode->i_sb->s_blocksize - 12) / 12;
  bool ok = ext4_le16(child.data) == 0xF30A && depth(child) + 1 == depth(parent) && max_entries(child) <= cap &&
            entries(child) <= max_entries(child);
  if (!ok) ext4_error_inode(inode, child.pblk, "bad extent tree block %llu", static_cast<unsigned long long>(child.pblk));
  return ok;
}

void init_node(inode* inode, node& n, u16 d) {
  ext4_put_le16(n.data, 0xF30A);
  set_entries(n, 0);
  ext4_put_le16(n.data + 4, static_cast<u16>((inode->i_sb->s_blocksize - 12) / 12));
  ext4_put_le16(n.data + 6, d);
}

u32 actual_len(const u8* e) {
  u32 len = ee_len(e);
  return len > EXT_INIT_MAX_LEN ? len - EXT_INIT_MAX_LEN : len;
}
bool unwritten(const u8* e) { return ee_len(e) > EXT_INIT_MAX_LEN; }
// The length field of an extent of len blocks of the given kind.
u32 raw_len(u32 len, bool unwritten) { return unwritten ? len + EXT_INIT_MAX_LEN : len; }
// The longest extent of each kind.
u32 max_len(bool unwritten) { return unwritten ? EXT_INIT_MAX_LEN - 1 : EXT_INIT_MAX_LEN; }

// The extent of the leaf that a run of the same kind at lblk and pblk
// continues and still fits into, or null.
u8* continued_by(const node& leaf, u32 lblk, u32 len, u64 pblk, bool unwr) {
  for (u32 i = 0; i < entries(leaf); ++i) {
    u8* e = entry(leaf, i);
    u32 have = actual_len(e);
    if (unwritten(e) == unwr && have + len <= max_len(unwr) && ext4_le32(e) + have == lblk &&
        ee_start(e) + have == pblk)
      return e;
  }
  return nullptr;
}

// Inserts a run of len blocks into a leaf with room, merging it into the
// extent it continues.
void leaf_insert(node& leaf, u32 lblk, u64 pblk, u32 len = 1, bool unwr = false) {
  if (u8* e = continued_by(leaf, lblk, len, pblk, unwr)) {
    ext4_put_le16(e + 4, static_cast<u16>(raw_len(actual_len(e) + len, unwr)));
    return;
  }
  u32 n = entries(leaf);
  u32 at = 0;
  while (at < n && ext4_le32(entry(leaf, at)) < lblk) at++;
  memmove(entry(leaf, at + 1), entry(leaf, at), 12 * (n - at));
  set_extent(entry(leaf, at), lblk, raw_len(len, unwr), pblk);
  set_entries(leaf, n + 1);
}

bool leaf_can_merge(const node& leaf, u32 lblk, u64 pblk) { return continued_by(leaf, lblk, 1, pblk, false); }

// Moves a full root leaf into a new block under a one-entry index.
int grow_root(inode* inode, u64 goal) {
  int err = 0;
  buffer_head* bh = ext4_getblk_new(inode, goal, &err);
  if (!bh) return err;
  node root = root_of(inode);
  node leaf{reinterpret_cast<u8*>(bh->b_data), bh, bh->b_blocknr};
  init_node(inode, leaf, depth(root));
  memcpy(entry(leaf, 0), entry(root, 0), 12 * entries(root));
  set_entries(leaf, entries(root));
  dirty_node(inode, leaf);
  u32 first = entries(root) ? ext4_le32(entry(root, 0)) : 0;
  set_entries(root, 1);
  ext4_put_le16(root.data + 6, static_cast<u16>(depth(root) + 1));
  set_index(entry(root, 0), first, bh->b_blocknr);
  dirty_node(inode, root);
  brelse(bh);
  return 0;
}

// Splits the full leaf under root index slot: its upper half moves to a
// new leaf whose index follows.
int split_leaf(inode* inode, node& root, u32 slot, node& leaf) {
  int err = 0;
  buffer_head* bh = ext4_getblk_new(inode, leaf.pblk + 1, &err);
  if (!bh) return err;
  node fresh{reinterpret_cast<u8*>(bh->b_data), bh, bh->b_blocknr};
  init_node(inode, fresh, 0);
  u32 n = entries(leaf);
  u32 keep = n / 2;
  memcpy(entry(fresh, 0), entry(leaf, keep), 12 * (n - keep));
  set_entries(fresh, n - keep);
  set_entries(leaf, keep);
  dirty_node(inode, fresh);
  dirty_node(inode, leaf);
  u32 r = entries(root);
  memmove(entry(root, slot + 2), entry(root, slot + 1), 12 * (r - slot - 1));
  set_index(entry(root, slot + 1), ext4_le32(entry(fresh, 0)), fresh.pblk);
  set_entries(root, r + 1);
  dirty_node(inode, root);
  brelse(bh);
  return 0;
}

u64 goal_for(inode* inode, const node& leaf, u32 lblk) {
  u32 n = entries(leaf);
  if (n) {
    const u8* e = entry(leaf, find_slot(leaf, lblk));
    u32 first = ext4_le32(e);
    return ee_start(e) + (lblk >= first ? lblk - first : 0);
  }
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  return sbi->s_first_data_block + static_cast<u64>(EXT4_I(inode)->i_group) * sbi->s_blocks_per_group;
}

// The leaf that holds (or would hold) lblk, and its slot in the root;
// trees deeper than one index level are not changed here (-ENOSPC).
int leaf_for(inode* inode, u32 lblk, node* root, node* leaf, u32* slot) {
  *root = root_of(inode);
  *leaf = *root;
  *slot = 0;
  if (depth(*root) > 1) return -ENOSPC;
  if (depth(*root) == 1) {
    int err = 0;
    *slot = find_slot(*root, lblk);
    *leaf = read_node(inode, ei_leaf(entry(*root, *slot)), &err);
    if (!leaf->data) return err;
  }
  return 0;
}

// Makes room in the leaf for more entries: the root grows a level, or the
// leaf splits.
int make_room(inode* inode, node& root, u32 slot, node& leaf, u64 goal) {
  if (depth(root) == 0) return grow_root(inode, goal);
  if (entries(root) < max_entries(root)) return split_leaf(inode, root, slot, leaf);
  return -ENOSPC;
}

// Block lblk of an unwritten extent (allocated, reading as zeros) turns
// written: the extent splits around it. Its old contents are zeroed on the
// disk first, so that a write that fails after this never shows them.
// 1 with the block in *pblk, 0 when no unwritten extent holds lblk.
int convert_unwritten(inode* inode, u32 lblk, u64* pblk) {
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root, leaf;
    u32 slot;
    err = leaf_for(inode, lblk, &root, &leaf, &slot);
    if (err) return err;
    u32 n = entries(leaf);
    u32 i = find_slot(leaf, lblk);
    u8* e = n ? entry(leaf, i) : nullptr;
    u32 start = e ? ext4_le32(e) : 0;
    u32 raw = e ? ee_len(e) : 0;
    if (!e || raw <= EXT_INIT_MAX_LEN || lblk < start || lblk - start >= raw - EXT_INIT_MAX_LEN) {
      brelse(leaf.bh);
      return 0;
    }
    u32 len = raw - EXT_INIT_MAX_LEN;
    u32 off = lblk - start;
    u64 p0 = ee_start(e);
    u32 pieces = 1 + (off > 0) + (off + 1 < len);
    // The first block of the extent joins the written extent it continues,
    // so that writing preallocated space in order keeps one extent.
    u8* before = i && !off ? entry(leaf, i - 1) : nullptr;
    bool joins = before && !unwritten(before) && actual_len(before) < EXT_INIT_MAX_LEN &&
                 ext4_le32(before) + actual_len(before) == lblk && ee_start(before) + actual_len(before) == p0;
    if (joins || n + pieces - 1 <= max_entries(leaf)) {
      super_block* sb = inode->i_sb;
      u32 shift = sb->s_blocksize_bits - 9;
      err = blkdev_issue_zeroout(sb->s_bdev, (p0 + off) << shift, 1u << shift, GFP_NOFS);
      if (err) {
        brelse(leaf.bh);
        return err;
      }
      if (joins) {
        ext4_put_le16(before + 4, static_cast<u16>(actual_len(before) + 1));
        if (len == 1) {
          memmove(e, entry(leaf, i + 1), 12 * (n - i - 1));
          set_entries(leaf, n - 1);
        } else {
          set_extent(e, lblk + 1, raw_len(len - 1, true), p0 + 1);
        }
        dirty_node(inode, leaf);
        brelse(leaf.bh);
        *pblk = p0;
        return 1;
      }
      u8 made[3][12];
      u32 k = 0;
      if (off) {
        set_extent(made[k], start, off + EXT_INIT_MAX_LEN, p0);
        ++k;
      }
      set_extent(made[k++], lblk, 1, p0 + off);
      if (off + 1 < len) {
        set_extent(made[k], lblk + 1, len - off - 1 + EXT_INIT_MAX_LEN, p0 + off + 1);
        ++k;
      }
      memmove(entry(leaf, i + k), entry(leaf, i + 1), 12 * (n - i - 1));
      memcpy(entry(leaf, i), made, 12 * k);
      set_entries(leaf, n + k - 1);
      dirty_node(inode, leaf);
      brelse(leaf.bh);
      *pblk = p0 + off;
      return 1;
    }
    err = make_room(inode, root, slot, leaf, p0);
    brelse(leaf.bh);
    if (err) return err;
  }
  return -ENOSPC;
}

// Enters a run of blocks the caller owns into the hole at lblk, making
// room in the tree when the leaf is full.
int place_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwr) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root, leaf;
    u32 slot;
    int err = leaf_for(inode, lblk, &root, &leaf, &slot);
    if (err) return err;
    if (entries(leaf) < max_entries(leaf) || continued_by(leaf, lblk, len, pblk, unwr)) {
      leaf_insert(leaf, lblk, pblk, len, unwr);
      if (depth(root) == 1 && slot == 0 && ext4_le32(entry(root, 0)) > lblk) {
        ext4_put_le32(entry(root, 0), lblk);
        dirty_node(inode, root);
      }
      dirty_node(inode, leaf);
      brelse(leaf.bh);
      return 0;
    }
    err = make_room(inode, root, slot, leaf, pblk);
    brelse(leaf.bh);
    if (err) return err;
  }
  return -ENOSPC;
}

}  // namespace

int ext4_ext_map_create(inode* inode, u32 lblk, u64* pblk, bool* fresh) {
  *fresh = false;
  int mapped = ext4_ext_map_read(inode, lblk, 1, pblk);
  if (mapped != 0) return mapped < 0 ? mapped : 0;
  int converted = convert_unwritten(inode, lblk, pblk);
  if (converted) {
    // Reads as zeros up to now: the caller fills what it does not write.
    *fresh = converted > 0;
    return converted < 0 ? converted : 0;
  }
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root, leaf;
    u32 slot;
    err = leaf_for(inode, lblk, &root, &leaf, &slot);
    if (err) return err;
    u64 goal = goal_for(inode, leaf, lblk);
    u32 count = 1;
    u64 block = ext4_new_data_blocks(inode, lblk, goal, &count, &err);
    if (!block) {
      brelse(leaf.bh);
      return err;
    }
    if (entries(leaf) < max_entries(leaf) || leaf_can_merge(leaf, lblk, block)) {
      leaf_insert(leaf, lblk, block);
      if (depth(root) == 1 && slot == 0 && ext4_le32(entry(root, 0)) > lblk) {
        ext4_put_le32(entry(root, 0), lblk);
        dirty_node(inode, root);
      }
      dirty_node(inode, leaf);
      brelse(leaf.bh);
      ext4_add_blocks(inode, inode->i_sb->s_blocksize >> 9);
      *pblk = block;
      *fresh = true;
      return 0;
    }
    // No room: give the block back, make room, try again. The file's
    // preallocation goes first, or the retry would be handed the very
    // block still waiting for its free to commit.
    ext4_discard_preallocations(inode);
    ext4_free_blocks(inode, block, 1);
    err = make_room(inode, root, slot, leaf, goal);
    brelse(leaf.bh);
    if (err) return err;
  }
  return -ENOSPC;
}

namespace {

// What holds lblk: 1 when an extent does (*len of its blocks from lblk on),
// 0 for a hole (*len blocks up to the next extent, or to the end of the
// block numbers), or a negative error.
int extent_at(inode* inode, u32 lblk, u32* len) {
  node root, leaf;
  u32 slot;
  int err = leaf_for(inode, lblk, &root, &leaf, &slot);
  if (err) return err;
  u32 next = ~0u;
  int found = 0;
  for (u32 i = 0; i < entries(leaf) && !found; ++i) {
    const u8* e = entry(leaf, i);
    u32 start = ext4_le32(e), have = actual_len(e);
    if (lblk >= start && lblk - start < have) {
      *len = have - (lblk - start);
      found = 1;
    } else if (start > lblk && start < next) {
      next = start;
    }
  }
  if (!found && depth(root) == 1 && slot + 1 < entries(root)) {
    u32 key = ext4_le32(entry(root, slot + 1));
    if (key > lblk && key < next) next = key;
  }
  if (!found) *len = next - lblk;
  brelse(leaf.bh);
  return found;
}

// Removes [first, last] from the extents of one leaf, freeing their
// blocks unless they are kept for another owner: 1 when the leaf changed,
// 0 when nothing of it lay in the range, -EAGAIN when an extent around the
// range must split and the leaf has no free slot (nothing is changed then).
int leaf_remove(inode* inode, node& leaf, u32 first, u32 last, bool keep_blocks) {
  u32 n = entries(leaf);
  s64 bs512 = keep_blocks ? 0 : inode->i_sb->s_blocksize >> 9;
  auto release = [inode, keep_blocks](u64 block, u32 count) {
    if (!keep_blocks) ext4_free_blocks(inode, block, count);
  };
  for (u32 i = 0; i < n; ++i) {
    u8* e = entry(leaf, i);
    u32 start = ext4_le32(e), len = actual_len(e);
    if (start >= first || start + (len - 1) <= last) continue;
    // The range lies inside this extent: it keeps its head and a new
    // extent after it keeps the tail.
    if (n == max_entries(leaf)) return -EAGAIN;
    bool unwr = unwritten(e);
    u64 p = ee_start(e);
    memmove(entry(leaf, i + 2), entry(leaf, i + 1), 12 * (n - i - 1));
    set_extent(entry(leaf, i + 1), last + 1, raw_len(start + (len - 1) - last, unwr), p + (last + 1 - start));
    set_extent(e, start, raw_len(first - start, unwr), p);
    set_entries(leaf, n + 1);
    release(p + (first - start), last - first + 1);
    ext4_add_blocks(inode, -static_cast<s64>(last - first + 1) * bs512);
    return 1;
  }
  u32 kept = 0;
  bool changed = false;
  for (u32 i = 0; i < n; ++i) {
    u8* e = entry(leaf, i);
    u32 start = ext4_le32(e), len = actual_len(e), end = start + (len - 1);
    bool unwr = unwritten(e);
    u64 p = ee_start(e);
    if (end >= first && start <= last) {
      changed = true;
      u32 from = start < first ? first : start;
      u32 to = end > last ? last : end;
      u32 cut = to - from + 1;
      release(p + (from - start), cut);
      ext4_add_blocks(inode, -static_cast<s64>(cut) * bs512);
      if (cut == len) continue;
      if (from == start) set_extent(e, to + 1, raw_len(len - cut, unwr), p + cut);
      else set_extent(e, start, raw_len(len - cut, unwr), p);
    }
    if (kept != i) memmove(entry(leaf, kept), e, 12);
    kept++;
  }
  set_entries(leaf, kept);
  return changed;
}

}  // namespace

namespace {

// Allocates up to want blocks for the hole at lblk (the allocator may give
// fewer) and enters them as one extent of the given kind, making room in
// the tree when the leaf is full: the count placed, with the first block
// in *pblk, or a negative error.
int allocate_into_hole(inode* inode, u32 lblk, u32 want, bool unwr, u64* pblk) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root, leaf;
    u32 slot;
    int err = leaf_for(inode, lblk, &root, &leaf, &slot);
    if (err) return err;
    u64 goal = goal_for(inode, leaf, lblk);
    u32 got = want;
    u64 block = ext4_new_data_blocks(inode, lblk, goal, &got, &err);
    if (!block) {
      brelse(leaf.bh);
      return err;
    }
    if (entries(leaf) < max_entries(leaf) || continued_by(leaf, lblk, got, block, unwr)) {
      leaf_insert(leaf, lblk, block, got, unwr);
      if (depth(root) == 1 && slot == 0 && ext4_le32(entry(root, 0)) > lblk) {
        ext4_put_le32(entry(root, 0), lblk);
        dirty_node(inode, root);
      }
      dirty_node(inode, leaf);
      brelse(leaf.bh);
      ext4_add_blocks(inode, static_cast<s64>(got) * (inode->i_sb->s_blocksize >> 9));
      *pblk = block;
      return static_cast<int>(got);
    }
    // No room: give the blocks back (the file's preallocation first, or
    // the retry would be handed blocks still waiting for their free to
    // commit), make room, try again.
    ext4_discard_preallocations(inode);
    ext4_free_blocks(inode, block, got);
    err = make_room(inode, root, slot, leaf, goal);
    brelse(leaf.bh);
    if (err) return err;
  }
  return -ENOSPC;
}

}  // namespace

int ext4_ext_prealloc(inode* inode, u32 lblk, u32 count, u32* done, bool* allocated) {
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
    u64 block = 0;
    int got = allocate_into_hole(inode, at, want, true, &block);
    if (got < 0) return got;
    *done += static_cast<u32>(got);
    *allocated = true;
  }
  return 0;
}

int ext4_ext_map_create_run(inode* inode, u32 lblk, u32 max_blocks, u64* pblk, bool* fresh) {
  *fresh = false;
  int mapped = ext4_ext_map_read(inode, lblk, max_blocks, pblk);
  if (mapped != 0) return mapped;
  u32 hole = 0;
  int held = extent_at(inode, lblk, &hole);
  if (held < 0) return held;
  if (held) {
    // Preallocated space: converted block by block, as a plain write does.
    int err = ext4_ext_map_create(inode, lblk, pblk, fresh);
    return err ? err : 1;
  }
  u32 want = max_blocks < hole ? max_blocks : hole;
  if (want > max_len(false)) want = max_len(false);
  int got = allocate_into_hole(inode, lblk, want, false, pblk);
  *fresh = got > 0;
  return got;
}

namespace {

// Removes [first, last] from the subtree under an index node (trees of
// two levels and more): children emptied on the way are freed and leave
// the index, the others are keyed by their first entry again. 1 when the
// node changed, 0 when not, -ENOSPC when an extent inside the range would
// have to split in a full leaf (leaves of such trees do not split here),
// or an error.
int remove_under(inode* inode, node& idx, u32 first, u32 last, bool keep_blocks) {
  bool changed = false;
  for (u32 i = 0; i < entries(idx);) {
    u8* ie = entry(idx, i);
    u32 next = i + 1 < entries(idx) ? ext4_le32(entry(idx, i + 1)) : 0xFFFFFFFFu;
    if (ext4_le32(ie) > last || (next != 0xFFFFFFFFu && next <= first)) {
      ++i;
      continue;
    }
    u64 pblk = ei_leaf(ie);
    int err = 0;
    node child = read_node(inode, pblk, &err);
    if (!child.data) return err;
    if (!child_ok(inode, idx, child)) {
      brelse(child.bh);
      return -EIO;
    }
    int r = depth(child) ? remove_under(inode, child, first, last, keep_blocks)
                         : leaf_remove(inode, child, first, last, keep_blocks);
    if (r == -EAGAIN) r = -ENOSPC;
    if (r < 0) {
      brelse(child.bh);
      // What changed before stays consistent and is stored.
      if (changed) dirty_node(inode, idx);
      return r;
    }
    if (r && !entries(child)) {
      bforget(child.bh);
      ext4_free_blocks(inode, pblk, 1);
      ext4_add_blocks(inode, -static_cast<s64>(inode->i_sb->s_blocksize >> 9));
      u32 n = entries(idx);
      memmove(ie, entry(idx, i + 1), 12 * (n - i - 1));
      set_entries(idx, n - 1);
      changed = true;
      continue;
    }
    if (r) {
      dirty_node(inode, child);
      ext4_put_le32(ie, ext4_le32(entry(child, 0)));
      changed = true;
    }
    brelse(child.bh);
    ++i;
  }
  if (changed) dirty_node(inode, idx);
  return changed;
}

int remove_range(inode* inode, u32 first, u32 last, bool keep_blocks) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root = root_of(inode);
    if (depth(root) == 0) {
      int r = leaf_remove(inode, root, first, last, keep_blocks);
      if (r == -EAGAIN) {
        int err = grow_root(inode, goal_for(inode, root, first));
        if (err) return err;
        continue;
      }
      if (r) dirty_node(inode, root);
      return 0;
    }
    if (depth(root) > 1) {
      int r = remove_under(inode, root, first, last, keep_blocks);
      if (r < 0) return r;
      if (!entries(root)) {
        ext4_put_le16(root.data + 6, 0);
        dirty_node(inode, root);
      }
      return 0;
    }
    // Each leaf loses what it holds of the range; emptied leaves are freed
    // and leave the index, the others are keyed by their first extent.
    u32 n = entries(root);
    bool gone[4] = {};
    u64 full_leaf = 0;
    for (u32 i = 0; i < n && i < 4; ++i) {
      int err = 0;
      u64 pblk = ei_leaf(entry(root, i));
      node leaf = read_node(inode, pblk, &err);
      if (!leaf.data) return err;
      int r = leaf_remove(inode, leaf, first, last, keep_blocks);
      if (r == -EAGAIN) {
        full_leaf = pblk;
        brelse(leaf.bh);
        break;
      }
      if (r && !entries(leaf)) {
        bforget(leaf.bh);
        ext4_free_blocks(inode, pblk, 1);
        ext4_add_blocks(inode, -static_cast<s64>(inode->i_sb->s_blocksize >> 9));
        gone[i] = true;
        continue;
      }
      if (r) {
        dirty_node(inode, leaf);
        ext4_put_le32(entry(root, i), ext4_le32(entry(leaf, 0)));
      }
      brelse(leaf.bh);
    }
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
      if (i < 4 && gone[i]) continue;
      if (kept != i) memmove(entry(root, kept), entry(root, i), 12);
      kept++;
    }
    set_entries(root, kept);
    if (!kept) ext4_put_le16(root.data + 6, 0);
    dirty_node(inode, root);
    if (!full_leaf) return 0;
    // A leaf too full to split an extent: it splits itself first.
    u32 slot = 0;
    while (slot < kept && ei_leaf(entry(root, slot)) != full_leaf) ++slot;
    int err = 0;
    node leaf = read_node(inode, full_leaf, &err);
    if (!leaf.data) return err;
    err = make_room(inode, root, slot, leaf, full_leaf);
    brelse(leaf.bh);
    if (err) return err;
  }
  return -ENOSPC;
}

}  // namespace

int ext4_ext_remove_range(inode* inode, u32 first, u32 last) { return remove_range(inode, first, last, false); }

void ext4_ext_tree_init(inode* inode) {
  node root = root_of(inode);
  memset(root.data, 0, sizeof EXT4_I(inode)->i_block_map);
  ext4_put_le16(root.data, 0xF30A);
  ext4_put_le16(root.data + 4, 4);
}

int ext4_ext_adopt_tree(inode* inode) {
  node root = root_of(inode);
  for (u32 i = 0; depth(root) && i < entries(root); ++i) {
    int err = 0;
    node leaf = read_node(inode, ei_leaf(entry(root, i)), &err);
    if (!leaf.data) return err;
    dirty_node(inode, leaf);
    brelse(leaf.bh);
  }
  return 0;
}

int ext4_ext_detach_range(inode* inode, u32 first, u32 last) { return remove_range(inode, first, last, true); }

int ext4_ext_insert_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwr) {
  while (len) {
    u32 part = len < max_len(unwr) ? len : max_len(unwr);
    int err = place_run(inode, lblk, part, pblk, unwr);
    if (err) return err;
    lblk += part;
    pblk += part;
    len -= part;
  }
  return 0;
}

namespace {

// Frees the part of the leaf's extents from first on, the last extent
// first, storing the leaf (and the inode's block count) after each, so
// that a handle restarted between two extents commits a consistent tree.
// 0 when the leaf holds nothing from first on, -EAGAIN after a restart.
int truncate_leaf(inode* inode, node& leaf, u32 first) {
  super_block* sb = inode->i_sb;
  u32 bs512 = sb->s_blocksize >> 9;
  while (u32 n = entries(leaf)) {
    u8* e = entry(leaf, n - 1);
    u32 start = ext4_le32(e);
    u32 raw = ee_len(e);
    u32 len = raw > EXT_INIT_MAX_LEN ? raw - EXT_INIT_MAX_LEN : raw;
    if (start + len <= first) break;
    // Bitmaps and descriptors of the groups the extent spans, the leaf,
    // the root in the inode and the superblock.
    int err = ext4_truncate_extend_or_restart(inode, 7 + 2 * static_cast<int>(len / EXT4_SB(sb)->s_blocks_per_group));
    if (err) return err;
    u64 pstart = ee_start(e);
    u32 keep = start >= first ? 0 : first - start;
    ext4_free_blocks(inode, pstart + keep, len - keep);
    ext4_add_blocks(inode, -static_cast<s64>(len - keep) * bs512);
    if (keep) ext4_put_le16(e + 4, static_cast<u16>(raw > EXT_INIT_MAX_LEN ? keep + EXT_INIT_MAX_LEN : keep));
    else set_entries(leaf, n - 1);
    dirty_node(inode, leaf);
    if (leaf.bh) mark_inode_dirty(inode);
    if (keep) break;
  }
  return 0;
}

// Frees what the subtree under an index node holds from first on, the last
// child first: children emptied on the way are freed and leave the index.
// 0 when done, -EAGAIN when a restart of the handle let the tree change.
int truncate_index(inode* inode, node& idx, u32 first) {
  while (u32 n = entries(idx)) {
    u8* ie = entry(idx, n - 1);
    u64 pblk = ei_leaf(ie);
    int err = 0;
    node child = read_node(inode, pblk, &err);
    if (!child.data) return 0;
    if (!child_ok(inode, idx, child)) {
      brelse(child.bh);
      return 0;
    }
    err = depth(child) ? truncate_index(inode, child, first) : truncate_leaf(inode, child, first);
    bool empty = !err && !entries(child);
    if (!empty) {
      brelse(child.bh);
      return err;
    }
    err = ext4_truncate_extend_or_restart(inode, 4);
    if (err) {
      brelse(child.bh);
      return err;
    }
    bforget(child.bh);
    ext4_free_blocks(inode, pblk, 1);
    ext4_add_blocks(inode, -static_cast<s64>(inode->i_sb->s_blocksize >> 9));
    set_entries(idx, n - 1);
    dirty_node(inode, idx);
    if (idx.bh) mark_inode_dirty(inode);
    // Children before an emptied one may hold blocks from first on too.
    if (ext4_le32(ie) < first) return 0;
  }
  return 0;
}

// The root loses a level while its one child fits into it: the child's
// entries move up and its block is freed.
int shrink_root(inode* inode) {
  node root = root_of(inode);
  while (depth(root) && entries(root) == 1) {
    u64 pblk = ei_leaf(entry(root, 0));
    int err = 0;
    node child = read_node(inode, pblk, &err);
    if (!child.data) return 0;
    u32 n = entries(child);
    if (!child_ok(inode, root, child) || n > max_entries(root)) {
      brelse(child.bh);
      return 0;
    }
    err = ext4_truncate_extend_or_restart(inode, 4);
    if (err) {
      brelse(child.bh);
      return err;
    }
    memcpy(entry(root, 0), entry(child, 0), 12 * n);
    set_entries(root, n);
    ext4_put_le16(root.data + 6, depth(child));
    bforget(child.bh);
    ext4_free_blocks(inode, pblk, 1);
    ext4_add_blocks(inode, -static_cast<s64>(inode->i_sb->s_blocksize >> 9));
    dirty_node(inode, root);
  }
  return 0;
}

// One walk of the tree from the root, the last leaf first; -EAGAIN when a
// restart of the handle let the tree change under it.
int truncate_pass(inode* inode, u32 first) {
  node root = root_of(inode);
  if (depth(root) == 0) return truncate_leaf(inode, root, first);
  int err = truncate_index(inode, root, first);
  if (err) return err;
  if (!entries(root)) {
    ext4_put_le16(root.data + 6, 0);
    dirty_node(inode, root);
    return 0;
  }
  return shrink_root(inode);
}

}  // namespace

void ext4_ext_truncate(inode* inode, u32 first) {
  while (truncate_pass(inode, first) == -EAGAIN) {
  }
}

}  // namespace zelvo
