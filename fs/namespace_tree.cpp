// Mount trees: locking a mount point, attaching mounts and whole trees,
// copying trees, unmounting them and releasing the detached mounts, the
// busy checks, and the expiry of automounted mounts.
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mutex.h>
#include <zelvo/namei.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>

#include "pnode.h"

namespace zelvo {

// ---- Mount points ----

int lock_mount(path* p) {
  for (;;) {
    mutex_lock(&p->dentry->d_inode->i_mutex);
    if (p->dentry->d_flags & DCACHE_CANT_MOUNT) {
      mutex_unlock(&p->dentry->d_inode->i_mutex);
      return -ENOENT;
    }
    down_write(&namespace_sem);
    vfsmount* above = lookup_mnt(p);
    if (!above) return 0;
    // Something is mounted here already: go to the top of the stack.
    up_write(&namespace_sem);
    mutex_unlock(&p->dentry->d_inode->i_mutex);
    path_put(p);
    p->mnt = above;
    p->dentry = dget(above->mnt_root);
  }
}

void unlock_mount(path* p) {
  up_write(&namespace_sem);
  mutex_unlock(&p->dentry->d_inode->i_mutex);
}

void mnt_set_mountpoint(mount* parent, dentry* d, mount* child) {
  mntget(&parent->mnt);
  child->mnt_mountpoint = dget(d);
  child->mnt_parent = parent;
  spin_lock(&d->d_lock);
  d->d_flags |= DCACHE_MOUNTED;
  spin_unlock(&d->d_lock);
}

void attach_mnt(mount* mnt, path* p) {
  mnt_set_mountpoint(real_mount(p->mnt), p->dentry, mnt);
  list_add_tail(&mnt->mnt_hash, mnt_hash_bucket(p->mnt, p->dentry));
  list_add_tail(&mnt->mnt_child, &real_mount(p->mnt)->mnt_mounts);
}

void detach_mnt(mount* mnt, path* old_path) {
  old_path->dentry = mnt->mnt_mountpoint;
  old_path->mnt = &mnt->mnt_parent->mnt;
  mnt->mnt_parent = mnt;
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  list_del_init(&mnt->mnt_child);
  list_del_init(&mnt->mnt_hash);
  dentry_reset_mounted(old_path->dentry);
}

void commit_tree(mount* mnt) {
  mount* parent = mnt->mnt_parent;
  BUG_ON(parent == mnt);
  mnt_namespace* n = parent->mnt_ns;
  // A copied tree brings its mounts chained on mnt's namespace link.
  local_list head;
  list_add_tail(&head, &mnt->mnt_list);
  mount* m;
  list_for_each_entry(m, &head, mnt_list) m->mnt_ns = n;
  list_splice_init(&head, n->list.prev);
  list_add_tail(&mnt->mnt_hash, mnt_hash_bucket(&parent->mnt, mnt->mnt_mountpoint));
  list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
  touch_mnt_namespace(n);
}

int attach_recursive_mnt(mount* source, path* dest, path* parent_path) {
  mount* dest_mnt = real_mount(dest->mnt);
  local_list tree_list;
  if (IS_MNT_SHARED(dest_mnt)) {
    int err = invent_group_ids(source, true);
    if (err) return err;
  }
  int err = propagate_mnt(dest_mnt, dest->dentry, source, &tree_list);
  if (err) {
    if (IS_MNT_SHARED(dest_mnt)) cleanup_group_ids(source, nullptr);
    return err;
  }
  lg_global_lock(&vfsmount_lock);
  if (IS_MNT_SHARED(dest_mnt)) {
    for (mount* p = source; p; p = next_mnt(p, source)) set_mnt_shared(p);
  }
  if (parent_path) {
    detach_mnt(source, parent_path);
    attach_mnt(source, dest);
    touch_mnt_namespace(source->mnt_ns);
  } else {
    mnt_set_mountpoint(dest_mnt, dest->dentry, source);
    commit_tree(source);
  }
  while (!list_empty(&tree_list)) {
    mount* child = list_entry(tree_list.next, mount, mnt_hash);
    list_del_init(&child->mnt_hash);
    commit_tree(child);
  }
  lg_global_unlock(&vfsmount_lock);
  return 0;
}

int graft_tree(mount* mnt, path* p) {
  if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER) return -EINVAL;
  if (S_ISDIR(p->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt.mnt_root->d_inode->i_mode)) return -ENOTDIR;
  if (d_unlinked(p->dentry)) return -ENOENT;
  return attach_recursive_mnt(mnt, p, nullptr);
}

