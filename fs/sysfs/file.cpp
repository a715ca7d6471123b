// Attribute files: their text is made by the owning object's show and
// taken by its store, one page at a time; pollers learn of changes through
// the per-file open record. Also the creation, removal and mode changes of
// attribute files.
#include <asm/uaccess.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/panic.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>
#include <zelvo/wait.h>

#include "sysfs.h"

namespace zelvo {

// Shared by every opener of one attribute file.
struct sysfs_attr_open {
  atomic_t refcnt;  // openers
  atomic_t event;   // grows by one at each notification
  waitqueue_head poll;
  list_head buffers;
};

namespace {

// Readiness of an attribute file to a poller: readable and writable, and
// with POLLPRI and POLLERR added when the value changed since the last read.
constexpr u32 SYSFS_POLL_READY = 0x45;
constexpr u32 SYSFS_POLL_CHANGED = 0x4F;

// One per open attribute file.
struct sysfs_attr_buffer {
  u32 count;   // valid bytes of text in page
  char* page;  // made at the first read or write
  const sysfs_ops* ops;
  mutex mutex;
  int needs_read_fill;
  int event;  // the open record's event count seen by the last show
  list_head list;
};

// Guards every node's open record and the records' buffer lists; taken
// with interrupts off so that notification may come from interrupts.
spinlock sysfs_open_dirent_lock;

sysfs_dirent* file_node(const file* f) { return static_cast<sysfs_dirent*>(f->f_path.dentry->d_fsdata); }
kobject* node_kobj(const sysfs_dirent* sd) { return sd->s_parent->s_dir.kobj; }

int alloc_page_buffer(sysfs_attr_buffer* buffer) {
  if (!buffer->page) buffer->page = static_cast<char*>(kzalloc(SYSFS_PAGE_SIZE, GFP_KERNEL));
  return buffer->page ? 0 : -ENOMEM;
}

int fill_read_buffer(sysfs_dirent* attr_sd, sysfs_attr_buffer* buffer) {
  if (int error = alloc_page_buffer(buffer)) return error;
  if (!sysfs_get_active(attr_sd)) return -ENODEV;
  buffer->event = atomic_read(&attr_sd->s_attr.open->event);
  ssize_t count = buffer->ops->show(node_kobj(attr_sd), const_cast<attribute*>(attr_sd->s_attr.attr), buffer->page);
  sysfs_put_active(attr_sd);
  if (count >= static_cast<ssize_t>(SYSFS_PAGE_SIZE)) {
    printk("fill_read_buffer: %ps returned bad count\n", reinterpret_cast<void*>(buffer->ops->show));
    count = SYSFS_PAGE_SIZE - 1;
  }
  if (count < 0) return static_cast<int>(count);
  buffer->needs_read_fill = 0;
  buffer->count = static_cast<u32>(count);
  return 0;
}

ssize_t sysfs_read_file(file* f, u32 buf, size_t count, s64* ppos) {
  auto* buffer = static_cast<sysfs_attr_buffer*>(f->private_data);
  mutex_guard guard(&buffer->mutex);
  if (buffer->needs_read_fill || *ppos == 0) {
    if (int error = fill_read_buffer(file_node(f), buffer)) return error;
  }
  return simple_read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
}

// Copies the written text into the page, bounded by it and terminated.
ssize_t fill_write_buffer(sysfs_attr_buffer* buffer, u32 buf, size_t count) {
  if (int error = alloc_page_buffer(buffer)) return error;
  if (count >= SYSFS_PAGE_SIZE) count = SYSFS_PAGE_SIZE - 1;
  u32 left = copy_from_user(buffer->page, buf, static_cast<u32>(count));
  buffer->needs_read_fill = 1;
  buffer->page[count] = 0;
  return left ? -EFAULT : static_cast<ssize_t>(count);
}

ssize_t flush_write_buffer(sysfs_dirent* attr_sd, sysfs_attr_buffer* buffer, size_t count) {
  if (!sysfs_get_active(attr_sd)) return -ENODEV;
  ssize_t rc = buffer->ops->store(node_kobj(attr_sd), const_cast<attribute*>(attr_sd->s_attr.attr), buffer->page,
                                  count);
  sysfs_put_active(attr_sd);
  return rc;
}

ssize_t sysfs_write_file(file* f, u32 buf, size_t count, s64* ppos) {
  auto* buffer = static_cast<sysfs_attr_buffer*>(f->private_data);
  mutex_guard guard(&buffer->mutex);
  ssize_t len = fill_write_buffer(buffer, buf, count);
  if (len > 0) len = flush_write_buffer(file_node(f), buffer, static_cast<size_t>(len));
  if (len > 0) *ppos += len;
  return len;
}

// Joins the buffer to the node's open record, making the record for the
// first opener.
int sysfs_get_open_dirent(sysfs_dirent* sd, sysfs_attr_buffer* buffer) {
  sysfs_attr_open* new_od = nullptr;
  for (;;) {
    u32 flags = spin_lock_irqsave(&sysfs_open_dirent_lock);
    if (!sd->s_attr.open && new_od) {
      sd->s_attr.open = new_od;
      new_od = nullptr;
    }
    sysfs_attr_open* od = sd->s_attr.open;
    if (od) {
      atomic_inc(&od->refcnt);
      list_add_tail(&buffer->list, &od->buffers);
    }
    spin_unlock_irqrestore(&sysfs_open_dirent_lock, flags);
    if (od) {
      kfree(new_od);
      return 0;
    }
    new_od = static_cast<sysfs_attr_open*>(kmalloc(sizeof(sysfs_attr_open), GFP_KERNEL));
    if (!new_od) return -ENOMEM;
    atomic_set(&new_od->refcnt, 0);
    atomic_set(&new_od->event, 1);
    init_waitqueue_head(&new_od->poll);
    INIT_LIST_HEAD(&new_od->buffers);
  }
}

void sysfs_put_open_dirent(sysfs_dirent* sd, sysfs_attr_buffer* buffer) {
  u32 flags = spin_lock_irqsave(&sysfs_open_dirent_lock);
  sysfs_attr_open* od = sd->s_attr.open;
  list_del(&buffer->list);
  if (atomic_dec_return(&od->refcnt) == 0) sd->s_attr.open = nullptr;
  else od = nullptr;
  spin_unlock_irqrestore(&sysfs_open_dirent_lock, flags);
  kfree(od);
}

int sysfs_open_file(inode* inode, file* f) {
  sysfs_dirent* attr_sd = file_node(f);
  kobject* kobj = node_kobj(attr_sd);
  if (!sysfs_get_active(attr_sd)) return -ENODEV;

  int error = -EACCES;
  const sysfs_ops* ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
  if (!ops) {
    printk(KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
    sysfs_put_active(attr_sd);
    return error;
  }
  bool writable = (inode->i_mode & 0222) && ops->store;
  bool readable = (inode->i_mode & 0444) && ops->show;
  if (((f->f_mode & FM_WRITE) && !writable) || ((f->f_mode & FM_READ) && !readable)) {
    sysfs_put_active(attr_sd);
    return error;
  }

  auto* buffer = static_cast<sysfs_attr_buffer*>(kzalloc(sizeof(sysfs_attr_buffer), GFP_KERNEL));
  error = -ENOMEM;
  if (buffer) {
    mutex_init(&buffer->mutex);
    buffer->ops = ops;
    buffer->needs_read_fill = 1;
    f->private_data = buffer;
    error = sysfs_get_open_dirent(attr_sd, buffer);
    if (error) kfree(buffer);
  }
  sysfs_put_active(attr_sd);
  return error;
}

int sysfs_release(inode*, file* f) {
  auto* buffer = static_cast<sysfs_attr_buffer*>(f->private_data);
  sysfs_put_open_dirent(file_node(f), buffer);
  kfree(buffer->page);
  kfree(buffer);
  return 0;
}

// Reports a change once per notification: the text is read afresh after
// the change was seen. A sleeping poller waits on the open record's queue,
// which every notification wakes.
u32 sysfs_poll(file* f, poll_table* wait) {
  auto* buffer = static_cast<sysfs_attr_buffer*>(f->private_data);
  sysfs_dirent* attr_sd = file_node(f);
  sysfs_attr_open* od = attr_sd->s_attr.open;
  poll_wait(f, &od->poll, wait);
  if (sysfs_get_active(attr_sd)) {
    sysfs_put_active(attr_sd);
    if (buffer->event == atomic_read(&od->event)) return SYSFS_POLL_READY;
  }
  buffer->needs_read_fill = 1;
  return SYSFS_POLL_CHANGED;
}

}  // namespace

const file_operations sysfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = sysfs_read_file,
    .write = sysfs_write_file,
    .poll = sysfs_poll,
    .open = sysfs_open_file,
    .release = sysfs_release,
};

// Undoing a failed creation by name must not take a file someone else made
// under that name.
void sysfs_undo_own_file(sysfs_dirent* dir_sd, const attribute* attr) {
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, dir_sd);
  sysfs_dirent* sd = sysfs_find_dirent(dir_sd, nullptr, attr->name);
  if (sd && sysfs_type(sd) == SYSFS_KOBJ_ATTR && sd->s_attr.attr == attr) sysfs_remove_one(&txn, sd);
  sysfs_addrm_finish(&txn);
}

