// The path walk: from a start directory through each component, across
// mounts and "..", following symbolic links, to a path or to the parent
// of the last component. A walk first runs lockless (WALK_RCU): no
// references, only the per-CPU read side of the mount lock, an RCU read
// section and the dentries' sequence counts, each step sampling the next
// dentry's count and checking the previous one's. What cannot be decided
// that way converts the walk to the reference-counted mode (unlazy_walk);
// a failed conversion gives -ECHILD and the whole walk is repeated with
// references. A stale result is retried once more with forced revalidation.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/lglock.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "namei_internal.h"

namespace zelvo {

namespace {
template <typename T> T* err_ptr(long error) { return static_cast<T*>(ERR_PTR(error)); }
}  // namespace

int sysctl_protected_symlinks = 0;

namespace {

void set_opflag(inode* inode, u16 bit) {
  spin_lock(&inode->i_lock);
  inode->i_opflags |= bit;
  spin_unlock(&inode->i_lock);
}

}  // namespace

bool can_lookup(inode* inode) {
  if (inode->i_opflags & IOP_LOOKUP) return true;
  if (!inode->i_op->lookup) return false;
  set_opflag(inode, IOP_LOOKUP);
  return true;
}


bool should_follow_link(inode* inode, bool follow) {
  if (inode->i_opflags & IOP_NOFOLLOW) return false;
  if (!inode->i_op->follow_link) {
    set_opflag(inode, IOP_NOFOLLOW);
    return false;
  }
  return follow;
}

namespace {

// Drops a path's dentry, and its mount unless it is the walk's own.
}  // namespace

void path_put_conditional(path* p, nameidata* nd) {
  dput(p->dentry);
  if (p->mnt != nd->path.mnt) mntput(p->mnt);
}


void path_to_nameidata(const path* p, nameidata* nd) {
  dput(nd->path.dentry);
  if (nd->path.mnt != p->mnt) mntput(nd->path.mnt);
  nd->path.mnt = p->mnt;
  nd->path.dentry = p->dentry;
}

namespace {

// The lockless state: mounts stay attached while the per-CPU read side of
// the mount lock is held, dentries and inodes stay allocated inside the
// RCU read section.
void lockless_enter() {
  lg_local_lock(&vfsmount_lock);
  rcu_read_lock();
}

void lockless_leave() {
  rcu_read_unlock();
  lg_local_unlock(&vfsmount_lock);
}

// A dentry's count with its low bit clear once no rename or unlink of it is
// in progress.
u32 sample_seq(const dentry* d) { return read_seqcount_begin(&d->d_seq); }

// Leaves lockless mode without converting: the root was never referenced.
void drop_lockless(nameidata* nd) {
  nd->flags &= ~WALK_RCU;
  if (!(nd->flags & WALK_ROOT)) nd->root.mnt = nullptr;
  lockless_leave();
}

void set_root(nameidata* nd) {
  if (!nd->root.mnt) get_fs_root(get_current()->fs, &nd->root);
}

// The process root without a reference, consistent with its dentry's count
// (sampled into *seq when given).
void set_root_rcu(nameidata* nd, u32* seq) {
  if (nd->root.mnt && !seq) return;
  fs_struct* fs = get_current()->fs;
  u32 s;
  do {
    s = read_seqcount_begin(&fs->seq);
    nd->root = fs->root;
    if (seq) *seq = sample_seq(nd->root.dentry);
  } while (read_seqcount_retry(&fs->seq, s));
}

}  // namespace

void terminate_walk(nameidata* nd) {
  if (nd->flags & WALK_RCU)
    drop_lockless(nd);
  else
    path_put(&nd->path);
}

int unlazy_walk(nameidata* nd, dentry* child) {
  BUG_ON(!(nd->flags & WALK_RCU));
  fs_struct* fs = get_current()->fs;
  dentry* parent = nd->path.dentry;
  bool check_root = nd->root.mnt && !(nd->flags & WALK_ROOT);
  if (check_root) {
    spin_lock(&fs->lock);
    if (!path_equal(&nd->root, &fs->root)) {
      spin_unlock(&fs->lock);
      return -ECHILD;
    }
  }
  spin_lock(&parent->d_lock);
  bool ok;
  if (!child) {
    ok = !read_seqcount_retry(&parent->d_seq, nd->seq);
    if (ok) {
      BUG_ON(nd->inode != parent->d_inode);
      parent->d_count++;
    }
  } else {
    ok = child->d_parent == parent;
    if (ok) {
      spin_lock(&child->d_lock);
      ok = !read_seqcount_retry(&child->d_seq, nd->seq);
      if (ok) {
        child->d_count++;
        parent->d_count++;
      }
      spin_unlock(&child->d_lock);
    }
  }
  spin_unlock(&parent->d_lock);
  if (!ok) {
    if (check_root) spin_unlock(&fs->lock);
    return -ECHILD;
  }
  if (check_root) {
    path_get(&nd->root);
    spin_unlock(&fs->lock);
  }
  mntget(nd->path.mnt);
  lockless_leave();
  nd->flags &= ~WALK_RCU;
  return 0;
}

namespace {

// Search permission on the current directory; in lockless mode a check
// that would block converts the walk first.
int may_lookup(nameidata* nd) {
  if (nd->flags & WALK_RCU) {
    int err = inode_permission(nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
    if (err != -ECHILD) return err;
    if (unlazy_walk(nd, nullptr)) return -ECHILD;
  }
  return inode_permission(nd->inode, MAY_EXEC);
}

// Moves down through the mounts stacked on the path; 1 if it moved.
}  // namespace

// Starts an automount on the path: 0 when the caller should look again
// (mounted by someone, or a new mount attached and stepped onto), or the
// error (-EISDIR: stay on this dentry).
int follow_automount(path* p, u32 flags, bool* need_mntput) {
  if (!p->dentry->d_op || !p->dentry->d_op->d_automount) return -EREMOTE;
  // A plain stat of an existing directory does not mount anything.
  if (!(flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) && p->dentry->d_inode)
    return -EISDIR;
  task_struct* task = get_current();
  if (++task->total_link_count >= MAX_TOTAL_LINKS) return -ELOOP;
  vfsmount* mnt = p->dentry->d_op->d_automount(p);
  if (IS_ERR(mnt)) {
    int err = static_cast<int>(PTR_ERR(mnt));
    return err == -EISDIR && (flags & WALK_PARENT) ? -EREMOTE : err;
  }
  if (!mnt) return 0;  // mounted meanwhile: look again
  if (!*need_mntput) {
    // Whatever follows, the path's mount reference is ours to drop.
    mntget(p->mnt);
    *need_mntput = true;
  }
  int err = finish_automount(mnt, p);
  if (err == -EBUSY) return 0;
  if (err) return err;
  // Step onto the new mount's root with the reference d_automount gave;
  // the loop follows anything above it.
  dput(p->dentry);
  mntput(p->mnt);
  p->mnt = mnt;
  p->dentry = dget(mnt->mnt_root);
  return 0;
}

int follow_managed(path* p, u32 flags) {
  vfsmount* start = p->mnt;
  bool need_mntput = false;
  int ret = 0;
  u32 managed;
  while ((managed = p->dentry->d_flags) & (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      ret = p->dentry->d_op->d_manage(p->dentry, false);
      if (ret < 0) break;
    }
    if (managed & DCACHE_MOUNTED) {
      vfsmount* mounted = lookup_mnt(p);
      if (mounted) {
        dput(p->dentry);
        if (need_mntput) mntput(p->mnt);
        p->mnt = mounted;
        p->dentry = dget(mounted->mnt_root);
        need_mntput = true;
        continue;
      }
    }
    if (managed & DCACHE_NEED_AUTOMOUNT) {
      ret = follow_automount(p, flags, &need_mntput);
      if (ret < 0) break;
      continue;
    }
    break;
  }
  if (need_mntput && p->mnt == start) mntput(p->mnt);
  if (ret == -EISDIR) ret = 0;
  return ret < 0 ? ret : (need_mntput ? 1 : 0);
}

namespace {

void follow_mount(path* p) {
  while (d_mountpoint(p->dentry)) {
    vfsmount* mounted = lookup_mnt(p);
    if (!mounted) break;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = mounted;
    p->dentry = dget(mounted->mnt_root);
  }
}

void follow_dotdot(nameidata* nd) {
  set_root(nd);
  for (;;) {
    dentry* old = nd->path.dentry;
    if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt) break;
    if (old != nd->path.mnt->mnt_root) {
      nd->path.dentry = dget_parent(old);
      dput(old);
      break;
    }
    if (!follow_up(&nd->path)) break;
  }
  follow_mount(&nd->path);
  nd->inode = nd->path.dentry->d_inode;
}

// The mount stacked highest on a position, without references; each new
// root's count is sampled into *seq.
void follow_mounts_rcu(path* p, u32* seq) {
  while (d_mountpoint(p->dentry)) {
    mount* mounted = __lookup_mnt(p->mnt, p->dentry, 1);
    if (!mounted) break;
    p->mnt = &mounted->mnt;
    p->dentry = mounted->mnt.mnt_root;
    *seq = sample_seq(p->dentry);
  }
}

// ".." without references. A move to the parent dentry checks that the
// old one was not renamed or unlinked since the walk reached it; then
// -ECHILD, with the lockless state left.
int follow_dotdot_rcu(nameidata* nd) {
  set_root_rcu(nd, nullptr);
  for (;;) {
    if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt) break;
    if (nd->path.dentry != nd->path.mnt->mnt_root) {
      dentry* old = nd->path.dentry;
      dentry* parent = __atomic_load_n(&old->d_parent, __ATOMIC_ACQUIRE);
      u32 seq = sample_seq(parent);
      if (read_seqcount_retry(&old->d_seq, nd->seq)) {
        drop_lockless(nd);
        return -ECHILD;
      }
      nd->path.dentry = parent;
      nd->seq = seq;
      break;
    }
    mount* mnt = real_mount(nd->path.mnt);
    mount* parent = mnt->mnt_parent;
    if (parent == mnt) break;
    nd->path.dentry = mnt->mnt_mountpoint;
    nd->path.mnt = &parent->mnt;
    nd->seq = sample_seq(nd->path.dentry);
  }
  follow_mounts_rcu(&nd->path, &nd->seq);
  nd->inode = nd->path.dentry->d_inode;
  return 0;
}

int d_revalidate(dentry* d, u32 flags) { return d->d_op->d_revalidate(d, flags); }

// Crosses the mounts on a found dentry without references. False when a
// transit manager or an automount point needs the reference-counted mode;
// then nothing of the walk has changed.
bool follow_managed_rcu(nameidata* nd, path* p, inode** inodep) {
  path at = *p;
  u32 seq = nd->seq;
  inode* inode = *inodep;
  bool jumped = false;
  for (;;) {
    if ((at.dentry->d_flags & DCACHE_MANAGE_TRANSIT) && at.dentry->d_op->d_manage(at.dentry, true) < 0) return false;
    if (!d_mountpoint(at.dentry)) break;
    mount* mounted = __lookup_mnt(at.mnt, at.dentry, 1);
    if (!mounted) break;
    at.mnt = &mounted->mnt;
    at.dentry = mounted->mnt.mnt_root;
    seq = sample_seq(at.dentry);
    inode = at.dentry->d_inode;
    jumped = true;
  }
  if (at.dentry->d_flags & DCACHE_NEED_AUTOMOUNT) return false;
  *p = at;
  nd->seq = seq;
  *inodep = inode;
  if (jumped) nd->flags |= WALK_JUMPED;
  return true;
}

// Looks the name up in the cache; 1 asks for the slow way (the walk is in
// reference-counted mode then).
int lookup_fast(nameidata* nd, path* p, inode** inodep) {
  vfsmount* mnt = nd->path.mnt;
  dentry* parent = nd->path.dentry;
  dentry* d;
  int status = 1;
  bool kept = false;  // a lockless revalidation's answer, for the step below
  if (nd->flags & WALK_RCU) {
    u32 seq;
    d = __d_lookup_rcu(parent, &nd->last, &seq, nd->inode);
    if (d) {
      inode* inode = __atomic_load_n(&d->d_inode, __ATOMIC_RELAXED);
      if (read_seqcount_retry(&d->d_seq, seq)) return -ECHILD;
      // The directory was renamed or unlinked since the walk reached it.
      if (read_seqcount_retry(&parent->d_seq, nd->seq)) return -ECHILD;
      nd->seq = seq;
      bool undecided = false;
      if (d->d_flags & DCACHE_OP_REVALIDATE) {
        status = d_revalidate(d, nd->flags);
        undecided = status <= 0;
        kept = undecided && status != -ECHILD;
        if (!kept) status = 1;
      }
      p->mnt = mnt;
      p->dentry = d;
      if (!undecided && follow_managed_rcu(nd, p, &inode)) {
        *inodep = inode;
        return 0;
      }
    }
    if (unlazy_walk(nd, d)) return -ECHILD;
  } else {
    d = __d_lookup(parent, &nd->last);
  }
  if (!d) return 1;
  if (!kept && (d->d_flags & DCACHE_OP_REVALIDATE)) status = d_revalidate(d, nd->flags);
  if (status <= 0) {
    if (status < 0) {
      dput(d);
      return status;
    }
    if (!d_invalidate(d)) {
      dput(d);
      return 1;
    }
  }
  p->mnt = mnt;
  p->dentry = d;
  int err = follow_managed(p, nd->flags);
  if (err < 0) {
    path_put_conditional(p, nd);
    return err;
  }
  if (err) nd->flags |= WALK_JUMPED;
  *inodep = p->dentry->d_inode;
  return 0;
}

}  // namespace

