// ioctl through its system call: the generic requests on pipes, plain
// files and directories, and the extent-reporting helper.
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fiemap.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>

#include "ktest_fds.h"

namespace zelvo {
namespace {

using namespace ktest;

s32 ioctl(int fd, u32 cmd, u32 arg = 0) { return sys_ioctl(static_cast<u32>(fd), cmd, arg); }
s32 fcntl(int fd, u32 cmd, u32 arg = 0) { return sys_fcntl(static_cast<u32>(fd), cmd, arg); }
u32 getfl(int fd) { return static_cast<u32>(fcntl(fd, F_GETFL)); }

void fcntl_up() {
  static bool done;
  if (!done) fcntl_init();
  done = true;
}

KTEST(ioctl, descriptor_and_flag_requests) {
  fds_fixture fx;
  fcntl_up();
  test_pipe p;
  KASSERT_EQ(p.err, 0);
  s32 on = 1, off = 0;
  KEXPECT_EQ(ioctl(p.r(), FIONBIO, uaddr(&on)), 0);
  KEXPECT_EQ(getfl(p.r()) & O_NONBLOCK, O_NONBLOCK);
  KEXPECT_EQ(ioctl(p.r(), FIONBIO, uaddr(&off)), 0);
  KEXPECT_EQ(getfl(p.r()) & O_NONBLOCK, 0u);
  set_fs(USER_DS);  // kernel memory named by a user caller
  KEXPECT_EQ(ioctl(p.r(), FIONBIO, uaddr(&on)), -EFAULT);
  set_fs(KERNEL_DS);
  KEXPECT_EQ(ioctl(p.r(), FIOCLEX), 0);
  KEXPECT_EQ(fcntl(p.r(), F_GETFD), 1);
  KEXPECT_EQ(ioctl(p.r(), FIONCLEX), 0);
  KEXPECT_EQ(fcntl(p.r(), F_GETFD), 0);
  // A pipe has a fasync operation: FIOASYNC turns O_ASYNC on and off.
  KEXPECT_EQ(ioctl(p.r(), FIOASYNC, uaddr(&on)), 0);
  KEXPECT_EQ(getfl(p.r()) & FASYNC, FASYNC);
  KEXPECT_EQ(ioctl(p.r(), FIOASYNC, uaddr(&off)), 0);
  KEXPECT_EQ(getfl(p.r()) & FASYNC, 0u);
  // A pipe is neither a directory, a regular file nor a link.
  s64 size = -1;
  KEXPECT_EQ(ioctl(p.r(), FIOQSIZE, uaddr(&size)), -ENOTTY);
  // The pipe's own handler still answers what it knows.
  s32 queued = -1;
  KEXPECT_EQ(ioctl(p.r(), FIONREAD, uaddr(&queued)), 0);
  KEXPECT_EQ(queued, 0);
  KEXPECT_EQ(ioctl(p.r(), 0x12345678), -ENOTTY);
  KEXPECT_EQ(ioctl(77, FIOCLEX), -EBADF);
}

KTEST(ioctl, plain_files_and_directories) {
  fds_fixture fx;
  fcntl_up();
  ktest::ramfs_mount m;
  rooted_at root(m.mnt);
  kernel_args a;
  s32 dir = sys_open(a("/"), O_RDONLY | O_DIRECTORY, 0);
  KASSERT(dir >= 0);
  s32 fd = sys_open(a("/f"), O_RDWR | O_CREAT, 0644);
  KASSERT(fd >= 0);
  s64 bytes = -1;
  KEXPECT_EQ(ioctl(dir, FIOQSIZE, uaddr(&bytes)), 0);
  KEXPECT_EQ(bytes, inode_get_bytes(file_inode(file_of(dir))));
  set_fs(USER_DS);
  KEXPECT_EQ(ioctl(fd, FIOQSIZE, uaddr(&bytes)), -EFAULT);
  set_fs(KERNEL_DS);
  // Without a fasync operation FIOASYNC fails only if the state would change.
  s32 on = 1, off = 0;
  KEXPECT_EQ(ioctl(fd, FIOASYNC, uaddr(&off)), 0);
  KEXPECT_EQ(ioctl(fd, FIOASYNC, uaddr(&on)), -ENOTTY);
  // Regular-file requests.
  char hello[] = "hello";  // user copies need kernel memory, not a host literal
  KEXPECT_EQ(write_bytes(fd, hello, 5), 5);
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 2, 0), 2);
  s32 left = -1;
  KEXPECT_EQ(ioctl(fd, FIONREAD, uaddr(&left)), 0);
  KEXPECT_EQ(left, 3);
  s32 bsz = 0;
  KEXPECT_EQ(ioctl(fd, FIGETBSZ, uaddr(&bsz)), 0);
  KEXPECT_EQ(static_cast<u32>(bsz), m.sb()->s_blocksize);
  KEXPECT_EQ(ioctl(fd, 0x12345678), -ENOTTY);
  fiemap req{};
  req.fm_length = 4096;
  KEXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, uaddr(&req)), -EOPNOTSUPP);
}

KTEST(ioctl, fiemap_fill_next_extent) {
  fds_fixture fx;
  auto* extents = static_cast<fiemap_extent*>(kzalloc(2 * sizeof(fiemap_extent), GFP_KERNEL));
  // Counting only: nothing is written.
  fiemap_info count = {0, 0, 0, 0};
  KEXPECT_EQ(fiemap_fill_next_extent(&count, 0, 0, 4096, 0), 0);
  KEXPECT_EQ(fiemap_fill_next_extent(&count, 4096, 0, 4096, FIEMAP_EXTENT_LAST), 1);
  KEXPECT_EQ(count.fi_extents_mapped, 2u);
  fiemap_info info = {0, 0, 2, uaddr(extents)};
  KEXPECT_EQ(fiemap_fill_next_extent(&info, 0, 8192, 4096, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_TAIL), 0);
  KEXPECT_EQ(extents[0].fe_physical, 8192u);
  KEXPECT_EQ(extents[0].fe_flags, FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DATA_TAIL |
                                      FIEMAP_EXTENT_NOT_ALIGNED);
  KEXPECT_EQ(fiemap_fill_next_extent(&info, 4096, 0, 4096, 0), 1);  // the array is full
  KEXPECT_EQ(fiemap_fill_next_extent(&info, 8192, 0, 4096, 0), 1);
  KEXPECT_EQ(info.fi_extents_mapped, 2u);
  fiemap_info bad = {0, 0, 1, uaddr(extents)};
  set_fs(USER_DS);
  KEXPECT_EQ(fiemap_fill_next_extent(&bad, 0, 0, 1, 0), -EFAULT);
  set_fs(KERNEL_DS);
  // Request flags the file system does not take are reported back.
  fiemap_info flags = {FIEMAP_FLAG_SYNC | 0x4, 0, 0, 0};
  KEXPECT_EQ(fiemap_check_flags(&flags, FIEMAP_FLAG_SYNC), -EBADR);
  KEXPECT_EQ(flags.fi_flags, 0x4u);
  kfree(extents);
}

}  // namespace
}  // namespace zelvo
