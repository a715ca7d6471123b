// Disks: the block major registry, device-number allocation, the disk life
// cycle, its partition table, lookups by number and by name, and the
// boot-time partition listing.
#include <zelvo/genhd.h>
#include <zelvo/block_dev.h>

#include "blk.h"
#include <zelvo/backing_dev.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/idr.h>
#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/sysfs.h>
#include <zelvo/jiffies.h>
#include <zelvo/kmod.h>
#include <zelvo/kobj_map.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

namespace zelvo {

// The event attributes of every disk (genhd_events.cpp).
extern device_attribute dev_attr_events, dev_attr_events_async, dev_attr_events_poll_msecs;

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
// Device numbers to disks; numbers no driver registered go to base_probe.
struct kobj_map* bdev_map;

// A number nobody serves: ask for the driver module, which registers its
// range when it loads.
kobject* base_probe(dev_t devt, int*, void*) {
  if (__request_module(true, "block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
    __request_module(true, "block-major-%d", MAJOR(devt));
  return nullptr;
}

kobject* exact_match(dev_t, int*, void* data) { return &disk_to_dev(static_cast<gendisk*>(data))->kobj; }
int exact_lock(dev_t, void* data);

u32 major_to_index(u32 major) { return major % BLKDEV_MAJOR_HASH_SIZE; }

void disk_release(device* dev) {
  gendisk* disk = container_of(dev, gendisk, part0.__dev);
  disk_release_events(disk);
  kfree(disk->part_tbl);
  // add_disk took the queue reference and gave the disk its number.
  if (disk->queue && dev->devt) blk_put_queue(disk->queue);
  kfree(disk);
}

}  // namespace

gendisk* get_disk(gendisk* disk) {
  if (!disk->fops) return nullptr;
  get_device(disk_to_dev(disk));
  return disk;
}

namespace {

int exact_lock(dev_t, void* data) { return get_disk(static_cast<gendisk*>(data)) ? 0 : -1; }

}  // namespace

namespace {

char* block_devnode(device* dev, u16* mode);

gendisk* attr_disk(device* dev) { return container_of(dev, gendisk, part0.__dev); }

long disk_range_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", attr_disk(dev)->minors);
}
long disk_ext_range_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", disk_max_parts(attr_disk(dev)));
}
long disk_removable_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", (attr_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
long disk_ro_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", attr_disk(dev)->part0.policy ? 1 : 0);
}
long disk_size_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(get_capacity(attr_disk(dev))));
}
long disk_alignment_offset_show(device* dev, device_attribute*, char* buf) {
  blkdev_queue* q = attr_disk(dev)->queue;
  int v = !q ? 0 : q->limits.misaligned ? -1 : static_cast<int>(q->limits.alignment_offset);
  return snprintf(buf, PAGE_SIZE, "%d\n", v);
}
long disk_discard_alignment_show(device* dev, device_attribute*, char* buf) {
  blkdev_queue* q = attr_disk(dev)->queue;
  int v = !q ? 0 : q->limits.discard_misaligned ? -1 : static_cast<int>(q->limits.discard_alignment);
  return snprintf(buf, PAGE_SIZE, "%d\n", v);
}
long disk_capability_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%x\n", static_cast<u32>(attr_disk(dev)->flags));
}
long disk_stat_show(device* dev, device_attribute*, char* buf) {
  hd_struct* p = &attr_disk(dev)->part0;
  part_round_stats(static_cast<int>(smp_processor_id()), p);
  const disk_stats& st = p->dkstats;
  return snprintf(buf, PAGE_SIZE, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", st.ios[0], st.merges[0],
                  static_cast<unsigned long long>(st.sectors[0]), jiffies_to_msecs(static_cast<u32>(st.ticks[0])),
                  st.ios[1], st.merges[1], static_cast<unsigned long long>(st.sectors[1]),
                  jiffies_to_msecs(static_cast<u32>(st.ticks[1])),
                  static_cast<u32>(atomic_read(&p->in_flight[0]) + atomic_read(&p->in_flight[1])),
                  jiffies_to_msecs(static_cast<u32>(st.io_ticks)), jiffies_to_msecs(static_cast<u32>(st.time_in_queue)));
}
long disk_inflight_show(device* dev, device_attribute*, char* buf) {
  hd_struct* p = &attr_disk(dev)->part0;
  return snprintf(buf, PAGE_SIZE, "%8u %8u\n", static_cast<u32>(atomic_read(&p->in_flight[0])),
                  static_cast<u32>(atomic_read(&p->in_flight[1])));
}

device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, disk_size_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr};
device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, disk_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, disk_inflight_show, nullptr};
attribute* disk_attrs[] = {&dev_attr_range.attr, &dev_attr_ext_range.attr, &dev_attr_removable.attr,
                           &dev_attr_ro.attr, &dev_attr_size.attr, &dev_attr_alignment_offset.attr,
                           &dev_attr_discard_alignment.attr, &dev_attr_capability.attr, &dev_attr_stat.attr,
                           &dev_attr_inflight.attr, &dev_attr_events.attr, &dev_attr_events_async.attr,
                           &dev_attr_events_poll_msecs.attr, nullptr};
const attribute_group disk_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = disk_attrs};
const attribute_group* disk_attr_groups[] = {&disk_attr_group, nullptr};

}  // namespace

