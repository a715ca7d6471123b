// File capabilities as programs see them: user/programs/capability_exec.c
// on the programs' ramfs with extended attributes in memory.
#include <zelvo/capability.h>
#include <zelvo/proc_fs.h>
#include <zelvo/shmem_fs.h>

#include "../fs/ktest_user.h"
#include "../fs/ktest_xattr.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

using namespace ktest::xattrs;

// A non-root user running a program that carries a version-2 attribute
// gains its permitted set (and the effective one with the effective bit),
// as the status file shows; setting the attribute needs CAP_SETFCAP; a
// write removes it, and the set-user-ID bit too when the writer lacks
// CAP_FSETID.
KTEST(commoncap, program_gains_file_capabilities) {
  ktest::timers_fixture timers;
  ktest::exec_env env;
  if (!shm_mnt) shmem_init();
  proc_root_init();
  ktest::programs_namespace ns(env);
  env.files.m.mnt->mnt_sb->s_xattr = fixture_handlers;
  inode_operations prog_ops, user_ops, root_ops;
  // The copy that carries the attribute: the runner installs its own
  // copy of the program that it starts.
  const u8* image = nullptr;
  u32 size = 0;
  KASSERT(ktest::find_user_image("capability_exec", &image, &size));
  inode* prog = env.files.add("capprog", image, size);
  give_xattrs(prog, &prog_ops);
  dentry* by_user = create_file(env.files, "capfile", 04666);
  dentry* by_root = create_file(env.files, "capfile_root", 04666);
  give_xattrs(by_user->d_inode, &user_ops);
  give_xattrs(by_root->d_inode, &root_ops);
  {
    ktest::program_run run(env, "capability_exec", "run");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(),
                  "CapInh:\t0000000000000000\n"
                  "CapPrm:\t0000000000002020\n"
                  "CapEff:\t0000000000000000\n"
                  "CapInh:\t0000000000000000\n"
                  "CapPrm:\t0000000000002020\n"
                  "CapEff:\t0000000000002020\n");
    KEXPECT_EQ(run.status, 0);
  }
  KEXPECT_EQ(by_user->d_inode->i_mode & S_ISUID, 0);
  KEXPECT_EQ(by_root->d_inode->i_mode & S_ISUID, S_ISUID);
  dput(by_user);
  dput(by_root);
  stores_free();
}

}  // namespace
}  // namespace zelvo
