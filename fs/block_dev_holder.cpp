// Holder links: a disk built on top of claimed block devices (a device
// mapper or RAID disk) shows them in its "slaves" directory, and each
// device shows the disk in its partition's "holders" directory.
#include <zelvo/block_dev.h>

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kobject.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

struct bd_holder_disk {
  list_head list;
  gendisk* disk;
  int refcnt;
};

bd_holder_disk* bd_find_holder_disk(block_device* bdev, gendisk* disk) {
  bd_holder_disk* holder;
  list_for_each_entry(holder, &bdev->bd_holder_disks, list)
    if (holder->disk == disk) return holder;
  return nullptr;
}

}  // namespace

int bd_link_disk_holder(block_device* bdev, gendisk* disk) {
  mutex_lock(&bdev->bd_mutex);
  WARN_ON_ONCE(!bdev->bd_holder);
  int ret = 0;
  kobject* holder_dir = bdev->bd_part ? bdev->bd_part->holder_dir : nullptr;
  if (WARN_ON(!disk->slave_dir || !holder_dir)) {
    mutex_unlock(&bdev->bd_mutex);
    return 0;
  }
  bd_holder_disk* holder = bd_find_holder_disk(bdev, disk);
  if (holder) {
    holder->refcnt++;
    mutex_unlock(&bdev->bd_mutex);
    return 0;
  }
  holder = static_cast<bd_holder_disk*>(kzalloc(sizeof(bd_holder_disk), GFP_KERNEL));
  if (!holder) {
    mutex_unlock(&bdev->bd_mutex);
    return -ENOMEM;
  }
  INIT_LIST_HEAD(&holder->list);
  holder->disk = disk;
  holder->refcnt = 1;
  device* part_dev = part_to_dev(bdev->bd_part);
  ret = sysfs_create_link(disk->slave_dir, &part_dev->kobj, dev_name(part_dev));
  if (!ret) {
    ret = sysfs_create_link(holder_dir, &disk_to_dev(disk)->kobj, dev_name(disk_to_dev(disk)));
    if (ret) sysfs_remove_link(disk->slave_dir, dev_name(part_dev));
  }
  if (ret) {
    kfree(holder);
  } else {
    // The link keeps the holders directory while the partition may go.
    kobject_get(holder_dir);
    list_add(&holder->list, &bdev->bd_holder_disks);
  }
  mutex_unlock(&bdev->bd_mutex);
  return ret;
}

void bd_unlink_disk_holder(block_device* bdev, gendisk* disk) {
  mutex_lock(&bdev->bd_mutex);
  bd_holder_disk* holder = bd_find_holder_disk(bdev, disk);
  if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
    device* part_dev = part_to_dev(bdev->bd_part);
    sysfs_remove_link(disk->slave_dir, dev_name(part_dev));
    sysfs_remove_link(bdev->bd_part->holder_dir, dev_name(disk_to_dev(disk)));
    kobject_put(bdev->bd_part->holder_dir);
    list_del_init(&holder->list);
    kfree(holder);
  }
  mutex_unlock(&bdev->bd_mutex);
}

}  // namespace zelvo
