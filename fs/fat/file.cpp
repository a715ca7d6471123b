// FAT files: attribute changes (with the limits of what FAT can hold),
// truncation, fsync and release, the attribute ioctls and the operation
// tables of regular files.
#include "fat.h"

#include <asm/uaccess.h>
#include <zelvo/backing_dev.h>
#include <zelvo/block_dev.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fsnotify.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/stat.h>
#include <zelvo/writeback.h>

namespace zelvo {

// From read_write.h, whose READ and WRITE collide with the bio flags.
ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos);
ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos);
s64 generic_file_llseek(file* f, s64 offset, int whence);

namespace {

// Frees the clusters from file cluster skip on.
int fat_free(inode* in, int skip) {
  super_block* sb = in->i_sb;
  fat_volume* v = MSDOS_SB(sb);
  int err, wait, free_start, i_start, i_logstart;
  if (MSDOS_I(in)->i_start == 0) return 0;
  fat_cache_inval_inode(in);
  wait = IS_DIRSYNC(in);
  i_start = free_start = MSDOS_I(in)->i_start;
  i_logstart = MSDOS_I(in)->i_logstart;
  if (!skip) {
    MSDOS_I(in)->i_start = 0;
    MSDOS_I(in)->i_logstart = 0;
  }
  MSDOS_I(in)->i_attrs |= ATTR_ARCH;
  in->i_ctime = in->i_mtime = fat_now_sec();
  if (wait) {
    err = fat_sync_inode(in);
    if (err) {
      MSDOS_I(in)->i_start = i_start;
      MSDOS_I(in)->i_logstart = i_logstart;
      return err;
    }
  } else {
    mark_inode_dirty(in);
  }
  if (skip) {
    fat_ent_cursor fatent;
    int ret, fclus, dclus;
    ret = fat_get_cluster(in, skip - 1, &fclus, &dclus);
    if (ret < 0) return ret;
    if (ret == FAT_ENT_EOF) return 0;
    fatent_init(&fatent);
    ret = fat_ent_read(in, &fatent, dclus);
    if (ret == FAT_ENT_EOF) {
      fatent_brelse(&fatent);
      return 0;
    } else if (ret == FAT_ENT_FREE) {
      fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", "fat_free", MSDOS_I(in)->i_pos);
      ret = -EIO;
    } else if (ret > 0) {
      err = fat_ent_write(in, &fatent, FAT_ENT_EOF, wait);
      if (err) ret = err;
    }
    fatent_brelse(&fatent);
    if (ret < 0) return ret;
    free_start = ret;
  }
  in->i_blocks = static_cast<u64>(skip) << (v->cluster_bits - 9);
  return fat_free_clusters(in, free_start);
}

// With "flush", the mode and group checks of chmod as FAT can hold them.
int fat_sanitize_mode_change(inode* in, u16* mode_ptr) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  u16 mask, perm, i_mode = in->i_mode;
  u16 mode = *mode_ptr & S_IRWXUGO;
  if (S_ISDIR(i_mode)) mask = v->options.fs_dmask;
  else mask = v->options.fs_fmask;
  perm = static_cast<u16>(mode & ~mask);
  // Read and execute bits cannot change.
  if ((perm & (S_IRUGO | S_IXUGO)) != (i_mode & (S_IRUGO | S_IXUGO))) return -EPERM;
  if (fat_mode_can_hold_ro(in)) {
    // Either no write bit, or all the mask allows.
    if ((perm & S_IWUGO) && ((perm & S_IWUGO) != (S_IWUGO & ~mask))) return -EPERM;
  } else {
    if ((perm & S_IWUGO) != (S_IWUGO & ~mask)) return -EPERM;
  }
  *mode_ptr = static_cast<u16>((*mode_ptr & S_IFMT) | perm);
  return 0;
}

