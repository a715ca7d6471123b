// Growing and shrinking extent trees on the write side: a new block is
// merged into the extents it continues or inserted as an extent of its own,
// and a tree of one level whose leaf fits into the inode goes back into it;
// a full leaf gets room by splitting nodes from the deepest level with a
// free slot down, or, with every level full, by growing the tree a level
// at the root. Removal splits an extent around a hole the same way, and
// truncation frees the blocks from a logical block on.
#include "ext4.h"

#include "../jbd2/jbd2.h"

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

// Before a block node changes; the root lives in the inode, whose record
// takes its access when it is written.
int access_node(inode* inode, node& n) { return n.bh ? ext4_journal_get_write_access(inode->i_sb, n.bh) : 0; }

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
  bool ok = ext4_le16(child.data) == 0xF30A && depth(child) + 1 == depth(parent) && max_entries(child) &&
            max_entries(child) <= cap && entries(child) <= max_entries(child);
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

// Whether right continues left as one extent: the same kind, following
// it both logically and on the disk, and together no longer than an
// extent of that kind can be.
bool ext4_can_extents_be_merged(const u8* left, const u8* right) {
  bool unwr = unwritten(left);
  u32 have = actual_len(left);
  return unwritten(right) == unwr && have + actual_len(right) <= max_len(unwr) &&
         ext4_le32(left) + have == ext4_le32(right) && ee_start(left) + have == ee_start(right);
}

// Inserts a run of len blocks into a leaf that either has a free slot or
// holds the extent the run continues (then only that extent grows, unless
// the run is to stay an extent of its own). The slot of the extent that
// now holds the run.
u32 leaf_insert(node& leaf, u32 lblk, u64 pblk, u32 len = 1, bool unwr = false, bool apart = false) {
  u32 n = entries(leaf);
  u8 run[12];
  set_extent(run, lblk, raw_len(len, unwr), pblk);
  u32 at = 0;
  while (at < n && ext4_le32(entry(leaf, at)) < lblk) at++;
  if (!apart && at && ext4_can_extents_be_merged(entry(leaf, at - 1), run)) {
    u8* e = entry(leaf, at - 1);
    ext4_put_le16(e + 4, static_cast<u16>(raw_len(actual_len(e) + len, unwr)));
    return at - 1;
  }
  memmove(entry(leaf, at + 1), entry(leaf, at), 12 * (n - at));
  memcpy(entry(leaf, at), run, 12);
  set_entries(leaf, n + 1);
  return at;
}

// Whether the extent before lblk in the leaf takes a run at lblk and pblk
// in without a slot of its own.
bool appends_to(const node& leaf, u32 lblk, u32 len, u64 pblk, bool unwr) {
  u8 run[12];
  set_extent(run, lblk, raw_len(len, unwr), pblk);
  u32 n = entries(leaf), at = 0;
  while (at < n && ext4_le32(entry(leaf, at)) < lblk) at++;
  return at && ext4_can_extents_be_merged(entry(leaf, at - 1), run);
}

// The extent at slot x absorbs the ones after it while they continue it:
// true when any did.
bool ext4_ext_try_to_merge_right(node& leaf, u32 x) {
  bool merged = false;
  while (x + 1 < entries(leaf) && ext4_can_extents_be_merged(entry(leaf, x), entry(leaf, x + 1))) {
    u8* e = entry(leaf, x);
    bool unwr = unwritten(e);
    ext4_put_le16(e + 4, static_cast<u16>(raw_len(actual_len(e) + actual_len(entry(leaf, x + 1)), unwr)));
    u32 n = entries(leaf);
    memmove(entry(leaf, x + 1), entry(leaf, x + 2), 12 * (n - x - 2));
    memset(entry(leaf, n - 1), 0, 12);
    set_entries(leaf, n - 1);
    merged = true;
  }
  return merged;
}

constexpr u32 ext_max_depth = 5;

// The nodes from the root down to the leaf that holds (or would hold) one
// logical block, with the entry followed at each level.
struct ext_path {
  node lv[ext_max_depth + 1];
  u32 slot[ext_max_depth + 1];  // at the leaf: the extent at or before the block
  u32 depth;
};

void release_path(ext_path& p) {
  for (u32 i = 1; i <= p.depth; ++i) brelse(p.lv[i].bh);
  p.depth = 0;
}

// Reads the path to lblk, checking each node against its parent so that a
// damaged tree cannot send the walk off a block or round a loop.
int find_path(inode* inode, u32 lblk, ext_path* p) {
  p->lv[0] = root_of(inode);
  p->depth = 0;
  u32 d = depth(p->lv[0]);
  if (d > ext_max_depth) {
    ext4_error_inode(inode, 0, "inode has invalid extent depth: %u", d);
    return -EIO;
  }
  for (u32 i = 0; i < d; ++i) {
    node& idx = p->lv[i];
    if (!entries(idx)) {
      release_path(*p);
      ext4_error_inode(inode, idx.pblk, "empty extent index node at depth %u", depth(idx));
      return -EIO;
    }
    p->slot[i] = find_slot(idx, lblk);
    int err = 0;
    node child = read_node(inode, ei_leaf(entry(idx, p->slot[i])), &err);
    if (!child.data) {
      release_path(*p);
      return err;
    }
    if (!child_ok(inode, idx, child)) {
      brelse(child.bh);
      release_path(*p);
      return -EIO;
    }
    p->lv[i + 1] = child;
    p->depth = i + 1;
  }
  p->slot[d] = find_slot(p->lv[d], lblk);
  return 0;
}

