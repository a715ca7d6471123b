// Partitions of a disk: the table scan and its parsers' sector reads,
// rescans, adding and deleting partition devices, and their attributes.
#include <zelvo/block_dev.h>

#include "partitions/check.h"
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

hd_struct* dev_to_part(device* dev) { return container_of(dev, hd_struct, __dev); }

long part_partition_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_part(dev)->partno);
}
long part_start_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->start_sect));
}
long part_size_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->nr_sects));
}
long part_ro_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}
long part_alignment_offset_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->alignment_offset));
}
long part_discard_alignment_show(device* dev, device_attribute*, char* buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_part(dev)->discard_alignment);
}
long part_stat_show(device* dev, device_attribute*, char* buf) {
  hd_struct* p = dev_to_part(dev);
  part_round_stats(static_cast<int>(smp_processor_id()), p);
  const disk_stats& s = p->dkstats;
  return snprintf(buf, PAGE_SIZE, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
                  static_cast<unsigned long long>(s.sectors[0]), jiffies_to_msecs(static_cast<u32>(s.ticks[0])),
                  s.ios[1], s.merges[1], static_cast<unsigned long long>(s.sectors[1]),
                  jiffies_to_msecs(static_cast<u32>(s.ticks[1])),
                  static_cast<u32>(atomic_read(&p->in_flight[0]) + atomic_read(&p->in_flight[1])),
                  jiffies_to_msecs(static_cast<u32>(s.io_ticks)), jiffies_to_msecs(static_cast<u32>(s.time_in_queue)));
}
long part_inflight_show(device* dev, device_attribute*, char* buf) {
  hd_struct* p = dev_to_part(dev);
  return snprintf(buf, PAGE_SIZE, "%8u %8u\n", static_cast<u32>(atomic_read(&p->in_flight[0])),
                  static_cast<u32>(atomic_read(&p->in_flight[1])));
}
long whole_disk_show(device*, device_attribute*, char*) { return 0; }

device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
device_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
const device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

attribute* part_attrs[] = {&dev_attr_partition.attr, &dev_attr_start.attr, &dev_attr_size.attr,
                           &dev_attr_ro.attr, &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
                           &dev_attr_stat.attr, &dev_attr_inflight.attr, nullptr};
const attribute_group part_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = part_attrs};
const attribute_group* part_attr_groups[] = {&part_attr_group, nullptr};

void part_release(device* dev) {
  hd_struct* p = dev_to_part(dev);
  kfree(p->info);
  kfree(p);
}

void free_partitions(parsed_partitions* state) {
  kfree(state->parts);
  kfree(state->pp_buf);
  kfree(state);
}

using parser_fn = int (*)(parsed_partitions* state);
// GPT first, so that its protective MBR is not taken for a table.
const parser_fn check_part[] = {efi_partition, msdos_partition, mac_partition};

// Runs the parsers on the whole disk: the filled state, null when nothing
// was recognised, or an error pointer.
parsed_partitions* check_partition(gendisk* hd, block_device* bdev) {
  auto* state = static_cast<parsed_partitions*>(kzalloc(sizeof(parsed_partitions), GFP_KERNEL));
  if (!state) return nullptr;
  state->limit = disk_max_parts(hd);
  state->parts = static_cast<partition_slot*>(kzalloc(static_cast<u32>(state->limit) * sizeof(partition_slot), GFP_KERNEL));
  state->pp_buf = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
  if (!state->parts || !state->pp_buf) {
    free_partitions(state);
    return nullptr;
  }
  state->bdev = bdev;
  disk_name(hd, 0, state->name);
  snprintf(state->pp_buf, PAGE_SIZE, " %s:", state->name);
  if (isdigit(state->name[strlen(state->name) - 1])) snprintf(state->name, BDEVNAME_SIZE, "p");
  int res = 0, err = 0;
  for (parser_fn parse : check_part) {
    memset(state->parts, 0, static_cast<u32>(state->limit) * sizeof(partition_slot));
    res = parse(state);
    if (res > 0) break;
    if (res < 0) err = res;
  }
  if (res > 0) {
    printk(KERN_INFO "%s", state->pp_buf);
    return state;
  }
  if (state->access_beyond_eod) err = -ENOSPC;
  else if (err) err = err < 0 ? err : -EIO;
  strlcat(state->pp_buf, err ? " unable to read partition table\n" : " unknown partition table\n", PAGE_SIZE);
  printk(KERN_INFO "%s", state->pp_buf);
  free_partitions(state);
  return err ? static_cast<parsed_partitions*>(ERR_PTR(err)) : nullptr;
}

