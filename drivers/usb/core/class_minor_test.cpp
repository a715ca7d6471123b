// Class minors of the USB character major: an interface driver takes a
// minor with a node in "usbmisc", opens of the node reach the driver, and
// the minor is free again once given back.
#include <zelvo/cdev.h>

#include "../../../fs/ktest_vfs.h"
#include "../mass-storage/ktest_usb.h"

namespace zelvo::ktest {
namespace {

int opens;
int counting_open(inode*, file*) {
  ++opens;
  return 0;
}
const file_operations counting_fops = {.open = counting_open};

char* node_path(device*, u16* mode) {
  if (mode) *mode = 0660;
  return kstrdup("zelvo/zt0", GFP_KERNEL);
}

// Opens the character node (180, minor) as a file would be opened.
int open_minor(u32 minor, file* f) {
  ramfs_mount m;
  inode* ino = new_inode(m.sb());
  init_special_inode(ino, S_IFCHR | 0600, MKDEV(180, minor));
  *f = {};
  f->f_inode = ino;
  f->f_op = ino->i_fop;
  int err = f->f_op->open(ino, f);
  if (!err) cdev_put(ino->i_cdev);
  iput(ino);
  return err;
}

KTEST(usb_class, an_interface_takes_a_minor_whose_node_opens_into_its_driver) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
  KASSERT(intf != nullptr);
  run_in_thread([&] {
    usb_class_driver drv = {"usb/zt%d", node_path, &counting_fops, 100};
    KASSERT_EQ(usb_register_dev(intf, &drv), 0);
    KEXPECT_EQ(intf->minor, 100);
    KASSERT(intf->usb_dev != nullptr);
    // A path in the name keeps its last part; the node path is the driver's.
    KEXPECT_STREQ(dev_name(intf->usb_dev), "zt0");
    KEXPECT_EQ(intf->usb_dev->devt, MKDEV(180, 100));
    KEXPECT(intf->usb_dev->parent == &intf->dev);
    u16 mode = 0;
    char* path = intf->usb_dev->class_->devnode(intf->usb_dev, &mode);
    KEXPECT_STREQ(path, "zelvo/zt0");
    KEXPECT_EQ(mode, 0660);
    kfree(path);
    KEXPECT_EQ(usb_register_dev(intf, &drv), -EADDRINUSE);
    file f;
    opens = 0;
    KEXPECT_EQ(open_minor(100, &f), 0);
    KEXPECT(f.f_op == &counting_fops);
    KEXPECT_EQ(opens, 1);
    KEXPECT_EQ(open_minor(101, &f), -ENODEV);
    usb_deregister_dev(intf, &drv);
    KEXPECT_EQ(intf->minor, -1);
    KEXPECT(intf->usb_dev == nullptr);
    KEXPECT_EQ(open_minor(100, &f), -ENODEV);
    KEXPECT_EQ(opens, 1);
  }, 200000, usb_tick);
}

// Requests that cannot be served: no file operations, and no minor free
// from the driver's base on.
KTEST(usb_class, a_driver_without_operations_or_free_minors_is_refused) {
  stick_rig rig;
  KASSERT(rig.ready);
  usb_interface* intf = usb_ifnum_to_if(rig.child(), 0);
  KASSERT(intf != nullptr);
  run_in_thread([&] {
    usb_class_driver no_fops = {"zt%d", nullptr, nullptr, 0};
    KEXPECT_EQ(usb_register_dev(intf, &no_fops), -EINVAL);
    usb_class_driver last = {"zt%d", nullptr, &counting_fops, 255};
    KASSERT_EQ(usb_register_dev(intf, &last), 0);
    KEXPECT_EQ(intf->minor, 255);
    usb_interface other = {};
    other.minor = -1;
    KEXPECT_EQ(usb_register_dev(&other, &last), -EXFULL);
    KEXPECT_EQ(other.minor, -1);
    usb_deregister_dev(intf, &last);
    KEXPECT_EQ(intf->minor, -1);
  }, 200000, usb_tick);
}

}  // namespace
}  // namespace zelvo::ktest
