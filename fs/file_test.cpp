// Descriptor tables: lowest-free allocation, growth, duplication, the copy
// made at fork and close-on-exec.
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/ktest.h>
#include <zelvo/signal_struct.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

u32 table_size() { return files_fdtable(get_current()->files)->max_fds; }

// Installs f (with a new reference) at the lowest free descriptor at or above start.
int install_at_least(file* f, u32 start) {
  int fd = __alloc_fd(get_current()->files, start, rlimit(RLIMIT_NOFILE), 0);
  if (fd >= 0) fd_install(static_cast<u32>(fd), get_file(f));
  return fd;
}

KTEST(fdtable, lowest_free_descriptor_and_growth) {
  ktest::ramfs_mount m;
  ktest::own_files own;
  file* f = ktest::open_test_file(m.mnt, "a");
  KEXPECT_EQ(table_size(), 32u);
  for (int i = 0; i < 32; i++) KEXPECT_EQ(install_at_least(f, 0), i);
  KEXPECT_EQ(table_size(), 32u);
  KEXPECT_EQ(install_at_least(f, 0), 32);
  KEXPECT_EQ(table_size(), 256u);
  KEXPECT_EQ(__close_fd(own.files, 3), 0);
  KEXPECT_EQ(__close_fd(own.files, 3), -EBADF);
  KEXPECT_EQ(install_at_least(f, 0), 3);
  KEXPECT_EQ(install_at_least(f, 256), 256);
  KEXPECT_EQ(table_size(), 512u);
  KEXPECT_EQ(install_at_least(f, 767), 767);
  KEXPECT_EQ(table_size(), 1024u);
  // The growth kept every installed file.
  KEXPECT(fget_raw(31) == f);
  fput(f);
  // A reserved descriptor is not handed out again until given back.
  int reserved = get_unused_fd_flags(O_CLOEXEC_FLAG);
  KEXPECT_EQ(reserved, 33);
  KEXPECT(get_close_on_exec(33));
  KEXPECT_EQ(get_unused_fd(), 34);
  put_unused_fd(34);
  put_unused_fd(33);
  KEXPECT_EQ(get_unused_fd(), 33);
  KEXPECT(!get_close_on_exec(33));
  put_unused_fd(33);
  fput(f);
}

KTEST(fdtable, nr_open_bounds_growth) {
  ktest::ramfs_mount m;
  ktest::own_files own;
  file* f = ktest::open_test_file(m.mnt, "a");
  u32 saved = sysctl_nr_open;
  sysctl_nr_open = 1000;
  KEXPECT_EQ(install_at_least(f, 0), 0);
  KEXPECT_EQ(sys_dup2(0, 1000), -EBADF);
  KEXPECT_EQ(install_at_least(f, 900), 900);
  KEXPECT_EQ(table_size(), 1024u);
  KEXPECT_EQ(install_at_least(f, 1023), 1023);
  KEXPECT_EQ(install_at_least(f, 1024), -EMFILE);
  sysctl_nr_open = saved;
  fput(f);
}

KTEST(fdtable, duplication_calls) {
  ktest::ramfs_mount m;
  ktest::own_files own;
  file* f = ktest::open_test_file(m.mnt, "a");
  fd_install(static_cast<u32>(get_unused_fd()), f);  // descriptor 0
  u32 limit = rlimit(RLIMIT_NOFILE);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_dup2(0, 0), 0},
      {sys_dup2(5, 5), -EBADF},
      {sys_dup3(0, 0, 0), -EINVAL},
      {sys_dup3(0, 1, 1), -EINVAL},
      {sys_dup2(0, limit), -EBADF},
      {sys_dup2(7, 1), -EBADF},
      {sys_dup(9), -EBADF},
      {sys_dup(0), 1},
      {sys_dup3(0, 5, O_CLOEXEC_FLAG), 5},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  KEXPECT(get_close_on_exec(5));
  KEXPECT(!get_close_on_exec(1));
  // dup2 onto a descriptor another thread is opening into.
  int busy = get_unused_fd();
  KEXPECT_EQ(sys_dup2(0, static_cast<u32>(busy)), -EBUSY);
  put_unused_fd(static_cast<u32>(busy));
  // Replacing an open descriptor closes the old file.
  file* g = ktest::open_test_file(m.mnt, "b");
  fd_install(static_cast<u32>(get_unused_fd()), g);
  KEXPECT_EQ(atomic_read(&f->f_count), 3);
  KEXPECT_EQ(sys_dup2(busy, 1), 1);
  KEXPECT_EQ(atomic_read(&f->f_count), 2);
  // Path-only files can be duplicated but not fetched for I/O.
  f->f_mode |= FM_PATH;
  s32 dupped = sys_dup(0);
  KEXPECT(dupped > 0);
  KEXPECT(fget(static_cast<u32>(dupped)) == nullptr);
  int put_needed;
  KEXPECT(fget_light(0, &put_needed) == nullptr);
  KEXPECT(fget_raw_light(0, &put_needed) == f);
  KEXPECT_EQ(put_needed, 0);
}

KTEST(fdtable, fork_copy_and_close_on_exec) {
  ktest::ramfs_mount m;
  ktest::own_files own;
  file* f = ktest::open_test_file(m.mnt, "a");
  for (int i = 0; i < 40; i++) install_at_least(f, 0);
  fput(f);
  KEXPECT_EQ(sys_dup3(0, 300, O_CLOEXEC_FLAG), 300);
  int reserved = get_unused_fd();  // a sibling between allocation and install
  KEXPECT_EQ(reserved, 40);
  int err = 0;
  files_struct* child = dup_fd(own.files, &err);
  KASSERT(child != nullptr);
  KEXPECT_EQ(files_fdtable(child)->max_fds, 512u);
  KEXPECT_EQ(atomic_read(&f->f_count), 82);
  files_struct* parent = own.files;
  get_current()->files = child;
  KEXPECT_EQ(get_unused_fd(), 40);  // free in the child
  put_unused_fd(40);
  KEXPECT(get_close_on_exec(300));
  do_close_on_exec(child);
  KEXPECT(fget_raw(300) == nullptr);
  KEXPECT_EQ(atomic_read(&f->f_count), 81);
  get_current()->files = parent;
  put_files_struct(child);
  KEXPECT_EQ(atomic_read(&f->f_count), 41);
  put_unused_fd(static_cast<u32>(reserved));
}

}  // namespace
}  // namespace zelvo
