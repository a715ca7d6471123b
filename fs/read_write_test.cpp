// Reading, writing and seeking through descriptors, on a file whose data
// lives in a buffer of its own.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/read_write.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

constexpr size_t STORE = 256;

// A file backed by a buffer in i_private; writes grow i_size.
ssize_t store_read(file* f, u32 buf, size_t count, s64* pos) {
  inode* inode = file_inode(f);
  return simple_read_from_buffer(buf, count, pos, inode->i_private, static_cast<size_t>(inode->i_size));
}
ssize_t store_write(file* f, u32 buf, size_t count, s64* pos) {
  inode* inode = file_inode(f);
  ssize_t n = simple_write_to_buffer(inode->i_private, STORE, pos, buf, count);
  if (n > 0 && *pos > inode->i_size) inode->i_size = *pos;
  return n;
}
const file_operations store_fops = {.llseek = default_llseek, .read = store_read, .write = store_write};

struct store_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  char* data = args.buffer(STORE);
  // Descriptor 0: the store file opened with flags.
  s32 open_store(u32 flags) {
    s32 fd = sys_open(args("s"), O_CREAT | O_RDONLY, 0644);
    if (fd < 0) return fd;
    file* f = fget_raw(static_cast<u32>(fd));
    file_inode(f)->i_private = data;
    file_inode(f)->i_fop = &store_fops;  // used from the next open on
    fput(f);
    sys_close(static_cast<u32>(fd));
    return sys_open(args("s"), flags, 0);
  }
};

KTEST(read_write, transfers_move_the_position) {
  store_env e;
  KASSERT(e.open_store(O_RDWR) == 0);
  char* buf = e.args.buffer(64);
  u32 ubuf = ktest::kernel_args::addr(buf);
  KEXPECT_EQ(sys_write(0, e.args("hello world"), 11), 11);
  KEXPECT_EQ(sys_lseek(0, 0, SEEK_CUR), 11);
  KEXPECT_EQ(sys_lseek(0, 6, SEEK_SET), 6);
  KEXPECT_EQ(sys_read(0, ubuf, 64), 5);
  KEXPECT_EQ(memcmp(buf, "world", 5), 0);
  KEXPECT_EQ(sys_read(0, ubuf, 64), 0);
  KEXPECT_EQ(sys_lseek(0, -5, SEEK_END), 6);
  KEXPECT_EQ(sys_lseek(0, -20, SEEK_CUR), -EINVAL);
  KEXPECT_EQ(sys_lseek(0, 0, 5), -EINVAL);
  KEXPECT_EQ(sys_lseek(0, 20, SEEK_DATA), -ENXIO);
  KEXPECT_EQ(sys_lseek(0, 2, SEEK_HOLE), 11);
  s64* result = reinterpret_cast<s64*>(e.args.buffer(8));
  KEXPECT_EQ(sys_llseek(0, 0, 3, ktest::kernel_args::addr(result), SEEK_SET), 0);
  KEXPECT_EQ(*result, 3);
  // Positioned transfers leave the position alone.
  KEXPECT_EQ(sys_pread64(0, ubuf, 4, 0, 0, 0), 4);
  KEXPECT_EQ(memcmp(buf, "hell", 4), 0);
  KEXPECT_EQ(sys_pwrite64(0, e.args("J"), 1, 0, 0, 0), 1);
  KEXPECT_EQ(sys_pread64(0, ubuf, 4, 0, 0xFFFFFFFF, 0xFFFFFFFF), -EINVAL);
  KEXPECT_EQ(sys_lseek(0, 0, SEEK_CUR), 3);
  KEXPECT_EQ(memcmp(e.data, "Jello world", 11), 0);
  // Vectors: two segments each way.
  iovec* iov = reinterpret_cast<iovec*>(e.args.buffer(2 * sizeof(iovec)));
  iov[0] = {e.args("AB"), 2};
  iov[1] = {e.args("CDE"), 3};
  KEXPECT_EQ(sys_writev(0, ktest::kernel_args::addr(iov), 2), 5);
  KEXPECT_EQ(memcmp(e.data, "JelABCDErld", 11), 0);
  iov[0] = {ubuf, 3};
  iov[1] = {ubuf + 10, 2};
  KEXPECT_EQ(sys_preadv(0, ktest::kernel_args::addr(iov), 2, 0, 0), 5);
  KEXPECT_EQ(memcmp(buf, "Jel", 3), 0);
  KEXPECT_EQ(memcmp(buf + 10, "AB", 2), 0);
  iov[1].iov_len = 0x80000000u;
  KEXPECT_EQ(sys_readv(0, ktest::kernel_args::addr(iov), 2), -EINVAL);
  KEXPECT_EQ(sys_readv(0, ktest::kernel_args::addr(iov), 1025), -EINVAL);
  KEXPECT_EQ(sys_readv(0, ktest::kernel_args::addr(iov), 0), 0);
}

KTEST(read_write, mode_and_descriptor_checks) {
  store_env e;
  KASSERT(e.open_store(O_WRONLY) == 0);
  char* buf = e.args.buffer(8);
  u32 ubuf = ktest::kernel_args::addr(buf);
  struct {
    s32 result;
    s32 expected;
  } cases[] = {
      {sys_read(0, ubuf, 8), -EBADF},  // not open for reading
      {sys_read(9, ubuf, 8), -EBADF},
      {sys_lseek(9, 0, SEEK_SET), -EBADF},
      // A count of 2 GB is refused as such; from a buffer in the kernel's
      // half the range would also run over the top of the address space.
      {sys_write(0, 0, 0x80000000u), -EINVAL},
  };
  for (auto& c : cases) KEXPECT_EQ(c.result, c.expected);
  // A user caller may not name kernel memory.
  set_fs(USER_DS);
  KEXPECT_EQ(sys_write(0, ubuf, 8), -EFAULT);
  set_fs(KERNEL_DS);
  // Without a write operation, and without a seek operation.
  file* f = fget(0);
  f->f_op = &empty_fops;
  KEXPECT_EQ(sys_write(0, ubuf, 8), -EINVAL);
  KEXPECT_EQ(sys_lseek(0, 0, SEEK_SET), -ESPIPE);
  s64 pos = 0;
  KEXPECT_EQ(rw_verify_area(READ, f, &pos, 0x80000000u), -EINVAL);
  pos = -1;
  KEXPECT_EQ(rw_verify_area(READ, f, &pos, 1), -EINVAL);
  pos = 0;
  KEXPECT_EQ(rw_verify_area(READ, f, &pos, 0x7FFFFFFF), static_cast<int>(MAX_RW_COUNT));
  fput(f);
}

}  // namespace
}  // namespace zelvo
