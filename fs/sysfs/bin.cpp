// Binary attribute files: raw bytes moved through the attribute's own read
// and write hooks at most a page at a time, bounded by the attribute's size
// when it has one; mappings made by its mmap hook are wrapped so that they
// stop working when the file is removed.
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/kobject.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>

#include "sysfs.h"

namespace zelvo {

namespace {

// One per open binary file.
struct sysfs_bin_buffer {
  mutex mutex;           // serialises the transfers through buffer
  char* buffer;          // bounce buffer of one page
  int mmapped;
  const vm_operations_struct* vm_ops;  // what the attribute's mmap hook installed
  file* file;
  hlist_node list;  // in the node's open buffers
};

// Guards every node's list of open buffers.
mutex sysfs_bin_lock;

sysfs_dirent* file_node(const file* f) { return static_cast<sysfs_dirent*>(f->f_path.dentry->d_fsdata); }

struct bin_target {
  sysfs_dirent* sd;
  bin_attribute* attr;
  kobject* kobj;
  explicit bin_target(const file* f)
      : sd(file_node(f)), attr(sd->s_bin_attr.bin_attr), kobj(sd->s_parent->s_dir.kobj) {}
};

// Clips a transfer of bytes at *off to one page and to the file's size.
size_t clip_transfer(const file* f, s64 off, size_t bytes) {
  size_t count = bytes < SYSFS_PAGE_SIZE ? bytes : SYSFS_PAGE_SIZE;
  s32 size = static_cast<s32>(file_inode(f)->i_size);
  if (size) {
    if (off > size) return 0;
    if (off + static_cast<s64>(count) > size) count = static_cast<size_t>(size - off);
  }
  return count;
}

ssize_t bin_read(file* f, u32 userbuf, size_t bytes, s64* off) {
  if (!bytes) return 0;
  auto* bb = static_cast<sysfs_bin_buffer*>(f->private_data);
  bin_target t(f);
  s64 offs = *off;
  size_t count = clip_transfer(f, offs, bytes);
  if (!count) return 0;
  char* temp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
  if (!temp) return -ENOMEM;

  ssize_t rc;
  mutex_lock(&bb->mutex);
  if (!sysfs_get_active(t.sd)) {
    rc = -ENODEV;
  } else {
    rc = t.attr->read ? t.attr->read(f, t.kobj, t.attr, bb->buffer, offs, count) : -EIO;
    sysfs_put_active(t.sd);
  }
  // A hook claiming more than it was asked for is held to the request.
  if (rc > static_cast<ssize_t>(count)) rc = static_cast<ssize_t>(count);
  if (rc > 0) memcpy(temp, bb->buffer, static_cast<size_t>(rc));
  mutex_unlock(&bb->mutex);

  if (rc > 0) {
    if (copy_to_user(userbuf, temp, static_cast<u32>(rc)))
      rc = -EFAULT;
    else
      *off = offs + rc;
  }
  kfree(temp);
  return rc;
}

ssize_t bin_write(file* f, u32 userbuf, size_t bytes, s64* off) {
  if (!bytes) return 0;
  auto* bb = static_cast<sysfs_bin_buffer*>(f->private_data);
  bin_target t(f);
  s64 offs = *off;
  size_t count = clip_transfer(f, offs, bytes);
  if (!count) return 0;
  char* temp = static_cast<char*>(kmalloc(count, GFP_KERNEL));
  if (!temp) return -ENOMEM;
  if (copy_from_user(temp, userbuf, static_cast<u32>(count))) {
    kfree(temp);
    return -EFAULT;
  }

  ssize_t rc;
  mutex_lock(&bb->mutex);
  memcpy(bb->buffer, temp, count);
  if (!sysfs_get_active(t.sd)) {
    rc = -ENODEV;
  } else {
    rc = t.attr->write ? t.attr->write(f, t.kobj, t.attr, bb->buffer, offs, count) : -EIO;
    sysfs_put_active(t.sd);
  }
  mutex_unlock(&bb->mutex);
  if (rc > 0) *off = offs + rc;
  kfree(temp);
  return rc;
}

// ---- Mappings ----

sysfs_bin_buffer* vma_buffer(const vm_area_struct* vma) {
  return static_cast<sysfs_bin_buffer*>(vma->vm_file->private_data);
}

void bin_vma_open(vm_area_struct* vma) {
  sysfs_bin_buffer* bb = vma_buffer(vma);
  sysfs_dirent* sd = file_node(vma->vm_file);
  if (!bb->vm_ops || !sysfs_get_active(sd)) return;
  if (bb->vm_ops->open) bb->vm_ops->open(vma);
  sysfs_put_active(sd);
}

int bin_fault(vm_area_struct* vma, vm_fault* vmf) {
  sysfs_bin_buffer* bb = vma_buffer(vma);
  sysfs_dirent* sd = file_node(vma->vm_file);
  if (!bb->vm_ops || !sysfs_get_active(sd)) return VM_FAULT_SIGBUS;
  int ret = bb->vm_ops->fault ? bb->vm_ops->fault(vma, vmf) : static_cast<int>(VM_FAULT_SIGBUS);
  sysfs_put_active(sd);
  return ret;
}

int bin_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  sysfs_bin_buffer* bb = vma_buffer(vma);
  sysfs_dirent* sd = file_node(vma->vm_file);
  if (!bb->vm_ops || !sysfs_get_active(sd)) return VM_FAULT_SIGBUS;
  int ret = 0;
  if (bb->vm_ops->page_mkwrite)
    ret = bb->vm_ops->page_mkwrite(vma, vmf);
  else
    file_update_time(vma->vm_file);
  sysfs_put_active(sd);
  return ret;
}

int bin_access(vm_area_struct* vma, u32 addr, void* buf, int len, int write) {
  sysfs_bin_buffer* bb = vma_buffer(vma);
  sysfs_dirent* sd = file_node(vma->vm_file);
  if (!bb->vm_ops || !sysfs_get_active(sd)) return -EINVAL;
  int ret = bb->vm_ops->access ? bb->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
  sysfs_put_active(sd);
  return ret;
}

const vm_operations_struct bin_vm_ops = {
    .open = bin_vma_open,
    .fault = bin_fault,
    .page_mkwrite = bin_page_mkwrite,
    .access = bin_access,
};

int bin_mmap(file* f, vm_area_struct* vma) {
  auto* bb = static_cast<sysfs_bin_buffer*>(f->private_data);
  bin_target t(f);
  mutex_guard guard(&bb->mutex);
  if (!sysfs_get_active(t.sd)) return -ENODEV;
  int rc = -EINVAL;
  if (t.attr->mmap) rc = t.attr->mmap(f, t.kobj, t.attr, vma);
  // A hook that put another file behind the area keeps it unwrapped; the
  // wrapper cannot forward a close, and one buffer serves one set of
  // operations.
  if (!rc && vma->vm_file == f) {
    if ((bb->mmapped && bb->vm_ops != vma->vm_ops) || (vma->vm_ops && vma->vm_ops->close)) {
      rc = -EINVAL;
    } else {
      bb->mmapped = 1;
      bb->vm_ops = vma->vm_ops;
      vma->vm_ops = &bin_vm_ops;
    }
  }
  sysfs_put_active(t.sd);
  return rc;
}

// ---- Open and release ----

int bin_open(inode*, file* f) {
  bin_target t(f);
  if (!sysfs_get_active(t.sd)) return -ENODEV;
  int error = -EACCES;
  bool can_write = t.attr->write || t.attr->mmap;
  bool can_read = t.attr->read || t.attr->mmap;
  if (((f->f_mode & FM_WRITE) && !can_write) || ((f->f_mode & FM_READ) && !can_read)) {
    sysfs_put_active(t.sd);
    return error;
  }
  error = -ENOMEM;
  auto* bb = static_cast<sysfs_bin_buffer*>(kzalloc(sizeof(sysfs_bin_buffer), GFP_KERNEL));
  if (bb) {
    bb->buffer = static_cast<char*>(kmalloc(SYSFS_PAGE_SIZE, GFP_KERNEL));
    if (bb->buffer) {
      mutex_init(&bb->mutex);
      bb->file = f;
      f->private_data = bb;
      mutex_lock(&sysfs_bin_lock);
      hlist_add_head(&bb->list, &t.sd->s_bin_attr.buffers);
      mutex_unlock(&sysfs_bin_lock);
      error = 0;
    } else {
      kfree(bb);
    }
  }
  sysfs_put_active(t.sd);
  return error;
}

int bin_release(inode*, file* f) {
  auto* bb = static_cast<sysfs_bin_buffer*>(f->private_data);
  mutex_lock(&sysfs_bin_lock);
  hlist_del_init(&bb->list);
  mutex_unlock(&sysfs_bin_lock);
  kfree(bb->buffer);
  kfree(bb);
  return 0;
}

}  // namespace

const file_operations bin_fops = {
    .llseek = generic_file_llseek,
    .read = bin_read,
    .write = bin_write,
    .mmap = bin_mmap,
    .open = bin_open,
    .release = bin_release,
};

void sysfs_unmap_bin_file(sysfs_dirent* sd) {
  if (sysfs_type(sd) != SYSFS_KOBJ_BIN_ATTR) return;
  mutex_guard guard(&sysfs_bin_lock);
  sysfs_bin_buffer* bb;
  hlist_for_each_entry(bb, &sd->s_bin_attr.buffers, list) {
    inode* inode = file_inode(bb->file);
    unmap_mapping_range(inode->i_mapping, 0, 0, 1);
  }
}

int sysfs_create_bin_file(kobject* kobj, bin_attribute* attr) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file(kobj->sd, &attr->attr, SYSFS_KOBJ_BIN_ATTR);
}

void sysfs_remove_bin_file(kobject* kobj, bin_attribute* attr) {
  sysfs_hash_and_remove(kobj->sd, nullptr, attr->attr.name);
}

}  // namespace zelvo
