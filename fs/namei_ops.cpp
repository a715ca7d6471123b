// Creating, linking, removing and renaming names: the checks every file
// system shares (vfs_*) and the calls that find the names first.
#include <zelvo/fsnotify.h>
#include <zelvo/slab.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>

#include "namei_internal.h"

namespace zelvo {

int sysctl_protected_hardlinks = 0;

namespace {

constexpr u32 S_SWAPFILE = 0x100;

// With protected hard links, only the owner (or a privileged caller) may
// link to a file that is special, set-ID, or not readable and writable.
int may_linkat(path* link) {
  if (!sysctl_protected_hardlinks) return 0;
  inode* inode = link->dentry->d_inode;
  if (uid_eq(current_cred()->fsuid, inode->i_uid)) return 0;
  u16 mode = inode->i_mode;
  bool safe = S_ISREG(mode) && !(mode & S_ISUID) && (mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
              !inode_permission(inode, MAY_READ | MAY_WRITE);
  if (safe || capable(CAP_FOWNER)) return 0;
  return -EPERM;
}

int may_create(inode* dir, dentry* child) {
  if (child->d_inode) return -EEXIST;
  if (IS_DEADDIR(dir)) return -ENOENT;
  return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

// In a sticky directory only the owner of the file or of the directory
// (or a privileged caller) may remove or rename the file.
bool check_sticky(inode* dir, inode* inode) {
  if (!(dir->i_mode & S_ISVTX)) return false;
  kuid_t fsuid = current_cred()->fsuid;
  if (uid_eq(inode->i_uid, fsuid) || uid_eq(dir->i_uid, fsuid)) return false;
  return !capable(CAP_FOWNER);
}

int may_delete(inode* dir, dentry* victim, bool isdir) {
  if (!victim->d_inode) return -ENOENT;
  BUG_ON(victim->d_parent->d_inode != dir);
  int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
  if (error) return error;
  if (dir->i_flags & S_APPEND) return -EPERM;
  inode* inode = victim->d_inode;
  if (check_sticky(dir, inode) || (inode->i_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE))) return -EPERM;
  if (isdir) {
    if (!S_ISDIR(inode->i_mode)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (S_ISDIR(inode->i_mode)) {
    return -EISDIR;
  }
  if (IS_DEADDIR(dir)) return -ENOENT;
  if (victim->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
  return 0;
}

void dont_mount(dentry* d) {
  spin_lock(&d->d_lock);
  d->d_flags |= DCACHE_CANT_MOUNT;
  spin_unlock(&d->d_lock);
}

u16 apply_umask(const path* p, u16 mode) {
  if (p->dentry->d_inode->i_sb->s_flags & MS_POSIXACL) return mode;
  return static_cast<u16>(mode & ~current_umask());
}

}  // namespace

int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->create) return -EACCES;
  mode = static_cast<u16>((mode & S_IALLUGO) | S_IFREG);
  error = dir->i_op->create(dir, d, mode, want_excl);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_mknod(inode* dir, dentry* d, u16 mode, u32 dev) {
  int error = may_create(dir, d);
  if (error) return error;
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  error = dir->i_op->mknod(dir, d, mode, dev);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_symlink(inode* dir, dentry* d, const char* oldname) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->symlink) return -EPERM;
  error = dir->i_op->symlink(dir, d, oldname);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_mkdir(inode* dir, dentry* d, u16 mode) {
  int error = may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  mode &= static_cast<u16>(0777 | S_ISVTX);
  u32 max_links = dir->i_sb->s_max_links;
  if (max_links && dir->i_nlink >= max_links) return -EMLINK;
  error = dir->i_op->mkdir(dir, d, mode);
  if (!error) fsnotify_mkdir(dir, d);
  return error;
}

int vfs_rmdir(inode* dir, dentry* d) {
  int error = may_delete(dir, d, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  dget(d);
  inode* victim = d->d_inode;
  mutex_lock(&victim->i_mutex);
  if (d_mountpoint(d)) {
    error = -EBUSY;
  } else {
    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (!error) {
      victim->i_flags |= S_DEAD;
      dont_mount(d);
    }
  }
  mutex_unlock(&victim->i_mutex);
  dput(d);
  if (!error) d_delete(d);
  return error;
}

int vfs_unlink(inode* dir, dentry* d) {
  int error = may_delete(dir, d, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;
  inode* victim = d->d_inode;
  mutex_lock(&victim->i_mutex);
  if (d_mountpoint(d)) {
    error = -EBUSY;
  } else {
    error = dir->i_op->unlink(dir, d);
    if (!error) dont_mount(d);
  }
  mutex_unlock(&victim->i_mutex);
  if (!error) {
    fsnotify_link_count(victim);
    d_delete(d);
  }
  return error;
}

int vfs_link(dentry* old_dentry, inode* dir, dentry* new_dentry) {
  inode* inode = old_dentry->d_inode;
  if (!inode) return -ENOENT;
  int error = may_create(dir, new_dentry);
  if (error) return error;
  if (dir->i_sb != inode->i_sb) return -EXDEV;
  if (inode->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(inode->i_mode)) return -EPERM;
  mutex_lock(&inode->i_mutex);
  u32 max_links = dir->i_sb->s_max_links;
  if (inode->i_nlink == 0)
    error = -ENOENT;
  else if (max_links && inode->i_nlink >= max_links)
    error = -EMLINK;
  else
    error = dir->i_op->link(old_dentry, dir, new_dentry);
  mutex_unlock(&inode->i_mutex);
  if (!error) fsnotify_link(dir, inode, new_dentry);
  return error;
}

int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  if (old_dentry->d_inode == new_dentry->d_inode) return 0;
  bool is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
  int error = may_delete(old_dir, old_dentry, is_dir);
  if (error) return error;
  error = new_dentry->d_inode ? may_delete(new_dir, new_dentry, is_dir) : may_create(new_dir, new_dentry);
  if (error) return error;
  if (!old_dir->i_op->rename) return -EPERM;
  if (is_dir) {
    // Moving a directory to another parent rewrites its "..".
    if (new_dir != old_dir) {
      error = inode_permission(old_dentry->d_inode, MAY_WRITE);
      if (error) return error;
    }
    if (d_ancestor(old_dentry, new_dentry)) return -EINVAL;
    u32 max_links = new_dir->i_sb->s_max_links;
    if (max_links && !new_dentry->d_inode && new_dir != old_dir && new_dir->i_nlink >= max_links) return -EMLINK;
  }
  inode* target = new_dentry->d_inode;
  // The old name, for the watchers, before the move replaces it.
  char* old_name = kstrdup(old_dentry->d_name.name, GFP_KERNEL);
  dget(new_dentry);
  if (target) mutex_lock(&target->i_mutex);
  if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry)) {
    error = -EBUSY;
  } else {
    if (is_dir && target) shrink_dcache_parent(new_dentry);
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    if (!error && target) {
      if (is_dir) target->i_flags |= S_DEAD;
      dont_mount(new_dentry);
    }
  }
  if (target) mutex_unlock(&target->i_mutex);
  if (!error && !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) d_move(old_dentry, new_dentry);
  if (!error) fsnotify_move(old_dir, new_dir, old_name ? old_name : "", is_dir, target, old_dentry);
  kfree(old_name);
  dput(new_dentry);
  return error;
}

// ---- The calls ----

s32 sys_mknodat(s32 dfd, u32 filename, u32 mode, u32 dev) {
  if (S_ISDIR(mode)) return -EPERM;
  u32 lookup_flags = 0;
retry:
  path p;
  dentry* d = user_path_create(dfd, filename, &p, lookup_flags);
  if (IS_ERR(d)) return static_cast<s32>(PTR_ERR(d));
  u16 m = apply_umask(&p, static_cast<u16>(mode));
  inode* dir = p.dentry->d_inode;
  int error;
  switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
      error = vfs_create(dir, d, m, true);
      break;
    case S_IFCHR:
    case S_IFBLK:
      error = vfs_mknod(dir, d, m, new_decode_dev(dev));
      break;
    case S_IFIFO:
    case S_IFSOCK:
      error = vfs_mknod(dir, d, m, 0);
      break;
    default:
      error = -EINVAL;
  }
  done_path_create(&p, d);
  if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
    lookup_flags |= WALK_REVAL;
    goto retry;
  }
  return error;
}

s32 sys_mknod(u32 filename, u32 mode, u32 dev) { return sys_mknodat(AT_FDCWD, filename, mode, dev); }

s32 sys_mkdirat(s32 dfd, u32 pathname, u32 mode) {
  u32 lookup_flags = WALK_DIRECTORY;
retry:
  path p;
  dentry* d = user_path_create(dfd, pathname, &p, lookup_flags);
  if (IS_ERR(d)) return static_cast<s32>(PTR_ERR(d));
  int error = vfs_mkdir(p.dentry->d_inode, d, apply_umask(&p, static_cast<u16>(mode)));
  done_path_create(&p, d);
  if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
    lookup_flags |= WALK_REVAL;
    goto retry;
  }
  return error;
}

