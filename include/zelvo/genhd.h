// Disks and partitions as start-up code sees them: looking a disk up by
// name, finding a partition by a property, naming device numbers, and the
// partition listing printed when the root cannot be mounted.
#pragma once

#include <zelvo/kdev_t.h>
#include <zelvo/types.h>

namespace zelvo {

inline constexpr int BDEVNAME_SIZE = 32;

// What a partition table tells about a partition beyond its extent.
struct partition_meta_info {
  char uuid[37];  // the partition's UUID as text, NUL-terminated
  u8 volname[64];
};

struct gendisk;

// A partition of a disk; partition 0 stands for the whole disk.
struct hd_struct {
  gendisk* disk;
  int partno;
  u64 nr_sects;
  partition_meta_info* info;  // null when the table has none
};

// The device number of partition partno of the disk named name, or 0.
dev_t blk_lookup_devt(const char* name, int partno);
// The first partition of any disk for which match is true, with a
// reference (dropped with disk_put_part), or null.
hd_struct* blk_find_part(bool (*match)(hd_struct* part, const void* data), const void* data);
// Partition partno of the disk with a reference, or null.
hd_struct* disk_get_part(gendisk* disk, int partno);
void disk_put_part(hd_struct* part);
dev_t part_devt(hd_struct* part);
// Writes "unknown-block(major,minor)" into buf (BDEVNAME_SIZE bytes).
const char* __bdevname(dev_t dev, char* buf);
// Lists every partition of every disk in the log.
void printk_all_partitions();
// Loads the I/O scheduler module named by "elevator=" when it is not
// registered; 0 or the request's error.
int load_default_elevator_module();

}  // namespace zelvo
