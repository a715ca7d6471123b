// Scanning: targets and logical units found by INQUIRY and REPORT LUNS,
// made visible to the upper drivers, and their removal.
#include <zelvo/kernel.h>
#include <zelvo/utility.h>
#include <zelvo/scsi_devinfo.h>
#include <zelvo/scsi_host.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "scsi_priv.h"

namespace zelvo {

scsi_driver* scsi_disk_driver;
list_head scsi_interfaces{&scsi_interfaces, &scsi_interfaces};
static const char null_inquiry[] = "nullnullnullnull";

int scsi_register_driver(scsi_driver* drv) {
  scsi_disk_driver = drv;
  return 0;
}

int scsi_register_interface(scsi_interface* intf) {
  list_add_tail(&intf->node, &scsi_interfaces);
  return 0;
}

void scsi_unregister_interface(scsi_interface* intf) { list_del_init(&intf->node); }

scsi_target* scsi_alloc_target(scsi_host* shost, u32 channel, u32 id) {
  for (;;) {
    u32 flags = spin_lock_irqsave(shost->host_lock);
    scsi_target* found;
    bool dying = false;
    list_for_each_entry(found, &shost->targets, siblings) {
      if (found->channel != channel || found->id != id) continue;
      if (found->state != STARGET_DEL) {
        found->reap_ref++;
        spin_unlock_irqrestore(shost->host_lock, flags);
        return found;
      }
      dying = true;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (!dying) break;
    // A reaped target's destruction may be queued: a new one under the
    // same name waits until it is gone.
    flush_scheduled_work();
  }
  auto* starget = static_cast<scsi_target*>(kzalloc(sizeof(scsi_target), GFP_KERNEL));
  if (!starget) return nullptr;
  starget->host = shost;
  starget->channel = channel;
  starget->id = id;
  starget->reap_ref = 1;
  starget->max_target_blocked = 3;
  starget->scsi_level = SCSI_2;
  starget->state = STARGET_CREATED;
  INIT_LIST_HEAD(&starget->devices);
  snprintf(starget->name, sizeof starget->name, "target%u:%u:%u", shost->host_no, channel, id);
  scsi_sysfs_target_initialize(starget);
  if (shost->hostt->target_alloc && shost->hostt->target_alloc(starget)) {
    put_device(&starget->dev);
    return nullptr;
  }
  u32 flags = spin_lock_irqsave(shost->host_lock);
  list_add_tail(&starget->siblings, &shost->targets);
  spin_unlock_irqrestore(shost->host_lock, flags);
  return starget;
}

void scsi_target_destroy(scsi_target* starget) {
  scsi_host* shost = starget->host;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  if (shost->hostt->target_destroy) shost->hostt->target_destroy(starget);
  list_del_init(&starget->siblings);
  spin_unlock_irqrestore(shost->host_lock, flags);
  put_device(&starget->dev);
}

namespace {

// Taking the device off the bus sleeps: process context only.
void scsi_target_reap_usercontext(work_struct* work) {
  scsi_target* starget = container_of(work, scsi_target, ew.work);
  device_del(&starget->dev);
  scsi_target_destroy(starget);
}

}  // namespace

void scsi_target_reap(scsi_target* starget) {
  scsi_host* shost = starget->host;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  bool gone = --starget->reap_ref == 0 && list_empty(&starget->devices);
  scsi_target_state state = starget->state;
  if (gone) {
    BUG_ON(state == STARGET_DEL);
    starget->state = STARGET_DEL;
  }
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (!gone) return;
  // A target that never showed has nothing on the bus to take down.
  if (state == STARGET_CREATED) scsi_target_destroy(starget);
  else execute_in_process_context(scsi_target_reap_usercontext, &starget->ew);
}

scsi_device* scsi_alloc_sdev(scsi_target* starget, u32 lun) {
  scsi_host* shost = starget->host;
  auto* sdev = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
  if (!sdev) return nullptr;
  sdev->vendor = sdev->model = sdev->rev = null_inquiry;
  sdev->host = shost;
  sdev->id = starget->id;
  sdev->lun = lun;
  sdev->channel = starget->channel;
  sdev->sdev_state = SDEV_CREATED;
  sdev->type = -1;
  sdev->refcount = 1;
  INIT_LIST_HEAD(&sdev->siblings);
  INIT_LIST_HEAD(&sdev->same_target_siblings);
  INIT_LIST_HEAD(&sdev->cmd_list);
  INIT_LIST_HEAD(&sdev->starved_entry);
  spin_lock_init(&sdev->list_lock);
  INIT_WORK(&sdev->requeue_work, scsi_requeue_run_queue);
  INIT_LIST_HEAD(&sdev->event_list);
  INIT_WORK(&sdev->event_work, scsi_evt_thread);
  sdev->sdev_target = starget;
  sdev->max_device_blocked = 3;
  sdev->queue_ramp_up_period = 120 * HZ;  // two minutes of good answers before a step up
  sdev->scsi_level = starget->scsi_level;
  snprintf(sdev->name, sizeof sdev->name, "%u:%u:%u:%u", shost->host_no, sdev->channel, sdev->id, lun);
  scsi_sysfs_device_initialize(sdev);
  sdev->request_queue = scsi_alloc_queue(sdev);
  if (!sdev->request_queue) {
    put_device(&sdev->sdev_gendev);
    return nullptr;
  }
  scsi_adjust_queue_depth(sdev, 0, shost->cmd_per_lun > 0 ? shost->cmd_per_lun : 1);
  sdev->max_queue_depth = sdev->queue_depth;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  list_add_tail(&sdev->same_target_siblings, &starget->devices);
  list_add_tail(&sdev->siblings, &shost->devices);
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (shost->hostt->slave_alloc) {
    int ret = shost->hostt->slave_alloc(sdev);
    if (ret) {
      if (ret == -ENXIO) sdev->sdev_state = SDEV_DEL;
      __scsi_remove_device(sdev);
      return nullptr;
    }
  }
  return sdev;
}

void scsi_free_sdev(scsi_device* sdev) {
  scsi_host* shost = sdev->host;
  scsi_target* starget = sdev->sdev_target;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  list_del_init(&sdev->siblings);
  list_del_init(&sdev->same_target_siblings);
  list_del_init(&sdev->starved_entry);
  // The unit's own use of its target, given up below: the target goes
  // with its last unit unless a scan still holds it.
  starget->reap_ref++;
  spin_unlock_irqrestore(shost->host_lock, flags);
  scsi_evt_drain(sdev);
  if (sdev->request_queue) blk_cleanup_queue(sdev->request_queue);
  sdev->request_queue = nullptr;
  scsi_target_reap(starget);
  // The record goes with its device's last reference (a pending sysfs
  // callback may still hold one).
  put_device(&sdev->sdev_gendev);
}

// ---- INQUIRY ----

// INQUIRY: 36 bytes first, then as many as the device offers unless its
// quirks fix the length; the quirks are looked up by the first answer.
static int scsi_probe_lun(scsi_device* sdev, u8* inq, u32 len, u32* bflags) {
  u8 cmd[6] = {INQUIRY, 0, 0, 0, static_cast<u8>(36), 0};
  u32 try_len = 36;
  for (int pass = 1; pass <= 2; ++pass) {
    memset(inq, 0, len);
    cmd[4] = static_cast<u8>(try_len);
    int result = 0;
    for (int count = 0; count < 3; ++count) {
      scsi_sense_hdr sshdr{};
      s32 resid = 0;
      result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, inq, try_len, &sshdr, 3 * HZ, 3, &resid);
      if (!result) break;
      if (!(driver_byte(result) & DRIVER_SENSE_FLAG) || !scsi_sense_valid(&sshdr)) break;
      if (sshdr.sense_key != UNIT_ATTENTION) break;
    }
    if (result) return -EIO;
    u32 want = inq[4] + 5u;
    if (pass == 1) {
      *bflags = scsi_get_device_flags(sdev, inq + 8, inq + 16);
      if (*bflags & BLIST_INQUIRY_36) want = 36;
      else if (*bflags & BLIST_INQUIRY_58) want = 58;
    }
    // A low-level driver that set a length in slave_alloc knows better.
    if (pass == 1 && sdev->inquiry_len) want = sdev->inquiry_len;
    if (want < 36) want = 36;
    if (pass == 1 && want > try_len && want <= len && want <= 255) {
      try_len = want;
      continue;
    }
    sdev->inquiry_len = static_cast<u8>(try_len);
    break;
  }
  return 0;
}

static int scsi_add_lun(scsi_device* sdev, const u8* inq, u32 bflags) {
  sdev->inquiry = static_cast<u8*>(kmalloc(sdev->inquiry_len, GFP_KERNEL));
  if (!sdev->inquiry) return -ENOMEM;
  memcpy(sdev->inquiry, inq, sdev->inquiry_len);
  sdev->vendor = reinterpret_cast<char*>(sdev->inquiry + 8);
  sdev->model = reinterpret_cast<char*>(sdev->inquiry + 16);
  sdev->rev = reinterpret_cast<char*>(sdev->inquiry + 32);
  sdev->type = static_cast<s8>(inq[0] & 0x1F);
  sdev->removable = (inq[1] & 0x80) >> 7;
  if (bflags & BLIST_AS_CDROM) {
    sdev->type = TYPE_ROM;
    sdev->removable = 1;
  }
  sdev->inq_periph_qual = static_cast<s8>((inq[0] >> 5) & 7);
  sdev->scsi_level = scsi_level_from_inquiry(inq);
  sdev->sdev_target->scsi_level = sdev->scsi_level;
  sdev->sdev_bflags = bflags;
  sdev->writeable = 1;
  sdev->use_10_for_rw = 1;
  sdev->lockable = sdev->removable && !(bflags & (BLIST_NO_LOCKING | BLIST_FLOPTICAL_UNLOCK));
  sdev->tagged_supported = (inq[7] & 0x02) != 0 && sdev->scsi_level >= SCSI_2 && !(bflags & BLIST_NO_TAGS);
  if (bflags & BLIST_SERIAL_LUNS) sdev->sdev_target->single_lun = 1;
  if (bflags & BLIST_NO_REPORT_LUNS) sdev->sdev_target->no_report_luns = 1;
  sdev->no_start_on_add = (bflags & BLIST_NO_START_ON_ADD) != 0;
  sdev->skip_ms_page_8 = (bflags & BLIST_SKIP_MODE_PAGE_08) != 0;
  sdev->skip_ms_page_3f = (bflags & BLIST_SKIP_MODE_PAGE_3F) != 0;
  sdev->use_10_for_ms = (bflags & BLIST_MODE_SENSE_10) != 0;
  sdev->use_192_bytes_for_3f = (bflags & BLIST_MODE_3F_192) != 0;
  sdev->no_uld_attach = (bflags & BLIST_NO_UPPER_DRIVER) != 0;
  sdev->retry_hwerror = (bflags & BLIST_RETRY_HW_ERROR) != 0;
  if (bflags & BLIST_MAX_512_SECTORS) blk_queue_max_hw_sectors(sdev->request_queue, 512);
  // ATA disks behind a translating host want START UNIT in recovery.
  if (!memcmp(sdev->vendor, "ATA     ", 8)) sdev->allow_restart = 1;
  printk(KERN_NOTICE "scsi %s: %s %.8s %.16s %.4s PQ: %d ANSI: %d%s\n", sdev->name,
         sdev->type == TYPE_DISK ? "Direct-Access    " : "Device           ", sdev->vendor, sdev->model,
         sdev->rev, sdev->inq_periph_qual, sdev->scsi_level > SCSI_2 ? sdev->scsi_level - 1 : sdev->scsi_level,
         sdev->scsi_level == SCSI_1_CCS ? " CCS" : "");
  if (sdev->host->hostt->slave_configure) {
    int ret = sdev->host->hostt->slave_configure(sdev);
    if (ret) {
      sdev_log('3', sdev, "failed to configure device\n");
      return -ENODEV;
    }
  }
  sdev->max_queue_depth = sdev->queue_depth;
  // A background scan makes its units visible when it publishes.
  if (sdev->host->async_scan) return 0;
  if (scsi_device_set_state(sdev, SDEV_RUNNING)) return -ENODEV;
  return scsi_sysfs_add_sdev(sdev);
}

// 0 when a unit was added, -ENXIO when nobody answers at this address.
static int scsi_probe_and_add_lun(scsi_target* starget, u32 lun) {
  // A unit deleted at this address may live on while something holds it;
  // a new one takes its place.
  if (__scsi_device_lookup_by_target(starget, lun)) return 0;
  scsi_device* sdev = scsi_alloc_sdev(starget, lun);
  if (!sdev) return -ENXIO;
  u8* inq = static_cast<u8*>(kzalloc(256, GFP_KERNEL));
  u32 bflags = 0;
  int ret = inq ? scsi_probe_lun(sdev, inq, 255, &bflags) : -ENOMEM;
  if (!ret) {
    u8 qual = (inq[0] >> 5) & 7;
    if ((qual == 3 && !(bflags & BLIST_ATTACH_QUALIFIER_3)) || (inq[0] & 0x1F) == 0x1F) ret = -ENXIO;
    else ret = scsi_add_lun(sdev, inq, bflags);
  }
  kfree(inq);
  if (ret) __scsi_remove_device(sdev);
  return ret;
}

// REPORT LUNS: true when the target answered and its LUNs were probed.
static bool scsi_report_lun_scan(scsi_target* starget) {
  scsi_host* shost = starget->host;
  scsi_device* sdev = __scsi_device_lookup_by_target(starget, 0);
  if (!sdev || starget->no_report_luns || sdev->scsi_level < SCSI_3) return false;
  // The target is left with LUN 0.
  if (sdev->sdev_bflags & BLIST_LUN0_ONLY) return true;
  const u32 len = 8 + 8 * 64;
  u8* data = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
  if (!data) return false;
  u8 cmd[12] = {REPORT_LUNS, 0, 0, 0, 0, 0, u8(len >> 24), u8(len >> 16), u8(len >> 8), u8(len), 0, 0};
  scsi_sense_hdr sshdr{};
  int result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, data, len, &sshdr, 30 * HZ, 3, nullptr);
  if (result) {
    kfree(data);
    return false;
  }
  u32 list_len = u32(data[0]) << 24 | u32(data[1]) << 16 | u32(data[2]) << 8 | data[3];
  u32 n = min<u32>(list_len / 8, 64);
  for (u32 i = 0; i < n; ++i) {
    u32 lun = scsilun_to_int(data + 8 + 8 * i);
    if (lun == 0) continue;
    if (lun >= shost->max_lun) {
      sdev_log('6', sdev, "lun%u has a LUN larger than allowed by the host adapter\n", lun);
      continue;
    }
    scsi_probe_and_add_lun(starget, lun);
  }
  kfree(data);
  return true;
}