// The path to lblk, every node of it about to change (an insertion may
// correct the keys all the way up). Released on error.
int find_path_to_change(inode* inode, u32 lblk, ext_path* p) {
  int err = find_path(inode, lblk, p);
  for (u32 i = 1; !err && i <= p->depth; ++i) err = access_node(inode, p->lv[i]);
  if (err) release_path(*p);
  return err;
}

// A tree of one level whose single leaf fits into the inode goes back
// into it: the leaf's entries move into the root and its block is freed.
// The path then ends at the root, at the same extent; the caller stores
// the root. Skipped when the handle cannot take the two blocks it logs.
bool ext4_ext_try_to_merge_up(inode* inode, ext_path& p) {
  node& root = p.lv[0];
  if (p.depth != 1 || entries(root) != 1 || entries(p.lv[1]) > 4) return false;
  jbd2_journal* j = EXT4_SB(inode->i_sb)->s_journal;
  jbd2_journal_handle* h = j ? jbd2_journal_current_handle(j) : nullptr;
  if (h && jbd2_journal_extend(h, 2)) return false;
  node leaf = p.lv[1];
  u32 n = entries(leaf);
  memcpy(entry(root, 0), entry(leaf, 0), 12 * n);
  set_entries(root, n);
  ext4_put_le16(root.data + 4, 4);
  ext4_put_le16(root.data + 6, 0);
  memset(entry(root, n), 0, 12 * (4 - n));
  p.slot[0] = p.slot[1];
  p.depth = 0;
  bforget(leaf.bh);
  ext4_free_blocks(inode, leaf.pblk, 1);
  ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
  return true;
}

// The extent at the path's leaf slot joins its neighbours where they
// continue one another: the one before absorbs it, or else it absorbs
// those after it; then a small tree folds back into the inode. The path's
// slot follows the extent; the caller stores the leaf (p.lv[p.depth]).
void ext4_ext_try_to_merge(inode* inode, ext_path& p) {
  node& leaf = p.lv[p.depth];
  u32& x = p.slot[p.depth];
  if (x && ext4_ext_try_to_merge_right(leaf, x - 1)) --x;
  else ext4_ext_try_to_merge_right(leaf, x);
  ext4_ext_try_to_merge_up(inode, p);
}

// After an extent went to the front of its leaf, the index keys above it
// come down to its first block, up while the entry changed leads its node.
void correct_keys(inode* inode, ext_path& p) {
  node& leaf = p.lv[p.depth];
  if (!entries(leaf)) return;
  u32 key = ext4_le32(entry(leaf, 0));
  for (u32 i = p.depth; i-- > 0;) {
    u8* ie = entry(p.lv[i], p.slot[i]);
    if (ext4_le32(ie) <= key) return;
    ext4_put_le32(ie, key);
    dirty_node(inode, p.lv[i]);
    if (p.slot[i]) return;
  }
}

// The first block after the extent or hole at lblk that the path's leaf
// and index entries show: the nearest key on the right at any level.
u32 next_key(const ext_path& p, u32 lblk) {
  u32 next = ~0u;
  const node& leaf = p.lv[p.depth];
  for (u32 i = 0; i < entries(leaf); ++i) {
    u32 start = ext4_le32(entry(leaf, i));
    if (start > lblk && start < next) next = start;
  }
  for (u32 i = 0; i < p.depth; ++i) {
    if (p.slot[i] + 1 >= entries(p.lv[i])) continue;
    u32 key = ext4_le32(entry(p.lv[i], p.slot[i] + 1));
    if (key > lblk && key < next) next = key;
  }
  return next;
}

// A block taken for a new node is given back after a failed split.
void drop_new_node(inode* inode, buffer_head* bh) {
  u64 block = bh->b_blocknr;
  bforget(bh);
  ext4_free_blocks(inode, block, 1);
  ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
}

// The whole root moves into a new block and the root becomes an index of
// one entry above it, the tree one level deeper.
int grow_indepth(inode* inode, u64 goal) {
  int err = 0;
  buffer_head* bh = ext4_getblk_new(inode, goal, &err);
  if (!bh) return err;
  node root = root_of(inode);
  node child{reinterpret_cast<u8*>(bh->b_data), bh, bh->b_blocknr};
  init_node(inode, child, depth(root));
  memcpy(entry(child, 0), entry(root, 0), 12 * entries(root));
  set_entries(child, entries(root));
  dirty_node(inode, child);
  u32 first = entries(root) ? ext4_le32(entry(root, 0)) : 0;
  set_entries(root, 1);
  ext4_put_le16(root.data + 6, static_cast<u16>(depth(root) + 1));
  set_index(entry(root, 0), first, bh->b_blocknr);
  dirty_node(inode, root);
  brelse(bh);
  return 0;
}