device_type disk_type = {.name = "disk", .groups = disk_attr_groups, .devnode = block_devnode, .release = disk_release};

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

}  // namespace

// Reads the partition table of a new disk that may have partitions, by
// opening its whole-disk device with the table marked stale.
void register_disk_scan(gendisk* disk) {
  if (!blockdev_superblock || disk_max_parts(disk) <= 1 || (disk->flags & GENHD_FL_NO_PART_SCAN)) return;
  if (!get_capacity(disk)) return;
  block_device* bdev = bdget_disk(disk, 0);
  if (!bdev) return;
  bdev->bd_invalidated = 1;
  if (!blkdev_get(bdev, BLK_FMODE_READ, nullptr)) blkdev_put(bdev, BLK_FMODE_READ);
}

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
  disk_alloc_events(disk);
  dev_t devt;
  if (blk_alloc_devt(&disk->part0, &devt)) {
    WARN_ON(1);
    return;
  }
  disk_to_dev(disk)->devt = devt;
  disk->major = static_cast<int>(MAJOR(devt));
  disk->first_minor = static_cast<int>(MINOR(devt));
  // The queue's backing device joins the writeback threads under the
  // disk's number, so that its dirty pages are written in the background.
  // Without the class (early start-up) the disk simply has no flusher.
  if (disk->queue) bdi_register_dev(&disk->queue->backing_dev_info, devt);
  device* dev = disk_to_dev(disk);
  dev->parent = disk->driverfs_dev;
  dev->init_name = disk->disk_name;
  blk_register_region(devt, static_cast<u32>(disk->minors), nullptr, exact_match, exact_lock, disk);
  // A name another disk has taken is refused; the disk then serves its
  // number without a sysfs directory.
  int err = device_add(dev);
  if (err) printk(KERN_ERR "add_disk: %s not registered: error %d\n", disk->disk_name, err);
  disk->part0.holder_dir = kobject_create_and_add("holders", &dev->kobj);
  disk->slave_dir = kobject_create_and_add("slaves", &dev->kobj);
  register_disk_scan(disk);
  if (disk->queue) blk_register_queue(disk);
  // The disk holds its queue for its lifetime.
  if (disk->queue) WARN_ON_ONCE(!blk_get_queue(disk->queue));
  if (disk->queue && disk->queue->backing_dev_info.dev && dev->kobj.state_in_sysfs)
    WARN_ON(sysfs_create_link(&dev->kobj, &disk->queue->backing_dev_info.dev->kobj, "bdi"));
  disk_add_events(disk);
}

void del_gendisk(gendisk* disk) {
  disk_del_events(disk);
  for (int partno = static_cast<int>(disk->part_tbl->len) - 1; partno > 0; --partno) {
    invalidate_partition(disk, partno);
    delete_partition(disk, partno);
  }
  invalidate_partition(disk, 0);
  set_capacity(disk, 0);
  disk->flags &= ~GENHD_FL_UP;
  if (disk->queue) {
    // Stops the disk's flusher thread, if one runs: this may sleep.
    if (disk_to_dev(disk)->kobj.state_in_sysfs) sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
    bdi_unregister(&disk->queue->backing_dev_info);
    blk_unregister_queue(disk);
  }
  // This disk's own mapping: another disk given the same numbers keeps its.
  kobj_unmap(bdev_map, disk_devt(disk), static_cast<u32>(disk->minors), disk);
  disk->part0.dkstats = disk_stats{};
  disk->part0.stamp = 0;
  kobject_put(disk->part0.holder_dir);
  kobject_put(disk->slave_dir);
  disk->part0.holder_dir = nullptr;
  disk->slave_dir = nullptr;
  disk->driverfs_dev = nullptr;
  device_del(disk_to_dev(disk));
  blk_free_devt(disk_to_dev(disk)->devt);
}

void put_disk(gendisk* disk) {
  if (disk) put_device(disk_to_dev(disk));
}

namespace {

// The last reference of a deleted partition is gone: once no reader can
// still see it, it is emptied and its device reference dropped.
void delete_partition_rcu_cb(rcu_head* head) {
  hd_struct* part = container_of(head, hd_struct, rcu_head_);
  part->start_sect = 0;
  part->nr_sects = 0;
  part->dkstats = disk_stats{};
  put_device(part_to_dev(part));
}

}  // namespace

void hd_struct_put(hd_struct* part) {
  // The whole-disk partition goes with its disk.
  if (!part->partno) {
    atomic_sub(1, &part->ref);
    return;
  }
  if (atomic_dec_return(&part->ref) == 0) call_rcu_sched(&part->rcu_head_, delete_partition_rcu_cb);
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
    if (!bdev_map) return nullptr;
    kobject* kobj = kobj_lookup(bdev_map, devt, partno);
    if (kobj) disk = dev_to_disk(kobj_to_dev(kobj));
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

int blk_register_region(dev_t devt, u32 range, module* owner, kobj_probe_t probe, kobj_lock_t lock, void* data) {
  return kobj_map(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, u32 range) { kobj_unmap(bdev_map, devt, range); }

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
  if (!bdev_map) bdev_map = kobj_map_init(base_probe, &block_class_lock);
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
