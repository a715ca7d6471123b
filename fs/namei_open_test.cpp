// Opening through a directory's atomic_open: the file system opens the
// file itself (finish_open) or hands a dentry back for the open to finish
// (finish_no_open); what it is asked, and the checks that follow.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

// How the test directory's atomic_open answers, and what it was asked.
struct atomic_log {
  enum { OPEN, NO_OPEN, NOT_SET } how;
  dentry* alias;  // handed back instead of the looked-up dentry, when set
  int calls;
  u32 flags;
  u16 mode;
} alog;

const inode_operations* plain_dir_ops;

// Looks the name up and creates it when asked, as a file system that
// opens in one call would, then answers as alog says.
int test_atomic_open(inode* dir, dentry* d, file* f, u32 flags, u16 mode, int* opened) {
  alog.calls++;
  alog.flags = flags;
  alog.mode = mode;
  if (alog.how == atomic_log::NOT_SET) return 1;
  if (alog.alias) return finish_no_open(f, dget(alog.alias));
  if (d_unhashed(d)) plain_dir_ops->lookup(dir, d, 0);
  if (!d->d_inode) {
    if (!(flags & O_CREAT)) return -ENOENT;
    int error = plain_dir_ops->create(dir, d, mode, flags & O_EXCL);
    if (error) return error;
    *opened |= FILE_CREATED;
  }
  if (alog.how == atomic_log::NO_OPEN) return finish_no_open(f, nullptr);
  return finish_open(f, d, nullptr, opened);
}

// The plain lookup, or the dentry alog names when it names one: a file
// the dentry cache did not hold.
dentry* test_lookup(inode* dir, dentry* d, u32 flags) {
  if (alog.alias) return dget(alog.alias);
  return plain_dir_ops->lookup(dir, d, flags);
}

// A ramfs whose root directory opens atomically, with the current task's
// root and descriptors in it.
struct atomic_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  inode_operations ops;
  atomic_env() {
    if (!cred_jar) cred_init();
    plain_dir_ops = m.dir()->i_op;
    ops = *plain_dir_ops;
    ops.atomic_open = test_atomic_open;
    ops.lookup = test_lookup;
    m.dir()->i_op = &ops;
    alog = {};
  }
  ~atomic_env() { m.dir()->i_op = plain_dir_ops; }
  file* at(s32 fd) { return fget_raw(static_cast<u32>(fd)); }
};

KTEST(atomic_open, the_file_system_creates_and_opens) {
  atomic_env e;
  s32 fd = sys_open(e.args("new"), O_CREAT | O_RDWR, 0666);
  KEXPECT_EQ(fd, 0);
  KEXPECT_EQ(alog.calls, 1);
  KEXPECT_EQ(alog.flags & (O_CREAT | O_ACCMODE), O_CREAT | O_RDWR);
  KEXPECT_EQ(alog.mode, S_IFREG | 0644);  // the umask is removed before the call
  file* f = e.at(fd);
  KASSERT(f);
  KEXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
  KEXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 0644);
  fput(f);
  // A cached file is opened without asking the file system.
  KEXPECT_EQ(sys_open(e.args("new"), O_RDONLY, 0), 1);
  KEXPECT_EQ(sys_open(e.args("new"), O_CREAT | O_EXCL | O_RDWR, 0), -EEXIST);
  KEXPECT_EQ(alog.calls, 1);

  // Access mode 3 reaches the file system as read and write; a trailing
  // slash as O_DIRECTORY.
  KEXPECT_EQ(sys_open(e.args("m3"), O_CREAT | 3, 0644), 2);
  KEXPECT_EQ(alog.flags & O_ACCMODE, static_cast<u32>(O_RDWR));
  KEXPECT_EQ(sys_open(e.args("none/"), O_RDONLY, 0), -ENOENT);
  KEXPECT(alog.flags & O_DIRECTORY);

  // The mapping cannot do direct I/O: the created file is released again
  // and its descriptor given back.
  KEXPECT_EQ(sys_open(e.args("direct"), O_CREAT | O_RDWR | O_DIRECT, 0644), -EINVAL);
  KEXPECT_EQ(alog.calls, 4);
  KEXPECT_EQ(sys_open(e.args("direct"), O_RDONLY, 0), 3);
}

KTEST(atomic_open, a_dentry_handed_back_is_opened_by_the_caller) {
  atomic_env e;
  alog.how = atomic_log::NO_OPEN;
  s32 fd = sys_open(e.args("new"), O_CREAT | O_WRONLY, 0600);
  KEXPECT_EQ(fd, 0);
  KEXPECT_EQ(alog.calls, 1);
  file* f = e.at(fd);
  KASSERT(f);
  KEXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), FM_WRITE);
  // Created by this open: opening needs no permission on the new file.
  KEXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 0600);
  dentry* target = f->f_path.dentry;
  fput(f);

  // A dentry the file system names replaces the looked-up one.
  alog.alias = target;
  fd = sys_open(e.args("alias"), O_RDONLY, 0);
  KEXPECT_EQ(fd, 1);
  f = e.at(fd);
  KASSERT(f);
  KEXPECT(f->f_path.dentry == target);
  fput(f);
  alog.alias = nullptr;

  // An answer of 1 that names no dentry at all is the file system's fault.
  alog.how = atomic_log::NOT_SET;
  KEXPECT_EQ(sys_open(e.args("lost"), O_RDONLY, 0), -EIO);
}

KTEST(atomic_open, a_read_only_mount_refuses_creation) {
  atomic_env e;
  KEXPECT_EQ(sys_open(e.args("old"), O_CREAT | O_RDWR, 0644), 0);
  KEXPECT_EQ(sys_close(0), 0);
  e.m.mnt->mnt_flags |= MNTF_READONLY;
  alog.calls = 0;
  struct {
    const char* name;
    u32 flags;
    s32 err;
    int calls;  // whether the file system was asked
  } cases[] = {
      // An exclusive create or a truncation is not tried atomically.
      {"new", O_CREAT | O_EXCL | O_RDONLY, -EROFS, 0},
      {"new", O_CREAT | O_TRUNC | O_RDONLY, -EROFS, 0},
      // A plain create is asked for without O_CREAT, and a missing file
      // then gives the creation's error.
      {"new", O_CREAT | O_RDONLY, -EROFS, 1},
      // Existing files give the error they would anyway.
      {"old", O_CREAT | O_EXCL | O_RDONLY, -EEXIST, 0},
      {"old", O_WRONLY, -EROFS, 0},
  };
  for (auto& c : cases) {
    alog.calls = 0;
    KEXPECT_EQ(sys_open(e.args(c.name), c.flags, 0644), c.err);
    KEXPECT_EQ(alog.calls, c.calls);
    if (c.calls) KEXPECT(!(alog.flags & O_CREAT));
  }
  // An existing file the cache did not hold is not passed off as created
  // by an exclusive open that fell back to the plain lookup.
  path old;
  KASSERT_EQ(kern_path("old", 0, &old), 0);
  alog.alias = old.dentry;
  KEXPECT_EQ(sys_open(e.args("other"), O_CREAT | O_EXCL | O_RDONLY, 0644), -EEXIST);
  alog.alias = nullptr;
  path_put(&old);
  KEXPECT_EQ(sys_open(e.args("old"), O_RDONLY, 0), 0);
  e.m.mnt->mnt_flags &= ~MNTF_READONLY;
}

}  // namespace
}  // namespace zelvo