// Where a full leaf splits for lblk: the extents after the one at lblk move
// to the new leaf, so that appending keeps the old leaves full. When none
// follow and lblk lies inside the last extent (it is to be split, not
// appended to), the leaf halves: a key must never fall inside an extent.
u32 leaf_split_point(const node& leaf, u32 slot, u32 lblk) {
  u32 n = entries(leaf);
  if (slot + 1 < n) return slot + 1;
  const u8* last = entry(leaf, n - 1);
  if (lblk < ext4_le32(last) + actual_len(last)) return n / 2;
  return n;
}

// Splits the full nodes of the path below level at, whose node has a free
// slot: each gets a new sibling taking its entries right of the path, and
// level at gains an entry for the topmost new node. Every new block is
// taken before anything changes, so a failed allocation leaves the tree
// as it was.
int split_below(inode* inode, ext_path& p, u32 at, u32 lblk, u64 goal) {
  u32 d = p.depth, count = d - at;
  buffer_head* fresh[ext_max_depth] = {};
  for (u32 k = 0; k < count; ++k) {
    int err = 0;
    fresh[k] = ext4_getblk_new(inode, goal, &err);
    if (!fresh[k]) {
      while (k-- > 0) drop_new_node(inode, fresh[k]);
      return err;
    }
  }
  node& leaf = p.lv[d];
  u32 n = entries(leaf), from = leaf_split_point(leaf, p.slot[d], lblk);
  u32 border = from < n ? ext4_le32(entry(leaf, from)) : lblk;
  node made{reinterpret_cast<u8*>(fresh[count - 1]->b_data), fresh[count - 1], fresh[count - 1]->b_blocknr};
  init_node(inode, made, 0);
  memcpy(entry(made, 0), entry(leaf, from), 12 * (n - from));
  set_entries(made, n - from);
  set_entries(leaf, from);
  dirty_node(inode, made);
  dirty_node(inode, leaf);
  u64 child = made.pblk;
  for (u32 i = d - 1; i > at; --i) {
    node& idx = p.lv[i];
    buffer_head* bh = fresh[i - at - 1];
    node sibling{reinterpret_cast<u8*>(bh->b_data), bh, bh->b_blocknr};
    init_node(inode, sibling, static_cast<u16>(d - i));
    set_index(entry(sibling, 0), border, child);
    u32 moved = entries(idx) - p.slot[i] - 1;
    memcpy(entry(sibling, 1), entry(idx, p.slot[i] + 1), 12 * moved);
    set_entries(sibling, moved + 1);
    set_entries(idx, p.slot[i] + 1);
    dirty_node(inode, sibling);
    dirty_node(inode, idx);
    child = sibling.pblk;
  }
  node& top = p.lv[at];
  u32 r = entries(top), s = p.slot[at];
  memmove(entry(top, s + 2), entry(top, s + 1), 12 * (r - s - 1));
  set_index(entry(top, s + 1), border, child);
  set_entries(top, r + 1);
  dirty_node(inode, top);
  for (u32 k = 0; k < count; ++k) brelse(fresh[k]);
  return 0;
}

// Where the blocks for lblk should lie: in line with the nearest extent,
// before it too, so that a file written backwards stays contiguous.
u64 goal_for(inode* inode, const node& leaf, u32 lblk) {
  u32 n = entries(leaf);
  if (n) {
    const u8* e = entry(leaf, find_slot(leaf, lblk));
    u32 first = ext4_le32(e);
    u64 start = ee_start(e);
    if (lblk >= first) return start + (lblk - first);
    if (start >= first - lblk) return start - (first - lblk);
    return start;
  }
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  return sbi->s_first_data_block + static_cast<u64>(EXT4_I(inode)->i_group) * sbi->s_blocks_per_group;
}

// Makes free slots (as many as wanted) in the leaf that holds lblk: the
// deepest level above it with room takes a new entry for the split nodes
// below it, or, with every level full, the tree first grows a level at
// the root.
int make_room(inode* inode, u32 lblk, u32 wanted = 1) {
  for (u32 round = 0; round < ext_max_depth + 2; ++round) {
    ext_path p;
    int err = find_path_to_change(inode, lblk, &p);
    if (err) return err;
    node& leaf = p.lv[p.depth];
    if (entries(leaf) + wanted <= max_entries(leaf)) {
      release_path(p);
      return 0;
    }
    u64 goal = goal_for(inode, leaf, lblk);
    u32 at = p.depth;
    while (at > 0 && entries(p.lv[at - 1]) == max_entries(p.lv[at - 1])) --at;
    if (at > 0) err = split_below(inode, p, at - 1, lblk, goal);
    else if (p.depth < ext_max_depth) err = grow_indepth(inode, goal);
    else err = -ENOSPC;
    release_path(p);
    if (err) return err;
  }
  return -ENOSPC;
}

