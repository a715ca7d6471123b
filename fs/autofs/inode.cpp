// autofs instances: mount options, the super block and its root, inodes
// of the daemon's directories and links, start-up.
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/parser.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "autofs_i.h"

namespace zelvo {

namespace {

void autofs4_evict_inode(inode* i) {
  clear_inode(i);
  kfree(i->i_private);
}

int autofs4_show_options(seq_file* m, dentry* root) {
  autofs_sbi* sbi = autofs4_sbi(root->d_sb);
  inode* root_inode = root->d_sb->s_root->d_inode;
  if (!sbi) return 0;
  seq_printf(m, ",fd=%d", sbi->pipefd);
  if (root_inode->i_uid.val != 0) seq_printf(m, ",uid=%u", root_inode->i_uid.val);
  if (root_inode->i_gid.val != 0) seq_printf(m, ",gid=%u", root_inode->i_gid.val);
  seq_printf(m, ",pgrp=%d", sbi->daemon_pgrp);
  seq_printf(m, ",timeout=%lu", sbi->expire_timeout / HZ);
  seq_printf(m, ",minproto=%d", sbi->min_proto);
  seq_printf(m, ",maxproto=%d", sbi->max_proto);
  if (sbi->type & AUTOFS_TYPE_OFFSET) seq_printf(m, ",offset");
  else if (sbi->type & AUTOFS_TYPE_DIRECT) seq_printf(m, ",direct");
  else seq_printf(m, ",indirect");
  return 0;
}

const super_operations autofs4_sops = {
    .evict_inode = autofs4_evict_inode,
    .statfs = simple_statfs,
    .show_options = autofs4_show_options,
};

enum { Opt_err, Opt_fd, Opt_uid, Opt_gid, Opt_pgrp, Opt_minproto, Opt_maxproto, Opt_indirect, Opt_direct, Opt_offset };

const struct match_token tokens[] = {
    {Opt_fd, "fd=%u"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_pgrp, "pgrp=%u"},
    {Opt_minproto, "minproto=%u"},
    {Opt_maxproto, "maxproto=%u"},
    {Opt_indirect, "indirect"},
    {Opt_direct, "direct"},
    {Opt_offset, "offset"},
    {Opt_err, nullptr},
};

// Numbers in C notation: decimal, 0x hexadecimal, 0 octal.
bool match_c_number(substring* s, int* result) {
  char buf[24];
  u32 n = static_cast<u32>(s->to - s->from);
  if (!n || n >= sizeof buf) return false;
  memcpy(buf, s->from, n);
  buf[n] = '\0';
  char* end;
  long v = simple_strtol(buf, &end, 0);
  if (*end) return false;
  *result = static_cast<int>(v);
  return true;
}

int parse_options(char* options, int* pipefd, u32* uid, u32* gid, s32* pgrp, u32* type, int* minproto,
                  int* maxproto) {
  *uid = current_cred()->uid.val;
  *gid = current_cred()->gid.val;
  *pgrp = pid_nr(task_pgrp(get_current()));
  *minproto = AUTOFS_MIN_PROTO_VERSION;
  *maxproto = AUTOFS_MAX_PROTO_VERSION;
  *pipefd = -1;
  if (!options) return 1;
  char* p;
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p) continue;
    substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, tokens, args)) {
      case Opt_fd:
        if (!match_c_number(args, pipefd)) return 1;
        break;
      case Opt_uid:
        if (!match_c_number(args, &option) || option == -1) return 1;
        *uid = static_cast<u32>(option);
        break;
      case Opt_gid:
        if (!match_c_number(args, &option) || option == -1) return 1;
        *gid = static_cast<u32>(option);
        break;
      case Opt_pgrp:
        if (!match_c_number(args, &option)) return 1;
        *pgrp = option;
        break;
      case Opt_minproto:
        if (!match_c_number(args, minproto)) return 1;
        break;
      case Opt_maxproto:
        if (!match_c_number(args, maxproto)) return 1;
        break;
      case Opt_indirect:
        *type = AUTOFS_TYPE_INDIRECT;
        break;
      case Opt_direct:
        *type = AUTOFS_TYPE_DIRECT;
        break;
      case Opt_offset:
        *type = AUTOFS_TYPE_OFFSET;
        break;
      default:
        return 1;
    }
  }
  return *pipefd < 0;
}

