// The root mount: the root options, mounting the root file system on
// "/root" of the rootfs with the types to try, and moving it onto "/".
#include <asm/uaccess.h>
#include <zelvo/async.h>
#include <zelvo/device_probe.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/genhd.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mount.h>
#include <zelvo/mount_calls.h>
#include <zelvo/open_calls.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "do_mounts.h"

namespace zelvo {

// Read-only and silent until the board or "rw" says otherwise.
unsigned long root_mountflags = MOUNT_RDONLY | MOUNT_SILENT;
u32 ROOT_DEV;
int root_wait;
char saved_root_name[64];
const char* root_device_name;
char* root_mount_data;
char* root_fs_names;
int root_delay;

namespace {

// ---- Boot options ----

int readonly(char* str) {
  if (*str) return 0;
  root_mountflags |= MOUNT_RDONLY;
  return 1;
}
__setup("ro", readonly);

int readwrite(char* str) {
  if (*str) return 0;
  root_mountflags &= ~MOUNT_RDONLY;
  return 1;
}
__setup("rw", readwrite);

int root_dev_setup(char* line) {
  strlcpy(saved_root_name, line, sizeof(saved_root_name));
  return 1;
}
__setup("root=", root_dev_setup);

int rootwait_setup(char* str) {
  if (*str) return 0;
  root_wait = 1;
  return 1;
}
__setup("rootwait", rootwait_setup);

int root_data_setup(char* str) {
  root_mount_data = str;
  return 1;
}
__setup("rootflags=", root_data_setup);

int fs_names_setup(char* str) {
  root_fs_names = str;
  return 1;
}
__setup("rootfstype=", fs_names_setup);

int root_delay_setup(char* str) {
  root_delay = static_cast<int>(simple_strtoul(str, nullptr, 0));
  return 1;
}
__setup("rootdelay=", root_delay_setup);

// There are no RAM disks to load; the option is taken and ignored.
int load_ramdisk(char*) { return 1; }
__setup("load_ramdisk=", load_ramdisk);

// ---- Calls with kernel strings ----

// The mount and directory calls take user addresses: kernel callers lend
// them copies in simulated memory, with the address limit lifted. Mount
// data gets a page of its own, since the mount call reads a whole page.
struct kernel_names {
  static constexpr size_t NAME = 128;
  char* page;
  char* data;
  u32 saved;
  kernel_names()
      : page(reinterpret_cast<char*>(__get_free_page(GFP_KERNEL))),
        data(reinterpret_cast<char*>(__get_free_page(GFP_KERNEL))),
        saved(get_fs()) {
    set_fs(KERNEL_DS);
  }
  ~kernel_names() {
    set_fs(saved);
    if (page) free_page(reinterpret_cast<unsigned long>(page));
    if (data) free_page(reinterpret_cast<unsigned long>(data));
  }
  kernel_names(const kernel_names&) = delete;
  kernel_names& operator=(const kernel_names&) = delete;
  bool ready() const { return page && data; }
  // The user address of a copy of s in name slot i (0 for null).
  u32 operator()(int i, const char* s) {
    if (!s) return 0;
    char* slot = page + i * NAME;
    strlcpy(slot, s, NAME);
    return __user_copy_kaddr(slot);
  }
  // The user address of a copy of the mount data (0 for null).
  u32 options(const char* s) {
    if (!s) return 0;
    strlcpy(data, s, PAGE_SIZE);
    return __user_copy_kaddr(data);
  }
};

// The list of types to try into page: NUL-terminated names, then an empty
// one. "rootfstype=" gives it; else every type that needs a device.
void get_fs_names(char* page) {
  if (root_fs_names) {
    size_t len = strlcpy(page, root_fs_names, PAGE_SIZE - 1);
    if (len > PAGE_SIZE - 2) len = PAGE_SIZE - 2;
    page[len + 1] = 0;
    for (size_t i = 0; i < len; i++) {
      if (page[i] == ',') page[i] = 0;
    }
    return;
  }
  char* list = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  char* out = page;
  if (list) {
    int len = get_filesystem_list(list);
    list[len] = 0;
    // Lines "nodev\tname\n" or "\tname\n": the latter need a device.
    for (char* line = list; *line;) {
      char* end = strchr(line, '\n');
      if (!end) break;
      if (line[0] == '\t') {
        size_t n = static_cast<size_t>(end - line - 1);
        memcpy(out, line + 1, n);
        out[n] = 0;
        out += n + 1;
      }
      line = end + 1;
    }
    free_page(reinterpret_cast<unsigned long>(list));
  }
  *out = 0;
}

// One attempt: mounts name with type fs on "/root" and enters it.
int do_mount_root(const char* name, const char* fs, unsigned long flags, const char* data) {
  kernel_names k;
  if (!k.ready()) return -ENOMEM;
  int err = sys_mount(k(0, name), k(1, "/root"), k(2, fs), static_cast<u32>(flags), k.options(data));
  if (err) return err;
  sys_chdir(k(1, "/root"));
  super_block* s = get_current()->fs->pwd.dentry->d_sb;
  ROOT_DEV = s->s_dev;
  printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
         (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
  return 0;
}

void create_dev(const char* name, dev_t dev) {
  kernel_names k;
  if (!k.ready()) return;
  sys_unlink(k(0, name));
  sys_mknod(k(0, name), S_IFBLK | 0600, new_encode_dev(dev));
}

}  // namespace

void mount_block_root(const char* name, unsigned long flags) {
  char b[BDEVNAME_SIZE];
  auto* fs_names = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!fs_names) panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
  get_fs_names(fs_names);
retry:
  for (char* p = fs_names; *p; p += strlen(p) + 1) {
    int err = do_mount_root(name, p, flags, root_mount_data);
    if (!err) {
      free_page(reinterpret_cast<unsigned long>(fs_names));
      return;
    }
    if (err == -EACCES) {
      flags |= MOUNT_RDONLY;
      goto retry;
    }
    if (err == -EINVAL) continue;
    // The device is there but cannot be used, or is not there at all.
    __bdevname(ROOT_DEV, b);
    printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, err);
    printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
    printk_all_partitions();
    panic("VFS: Unable to mount root fs on %s", b);
  }
  printk("List of all partitions:\n");
  printk_all_partitions();
  printk("No filesystem could mount root, tried: ");
  for (char* p = fs_names; *p; p += strlen(p) + 1) printk(" %s", p);
  printk("\n");
  panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
}

