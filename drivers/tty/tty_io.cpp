// Terminal drivers and terminal objects: driver allocation and
// registration with their device numbers and class devices, the creation,
// reuse and destruction of tty_struct records, the open and release paths
// of every terminal node, the per-terminal lock, and start-up.
#include <zelvo/capability.h>
#include <zelvo/cdev.h>
#include <zelvo/console.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/vt_kern.h>

#include "tty_internal.h"

// The console initcall table is a section whose bounds the linker provides
// (none while no console driver registers, hence weak).
extern "C" zelvo::initcall_t __start_con_initcall[] __attribute__((weak));
extern "C" zelvo::initcall_t __stop_con_initcall[] __attribute__((weak));

namespace zelvo {

list_head tty_drivers = {&tty_drivers, &tty_drivers};
mutex tty_mutex;
spinlock tty_files_lock;
tty_driver* console_driver;
device* consdev;
const char ptychar[] = "pqrstuvwxyzabcde";

const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0, 0, 0, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

namespace {

char* tty_devnode(device* dev, u16* mode) {
  if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))) *mode = 0666;
  return nullptr;
}

// A class device with room for its name.
struct tty_class_device {
  device dev;
  char name[64];
};

void tty_device_release(device* dev) { kfree(container_of(dev, tty_class_device, dev)); }

device* tty_class_device_create(u32 devt, device* parent, const char* name, void* drvdata,
                                const attribute_group** groups) {
  auto* cd = static_cast<tty_class_device*>(kzalloc(sizeof(tty_class_device), GFP_KERNEL));
  if (!cd) return static_cast<device*>(ERR_PTR(-ENOMEM));
  strlcpy(cd->name, name, sizeof(cd->name));
  device* dev = &cd->dev;
  dev->devt = devt;
  dev->class_ = &tty_class;
  dev->parent = parent;
  dev->release = tty_device_release;
  dev->init_name = cd->name;
  dev->groups = groups;
  dev_set_drvdata(dev, drvdata);
  int err = device_register(dev);
  if (err) {
    put_device(dev);
    return static_cast<device*>(ERR_PTR(err));
  }
  return dev;
}

void tty_class_device_destroy(u32 devt) {
  device* dev = class_find_device_by_devt(&tty_class, devt);
  if (!dev) return;
  put_device(dev);  // the search's reference
  device_unregister(dev);
}

// The line name of index (with name_base) of a driver.
void tty_line_name(tty_driver* driver, int index, char* p) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    strcpy(p, driver->name);
  else
    sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

void pty_line_name(tty_driver* driver, int index, char* p) {
  int i = index + driver->name_base;
  sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf], i & 0xf);
}

void destruct_tty_driver(kref* k) {
  tty_driver* driver = container_of(k, tty_driver, kref_);
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    if (driver->termios) {
      for (u32 i = 0; i < driver->num; ++i) {
        kfree(driver->termios[i]);
        driver->termios[i] = nullptr;
      }
    }
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
      for (u32 i = 0; i < driver->num; ++i) tty_unregister_device(driver, i);
    proc_tty_unregister_driver(driver);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(&driver->cdevs[0]);
  }
  kfree(driver->cdevs);
  kfree(driver->ports);
  kfree(driver->termios);
  kfree(driver->ttys);
  driver->magic = 0;
  kfree(driver);
}

void tty_cdev_init(tty_driver* driver, cdev* c) {
  cdev_init(c, &tty_fops);
  c->owner = driver->owner;
}

}  // namespace

device_class tty_class = {.name = "tty", .devnode = tty_devnode};

// ---- Drivers ---------------------------------------------------------------------

