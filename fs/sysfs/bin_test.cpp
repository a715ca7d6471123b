// Binary files through the VFS: transfers bounded by a page and by the
// attribute's size, offsets passed to the hooks, missing hooks, removal of
// an open file, and the wrapping of mappings made by the mmap hook.
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/mm_types.h>

#include "ktest_sysfs.h"

namespace zelvo {
namespace {

struct bin_calls {
  s64 off;
  size_t count;
  int calls;
} hook;

ssize_t pattern_read(file*, kobject*, bin_attribute*, char* buf, s64 off, size_t count) {
  hook = {off, count, hook.calls + 1};
  for (size_t i = 0; i < count; i++) buf[i] = static_cast<char>(off + static_cast<s64>(i));
  return static_cast<ssize_t>(count);
}

ssize_t record_write(file*, kobject*, bin_attribute*, char*, s64 off, size_t count) {
  hook = {off, count, hook.calls + 1};
  return static_cast<ssize_t>(count);
}

bin_attribute sized = {{"sized", 0644}, 100, nullptr, pattern_read, record_write, nullptr};
bin_attribute unsized = {{"unsized", 0644}, 0, nullptr, pattern_read, nullptr, nullptr};

s32 pread(ktest::sysfs_env& e, s32 fd, u32 count, u32 pos) {
  return sys_pread64(static_cast<u32>(fd), e.ubuf, count, 0, pos, 0);
}

KTEST(sysfs_bin, transfers_are_bounded_by_the_size_and_a_page) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_bin");
  KASSERT(sysfs_create_bin_file(o, &sized) == 0);
  KASSERT(sysfs_create_bin_file(o, &unsized) == 0);
  s32 fd = e.open("zt_bin/sized", O_RDWR);
  s32 ufd = e.open("zt_bin/unsized", O_RDONLY);
  KASSERT(fd >= 0 && ufd >= 0);

  struct {
    s32 fd;
    u32 pos, asked;
    s32 answer;
    int calls;  // hook calls made
  } cases[] = {
      {fd, 90, 50, 10, 1},   // cut at the size
      {fd, 101, 10, 0, 0},   // beyond the size
      {fd, 0, 200, 100, 1},  // the whole file
      {ufd, 5000, 5000, 4096, 1},  // no size: a page at most
      {fd, 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    hook = {};
    KEXPECT_EQ(pread(e, c.fd, c.asked, c.pos), c.answer);
    KEXPECT_EQ(hook.calls, c.calls);
    if (c.calls) {
      KEXPECT_EQ(hook.off, c.pos);
      KEXPECT_EQ(hook.count, static_cast<size_t>(c.answer));
      KEXPECT_EQ(static_cast<u8>(e.buf[c.answer - 1]), static_cast<u8>(c.pos + static_cast<u32>(c.answer) - 1));
    }
  }

  // Reads advance the position; writes reach the hook at theirs.
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 95, 0), 95);
  KEXPECT_EQ(e.read(fd, 10), 5);
  KEXPECT_EQ(e.read(fd, 10), 0);
  hook = {};
  KEXPECT_EQ(sys_lseek(static_cast<u32>(fd), 98, 0), 98);
  KEXPECT_EQ(e.write(fd, "abcd", 4), 2);
  KEXPECT_EQ(hook.off, 98);
  KEXPECT_EQ(hook.count, 2u);

  // Without a write hook the file opens only for reading.
  KEXPECT_EQ(e.open("zt_bin/unsized", O_WRONLY), -EACCES);
  // Once removed, the open file answers ENODEV.
  sysfs_remove_bin_file(o, &sized);
  KEXPECT_EQ(pread(e, fd, 10, 0), -ENODEV);
  sys_close(static_cast<u32>(fd));
  sys_close(static_cast<u32>(ufd));
}

// The mmap hook's area operations: kept behind the wrappers, which stop
// forwarding once the file is removed.
int faults;
int counting_fault(vm_area_struct*, vm_fault*) { return ++faults, 0; }
const vm_operations_struct hook_vm_ops = {.fault = counting_fault};
int install_ops(file*, kobject*, bin_attribute*, vm_area_struct* vma) {
  vma->vm_ops = &hook_vm_ops;
  return 0;
}
bin_attribute mappable = {{"map", 0600}, 4096, nullptr, nullptr, nullptr, install_ops};

KTEST(sysfs_bin, mappings_fail_with_sigbus_after_removal) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_bin");
  KASSERT(sysfs_create_bin_file(o, &mappable) == 0);
  s32 fd = e.open("zt_bin/map", O_RDWR);
  KASSERT(fd >= 0);
  file* f = e.fd_file(fd);
  vm_area_struct vma = {};
  vma.vm_file = f;
  KEXPECT_EQ(f->f_op->mmap(f, &vma), 0);
  KEXPECT(vma.vm_ops != &hook_vm_ops);
  vm_fault vmf = {};
  faults = 0;
  KEXPECT_EQ(vma.vm_ops->fault(&vma, &vmf), 0);
  KEXPECT_EQ(faults, 1);
  // No read hook: reading fails with EIO.
  KEXPECT_EQ(e.read(fd, 10), -EIO);

  sysfs_remove_bin_file(o, &mappable);
  KEXPECT_EQ(vma.vm_ops->fault(&vma, &vmf), static_cast<int>(VM_FAULT_SIGBUS));
  KEXPECT_EQ(vma.vm_ops->access(&vma, 0, nullptr, 0, 0), -EINVAL);
  KEXPECT_EQ(faults, 1);
  KEXPECT_EQ(f->f_op->mmap(f, &vma), -ENODEV);
  fput(f);
  sys_close(static_cast<u32>(fd));
}

}  // namespace
}  // namespace zelvo
