// The mount(2), umount(2) and pivot_root(2) calls: copying their
// arguments, new mounts, remounts, bind mounts, moves and propagation
// changes, unmounting (forced, lazy, expiring) and switching the root.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mm.h>
#include <zelvo/mount_calls.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/user_namespace.h>

#include "pnode.h"

namespace zelvo {

namespace {

// Old callers put this magic number in the upper half of the flags.
constexpr unsigned long MOUNT_MGC_MSK = 0xffff0000;
constexpr unsigned long MOUNT_MGC_VAL = 0xC0ED0000;
// The per-mount bits, which the file system never sees.
constexpr unsigned long MOUNT_PER_MOUNT = MOUNT_NOSUID | MOUNT_NOEXEC | MOUNT_NODEV | MS_ACTIVE | MS_BORN |
                                          MOUNT_NOATIME | MOUNT_NODIRATIME | MOUNT_RELATIME | MOUNT_KERNMOUNT |
                                          MOUNT_STRICTATIME;
static_assert(MOUNT_PER_MOUNT == 0x61600C0E);
// The end of user space as the mount data sees it.
constexpr u32 MOUNT_DATA_LIMIT = 0x7FFF8000;

mnt_namespace* current_mnt_ns() { return get_current()->nsproxy->mnt_ns; }
bool may_mount() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

int copy_mount_string(u32 data, char** where) {
  *where = nullptr;
  if (!data) return 0;
  char* copy = strndup_user(data, PAGE_SIZE);
  if (IS_ERR(copy)) return static_cast<int>(PTR_ERR(copy));
  *where = copy;
  return 0;
}

// Up to a page of mount data, byte by byte so that data which ends just
// before an unreadable page is still taken whole.
int copy_mount_options(u32 data, unsigned long* where) {
  *where = 0;
  if (!data) return 0;
  unsigned long page = __get_free_page(GFP_KERNEL);
  if (!page) return -ENOMEM;
  u32 size = MOUNT_DATA_LIMIT - data;
  if (size > PAGE_SIZE) size = PAGE_SIZE;
  auto* to = reinterpret_cast<char*>(page);
  u32 copied = 0;
  for (; copied < size; copied++) {
    char c;
    if (get_user(c, data + copied)) break;
    to[copied] = c;
  }
  if (!copied) {
    free_page(page);
    return -EFAULT;
  }
  memset(to + copied, 0, PAGE_SIZE - copied);
  *where = page;
  return 0;
}

// ---- Remount ----

int change_mount_flags(vfsmount* mnt, unsigned long ms_flags) {
  int readonly_request = (ms_flags & MOUNT_RDONLY) ? 1 : 0;
  if (readonly_request == __mnt_is_readonly(mnt)) return 0;
  if (mnt->mnt_flags & MNTF_LOCK_READONLY) return -EPERM;
  if (readonly_request) return mnt_make_readonly(real_mount(mnt));
  __mnt_unmake_readonly(real_mount(mnt));
  return 0;
}

int do_remount(path* p, unsigned long flags, int mnt_flags, void* data) {
  super_block* sb = p->mnt->mnt_sb;
  mount* mnt = real_mount(p->mnt);
  if (!check_mnt(mnt) || p->dentry != p->mnt->mnt_root) return -EINVAL;
  down_write(&sb->s_umount);
  int err;
  if (flags & MOUNT_BIND)
    err = change_mount_flags(p->mnt, flags);
  else if (!capable(CAP_SYS_ADMIN))
    err = -EPERM;
  else
    err = do_remount_sb(sb, static_cast<int>(flags & ~MOUNT_REMOUNT), data, 0);
  if (!err) {
    lg_global_lock(&vfsmount_lock);
    mnt_flags |= mnt->mnt.mnt_flags & (MNTF_SHARED_MASK | MNTF_LOCK_READONLY);
    mnt->mnt.mnt_flags = mnt_flags;
    lg_global_unlock(&vfsmount_lock);
  }
  up_write(&sb->s_umount);
  if (!err) {
    lg_global_lock(&vfsmount_lock);
    touch_mnt_namespace(mnt->mnt_ns);
    lg_global_unlock(&vfsmount_lock);
  }
  return err;
}

// ---- Bind, propagation change, move ----

int do_loopback(path* p, const char* old_name, bool recurse) {
  if (!old_name || !*old_name) return -EINVAL;
  path old_path;
  int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
  if (err) return err;
  local_list umount_list;
  err = lock_mount(p);
  if (!err) {
    mount* old = real_mount(old_path.mnt);
    err = -EINVAL;
    if (!IS_MNT_UNBINDABLE(old) && check_mnt(real_mount(p->mnt)) && check_mnt(old)) {
      mount* copy = recurse ? copy_tree(old, old_path.dentry, 0) : clone_mnt(old, old_path.dentry, 0);
      if (IS_ERR(copy)) {
        err = static_cast<int>(PTR_ERR(copy));
      } else {
        err = graft_tree(copy, p);
        if (err) {
          lg_global_lock(&vfsmount_lock);
          umount_tree(copy, 0, &umount_list);
          lg_global_unlock(&vfsmount_lock);
        }
      }
    }
    unlock_mount(p);
    release_mounts(&umount_list);
  }
  path_put(&old_path);
  return err;
}

int do_change_type(path* p, unsigned long flag) {
  mount* mnt = real_mount(p->mnt);
  bool recurse = flag & MOUNT_REC;
  if (p->dentry != p->mnt->mnt_root) return -EINVAL;
  unsigned long type = flag & ~(MOUNT_REC | MOUNT_SILENT);
  // Exactly one of the four propagation types and nothing else.
  if (!type || (type & (type - 1)) || (type & ~MOUNT_PROPAGATION)) return -EINVAL;
  down_write(&namespace_sem);
  int err = 0;
  if (type == MOUNT_SHARED) err = invent_group_ids(mnt, recurse);
  if (!err) {
    lg_global_lock(&vfsmount_lock);
    for (mount* m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr) change_mnt_propagation(m, type);
    lg_global_unlock(&vfsmount_lock);
  }
  up_write(&namespace_sem);
  return err;
}

bool tree_contains_unbindable(mount* mnt) {
  for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
    if (IS_MNT_UNBINDABLE(p)) return true;
  }
  return false;
}

// The checks of a move with both locations locked: 0, -EINVAL or -ELOOP.
int may_move(path* p, path* old_path) {
  mount* old = real_mount(old_path->mnt);
  mount* dest = real_mount(p->mnt);
  if (!check_mnt(dest) || !check_mnt(old)) return -EINVAL;
  if (d_unlinked(p->dentry)) return -EINVAL;
  if (old_path->dentry != old_path->mnt->mnt_root) return -EINVAL;
  if (!mnt_has_parent(old)) return -EINVAL;
  if (S_ISDIR(p->dentry->d_inode->i_mode) != S_ISDIR(old_path->dentry->d_inode->i_mode)) return -EINVAL;
  // Moving out of a shared parent would leave its peers' copies behind.
  if (IS_MNT_SHARED(old->mnt_parent)) return -EINVAL;
  if (IS_MNT_SHARED(dest) && tree_contains_unbindable(old)) return -EINVAL;
  for (; mnt_has_parent(dest); dest = dest->mnt_parent) {
    if (dest == old) return -ELOOP;
  }
  return 0;
}

int do_move_mount(path* p, const char* old_name) {
  if (!old_name || !*old_name) return -EINVAL;
  path old_path;
  int err = kern_path(old_name, WALK_FOLLOW, &old_path);
  if (err) return err;
  path parent_path = {nullptr, nullptr};
  err = lock_mount(p);
  if (!err) {
    err = may_move(p, &old_path);
    if (!err) err = attach_recursive_mnt(real_mount(old_path.mnt), p, &parent_path);
    if (!err) list_del_init(&real_mount(old_path.mnt)->mnt_expire);
    unlock_mount(p);
    if (!err) path_put(&parent_path);
  }
  path_put(&old_path);
  return err;
}

// ---- New mounts ----

// Stores the text after the first '.' of the type name as the subtype.
vfsmount* fs_set_subtype(vfsmount* mnt, const char* fstype) {
  const char* subtype = strchr(fstype, '.');
  int err = -EINVAL;
  if (subtype) {
    subtype++;
    if (!subtype[0]) goto fail;
  } else {
    subtype = "";
  }
  err = -ENOMEM;
  mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
  if (!mnt->mnt_sb->s_subtype) goto fail;
  return mnt;
fail:
  mntput(mnt);
  return static_cast<vfsmount*>(ERR_PTR(err));
}

int do_new_mount(path* p, const char* fstype, unsigned long flags, int mnt_flags, const char* name, void* data) {
  if (!fstype) return -EINVAL;
  fs_type* type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  if (current_mnt_ns()->user_ns != &init_user_ns) {
    if (!(type->fs_flags & FS_USERNS_MOUNT)) {
      put_filesystem(type);
      return -EPERM;
    }
    if (!(type->fs_flags & FS_USERNS_DEV_MOUNT)) {
      flags |= MOUNT_NODEV;
      mnt_flags |= MNTF_NODEV;
    }
  }
  vfsmount* mnt = vfs_kern_mount(type, static_cast<int>(flags), name, data);
  if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) mnt = fs_set_subtype(mnt, fstype);
  put_filesystem(type);
  if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
  int err = do_add_mount(real_mount(mnt), p, mnt_flags);
  if (err) mntput(mnt);
  return err;
}

}  // namespace

