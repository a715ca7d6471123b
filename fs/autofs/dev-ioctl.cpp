// /dev/autofs: the instance commands for a daemon that has no open root
// directory of its instance (after a restart, or with the mount point
// covered), one ioctl with a parameter block per command.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_struct.h>
#include <zelvo/jiffies.h>
#include <zelvo/file.h>
#include <zelvo/miscdevice.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/open_calls.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sys_identity.h>

#include "autofs_i.h"

namespace zelvo {

namespace {

struct autofs_dev_ioctl_param {
  u32 ver_major, ver_minor;
  u32 size;
  s32 ioctlfd;
  u32 arg1, arg2;  // the command's arguments
  char path[];
};
inline constexpr u32 AUTOFS_DEV_IOCTL_SIZE = 24;
static_assert(sizeof(autofs_dev_ioctl_param) == AUTOFS_DEV_IOCTL_SIZE);

enum : u32 {
  CMD_VERSION = 0x71, CMD_PROTOVER, CMD_PROTOSUBVER, CMD_OPENMOUNT, CMD_CLOSEMOUNT, CMD_READY, CMD_FAIL,
  CMD_SETPIPEFD, CMD_CATATONIC, CMD_TIMEOUT, CMD_REQUESTER, CMD_EXPIRE, CMD_ASKUMOUNT, CMD_ISMOUNTPOINT,
  CMD_LAST = 0x85,
};

using ioctl_fn = int (*)(file*, autofs_sbi*, autofs_dev_ioctl_param*);

u32 decode_dev(u32 devid) { return MKDEV((devid >> 8) & 0xfff, (devid & 0xff) | ((devid >> 12) & 0xfff00)); }

// Walks up from the path through the mounts stacked there, keeping the
// top-most autofs root that passes the test: 0 with *res, or -ENOENT.
int find_autofs_mount(const char* pathname, path* res, bool (*test)(path*, u32), u32 data) {
  path p;
  int err = kern_path(pathname, 0, &p);
  if (err) return err;
  err = -ENOENT;
  while (p.dentry == p.mnt->mnt_root) {
    if (p.dentry->d_sb->s_magic == AUTOFS_SUPER_MAGIC && test(&p, data)) {
      if (!err) path_put(res);
      *res = p;
      path_get(res);
      err = 0;
    }
    if (!follow_up(&p)) break;
  }
  path_put(&p);
  return err;
}

bool test_by_dev(path* p, u32 devno) { return p->dentry->d_sb->s_dev == devno; }

bool test_by_type(path* p, u32 type) {
  autofs_info* ino = autofs4_dentry_ino(p->dentry);
  return ino && (ino->sbi->type & type);
}

int autofs_dev_ioctl_protover(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  param->arg1 = static_cast<u32>(sbi->version);
  return 0;
}

int autofs_dev_ioctl_protosubver(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  param->arg1 = static_cast<u32>(sbi->sub_version);
  return 0;
}

int autofs_dev_ioctl_openmount(file*, autofs_sbi*, autofs_dev_ioctl_param* param) {
  u32 devid = param->arg1;
  if (!devid) return -EINVAL;
  param->ioctlfd = -1;
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) return fd;
  path p;
  int err = find_autofs_mount(param->path, &p, test_by_dev, decode_dev(devid));
  if (!err) {
    file* f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f)) err = static_cast<int>(PTR_ERR(f));
    else fd_install(static_cast<u32>(fd), f);
  }
  if (err) {
    put_unused_fd(static_cast<u32>(fd));
    return err;
  }
  param->ioctlfd = fd;
  return 0;
}

int autofs_dev_ioctl_closemount(file*, autofs_sbi*, autofs_dev_ioctl_param* param) {
  return sys_close(static_cast<u32>(param->ioctlfd));
}

int autofs_dev_ioctl_ready(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  return autofs4_wait_release(sbi, param->arg1, 0);
}

int autofs_dev_ioctl_fail(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  int status = static_cast<s32>(param->arg2) ? static_cast<s32>(param->arg2) : -ENOENT;
  return autofs4_wait_release(sbi, param->arg1, status);
}

int autofs_dev_ioctl_setpipefd(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  s32 pipefd = static_cast<s32>(param->arg1);
  if (pipefd == -1) return -EINVAL;
  mutex_lock(&sbi->wq_mutex);
  int err = 0;
  if (!sbi->catatonic) {
    err = -EBUSY;
  } else {
    file* pipe = fget(static_cast<u32>(pipefd));
    if (!pipe) {
      err = -EBADF;
    } else if (autofs_prepare_pipe(pipe) < 0) {
      fput(pipe);
      err = -EPIPE;
    } else {
      sbi->daemon_pgrp = pid_nr(task_pgrp(get_current()));
      sbi->pipefd = pipefd;
      sbi->pipe = pipe;
      sbi->catatonic = 0;
    }
  }
  mutex_unlock(&sbi->wq_mutex);
  return err;
}

