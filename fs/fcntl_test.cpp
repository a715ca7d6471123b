// fcntl through its system calls: the command table, the F_SETFL flag
// rules, the signal owner, and SIGIO from a pipe that becomes readable.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/sys_info.h>
#include <zelvo/pid.h>
#include <zelvo/signal_struct.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

void fcntl_up() {
  static bool done;
  if (!done) fcntl_init();
  done = true;
}

s32 fcntl(int fd, u32 cmd, u32 arg = 0) { return sys_fcntl(static_cast<u32>(fd), cmd, arg); }
u32 getfl(int fd) { return static_cast<u32>(fcntl(fd, F_GETFL)); }

s32 own_tgid() { return task_tgid_nr_ns(get_current(), task_active_pid_ns(get_current())); }

// A file without a fasync operation, installed at a descriptor.
int install_plain_file(ktest::ramfs_mount& m, const char* name) {
  file* f = open_test_file(m.mnt, name, FM_READ);
  if (!f) return -ENOMEM;
  int fd = get_unused_fd();
  if (fd >= 0) fd_install(static_cast<u32>(fd), f);
  return fd;
}

KTEST(fcntl, command_table) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  struct {
    u32 cmd, arg;
    s32 result;
  } cases[] = {
      {F_GETFD, 0, 0},
      {F_SETFD, 3, 0},  // only bit 0 counts
      {F_GETFD, 0, 1},
      {F_SETFD, 0, 0},
      {F_GETFD, 0, 0},
      {F_DUPFD, 10, 10},
      {F_GETSIG, 0, 0},
      {F_SETSIG, 129, -EINVAL},
      {F_SETSIG, 128, 0},
      {F_GETSIG, 0, 128},
      {F_SETSIG, 0, 0},
      {F_GETPIPE_SZ, 0, 65536},
      {F_SETLK64, 0, -EINVAL},  // 64-bit locks only through fcntl64
      {9999, 0, -EINVAL},
  };
  for (auto& tc : cases) KEXPECT_EQ(fcntl(p.r(), tc.cmd, tc.arg), tc.result);
  s32 dup = fcntl(p.r(), F_DUPFD_CLOEXEC, 5);
  KEXPECT_EQ(dup, 5);
  KEXPECT_EQ(fcntl(dup, F_GETFD), 1);
  KEXPECT_EQ(fcntl(10, F_GETFD), 0);
  KEXPECT_EQ(fcntl(40, F_GETFL), -EBADF);
  KEXPECT_EQ(sys_fcntl64(static_cast<u32>(p.r()), F_GETPIPE_SZ, 0), 65536);
  // Pipe sizes on something that is not a pipe.
  ktest::ramfs_mount m;
  int plain = install_plain_file(m, "plain");
  KASSERT(plain >= 0);
  KEXPECT_EQ(fcntl(plain, F_GETPIPE_SZ), -EBADF);
}

KTEST(fcntl, setfl_changes_only_its_bits) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p(O_CLOEXEC);
  KASSERT_EQ(p.err, 0);
  // O_CLOEXEC belongs to the descriptor, never to the file's flags.
  KEXPECT_EQ(getfl(p.r()) & O_CLOEXEC, 0u);
  KEXPECT_EQ(fcntl(p.r(), F_SETFL, O_CLOEXEC | O_NONBLOCK | O_APPEND | O_TRUNC), 0);
  u32 fl = getfl(p.r());
  KEXPECT_EQ(fl & (O_CLOEXEC | O_TRUNC), 0u);
  KEXPECT_EQ(fl & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
  // A pipe has no direct I/O.
  KEXPECT_EQ(fcntl(p.r(), F_SETFL, O_DIRECT), -EINVAL);
  KEXPECT_EQ(getfl(p.r()) & O_NONBLOCK, O_NONBLOCK);

  ktest::ramfs_mount m;
  int plain = install_plain_file(m, "plain");
  KASSERT(plain >= 0);
  file_of(plain)->f_flags |= O_SYNC | O_NONBLOCK | O_APPEND;
  KEXPECT_EQ(fcntl(plain, F_SETFL, 0), 0);
  KEXPECT_EQ(static_cast<u32>(fcntl(plain, F_GETFL)) & (O_SYNC | O_NONBLOCK | O_APPEND), O_SYNC);
  // Without a fasync operation O_ASYNC is accepted but does not stick.
  KEXPECT_EQ(fcntl(plain, F_SETFL, FASYNC), 0);
  KEXPECT_EQ(getfl(plain) & FASYNC, 0u);
  // Changing O_APPEND of an append-only inode is refused.
  file_inode(file_of(plain))->i_flags |= S_APPEND;
  KEXPECT_EQ(fcntl(plain, F_SETFL, O_APPEND), -EPERM);
  KEXPECT_EQ(fcntl(plain, F_SETFL, O_NONBLOCK), 0);
  file_inode(file_of(plain))->i_flags &= ~S_APPEND;
  // A path-only descriptor answers F_GETFL and nothing that changes the file.
  file_of(plain)->f_mode |= FM_PATH;
  KEXPECT(fcntl(plain, F_GETFL) >= 0);
  KEXPECT_EQ(fcntl(plain, F_SETFL, 0), -EBADF);
  KEXPECT_EQ(fcntl(plain, F_GETOWN), -EBADF);
  file_of(plain)->f_mode &= ~FM_PATH;
}

