// /proc/devices: positions 0 to 254 list the character-device regions of
// each major-hash slot under one heading; positions 255 to 509 stand for
// the block-device slots under theirs.
#include <zelvo/cdev.h>
#include <zelvo/genhd.h>
#include <zelvo/init.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>

#include "internal.h"

namespace zelvo {

namespace {

constexpr s64 BLKDEV_MAJOR_HASH_SIZE = 255;
constexpr s64 LAST_POSITION = CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE - 1;

int devinfo_show(seq_file* f, void* v) {
  s64 i = *static_cast<s64*>(v);
  if (i < CHRDEV_MAJOR_HASH_SIZE) {
    if (i == 0) seq_puts(f, "Character devices:\n");
    chrdev_show(f, i);
  } else {
    if (i == CHRDEV_MAJOR_HASH_SIZE) seq_puts(f, "\nBlock devices:\n");
    blkdev_show(f, static_cast<int>(i - CHRDEV_MAJOR_HASH_SIZE));
  }
  return 0;
}

void* devinfo_start(seq_file*, s64* pos) { return *pos <= LAST_POSITION ? pos : nullptr; }

void* devinfo_next(seq_file*, void*, s64* pos) {
  ++*pos;
  return *pos <= LAST_POSITION ? pos : nullptr;
}

void devinfo_stop(seq_file*, void*) {}

const seq_operations devinfo_ops = {
    .start = devinfo_start, .stop = devinfo_stop, .next = devinfo_next, .show = devinfo_show};

int devinfo_open(inode*, file* filp) { return seq_open(filp, &devinfo_ops); }

const file_operations proc_devinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = devinfo_open, .release = seq_release};

}  // namespace

int proc_devices_init() {
  proc_create("devices", 0, nullptr, &proc_devinfo_operations);
  return 0;
}
device_initcall(proc_devices_init);

}  // namespace zelvo
