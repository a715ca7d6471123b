// Ready-made operations for file systems that keep their whole tree in the
// dentry and inode caches.
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/module.h>

namespace zelvo {

namespace {

constexpr u32 BLOCK_SIZE = 4096;

const dentry_operations simple_dentry_operations = {.d_delete = simple_delete_dentry};
const super_operations simple_super_operations = {.statfs = simple_statfs};

bool simple_positive(const dentry* d) { return d->d_inode && !d_unhashed(d); }

u32 dt_type(const inode* inode) { return (inode->i_mode >> 12) & 15; }

}  // namespace

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

int simple_statfs(dentry* d, kstatfs* buf) {
  buf->f_type = static_cast<s32>(d->d_sb->s_magic);
  buf->f_bsize = BLOCK_SIZE;
  buf->f_namelen = NAME_MAX;
  return 0;
}

int simple_delete_dentry(const dentry*) { return 1; }

ssize_t generic_read_dir(file*, u32, size_t, s64*) { return -EISDIR; }

int simple_open(inode* inode, file* f) {
  if (inode->i_private) f->private_data = inode->i_private;
  return 0;
}

int noop_fsync(file*, s64, s64, int) { return 0; }

dentry* simple_lookup(inode*, dentry* d, u32) {
  if (d->d_name.len > NAME_MAX) return static_cast<dentry*>(ERR_PTR(-ENAMETOOLONG));
  d_set_d_op(d, &simple_dentry_operations);
  d_add(d, nullptr);
  return nullptr;
}

int simple_link(dentry* old_dentry, inode* dir, dentry* d) {
  inode* inode = old_dentry->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
  inc_nlink(inode);
  ihold(inode);
  dget(d);
  d_instantiate(d, inode);
  return 0;
}

int simple_empty(dentry* d) {
  int ret = 0;
  spin_lock(&d->d_lock);
  dentry* child;
  list_for_each_entry(child, &d->d_subdirs, d_child) {
    spin_lock(&child->d_lock);
    bool positive = simple_positive(child);
    spin_unlock(&child->d_lock);
    if (positive) goto out;
  }
  ret = 1;
out:
  spin_unlock(&d->d_lock);
  return ret;
}

int simple_unlink(inode* dir, dentry* d) {
  inode* inode = d->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
  drop_nlink(inode);
  dput(d);
  return 0;
}

int simple_rmdir(inode* dir, dentry* d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry) {
  inode* inode = old_dentry->d_inode;
  bool they_are_dirs = S_ISDIR(inode->i_mode);
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(new_dentry->d_inode);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
      current_kernel_time();
  return 0;
}

// ---- Directory listing from the dentry cache ----

int dcache_dir_open(inode*, file* f) {
  static const hashed_name cursor_name = {0, 1, "."};
  f->private_data = d_alloc(f->f_path.dentry, &cursor_name);
  return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode*, file* f) {
  dput(static_cast<dentry*>(f->private_data));
  return 0;
}

s64 dcache_dir_lseek(file* f, s64 offset, int whence) {
  dentry* d = f->f_path.dentry;
  mutex_lock(&d->d_inode->i_mutex);
  switch (whence) {
    case 1:
      offset += f->f_pos;
      [[fallthrough]];
    case 0:
      if (offset >= 0) break;
      [[fallthrough]];
    default:
      mutex_unlock(&d->d_inode->i_mutex);
      return -EINVAL;
  }
  if (offset != f->f_pos) {
    f->f_pos = offset;
    if (f->f_pos >= 2) {
      dentry* cursor = static_cast<dentry*>(f->private_data);
      s64 n = f->f_pos - 2;
      spin_lock(&d->d_lock);
      list_del(&cursor->d_child);
      list_head* p = d->d_subdirs.next;
      while (n && p != &d->d_subdirs) {
        dentry* next = list_entry(p, dentry, d_child);
        spin_lock(&next->d_lock);
        if (simple_positive(next)) n--;
        spin_unlock(&next->d_lock);
        p = p->next;
      }
      list_add_tail(&cursor->d_child, p);
      spin_unlock(&d->d_lock);
    }
  }
  mutex_unlock(&d->d_inode->i_mutex);
  return offset;
}

int dcache_readdir(file* f, void* dirent, filldir_t filldir) {
  dentry* d = f->f_path.dentry;
  dentry* cursor = static_cast<dentry*>(f->private_data);
  list_head* q = &cursor->d_child;
  if (f->f_pos == 0) {
    if (filldir(dirent, ".", 1, 0, d->d_inode->i_ino, 4) != 0) return 0;
    f->f_pos = 1;
  }
  if (f->f_pos == 1) {
    spin_lock(&d->d_lock);
    u64 ino = d->d_parent->d_inode->i_ino;
    spin_unlock(&d->d_lock);
    if (filldir(dirent, "..", 2, 1, ino, 4) != 0) return 0;
    f->f_pos = 2;
  }
  spin_lock(&d->d_lock);
  if (f->f_pos == 2) {
    list_del(q);
    list_add(q, &d->d_subdirs);
  }
  for (list_head* p = q->next; p != &d->d_subdirs; p = p->next) {
    dentry* next = list_entry(p, dentry, d_child);
    spin_lock(&next->d_lock);
    if (!simple_positive(next)) {
      spin_unlock(&next->d_lock);
      continue;
    }
    spin_unlock(&next->d_lock);
    spin_unlock(&d->d_lock);
    if (filldir(dirent, next->d_name.name, static_cast<int>(next->d_name.len), f->f_pos, next->d_inode->i_ino,
                dt_type(next->d_inode)) != 0)
      return 0;
    spin_lock(&d->d_lock);
    spin_lock(&next->d_lock);
    list_del(q);
    list_add(q, p);
    p = q;
    spin_unlock(&next->d_lock);
    f->f_pos++;
  }
  spin_unlock(&d->d_lock);
  return 0;
}

// ---- Super blocks from a static table ----

int simple_fill_super(super_block* s, u32 magic, const simple_tree_entry* files) {
  s->s_blocksize = BLOCK_SIZE;
  s->s_blocksize_bits = 12;
  s->s_magic = magic;
  s->s_op = &simple_super_operations;
  s->s_time_gran = 1;
  inode* root_inode = new_inode(s);
  if (!root_inode) return -ENOMEM;
  root_inode->i_ino = 1;
  root_inode->i_mode = S_IFDIR | 0755;
  root_inode->i_atime = root_inode->i_mtime = root_inode->i_ctime = current_kernel_time();
  root_inode->i_op = &simple_dir_inode_operations;
  root_inode->i_fop = &simple_dir_operations;
  set_nlink(root_inode, 2);
  dentry* root = d_make_root(root_inode);
  if (!root) return -ENOMEM;
  for (u32 i = 0; !files->name || files->name[0]; i++, files++) {
    if (!files->name) continue;
    if (i == 1)
      printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
             s->s_type->name);
    dentry* d = d_alloc_name(root, files->name);
    inode* inode = d ? new_inode(s) : nullptr;
    if (!inode) {
      if (d) dput(d);
      d_genocide(root);
      shrink_dcache_parent(root);
      dput(root);
      return -ENOMEM;
    }
    inode->i_mode = S_IFREG | files->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_fop = files->ops;
    inode->i_ino = i;
    d_add(d, inode);
  }
  s->s_root = root;
  return 0;
}

