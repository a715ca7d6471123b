// Opening by path: flag translation, creation, the checks of may_open,
// descriptors and the access check.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>

#include "ktest_user.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

struct open_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  open_env() {
    if (!cred_jar) cred_init();
  }
  file* at(s32 fd) { return fget_raw(static_cast<u32>(fd)); }
};

KTEST(open, creates_checks_and_installs) {
  open_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0777), 0);
  s32 fd = sys_open(e.args("d/new"), O_CREAT | O_RDWR, 0666);
  KEXPECT_EQ(fd, 0);
  path p;
  KASSERT(kern_path("d/new", 0, &p) == 0);
  KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0644);  // the umask applies
  path_put(&p);
  file* f = e.at(fd);
  KEXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
  fput(f);
  struct {
    const char* name;
    u32 flags;
    s32 err;
  } cases[] = {
      {"d/new", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
      {"d/none", O_RDONLY, -ENOENT},
      {"none/x", O_CREAT | O_RDONLY, -ENOENT},
      {"d", O_WRONLY, -EISDIR},
      {"d", O_CREAT | O_RDONLY, -EISDIR},
      {"d/x/", O_CREAT | O_RDONLY, -EISDIR},
      {"d/new/", O_RDONLY, -ENOTDIR},
      {"d/new", O_DIRECTORY, -ENOTDIR},
      {"/", O_CREAT | O_RDONLY, -EISDIR},
      {"", O_RDONLY, -ENOENT},
  };
  for (auto& c : cases) KEXPECT_EQ(sys_open(e.args(c.name), c.flags, 0644), c.err);
  KEXPECT_EQ(sys_open(e.args("d"), O_RDONLY | O_DIRECTORY, 0), 1);
  KEXPECT_EQ(sys_close(1), 0);
  KEXPECT_EQ(sys_close(1), -EBADF);
  KEXPECT_EQ(sys_openat(0, e.args("x"), O_RDONLY, 0), -ENOTDIR);  // descriptor 0 is a file
  KEXPECT_EQ(sys_openat(7, e.args("x"), O_RDONLY, 0), -EBADF);
  KEXPECT_EQ(sys_umask(077), 022);
  KEXPECT_EQ(sys_creat(e.args("d/c"), 0666), 1);
  KEXPECT_EQ(sys_umask(01022), 077);
  KEXPECT_EQ(sys_umask(022), 022);  // only the permission bits are kept
  KASSERT(kern_path("d/c", 0, &p) == 0);
  KEXPECT_EQ(p.dentry->d_inode->i_mode, S_IFREG | 0600);
  path_put(&p);
  KEXPECT_EQ(e.at(1)->f_mode & (FM_READ | FM_WRITE), FM_WRITE);
  fput(e.at(1));
}

KTEST(open, flags_reach_the_file_translated) {
  open_env e;
  KEXPECT_EQ(sys_open(e.args("f"), O_CREAT | O_WRONLY, 0644), 0);
  // Mode 3 asks for read and write permission but gives neither.
  s32 fd = sys_open(e.args("f"), 3 | O_CLOEXEC | __O_SYNC, 0);
  KASSERT(fd > 0);
  file* f = e.at(fd);
  KEXPECT_EQ(f->f_mode & (FM_READ | FM_WRITE), 0u);
  KEXPECT_EQ(f->f_flags & (O_CLOEXEC | O_SYNC), O_SYNC);
  KEXPECT(get_close_on_exec(static_cast<u32>(fd)));
  fput(f);
  // A path-only open neither creates nor truncates.
  fd = sys_open(e.args("p"), O_PATH | O_CREAT | O_TRUNC, 0644);
  KEXPECT_EQ(fd, -ENOENT);
  fd = sys_open(e.args("f"), O_PATH | O_TRUNC, 0);
  KASSERT(fd > 0);
  KEXPECT_EQ(e.at(fd)->f_mode, FM_PATH);
  KEXPECT(fget(static_cast<u32>(fd)) == nullptr);
  fput(e.at(fd));
  // Write permission is needed for O_TRUNC even with O_RDONLY.
  path p;
  KASSERT(kern_path("f", 0, &p) == 0);
  inode* inode = p.dentry->d_inode;
  path_put(&p);
  inode->i_mode = S_IFREG | 0444;
  inode->i_size = 10;
  cred* c = prepare_creds();
  c->fsuid = make_kuid(c->user_ns, 1000);
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  KEXPECT_EQ(sys_open(e.args("f"), O_RDONLY | O_TRUNC, 0), -EACCES);
  KEXPECT_EQ(sys_access(e.args("f"), 4), 0);
  revert_creds(old);
  put_cred(c);
  inode->i_mode = S_IFREG | 0644;
  fd = sys_open(e.args("f"), O_RDONLY | O_TRUNC, 0);
  KEXPECT(fd > 0);
  KEXPECT_EQ(inode->i_size, 0);
  // Append-only files.
  inode->i_flags |= S_APPEND;
  KEXPECT_EQ(sys_open(e.args("f"), O_WRONLY, 0), -EPERM);
  KEXPECT(sys_open(e.args("f"), O_WRONLY | O_APPEND, 0) > 0);
  inode->i_flags &= ~S_APPEND;
}