KTEST(fcntl, owner_commands) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  constexpr s32 missing = 31999;
  KASSERT(find_vpid(missing) == nullptr);
  // F_SETOWN with a process that does not exist leaves no owner.
  KEXPECT_EQ(fcntl(p.r(), F_SETOWN, missing), 0);
  KEXPECT_EQ(fcntl(p.r(), F_GETOWN), 0);
  s32 me = own_tgid();
  KEXPECT_EQ(fcntl(p.r(), F_SETOWN, static_cast<u32>(me)), 0);
  KEXPECT_EQ(fcntl(p.r(), F_GETOWN), me);
  // The test's own task is in no process group: a thread that starts a
  // session of its own (and so a group) sets the group owner.
  s32 read_fd = p.r();
  KEXPECT(ktest::run_with_fds([read_fd] {
    sys_setsid();
    s32 group = pid_vnr(task_pgrp(get_current()));
    (void)KEXPECT(group > 0);
    (void)KEXPECT_EQ(fcntl(read_fd, F_SETOWN, static_cast<u32>(-group)), 0);
    (void)KEXPECT_EQ(fcntl(read_fd, F_GETOWN), -group);
    f_owner_ex ex = {F_OWNER_PID, 0};
    (void)KEXPECT_EQ(fcntl(read_fd, F_GETOWN_EX, uaddr(&ex)), 0);
    (void)KEXPECT_EQ(ex.type, F_OWNER_PGRP);
    (void)KEXPECT_EQ(ex.pid, group);
  }));
  f_owner_ex ex = {F_OWNER_PGRP, 0};
  struct {
    f_owner_ex set;
    s32 result;
  } cases[] = {
      {{F_OWNER_PID, missing}, -ESRCH},
      {{7, me}, -EINVAL},
      {{F_OWNER_TID, me}, 0},
  };
  for (auto& tc : cases) KEXPECT_EQ(fcntl(p.r(), F_SETOWN_EX, uaddr(&tc.set)), tc.result);
  KEXPECT_EQ(fcntl(p.r(), F_GETOWN_EX, uaddr(&ex)), 0);
  KEXPECT_EQ(ex.type, F_OWNER_TID);
  KEXPECT_EQ(ex.pid, me);
  // Kernel memory named by a user caller.
  set_fs(USER_DS);
  KEXPECT_EQ(fcntl(p.r(), F_SETOWN_EX, uaddr(&ex)), -EFAULT);
  set_fs(KERNEL_DS);
}

KTEST(fcntl, sigio_when_a_pipe_becomes_readable) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p(O_NONBLOCK);
  KASSERT_EQ(p.err, 0);
  KASSERT(run_with_fds([&] {
    catch_signal(SIGIO);
    catch_signal(SIGRTMIN + 3);
    char c = 'x';
    siginfo info;
    KEXPECT_EQ(fcntl(p.r(), F_SETOWN, static_cast<u32>(own_tgid())), 0);
    KEXPECT_EQ(fcntl(p.r(), F_SETFL, O_NONBLOCK | FASYNC), 0);
    KEXPECT_EQ(getfl(p.r()) & FASYNC, FASYNC);
    // Setting it again keeps a single entry: one write, one signal.
    KEXPECT_EQ(fcntl(p.r(), F_SETFL, O_NONBLOCK | FASYNC), 0);
    KEXPECT_EQ(write_bytes(p.w(), &c, 1), 1);
    KEXPECT_EQ(take(&info), SIGIO);
    KEXPECT_EQ(take(&info), 0);
    // A signal of the file's own carries the reason, band and descriptor.
    KEXPECT_EQ(fcntl(p.r(), F_SETSIG, SIGRTMIN + 3), 0);
    KEXPECT_EQ(write_bytes(p.w(), &c, 1), 1);
    KEXPECT_EQ(take(&info), SIGRTMIN + 3);
    KEXPECT_EQ(info.si_code & 0xffff, POLL_IN);
    KEXPECT_EQ(info._sifields._sigpoll._band, 0x41);
    KEXPECT_EQ(info._sifields._sigpoll._fd, p.r());
    // Off again: no more signals.
    KEXPECT_EQ(fcntl(p.r(), F_SETFL, O_NONBLOCK), 0);
    KEXPECT_EQ(getfl(p.r()) & FASYNC, 0u);
    KEXPECT_EQ(write_bytes(p.w(), &c, 1), 1);
    KEXPECT_EQ(take(&info), 0);
  }));
}

KTEST(fcntl, kill_fasync_sigurg_skips_files_without_a_signal) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p(O_NONBLOCK);
  KASSERT_EQ(p.err, 0);
  KASSERT(run_with_fds([&] {
    catch_signal(SIGIO);
    siginfo info;
    file* f = file_of(p.r());
    fasync_struct* list = nullptr;
    KEXPECT_EQ(fcntl(p.r(), F_SETOWN, static_cast<u32>(own_tgid())), 0);
    KEXPECT_EQ(fasync_helper(p.r(), f, 1, &list), 1);
    KEXPECT_EQ(fasync_helper(p.r(), f, 1, &list), 0);
    kill_fasync(&list, SIGURG, __SI_POLL | POLL_PRI);
    KEXPECT_EQ(take(&info), 0);
    kill_fasync(&list, SIGIO, __SI_POLL | POLL_PRI);
    KEXPECT_EQ(take(&info), SIGIO);
    KEXPECT_EQ(fasync_helper(p.r(), f, 0, &list), 1);
    KEXPECT_EQ(fasync_helper(p.r(), f, 0, &list), 0);
    KEXPECT_EQ(list, static_cast<fasync_struct*>(nullptr));
    KEXPECT_EQ(f->f_flags & FASYNC, 0u);
  }));
}

}  // namespace
}  // namespace zelvo
