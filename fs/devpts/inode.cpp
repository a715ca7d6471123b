// The pty file system. One instance exists: the kernel mounts it at
// start-up and every later mount shows the same tree (a mount re-reads the
// options). The root directory holds one character node per slave, named
// by its index, created and removed by the pty driver.
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/kernel.h>
#include <zelvo/timekeeping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/dcache.h>
#include <zelvo/devpts_fs.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mount.h>
#include <zelvo/mutex.h>
#include <zelvo/parser.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/uidgid.h>

namespace zelvo {

int pty_limit = 4096, pty_reserve = 1024, pty_count;

namespace {

constexpr u32 PTMX_DEV = MKDEV(5, 2);  // /dev/ptmx
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
constexpr u16 DEVPTS_DEFAULT_MODE = 0600;

struct pts_mount_opts {
  int setuid;
  int setgid;
  kuid_t uid;
  kgid_t gid;
  u16 mode;
  u16 ptmxmode;
  int newinstance;
  int max;  // indices at or above it are refused; 0 until options are read
};

struct pts_fs_info {
  ida allocated_ptys;
  pts_mount_opts mount_opts;
};

mutex allocated_ptys_lock;
vfsmount* devpts_mnt;
ctl_table_header* pty_table_header;

int pty_limit_min = 0, pty_limit_max = 0x7fffffff;

pts_fs_info* DEVPTS_SB(super_block* sb) { return static_cast<pts_fs_info*>(sb->s_fs_info); }

// Every call from the terminal layer works on the single instance.
super_block* pts_sb_from_inode(inode*) { return devpts_mnt->mnt_sb; }

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

const struct match_token tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

// Options from defaults; on an error the ones read before it stay.
int parse_mount_options(char* data, pts_mount_opts* opts) {
  opts->setuid = 0;
  opts->setgid = 0;
  opts->uid = GLOBAL_ROOT_UID;
  opts->gid = GLOBAL_ROOT_GID;
  opts->mode = DEVPTS_DEFAULT_MODE;
  opts->ptmxmode = 0;
  opts->max = NR_UNIX98_PTY_MAX;
  char* p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, tokens, args)) {
      case Opt_uid: {
        if (match_int(&args[0], &option)) return -EINVAL;
        kuid_t uid = make_kuid(current_user_ns(), static_cast<u32>(option));
        if (!uid_valid(uid)) return -EINVAL;
        opts->uid = uid;
        opts->setuid = 1;
        break;
      }
      case Opt_gid: {
        if (match_int(&args[0], &option)) return -EINVAL;
        kgid_t gid = make_kgid(current_user_ns(), static_cast<u32>(option));
        if (!gid_valid(gid)) return -EINVAL;
        opts->gid = gid;
        opts->setgid = 1;
        break;
      }
      case Opt_mode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        opts->mode = static_cast<u16>(option & S_IALLUGO);
        break;
      default:
        printk(KERN_ERR "devpts: called with bogus options\n");
        return -EINVAL;
    }
  }
  return 0;
}

int devpts_remount(super_block* sb, int*, char* data) {
  return parse_mount_options(data, &DEVPTS_SB(sb)->mount_opts);
}

int devpts_show_options(seq_file* seq, dentry* root) {
  pts_mount_opts* opts = &DEVPTS_SB(root->d_sb)->mount_opts;
  if (opts->setuid) seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
  if (opts->setgid) seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
  seq_printf(seq, ",mode=%03o", opts->mode);
  return 0;
}

const super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

int devpts_fill_super(super_block* s, void*, int) {
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = DEVPTS_SUPER_MAGIC;
  s->s_op = &devpts_sops;
  s->s_time_gran = 1;
  auto* fsi = static_cast<pts_fs_info*>(kzalloc(sizeof(pts_fs_info), GFP_KERNEL));
  s->s_fs_info = fsi;
  if (!fsi) return -ENOMEM;
  ida_init(&fsi->allocated_ptys);
  fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
  inode* root = new_inode(s);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mtime = root->i_atime = root->i_ctime = current_kernel_time();
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  set_nlink(root, 2);
  s->s_root = d_make_root(root);
  if (!s->s_root) {
    printk(KERN_ERR "devpts: get root dentry failed\n");
    return -ENOMEM;
  }
  return 0;
}

