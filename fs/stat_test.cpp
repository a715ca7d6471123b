// File status calls: the two o32 records, their overflow checks, the
// lookup flags, readlink and the byte accounting.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/stat.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

struct stat_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  inode* f;
  stat_env() {
    sys_mknod(args("f"), S_IFREG | 0644, 0);
    path p;
    kern_path("f", 0, &p);
    f = p.dentry->d_inode;
    path_put(&p);
  }
};

bool all_zero(const u32* words, int n) {
  for (int i = 0; i < n; i++)
    if (words[i]) return false;
  return true;
}

KTEST(stat, records_and_their_limits) {
  stat_env e;
  auto* st = reinterpret_cast<user_stat*>(e.args.buffer(sizeof(user_stat)));
  auto* st64 = reinterpret_cast<user_stat64*>(e.args.buffer(sizeof(user_stat64)));
  u32 ust = ktest::kernel_args::addr(st), ust64 = ktest::kernel_args::addr(st64);
  memset(st, 0xAA, sizeof(*st));
  memset(st64, 0xAA, sizeof(*st64));
  e.f->i_size = 1234;
  e.f->i_uid = INVALID_UID;
  e.f->i_rdev = MKDEV(8, 300);
  KEXPECT_EQ(sys_newstat(e.args("f"), ust), -EOVERFLOW);  // the special device has no old encoding
  e.f->i_rdev = MKDEV(8, 3);
  KEXPECT_EQ(sys_newstat(e.args("f"), ust), 0);
  KEXPECT_EQ(st->st_size, 1234u);
  KEXPECT_EQ(st->st_mode, u32{S_IFREG | 0644});
  KEXPECT_EQ(st->st_uid, 65534u);
  KEXPECT_EQ(st->st_rdev, 0x803u);
  KEXPECT_EQ(st->st_ino, e.f->i_ino);
  KEXPECT(all_zero(st->st_pad1, 3) && all_zero(st->st_pad2, 2) && !st->st_pad3 && all_zero(st->st_pad4, 14));
  e.f->i_rdev = MKDEV(8, 300);
  e.f->i_size = 0x80000000LL;
  KEXPECT_EQ(sys_stat64(e.args("f"), ust64), 0);
  KEXPECT_EQ(st64->st_rdev, (300u & 0xff) | (8u << 8) | ((300u & 0xfff00) << 12));
  KEXPECT_EQ(st64->st_size_lo, 0x80000000u);
  KEXPECT_EQ(st64->st_size_hi, 0u);
  KEXPECT(all_zero(st64->st_pad0, 3) && all_zero(st64->st_pad1, 3) && !st64->st_pad2);
  e.f->i_rdev = 0;
  KEXPECT_EQ(sys_newstat(e.args("f"), ust), -EOVERFLOW);  // 2 GiB
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_fstatat64(AT_FDCWD, e.args("f"), ust64, AT_NO_AUTOMOUNT), 0},
      {sys_fstatat64(AT_FDCWD, e.args("f"), ust64, 0x200), -EINVAL},
      {sys_fstatat64(AT_FDCWD, e.args(""), ust64, 0), -ENOENT},
      {sys_fstatat64(AT_FDCWD, e.args(""), ust64, AT_EMPTY_PATH), 0},
      {sys_newlstat(e.args("none"), ust), -ENOENT},
      {sys_fstat64(5, ust64), -EBADF},
      {sys_readlink(e.args("f"), ust, 16), -EINVAL},
      {sys_readlink(e.args("f"), ust, 0), -EINVAL},
      {sys_readlinkat(AT_FDCWD, e.args(""), ust, 16), -ENOENT},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  // fstat works on a path-only descriptor.
  s32 fd = sys_open(e.args("f"), O_PATH, 0);
  KASSERT(fd >= 0);
  KEXPECT_EQ(sys_fstat64(static_cast<u32>(fd), ust64), 0);
  KEXPECT_EQ(st64->st_ino_lo, e.f->i_ino);
  e.f->i_size = 0;
}

KTEST(stat, byte_accounting) {
  stat_env e;
  inode_set_bytes(e.f, 0);
  inode_add_bytes(e.f, 511);
  inode_add_bytes(e.f, 511);
  KEXPECT_EQ(e.f->i_blocks, 1u);
  KEXPECT_EQ(e.f->i_bytes, 510);
  inode_sub_bytes(e.f, 1022);
  KEXPECT_EQ(inode_get_bytes(e.f), 0);
  KEXPECT_EQ(e.f->i_blocks, 0u);
}

}  // namespace
}  // namespace zelvo
