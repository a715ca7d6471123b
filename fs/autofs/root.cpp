// autofs directories: lookups that make trigger entries, the path walk's
// automount and transit hooks, the daemon's mkdir, symlink, rmdir and
// unlink, and the root directory's ioctls.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "autofs_i.h"

namespace zelvo {

namespace {

void autofs4_add_active(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return;
  spin_lock(&sbi->lookup_lock);
  if (!ino->active_count && list_empty(&ino->active)) list_add(&ino->active, &sbi->active_list);
  ino->active_count++;
  spin_unlock(&sbi->lookup_lock);
}

void autofs4_del_active(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return;
  spin_lock(&sbi->lookup_lock);
  if (ino->active_count && --ino->active_count == 0 && !list_empty(&ino->active)) list_del_init(&ino->active);
  spin_unlock(&sbi->lookup_lock);
}

bool same_name(dentry* d, dentry* parent, const hashed_name* name) {
  return d->d_parent == parent && d->d_name.hash == name->hash && d->d_name.len == name->len &&
         !memcmp(d->d_name.name, name->name, name->len);
}

// A trigger entry being mounted by someone else's lookup of the same name.
dentry* autofs4_lookup_active(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  spin_lock(&sbi->lookup_lock);
  autofs_info* ino;
  list_for_each_entry(ino, &sbi->active_list, active) {
    dentry* active = ino->d;
    if (active->d_count == 0 || !d_unhashed(active)) continue;
    if (!same_name(active, d->d_parent, &d->d_name)) continue;
    dget(active);
    spin_unlock(&sbi->lookup_lock);
    return active;
  }
  spin_unlock(&sbi->lookup_lock);
  return nullptr;
}

// Depth below the instance's root: 1 for the root's children.
int autofs_depth(dentry* d) {
  int depth = 0;
  while (!IS_ROOT(d)) d = d->d_parent, depth++;
  return depth;
}

void managed_dentry_set(dentry* d) { d->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT; }
void managed_dentry_clear(dentry* d) { d->d_flags &= ~(DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT); }

dentry* autofs4_lookup(inode* dir, dentry* d, u32) {
  if (d->d_name.len > NAME_MAX) return autofs_err<dentry>(-ENAMETOOLONG);
  autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
  if (dentry* active = autofs4_lookup_active(d)) return active;
  // Only the root's children can be asked for by others.
  if (!autofs4_oz_mode(sbi) && !IS_ROOT(d->d_parent)) return autofs_err<dentry>(-ENOENT);
  if (sbi->type == AUTOFS_TYPE_INDIRECT && IS_ROOT(d->d_parent)) managed_dentry_set(d);
  autofs_info* ino = autofs4_new_ino(sbi);
  if (!ino) return autofs_err<dentry>(-ENOMEM);
  d->d_fsdata = ino;
  ino->d = d;
  autofs4_add_active(d);
  // Left unhashed: others walking to the name find it on the active list.
  d_instantiate(d, nullptr);
  return nullptr;
}

bool path_is_mounted(path* p) {
  vfsmount* m = lookup_mnt(p);
  if (!m) return false;
  mntput(m);
  return true;
}

// Waits for a mount request outstanding on the entry.
int autofs4_mount_wait(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  int status = 0;
  if (ino->flags & AUTOFS_INF_PENDING) {
    status = autofs4_wait(sbi, d, NFY_MOUNT);
    ino->last_used = jiffies;
  }
  return status;
}

int do_expire_wait(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  // A removed entry of the same name whose expire is still running.
  spin_lock(&sbi->lookup_lock);
  autofs_info* ino;
  dentry* expiring = nullptr;
  list_for_each_entry(ino, &sbi->expiring_list, expiring) {
    dentry* e = ino->d;
    if (!e->d_inode || !d_unhashed(e) || !same_name(e, d->d_parent, &d->d_name)) continue;
    expiring = dget(e);
    break;
  }
  spin_unlock(&sbi->lookup_lock);
  if (!expiring) return autofs4_expire_wait(d);
  autofs4_expire_wait(expiring);
  spin_lock(&sbi->lookup_lock);
  if (!list_empty(&autofs4_dentry_ino(expiring)->expiring)) list_del_init(&autofs4_dentry_ino(expiring)->expiring);
  spin_unlock(&sbi->lookup_lock);
  dput(expiring);
  return 0;
}

vfsmount* autofs4_d_automount(path* p) {
  dentry* d = p->dentry;
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  // The daemon mounts; it never triggers.
  if (autofs4_oz_mode(sbi)) return nullptr;
  int status = do_expire_wait(d);
  if (status && status != -EAGAIN) return nullptr;
  spin_lock(&sbi->fs_lock);
  if (ino->flags & AUTOFS_INF_PENDING) {
    spin_unlock(&sbi->fs_lock);
    status = autofs4_mount_wait(d);
    if (status) return autofs_err<vfsmount>(status);
    goto done;
  }
  if (!d->d_inode || !S_ISLNK(d->d_inode->i_mode)) {
    if (!path_is_mounted(p)) {
      bool no_request = sbi->version >= 5 ? have_submounts(d) != 0 : (d->d_inode && !simple_empty(d));
      if (!no_request) {
        ino->flags |= AUTOFS_INF_PENDING;
        spin_unlock(&sbi->fs_lock);
        status = autofs4_mount_wait(d);
        spin_lock(&sbi->fs_lock);
        ino->flags &= ~AUTOFS_INF_PENDING;
        if (status) {
          spin_unlock(&sbi->fs_lock);
          return autofs_err<vfsmount>(status);
        }
      }
    }
  }
  spin_unlock(&sbi->fs_lock);
done:
  return nullptr;
}

int autofs4_d_manage(dentry* d, bool rcu_walk) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  if (autofs4_oz_mode(sbi)) {
    if (rcu_walk) return 0;
    return d_mountpoint(d) ? 0 : -EISDIR;
  }
  if (rcu_walk) return -ECHILD;
  do_expire_wait(d);
  int status = autofs4_mount_wait(d);
  if (status) return status;
  autofs_info* ino = autofs4_dentry_ino(d);
  spin_lock(&sbi->fs_lock);
  if (!(ino->flags & AUTOFS_INF_EXPIRING)) {
    if (d->d_inode && S_ISLNK(d->d_inode->i_mode)) status = -EISDIR;
    else if (!d_mountpoint(d) && d->d_inode && !simple_empty(d)) status = -EISDIR;
  }
  spin_unlock(&sbi->fs_lock);
  return status;
}

void autofs4_dentry_release(dentry* d) {
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) return;
  autofs_sbi* sbi = d->d_sb ? autofs4_sbi(d->d_sb) : nullptr;
  if (sbi) {
    spin_lock(&sbi->lookup_lock);
    if (!list_empty(&ino->active)) list_del(&ino->active);
    if (!list_empty(&ino->expiring)) list_del(&ino->expiring);
    spin_unlock(&sbi->lookup_lock);
  }
  d->d_fsdata = nullptr;
  autofs4_free_ino(ino);
}

