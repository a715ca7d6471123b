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
#include <zelvo/timer.h>

#include "scsi_priv.h"

namespace zelvo {

scsi_driver* scsi_disk_driver;
list_head scsi_interfaces{&scsi_interfaces, &scsi_interfaces};
static const char null_inquiry[] = "nullnullnullnull";

int scsi_register_driver(scsi_driver* drv) {
  scsi_disk_driver = drv;
  return 0;
}

void scsi_unregister_driver(scsi_driver* drv) {
  if (scsi_disk_driver == drv) scsi_disk_driver = nullptr;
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

u32 max_scsi_luns = 1;
u32 max_scsi_report_luns = 511;
u32 scsi_inq_timeout = 20;
module_param_named_full("scsi_mod.max_luns", max_luns, max_scsi_luns, uint, 0644);
module_param_named_full("scsi_mod.max_report_luns", max_report_luns, max_scsi_report_luns, uint, 0644);
module_param_named_full("scsi_mod.inq_timeout", inq_timeout, scsi_inq_timeout, uint, 0644);

namespace {

enum scan_result { SCAN_NO_RESPONSE = 0, SCAN_TARGET_PRESENT = 1, SCAN_LUN_PRESENT = 2 };

// A device that was reset or changed its mode while we asked is asked again.
bool scsi_inquiry_retryable(int result, const scsi_sense_hdr& sshdr) {
  if (!(driver_byte(result) & DRIVER_SENSE_FLAG) || !scsi_sense_valid(&sshdr)) return false;
  return sshdr.sense_key == UNIT_ATTENTION && (sshdr.asc == 0x28 || sshdr.asc == 0x29) && sshdr.ascq == 0;
}

int scsi_inquiry_once(scsi_device* sdev, u8* inq, u32 len) {
  u8 cmd[6] = {INQUIRY, 0, 0, 0, static_cast<u8>(len), 0};
  int result = 0;
  for (int count = 0; count < 3; ++count) {
    memset(inq, 0, len);
    scsi_sense_hdr sshdr{};
    s32 resid = 0;
    result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, inq, len, &sshdr, scsi_inq_timeout * HZ + HZ / 2, 3,
                              &resid);
    if (!result || !scsi_inquiry_retryable(result, sshdr)) break;
  }
  return result;
}

// Vendor, product and revision become printable: a NUL ends the text and
// everything after it, like every unprintable byte, turns into a space.
void scsi_clean_inquiry_field(u8* field, u32 len) {
  bool ended = false;
  for (u32 i = 0; i < len; ++i) {
    if (!field[i]) ended = true;
    if (ended || field[i] < 0x20 || field[i] > 0x7E) field[i] = ' ';
  }
}

// INQUIRY: the first length, then the length the device or its quirks
// want; a device that fails the longer one is asked the first length again.
int scsi_probe_lun(scsi_device* sdev, u8* inq, u32* bflags) {
  const u32 first_len = sdev->inquiry_len ? sdev->inquiry_len : 36;
  u32 try_len = first_len;
  u32 response_len = 0;
  int pass = 1;
  for (;;) {
    if (scsi_inquiry_once(sdev, inq, try_len)) {
      if (pass != 2) return -EIO;
      printk(KERN_INFO "scsi scan: %u byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device\n", try_len);
      pass = 3;
      try_len = first_len;
      continue;
    }
    scsi_clean_inquiry_field(inq + 8, 8);
    scsi_clean_inquiry_field(inq + 16, 16);
    scsi_clean_inquiry_field(inq + 32, 4);
    response_len = inq[4] + 5u;
    if (response_len > 255) response_len = first_len;
    if (pass != 1) break;
    *bflags = scsi_get_device_flags(sdev, inq + 8, inq + 16);
    u32 next = (*bflags & BLIST_INQUIRY_36)   ? 36
               : (*bflags & BLIST_INQUIRY_58) ? 58
               : sdev->inquiry_len            ? sdev->inquiry_len
                                              : response_len;
    if (next <= try_len) break;
    pass = 2;
    try_len = next;
  }
  u32 len = min(try_len, response_len);
  if (len < 36) {
    printk(KERN_INFO "scsi scan: INQUIRY result too short (%u), using 36\n", len);
    len = 36;
  }
  sdev->inquiry_len = static_cast<u8>(len);
  return 0;
}

bool scsi_type_writeable(int type) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 12: case 13: case 14: case 17: return true;
    default: return false;
  }
}

