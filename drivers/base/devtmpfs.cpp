// The automatic mount of the device-node tree on the new root's /dev. The
// tree and its "kdevtmpfs" thread come with the device core's node
// management; while the thread does not exist the mount does nothing.
#include <asm/uaccess.h>
#include <zelvo/device_probe.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mount_calls.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

// The thread that owns the tree; null until it is started.
task_struct* thread;
int mount_dev = 1;

int mount_param(char* str) {
  mount_dev = static_cast<int>(simple_strtoul(str, nullptr, 0));
  return 1;
}
__setup("devtmpfs.mount=", mount_param);

}  // namespace

int devtmpfs_mount(const char* mntdir) {
  if (!mount_dev || !thread) return 0;
  // The call takes user addresses: the names are lent from this stack.
  char dev_name[] = "devtmpfs";
  char type[] = "devtmpfs";
  char dir[64];
  strlcpy(dir, mntdir, sizeof(dir));
  u32 saved = get_fs();
  set_fs(KERNEL_DS);
  int err = sys_mount(__user_copy_kaddr(dev_name), __user_copy_kaddr(dir), __user_copy_kaddr(type), MS_SILENT, 0);
  set_fs(saved);
  if (err)
    printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
  else
    printk(KERN_INFO "devtmpfs: mounted\n");
  return err;
}

}  // namespace zelvo