int autofs_dev_ioctl_catatonic(file*, autofs_sbi* sbi, autofs_dev_ioctl_param*) {
  autofs4_catatonic_mode(sbi);
  return 0;
}

int autofs_dev_ioctl_timeout(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  u32 timeout = param->arg1;
  u64 old = sbi->expire_timeout / HZ;
  param->arg1 = static_cast<u32>(old);
  param->arg2 = static_cast<u32>(old >> 32);
  sbi->expire_timeout = timeout * HZ;
  return 0;
}

u32 munged(u32 id, s32 overflow) { return id == 0xffffffffu ? static_cast<u32>(overflow) : id; }

int autofs_dev_ioctl_requester(file*, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  if (param->size <= AUTOFS_DEV_IOCTL_SIZE) return -EINVAL;
  param->arg1 = param->arg2 = 0xffffffffu;
  path p;
  int err = find_autofs_mount(param->path, &p, test_by_dev, sbi->sb->s_dev);
  if (err) return err;
  if (autofs_info* ino = autofs4_dentry_ino(p.dentry)) {
    autofs4_expire_wait(p.dentry);
    spin_lock(&sbi->fs_lock);
    param->arg1 = munged(ino->uid, fs_overflowuid);
    param->arg2 = munged(ino->gid, fs_overflowgid);
    spin_unlock(&sbi->fs_lock);
  }
  path_put(&p);
  return 0;
}

int autofs_dev_ioctl_expire(file* f, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  return autofs4_do_expire_multi(sbi->sb, f->f_path.mnt, sbi, static_cast<int>(param->arg1));
}

int autofs_dev_ioctl_askumount(file* f, autofs_sbi*, autofs_dev_ioctl_param* param) {
  param->arg1 = autofs4_may_umount(f->f_path.mnt) ? 1 : 0;
  return 0;
}

int autofs_dev_ioctl_ismountpoint(file* f, autofs_sbi* sbi, autofs_dev_ioctl_param* param) {
  if (param->size <= AUTOFS_DEV_IOCTL_SIZE) return -EINVAL;
  u32 type = param->arg1;
  param->arg1 = param->arg2 = 0;
  path p;
  int err;
  if (!f || param->ioctlfd == -1) {
    if (!type) err = kern_path(param->path, WALK_FOLLOW, &p);
    else err = find_autofs_mount(param->path, &p, test_by_type, type);
    if (err) return err;
    param->arg1 = autofs4_encode_dev(p.dentry->d_sb->s_dev);
    err = 0;
    if (p.mnt->mnt_root == p.dentry) {
      err = 1;
      param->arg2 = p.dentry->d_sb->s_magic;
    }
  } else {
    err = find_autofs_mount(param->path, &p, test_by_dev, sbi->sb->s_dev);
    if (err) return err;
    param->arg1 = autofs4_encode_dev(p.dentry->d_sb->s_dev);
    err = d_mountpoint(p.dentry) || have_submounts(p.dentry) ? 1 : 0;
    path top = p;
    path_get(&top);
    if (follow_down_one(&top)) param->arg2 = top.dentry->d_sb->s_magic;
    path_put(&top);
  }
  path_put(&p);
  return err;
}

ioctl_fn lookup_dev_ioctl(u32 nr) {
  static const struct {
    u32 nr;
    ioctl_fn fn;
  } _ioctls[] = {
      {CMD_VERSION, nullptr},
      {CMD_PROTOVER, autofs_dev_ioctl_protover},
      {CMD_PROTOSUBVER, autofs_dev_ioctl_protosubver},
      {CMD_OPENMOUNT, autofs_dev_ioctl_openmount},
      {CMD_CLOSEMOUNT, autofs_dev_ioctl_closemount},
      {CMD_READY, autofs_dev_ioctl_ready},
      {CMD_FAIL, autofs_dev_ioctl_fail},
      {CMD_SETPIPEFD, autofs_dev_ioctl_setpipefd},
      {CMD_CATATONIC, autofs_dev_ioctl_catatonic},
      {CMD_TIMEOUT, autofs_dev_ioctl_timeout},
      {CMD_REQUESTER, autofs_dev_ioctl_requester},
      {CMD_EXPIRE, autofs_dev_ioctl_expire},
      {CMD_ASKUMOUNT, autofs_dev_ioctl_askumount},
      {CMD_ISMOUNTPOINT, autofs_dev_ioctl_ismountpoint},
  };
  for (const auto& e : _ioctls)
    if (e.nr == nr) return e.fn;
  return nullptr;
}

