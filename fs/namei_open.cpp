// Opening by path: the walk to the last component, its lookup or
// creation under the directory's mutex, the checks of may_open, the open
// itself and truncation.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filelock.h>
#include <zelvo/fsnotify.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/sched.h>

#include "namei_internal.h"

namespace zelvo {

int may_open(path* p, int acc_mode, u32 flag) {
  dentry* d = p->dentry;
  inode* inode = d->d_inode;
  if (!acc_mode) return 0;
  if (!inode) return -ENOENT;
  switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
      return -ELOOP;
    case S_IFDIR:
      if (acc_mode & MAY_WRITE) return -EISDIR;
      break;
    case S_IFBLK:
    case S_IFCHR:
      if (p->mnt->mnt_flags & MNTF_NODEV) return -EACCES;
      [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
      flag &= ~O_TRUNC;
      break;
  }
  int error = inode_permission(inode, acc_mode);
  if (error) return error;
  if (inode->i_flags & S_APPEND) {
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
    if (flag & O_TRUNC) return -EPERM;
  }
  if ((flag & O_NOATIME) && !inode_owner_or_capable(inode)) return -EPERM;
  // Leases on the file are broken before it opens.
  return break_lease(inode, flag);
}

namespace {

// Truncation to zero at open, with the inode's write access held.
int handle_truncate(file* f) {
  inode* inode = file_inode(f);
  int error = get_write_access(inode);
  if (error) return error;
  error = locks_verify_locked(inode);
  if (!error) error = do_truncate(f->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, f);
  put_write_access(inode);
  return error;
}

// What an atomic_open that answered 1 left in the file's dentry until it
// names one.
dentry* const DENTRY_NOT_SET = reinterpret_cast<dentry*>(~static_cast<uintptr_t>(0));

// The open did not go through the file system's atomic_open: the plain
// lookup, or the answer that explains why the atomic path could not be
// taken. 1 with the dentry in *out, or an error.
int fall_back_to_lookup(nameidata* nd, dentry* d, bool need_lookup, const open_request* op, int create_error,
                        path* out) {
  if (need_lookup) {
    d = lookup_real(nd->path.dentry->d_inode, d, nd->flags);
    if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  }
  if (create_error) {
    u32 open_flag = static_cast<u32>(op->open_flag);
    inode* inode = d->d_inode;
    // Otherwise the later steps give the right error (EEXIST, EISDIR...).
    if (!inode || ((open_flag & O_TRUNC) && !(open_flag & O_EXCL) && S_ISREG(inode->i_mode))) {
      dput(d);
      return create_error;
    }
  }
  out->mnt = nd->path.mnt;
  out->dentry = d;
  return 1;
}

// Looks up, creates and opens in one call of the directory's atomic_open.
// 0 when the file system opened the file, 1 with the dentry to open in
// *out, or an error. Consumes the reference on d.
int atomic_open(nameidata* nd, dentry* d, path* out, file* f, const open_request* op, bool got_write,
                bool need_lookup, int* opened) {
  inode* dir = nd->path.dentry->d_inode;
  u32 open_flag = static_cast<u32>(op->open_flag);
  int create_error = 0;
  if (IS_DEADDIR(dir)) {
    dput(d);
    return -ENOENT;
  }
  u16 mode = op->mode;
  if ((open_flag & O_CREAT) && !(dir->i_sb->s_flags & MS_POSIXACL)) mode = static_cast<u16>(mode & ~current_umask());
  if ((open_flag & O_ACCMODE) == 3) open_flag--;  // file systems see read and write
  bool excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
  if (excl) open_flag &= ~O_TRUNC;
  bool writes = (open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE);
  if (writes && !got_write) {
    // Without O_CREAT atomicity does not matter: look up and open.
    if (!(open_flag & O_CREAT)) return fall_back_to_lookup(nd, d, need_lookup, op, 0, out);
    create_error = -EROFS;
    if (open_flag & (O_EXCL | O_TRUNC)) return fall_back_to_lookup(nd, d, need_lookup, op, create_error, out);
    open_flag &= ~O_CREAT;
  }
  if (open_flag & O_CREAT) {
    int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error) {
      create_error = error;
      if (open_flag & O_EXCL) return fall_back_to_lookup(nd, d, need_lookup, op, create_error, out);
      open_flag &= ~O_CREAT;
    }
  }
  // An exclusive create that reaches the file system creates, whatever it
  // answers; the bit is set only here so that a fallback above never
  // passes an existing file off as new.
  if (excl && (open_flag & O_CREAT)) *opened |= FILE_CREATED;
  if (nd->flags & WALK_DIRECTORY) open_flag |= O_DIRECTORY;
  f->f_path.dentry = DENTRY_NOT_SET;
  f->f_path.mnt = nd->path.mnt;
  int error = dir->i_op->atomic_open(dir, d, f, open_flag, mode, opened);
  if (error < 0) {
    if (create_error && error == -ENOENT) error = create_error;
    dput(d);
    return error;
  }
  int acc_mode = op->acc_mode;
  if (*opened & FILE_CREATED) {
    fsnotify_create(dir, d);
    acc_mode = MAY_OPEN;
  }
  if (error > 0) {
    dentry* given = f->f_path.dentry;
    f->f_path.dentry = nullptr;
    if (WARN_ON(given == DENTRY_NOT_SET)) {
      dput(d);
      return -EIO;
    }
    if (given) {
      dput(d);
      d = given;
    }
    if (create_error && !d->d_inode) {
      dput(d);
      return create_error;
    }
    out->mnt = nd->path.mnt;
    out->dentry = d;
    return 1;
  }
  // Opened by the file system; a failed check leaves it for the caller to
  // release.
  error = may_open(&f->f_path, acc_mode, open_flag);
  dput(d);
  return error;
}

// Looks the last component up under the directory's mutex and creates it
// when asked, or lets the directory's atomic_open do all of it. 0 when the
// file system opened the file, 1 with the dentry to open in *out, or an
// error.
int lookup_open(nameidata* nd, path* out, file* f, const open_request* op, bool got_write, int* opened) {
  dentry* dir = nd->path.dentry;
  inode* dir_inode = dir->d_inode;
  *opened &= ~FILE_CREATED;
  bool need_lookup;
  dentry* d = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  if (need_lookup || !d->d_inode) {
    if ((nd->flags & WALK_OPEN) && dir_inode->i_op->atomic_open)
      return atomic_open(nd, d, out, f, op, got_write, need_lookup, opened);
    if (need_lookup) {
      d = lookup_real(dir_inode, d, nd->flags);
      if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
    }
    if (!d->d_inode && (op->open_flag & O_CREAT)) {
      u16 mode = op->mode;
      if (!(dir_inode->i_sb->s_flags & MS_POSIXACL)) mode = static_cast<u16>(mode & ~current_umask());
      int error = got_write ? vfs_create(dir_inode, d, mode, nd->flags & WALK_EXCL) : -EROFS;
      if (error) {
        dput(d);
        return error;
      }
      *opened |= FILE_CREATED;
    }
  }
  out->mnt = nd->path.mnt;
  out->dentry = d;
  return 1;
}

// The last component; 1 means a trailing link to follow (in *link).
int do_last(nameidata* nd, path* link, file* f, const open_request* op, int* opened) {
  u32 open_flag = static_cast<u32>(op->open_flag);
  bool will_truncate = open_flag & O_TRUNC;
  int acc_mode = op->acc_mode;
  bool got_write = false;
  int error;
  // The last component is looked up, created and opened with references.
  if ((nd->flags & WALK_RCU) && unlazy_walk(nd, nullptr)) {
    terminate_walk(nd);
    return -ECHILD;
  }
  nd->flags &= ~WALK_PARENT;
  nd->flags |= static_cast<u32>(op->intent);
  if (nd->last_type != LAST_NORM) {
    walk_dot_or_dotdot(nd);
    if (open_flag & O_CREAT) {
      path_put(&nd->path);
      return -EISDIR;
    }
    goto finish_open;
  }
  if (nd->last.name[nd->last.len]) {
    if (open_flag & O_CREAT) {
      path_put(&nd->path);
      return -EISDIR;
    }
    nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
  }
  {
    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) got_write = !mnt_want_write(nd->path.mnt);
    path p;
    mutex_lock(&nd->path.dentry->d_inode->i_mutex);
    error = lookup_open(nd, &p, f, op, got_write, opened);
    mutex_unlock(&nd->path.dentry->d_inode->i_mutex);
    if (error < 0) goto out;
    if (error == 0) {
      // The file system opened it: there is nothing to truncate in a file
      // it just created or in anything but a regular file.
      if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(f)->i_mode)) will_truncate = false;
      goto opened;
    }
    dentry* d = p.dentry;
    if (*opened & FILE_CREATED) {
      will_truncate = false;
      acc_mode = MAY_OPEN;
      path_to_nameidata(&p, nd);
      nd->inode = d->d_inode;
      goto finish_open_created;
    }
    if (got_write) {
      mnt_drop_write(nd->path.mnt);
      got_write = false;
    }
    error = -EEXIST;
    if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
      path_put_conditional(&p, nd);
      goto out;
    }
    error = follow_managed(&p, nd->flags);
    if (error < 0) {
      path_put_conditional(&p, nd);
      goto out;
    }
    if (error) nd->flags |= WALK_JUMPED;
    inode* inode = p.dentry->d_inode;
    error = -ENOENT;
    if (!inode) {
      path_put_conditional(&p, nd);
      goto out;
    }
    if (should_follow_link(inode, nd->flags & WALK_FOLLOW)) {
      *link = p;
      return 1;
    }
    path_to_nameidata(&p, nd);
    nd->inode = inode;
  }
