// File handles of an ext4 volume: a handle finds its inode by number and
// generation, numbers outside the volume's inodes and stale generations
// give ESTALE, and a directory's parent comes from its ".." entry.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/exportfs.h>
#include <zelvo/ktest.h>

#include "ktest_ext4.h"

namespace zelvo {
namespace {

constexpr int FILEID_INO32_GEN = 1;
constexpr int FILEID_INO32_GEN_PARENT = 2;
constexpr u32 LOST_FOUND_INO = 11;

// The inode number a decoded dentry stands for, or its error.
long decoded(dentry* d) {
  if (IS_ERR_OR_NULL(d)) return d ? PTR_ERR(d) : 0;
  long ino = static_cast<long>(d->d_inode->i_ino);
  dput(d);
  return ino;
}

KTEST(ext4_export, handles_find_inodes_and_parents) {
  ktest::ext4_image img("ext4_1k.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size);
  KASSERT(m.mounted());
  super_block* sb = m.mnt->mnt_sb;
  auto* ops = static_cast<const export_operations*>(sb->s_export_op);
  KASSERT(ops && ops->fh_to_dentry && ops->fh_to_parent && ops->get_parent);
  inode* lost = ext4_iget(sb, LOST_FOUND_INO);
  KASSERT(!IS_ERR(lost));
  u32 gen = lost->i_generation;
  u32 count = EXT4_SB(sb)->s_inode_count;
  const struct {
    u32 ino, gen;
    long want;
  } handles[] = {
      {EXT4_ROOT_INO, 0, EXT4_ROOT_INO},  {LOST_FOUND_INO, gen, LOST_FOUND_INO}, {LOST_FOUND_INO, 0, LOST_FOUND_INO},
      {LOST_FOUND_INO, gen + 1, -ESTALE}, {0, 0, -ESTALE},                       {1, 0, -ESTALE},
      {count + 1, 0, -ESTALE},
  };
  for (const auto& h : handles) {
    fid id{{h.ino, h.gen, 0, 0}};
    KEXPECT_EQ(decoded(ops->fh_to_dentry(sb, &id, 2, FILEID_INO32_GEN)), h.want);
    // The same inode named as the parent of a handle.
    fid parent{{EXT4_ROOT_INO, 0, h.ino, h.gen}};
    KEXPECT_EQ(decoded(ops->fh_to_parent(sb, &parent, 4, FILEID_INO32_GEN_PARENT)), h.want);
  }
  dentry* dir = d_obtain_alias(lost);
  KASSERT(!IS_ERR(dir));
  KEXPECT_EQ(decoded(ops->get_parent(dir)), static_cast<long>(EXT4_ROOT_INO));
  dput(dir);
}

}  // namespace
}  // namespace zelvo