// What mkdir and symlink share: the entry is the daemon's now.
autofs_info* take_entry(dentry* d, autofs_sbi* sbi) {
  autofs_info* ino = autofs4_dentry_ino(d);
  if (!ino) {
    ino = autofs4_new_ino(sbi);
    if (!ino) return nullptr;
    d->d_fsdata = ino;
    ino->d = d;
  }
  autofs4_clean_ino(ino);
  autofs4_del_active(d);
  return ino;
}

void count_entry(dentry* d, autofs_info* ino) {
  dget(d);
  atomic_inc(&ino->count);
  autofs_info* p_ino = autofs4_dentry_ino(d->d_parent);
  if (p_ino && !IS_ROOT(d)) atomic_inc(&p_ino->count);
}

int autofs4_dir_mkdir(inode* dir, dentry* d, u16) {
  autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
  if (!autofs4_oz_mode(sbi)) return -EACCES;
  autofs_info* ino = take_entry(d, sbi);
  if (!ino) return -ENOMEM;
  inode* i = autofs4_get_inode(dir->i_sb, S_IFDIR | 0555);
  if (!i) return -ENOMEM;
  d_add(d, i);
  if (sbi->version < 5 && autofs_depth(d) >= 2) {
    // Leaf directories trigger, the ones above them do not.
    managed_dentry_set(d);
    if (autofs_depth(d->d_parent) >= 2) managed_dentry_clear(d->d_parent);
  }
  count_entry(d, ino);
  inc_nlink(dir);
  dir->i_mtime = current_kernel_time();
  return 0;
}

