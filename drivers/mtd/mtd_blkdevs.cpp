// The frame under the MTD block translation layers: one disk per accepted
// MTD device, its requests served one segment at a time by a worker of its
// own through the layer's per-sector operations, and devices that follow
// the MTD registry as flash comes and goes.
#include <zelvo/block_dev.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/genhd.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/pagemap.h>
#include <zelvo/mtd/blktrans.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sysfs.h>

namespace zelvo {

namespace {

// The block ioctl that writes back a driver's cached data.
constexpr u32 BLKIOC_FLUSH_BUFFERS = 0x20001261;
// Device numbers must fit the 20-bit minors; with partitions the names run
// out after two letters.
constexpr int MAX_MINOR_NUMBER = 0xFFFFF;
constexpr int MAX_LETTERED_DEVICES = 27 * 26;

list_head blktrans_majors = {&blktrans_majors, &blktrans_majors};
mutex blktrans_ref_mutex;

void blktrans_dev_release(kref* k) {
  auto* dev = container_of(k, mtd_blktrans_dev, ref);
  dev->disk->private_data = nullptr;
  blk_cleanup_queue(dev->rq);
  put_disk(dev->disk);
  list_del(&dev->list);
  kfree(dev);
}

// The disk's device with a reference, or null once it is being freed.
mtd_blktrans_dev* blktrans_dev_get(gendisk* disk) {
  mutex_guard guard(&blktrans_ref_mutex);
  auto* dev = static_cast<mtd_blktrans_dev*>(disk->private_data);
  if (dev) kref_get(&dev->ref);
  return dev;
}

void blktrans_dev_put(mtd_blktrans_dev* dev) {
  mutex_guard guard(&blktrans_ref_mutex);
  kref_put(&dev->ref, blktrans_dev_release);
}

// The request's pages may be mapped at other cache colours in user space:
// write the kernel's view of them back out of the data cache.
void flush_request_pages(request* req) {
  for (bio* b = req->bio_head; b; b = b->bi_next)
    for (u32 i = b->bi_idx; i < b->bi_vcnt; ++i) flush_dcache_page(b->bi_io_vec[i].bv_page);
}

// Serves the current segment of a request; 0 or an error.
int do_blktrans_request(mtd_blktrans_ops* tr, mtd_blktrans_dev* dev, request* req) {
  if (req->cmd_type != REQ_TYPE_FS) return -EIO;
  u32 bytes = blk_rq_cur_bytes(req);
  u64 end = blk_rq_pos(req) + (bytes >> SECTOR_SHIFT);
  if (end > get_capacity(req->rq_disk)) return -EIO;
  unsigned long block = static_cast<unsigned long>((blk_rq_pos(req) << SECTOR_SHIFT) >> tr->blkshift);
  unsigned long nsect = bytes >> tr->blkshift;
  u8* buf = static_cast<u8*>(req->buffer);

  if (req->cmd_flags & IOF_DISCARD) return tr->discard(dev, block, static_cast<unsigned>(nsect));
  if (rq_data_dir(req) != WRITE) {
    for (; nsect > 0; nsect--, block++, buf += tr->blksize)
      if (tr->readsect(dev, block, buf)) return -EIO;
    flush_request_pages(req);
    return 0;
  }
  if (!tr->writesect) return -EIO;
  flush_request_pages(req);
  for (; nsect > 0; nsect--, block++, buf += tr->blksize)
    if (tr->writesect(dev, block, buf)) return -EIO;
  return 0;
}

// Runs the background hook once with the queue lock dropped; whether the
// idle pass counts as done.
bool run_background(mtd_blktrans_dev* dev) {
  spin_unlock_irq(&dev->queue_lock);
  mutex_lock(&dev->lock);
  dev->tr->background(dev);
  mutex_unlock(&dev->lock);
  spin_lock_irq(&dev->queue_lock);
  return !dev->bg_stop;
}

void mtd_blktrans_work(work_struct* work) {
  auto* dev = container_of(work, mtd_blktrans_dev, work);
  mtd_blktrans_ops* tr = dev->tr;
  request* req = nullptr;
  bool background_done = false;

  spin_lock_irq(&dev->queue_lock);
  for (;;) {
    dev->bg_stop = false;
    if (!req && !(req = blk_fetch_request(dev->rq))) {
      if (tr->background && !background_done) {
        background_done = run_background(dev);
        continue;
      }
      break;
    }
    spin_unlock_irq(&dev->queue_lock);
    mutex_lock(&dev->lock);
    int res = do_blktrans_request(tr, dev, req);
    mutex_unlock(&dev->lock);
    spin_lock_irq(&dev->queue_lock);
    if (!__blk_end_request_cur(req, res)) req = nullptr;
    background_done = false;
  }
  spin_unlock_irq(&dev->queue_lock);
}

// Called with the queue lock held: hands the work to the device's worker,
// or ends every request once the device is being removed.
void mtd_blktrans_request(blkdev_queue* q) {
  auto* dev = static_cast<mtd_blktrans_dev*>(q->queuedata);
  if (!dev) {
    while (request* req = blk_fetch_request(q)) __blk_end_request_all(req, -ENODEV);
    return;
  }
  queue_work(dev->wq, &dev->work);
}

int blktrans_open(block_device* bdev, u32 mode) {
  mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev) return -ERESTARTSYS;  // the open starts again and finds the disk gone
  int ret = 0;
  mutex_lock(&dev->lock);
  if (!dev->open) {
    kref_get(&dev->ref);
    __module_get(dev->tr->owner);
    if (dev->mtd) {
      if (dev->tr->open) ret = dev->tr->open(dev);
      if (!ret) {
        ret = __get_mtd_device(dev->mtd);
        if (ret && dev->tr->release) dev->tr->release(dev);
      }
      if (ret) {
        module_put(dev->tr->owner);
        kref_put(&dev->ref, blktrans_dev_release);
        mutex_unlock(&dev->lock);
        blktrans_dev_put(dev);
        return ret;
      }
      dev->mode = mode;
    }
  }
  dev->open++;
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
  return 0;
}

void blktrans_release(gendisk* disk, u32) {
  mtd_blktrans_dev* dev = blktrans_dev_get(disk);
  if (!dev) return;
  mutex_lock(&dev->lock);
  if (--dev->open == 0) {
    kref_put(&dev->ref, blktrans_dev_release);
    module_put(dev->tr->owner);
    if (dev->mtd) {
      if (dev->tr->release) dev->tr->release(dev);
      __put_mtd_device(dev->mtd);
    }
  }
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
}

int blktrans_getgeo(block_device* bdev, disk_geometry* geo) {
  mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev) return -ENXIO;
  mutex_lock(&dev->lock);
  int ret = -ENXIO;
  if (dev->mtd) ret = dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : 0;
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
  return ret;
}