// Enters a run the caller owns into the hole at lblk: merged into the
// extent it continues, else inserted once the leaf has a free slot, with
// the index keys above following a new first extent. A run about to be
// written and converted afterwards (pre_io) stays an extent of its own.
int insert_run(inode* inode, u32 lblk, u32 len, u64 pblk, bool unwr, bool pre_io = false) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ext_path p;
    int err = find_path_to_change(inode, lblk, &p);
    if (err) return err;
    node& leaf = p.lv[p.depth];
    if (entries(leaf) < max_entries(leaf) || (!pre_io && appends_to(leaf, lblk, len, pblk, unwr))) {
      p.slot[p.depth] = leaf_insert(leaf, lblk, pblk, len, unwr, pre_io);
      correct_keys(inode, p);
      if (!pre_io) ext4_ext_try_to_merge(inode, p);
      dirty_node(inode, p.lv[p.depth]);
      release_path(p);
      return 0;
    }
    release_path(p);
    err = make_room(inode, lblk);
    if (err) return err;
  }
  return -ENOSPC;
}

// Writes zeros over count blocks from pblk on the disk, waiting for them.
int zero_blocks(inode* inode, u64 pblk, u32 count) {
  if (!count) return 0;
  super_block* sb = inode->i_sb;
  u32 shift = sb->s_blocksize_bits - 9;
  int err = blkdev_issue_zeroout(sb->s_bdev, pblk << shift, static_cast<u64>(count) << shift, GFP_NOFS);
  return err > 0 ? 0 : err;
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
  int err = 0;
  bool whole = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ext_path path;
    err = find_path_to_change(inode, lblk, &path);
    if (err) return err;
    node& leaf = path.lv[path.depth];
    u32 n = entries(leaf);
    u32 i = find_slot(leaf, lblk);
    u8* e = n ? entry(leaf, i) : nullptr;
    u32 start = e ? ext4_le32(e) : 0;
    u32 raw = e ? ee_len(e) : 0;
    if (!e || raw <= EXT_INIT_MAX_LEN || lblk < start || lblk - start >= raw - EXT_INIT_MAX_LEN) {
      release_path(path);
      return 0;
    }
    u32 len = raw - EXT_INIT_MAX_LEN;
    u32 end = start + len;
    u32 off = lblk - start;
    u64 p0 = ee_start(e);
    // The first block of the extent joins the written extent it continues,
    // so that writing preallocated space in order keeps one extent.
    u8* before = i && !off ? entry(leaf, i - 1) : nullptr;
    bool joins = before && !unwritten(before) && actual_len(before) < EXT_INIT_MAX_LEN &&
                 ext4_le32(before) + actual_len(before) == lblk && ee_start(before) + actual_len(before) == p0;
    if (joins) {
      err = zero_blocks(inode, p0, 1);
      if (err) {
        release_path(path);
        return err;
      }
      ext4_put_le16(before + 4, static_cast<u16>(actual_len(before) + 1));
      if (len == 1) {
        memmove(e, entry(leaf, i + 1), 12 * (n - i - 1));
        set_entries(leaf, n - 1);
      } else {
        set_extent(e, lblk + 1, raw_len(len - 1, true), p0 + 1);
      }
      path.slot[path.depth] = i - 1;
      ext4_ext_try_to_merge(inode, path);
      dirty_node(inode, path.lv[path.depth]);
      release_path(path);
      *pblk = p0;
      return 1;
    }
    bool inside = inside_file(inode, end, lblk);
    super_block* sb = inode->i_sb;
    u32 max_zeroout = inside ? EXT4_SB(sb)->s_extent_max_zeroout_kb >> (sb->s_blocksize_bits - 10) : 0;
    conversion c = whole ? conversion{start, end} : plan_conversion(start, end, lblk, max_zeroout);
    u32 pieces = 1 + (c.written > start) + (c.written_end < end);
    if (n + pieces - 1 > max_entries(leaf)) {
      release_path(path);
      err = make_room(inode, lblk, pieces - 1);
      if (err == -ENOSPC && inside) whole = true;
      else if (err) return err;
      continue;
    }
    err = zero_blocks(inode, p0 + (c.written - start), c.written_end - c.written);
    if (err) {
      release_path(path);
      return err;
    }
    u8 made[3][12];
    u32 k = 0;
    if (c.written > start) set_extent(made[k++], start, raw_len(c.written - start, true), p0);
    set_extent(made[k++], c.written, c.written_end - c.written, p0 + (c.written - start));
    if (c.written_end < end) set_extent(made[k++], c.written_end, raw_len(end - c.written_end, true), p0 + (c.written_end - start));
    memmove(entry(leaf, i + k), entry(leaf, i + 1), 12 * (n - i - 1));
    memcpy(entry(leaf, i), made, 12 * k);
    set_entries(leaf, n + k - 1);
    // The written blocks join a written extent they continue.
    path.slot[path.depth] = i + (c.written > start ? 1 : 0);
    ext4_ext_try_to_merge(inode, path);
    dirty_node(inode, path.lv[path.depth]);
    release_path(path);
    *pblk = p0 + off;
    return 1;
  }
  return -ENOSPC;
}

