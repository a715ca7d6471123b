// Extended attributes through the VFS: the name-space permission rules,
// the kernel entry points that call a file system's attribute operations,
// and the twelve system calls by path, by path without following a final
// link, and by descriptor.
#include <asm/uaccess.h>
#include <zelvo/fsnotify.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/security.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/xattr.h>

namespace zelvo {

namespace {

bool has_prefix(const char* name, const char* prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

// A kernel buffer for a value or list: a normal allocation when one comes,
// else a virtually contiguous one; freed by whichever gave it.
struct xattr_buffer {
  void* p = nullptr;
  bool virt = false;
  bool get(size_t size, bool zero) {
    p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | (zero ? __GFP_ZERO : 0));
    if (!p) {
      p = zero ? vzalloc(size) : vmalloc(size);
      virt = true;
    }
    return p != nullptr;
  }
  ~xattr_buffer() {
    if (!p) return;
    if (virt) {
      vfree(p);
    } else {
      kfree(p);
    }
  }
};

void notify_attrib(dentry* d) { fsnotify_xattr(d); }

}  // namespace

// ---- Permission ----------------------------------------------------------------------

int xattr_permission(inode* inode, const char* name, int mask) {
  if (mask & MAY_WRITE) {
    if (inode->i_flags & (S_IMMUTABLE | S_APPEND)) return -EPERM;
  }
  if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX)) return 0;
  if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
    if (!capable(CAP_SYS_ADMIN)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    return 0;
  }
  if (has_prefix(name, XATTR_USER_PREFIX)) {
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) && !inode_owner_or_capable(inode))
      return -EPERM;
  }
  return inode_permission(inode, mask);
}

// ---- Entry points ----------------------------------------------------------------------

int __vfs_setxattr_noperm(dentry* d, const char* name, const void* value, size_t size, int flags) {
  inode* inode = d->d_inode;
  if (has_prefix(name, XATTR_SECURITY_PREFIX)) inode->i_flags &= ~S_NOSEC;
  if (!inode->i_op->setxattr) return -EOPNOTSUPP;
  int error = inode->i_op->setxattr(d, name, value, size, flags);
  if (!error) notify_attrib(d);
  return error;
}

int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
  inode* inode = d->d_inode;
  int error = xattr_permission(inode, name, MAY_WRITE);
  if (error) return error;
  mutex_lock(&inode->i_mutex);
  error = cap_inode_setxattr(d, name, value, size, flags);
  if (!error) error = __vfs_setxattr_noperm(d, name, value, size, flags);
  mutex_unlock(&inode->i_mutex);
  return error;
}

int xattr_getsecurity(inode*, const char*, void*, size_t) { return -EOPNOTSUPP; }

ssize_t vfs_getxattr(dentry* d, const char* name, void* value, size_t size) {
  inode* inode = d->d_inode;
  int error = xattr_permission(inode, name, MAY_READ);
  if (error) return error;
  if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
    // No security module keeps labels here; the file system answers.
    int ret = xattr_getsecurity(inode, name + strlen(XATTR_SECURITY_PREFIX), value, size);
    if (ret != -EOPNOTSUPP) return ret;
  }
  if (!inode->i_op->getxattr) return -EOPNOTSUPP;
  return inode->i_op->getxattr(d, name, value, size);
}

ssize_t vfs_listxattr(dentry* d, char* list, size_t size) {
  inode* inode = d->d_inode;
  if (!inode->i_op->listxattr) return 0;
  return inode->i_op->listxattr(d, list, size);
}

int vfs_removexattr(dentry* d, const char* name) {
  inode* inode = d->d_inode;
  if (!inode->i_op->removexattr) return -EOPNOTSUPP;
  int error = xattr_permission(inode, name, MAY_WRITE);
  if (error) return error;
  mutex_lock(&inode->i_mutex);
  error = cap_inode_removexattr(d, name);
  if (!error) error = inode->i_op->removexattr(d, name);
  mutex_unlock(&inode->i_mutex);
  if (!error) notify_attrib(d);
  return error;
}

ssize_t vfs_getxattr_alloc(dentry* d, const char* name, char** xattr_value, size_t xattr_size, gfp_t flags) {
  inode* inode = d->d_inode;
  int error = xattr_permission(inode, name, MAY_READ);
  if (error) return error;
  if (!inode->i_op->getxattr) return -EOPNOTSUPP;
  ssize_t len = inode->i_op->getxattr(d, name, nullptr, 0);
  if (len < 0) return len;
  char* value = *xattr_value;
  if (!value || static_cast<size_t>(len) > xattr_size) {
    value = static_cast<char*>(krealloc(*xattr_value, static_cast<size_t>(len) + 1, flags));
    if (!value) return -ENOMEM;
    memset(value, 0, static_cast<size_t>(len) + 1);
  }
  len = inode->i_op->getxattr(d, name, value, static_cast<size_t>(len));
  *xattr_value = value;
  return len;
}

int vfs_xattr_cmp(dentry* d, const char* name, const char* value, size_t size, gfp_t flags) {
  char* stored = nullptr;
  ssize_t len = vfs_getxattr_alloc(d, name, &stored, 0, flags);
  int error = 0;
  if (len < 0) {
    error = static_cast<int>(len);
  } else if (static_cast<size_t>(len) != size || memcmp(stored, value, size)) {
    error = -EINVAL;
  }
  kfree(stored);
  return error;
}

// ---- System calls ------------------------------------------------------------------------

