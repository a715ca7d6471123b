// Opening an ext4 file: the first open of a writable mount records where
// the volume is mounted, in the superblock, for tools that show it later;
// a file opened for writing gets its ordered-data record.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/mount.h>
#include <zelvo/string.h>

#include "ext4.h"

namespace zelvo {

namespace {

constexpr u32 mount_path_len = 64;

int sample_mount_path(super_block* sb, file* f) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if ((sbi->s_mount_flags & mount_flag_mntdir_sampled) || (sb->s_flags & MS_RDONLY)) return 0;
  sbi->s_mount_flags |= mount_flag_mntdir_sampled;
  char buf[mount_path_len] = {};
  path root = {f->f_path.mnt, f->f_path.mnt->mnt_root};
  char* cp = d_path(&root, buf, sizeof buf);
  if (IS_ERR(cp)) return 0;
  ext4_handle_guard handle(sb, 0, 1);
  if (handle.err) return handle.err;
  int err = ext4_journal_get_write_access(sb, sbi->s_sb_buffer);
  if (err) return err;
  u8* field = sbi->s_disk_super + s_last_mount_path;
  memset(field, 0, mount_path_len);
  strlcpy(reinterpret_cast<char*>(field), cp, mount_path_len);
  ext4_handle_dirty_super(handle.h, sb);
  return 0;
}

}  // namespace

int ext4_file_open(inode* inode, file* f) {
  int err = sample_mount_path(inode->i_sb, f);
  if (!err && (f->f_mode & FM_WRITE)) err = ext4_inode_attach_jinode(inode);
  return err ? err : generic_file_open(inode, f);
}

}  // namespace zelvo
