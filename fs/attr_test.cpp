// Attribute changes through the mode, owner and truncation calls.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

struct attr_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  inode* f;
  attr_env() {
    if (!cred_jar) cred_init();
    sys_mknod(args("f"), S_IFREG | 0644, 0);
    path p;
    kern_path("f", 0, &p);
    f = p.dentry->d_inode;
    path_put(&p);
  }
};

// Runs the body with file-system user 1000, group 1000 and no capabilities.
template <typename Body> void as_user(Body body) {
  cred* c = prepare_creds();
  c->fsuid = kuid_t{1000};
  c->fsgid = kgid_t{1000};
  c->egid = kgid_t{1000};
  c->cap_effective = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  body();
  revert_creds(old);
  put_cred(c);
}

KTEST(attr, mode_and_owner) {
  attr_env e;
  KEXPECT_EQ(sys_chmod(e.args("f"), 04755), 0);
  KEXPECT_EQ(e.f->i_mode, S_IFREG | 04755);
  // chown with -1 and -1 changes no ids but drops set-user-ID and stamps ctime.
  e.f->i_ctime = {1234, 5};
  KEXPECT_EQ(sys_chown(e.args("f"), 0xFFFFFFFFu, 0xFFFFFFFFu), 0);
  KEXPECT_EQ(e.f->i_mode, S_IFREG | 0755);
  KEXPECT(e.f->i_ctime.tv_sec != 1234 || e.f->i_ctime.tv_nsec != 5);
  KEXPECT_EQ(sys_chown(e.args("f"), 1000, 2000), 0);
  KEXPECT_EQ(e.f->i_uid.val, 1000u);
  KEXPECT_EQ(e.f->i_gid.val, 2000u);
  as_user([&] {
    KEXPECT_EQ(sys_chown(e.args("f"), 1000, 0xFFFFFFFFu), 0);  // the same owner
    KEXPECT_EQ(sys_chown(e.args("f"), 1001, 0xFFFFFFFFu), -EPERM);
    KEXPECT_EQ(sys_chown(e.args("f"), 0xFFFFFFFFu, 3000), -EPERM);  // not one of the caller's groups
    // Set-group-ID is dropped silently for an owner outside the file's group.
    KEXPECT_EQ(sys_chmod(e.args("f"), 02750), 0);
    KEXPECT_EQ(e.f->i_mode, S_IFREG | 0750);
  });
  KEXPECT_EQ(sys_fchownat(AT_FDCWD, e.args("f"), 0, 0, 0x200), -EINVAL);
  e.f->i_flags |= S_IMMUTABLE;
  KEXPECT_EQ(sys_chmod(e.args("f"), 0600), -EPERM);  // even with privilege
  e.f->i_flags &= ~S_IMMUTABLE;
  s32 fd = sys_open(e.args("f"), O_PATH, 0);
  KEXPECT_EQ(sys_fchmod(static_cast<u32>(fd), 0600), -EBADF);
  fd = sys_open(e.args("f"), O_RDONLY, 0);
  KEXPECT_EQ(sys_fchmod(static_cast<u32>(fd), 0600), 0);
  KEXPECT_EQ(e.f->i_mode, S_IFREG | 0600);
  KEXPECT_EQ(sys_fchown(static_cast<u32>(fd), 7, 8), 0);
  KEXPECT_EQ(e.f->i_gid.val, 8u);
  // Only the kill bits: with set-group-ID but no group execute nothing changes.
  e.f->i_mode = S_IFREG | 02644;
  iattr kill = {};
  kill.ia_valid = static_cast<u32>(ATTR_KILL_SGID);
  mutex_lock(&e.f->i_mutex);
  path p;
  KASSERT(kern_path("f", 0, &p) == 0);
  KEXPECT_EQ(notify_change(p.dentry, &kill), 0);
  mutex_unlock(&e.f->i_mutex);
  path_put(&p);
  KEXPECT_EQ(e.f->i_mode, S_IFREG | 02644);
}

