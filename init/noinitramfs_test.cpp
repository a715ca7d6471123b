// The rootfs that boot prepares: the console node and the mount point.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>

#include "../fs/ktest_vfs.h"

namespace zelvo {

int default_rootfs();

namespace {

KTEST(rootfs, boot_makes_dev_console_and_root) {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  KEXPECT_EQ(default_rootfs(), 0);
  path p;
  KASSERT(kern_path("/dev/console", 0, &p) == 0);
  KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFCHR | 0600);
  KEXPECT_EQ(p.dentry->d_inode->i_rdev, MKDEV(5, 1));
  path_put(&p);
  KASSERT(kern_path("/root", 0, &p) == 0);
  KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFDIR | 0700);
  path_put(&p);
  // Made twice: the first step already fails, and nothing more is tried.
  KEXPECT_EQ(default_rootfs(), -EEXIST);
}

}  // namespace
}  // namespace zelvo
