// Character devices: the registry of reserved number regions (shown in
// /proc/devices) and the map binding numbers to live cdev objects, whose
// operations replace the generic ones when a device node is opened.
#pragma once

#include <zelvo/kdev_t.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>

namespace zelvo {

struct backing_dev_info;
struct file;
struct file_operations;
struct inode;
struct module;
struct seq_file;

struct cdev {
  kobject kobj;
  module* owner;
  const file_operations* ops;
  list_head list;  // inodes caching this device, through their i_devices
  dev_t dev;
  u32 count;
};

// Regions of numbers, one per major touched.
int register_chrdev_region(dev_t from, u32 count, const char* name);
int alloc_chrdev_region(dev_t* dev, u32 baseminor, u32 count, const char* name);
void unregister_chrdev_region(dev_t from, u32 count);
// A region with a cdev of its own carrying fops; the major chosen for
// major 0, else 0; or an error.
int __register_chrdev(u32 major, u32 baseminor, u32 count, const char* name, const file_operations* fops);
void __unregister_chrdev(u32 major, u32 baseminor, u32 count, const char* name);

cdev* cdev_alloc();
void cdev_init(cdev* p, const file_operations* fops);
int cdev_add(cdev* p, dev_t dev, u32 count);
void cdev_del(cdev* p);
kobject* cdev_get(cdev* p);
void cdev_put(cdev* p);

// The operations of character-device inodes: open finds the driver.
extern const file_operations def_chr_fops;
int chrdev_open(inode* inode, file* filp);
// Drops the inode's cached device; called when the inode is evicted.
void cd_forget(inode* inode);
// Prints the regions of hash chain offset ("%3d %s\n" per region).
void chrdev_show(seq_file* f, s64 offset);
inline constexpr int CHRDEV_MAJOR_HASH_SIZE = 255;
// The backing device of character devices that map memory directly.
extern backing_dev_info directly_mappable_cdev_bdi;
void chrdev_init();

}  // namespace zelvo
