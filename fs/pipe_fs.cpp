// Anonymous pipes: the internal pseudo file system pipefs that holds their
// inodes, the pair of files a new pipe gets, and the pipe2 call.
#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/pipe.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

vfsmount* pipe_mnt;

constexpr u32 PIPEFS_MAGIC = 0x50495045;

// Writes text at the end of buf (as names are built backwards) and
// returns where it starts.
char* dname_at_end(char* buf, int buflen, const char* text) {
  int len = static_cast<int>(strlen(text)) + 1;
  if (len > buflen) return static_cast<char*>(ERR_PTR(-ENAMETOOLONG));
  char* start = buf + buflen - len;
  memcpy(start, text, static_cast<size_t>(len));
  return start;
}

char* pipefs_dname(dentry* d, char* buffer, int buflen) {
  char name[32];
  snprintf(name, sizeof name, "pipe:[%lu]", static_cast<unsigned long>(d->d_inode->i_ino));
  return dname_at_end(buffer, buflen, name);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipefs_dname};

const super_operations pipefs_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

dentry* pipefs_mount(fs_type* type, int, const char*, void*) {
  return mount_pseudo(type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

fs_type pipe_fs_type = {.name = "pipefs", .fs_flags = 0, .mount = pipefs_mount, .kill_sb = kill_anon_super,
                        .owner = nullptr, .next = nullptr, .fs_supers = {}};

inode* get_pipe_inode() {
  inode* inode = new_inode_pseudo(pipe_mnt->mnt_sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  pipe_info* pipe = alloc_pipe_info(inode);
  if (!pipe) {
    iput(inode);
    return nullptr;
  }
  inode->i_pipe = pipe;
  pipe->readers = pipe->writers = 1;
  inode->i_fop = &rdwr_pipefifo_fops;
  // Dirty from the start: a pipe inode is never queued for write-back.
  inode->i_state = I_DIRTY;
  inode->i_mode = S_IFIFO | 0600;
  inode->i_uid = current_cred()->fsuid;
  inode->i_gid = current_cred()->fsgid;
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
  return inode;
}

}  // namespace

int init_pipe_fs() {
  int err = register_filesystem(&pipe_fs_type);
  if (err) return err;
  pipe_mnt = kern_mount(&pipe_fs_type);
  if (IS_ERR(pipe_mnt)) {
    err = static_cast<int>(PTR_ERR(pipe_mnt));
    pipe_mnt = nullptr;
    unregister_filesystem(&pipe_fs_type);
  }
  return err;
}
fs_initcall(init_pipe_fs);

int create_pipe_files(file** res, u32 flags) {
  if (!pipe_mnt) return -ENFILE;
  inode* inode = get_pipe_inode();
  if (!inode) return -ENFILE;
  hashed_name name = {0, 0, ""};
  path p;
  p.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
  if (!p.dentry) {
    free_pipe_info(inode);
    iput(inode);
    return -ENOMEM;
  }
  p.mnt = mntget(pipe_mnt);
  d_instantiate(p.dentry, inode);

  file* f = alloc_file(&p, FM_WRITE, &write_pipefifo_fops);
  if (IS_ERR(f)) {
    free_pipe_info(inode);
    path_put(&p);
    return -ENFILE;
  }
  f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));

  // The read end holds references of its own.
  path_get(&p);
  res[0] = alloc_file(&p, FM_READ, &read_pipefifo_fops);
  if (IS_ERR(res[0])) {
    path_put(&p);
    put_filp(f);
    free_pipe_info(inode);
    path_put(&p);
    return -ENFILE;
  }
  res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
  res[1] = f;
  return 0;
}

namespace {

// Makes both files and reserves both descriptors (read end first); the
// caller installs them.
int __do_pipe_flags(int* fd, file** files, u32 flags) {
  if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;
  int error = create_pipe_files(files, flags);
  if (error) return error;
  error = get_unused_fd_flags(flags);
  if (error < 0) goto err_read_pipe;
  fd[0] = error;
  error = get_unused_fd_flags(flags);
  if (error < 0) goto err_fdr;
  fd[1] = error;
  return 0;
err_fdr:
  put_unused_fd(static_cast<u32>(fd[0]));
err_read_pipe:
  fput(files[0]);
  fput(files[1]);
  return error;
}

}  // namespace

int do_pipe_flags(int* fd, u32 flags) {
  file* files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    fd_install(static_cast<u32>(fd[0]), files[0]);
    fd_install(static_cast<u32>(fd[1]), files[1]);
  }
  return error;
}

s32 sys_pipe2(u32 fildes, u32 flags) {
  file* files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (error) return error;
  // Installed only once the caller knows the numbers.
  if (copy_to_user(fildes, fd, sizeof fd)) {
    fput(files[0]);
    fput(files[1]);
    put_unused_fd(static_cast<u32>(fd[0]));
    put_unused_fd(static_cast<u32>(fd[1]));
    return -EFAULT;
  }
  fd_install(static_cast<u32>(fd[0]), files[0]);
  fd_install(static_cast<u32>(fd[1]), files[1]);
  return 0;
}

}  // namespace zelvo
