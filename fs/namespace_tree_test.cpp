// Mount trees: propagation between peers and slaves, propagation changes,
// the busy check across peers, expiry and automounted submounts.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "ktest_mount.h"

namespace zelvo {
namespace {

KTEST(mount_tree, mounts_and_unmounts_propagate_to_peers_and_slaves) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/a", "/b"}), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_SHARED), 0);
  KEXPECT_EQ(t.mount("/a", "/b", nullptr, MOUNT_BIND), 0);
  mount* a = t.mounted_at("/a");
  mount* b = t.mounted_at("/b");
  KEXPECT(a->mnt_group_id != 0);
  KEXPECT_EQ(b->mnt_group_id, a->mnt_group_id);
  KEXPECT(IS_MNT_SHARED(b));

  KEXPECT_EQ(t.mkdirs({"/a/x", "/a/y", "/a/z"}), 0);
  KEXPECT_EQ(t.mount("px", "/a/x", "ramfs", 0), 0);
  mount* bx = t.mounted_at("/b/x");
  KASSERT(bx != nullptr);
  KEXPECT_STREQ(bx->mnt_devname, "px");
  KEXPECT(bx->mnt.mnt_sb == t.mounted_at("/a/x")->mnt.mnt_sb);

  // The copy under the peer is in use: the unmount is busy.
  path held;
  KASSERT(kern_path("/b/x", 0, &held) == 0);
  KEXPECT_EQ(t.umount("/a/x"), -EBUSY);
  path_put(&held);
  KEXPECT_EQ(t.umount("/a/x"), 0);
  KEXPECT(t.mounted_at("/b/x") == nullptr);

  // A slave receives from its master but sends nothing back.
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_SLAVE), 0);
  KEXPECT(b->mnt_master == a);
  KEXPECT_EQ(b->mnt_group_id, 0);
  KEXPECT_EQ(t.mount("py", "/a/y", "ramfs", 0), 0);
  KEXPECT(t.mounted_at("/b/y") != nullptr);
  KEXPECT_EQ(t.mount("bz", "/b/z", "ramfs", 0), 0);
  KEXPECT(t.mounted_at("/a/z") == nullptr);

  // Private: the lone peer gives back its group ID, the slave leaves.
  int group = a->mnt_group_id;
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_PRIVATE), 0);
  KEXPECT_EQ(a->mnt_group_id, 0);
  KEXPECT(b->mnt_master == nullptr);
  KEXPECT(list_empty(&a->mnt_slave_list));
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_SHARED), 0);
  KEXPECT_EQ(b->mnt_group_id, group);
}

KTEST(mount_tree, a_new_slave_takes_a_peer_with_the_same_root_as_master) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/a", "/b", "/c"}), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/a/d"), 0);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_SHARED), 0);
  KEXPECT_EQ(t.mount("/a/d", "/c", nullptr, MOUNT_BIND), 0);  // a peer with another root
  KEXPECT_EQ(t.mount("/a", "/b", nullptr, MOUNT_BIND), 0);
  mount* a = t.mounted_at("/a");
  mount* b = t.mounted_at("/b");
  mount* c = t.mounted_at("/c");
  KEXPECT_EQ(c->mnt_group_id, a->mnt_group_id);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_SLAVE), 0);
  KEXPECT(a->mnt_master == b);
  KEXPECT(c->mnt_group_id == b->mnt_group_id && c->mnt_group_id != 0);

  // A mount below /b reaches /a; a mount below /c's directory is not
  // visible through /c's root elsewhere and is not kept there.
  KEXPECT_EQ(t.mkdir("/b/e"), 0);
  KEXPECT_EQ(t.mount("pe", "/b/e", "ramfs", 0), 0);
  KEXPECT(t.mounted_at("/a/e") != nullptr);
  KEXPECT(t.mounted_at("/c/e") == nullptr);
  KEXPECT(list_empty(&c->mnt_mounts));
}

vfsmount* new_ramfs(const char* name) { return vfs_kern_mount(ktest::ramfs_type(), 0, name, nullptr); }

KTEST(mount_tree, expiry_needs_two_scans_without_use) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  mount* m = t.mounted_at("/a");
  local_list expiry;
  mnt_set_expiry(&m->mnt, &expiry);

  mark_mounts_for_expiry(&expiry);
  KEXPECT_EQ(m->mnt_expiry_mark, 1);
  KEXPECT(t.exists("/a/."));  // a use in between clears the mark
  KEXPECT_EQ(m->mnt_expiry_mark, 0);
  mark_mounts_for_expiry(&expiry);
  KEXPECT(!list_empty(&expiry));
  mark_mounts_for_expiry(&expiry);
  KEXPECT(list_empty(&expiry));
  KEXPECT(t.mounted_at("/a") == nullptr);

  // The same through umount's expire flag.
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.umount("/a", UMOUNT_EXPIRE | UMOUNT_DETACH), -EINVAL);
  KEXPECT_EQ(t.umount("/a", UMOUNT_EXPIRE), -EAGAIN);
  KEXPECT(t.exists("/a/."));
  KEXPECT_EQ(t.umount("/a", UMOUNT_EXPIRE), -EAGAIN);
  KEXPECT_EQ(t.umount("/a", UMOUNT_EXPIRE), 0);
  KEXPECT(t.mounted_at("/a") == nullptr);
}

KTEST(mount_tree, automounts_go_with_their_parent) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/a/auto"), 0);
  path at;
  KASSERT(kern_path("/a/auto", 0, &at) == 0);
  vfsmount* am = new_ramfs("auto");
  mntget(am);
  KEXPECT_EQ(finish_automount(am, &at), 0);
  mntput(am);
  path_put(&at);
  KEXPECT(t.mounted_at("/a/auto")->mnt.mnt_flags & MNTF_SHRINKABLE);
  KEXPECT_EQ(may_umount_tree(&t.mounted_at("/a")->mnt), 1);

  // Onto its own root it would loop.
  KASSERT(kern_path("/a/auto", WALK_FOLLOW, &at) == 0);
  mntget(at.mnt);
  mntget(at.mnt);
  vfsmount* same = at.mnt;
  KEXPECT_EQ(finish_automount(same, &at), -ELOOP);
  path_put(&at);

  KEXPECT_EQ(t.umount("/a"), 0);
  KEXPECT(t.mounted_at("/a") == nullptr);
}

}  // namespace
}  // namespace zelvo
