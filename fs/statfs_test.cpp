// File-system statistics: both o32 records of a ramfs, the size check of
// the 64-bit calls and a closed descriptor.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/statfs.h>

#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(statfs, records_of_a_mounted_file_system) {
  ktest::ramfs_mount m;
  ktest::rooted_at root{m.mnt};
  ktest::kernel_args args;
  auto* rec = reinterpret_cast<u32*>(args.buffer(96));
  u32 buf = ktest::kernel_args::addr(rec);
  struct {
    u32 size;
    int result;
  } const sizes[] = {{96, 0}, {88, -EINVAL}, {97, -EINVAL}};
  for (const auto& c : sizes) KEXPECT_EQ(sys_statfs64(args("/"), c.size, buf), c.result);
  // 64-bit record: type, block size, fragment size, name length and flags
  // (valid, nothing else on a plain mount).
  KEXPECT_EQ(sys_statfs64(args("/"), 96, buf), 0);
  KEXPECT_EQ(rec[0], 0x858458f6u);
  KEXPECT_EQ(rec[1], 4096u);
  KEXPECT_EQ(rec[2], 4096u);
  KEXPECT_EQ(rec[16], 255u);
  KEXPECT_EQ(rec[17], 0x20u);
  // The 68-byte record keeps its fields in its own order.
  memset(rec, 0xAA, 96);
  KEXPECT_EQ(sys_statfs(args("/"), buf), 0);
  KEXPECT_EQ(rec[0], 0x858458f6u);
  KEXPECT_EQ(rec[2], 4096u);
  KEXPECT_EQ(rec[10], 255u);
  KEXPECT_EQ(rec[11], 0x20u);
  KEXPECT_EQ(rec[17], 0xAAAAAAAAu);  // nothing written past the record
  KEXPECT_EQ(sys_statfs(args("/none"), buf), -ENOENT);
  KEXPECT_EQ(sys_fstatfs(1000, buf), -EBADF);
  KEXPECT_EQ(sys_fstatfs64(1000, 96, buf), -EBADF);
}

}  // namespace
}  // namespace zelvo