// ---- Buffer copies ----

ssize_t simple_read_from_buffer(u32 to, size_t count, s64* ppos, const void* from, size_t available) {
  s64 pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (static_cast<u64>(pos) >= available || !count) return 0;
  size_t n = available - static_cast<size_t>(pos);
  if (count > n) count = n;
  u32 left = copy_to_user(to, static_cast<const char*>(from) + pos, static_cast<u32>(count));
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + static_cast<s64>(count);
  return static_cast<ssize_t>(count);
}

ssize_t simple_write_to_buffer(void* to, size_t available, s64* ppos, u32 from, size_t count) {
  s64 pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (static_cast<u64>(pos) >= available || !count) return 0;
  size_t n = available - static_cast<size_t>(pos);
  if (count > n) count = n;
  u32 left = copy_from_user(static_cast<char*>(to) + pos, from, static_cast<u32>(count));
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + static_cast<s64>(count);
  return static_cast<ssize_t>(count);
}

ssize_t memory_read_from_buffer(void* to, size_t count, s64* ppos, const void* from, size_t available) {
  s64 pos = *ppos;
  if (pos < 0) return -EINVAL;
  if (static_cast<u64>(pos) >= available) return 0;
  size_t n = available - static_cast<size_t>(pos);
  if (count > n) count = n;
  memcpy(to, static_cast<const char*>(from) + pos, count);
  *ppos = pos + static_cast<s64>(count);
  return static_cast<ssize_t>(count);
}

int generic_check_addressable(u32 blocksize_bits, u64 num_blocks) {
  if (!num_blocks) return 0;
  if (blocksize_bits < 9 || blocksize_bits > 12) return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (12 - blocksize_bits);
  if (last_fs_block > (~u64{0} >> (blocksize_bits - 9)) || last_fs_page > 0xFFFFFFFFull) return -EFBIG;
  return 0;
}

// For driver modules.
EXPORT_SYMBOL(simple_read_from_buffer);

}  // namespace zelvo
