// Opening a found dentry into a file, closing descriptors, and the open,
// close and access-check calls.
#include <zelvo/fsnotify.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/filelock.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/module.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

#include "internal.h"

namespace zelvo {

namespace {

void drop_write_access(file* f, inode* inode) {
  put_write_access(inode);
  if (!special_file(inode->i_mode)) __mnt_drop_write(f->f_path.mnt);
}

}  // namespace

int build_open_request(u32 flags, u16 mode, open_request* op) {
  int lookup_flags = 0;
  int acc_mode;
  op->mode = (flags & O_CREAT) ? static_cast<u16>((mode & S_IALLUGO) | S_IFREG) : 0;
  flags &= ~(FMODE_NONOTIFY_FLAG | O_CLOEXEC);
  if (flags & __O_SYNC) flags |= O_DSYNC;
  if (flags & O_PATH) {
    flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
    acc_mode = 0;
  } else {
    static constexpr int by_mode[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
    acc_mode = MAY_OPEN | by_mode[flags & O_ACCMODE];
  }
  op->open_flag = static_cast<int>(flags);
  if (flags & O_TRUNC) acc_mode |= MAY_WRITE;
  if (flags & O_APPEND) acc_mode |= MAY_APPEND;
  op->acc_mode = acc_mode;
  op->intent = (flags & O_PATH) ? 0 : static_cast<int>(WALK_OPEN);
  if (flags & O_CREAT) {
    op->intent |= static_cast<int>(WALK_CREATE);
    if (flags & O_EXCL) op->intent |= static_cast<int>(WALK_EXCL);
  }
  if (flags & O_DIRECTORY) lookup_flags |= static_cast<int>(WALK_DIRECTORY);
  if (!(flags & O_NOFOLLOW)) lookup_flags |= static_cast<int>(WALK_FOLLOW);
  return lookup_flags;
}

int do_dentry_open(file* f, int (*open)(inode*, file*)) {
  u32 flags = f->f_flags;
  if (flags & O_PATH) {
    f->f_mode = FM_PATH;
  } else {
    f->f_mode = FM_LSEEK | FM_PREAD | FM_PWRITE;
    if (flags & FMODE_NONOTIFY_FLAG) f->f_mode |= FM_NONOTIFY;
    u32 acc = (flags + 1) & O_ACCMODE;
    if (acc & 1) f->f_mode |= FM_READ;
    if (acc & 2) f->f_mode |= FM_WRITE;
  }
  path_get(&f->f_path);
  inode* inode = f->f_path.dentry->d_inode;
  f->f_inode = inode;
  int error;
  if (f->f_mode & FM_WRITE) {
    error = get_write_access(inode);
    if (error) goto cleanup_file;
    if (!special_file(inode->i_mode)) {
      error = __mnt_want_write(f->f_path.mnt);
      if (error) {
        put_write_access(inode);
        goto cleanup_file;
      }
    }
  }
  f->f_mapping = inode->i_mapping;
  file_sb_list_add(f, inode->i_sb);
  if (f->f_mode & FM_PATH) {
    f->f_op = &empty_fops;
    return 0;
  }
  // The operations' module stays while the file is open.
  f->f_op = fops_get(inode->i_fop);
  if (!f->f_op && inode->i_fop) {
    error = -ENODEV;
    goto cleanup_all;
  }
  if (!open && f->f_op) open = f->f_op->open;
  if (open) {
    error = open(inode, f);
    if (error) goto cleanup_all;
  }
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
  return 0;

cleanup_all:
  fops_put(f->f_op);
  f->f_op = nullptr;
  file_sb_list_del(f);
  if (f->f_mode & FM_WRITE) drop_write_access(f, inode);
cleanup_file:
  path_put(&f->f_path);
  f->f_path.mnt = nullptr;
  f->f_path.dentry = nullptr;
  f->f_inode = nullptr;
  return error;
}

int open_check_o_direct(file* f) {
  // Direct I/O needs a mapping that can do it.
  if (f->f_flags & O_DIRECT) {
    address_space* m = f->f_mapping;
    if (!m || !m->a_ops || (!m->a_ops->direct_IO && !m->a_ops->get_xip_mem)) return -EINVAL;
  }
  return 0;
}

int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened) {
  BUG_ON(*opened & FILE_OPENED);  // a file is opened once
  f->f_path.dentry = d;
  int error = do_dentry_open(f, open);
  if (!error) *opened |= FILE_OPENED;
  return error;
}

int finish_no_open(file* f, dentry* d) {
  f->f_path.dentry = d;
  return 1;
}

file* dentry_open(const path* p, u32 flags, const cred*) {
  BUG_ON(!p->mnt);
  file* f = get_empty_filp();
  if (IS_ERR(f)) return f;
  f->f_flags = flags;
  f->f_path = *p;
  int error = do_dentry_open(f, nullptr);
  if (error) {
    put_filp(f);
    return static_cast<file*>(ERR_PTR(error));
  }
  error = open_check_o_direct(f);
  if (error) {
    fput(f);
    return static_cast<file*>(ERR_PTR(error));
  }
  return f;
}

int nonseekable_open(inode*, file* f) {
  f->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
  return 0;
}

int generic_file_open(inode* inode, file* f) {
  if (!(f->f_flags & O_LARGEFILE) && inode->i_size > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

// One descriptor table stops using the file: its directory notification
// requests and POSIX locks on the file go with any of its closes.
int filp_close(file* f, void* id) {
  if (!atomic_read(&f->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = f->f_op && f->f_op->flush ? f->f_op->flush(f, id) : 0;
  if (!(f->f_mode & FM_PATH)) {
    dnotify_flush(f, id);
    locks_remove_posix(f, id);
  }
  fput(f);
  return retval;
}

file* filp_open(const char* filename, u32 flags, u16 mode) {
  pathname_record* name = getname_kernel(filename);
  if (IS_ERR(name)) return static_cast<file*>(static_cast<void*>(name));
  open_request op;
  int lookup = build_open_request(flags, mode, &op);
  file* f = do_filp_open(AT_FDCWD, name, &op, lookup);
  final_putname(name);
  return f;
}

file* file_open_root(dentry* d, vfsmount* mnt, const char* filename, u32 flags) {
  open_request op;
  int lookup_flags = build_open_request(flags, 0, &op);
  if (flags & O_CREAT) return static_cast<file*>(ERR_PTR(-EINVAL));
  if (!*filename && (flags & O_DIRECTORY) && !d->d_inode->i_op->lookup) return static_cast<file*>(ERR_PTR(-ENOTDIR));
  return do_file_open_root(d, mnt, filename, &op, lookup_flags);
}

long do_sys_open(int dfd, u32 filename, u32 flags, u16 mode) {
  open_request op;
  int lookup = build_open_request(flags, mode, &op);
  pathname_record* tmp = getname(filename);
  if (IS_ERR(tmp)) return PTR_ERR(tmp);
  int fd = get_unused_fd_flags(flags);
  if (fd >= 0) {
    file* f = do_filp_open(dfd, tmp, &op, lookup);
    if (IS_ERR(f)) {
      put_unused_fd(static_cast<u32>(fd));
      fd = static_cast<int>(PTR_ERR(f));
    } else {
      fsnotify_open(f);
      fd_install(static_cast<u32>(fd), f);
    }
  }
  final_putname(tmp);
  return fd;
}

s32 sys_open(u32 filename, u32 flags, u32 mode) {
  return static_cast<s32>(do_sys_open(AT_FDCWD, filename, flags, static_cast<u16>(mode)));
}

s32 sys_openat(s32 dfd, u32 filename, u32 flags, u32 mode) {
  return static_cast<s32>(do_sys_open(dfd, filename, flags, static_cast<u16>(mode)));
}

s32 sys_creat(u32 pathname, u32 mode) { return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode); }

s32 sys_close(u32 fd) {
  int retval = __close_fd(get_current()->files, fd);
  // The descriptor is gone whatever flush said: never restart a close.
  if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
      retval == -ERESTART_RESTARTBLOCK)
    retval = -EINTR;
  return retval;
}

s32 sys_faccessat(s32 dfd, u32 filename, u32 mode) {
  if (mode & ~7u) return -EINVAL;
  cred* override = prepare_creds();
  if (!override) return -ENOMEM;
  override->fsuid = override->uid;
  override->fsgid = override->gid;
  constexpr unsigned SECURE_NO_SETUID_FIXUP_BIT = 0x4;
  if (!(current_cred()->securebits & SECURE_NO_SETUID_FIXUP_BIT)) {
    if (!uid_eq(override->uid, GLOBAL_ROOT_UID))
      override->cap_effective = CAP_EMPTY_SET;
    else
      override->cap_effective = override->cap_permitted;
  }
  const cred* old = override_creds(override);
  u32 lookup_flags = WALK_FOLLOW;
  path p;
  int res;
retry:
  res = user_path_at(dfd, filename, lookup_flags, &p);
  if (!res) {
    inode* inode = p.dentry->d_inode;
    if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && (p.mnt->mnt_flags & MNTF_NOEXEC)) {
      res = -EACCES;
    } else {
      res = inode_permission(inode, static_cast<int>(mode) | MAY_ACCESS);
      if (!res && (mode & MAY_WRITE) && !special_file(inode->i_mode) && __mnt_is_readonly(p.mnt)) res = -EROFS;
    }
    path_put(&p);
    if (res == -ESTALE && !(lookup_flags & WALK_REVAL)) {
      lookup_flags |= WALK_REVAL;
      goto retry;
    }
  }
  revert_creds(old);
  put_cred(override);
  return res;
}

s32 sys_access(u32 filename, u32 mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

namespace {

// Looks up a directory the caller may enter and hands it to set.
s32 set_directory(u32 filename, bool chroot) {
  u32 lookup_flags = WALK_FOLLOW | WALK_DIRECTORY;
  for (;;) {
    path p;
    int error = user_path_at(AT_FDCWD, filename, lookup_flags, &p);
    if (error) return error;
    error = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!error && chroot && !nsown_capable(CAP_SYS_CHROOT)) error = -EPERM;
    if (!error) (chroot ? set_fs_root : set_fs_pwd)(get_current()->fs, &p);
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

}  // namespace

s32 sys_chdir(u32 filename) { return set_directory(filename, false); }

s32 sys_umask(u32 mask) {
  return __atomic_exchange_n(&get_current()->fs->umask, static_cast<int>(mask & 0777), __ATOMIC_RELAXED);
}

s32 sys_chroot(u32 filename) { return set_directory(filename, true); }

s32 sys_fchdir(u32 fd) {
  int fput_needed;
  file* f = fget_raw_light(fd, &fput_needed);
  if (!f) return -EBADF;
  inode* inode = file_inode(f);
  int error = -ENOTDIR;
  if (S_ISDIR(inode->i_mode)) {
    error = inode_permission(inode, MAY_EXEC | MAY_CHDIR);
    if (!error) set_fs_pwd(get_current()->fs, &f->f_path);
  }
  fput_light(f, fput_needed);
  return error;
}

// ---- Truncation ----

int do_truncate(dentry* d, s64 length, u32 time_attrs, file* filp) {
  if (length < 0) return -EINVAL;
  iattr newattrs = {};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | time_attrs;
  if (filp) {
    newattrs.ia_file = filp;
    newattrs.ia_valid |= ATTR_FILE;
  }
  int kill = should_remove_suid(d);
  if (kill) newattrs.ia_valid |= static_cast<u32>(kill) | ATTR_FORCE;
  mutex_lock(&d->d_inode->i_mutex);
  int ret = notify_change(d, &newattrs);
  mutex_unlock(&d->d_inode->i_mutex);
  return ret;
}

int vfs_truncate(path* p, s64 length) {
  inode* inode = p->dentry->d_inode;
  if (S_ISDIR(inode->i_mode)) return -EISDIR;
  if (!S_ISREG(inode->i_mode)) return -EINVAL;
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  error = inode_permission(inode, MAY_WRITE);
  if (!error && (inode->i_flags & S_APPEND)) error = -EPERM;
  if (!error) {
    error = get_write_access(inode);
    if (!error) {
      error = locks_verify_truncate(inode, nullptr, length);
      if (!error) error = break_lease(inode, O_WRONLY);
      if (!error) error = do_truncate(p->dentry, length, 0, nullptr);
      put_write_access(inode);
    }
  }
  mnt_drop_write(p->mnt);
  return error;
}

namespace {

s32 do_sys_truncate(u32 pathname, s64 length) {
  if (length < 0) return -EINVAL;
  u32 lookup_flags = WALK_FOLLOW;
  for (;;) {
    path p;
    int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (error) return error;
    error = vfs_truncate(&p, length);
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

s32 do_sys_ftruncate(u32 fd, s64 length, bool small) {
  if (length < 0) return -EINVAL;
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  if (f->f_flags & O_LARGEFILE) small = false;
  inode* inode = file_inode(f);
  dentry* d = f->f_path.dentry;
  int error = -EINVAL;
  if (S_ISREG(inode->i_mode) && (f->f_mode & FM_WRITE) && !(small && length > MAX_NON_LFS)) {
    error = (inode->i_flags & S_APPEND) ? -EPERM : 0;
    if (!error) error = locks_verify_truncate(inode, f, length);
    if (!error) {
      sb_start_write(inode->i_sb);
      error = do_truncate(d, length, ATTR_MTIME | ATTR_CTIME, f);
      sb_end_write(inode->i_sb);
    }
  }
  fput_light(f, fput_needed);
  return error;
}

s64 words_to_s64(u32 low, u32 high) { return static_cast<s64>((u64{high} << 32) | low); }

}  // namespace

s32 sys_truncate(u32 path, s32 length) { return do_sys_truncate(path, length); }
s32 sys_ftruncate(u32 fd, u32 length) { return do_sys_ftruncate(fd, length, true); }
s32 sys_truncate64(u32 path, u32, u32 low, u32 high) { return do_sys_truncate(path, words_to_s64(low, high)); }
s32 sys_ftruncate64(u32 fd, u32, u32 low, u32 high) { return do_sys_ftruncate(fd, words_to_s64(low, high), false); }

// ---- Space allocation ----

int do_fallocate(file* f, int mode, s64 offset, s64 len) {
  u32 m = static_cast<u32>(mode);
  if (offset < 0 || len <= 0) return -EINVAL;
  if (m & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) return -EOPNOTSUPP;
  if ((m & FALLOC_FL_PUNCH_HOLE) && !(m & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  if (!(f->f_mode & FM_WRITE)) return -EBADF;
  inode* inode = file_inode(f);
  if ((m & FALLOC_FL_PUNCH_HOLE) && (inode->i_flags & S_APPEND)) return -EPERM;
  if (inode->i_flags & S_IMMUTABLE) return -EPERM;
  if (S_ISFIFO(inode->i_mode)) return -ESPIPE;
  if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return -ENODEV;
  u64 end = static_cast<u64>(offset) + static_cast<u64>(len);
  if (static_cast<s64>(end) > inode->i_sb->s_maxbytes || static_cast<s64>(end) < 0) return -EFBIG;
  if (!f->f_op || !f->f_op->fallocate) return -EOPNOTSUPP;
  sb_start_write(inode->i_sb);
  int ret = f->f_op->fallocate(f, mode, offset, len);
  sb_end_write(inode->i_sb);
  return ret;
}

s32 sys_fallocate(u32 fd, u32 mode, u32 off_low, u32 off_high, u32 len_low, u32 len_high) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int error = do_fallocate(f, static_cast<int>(mode), words_to_s64(off_low, off_high), words_to_s64(len_low, len_high));
  fput_light(f, fput_needed);
  return error;
}

// ---- Mode and owner ----

namespace {

int chmod_common(path* p, u16 mode) {
  inode* inode = p->dentry->d_inode;
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  mutex_lock(&inode->i_mutex);
  iattr newattrs = {};
  newattrs.ia_mode = static_cast<u16>((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
  newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
  error = notify_change(p->dentry, &newattrs);
  mutex_unlock(&inode->i_mutex);
  mnt_drop_write(p->mnt);
  return error;
}

int chown_common(path* p, u32 user, u32 group) {
  inode* inode = p->dentry->d_inode;
  iattr newattrs = {};
  newattrs.ia_valid = ATTR_CTIME;
  if (user != 0xFFFFFFFFu) {
    newattrs.ia_valid |= ATTR_UID;
    newattrs.ia_uid = make_kuid(current_user_ns(), user);
  }
  if (group != 0xFFFFFFFFu) {
    newattrs.ia_valid |= ATTR_GID;
    newattrs.ia_gid = make_kgid(current_user_ns(), group);
  }
  if (!S_ISDIR(inode->i_mode))
    newattrs.ia_valid |= static_cast<u32>(ATTR_KILL_SUID | ATTR_KILL_SGID) | ATTR_KILL_PRIV;
  mutex_lock(&inode->i_mutex);
  int error = notify_change(p->dentry, &newattrs);
  mutex_unlock(&inode->i_mutex);
  return error;
}

// Looks the name up and runs step on it, once more with revalidation
// after a stale result.
template <typename Step> s32 on_path(s32 dfd, u32 filename, u32 lookup_flags, Step step) {
  for (;;) {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    error = step(&p);
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

}  // namespace

s32 sys_fchmodat(s32 dfd, u32 filename, u32 mode) {
  return on_path(dfd, filename, WALK_FOLLOW, [mode](path* p) { return chmod_common(p, static_cast<u16>(mode)); });
}

s32 sys_chmod(u32 filename, u32 mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

s32 sys_fchmod(u32 fd, u32 mode) {
  file* f = fget(fd);
  if (!f) return -EBADF;
  int err = chmod_common(&f->f_path, static_cast<u16>(mode));
  fput(f);
  return err;
}

s32 sys_fchownat(s32 dfd, u32 filename, u32 user, u32 group, u32 flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  u32 lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= WALK_EMPTY;
  return on_path(dfd, filename, lookup_flags, [user, group](path* p) {
    int error = mnt_want_write(p->mnt);
    if (error) return error;
    error = chown_common(p, user, group);
    mnt_drop_write(p->mnt);
    return error;
  });
}

s32 sys_chown(u32 filename, u32 user, u32 group) { return sys_fchownat(AT_FDCWD, filename, user, group, 0); }

s32 sys_lchown(u32 filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

s32 sys_fchown(u32 fd, u32 user, u32 group) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int error = mnt_want_write_file(f);
  if (!error) {
    error = chown_common(&f->f_path, user, group);
    mnt_drop_write_file(f);
  }
  fput_light(f, fput_needed);
  return error;
}

// For file-system and driver modules.
EXPORT_SYMBOL(finish_open);
EXPORT_SYMBOL(finish_no_open);
EXPORT_SYMBOL(nonseekable_open);
EXPORT_SYMBOL(generic_file_open);
EXPORT_SYMBOL(dentry_open);
EXPORT_SYMBOL(filp_open);
EXPORT_SYMBOL(file_open_root);
EXPORT_SYMBOL(filp_close);
EXPORT_SYMBOL(sys_close);
EXPORT_SYMBOL(vfs_truncate);

}  // namespace zelvo
