// "fusectl": one directory per FUSE connection, named by its device
// number, with files to watch and tune it and to abort it.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/read_write.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

inline constexpr u32 FUSE_CTL_SUPER_MAGIC = 0x65735543;

super_block* fuse_control_sb;

// The connection of a control file with a reference, or none when its
// entries are gone.
fuse_conn* fuse_ctl_file_conn_get(file* f) {
  mutex_lock(&fuse_mutex);
  auto* fc = static_cast<fuse_conn*>(file_inode(f)->i_private);
  if (fc) fc = fuse_conn_get(fc);
  mutex_unlock(&fuse_mutex);
  return fc;
}

ssize_t fuse_conn_abort_write(file* f, u32, size_t count, s64*) {
  if (fuse_conn* fc = fuse_ctl_file_conn_get(f)) {
    fuse_abort_conn(fc);
    fuse_conn_put(fc);
  }
  return static_cast<ssize_t>(count);
}

ssize_t fuse_conn_waiting_read(file* f, u32 buf, size_t len, s64* ppos) {
  if (!*ppos) {
    fuse_conn* fc = fuse_ctl_file_conn_get(f);
    if (!fc) return 0;
    // Sampled once, so that reads in pieces agree with each other.
    f->private_data = reinterpret_cast<void*>(static_cast<long>(atomic_read(&fc->num_waiting)));
    fuse_conn_put(fc);
  }
  char tmp[32];
  int size = snprintf(tmp, sizeof tmp, "%ld\n", static_cast<long>(reinterpret_cast<long>(f->private_data)));
  return simple_read_from_buffer(buf, len, ppos, tmp, static_cast<size_t>(size));
}

ssize_t fuse_conn_limit_read(file* f, u32 buf, size_t len, s64* ppos, u32 fuse_conn::*field) {
  fuse_conn* fc = fuse_ctl_file_conn_get(f);
  if (!fc) return 0;
  u32 val = fc->*field;
  fuse_conn_put(fc);
  char tmp[32];
  int size = snprintf(tmp, sizeof tmp, "%u\n", val);
  return simple_read_from_buffer(buf, len, ppos, tmp, static_cast<size_t>(size));
}

ssize_t fuse_conn_limit_write(file* f, u32 buf, size_t count, s64* ppos, u32 fuse_conn::*field, u32 global) {
  if (*ppos) return -EINVAL;
  char tmp[24];
  if (count >= sizeof tmp) return -EINVAL;
  if (copy_from_user(tmp, buf, static_cast<u32>(count))) return -EFAULT;
  tmp[count] = '\0';
  unsigned val;
  int err = kstrtouint(tmp, 0, &val);
  if (err) return err;
  u32 limit = 65535;
  if (!capable(CAP_SYS_ADMIN) && global < limit) limit = global;
  if (val > limit) return -EINVAL;
  if (fuse_conn* fc = fuse_ctl_file_conn_get(f)) {
    fc->*field = val;
    fuse_conn_put(fc);
  }
  return static_cast<ssize_t>(count);
}

ssize_t fuse_conn_max_background_read(file* f, u32 buf, size_t len, s64* ppos) {
  return fuse_conn_limit_read(f, buf, len, ppos, &fuse_conn::max_background);
}
ssize_t fuse_conn_max_background_write(file* f, u32 buf, size_t count, s64* ppos) {
  return fuse_conn_limit_write(f, buf, count, ppos, &fuse_conn::max_background, max_user_bgreq);
}
ssize_t fuse_conn_congestion_threshold_read(file* f, u32 buf, size_t len, s64* ppos) {
  return fuse_conn_limit_read(f, buf, len, ppos, &fuse_conn::congestion_threshold);
}
ssize_t fuse_conn_congestion_threshold_write(file* f, u32 buf, size_t count, s64* ppos) {
  return fuse_conn_limit_write(f, buf, count, ppos, &fuse_conn::congestion_threshold, max_user_congthresh);
}

const file_operations fuse_ctl_abort_ops = {
    .llseek = no_llseek, .write = fuse_conn_abort_write, .open = nonseekable_open};
const file_operations fuse_ctl_waiting_ops = {
    .llseek = no_llseek, .read = fuse_conn_waiting_read, .open = nonseekable_open};
const file_operations fuse_conn_max_background_ops = {.llseek = no_llseek,
                                                       .read = fuse_conn_max_background_read,
                                                       .write = fuse_conn_max_background_write,
                                                       .open = nonseekable_open};
const file_operations fuse_conn_congestion_threshold_ops = {.llseek = no_llseek,
                                                             .read = fuse_conn_congestion_threshold_read,
                                                             .write = fuse_conn_congestion_threshold_write,
                                                             .open = nonseekable_open};