tty_driver* __tty_alloc_driver(u32 lines, module* owner, u32 flags) {
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
    return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
  auto* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
  if (!driver) return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
  kref_init(&driver->kref_);
  driver->magic = TTY_DRIVER_MAGIC;
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;
  INIT_LIST_HEAD(&driver->tty_drivers);
  bool ok = true;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->ttys = static_cast<tty_struct**>(kcalloc(lines, sizeof(tty_struct*), GFP_KERNEL));
    driver->termios = static_cast<ktermios**>(kcalloc(lines, sizeof(ktermios*), GFP_KERNEL));
    ok = driver->ttys && driver->termios;
  }
  u32 cdevs = lines;
  if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->ports = static_cast<tty_port**>(kcalloc(lines, sizeof(tty_port*), GFP_KERNEL));
    ok = ok && driver->ports;
  } else {
    cdevs = 1;
  }
  driver->cdevs = static_cast<cdev*>(kcalloc(cdevs, sizeof(cdev), GFP_KERNEL));
  if (!ok || !driver->cdevs) {
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
    return static_cast<tty_driver*>(ERR_PTR(-ENOMEM));
  }
  return driver;
}

void tty_set_operations(tty_driver* driver, const tty_operations* op) { driver->ops = op; }

tty_driver* tty_driver_kref_get(tty_driver* driver) {
  kref_get(&driver->kref_);
  return driver;
}

void tty_driver_kref_put(tty_driver* driver) { kref_put(&driver->kref_, destruct_tty_driver); }

int tty_register_driver(tty_driver* driver) {
  u32 dev;
  int error;
  if (!driver->major) {
    error = alloc_chrdev_region(&dev, static_cast<u32>(driver->minor_start), driver->num, driver->name);
    if (!error) {
      driver->major = static_cast<int>(MAJOR(dev));
      driver->minor_start = static_cast<int>(MINOR(dev));
    }
  } else {
    dev = MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->minor_start));
    error = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (error < 0) return error;
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    tty_cdev_init(driver, &driver->cdevs[0]);
    error = cdev_add(&driver->cdevs[0], dev, driver->num);
    if (error) {
      unregister_chrdev_region(dev, driver->num);
      return error;
    }
  }
  mutex_lock(&tty_mutex);
  list_add(&driver->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (u32 i = 0; i < driver->num; ++i) {
      device* d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        error = static_cast<int>(PTR_ERR(d));
        while (i--) tty_unregister_device(driver, i);
        mutex_lock(&tty_mutex);
        list_del(&driver->tty_drivers);
        mutex_unlock(&tty_mutex);
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(&driver->cdevs[0]);
        unregister_chrdev_region(dev, driver->num);
        return error;
      }
    }
  }
  proc_tty_register_driver(driver);
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;
}

int tty_unregister_driver(tty_driver* driver) {
  unregister_chrdev_region(MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->minor_start)), driver->num);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

device* tty_register_device(tty_driver* driver, u32 index, device* parent) {
  return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

device* tty_register_device_attr(tty_driver* driver, u32 index, device* parent, void* drvdata,
                                 const attribute_group** groups) {
  if (index >= driver->num) {
    printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", static_cast<int>(index));
    return static_cast<device*>(ERR_PTR(-EINVAL));
  }
  char name[64];
  if (driver->type == TTY_DRIVER_TYPE_PTY)
    pty_line_name(driver, static_cast<int>(index), name);
  else
    tty_line_name(driver, static_cast<int>(index), name);
  u32 devt = MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->minor_start)) + index;
  bool own_cdev = !(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC);
  if (own_cdev) {
    tty_cdev_init(driver, &driver->cdevs[index]);
    int err = cdev_add(&driver->cdevs[index], devt, 1);
    if (err) return static_cast<device*>(ERR_PTR(err));
  }
  device* dev = tty_class_device_create(devt, parent, name, drvdata, groups);
  if (IS_ERR(dev) && own_cdev) cdev_del(&driver->cdevs[index]);
  return dev;
}

void tty_unregister_device(tty_driver* driver, u32 index) {
  tty_class_device_destroy(MKDEV(static_cast<u32>(driver->major), static_cast<u32>(driver->minor_start)) + index);
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) cdev_del(&driver->cdevs[index]);
}

// ---- Names and checks ----------------------------------------------------------------

char* tty_name(tty_struct* tty, char* buf) {
  if (!tty)
    strcpy(buf, "NULL tty");
  else
    strcpy(buf, tty->name);
  return buf;
}

