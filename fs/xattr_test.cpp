// Extended attributes, file times, file-system statistics and bad inodes
// from user/programs/vfs_attrs.c, on a fixture that gives the programs'
// file system attribute handlers backed by the in-memory list; and the
// in-memory list and iget_failed from kernel code.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/pipe.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>

#include "ktest_user.h"
#include "ktest_vfs.h"
#include "ktest_xattr.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

using namespace ktest::xattrs;

struct attrs_fixture {
  ktest::timers_fixture timers;
  ktest::exec_env env;
  inode_operations file_ops, dir_ops;
  attrs_fixture() {
    if (!shm_mnt) shmem_init();
    env.round = [] { ktest::ticks(1); };
    super_block* sb = env.files.m.mnt->mnt_sb;
    sb->s_xattr = fixture_handlers;
    dentry* f = create_file(env.files, "xf", 0666);
    give_xattrs(f->d_inode, &file_ops);
    dput(f);
    inode* dir = env.files.m.dir();
    dentry* d = d_alloc_name(env.files.m.root(), "xd");
    KEXPECT_EQ(vfs_mkdir(dir, d, 01777), 0);
    d_rehash(d);
    d->d_inode->i_mode = S_IFDIR | 01777;
    give_xattrs(d->d_inode, &dir_ops);
    dput(d);
    dentry* bad = create_file(env.files, "bad", 0644);
    make_bad_inode(bad->d_inode);
    dput(bad);
  }
  ~attrs_fixture() { stores_free(); }
};

KTEST(xattr, program_cases) {
  ktest::ramfs_type();
  const char* const cases[] = {
      "xattr_create_replace_and_get", "xattr_name_limits",      "xattr_list_sizing",     "xattr_name_spaces",
      "tmpfs_attrs_and_statfs",       "utimensat_now_and_omit", "bad_inode_answers_eio",
  };
  for (const char* name : cases) {
    attrs_fixture fx;
    ktest::programs_namespace ns(fx.env);
    ktest::program_run run(fx.env, "vfs_attrs", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
}

// The in-memory list: empty values, create and replace, and the order and
// sizing of its name list.
KTEST(xattr, simple_list) {
  simple_xattrs xs;
  simple_xattrs_init(&xs);
  char buf[32];
  KEXPECT_EQ(simple_xattr_set(&xs, "user.e", nullptr, 0, 0), 0);
  KEXPECT_EQ(simple_xattr_get(&xs, "user.e", buf, sizeof buf), 0);
  KEXPECT_EQ(simple_xattr_set(&xs, "user.e", "v", 1, XATTR_CREATE), -EEXIST);
  KEXPECT_EQ(simple_xattr_set(&xs, "user.n", "v", 1, XATTR_REPLACE), -ENODATA);
  KEXPECT_EQ(simple_xattr_set(&xs, "trusted.t", "tt", 2, 0), 0);
  KEXPECT_EQ(simple_xattr_set(&xs, "user.e", "abc", 3, XATTR_REPLACE), 0);
  KEXPECT_EQ(simple_xattr_get(&xs, "user.e", buf, 2), -ERANGE);
  KEXPECT_EQ(simple_xattr_get(&xs, "user.e", nullptr, 0), 3);
  // The replaced entry keeps its place behind the newer one.
  KEXPECT_EQ(simple_xattr_list(&xs, buf, sizeof buf), 17);
  KEXPECT(memcmp(buf, "trusted.t\0user.e\0", 17) == 0);
  KEXPECT_EQ(simple_xattr_list(&xs, buf, 16), -ERANGE);
  KEXPECT_EQ(simple_xattr_remove(&xs, "trusted.t"), 0);
  KEXPECT_EQ(simple_xattr_remove(&xs, "trusted.t"), -ENODATA);
  KEXPECT_EQ(simple_xattr_list(&xs, nullptr, 0), 7);
  simple_xattrs_free(&xs);
}

// An inode its file system could not read becomes bad and leaves the
// hash, so the next lookup of its number reads it afresh.
KTEST(xattr, iget_failed_leaves_a_bad_unhashed_inode) {
  ktest::ramfs_mount m;
  super_block* sb = m.mnt->mnt_sb;
  inode* ino = iget_locked(sb, 4242);
  KASSERT(ino);
  KEXPECT(ino->i_state & I_NEW);
  ihold(ino);
  iget_failed(ino);
  KEXPECT(is_bad_inode(ino));
  KEXPECT_EQ(static_cast<int>(ino->i_mode), static_cast<int>(S_IFREG));
  KEXPECT_EQ(ino->i_op->getattr(nullptr, nullptr, nullptr), -EIO);
  inode* again = iget_locked(sb, 4242);
  KASSERT(again);
  KEXPECT(again != ino);
  KEXPECT(again->i_state & I_NEW);
  KEXPECT(!is_bad_inode(again));
  iget_failed(again);
  iput(ino);
}

}  // namespace
}  // namespace zelvo
