// Paths of dentries and getcwd: short buffers, a working directory outside
// a changed root, removed directories and unlinked files.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/string.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

struct cwd_env {
  fds_fixture fx;
  ktest::ramfs_mount m;
  rooted_at root{m.mnt};
  kernel_args a;
};

// getcwd into a buffer of size bytes; the text, or "" on an error.
s32 getcwd_text(char* buf, u32 size) {
  memset(buf, '#', 64);
  return sys_getcwd(uaddr(buf), size);
}

KTEST(getcwd, short_buffers_and_nested_directories) {
  cwd_env env;
  char buf[64];
  KEXPECT_EQ(getcwd_text(buf, sizeof(buf)), 2);
  KEXPECT_STREQ(buf, "/");
  KASSERT_EQ(sys_mkdir(env.a("/a"), 0755), 0);
  KASSERT_EQ(sys_mkdir(env.a("/a/b"), 0755), 0);
  KASSERT_EQ(sys_chdir(env.a("/a/b")), 0);
  // The length counts the NUL; one byte less is refused and nothing copied.
  KEXPECT_EQ(getcwd_text(buf, 5), 5);
  KEXPECT_STREQ(buf, "/a/b");
  KEXPECT_EQ(getcwd_text(buf, 4), -ERANGE);
  KEXPECT_EQ(buf[0], '#');
  KEXPECT_EQ(getcwd_text(buf, 0), -ERANGE);
  set_fs(USER_DS);  // kernel memory named by a user caller
  KEXPECT_EQ(sys_getcwd(uaddr(buf), 64), -EFAULT);
  set_fs(KERNEL_DS);
}

KTEST(getcwd, outside_a_changed_root_and_removed) {
  cwd_env env;
  char buf[64];
  KASSERT_EQ(sys_mkdir(env.a("/a"), 0755), 0);
  KASSERT_EQ(sys_mkdir(env.a("/a/b"), 0755), 0);
  KASSERT_EQ(sys_chdir(env.a("/a")), 0);
  KASSERT_EQ(sys_chroot(env.a("/a/b")), 0);
  KEXPECT_EQ(getcwd_text(buf, sizeof(buf)), 16);
  KEXPECT_STREQ(buf, "(unreachable)/a");
  // Inside the new root the path starts there.
  KASSERT_EQ(sys_chdir(env.a("/")), 0);
  KEXPECT_EQ(getcwd_text(buf, sizeof(buf)), 2);
  KEXPECT_STREQ(buf, "/");

  cwd_env fresh;
  KASSERT_EQ(sys_mkdir(fresh.a("/d"), 0755), 0);
  KASSERT_EQ(sys_chdir(fresh.a("/d")), 0);
  KASSERT_EQ(sys_rmdir(fresh.a("/d")), 0);
  KEXPECT_EQ(getcwd_text(buf, sizeof(buf)), -ENOENT);
}

KTEST(d_path, unlinked_files_and_short_buffers) {
  cwd_env env;
  s32 fd = sys_open(env.a("/x"), O_RDWR | O_CREAT, 0644);
  KASSERT(fd >= 0);
  const path* p = &file_of(fd)->f_path;
  char buf[32];
  KEXPECT_STREQ(d_path(p, buf, sizeof(buf)), "/x");
  KEXPECT_STREQ(dentry_path(p->dentry, buf, sizeof(buf)), "/x");
  KEXPECT_STREQ(dentry_path_raw(env.m.root(), buf, sizeof(buf)), "/");
  KASSERT_EQ(sys_unlink(env.a("/x")), 0);
  KEXPECT_STREQ(d_path(p, buf, sizeof(buf)), "/x (deleted)");
  KEXPECT_STREQ(dentry_path(p->dentry, buf, sizeof(buf)), "/x//deleted");
  KEXPECT_STREQ(dentry_path_raw(p->dentry, buf, sizeof(buf)), "/x");
  struct {
    int len;
    bool dentry_form;
  } too_short[] = {{0, false}, {12, false}, {0, true}, {9, true}, {11, true}};
  for (auto& tc : too_short) {
    char* res = tc.dentry_form ? dentry_path(p->dentry, buf, tc.len) : d_path(p, buf, tc.len);
    KEXPECT_EQ(PTR_ERR(res), -ENAMETOOLONG);
  }
  // Exactly enough room.
  KEXPECT_STREQ(d_path(p, buf, 13), "/x (deleted)");
  KEXPECT_STREQ(dentry_path(p->dentry, buf, 12), "/x//deleted");
}

KTEST(d_path, other_roots_and_dynamic_names) {
  cwd_env env;
  KASSERT_EQ(sys_mkdir(env.a("/a"), 0755), 0);
  KASSERT_EQ(sys_mkdir(env.a("/a/b"), 0755), 0);
  s32 a = sys_open(env.a("/a"), O_RDONLY | O_DIRECTORY, 0);
  s32 b = sys_open(env.a("/a/b"), O_RDONLY | O_DIRECTORY, 0);
  KASSERT(a >= 0 && b >= 0);
  const path* pa = &file_of(a)->f_path;
  const path* pb = &file_of(b)->f_path;
  char buf[64];
  KEXPECT_STREQ(__d_path(pb, pa, buf, sizeof(buf)), "/b");
  KEXPECT(__d_path(pa, pb, buf, sizeof(buf)) == nullptr);
  KEXPECT_STREQ(d_absolute_path(pb, buf, sizeof(buf)), "/a/b");
  KEXPECT_STREQ(dynamic_dname(nullptr, buf, sizeof(buf), "pipe:[%d]", 7), "pipe:[7]");
  char sixty_four[65];
  memset(sixty_four, 'n', 64);
  sixty_four[64] = 0;
  KEXPECT_EQ(PTR_ERR(dynamic_dname(nullptr, buf, sizeof(buf), "%s", sixty_four)), -ENAMETOOLONG);
  sixty_four[63] = 0;
  KEXPECT_STREQ(dynamic_dname(nullptr, buf, sizeof(buf), "%s", sixty_four), sixty_four);
  KEXPECT_EQ(PTR_ERR(dynamic_dname(nullptr, buf, 8, "pipe:[%d]", 7)), -ENAMETOOLONG);
}

}  // namespace
}  // namespace zelvo
