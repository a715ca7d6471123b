// File handles of a FAT volume: inodes in memory found by number and
// generation, parents found through the ".." cluster with "nfs".
#include <zelvo/exportfs.h>
#include <zelvo/ktest.h>

#include "ktest_fat.h"

namespace zelvo {
namespace {

using ktest::fat_disk;
using ktest::fat_kernel_mount;

// The dentry of a path of the mounted volume, with a reference.
dentry* lookup(const char* name) {
  path p;
  if (kern_path(name, 0, &p)) return nullptr;
  dentry* d = dget(p.dentry);
  path_put(&p);
  return d;
}

KTEST(fat_nfs, handles_find_cached_inodes_and_parents_through_dotdot) {
  fat_disk d("fat16_s1.zsp");
  KASSERT(d.ok());
  d.add();
  const char* const option_sets[] = {"nfs", nullptr};
  for (const char* options : option_sets) {
    fat_kernel_mount m(*d.disk, 0, options);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    super_block* sb = m.sb();
    auto* ops = static_cast<const export_operations*>(sb->s_export_op);
    KASSERT(ops && ops->fh_to_dentry && ops->fh_to_parent && ops->get_parent && !ops->encode_fh);
    dentry* dir = lookup("/dir");
    dentry* sub = lookup("/dir/sub");
    KASSERT(dir && sub);
    inode* in = sub->d_inode;
    const struct {
      u32 ino, gen;
      int len, type;
      long result;  // 0: the inode of /dir/sub
    } cases[] = {
        {in->i_ino, in->i_generation, 2, 1, 0},
        {in->i_ino, 0, 2, 1, 0},                     // no generation: any
        {in->i_ino, in->i_generation + 2, 2, 1, -ESTALE},
        {0, 0, 2, 1, -ESTALE},
        {2, 0, 2, 1, -ESTALE},
        {0x7fffff, 0, 2, 1, -ESTALE},                // not in memory
        {in->i_ino, in->i_generation, 1, 1, 1},      // too short: no result
    };
    for (const auto& c : cases) {
      fid id = {{c.ino, c.gen, 0, 0}};
      dentry* r = ops->fh_to_dentry(sb, &id, c.len, c.type);
      if (c.result == 1) {
        KEXPECT(r == nullptr);
      } else if (c.result) {
        KEXPECT_EQ(PTR_ERR(r), c.result);
      } else {
        KASSERT(r && !IS_ERR(r));
        KEXPECT(r->d_inode == in);
        dput(r);
      }
    }
    // The parent from the handle's second half.
    fid both = {{in->i_ino, in->i_generation, dir->d_inode->i_ino, dir->d_inode->i_generation}};
    dentry* r = ops->fh_to_parent(sb, &both, 4, 2);
    KASSERT(r && !IS_ERR(r));
    KEXPECT(r->d_inode == dir->d_inode);
    dput(r);
    // ".." names the parent's cluster: found only with "nfs"; the root's
    // children name cluster 0, the root.
    dentry* p = ops->get_parent(sub);
    dentry* pr = ops->get_parent(dir);
    if (options) {
      KASSERT(!IS_ERR(p) && !IS_ERR(pr));
      KEXPECT(p->d_inode == dir->d_inode);
      KEXPECT(pr->d_inode == sb->s_root->d_inode);
      dput(p);
      dput(pr);
    } else {
      KEXPECT_EQ(PTR_ERR(p), -ESTALE);
      KEXPECT_EQ(PTR_ERR(pr), -ESTALE);
    }
    dput(sub);
    dput(dir);
  }
}

}  // namespace
}  // namespace zelvo