u32 tty_devnum(tty_struct* tty) {
  return MKDEV(static_cast<u32>(tty->driver->major), static_cast<u32>(tty->driver->minor_start)) +
         static_cast<u32>(tty->index);
}

tty_struct* tty_pair_get_tty(tty_struct* tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) return tty->link;
  return tty;
}

tty_struct* tty_pair_get_pty(tty_struct* tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) return tty;
  return tty->link;
}

int tty_paranoia_check(tty_struct* tty, inode* ino, const char* routine) {
  u32 rdev = ino ? ino->i_rdev : 0;
  if (!tty) {
    printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", MAJOR(rdev), MINOR(rdev), routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", MAJOR(rdev), MINOR(rdev), routine);
    return 1;
  }
  return 0;
}

int check_tty_count(tty_struct* tty, const char* routine) {
  int count = 0;
  spin_lock(&tty_files_lock);
  list_head* p;
  for (p = tty->tty_files.next; p != &tty->tty_files; p = p->next) ++count;
  spin_unlock(&tty_files_lock);
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
      tty->link->count)
    ++count;
  if (tty->count != count) {
    printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count, count,
           routine);
    return count;
  }
  return 0;
}

// ---- Per-file records ----------------------------------------------------------------

int tty_alloc_file(file* filp) {
  auto* priv = static_cast<tty_file_private*>(kmalloc(sizeof(tty_file_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  INIT_LIST_HEAD(&priv->list);
  priv->tty = nullptr;
  priv->file_ = filp;
  filp->private_data = priv;
  return 0;
}

void tty_add_file(tty_struct* tty, file* filp) {
  auto* priv = static_cast<tty_file_private*>(filp->private_data);
  priv->tty = tty;
  priv->file_ = filp;
  spin_lock(&tty_files_lock);
  list_add(&priv->list, &tty->tty_files);
  spin_unlock(&tty_files_lock);
}

void tty_free_file(file* filp) {
  kfree(filp->private_data);
  filp->private_data = nullptr;
}

tty_struct* file_tty(file* filp) {
  auto* priv = static_cast<tty_file_private*>(filp->private_data);
  return priv ? priv->tty : nullptr;
}

namespace {
void tty_del_file(file* filp) {
  auto* priv = static_cast<tty_file_private*>(filp->private_data);
  spin_lock(&tty_files_lock);
  list_del(&priv->list);
  spin_unlock(&tty_files_lock);
  tty_free_file(filp);
}
}  // namespace

// ---- The per-terminal lock ---------------------------------------------------------------

void tty_lock(tty_struct* tty) {
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_ERR "L Bad %p\n", static_cast<void*>(tty));
    WARN_ON(true);
    return;
  }
  tty_kref_get(tty);
  mutex_lock(&tty->legacy_mutex);
}

void tty_unlock(tty_struct* tty) {
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_ERR "U Bad %p\n", static_cast<void*>(tty));
    WARN_ON(true);
    return;
  }
  mutex_unlock(&tty->legacy_mutex);
  tty_kref_put(tty);
}

void tty_lock_pair(tty_struct* tty, tty_struct* other) {
  if (!other || tty == other) {
    tty_lock(tty);
    return;
  }
  if (tty < other) {
    tty_lock(tty);
    tty_lock(other);
  } else {
    tty_lock(other);
    tty_lock(tty);
  }
}

void tty_unlock_pair(tty_struct* tty, tty_struct* other) {
  tty_unlock(tty);
  if (other && other != tty) tty_unlock(other);
}

// ---- Terminal records -------------------------------------------------------------------

tty_struct* alloc_tty_struct() { return static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL)); }