int scsi_add_lun(scsi_device* sdev, const u8* inq, u32* bflagsp) {
  u32 bflags = *bflagsp;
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
  sdev->writeable = scsi_type_writeable(sdev->type);
  if (!sdev->writeable && sdev->type != TYPE_ROM && sdev->type != 4)
    printk(KERN_INFO "scsi: unknown device type %d\n", sdev->type);
  // RBC units and CD-ROMs often choke on REPORT LUNS.
  if ((sdev->type == TYPE_RBC || sdev->type == TYPE_ROM) && !(bflags & BLIST_REPORT_LUNS_SCSI2))
    bflags |= BLIST_NO_REPORT_LUNS;
  *bflagsp = bflags;
  sdev->inq_periph_qual = static_cast<s8>((inq[0] >> 5) & 7);
  sdev->scsi_level = scsi_level_from_inquiry(inq);
  sdev->sdev_target->scsi_level = sdev->scsi_level;
  sdev->sdev_bflags = bflags;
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
      if (ret != -ENXIO) sdev_log('3', sdev, "failed to configure device\n");
      return -ENODEV;
    }
  }
  sdev->max_queue_depth = sdev->queue_depth;
  // A background scan makes its units visible when it publishes.
  if (sdev->host->async_scan) return 0;
  if (scsi_device_set_state(sdev, SDEV_RUNNING)) return -ENODEV;
  return scsi_sysfs_add_sdev(sdev);
}

// Whether INQUIRY says nobody is at this LUN although the target answered:
// qualifier 3, or qualifier 1 with "no device type" (a well-known LUN
// excepted).
bool scsi_inquiry_says_no_lun(const scsi_target* starget, u32 lun, const u8* inq, u32 bflags) {
  u8 qual = (inq[0] >> 5) & 7;
  u8 type = inq[0] & 0x1F;
  if (qual == 3) return !(bflags & BLIST_ATTACH_QUALIFIER_3);
  bool well_known = ((lun >> 8) & 0xFF) == 0xC1;
  return (qual == 1 || starget->pdt_1f_for_no_lun) && type == 0x1F && !well_known;
}

// A floptical drive's lock comes off with a MODE SENSE of its vendor page;
// the answer is not looked at.
void scsi_unlock_floptical(scsi_device* sdev, u8* buf) {
  printk(KERN_NOTICE "scsi: unlocking floptical drive\n");
  u8 cmd[6] = {MODE_SENSE, 0, 0x2E, 0, 0x2A, 0};
  scsi_sense_hdr sshdr{};
  scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, buf, 0x2A, &sshdr, 2 * HZ, 3, nullptr);
}

