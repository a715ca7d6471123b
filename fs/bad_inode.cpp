// Bad inodes: an inode its file system could not read, or declares broken,
// gets operation tables that fail every request with EIO, so that holders
// of stale references never reach the file system's code again.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/poll.h>

namespace zelvo {

namespace {

// ---- File operations --------------------------------------------------------------------

s64 bad_file_llseek(file*, s64, int) { return -EIO; }
ssize_t bad_file_read(file*, u32, size_t, s64*) { return -EIO; }
ssize_t bad_file_write(file*, u32, size_t, s64*) { return -EIO; }
ssize_t bad_file_aio_read(kiocb*, const iovec*, unsigned long, s64) { return -EIO; }
ssize_t bad_file_aio_write(kiocb*, const iovec*, unsigned long, s64) { return -EIO; }
int bad_file_readdir(file*, void*, filldir_t) { return -EIO; }
u32 bad_file_poll(file*, poll_table*) { return POLLERR; }
s32 bad_file_unlocked_ioctl(file*, u32, u32) { return -EIO; }
s32 bad_file_compat_ioctl(file*, u32, u32) { return -EIO; }
int bad_file_mmap(file*, vm_area_struct*) { return -EIO; }
int bad_file_open(inode*, file*) { return -EIO; }
int bad_file_flush(file*, void*) { return -EIO; }
int bad_file_release(inode*, file*) { return -EIO; }
int bad_file_fsync(file*, s64, s64, int) { return -EIO; }
int bad_file_aio_fsync(kiocb*, int) { return -EIO; }
int bad_file_fasync(int, file*, int) { return -EIO; }
int bad_file_lock(file*, int, file_lock*) { return -EIO; }
ssize_t bad_file_sendpage(file*, page*, int, size_t, s64*, int) { return -EIO; }
u32 bad_file_get_unmapped_area(file*, u32, u32, u32, u32) { return static_cast<u32>(-EIO); }
int bad_file_check_flags(int) { return -EIO; }
int bad_file_flock(file*, int, file_lock*) { return -EIO; }
ssize_t bad_file_splice_write(pipe_inode_info*, file*, s64*, size_t, u32) { return -EIO; }
ssize_t bad_file_splice_read(file*, s64*, pipe_inode_info*, size_t, u32) { return -EIO; }

const file_operations bad_file_ops = {
    .owner = nullptr,
    .llseek = bad_file_llseek,
    .read = bad_file_read,
    .write = bad_file_write,
    .aio_read = bad_file_aio_read,
    .aio_write = bad_file_aio_write,
    .readdir = bad_file_readdir,
    .poll = bad_file_poll,
    .unlocked_ioctl = bad_file_unlocked_ioctl,
    .compat_ioctl = bad_file_compat_ioctl,
    .mmap = bad_file_mmap,
    .open = bad_file_open,
    .flush = bad_file_flush,
    .release = bad_file_release,
    .fsync = bad_file_fsync,
    .aio_fsync = bad_file_aio_fsync,
    .fasync = bad_file_fasync,
    .lock = bad_file_lock,
    .sendpage = bad_file_sendpage,
    .get_unmapped_area = bad_file_get_unmapped_area,
    .check_flags = bad_file_check_flags,
    .flock = bad_file_flock,
    .splice_write = bad_file_splice_write,
    .splice_read = bad_file_splice_read,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = nullptr,
};

// ---- Inode operations ---------------------------------------------------------------------

dentry* bad_inode_lookup(inode*, dentry*, u32) { return static_cast<dentry*>(ERR_PTR(-EIO)); }
int bad_inode_permission(inode*, int) { return -EIO; }
int bad_inode_readlink(dentry*, u32, int) { return -EIO; }
int bad_inode_create(inode*, dentry*, u16, bool) { return -EIO; }
int bad_inode_link(dentry*, inode*, dentry*) { return -EIO; }
int bad_inode_unlink(inode*, dentry*) { return -EIO; }
int bad_inode_symlink(inode*, dentry*, const char*) { return -EIO; }
int bad_inode_mkdir(inode*, dentry*, u16) { return -EIO; }
int bad_inode_rmdir(inode*, dentry*) { return -EIO; }
int bad_inode_mknod(inode*, dentry*, u16, u32) { return -EIO; }
int bad_inode_rename(inode*, dentry*, inode*, dentry*) { return -EIO; }
int bad_inode_setattr(dentry*, iattr*) { return -EIO; }
int bad_inode_getattr(vfsmount*, dentry*, kstat*) { return -EIO; }
int bad_inode_setxattr(dentry*, const char*, const void*, size_t, int) { return -EIO; }
ssize_t bad_inode_getxattr(dentry*, const char*, void*, size_t) { return -EIO; }
ssize_t bad_inode_listxattr(dentry*, char*, size_t) { return -EIO; }
int bad_inode_removexattr(dentry*, const char*) { return -EIO; }

const inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .follow_link = nullptr,
    .permission = bad_inode_permission,
    .get_acl = nullptr,
    .readlink = bad_inode_readlink,
    .put_link = nullptr,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename = bad_inode_rename,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .setxattr = bad_inode_setxattr,
    .getxattr = bad_inode_getxattr,
    .listxattr = bad_inode_listxattr,
    .removexattr = bad_inode_removexattr,
    .fiemap = nullptr,
    .update_time = nullptr,
    .atomic_open = nullptr,
};

}  // namespace

void make_bad_inode(inode* inode) {
  remove_inode_hash(inode);
  inode->i_mode = S_IFREG;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
  inode->i_op = &bad_inode_ops;
  inode->i_fop = &bad_file_ops;
}

int is_bad_inode(inode* inode) { return inode->i_op == &bad_inode_ops; }

void iget_failed(inode* inode) {
  make_bad_inode(inode);
  unlock_new_inode(inode);
  iput(inode);
}

}  // namespace zelvo
