// Background scanning of hosts: each host's scan runs on an asynchronous
// worker, and the units found are made visible host by host in the order
// in which the scans were started, so device names do not depend on which
// scan ends first.
#include <asm/traps.h>
#include <zelvo/async.h>
#include <zelvo/completion.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

struct async_scan_data {
  list_head list;
  scsi_host* shost;  // null for a record that only waits
  completion prev_finished;
};

// Scans started and not yet published, in start order.
list_head scanning_hosts{&scanning_hosts, &scanning_hosts};
spinlock async_scan_lock;

// Removes the record from the queue and lets the next one publish.
void scsi_async_scan_pass_on(async_scan_data* data) {
  spin_lock(&async_scan_lock);
  list_del(&data->list);
  if (!list_empty(&scanning_hosts)) {
    auto* next = list_first_entry(&scanning_hosts, async_scan_data, list);
    complete(&next->prev_finished);
  }
  spin_unlock(&async_scan_lock);
}

// Appends the record; the first in the queue may publish at once.
void scsi_async_scan_enqueue(async_scan_data* data) {
  if (list_empty(&scanning_hosts)) complete(&data->prev_finished);
  list_add_tail(&data->list, &scanning_hosts);
}

async_scan_data* scsi_prep_async_scan(scsi_host* shost) {
  if (shost->async_scan) {
    printk(KERN_INFO "%s called twice for host %d", "scsi_prep_async_scan", shost->host_no);
    dump_stack();
    return nullptr;
  }
  auto* data = static_cast<async_scan_data*>(kmalloc(sizeof(async_scan_data), GFP_KERNEL));
  if (!data) return nullptr;
  // The scan holds the host until it has published: its owner may remove
  // and drop it meanwhile.
  data->shost = scsi_host_get(shost);
  if (!data->shost) {
    kfree(data);
    return nullptr;
  }
  init_completion(&data->prev_finished);
  mutex_lock(&shost->scan_mutex);
  u32 flags = spin_lock_irqsave(shost->host_lock);
  shost->async_scan = 1;
  spin_unlock_irqrestore(shost->host_lock, flags);
  mutex_unlock(&shost->scan_mutex);
  spin_lock(&async_scan_lock);
  scsi_async_scan_enqueue(data);
  spin_unlock(&async_scan_lock);
  return data;
}

// Makes the units found visible, or drops them when the host is going.
void scsi_publish_async_devices(scsi_host* shost) {
  scsi_device* sdev;
  scsi_device* next;
  list_for_each_entry_safe(sdev, next, &shost->devices, siblings) {
    if (sdev->sdev_state == SDEV_DEL) continue;
    bool alive = shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY;
    if (!alive || scsi_sysfs_add_sdev(sdev)) __scsi_remove_device(sdev);
  }
}

void scsi_finish_async_scan(async_scan_data* data) {
  scsi_host* shost = data->shost;
  mutex_lock(&shost->scan_mutex);
  if (!shost->async_scan) {
    printk(KERN_INFO "%s called twice for host %d", "scsi_finish_async_scan", shost->host_no);
    dump_stack();
    mutex_unlock(&shost->scan_mutex);
    return;
  }
  wait_for_completion(&data->prev_finished);
  scsi_publish_async_devices(shost);
  u32 flags = spin_lock_irqsave(shost->host_lock);
  shost->async_scan = 0;
  spin_unlock_irqrestore(shost->host_lock, flags);
  mutex_unlock(&shost->scan_mutex);
  scsi_async_scan_pass_on(data);
  scsi_host_put(shost);
  kfree(data);
}

void do_scan_async(void* arg, async_cookie_t) {
  auto* data = static_cast<async_scan_data*>(arg);
  do_scsi_scan_host(data->shost);
  scsi_finish_async_scan(data);
}

}  // namespace

bool scsi_scan_in_background(scsi_host* shost) {
  async_scan_data* data = scsi_prep_async_scan(shost);
  if (!data) return false;
  async_schedule(do_scan_async, data);
  return true;
}

int scsi_complete_async_scans() {
  if (list_empty(&scanning_hosts)) return 0;
  async_scan_data* data;
  while (!(data = static_cast<async_scan_data*>(kmalloc(sizeof(async_scan_data), GFP_KERNEL)))) {
    if (list_empty(&scanning_hosts)) return 0;
    msleep(1);
  }
  data->shost = nullptr;
  init_completion(&data->prev_finished);
  spin_lock(&async_scan_lock);
  if (list_empty(&scanning_hosts)) {
    spin_unlock(&async_scan_lock);
    kfree(data);
    return 0;
  }
  // Queued behind every scan in flight: released when the last publishes.
  scsi_async_scan_enqueue(data);
  spin_unlock(&async_scan_lock);
  printk(KERN_INFO "scsi: waiting for bus probes to complete ...\n");
  wait_for_completion(&data->prev_finished);
  scsi_async_scan_pass_on(data);
  kfree(data);
  return 0;
}

}  // namespace zelvo
