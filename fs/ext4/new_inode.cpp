// Creating an inode: its number taken near its directory (or spread, for
// directories), its in-memory state set up from the directory and the
// volume, and its record filed in the creating handle.
#include "ext4.h"
#include "../jbd2/jbd2.h"

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The flags a new inode takes from its directory: a directory all that
// are inherited at all, a regular file those without dirsync, anything
// else only noatime (and 0x40).
u32 inherited_flags(inode* dir, u16 mode) {
  u32 flags = EXT4_I(dir)->i_inode_flags;
  if (S_ISDIR(mode)) return flags & 0x1C4CF;
  if (S_ISREG(mode)) return flags & 0xC4CF;
  return flags & 0xC0;
}

// Where the search for a free inode starts: the caller's goal (else the
// volume's inode goal), else the group chosen for the kind of inode. The
// choice is remembered in the directory's hint; false when no group has a
// free inode.
bool inode_search_start(inode* dir, u16 mode, u32 goal, const hashed_name* name, u32* group, u32* bit) {
  super_block* sb = dir->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* di = EXT4_I(dir);
  if (!goal) goal = sbi->s_inode_goal;
  *bit = 0;
  if (goal && goal <= sbi->s_inode_count) {
    *group = (goal - 1) / sbi->s_inodes_per_group;
    *bit = (goal - 1) % sbi->s_inodes_per_group;
    di->i_alloc_group_hint = *group;
    return true;
  }
  int found = S_ISDIR(mode) ? find_group_orlov(sb, dir, group, mode, name) : find_group_other(sb, dir, group, mode);
  if (found) {
    if (S_ISDIR(mode)) *group = 0;
    else if (!(sbi->s_incompat & incompat_flex_bg)) *group = di->i_group;
  }
  di->i_alloc_group_hint = *group;
  return !found;
}

void set_new_owner(inode* inode, struct inode* dir, u16 mode, const ext4_owner* owner) {
  if (owner) {
    inode->i_mode = mode;
    inode->i_uid = owner->uid;
    inode->i_gid = owner->gid;
  } else if (EXT4_SB(dir->i_sb)->s_mount_opt & mount_opt_grpid) {
    // BSD groups: the directory's group, whatever its setgid bit says.
    inode->i_mode = mode;
    inode->i_uid = current_cred()->fsuid;
    inode->i_gid = dir->i_gid;
  } else {
    inode_init_owner(inode, dir, mode);
  }
}

// The in-memory inode of the number just taken, as a fresh file of its
// kind; the group hint starts empty.
void init_new_inode(inode* inode, struct inode* dir, u16 mode, u32 ino) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  inode->i_ino = ino;
  inode->i_blocks = 0;
  inode->i_mtime = inode->i_atime = inode->i_ctime = ei->i_create_time = current_fs_time(sb);
  memset(ei->i_block_map, 0, sizeof ei->i_block_map);
  ei->i_dir_lookup_start = 0;
  ei->i_disk_size = 0;
  ei->i_inode_flags = inherited_flags(dir, mode);
  ei->i_xattr_block = 0;
  ei->i_delete_time = 0;
  ei->i_group = (ino - 1) / sbi->s_inodes_per_group;
  ei->i_alloc_group_hint = ~0u;
  ext4_set_inode_flags(inode);
}

void init_new_inode_state(inode* inode, u16 mode) {
  super_block* sb = inode->i_sb;
  ext4_sb_info* sbi = EXT4_SB(sb);
  ext4_incore_inode* ei = EXT4_I(inode);
  spin_lock(&sbi->s_next_gen_lock);
  inode->i_generation = sbi->s_next_generation++;
  spin_unlock(&sbi->s_next_gen_lock);
  if (ext4_has_metadata_csum(sb)) {
    u8 le[4];
    ext4_put_le32(le, inode->i_ino);
    u32 c = ext4_chksum(sbi, sbi->s_checksum_seed, le, 4);
    ext4_put_le32(le, inode->i_generation);
    ei->i_checksum_seed = ext4_chksum(sbi, c, le, 4);
  }
  __atomic_store_n(&ei->i_state_bits, 0u, __ATOMIC_RELAXED);
  ext4_set_inode_state(inode, inode_state_new);
  ei->extra_isize = sbi->s_want_extra_isize;
  ei->i_inline_offset = 0;
  // Small files and directories start inside the inode where the volume
  // allows it.
  if (ext4_has_incompat(sb, incompat_inline_data) && (S_ISDIR(mode) || S_ISREG(mode)))
    ext4_set_inode_state(inode, inode_state_may_inline_data);
  if (ext4_has_incompat(sb, incompat_extents) && (S_ISDIR(mode) || S_ISREG(mode) || S_ISLNK(mode))) {
    ei->i_inode_flags |= inode_flag_extents;
    ext4_ext_tree_init(inode);
  }
}

}  // namespace

inode* __ext4_new_inode(jbd2_journal_handle* handle, inode* dir, u16 mode, const hashed_name* name, u32 goal,
                        const ext4_owner* owner, int handle_type, u32 line_no, int credits) {
  // A deleted directory takes no new entries.
  if (!dir || !dir->i_nlink) return static_cast<inode*>(ERR_PTR(-EPERM));
  super_block* sb = dir->i_sb;
  BUG_ON(!handle && credits <= 0);
  inode* inode = new_inode(sb);
  if (!inode) return static_cast<struct inode*>(ERR_PTR(-ENOMEM));
  u32 group, bit;
  int err = -ENOSPC;
  ext4_ialloc_handle ih{handle, handle_type, line_no, credits};
  u32 ino = inode_search_start(dir, mode, goal, name, &group, &bit)
                ? ext4_take_inode(sb, group, bit, S_ISDIR(mode), &ih, &err)
                : 0;
  handle = ih.h;
  if (!ino) goto fail;
  set_new_owner(inode, dir, mode, owner);
  init_new_inode(inode, dir, mode, ino);
  // A synchronous directory or volume: the creation is durable when the
  // operation returns.
  if (IS_DIRSYNC(inode) && ext4_handle_valid(handle)) handle->h_sync = true;
  // The bitmap called the number free while an inode of that number is
  // live: two inodes must never share it.
  if (insert_inode_locked(inode) < 0) {
    err = -EIO;
    goto fail;
  }
  init_new_inode_state(inode, mode);
  if (ext4_handle_valid(handle))
    EXT4_I(inode)->i_sync_transaction = EXT4_I(inode)->i_datasync_transaction = handle->h_transaction->t_id;
  err = ext4_mark_inode_dirty(handle, inode);
  if (err) {
    __ext4_std_error(sb, "__ext4_new_inode", line_no, err);
    // Its number goes back when it is dropped.
    clear_nlink(inode);
    unlock_new_inode(inode);
    iput(inode);
    return static_cast<struct inode*>(ERR_PTR(err));
  }
  return inode;

fail:
  if (err != -ENOSPC) __ext4_std_error(sb, "__ext4_new_inode", line_no, err);
  iput(inode);
  return static_cast<struct inode*>(ERR_PTR(err));
}

}  // namespace zelvo