int do_mount(const char* dev_name, const char* dir_name, const char* type_page, unsigned long flags, void* data_page) {
  if ((flags & MOUNT_MGC_MSK) == MOUNT_MGC_VAL) flags &= ~MOUNT_MGC_MSK;
  if (!dir_name || !*dir_name || strnlen(dir_name, PAGE_SIZE) == PAGE_SIZE) return -EINVAL;
  if (data_page) static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;

  path p;
  int retval = kern_path(dir_name, WALK_FOLLOW, &p);
  if (retval) return retval;
  if (!may_mount()) {
    path_put(&p);
    return -EPERM;
  }

  int mnt_flags = 0;
  if (!(flags & MOUNT_NOATIME)) mnt_flags |= MNTF_RELATIME;
  if (flags & MOUNT_NOSUID) mnt_flags |= MNTF_NOSUID;
  if (flags & MOUNT_NODEV) mnt_flags |= MNTF_NODEV;
  if (flags & MOUNT_NOEXEC) mnt_flags |= MNTF_NOEXEC;
  if (flags & MOUNT_NOATIME) mnt_flags |= MNTF_NOATIME;
  if (flags & MOUNT_NODIRATIME) mnt_flags |= MNTF_NODIRATIME;
  if (flags & MOUNT_STRICTATIME) mnt_flags &= ~(MNTF_RELATIME | MNTF_NOATIME);
  if (flags & MOUNT_RDONLY) mnt_flags |= MNTF_READONLY;
  flags &= ~MOUNT_PER_MOUNT;

  if (flags & MOUNT_REMOUNT)
    retval = do_remount(&p, flags, mnt_flags, data_page);
  else if (flags & MOUNT_BIND)
    retval = do_loopback(&p, dev_name, flags & MOUNT_REC);
  else if (flags & MOUNT_PROPAGATION)
    retval = do_change_type(&p, flags);
  else if (flags & MOUNT_MOVE)
    retval = do_move_mount(&p, dev_name);
  else
    retval = do_new_mount(&p, type_page, flags, mnt_flags, dev_name, data_page);
  path_put(&p);
  return retval;
}