// ---- Change notification ----

void sysfs_notify_dirent(sysfs_dirent* sd) {
  spin_irqsave_guard guard(&sysfs_open_dirent_lock);
  if (sysfs_type(sd) != SYSFS_KOBJ_ATTR) return;
  if (sysfs_attr_open* od = sd->s_attr.open) {
    atomic_inc(&od->event);
    wake_up_interruptible(&od->poll);
  }
}

void sysfs_notify(kobject* kobj, const char* dir, const char* attr) {
  mutex_lock(&sysfs_mutex);
  sysfs_dirent* sd = kobj->sd;
  if (sd && dir) sd = sysfs_find_dirent(sd, nullptr, dir);
  if (sd && attr) sd = sysfs_find_dirent(sd, nullptr, attr);
  if (sd) sysfs_notify_dirent(sd);
  mutex_unlock(&sysfs_mutex);
}

// ---- Creating and removing ----

int sysfs_attr_ns(kobject* kobj, const attribute* attr, const void** pns) {
  sysfs_dirent* dir_sd = kobj->sd;
  if (!dir_sd) {
    WARN(1, KERN_ERR "sysfs: kobject %s without dirent\n", kobject_name(kobj));
    return -ENOENT;
  }
  *pns = nullptr;
  if (!sysfs_ns_type(dir_sd)) return 0;
  const sysfs_ops* ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
  if (ops && ops->namespace_tag) {
    *pns = ops->namespace_tag(kobj, attr);
    return 0;
  }
  WARN(1, KERN_ERR "missing sysfs namespace attribute operation for kobject: %s\n", kobject_name(kobj));
  return -EINVAL;
}

