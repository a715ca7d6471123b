// The device-node tree: a tmpfs instance whose nodes follow the numbered
// devices as they are added and deleted. One thread, "kdevtmpfs", owns the
// tree in a mount namespace of its own and does every file-system change;
// callers queue a request and wait for its result. The start-up sequence
// mounts the same tree on the new root's /dev.
#include <asm/uaccess.h>
#include <zelvo/completion.h>
#include <zelvo/dcache.h>
#include <zelvo/device.h>
#include <zelvo/device_probe.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/genhd.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kthread.h>
#include <zelvo/mount_calls.h>
#include <zelvo/namei.h>
#include <zelvo/nsproxy.h>
#include <zelvo/open_calls.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>

#include "base.h"

namespace zelvo {

namespace {

// The thread that owns the tree; null until it is started (or when it
// failed to start). Its address also marks the inodes it made.
task_struct* thread;
int mount_dev = 1;

struct devtmpfs_req {
  devtmpfs_req* next;
  completion done;
  int err;
  const char* name;
  u16 mode;  // 0: a removal
  device* dev;
};

spinlock req_lock;
devtmpfs_req* requests;
completion setup_done;

int mount_param(char* str) {
  mount_dev = static_cast<int>(simple_strtoul(str, nullptr, 0));
  return 1;
}
__setup("devtmpfs.mount=", mount_param);

dentry* dev_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_single(type, flags, data, shmem_fill_super);
}

fs_type dev_fs_type = {
    .name = "devtmpfs",
    .fs_flags = 0,
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

bool is_blockdev(device* dev) { return dev->class_ == &block_class; }

// The system calls take user addresses: kernel strings are lent to them.
struct kernel_ds {
  u32 saved = get_fs();
  kernel_ds() { set_fs(KERNEL_DS); }
  ~kernel_ds() { set_fs(saved); }
};

// The text must lie in kernel memory (a stack array), not in the image's
// constants.
u32 uaddr(char* s) { return __user_copy_kaddr(s); }

int queue_request(device* dev, u16* mode) {
  if (!thread) return 0;
  const char* tmp = nullptr;
  devtmpfs_req req = {};
  u16 node_mode = 0;
  req.name = device_get_devnode(dev, mode ? &node_mode : nullptr, &tmp);
  if (!req.name) return -ENOMEM;
  if (mode) {
    if (node_mode == 0) node_mode = 0600;
    node_mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
  }
  req.mode = node_mode;
  req.dev = dev;
  init_completion(&req.done);
  spin_lock(&req_lock);
  req.next = requests;
  requests = &req;
  spin_unlock(&req_lock);
  wake_up_process(thread);
  wait_for_completion(&req.done);
  kfree(tmp);
  return req.err;
}

// Makes every missing directory above the node.
int dev_mkdir(const char* name, u16 mode) {
  path p;
  dentry* d = kern_path_create(AT_FDCWD, name, &p, WALK_DIRECTORY);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err = vfs_mkdir(p.dentry->d_inode, d, mode);
  if (!err) d->d_inode->i_private = thread;
  done_path_create(&p, d);
  return err;
}

int create_path(const char* nodepath) {
  char* path_copy = kstrdup(nodepath, GFP_KERNEL);
  if (!path_copy) return -ENOMEM;
  int err = 0;
  for (char* s = path_copy; (s = strchr(s, '/'));) {
    *s = '\0';
    err = dev_mkdir(path_copy, 0755);
    if (err && err != -EEXIST) break;
    err = 0;
    *s++ = '/';
  }
  kfree(path_copy);
  return err;
}

int handle_create(const char* nodename, u16 mode, device* dev) {
  path p;
  dentry* d = kern_path_create(AT_FDCWD, nodename, &p, 0);
  if (PTR_ERR(d) == -ENOENT) {
    create_path(nodename);
    d = kern_path_create(AT_FDCWD, nodename, &p, 0);
  }
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err = vfs_mknod(p.dentry->d_inode, d, mode, dev->devt);
  if (!err) {
    // The mode again, so that the umask has no say.
    iattr newattrs = {};
    newattrs.ia_mode = mode;
    newattrs.ia_valid = ATTR_MODE;
    inode* node = d->d_inode;
    mutex_lock(&node->i_mutex);
    notify_change(d, &newattrs);
    mutex_unlock(&node->i_mutex);
    node->i_private = thread;
  }
  done_path_create(&p, d);
  return err;
}

int dev_rmdir(const char* name) {
  path parent;
  dentry* d = kern_path_locked(name, &parent);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err;
  if (!d->d_inode)
    err = -ENOENT;
  else if (d->d_inode->i_private != thread)
    err = -EPERM;
  else
    err = vfs_rmdir(parent.dentry->d_inode, d);
  dput(d);
  mutex_unlock(&parent.dentry->d_inode->i_mutex);
  path_put(&parent);
  return err;
}

void delete_path(const char* nodepath) {
  char* path_copy = kstrdup(nodepath, GFP_KERNEL);
  if (!path_copy) return;
  for (;;) {
    char* base = strrchr(path_copy, '/');
    if (!base) break;
    *base = '\0';
    if (dev_rmdir(path_copy)) break;
  }
  kfree(path_copy);
}

// Only a node this thread made, of the device's type and number, goes.
bool dev_mynode(device* dev, inode* node, kstat* stat) {
  if (node->i_private != thread) return false;
  if (is_blockdev(dev)) {
    if (!S_ISBLK(stat->mode)) return false;
  } else if (!S_ISCHR(stat->mode)) {
    return false;
  }
  return stat->rdev == dev->devt;
}

int handle_remove(const char* nodename, device* dev) {
  path parent;
  dentry* d = kern_path_locked(nodename, &parent);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  int err;
  if (!d->d_inode) {
    err = -ENOENT;
  } else {
    kstat stat = {};
    path p = {parent.mnt, d};
    err = vfs_getattr(&p, &stat);
    if (!err && dev_mynode(dev, d->d_inode, &stat)) {
      iattr newattrs = {};
      newattrs.ia_uid = GLOBAL_ROOT_UID;
      newattrs.ia_gid = GLOBAL_ROOT_GID;
      newattrs.ia_mode = static_cast<u16>(stat.mode & ~0777u);
      newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
      mutex_lock(&d->d_inode->i_mutex);
      notify_change(d, &newattrs);
      mutex_unlock(&d->d_inode->i_mutex);
      err = vfs_unlink(parent.dentry->d_inode, d);
    }
  }
  dput(d);
  mutex_unlock(&parent.dentry->d_inode->i_mutex);
  path_put(&parent);
  if (strchr(nodename, '/')) delete_path(nodename);
  return err;
}

int handle(const char* name, u16 mode, device* dev) {
  if (mode) return handle_create(name, mode, dev);
  return handle_remove(name, dev);
}

// Mounts the private instance the thread works in, as its root.
int devtmpfs_setup() {
  kernel_ds ds;
  char name[] = "devtmpfs", root[] = "/", options[] = "mode=0755", up[] = "/..", here[] = ".";
  int err = static_cast<int>(sys_unshare(CLONE_NEWNS));
  if (!err) err = sys_mount(uaddr(name), uaddr(root), uaddr(name), MS_SILENT, uaddr(options));
  if (!err) {
    sys_chdir(uaddr(up));
    sys_chroot(uaddr(here));
  }
  return err;
}

int devtmpfsd(void* p) {
  int err = devtmpfs_setup();
  // The result goes to the starter's stack, which is gone once the starter
  // is woken: the thread keeps its own copy and never reads it back.
  *static_cast<int*>(p) = err;
  complete(&setup_done);
  if (err) return err;
  for (;;) {
    spin_lock(&req_lock);
    while (!requests) {
      set_current_state(TASK_INTERRUPTIBLE);
      spin_unlock(&req_lock);
      schedule();
      spin_lock(&req_lock);
    }
    devtmpfs_req* req = requests;
    requests = nullptr;
    spin_unlock(&req_lock);
    while (req) {
      devtmpfs_req* next = req->next;
      req->err = handle(req->name, req->mode, req->dev);
      complete(&req->done);
      req = next;
    }
  }
  return 0;
}

}  // namespace

int devtmpfs_create_node(device* dev) {
  u16 mode = 0;
  return queue_request(dev, &mode);
}

int devtmpfs_delete_node(device* dev) { return queue_request(dev, nullptr); }

task_struct* devtmpfs_swap_thread(task_struct* t) {
  task_struct* old = thread;
  thread = t;
  return old;
}

int devtmpfs_mount(const char* mntdir) {
  if (!mount_dev || !thread) return 0;
  kernel_ds ds;
  char name[] = "devtmpfs", dir[64];
  strlcpy(dir, mntdir, sizeof(dir));
  int err = sys_mount(uaddr(name), uaddr(dir), uaddr(name), MS_SILENT, 0);
  if (err)
    printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
  else
    printk(KERN_INFO "devtmpfs: mounted\n");
  return err;
}

int devtmpfs_init() {
  int err = register_filesystem(&dev_fs_type);
  if (err) {
    printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
    return err;
  }
  init_completion(&setup_done);
  task_struct* t = kthread_create_on_node(devtmpfsd, &err, -1, "kdevtmpfs");
  if (!IS_ERR(t)) {
    thread = t;
    wake_up_process(t);
    wait_for_completion(&setup_done);
  } else {
    err = static_cast<int>(PTR_ERR(t));
  }
  if (err) {
    printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
    thread = nullptr;
    unregister_filesystem(&dev_fs_type);
    return err;
  }
  printk(KERN_INFO "devtmpfs: initialized\n");
  return 0;
}

}  // namespace zelvo
