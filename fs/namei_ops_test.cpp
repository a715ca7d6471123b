// Creating, linking, removing and renaming names through the calls.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

struct tree_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::kernel_args args;
  inode* find(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return nullptr;
    inode* i = p.dentry->d_inode;
    path_put(&p);
    return i;
  }
};

KTEST(namei_ops, make_and_remove) {
  tree_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0777), 0);
  KEXPECT_EQ(e.find("d")->i_mode, S_IFDIR | 0755);
  KEXPECT_EQ(sys_mkdir(e.args("d/e/"), 0700), 0);
  KEXPECT_EQ(sys_mknod(e.args("d/fifo"), S_IFIFO | 0666, 0), 0);
  KEXPECT(S_ISFIFO(e.find("d/fifo")->i_mode));
  KEXPECT_EQ(sys_mknod(e.args("d/reg"), 0600, 0), 0);
  KEXPECT(S_ISREG(e.find("d/reg")->i_mode));
  // Device numbers arrive in the user encoding.
  u32 user_dev = (300u & 0xff) | (8u << 8) | ((300u & 0xfff00) << 12);
  KEXPECT_EQ(sys_mknod(e.args("d/chr"), S_IFCHR | 0600, user_dev), 0);
  KEXPECT_EQ(e.find("d/chr")->i_rdev, MKDEV(8, 300));
  KEXPECT_EQ(sys_unlink(e.args("d/chr")), 0);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_mkdir(e.args("d"), 0777), -EEXIST},
      {sys_mkdir(e.args("x/y"), 0777), -ENOENT},
      {sys_mknod(e.args("d/dir"), S_IFDIR | 0777, 0), -EPERM},
      {sys_mknod(e.args("d/bad"), 0170000, 0), -EINVAL},
      {sys_mknod(e.args("d/slash/"), S_IFIFO | 0666, 0), -ENOENT},
      {sys_rmdir(e.args("d")), -ENOTEMPTY},
      {sys_rmdir(e.args("d/.")), -EINVAL},
      {sys_rmdir(e.args("d/..")), -ENOTEMPTY},
      {sys_rmdir(e.args("/")), -EBUSY},
      {sys_rmdir(e.args("d/reg")), -ENOTDIR},
      {sys_rmdir(e.args("d/none")), -ENOENT},
      {sys_unlink(e.args("d/e")), -EISDIR},
      {sys_unlink(e.args("d/.")), -EISDIR},
      {sys_unlink(e.args("d/reg/")), -ENOTDIR},
      {sys_unlink(e.args("d/none")), -ENOENT},
      {sys_unlinkat(AT_FDCWD, e.args("d/reg"), 1), -EINVAL},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  KEXPECT_EQ(sys_unlink(e.args("d/fifo")), 0);
  KEXPECT_EQ(sys_unlinkat(AT_FDCWD, e.args("d/reg"), 0), 0);
  KEXPECT_EQ(sys_unlinkat(AT_FDCWD, e.args("d/e"), AT_REMOVEDIR), 0);
  KEXPECT(e.find("d/e") == nullptr);
  u32 links = e.m.dir()->i_nlink;
  KEXPECT_EQ(sys_rmdir(e.args("d")), 0);
  KEXPECT_EQ(e.m.dir()->i_nlink, links - 1);
  KEXPECT_EQ(sys_rmdir(e.args("d")), -ENOENT);
}

KTEST(namei_ops, sticky_directories_and_protected_links) {
  tree_env e;
  if (!cred_jar) cred_init();
  KEXPECT_EQ(sys_mkdir(e.args("t"), 0777), 0);
  KEXPECT_EQ(sys_mknod(e.args("t/f"), 0666, 0), 0);
  inode* dir = e.find("t");
  dir->i_mode = S_IFDIR | 01777;
  dir->i_uid = kuid_t{2000};
  cred* c = prepare_creds();
  c->fsuid = kuid_t{1000};
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  KEXPECT_EQ(sys_unlink(e.args("t/f")), -EPERM);  // owned by root, in a sticky directory of 2000
  KEXPECT_EQ(sys_rename(e.args("t/f"), e.args("t/g")), -EPERM);
  KEXPECT_EQ(sys_link(e.args("t/f"), e.args("t/h")), 0);
  KEXPECT_EQ(sys_linkat(AT_FDCWD, e.args(""), AT_FDCWD, e.args("t/i"), AT_EMPTY_PATH), -ENOENT);
  sysctl_protected_hardlinks = 1;
  e.find("t/f")->i_mode = S_IFREG | 0644;  // not writable by the caller
  KEXPECT_EQ(sys_link(e.args("t/f"), e.args("t/j")), -EPERM);
  sysctl_protected_hardlinks = 0;
  revert_creds(old);
  put_cred(c);
  KEXPECT_EQ(sys_unlink(e.args("t/f")), 0);
  KEXPECT_EQ(sys_unlink(e.args("t/h")), 0);
}

