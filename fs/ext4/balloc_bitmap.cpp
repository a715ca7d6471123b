// Block bitmaps: reading them in two steps (start, then wait) so that a
// caller loading several groups has all their reads in flight at once,
// building the bitmap of a group mke2fs left uninitialised, and checking
// a bitmap once per read against its group's metadata and checksum.
#include <zelvo/bio.h>
#include <zelvo/string.h>

#include "ext4.h"
#include "mballoc.h"

namespace zelvo {

namespace {

void set_bit_in(u8* map, u32 bit) { map[bit >> 3] = static_cast<u8>(map[bit >> 3] | (1u << (bit & 7))); }

// Sets the bit of each of the group's own bitmaps and inode-table blocks.
// With flex groups they may lie in another group and are skipped there;
// without, mount checked that they lie in their own group.
void mark_group_metadata(super_block* sb, u32 group, const u8* gd, u8* map) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  bool flex = sbi->s_incompat & incompat_flex_bg;
  auto mark = [&](u64 block) {
    u32 owner, offset;
    ext4_get_group_no_and_offset(sb, block, &owner, &offset);
    if (!flex || owner == group) set_bit_in(map, offset);
  };
  mark(ext4_block_bitmap(sb, gd));
  mark(ext4_inode_bitmap(sb, gd));
  for (u32 i = 0; i < sbi->s_itable_blocks_per_group; ++i) mark(ext4_inode_table(sb, gd) + i);
}

// A group whose descriptor fails its checksum is made full, so that
// nothing is allocated from it; the volume's and flex group's counts
// follow the descriptor's.
void make_group_full(super_block* sb, u32 group, u8* gd, u8* map) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  s64 clusters = ext4_free_group_clusters(sb, gd);
  s32 inodes = static_cast<s32>(ext4_free_inodes_count(sb, gd));
  percpu_counter_sub(&sbi->s_free_clusters_counter, clusters);
  percpu_counter_sub(&sbi->s_free_inodes_counter, inodes);
  ext4_flex_counts_add(sb, group, -clusters, -inodes, 0);
  ext4_free_group_clusters_set(sb, gd, 0);
  ext4_free_inodes_set(sb, gd, 0);
  ext4_itable_unused_set(sb, gd, 0);
  memset(map, 0xFF, sb->s_blocksize);
  ext4_block_bitmap_csum_set(sb, gd, map);
}

// Without flex groups a group's own bitmaps and inode table lie in it and
// must show as used; the first that does not is the offending block, 0
// when all do.
u64 misplaced_metadata(super_block* sb, u32 group, const u8* gd, const u8* map) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sbi->s_incompat & incompat_flex_bg) return 0;
  u64 start = ext4_group_first_block(sb, group);
  u32 bits = 8 * sb->s_blocksize;
  auto used = [&](u64 block) {
    u64 c = (block - start) >> sbi->s_cluster_bits;
    return block >= start && c < bits && mb_test_bit(static_cast<u32>(c), map);
  };
  u64 bb = ext4_block_bitmap(sb, gd), ib = ext4_inode_bitmap(sb, gd), it = ext4_inode_table(sb, gd);
  if (!used(bb)) return bb;
  if (!used(ib)) return ib;
  for (u32 i = 0; i < sbi->s_itable_blocks_per_group; ++i)
    if (!used(it + i)) return it;
  return 0;
}

}  // namespace

void ext4_mark_bitmap_end(u32 start, u32 end, u8* bitmap) {
  if (start >= end) return;
  u32 i = start;
  for (; i % 8 && i < end; ++i) set_bit_in(bitmap, i);
  if (i < end) memset(bitmap + (i >> 3), 0xFF, (end - i) >> 3);
}

void ext4_init_block_bitmap(super_block* sb, buffer_head* bh, u32 group, u8* gd) {
  u8* map = bh->b_data;
  if (!ext4_group_desc_csum_verify(sb, group, gd)) {
    ext4_error(sb, "Checksum bad for group %u", group);
    make_group_full(sb, group, gd, map);
    return;
  }
  memset(map, 0, sb->s_blocksize);
  u32 base = ext4_num_base_meta_clusters(sb, group);
  for (u32 c = 0; c < base; ++c) set_bit_in(map, c);
  mark_group_metadata(sb, group, gd, map);
  ext4_mark_bitmap_end(ext4_group_clusters(sb, group), 8 * sb->s_blocksize, map);
  ext4_block_bitmap_csum_set(sb, gd, map);
  ext4_group_desc_csum_set(sb, group, gd);
}

