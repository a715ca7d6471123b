// Entering another mount namespace (the set-namespace call on a mount
// namespace file): the new namespace replaces the set's old one, and the
// task's root and working directory move to the new namespace's root.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>

namespace zelvo {

int mntns_install(nsproxy* nsp, void* ns) {
  auto* mnt_ns = static_cast<mnt_namespace*>(ns);
  fs_struct* fs = get_current()->fs;
  if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !nsown_capable(CAP_SYS_CHROOT) ||
      !nsown_capable(CAP_SYS_ADMIN))
    return -EPERM;
  // Another task sharing the file-system context would change namespace
  // without asking.
  if (!fs || fs->users != 1) return -EINVAL;

  get_mnt_ns(mnt_ns);
  if (nsp->mnt_ns) put_mnt_ns(nsp->mnt_ns);
  nsp->mnt_ns = mnt_ns;

  // The root of the namespace, under whatever is mounted on top of it.
  path root = {&mnt_ns->root->mnt, mnt_ns->root->mnt.mnt_root};
  path_get(&root);
  while (d_mountpoint(root.dentry) && follow_down_one(&root)) {
  }
  set_fs_pwd(fs, &root);
  set_fs_root(fs, &root);
  path_put(&root);
  return 0;
}

}  // namespace zelvo
