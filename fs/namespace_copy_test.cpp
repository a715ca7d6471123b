// New mount namespaces: the copy of the tree made on clone or unshare, the
// task's root and working directory moving to it, independence of private
// mounts, and shared mounts that keep propagating between the two.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "ktest_mount.h"

namespace zelvo {
namespace {

// A copy of the test namespace, and switching the current task between
// the original and the copy.
struct copied_ns {
  ktest::mount_ns& t;
  fs_struct* fs = copy_fs_struct(t.fs);
  mnt_namespace* ns;
  explicit copied_ns(ktest::mount_ns& orig) : t(orig), ns(copy_mnt_ns(CLONE_NEWNS, orig.ns, nullptr, fs)) {}
  ~copied_ns() {
    enter_original();
    free_fs_struct(fs);
    if (!IS_ERR(ns)) put_mnt_ns(ns);
  }
  copied_ns(const copied_ns&) = delete;
  copied_ns& operator=(const copied_ns&) = delete;

  void enter_copy() {
    get_current()->nsproxy->mnt_ns = ns;
    get_current()->fs = fs;
  }
  void enter_original() {
    get_current()->nsproxy->mnt_ns = t.ns;
    get_current()->fs = t.fs;
  }
};

KTEST(mnt_ns, a_new_namespace_copies_the_tree_and_moves_root_and_cwd) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/a", "/b"}), 0);
  KEXPECT_EQ(t.mount("outer", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/a/x"), 0);
  KEXPECT_EQ(t.mount("inner", "/a/x", "ramfs", 0), 0);
  path a;
  KASSERT_EQ(kern_path("/a", WALK_FOLLOW, &a), 0);
  set_fs_pwd(t.fs, &a);
  path_put(&a);

  copied_ns c(t);
  KASSERT(!IS_ERR(c.ns));
  KEXPECT(c.ns != t.ns);
  KEXPECT(c.ns->proc_inum != 0u);
  KEXPECT(c.ns->proc_inum != t.ns->proc_inum);
  KEXPECT_EQ(atomic_read(&c.ns->count), 1);
  KEXPECT_EQ(atomic_read(&t.ns->count), 1);  // the copy keeps no reference on its source

  // The copies, in pre-order, each in the new namespace and none shared
  // with the original.
  const char* names[] = {"rootfs", "outer", "inner"};
  int n = 0;
  mount* m;
  list_for_each_entry(m, &c.ns->list, mnt_list) {
    KASSERT(n < 3);
    KEXPECT_STREQ(m->mnt_devname, names[n]);
    KEXPECT(m->mnt_ns == c.ns);
    KEXPECT(m->mnt_parent->mnt_ns == c.ns);
    n++;
  }
  KEXPECT_EQ(n, 3);
  mount* copy_root = c.ns->root;
  mount* copy_a = list_entry(copy_root->mnt_list.next, mount, mnt_list);
  KEXPECT(copy_root != real_mount(t.root));
  KEXPECT(copy_root->mnt.mnt_sb == t.root->mnt_sb);
  KEXPECT(c.fs->root.mnt == &copy_root->mnt);
  KEXPECT(c.fs->pwd.mnt == &copy_a->mnt);
  KEXPECT(t.fs->pwd.mnt == &t.at("/a")->mnt);

  // A private mount made in one namespace is not seen in the other.
  c.enter_copy();
  KEXPECT_EQ(t.mount("copy-only", "/b", "ramfs", 0), 0);
  KEXPECT(t.mounted_at("/b") != nullptr);
  KEXPECT_EQ(t.umount("/a/x"), 0);
  c.enter_original();
  KEXPECT(t.mounted_at("/b") == nullptr);
  KEXPECT(t.mounted_at("/a/x") != nullptr);
}

KTEST(mnt_ns, without_the_flag_the_same_namespace_is_shared) {
  ktest::mount_ns t;
  int count = atomic_read(&t.ns->count);
  mnt_namespace* same = copy_mnt_ns(CLONE_FS, t.ns, nullptr, nullptr);
  KEXPECT(same == t.ns);
  KEXPECT_EQ(atomic_read(&t.ns->count), count + 1);
  put_mnt_ns(same);
  KEXPECT_EQ(atomic_read(&t.ns->count), count);
}

KTEST(mnt_ns, shared_mounts_propagate_between_namespaces_until_made_private) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/s", "/sl"}), 0);
  KEXPECT_EQ(t.mount("none", "/s", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdirs({"/s/d", "/s/e"}), 0);
  KEXPECT_EQ(t.mount("none", "/s", nullptr, MOUNT_SHARED), 0);
  copied_ns c(t);
  KASSERT(!IS_ERR(c.ns));

  // The copy is a peer of its source.
  mount* orig_s = t.at("/s");
  c.enter_copy();
  mount* copy_s = t.at("/s");
  KEXPECT(copy_s != orig_s);
  KEXPECT_EQ(copy_s->mnt_group_id, orig_s->mnt_group_id);

  // Mount and unmount both ways.
  c.enter_original();
  KEXPECT_EQ(t.mount("from-orig", "/s/d", "ramfs", 0), 0);
  c.enter_copy();
  mount* seen = t.mounted_at("/s/d");
  KASSERT(seen != nullptr);
  KEXPECT_STREQ(seen->mnt_devname, "from-orig");
  KEXPECT(seen->mnt_ns == c.ns);
  KEXPECT_EQ(t.umount("/s/d"), 0);
  c.enter_original();
  KEXPECT(t.mounted_at("/s/d") == nullptr);

  // Made private in the copy, it stops receiving the original's mounts;
  // the original, alone in its group now, keeps its ID.
  c.enter_copy();
  KEXPECT_EQ(t.mount("none", "/s", nullptr, MOUNT_PRIVATE), 0);
  KEXPECT_EQ(t.at("/s")->mnt_group_id, 0);
  c.enter_original();
  KEXPECT_EQ(t.mount("later", "/s/e", "ramfs", 0), 0);
  KEXPECT(t.at("/s")->mnt_group_id != 0);
  c.enter_copy();
  KEXPECT(t.mounted_at("/s/e") == nullptr);
  c.enter_original();
}

int count_mount(vfsmount* m, void* arg) {
  auto* seen = static_cast<int*>(arg);
  ++*seen;
  return real_mount(m)->mnt_ns ? -EINVAL : 0;  // copies belong to no namespace
}

KTEST(mnt_ns, collected_mounts_are_a_private_copy_of_the_tree_below_a_path) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/a", "/a/in", "/a/in/m", "/other"}), 0);
  KEXPECT_EQ(t.mount("none", "/a/in/m", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("none", "/other", "ramfs", 0), 0);
  path in;
  KASSERT_EQ(kern_path("/a/in", 0, &in), 0);
  vfsmount* copy = collect_mounts(&in);
  KASSERT(copy != nullptr);
  KEXPECT(copy->mnt_root == in.dentry);
  int seen = 0;
  KEXPECT_EQ(iterate_mounts(count_mount, &seen, copy), 0);
  KEXPECT_EQ(seen, 2);  // the copy of the root's part, and of /a/in/m
  drop_collected_mounts(copy);

  path other, root = {t.root, t.root->mnt_root};
  KASSERT_EQ(kern_path("/other", WALK_FOLLOW, &other), 0);
  KEXPECT(path_is_under(&other, &root));
  KEXPECT(!path_is_under(&root, &other));
  KEXPECT(!path_is_under(&other, &in));
  path_put(&other);
  path_put(&in);
}

}  // namespace
}  // namespace zelvo
