// Mounts: identifiers, write access against read-only instances and
// remounts, internal mounts, saved options; task roots and their copies.
#include <zelvo/errno.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/ktest.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "../kernel/ktest_process.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(mount, identifiers_are_reused_lowest_first) {
  ktest::ramfs_mount a, b;
  // Earlier tests may still hold identifiers: b takes the lowest one free
  // after a's, and gets it back once freed while a later one is held.
  int first = real_mount(a.mnt)->mnt_id;
  int second = real_mount(b.mnt)->mnt_id;
  KEXPECT(second > first);
  KEXPECT(real_mount(a.mnt)->mnt_parent == real_mount(a.mnt));
  KEXPECT(real_mount(a.mnt)->mnt_mountpoint == a.root());
  {
    ktest::ramfs_mount c;
    mntput(b.mnt);
    b.mnt = static_cast<vfsmount*>(ERR_PTR(-ENOENT));
    ktest::ramfs_mount d;
    KEXPECT(real_mount(c.mnt)->mnt_id > second);
    KEXPECT_EQ(real_mount(d.mnt)->mnt_id, second);
  }
  kern_unmount(nullptr);
  kern_unmount(static_cast<vfsmount*>(ERR_PTR(-ENOMEM)));
}

KTEST(mount, write_access_and_read_only_remount) {
  ktest::ramfs_mount m;
  vfsmount* mnt = m.mnt;
  KEXPECT_EQ(mnt_want_write(mnt), 0);
  KEXPECT_EQ(sb_prepare_remount_readonly(m.sb()), -EBUSY);  // a writer holds it
  mnt_drop_write(mnt);
  KEXPECT_EQ(do_remount_sb(m.sb(), MS_RDONLY, nullptr, 0), 0);
  KEXPECT(m.sb()->s_flags & MS_RDONLY);
  KEXPECT_EQ(mnt_want_write(mnt), -EROFS);
  KEXPECT_EQ(do_remount_sb(m.sb(), 0, nullptr, 0), 0);
  KEXPECT_EQ(mnt_want_write(mnt), 0);
  mnt_drop_write(mnt);
  mnt->mnt_flags |= MNTF_READONLY;
  KEXPECT_EQ(__mnt_want_write(mnt), -EROFS);
}

KTEST(mount, saved_options_are_shown_escaped) {
  ktest::ramfs_mount plain;
  char buf[64];
  seq_file s = {};
  s.buf = buf;
  s.size = sizeof(buf);
  KEXPECT_EQ(generic_show_options(&s, plain.root()), 0);
  KEXPECT_EQ(s.count, 0u);
  ktest::ramfs_mount m("mode=700,x y");
  KASSERT(!IS_ERR(m.mnt));
  KEXPECT_EQ(generic_show_options(&s, m.root()), 0);
  buf[s.count] = 0;
  KEXPECT_STREQ(buf, ",mode=700,x\\040y");
}

KTEST(fs_struct, a_copy_takes_references_and_changes_apart) {
  ktest::ramfs_mount m;
  u32 base = m.root()->d_count;
  fs_struct* parent = copy_fs_struct(&init_fs);
  KASSERT(parent != nullptr);
  path root = {m.mnt, m.root()};
  set_fs_root(parent, &root);
  set_fs_pwd(parent, &root);
  parent->umask = 077;
  u32 count = m.root()->d_count;
  fs_struct* child = copy_fs_struct(parent);
  KEXPECT_EQ(child->umask, 077);
  KEXPECT(path_equal(&child->root, &root));
  KEXPECT_EQ(m.root()->d_count, count + 2);
  dentry* sub = d_alloc_name(m.root(), "sub");
  KEXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), sub, 0755), 0);
  d_rehash(sub);
  path elsewhere = {m.mnt, sub};
  set_fs_pwd(child, &elsewhere);
  KEXPECT(parent->pwd.dentry == m.root());
  KEXPECT(child->pwd.dentry == sub);
  free_fs_struct(child);
  free_fs_struct(parent);
  KEXPECT_EQ(m.root()->d_count, base + 1);  // the child sub holds its parent
  dput(sub);
}

KTEST(fs_struct, sharers_unshare_and_the_last_one_out_frees) {
  ktest::ramfs_mount m;
  path root = {m.mnt, m.root()};
  u32 base = m.root()->d_count;
  fs_struct* shared = copy_fs_struct(&init_fs);
  set_fs_root(shared, &root);
  set_fs_pwd(shared, &root);
  shared->users = 2;
  {
    ktest::test_task a;
    ktest::test_task b;
    a->fs = b->fs = shared;
    // b is current: unsharing gives it its own copy.
    KEXPECT_EQ(sys_unshare(CLONE_FS), 0);
    KEXPECT(b->fs != shared);
    KEXPECT_EQ(shared->users, 1);
    KEXPECT(path_equal(&b->fs->pwd, &root));
    KEXPECT_EQ(m.root()->d_count, base + 4);
    exit_fs(b.get());
    KEXPECT_EQ(m.root()->d_count, base + 2);
    exit_fs(a.get());
    KEXPECT(a->fs == nullptr);
  }
  KEXPECT_EQ(m.root()->d_count, base);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// A directory named name under parent, made directly in its file system.
dentry* make_dir(dentry* parent, const char* name) {
  mutex_lock(&parent->d_inode->i_mutex);
  dentry* d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
  if (!IS_ERR(d) && vfs_mkdir(parent->d_inode, d, 0755)) {
    dput(d);
    d = static_cast<dentry*>(ERR_PTR(-EIO));
  }
  mutex_unlock(&parent->d_inode->i_mutex);
  return d;
}

// A ramfs mount holding the directory x/y, as a file system would build
// it before handing the mount to mount_subtree.
vfsmount* tree_with_x_y() {
  vfsmount* mnt = vfs_kern_mount(ktest::ramfs_type(), 0, "none", nullptr);
  if (IS_ERR(mnt)) return mnt;
  dentry* x = make_dir(mnt->mnt_root, "x");
  if (!IS_ERR(x)) {
    dentry* y = make_dir(x, "y");
    if (!IS_ERR(y)) dput(y);
    dput(x);
  }
  return mnt;
}

KTEST(mount, a_subtree_is_found_below_a_private_tree_and_its_mount_consumed) {
  vfsmount* mnt = tree_with_x_y();
  KASSERT(!IS_ERR(mnt));
  super_block* sb = mnt->mnt_sb;
  int active = atomic_read(&sb->s_active);
  dentry* found = mount_subtree(mnt, "x/y");
  KASSERT(!IS_ERR(found));
  KEXPECT(found->d_parent->d_parent == sb->s_root);
  KEXPECT_EQ(strcmp(found->d_name.name, "y"), 0);
  // The mount is gone; the super block lives on through the active
  // reference handed to the caller, who holds s_umount for writing.
  KEXPECT_EQ(atomic_read(&sb->s_active), active);
  KEXPECT(!down_read_trylock(&sb->s_umount));
  up_write(&sb->s_umount);
  dput(found);
  deactivate_super(sb);

  // A failed walk gives its error, and the mount still goes with it.
  mnt = tree_with_x_y();
  KASSERT(!IS_ERR(mnt));
  sb = mnt->mnt_sb;
  atomic_inc(&sb->s_active);  // keeps the super block to look at
  KEXPECT_EQ(PTR_ERR(mount_subtree(mnt, "x/none")), -ENOENT);
  KEXPECT_EQ(atomic_read(&sb->s_active), 1);
  KEXPECT(down_write_trylock(&sb->s_umount));
  deactivate_locked_super(sb);
}

}  // namespace
}  // namespace zelvo
