// Disks: the block major registry, device-number allocation, the disk life
// cycle, its partition table, lookups by number and by name, and the
// boot-time partition listing.
#include <zelvo/genhd.h>

#include "blk.h"
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

device_class block_class = {.name = "block", .devnode = nullptr};

namespace {

constexpr u32 BLKDEV_MAJOR_HASH_SIZE = 255;
constexpr u32 NR_EXT_DEVT = 1u << MINORBITS;

struct blk_major_name {
  blk_major_name* next;
  u32 major;
  char name[16];
};

blk_major_name* major_names[BLKDEV_MAJOR_HASH_SIZE];
mutex block_class_lock;
mutex ext_devt_mutex;
idr ext_devt_idr;

u32 major_to_index(u32 major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

void disk_release(device* dev) {
  gendisk* disk = container_of(dev, gendisk, part0.__dev);
  kfree(disk->part_tbl);
  // add_disk took the queue reference and gave the disk its number.
  if (disk->queue && dev->devt) blk_put_queue(disk->queue);
  kfree(disk);
}

}  // namespace

device_type disk_type = {.name = "disk", .release = disk_release};
device_type part_type = {.name = "partition"};

namespace {

gendisk* dev_to_disk(device* dev) { return container_of(dev, gendisk, part0.__dev); }

// Runs fn on every added disk in registration order until it returns true;
// the disk found that way, or null.
template <typename Fn> gendisk* find_disk(Fn fn) {
  gendisk* found = nullptr;
  if (!block_class.p) return nullptr;
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device* dev = class_dev_iter_next(&iter)) {
    if (fn(dev_to_disk(dev))) {
      found = dev_to_disk(dev);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return found;
}

char* block_devnode(device* dev, u16* mode) {
  if (dev->type != &disk_type) return nullptr;
  gendisk* disk = dev_to_disk(dev);
  return disk->devnode ? disk->devnode(disk, mode) : nullptr;
}

gendisk* get_disk(gendisk* disk) {
  if (!disk->fops) return nullptr;
  get_device(disk_to_dev(disk));
  return disk;
}

}  // namespace

gendisk* disk_at_index(s64 index) {
  s64 seen = 0;
  gendisk* disk = find_disk([&](gendisk*) { return seen++ == index; });
  if (disk) get_device(disk_to_dev(disk));
  return disk;
}

int register_blkdev(u32 major, const char* name) {
  mutex_lock(&block_class_lock);
  int ret = 0;
  if (major == 0) {
    u32 index;
    for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
      if (!major_names[index]) break;
    if (index == 0) {
      printk("register_blkdev: failed to get major for %s\n", name);
      mutex_unlock(&block_class_lock);
      return -EBUSY;
    }
    major = index;
    ret = static_cast<int>(major);
  }
  auto* p = static_cast<blk_major_name*>(kmalloc(sizeof(blk_major_name), GFP_KERNEL));
  if (!p) {
    mutex_unlock(&block_class_lock);
    return -ENOMEM;
  }
  p->major = major;
  strncpy(p->name, name, sizeof(p->name) - 1);
  p->name[sizeof(p->name) - 1] = '\0';
  p->next = nullptr;
  blk_major_name** n = &major_names[major_to_index(major)];
  for (; *n; n = &(*n)->next)
    if ((*n)->major == major) break;
  if (!*n) {
    *n = p;
  } else {
    printk("register_blkdev: cannot get major %d for %s\n", major, name);
    kfree(p);
    ret = -EBUSY;
  }
  mutex_unlock(&block_class_lock);
  return ret;
}

void unregister_blkdev(u32 major, const char* name) {
  mutex_lock(&block_class_lock);
  blk_major_name** n = &major_names[major_to_index(major)];
  for (; *n; n = &(*n)->next)
    if ((*n)->major == major) break;
  blk_major_name* p = nullptr;
  if (!*n || strcmp((*n)->name, name)) {
    WARN_ON(1);
  } else {
    p = *n;
    *n = p->next;
  }
  mutex_unlock(&block_class_lock);
  kfree(p);
}

void blkdev_show(seq_file* seqf, int offset) {
  if (offset < 0 || static_cast<u32>(offset) >= BLKDEV_MAJOR_HASH_SIZE) return;
  mutex_lock(&block_class_lock);
  for (blk_major_name* dp = major_names[offset]; dp; dp = dp->next) seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
  mutex_unlock(&block_class_lock);
}

int blk_alloc_devt(hd_struct* part, dev_t* devt) {
  gendisk* disk = part->disk;
  if (part->partno < disk->minors) {
    *devt = MKDEV(static_cast<u32>(disk->major), static_cast<u32>(disk->first_minor + part->partno));
    return 0;
  }
  mutex_lock(&ext_devt_mutex);
  int idx = idr_alloc(&ext_devt_idr, part, 0, static_cast<int>(NR_EXT_DEVT), GFP_KERNEL);
  mutex_unlock(&ext_devt_mutex);
  if (idx == -ENOSPC) return -EBUSY;
  if (idx < 0) return idx;
  *devt = MKDEV(BLOCK_EXT_MAJOR, static_cast<u32>(idx));
  return 0;
}

void blk_free_devt(dev_t devt) {
  if (devt == 0 || MAJOR(devt) != BLOCK_EXT_MAJOR) return;
  mutex_lock(&ext_devt_mutex);
  idr_remove(&ext_devt_idr, static_cast<int>(MINOR(devt)));
  mutex_unlock(&ext_devt_mutex);
}

int disk_expand_part_tbl(gendisk* disk, int partno) {
  disk_part_tbl* old = disk->part_tbl;
  int target = partno + 1;
  if (disk_max_parts(disk) && target > disk_max_parts(disk)) return -EINVAL;
  if (old && static_cast<int>(old->len) >= target) return 0;
  auto* tbl = static_cast<disk_part_tbl*>(
      kzalloc(sizeof(disk_part_tbl) + static_cast<u32>(target) * sizeof(hd_struct*), GFP_KERNEL));
  if (!tbl) return -ENOMEM;
  tbl->len = static_cast<u32>(target);
  if (old) memcpy(tbl->part, old->part, old->len * sizeof(hd_struct*));
  disk->part_tbl = tbl;
  if (old) {
    synchronize_rcu();
    kfree(old);
  }
  return 0;
}

gendisk* alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

gendisk* alloc_disk_node(int minors, int node_id) {
  auto* disk = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
  if (!disk) return nullptr;
  disk->node_id = node_id;
  if (disk_expand_part_tbl(disk, 0)) {
    kfree(disk);
    return nullptr;
  }
  disk->part_tbl->part[0] = &disk->part0;
  disk->part0.disk = disk;
  atomic_set(&disk->part0.ref, 1);
  disk->minors = minors;
  device* dev = disk_to_dev(disk);
  device_initialize(dev);
  dev->class_ = &block_class;
  dev->type = &disk_type;
  return disk;
}

void add_disk(gendisk* disk) {
  WARN_ON(disk->minors && !(disk->major || disk->first_minor));
  WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
  disk->flags |= GENHD_FL_UP;
  dev_t devt;
  if (blk_alloc_devt(&disk->part0, &devt)) {
    WARN_ON(1);
    return;
  }
  disk_to_dev(disk)->devt = devt;
  disk->major = static_cast<int>(MAJOR(devt));
  disk->first_minor = static_cast<int>(MINOR(devt));
  device* dev = disk_to_dev(disk);
  dev->parent = disk->driverfs_dev;
  dev->init_name = disk->disk_name;
  device_add(dev);
  // The disk holds its queue for its lifetime.
  if (disk->queue) WARN_ON_ONCE(!blk_get_queue(disk->queue));
}

void del_gendisk(gendisk* disk) {
  set_capacity(disk, 0);
  disk->flags &= ~GENHD_FL_UP;
  disk->part0.dkstats = disk_stats{};
  disk->part0.stamp = 0;
  disk->driverfs_dev = nullptr;
  device_del(disk_to_dev(disk));
  blk_free_devt(disk_to_dev(disk)->devt);
}

void put_disk(gendisk* disk) {
  if (disk) put_device(disk_to_dev(disk));
}

void hd_struct_put(hd_struct* part) {
  // Only the whole-disk partition exists so far; it goes with its disk.
  atomic_sub(1, &part->ref);
}

hd_struct* disk_get_part(gendisk* disk, int partno) {
  if (partno < 0) return nullptr;
  disk_part_tbl* ptbl = disk->part_tbl;
  if (!ptbl || static_cast<u32>(partno) >= ptbl->len) return nullptr;
  hd_struct* part = ptbl->part[partno];
  if (part) get_device(part_to_dev(part));
  return part;
}

void disk_put_part(hd_struct* part) {
  if (part) put_device(part_to_dev(part));
}

hd_struct* disk_map_sector_rcu(gendisk* disk, u64 sector) {
  disk_part_tbl* ptbl = disk->part_tbl;
  auto covers = [sector](hd_struct* p) { return p && p->start_sect <= sector && sector < p->start_sect + p->nr_sects; };
  if (covers(ptbl->last_lookup)) return ptbl->last_lookup;
  for (u32 i = 1; i < ptbl->len; ++i) {
    hd_struct* part = ptbl->part[i];
    if (covers(part)) {
      ptbl->last_lookup = part;
      return part;
    }
  }
  return &disk->part0;
}

char* disk_name(gendisk* hd, int partno, char* buf) {
  if (!partno) snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
  else if (isdigit(hd->disk_name[strlen(hd->disk_name) - 1])) snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
  else snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
  return buf;
}

const char* __bdevname(dev_t dev, char* buf) {
  snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buf;
}

dev_t blk_lookup_devt(const char* name, int partno) {
  dev_t devt = 0;
  find_disk([&](gendisk* disk) {
    if (strcmp(dev_name(disk_to_dev(disk)), name)) return false;
    if (partno < disk->minors) {
      devt = MKDEV(MAJOR(disk_devt(disk)), MINOR(disk_devt(disk)) + static_cast<u32>(partno));
      return true;
    }
    disk_part_tbl* ptbl = disk->part_tbl;
    if (partno >= 0 && static_cast<u32>(partno) < ptbl->len && ptbl->part[partno]) {
      devt = part_devt(ptbl->part[partno]);
      return true;
    }
    return false;
  });
  return devt;
}

hd_struct* blk_find_part(bool (*match)(hd_struct* part, const void* data), const void* data) {
  hd_struct* found = nullptr;
  find_disk([&](gendisk* disk) {
    disk_part_tbl* ptbl = disk->part_tbl;
    for (u32 i = 0; i < ptbl->len; ++i) {
      hd_struct* part = ptbl->part[i];
      if (part && (part->nr_sects || !i) && match(part, data)) {
        found = part;
        get_device(part_to_dev(part));
        return true;
      }
    }
    return false;
  });
  return found;
}

gendisk* get_gendisk(dev_t devt, int* partno) {
  gendisk* disk = nullptr;
  if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
    disk = find_disk([devt](gendisk* d) {
      u32 first = MINOR(disk_devt(d));
      return MAJOR(devt) == MAJOR(disk_devt(d)) && MINOR(devt) >= first &&
             MINOR(devt) < first + static_cast<u32>(d->minors);
    });
    if (disk) {
      *partno = static_cast<int>(MINOR(devt) - MINOR(disk_devt(disk)));
      disk = get_disk(disk);
    }
  } else {
    mutex_lock(&ext_devt_mutex);
    auto* part = static_cast<hd_struct*>(idr_lookup(&ext_devt_idr, static_cast<int>(MINOR(devt))));
    if (part && get_disk(part->disk)) {
      *partno = part->partno;
      disk = part->disk;
    }
    mutex_unlock(&ext_devt_mutex);
  }
  return disk;
}

void set_disk_ro(gendisk* disk, int flag) {
  disk_part_tbl* ptbl = disk->part_tbl;
  for (u32 i = 0; i < ptbl->len; ++i)
    if (ptbl->part[i]) ptbl->part[i]->policy = flag;
}

void printk_all_partitions() {
  if (!block_class.p) return;
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device* dev = class_dev_iter_next(&iter)) {
    gendisk* disk = dev_to_disk(dev);
    if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)) continue;
    disk_part_tbl* ptbl = disk->part_tbl;
    for (u32 i = 0; i < ptbl->len; ++i) {
      hd_struct* part = ptbl->part[i];
      if (!part || (i && !part->nr_sects)) continue;
      char devt_buf[BDEVNAME_SIZE], name_buf[BDEVNAME_SIZE];
      dev_t devt = part_devt(part);
      if (MAJOR(devt) < 256 && MINOR(devt) < 256)
        snprintf(devt_buf, sizeof(devt_buf), "%02x%02x", MAJOR(devt), MINOR(devt));
      else
        snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(devt), MINOR(devt));
      char tail[64];
      if (i) snprintf(tail, sizeof(tail), "\n");
      else if (disk->driverfs_dev && disk->driverfs_dev->driver)
        snprintf(tail, sizeof(tail), " driver: %s\n", disk->driverfs_dev->driver->name);
      else snprintf(tail, sizeof(tail), " (driver?)\n");
      printk("%s%-9s %10llu %s %s%s", i ? "  " : "", devt_buf, static_cast<unsigned long long>(part->nr_sects >> 1),
             disk_name(disk, part->partno, name_buf), part->info ? part->info->uuid : "", tail);
    }
  }
  class_dev_iter_exit(&iter);
}

int genhd_register_class() {
  idr_init(&ext_devt_idr);
  block_class.dev_kobj = sysfs_dev_block_kobj;
  block_class.devnode = block_devnode;
  return class_register(&block_class);
}

int genhd_device_init() {
  int error = genhd_register_class();
  if (error) return error;
  blk_dev_init();
  register_blkdev(BLOCK_EXT_MAJOR, "blkext");
  return 0;
}
subsys_initcall(genhd_device_init);

}  // namespace zelvo
