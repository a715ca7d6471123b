// Character devices: region reservation and its overlap rule, and opening
// device nodes through the map, with the inode's cached device.
#include <zelvo/cdev.h>
#include <zelvo/kmod.h>
#include <zelvo/ktest.h>

#include "../kernel/ktest_tasks.h"
#include "ktest_vfs.h"

namespace zelvo {
namespace {

KTEST(chrdev, regions_reject_overlaps_within_a_major) {
  chrdev_init();
  KASSERT_EQ(register_chrdev_region(MKDEV(60, 0), 64, "first"), 0);
  KASSERT_EQ(register_chrdev_region(MKDEV(60, 100), 8, "late"), 0);
  struct {
    u32 base, count;
    int result;
  } cases[] = {
      {32, 64, -EBUSY}, {16, 8, -EBUSY},  {63, 1, -EBUSY},
      {90, 20, -EBUSY},  // encloses (10, 100, 8) without sharing an end
      {64, 16, 0},       {80, 20, 0},     {108, 1, 0},
  };
  for (const auto& c : cases) {
    KEXPECT_EQ(register_chrdev_region(MKDEV(60, c.base), c.count, "x"), c.result);
    if (!c.result) unregister_chrdev_region(MKDEV(60, c.base), c.count);
  }
  unregister_chrdev_region(MKDEV(60, 0), 64);
  unregister_chrdev_region(MKDEV(60, 100), 8);
  KEXPECT_EQ(register_chrdev_region(MKDEV(60, 0), 128, "free again"), 0);
  unregister_chrdev_region(MKDEV(60, 0), 128);
  KEXPECT_EQ(register_chrdev_region(MKDEV(4095, 0), MINORMASK + 2, "wraps"), -EINVAL);
}

KTEST(chrdev, ranges_split_per_major_and_dynamic_majors_count_down) {
  chrdev_init();
  // Majors of local use, which no driver of the kernel takes: the generic
  // SCSI and console drivers keep theirs once they were started.
  dev_t first = MKDEV(61, MINORMASK - 1);
  KASSERT_EQ(register_chrdev_region(MKDEV(62, 1), 1, "busy"), 0);
  KEXPECT_EQ(register_chrdev_region(first, 4, "cross"), -EBUSY);
  // The major-61 part was given back.
  KEXPECT_EQ(register_chrdev_region(first, 2, "low"), 0);
  unregister_chrdev_region(first, 2);
  unregister_chrdev_region(MKDEV(62, 1), 1);
  KEXPECT_EQ(register_chrdev_region(first, 4, "cross"), 0);
  KEXPECT_EQ(register_chrdev_region(MKDEV(62, 1), 1, "busy"), -EBUSY);
  unregister_chrdev_region(first, 4);
  KEXPECT_EQ(register_chrdev_region(MKDEV(62, 1), 1, "busy"), 0);
  unregister_chrdev_region(MKDEV(62, 1), 1);

  dev_t a, b;
  KASSERT_EQ(alloc_chrdev_region(&a, 5, 2, "dyn"), 0);
  KASSERT_EQ(alloc_chrdev_region(&b, 0, 1, "dyn"), 0);
  KEXPECT_EQ(a, MKDEV(254, 5));
  KEXPECT_EQ(b, MKDEV(253, 0));
  unregister_chrdev_region(a, 2);
  unregister_chrdev_region(b, 1);
}

int driver_opens;
int driver_open(inode*, file*) {
  ++driver_opens;
  return 0;
}
const file_operations driver_fops = {.open = driver_open};

// A character-device node on a private ramfs, opened without a path.
struct chr_node {
  ktest::ramfs_mount m;
  inode* ino;
  explicit chr_node(dev_t dev) : ino(new_inode(m.sb())) { init_special_inode(ino, S_IFCHR | 0600, dev); }
  ~chr_node() { iput(ino); }
  int open(file* f) {
    *f = {};
    f->f_inode = ino;
    f->f_op = ino->i_fop;
    return f->f_op->open(ino, f);
  }
  // What the last put of an opened file does for the device.
  void release() { cdev_put(ino->i_cdev); }
};

KTEST(chrdev, open_caches_the_device_until_it_is_released) {
  chrdev_init();
  chr_node node(MKDEV(30, 2));
  KEXPECT(node.ino->i_fop == &def_chr_fops);
  cdev* old_dev = cdev_alloc();
  KASSERT(old_dev != nullptr);
  old_dev->ops = &driver_fops;
  KASSERT_EQ(cdev_add(old_dev, MKDEV(30, 0), 4), 0);
  driver_opens = 0;
  file f;
  KEXPECT_EQ(node.open(&f), 0);
  KEXPECT(f.f_op == &driver_fops);
  KEXPECT_EQ(driver_opens, 1);
  KEXPECT(node.ino->i_cdev == old_dev);
  // The device goes while a file still holds it; a new one takes its numbers.
  cdev_del(old_dev);
  static cdev new_dev;
  cdev_init(&new_dev, &driver_fops);
  KASSERT_EQ(cdev_add(&new_dev, MKDEV(30, 0), 4), 0);
  KEXPECT(node.ino->i_cdev == old_dev);
  node.release();  // the last reference: the old device forgets the inode
  KEXPECT(node.ino->i_cdev == nullptr);
  KEXPECT_EQ(node.open(&f), 0);
  KEXPECT(node.ino->i_cdev == &new_dev);
  KEXPECT_EQ(driver_opens, 2);
  node.release();
  cdev_del(&new_dev);
}

KTEST(chrdev, unmapped_numbers_ask_for_a_module_then_fail) {
  chrdev_init();
  ktest::tasks_up();
  KASSERT(ktest::run_in_thread([] {
    chr_node node(MKDEV(99, 3));
    u32 requests = usermodehelper_last_request()->count;
    file f;
    KEXPECT_EQ(node.open(&f), -ENXIO);
    const usermodehelper_request* r = usermodehelper_last_request();
    KEXPECT_EQ(r->count > requests, true);
    KEXPECT_EQ(strcmp(r->argv[3], r->count == requests + 1 ? "char-major-99-3" : "char-major-99"), 0);
    KEXPECT_EQ(node.ino->i_cdev == nullptr, true);
  }));
}

KTEST(chrdev, registered_driver_serves_its_numbers_until_unregistered) {
  chrdev_init();
  int major = __register_chrdev(0, 0, 2, "whole", &driver_fops);
  KASSERT(major > 0);
  {
    chr_node node(MKDEV(static_cast<u32>(major), 1));
    file f;
    KEXPECT_EQ(node.open(&f), 0);
    KEXPECT(f.f_op == &driver_fops);
    node.release();
  }
  __unregister_chrdev(static_cast<u32>(major), 0, 2, "whole");
  // The region is free again.
  KEXPECT_EQ(register_chrdev_region(MKDEV(static_cast<u32>(major), 0), 2, "again"), 0);
  unregister_chrdev_region(MKDEV(static_cast<u32>(major), 0), 2);
}

}  // namespace
}  // namespace zelvo