int do_add_mount(mount* newmnt, path* p, int mnt_flags) {
  mnt_flags &= ~(MNTF_SHARED | MNTF_WRITE_HOLD | MNTF_INTERNAL);
  int err = lock_mount(p);
  if (err) return err;
  mount* parent = real_mount(p->mnt);
  err = -EINVAL;
  // Automounts may also go into the namespace of the mount they hang on.
  if (!check_mnt(parent) && (!(mnt_flags & MNTF_SHRINKABLE) || !parent->mnt_ns)) goto unlock;
  err = -EBUSY;
  if (p->mnt->mnt_sb == newmnt->mnt.mnt_sb && p->mnt->mnt_root == p->dentry) goto unlock;
  err = -EINVAL;
  if (S_ISLNK(newmnt->mnt.mnt_root->d_inode->i_mode)) goto unlock;
  newmnt->mnt.mnt_flags = mnt_flags;
  err = graft_tree(newmnt, p);
unlock:
  unlock_mount(p);
  return err;
}

// ---- Copies ----

mount* clone_mnt(mount* old, dentry* root, int flag) {
  super_block* sb = old->mnt.mnt_sb;
  mount* mnt = alloc_vfsmnt(old->mnt_devname);
  if (!mnt) return static_cast<mount*>(ERR_PTR(-ENOMEM));
  if (flag & (COPY_SLAVE | COPY_PRIVATE | COPY_SHARED_TO_SLAVE))
    mnt->mnt_group_id = 0;
  else
    mnt->mnt_group_id = old->mnt_group_id;
  if ((flag & COPY_MAKE_SHARED) && !mnt->mnt_group_id) {
    int err = mnt_alloc_group_id(mnt);
    if (err) {
      free_vfsmnt(mnt);
      return static_cast<mount*>(ERR_PTR(err));
    }
  }
  mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~MNTF_WRITE_HOLD;
  if ((flag & COPY_UNPRIVILEGED) && (mnt->mnt.mnt_flags & MNTF_READONLY)) mnt->mnt.mnt_flags |= MNTF_LOCK_READONLY;
  atomic_inc(&sb->s_active);
  mnt->mnt.mnt_sb = sb;
  mnt->mnt.mnt_root = dget(root);
  mnt->mnt_mountpoint = mnt->mnt.mnt_root;
  mnt->mnt_parent = mnt;
  lg_global_lock(&vfsmount_lock);
  list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
  lg_global_unlock(&vfsmount_lock);

  if ((flag & COPY_SLAVE) || ((flag & COPY_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
    list_add(&mnt->mnt_slave, &old->mnt_slave_list);
    mnt->mnt_master = old;
    CLEAR_MNT_SHARED(mnt);
  } else if (!(flag & COPY_PRIVATE)) {
    if ((flag & COPY_MAKE_SHARED) || IS_MNT_SHARED(old)) list_add(&mnt->mnt_share, &old->mnt_share);
    if (IS_MNT_SLAVE(old)) list_add(&mnt->mnt_slave, &old->mnt_slave);
    mnt->mnt_master = old->mnt_master;
  }
  if (flag & COPY_MAKE_SHARED) set_mnt_shared(mnt);
  if ((flag & COPY_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&mnt->mnt_expire, &old->mnt_expire);
  return mnt;
}

namespace {

// The last mount of p's subtree in pre-order.
mount* skip_mnt_tree(mount* p) {
  while (!list_empty(&p->mnt_mounts)) p = list_entry(p->mnt_mounts.prev, mount, mnt_child);
  return p;
}

}  // namespace

mount* copy_tree(mount* mnt, dentry* d, int flag) {
  if (!(flag & COPY_ALL) && IS_MNT_UNBINDABLE(mnt)) return static_cast<mount*>(ERR_PTR(-EINVAL));
  mount* res = clone_mnt(mnt, d, flag);
  if (IS_ERR(res)) return res;
  res->mnt_mountpoint = mnt->mnt_mountpoint;

  // p walks the source, q the copy, in step.
  mount* p = mnt;
  mount* q = res;
  mount* r;
  list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
    if (!is_subdir(r->mnt_mountpoint, d)) continue;
    for (mount* s = r; s; s = next_mnt(s, r)) {
      if (!(flag & COPY_ALL) && IS_MNT_UNBINDABLE(s)) {
        s = skip_mnt_tree(s);
        continue;
      }
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      path at = {&q->mnt, p->mnt_mountpoint};
      q = clone_mnt(p, p->mnt.mnt_root, flag);
      if (IS_ERR(q)) {
        local_list umount_list;
        lg_global_lock(&vfsmount_lock);
        umount_tree(res, 0, &umount_list);
        lg_global_unlock(&vfsmount_lock);
        release_mounts(&umount_list);
        return q;
      }
      lg_global_lock(&vfsmount_lock);
      list_add_tail(&q->mnt_list, &res->mnt_list);
      attach_mnt(q, &at);
      lg_global_unlock(&vfsmount_lock);
    }
  }
  return res;
}

// ---- Unmounting ----

void umount_tree(mount* mnt, int propagate, list_head* kill) {
  local_list tmp_list;
  for (mount* p = mnt; p; p = next_mnt(p, mnt)) list_move(&p->mnt_hash, &tmp_list);
  if (propagate) propagate_umount(&tmp_list);
  mount* p;
  list_for_each_entry(p, &tmp_list, mnt_hash) {
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    __touch_mnt_namespace(p->mnt_ns);
    p->mnt_ns = nullptr;
    list_del_init(&p->mnt_child);
    if (mnt_has_parent(p)) {
      p->mnt_parent->mnt_ghosts++;
      dentry_reset_mounted(p->mnt_mountpoint);
    }
    change_mnt_propagation(p, MOUNT_PRIVATE);
  }
  list_splice_init(&tmp_list, kill);
}

void release_mounts(list_head* head) {
  while (!list_empty(head)) {
    mount* mnt = list_entry(head->next, mount, mnt_hash);
    list_del_init(&mnt->mnt_hash);
    if (mnt_has_parent(mnt)) {
      lg_global_lock(&vfsmount_lock);
      dentry* mountpoint = mnt->mnt_mountpoint;
      mount* parent = mnt->mnt_parent;
      mnt->mnt_mountpoint = mnt->mnt.mnt_root;
      mnt->mnt_parent = mnt;
      parent->mnt_ghosts--;
      lg_global_unlock(&vfsmount_lock);
      dput(mountpoint);
      mntput(&parent->mnt);
    }
    mntput(&mnt->mnt);
  }
}

int may_umount_tree(vfsmount* m) {
  BUG_ON(!m);
  mount* mnt = real_mount(m);
  int actual_refs = 0;
  int minimum_refs = 0;
  lg_global_lock(&vfsmount_lock);
  for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
    actual_refs += mnt_get_count(p);
    minimum_refs += 2;
  }
  lg_global_unlock(&vfsmount_lock);
  return actual_refs > minimum_refs ? 0 : 1;
}

int may_umount(vfsmount* mnt) {
  down_read(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  int ret = propagate_mount_busy(real_mount(mnt), 2) ? 0 : 1;
  lg_global_unlock(&vfsmount_lock);
  up_read(&namespace_sem);
  return ret;
}

// ---- Expiry ----

void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list) {
  down_write(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
  lg_global_unlock(&vfsmount_lock);
  up_write(&namespace_sem);
}

void mark_mounts_for_expiry(list_head* mounts) {
  if (list_empty(mounts)) return;
  local_list graveyard;
  local_list umounts;
  down_write(&namespace_sem);
  lg_global_lock(&vfsmount_lock);
  for (list_head* pos = mounts->next; pos != mounts;) {
    mount* mnt = list_entry(pos, mount, mnt_expire);
    pos = pos->next;
    // The first scan after a use only marks; every mntput clears the mark.
    if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) || propagate_mount_busy(mnt, 1)) continue;
    list_move(&mnt->mnt_expire, &graveyard);
  }
  while (!list_empty(&graveyard)) {
    mount* mnt = list_entry(graveyard.next, mount, mnt_expire);
    touch_mnt_namespace(mnt->mnt_ns);
    umount_tree(mnt, 1, &umounts);
  }
  lg_global_unlock(&vfsmount_lock);
  up_write(&namespace_sem);
  release_mounts(&umounts);
}

int finish_automount(vfsmount* m, path* p) {
  mount* mnt = real_mount(m);
  // The caller's reference and the one the tree keeps.
  BUG_ON(mnt_get_count(mnt) < 2);
  int err = -ELOOP;
  if (m->mnt_sb != p->mnt->mnt_sb || m->mnt_root != p->dentry) {
    err = do_add_mount(mnt, p, p->mnt->mnt_flags | MNTF_SHRINKABLE);
    if (!err) return 0;
  }
  if (!list_empty(&mnt->mnt_expire)) {
    down_write(&namespace_sem);
    lg_global_lock(&vfsmount_lock);
    list_del_init(&mnt->mnt_expire);
    lg_global_unlock(&vfsmount_lock);
    up_write(&namespace_sem);
  }
  mntput(m);
  mntput(m);
  return err;
}

}  // namespace zelvo
