// The inode-flag ioctls: from a MIPS program through the ioctl call on a
// volume it mounts, and in the kernel the permission rules, the inode
// flags the VFS sees and the budget of an inode already dirty.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>

#include "../ktest_mount.h"
#include "../ktest_user.h"
#include "ktest_ubifs_program.h"
#include "ktest_ubifs_volume.h"
#include "ubifs.h"

namespace zelvo::ktest {
namespace {

KTEST(ubifs_ioctl, a_program_sets_and_reads_inode_flags) {
  exec_env env;
  ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  ubifs_volume vol("lzo", false);
  KASSERT(in_ubi_thread([&] { vol.attach(); }));
  KASSERT(vol.ready());
  {
    mount_ns ns;
    KASSERT(install_program("ubifs_flags", "/ubifs_flags"));
    exec_request request = {};
    request.argv[0] = "ubifs_flags";
    request.argv[1] = vol.name;
    request.argc = 2;
    request.root = ns.root;
    request.path = "/ubifs_flags";
    request.stdout_file = env.files.open_capture("output");
    request.stderr_too = true;
    s32 status = -1;
    bool ended = run_in_thread(
        [&] {
          get_current()->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
          long child = kernel_thread(exec_thread, &request, SIGCHLD);
          if (child <= 0) return;
          s32 word = -1;
          if (sys_wait4(static_cast<s32>(child), __user_copy_kaddr(&word), 0, 0) == child) status = word;
        },
        1000000, tick_once);
    __fput_sync(request.stdout_file);
    KEXPECT(ended);
    KEXPECT_EQ(status, 0);
    KEXPECT_STREQ(captured.text ? captured.text : "", "ok\n");
  }
  KEXPECT_EQ(ubifs_assert_failures, asserts);
  KEXPECT(in_ubi_thread([&] { vol.ubi.detach(); }));
}

// Credentials of another user, with or without the capabilities that
// override ownership and guard the append-only and immutable flags.
struct as_user {
  cred* cr;
  const cred* old;
  explicit as_user(bool fowner, bool immutable) : cr(prepare_creds()) {
    cr->fsuid = cr->euid = cr->uid = make_kuid(nullptr, 1000);
    cr->cap_effective = CAP_EMPTY_SET;
    if (fowner) cap_raise(cr->cap_effective, CAP_FOWNER);
    if (immutable) cap_raise(cr->cap_effective, CAP_IMMUTABLE);
    old = override_creds(cr);
  }
  ~as_user() {
    revert_creds(old);
    put_cred(cr);
  }
};

s32 set_flags(file* f, u32 flags) {
  kernel_args args;
  auto* p = static_cast<u32*>(static_cast<void*>(args.buffer(4)));
  *p = flags;
  return ubifs_ioctl(f, FS_IOC_SETFLAGS, args.addr(p));
}

u32 get_flags(file* f) {
  kernel_args args;
  auto* p = static_cast<u32*>(static_cast<void*>(args.buffer(4)));
  *p = 0xdeadbeef;
  return ubifs_ioctl(f, FS_IOC_GETFLAGS, args.addr(p)) ? 0xdeadbeef : *p;
}

s64 budgeted(const ubifs_info* c) { return c->bi.budg_idx_growth + c->bi.budg_data_growth + c->bi.budg_dd_growth; }

void permissions_and_budget() {
  own_files files;
  ubifs_volume vol("none");
  KASSERT(vol.ready());
  vfsmount* mnt = vol.mount(0);
  KASSERT(!IS_ERR(mnt));
  {
    rooted_at r(mnt);
    file* f = filp_open("/flags", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* i = file_inode(f);
    ubifs_info* c = ubifs_of(i->i_sb);

    // The VFS sees what the ioctl set.
    KEXPECT_EQ(set_flags(f, FS_APPEND_FL | FS_IMMUTABLE_FL | FS_SYNC_FL), 0);
    KEXPECT_EQ(i->i_flags & (S_APPEND | S_IMMUTABLE | S_SYNC), S_APPEND | S_IMMUTABLE | S_SYNC);
    KEXPECT_EQ(set_flags(f, 0), 0);
    KEXPECT_EQ(i->i_flags & (S_APPEND | S_IMMUTABLE | S_SYNC), 0u);

    static const struct {
      const char* what;
      bool fowner, immutable;
      u32 flags;
      s32 err;
    } cases[] = {
        {"not the owner", false, true, FS_COMPR_FL, -EACCES},
        {"append-only without the capability", true, false, FS_APPEND_FL, -EPERM},
        {"immutable without the capability", true, false, FS_IMMUTABLE_FL, -EPERM},
        {"compression without the capability", true, false, FS_COMPR_FL, 0},
        {"append-only with the capability", true, true, FS_APPEND_FL | FS_COMPR_FL, 0},
        {"other flags, append-only kept", true, false, FS_APPEND_FL | FS_SYNC_FL, 0},
    };
    for (const auto& t : cases) {
      u32 before = get_flags(f);
      u64 mark = log_mark();
      s32 err;
      {
        as_user u(t.fowner, t.immutable);
        err = set_flags(f, t.flags);
      }
      KEXPECT_EQ(err, t.err);
      KEXPECT_EQ(get_flags(f), t.err ? before : t.flags);
      bool logged = strstr(log_since(mark), "attributes") != nullptr;
      KEXPECT_EQ(logged, t.err == -EPERM);
    }
    char line[64];
    snprintf(line, sizeof(line), "can't modify inode %u attributes", i->i_ino);
    u64 mark = log_mark();
    {
      as_user u(true, false);
      KEXPECT_EQ(set_flags(f, 0), -EPERM);
    }
    KEXPECT(strstr(log_since(mark), line) != nullptr);

    // An inode already dirty keeps the one budget it holds.
    KEXPECT_EQ(set_flags(f, 0), 0);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    KEXPECT_EQ(set_flags(f, FS_COMPR_FL), 0);
    s64 once = budgeted(c);
    KEXPECT_EQ(set_flags(f, 0), 0);
    KEXPECT_EQ(set_flags(f, FS_COMPR_FL), 0);
    KEXPECT_EQ(budgeted(c), once);
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    filp_close(f, nullptr);
  }
  mntput(mnt);
  task_work_run();
}

KTEST(ubifs_ioctl, permissions_vfs_flags_and_budget) {
  ubifs_volume::fs_up();
  int asserts = ubifs_assert_failures;
  KEXPECT(in_ubi_thread([] { permissions_and_budget(); }));
  KEXPECT_EQ(ubifs_assert_failures, asserts);
}

}  // namespace
}  // namespace zelvo::ktest