void ext4_end_bitmap_read(buffer_head* bh, int uptodate) {
  if (uptodate) {
    set_buffer_uptodate(bh);
    bh_set(bh, bh_bitmap_uptodate);
  }
  unlock_buffer(bh);
  put_bh(bh);
}

bool ext4_validate_block_bitmap(super_block* sb, const u8* gd, u32 group, buffer_head* bh) {
  if (bh_test(bh, BHF_BITMAP_VERIFIED)) return true;
  ext4_lock_group(sb, group);
  u64 bad = misplaced_metadata(sb, group, gd, bh->b_data);
  bool csum_ok = bad || ext4_block_bitmap_csum_verify(sb, group, gd, bh);
  if (!bad && csum_ok) bh_set(bh, BHF_BITMAP_VERIFIED);
  ext4_unlock_group(sb, group);
  if (bad) ext4_error(sb, "bg %u: block %llu: invalid block bitmap", group, static_cast<unsigned long long>(bad));
  else if (!csum_ok) ext4_error(sb, "Corrupt block bitmap - block_group = %u", group);
  return !bad && csum_ok;
}

buffer_head* ext4_read_block_bitmap_nowait(super_block* sb, u32 group) {
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  if (!gd) return nullptr;
  u64 block = ext4_block_bitmap(sb, gd);
  if (!ext4_block_in_volume(EXT4_SB(sb), block, 1)) {
    ext4_error(sb, "Invalid block bitmap block %llu in block_group %u", static_cast<unsigned long long>(block), group);
    return nullptr;
  }
  buffer_head* bh = sb_getblk(sb, block);
  if (!bh) {
    ext4_error(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", group,
               static_cast<unsigned long long>(block));
    return nullptr;
  }
  if (!ext4_bitmap_uptodate(bh)) {
    lock_buffer(bh);
    if (!ext4_bitmap_uptodate(bh) && (ext4_le16(gd + bg_flags) & bg_block_uninit)) {
      // Built in memory, whatever the block holds; it reaches the disk
      // with the first allocation from the group, which clears the flag.
      ext4_init_block_bitmap(sb, bh, group, gd);
      set_buffer_uptodate(bh);
      bh_set(bh, bh_bitmap_uptodate);
    }
    if (buffer_uptodate(bh)) bh_set(bh, bh_bitmap_uptodate);
    if (!buffer_uptodate(bh)) {
      // Read afresh: what was verified before no longer counts.
      bh_clear(bh, BHF_BITMAP_VERIFIED);
      set_buffer_new(bh);
      bh->b_end_io = ext4_end_bitmap_read;
      get_bh(bh);
      submit_bh(READ, bh);
      return bh;
    }
    unlock_buffer(bh);
  }
  if (ext4_validate_block_bitmap(sb, gd, group, bh)) return bh;
  brelse(bh);
  return nullptr;
}

int ext4_wait_block_bitmap(super_block* sb, u32 group, buffer_head* bh) {
  if (!buffer_new(bh)) return 0;
  const u8* gd = ext4_get_group_desc(sb, group, nullptr);
  if (!gd) return 1;
  wait_on_buffer(bh);
  if (!buffer_uptodate(bh)) {
    ext4_error(sb, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", group,
               static_cast<unsigned long long>(bh->b_blocknr));
    return 1;
  }
  clear_buffer_new(bh);
  return ext4_validate_block_bitmap(sb, gd, group, bh) ? 0 : 1;
}

buffer_head* ext4_read_block_bitmap(super_block* sb, u32 group) {
  buffer_head* bh = ext4_read_block_bitmap_nowait(sb, group);
  if (!bh) return nullptr;
  if (!ext4_wait_block_bitmap(sb, group, bh)) return bh;
  brelse(bh);
  return nullptr;
}

}  // namespace zelvo