void initialize_tty_struct(tty_struct* tty, tty_driver* driver, int idx) {
  memset(tty, 0, sizeof(*tty));
  kref_init(&tty->kref_);
  tty->magic = TTY_MAGIC;
  tty_ldisc_init(tty);
  tty->session = nullptr;
  tty->pgrp = nullptr;
  mutex_init(&tty->legacy_mutex);
  mutex_init(&tty->termios_mutex);
  mutex_init(&tty->ldisc_mutex);
  mutex_init(&tty->atomic_write_lock);
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  spin_lock_init(&tty->ctrl_lock);
  INIT_LIST_HEAD(&tty->tty_files);
  INIT_WORK(&tty->SAK_work, do_SAK_work);
  tty->driver = driver;
  tty->ops = driver->ops;
  tty->index = idx;
  if (driver->type == TTY_DRIVER_TYPE_PTY)
    pty_line_name(driver, idx, tty->name);
  else
    tty_line_name(driver, idx, tty->name);
  tty->dev = class_find_device_by_devt(&tty_class, tty_devnum(tty));
}

void deinitialize_tty_struct(tty_struct* tty) { tty_ldisc_deinit(tty); }

void free_tty_struct(tty_struct* tty) {
  if (!tty) return;
  put_device(tty->dev);
  kfree(tty->write_buf);
  tty->magic = TTY_FREED_MAGIC;
  kfree(tty);
}

int tty_init_termios(tty_struct* tty) {
  int idx = tty->index;
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    tty->termios = tty->driver->init_termios;
  } else {
    ktermios* tp = tty->driver->termios ? tty->driver->termios[idx] : nullptr;
    tty->termios = tp ? *tp : tty->driver->init_termios;
  }
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
  return 0;
}

int tty_standard_install(tty_driver* driver, tty_struct* tty) {
  int ret = tty_init_termios(tty);
  if (ret) return ret;
  tty_driver_kref_get(driver);
  ++tty->count;
  driver->ttys[tty->index] = tty;
  return 0;
}

namespace {

int tty_driver_install_tty(tty_driver* driver, tty_struct* tty) {
  return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty) {
  if (driver->ops->remove)
    driver->ops->remove(driver, tty);
  else
    driver->ttys[tty->index] = nullptr;
}

tty_struct* tty_driver_lookup_tty(tty_driver* driver, inode* ino, int idx) {
  if (driver->ops->lookup) return driver->ops->lookup(driver, ino, idx);
  return driver->ttys ? driver->ttys[idx] : nullptr;
}

// The settings survive the terminal in the driver's table.
void tty_save_termios(tty_struct* tty) {
  int idx = tty->index;
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios) return;
  ktermios* tp = tty->driver->termios[idx];
  if (!tp) {
    tp = static_cast<ktermios*>(kmalloc(sizeof(ktermios), GFP_KERNEL));
    if (!tp) {
      printk(KERN_WARNING "tty: no memory to save termios state.\n");
      return;
    }
    tty->driver->termios[idx] = tp;
  }
  *tp = tty->termios;
}

void release_one_tty(work_struct* work) {
  tty_struct* tty = container_of(work, tty_struct, hangup_work);
  tty_driver* driver = tty->driver;
  module* owner = driver->owner;
  if (tty->ops->cleanup) tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(owner);
  spin_lock(&tty_files_lock);
  list_del_init(&tty->tty_files);
  spin_unlock(&tty_files_lock);
  put_pid(tty->pgrp);
  put_pid(tty->session);
  // A terminal whose discipline never opened still holds its binding.
  if (tty->ldisc) tty_ldisc_deinit(tty);
  free_tty_struct(tty);
}

void queue_release_one_tty(kref* k) {
  tty_struct* tty = container_of(k, tty_struct, kref_);
  // Freed from a worker, away from the caller's locks and interrupt context.
  INIT_WORK(&tty->hangup_work, release_one_tty);
  schedule_work(&tty->hangup_work);
}

DEFINE_RATELIMIT_STATE(tty_init_dev_rs, 5 * HZ, 10);

}  // namespace

tty_struct* tty_kref_get(tty_struct* tty) {
  if (tty) kref_get(&tty->kref_);
  return tty;
}

void tty_kref_put(tty_struct* tty) {
  if (tty) kref_put(&tty->kref_, queue_release_one_tty);
}

