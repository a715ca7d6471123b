// ramfs: mount options, link counts of directories, statfs, and the
// registry rules its types go through.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/ktest.h>
#include <zelvo/statfs.h>

#include "../ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(ramfs, mode_option_sets_the_root_mode_and_other_options_are_ignored) {
  ktest::ramfs_mount m("mode=1777,size=10");
  KASSERT(!IS_ERR(m.mnt));
  KEXPECT_EQ(m.dir()->i_mode, S_IFDIR | 01777);
  ktest::ramfs_mount bad("mode=8");
  KEXPECT_EQ(PTR_ERR(bad.mnt), -EINVAL);
  kstatfs st = {};
  KEXPECT_EQ(m.sb()->s_op->statfs(m.root(), &st), 0);
  KEXPECT_EQ(static_cast<u32>(st.f_type), RAMFS_MAGIC);
  KEXPECT_EQ(st.f_bsize, 4096);
  KEXPECT_EQ(st.f_namelen, 255);
}

KTEST(ramfs, directories_count_links_and_only_empty_ones_go) {
  ktest::ramfs_mount m;
  inode* root = m.dir();
  dentry* sub = d_alloc_name(m.root(), "sub");
  KEXPECT_EQ(root->i_op->mkdir(root, sub, 0755), 0);
  d_rehash(sub);
  KEXPECT_EQ(sub->d_inode->i_nlink, 2u);
  KEXPECT_EQ(root->i_nlink, 3u);
  dentry* f = d_alloc_name(sub, "f");
  KEXPECT_EQ(sub->d_inode->i_op->create(sub->d_inode, f, 0644, false), 0);
  d_rehash(f);
  KEXPECT_EQ(root->i_op->rmdir(root, sub), -ENOTEMPTY);
  // A child that is only a negative entry does not keep a directory busy.
  KEXPECT_EQ(sub->d_inode->i_op->unlink(sub->d_inode, f), 0);
  d_delete(f);
  dput(f);
  KEXPECT_EQ(root->i_op->rmdir(root, sub), 0);
  KEXPECT_EQ(root->i_nlink, 2u);
  d_delete(sub);
  dput(sub);
}

KTEST(ramfs, unmount_frees_a_populated_tree) {
  int before = get_nr_inodes();
  {
    ktest::ramfs_mount m;
    dentry* sub = d_alloc_name(m.root(), "sub");
    KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), sub, 0755), 0);
    d_rehash(sub);
    dentry* f = d_alloc_name(sub, "f");
    KEXPECT_EQ(sub->d_inode->i_op->mknod(sub->d_inode, f, S_IFCHR | 0600, MKDEV(1, 3)), 0);
    d_rehash(f);
    KEXPECT_EQ(f->d_inode->i_rdev, MKDEV(1, 3));
    dput(f);
    dput(sub);
    KEXPECT_EQ(get_nr_inodes(), before + 3);
  }
  KEXPECT_EQ(get_nr_inodes(), before);
}

KTEST(filesystems, registration_rules_and_subtypes) {
  ktest::ramfs_type();
  static fs_type a = {.name = "zt_fs", .fs_flags = 0, .mount = nullptr, .kill_sb = nullptr, .owner = nullptr, .next = nullptr, .fs_supers = {}};
  static fs_type same_name = a;
  static fs_type sub = {.name = "zt_sub", .fs_flags = FS_HAS_SUBTYPE, .mount = nullptr, .kill_sb = nullptr, .owner = nullptr, .next = nullptr, .fs_supers = {}};
  KEXPECT_EQ(register_filesystem(&a), 0);
  KEXPECT_EQ(register_filesystem(&a), -EBUSY);
  KEXPECT_EQ(register_filesystem(&same_name), -EBUSY);
  KEXPECT_EQ(register_filesystem(&sub), 0);
  KEXPECT(get_fs_type("zt_fs") == &a);
  KEXPECT(get_fs_type("zt_fs.x") == nullptr);
  KEXPECT(get_fs_type("zt_sub.") == &sub);
  KEXPECT(get_fs_type("zt_none") == nullptr);

  s32 n = sys_sysfs(3, 0, 0);
  KEXPECT(n >= 3);
  auto* buf = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  KEXPECT_EQ(sys_sysfs(2, static_cast<u32>(n - 1), __user_copy_kaddr(buf)), 0);
  KEXPECT_STREQ(buf, "zt_sub");
  KEXPECT_EQ(sys_sysfs(2, static_cast<u32>(n), __user_copy_kaddr(buf)), -EINVAL);
  strlcpy(buf, "zt_fs", 8);
  KEXPECT_EQ(sys_sysfs(1, __user_copy_kaddr(buf), 0), n - 2);
  buf[0] = 0;
  KEXPECT_EQ(sys_sysfs(1, __user_copy_kaddr(buf), 0), -ENOENT);
  KEXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
  int len = get_filesystem_list(buf);
  buf[len] = 0;
  KEXPECT(strstr(buf, "nodev\tramfs\n") != nullptr);
  kfree(buf);
  KEXPECT_EQ(unregister_filesystem(&sub), 0);
  KEXPECT_EQ(unregister_filesystem(&a), 0);
  KEXPECT_EQ(unregister_filesystem(&a), -EINVAL);
}

}  // namespace
}  // namespace zelvo