// Asks the directory's file system about a new dentry.
dentry* lookup_real(inode* dir, dentry* d, u32 flags) {
  if (IS_DEADDIR(dir)) {
    dput(d);
    return err_ptr<dentry>(-ENOENT);
  }
  dentry* old = dir->i_op->lookup(dir, d, flags);
  if (old) {
    dput(d);
    return old;
  }
  return d;
}

dentry* lookup_dcache(const hashed_name* name, dentry* dir, u32 flags, bool* need_lookup) {
  *need_lookup = false;
  dentry* d = d_lookup(dir, name);
  if (d && (d->d_flags & DCACHE_OP_REVALIDATE)) {
    int error = d_revalidate(d, flags);
    if (error <= 0) {
      if (error < 0) {
        dput(d);
        return err_ptr<dentry>(error);
      }
      if (!d_invalidate(d)) {
        dput(d);
        d = nullptr;
      }
    }
  }
  if (!d) {
    d = d_alloc(dir, name);
    if (!d) return err_ptr<dentry>(-ENOMEM);
    *need_lookup = true;
  }
  return d;
}

// The caller holds the directory's i_mutex.
dentry* __lookup_hash(const hashed_name* name, dentry* base, u32 flags) {
  bool need_lookup;
  dentry* d = lookup_dcache(name, base, flags, &need_lookup);
  if (!need_lookup) return d;
  return lookup_real(base->d_inode, d, flags);
}