KTEST(open, below_a_given_root) {
  open_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0777), 0);
  KEXPECT_EQ(sys_mknod(e.args("d/f"), 0644, 0), 0);
  path d;
  KASSERT(kern_path("d", 0, &d) == 0);
  file* f = file_open_root(d.dentry, d.mnt, "/../f", O_RDONLY);  // ".." stays at the given root
  KASSERT(!IS_ERR(f));
  KEXPECT(f->f_path.dentry->d_parent == d.dentry);
  fput(f);
  KEXPECT_EQ(PTR_ERR(file_open_root(d.dentry, d.mnt, "g", O_CREAT | O_RDWR)), -EINVAL);
  KEXPECT_EQ(PTR_ERR(file_open_root(d.dentry, d.mnt, "none", O_RDONLY)), -ENOENT);
  f = file_open_root(d.dentry, d.mnt, "", O_RDONLY | O_DIRECTORY);
  KASSERT(!IS_ERR(f));
  KEXPECT(f->f_path.dentry == d.dentry);
  fput(f);
  path_put(&d);
}

KTEST(open, access_check) {
  open_env e;
  KEXPECT_EQ(sys_open(e.args("f"), O_CREAT | O_WRONLY, 0644), 0);
  KEXPECT_EQ(sys_close(0), 0);
  struct {
    const char* name;
    u32 mode;
    s32 err;
  } cases[] = {
      {"f", 0, 0}, {"f", 6, 0}, {"f", 8, -EINVAL}, {"g", 0, -ENOENT}, {"f/", 0, -ENOTDIR},
  };
  for (auto& c : cases) KEXPECT_EQ(sys_access(e.args(c.name), c.mode), c.err);
  e.m.mnt->mnt_flags |= MNTF_READONLY;
  KEXPECT_EQ(sys_access(e.args("f"), 2), -EROFS);
  KEXPECT_EQ(sys_open(e.args("f"), O_WRONLY, 0), -EROFS);
  KEXPECT_EQ(sys_open(e.args("n"), O_CREAT | O_RDONLY, 0644), -EROFS);
  e.m.mnt->mnt_flags &= ~MNTF_READONLY;
}

KTEST(open, working_directory_and_root) {
  open_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0777), 0);
  KEXPECT_EQ(sys_mkdir(e.args("d/sub"), 0777), 0);
  KEXPECT_EQ(sys_mknod(e.args("d/f"), 0644, 0), 0);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_chdir(e.args("d/f")), -ENOTDIR}, {sys_chdir(e.args("none")), -ENOENT},
      {sys_fchdir(9), -EBADF},              {sys_chdir(e.args("d")), 0},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  KEXPECT_EQ(sys_open(e.args("f"), O_RDONLY, 0), 0);  // relative to d now
  KEXPECT_EQ(sys_fchdir(0), -ENOTDIR);
  KEXPECT_EQ(sys_open(e.args("sub"), O_PATH, 0), 1);
  KEXPECT_EQ(sys_chdir(e.args("/")), 0);
  KEXPECT_EQ(sys_fchdir(1), 0);  // path-only descriptors may be used
  KEXPECT(e.root.fs->pwd.dentry->d_name.name[0] == 's');
  // After chroot, ".." at the new root stays there.
  KEXPECT_EQ(sys_chroot(e.args("/d")), 0);
  KEXPECT_EQ(sys_open(e.args("/../../f"), O_RDONLY, 0), 2);
  cred* c = prepare_creds();
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  KEXPECT_EQ(sys_chroot(e.args("/sub")), -EPERM);
  revert_creds(old);
  put_cred(c);
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The programs' file system can do no direct I/O.
KTEST(open, o_direct_refused_from_a_program) {
  ktest::exec_env env;
  ktest::program_run run(env, "vfs_calls", "o_direct");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace zelvo
