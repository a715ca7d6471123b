// Zeroing the inode table of one group that mkfs left unzeroed: the part
// past the records ever used is written with zeros on the device, then
// the descriptor is marked zeroed through the journal.
#include "ext4.h"
#include "mballoc.h"

#include <zelvo/block_dev.h>
#include <zelvo/errno.h>
#include <zelvo/rwsem.h>

namespace zelvo {

namespace {

// Inode-table blocks holding records ever used; more than the table has
// when the unused count is damaged. Without descriptor checksums the
// count is not kept, so the whole table counts as used: zeroing by a
// stale count would wipe live inodes.
u32 itable_blocks_in_use(super_block* sb, const u8* gd) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!ext4_has_ro_compat(sb, ro_compat_gdt_csum | ro_compat_metadata_csum)) return sbi->s_itable_blocks_per_group;
  if (ext4_le16(gd + bg_flags) & bg_inode_uninit) return 0;
  return (sbi->s_inodes_per_group + sbi->s_inodes_per_block - 1 - ext4_itable_unused_count(sb, gd)) /
         sbi->s_inodes_per_block;
}

}  // namespace

int ext4_init_inode_table(super_block* sb, u32 group, bool barrier) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (sb->s_flags & MS_RDONLY) return 1;
  buffer_head* gd_bh;
  u8* gd = const_cast<u8*>(ext4_get_group_desc(sb, group, &gd_bh));
  if (!gd || (ext4_le16(gd + bg_flags) & bg_inode_zeroed)) return 0;
  // The group's descriptor block is the one buffer this dirties.
  ext4_handle_guard handle(sb, 0, 1);
  if (handle.err) return handle.err;
  ext4_groupinfo* grp = ext4_get_group_info(sb, group);
  // Inode creation in this group waits: it must not place a record in
  // the part being zeroed.
  down_write(&grp->alloc_sem);
  int ret;
  u32 used = itable_blocks_in_use(sb, gd);
  if (static_cast<s32>(used) < 0 || used > sbi->s_itable_blocks_per_group) {
    ext4_error(sb, "Something is wrong with group %u: used itable blocks: %d; itable unused count: %u", group,
               static_cast<s32>(used), ext4_itable_unused_count(sb, gd));
    ret = 1;
  } else {
    u32 num = sbi->s_itable_blocks_per_group - used;
    u32 sectors_per_block = sb->s_blocksize >> 9;
    ret = 0;
    if (num) {
      u64 first = ext4_inode_table(sb, gd) + used;
      ret = blkdev_issue_zeroout(sb->s_bdev, first * sectors_per_block, static_cast<u64>(num) * sectors_per_block,
                                 GFP_NOFS);
      if (!ret && barrier) blkdev_issue_flush(sb->s_bdev, GFP_NOFS);
    }
    if (!ret) ret = ext4_journal_get_write_access(sb, gd_bh);
    if (!ret) {
      ext4_lock_group(sb, group);
      ext4_put_le16(gd + bg_flags, static_cast<u16>(ext4_le16(gd + bg_flags) | bg_inode_zeroed));
      ext4_group_desc_csum_set(sb, group, gd);
      ext4_unlock_group(sb, group);
      ext4_dirty_metadata(sb, nullptr, gd_bh);
    }
  }
  up_write(&grp->alloc_sem);
  return ret;
}

}  // namespace zelvo
