// The empty rootfs made usable at boot: "/dev" with the console node and
// "/root", where the real root will be mounted.
#include <asm/uaccess.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/open_calls.h>
#include <zelvo/printk.h>
#include <zelvo/stat.h>

namespace zelvo {

int default_rootfs() {
  // The calls take user addresses: the names are lent from this stack.
  char dev[] = "/dev";
  char console[] = "/dev/console";
  char root[] = "/root";
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  int err = sys_mkdir(__user_copy_kaddr(dev), 0755);
  if (err >= 0) err = sys_mknod(__user_copy_kaddr(console), S_IFCHR | 0600, new_encode_dev(MKDEV(5, 1)));
  if (err >= 0) err = sys_mkdir(__user_copy_kaddr(root), 0700);
  set_fs(saved);
  if (err < 0) {
    printk(KERN_WARNING "Failed to create a rootfs\n");
    return err;
  }
  return 0;
}
rootfs_initcall(default_rootfs);

}  // namespace zelvo