int blktrans_ioctl(block_device* bdev, u32, u32 cmd, u32) {
  mtd_blktrans_dev* dev = blktrans_dev_get(bdev->bd_disk);
  if (!dev) return -ENXIO;
  mutex_lock(&dev->lock);
  int ret = -ENXIO;
  if (dev->mtd) {
    if (cmd == BLKIOC_FLUSH_BUFFERS)
      ret = dev->tr->flush ? dev->tr->flush(dev) : 0;
    else
      ret = -ENOTTY;
  }
  mutex_unlock(&dev->lock);
  blktrans_dev_put(dev);
  return ret;
}

const block_device_operations mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .unlock_native_capacity = nullptr,
    .revalidate_disk = nullptr,
    .getgeo = blktrans_getgeo,
    .owner = nullptr,
};

// Picks the device number and links the device into the layer's sorted
// list; 0 or -EBUSY.
int link_blktrans_dev(mtd_blktrans_ops* tr, mtd_blktrans_dev* new_dev) {
  mutex_guard guard(&blktrans_ref_mutex);
  int last_devnum = -1;
  mtd_blktrans_dev* d;
  list_for_each_entry(d, &tr->devs, list) {
    if (new_dev->devnum == -1) {
      if (d->devnum != last_devnum + 1) {
        new_dev->devnum = last_devnum + 1;
        list_add_tail(&new_dev->list, &d->list);
        return 0;
      }
    } else if (d->devnum == new_dev->devnum) {
      return -EBUSY;
    } else if (d->devnum > new_dev->devnum) {
      list_add_tail(&new_dev->list, &d->list);
      return 0;
    }
    last_devnum = d->devnum;
  }
  if (new_dev->devnum == -1) new_dev->devnum = last_devnum + 1;
  if (new_dev->devnum > (MAX_MINOR_NUMBER >> tr->part_bits) ||
      (tr->part_bits && new_dev->devnum >= MAX_LETTERED_DEVICES))
    return -EBUSY;
  list_add_tail(&new_dev->list, &tr->devs);
  return 0;
}