// How a split treats the two halves of an extent.
enum split_flag : u32 {
  split_may_zeroout = 0x1,   // with no room for the second half, zero and keep one written extent
  split_mark_uninit1 = 0x2,  // the first half stays unwritten
  split_mark_uninit2 = 0x4,  // the second half is unwritten
  split_data_valid1 = 0x8,   // the first half holds data: only the second may be zeroed
  split_data_valid2 = 0x10,  // the second half holds data: only the first may be zeroed
};

// The tree has no room to split the unwritten extent at the path's slot
// at block split: it turns written whole instead, the blocks that hold no
// data zeroed on the disk first (the half the data-valid flags leave, or
// all of it). The cache learns that the extent reads as written.
int zeroout_instead_of_split(inode* inode, ext_path& p, u32 split, u32 flags) {
  u8* e = entry(p.lv[p.depth], p.slot[p.depth]);
  u32 start = ext4_le32(e), len = actual_len(e);
  u64 p0 = ee_start(e);
  u32 from = flags & split_data_valid1 ? split : start;
  u32 to = flags & split_data_valid2 ? split : start + len;
  int err = zero_blocks(inode, p0 + (from - start), to - from);
  if (err) return err;
  u8 zeroed[12];
  set_extent(zeroed, start, len, p0);
  memcpy(e, zeroed, 12);
  ext4_ext_try_to_merge(inode, p);
  dirty_node(inode, p.lv[p.depth]);
  return ext4_es_zeroout(inode, zeroed);
}

// Splits the extent holding block split into [start, split) and [split,
// end), each half of the kind its flag gives; at the extent's first block
// only the kind changes. With pre_io the halves stay apart from their
// neighbours (a range about to be written stays an extent of its own
// until its conversion). A full leaf gets room first; with none to be had
// on a full volume, split_may_zeroout turns an unwritten extent written
// whole instead. Each cut may grow the tree like an insertion: the
// caller's handle is topped up to the credits of one first.
int ext4_split_extent_at(inode* inode, u32 split, u32 flags, bool pre_io) {
  int credits = ext4_ext_ensure_credits(inode);
  if (credits < 0) return credits;
  bool zeroout = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ext_path p;
    int err = find_path_to_change(inode, split, &p);
    if (err) return err;
    node& leaf = p.lv[p.depth];
    u32 n = entries(leaf), i = find_slot(leaf, split);
    u8* e = n ? entry(leaf, i) : nullptr;
    u32 start = e ? ext4_le32(e) : 0, len = e ? actual_len(e) : 0;
    if (!e || split < start || split - start >= len) {
      release_path(p);
      ext4_error_inode(inode, 0, "no extent to split at block %u", split);
      return -EIO;
    }
    p.slot[p.depth] = i;
    if (zeroout) {
      err = zeroout_instead_of_split(inode, p, split, flags);
      release_path(p);
      return err;
    }
    u64 p0 = ee_start(e);
    bool second_unwritten = flags & split_mark_uninit2;
    if (split == start) {
      ext4_put_le16(e + 4, static_cast<u16>(raw_len(len, second_unwritten)));
      if (!pre_io) ext4_ext_try_to_merge(inode, p);
      dirty_node(inode, p.lv[p.depth]);
      release_path(p);
      return 0;
    }
    if (n == max_entries(leaf)) {
      bool may_zeroout = (flags & split_may_zeroout) && unwritten(e);
      release_path(p);
      err = make_room(inode, split);
      if (err == -ENOSPC && may_zeroout) zeroout = true;
      else if (err) return err;
      continue;
    }
    memmove(entry(leaf, i + 2), entry(leaf, i + 1), 12 * (n - i - 1));
    set_extent(e, start, raw_len(split - start, flags & split_mark_uninit1), p0);
    set_extent(entry(leaf, i + 1), split, raw_len(start + len - split, second_unwritten), p0 + (split - start));
    set_entries(leaf, n + 1);
    p.slot[p.depth] = i + 1;
    if (!pre_io) ext4_ext_try_to_merge(inode, p);
    dirty_node(inode, p.lv[p.depth]);
    release_path(p);
    return 0;
  }
  return -ENOSPC;
}