// Drops every partition; refused while one of them is open.
int drop_partitions(gendisk* disk, block_device* bdev) {
  if (bdev->bd_part_count) return -EBUSY;
  int res = invalidate_partition(disk, 0);
  if (res) return res;
  for (int partno = static_cast<int>(disk->part_tbl->len) - 1; partno > 0; --partno) {
    invalidate_partition(disk, partno);
    delete_partition(disk, partno);
  }
  return 0;
}

// The end of a beyond-the-end warning: the driver is asked once to show
// the disk's whole capacity, and the scan starts again; a disk whose
// driver cannot, or was asked already, keeps its table cut.
bool disk_unlock_native_capacity(gendisk* disk) {
  if (!disk->fops->unlock_native_capacity || (disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
    printk("truncated\n");
    return false;
  }
  printk("enabling native capacity\n");
  disk->fops->unlock_native_capacity(disk);
  disk->flags |= GENHD_FL_NATIVE_CAPACITY;
  return true;
}

// Adds the partitions of a scan, cutting or skipping those past the end;
// false when the scan must start again.
bool add_scanned_partitions(gendisk* disk, parsed_partitions* state) {
  int highest = 0;
  for (int p = state->limit - 1; p > 0; --p)
    if (state->parts[p].size) {
      highest = p;
      break;
    }
  disk_expand_part_tbl(disk, highest);
  u64 capacity = get_capacity(disk);
  for (int p = 1; p < state->limit; ++p) {
    partition_slot* slot = &state->parts[p];
    u64 from = slot->from, size = slot->size;
    if (!size) continue;
    if (from >= capacity) {
      printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
             static_cast<unsigned long long>(from));
      if (disk_unlock_native_capacity(disk)) return false;
      continue;
    }
    if (from + size > capacity) {
      printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
             static_cast<unsigned long long>(size));
      if (disk_unlock_native_capacity(disk)) return false;
      size = capacity - from;
    }
    hd_struct* part = add_partition(disk, p, from, size, slot->flags, slot->has_info ? &slot->info : nullptr);
    if (IS_ERR(part))
      printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
  }
  return true;
}

}  // namespace

device_type part_type = {.name = "partition", .groups = part_attr_groups, .release = part_release};

u8* read_part_sector(parsed_partitions* state, u64 n, sector_handle* handle) {
  handle->v = nullptr;
  if (n >= part_capacity(state)) {
    state->access_beyond_eod = true;
    return nullptr;
  }
  address_space* mapping = state->bdev->bd_inode->i_mapping;
  page* pg = read_mapping_page(mapping, static_cast<u32>(n >> (PAGE_SHIFT - 9)), nullptr);
  if (IS_ERR(pg)) return nullptr;
  if (PageError(pg)) {
    page_cache_release(pg);
    return nullptr;
  }
  handle->v = pg;
  return static_cast<u8*>(page_address(pg)) + ((n & ((1u << (PAGE_SHIFT - 9)) - 1)) << 9);
}

void put_dev_sector(sector_handle handle) {
  if (handle.v) page_cache_release(handle.v);
}

u64 part_capacity(parsed_partitions* state) { return i_size_read(state->bdev->bd_inode) >> 9; }

u32 part_logical_block_size(parsed_partitions* state) { return bdev_logical_block_size(state->bdev); }

void part_printf(parsed_partitions* state, const char* fmt, ...) {
  size_t used = strlen(state->pp_buf);
  va_list args;
  va_start(args, fmt);
  vsnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, args);
  va_end(args);
}