dentry* autofs_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, autofs4_fill_super);
}

fs_type autofs_fs_type = {
    .name = "autofs",
    .fs_flags = 0,
    .mount = autofs_mount,
    .kill_sb = autofs4_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

autofs_info* autofs4_new_ino(autofs_sbi* sbi) {
  auto* ino = static_cast<autofs_info*>(kzalloc(sizeof(autofs_info), GFP_KERNEL));
  if (ino) {
    INIT_LIST_HEAD(&ino->active);
    INIT_LIST_HEAD(&ino->expiring);
    init_completion(&ino->expire_complete);
    ino->last_used = jiffies;
    ino->sbi = sbi;
  }
  return ino;
}

void autofs4_clean_ino(autofs_info* ino) {
  ino->uid = 0;
  ino->gid = 0;
  ino->last_used = jiffies;
}

void autofs4_free_ino(autofs_info* ino) { kfree(ino); }

int autofs_prepare_pipe(file* pipe) {
  if (!pipe->f_op || !pipe->f_op->write) return -EINVAL;
  if (!S_ISFIFO(file_inode(pipe)->i_mode)) return -EINVAL;
  // One packet per write: a reader never sees two requests run together.
  pipe->f_flags |= O_DIRECT;
  return 0;
}

int autofs4_fill_super(super_block* s, void* data, int) {
  auto* sbi = static_cast<autofs_sbi*>(kzalloc(sizeof(autofs_sbi), GFP_KERNEL));
  if (!sbi) return -EINVAL;
  s->s_fs_info = sbi;
  sbi->magic = AUTOFS_SBI_MAGIC;
  sbi->pipefd = -1;
  sbi->pipe = nullptr;
  sbi->catatonic = 1;
  sbi->expire_timeout = 0;
  sbi->daemon_pgrp = pid_nr(task_pgrp(get_current()));
  sbi->sb = s;
  sbi->version = 0;
  sbi->sub_version = 0;
  sbi->type = AUTOFS_TYPE_INDIRECT;
  sbi->min_proto = 0;
  sbi->max_proto = 0;
  mutex_init(&sbi->wq_mutex);
  mutex_init(&sbi->pipe_mutex);
  spin_lock_init(&sbi->fs_lock);
  sbi->waits = nullptr;
  spin_lock_init(&sbi->lookup_lock);
  INIT_LIST_HEAD(&sbi->active_list);
  INIT_LIST_HEAD(&sbi->expiring_list);
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = AUTOFS_SUPER_MAGIC;
  s->s_op = &autofs4_sops;
  s->s_d_op = &autofs4_dentry_operations;
  s->s_time_gran = 1;

  autofs_info* ino = autofs4_new_ino(sbi);
  inode* root_inode = ino ? autofs4_get_inode(s, S_IFDIR | 0755) : nullptr;
  dentry* root = root_inode ? d_make_root(root_inode) : nullptr;
  int pipefd;
  u32 uid, gid;
  file* pipe = nullptr;
  if (!root) goto fail_ino;
  root->d_fsdata = ino;
  ino->d = root;
  if (parse_options(static_cast<char*>(data), &pipefd, &uid, &gid, &sbi->daemon_pgrp, &sbi->type, &sbi->min_proto,
                    &sbi->max_proto)) {
    printk("autofs: called with bogus options\n");
    goto fail_dput;
  }
  root_inode->i_uid = make_kuid(nullptr, uid);
  root_inode->i_gid = make_kgid(nullptr, gid);
  if (autofs_type_trigger(sbi->type)) root->d_flags |= DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT;
  root_inode->i_fop = &autofs4_root_operations;
  root_inode->i_op = &autofs4_dir_inode_operations;
  if (sbi->max_proto < AUTOFS_MIN_PROTO_VERSION || sbi->min_proto > AUTOFS_MAX_PROTO_VERSION) {
    printk("autofs: kernel does not match daemon version daemon (%d, %d) kernel (%d, %d)\n", sbi->min_proto,
           sbi->max_proto, AUTOFS_MIN_PROTO_VERSION, AUTOFS_MAX_PROTO_VERSION);
    goto fail_dput;
  }
  sbi->version = sbi->max_proto > AUTOFS_MAX_PROTO_VERSION ? AUTOFS_MAX_PROTO_VERSION : sbi->max_proto;
  sbi->sub_version = AUTOFS_PROTO_SUBVERSION;
  pipe = fget(static_cast<u32>(pipefd));
  if (!pipe) {
    printk("autofs: could not open pipe file descriptor\n");
    goto fail_dput;
  }
  if (autofs_prepare_pipe(pipe) < 0) {
    printk("autofs: pipe file descriptor does not contain proper ops\n");
    fput(pipe);
    goto fail_dput;
  }
  sbi->pipe = pipe;
  sbi->pipefd = pipefd;
  sbi->catatonic = 0;
  s->s_root = root;
  return 0;

fail_dput:
  dput(root);
  goto fail_free;
fail_ino:
  kfree(ino);
fail_free:
  kfree(sbi);
  s->s_fs_info = nullptr;
  return -EINVAL;
}

void autofs4_kill_sb(super_block* sb) {
  autofs_sbi* sbi = autofs4_sbi(sb);
  if (sbi) {
    // Every waiter fails, and the pipe is let go.
    autofs4_catatonic_mode(sbi);
    sb->s_fs_info = nullptr;
    kfree(sbi);
  }
  kill_litter_super(sb);
}

inode* autofs4_get_inode(super_block* sb, u16 mode) {
  inode* i = new_inode(sb);
  if (!i) return nullptr;
  i->i_mode = mode;
  if (sb->s_root) {
    i->i_uid = sb->s_root->d_inode->i_uid;
    i->i_gid = sb->s_root->d_inode->i_gid;
  }
  i->i_atime = i->i_mtime = i->i_ctime = current_kernel_time();
  i->i_ino = get_next_ino();
  if (S_ISDIR(mode)) {
    set_nlink(i, 2);
    i->i_op = &autofs4_dir_inode_operations;
    i->i_fop = &autofs4_dir_operations;
  } else if (S_ISLNK(mode)) {
    i->i_op = &autofs4_symlink_inode_operations;
  }
  return i;
}

bool is_autofs4_dentry(dentry* d) {
  return d && d->d_inode && d->d_op == &autofs4_dentry_operations && d->d_fsdata;
}

namespace {

// What start-up registered, for exit to take back.
bool autofs_registered;
bool autofs_have_dev;

}  // namespace

int init_autofs4_fs() {
  if (autofs_registered) return 0;
  // A control device that fails to register leaves the file system usable.
  autofs_have_dev = autofs_dev_ioctl_init() == 0;
  int err = register_filesystem(&autofs_fs_type);
  if (!err) {
    autofs_registered = true;
  } else if (autofs_have_dev) {
    autofs_dev_ioctl_exit();
    autofs_have_dev = false;
  }
  return err;
}

void exit_autofs4_fs() {
  if (!autofs_registered) return;
  if (autofs_have_dev) autofs_dev_ioctl_exit();
  unregister_filesystem(&autofs_fs_type);
  autofs_registered = autofs_have_dev = false;
}

device_initcall(init_autofs4_fs);

}  // namespace zelvo