KTEST(namei_ops, links_and_renames) {
  tree_env e;
  KEXPECT_EQ(sys_mkdir(e.args("a"), 0777), 0);
  KEXPECT_EQ(sys_mkdir(e.args("a/sub"), 0777), 0);
  KEXPECT_EQ(sys_mkdir(e.args("b"), 0777), 0);
  KEXPECT_EQ(sys_mkdir(e.args("full"), 0777), 0);
  KEXPECT_EQ(sys_mknod(e.args("full/x"), 0644, 0), 0);
  KEXPECT_EQ(sys_mknod(e.args("a/f"), 0644, 0), 0);
  inode* f = e.find("a/f");
  KEXPECT_EQ(sys_link(e.args("a/f"), e.args("b/g")), 0);
  KEXPECT_EQ(f->i_nlink, 2u);
  KEXPECT(e.find("b/g") == f);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_link(e.args("a/f"), e.args("b/g")), -EEXIST},
      {sys_link(e.args("a"), e.args("b/a")), -EPERM},
      {sys_link(e.args("none"), e.args("b/n")), -ENOENT},
      {sys_linkat(AT_FDCWD, e.args("a/f"), AT_FDCWD, e.args("b/n"), 0x1), -EINVAL},
      {sys_rename(e.args("a"), e.args("a/sub/in")), -EINVAL},
      {sys_rename(e.args("a/sub"), e.args("a")), -ENOTEMPTY},
      {sys_rename(e.args("b"), e.args("full")), -ENOTEMPTY},
      {sys_rename(e.args("a/f"), e.args("b")), -EISDIR},
      {sys_rename(e.args("b"), e.args("a/f")), -ENOTDIR},
      {sys_rename(e.args("a/f/"), e.args("b/h")), -ENOTDIR},
      {sys_rename(e.args("a/none"), e.args("b/h")), -ENOENT},
      {sys_rename(e.args("a/.."), e.args("b/h")), -EBUSY},
      {sys_rename(e.args("a/f"), e.args("b/g")), 0},  // the same inode: nothing to do
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  KEXPECT_EQ(sys_unlink(e.args("a/f")), 0);
  KEXPECT_EQ(f->i_nlink, 1u);
  KEXPECT(e.find("b/g") == f);
  KEXPECT_EQ(sys_rename(e.args("b/g"), e.args("a/moved")), 0);
  KEXPECT(e.find("b/g") == nullptr);
  KEXPECT(e.find("a/moved") == f);
  // A directory moves with its contents and can replace an empty one.
  KEXPECT_EQ(sys_mkdir(e.args("b/empty"), 0777), 0);
  KEXPECT_EQ(sys_rename(e.args("a"), e.args("b/empty")), 0);
  KEXPECT(e.find("b/empty/moved") == f);
  KEXPECT(e.find("b/empty/sub/..") == e.find("b/empty"));
}

// Symbolic links kept in memory: the body is a copy in i_private.
void* copied_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, static_cast<char*>(d->d_inode->i_private));
  return nullptr;
}
const inode_operations copied_link_iops = {.follow_link = copied_follow_link};
int copied_symlink(inode* dir, dentry* d, const char* body) {
  inode* inode = new_inode(dir->i_sb);
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFLNK | 0777;
  inode->i_op = &copied_link_iops;
  size_t len = strlen(body) + 1;
  inode->i_private = kmalloc(len, GFP_KERNEL);
  memcpy(inode->i_private, body, len);
  d_instantiate(d, inode);
  dget(d);  // pinned, as ramfs pins its tree
  return 0;
}

KTEST(namei_ops, symbolic_links) {
  tree_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0777), 0);
  // ramfs keeps its link bodies in the page cache; the walk follows them.
  KEXPECT_EQ(sys_symlink(e.args("d"), e.args("r")), 0);
  KEXPECT(e.find("r/.") == e.find("d"));
  KEXPECT_EQ(sys_unlink(e.args("r")), 0);
  static inode_operations with_symlink;
  with_symlink = *e.m.dir()->i_op;
  with_symlink.symlink = copied_symlink;
  const inode_operations* saved = e.m.dir()->i_op;
  e.m.dir()->i_op = &with_symlink;
  KEXPECT_EQ(sys_symlink(e.args("d"), e.args("l")), 0);
  KEXPECT_EQ(sys_symlink(e.args("d"), e.args("l")), -EEXIST);
  KEXPECT_EQ(sys_symlink(e.args(""), e.args("m")), -ENOENT);
  KEXPECT(e.find("l/.") == e.find("d"));
  inode* link = e.find("l");
  KEXPECT(S_ISLNK(link->i_mode));
  kfree(link->i_private);
  KEXPECT_EQ(sys_unlink(e.args("l")), 0);
  e.m.dir()->i_op = saved;
}

}  // namespace
}  // namespace zelvo