namespace {

int lookup_slow(nameidata* nd, path* p) {
  dentry* parent = nd->path.dentry;
  mutex_lock(&parent->d_inode->i_mutex);
  dentry* d = __lookup_hash(&nd->last, parent, nd->flags);
  mutex_unlock(&parent->d_inode->i_mutex);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  p->mnt = nd->path.mnt;
  p->dentry = d;
  int err = follow_managed(p, nd->flags);
  if (err < 0) {
    path_put_conditional(p, nd);
    return err;
  }
  if (err) nd->flags |= WALK_JUMPED;
  return 0;
}

// Walks one component; 1 means it is a link to follow (in p), with the
// walk in reference-counted mode.
int walk_component(nameidata* nd, path* p, bool follow) {
  if (nd->last_type != LAST_NORM) {
    if (nd->last_type != LAST_DOTDOT) return 0;
    if (nd->flags & WALK_RCU) return follow_dotdot_rcu(nd);
    follow_dotdot(nd);
    return 0;
  }
  inode* inode = nullptr;
  int err = lookup_fast(nd, p, &inode);
  if (err < 0) {
    terminate_walk(nd);
    return err;
  }
  if (err > 0) {
    err = lookup_slow(nd, p);
    if (err < 0) {
      terminate_walk(nd);
      return err;
    }
    inode = p->dentry->d_inode;
  }
  if (!inode) {
    if (!(nd->flags & WALK_RCU)) path_put_conditional(p, nd);
    terminate_walk(nd);
    return -ENOENT;
  }
  if (should_follow_link(inode, follow)) {
    if ((nd->flags & WALK_RCU) && unlazy_walk(nd, p->dentry)) {
      terminate_walk(nd);
      return -ECHILD;
    }
    return 1;
  }
  if (nd->flags & WALK_RCU)
    nd->path = *p;
  else
    path_to_nameidata(p, nd);
  nd->inode = inode;
  return 0;
}

}  // namespace

