// Disk events: removable-media drives report a medium change or an eject
// request through their driver's check-events routine. The block layer
// polls for them (per disk or at a global default interval), holds
// polling off while openers and operations block it, hands pending events
// to openers, and tells user space with "change" uevents.
#include <zelvo/genhd.h>

#include "blk.h"
#include <zelvo/blkdev.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/moduleparam.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

namespace zelvo {

struct disk_events {
  list_head node;
  gendisk* disk;
  spinlock lock;
  mutex block_mutex;
  int block;
  u32 pending;
  u32 clearing;
  long poll_msecs;  // -1: the default; 0: no polling
  delayed_work dwork;
};

namespace {

const char* const disk_events_strs[] = {"media_change", "eject_request"};
char disk_uevent_media_change[] = "DISK_MEDIA_CHANGE=1";
char disk_uevent_eject_request[] = "DISK_EJECT_REQUEST=1";
char* const disk_uevents[] = {disk_uevent_media_change, disk_uevent_eject_request};

list_head disk_events_list = {&disk_events_list, &disk_events_list};
mutex disk_events_mutex;

unsigned long disk_events_dfl_poll_msecs;

u32 disk_events_poll_jiffies(gendisk* disk) {
  struct disk_events* ev = disk->ev;
  long intv_msecs = ev->poll_msecs;
  if (intv_msecs < 0) {
    if (disk->events & ~disk->async_events) intv_msecs = static_cast<long>(disk_events_dfl_poll_msecs);
    else intv_msecs = 0;
  }
  return msecs_to_jiffies(static_cast<u32>(intv_msecs));
}

void disk_check_events(struct disk_events* ev, u32* clearing_ptr) {
  gendisk* disk = ev->disk;
  u32 clearing = *clearing_ptr;
  u32 events = disk->fops->check_events(disk, clearing);
  u32 flags = spin_lock_irqsave(&ev->lock);
  events &= ~ev->pending;
  ev->pending |= events;
  *clearing_ptr &= ~clearing;
  u32 intv = disk_events_poll_jiffies(disk);
  if (!ev->block && intv) queue_delayed_work(system_freezable_wq, &ev->dwork, intv);
  spin_unlock_irqrestore(&ev->lock, flags);
  char* envp[3];
  int nr = 0;
  for (u32 i = 0; i < 2; ++i)
    if (events & disk->events & (1u << i)) envp[nr++] = disk_uevents[i];
  envp[nr] = nullptr;
  if (nr) kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_workfn(work_struct* work) {
  struct disk_events* ev = container_of(work, struct disk_events, dwork.work);
  disk_check_events(ev, &ev->clearing);
}

void __disk_unblock_events(gendisk* disk, bool check_now) {
  struct disk_events* ev = disk->ev;
  u32 flags = spin_lock_irqsave(&ev->lock);
  if (WARN_ON_ONCE(ev->block <= 0)) {
    spin_unlock_irqrestore(&ev->lock, flags);
    return;
  }
  if (--ev->block == 0) {
    u32 intv = disk_events_poll_jiffies(disk);
    set_timer_slack(&ev->dwork.timer, static_cast<s32>(intv / 4));
    if (check_now) queue_delayed_work(system_freezable_wq, &ev->dwork, 0);
    else if (intv) queue_delayed_work(system_freezable_wq, &ev->dwork, intv);
  }
  spin_unlock_irqrestore(&ev->lock, flags);
}

// Names of the set event bits, in bit order.
ssize_t __disk_events_show(u32 events, char* buf) {
  ssize_t pos = 0;
  for (u32 i = 0; i < 2; ++i)
    if (events & (1u << i)) pos += snprintf(buf + pos, PAGE_SIZE - static_cast<size_t>(pos), "%s ", disk_events_strs[i]);
  if (pos) buf[pos - 1] = '\n';
  return pos;
}

gendisk* dev_disk(device* dev) { return container_of(dev, gendisk, part0.__dev); }

long disk_events_show(device* dev, device_attribute*, char* buf) {
  return __disk_events_show(dev_disk(dev)->events, buf);
}

long disk_events_async_show(device* dev, device_attribute*, char* buf) {
  return __disk_events_show(dev_disk(dev)->async_events, buf);
}

// A disk without an events record does not poll.
long disk_events_poll_msecs_show(device* dev, device_attribute*, char* buf) {
  gendisk* disk = dev_disk(dev);
  return snprintf(buf, PAGE_SIZE, "%ld\n", disk->ev ? disk->ev->poll_msecs : -1L);
}

long disk_events_poll_msecs_store(device* dev, device_attribute*, const char* buf, size_t count) {
  gendisk* disk = dev_disk(dev);
  char text[24];
  size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
  memcpy(text, buf, n);
  text[n] = 0;
  long intv;
  if (!count || sscanf(text, "%ld", &intv) != 1) return -EINVAL;
  if (intv < 0 && intv != -1) return -EINVAL;
  if (!disk->ev) return -ENODEV;
  disk_block_events(disk);
  disk->ev->poll_msecs = intv;
  __disk_unblock_events(disk, true);
  return static_cast<long>(count);
}

int disk_events_set_dfl_poll_msecs(const char* val, const kernel_param* kp) {
  int ret = param_set_ulong(val, kp);
  if (ret < 0) return ret;
  mutex_lock(&disk_events_mutex);
  struct disk_events* ev;
  list_for_each_entry(ev, &disk_events_list, node) disk_flush_events(ev->disk, 0);
  mutex_unlock(&disk_events_mutex);
  return 0;
}

const param_ops disk_events_dfl_poll_msecs_param_ops = {
    .set = disk_events_set_dfl_poll_msecs, .get = param_get_ulong, .free = nullptr};

}  // namespace

__module_param_call("block.events_dfl_poll_msecs", events_dfl_poll_msecs, disk_events_dfl_poll_msecs_param_ops,
                    &disk_events_dfl_poll_msecs, 0644, -1);

device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
device_attribute dev_attr_events_poll_msecs = {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show,
                                               disk_events_poll_msecs_store};

void disk_block_events(gendisk* disk) {
  struct disk_events* ev = disk->ev;
  if (!ev) return;
  // Later blockers wait until the first one has cancelled the work.
  mutex_lock(&ev->block_mutex);
  u32 flags = spin_lock_irqsave(&ev->lock);
  bool cancel = !ev->block++;
  spin_unlock_irqrestore(&ev->lock, flags);
  if (cancel) cancel_delayed_work_sync(&ev->dwork);
  mutex_unlock(&ev->block_mutex);
}

void disk_unblock_events(gendisk* disk) {
  if (disk->ev) __disk_unblock_events(disk, false);
}

void disk_flush_events(gendisk* disk, u32 mask) {
  struct disk_events* ev = disk->ev;
  if (!ev) return;
  spin_lock_irq(&ev->lock);
  ev->clearing |= mask;
  if (!ev->block) mod_delayed_work(system_freezable_wq, &ev->dwork, 0);
  spin_unlock_irq(&ev->lock);
}

u32 disk_clear_events(gendisk* disk, u32 mask) {
  const block_device_operations* bdops = disk->fops;
  struct disk_events* ev = disk->ev;
  if (!ev) {
    if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
      return DISK_EVENT_MEDIA_CHANGE;
    return 0;
  }
  disk_block_events(disk);
  spin_lock_irq(&ev->lock);
  u32 clearing = mask | ev->clearing;
  ev->clearing = 0;
  spin_unlock_irq(&ev->lock);
  disk_check_events(ev, &clearing);
  // A flush that arrived meanwhile gets its check at once.
  __disk_unblock_events(disk, ev->clearing ? true : false);
  spin_lock_irq(&ev->lock);
  u32 pending = ev->pending & mask;
  ev->pending &= ~mask;
  spin_unlock_irq(&ev->lock);
  WARN_ON_ONCE(clearing & mask);
  return pending;
}

void disk_alloc_events(gendisk* disk) {
  if (!disk->fops->check_events) return;
  auto* ev = static_cast<struct disk_events*>(kzalloc(sizeof(struct disk_events), GFP_KERNEL));
  if (!ev) {
    printk(KERN_WARNING "%s: failed to initialize events\n", disk->disk_name);
    return;
  }
  INIT_LIST_HEAD(&ev->node);
  ev->disk = disk;
  spin_lock_init(&ev->lock);
  mutex_init(&ev->block_mutex);
  ev->block = 1;
  ev->poll_msecs = -1;
  INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
  disk->ev = ev;
}

void disk_add_events(gendisk* disk) {
  struct disk_events* ev = disk->ev;
  if (!ev) return;
  mutex_lock(&disk_events_mutex);
  list_add_tail(&ev->node, &disk_events_list);
  mutex_unlock(&disk_events_mutex);
  // Blocked since allocation: the first check runs now.
  __disk_unblock_events(disk, true);
}

void disk_del_events(gendisk* disk) {
  if (!disk->ev) return;
  disk_block_events(disk);
  mutex_lock(&disk_events_mutex);
  list_del_init(&disk->ev->node);
  mutex_unlock(&disk_events_mutex);
}

void disk_release_events(gendisk* disk) {
  WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
  kfree(disk->ev);
  disk->ev = nullptr;
}

}  // namespace zelvo
