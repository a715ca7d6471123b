// File handles of FAT volumes (for NFS): a handle names an inode by number
// and generation among the inodes in memory only, since FAT has no stable
// inode numbers on disk; a directory's parent is found from the cluster
// its ".." entry names, through the directory hash the "nfs" option fills.
#include <zelvo/buffer_head.h>
#include <zelvo/dcache.h>
#include <zelvo/exportfs.h>

#include "fat.h"

namespace zelvo {

namespace {

// The inode numbers that never name an exported file.
inline constexpr u64 FAT_NFS_REFUSED_INO[] = {0, 2};

inode* fat_nfs_get_inode(super_block* sb, u64 ino, u32 generation) {
  for (u64 refused : FAT_NFS_REFUSED_INO)
    if (ino == refused) return nullptr;
  if (ino > 0xffffffffu) return nullptr;
  inode* in = ilookup(sb, static_cast<u32>(ino));
  if (in && generation && in->i_generation != generation) {
    iput(in);
    in = nullptr;
  }
  return in;
}

dentry* fat_fh_to_dentry(super_block* sb, fid* id, int fh_len, int fh_type) {
  return generic_fh_to_dentry(sb, id, fh_len, fh_type, fat_nfs_get_inode);
}

dentry* fat_fh_to_parent(super_block* sb, fid* id, int fh_len, int fh_type) {
  return generic_fh_to_parent(sb, id, fh_len, fh_type, fat_nfs_get_inode);
}

// The directory in memory whose first cluster is logstart, with a
// reference; the root is hashed under 0, as ".." entries name it.
inode* fat_dget(super_block* sb, int logstart) {
  fat_volume* v = MSDOS_SB(sb);
  inode* found = nullptr;
  spin_lock(&v->dir_hash_lock);
  fat_inode_info* i;
  hlist_for_each_entry(i, &v->dir_hashtable[fat_hash(logstart)], i_dir_hash) {
    if (i->i_logstart != logstart) continue;
    found = igrab(&i->vfs_inode);
    if (found) break;
  }
  spin_unlock(&v->dir_hash_lock);
  return found;
}

dentry* fat_get_parent(dentry* child) {
  super_block* sb = child->d_sb;
  buffer_head* bh = nullptr;
  fat_dir_entry* de;
  inode* parent = nullptr;
  if (!fat_get_dotdot_entry(child->d_inode, &bh, &de)) parent = fat_dget(sb, fat_get_start(MSDOS_SB(sb), de));
  brelse(bh);
  return d_obtain_alias(parent);
}

}  // namespace

const export_operations fat_export_ops = {
    .encode_fh = nullptr,
    .fh_to_dentry = fat_fh_to_dentry,
    .fh_to_parent = fat_fh_to_parent,
    .get_name = nullptr,
    .get_parent = fat_get_parent,
    .commit_metadata = nullptr,
};

}  // namespace zelvo