// Splits the extent holding lblk so that [lblk, lblk + len) becomes an
// extent of its own (its part inside the extent): the cut at the end
// first, then the one at lblk. The blocks from lblk to the end of that
// part, or a negative error.
int ext4_split_extent(inode* inode, u32 lblk, u32 len, u32 flags, bool pre_io) {
  ext4_ext_found found;
  int r = ext4_ext_lookup(inode, lblk, &found);
  if (r <= 0) return r < 0 ? r : -EIO;
  u64 end = static_cast<u64>(found.first) + found.len;
  int result;
  if (static_cast<u64>(lblk) + len < end) {
    u32 at_end = flags & split_may_zeroout;
    if (found.unwritten) at_end |= split_mark_uninit1 | split_mark_uninit2;
    if (flags & split_data_valid2) at_end |= split_data_valid1;
    int err = ext4_split_extent_at(inode, lblk + len, at_end, true);
    if (err) return err;
    result = static_cast<int>(len);
  } else {
    result = static_cast<int>(end - lblk);
  }
  // The first cut may have changed the tree, or zeroed the extent and
  // turned it written whole: then there is nothing left to split off (a
  // cut of it would need the room the tree does not have).
  r = ext4_ext_lookup(inode, lblk, &found);
  if (r <= 0) return r < 0 ? r : -EIO;
  if (!found.unwritten) return result;
  u32 at_start = split_mark_uninit1 | (flags & (split_data_valid2 | split_may_zeroout | split_mark_uninit2));
  int err = ext4_split_extent_at(inode, lblk, at_start, pre_io);
  return err ? err : result;
}

}  // namespace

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
  return ext4_split_extent(inode, lblk, len, flags, true);
}

namespace {

// Blocks [lblk, data_end) of the unwritten extent holding lblk hold the
// data of a completed write: they are split off it where it reaches
// beyond them, turn written and join the written extents they continue.
// The count converted, or a negative error.
int convert_written_range(inode* inode, u32 lblk, u32 data_end) {
  int count = ext4_split_unwritten_extents(inode, lblk, data_end - lblk, true);
  if (count <= 0) return count;
  ext_path p;
  int err = find_path_to_change(inode, lblk, &p);
  if (err) return err;
  node& leaf = p.lv[p.depth];
  u32 i = find_slot(leaf, lblk);
  u8* e = entries(leaf) ? entry(leaf, i) : nullptr;
  if (e && ext4_le32(e) == lblk && unwritten(e)) {
    ext4_put_le16(e + 4, static_cast<u16>(actual_len(e)));
    p.slot[p.depth] = i;
    ext4_ext_try_to_merge(inode, p);
    dirty_node(inode, p.lv[p.depth]);
  }
  release_path(p);
  return count;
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

// Whether a block of [from, to] is held by an extent (written or not);
// the physical number of the first such block goes into *pblk.
bool first_held(inode* inode, u32 from, u32 to, u64* pblk) {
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

// On a bigalloc volume a logical cluster has one physical cluster: when
// another block of lblk's cluster is held already, lblk takes its place in
// that cluster without an allocation. The count placed (up to want, within
// the cluster) with *pblk, or 0 when the cluster holds nothing yet.
u32 get_implied_cluster_alloc(inode* inode, u32 lblk, u32 want, u64* pblk) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1) return 0;
  u32 first = EXT4_LBLK_CMASK(sbi, lblk), last = first + (sbi->s_cluster_ratio - 1);
  u64 held;
  if (!first_held(inode, first, last, &held)) return 0;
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
    int err = insert_run(inode, lblk, implied, block, unwr, pre_io);
    if (err) return err;
    *pblk = block;
    return static_cast<int>(implied);
  }
  ext_path p;
  int err = find_path(inode, lblk, &p);
  if (err) return err;
  u64 goal = goal_for(inode, p.lv[p.depth], lblk);
  release_path(p);
  u32 clusters = 0;
  u32 got = new_cluster_run(inode, lblk, want, goal, &block, &clusters, &err);
  if (!got) return err;
  err = insert_run(inode, lblk, got, block, unwr, pre_io);
  if (err) {
    // The file's preallocation goes first, or a retry would be handed the
    // very blocks still waiting for their free to commit.
    ext4_discard_preallocations(inode);
    ext4_free_blocks(inode, block, got);
    return err;
  }
  ext4_add_blocks(inode, static_cast<s64>(clusters) * ext4_cluster_sectors(inode->i_sb));
  *pblk = block;
  return static_cast<int>(got);
}

}  // namespace

bool ext4_ext_cluster_held(inode* inode, u32 lblk, u32 skip_first, u32 skip_count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  u32 first = EXT4_LBLK_CMASK(sbi, lblk), last = first + (sbi->s_cluster_ratio - 1);
  u32 skip_last = skip_first + skip_count - 1;
  if (!skip_count || skip_last < first || skip_first > last) return first_held(inode, first, last, nullptr);
  return (first < skip_first && first_held(inode, first, skip_first - 1, nullptr)) ||
         (skip_last < last && first_held(inode, skip_last + 1, last, nullptr));
}

u32 ext4_ext_new_clusters(inode* inode, u32 lblk, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1) return count;
  u32 lo = EXT4_LBLK_CMASK(sbi, lblk), hi = EXT4_LBLK_CMASK(sbi, lblk + count - 1);
  u32 n = ((hi - lo) >> sbi->s_cluster_bits) + 1;
  if (ext4_ext_cluster_held(inode, lo, lblk, count)) --n;
  if (hi != lo && ext4_ext_cluster_held(inode, hi, lblk, count)) --n;
  return n;
}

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
  ext_path p;
  int err = find_path(inode, lblk, &p);
  if (err) return err;
  const node& leaf = p.lv[p.depth];
  int found = 0;
  for (u32 i = 0; i < entries(leaf) && !found; ++i) {
    const u8* e = entry(leaf, i);
    u32 start = ext4_le32(e), have = actual_len(e);
    if (lblk >= start && lblk - start < have) {
      *len = have - (lblk - start);
      found = 1;
    }
  }
  u32 next = next_key(p, lblk);
  if (!found) *len = next - lblk;
  release_path(p);
  return found;
}