s32 sys_mkdir(u32 pathname, u32 mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

s32 sys_symlinkat(u32 oldname, s32 newdfd, u32 newname) {
  pathname_record* from = getname(oldname);
  if (IS_ERR(from)) return static_cast<s32>(PTR_ERR(from));
  u32 lookup_flags = 0;
  int error;
  for (;;) {
    path p;
    dentry* d = user_path_create(newdfd, newname, &p, lookup_flags);
    if (IS_ERR(d)) {
      error = static_cast<int>(PTR_ERR(d));
      break;
    }
    error = vfs_symlink(p.dentry->d_inode, d, from->name);
    done_path_create(&p, d);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) break;
    lookup_flags |= WALK_REVAL;
  }
  final_putname(from);
  return error;
}

s32 sys_symlink(u32 oldname, u32 newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

namespace {

// Finds the parent of the name, locks it and looks the last component
// up; the caller's step runs with the parent locked and write access held.
template <typename Step> s32 with_locked_child(int dfd, u32 pathname, Step step) {
  u32 lookup_flags = 0;
  for (;;) {
    nameidata nd;
    pathname_record* name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name)) return static_cast<s32>(PTR_ERR(name));
    int error = step(&nd, nullptr);  // a first call judges the last type
    if (!error) {
      nd.flags &= ~WALK_PARENT;
      error = mnt_want_write(nd.path.mnt);
      if (!error) {
        inode* dir = nd.path.dentry->d_inode;
        mutex_lock(&dir->i_mutex);
        dentry* d = lookup_hash(&nd);
        error = IS_ERR(d) ? static_cast<int>(PTR_ERR(d)) : step(&nd, d);
        mutex_unlock(&dir->i_mutex);
        mnt_drop_write(nd.path.mnt);
      }
    }
    path_put(&nd.path);
    final_putname(name);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

}  // namespace

s32 sys_rmdir(u32 pathname) { return sys_unlinkat(AT_FDCWD, pathname, AT_REMOVEDIR); }

s32 sys_unlinkat(s32 dfd, u32 pathname, u32 flag) {
  if (flag & ~AT_REMOVEDIR) return -EINVAL;
  if (flag & AT_REMOVEDIR) {
    return with_locked_child(dfd, pathname, [](nameidata* nd, dentry* d) -> int {
      if (!d) {
        if (nd->last_type == LAST_DOTDOT) return -ENOTEMPTY;
        if (nd->last_type == LAST_DOT) return -EINVAL;
        if (nd->last_type == LAST_ROOT) return -EBUSY;
        return 0;
      }
      int error = d->d_inode ? vfs_rmdir(nd->path.dentry->d_inode, d) : -ENOENT;
      dput(d);
      return error;
    });
  }
  inode* victim = nullptr;
  s32 error = with_locked_child(dfd, pathname, [&victim](nameidata* nd, dentry* d) -> int {
    if (!d) return nd->last_type != LAST_NORM ? -EISDIR : 0;
    int err;
    if (nd->last.name[nd->last.len])
      err = !d->d_inode ? -ENOENT : S_ISDIR(d->d_inode->i_mode) ? -EISDIR : -ENOTDIR;
    else if (!d->d_inode)
      err = -ENOENT;
    else {
      // The inode lives until the parent is unlocked, so that its last
      // reference is not dropped under the directory's mutex.
      victim = d->d_inode;
      ihold(victim);
      err = vfs_unlink(nd->path.dentry->d_inode, d);
    }
    dput(d);
    return err;
  });
  if (victim) iput(victim);
  return error;
}

s32 sys_unlink(u32 pathname) { return sys_unlinkat(AT_FDCWD, pathname, 0); }

s32 sys_linkat(s32 olddfd, u32 oldname, s32 newdfd, u32 newname, u32 flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  // Links by an empty name need the privilege to find any inode.
  if ((flags & AT_EMPTY_PATH) && !capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
  u32 how = 0;
  if (flags & AT_SYMLINK_FOLLOW) how |= WALK_FOLLOW;
  if (flags & AT_EMPTY_PATH) how |= WALK_EMPTY;
retry:
  path old_path;
  int error = user_path_at(olddfd, oldname, how, &old_path);
  if (error) return error;
  path new_path;
  dentry* new_dentry = user_path_create(newdfd, newname, &new_path, how & WALK_REVAL);
  if (IS_ERR(new_dentry)) {
    error = static_cast<int>(PTR_ERR(new_dentry));
  } else {
    error = old_path.mnt != new_path.mnt ? -EXDEV : may_linkat(&old_path);
    if (!error) error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry);
    done_path_create(&new_path, new_dentry);
  }
  path_put(&old_path);
  if (error == -ESTALE && !(how & WALK_REVAL)) {
    how |= WALK_REVAL;
    goto retry;
  }
  return error;
}

s32 sys_link(u32 oldname, u32 newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

s32 sys_renameat(s32 olddfd, u32 oldname, s32 newdfd, u32 newname) {
  u32 lookup_flags = 0;
retry:
  nameidata oldnd, newnd;
  pathname_record* from = user_path_parent(olddfd, oldname, &oldnd, lookup_flags);
  if (IS_ERR(from)) return static_cast<s32>(PTR_ERR(from));
  pathname_record* to = user_path_parent(newdfd, newname, &newnd, lookup_flags);
  int error;
  if (IS_ERR(to)) {
    error = static_cast<int>(PTR_ERR(to));
    goto exit1;
  }
  error = -EXDEV;
  if (oldnd.path.mnt != newnd.path.mnt) goto exit2;
  error = -EBUSY;
  if (oldnd.last_type != LAST_NORM || newnd.last_type != LAST_NORM) goto exit2;
  error = mnt_want_write(oldnd.path.mnt);
  if (error) goto exit2;
  {
    dentry* old_dir = oldnd.path.dentry;
    dentry* new_dir = newnd.path.dentry;
    oldnd.flags &= ~WALK_PARENT;
    newnd.flags &= ~WALK_PARENT;
    newnd.flags |= WALK_RENAME_TARGET;
    dentry* trap = lock_rename(new_dir, old_dir);
    dentry* old_dentry = lookup_hash(&oldnd);
    error = static_cast<int>(PTR_ERR(old_dentry));
    if (!IS_ERR(old_dentry)) {
      dentry* new_dentry = nullptr;
      error = -ENOENT;
      if (!old_dentry->d_inode) goto exit4;
      // A trailing slash is only fine when a directory is renamed.
      error = -ENOTDIR;
      if (!S_ISDIR(old_dentry->d_inode->i_mode) &&
          (oldnd.last.name[oldnd.last.len] || newnd.last.name[newnd.last.len]))
        goto exit4;
      error = -EINVAL;
      if (old_dentry == trap) goto exit4;
      new_dentry = lookup_hash(&newnd);
      error = static_cast<int>(PTR_ERR(new_dentry));
      if (IS_ERR(new_dentry)) {
        new_dentry = nullptr;
        goto exit4;
      }
      error = -ENOTEMPTY;
      if (new_dentry != trap) error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
    exit4:
      if (new_dentry) dput(new_dentry);
      dput(old_dentry);
    }
    unlock_rename(new_dir, old_dir);
    mnt_drop_write(oldnd.path.mnt);
  }
exit2:
  if (!IS_ERR(to)) {
    path_put(&newnd.path);
    final_putname(to);
  }
exit1:
  path_put(&oldnd.path);
  final_putname(from);
  if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
    lookup_flags |= WALK_REVAL;
    goto retry;
  }
  return error;
}

s32 sys_rename(u32 oldname, u32 newname) { return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname); }

}  // namespace zelvo
