// Test helpers of /proc: an internal mount of the initial namespace's
// /proc, and files opened on its nodes without a path walk.
#pragma once

#include <asm/uaccess.h>
#include <zelvo/err.h>
#include <zelvo/mount.h>
#include <zelvo/pid_namespace.h>

#include "../ktest_vfs.h"
#include "internal.h"

namespace zelvo::ktest {

inline vfsmount* proc_mnt() {
  static vfsmount* mnt;
  if (!mnt) {
    ramfs_type();
    proc_init_inodecache();
    mnt = kern_mount_data(&proc_fs_type, &init_pid_ns);
  }
  return mnt;
}

// A file opened on a node through its inode's operations.
struct proc_open_file {
  inode* ino;
  file f = {};
  int open_result;
  explicit proc_open_file(proc_dir_entry* de) {
    ino = proc_get_inode(proc_mnt()->mnt_sb, pde_get(de));
    f.f_inode = ino;
    f.f_op = ino->i_fop;
    f.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
    open_result = f.f_op && f.f_op->open ? f.f_op->open(ino, &f) : 0;
  }
  ssize_t read(char* buf, size_t n) { return f.f_op->read(&f, __user_copy_kaddr(buf), n, &f.f_pos); }
  int close() {
    int r = f.f_op->release ? f.f_op->release(ino, &f) : 0;
    iput(ino);
    ino = nullptr;
    return r;
  }
  ~proc_open_file() {
    if (ino) close();
  }
};

}  // namespace zelvo::ktest
