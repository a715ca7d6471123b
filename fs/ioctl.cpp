// The ioctl call: the requests every file, file system and regular file
// understands are answered here; everything else goes to the file's own
// unlocked_ioctl operation.
#include <asm/uaccess.h>
#include <zelvo/address_space.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/fiemap.h>
#include <zelvo/fs.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>

namespace zelvo {

namespace {

// The file's own handler; ENOTTY when it has none or does not know cmd.
long vfs_ioctl(file* filp, u32 cmd, u32 arg) {
  if (!filp->f_op || !filp->f_op->unlocked_ioctl) return -ENOTTY;
  long err = filp->f_op->unlocked_ioctl(filp, cmd, arg);
  return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

int ioctl_fionbio(file* filp, u32 argp) {
  s32 on;
  if (get_user(on, argp)) return -EFAULT;
  spin_lock(&filp->f_lock);
  if (on) filp->f_flags |= O_NONBLOCK;
  else filp->f_flags &= ~O_NONBLOCK;
  spin_unlock(&filp->f_lock);
  return 0;
}

int ioctl_fioasync(u32 fd, file* filp, u32 argp) {
  s32 on;
  if (get_user(on, argp)) return -EFAULT;
  u32 flag = on ? FASYNC : 0;
  // Nothing to do when the state would not change.
  if ((flag ^ filp->f_flags) & FASYNC) {
    if (!filp->f_op || !filp->f_op->fasync) return -ENOTTY;
    int err = filp->f_op->fasync(static_cast<int>(fd), filp, on != 0);
    if (err < 0) return err;
  }
  return 0;
}

int ioctl_fioqsize(file* filp, u32 argp) {
  inode* inode = file_inode(filp);
  if (!S_ISDIR(inode->i_mode) && !S_ISREG(inode->i_mode) && !S_ISLNK(inode->i_mode)) return -ENOTTY;
  s64 bytes = inode_get_bytes(inode);
  return copy_to_user(argp, &bytes, sizeof(bytes)) ? -EFAULT : 0;
}

int ioctl_fsfreeze(file* filp) {
  super_block* sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!sb->s_op || !sb->s_op->freeze_fs) return -EOPNOTSUPP;
  return freeze_super(sb);
}

int ioctl_fsthaw(file* filp) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  return thaw_super(file_inode(filp)->i_sb);
}

// Clamps a request to the file system's largest file size.
int fiemap_check_ranges(super_block* sb, u64 start, u64 len, u64* new_len) {
  u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
  *new_len = len;
  if (len == 0) return -EINVAL;
  if (start > maxbytes) return -EFBIG;
  if (len > maxbytes || maxbytes - len < start) *new_len = maxbytes - start;
  return 0;
}

int ioctl_fiemap(file* filp, u32 argp) {
  inode* inode = file_inode(filp);
  if (!inode->i_op || !inode->i_op->fiemap) return -EOPNOTSUPP;
  fiemap req;
  if (copy_from_user(&req, argp, sizeof(req))) return -EFAULT;
  if (req.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  u64 len;
  int error = fiemap_check_ranges(inode->i_sb, req.fm_start, req.fm_length, &len);
  if (error) return error;
  fiemap_info info = {req.fm_flags, 0, req.fm_extent_count, argp + static_cast<u32>(sizeof(fiemap))};
  if (info.fi_extents_max && !access_ok(info.fi_extents_start, info.fi_extents_max * sizeof(fiemap_extent)))
    return -EFAULT;
  if (info.fi_flags & FIEMAP_FLAG_SYNC) filemap_write_and_wait(inode->i_mapping);
  error = inode->i_op->fiemap(inode, &info, req.fm_start, len);
  req.fm_flags = info.fi_flags;
  req.fm_mapped_extents = info.fi_extents_mapped;
  if (copy_to_user(argp, &req, sizeof(req))) error = -EFAULT;
  return error;
}

int ioctl_fibmap(file* filp, u32 argp) {
  address_space* mapping = filp->f_mapping;
  if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  s32 block;
  if (get_user(block, argp)) return -EFAULT;
  s32 res = static_cast<s32>(bmap(file_inode(filp), static_cast<u32>(block)));
  return put_user(res, argp) ? -EFAULT : 0;
}

// The requests of regular files; the rest goes to the file's handler.
long file_ioctl(file* filp, u32 cmd, u32 arg) {
  inode* inode = file_inode(filp);
  switch (cmd) {
    case FIBMAP: return ioctl_fibmap(filp, arg);
    case FIONREAD: return put_user(static_cast<s32>(i_size_read(inode) - filp->f_pos), arg) ? -EFAULT : 0;
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64: return ioctl_preallocate(filp, arg);
    default: return vfs_ioctl(filp, cmd, arg);
  }
}

}  // namespace

// The user record of the space-reservation requests.
struct space_resv {
  s16 l_type;
  s16 l_whence;
  u32 pad;
  s64 l_start;
  s64 l_len;
  s32 l_sysid;
  u32 l_pid;
  s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48);

int ioctl_preallocate(file* filp, u32 argp) {
  space_resv sr;
  if (copy_from_user(&sr, argp, sizeof(sr))) return -EFAULT;
  switch (sr.l_whence) {
    case 0: break;
    case 1: sr.l_start += filp->f_pos; break;
    case 2: sr.l_start += i_size_read(file_inode(filp)); break;
    default: return -EINVAL;
  }
  return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

int do_vfs_ioctl(file* filp, u32 fd, u32 cmd, u32 arg) {
  inode* inode = file_inode(filp);
  switch (cmd) {
    case FIOCLEX: set_close_on_exec(fd, 1); return 0;
    case FIONCLEX: set_close_on_exec(fd, 0); return 0;
    case FIONBIO: return ioctl_fionbio(filp, arg);
    case FIOASYNC: return ioctl_fioasync(fd, filp, arg);
    case FIOQSIZE: return ioctl_fioqsize(filp, arg);
    case FIFREEZE: return ioctl_fsfreeze(filp);
    case FITHAW: return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP: return ioctl_fiemap(filp, arg);
    case FIGETBSZ: return put_user(static_cast<s32>(inode->i_sb->s_blocksize), arg) ? -EFAULT : 0;
    default:
      if (S_ISREG(inode->i_mode)) return static_cast<int>(file_ioctl(filp, cmd, arg));
      return static_cast<int>(vfs_ioctl(filp, cmd, arg));
  }
}

s32 sys_ioctl(u32 fd, u32 cmd, u32 arg) {
  int fput_needed;
  file* filp = fget_light(fd, &fput_needed);
  if (!filp) return -EBADF;
  int error = do_vfs_ioctl(filp, fd, cmd, arg);
  fput_light(filp, fput_needed);
  return error;
}

}  // namespace zelvo