int validate_dev_ioctl(u32 cmd, autofs_dev_ioctl_param* param) {
  if (param->ver_major != 1 || param->ver_minor > 0) {
    printk(KERN_WARNING "pid %d: %s: ioctl control interface version mismatch: kernel(%u.%u), user(%u.%u), cmd(%d)\n",
           get_current()->pid, "check_dev_ioctl_version", 1u, 0u, param->ver_major, param->ver_minor,
           static_cast<int>(cmd));
    printk(KERN_WARNING "pid %d: %s: invalid device control module version supplied for cmd(0x%08x)\n",
           get_current()->pid, "validate_dev_ioctl", cmd);
    param->ver_major = 1;
    param->ver_minor = 0;
    return -EINVAL;
  }
  param->ver_major = 1;
  param->ver_minor = 0;
  if (param->size > AUTOFS_DEV_IOCTL_SIZE) {
    u32 n = param->size - AUTOFS_DEV_IOCTL_SIZE;
    if (!memchr(param->path, 0, n)) {
      printk(KERN_WARNING "pid %d: %s: path string terminator missing for cmd(0x%08x)\n", get_current()->pid,
             "validate_dev_ioctl", cmd);
      return -EINVAL;
    }
    if (!strchr(param->path, '/')) {
      printk(KERN_WARNING "pid %d: %s: invalid path supplied for cmd(0x%08x)\n", get_current()->pid,
             "validate_dev_ioctl", cmd);
      return -EINVAL;
    }
  }
  return 0;
}

s32 autofs_dev_ioctl(file*, u32 command, u32 u) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  u32 nr = command & 0xff;
  if (((command >> 8) & 0xff) != 0x93 || nr < CMD_VERSION || nr > CMD_LAST) return -ENOTTY;
  autofs_dev_ioctl_param hdr;
  if (copy_from_user(&hdr, u, sizeof hdr)) return -EFAULT;
  if (hdr.size < AUTOFS_DEV_IOCTL_SIZE) return -EINVAL;
  if (hdr.size > 4096 + AUTOFS_DEV_IOCTL_SIZE) return -ENOMEM;
  // The block and one byte more, so that the path is always terminated.
  auto* param = static_cast<autofs_dev_ioctl_param*>(kzalloc(hdr.size + 1, GFP_KERNEL));
  if (!param) return -ENOMEM;
  int err = copy_from_user(param, u, hdr.size) ? -EFAULT : 0;
  if (!err) param->size = hdr.size;
  if (!err) err = validate_dev_ioctl(command, param);
  if (!err && nr != CMD_VERSION) {
    ioctl_fn fn = lookup_dev_ioctl(nr);
    if (!fn) {
      printk(KERN_WARNING "pid %d: %s: unknown command 0x%08x\n", get_current()->pid, "_autofs_dev_ioctl", command);
      err = -ENOTTY;
    } else if (nr == CMD_OPENMOUNT || nr == CMD_CLOSEMOUNT) {
      err = fn(nullptr, nullptr, param);
    } else {
      file* fp = fget(static_cast<u32>(param->ioctlfd));
      autofs_sbi* sbi = nullptr;
      if (!fp) {
        if (nr != CMD_ISMOUNTPOINT) err = -EBADF;
      } else if (!fp->f_op) {
        err = -ENOTTY;
      } else {
        // Another file system's private record is not an instance: its
        // super block's magic is checked before the record is read.
        super_block* sb = file_inode(fp)->i_sb;
        sbi = sb->s_magic == AUTOFS_SUPER_MAGIC ? autofs4_sbi(sb) : nullptr;
        if (!sbi || sbi->magic != AUTOFS_SBI_MAGIC) err = -EINVAL;
        else if (!autofs4_oz_mode(sbi) && nr != CMD_CATATONIC) err = -EACCES;
      }
      if (!err) err = fn(fp, sbi, param);
      if (fp) fput(fp);
    }
  }
  if (err >= 0 && copy_to_user(u, param, AUTOFS_DEV_IOCTL_SIZE)) err = -EFAULT;
  kfree(param);
  return err;
}

const file_operations _dev_ioctl_fops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .unlocked_ioctl = autofs_dev_ioctl,
};

miscdevice _autofs_dev_ioctl_misc = {
    .minor = 235,
    .name = "autofs",
    .fops = &_dev_ioctl_fops,
    .list = {},
    .parent = nullptr,
    .dev = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

}  // namespace

int autofs_dev_ioctl_init() {
  INIT_LIST_HEAD(&_autofs_dev_ioctl_misc.list);
  int r = misc_register(&_autofs_dev_ioctl_misc);
  if (r) printk(KERN_ERR "pid %d: %s: misc_register failed for control device\n", get_current()->pid, "autofs_dev_ioctl_init");
  return r;
}

void autofs_dev_ioctl_exit() { misc_deregister(&_autofs_dev_ioctl_misc); }

}  // namespace zelvo
