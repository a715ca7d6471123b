// The mount calls on ramfs and /proc mounts: new mounts and their errors,
// unmounting (busy, lazy, the caller's root), bind, move and remount.
#include <asm/ktest_user_mode.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>

#include "ktest_mount.h"
#include "proc/ktest_proc.h"

namespace zelvo {
namespace {

KTEST(mount_calls, a_new_mount_hides_the_directory_until_unmounted) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mkdir("/a/under"), 0);
  // The old magic number in the upper half is dropped.
  KEXPECT_EQ(t.mount("dev", "/a", "ramfs", 0xC0ED0000 | MOUNT_NOEXEC | MOUNT_NOSUID), 0);
  mount* m = t.mounted_at("/a");
  KASSERT(m != nullptr);
  KEXPECT(m->mnt_parent == real_mount(t.root));
  KEXPECT_STREQ(m->mnt_devname, "dev");
  KEXPECT_EQ(m->mnt.mnt_flags, MNTF_RELATIME | MNTF_NOEXEC | MNTF_NOSUID);
  KEXPECT(!(m->mnt.mnt_sb->s_flags & (MS_NOSUID | MS_NOEXEC)));
  KEXPECT(!t.exists("/a/under"));
  KEXPECT_EQ(t.mkdir("/a/new"), 0);

  KEXPECT_EQ(t.umount("/a"), 0);
  KEXPECT(t.mounted_at("/a") == nullptr);
  KEXPECT(t.exists("/a/under"));
  KEXPECT(!t.exists("/a/new"));
  path p;
  KEXPECT_EQ(kern_path("/a", 0, &p), 0);
  KEXPECT(!d_mountpoint(p.dentry));  // the mounted-on mark goes with the last mount
  path_put(&p);
}

KTEST(mount_calls, mount_arguments_are_checked) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  struct {
    const char* dev;
    const char* dir;
    const char* type;
    u32 flags;
    int expected;
  } cases[] = {
      {"none", "/a", nullptr, 0, -EINVAL},
      {"none", "/a", "nosuchfs", 0, -ENODEV},
      {"none", "/missing", "ramfs", 0, -ENOENT},
      {nullptr, "/a", nullptr, MOUNT_BIND, -EINVAL},
      {"", "/a", nullptr, MOUNT_MOVE, -EINVAL},
      {"/a", "/a", nullptr, MOUNT_MOVE, -EINVAL},  // not a mount's root
      {"none", "/a", nullptr, MOUNT_SHARED | MOUNT_SLAVE, -EINVAL},
      {"none", "/a", nullptr, MOUNT_SHARED | MOUNT_RDONLY, -EINVAL},
      {"none", "/a", nullptr, MOUNT_PRIVATE, -EINVAL},  // not a mount's root
      {"none", "/a", nullptr, MOUNT_REMOUNT, -EINVAL},
      {"none", "/", nullptr, MOUNT_SHARED | MOUNT_REC | MOUNT_SILENT, 0},
  };
  for (auto& c : cases) KEXPECT_EQ(t.mount(c.dev, c.dir, c.type, c.flags), c.expected);

  // The directory name itself, as the kernel side takes it.
  char* long_name = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  memset(long_name, 'a', PAGE_SIZE);
  KEXPECT_EQ(do_mount("none", long_name, "ramfs", 0, nullptr), -EINVAL);
  KEXPECT_EQ(do_mount("none", "", "ramfs", 0, nullptr), -EINVAL);
  KEXPECT_EQ(do_mount("none", nullptr, "ramfs", 0, nullptr), -EINVAL);
  kfree(long_name);
}

KTEST(mount_calls, mount_data_is_taken_up_to_an_unreadable_page) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  using namespace ktest_user;
  user_mode_fixture user;
  // The names in user memory; the options end where an absent page begins.
  strlcpy(reinterpret_cast<char*>(user.frames[1]), "none", 64);
  strlcpy(reinterpret_cast<char*>(user.frames[1] + 64), "/a", 64);
  strlcpy(reinterpret_cast<char*>(user.frames[1] + 128), "ramfs", 64);
  const char opts[] = "mode=700";
  memcpy(user.frames[4] + PAGE_SIZE - sizeof(opts), opts, sizeof(opts));
  KEXPECT_EQ(sys_mount(DATA, DATA + 64, DATA + 128, 0, ABSENT), -EFAULT);
  KEXPECT_EQ(sys_mount(DATA, DATA + 64, DATA + 128, 0, ABSENT - sizeof(opts)), 0);
  KEXPECT_EQ(t.mounted_at("/a")->mnt.mnt_root->d_inode->i_mode & 07777, 0700);
  KEXPECT_EQ(sys_umount(DATA + 64, 0), 0);
}

