// Kernel-world half of the splice benchmark: two ramfs files, the 1 MiB
// source copied to the destination through the task's splice pipe (pages
// passed by reference) or through a kernel buffer with read and write.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/utility.h>

#include "splice_kernel.h"
#include "fs/ktest_vfs.h"
#include "mm/ktest_memory.h"

namespace zelvo {
namespace {

constexpr u32 FILE_SIZE = 1 << 20;
constexpr u32 CHUNK = 65536;

file* src;
file* dst;
u8* buffer;

// A ramfs file of the mount's root, opened for reading and writing.
file* make_file(ktest::ramfs_mount* m, const char* name) {
  inode* dir = m->mnt->mnt_root->d_inode;
  dentry* d = d_alloc_name(m->mnt->mnt_root, name);
  dir->i_op->create(dir, d, S_IFREG | 0644, false);
  d_rehash(d);
  path p = {mntget(m->mnt), d};
  file* f = alloc_file(&p, FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE, d->d_inode->i_fop);
  return f;
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  ktest::ramfs_type();
  // Kept for the whole run: no destructor may run after the board ends.
  alignas(ktest::ramfs_mount) static u8 storage[sizeof(ktest::ramfs_mount)];
  auto* m = new (storage) ktest::ramfs_mount;
  src = make_file(m, "src");
  dst = make_file(m, "dst");
  buffer = static_cast<u8*>(kmalloc(CHUNK, GFP_KERNEL));
  for (u32 i = 0; i < CHUNK; ++i) buffer[i] = static_cast<u8>(i * 13);
  set_fs(KERNEL_DS);
  s64 pos = 0;
  for (u32 done = 0; done < FILE_SIZE; done += CHUNK) vfs_write(src, __user_copy_kaddr(buffer), CHUNK, &pos);
  bench_splice_host_main();
}

}  // namespace
}  // namespace zelvo

extern "C" void bench_splice_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_splice_copy(void) {
  zelvo::s64 in_pos = 0;
  zelvo::dst->f_pos = 0;
  long total = 0;
  while (total < static_cast<long>(zelvo::FILE_SIZE)) {
    long n = zelvo::do_splice_direct(zelvo::src, &in_pos, zelvo::dst, zelvo::FILE_SIZE - total, 0);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

extern "C" long bench_splice_read_write(void) {
  zelvo::s64 in_pos = 0, out_pos = 0;
  long total = 0;
  for (;;) {
    long n = zelvo::vfs_read(zelvo::src, zelvo::__user_copy_kaddr(zelvo::buffer), zelvo::CHUNK, &in_pos);
    if (n <= 0) break;
    if (zelvo::vfs_write(zelvo::dst, zelvo::__user_copy_kaddr(zelvo::buffer), static_cast<size_t>(n), &out_pos) != n)
      break;
    total += n;
  }
  return total;
}