int autofs4_dir_symlink(inode* dir, dentry* d, const char* symname) {
  autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
  if (!autofs4_oz_mode(sbi)) return -EACCES;
  bool had_info = autofs4_dentry_ino(d) != nullptr;
  autofs_info* ino = take_entry(d, sbi);
  if (!ino) return -ENOMEM;
  u32 size = static_cast<u32>(strlen(symname));
  char* cp = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
  inode* i = cp ? autofs4_get_inode(dir->i_sb, S_IFLNK | 0555) : nullptr;
  if (!i) {
    kfree(cp);
    if (!had_info) {
      d->d_fsdata = nullptr;
      autofs4_free_ino(ino);
    }
    return -ENOMEM;
  }
  memcpy(cp, symname, size + 1);
  i->i_private = cp;
  i->i_size = size;
  d_add(d, i);
  count_entry(d, ino);
  dir->i_mtime = current_kernel_time();
  return 0;
}

void uncount_entry(dentry* d) {
  autofs_info* ino = autofs4_dentry_ino(d);
  if (ino && atomic_dec_return(&ino->count) == 0) {
    autofs_info* p_ino = autofs4_dentry_ino(d->d_parent);
    if (p_ino && d->d_parent != d) atomic_dec_return(&p_ino->count);
  }
}

void to_expiring(dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  autofs_info* ino = autofs4_dentry_ino(d);
  spin_lock(&sbi->lookup_lock);
  if (ino && list_empty(&ino->expiring)) list_add(&ino->expiring, &sbi->expiring_list);
  __d_drop(d);
  spin_unlock(&sbi->lookup_lock);
}

int autofs4_dir_unlink(inode* dir, dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
  if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  uncount_entry(d);
  d->d_inode->i_size = 0;
  clear_nlink(d->d_inode);
  dir->i_mtime = current_kernel_time();
  to_expiring(d);
  dput(d);
  return 0;
}

int autofs4_dir_rmdir(inode* dir, dentry* d) {
  autofs_sbi* sbi = autofs4_sbi(dir->i_sb);
  if (!autofs4_oz_mode(sbi)) return -EACCES;
  if (!simple_empty(d)) return -ENOTEMPTY;
  to_expiring(d);
  if (sbi->version < 5 && autofs_depth(d) >= 2) {
    managed_dentry_clear(d);
    dentry* parent = d->d_parent;
    if (autofs_depth(parent) >= 2 && simple_empty(parent)) managed_dentry_set(parent);
  }
  uncount_entry(d);
  dput(d);
  d->d_inode->i_size = 0;
  clear_nlink(d->d_inode);
  if (dir->i_nlink) drop_nlink(dir);
  return 0;
}

int autofs4_dir_open(inode* i, file* f) {
  dentry* d = f->f_path.dentry;
  autofs_sbi* sbi = autofs4_sbi(d->d_sb);
  // An empty directory with nothing mounted is a mount that failed.
  if (!autofs4_oz_mode(sbi) && !d_mountpoint(d) && simple_empty(d)) return -ENOENT;
  return dcache_dir_open(i, f);
}

void* autofs4_follow_link(dentry* d, nameidata* nd) {
  nd_set_link(nd, static_cast<char*>(d->d_inode->i_private));
  return nullptr;
}