// Probes one LUN, adding a unit when one answers there. The unit's quirk
// flags are handed back in bflagsp.
scan_result scsi_probe_and_add_lun(scsi_target* starget, u32 lun, u32* bflagsp) {
  // A unit deleted at this address may live on while something holds it;
  // a new one takes its place.
  if (scsi_device* found = __scsi_device_lookup_by_target(starget, lun)) {
    if (bflagsp) *bflagsp = found->sdev_bflags;
    return SCAN_LUN_PRESENT;
  }
  scsi_device* sdev = scsi_alloc_sdev(starget, lun);
  if (!sdev) return SCAN_NO_RESPONSE;
  u8* inq = static_cast<u8*>(kzalloc(256, GFP_ATOMIC));
  u32 bflags = 0;
  scan_result res = SCAN_NO_RESPONSE;
  if (inq && !scsi_probe_lun(sdev, inq, &bflags)) {
    // The target's level decides how its other LUNs are looked for, even
    // when there is no unit at this one.
    starget->scsi_level = scsi_level_from_inquiry(inq);
    if (scsi_inquiry_says_no_lun(starget, lun, inq, bflags)) res = SCAN_TARGET_PRESENT;
    else if (!scsi_add_lun(sdev, inq, &bflags)) res = SCAN_LUN_PRESENT;
    if (res == SCAN_LUN_PRESENT && (bflags & BLIST_FLOPTICAL_UNLOCK)) scsi_unlock_floptical(sdev, inq);
  }
  kfree(inq);
  if (bflagsp) *bflagsp = bflags;
  if (res != SCAN_LUN_PRESENT) __scsi_remove_device(sdev);
  return res;
}

// Whether the target is asked for its LUN list at all.
bool scsi_report_luns_allowed(const scsi_target* starget, u32 bflags) {
  if (bflags & BLIST_NO_REPORT_LUNS) return false;
  s8 level = starget->scsi_level;
  if (level == SCSI_1 || level == SCSI_1_CCS) return false;
  if (level < SCSI_3 && (!(bflags & BLIST_REPORT_LUNS_SCSI2) || starget->host->max_lun <= 8)) return false;
  return true;
}

// REPORT LUNS with up to three attempts; 0 or the last result.
int scsi_report_luns_once(scsi_device* sdev, u8* data, u32 len) {
  u8 cmd[12] = {REPORT_LUNS, 0, 0, 0, 0, 0, u8(len >> 24), u8(len >> 16), u8(len >> 8), u8(len), 0, 0};
  int result = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    memset(data, 0, len);
    scsi_sense_hdr sshdr{};
    result = scsi_execute_req(sdev, cmd, DMA_FROM_DEVICE, data, len, &sshdr, 6 * HZ, 3, nullptr);
    if (!result) break;
    if ((driver_byte(result) & DRIVER_SENSE_FLAG) && scsi_sense_valid(&sshdr) &&
        sshdr.sense_key != UNIT_ATTENTION)
      break;
  }
  return result;
}

// The answer's LUN list, in a buffer that grows when the target
// lists more LUNs than the first one holds (up to max_luns entries).
// Null when the target failed or memory was short; *failed tells which.
u8* scsi_report_luns_read(scsi_device* sdev, u32 max_luns, u32* nr_luns, bool* failed) {
  u32 entries = min<u32>(max_luns, 511);  // one page
  for (;;) {
    u32 len = (entries + 1) * 8;
    u8* data = static_cast<u8*>(kzalloc(len, GFP_ATOMIC));
    if (!data) {
      printk(KERN_ERR "%s: Allocation failure during SCSI scanning, some SCSI devices might not be configured\n",
             "scsi_report_lun_scan");
      *failed = false;
      return nullptr;
    }
    if (scsi_report_luns_once(sdev, data, len)) {
      kfree(data);
      *failed = true;
      return nullptr;
    }
    u32 listed = (u32(data[0]) << 24 | u32(data[1]) << 16 | u32(data[2]) << 8 | data[3]) / 8;
    if (listed > entries && entries < max_luns) {
      kfree(data);
      // Capped so that the buffer's size cannot wrap.
      entries = min(min(listed, max_luns), 0x1FFFFFFEu);
      continue;
    }
    *nr_luns = min(listed, entries);
    return data;
  }
}