namespace {

// The name into a 256-byte buffer: ERANGE when empty or too long.
int copy_xattr_name(u32 user_name, char (&kname)[XATTR_NAME_MAX + 1]) {
  s32 n = strncpy_from_user(kname, user_name, sizeof kname);
  if (n < 0) return n;
  if (n == 0 || static_cast<u32>(n) >= sizeof kname) return -ERANGE;
  return 0;
}

int setxattr(dentry* d, u32 user_name, u32 user_value, u32 size, u32 flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  char kname[XATTR_NAME_MAX + 1];
  int error = copy_xattr_name(user_name, kname);
  if (error) return error;
  xattr_buffer kvalue;
  if (size) {
    if (size > XATTR_SIZE_MAX) return -E2BIG;
    if (!kvalue.get(size, false)) return -ENOMEM;
    if (copy_from_user(kvalue.p, user_value, size)) return -EFAULT;
  }
  return vfs_setxattr(d, kname, kvalue.p, size, static_cast<int>(flags));
}

ssize_t getxattr(dentry* d, u32 user_name, u32 user_value, u32 size) {
  char kname[XATTR_NAME_MAX + 1];
  int error = copy_xattr_name(user_name, kname);
  if (error) return error;
  if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
  xattr_buffer kvalue;
  if (size && !kvalue.get(size, true)) return -ENOMEM;
  ssize_t ret = vfs_getxattr(d, kname, kvalue.p, size);
  if (ret > 0 && size && copy_to_user(user_value, kvalue.p, static_cast<u32>(ret))) ret = -EFAULT;
  if (ret == -ERANGE && size >= XATTR_SIZE_MAX) ret = -E2BIG;
  return ret;
}

ssize_t listxattr(dentry* d, u32 user_list, u32 size) {
  if (size > XATTR_LIST_MAX) size = XATTR_LIST_MAX;
  xattr_buffer klist;
  if (size && !klist.get(size, false)) return -ENOMEM;
  ssize_t ret = vfs_listxattr(d, static_cast<char*>(klist.p), size);
  if (ret > 0 && size && copy_to_user(user_list, klist.p, static_cast<u32>(ret))) ret = -EFAULT;
  if (ret == -ERANGE && size >= XATTR_LIST_MAX) ret = -E2BIG;
  return ret;
}

int removexattr(dentry* d, u32 user_name) {
  char kname[XATTR_NAME_MAX + 1];
  int error = copy_xattr_name(user_name, kname);
  if (error) return error;
  return vfs_removexattr(d, kname);
}

// Looks the path up and runs op on it, once more with revalidation after
// ESTALE; writers hold write access to the mount.
template <typename Op> s32 on_path(u32 pathname, bool follow, bool writes, Op op) {
  u32 lookup_flags = follow ? WALK_FOLLOW : 0;
  for (;;) {
    path p;
    int error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (error) return error;
    ssize_t ret;
    if (writes) {
      ret = mnt_want_write(p.mnt);
      if (!ret) {
        ret = op(p.dentry);
        mnt_drop_write(p.mnt);
      }
    } else {
      ret = op(p.dentry);
    }
    path_put(&p);
    if (ret != -ESTALE || (lookup_flags & WALK_REVAL)) return static_cast<s32>(ret);
    lookup_flags |= WALK_REVAL;
  }
}

template <typename Op> s32 on_fd(u32 fd, bool writes, Op op) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  ssize_t ret;
  if (writes) {
    ret = mnt_want_write_file(f);
    if (!ret) {
      ret = op(f->f_path.dentry);
      mnt_drop_write_file(f);
    }
  } else {
    ret = op(f->f_path.dentry);
  }
  fput_light(f, fput_needed);
  return static_cast<s32>(ret);
}

}  // namespace

s32 sys_setxattr(u32 path, u32 name, u32 value, u32 size, u32 flags) {
  return on_path(path, true, true, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
s32 sys_lsetxattr(u32 path, u32 name, u32 value, u32 size, u32 flags) {
  return on_path(path, false, true, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
s32 sys_fsetxattr(u32 fd, u32 name, u32 value, u32 size, u32 flags) {
  return on_fd(fd, true, [&](dentry* d) { return setxattr(d, name, value, size, flags); });
}
s32 sys_getxattr(u32 path, u32 name, u32 value, u32 size) {
  return on_path(path, true, false, [&](dentry* d) { return getxattr(d, name, value, size); });
}
s32 sys_lgetxattr(u32 path, u32 name, u32 value, u32 size) {
  return on_path(path, false, false, [&](dentry* d) { return getxattr(d, name, value, size); });
}
s32 sys_fgetxattr(u32 fd, u32 name, u32 value, u32 size) {
  return on_fd(fd, false, [&](dentry* d) { return getxattr(d, name, value, size); });
}
s32 sys_listxattr(u32 path, u32 list, u32 size) {
  return on_path(path, true, false, [&](dentry* d) { return listxattr(d, list, size); });
}
s32 sys_llistxattr(u32 path, u32 list, u32 size) {
  return on_path(path, false, false, [&](dentry* d) { return listxattr(d, list, size); });
}
s32 sys_flistxattr(u32 fd, u32 list, u32 size) {
  return on_fd(fd, false, [&](dentry* d) { return listxattr(d, list, size); });
}
s32 sys_removexattr(u32 path, u32 name) {
  return on_path(path, true, true, [&](dentry* d) { return removexattr(d, name); });
}
s32 sys_lremovexattr(u32 path, u32 name) {
  return on_path(path, false, true, [&](dentry* d) { return removexattr(d, name); });
}
s32 sys_fremovexattr(u32 fd, u32 name) {
  return on_fd(fd, true, [&](dentry* d) { return removexattr(d, name); });
}

}  // namespace zelvo