tty_struct* tty_init_dev(tty_driver* driver, int idx) {
  if (!try_module_get(driver->owner)) return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
  tty_struct* tty = alloc_tty_struct();
  if (!tty) {
    module_put(driver->owner);
    return static_cast<tty_struct*>(ERR_PTR(-ENOMEM));
  }
  initialize_tty_struct(tty, driver, idx);
  tty_lock(tty);
  int retval = tty_driver_install_tty(driver, tty);
  if (retval < 0) {
    tty_unlock(tty);
    deinitialize_tty_struct(tty);
    free_tty_struct(tty);
    module_put(driver->owner);
    return static_cast<tty_struct*>(ERR_PTR(retval));
  }
  if (!tty->port) tty->port = driver->ports ? driver->ports[idx] : nullptr;
  if (!tty->port) {
    if (__printk_ratelimit("tty_init_dev"))
      printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
             "tty_init_dev", driver->name);
  } else {
    tty->port->itty = tty;
  }
  retval = tty_ldisc_setup(tty, tty->link);
  if (retval) {
    tty_unlock(tty);
    if (___ratelimit(&tty_init_dev_rs, "tty_init_dev"))
      printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
    release_tty(tty, idx);
    return static_cast<tty_struct*>(ERR_PTR(retval));
  }
  return tty;
}

void release_tty(tty_struct* tty, int idx) {
  WARN_ON(tty->index != idx);
  if (tty->ops->shutdown) tty->ops->shutdown(tty);
  tty_save_termios(tty);
  tty_driver_remove_tty(tty->driver, tty);
  if (tty->port) tty->port->itty = nullptr;
  if (tty->link) tty_kref_put(tty->link);
  tty_kref_put(tty);
}

// ---- Open ---------------------------------------------------------------------------------

tty_struct* get_current_tty() {
  task_struct* cur = get_current();
  u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
  tty_struct* tty = tty_kref_get(cur->signal->tty);
  spin_unlock_irqrestore(&cur->sighand->siglock, flags);
  return tty;
}

namespace {

// The driver whose range holds device, with a reference, and the index.
tty_driver* get_tty_driver(u32 device, int* index) {
  tty_driver* p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    u32 base = MKDEV(static_cast<u32>(p->major), static_cast<u32>(p->minor_start));
    if (device < base || device >= base + p->num) continue;
    *index = static_cast<int>(device - base);
    return tty_driver_kref_get(p);
  }
  return nullptr;
}

// Reopen of a live terminal, with its lock held.
int tty_reopen(tty_struct* tty) {
  tty_driver* driver = tty->driver;
  if (tty_flag(tty, TTY_CLOSING) || tty_flag(tty, TTY_HUPPING) || tty_flag(tty, TTY_LDISC_CHANGING)) return -EIO;
  if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
    if (tty->count) return -EIO;
    tty->link->count++;
  }
  tty->count++;
  return 0;
}

bool is_pty_master(tty_struct* tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Finds or creates the terminal of an open; tty_mutex is held. Sets
// noctty for the nodes that never become a controlling terminal.
tty_struct* tty_open_find(inode* ino, file* filp, u32 device, bool* noctty) {
  tty_driver* driver = nullptr;
  int index = -1;
  if (device == MKDEV(TTYAUX_MAJOR, 0)) {
    tty_struct* tty = get_current_tty();
    if (!tty) return static_cast<tty_struct*>(ERR_PTR(-ENXIO));
    filp->f_flags |= O_NONBLOCK;
    *noctty = true;
    // tty_mutex keeps it alive.
    tty_kref_put(tty);
    tty_lock(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
      tty_unlock(tty);
      return static_cast<tty_struct*>(ERR_PTR(retval));
    }
    return tty;
  }
  if (device == MKDEV(TTY_MAJOR, 0)) {
    if (!console_driver) return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    driver = tty_driver_kref_get(console_driver);
    index = fg_console;
    *noctty = true;
  } else if (device == MKDEV(TTYAUX_MAJOR, 1)) {
    tty_driver* console = console_device(&index);
    if (!console) return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
    driver = tty_driver_kref_get(console);
    filp->f_flags |= O_NONBLOCK;
    *noctty = true;
  } else {
    driver = get_tty_driver(device, &index);
    if (!driver) return static_cast<tty_struct*>(ERR_PTR(-ENODEV));
  }
  tty_struct* tty = tty_driver_lookup_tty(driver, ino, index);
  if (IS_ERR(tty)) {
    tty_driver_kref_put(driver);
    return tty;
  }
  if (tty) {
    tty_lock(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
      tty_unlock(tty);
      tty = static_cast<tty_struct*>(ERR_PTR(retval));
    }
  } else {
    tty = tty_init_dev(driver, index);
  }
  tty_driver_kref_put(driver);
  return tty;
}

}  // namespace