void name_disk(mtd_blktrans_ops* tr, int devnum, char* name, size_t size) {
  if (!tr->part_bits) {
    snprintf(name, size, "%s%d", tr->name, devnum);
  } else if (devnum < 26) {
    snprintf(name, size, "%s%c", tr->name, 'a' + devnum);
  } else {
    snprintf(name, size, "%s%c%c", tr->name, 'a' - 1 + devnum / 26, 'a' + devnum % 26);
  }
}

void unlink_blktrans_dev(mtd_blktrans_dev* dev) {
  mutex_guard guard(&blktrans_ref_mutex);
  list_del(&dev->list);
}

// Allocates the disk and its queue; 0 or -ENOMEM with nothing left over.
int make_disk_and_queue(mtd_blktrans_ops* tr, mtd_blktrans_dev* dev) {
  gendisk* gd = alloc_disk(1 << tr->part_bits);
  if (!gd) return -ENOMEM;
  dev->disk = gd;
  gd->private_data = dev;
  gd->major = tr->major;
  gd->first_minor = dev->devnum << tr->part_bits;
  gd->fops = &mtd_block_ops;
  name_disk(tr, dev->devnum, gd->disk_name, sizeof(gd->disk_name));
  set_capacity(gd, (static_cast<u64>(dev->size) * static_cast<u64>(tr->blksize)) >> SECTOR_SHIFT);

  spin_lock_init(&dev->queue_lock);
  dev->rq = blk_init_queue(mtd_blktrans_request, &dev->queue_lock);
  if (!dev->rq) {
    put_disk(gd);
    return -ENOMEM;
  }
  dev->rq->queuedata = dev;
  blk_queue_logical_block_size(dev->rq, static_cast<u16>(tr->blksize));
  queue_flag_set(dev->rq, QF_NONROT);
  if (tr->discard) {
    queue_flag_set(dev->rq, QF_DISCARD);
    dev->rq->limits.max_discard_sectors = 0xFFFFFFFF;
  }
  gd->queue = dev->rq;

  dev->wq = alloc_workqueue("%s%d", 0, 0, tr->name, dev->mtd->index);
  if (!dev->wq) {
    blk_cleanup_queue(dev->rq);
    put_disk(gd);
    return -ENOMEM;
  }
  INIT_WORK(&dev->work, mtd_blktrans_work);
  return 0;
}

}  // namespace