int rescan_partitions(gendisk* disk, block_device* bdev) {
  for (;;) {
    int res = drop_partitions(disk, bdev);
    if (res) return res;
    if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    if (!get_capacity(disk)) return 0;
    parsed_partitions* state = check_partition(disk, bdev);
    if (!state) return 0;
    if (IS_ERR(state)) {
      if (PTR_ERR(state) == -ENOSPC) {
        printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk)) continue;
      }
      return -EIO;
    }
    if (state->access_beyond_eod) {
      printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
      if (disk_unlock_native_capacity(disk)) {
        free_partitions(state);
        continue;
      }
    }
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    bool done = add_scanned_partitions(disk, state);
    free_partitions(state);
    if (done) return 0;
  }
}

int invalidate_partitions(gendisk* disk, block_device* bdev) {
  if (!bdev->bd_invalidated) return 0;
  int res = drop_partitions(disk, bdev);
  if (res) return res;
  set_capacity(disk, 0);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = 0;
  kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
  return 0;
}

hd_struct* add_partition(gendisk* disk, int partno, u64 start, u64 len, int flags, partition_meta_info* info) {
  int err = disk_expand_part_tbl(disk, partno);
  if (err) return static_cast<hd_struct*>(ERR_PTR(err));
  disk_part_tbl* ptbl = disk->part_tbl;
  if (ptbl->part[partno]) return static_cast<hd_struct*>(ERR_PTR(-EBUSY));
  auto* p = static_cast<hd_struct*>(kzalloc(sizeof(hd_struct), GFP_KERNEL));
  if (!p) return static_cast<hd_struct*>(ERR_PTR(-EBUSY));
  p->start_sect = start;
  p->nr_sects = len;
  p->partno = partno;
  p->policy = disk->part0.policy;
  p->disk = disk;
  if (info) {
    p->info = static_cast<partition_meta_info*>(kmalloc(sizeof(partition_meta_info), GFP_KERNEL));
    if (!p->info) {
      kfree(p);
      return static_cast<hd_struct*>(ERR_PTR(-ENOMEM));
    }
    *p->info = *info;
  }
  device* ddev = disk_to_dev(disk);
  device* pdev = part_to_dev(p);
  device_initialize(pdev);
  pdev->class_ = &block_class;
  pdev->type = &part_type;
  pdev->parent = ddev;
  const char* dname = dev_name(ddev);
  if (isdigit(dname[strlen(dname) - 1])) dev_set_name(pdev, "%sp%d", dname, partno);
  else dev_set_name(pdev, "%s%d", dname, partno);
  dev_t devt;
  err = blk_alloc_devt(p, &devt);
  if (err) {
    put_device(pdev);
    return static_cast<hd_struct*>(ERR_PTR(err));
  }
  pdev->devt = devt;
  pdev->kobj.uevent_suppress = 1;
  err = device_add(pdev);
  if (err) {
    blk_free_devt(devt);
    put_device(pdev);
    return static_cast<hd_struct*>(ERR_PTR(err));
  }
  p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
  if (!p->holder_dir) {
    device_del(pdev);
    blk_free_devt(devt);
    put_device(pdev);
    return static_cast<hd_struct*>(ERR_PTR(-ENOMEM));
  }
  pdev->kobj.uevent_suppress = 0;
  if (flags & ADDPART_FLAG_WHOLEDISK) device_create_file(pdev, &dev_attr_whole_disk);
  atomic_set(&p->ref, 1);
  rcu_assign_pointer(ptbl->part[partno], p);
  if (!ddev->kobj.uevent_suppress) kobject_uevent(&pdev->kobj, KOBJ_ADD);
  return p;
}

void delete_partition(gendisk* disk, int partno) {
  disk_part_tbl* ptbl = disk->part_tbl;
  if (partno < 0 || static_cast<u32>(partno) >= ptbl->len) return;
  hd_struct* part = ptbl->part[partno];
  if (!part) return;
  rcu_assign_pointer(ptbl->part[partno], static_cast<hd_struct*>(nullptr));
  rcu_assign_pointer(ptbl->last_lookup, static_cast<hd_struct*>(nullptr));
  kobject_put(part->holder_dir);
  part->holder_dir = nullptr;
  device_del(part_to_dev(part));
  blk_free_devt(part_devt(part));
  hd_struct_put(part);
}

}  // namespace zelvo