// A removal of the logical blocks [first, last] frees data in pieces (a
// piece is the part of one extent inside the range), in logical order up
// or down. On a bigalloc volume a cluster at either end of a piece may
// hold blocks outside it: the cluster stays while a block of its logical
// cluster outside [first, last] is still held, and of two neighbouring
// pieces sharing one, only the first to come frees it.
struct cluster_release {
  u32 first, last;
  u64 done_lo = ~0ull, done_hi = ~0ull;  // the end clusters of the last piece
  cluster_release(u32 f, u32 l) : first(f), last(l) {}
};

// Frees what the piece of count blocks at lblk (physical pblk) alone held:
// the number of clusters freed.
u64 release_piece(inode* inode, cluster_release& cr, u32 lblk, u64 pblk, u32 count) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  if (sbi->s_cluster_ratio == 1) {
    ext4_free_blocks(inode, pblk, count);
    return count;
  }
  u64 lo = EXT4_B2C(sbi, pblk), hi = EXT4_B2C(sbi, pblk + count - 1);
  u32 lo_start = EXT4_LBLK_CMASK(sbi, lblk);
  u32 hi_end = EXT4_LBLK_CMASK(sbi, lblk + count - 1) + (sbi->s_cluster_ratio - 1);
  bool keep_lo = lo == cr.done_lo || lo == cr.done_hi ||
                 (lo_start < cr.first && first_held(inode, lo_start, cr.first - 1, nullptr));
  bool keep_hi = hi == cr.done_lo || hi == cr.done_hi ||
                 (hi_end > cr.last && first_held(inode, cr.last + 1, hi_end, nullptr));
  cr.done_lo = lo;
  cr.done_hi = hi;
  u64 n = hi - lo + 1;
  if (lo == hi && (keep_lo || keep_hi)) return 0;
  // Delayed blocks before the range in a cluster that goes now were not
  // reserved while the file held it.
  if (!keep_lo && lo_start < cr.first) ext4_da_reserve_freed_cluster(inode, cr.first);
  if (keep_lo) {
    ++lo;
    --n;
  }
  if (keep_hi) --n;
  if (!n) return 0;
  ext4_free_blocks(inode, EXT4_C2B(sbi, lo), static_cast<u32>(EXT4_C2B(sbi, n)));
  return n;
}

