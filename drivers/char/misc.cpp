// Misc devices on character major 10: minor allocation (fixed minors, or
// dynamic ones from 63 down), a device per record in the "misc" class, the
// hand-over of opens to the driver's file operations, and /proc/misc.
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/miscdevice.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/read_write.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>

#include "misc_seq.h"

namespace zelvo {

namespace {

constexpr u32 DYNAMIC_MINORS = 64;

list_head misc_list = {&misc_list, &misc_list};
mutex misc_mtx;
// Bit i set: dynamic minor 63 - i is in use.
u32 misc_minors[DYNAMIC_MINORS / 32];

char* misc_devnode(device* dev, u16* mode) {
  auto* c = static_cast<miscdevice*>(dev_get_drvdata(dev));
  if (mode && c->mode) *mode = c->mode;
  if (c->nodename) return kstrdup(c->nodename, GFP_KERNEL);
  return nullptr;
}

device_class misc_class = {.name = "misc", .devnode = nullptr};

const file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

// A record that was never registered may still be all zeroes.
bool registered(const miscdevice* misc) { return misc->list.next && !list_empty(&misc->list); }

// The first registered record with that minor, and its operations pinned;
// null operations when it has none or its module is going away.
const file_operations* find_fops(int minor, miscdevice** found) {
  miscdevice* c;
  list_for_each_entry(c, &misc_list, list) {
    if (c->minor != minor) continue;
    *found = c;
    return fops_get(c->fops);
  }
  return nullptr;
}

void* misc_seq_start(seq_file*, s64* pos) {
  mutex_lock(&misc_mtx);
  return seq_list_start(&misc_list, *pos);
}

void* misc_seq_next(seq_file*, void* v, s64* pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file*, void*) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file* seq, void* v) {
  const miscdevice* p = list_entry(static_cast<list_head*>(v), miscdevice, list);
  seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}

int misc_seq_open(inode*, file* f) { return seq_open(f, &misc_seq_ops); }

const file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

bool misc_ready;

}  // namespace

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_open(inode* inode, file* file) {
  int minor = static_cast<int>(MINOR(inode->i_rdev));
  miscdevice* c = nullptr;
  mutex_lock(&misc_mtx);
  const file_operations* new_fops = find_fops(minor, &c);
  if (!new_fops) {
    // The driver may be a module not loaded yet.
    mutex_unlock(&misc_mtx);
    __request_module(true, "char-major-%d-%d", static_cast<int>(MISC_MAJOR), minor);
    mutex_lock(&misc_mtx);
    new_fops = find_fops(minor, &c);
    if (!new_fops) {
      mutex_unlock(&misc_mtx);
      return -ENODEV;
    }
  }
  int err = 0;
  const file_operations* old_fops = file->f_op;
  file->f_op = new_fops;
  if (new_fops->open) {
    file->private_data = c;
    err = new_fops->open(inode, file);
    if (err) {
      fops_put(file->f_op);
      file->f_op = fops_get(old_fops);
    }
  }
  fops_put(old_fops);
  mutex_unlock(&misc_mtx);
  return err;
}

int misc_register(miscdevice* misc) {
  INIT_LIST_HEAD(&misc->list);
  mutex_lock(&misc_mtx);
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    u32 i = find_next_zero_bit(misc_minors, DYNAMIC_MINORS, 0);
    if (i >= DYNAMIC_MINORS) {
      mutex_unlock(&misc_mtx);
      return -EBUSY;
    }
    misc->minor = static_cast<int>(DYNAMIC_MINORS - 1 - i);
    set_bit(i, misc_minors);
  } else {
    miscdevice* c;
    list_for_each_entry(c, &misc_list, list) {
      if (c->minor == misc->minor) {
        mutex_unlock(&misc_mtx);
        return -EBUSY;
      }
    }
  }
  u32 devt = MKDEV(MISC_MAJOR, static_cast<u32>(misc->minor));
  misc->dev = device_create(&misc_class, misc->parent, devt, misc, "%s", misc->name);
  if (IS_ERR(misc->dev)) {
    int err = static_cast<int>(PTR_ERR(misc->dev));
    if (misc->minor >= 0 && misc->minor < static_cast<int>(DYNAMIC_MINORS))
      clear_bit(DYNAMIC_MINORS - 1 - static_cast<u32>(misc->minor), misc_minors);
    mutex_unlock(&misc_mtx);
    return err;
  }
  list_add(&misc->list, &misc_list);
  mutex_unlock(&misc_mtx);
  return 0;
}

int misc_deregister(miscdevice* misc) {
  if (WARN_ON(!registered(misc))) return -EINVAL;
  mutex_lock(&misc_mtx);
  // The link is left empty, so that a second deregistration is refused
  // rather than unlinking through stale pointers.
  list_del_init(&misc->list);
  device_destroy(&misc_class, MKDEV(MISC_MAJOR, static_cast<u32>(misc->minor)));
  if (misc->minor >= 0 && misc->minor < static_cast<int>(DYNAMIC_MINORS))
    clear_bit(DYNAMIC_MINORS - 1 - static_cast<u32>(misc->minor), misc_minors);
  mutex_unlock(&misc_mtx);
  return 0;
}

int misc_init() {
  if (misc_ready) return 0;
  proc_dir_entry* ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
  int err = class_register(&misc_class);
  if (err) {
    if (ret) remove_proc_entry("misc", nullptr);
    return err;
  }
  if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
    printk("unable to get major %d for misc devices\n", static_cast<int>(MISC_MAJOR));
    class_unregister(&misc_class);
    if (ret) remove_proc_entry("misc", nullptr);
    return -EIO;
  }
  misc_class.devnode = misc_devnode;
  misc_ready = true;
  return 0;
}
subsys_initcall(misc_init);

// For driver modules.
EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);

}  // namespace zelvo