void put_link(nameidata* nd, path* link, void* cookie) {
  inode* inode = link->dentry->d_inode;
  if (inode->i_op->put_link) inode->i_op->put_link(link->dentry, nd, cookie);
  path_put(link);
}

namespace {

int __vfs_follow_link(nameidata* nd, const char* link) {
  if (IS_ERR(link)) {
    path_put(&nd->path);
    return static_cast<int>(PTR_ERR(link));
  }
  if (*link == '/') {
    set_root(nd);
    path_put(&nd->path);
    nd->path = nd->root;
    path_get(&nd->root);
    nd->flags |= WALK_JUMPED;
  }
  nd->inode = nd->path.dentry->d_inode;
  return link_path_walk(link, nd);
}

// Follows one link; the body is walked from the current position.
}  // namespace

int follow_link(path* link, nameidata* nd, void** p) {
  BUG_ON(nd->flags & WALK_RCU);
  dentry* d = link->dentry;
  if (link->mnt == nd->path.mnt) mntget(link->mnt);
  task_struct* task = get_current();
  if (task->total_link_count >= MAX_TOTAL_LINKS) {
    path_put(&nd->path);
    path_put(link);
    return -ELOOP;
  }
  cond_resched();
  task->total_link_count++;
  touch_atime(link);
  nd_set_link(nd, nullptr);
  nd->last_type = LAST_BIND;
  *p = d->d_inode->i_op->follow_link(d, nd);
  if (IS_ERR(*p)) {
    int error = static_cast<int>(PTR_ERR(*p));
    path_put(&nd->path);
    path_put(link);
    return error;
  }
  int error = 0;
  char* s = nd_get_link(nd);
  if (s) {
    error = __vfs_follow_link(nd, s);
    if (error) put_link(nd, link, *p);
  }
  return error;
}

namespace {

// A link in the middle of a name: followed at once, nested at most eight deep.
int nested_symlink(path* p, nameidata* nd) {
  task_struct* task = get_current();
  if (task->link_count >= static_cast<int>(MAX_NESTED_LINKS)) {
    path_put_conditional(p, nd);
    path_put(&nd->path);
    return -ELOOP;
  }
  BUG_ON(nd->depth >= MAX_NESTED_LINKS);
  nd->depth++;
  task->link_count++;
  int res;
  do {
    path link = *p;
    void* cookie;
    res = follow_link(&link, nd, &cookie);
    if (res) break;
    res = walk_component(nd, p, true);
    put_link(nd, &link, cookie);
  } while (res > 0);
  task->link_count--;
  nd->depth--;
  return res;
}

}  // namespace

int link_path_walk(const char* name, nameidata* nd) {
  while (*name == '/') name++;
  if (!*name) return 0;
  for (;;) {
    int err = may_lookup(nd);
    if (err) {
      terminate_walk(nd);
      return err;
    }
    u32 len = 0;
    while (name[len] && name[len] != '/') len++;
    hashed_name this_name = make_name(name, len);
    int type = LAST_NORM;
    if (name[0] == '.') {
      if (len == 1) type = LAST_DOT;
      if (len == 2 && name[1] == '.') {
        type = LAST_DOTDOT;
        nd->flags |= WALK_JUMPED;
      }
    }
    if (type == LAST_NORM) {
      dentry* parent = nd->path.dentry;
      nd->flags &= ~WALK_JUMPED;
      if (parent->d_flags & DCACHE_OP_HASH) {
        err = parent->d_op->d_hash(parent, nd->inode, &this_name);
        if (err < 0) {
          terminate_walk(nd);
          return err;
        }
      }
    }
    nd->last = this_name;
    nd->last_type = type;
    if (!name[len]) return 0;
    do {
      len++;
    } while (name[len] == '/');
    if (!name[len]) return 0;
    name += len;
    path next;
    err = walk_component(nd, &next, true);
    if (err < 0) return err;
    if (err) {
      err = nested_symlink(&next, nd);
      if (err) return err;
    }
    if (!can_lookup(nd->inode)) {
      terminate_walk(nd);
      return -ENOTDIR;
    }
  }
}


