// Inode-table readahead: the first load of an inode whose table block is
// not cached reads the blocks around it too, in one sequential run of up to
// "inode_readahead_blks" blocks, clipped to the part of the table that
// holds inodes in use; the loads of its neighbours then find their blocks
// cached instead of making one read each.
#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>

#include "ext4.h"

namespace zelvo {

namespace {

// The last block of a group's inode table that holds inodes in use; with
// descriptor checksums the unused tail of the table is known.
u64 last_block_in_use(super_block* sb, const u8* gd, u64 table) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 in_use = sbi->s_inodes_per_group;
  if (ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum)) in_use -= ext4_itable_unused_count(sb, gd);
  u64 last = table + in_use / sbi->s_inodes_per_block;
  // Never past the table: a block beyond it may be file data, which must
  // not sit in the device's cache as a stale copy.
  u64 table_end = table + sbi->s_inodes_per_group / sbi->s_inodes_per_block - 1;
  return last < table_end ? last : table_end;
}

}  // namespace

void ext4_inode_table_readahead(super_block* sb, const u8* gd, u64 block) {
  u32 count = EXT4_SB(sb)->s_inode_readahead_blks;
  if (!count) return;
  buffer_head* bh = sb_find_get_block(sb, block);
  bool cached = bh && buffer_uptodate(bh);
  brelse(bh);
  if (cached) return;
  u64 table = ext4_inode_table(sb, gd);
  u64 start = block & ~static_cast<u64>(count - 1);
  if (start < table) start = table;
  u64 end = start + count;
  u64 last = last_block_in_use(sb, gd, table);
  if (end > last) end = last;
  blk_plug plug;
  blk_start_plug(&plug);
  for (u64 b = start; b <= end; ++b) sb_breadahead(sb, b);
  blk_finish_plug(&plug);
}

}  // namespace zelvo
