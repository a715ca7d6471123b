// Fetching the inodes the on-disk orphan chain names, at mount: each must
// be a live inode number whose record can be loaded, that is either
// unlinked or truncatable, and whose own link stays within the volume.
#include "ext4.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

// Tells what made the entry unusable. An unlinked inode is dropped
// without being deleted: its record may be anything, and freeing what it
// claims could free blocks or an inode number in use elsewhere.
void report_bad_orphan(super_block* sb, u32 ino, u32 bit, buffer_head* bitmap, bool bit_set, inode* inode) {
  ext4_warning(sb, "bad orphan inode %u!  e2fsck was run?", ino);
  printk(KERN_WARNING "ext4_test_bit(bit=%d, block=%llu) = %d\n", static_cast<int>(bit),
         static_cast<unsigned long long>(bitmap->b_blocknr), bit_set ? 1 : 0);
  printk(KERN_WARNING "inode=%p\n", static_cast<void*>(inode));
  if (!inode) return;
  printk(KERN_WARNING "is_bad_inode(inode)=%d\n", is_bad_inode(inode));
  printk(KERN_WARNING "NEXT_ORPHAN(inode)=%u\n", EXT4_I(inode)->i_delete_time);
  printk(KERN_WARNING "max_ino=%u\n", EXT4_SB(sb)->s_inode_count);
  printk(KERN_WARNING "i_nlink=%u\n", inode->i_nlink);
  if (!inode->i_nlink) {
    inode->i_blocks = 0;
    remove_inode_hash(inode);
  }
  iput(inode);
}

}  // namespace

inode* ext4_orphan_get(super_block* sb, u32 ino) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 max_ino = sbi->s_inode_count;
  // Reserved numbers (the root, the journal) are never orphans either.
  if (ino > max_ino || ino < sbi->s_first_inode) {
    ext4_warning(sb, "bad orphan ino %u!  e2fsck was run?", ino);
    return static_cast<inode*>(ERR_PTR(-EIO));
  }
  u32 group = (ino - 1) / sbi->s_inodes_per_group;
  u32 bit = (ino - 1) % sbi->s_inodes_per_group;
  buffer_head* bitmap = ext4_read_inode_bitmap(sb, group);
  if (!bitmap) {
    ext4_warning(sb, "inode bitmap error for orphan %u", ino);
    return static_cast<inode*>(ERR_PTR(-EIO));
  }
  bool bit_set = (bitmap->b_data[bit >> 3] >> (bit & 7)) & 1;
  int err = -EIO;
  inode* orphan = nullptr;
  if (bit_set) {
    orphan = ext4_iget(sb, ino);
    if (IS_ERR(orphan)) {
      err = static_cast<int>(PTR_ERR(orphan));
      orphan = nullptr;
    } else if ((!orphan->i_nlink || ext4_can_truncate(orphan)) && EXT4_I(orphan)->i_delete_time <= max_ino) {
      brelse(bitmap);
      return orphan;
    }
  }
  report_bad_orphan(sb, ino, bit, bitmap, bit_set, orphan);
  brelse(bitmap);
  return static_cast<inode*>(ERR_PTR(err));
}

}  // namespace zelvo