static void scsi_scan_target(scsi_host* shost, u32 channel, u32 id) {
  scsi_target* starget = scsi_alloc_target(shost, channel, id);
  if (!starget) return;
  if (scsi_probe_and_add_lun(starget, 0) == 0 && !scsi_report_lun_scan(starget)) {
    for (u32 lun = 1; lun < shost->max_lun; ++lun) {
      if (scsi_probe_and_add_lun(starget, lun)) break;
    }
  }
  scsi_target_reap(starget);
}

char scsi_scan_type[7] = "sync";
namespace {
const kparam_string scsi_scan_type_param = {sizeof scsi_scan_type, scsi_scan_type};
}  // namespace
__module_param_call("scsi_mod.scan", scan, param_ops_string, &scsi_scan_type_param, 0444, -1);

static bool scsi_scan_disabled() { return !strncmp(scsi_scan_type, "none", 4); }

// Scans started elsewhere publish first, unless this host's own background
// scan is the caller.
static void scsi_wait_for_other_scans(scsi_host* shost) {
  if (!shost->async_scan) scsi_complete_async_scans();
}

void do_scsi_scan_host(scsi_host* shost) {
  mutex_lock(&shost->scan_mutex);
  scsi_wait_for_other_scans(shost);
  for (u32 channel = 0; channel <= shost->max_channel; ++channel) {
    for (u32 id = 0; id < shost->max_id; ++id) {
      if (shost->this_id >= 0 && id == u32(shost->this_id)) continue;
      scsi_scan_target(shost, channel, id);
    }
  }
  mutex_unlock(&shost->scan_mutex);
}

