// Kernel-world half of the urandom dump: memory, the VFS caches and the
// memory devices come up over test RAM; reads go through vfs_read of a
// file opened on the urandom node, into a kernel buffer.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/utility.h>

#include "drivers/base/ktest_base.h"
#include "drivers/char/mem.h"
#include "fs/ktest_vfs.h"
#include "mm/ktest_memory.h"
#include "urandom_kernel.h"

namespace zelvo {
namespace {

constexpr u32 URANDOM_MINOR = 9;
constexpr u32 BUFFER_SIZE = 65536;

file urandom;
u8* buffer;

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  ktest::ramfs_type();
  ktest::driver_model_up();
  chrdev_init();
  memory_devices_init();
  // Kept for the whole run: no destructor may run after the board ends.
  alignas(ktest::ramfs_mount) static u8 storage[sizeof(ktest::ramfs_mount)];
  auto* m = new (storage) ktest::ramfs_mount;
  inode* ino = new_inode(m->sb());
  init_special_inode(ino, S_IFCHR | 0666, MKDEV(1, URANDOM_MINOR));
  urandom.f_inode = ino;
  urandom.f_op = ino->i_fop;
  urandom.f_mode = FM_READ;
  urandom.f_op->open(ino, &urandom);
  buffer = static_cast<u8*>(kmalloc(BUFFER_SIZE, GFP_KERNEL));
  set_fs(KERNEL_DS);
  urandom_host_main();
}

}  // namespace
}  // namespace zelvo

extern "C" void urandom_dump_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long urandom_dump_read(uint32_t len, const uint8_t** out) {
  if (len > zelvo::BUFFER_SIZE) len = zelvo::BUFFER_SIZE;
  zelvo::s64 pos = 0;
  *out = zelvo::buffer;
  return zelvo::vfs_read(&zelvo::urandom, zelvo::__user_copy_kaddr(zelvo::buffer), len, &pos);
}