KTEST(mount_calls, the_same_super_block_on_its_own_root_is_refused) {
  ktest::mount_ns t;
  ktest::ramfs_type();
  proc_init_inodecache();
  if (!get_fs_type("proc")) register_filesystem(&proc_fs_type);
  KEXPECT_EQ(t.mkdir("/proc"), 0);
  KEXPECT_EQ(t.mount("proc", "/proc", "proc", 0), 0);
  mount* m = t.mounted_at("/proc");
  KASSERT(m != nullptr);
  KEXPECT_STREQ(m->mnt.mnt_sb->s_type->name, "proc");
  // One super block per pid namespace: mounting it again on top of itself.
  KEXPECT_EQ(t.mount("proc", "/proc", "proc", 0), -EBUSY);
  // A directory cannot cover a non-directory, and the reverse.
  KEXPECT_EQ(sys_mknod(t.arg(0, "/file"), S_IFREG | 0644, 0), 0);
  KEXPECT_EQ(t.mount("/file", "/proc", nullptr, MOUNT_BIND), -ENOTDIR);
  KEXPECT_EQ(t.mount("/proc", "/file", nullptr, MOUNT_BIND), -ENOTDIR);
  KEXPECT_EQ(t.umount("/proc"), 0);
  KEXPECT(t.mounted_at("/proc") == nullptr);
}

KTEST(mount_calls, umount_refuses_busy_mounts_unless_lazy) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/a/d"), 0);
  KEXPECT_EQ(t.umount("/a", 0x10), -EINVAL);
  KEXPECT_EQ(t.umount("/a/d"), -EINVAL);  // not a mount's root
  KEXPECT_EQ(t.umount("/missing"), -ENOENT);

  path held;
  KASSERT(kern_path("/a/d", 0, &held) == 0);
  super_block* sb = held.mnt->mnt_sb;
  int active = atomic_read(&sb->s_active);
  KEXPECT_EQ(t.umount("/a"), -EBUSY);
  KEXPECT(t.mounted_at("/a") != nullptr);
  KEXPECT_EQ(t.umount("/a", UMOUNT_DETACH), 0);
  KEXPECT(t.mounted_at("/a") == nullptr);
  // Detached, the mount lives on for its holder until the last put.
  KEXPECT_EQ(atomic_read(&sb->s_active), active);
  KEXPECT(real_mount(held.mnt)->mnt_ns == nullptr);
  path_put(&held);
}

KTEST(mount_calls, umount_of_the_callers_root_only_makes_it_read_only) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.umount("/"), 0);
  KEXPECT(t.root->mnt_sb->s_flags & MS_RDONLY);
  KEXPECT(!list_empty(&real_mount(t.root)->mnt_list));
  KEXPECT_EQ(t.mkdir("/x"), -EROFS);
}