KTEST(attr, truncation) {
  attr_env e;
  KEXPECT_EQ(sys_mkdir(e.args("d"), 0755), 0);
  KEXPECT_EQ(sys_mknod(e.args("p"), S_IFIFO | 0644, 0), 0);
  e.f->i_size = 100;
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_truncate(e.args("d"), 0), -EISDIR},
      {sys_truncate(e.args("p"), 0), -EINVAL},
      {sys_truncate(e.args("f"), -1), -EINVAL},
      {sys_truncate(e.args("none"), 0), -ENOENT},
      {sys_truncate(e.args("f"), 10), 0},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  KEXPECT_EQ(e.f->i_size, 10);
  atomic_set(&e.f->i_writecount, -1);  // a running program
  KEXPECT_EQ(sys_truncate(e.args("f"), 0), -ETXTBSY);
  atomic_set(&e.f->i_writecount, 0);
  s32 fd = sys_open(e.args("f"), O_WRONLY, 0);
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_ftruncate(static_cast<u32>(fd), 0x80000000u), -EINVAL);
  KEXPECT_EQ(sys_ftruncate64(static_cast<u32>(fd), 0, 0x80000000u, 0), 0);
  KEXPECT_EQ(e.f->i_size, 0x80000000LL);
  s32 ro = sys_open(e.args("f"), O_RDONLY | O_LARGEFILE, 0);
  KEXPECT_EQ(sys_ftruncate(static_cast<u32>(ro), 5), -EINVAL);  // not open for writing
  // Truncation removes set-user-ID unless the caller may keep it.
  e.f->i_mode = S_IFREG | 04666;
  as_user([&] { KEXPECT_EQ(sys_truncate(e.args("f"), 0), 0); });
  KEXPECT_EQ(e.f->i_mode, S_IFREG | 0666);
  KEXPECT_EQ(e.f->i_size, 0);
}

s32 fake_fallocate(file*, int, s64, s64) { return 0; }
const file_operations fallocate_fops = {.fallocate = fake_fallocate};

KTEST(attr, space_allocation_checks) {
  attr_env e;
  s32 fd = sys_open(e.args("f"), O_RDWR, 0);
  s32 ro = sys_open(e.args("f"), O_RDONLY, 0);
  u32 w = static_cast<u32>(fd);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_fallocate(w, 0, 0, 0, 0, 0), -EINVAL},  // length 0
      {sys_fallocate(w, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0), -EINVAL},
      {sys_fallocate(w, 2, 0, 0, 1, 0), -EOPNOTSUPP},  // punch hole without keep size
      {sys_fallocate(w, 4, 0, 0, 1, 0), -EOPNOTSUPP},
      {sys_fallocate(static_cast<u32>(ro), 0, 0, 0, 1, 0), -EBADF},
      {sys_fallocate(w, 0, 0, 0, 1, 0), -EOPNOTSUPP},  // ramfs has no fallocate
      {sys_fallocate(9, 0, 0, 0, 1, 0), -EBADF},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  file* f = fget(w);
  f->f_op = &fallocate_fops;
  KEXPECT_EQ(sys_fallocate(w, 1, 0, 0, 100, 0), 0);
  KEXPECT_EQ(sys_fallocate(w, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 1, 0), -EFBIG);
  e.f->i_flags |= S_APPEND;
  KEXPECT_EQ(sys_fallocate(w, 3, 0, 0, 1, 0), -EPERM);
  e.f->i_flags &= ~S_APPEND;
  // The checks look at the file's inode: make it a FIFO for a moment.
  e.f->i_mode = S_IFIFO | 0644;
  KEXPECT_EQ(sys_fallocate(w, 0, 0, 0, 1, 0), -ESPIPE);
  e.f->i_mode = S_IFREG | 0644;
  fput(f);
}

}  // namespace
}  // namespace zelvo