int fuse_ctl_for_each_conn_add() {
  fuse_conn* fc;
  list_for_each_entry(fc, &fuse_conn_list, entry) {
    int err = fuse_ctl_add_conn(fc);
    if (err) return err;
  }
  return 0;
}

void fuse_ctl_for_each_conn_forget() {
  fuse_conn* fc;
  list_for_each_entry(fc, &fuse_conn_list, entry) fc->ctl_ndents = 0;
}

dentry* fuse_ctl_add_dentry(dentry* parent, fuse_conn* fc, const char* name, u16 mode, u32 nlink,
                            const inode_operations* iop, const file_operations* fop) {
  if (fc->ctl_ndents >= 5) return nullptr;
  dentry* d = d_alloc_name(parent, name);
  if (!d) return nullptr;
  fc->ctl_dentry[fc->ctl_ndents++] = d;
  inode* i = new_inode(fuse_control_sb);
  if (!i) return nullptr;
  i->i_ino = get_next_ino();
  i->i_mode = mode;
  i->i_uid = make_kuid(nullptr, fc->user_id);
  i->i_gid = make_kgid(nullptr, fc->group_id);
  i->i_atime = i->i_mtime = i->i_ctime = current_kernel_time();
  set_nlink(i, nlink);
  if (iop) i->i_op = iop;
  i->i_fop = fop;
  i->i_private = fc;
  d_add(d, i);
  return d;
}

int fuse_ctl_fill_super(super_block* sb, void*, int) {
  static const simple_tree_entry empty_descr[] = {{"", nullptr, 0}};
  int err = simple_fill_super(sb, FUSE_CTL_SUPER_MAGIC, empty_descr);
  if (err) return err;
  mutex_lock(&fuse_mutex);
  fuse_control_sb = sb;
  err = fuse_ctl_for_each_conn_add();
  if (err) fuse_control_sb = nullptr;
  mutex_unlock(&fuse_mutex);
  return err;
}

dentry* fuse_ctl_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_single(type, flags, data, fuse_ctl_fill_super);
}

void fuse_ctl_kill_sb(super_block* sb) {
  mutex_lock(&fuse_mutex);
  fuse_control_sb = nullptr;
  fuse_ctl_for_each_conn_forget();
  mutex_unlock(&fuse_mutex);
  kill_litter_super(sb);
}

fs_type fuse_ctl_fs_type = {
    .name = "fusectl",
    .fs_flags = 0,
    .mount = fuse_ctl_mount,
    .kill_sb = fuse_ctl_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

}  // namespace

int fuse_ctl_add_conn(fuse_conn* fc) {
  if (!fuse_control_sb) return 0;
  dentry* parent = fuse_control_sb->s_root;
  inc_nlink(parent->d_inode);
  char name[32];
  snprintf(name, sizeof name, "%u", fc->dev);
  parent = fuse_ctl_add_dentry(parent, fc, name, S_IFDIR | 0500, 2, &simple_dir_inode_operations,
                               &simple_dir_operations);
  if (!parent || !fuse_ctl_add_dentry(parent, fc, "waiting", S_IFREG | 0400, 1, nullptr, &fuse_ctl_waiting_ops) ||
      !fuse_ctl_add_dentry(parent, fc, "abort", S_IFREG | 0200, 1, nullptr, &fuse_ctl_abort_ops) ||
      !fuse_ctl_add_dentry(parent, fc, "max_background", S_IFREG | 0600, 1, nullptr,
                           &fuse_conn_max_background_ops) ||
      !fuse_ctl_add_dentry(parent, fc, "congestion_threshold", S_IFREG | 0600, 1, nullptr,
                           &fuse_conn_congestion_threshold_ops)) {
    fuse_ctl_remove_conn(fc);
    return -ENOMEM;
  }
  return 0;
}

void fuse_ctl_remove_conn(fuse_conn* fc) {
  if (!fuse_control_sb) return;
  for (int i = fc->ctl_ndents - 1; i >= 0; i--) {
    dentry* d = fc->ctl_dentry[i];
    if (d->d_inode) d->d_inode->i_private = nullptr;
    d_drop(d);
    dput(d);
  }
  fc->ctl_ndents = 0;
  drop_nlink(fuse_control_sb->s_root->d_inode);
}

int fuse_ctl_init() { return register_filesystem(&fuse_ctl_fs_type); }

void fuse_ctl_cleanup() { unregister_filesystem(&fuse_ctl_fs_type); }

}  // namespace zelvo