dentry* devpts_mount(fs_type* fs_type, int flags, const char*, void* data) {
  return mount_single(fs_type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(super_block* sb) {
  pts_fs_info* fsi = DEVPTS_SB(sb);
  if (fsi) ida_destroy(&fsi->allocated_ptys);
  kfree(fsi);
  kill_litter_super(sb);
}

fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = 0,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

ctl_table pty_table[] = {
    {"max", &pty_limit, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min, &pty_limit_max},
    {"reserve", &pty_reserve, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &pty_limit_min,
     &pty_limit_max},
    {"nr", &pty_count, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

ctl_table pty_kern_table[] = {
    {"pty", nullptr, 0, 0555, pty_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

ctl_table pty_root_table[] = {
    {"kernel", nullptr, 0, 0555, pty_kern_table, nullptr, nullptr, nullptr, nullptr},
    {},
};

// The master device is never a slave: asking devpts about it is a bug.
void check_not_ptmx(inode* pts_inode) {
  BUG_ON(pts_inode->i_rdev == PTMX_DEV);
}

}  // namespace

int devpts_new_index(inode* ptmx_inode) {
  super_block* sb = pts_sb_from_inode(ptmx_inode);
  pts_fs_info* fsi = DEVPTS_SB(sb);
  int index;
  for (;;) {
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL)) return -ENOMEM;
    mutex_lock(&allocated_ptys_lock);
    int limit = fsi->mount_opts.newinstance ? pty_limit - pty_reserve : pty_limit;
    if (pty_count >= limit) {
      mutex_unlock(&allocated_ptys_lock);
      return -ENOSPC;
    }
    int ida_ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
    if (ida_ret == -EAGAIN) {
      // Another task used up the preloaded memory: load it again.
      mutex_unlock(&allocated_ptys_lock);
      continue;
    }
    if (ida_ret < 0) {
      mutex_unlock(&allocated_ptys_lock);
      return -EIO;
    }
    break;
  }
  if (index >= fsi->mount_opts.max) {
    ida_remove(&fsi->allocated_ptys, index);
    mutex_unlock(&allocated_ptys_lock);
    return -ENOSPC;
  }
  pty_count++;
  mutex_unlock(&allocated_ptys_lock);
  return index;
}

void devpts_kill_index(inode* ptmx_inode, int idx) {
  pts_fs_info* fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
  mutex_lock(&allocated_ptys_lock);
  ida_remove(&fsi->allocated_ptys, idx);
  pty_count--;
  mutex_unlock(&allocated_ptys_lock);
}

inode* devpts_pty_new(inode* ptmx_inode, u32 device, int index, void* priv) {
  super_block* sb = pts_sb_from_inode(ptmx_inode);
  pts_mount_opts* opts = &DEVPTS_SB(sb)->mount_opts;
  inode* ino = new_inode(sb);
  if (!ino) return static_cast<inode*>(ERR_PTR(-ENOMEM));
  ino->i_ino = static_cast<u32>(index + 3);
  ino->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
  ino->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_kernel_time();
  init_special_inode(ino, static_cast<u16>(S_IFCHR | opts->mode), device);
  ino->i_private = priv;

  char s[12];
  sprintf(s, "%d", index);
  dentry* root = sb->s_root;
  mutex_lock(&root->d_inode->i_mutex);
  dentry* d = d_alloc_name(root, s);
  if (d) {
    // The entry keeps its creation reference: it stays until the pair ends.
    d_add(d, ino);
  } else {
    iput(ino);
    ino = static_cast<inode*>(ERR_PTR(-ENOMEM));
  }
  mutex_unlock(&root->d_inode->i_mutex);
  return ino;
}

void* devpts_get_priv(inode* pts_inode) {
  check_not_ptmx(pts_inode);
  if (pts_inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC) return nullptr;
  // A removed entry has dropped the node's link.
  if (!pts_inode->i_nlink) return nullptr;
  return pts_inode->i_private;
}

void devpts_pty_kill(inode* ino) {
  check_not_ptmx(ino);
  super_block* sb = pts_sb_from_inode(ino);
  dentry* root = sb->s_root;
  mutex_lock(&root->d_inode->i_mutex);
  dentry* d = d_find_alias(ino);
  drop_nlink(ino);
  if (d) {
    d_delete(d);
    dput(d);  // d_find_alias' reference
    dput(d);  // the creation reference
  }
  mutex_unlock(&root->d_inode->i_mutex);
}

int init_devpts_fs() {
  if (devpts_mnt) return 0;
  int err = register_filesystem(&devpts_fs_type);
  if (err) return err;
  pty_table_header = register_sysctl_table(pty_root_table);
  vfsmount* mnt = kern_mount(&devpts_fs_type);
  if (IS_ERR(mnt)) {
    err = static_cast<int>(PTR_ERR(mnt));
    unregister_filesystem(&devpts_fs_type);
    if (pty_table_header) unregister_sysctl_table(pty_table_header);
    pty_table_header = nullptr;
    return err;
  }
  devpts_mnt = mnt;
  return 0;
}

namespace {
int devpts_initcall() { return init_devpts_fs(); }
device_initcall(devpts_initcall);
}  // namespace

}  // namespace zelvo