int sysfs_add_file_mode(sysfs_dirent* dir_sd, const attribute* attr, u16 type, u16 amode) {
  const void* ns;
  if (int error = sysfs_attr_ns(dir_sd->s_dir.kobj, attr, &ns)) return error;
  sysfs_dirent* sd = sysfs_new_dirent(attr->name, static_cast<u16>((amode & S_IALLUGO) | S_IFREG), type);
  if (!sd) return -ENOMEM;
  sd->s_ns = ns;
  if (type == SYSFS_KOBJ_ATTR)
    sd->s_attr.attr = attr;
  else
    sd->s_bin_attr.bin_attr = container_of(const_cast<attribute*>(attr), bin_attribute, attr);
  sysfs_addrm_txn txn;
  sysfs_addrm_start(&txn, dir_sd);
  int error = sysfs_add_one(&txn, sd);
  sysfs_addrm_finish(&txn);
  if (error) sysfs_put(sd);
  return error;
}

int sysfs_add_file(sysfs_dirent* dir_sd, const attribute* attr, u16 type) {
  return sysfs_add_file_mode(dir_sd, attr, type, attr->mode);
}

int sysfs_create_file(kobject* kobj, const attribute* attr) {
  BUG_ON(!kobj || !kobj->sd || !attr);
  return sysfs_add_file(kobj->sd, attr, SYSFS_KOBJ_ATTR);
}

int sysfs_create_files(kobject* kobj, const attribute* const* attrs) {
  for (int i = 0; attrs[i]; i++) {
    int error = sysfs_create_file(kobj, attrs[i]);
    if (!error) continue;
    while (--i >= 0) sysfs_undo_own_file(kobj->sd, attrs[i]);
    return error;
  }
  return 0;
}

void sysfs_remove_file(kobject* kobj, const attribute* attr) {
  const void* ns;
  if (sysfs_attr_ns(kobj, attr, &ns)) return;
  sysfs_hash_and_remove(kobj->sd, ns, attr->name);
}

void sysfs_remove_files(kobject* kobj, const attribute* const* attrs) {
  for (int i = 0; attrs[i]; i++) sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_add_file_to_group(kobject* kobj, const attribute* attr, const char* group) {
  if (!kobj->sd) return -ENOENT;
  sysfs_dirent* dir_sd = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
  if (!dir_sd) return -ENOENT;
  int error = sysfs_add_file(dir_sd, attr, SYSFS_KOBJ_ATTR);
  sysfs_put(dir_sd);
  return error;
}

void sysfs_remove_file_from_group(kobject* kobj, const attribute* attr, const char* group) {
  if (!kobj->sd) return;
  sysfs_dirent* dir_sd = group ? sysfs_get_dirent(kobj->sd, nullptr, group) : sysfs_get(kobj->sd);
  if (!dir_sd) return;
  sysfs_hash_and_remove(dir_sd, nullptr, attr->name);
  sysfs_put(dir_sd);
}

int sysfs_chmod_file(kobject* kobj, const attribute* attr, u16 mode) {
  const void* ns;
  if (int error = sysfs_attr_ns(kobj, attr, &ns)) return error;
  mutex_guard guard(&sysfs_mutex);
  sysfs_dirent* sd = sysfs_find_dirent(kobj->sd, ns, attr->name);
  if (!sd) return -ENOENT;
  iattr newattrs = {};
  newattrs.ia_mode = static_cast<u16>((mode & S_IALLUGO) | (sd->s_mode & ~S_IALLUGO));
  newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
  newattrs.ia_ctime = current_kernel_time();
  return sysfs_sd_setattr(sd, &newattrs);
}

}  // namespace zelvo