int tty_open(inode* ino, file* filp) {
  u32 device = ino->i_rdev;
  u32 saved_flags = filp->f_flags;
  nonseekable_open(ino, filp);
  for (;;) {
    int retval = tty_alloc_file(filp);
    if (retval) return -ENOMEM;
    bool noctty = filp->f_flags & O_NOCTTY;
    mutex_lock(&tty_mutex);
    tty_struct* tty = tty_open_find(ino, filp, device, &noctty);
    mutex_unlock(&tty_mutex);
    if (IS_ERR(tty)) {
      filp->f_flags = saved_flags;
      tty_free_file(filp);
      return static_cast<int>(PTR_ERR(tty));
    }
    tty_add_file(tty, filp);
    check_tty_count(tty, "tty_open");
    if (is_pty_master(tty)) noctty = true;
    retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;
    if (!retval && tty_flag(tty, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN)) retval = -EBUSY;
    if (retval) {
      tty_unlock(tty);
      tty_release(ino, filp);
      if (retval != -ERESTARTSYS) return retval;
      if (signal_pending(get_current())) return retval;
      schedule();
      // A hangup may have given the file the hung-up operations.
      if (filp->f_op == &hung_up_tty_fops) filp->f_op = &tty_fops;
      continue;
    }
    tty_unlock(tty);
    mutex_lock(&tty_mutex);
    tty_lock(tty);
    task_struct* cur = get_current();
    u32 flags = spin_lock_irqsave(&cur->sighand->siglock);
    if (!noctty && cur->signal->leader && !cur->signal->tty && !tty->session) __proc_set_tty(cur, tty);
    spin_unlock_irqrestore(&cur->sighand->siglock, flags);
    tty_unlock(tty);
    mutex_unlock(&tty_mutex);
    return 0;
  }
}

// ---- Release ------------------------------------------------------------------------------