void scsi_scan_host(scsi_host* shost) {
  if (scsi_scan_disabled()) return;
  if (!strncmp(scsi_scan_type, "sync", 4) || !scsi_scan_in_background(shost)) do_scsi_scan_host(shost);
}

int scsi_scan_host_selected(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  if (channel > shost->max_channel || id >= shost->max_id || lun >= shost->max_lun) return -EINVAL;
  if (shost->this_id >= 0 && id == u32(shost->this_id)) return -EINVAL;
  mutex_lock(&shost->scan_mutex);
  scsi_wait_for_other_scans(shost);
  scsi_target* starget = scsi_alloc_target(shost, channel, id);
  int ret = starget ? scsi_probe_and_add_lun(starget, lun) : -ENOMEM;
  if (starget) scsi_target_reap(starget);
  mutex_unlock(&shost->scan_mutex);
  return ret == -ENXIO ? 0 : ret;
}

scsi_device* __scsi_add_device(scsi_host* shost, u32 channel, u32 id, u32 lun, void*) {
  if (scsi_scan_disabled()) return static_cast<scsi_device*>(ERR_PTR(-ENODEV));
  mutex_lock(&shost->scan_mutex);
  scsi_wait_for_other_scans(shost);
  scsi_target* starget = scsi_alloc_target(shost, channel, id);
  scsi_device* sdev = nullptr;
  if (starget) {
    if (shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY) {
      scsi_probe_and_add_lun(starget, lun);
      sdev = scsi_device_lookup_by_target(starget, lun);
    }
    scsi_target_reap(starget);
  }
  mutex_unlock(&shost->scan_mutex);
  if (!starget) return static_cast<scsi_device*>(ERR_PTR(-ENOMEM));
  return sdev ? sdev : static_cast<scsi_device*>(ERR_PTR(-ENODEV));
}