void mount_root() {
  if (ROOT_DEV == MKDEV(0, 255)) {
    // No NFS client is built into this kernel, so an NFS root cannot be
    // mounted; the floppy device is what remains.
    printk(KERN_ERR "VFS: Unable to mount root fs via NFS, trying floppy.\n");
    ROOT_DEV = MKDEV(2, 0);
  }
  create_dev("/dev/root", ROOT_DEV);
  mount_block_root("/dev/root", root_mountflags);
}

void prepare_namespace() {
  if (root_delay) {
    printk(KERN_INFO "Waiting %dsec before mounting root device...\n", root_delay);
    msleep(static_cast<u32>(root_delay) * 1000);
  }
  wait_for_device_probe();

  if (saved_root_name[0]) {
    root_device_name = saved_root_name;
    // Flash roots are named, not numbered: the file system finds them.
    if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
      mount_block_root(root_device_name, root_mountflags);
      goto out;
    }
    ROOT_DEV = name_to_dev_t(root_device_name);
    if (!strncmp(root_device_name, "/dev/", 5)) root_device_name += 5;
  }
  if (ROOT_DEV == 0 && root_wait) {
    printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
    while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0) msleep(100);
    async_synchronize_full();
  }
  mount_root();
out:
  devtmpfs_mount("dev");
  kernel_names k;
  sys_mount(k(0, "."), k(1, "/"), 0, static_cast<u32>(MOUNT_MOVE), 0);
  sys_chroot(k(0, "."));
}

}  // namespace zelvo
