// File status: filling the attribute record, copying it out in the o32
// layouts, reading symbolic links, and the inode byte accounting.
#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/uidgid.h>

namespace zelvo {

namespace {

int cp_new_stat(const kstat* stat, u32 statbuf) {
  if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
  if (stat->size > MAX_NON_LFS || stat->ino > 0xFFFFFFFFu) return -EOVERFLOW;
  user_stat tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.st_dev = old_encode_dev(stat->dev);
  tmp.st_ino = static_cast<u32>(stat->ino);
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = from_kuid_munged(nullptr, kuid_t{stat->uid});
  tmp.st_gid = from_kgid_munged(nullptr, kgid_t{stat->gid});
  tmp.st_rdev = old_encode_dev(stat->rdev);
  tmp.st_size = static_cast<u32>(stat->size);
  tmp.st_atime = static_cast<s32>(stat->atime.tv_sec);
  tmp.st_atime_nsec = static_cast<s32>(stat->atime.tv_nsec);
  tmp.st_mtime = static_cast<s32>(stat->mtime.tv_sec);
  tmp.st_mtime_nsec = static_cast<s32>(stat->mtime.tv_nsec);
  tmp.st_ctime = static_cast<s32>(stat->ctime.tv_sec);
  tmp.st_ctime_nsec = static_cast<s32>(stat->ctime.tv_nsec);
  tmp.st_blksize = stat->blksize;
  tmp.st_blocks = static_cast<u32>(stat->blocks);
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_new_stat64(const kstat* stat, u32 statbuf) {
  user_stat64 tmp;
  memset(&tmp, 0, sizeof(tmp));
  tmp.st_dev = new_encode_dev(stat->dev);
  tmp.st_ino_lo = static_cast<u32>(stat->ino);
  tmp.st_ino_hi = static_cast<u32>(stat->ino >> 32);
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = from_kuid_munged(nullptr, kuid_t{stat->uid});
  tmp.st_gid = from_kgid_munged(nullptr, kgid_t{stat->gid});
  tmp.st_rdev = new_encode_dev(stat->rdev);
  tmp.st_size_lo = static_cast<u32>(stat->size);
  tmp.st_size_hi = static_cast<u32>(static_cast<u64>(stat->size) >> 32);
  tmp.st_atime = static_cast<s32>(stat->atime.tv_sec);
  tmp.st_atime_nsec = static_cast<s32>(stat->atime.tv_nsec);
  tmp.st_mtime = static_cast<s32>(stat->mtime.tv_sec);
  tmp.st_mtime_nsec = static_cast<s32>(stat->mtime.tv_nsec);
  tmp.st_ctime = static_cast<s32>(stat->ctime.tv_sec);
  tmp.st_ctime_nsec = static_cast<s32>(stat->ctime.tv_nsec);
  tmp.st_blksize = stat->blksize;
  tmp.st_blocks_lo = static_cast<u32>(stat->blocks);
  tmp.st_blocks_hi = static_cast<u32>(stat->blocks >> 32);
  return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

template <typename Fill, typename Copy> s32 stat_call(Fill fill, Copy copy, u32 statbuf) {
  kstat stat;
  int error = fill(&stat);
  return error ? error : copy(&stat, statbuf);
}

}  // namespace

void generic_fillattr(inode* inode, kstat* stat) {
  stat->dev = inode->i_sb->s_dev;
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid.val;
  stat->gid = inode->i_gid.val;
  stat->rdev = inode->i_rdev;
  // Writers of the size come with the page cache's write path, which
  // brings the size sequence counter into use.
  stat->size = inode->i_size;
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  stat->blksize = 1u << inode->i_blkbits;
  stat->blocks = inode->i_blocks;
}

int vfs_getattr(path* p, kstat* stat) {
  inode* inode = p->dentry->d_inode;
  if (inode->i_op->getattr) return inode->i_op->getattr(p->mnt, p->dentry, stat);
  generic_fillattr(inode, stat);
  return 0;
}

int vfs_fstat(u32 fd, kstat* stat) {
  int fput_needed;
  file* f = fget_raw_light(fd, &fput_needed);
  if (!f) return -EBADF;
  int error = vfs_getattr(&f->f_path, stat);
  fput_light(f, fput_needed);
  return error;
}

int vfs_fstatat(int dfd, u32 filename, kstat* stat, u32 flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) return -EINVAL;
  u32 lookup_flags = 0;
  if (!(flag & AT_SYMLINK_NOFOLLOW)) lookup_flags |= WALK_FOLLOW;
  if (flag & AT_EMPTY_PATH) lookup_flags |= WALK_EMPTY;
  for (;;) {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags, &p);
    if (error) return error;
    error = vfs_getattr(&p, stat);
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

int vfs_stat(u32 name, kstat* stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }
int vfs_lstat(u32 name, kstat* stat) { return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW); }

s32 sys_newstat(u32 filename, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_stat(filename, s); }, cp_new_stat, statbuf);
}
s32 sys_newlstat(u32 filename, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_lstat(filename, s); }, cp_new_stat, statbuf);
}
s32 sys_newfstat(u32 fd, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_fstat(fd, s); }, cp_new_stat, statbuf);
}
s32 sys_stat64(u32 filename, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_stat(filename, s); }, cp_new_stat64, statbuf);
}
s32 sys_lstat64(u32 filename, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_lstat(filename, s); }, cp_new_stat64, statbuf);
}
s32 sys_fstat64(u32 fd, u32 statbuf) {
  return stat_call([&](kstat* s) { return vfs_fstat(fd, s); }, cp_new_stat64, statbuf);
}
s32 sys_fstatat64(s32 dfd, u32 filename, u32 statbuf, u32 flag) {
  return stat_call([&](kstat* s) { return vfs_fstatat(dfd, filename, s, flag); }, cp_new_stat64, statbuf);
}