finish_open:
  error = complete_walk(nd);
  if (error) return error;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && S_ISDIR(nd->inode->i_mode)) goto out;
  error = -ENOTDIR;
  if ((nd->flags & WALK_DIRECTORY) && !can_lookup(nd->inode)) goto out;
  if (!S_ISREG(nd->inode->i_mode)) will_truncate = false;
  if (will_truncate) {
    error = mnt_want_write(nd->path.mnt);
    if (error) goto out;
    got_write = true;
  }
finish_open_created:
  error = may_open(&nd->path, acc_mode, open_flag);
  if (error) goto out;
  f->f_path.mnt = nd->path.mnt;  // the open takes its own references
  error = finish_open(f, nd->path.dentry, nullptr, opened);
  if (error) goto out;
opened:
  error = open_check_o_direct(f);  // on failure the caller releases the opened file
  if (error) goto out;
  if (will_truncate) {
    error = handle_truncate(f);  // on failure the caller releases the opened file
  }
out:
  if (got_write) mnt_drop_write(nd->path.mnt);
  path_put(&nd->path);
  return error;
}

file* path_openat(int dfd, pathname_record* pathname, nameidata* nd, const open_request* op, u32 flags) {
  file* base = get_empty_filp();
  if (IS_ERR(base)) return base;
  base->f_flags = static_cast<u32>(op->open_flag);
  int opened = 0;
  file* dir;
  int error = path_init(dfd, pathname->name, flags | WALK_PARENT, nd, &dir);
  if (!error) {
    get_current()->total_link_count = 0;
    error = link_path_walk(pathname->name, nd);
  }
  if (!error) {
    path link;
    error = do_last(nd, &link, base, op, &opened);
    while (error > 0) {
      if (!(nd->flags & WALK_FOLLOW)) {
        path_put_conditional(&link, nd);
        path_put(&nd->path);
        error = -ELOOP;
        break;
      }
      error = may_follow_link(&link, nd);
      if (error) break;
      nd->flags |= WALK_PARENT;
      nd->flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
      void* cookie;
      path held = link;
      error = follow_link(&held, nd, &cookie);
      if (error) break;
      error = do_last(nd, &link, base, op, &opened);
      put_link(nd, &held, cookie);
    }
  }
  if (dir) fput(dir);
  if (nd->root.mnt && !(nd->flags & WALK_ROOT)) {
    path_put(&nd->root);
    nd->root.mnt = nullptr;
  }
  if (!(opened & FILE_OPENED)) {
    BUG_ON(!error);
    put_filp(base);
  }
  if (error) {
    if (opened & FILE_OPENED) fput(base);
    return static_cast<file*>(ERR_PTR(error));
  }
  return base;
}

}  // namespace

