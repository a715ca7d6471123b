// Block devices over MTD devices: a translation layer registers its table
// of per-sector operations, and the frame gives every MTD device the layer
// accepts a disk whose requests run in a worker of their own.
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct attribute_group;
struct disk_geometry;
struct mtd_blktrans_dev;

struct mtd_blktrans_ops {
  const char* name;
  int major;  // 0: allocated at registration
  int part_bits;
  int blksize;
  int blkshift;  // set at registration

  int (*readsect)(mtd_blktrans_dev* dev, unsigned long block, u8* buffer);
  int (*writesect)(mtd_blktrans_dev* dev, unsigned long block, const u8* buffer);  // none: read-only
  int (*discard)(mtd_blktrans_dev* dev, unsigned long block, unsigned nr_blocks);
  void (*background)(mtd_blktrans_dev* dev);
  int (*getgeo)(mtd_blktrans_dev* dev, disk_geometry* geo);
  int (*flush)(mtd_blktrans_dev* dev);
  int (*open)(mtd_blktrans_dev* dev);
  int (*release)(mtd_blktrans_dev* dev);
  void (*add_mtd)(mtd_blktrans_ops* ops, mtd_device* mtd);
  void (*remove_dev)(mtd_blktrans_dev* dev);

  list_head devs;  // sorted by device number
  list_head list;  // in blktrans_majors
  module* owner;
};

// Embedded at the start of a layer's own per-device record.
struct mtd_blktrans_dev {
  mtd_blktrans_ops* tr;
  list_head list;
  mtd_device* mtd;  // null once the MTD device is gone
  mutex lock;       // serialises requests, opens, closes and the background hook
  int devnum;       // -1 when added: the first free number
  bool bg_stop;
  unsigned long size;  // in layer blocks
  int readonly;
  int open;
  kref ref;
  gendisk* disk;
  attribute_group* disk_attributes;
  workqueue* wq;
  work_struct work;
  blkdev_queue* rq;
  spinlock queue_lock;
  void* priv;
  u32 mode;
};

extern mutex mtd_table_mutex;

int register_mtd_blktrans(mtd_blktrans_ops* tr);
int deregister_mtd_blktrans(mtd_blktrans_ops* tr);
// Both with mtd_table_mutex held.
int add_mtd_blktrans_dev(mtd_blktrans_dev* dev);
int del_mtd_blktrans_dev(mtd_blktrans_dev* dev);
// Whether the background hook should end its idle pass early.
bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev);

// The mtdblock layer, registered at start-up.
int init_mtdblock();

}  // namespace zelvo