int path_init(int dfd, const char* name, u32 flags, nameidata* nd, file** base) {
  nd->last_type = LAST_ROOT;
  nd->flags = flags | WALK_JUMPED;
  nd->depth = 0;
  *base = nullptr;
  bool lockless = flags & WALK_RCU;
  if (flags & WALK_ROOT) {
    inode* inode = nd->root.dentry->d_inode;
    if (*name) {
      if (!can_lookup(inode)) return -ENOTDIR;
      int retval = inode_permission(inode, MAY_EXEC);
      if (retval) return retval;
    }
    nd->path = nd->root;
    nd->inode = inode;
    if (lockless) {
      lockless_enter();
      nd->seq = sample_seq(nd->path.dentry);
    } else {
      path_get(&nd->path);
    }
    return 0;
  }
  nd->root.mnt = nullptr;
  fs_struct* fs = get_current()->fs;
  if (*name == '/') {
    if (lockless) {
      lockless_enter();
      set_root_rcu(nd, &nd->seq);
    } else {
      set_root(nd);
      path_get(&nd->root);
    }
    nd->path = nd->root;
  } else if (dfd == AT_FDCWD) {
    if (lockless) {
      lockless_enter();
      u32 s;
      do {
        s = read_seqcount_begin(&fs->seq);
        nd->path = fs->pwd;
        nd->seq = sample_seq(nd->path.dentry);
      } while (read_seqcount_retry(&fs->seq, s));
    } else {
      get_fs_pwd(fs, &nd->path);
    }
  } else {
    int fput_needed;
    file* f = fget_raw_light(static_cast<u32>(dfd), &fput_needed);
    if (!f) return -EBADF;
    dentry* d = f->f_path.dentry;
    if (*name && !can_lookup(d->d_inode)) {
      fput_light(f, fput_needed);
      return -ENOTDIR;
    }
    nd->path = f->f_path;
    if (lockless) {
      // A reference taken by the look-up keeps the start until the walk ends.
      if (fput_needed) *base = f;
      nd->seq = sample_seq(nd->path.dentry);
      lockless_enter();
    } else {
      path_get(&nd->path);
      fput_light(f, fput_needed);
    }
  }
  nd->inode = nd->path.dentry->d_inode;
  return 0;
}

namespace {

int lookup_last(nameidata* nd, path* p) {
  if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len]) nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
  nd->flags &= ~WALK_PARENT;
  return walk_component(nd, p, nd->flags & WALK_FOLLOW);
}

// Refuses to follow a link owned by someone else in a sticky
// world-writable directory of a third owner.
}  // namespace

int may_follow_link(path* link, nameidata* nd) {
  if (!sysctl_protected_symlinks) return 0;
  const inode* inode = link->dentry->d_inode;
  if (uid_eq(current_cred()->fsuid, inode->i_uid)) return 0;
  const struct inode* parent = nd->path.dentry->d_inode;
  if ((parent->i_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002)) return 0;
  if (uid_eq(parent->i_uid, inode->i_uid)) return 0;
  path_put_conditional(link, nd);
  path_put(&nd->path);
  return -EACCES;
}


int complete_walk(nameidata* nd) {
  dentry* d = nd->path.dentry;
  if (nd->flags & WALK_RCU) {
    nd->flags &= ~WALK_RCU;
    if (!(nd->flags & WALK_ROOT)) nd->root.mnt = nullptr;
    spin_lock(&d->d_lock);
    if (read_seqcount_retry(&d->d_seq, nd->seq)) {
      spin_unlock(&d->d_lock);
      lockless_leave();
      return -ECHILD;
    }
    BUG_ON(nd->inode != d->d_inode);
    d->d_count++;
    spin_unlock(&d->d_lock);
    mntget(nd->path.mnt);
    lockless_leave();
  }
  if (!(nd->flags & WALK_JUMPED) || !d->d_op || !d->d_op->d_weak_revalidate) return 0;
  int status = d->d_op->d_weak_revalidate(d, nd->flags);
  if (status > 0) return 0;
  if (!status) status = -ESTALE;
  path_put(&nd->path);
  return status;
}

int path_lookupat(int dfd, const char* name, u32 flags, nameidata* nd) {
  file* base;
  int err = path_init(dfd, name, flags | WALK_PARENT, nd, &base);
  if (err) return err;
  get_current()->total_link_count = 0;
  err = link_path_walk(name, nd);
  if (!err && !(flags & WALK_PARENT)) {
    path p;
    err = lookup_last(nd, &p);
    while (err > 0) {
      void* cookie;
      path link = p;
      err = may_follow_link(&link, nd);
      if (err) break;
      nd->flags |= WALK_PARENT;
      err = follow_link(&link, nd, &cookie);
      if (err) break;
      err = lookup_last(nd, &p);
      put_link(nd, &link, cookie);
    }
  }
  if (!err) err = complete_walk(nd);
  if (!err && (nd->flags & WALK_DIRECTORY) && !can_lookup(nd->inode)) {
    path_put(&nd->path);
    err = -ENOTDIR;
  }
  if (base) fput(base);
  if (nd->root.mnt && !(nd->flags & WALK_ROOT)) {
    path_put(&nd->root);
    nd->root.mnt = nullptr;
  }
  return err;
}