s32 sys_readlinkat(s32 dfd, u32 pathname, u32 buf, s32 bufsiz) {
  if (bufsiz <= 0) return -EINVAL;
  u32 lookup_flags = WALK_EMPTY;
  for (;;) {
    path p;
    int empty = 0;
    int error = user_path_at_empty(dfd, pathname, lookup_flags, &p, &empty);
    if (error) return error;
    inode* inode = p.dentry->d_inode;
    error = empty ? -ENOENT : -EINVAL;
    if (inode->i_op->readlink) {
      touch_atime(&p);
      error = inode->i_op->readlink(p.dentry, buf, bufsiz);
    }
    path_put(&p);
    if (error != -ESTALE || (lookup_flags & WALK_REVAL)) return error;
    lookup_flags |= WALK_REVAL;
  }
}

s32 sys_readlink(u32 path, u32 buf, s32 bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

// ---- Byte accounting ----

void __inode_add_bytes(inode* inode, s64 bytes) {
  inode->i_blocks += static_cast<u64>(bytes >> 9);
  bytes &= 511;
  inode->i_bytes = static_cast<u16>(inode->i_bytes + bytes);
  if (inode->i_bytes >= 512) {
    inode->i_blocks++;
    inode->i_bytes -= 512;
  }
}

void inode_add_bytes(inode* inode, s64 bytes) {
  spin_lock(&inode->i_lock);
  __inode_add_bytes(inode, bytes);
  spin_unlock(&inode->i_lock);
}

void inode_sub_bytes(inode* inode, s64 bytes) {
  spin_lock(&inode->i_lock);
  inode->i_blocks -= static_cast<u64>(bytes >> 9);
  bytes &= 511;
  if (inode->i_bytes < bytes) {
    inode->i_blocks--;
    inode->i_bytes += 512;
  }
  inode->i_bytes = static_cast<u16>(inode->i_bytes - bytes);
  spin_unlock(&inode->i_lock);
}

s64 inode_get_bytes(inode* inode) {
  spin_lock(&inode->i_lock);
  s64 ret = static_cast<s64>((inode->i_blocks << 9) + inode->i_bytes);
  spin_unlock(&inode->i_lock);
  return ret;
}

void inode_set_bytes(inode* inode, s64 bytes) {
  inode->i_blocks = static_cast<u64>(bytes >> 9);
  inode->i_bytes = static_cast<u16>(bytes & 511);
}

}  // namespace zelvo