// Whether a listed LUN can be probed here; those that cannot are named.
bool scsi_report_lun_usable(const scsi_target* starget, const u8* entry, u32 lun) {
  scsi_host* shost = starget->host;
  bool too_wide = entry[4] | entry[5] | entry[6] | entry[7];
  if (!too_wide && lun <= shost->max_lun) return true;
  char where[48];
  snprintf(where, sizeof where, "host %u channel %u id %u", shost->host_no, starget->channel, starget->id);
  if (too_wide)
    printk(KERN_WARNING "scsi: %s lun 0x%02x%02x%02x%02x%02x%02x%02x%02x has a LUN larger than currently supported.\n",
           where, entry[0], entry[1], entry[2], entry[3], entry[4], entry[5], entry[6], entry[7]);
  else
    printk(KERN_WARNING "scsi: %s lun%u has a LUN larger than allowed by the host adapter\n", where, lun);
  return false;
}

}  // namespace

// REPORT LUNS: true when the target's LUNs were found this way (or it is
// to be left with LUN 0), false when the sequential scan is to be used.
static bool scsi_report_lun_scan(scsi_target* starget, u32 bflags) {
  scsi_host* shost = starget->host;
  if (!scsi_report_luns_allowed(starget, bflags)) return false;
  if (bflags & BLIST_LUN0_ONLY) return true;
  if (starget->no_report_luns) return false;
  // The command goes to LUN 0, made for the purpose when nobody is there.
  scsi_device* sdev = scsi_device_lookup_by_target(starget, 0);
  bool temporary = !sdev;
  if (temporary && !(sdev = scsi_alloc_sdev(starget, 0))) return true;
  // Read once: the parameter may change while the list is walked.
  u32 max_luns = max_scsi_report_luns;
  u32 nr = 0;
  bool failed = false;
  u8* data = scsi_report_luns_read(sdev, max_luns, &nr, &failed);
  u32 listed = data ? (u32(data[0]) << 24 | u32(data[1]) << 16 | u32(data[2]) << 8 | data[3]) / 8 : 0;
  if (data && listed > max_luns) {
    char where[48];
    snprintf(where, sizeof where, "host %u channel %u id %u", shost->host_no, starget->channel, starget->id);
    printk(KERN_WARNING
           "scsi: On %s only %u (max_scsi_report_luns) of %u luns reported, try increasing max_scsi_report_luns.\n",
           where, max_luns, listed);
  }
  for (u32 i = 0; data && i < nr; ++i) {
    const u8* entry = data + 8 + 8 * i;
    u32 lun = scsilun_to_int(entry);
    if (!scsi_report_lun_usable(starget, entry, lun)) continue;
    if (scsi_probe_and_add_lun(starget, lun, nullptr) == SCAN_NO_RESPONSE) {
      sdev_log('3', sdev, "Unexpected response from lun %u while scanning, scan aborted\n", lun);
      break;
    }
  }
  kfree(data);
  if (temporary) __scsi_remove_device(sdev);
  else scsi_device_put(sdev);
  return !failed;
}

// LUNs after 0, one after another, up to a limit from the max_luns
// parameter, the host and the quirks; the first absent LUN ends the scan
// unless the target's LUNs are known to be sparse.
static void scsi_sequential_lun_scan(scsi_target* starget, u32 bflags) {
  scsi_host* shost = starget->host;
  u32 limit = min(max_scsi_luns, shost->max_lun);
  bool sparse = bflags & BLIST_SPARSE_LUNS;
  if (sparse || (bflags & BLIST_SCAN_ALL_LUNS)) limit = shost->max_lun;
  if (bflags & BLIST_LUNS_BELOW_5) limit = min(limit, 5u);
  if (starget->scsi_level < SCSI_3 && !(bflags & BLIST_LUNS_PAST_7)) limit = min(limit, 8u);
  for (u32 lun = 1; lun < limit; ++lun) {
    if (scsi_probe_and_add_lun(starget, lun, nullptr) != SCAN_LUN_PRESENT && !sparse) return;
  }
}