namespace {

void free_record(pathname_record* result) {
  if (result->separate) {
    kmem_cache_free(names_cachep, const_cast<char*>(result->name));
    kfree(result);
  } else {
    kmem_cache_free(names_cachep, result);
  }
}

}  // namespace

void walk_dot_or_dotdot(nameidata* nd) {
  if (nd->last_type == LAST_DOTDOT) follow_dotdot(nd);
}

// ---- Names ----

pathname_record* getname_flags(u32 filename, u32 flags, int* empty) {
  auto* result = static_cast<pathname_record*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!result) return err_ptr<pathname_record>(-ENOMEM);
  char* kname = reinterpret_cast<char*>(result) + sizeof(*result);
  result->name = kname;
  result->separate = 0;
  result->aname = nullptr;
  u32 max = EMBEDDED_NAME_MAX;
  s32 len = strncpy_from_user(kname, filename, max);
  if (len >= 0 && static_cast<u32>(len) == max) {
    // Too long for the shared object: the bytes get a whole one.
    auto* separate = static_cast<pathname_record*>(kzalloc(sizeof(pathname_record), GFP_KERNEL));
    if (!separate) {
      kmem_cache_free(names_cachep, result);
      return err_ptr<pathname_record>(-ENOMEM);
    }
    separate->name = kname = reinterpret_cast<char*>(result);
    separate->separate = 1;
    result = separate;
    max = PATH_MAX;
    len = strncpy_from_user(kname, filename, max);
  }
  int err = 0;
  if (len < 0) {
    err = len;
  } else if (len == 0) {
    if (empty) *empty = 1;
    if (!(flags & WALK_EMPTY)) err = -ENOENT;
  } else if (static_cast<u32>(len) >= max) {
    err = -ENAMETOOLONG;
  }
  if (err) {
    free_record(result);
    return err_ptr<pathname_record>(err);
  }
  result->uptr = filename;
  return result;
}

pathname_record* getname(u32 filename) { return getname_flags(filename, 0, nullptr); }

// Kernel callers pass names from anywhere in kernel memory (string
// literals included), so the copy is a plain one; an empty name means the
// start itself.
pathname_record* getname_kernel(const char* name) {
  size_t len = strlen(name);
  if (len >= PATH_MAX) return err_ptr<pathname_record>(-ENAMETOOLONG);
  auto* result = static_cast<pathname_record*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!result) return err_ptr<pathname_record>(-ENOMEM);
  char* kname = reinterpret_cast<char*>(result) + sizeof(*result);
  result->separate = 0;
  if (len >= EMBEDDED_NAME_MAX) {
    auto* separate = static_cast<pathname_record*>(kzalloc(sizeof(pathname_record), GFP_KERNEL));
    if (!separate) {
      kmem_cache_free(names_cachep, result);
      return err_ptr<pathname_record>(-ENOMEM);
    }
    kname = reinterpret_cast<char*>(result);
    result = separate;
    result->separate = 1;
  }
  memcpy(kname, name, len + 1);
  result->name = kname;
  result->uptr = 0;
  result->aname = nullptr;
  return result;
}

void final_putname(pathname_record* name) { free_record(name); }

// ---- Permissions ----

