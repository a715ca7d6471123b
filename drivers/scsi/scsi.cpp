// Logical units and commands: the device state machine, references and
// lookups, command allocation, and handing commands to the low-level driver.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_host.h>
#include <zelvo/workqueue.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <stdarg.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {
const char* const sdev_state_names[] = {"",        "created", "running",           "cancel",  "deleted",
                                        "quiesce", "offline", "transport-offline", "blocked", "created-blocked"};

constexpr u32 bit(scsi_device_state s) { return 1u << s; }

u32 allowed_sdev_from(scsi_device_state state) {
  switch (state) {
    case SDEV_CREATED: return bit(SDEV_CREATED_BLOCK);
    case SDEV_RUNNING:
      return bit(SDEV_CREATED) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) | bit(SDEV_TRANSPORT_OFFLINE) | bit(SDEV_BLOCK);
    case SDEV_CANCEL:
      return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_OFFLINE) |
             bit(SDEV_TRANSPORT_OFFLINE) | bit(SDEV_BLOCK);
    case SDEV_DEL:
      return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_CANCEL) | bit(SDEV_OFFLINE) |
             bit(SDEV_TRANSPORT_OFFLINE);
    case SDEV_QUIESCE: return bit(SDEV_RUNNING) | bit(SDEV_OFFLINE) | bit(SDEV_TRANSPORT_OFFLINE);
    case SDEV_OFFLINE:
    case SDEV_TRANSPORT_OFFLINE: return bit(SDEV_CREATED) | bit(SDEV_RUNNING) | bit(SDEV_QUIESCE) | bit(SDEV_BLOCK);
    case SDEV_BLOCK: return bit(SDEV_RUNNING) | bit(SDEV_CREATED_BLOCK);
    case SDEV_CREATED_BLOCK: return bit(SDEV_CREATED);
    default: return 0;
  }
}
}  // namespace

const char* scsi_device_state_name(scsi_device_state state) {
  return state >= SDEV_CREATED && state <= SDEV_CREATED_BLOCK ? sdev_state_names[state] : nullptr;
}

int scsi_device_set_state(scsi_device* sdev, scsi_device_state state) {
  if (sdev->sdev_state == state) return 0;
  if (!(allowed_sdev_from(state) & bit(sdev->sdev_state))) return -EINVAL;
  sdev->sdev_state = state;
  return 0;
}

int scsi_device_get(scsi_device* sdev) {
  if (sdev->sdev_state == SDEV_DEL) return -ENXIO;
  __atomic_fetch_add(&sdev->refcount, 1, __ATOMIC_RELAXED);
  return 0;
}

namespace {

void scsi_device_release_work(work_struct* work) {
  scsi_free_sdev(container_of(work, scsi_device, ew.work));
}

}  // namespace

// Freeing the record drains its request queue, which sleeps; when the last
// reference goes with a command completed in softirq context, the queue's
// other requests can only complete once that softirq is over, so the free
// waits for process context.
void scsi_device_put(scsi_device* sdev) {
  if (__atomic_sub_fetch(&sdev->refcount, 1, __ATOMIC_ACQ_REL) == 0)
    execute_in_process_context(scsi_device_release_work, &sdev->ew);
}

void scsi_adjust_queue_depth(scsi_device* sdev, int tagged, int tags) {
  if (tags <= 0) return;
  blkdev_queue* q = sdev->request_queue;
  spin_irqsave_guard guard(q->queue_lock);
  // A queue that tags its requests needs a tag map as deep as the unit.
  if (q->queue_tags && blk_queue_resize_tags(q, tags)) return;
  sdev->queue_depth = static_cast<u16>(tags);
  sdev->ordered_tags = tagged == MSG_ORDERED_TAG;
  sdev->simple_tags = tagged == MSG_ORDERED_TAG || tagged == MSG_SIMPLE_TAG;
  if (tagged && !sdev->simple_tags) sdev_log('4', sdev, "scsi_adjust_queue_depth, bad queue type, disabled\n");
}

int scsi_track_queue_full(scsi_device* sdev, int depth) {
  // Reports that close together are one event.
  if (jiffies >> 4 == sdev->last_queue_full_time >> 4) return 0;
  sdev->last_queue_full_time = jiffies;
  if (sdev->last_queue_full_depth != depth) {
    sdev->last_queue_full_depth = static_cast<u16>(depth);
    sdev->last_queue_full_count = 1;
    return 0;
  }
  if (++sdev->last_queue_full_count <= 10) return 0;
  // The unit keeps refusing at this depth: a depth that small is not worth
  // tagging.
  if (depth < 8) {
    scsi_adjust_queue_depth(sdev, 0, sdev->host->cmd_per_lun);
    return -1;
  }
  scsi_adjust_queue_depth(sdev, sdev->ordered_tags ? MSG_ORDERED_TAG : MSG_SIMPLE_TAG, depth);
  return depth;
}