KTEST(mount_calls, bind_copies_one_mount_or_the_tree) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdirs({"/src", "/one", "/all"}), 0);
  KEXPECT_EQ(t.mount("none", "/src", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/src/sub"), 0);
  KEXPECT_EQ(t.mkdir("/src/dir"), 0);
  KEXPECT_EQ(t.mkdir("/src/dir/x"), 0);
  KEXPECT_EQ(t.mount("inner", "/src/sub", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/src/sub/deep"), 0);

  KEXPECT_EQ(t.mount("/src", "/one", nullptr, MOUNT_BIND), 0);
  KEXPECT_EQ(t.mount("/src", "/all", nullptr, MOUNT_BIND | MOUNT_REC), 0);
  KEXPECT(t.at("/one")->mnt.mnt_sb == t.at("/src")->mnt.mnt_sb);
  KEXPECT(t.at("/one") != t.at("/src"));
  KEXPECT(!t.exists("/one/sub/deep"));
  KEXPECT(t.exists("/all/sub/deep"));
  KEXPECT_STREQ(t.at("/all/sub")->mnt_devname, "inner");

  // A bind of a directory inside a mount: its root is that directory.
  KEXPECT_EQ(t.mount("/src/dir", "/one/sub", nullptr, MOUNT_BIND), 0);
  KEXPECT(t.exists("/one/sub/x"));

  // Unbindable mounts are refused, and left out of recursive copies.
  KEXPECT_EQ(t.mount("none", "/src/sub", nullptr, MOUNT_UNBINDABLE), 0);
  KEXPECT_EQ(t.mount("/src/sub", "/one/sub/x", nullptr, MOUNT_BIND), -EINVAL);
  KEXPECT_EQ(t.mkdir("/again"), 0);
  KEXPECT_EQ(t.mount("/src", "/again", nullptr, MOUNT_BIND | MOUNT_REC), 0);
  KEXPECT(t.exists("/again/sub"));
  KEXPECT(!t.exists("/again/sub/deep"));
}

KTEST(mount_calls, move_takes_the_tree_and_refuses_loops_and_shared_parents) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mkdir("/b"), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  mount* m = t.mounted_at("/a");
  KEXPECT_EQ(t.mkdir("/a/in"), 0);
  KEXPECT_EQ(t.mount("child", "/a/in", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("/a", "/b", nullptr, MOUNT_MOVE), 0);
  KEXPECT(t.mounted_at("/a") == nullptr);
  KEXPECT(t.mounted_at("/b") == m);
  KEXPECT_STREQ(t.mounted_at("/b/in")->mnt_devname, "child");
  KEXPECT_EQ(t.mount("/b", "/b/in", nullptr, MOUNT_MOVE), -ELOOP);
  // Under a shared parent a move would leave the peers' copies behind.
  KEXPECT_EQ(t.mount("none", "/", nullptr, MOUNT_SHARED), 0);
  KEXPECT_EQ(t.mount("/b", "/a", nullptr, MOUNT_MOVE), -EINVAL);
  KEXPECT(t.mounted_at("/b") == m);
}

KTEST(mount_calls, remount_changes_the_super_block_or_only_the_mount) {
  ktest::mount_ns t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  KEXPECT_EQ(t.mkdir("/b"), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("/a", "/b", nullptr, MOUNT_BIND), 0);
  mount* a = t.mounted_at("/a");
  mount* b = t.mounted_at("/b");

  // Per mount: /b read-only, /a still writable, the super block untouched.
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY), 0);
  KEXPECT(b->mnt.mnt_flags & MNTF_READONLY);
  KEXPECT(!(b->mnt.mnt_sb->s_flags & MS_RDONLY));
  KEXPECT_EQ(t.mkdir("/b/x"), -EROFS);
  KEXPECT_EQ(t.mkdir("/a/x"), 0);
  // A writer on /a keeps it from becoming read-only.
  KEXPECT_EQ(mnt_want_write(&a->mnt), 0);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY), -EBUSY);
  mnt_drop_write(&a->mnt);
  b->mnt.mnt_flags |= MNTF_LOCK_READONLY;
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND), -EPERM);
  b->mnt.mnt_flags &= ~MNTF_LOCK_READONLY;
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_REMOUNT | MOUNT_BIND), 0);
  KEXPECT(!(b->mnt.mnt_flags & MNTF_READONLY));

  // The whole super block, keeping the propagation flags.
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_SHARED), 0);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_REMOUNT | MOUNT_RDONLY | MOUNT_NOEXEC), 0);
  KEXPECT(a->mnt.mnt_sb->s_flags & MS_RDONLY);
  KEXPECT_EQ(a->mnt.mnt_flags, MNTF_SHARED | MNTF_RELATIME | MNTF_NOEXEC | MNTF_READONLY);
  KEXPECT_EQ(t.mkdir("/b/y"), -EROFS);
  KEXPECT_EQ(t.mount("none", "/a/x", nullptr, MOUNT_REMOUNT), -EINVAL);  // not a mount's root
}

KTEST(mount_calls, pivot_root_swaps_the_root_and_put_old) {
  ktest::mount_ns t;
  // The task's root must itself be mounted somewhere: a chroot into /m.
  KEXPECT_EQ(t.mkdir("/m"), 0);
  KEXPECT_EQ(t.mount("oldroot", "/m", "ramfs", 0), 0);
  KEXPECT_EQ(sys_chroot(t.arg(0, "/m")), 0);
  KEXPECT_EQ(sys_chdir(t.arg(0, "/")), 0);
  mount* old_root = t.at("/");
  KEXPECT_EQ(t.mkdirs({"/new", "/o"}), 0);
  KEXPECT_EQ(t.mount("newroot", "/new", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("other", "/o", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/new/old"), 0);
  mount* new_root = t.mounted_at("/new");

  KEXPECT_EQ(t.pivot_root("/new", "/"), -EBUSY);    // put_old on the root's mount
  KEXPECT_EQ(t.pivot_root("/new", "/o"), -EINVAL);  // put_old outside the new root
  KEXPECT_EQ(t.pivot_root("/new/old", "/new/old"), -EINVAL);  // not a mount's root
  path p;
  KASSERT(kern_path("/new/old", 0, &p) == 0);
  dentry* put_old = p.dentry;
  path_put(&p);
  dentry* old_place = old_root->mnt_mountpoint;
  KEXPECT_EQ(t.pivot_root("/new", "/new/old"), 0);
  // The new root took the old one's place; the old root hangs at put_old.
  KEXPECT(new_root->mnt_parent == real_mount(t.root));
  KEXPECT(new_root->mnt_mountpoint == old_place);
  KEXPECT(old_root->mnt_parent == new_root);
  KEXPECT(old_root->mnt_mountpoint == put_old);
}

}  // namespace
}  // namespace zelvo