int generic_permission(inode* inode, int mask) {
  u32 mode = inode->i_mode;
  const cred* c = current_cred();
  if (uid_eq(c->fsuid, inode->i_uid))
    mode >>= 6;
  else if (in_group_p(inode->i_gid))
    mode >>= 3;
  int want = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
  if ((want & ~static_cast<int>(mode) & 7) == 0) return 0;
  if (S_ISDIR(inode->i_mode)) {
    if (inode_capable(inode, CAP_DAC_OVERRIDE)) return 0;
    if (!(mask & MAY_WRITE) && inode_capable(inode, CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
  }
  if (!(mask & MAY_EXEC) || (inode->i_mode & 0111))
    if (inode_capable(inode, CAP_DAC_OVERRIDE)) return 0;
  if (want == MAY_READ && inode_capable(inode, CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

int __inode_permission(inode* inode, int mask) {
  if ((mask & MAY_WRITE) && (inode->i_flags & S_IMMUTABLE)) return -EACCES;
  if (inode->i_op && inode->i_op->permission) return inode->i_op->permission(inode, mask);
  if (!(inode->i_opflags & IOP_FASTPERM)) set_opflag(inode, IOP_FASTPERM);
  return generic_permission(inode, mask);
}

int inode_permission(inode* inode, int mask) {
  if ((mask & MAY_WRITE) && IS_RDONLY(inode) &&
      (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)))
    return -EROFS;
  return __inode_permission(inode, mask);
}

int get_write_access(inode* inode) {
  for (int c = atomic_read(&inode->i_writecount);;) {
    if (c < 0) return -ETXTBSY;
    int old = atomic_cmpxchg(&inode->i_writecount, c, c + 1);
    if (old == c) return 0;
    c = old;
  }
}

// ---- Walks ----

int filename_lookup(int dfd, pathname_record* name, u32 flags, nameidata* nd) {
  int retval = path_lookupat(dfd, name->name, flags | WALK_RCU, nd);
  if (retval == -ECHILD) retval = path_lookupat(dfd, name->name, flags, nd);
  if (retval == -ESTALE) retval = path_lookupat(dfd, name->name, flags | WALK_REVAL, nd);
  return retval;
}

namespace {
int kern_lookup(int dfd, const char* name, u32 flags, nameidata* nd) {
  if (!*name && !(flags & WALK_EMPTY)) return -ENOENT;
  pathname_record* rec = getname_kernel(name);
  if (IS_ERR(rec)) return static_cast<int>(PTR_ERR(rec));
  int err = filename_lookup(dfd, rec, flags, nd);
  final_putname(rec);
  return err;
}
}  // namespace

int kern_path(const char* name, u32 flags, path* result) {
  nameidata nd;
  int res = kern_lookup(AT_FDCWD, name, flags, &nd);
  if (!res) *result = nd.path;
  return res;
}

int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, u32 flags, path* result) {
  BUG_ON(flags & WALK_PARENT);
  nameidata nd;
  nd.root.dentry = d;
  nd.root.mnt = mnt;
  int err = kern_lookup(AT_FDCWD, name, flags | WALK_ROOT, &nd);
  if (!err) *result = nd.path;
  return err;
}

int user_path_at_empty(int dfd, u32 name, u32 flags, path* result, int* empty) {
  BUG_ON(flags & WALK_PARENT);
  pathname_record* tmp = getname_flags(name, flags, empty);
  if (IS_ERR(tmp)) return static_cast<int>(PTR_ERR(tmp));
  nameidata nd;
  int err = filename_lookup(dfd, tmp, flags, &nd);
  final_putname(tmp);
  if (!err) *result = nd.path;
  return err;
}

int user_path_at(int dfd, u32 name, u32 flags, path* result) {
  return user_path_at_empty(dfd, name, flags, result, nullptr);
}

pathname_record* user_path_parent(int dfd, u32 path_name, nameidata* nd, u32 flags) {
  pathname_record* s = getname(path_name);
  if (IS_ERR(s)) return s;
  int error = filename_lookup(dfd, s, WALK_PARENT | (flags & WALK_REVAL), nd);
  if (error) {
    final_putname(s);
    return err_ptr<pathname_record>(error);
  }
  return s;
}

dentry* lookup_hash(nameidata* nd) { return __lookup_hash(&nd->last, nd->path.dentry, nd->flags); }

namespace {
dentry* filename_create(int dfd, pathname_record* name, path* result, u32 lookup_flags) {
  nameidata nd;
  int error = filename_lookup(dfd, name, WALK_PARENT | (lookup_flags & WALK_REVAL), &nd);
  if (error) return err_ptr<dentry>(error);
  bool is_dir = lookup_flags & WALK_DIRECTORY;
  dentry* d = err_ptr<dentry>(-EEXIST);
  if (nd.last_type != LAST_NORM) {
    path_put(&nd.path);
    return d;
  }
  nd.flags &= ~WALK_PARENT;
  nd.flags |= WALK_CREATE | WALK_EXCL;
  int err2 = mnt_want_write(nd.path.mnt);
  mutex_lock(&nd.path.dentry->d_inode->i_mutex);
  d = lookup_hash(&nd);
  if (IS_ERR(d)) goto unlock;
  error = -EEXIST;
  if (d->d_inode) goto fail;
  // A slash after the name is only fine when a directory is being made.
  if (!is_dir && nd.last.name[nd.last.len]) {
    error = -ENOENT;
    goto fail;
  }
  if (err2) {
    error = err2;
    goto fail;
  }
  *result = nd.path;
  return d;
fail:
  dput(d);
  d = err_ptr<dentry>(error);
unlock:
  mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
  if (!err2) mnt_drop_write(nd.path.mnt);
  path_put(&nd.path);
  return d;
}
}  // namespace

dentry* kern_path_create(int dfd, const char* name, path* result, u32 flags) {
  pathname_record* rec = getname_kernel(name);
  if (IS_ERR(rec)) return err_ptr<dentry>(PTR_ERR(rec));
  dentry* d = filename_create(dfd, rec, result, flags);
  final_putname(rec);
  return d;
}

dentry* user_path_create(int dfd, u32 name, path* result, u32 flags) {
  pathname_record* rec = getname(name);
  if (IS_ERR(rec)) return err_ptr<dentry>(PTR_ERR(rec));
  dentry* d = filename_create(dfd, rec, result, flags);
  final_putname(rec);
  return d;
}

void done_path_create(path* p, dentry* d) {
  dput(d);
  mutex_unlock(&p->dentry->d_inode->i_mutex);
  mnt_drop_write(p->mnt);
  path_put(p);
}

// The last component points into the name record, which is kept until the
// look-up of that component is done.
dentry* kern_path_locked(const char* name, path* result) {
  pathname_record* rec = getname_kernel(name);
  if (IS_ERR(rec)) return err_ptr<dentry>(PTR_ERR(rec));
  nameidata nd;
  int err = filename_lookup(AT_FDCWD, rec, WALK_PARENT, &nd);
  if (err) {
    final_putname(rec);
    return err_ptr<dentry>(err);
  }
  if (nd.last_type != LAST_NORM) {
    path_put(&nd.path);
    final_putname(rec);
    return err_ptr<dentry>(-EINVAL);
  }
  mutex_lock(&nd.path.dentry->d_inode->i_mutex);
  dentry* d = __lookup_hash(&nd.last, nd.path.dentry, 0);
  final_putname(rec);
  if (IS_ERR(d)) {
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    path_put(&nd.path);
    return d;
  }
  *result = nd.path;
  return d;
}

dentry* lookup_one_len(const char* name, dentry* base, int len) {
  WARN_ON_ONCE(!mutex_is_locked(&base->d_inode->i_mutex));
  if (len <= 0) return err_ptr<dentry>(-EACCES);
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return err_ptr<dentry>(-EACCES);
  for (int i = 0; i < len; i++)
    if (name[i] == '/' || !name[i]) return err_ptr<dentry>(-EACCES);
  hashed_name this_name = make_name(name, static_cast<u32>(len));
  if (base->d_flags & DCACHE_OP_HASH) {
    int err = base->d_op->d_hash(base, base->d_inode, &this_name);
    if (err < 0) return err_ptr<dentry>(err);
  }
  int err = inode_permission(base->d_inode, MAY_EXEC);
  if (err) return err_ptr<dentry>(err);
  return __lookup_hash(&this_name, base, 0);
}

dentry* lock_rename(dentry* p1, dentry* p2) {
  if (p1 == p2) {
    mutex_lock(&p1->d_inode->i_mutex);
    return nullptr;
  }
  mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  dentry* p = d_ancestor(p2, p1);
  if (p) {
    mutex_lock(&p2->d_inode->i_mutex);
    mutex_lock(&p1->d_inode->i_mutex);
    return p;
  }
  p = d_ancestor(p1, p2);
  mutex_lock(&p1->d_inode->i_mutex);
  mutex_lock(&p2->d_inode->i_mutex);
  return p;
}

void unlock_rename(dentry* p1, dentry* p2) {
  mutex_unlock(&p1->d_inode->i_mutex);
  if (p1 != p2) {
    mutex_unlock(&p2->d_inode->i_mutex);
    mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  }
}

// ---- Mount crossing and links ----

int follow_up(path* p) {
  mount* mnt = real_mount(p->mnt);
  lg_local_lock(&vfsmount_lock);
  mount* parent = mnt->mnt_parent;
  if (parent == mnt) {
    lg_local_unlock(&vfsmount_lock);
    return 0;
  }
  mntget(&parent->mnt);
  dentry* mountpoint = dget(mnt->mnt_mountpoint);
  lg_local_unlock(&vfsmount_lock);
  dput(p->dentry);
  p->dentry = mountpoint;
  mntput(p->mnt);
  p->mnt = &parent->mnt;
  return 1;
}

int follow_down_one(path* p) {
  vfsmount* mounted = lookup_mnt(p);
  if (!mounted) return 0;
  dput(p->dentry);
  mntput(p->mnt);
  p->mnt = mounted;
  p->dentry = dget(mounted->mnt_root);
  return 1;
}

int vfs_follow_link(nameidata* nd, const char* link) { return __vfs_follow_link(nd, link); }

void nd_jump_link(nameidata* nd, path* p) {
  path_put(&nd->path);
  nd->path = *p;
  nd->inode = nd->path.dentry->d_inode;
  nd->flags |= WALK_JUMPED;
}

// ---- Reading link bodies ----

int vfs_readlink(dentry*, u32 buffer, int buflen, const char* link) {
  if (IS_ERR(link)) return static_cast<int>(PTR_ERR(link));
  u32 len = static_cast<u32>(strlen(link));
  if (len > static_cast<u32>(buflen)) len = static_cast<u32>(buflen);
  // Bodies may live anywhere in kernel memory: copy through the stack.
  char chunk[128];
  for (u32 done = 0; done < len;) {
    u32 n = len - done < sizeof(chunk) ? len - done : static_cast<u32>(sizeof(chunk));
    memcpy(chunk, link + done, n);
    if (copy_to_user(buffer + done, chunk, n)) return -EFAULT;
    done += n;
  }
  return static_cast<int>(len);
}

int generic_readlink(dentry* d, u32 buffer, int buflen) {
  nameidata nd;
  nd.depth = 0;
  nd_set_link(&nd, nullptr);
  void* cookie = d->d_inode->i_op->follow_link(d, &nd);
  if (IS_ERR(cookie)) return static_cast<int>(PTR_ERR(cookie));
  int res = vfs_readlink(d, buffer, buflen, nd_get_link(&nd));
  if (d->d_inode->i_op->put_link) d->d_inode->i_op->put_link(d, &nd, cookie);
  return res;
}

}  // namespace zelvo