bool fat_allow_set_time(fat_volume* v, inode* in) {
  u16 allow_utime = v->options.allow_utime;
  if (!uid_eq(current_cred()->fsuid, in->i_uid)) {
    if (in_group_p(in->i_gid)) allow_utime >>= 3;
    if (allow_utime & 2) return true;
  }
  return false;
}

int fat_cont_expand(inode* in, s64 size) {
  // A zero-length write at the new end fills the gap with zeroes.
  address_space* mapping = in->i_mapping;
  page* pg;
  void* fsdata = nullptr;
  int err = mapping->a_ops->write_begin(nullptr, mapping, size, 0, 0, &pg, &fsdata);
  if (err) return err;
  err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
  if (err < 0) return err;
  in->i_ctime = in->i_mtime = fat_now_sec();
  mark_inode_dirty(in);
  if (IS_SYNC(in)) {
    s64 start = in->i_size, count = size - in->i_size;
    err = filemap_fdatawrite_range(mapping, start, start + count - 1);
    int err2 = sync_mapping_buffers(mapping);
    if (!err) err = err2;
    err2 = write_inode_now(in, 1);
    if (!err) err = err2;
    if (!err) err = filemap_fdatawait_range(mapping, start, start + count - 1);
  }
  return err;
}

int fat_file_release(inode* in, file* filp) {
  if ((filp->f_mode & FM_WRITE) && MSDOS_SB(in->i_sb)->options.flush) {
    fat_flush_inodes(in->i_sb, in, nullptr);
    congestion_wait(1, 100);
  }
  return 0;
}

}  // namespace

void fat_truncate_blocks(inode* in, s64 offset) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  const u32 cluster_size = v->cluster_size;
  if (MSDOS_I(in)->mmu_private > offset) MSDOS_I(in)->mmu_private = offset;
  int nr_clusters = static_cast<int>((offset + (cluster_size - 1)) >> v->cluster_bits);
  fat_free(in, nr_clusters);
  fat_flush_inodes(in->i_sb, in, nullptr);
}

int fat_flush_inodes(super_block* sb, inode* i1, inode* i2) {
  int ret = 0;
  if (!MSDOS_SB(sb)->options.flush) return 0;
  if (i1) ret = write_inode_now(i1, 0);
  if (!ret && i2) ret = write_inode_now(i2, 0);
  if (!ret) ret = filemap_flush(sb->s_bdev->bd_inode->i_mapping);
  return ret;
}

int fat_setattr(dentry* d, iattr* attr) {
  fat_volume* v = MSDOS_SB(d->d_sb);
  inode* in = d->d_inode;
  u32 ia_valid;
  int error;

  // Times set by group or others as allow_utime permits.
  ia_valid = attr->ia_valid;
  if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
    if (fat_allow_set_time(v, in)) attr->ia_valid &= ~(ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET);
  }
  error = inode_change_ok(in, attr);
  attr->ia_valid = ia_valid;
  if (error) {
    if (v->options.quiet) error = 0;
    goto out;
  }

  // Growth fills with zeroes; the rest of the change goes on.
  if (attr->ia_valid & ATTR_SIZE) {
    inode_dio_wait(in);
    if (attr->ia_size > in->i_size) {
      error = fat_cont_expand(in, attr->ia_size);
      if (error || attr->ia_valid == ATTR_SIZE) goto out;
      attr->ia_valid &= ~ATTR_SIZE;
    }
  }

  if (((attr->ia_valid & ATTR_UID) && !uid_eq(attr->ia_uid, v->options.fs_uid)) ||
      ((attr->ia_valid & ATTR_GID) && attr->ia_gid.val != v->options.fs_gid.val) ||
      ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & ~(S_IFREG | S_IFDIR | S_IRWXUGO))))
    error = -EPERM;
  if (error) {
    if (v->options.quiet) error = 0;
    goto out;
  }

  // A mode FAT cannot hold is dropped, and the change reports success.
  if (attr->ia_valid & ATTR_MODE) {
    if (fat_sanitize_mode_change(in, &attr->ia_mode) < 0) attr->ia_valid &= ~ATTR_MODE;
  }

  if (attr->ia_valid & ATTR_SIZE) {
    down_write(&MSDOS_I(in)->truncate_lock);
    truncate_setsize(in, attr->ia_size);
    fat_truncate_blocks(in, attr->ia_size);
    up_write(&MSDOS_I(in)->truncate_lock);
  }
  setattr_copy(in, attr);
  mark_inode_dirty(in);
