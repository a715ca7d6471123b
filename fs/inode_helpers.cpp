// Helpers that file systems use on their inodes: link counts, owners,
// special files, time updates and direct-I/O accounting.
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/pipe.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

void inc_nlink(inode* inode) {
  if (inode->i_nlink == 0) {
    WARN_ON(true);
    atomic_dec_return(&inode->i_sb->s_remove_count);
  }
  inode->i_nlink++;
}

void drop_nlink(inode* inode) {
  WARN_ON(inode->i_nlink == 0);
  if (inode->i_nlink == 0) return;
  if (--inode->i_nlink == 0) atomic_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(inode* inode) {
  if (inode->i_nlink) {
    inode->i_nlink = 0;
    atomic_inc(&inode->i_sb->s_remove_count);
  }
}

void set_nlink(inode* inode, u32 nlink) {
  if (!nlink) {
    clear_nlink(inode);
    return;
  }
  if (inode->i_nlink == 0) atomic_dec_return(&inode->i_sb->s_remove_count);
  inode->i_nlink = nlink;
}

void inode_init_owner(inode* inode, const zelvo::inode* dir, u16 mode) {
  const cred* c = current_cred();
  inode->i_uid = c->fsuid;
  if (dir && (dir->i_mode & S_ISGID)) {
    inode->i_gid = dir->i_gid;
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    inode->i_gid = c->fsgid;
  }
  inode->i_mode = mode;
}

bool inode_owner_or_capable(const inode* inode) {
  if (uid_eq(current_cred()->fsuid, inode->i_uid)) return true;
  return capable(CAP_FOWNER);
}

void init_special_inode(inode* inode, u16 mode, u32 rdev) {
  inode->i_mode = mode;
  // Sockets keep the empty file operations until their layer opens them.
  if (S_ISCHR(mode)) {
    inode->i_fop = &def_chr_fops;
    inode->i_rdev = rdev;
  } else if (S_ISBLK(mode)) {
    inode->i_fop = &def_blk_fops;
    inode->i_rdev = rdev;
  } else if (S_ISFIFO(mode)) {
    inode->i_fop = &def_fifo_fops;
  } else if (!S_ISSOCK(mode)) {
    printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
           static_cast<unsigned long>(inode->i_ino));
  }
}

timespec current_fs_time(super_block* sb) { return timespec_trunc(current_kernel_time(), sb->s_time_gran); }

int update_time(inode* inode, timespec* time, int flags) {
  if (inode->i_op->update_time) return inode->i_op->update_time(inode, time, flags);
  if (flags & S_ATIME) inode->i_atime = *time;
  if (flags & S_VERSION) {
    spin_lock(&inode->i_lock);
    inode->i_version++;
    spin_unlock(&inode->i_lock);
  }
  if (flags & S_CTIME) inode->i_ctime = *time;
  if (flags & S_MTIME) inode->i_mtime = *time;
  __mark_inode_dirty(inode, I_DIRTY_SYNC);
  return 0;
}

int inode_needs_sync(inode* inode) {
  if (IS_SYNC(inode)) return 1;
  if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode)) return 1;
  return 0;
}

void inode_dio_wait(inode* inode) {
  while (atomic_read(&inode->i_dio_count)) {
    waitqueue_head* wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
    wait_bit_queue wb;
    init_waitqueue_entry(&wb.wait, get_current());
    wb.wait.func = wake_bit_function;
    wb.key = {&inode->i_state, __I_DIO_WAKEUP};
    prepare_to_wait(wq, &wb.wait, TASK_UNINTERRUPTIBLE);
    if (atomic_read(&inode->i_dio_count)) schedule();
    finish_wait(wq, &wb.wait);
  }
}

void inode_dio_done(inode* inode) {
  if (atomic_dec_return(&inode->i_dio_count) == 0) wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
}

u32 bmap(inode* inode, u32 block) {
  address_space* mapping = inode->i_mapping;
  return mapping->a_ops->bmap ? mapping->a_ops->bmap(mapping, block) : 0;
}

int generic_delete_inode(inode*) { return 1; }

void mark_inode_dirty(inode* inode) { __mark_inode_dirty(inode, I_DIRTY); }

}  // namespace zelvo