namespace {

int tty_release_checks(tty_struct* tty, tty_struct* o_tty, int idx) {
  if (idx < 0 || static_cast<u32>(idx) >= tty->driver->num) {
    printk(KERN_DEBUG "%s: bad idx when trying to free (%s)\n", "tty_release_checks", tty->name);
    return -1;
  }
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) return 0;
  if (tty != tty->driver->ttys[idx]) {
    printk(KERN_DEBUG "%s: driver.table[%d] not tty for (%s)\n", "tty_release_checks", idx, tty->name);
    return -1;
  }
  if (tty->driver->other) {
    if (o_tty != tty->driver->other->ttys[idx]) {
      printk(KERN_DEBUG "%s: other->table[%d] not o_tty for (%s)\n", "tty_release_checks", idx, tty->name);
      return -1;
    }
    if (o_tty->link != tty) {
      printk(KERN_DEBUG "%s: bad pty pointers\n", "tty_release_checks");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int tty_release(inode* ino, file* filp) {
  tty_struct* tty = file_tty(filp);
  if (tty_paranoia_check(tty, ino, "tty_release")) return 0;
  tty_lock(tty);
  check_tty_count(tty, "tty_release");
  bool pty_master = is_pty_master(tty);
  int idx = tty->index;
  tty_struct* o_tty = tty->link;
  if (tty_release_checks(tty, o_tty, idx)) {
    tty_unlock(tty);
    return 0;
  }
  if (tty->ops->close) tty->ops->close(tty, filp);
  tty_unlock(tty);
  bool tty_closing, o_tty_closing;
  for (;;) {
    mutex_lock(&tty_mutex);
    tty_lock_pair(tty, o_tty);
    tty_closing = tty->count <= 1;
    o_tty_closing = o_tty && (o_tty->count <= (pty_master ? 1 : 0));
    bool do_sleep = false;
    if (tty_closing) {
      if (waitqueue_active(&tty->read_wait)) {
        tty_wake_up_poll(&tty->read_wait, TTY_POLLIN);
        do_sleep = true;
      }
      if (waitqueue_active(&tty->write_wait)) {
        tty_wake_up_poll(&tty->write_wait, TTY_POLLOUT);
        do_sleep = true;
      }
    }
    if (o_tty_closing) {
      if (waitqueue_active(&o_tty->read_wait)) {
        tty_wake_up_poll(&o_tty->read_wait, TTY_POLLIN);
        do_sleep = true;
      }
      if (waitqueue_active(&o_tty->write_wait)) {
        tty_wake_up_poll(&o_tty->write_wait, TTY_POLLOUT);
        do_sleep = true;
      }
    }
    if (!do_sleep) break;
    printk(KERN_WARNING "%s: %s: read/write wait queue active!\n", "tty_release", tty->name);
    tty_unlock_pair(tty, o_tty);
    mutex_unlock(&tty_mutex);
    schedule();
  }
  if (pty_master) {
    if (--o_tty->count < 0) {
      printk(KERN_WARNING "%s: bad pty slave count (%d) for %s\n", "tty_release", o_tty->count, o_tty->name);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    printk(KERN_WARNING "%s: bad tty->count (%d) for %s\n", "tty_release", tty->count, tty->name);
    tty->count = 0;
  }
  tty_del_file(filp);
  if (tty_closing) set_bit(TTY_CLOSING, &tty->flags);
  if (o_tty_closing) set_bit(TTY_CLOSING, &o_tty->flags);
  if (tty_closing || o_tty_closing) {
    read_lock(&tasklist_lock);
    session_clear_tty(tty->session);
    if (o_tty) session_clear_tty(o_tty->session);
    read_unlock(&tasklist_lock);
  }
  mutex_unlock(&tty_mutex);
  tty_unlock_pair(tty, o_tty);
  if (!tty_closing || (o_tty && !o_tty_closing)) return 0;
  tty_ldisc_release(tty, o_tty);
  mutex_lock(&tty_mutex);
  release_tty(tty, idx);
  mutex_unlock(&tty_mutex);
  return 0;
}

// ---- File operations tables -------------------------------------------------------------

const file_operations tty_fops = {
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

const file_operations console_fops = {
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

void tty_default_fops(file_operations* fops) { *fops = tty_fops; }

// ---- Start-up ---------------------------------------------------------------------------

namespace {

int tty_class_init() { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

cdev tty_cdev, console_cdev;

long show_cons_active(device*, device_attribute*, char* buf) {
  console* cs[16];
  int n = 0;
  console_lock();
  for (console* c = console_drivers; c && n < 16; c = c->next) {
    if (!c->device || !c->write) continue;
    if (!(c->flags & CONSOLE_ENABLED)) continue;
    cs[n++] = c;
  }
  long count = 0;
  while (n--) count += sprintf(buf + count, "%s%d%c", cs[n]->name, cs[n]->index, n ? ' ' : '\n');
  console_unlock();
  return count;
}

device_attribute dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};

}  // namespace

void console_sysfs_notify() {
  if (consdev) sysfs_notify(&consdev->kobj, nullptr, "active");
}

void console_init() {
  tty_ldisc_begin();
  for (initcall_t* call = __start_con_initcall; call < __stop_con_initcall; ++call) (*call)();
}

void tty_init() {
  cdev_init(&tty_cdev, &tty_fops);
  if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  tty_class_device_create(MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty", nullptr, nullptr);
  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  device* dev = tty_class_device_create(MKDEV(TTYAUX_MAJOR, 1), nullptr, "console", nullptr, nullptr);
  if (IS_ERR(dev)) {
    consdev = nullptr;
  } else {
    consdev = dev;
    if (device_create_file(consdev, &dev_attr_active) < 0) printk(KERN_WARNING "Couldn't create console attribute\n");
  }
  vty_init(&console_fops);
}


}  // namespace zelvo