// Removes [first, last] from the extents of one leaf, freeing their
// blocks unless they are kept for another owner: 1 when the leaf changed,
// 0 when nothing of it lay in the range, -EAGAIN when an extent around the
// range must split and the leaf has no free slot (nothing is changed then).
// The blocks go first, while the tree still shows what lies around them.
int leaf_remove(inode* inode, node& leaf, u32 first, u32 last, cluster_release* cr) {
  u32 n = entries(leaf);
  s64 sectors = cr ? ext4_cluster_sectors(inode->i_sb) : 0;
  auto release = [inode, cr, sectors](u32 lblk, u64 block, u32 count) {
    if (cr) ext4_add_blocks(inode, -static_cast<s64>(release_piece(inode, *cr, lblk, block, count)) * sectors);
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
    release(first, p + (first - start), last - first + 1);
    memmove(entry(leaf, i + 2), entry(leaf, i + 1), 12 * (n - i - 1));
    set_extent(entry(leaf, i + 1), last + 1, raw_len(start + (len - 1) - last, unwr), p + (last + 1 - start));
    set_extent(e, start, raw_len(first - start, unwr), p);
    set_entries(leaf, n + 1);
    return 1;
  }
  for (u32 i = 0; i < n; ++i) {
    const u8* e = entry(leaf, i);
    u32 start = ext4_le32(e), end = start + (actual_len(e) - 1);
    if (end < first || start > last) continue;
    u32 from = start < first ? first : start;
    u32 to = end > last ? last : end;
    release(from, ee_start(e) + (from - start), to - from + 1);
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

namespace {

// Removes [first, last] from the subtree under an index node: children
// emptied on the way are freed and leave the index, the others are keyed
// by their first entry again. 1 when the node changed, 0 when not, -EAGAIN
// when an extent around the range must split in a full leaf (that leaf is
// unchanged), or an error.
int remove_under(inode* inode, node& idx, u32 first, u32 last, cluster_release* cr) {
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
    err = access_node(inode, child);
    if (err) {
      brelse(child.bh);
      if (changed) dirty_node(inode, idx);
      return err;
    }
    int r = depth(child) ? remove_under(inode, child, first, last, cr) : leaf_remove(inode, child, first, last, cr);
    if (r < 0) {
      brelse(child.bh);
      // What changed before stays consistent and is stored.
      if (changed) dirty_node(inode, idx);
      return r;
    }
    if (r && !entries(child)) {
      bforget(child.bh);
      ext4_free_blocks(inode, pblk, 1);
      ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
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

// An extent reaching over both ends of the range splits in its leaf; a
// full leaf first gets a free slot (splitting nodes, or growing the tree),
// which changes no mapping, and the removal starts again. Until then what
// was removed stays removed and the tree stays consistent.
int remove_range(inode* inode, u32 first, u32 last, bool keep_blocks) {
  cluster_release release(first, last);
  cluster_release* cr = keep_blocks ? nullptr : &release;
  for (int attempt = 0; attempt < 3; ++attempt) {
    node root = root_of(inode);
    int r = depth(root) ? remove_under(inode, root, first, last, cr) : leaf_remove(inode, root, first, last, cr);
    if (r == -EAGAIN) {
      int err = make_room(inode, last + 1);
      if (err) return err;
      continue;
    }
    if (r < 0) return r;
    if (depth(root) && !entries(root)) {
      ext4_put_le16(root.data + 6, 0);
      r = 1;
    }
    if (r) dirty_node(inode, root);
    return 0;
  }
  return -ENOSPC;
}

// Every block node under idx is stored again, so that its checksum is
// the inode's that now owns it.
int adopt_nodes(inode* inode, const node& idx) {
  for (u32 i = 0; depth(idx) && i < entries(idx); ++i) {
    int err = 0;
    node child = read_node(inode, ei_leaf(entry(idx, i)), &err);
    if (!child.data) return err;
    if (!child_ok(inode, idx, child)) {
      brelse(child.bh);
      return -EIO;
    }
    err = access_node(inode, child);
    if (!err) err = adopt_nodes(inode, child);
    if (!err) dirty_node(inode, child);
    brelse(child.bh);
    if (err) return err;
  }
  return 0;
}

}  // namespace

int ext4_ext_remove_range(inode* inode, u32 first, u32 last) {
  // Forgotten before and after, as for a truncation.
  u32 len = last - first + 1 ? last - first + 1 : 0xFFFFFFFFu;
  ext4_es_remove_extent(inode, first, len);
  int err = remove_range(inode, first, last, false);
  ext4_es_remove_extent(inode, first, len);
  return err;
}

void ext4_ext_tree_init(inode* inode) {
  node root = root_of(inode);
  memset(root.data, 0, sizeof EXT4_I(inode)->i_block_map);
  ext4_put_le16(root.data, 0xF30A);
  ext4_put_le16(root.data + 4, 4);
}

int ext4_ext_adopt_tree(inode* inode) { return adopt_nodes(inode, root_of(inode)); }

int ext4_ext_detach_range(inode* inode, u32 first, u32 last) {
  // The blocks leave the file, so its cached mappings of them go too.
  ext4_es_remove_extent(inode, first, last - first + 1 ? last - first + 1 : 0xFFFFFFFFu);
  return remove_range(inode, first, last, true);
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

namespace {

// Frees the part of the leaf's extents from first on, the last extent
// first, storing the leaf (and the inode's block count) after each, so
// that a handle restarted between two extents commits a consistent tree.
// 0 when the leaf holds nothing from first on, -EAGAIN after a restart.
int truncate_leaf(inode* inode, node& leaf, u32 first, cluster_release& cr) {
  super_block* sb = inode->i_sb;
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
    u64 freed = release_piece(inode, cr, start + keep, pstart + keep, len - keep);
    ext4_add_blocks(inode, -static_cast<s64>(freed) * ext4_cluster_sectors(sb));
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
int truncate_index(inode* inode, node& idx, u32 first, cluster_release& cr) {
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
    err = access_node(inode, child);
    if (err) {
      brelse(child.bh);
      return err;
    }
    err = depth(child) ? truncate_index(inode, child, first, cr) : truncate_leaf(inode, child, first, cr);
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
    ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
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
    ext4_add_blocks(inode, -ext4_cluster_sectors(inode->i_sb));
    dirty_node(inode, root);
  }
  return 0;
}

// One walk of the tree from the root, the last leaf first; -EAGAIN when a
// restart of the handle let the tree change under it.
int truncate_pass(inode* inode, u32 first, cluster_release& cr) {
  node root = root_of(inode);
  if (depth(root) == 0) return truncate_leaf(inode, root, first, cr);
  int err = truncate_index(inode, root, first, cr);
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
  // The cached mappings go before and after: a pass may release
  // i_data_sem between transactions, and the blocks it freed must not be
  // found in the cache meanwhile, nor what a reader cached then kept.
  ext4_es_remove_extent(inode, first, 0xFFFFFFFFu - first);
  cluster_release cr(first, ~0u);
  while (truncate_pass(inode, first, cr) == -EAGAIN) {
  }
  ext4_es_remove_extent(inode, first, 0xFFFFFFFFu - first);
}

}  // namespace zelvo
