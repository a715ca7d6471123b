// Directories of objects through the VFS: listing in several calls by hash
// positions, link counts, duplicates, renames and moves, removal that
// leaves child directories, and attribute changes kept in the nodes.
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/readdir.h>

#include "ktest_sysfs.h"

namespace zelvo {
namespace {

// The names of one getdents64 answer of n bytes, appended to out as
// "name/"; the number of records.
int list_once(ktest::sysfs_env& e, s32 fd, u32 n, char* out) {
  s32 got = sys_getdents64(static_cast<u32>(fd), e.ubuf, n);
  int records = 0;
  for (s32 at = 0; at < got;) {
    const char* rec = e.buf + at;
    u16 reclen = static_cast<u16>(static_cast<u8>(rec[16]) | static_cast<u8>(rec[17]) << 8);
    strlcat(out, rec + 19, 512);
    strlcat(out, "/", 512);
    at += reclen;
    records++;
  }
  return records;
}

int count_of(const char* list, const char* name) {
  char key[32] = "/";
  strlcat(key, name, sizeof(key));
  strlcat(key, "/", sizeof(key));
  char padded[520] = "/";
  strlcat(padded, list, sizeof(padded));
  int n = 0;
  for (const char* p = padded; (p = strstr(p, key)); p++) n++;
  return n;
}

attribute file_attrs[] = {{"f0", 0444}, {"f1", 0444}, {"f2", 0444}, {"f3", 0444}, {"f4", 0444}};

KTEST(sysfs_dir, listing_in_small_steps_returns_every_entry_once) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_list");
  for (attribute& a : file_attrs) KASSERT(sysfs_create_file(o, &a) == 0);
  ktest::test_kobj sub("sub", o);
  s32 fd = e.open("zt_list", O_RDONLY | O_DIRECTORY);
  KASSERT(fd >= 0);

  char names[512] = "";
  int calls = 0;
  // 32 bytes hold one record of these names: every call returns one.
  while (list_once(e, fd, 32, names) > 0) calls++;
  KEXPECT_EQ(calls, 8);
  const char* expected[] = {".", "..", "f0", "f1", "f2", "f3", "f4", "sub"};
  for (const char* n : expected) KEXPECT_EQ(count_of(names, n), 1);
  file* f = e.fd_file(fd);
  KEXPECT_EQ(f->f_pos, 0x7FFFFFFF);
  fput(f);
  // Seeking back lists everything again.
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 0, 0), 0);
  names[0] = 0;
  KEXPECT_EQ(list_once(e, fd, 4096, names), 8);
  KEXPECT_EQ(list_once(e, fd, 4096, names), 0);
  sys_close(static_cast<u32>(fd));
  for (attribute& a : file_attrs) sysfs_remove_file(o, &a);
}

KTEST(sysfs_dir, names_of_one_hash_are_both_found_and_listed_one_per_call) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_same_hash");
  // These two names hash alike; the name orders them.
  attribute first = {"ztaal", 0444}, second = {"ztaba", 0444};
  KASSERT(sysfs_name_hash(nullptr, first.name) == sysfs_name_hash(nullptr, second.name));
  KASSERT(sysfs_create_file(o, &second) == 0);
  KASSERT(sysfs_create_file(o, &first) == 0);
  kstat st;
  KEXPECT_EQ(vfs_stat(e.name("zt_same_hash/ztaal"), &st), 0);
  KEXPECT_EQ(vfs_stat(e.name("zt_same_hash/ztaba"), &st), 0);
  s32 fd = e.open("zt_same_hash", O_RDONLY | O_DIRECTORY);
  KASSERT(fd >= 0);
  char names[512] = "";
  while (list_once(e, fd, 32, names) > 0) {
  }
  KEXPECT_STREQ(names, "./../ztaal/ztaba/");
  sys_close(static_cast<u32>(fd));
  sysfs_remove_file(o, &first);
  sysfs_remove_file(o, &second);
}

KTEST(sysfs_dir, link_counts_follow_child_directories) {
  ktest::sysfs_env e;
  ktest::test_kobj a("zt_a");
  ktest::test_kobj b("zt_b");
  kstat st;
  auto nlink = [&](const char* path) { return vfs_stat(e.name(path), &st) ? 0u : st.nlink; };
  KEXPECT_EQ(nlink("zt_a"), 2u);
  {
    ktest::test_kobj c("c", a);
    ktest::test_kobj d("d", a);
    KEXPECT_EQ(nlink("zt_a"), 4u);
    KEXPECT_EQ(kobject_move(c, b), 0);
    KEXPECT_EQ(nlink("zt_a"), 3u);
    KEXPECT_EQ(nlink("zt_b"), 3u);
    KEXPECT_EQ(nlink("zt_b/c"), 2u);
    KEXPECT_EQ(nlink("zt_a/c"), 0u);
  }
  KEXPECT_EQ(nlink("zt_a"), 2u);
  KEXPECT_EQ(nlink("zt_b"), 2u);
}

