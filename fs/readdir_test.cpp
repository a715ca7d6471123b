// Directory reading calls: record layouts, positions, short buffers and
// the one-entry call.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/open_calls.h>
#include <zelvo/readdir.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

struct dir_env {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::own_files files;
  ktest::kernel_args args;
  char* buf = args.buffer(512);
  u32 ubuf = ktest::kernel_args::addr(buf);
  // Descriptor 0: directory "d" holding "a" and "bcdef".
  dir_env() {
    sys_mkdir(args("d"), 0755);
    sys_mknod(args("d/a"), S_IFREG | 0644, 0);
    sys_mknod(args("d/bcdef"), S_IFIFO | 0644, 0);
    sys_open(args("d"), O_RDONLY | O_DIRECTORY, 0);
  }
};

u32 le(const char* p, int n) {
  u32 v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | static_cast<u8>(p[i]);
  return v;
}

KTEST(readdir, getdents_records) {
  dir_env e;
  memset(e.buf, 0x5A, 512);
  s32 n = sys_getdents(0, e.ubuf, 512);
  // ".", "..", then the newest entry first: "bcdef" (20 bytes), "a" (16 bytes).
  KEXPECT_EQ(n, 16 + 16 + 20 + 16);
  const char* r = e.buf + 32;
  KEXPECT_EQ(le(r + 8, 2), 20u);
  KEXPECT_STREQ(r + 10, "bcdef");
  KEXPECT_EQ(r[19], 1);     // FIFO
  KEXPECT_EQ(r[16], 0x5A);  // bytes between the name and the type stay unwritten
  KEXPECT_EQ(le(r + 4, 4), le(r + 20 + 4, 4) - 1);  // each holds the next entry's position
  r += 20;
  KEXPECT_EQ(le(r + 8, 2), 16u);
  KEXPECT_STREQ(r + 10, "a");
  KEXPECT_EQ(r[15], 8);  // regular file
  file* f = fget(0);
  KEXPECT_EQ(le(r + 4, 4), static_cast<u32>(f->f_pos));  // the last record holds the end position
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 512), 0);
  // 64-bit records: 24 and 32 bytes long.
  f->f_pos = 2;
  fput(f);
  n = sys_getdents64(0, e.ubuf, 512);
  KEXPECT_EQ(n, 32 + 24);
  KEXPECT_EQ(le(e.buf + 16, 2), 32u);
  KEXPECT_EQ(e.buf[18], 1);
  KEXPECT_STREQ(e.buf + 19, "bcdef");
  KEXPECT_EQ(le(e.buf + 32 + 16, 2), 24u);
  KEXPECT_STREQ(e.buf + 32 + 19, "a");
}

KTEST(readdir, short_buffers_errors_and_the_old_call) {
  dir_env e;
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 10), -EINVAL);
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 40), 32);  // two records fit, the third waits
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 40), 36);
  KEXPECT_STREQ(e.buf + 10, "bcdef");
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 40), 0);
  KEXPECT_EQ(sys_getdents(7, e.ubuf, 40), -EBADF);
  KEXPECT_EQ(sys_open(e.args("d/a"), O_RDONLY, 0), 1);
  KEXPECT_EQ(sys_getdents64(1, e.ubuf, 40), -ENOTDIR);
  set_fs(USER_DS);
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 40), -EFAULT);
  set_fs(KERNEL_DS);
  // The old call hands out one entry per call.
  file* f = fget(0);
  f->f_pos = 0;
  fput(f);
  KEXPECT_EQ(sys_old_readdir(0, e.ubuf, 999), 1);
  KEXPECT_STREQ(e.buf + 10, ".");
  KEXPECT_EQ(sys_old_readdir(0, e.ubuf, 0), 1);
  KEXPECT_STREQ(e.buf + 10, "..");
  KEXPECT_EQ(sys_old_readdir(0, e.ubuf, 0), 1);
  KEXPECT_STREQ(e.buf + 10, "bcdef");
  KEXPECT_EQ(le(e.buf + 8, 2), 5u);
  KEXPECT_EQ(sys_old_readdir(0, e.ubuf, 0), 1);
  KEXPECT_STREQ(e.buf + 10, "a");
  KEXPECT_EQ(sys_old_readdir(0, e.ubuf, 0), 0);
  // A directory removed while open reads as gone.
  KEXPECT_EQ(sys_unlink(e.args("d/a")), 0);
  KEXPECT_EQ(sys_unlink(e.args("d/bcdef")), 0);
  KEXPECT_EQ(sys_rmdir(e.args("d")), 0);
  KEXPECT_EQ(sys_getdents(0, e.ubuf, 512), -ENOENT);
}

}  // namespace
}  // namespace zelvo
