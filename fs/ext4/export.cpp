// File handles of an ext4 volume: an inode found by number and generation
// without a path, and a directory's parent found through its ".." entry.
#include "ext4.h"

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>

namespace zelvo {

// Numbers outside the volume's inodes, or reserved ones other than the
// root, are stale handles rather than reads of arbitrary inode slots.
inode* ext4_nfs_get_inode(super_block* sb, u64 ino, u32 generation) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if ((ino < sbi->s_first_inode && ino != EXT4_ROOT_INO) || ino > sbi->s_inode_count)
    return static_cast<inode*>(ERR_PTR(-ESTALE));
  inode* found = ext4_iget(sb, static_cast<u32>(ino));
  if (IS_ERR(found)) return found;
  if (generation && found->i_generation != generation) {
    iput(found);
    return static_cast<inode*>(ERR_PTR(-ESTALE));
  }
  return found;
}

namespace {

dentry* ext4_fh_to_dentry(super_block* sb, fid* id, int fh_len, int fh_type) {
  return generic_fh_to_dentry(sb, id, fh_len, fh_type, ext4_nfs_get_inode);
}

dentry* ext4_fh_to_parent(super_block* sb, fid* id, int fh_len, int fh_type) {
  return generic_fh_to_parent(sb, id, fh_len, fh_type, ext4_nfs_get_inode);
}

dentry* ext4_get_parent(dentry* child) {
  s64 ino = ext4_find_entry(child->d_inode, "..", 2);
  if (ino < 0) return static_cast<dentry*>(ERR_PTR(static_cast<long>(ino)));
  if (ino == 0) return static_cast<dentry*>(ERR_PTR(-ENOENT));
  return d_obtain_alias(ext4_iget(child->d_sb, static_cast<u32>(ino)));
}

}  // namespace

const export_operations ext4_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = ext4_fh_to_dentry,
    .fh_to_parent = ext4_fh_to_parent,
    .get_name = nullptr,
    .get_parent = ext4_get_parent,
    .commit_metadata = nullptr,
};

}  // namespace zelvo