int add_mtd_blktrans_dev(mtd_blktrans_dev* new_dev) {
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));
  mtd_blktrans_ops* tr = new_dev->tr;
  int ret = link_blktrans_dev(tr, new_dev);
  if (ret) return ret;

  mutex_init(&new_dev->lock);
  kref_init(&new_dev->ref);
  if (!tr->writesect) new_dev->readonly = 1;

  ret = make_disk_and_queue(tr, new_dev);
  if (ret) {
    unlink_blktrans_dev(new_dev);
    return ret;
  }
  gendisk* gd = new_dev->disk;
  gd->driverfs_dev = &new_dev->mtd->dev;
  if (new_dev->readonly) set_disk_ro(gd, 1);
  add_disk(gd);
  if (new_dev->disk_attributes && sysfs_create_group(&disk_to_dev(gd)->kobj, new_dev->disk_attributes))
    printk(KERN_WARNING "%s: could not create the disk's attributes\n", gd->disk_name);
  return 0;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev* old) {
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));
  if (old->disk_attributes) sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);
  del_gendisk(old->disk);
  // Pending work runs to its end before the worker goes.
  destroy_workqueue(old->wq);

  // Requests still queued, and any that come later, end with -ENODEV.
  u32 flags = spin_lock_irqsave(&old->queue_lock);
  old->rq->queuedata = nullptr;
  blk_start_queue(old->rq);
  spin_unlock_irqrestore(&old->queue_lock, flags);

  mutex_lock(&old->lock);
  if (old->open) {
    if (old->tr->release) old->tr->release(old);
    __put_mtd_device(old->mtd);
  }
  old->mtd = nullptr;
  mutex_unlock(&old->lock);
  blktrans_dev_put(old);
  return 0;
}

bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev) { return dev->bg_stop; }

namespace {

void blktrans_notify_add(mtd_device* mtd) {
  if (mtd->type == MTD_ABSENT) return;
  mtd_blktrans_ops* tr;
  list_for_each_entry(tr, &blktrans_majors, list) tr->add_mtd(tr, mtd);
}

void blktrans_notify_remove(mtd_device* mtd) {
  mtd_blktrans_ops* tr;
  list_for_each_entry(tr, &blktrans_majors, list) {
    // remove_dev may free the device: step past it first.
    for (list_head *pos = tr->devs.next, *next = pos->next; pos != &tr->devs; pos = next, next = pos->next) {
      auto* dev = list_entry(pos, mtd_blktrans_dev, list);
      if (dev->mtd == mtd) tr->remove_dev(dev);
    }
  }
}

mtd_notifier blktrans_notifier = {
    .add = blktrans_notify_add,
    .remove = blktrans_notify_remove,
    .list = {},
};
bool blktrans_notifier_registered;

}  // namespace

int register_mtd_blktrans(mtd_blktrans_ops* tr) {
  // The first layer makes the frame follow the MTD registry.
  if (!blktrans_notifier_registered) {
    register_mtd_user(&blktrans_notifier);
    blktrans_notifier_registered = true;
  }
  mutex_guard guard(&mtd_table_mutex);
  int ret = register_blkdev(static_cast<u32>(tr->major), tr->name);
  if (ret < 0) {
    printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
    return ret;
  }
  if (ret) tr->major = ret;
  tr->blkshift = __builtin_ctz(static_cast<u32>(tr->blksize));
  INIT_LIST_HEAD(&tr->devs);
  list_add(&tr->list, &blktrans_majors);
  for (int index = 0;; index++) {
    mtd_device* mtd = __mtd_next_device(index);
    if (!mtd) break;
    index = mtd->index;
    if (mtd->type != MTD_ABSENT) tr->add_mtd(tr, mtd);
  }
  return 0;
}

int deregister_mtd_blktrans(mtd_blktrans_ops* tr) {
  mutex_guard guard(&mtd_table_mutex);
  list_del(&tr->list);
  for (list_head *pos = tr->devs.next, *next = pos->next; pos != &tr->devs; pos = next, next = pos->next)
    tr->remove_dev(list_entry(pos, mtd_blktrans_dev, list));
  unregister_blkdev(static_cast<u32>(tr->major), tr->name);
  return 0;
}

// Ends the frame's following of the MTD registry.
void mtd_blktrans_exit() {
  if (blktrans_notifier_registered) unregister_mtd_user(&blktrans_notifier);
  blktrans_notifier_registered = false;
}

}  // namespace zelvo
