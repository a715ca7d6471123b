// Kernel-world half of the character-device benchmark: memory, the VFS
// caches and the memory devices come up over test RAM; reads go through
// vfs_read of a file opened on a device node, into a kernel buffer.
#include <asm/hosted_entry.h>
#include <asm/uaccess.h>
#include <zelvo/cdev.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/utility.h>

#include "chardev_kernel.h"
#include "drivers/base/ktest_base.h"
#include "drivers/char/mem.h"
#include "fs/ktest_vfs.h"
#include "mm/ktest_memory.h"

namespace zelvo {
namespace {

struct open_node {
  inode* ino;
  file f;
};

open_node nodes[10];
u8* buffer;

void open_minor(super_block* sb, u32 minor) {
  open_node& n = nodes[minor];
  n.ino = new_inode(sb);
  init_special_inode(n.ino, S_IFCHR | 0666, MKDEV(1, minor));
  n.f = {};
  n.f.f_inode = n.ino;
  n.f.f_op = n.ino->i_fop;
  n.f.f_mode = FM_READ;
  n.f.f_op->open(n.ino, &n.f);
}

void run_on_kernel_stack() {
  ktest::bring_up_test_memory();
  ktest::ramfs_type();
  ktest::driver_model_up();
  chrdev_init();
  memory_devices_init();
  // Kept for the whole run: no destructor may run after the board ends.
  alignas(ktest::ramfs_mount) static u8 storage[sizeof(ktest::ramfs_mount)];
  auto* m = new (storage) ktest::ramfs_mount;
  open_minor(m->sb(), 5);
  open_minor(m->sb(), 9);
  buffer = static_cast<u8*>(kmalloc(65536, GFP_KERNEL));
  set_fs(KERNEL_DS);
  bench_chardev_host_main();
}

}  // namespace
}  // namespace zelvo

extern "C" void bench_chardev_entry(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  zelvo::mips_entry_prologue(a0, a1, a2, a3);
  zelvo::mips_enter_init_stack(zelvo::run_on_kernel_stack);
}

extern "C" long bench_chardev_read(int minor, uint32_t len) {
  zelvo::file* f = &zelvo::nodes[minor].f;
  zelvo::s64 pos = 0;
  return zelvo::vfs_read(f, zelvo::__user_copy_kaddr(zelvo::buffer), len, &pos);
}