int scsi_add_device(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  scsi_device* sdev = __scsi_add_device(shost, channel, id, lun, nullptr);
  if (IS_ERR(sdev)) return static_cast<int>(PTR_ERR(sdev));
  scsi_device_put(sdev);
  return 0;
}

// ---- visibility and removal ----

int scsi_sysfs_add_sdev(scsi_device* sdev) {
  int err = scsi_device_set_state(sdev, SDEV_RUNNING);
  if (err) return err;
  err = scsi_target_add(sdev->sdev_target);
  if (err) return err;
  err = scsi_sysfs_add_sdev_files(sdev);
  if (err) return err;
  if (sdev->type == TYPE_DISK && scsi_disk_driver && !sdev->no_uld_attach) {
    if (scsi_disk_driver->probe(sdev) == 0) sdev->driver = scsi_disk_driver;
  }
  scsi_interface* intf;
  list_for_each_entry(intf, &scsi_interfaces, node) intf->add_dev(sdev);
  return 0;
}

void __scsi_remove_device(scsi_device* sdev) {
  bool visible = sdev->sdev_state != SDEV_CREATED && sdev->sdev_state != SDEV_CREATED_BLOCK &&
                 sdev->sdev_state != SDEV_DEL;
  if (visible) {
    if (scsi_device_set_state(sdev, SDEV_CANCEL)) return;
    scsi_interface* intf;
    list_for_each_entry(intf, &scsi_interfaces, node) intf->remove_dev(sdev);
    if (sdev->driver) {
      sdev->driver->remove(sdev);
      sdev->driver = nullptr;
    }
    scsi_sysfs_del_sdev(sdev);
  }
  sdev->sdev_state = SDEV_DEL;
  if (sdev->host->hostt->slave_destroy) sdev->host->hostt->slave_destroy(sdev);
  // Requests still queued fail at preparation; let the queue drain them.
  blk_run_queue(sdev->request_queue);
  scsi_device_put(sdev);
}

void scsi_rescan_device(device* dev) {
  scsi_device* sdev = container_of(dev, scsi_device, sdev_gendev);
  if (sdev->driver && sdev->driver->rescan) sdev->driver->rescan(sdev);
}

void scsi_remove_device(scsi_device* sdev) {
  scsi_host* shost = sdev->host;
  mutex_lock(&shost->scan_mutex);
  __scsi_remove_device(sdev);
  mutex_unlock(&shost->scan_mutex);
}

void scsi_forget_host(scsi_host* shost) {
  for (;;) {
    u32 flags = spin_lock_irqsave(shost->host_lock);
    scsi_device* victim = nullptr;
    scsi_device* sdev;
    list_for_each_entry(sdev, &shost->devices, siblings) {
      if (sdev->sdev_state != SDEV_DEL) {
        victim = sdev;
        break;
      }
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (!victim) return;
    __scsi_remove_device(victim);
  }
}

}  // namespace zelvo
