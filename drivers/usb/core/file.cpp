// USB class minors: interface drivers without a subsystem of their own
// take minors of the USB character major and get a device node in the
// "usbmisc" class. Opening a node hands the file to the owning driver.
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/kref.h>
#include <zelvo/read_write.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "usb_priv.h"

namespace zelvo {

namespace {

constexpr u32 USB_MAJOR = 180, MAX_USB_MINORS = 256;

const file_operations* usb_minors[MAX_USB_MINORS];
rw_semaphore minor_rwsem;
bool minor_rwsem_ready;

// The "usbmisc" class, made on first use and gone with its last user.
struct usb_class_record {
  kref kref_;
  device_class* cls;
};
usb_class_record* usb_class;
struct mutex usb_class_mutex;

int usb_open(inode* inode, file* file) {
  u32 minor = MINOR(inode->i_rdev);
  down_read(&minor_rwsem);
  const file_operations* new_fops = minor < MAX_USB_MINORS ? fops_get(usb_minors[minor]) : nullptr;
  int err = -ENODEV;
  if (new_fops) {
    const file_operations* old_fops = file->f_op;
    file->f_op = new_fops;
    err = new_fops->open ? new_fops->open(inode, file) : -ENODEV;
    if (err) {
      fops_put(file->f_op);
      file->f_op = fops_get(old_fops);
    }
    fops_put(old_fops);
  }
  up_read(&minor_rwsem);
  return err;
}

const file_operations usb_fops = {
    .llseek = noop_llseek,
    .open = usb_open,
};

// The node path the class driver asks for, when it has a devnode hook.
char* usb_devnode(device* dev, u16* mode) {
  auto* drv = static_cast<usb_class_driver*>(dev_get_drvdata(dev));
  if (!drv || !drv->devnode) return nullptr;
  return drv->devnode(dev, mode);
}

int init_usb_class() {
  mutex_lock(&usb_class_mutex);
  int result = 0;
  if (usb_class) {
    kref_get(&usb_class->kref_);
  } else {
    usb_class = static_cast<usb_class_record*>(kmalloc(sizeof(usb_class_record), GFP_KERNEL));
    if (!usb_class) {
      result = -ENOMEM;
    } else {
      kref_init(&usb_class->kref_);
      usb_class->cls = class_create(nullptr, "usbmisc");
      if (IS_ERR(usb_class->cls)) {
        result = static_cast<int>(PTR_ERR(usb_class->cls));
        printk(KERN_ERR "class_create failed for usb devices\n");
        kfree(usb_class);
        usb_class = nullptr;
      } else {
        usb_class->cls->devnode = usb_devnode;
      }
    }
  }
  mutex_unlock(&usb_class_mutex);
  return result;
}

void release_usb_class(kref*) {
  class_destroy(usb_class->cls);
  kfree(usb_class);
  usb_class = nullptr;
}

void destroy_usb_class() {
  mutex_lock(&usb_class_mutex);
  kref_put(&usb_class->kref_, release_usb_class);
  mutex_unlock(&usb_class_mutex);
}

// The node's name: the driver's format of the minor's offset, and of a
// path only its last part.
void node_name(char* name, size_t size, const usb_class_driver* drv, int offset) {
  snprintf(name, size, drv->name, offset);
  const char* slash = strrchr(name, '/');
  if (slash && slash[1]) memmove(name, slash + 1, strlen(slash + 1) + 1);
}

}  // namespace

int usb_major_init() {
  if (!minor_rwsem_ready) {
    init_rwsem(&minor_rwsem);
    mutex_init(&usb_class_mutex);
    minor_rwsem_ready = true;
  }
  int error = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
  if (error < 0) printk(KERN_ERR "Unable to get major %d for usb devices\n", static_cast<int>(USB_MAJOR));
  return error < 0 ? error : 0;
}

void usb_major_cleanup() { __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb"); }

int usb_register_dev(usb_interface* intf, usb_class_driver* class_driver) {
  if (!class_driver->fops) return -EINVAL;
  if (intf->minor >= 0) return -EADDRINUSE;
  int retval = init_usb_class();
  if (retval) return retval;
  down_write(&minor_rwsem);
  int minor = -1;
  for (int m = class_driver->minor_base; m >= 0 && m < static_cast<int>(MAX_USB_MINORS); ++m) {
    if (usb_minors[m]) continue;
    usb_minors[m] = class_driver->fops;
    minor = m;
    break;
  }
  up_write(&minor_rwsem);
  if (minor < 0) {
    destroy_usb_class();
    return -EXFULL;
  }
  intf->minor = minor;
  char name[20];
  node_name(name, sizeof name, class_driver, minor - class_driver->minor_base);
  device* dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, static_cast<u32>(minor)), class_driver,
                              "%s", name);
  if (IS_ERR(dev)) {
    down_write(&minor_rwsem);
    usb_minors[minor] = nullptr;
    intf->minor = -1;
    up_write(&minor_rwsem);
    destroy_usb_class();
    return static_cast<int>(PTR_ERR(dev));
  }
  intf->usb_dev = dev;
  return 0;
}

void usb_deregister_dev(usb_interface* intf, usb_class_driver*) {
  if (intf->minor == -1) return;
  down_write(&minor_rwsem);
  usb_minors[intf->minor] = nullptr;
  up_write(&minor_rwsem);
  device_destroy(usb_class->cls, MKDEV(USB_MAJOR, static_cast<u32>(intf->minor)));
  intf->usb_dev = nullptr;
  intf->minor = -1;
  destroy_usb_class();
}

}  // namespace zelvo