scsi_device* __scsi_device_lookup(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  scsi_device* sdev;
  list_for_each_entry(sdev, &shost->devices, siblings) {
    if (sdev->channel == channel && sdev->id == id && sdev->lun == lun) return sdev;
  }
  return nullptr;
}

scsi_device* scsi_device_lookup(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  spin_irqsave_guard guard(shost->host_lock);
  scsi_device* sdev = __scsi_device_lookup(shost, channel, id, lun);
  if (sdev && scsi_device_get(sdev)) sdev = nullptr;
  return sdev;
}

scsi_device* __scsi_device_lookup_by_target(scsi_target* starget, u32 lun) {
  scsi_device* sdev;
  list_for_each_entry(sdev, &starget->devices, same_target_siblings) {
    if (sdev->sdev_state != SDEV_DEL && sdev->lun == lun) return sdev;
  }
  return nullptr;
}

scsi_device* scsi_device_lookup_by_target(scsi_target* starget, u32 lun) {
  spin_irqsave_guard guard(starget->host->host_lock);
  scsi_device* sdev = __scsi_device_lookup_by_target(starget, lun);
  if (sdev && scsi_device_get(sdev)) sdev = nullptr;
  return sdev;
}

scsi_device* __scsi_iterate_devices(scsi_host* shost, scsi_device* prev) {
  u32 flags = spin_lock_irqsave(shost->host_lock);
  list_head* list = prev ? prev->siblings.next : shost->devices.next;
  scsi_device* next = nullptr;
  while (list != &shost->devices) {
    next = list_entry(list, scsi_device, siblings);
    if (!scsi_device_get(next)) break;
    next = nullptr;
    list = list->next;
  }
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (prev) scsi_device_put(prev);
  return next;
}

void starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*)) {
  scsi_device* sdev;
  shost_for_each_device(sdev, starget->host) {
    if (sdev->channel == starget->channel && sdev->id == starget->id) fn(sdev, data);
  }
}

void __starget_for_each_device(scsi_target* starget, void* data, void (*fn)(scsi_device*, void*)) {
  scsi_device* sdev;
  list_for_each_entry(sdev, &starget->host->devices, siblings) {
    if (sdev->channel == starget->channel && sdev->id == starget->id) fn(sdev, data);
  }
}

void scsi_done(scsi_cmnd* cmd) { blk_complete_request(cmd->request); }

// The counter wraps; 0 is skipped, so that a serial number is never 0.
void scsi_cmd_get_serial(scsi_host* shost, scsi_cmnd* cmd) {
  cmd->serial_number = shost->cmd_serial_number++;
  if (!cmd->serial_number) cmd->serial_number = shost->cmd_serial_number++;
}

int scsi_dispatch_cmd(scsi_cmnd* cmd) {
  scsi_host* host = cmd->device->host;
  atomic_inc(&cmd->device->iorequest_cnt);
  if (cmd->device->sdev_state == SDEV_DEL) {
    cmd->result = u32(HB_NO_CONNECT) << 16;
    scsi_done(cmd);
    return 0;
  }
  // SCSI-1 and SCSI-2 units take their LUN in CDB byte 1.
  if (cmd->device->scsi_level <= SCSI_2 && cmd->device->scsi_level != SCSI_UNKNOWN)
    cmd->cmnd[1] = static_cast<u8>((cmd->cmnd[1] & 0x1F) | (cmd->device->lun << 5 & 0xE0));
  if (cmd->cmd_len > host->max_cmd_len) {
    cmd->result = u32(HB_ABORT) << 16;
    scsi_done(cmd);
    return 0;
  }
  u32 flags = spin_lock_irqsave(host->host_lock);
  scsi_cmd_get_serial(host, cmd);
  bool dead = host->shost_state == SHOST_DEL;
  spin_unlock_irqrestore(host->host_lock, flags);
  if (dead) {
    cmd->result = u32(HB_NO_CONNECT) << 16;
    scsi_done(cmd);
    return 0;
  }
  cmd->scsi_done = scsi_done;
  int rtn = host->hostt->queuecommand(host, cmd);
  if (rtn) {
    if (rtn != MLQUEUE_DEVICE_BUSY && rtn != MLQUEUE_TARGET_BUSY) rtn = MLQUEUE_HOST_BUSY;
    scsi_queue_insert(cmd, rtn);
  }
  return rtn;
}

void sdev_log(int level_char, scsi_device* sdev, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  printk("\001%c%s %s: %s", level_char, sdev->driver ? sdev->driver->name : "scsi", sdev->name, text);
}

}  // namespace zelvo
