// Extent trees: the node format, the check every node passes before it is
// trusted, and the lookup of a logical block. The root lives in the inode's
// block map; other nodes fill one block each and end in a checksum tail.
#include "ext4.h"

#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u16 ext4_ext_magic = 0xF30A;
constexpr u32 ext_init_max_len = 32768;
constexpr u32 ext4_ext_max_depth = 5;

struct ext_header {
  u16 magic, entries, max, depth;
};

ext_header read_header(const u8* p) {
  return {ext4_le16(p), ext4_le16(p + 2), ext4_le16(p + 4), ext4_le16(p + 6)};
}

// Entries follow the 12-byte header, 12 bytes each.
const u8* entry(const u8* node, u32 i) { return node + 12 + 12 * i; }
u32 ee_block(const u8* e) { return ext4_le32(e); }
u32 ee_actual_len(const u8* e) {
  u32 len = ext4_le16(e + 4);
  return len > ext_init_max_len ? len - ext_init_max_len : len;
}
bool ee_unwritten(const u8* e) { return ext4_le16(e + 4) > ext_init_max_len; }
u64 ee_start(const u8* e) { return ext4_le32(e + 8) | static_cast<u64>(ext4_le16(e + 6)) << 32; }
u64 ei_leaf(const u8* e) { return ext4_le32(e + 4) | static_cast<u64>(ext4_le16(e + 8)) << 32; }

const u8* ext_root(inode* inode) { return reinterpret_cast<const u8*>(EXT4_I(inode)->i_block_map); }

// The node check; 0 or -EIO after the inode error report.
int __ext4_ext_check(const char* function, u32 line, inode* inode, const u8* node, u32 depth, u64 pblk) {
  super_block* sb = inode->i_sb;
  ext_header h = read_header(node);
  u32 root_depth = read_header(ext_root(inode)).depth;
  const char* problem = nullptr;
  u32 max = 0;
  if (h.magic != ext4_ext_magic) {
    problem = "invalid magic";
  } else if (h.depth != depth) {
    problem = "unexpected eh_depth";
  } else if (!h.max) {
    problem = "invalid eh_max";
  } else {
    max = depth == root_depth ? 4 : (sb->s_blocksize - 12) / 12;
    if (h.max > max) {
      problem = "too large eh_max";
    } else if (h.entries > h.max) {
      problem = "invalid eh_entries";
    } else {
      ext4_sb_info* sbi = EXT4_SB(sb);
      for (u32 i = 0; i < h.entries && !problem; ++i) {
        const u8* e = entry(node, i);
        bool ok = depth == 0 ? ee_actual_len(e) != 0 && ext4_data_block_valid(sbi, ee_start(e), ee_actual_len(e))
                             : ext4_data_block_valid(sbi, ei_leaf(e), 1);
        if (!ok) problem = "invalid extent entries";
      }
      if (!problem && depth != root_depth && ext4_has_metadata_csum(sb)) {
        u32 tail = 12 + 12 * h.max;
        if (ext4_le32(node + tail) != ext4_chksum(EXT4_I(inode)->i_checksum_seed, node, tail))
          problem = "extent tree corrupted";
      }
    }
  }
  if (!problem) return 0;
  __ext4_error_inode(inode, function, line, pblk,
                     "bad header/extent: %s - magic %x, entries %u, max %u(%u), depth %u(%u)", problem, h.magic,
                     h.entries, h.max, max, h.depth, depth);
  return -EIO;
}

// The last of n entries whose first block is at or below block, or the
// first entry when block lies below them all.
u32 search(const u8* node, u32 n, u32 block) {
  u32 left = 1, right = n - 1, chosen = 0;
  if (n < 2) return 0;
  while (left <= right) {
    u32 middle = left + (right - left) / 2;
    if (block < ext4_le32(entry(node, middle))) {
      if (!middle) break;
      right = middle - 1;
    } else {
      left = middle + 1;
    }
  }
  chosen = left - 1;
  return chosen;
}

}  // namespace

int ext4_ext_check_inode(inode* inode) {
  const u8* root = ext_root(inode);
  u32 depth = read_header(root).depth;
  return __ext4_ext_check("ext4_ext_check_inode", __LINE__, inode, root, depth, 0);
}

// The extent holding lblk, or the hole there: fills *out and returns 1 for
// an extent, 0 for a hole, -EIO for a damaged tree. out->next is the first
// block of the next extent after the one found (or after lblk for a hole),
// ~0 when none follows.
int ext4_ext_lookup(inode* inode, u32 lblk, ext4_ext_found* out) {
  super_block* sb = inode->i_sb;
  const u8* node = ext_root(inode);
  u32 depth = read_header(node).depth;
  out->next = ~0u;
  if (depth > ext4_ext_max_depth) {
    ext4_error_inode(inode, 0, "inode has invalid extent depth: %u", depth);
    return -EIO;
  }
  auto note_next = [out](u32 key) {
    if (key < out->next) out->next = key;
  };
  buffer_head* bh = nullptr;
  for (u32 level = depth; level > 0; --level) {
    ext_header h = read_header(node);
    if (!h.entries) {
      brelse(bh);
      return 0;
    }
    u32 i = search(node, h.entries, lblk);
    if (ee_block(entry(node, i)) > lblk) note_next(ee_block(entry(node, i)));
    else if (i + 1 < h.entries) note_next(ee_block(entry(node, i + 1)));
    u64 child = ei_leaf(entry(node, i));
    buffer_head* next = sb_bread(sb, child);
    brelse(bh);
    if (!next) {
      ext4_error_inode(inode, child, "unable to read extent tree block");
      return -EIO;
    }
    bh = next;
    node = bh->b_data;
    if (__ext4_ext_check("ext4_ext_lookup", __LINE__, inode, node, level - 1, child)) {
      brelse(bh);
      return -EIO;
    }
  }
  ext_header h = read_header(node);
  int ret = 0;
  if (h.entries) {
    u32 i = search(node, h.entries, lblk);
    const u8* e = entry(node, i);
    u32 first = ee_block(e), len = ee_actual_len(e);
    if (first > lblk) {
      note_next(first);
    } else {
      if (i + 1 < h.entries) note_next(ee_block(entry(node, i + 1)));
      if (lblk - first < len) {
        out->first = first;
        out->len = len;
        out->pblk = ee_start(e);
        out->unwritten = ee_unwritten(e);
        ret = 1;
      }
    }
  }
  brelse(bh);
  return ret;
}

// Maps lblk through the tree: blocks mapped from there (up to max_blocks),
// 0 for a hole, or -EIO. Unwritten extents read as holes (zeros).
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
  int d = read_header(ext_root(inode)).depth;
  return chunk ? d * 2 : d * 3;
}

}  // namespace zelvo
