// Where the allocator should look first for an inode's data when nothing
// nearer is known: the start of the inode's group, or with flexible
// groups of 4 and more the start of its flex group, whose first group
// directories and special files use while regular files start in the
// next. Without delayed allocation, tasks writing at once are spread over
// 16 stretches of the group so that their files do not interleave.
#include "ext4.h"
#include "mballoc.h"

#include <zelvo/sched.h>

namespace zelvo {

u64 ext4_inode_to_goal_block(inode* inode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  u32 group = EXT4_I(inode)->i_group;
  u32 flex_log = sbi->s_flex_group_size_log;
  if (flex_log >= 2 && flex_log < 32) {
    group &= ~((1u << flex_log) - 1);
    // A flex group of one group at the end of the volume has no second.
    if (S_ISREG(inode->i_mode) && group + 1 < sbi->s_groups_count) group++;
  }
  u64 start = ext4_group_first_block(sb, group);
  if (sbi->s_mount_opt & mount_opt_delalloc) return start;
  u64 last = ext4_blocks_count(sbi) - 1;
  u64 stretch = start + sbi->s_blocks_per_group <= last ? sbi->s_blocks_per_group / 16 : (last - start) / 16;
  return start + static_cast<u64>(static_cast<u32>(get_current()->pid) % 16) * stretch;
}

}  // namespace zelvo