KTEST(sysfs_dir, duplicates_and_renames_leave_the_tree_unchanged) {
  ktest::sysfs_env e;
  ktest::test_kobj a("zt_a");
  ktest::test_kobj x("x", a);
  ktest::test_kobj y("y", a);
  kstat st;
  KASSERT(vfs_stat(e.name("zt_a"), &st) == 0);
  u32 links = st.nlink;

  kobject* dup = static_cast<kobject*>(kzalloc(sizeof(kobject), GFP_KERNEL));
  kobject_init(dup, &ktest::probe_ktype);
  KEXPECT_EQ(kobject_add(dup, a, "x"), -EEXIST);
  kobject_put(dup);
  KEXPECT_EQ(vfs_stat(e.name("zt_a"), &st), 0);
  KEXPECT_EQ(st.nlink, links);

  KEXPECT_EQ(sysfs_rename_dir(x, "x"), 0);
  KEXPECT_EQ(sysfs_rename_dir(x, "y"), -EEXIST);
  KEXPECT_EQ(vfs_stat(e.name("zt_a/x"), &st), 0);
  KEXPECT_EQ(sysfs_rename_dir(x, "z"), 0);
  KEXPECT_EQ(vfs_stat(e.name("zt_a/x"), &st), -ENOENT);
  KEXPECT_EQ(vfs_stat(e.name("zt_a/z"), &st), 0);
}

KTEST(sysfs_dir, removing_a_directory_keeps_its_child_directories) {
  ktest::sysfs_env e;
  ktest::test_kobj parent("zt_parent");
  attribute f = {"f", 0444};
  KASSERT(sysfs_create_file(parent, &f) == 0);
  ktest::test_kobj child("child", parent);
  sysfs_dirent* parent_sd = sysfs_get(parent->sd);
  sysfs_dirent* child_sd = child->sd;

  sysfs_remove_dir(parent);
  KEXPECT(parent_sd->s_flags & SYSFS_FLAG_REMOVED);
  KEXPECT(!(child_sd->s_flags & SYSFS_FLAG_REMOVED));
  KEXPECT(child_sd->s_parent == parent_sd);
  KEXPECT(RB_EMPTY_NODE(&child_sd->s_rb) == false);
  KEXPECT_EQ(parent_sd->s_dir.subdirs, 1u);  // the child, and no file
  kstat st;
  KEXPECT_EQ(vfs_stat(e.name("zt_parent"), &st), -ENOENT);
  sysfs_put(parent_sd);
}

KTEST(sysfs_dir, attribute_changes_survive_the_inode) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_attrs");
  attribute f = {"f", 0644};
  KASSERT(sysfs_create_file(o, &f) == 0);
  KEXPECT_EQ(sys_chmod(e.name("zt_attrs/f"), 0600), 0);
  KEXPECT_EQ(sys_chown(e.name("zt_attrs/f"), 12, 34), 0);
  // Nothing holds the dentries: dropping them evicts the inodes.
  shrink_dcache_sb(ktest::sysfs_test_mnt()->mnt_sb);
  kstat st;
  KEXPECT_EQ(vfs_stat(e.name("zt_attrs/f"), &st), 0);
  KEXPECT_EQ(st.mode, S_IFREG | 0600);
  KEXPECT_EQ(st.uid, 12u);
  KEXPECT_EQ(st.gid, 34u);
  KEXPECT_EQ(st.size, 4096);
  // A change from the owner reaches the inode made afresh.
  KEXPECT_EQ(sysfs_chmod_file(o, &f, 0444), 0);
  KEXPECT_EQ(vfs_stat(e.name("zt_attrs/f"), &st), 0);
  KEXPECT_EQ(st.mode, S_IFREG | 0444);
  attribute missing = {"missing", 0444};
  KEXPECT_EQ(sysfs_chmod_file(o, &missing, 0400), -ENOENT);

  path p;
  KASSERT(kern_path("zt_attrs/f", 0, &p) == 0);
  inode* ino = p.dentry->d_inode;
  KEXPECT_EQ(ino->i_op->setxattr(p.dentry, "security.label", "x", 1, 0), -EOPNOTSUPP);
  KEXPECT_EQ(ino->i_op->setxattr(p.dentry, "user.x", "x", 1, 0), -EINVAL);
  path_put(&p);
  sysfs_remove_file(o, &f);
}

}  // namespace
}  // namespace zelvo
