// The proc file system: its type, one super block per pid namespace with
// the mount options kept in the namespace, the root directory and the
// set-up of the tree at boot.
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mount.h>
#include <zelvo/parser.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "base.h"

namespace zelvo {

namespace {
char proc_root_name[] = "/proc";
}  // namespace

proc_dir_entry proc_root = {
    .low_ino = PROC_ROOT_INO,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .uid = {},
    .gid = {},
    .size = 0,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .next = nullptr,
    .parent = &proc_root,
    .subdir = nullptr,
    .data = nullptr,
    .legacy_read = nullptr,
    .legacy_write = nullptr,
    .count = {1},
    .pde_users = 0,
    .pde_unload_completion = nullptr,
    .pde_openers = {&proc_root.pde_openers, &proc_root.pde_openers},
    .pde_unload_lock = {},
    .namelen = 5,
    .name = proc_root_name,
};

namespace {

enum { Opt_gid, Opt_hidepid, Opt_err };

const struct match_token proc_tokens[] = {
    {Opt_gid, "gid=%u"},
    {Opt_hidepid, "hidepid=%u"},
    {Opt_err, nullptr},
};

int proc_parse_options(char* options, pid_ns* pid) {
  if (!options) return 1;
  char* p;
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, proc_tokens, args)) {
      case Opt_gid:
        if (match_int(&args[0], &option)) return 0;
        pid->pid_gid = static_cast<u32>(option);
        break;
      case Opt_hidepid:
        if (match_int(&args[0], &option)) return 0;
        if (option < 0 || option > 2) {
          printk(KERN_ERR "proc: hidepid value must be between 0 and 2.\n");
          return 0;
        }
        pid->hide_pid = option;
        break;
      default:
        printk(KERN_ERR "proc: unrecognized mount option \"%s\" or missing value\n", p);
        return 0;
    }
  }
  return 1;
}

int proc_remount(super_block* sb, int*, char* data) {
  return proc_parse_options(data, static_cast<pid_ns*>(sb->s_fs_info)) ? 0 : -EINVAL;
}

int proc_fill_super(super_block* s) {
  s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_sops;
  s->s_time_gran = 1;
  pde_get(&proc_root);
  inode* root_inode = proc_get_inode(s, &proc_root);
  if (!root_inode) {
    printk(KERN_ERR "proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  return 0;
}

int proc_test_super(super_block* sb, void* data) { return sb->s_fs_info == data; }

int proc_set_super(super_block* sb, void* data) {
  int err = set_anon_super(sb, nullptr);
  // The namespace outlives its super block: only the initial one exists
  // and it never ends.
  if (!err) sb->s_fs_info = data;
  return err;
}

dentry* proc_mount(fs_type* fs, int flags, const char*, void* data) {
  pid_ns* ns;
  char* options = nullptr;
  if (static_cast<u32>(flags) & MS_KERNMOUNT) {
    ns = static_cast<pid_ns*>(data);
  } else {
    ns = task_active_pid_ns(get_current());
    options = static_cast<char*>(data);
  }
  super_block* sb = sget(fs, proc_test_super, proc_set_super, flags, ns);
  if (IS_ERR(sb)) return static_cast<dentry*>(static_cast<void*>(sb));
  if (!proc_parse_options(options, ns)) {
    deactivate_locked_super(sb);
    return static_cast<dentry*>(ERR_PTR(-EINVAL));
  }
  if (!sb->s_root) {
    int err = proc_fill_super(sb);
    if (err) {
      deactivate_locked_super(sb);
      return static_cast<dentry*>(ERR_PTR(err));
    }
    sb->s_flags |= MS_ACTIVE;
  }
  return dget(sb->s_root);
}

// A fixed node hides a process directory of the same name.
dentry* proc_root_lookup(inode* dir, dentry* d, u32 flags) {
  dentry* res = proc_lookup(dir, d, flags);
  if (!IS_ERR(res)) return res;
  return proc_pid_lookup(dir, d, flags);
}

// The fixed nodes first, then the processes from position 256.
int proc_root_readdir(file* f, void* dirent, filldir_t filldir) {
  constexpr s64 FIRST_PROCESS_ENTRY = 256;
  if (f->f_pos < FIRST_PROCESS_ENTRY) {
    int ret = proc_readdir(f, dirent, filldir);
    if (ret <= 0) return ret;
    f->f_pos = FIRST_PROCESS_ENTRY;
  }
  return proc_pid_readdir(f, dirent, filldir);
}

int proc_root_getattr(vfsmount*, dentry* d, kstat* stat) {
  generic_fillattr(d->d_inode, stat);
  stat->nlink = proc_root.nlink + static_cast<u32>(nr_processes());
  return 0;
}

int proc_show_options(seq_file* m, dentry* root) {
  auto* ns = static_cast<pid_ns*>(root->d_sb->s_fs_info);
  if (ns->pid_gid) seq_printf(m, ",gid=%u", ns->pid_gid);
  if (ns->hide_pid) seq_printf(m, ",hidepid=%u", ns->hide_pid);
  return 0;
}

}  // namespace

const super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

const file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .readdir = proc_root_readdir,
};

const inode_operations proc_root_inode_operations = {.lookup = proc_root_lookup, .getattr = proc_root_getattr};

fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

namespace {

// Set once the type is registered at start-up.
bool proc_ready;

}  // namespace

void proc_root_init() {
  proc_init_inodecache();
  if (register_filesystem(&proc_fs_type)) return;
  proc_ready = true;
  proc_self_init();
  proc_symlink("mounts", nullptr, "self/mounts");
  proc_net_init();
  proc_mkdir("sysvipc", nullptr);
  proc_mkdir("fs", nullptr);
  proc_mkdir("driver", nullptr);
  proc_mkdir("fs/nfsd", nullptr);
  proc_tty_init();
  proc_mkdir("bus", nullptr);
  proc_sys_init();
}

int pid_ns_prepare_proc(pid_ns* ns) {
  // Without the /proc set-up of the start-up sequence (code run before it,
  // such as the kernel test runner) there is no file system to mount: the
  // namespace then goes without its internal mount.
  if (!proc_ready) return 0;
  vfsmount* mnt = kern_mount_data(&proc_fs_type, ns);
  if (IS_ERR(mnt)) return static_cast<int>(PTR_ERR(mnt));
  ns->proc_mnt = mnt;
  return 0;
}

void pid_ns_release_proc(pid_ns* ns) { kern_unmount(ns->proc_mnt); }

}  // namespace zelvo