// One target: one LUN, or (with the wild card) LUN 0 and then whatever
// REPORT LUNS or the sequential scan finds.
static void __scsi_scan_target(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  if (shost->this_id >= 0 && id == u32(shost->this_id)) return;
  scsi_target* starget = scsi_alloc_target(shost, channel, id);
  if (!starget) return;
  if (lun != SCAN_WILD_CARD) {
    scsi_probe_and_add_lun(starget, lun, nullptr);
  } else {
    u32 bflags = 0;
    if (scsi_probe_and_add_lun(starget, 0, &bflags) != SCAN_NO_RESPONSE && !scsi_report_lun_scan(starget, bflags))
      scsi_sequential_lun_scan(starget, bflags);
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

// A driver that finds its units itself is left to it, and asked every
// 10 ms whether it is done; for the others every address is probed.
void do_scsi_scan_host(scsi_host* shost) {
  const scsi_host_template* sht = shost->hostt;
  if (!sht->scan_finished) {
    scsi_scan_host_selected(shost, SCAN_WILD_CARD, SCAN_WILD_CARD, SCAN_WILD_CARD);
    return;
  }
  u32 start = jiffies;
  if (sht->scan_start) sht->scan_start(shost);
  while (!sht->scan_finished(shost, jiffies - start)) msleep(10);
}

void scsi_scan_host(scsi_host* shost) {
  if (scsi_scan_disabled()) return;
  if (!strncmp(scsi_scan_type, "sync", 4) || !scsi_scan_in_background(shost)) do_scsi_scan_host(shost);
}

int scsi_scan_host_selected(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  if ((channel != SCAN_WILD_CARD && channel > shost->max_channel) ||
      (id != SCAN_WILD_CARD && id >= shost->max_id) || (lun != SCAN_WILD_CARD && lun >= shost->max_lun))
    return -EINVAL;
  if (id != SCAN_WILD_CARD && shost->this_id >= 0 && id == u32(shost->this_id)) return -EINVAL;
  mutex_lock(&shost->scan_mutex);
  scsi_wait_for_other_scans(shost);
  if (shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY) {
    for (u32 c = 0; c <= shost->max_channel; ++c) {
      if (channel != SCAN_WILD_CARD && c != channel) continue;
      for (u32 i = 0; i < shost->max_id; ++i) {
        if (id == SCAN_WILD_CARD || i == id) __scsi_scan_target(shost, c, i, lun);
      }
    }
  }
  mutex_unlock(&shost->scan_mutex);
  return 0;
}

scsi_device* __scsi_add_device(scsi_host* shost, u32 channel, u32 id, u32 lun, void*) {
  if (scsi_scan_disabled()) return static_cast<scsi_device*>(ERR_PTR(-ENODEV));
  mutex_lock(&shost->scan_mutex);
  scsi_wait_for_other_scans(shost);
  scsi_target* starget = scsi_alloc_target(shost, channel, id);
  scsi_device* sdev = nullptr;
  if (starget) {
    if (shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY) {
      scsi_probe_and_add_lun(starget, lun, nullptr);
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

// The adapter's own address (channel 0, id this_id, LUN 0) as a unit, for
// drivers that send commands to themselves; it is never made visible.
// Null when the host is neither running nor recovering, or on no memory.
scsi_device* scsi_get_host_dev(scsi_host* shost) {
  scsi_device* sdev = nullptr;
  mutex_lock(&shost->scan_mutex);
  if (shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY) {
    scsi_target* starget = scsi_alloc_target(shost, 0, u32(shost->this_id));
    if (starget) {
      sdev = scsi_alloc_sdev(starget, 0);
      // From here the unit keeps its target, which goes with it.
      scsi_target_reap(starget);
    }
  }
  mutex_unlock(&shost->scan_mutex);
  return sdev;
}

void scsi_free_host_dev(scsi_device* sdev) {
  BUG_ON(sdev->id != u32(sdev->host->this_id));
  __scsi_remove_device(sdev);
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