s32 sys_mount(u32 dev_name, u32 dir_name, u32 type, u32 flags, u32 data) {
  char* kernel_type;
  int ret = copy_mount_string(type, &kernel_type);
  if (ret < 0) return ret;
  pathname_record* kernel_dir = getname(dir_name);
  if (IS_ERR(kernel_dir)) {
    ret = static_cast<int>(PTR_ERR(kernel_dir));
    goto out_dir;
  }
  char* kernel_dev;
  ret = copy_mount_string(dev_name, &kernel_dev);
  if (ret < 0) goto out_dev;
  unsigned long data_page;
  ret = copy_mount_options(data, &data_page);
  if (ret < 0) goto out_data;
  ret = do_mount(kernel_dev, kernel_dir->name, kernel_type, flags, reinterpret_cast<void*>(data_page));
  if (data_page) free_page(data_page);
out_data:
  kfree(kernel_dev);
out_dev:
  putname(kernel_dir);
out_dir:
  kfree(kernel_type);
  return ret;
}

// ---- Unmounting ----

namespace {

// Collects the unused leaves among the automounted mounts below parent
// (descending only through automounted ones); returns how many.
int select_submounts(mount* parent, list_head* graveyard) {
  mount* this_parent = parent;
  int found = 0;
  list_head* next = this_parent->mnt_mounts.next;
  for (;;) {
    while (next != &this_parent->mnt_mounts) {
      list_head* tmp = next;
      next = tmp->next;
      mount* mnt = list_entry(tmp, mount, mnt_child);
      if (!(mnt->mnt.mnt_flags & MNTF_SHRINKABLE)) continue;
      if (!list_empty(&mnt->mnt_mounts)) {
        this_parent = mnt;
        next = this_parent->mnt_mounts.next;
        continue;
      }
      if (!propagate_mount_busy(mnt, 1)) {
        list_move_tail(&mnt->mnt_expire, graveyard);
        found++;
      }
    }
    if (this_parent == parent) return found;
    next = this_parent->mnt_child.next;
    this_parent = this_parent->mnt_parent;
  }
}

// Unmounts the automounted submounts that nobody uses, leaves first.
void shrink_submounts(mount* mnt, list_head* umounts) {
  local_list graveyard;
  while (select_submounts(mnt, &graveyard)) {
    while (!list_empty(&graveyard)) {
      mount* m = list_entry(graveyard.next, mount, mnt_expire);
      touch_mnt_namespace(m->mnt_ns);
      umount_tree(m, 1, umounts);
    }
  }
}

int do_umount(mount* mnt, u32 flags) {
  super_block* sb = mnt->mnt.mnt_sb;
  bool is_root = &mnt->mnt == get_current()->fs->root.mnt;
  if (flags & UMOUNT_EXPIRE) {
    if (is_root || (flags & (UMOUNT_FORCE | UMOUNT_DETACH))) return -EINVAL;
    // Our lookup and the tree hold it; anything more means it is in use.
    lg_global_lock(&vfsmount_lock);
    int count = mnt_get_count(mnt);
    lg_global_unlock(&vfsmount_lock);
    if (count != 2) return -EBUSY;
    if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST)) return -EAGAIN;
  }
  if ((flags & UMOUNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
  if (is_root && !(flags & UMOUNT_DETACH)) {
    // The caller's own root stays; it only becomes read-only.
    int retval = 0;
    down_write(&sb->s_umount);
    if (!(sb->s_flags & MS_RDONLY)) retval = do_remount_sb(sb, static_cast<int>(MOUNT_RDONLY), nullptr, 0);
    up_write(&sb->s_umount);
    return retval;
  }
  local_list umount_list;
  down_write(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  mnt_event_inc();
  if (!(flags & UMOUNT_DETACH)) shrink_submounts(mnt, &umount_list);
  int retval = -EBUSY;
  if ((flags & UMOUNT_DETACH) || !propagate_mount_busy(mnt, 2)) {
    if (!list_empty(&mnt->mnt_list)) umount_tree(mnt, 1, &umount_list);
    retval = 0;
  }
  lg_global_unlock(&vfsmount_lock);
  up_write(&namespace_sem);
  release_mounts(&umount_list);
  return retval;
}

}  // namespace

s32 sys_umount(u32 name, u32 flags) {
  if (flags & ~(UMOUNT_FORCE | UMOUNT_DETACH | UMOUNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  if (!may_mount()) return -EPERM;
  u32 lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW;
  path p;
  int retval = user_path_at(AT_FDCWD, name, lookup_flags, &p);
  if (retval) return retval;
  mount* mnt = real_mount(p.mnt);
  retval = -EINVAL;
  if (p.dentry == p.mnt->mnt_root && check_mnt(mnt)) retval = do_umount(mnt, flags);
  dput(p.dentry);
  // Leaves the expiry mark that an expiring unmount just set.
  mntput_no_expire(mnt);
  return retval;
}

s32 sys_oldumount(u32 name) { return sys_umount(name, 0); }

// ---- pivot_root ----

namespace {

// The checks of pivot_root with put_old locked: 0 or the error.
int may_pivot(const path* new_root, const path* put_old, const path* root) {
  mount* new_mnt = real_mount(new_root->mnt);
  mount* root_mnt = real_mount(root->mnt);
  if (IS_MNT_SHARED(real_mount(put_old->mnt)) || IS_MNT_SHARED(new_mnt->mnt_parent) ||
      IS_MNT_SHARED(root_mnt->mnt_parent))
    return -EINVAL;
  if (!check_mnt(root_mnt) || !check_mnt(new_mnt)) return -EINVAL;
  if (d_unlinked(new_root->dentry) || d_unlinked(put_old->dentry)) return -ENOENT;
  if (new_root->mnt == root->mnt || put_old->mnt == root->mnt) return -EBUSY;
  if (root->mnt->mnt_root != root->dentry || !mnt_has_parent(root_mnt)) return -EINVAL;
  if (new_root->mnt->mnt_root != new_root->dentry || !mnt_has_parent(new_mnt)) return -EINVAL;
  if (!is_path_reachable(real_mount(put_old->mnt), put_old->dentry, new_root)) return -EINVAL;
  return 0;
}

}  // namespace

s32 sys_pivot_root(u32 new_root, u32 put_old) {
  if (!may_mount()) return -EPERM;
  path newp;
  int error = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &newp);
  if (error) return error;
  path old;
  error = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old);
  if (error) {
    path_put(&newp);
    return error;
  }
  path root;
  get_fs_root(get_current()->fs, &root);
  error = lock_mount(&old);
  if (!error) {
    error = may_pivot(&newp, &old, &root);
    path parent_path;
    path root_parent;
    if (!error) {
      mount* new_mnt = real_mount(newp.mnt);
      mount* root_mnt = real_mount(root.mnt);
      lg_global_lock(&vfsmount_lock);
      detach_mnt(new_mnt, &parent_path);
      detach_mnt(root_mnt, &root_parent);
      attach_mnt(root_mnt, &old);
      attach_mnt(new_mnt, &root_parent);
      touch_mnt_namespace(current_mnt_ns());
      lg_global_unlock(&vfsmount_lock);
      chroot_fs_refs(&root, &newp);
    }
    unlock_mount(&old);
    if (!error) {
      path_put(&root_parent);
      path_put(&parent_path);
    }
  }
  path_put(&root);
  path_put(&old);
  path_put(&newp);
  return error;
}

}  // namespace zelvo
