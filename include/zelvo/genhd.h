// Disks and partitions: the gendisk record, its partition table, block
// major numbers, device-number lookups and the partition listings.
#pragma once

#include <asm/atomic.h>
#include <zelvo/device.h>
#include <zelvo/kdev_t.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int BDEVNAME_SIZE = 32;
inline constexpr int DISK_NAME_LEN = 32;
inline constexpr u32 BLOCK_EXT_MAJOR = 259;
inline constexpr int DISK_MAX_PARTS = 256;

// What a partition table tells about a partition beyond its extent.
struct partition_meta_info {
  char uuid[37];  // the partition's UUID as text, NUL-terminated
  u8 volname[64];
};

struct gendisk;
struct blkdev_queue;
struct block_device_operations;
struct seq_file;
struct module;
struct kobject;

// I/O statistics of a partition, indexed by direction (read 0, write 1)
// where two counts are kept.
struct disk_stats {
  unsigned long sectors[2];
  unsigned long ios[2];
  unsigned long merges[2];
  unsigned long ticks[2];
  unsigned long io_ticks;
  unsigned long time_in_queue;
};

// A partition of a disk; partition 0 stands for the whole disk.
struct hd_struct {
  u64 start_sect;
  u64 nr_sects;
  u64 alignment_offset;
  u32 discard_alignment;
  device __dev;
  kobject* holder_dir;  // "holders"
  int policy;  // 1: read-only
  int partno;
  partition_meta_info* info;  // null when the table has none
  u32 stamp;
  atomic_t in_flight[2];
  disk_stats dkstats;
  atomic_t ref;
  gendisk* disk;
  rcu_head rcu_head_;  // frees the partition after the last reference
};

struct disk_part_tbl {
  u32 len;
  hd_struct* last_lookup;
  hd_struct* part[0];
};

// Disk flags.
inline constexpr int GENHD_FL_REMOVABLE = 1 << 0;
inline constexpr int GENHD_FL_UP = 1 << 4;
inline constexpr int GENHD_FL_SUPPRESS_PARTITION_INFO = 1 << 5;
inline constexpr int GENHD_FL_EXT_DEVT = 1 << 6;
// The driver was asked once to show the disk's whole capacity.
inline constexpr int GENHD_FL_NATIVE_CAPACITY = 1 << 7;
inline constexpr int GENHD_FL_NO_PART_SCAN = 1 << 9;

struct disk_events;

struct gendisk {
  int major;
  int first_minor;
  int minors;
  char disk_name[DISK_NAME_LEN];
  char* (*devnode)(gendisk* gd, u16* mode);
  u32 events;
  u32 async_events;
  disk_part_tbl* part_tbl;
  hd_struct part0;
  const block_device_operations* fops;
  blkdev_queue* queue;
  void* private_data;
  int flags;
  device* driverfs_dev;
  kobject* slave_dir;  // "slaves"
  int node_id;
  disk_events* ev;  // polling for media events; null without check_events
};

// Disk events: a medium change and an eject request.
inline constexpr u32 DISK_EVENT_MEDIA_CHANGE = 1u << 0;
inline constexpr u32 DISK_EVENT_EJECT_REQUEST = 1u << 1;

// Nestable blocking of event checks (a disk without events is ignored).
void disk_block_events(gendisk* disk);
void disk_unblock_events(gendisk* disk);
// Schedules an immediate check that clears mask.
void disk_flush_events(gendisk* disk, u32 mask);
// The pending events in mask, cleared (openers' media-change test).
u32 disk_clear_events(gendisk* disk, u32 mask);
// The events record's life with its disk: made by add_disk blocked, added
// (and unblocked) once the disk is visible, blocked and unlisted by
// del_gendisk, freed with the disk.
void disk_alloc_events(gendisk* disk);
void disk_add_events(gendisk* disk);
void disk_del_events(gendisk* disk);
void disk_release_events(gendisk* disk);

inline device* part_to_dev(hd_struct* part) { return &part->__dev; }
inline device* disk_to_dev(gendisk* disk) { return part_to_dev(&disk->part0); }
inline dev_t disk_devt(gendisk* disk) { return disk_to_dev(disk)->devt; }
inline dev_t part_devt(hd_struct* part) { return part_to_dev(part)->devt; }
inline u64 get_capacity(const gendisk* disk) { return disk->part0.nr_sects; }
inline void set_capacity(gendisk* disk, u64 size) { disk->part0.nr_sects = size; }
inline int disk_max_parts(const gendisk* disk) {
  return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
inline bool part_in_flight(hd_struct* part) {
  return atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]) != 0;
}

extern device_class block_class;
// The types of whole disks and of their partitions.
extern device_type disk_type;
extern device_type part_type;

int register_blkdev(u32 major, const char* name);
void unregister_blkdev(u32 major, const char* name);
void blkdev_show(seq_file* seqf, int offset);
gendisk* alloc_disk(int minors);
gendisk* alloc_disk_node(int minors, int node_id);
void add_disk(gendisk* disk);
void del_gendisk(gendisk* disk);
// Takes a reference on the disk; null when it has no operations.
gendisk* get_disk(gendisk* disk);
void put_disk(gendisk* disk);
int blk_alloc_devt(hd_struct* part, dev_t* devt);
void blk_free_devt(dev_t devt);
int disk_expand_part_tbl(gendisk* disk, int partno);
hd_struct* disk_map_sector_rcu(gendisk* disk, u64 sector);
void part_round_stats(int cpu, hd_struct* part);
// Takes and drops a reference on a partition; the whole-disk partition
// lives as long as its disk.
inline void hd_struct_get(hd_struct* part) { atomic_inc(&part->ref); }
inline bool hd_struct_try_get(hd_struct* part) {
  for (;;) {
    int ref = atomic_read(&part->ref);
    if (!ref) return false;
    if (atomic_cmpxchg(&part->ref, ref, ref + 1) == ref) return true;
  }
}
void hd_struct_put(hd_struct* part);
// The referenced disk holding the number, with the partition number in
// *partno; null when none.
gendisk* get_gendisk(dev_t devt, int* partno);
// Ranges of device numbers served by a probe (see kobj_map); a disk's own
// range is registered by add_disk.
int blk_register_region(dev_t devt, u32 range, module* owner, kobject* (*probe)(dev_t, int*, void*),
                        int (*lock)(dev_t, void*), void* data);
void blk_unregister_region(dev_t devt, u32 range);
void set_disk_ro(gendisk* disk, int flag);
int genhd_device_init();

// The device number of partition partno of the disk named name, or 0.
dev_t blk_lookup_devt(const char* name, int partno);
// The first partition of any disk for which match is true, with a
// reference (dropped with disk_put_part), or null.
hd_struct* blk_find_part(bool (*match)(hd_struct* part, const void* data), const void* data);
// Partition partno of the disk with a reference, or null.
hd_struct* disk_get_part(gendisk* disk, int partno);
void disk_put_part(hd_struct* part);
// The name of a partition: the disk name, with the partition number
// appended ("p" between when the disk name ends in a digit).
char* disk_name(gendisk* hd, int partno, char* buf);
// Writes "unknown-block(major,minor)" into buf (BDEVNAME_SIZE bytes).
const char* __bdevname(dev_t dev, char* buf);
// Lists every partition of every disk in the log.
void printk_all_partitions();
// Loads the I/O scheduler module named by "elevator=" when it is not
// registered; 0 or the request's error.
int load_default_elevator_module();

}  // namespace zelvo