file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_request* op, int lookup_flags) {
  if (d->d_inode->i_op->follow_link && (op->intent & static_cast<int>(WALK_OPEN))) return static_cast<file*>(ERR_PTR(-ELOOP));
  pathname_record* rec = getname_kernel(name);
  if (IS_ERR(rec)) return static_cast<file*>(static_cast<void*>(rec));
  nameidata nd;
  nd.root.mnt = mnt;
  nd.root.dentry = d;
  u32 flags = static_cast<u32>(lookup_flags) | WALK_ROOT;
  file* f = path_openat(-1, rec, &nd, op, flags | WALK_RCU);
  if (IS_ERR(f) && PTR_ERR(f) == -ECHILD) f = path_openat(-1, rec, &nd, op, flags);
  if (IS_ERR(f) && PTR_ERR(f) == -ESTALE) f = path_openat(-1, rec, &nd, op, flags | WALK_REVAL);
  final_putname(rec);
  return f;
}

file* do_filp_open(int dfd, pathname_record* pathname, const open_request* op, int lookup_flags) {
  nameidata nd;
  u32 flags = static_cast<u32>(lookup_flags);
  file* f = path_openat(dfd, pathname, &nd, op, flags | WALK_RCU);
  if (IS_ERR(f) && PTR_ERR(f) == -ECHILD) f = path_openat(dfd, pathname, &nd, op, flags);
  if (IS_ERR(f) && PTR_ERR(f) == -ESTALE) f = path_openat(dfd, pathname, &nd, op, flags | WALK_REVAL);
  return f;
}

}  // namespace zelvo