// Root ioctl numbers: type 0x93, numbers 0x60 to 0x7f.
constexpr u32 AUTOFS_IOC_READY = 0x20009360, AUTOFS_IOC_FAIL = 0x20009361, AUTOFS_IOC_CATATONIC = 0x20009362,
              AUTOFS_IOC_PROTOVER = 0x40049363, AUTOFS_IOC_SETTIMEOUT = 0xC0049364,
              AUTOFS_IOC_EXPIRE = 0x410C9365, AUTOFS_IOC_EXPIRE_MULTI = 0x80049366,
              AUTOFS_IOC_PROTOSUBVER = 0x40049367, AUTOFS_IOC_ASKUMOUNT = 0x40049370;

int put_int(u32 uaddr, int v) { return copy_to_user(uaddr, &v, sizeof v) ? -EFAULT : 0; }

s32 autofs4_root_ioctl(file* f, u32 cmd, u32 arg) {
  inode* i = file_inode(f);
  autofs_sbi* sbi = autofs4_sbi(i->i_sb);
  if (((cmd >> 8) & 0xff) != 0x93 || (cmd & 0xff) < 0x60 || (cmd & 0xff) > 0x7f) return -ENOTTY;
  if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  switch (cmd) {
    case AUTOFS_IOC_READY:
      return autofs4_wait_release(sbi, arg, 0);
    case AUTOFS_IOC_FAIL:
      return autofs4_wait_release(sbi, arg, -ENOENT);
    case AUTOFS_IOC_CATATONIC:
      autofs4_catatonic_mode(sbi);
      return 0;
    case AUTOFS_IOC_PROTOVER:
      return put_int(arg, sbi->version);
    case AUTOFS_IOC_PROTOSUBVER:
      return put_int(arg, sbi->sub_version);
    case AUTOFS_IOC_SETTIMEOUT: {
      u32 secs;
      if (copy_from_user(&secs, arg, sizeof secs)) return -EFAULT;
      u32 old = static_cast<u32>(sbi->expire_timeout / HZ);
      if (copy_to_user(arg, &old, sizeof old)) return -EFAULT;
      sbi->expire_timeout = secs > 4294967u ? 0 : static_cast<unsigned long>(secs) * HZ;
      return 0;
    }
    case AUTOFS_IOC_ASKUMOUNT:
      return put_int(arg, autofs4_may_umount(f->f_path.mnt) ? 1 : 0);
    case AUTOFS_IOC_EXPIRE:
      return autofs4_expire_run(i->i_sb, f->f_path.mnt, sbi, arg);
    case AUTOFS_IOC_EXPIRE_MULTI:
      return autofs4_expire_multi(i->i_sb, f->f_path.mnt, sbi, arg);
    default:
      return -ENOSYS;
  }
}

}  // namespace

bool autofs4_oz_mode(autofs_sbi* sbi) {
  return sbi->catatonic || pid_nr(task_pgrp(get_current())) == sbi->daemon_pgrp;
}

const dentry_operations autofs4_dentry_operations = {
    .d_release = autofs4_dentry_release,
    .d_automount = autofs4_d_automount,
    .d_manage = autofs4_d_manage,
};

const inode_operations autofs4_dir_inode_operations = {
    .lookup = autofs4_lookup,
    .unlink = autofs4_dir_unlink,
    .symlink = autofs4_dir_symlink,
    .mkdir = autofs4_dir_mkdir,
    .rmdir = autofs4_dir_rmdir,
};

const inode_operations autofs4_symlink_inode_operations = {
    .follow_link = autofs4_follow_link,
    .readlink = generic_readlink,
};

const file_operations autofs4_root_operations = {
    .owner = nullptr,
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .unlocked_ioctl = autofs4_root_ioctl,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

const file_operations autofs4_dir_operations = {
    .owner = nullptr,
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .open = autofs4_dir_open,
    .release = dcache_dir_close,
};

}  // namespace zelvo
