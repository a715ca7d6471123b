// Events of a logical unit (a medium change, say): queued from any context
// and delivered to user space as change uevents by a work item.
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/workqueue.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

// Takes every queued event off the unit at once.
void take_events(scsi_device* sdev, list_head* out) {
  spin_irqsave_guard guard(&sdev->list_lock);
  scsi_list_move_all(&sdev->event_list, out);
}

void send_uevent(scsi_device* sdev, const scsi_event* evt) {
  char media_change[] = "SDEV_MEDIA_CHANGE=1";
  char* envp[] = {evt->evt_type == SDEV_EVT_MEDIA_CHANGE ? media_change : nullptr, nullptr};
  kobject_uevent_env(&sdev->sdev_gendev.kobj, KOBJ_CHANGE, envp);
}

}  // namespace

void scsi_evt_thread(work_struct* work) {
  scsi_device* sdev = container_of(work, scsi_device, event_work);
  for (;;) {
    list_head events;
    INIT_LIST_HEAD(&events);
    take_events(sdev, &events);
    if (list_empty(&events)) return;
    while (!list_empty(&events)) {
      scsi_event* evt = list_first_entry(&events, scsi_event, node);
      list_del(&evt->node);
      send_uevent(sdev, evt);
      kfree(evt);
    }
  }
}

scsi_event* sdev_evt_alloc(u32 evt_type, gfp_t gfp) {
  auto* evt = static_cast<scsi_event*>(kzalloc(sizeof(scsi_event), gfp));
  if (!evt) return nullptr;
  evt->evt_type = evt_type;
  INIT_LIST_HEAD(&evt->node);
  return evt;
}

void sdev_evt_send(scsi_device* sdev, scsi_event* evt) {
  {
    spin_irqsave_guard guard(&sdev->list_lock);
    list_add_tail(&evt->node, &sdev->event_list);
  }
  schedule_work(&sdev->event_work);
}

void sdev_evt_send_simple(scsi_device* sdev, u32 evt_type, gfp_t gfp) {
  scsi_event* evt = sdev_evt_alloc(evt_type, gfp);
  if (!evt) {
    sdev_log('3', sdev, "event %d eaten due to OOM\n", static_cast<int>(evt_type));
    return;
  }
  sdev_evt_send(sdev, evt);
}

void sdev_disable_disk_events(scsi_device* sdev) { atomic_inc(&sdev->disk_events_disable_depth); }

void sdev_enable_disk_events(scsi_device* sdev) {
  // Decremented only from a positive count, so that an unmatched enable
  // cannot hide a later disable.
  for (;;) {
    int depth = atomic_read(&sdev->disk_events_disable_depth);
    if (WARN_ON_ONCE(depth <= 0)) return;
    if (atomic_cmpxchg(&sdev->disk_events_disable_depth, depth, depth - 1) == depth) return;
  }
}

void scsi_evt_drain(scsi_device* sdev) {
  cancel_work_sync(&sdev->event_work);
  list_head events;
  INIT_LIST_HEAD(&events);
  take_events(sdev, &events);
  while (!list_empty(&events)) {
    scsi_event* evt = list_first_entry(&events, scsi_event, node);
    list_del(&evt->node);
    kfree(evt);
  }
}

}  // namespace zelvo