out:
  return error;
}

int fat_getattr(vfsmount*, dentry* d, kstat* stat) {
  inode* in = d->d_inode;
  generic_fillattr(in, stat);
  stat->blksize = MSDOS_SB(in->i_sb)->cluster_size;
  return 0;
}

int fat_file_fsync(file* filp, s64 start, s64 end, int) {
  inode* in = file_inode(filp);
  int err = filemap_write_and_wait_range(in->i_mapping, start, end);
  if (!err) err = fat_sync_inode(in);
  int err2 = sync_mapping_buffers(in->i_mapping);
  if (!err) err = err2;
  // The FAT blocks the file's clusters took.
  err2 = sync_mapping_buffers(MSDOS_SB(in->i_sb)->fat_inode->i_mapping);
  if (!err) err = err2;
  return err;
}

s32 fat_generic_ioctl(file* filp, u32 cmd, u32 arg) {
  inode* in = file_inode(filp);
  fat_volume* v = MSDOS_SB(in->i_sb);
  switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: {
      mutex_lock(&in->i_mutex);
      u32 attr = fat_make_attrs(in);
      mutex_unlock(&in->i_mutex);
      return put_user<u32>(attr, arg) ? -EFAULT : 0;
    }
    case FAT_IOCTL_SET_ATTRIBUTES: {
      u32 attr;
      if (get_user<u32>(attr, arg)) return -EFAULT;
      int err = mnt_want_write_file(filp);
      if (err) return err;
      mutex_lock(&in->i_mutex);
      bool is_dir = S_ISDIR(in->i_mode);
      // Volume and directory bits cannot change.
      attr &= 0xFF & ~(ATTR_VOLUME | ATTR_DIR);
      attr |= (MSDOS_I(in)->i_attrs & ATTR_VOLUME) | (is_dir ? ATTR_DIR : 0);
      iattr ia;
      ia.ia_valid = ATTR_MODE | ATTR_CTIME;
      ia.ia_ctime = current_fs_time(in->i_sb);
      if (is_dir) ia.ia_mode = fat_make_mode(v, static_cast<u8>(attr), S_IRWXUGO);
      else ia.ia_mode = fat_make_mode(v, static_cast<u8>(attr), S_IRUGO | S_IWUGO | (in->i_mode & S_IXUGO));
      if (in->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR) {
        err = -EINVAL;
      } else if (v->options.sys_immutable && ((attr | MSDOS_I(in)->i_attrs) & ATTR_SYS) &&
                 !capable(CAP_IMMUTABLE)) {
        err = -EPERM;
      } else {
        err = fat_setattr(filp->f_path.dentry, &ia);
        if (!err) {
          fsnotify_change(filp->f_path.dentry, ia.ia_valid);
          if (v->options.sys_immutable) {
            if (attr & ATTR_SYS) in->i_flags |= S_IMMUTABLE;
            else in->i_flags &= ~S_IMMUTABLE;
          }
          MSDOS_I(in)->i_attrs = static_cast<int>(attr & ATTR_UNUSED);
          mark_inode_dirty(in);
        }
      }
      mutex_unlock(&in->i_mutex);
      mnt_drop_write_file(filp);
      return err;
    }
    default:
      return -ENOTTY;
  }
}

const file_operations fat_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = fat_file_aio_write,
    .unlocked_ioctl = fat_generic_ioctl,
    .mmap = generic_file_mmap,
    .release = fat_file_release,
    .fsync = fat_file_fsync,
};

const inode_operations fat_file_inode_operations = {
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};

}  // namespace zelvo
