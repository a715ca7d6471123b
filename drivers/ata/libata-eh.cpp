// The error handler: scheduling from completions, time-outs and hot-plug
// interrupts; freezing and aborting; the autopsy of failed commands; the
// speed-down decisions; reset, revalidation and probing of devices; and
// the hand-back of failed commands to the SCSI midlayer for retry or
// completion.
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/scsi_host.h>
#include <stdarg.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/utility.h>

#include "libata.h"

namespace zelvo {

// ---- the host's error-handler mutex ----

void ata_eh_acquire(ata_port* ap) {
  mutex_lock(&ap->host->eh_mutex);
  WARN_ON_ONCE(ap->host->eh_owner);
  ap->host->eh_owner = get_current();
}

void ata_eh_release(ata_port* ap) {
  WARN_ON_ONCE(ap->host->eh_owner != get_current());
  ap->host->eh_owner = nullptr;
  mutex_unlock(&ap->host->eh_mutex);
}

// ---- internal command time-outs, lengthened after each expiry ----

namespace {

// The time-outs, in ms, that an internal command of each kind gets after
// 0, 1, 2 ... expiries in one error-handler run; the list ends in ~0u.
struct cmd_timeout_row {
  u8 commands[3];  // ended by 0
  u32 timeouts[4];
};

constexpr u32 ATA_EH_CMD_DFL_TIMEOUT = 5000;

const cmd_timeout_row cmd_timeout_table[ATA_EH_CMD_TIMEOUT_TABLE_SIZE] = {
    {{ATA_CMD_ID_ATA, ATA_CMD_ID_ATAPI}, {5000, 10000, 30000, ~0u}},
    {{ATA_CMD_READ_NATIVE_MAX, ATA_CMD_READ_NATIVE_MAX_EXT}, {5000, 10000, ~0u}},
    {{ATA_CMD_SET_MAX, ATA_CMD_SET_MAX_EXT}, {5000, 10000, ~0u}},
    {{ATA_CMD_SET_FEATURES}, {5000, 10000, ~0u}},
    {{ATA_CMD_INIT_DEV_PARAMS}, {5000, 10000, ~0u}},
    {{ATA_CMD_FLUSH, ATA_CMD_FLUSH_EXT}, {15000, 15000, 30000, ~0u}},
};

// The row of a command, or -1 for one without time-outs of its own.
int cmd_timeout_row_of(u8 cmd) {
  for (u32 row = 0; row < ATA_EH_CMD_TIMEOUT_TABLE_SIZE; ++row)
    for (u8 c : cmd_timeout_table[row].commands)
      if (c && c == cmd) return static_cast<int>(row);
  return -1;
}

}  // namespace

u32 ata_internal_cmd_timeout(ata_device* dev, u8 cmd) {
  int row = cmd_timeout_row_of(cmd);
  if (row < 0) return ATA_EH_CMD_DFL_TIMEOUT;
  s32 idx = dev->link->eh_context.cmd_timeout_idx[dev->devno][row];
  return cmd_timeout_table[row].timeouts[idx];
}

// The next time-out of the command's kind is longer, until the last one.
void ata_internal_cmd_timed_out(ata_device* dev, u8 cmd) {
  int row = cmd_timeout_row_of(cmd);
  if (row < 0) return;
  s32& idx = dev->link->eh_context.cmd_timeout_idx[dev->devno][row];
  if (cmd_timeout_table[row].timeouts[idx + 1] != ~0u) idx++;
}

// ---- descriptions ----

void __ata_ehi_pushv_desc(ata_eh_info* ehi, const char* fmt, va_list args) {
  if (ehi->desc_len >= sizeof ehi->desc - 1) return;
  int n = vsnprintf(ehi->desc + ehi->desc_len, sizeof ehi->desc - ehi->desc_len, fmt, args);
  if (n > 0) ehi->desc_len = min<u32>(static_cast<u32>(sizeof ehi->desc - 1), ehi->desc_len + static_cast<u32>(n));
}

void __ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __ata_ehi_pushv_desc(ehi, fmt, args);
  va_end(args);
}

void ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...) {
  if (ehi->desc_len) __ata_ehi_push_desc(ehi, ", ");
  va_list args;
  va_start(args, fmt);
  __ata_ehi_pushv_desc(ehi, fmt, args);
  va_end(args);
}

void ata_ehi_clear_desc(ata_eh_info* ehi) {
  ehi->desc[0] = '\0';
  ehi->desc_len = 0;
}

void ata_ehi_hotplugged(ata_eh_info* ehi) {
  ata_ehi_schedule_probe(ehi);
  ehi->flags |= ATA_EHI_HOTPLUGGED;
  ehi->action |= ATA_EH_ENABLE_LINK;
  ehi->err_mask |= AC_ERR_ATA_BUS;
}

// ---- scheduling, freezing, aborting ----

namespace {

// How long commands still in flight when EH is scheduled may take to drain
// before they are all taken as timed out.
inline constexpr u32 ATA_EH_FASTDRAIN_INTERVAL = 3000;

// Commands still with their devices, the internal one not counted; on a
// port without error handler every allocated tag counts.
u32 ata_eh_nr_in_flight(ata_port* ap) {
  u32 nr = 0;
  for (u32 tag = 0; tag < ATA_TAG_INTERNAL; ++tag) {
    const ata_queued_cmd* qc = &ap->qcmd[tag];
    if (ap->ops->error_handler ? (qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED)
                               : (ap->qc_allocated & (1u << tag)) != 0)
      nr++;
  }
  return nr;
}

}  // namespace

void ata_eh_fastdrain_timerfn(unsigned long arg) {
  auto* ap = reinterpret_cast<ata_port*>(arg);
  u32 flags = spin_lock_irqsave(ap->lock);
  u32 cnt = ata_eh_nr_in_flight(ap);
  if (cnt && cnt == ap->fastdrain_cnt) {
    // Nothing finished for a whole interval: what is left has timed out.
    for (u32 tag = 0; tag < ATA_TAG_INTERNAL; ++tag) {
      ata_queued_cmd* qc = &ap->qcmd[tag];
      if ((qc->flags & ATA_QCFLAG_ACTIVE) && !(qc->flags & ATA_QCFLAG_FAILED)) qc->err_mask |= AC_ERR_TIMEOUT;
    }
    ata_port_freeze(ap);
  } else if (cnt) {
    ap->fastdrain_cnt = cnt;
    mod_timer(&ap->fastdrain_timer, ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL));
  }
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_eh_set_pending(ata_port* ap, bool fastdrain) {
  if (ap->pflags & ATA_PFLAG_EH_PENDING) return;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
  if (!fastdrain) return;
  u32 cnt = ata_eh_nr_in_flight(ap);
  if (!cnt) return;
  ap->fastdrain_cnt = cnt;
  mod_timer(&ap->fastdrain_timer, ata_deadline(jiffies, ATA_EH_FASTDRAIN_INTERVAL));
}

void ata_qc_schedule_eh(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  qc->flags |= ATA_QCFLAG_FAILED;
  ata_eh_set_pending(ap, true);
  // The command goes to the midlayer's recovery list as if it timed out.
  if (qc->scsicmd && qc->scsicmd->request) blk_abort_request(qc->scsicmd->request);
}

void ata_std_sched_eh(ata_port* ap) {
  if (ap->pflags & ATA_PFLAG_INITIALIZING) return;
  ata_eh_set_pending(ap, true);
  if (ap->scsi_host) scsi_schedule_eh(ap->scsi_host);
}

void ata_std_end_eh(ata_port* ap) {
  if (ap->scsi_host) ap->scsi_host->host_eh_scheduled = 0;
}

void ata_port_schedule_eh(ata_port* ap) {
  // An old-style port recovers through eng_timeout only.
  if (WARN_ON(!ap->ops->error_handler) || !ap->ops->sched_eh) return;
  ap->ops->sched_eh(ap);
}

namespace {

// A packet device that asked to be told: its medium changed.
void notify_if_atapi_an(ata_device* dev) {
  if (dev->dev_class == ATA_DEV_ATAPI && (dev->flags & ATA_DFLAG_AN)) ata_scsi_media_change_notify(dev);
}

}  // namespace

int sata_async_notification(ata_port* ap) {
  if (!(ap->flags & ATA_FLAG_AN)) return 0;
  u32 sntf = 0;
  int rc = sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf);
  if (!rc) sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
  if (!sata_pmp_attached(ap)) {
    notify_if_atapi_an(&ap->link.device[0]);
    return 0;
  }
  // Without the register the notifying fan-out port is unknown.
  if (rc) {
    ata_port_schedule_eh(ap);
    return 1;
  }
  ata_link* link;
  ata_for_each_edge_link(link, ap) {
    if (link != &ap->link && (sntf & (1u << link->pmp))) notify_if_atapi_an(&link->device[0]);
  }
  if (sntf & (1u << SATA_PMP_CTRL_PORT)) {
    ata_port_schedule_eh(ap);
    return 1;
  }
  return 0;
}

namespace {

// Fails every command in flight on the port, or only those of the link's
// devices when a link is given; the failed commands go to the error
// handler, which is scheduled even when nothing was in flight.
int ata_do_link_abort(ata_port* ap, ata_link* link) {
  ata_eh_set_pending(ap, false);
  int nr_aborted = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_ACTIVE) || (link && qc->dev->link != link)) continue;
    qc->flags |= ATA_QCFLAG_FAILED;
    ata_qc_complete(qc);
    nr_aborted++;
  }
  if (!nr_aborted) ata_port_schedule_eh(ap);
  return nr_aborted;
}

}  // namespace

int ata_link_abort(ata_link* link) { return ata_do_link_abort(link->ap, link); }

int ata_port_abort(ata_port* ap) { return ata_do_link_abort(ap, nullptr); }

void ata_port_freeze(ata_port* ap) {
  ap->pflags |= ATA_PFLAG_FROZEN;
  if (ap->ops->freeze) ap->ops->freeze(ap);
  ata_port_abort(ap);
}

void ata_eh_freeze_port(ata_port* ap) {
  if (!ap->ops->error_handler) return;
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->pflags |= ATA_PFLAG_FROZEN;
  if (ap->ops->freeze) ap->ops->freeze(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_eh_thaw_port(ata_port* ap) {
  if (!ap->ops->error_handler) return;
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_FROZEN;
  if (ap->ops->thaw) ap->ops->thaw(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_port_wait_eh(ata_port* ap) {
  wait_event(&ap->eh_wait_q, [ap] {
    u32 flags = spin_lock_irqsave(ap->lock);
    bool busy = ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS);
    spin_unlock_irqrestore(ap->lock, flags);
    return !busy;
  });
}

// With an error handler the midlayer queues the command for it. An
// old-style port marks its active command for eng_timeout; with none
// active the command completed meanwhile.
int ata_scsi_timed_out(scsi_cmnd* cmd) {
  ata_port* ap = ata_shost_to_port(cmd->device->host);
  if (ap->ops->error_handler) return BLK_EH_VERDICT_NOT_HANDLED;
  int verdict = BLK_EH_VERDICT_HANDLED;
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_queued_cmd* qc = ata_qc_from_tag(ap, ap->link.active_tag);
  if (qc) {
    WARN_ON(qc->scsicmd != cmd);
    qc->flags |= ATA_QCFLAG_EH_SCHEDULED;
    qc->err_mask |= AC_ERR_TIMEOUT;
    verdict = BLK_EH_VERDICT_NOT_HANDLED;
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return verdict;
}

// ---- devices leaving ----

void ata_dev_disable(ata_device* dev) {
  if (!ata_dev_enabled(dev)) return;
  ata_dev_printk(dev, KERN_WARNING, "disabled\n");
  ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO0 | ATA_DNXFER_QUIET);
  dev->dev_class++;
  memset(&dev->ering, 0, sizeof dev->ering);
}

void ata_eh_detach_dev(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  ata_dev_disable(dev);
  u32 flags = spin_lock_irqsave(ap->lock);
  dev->flags &= ~ATA_DFLAG_DETACH;
  if (dev->sdev) {
    ata_scsi_offline_dev(dev);
    dev->flags |= ATA_DFLAG_DETACHED;
    ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
  }
  link->eh_info.dev_action[dev->devno] = 0;
  ehc->i.dev_action[dev->devno] = 0;
  ehc->saved_xfer_mode[dev->devno] = 0;
  spin_unlock_irqrestore(ap->lock, flags);
}

// ---- autopsy ----

// REQUEST SENSE to a packet device into a sense buffer, by DMA where the
// port prefers it for packet data; the default key stays when the device
// returns nothing.
u32 atapi_eh_request_sense(ata_device* dev, u8* sense_buf, u8 dfl_sense_key) {
  u8 cdb[16] = {REQUEST_SENSE, 0, 0, 0, static_cast<u8>(SCSI_SENSE_BUFFERSIZE)};
  ata_port* ap = dev->link->ap;
  memset(sense_buf, 0, SCSI_SENSE_BUFFERSIZE);
  sense_buf[0] = 0x70;
  sense_buf[2] = dfl_sense_key;
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.command = ATA_CMD_PACKET;
  if (ap->flags & ATA_FLAG_PIO_DMA) {
    tf.protocol = ATAPI_PROT_DMA;
    tf.feature |= ATAPI_PKT_DMA;
  } else {
    tf.protocol = ATAPI_PROT_PIO;
    tf.lbam = static_cast<u8>(SCSI_SENSE_BUFFERSIZE);
    tf.lbah = 0;
  }
  return ata_exec_internal(dev, &tf, cdb, DMA_FROM_DEVICE_DIR, sense_buf, SCSI_SENSE_BUFFERSIZE, 0);
}

u32 ata_read_log_page(ata_device* dev, u8 log, u8 page, void* buf, u32 sectors) {
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.command = ATA_CMD_READ_LOG_EXT;
  tf.lbal = log;
  tf.lbam = page;
  tf.nsect = static_cast<u8>(sectors);
  tf.hob_nsect = static_cast<u8>(sectors >> 8);
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_LBA48 | ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_PIO;
  return ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE_DIR, buf, sectors * ATA_SECT_SIZE, 0);
}

// After a queued command failed the device names it in the NCQ error log:
// that command gets the device error and the log's taskfile, the others
// in flight are innocent and are retried.
void ata_eh_analyze_ncq_error(ata_link* link) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev = &link->device[0];
  if (ap->pflags & ATA_PFLAG_FROZEN) return;
  if (!link->sactive || !(ehc->i.err_mask & AC_ERR_DEV)) return;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_FAILED) && qc->err_mask) return;  // the driver already judged it
  }
  u8* buf = ap->sector_buf;
  if (!buf) return;
  if (ata_read_log_page(dev, ATA_LOG_SATA_NCQ, 0, buf, 1)) {
    ata_link_printk(link, KERN_ERR, "failed to read log page 10h (errno=%d)\n", -EIO);
    return;
  }
  u8 csum = 0;
  for (u32 i = 0; i < ATA_SECT_SIZE; ++i) csum = static_cast<u8>(csum + buf[i]);
  if (csum) ata_dev_printk(dev, KERN_WARNING, "invalid checksum 0x%x on log page 10h\n", csum);
  if (buf[0] & 0x80) {
    ata_link_printk(link, KERN_ERR, "failed to read log page 10h (errno=%d)\n", -ENOENT);
    return;
  }
  u32 tag = buf[0] & 0x1F;
  if (!(link->sactive & (1u << tag))) {
    ata_link_printk(link, KERN_ERR, "log page 10h reported inactive tag %d\n", tag);
    return;
  }
  ata_queued_cmd* qc = &ap->qcmd[tag];
  ata_taskfile* tf = &qc->result_tf;
  memset(tf, 0, sizeof *tf);
  tf->command = buf[2];
  tf->feature = buf[3];
  tf->lbal = buf[4];
  tf->lbam = buf[5];
  tf->lbah = buf[6];
  tf->device = buf[7];
  tf->hob_lbal = buf[8];
  tf->hob_lbam = buf[9];
  tf->hob_lbah = buf[10];
  tf->nsect = buf[12];
  tf->hob_nsect = buf[13];
  tf->flags = ATA_TFLAG_ISADDR | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
  qc->err_mask |= AC_ERR_DEV | AC_ERR_NCQ;
  ehc->i.err_mask &= ~AC_ERR_DEV;
}

// TEST UNIT READY; on a device error the sense key comes from the error
// register.
u32 atapi_eh_tur(ata_device* dev, u8* r_sense_key) {
  u8 cdb[16] = {TEST_UNIT_READY};
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.command = ATA_CMD_PACKET;
  tf.protocol = ATAPI_PROT_NODATA;
  u32 err_mask = ata_exec_internal(dev, &tf, cdb, DMA_NONE_DIR, nullptr, 0, 0);
  if (err_mask == AC_ERR_DEV) *r_sense_key = tf.feature >> 4;
  return err_mask;
}

// A reset leaves packet devices with a unit attention, which would fail
// the next command a program sends: it is read away here.
int atapi_eh_clear_ua(ata_device* dev) {
  constexpr int tries = 5;
  for (int i = 0; i < tries; ++i) {
    u8 sense_key = 0;
    u32 err_mask = atapi_eh_tur(dev, &sense_key);
    if (err_mask != 0 && err_mask != AC_ERR_DEV) {
      ata_dev_printk(dev, KERN_WARNING, "TEST_UNIT_READY failed (err_mask=0x%x)\n", err_mask);
      return -EIO;
    }
    if (!err_mask || sense_key != UNIT_ATTENTION) return 0;
    err_mask = atapi_eh_request_sense(dev, dev->link->ap->sector_buf, sense_key);
    if (err_mask) {
      ata_dev_printk(dev, KERN_WARNING, "failed to clear UNIT ATTENTION (err_mask=0x%x)\n", err_mask);
      return -EIO;
    }
  }
  ata_dev_printk(dev, KERN_WARNING, "UNIT ATTENTION persists after %d tries\n", tries);
  return 0;
}

namespace {

u32 ata_eh_analyze_tf(ata_queued_cmd* qc, const ata_taskfile* tf) {
  u8 stat = tf->command, err = tf->feature;
  if ((stat & (ATA_BUSY | ATA_DRQ)) || !(stat & ATA_DRDY)) {
    qc->err_mask |= AC_ERR_HSM;
    return ATA_EH_RESET;
  }
  if (!(stat & (ATA_ERR | ATA_DF))) return 0;
  qc->err_mask |= AC_ERR_DEV;
  if (qc->dev->dev_class == ATA_DEV_ATA) {
    if (err & ATA_ICRC) qc->err_mask |= AC_ERR_ATA_BUS;
    if (err & ATA_UNC) qc->err_mask |= AC_ERR_MEDIA;
    if (err & ATA_IDNF) qc->err_mask |= AC_ERR_INVALID;
  } else if (qc->dev->dev_class == ATA_DEV_ATAPI && qc->scsicmd && !(qc->ap->pflags & ATA_PFLAG_FROZEN)) {
    // A packet device says what went wrong in its sense data.
    u32 mask = atapi_eh_request_sense(qc->dev, qc->scsicmd->sense_buffer, err >> 4);
    if (!mask) qc->flags |= ATA_QCFLAG_SENSE_VALID;
    else qc->err_mask |= mask;
  }
  if (qc->err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS)) return ATA_EH_RESET;
  return 0;
}

u32 ata_eh_analyze_serror(ata_link* link) {
  ata_eh_context* ehc = &link->eh_context;
  u32 serror = ehc->i.serror, err_mask = 0, action = 0;
  if (serror & (SERR_PERSISTENT | SERR_DATA)) {
    err_mask |= AC_ERR_ATA_BUS;
    action |= ATA_EH_RESET;
  }
  if (serror & SERR_PROTOCOL) {
    err_mask |= AC_ERR_HSM;
    action |= ATA_EH_RESET;
  }
  if (serror & SERR_INTERNAL) {
    err_mask |= AC_ERR_SYSTEM;
    action |= ATA_EH_RESET;
  }
  // A link allowed to sleep changes PHY state by itself: no hot-plug then.
  if (link->lpm_policy <= ATA_LPM_MAX_POWER && (serror & (SERR_PHYRDY_CHG | SERR_DEV_XCHG)))
    ata_ehi_hotplugged(&ehc->i);
  ehc->i.err_mask |= err_mask;
  return action;
}

}  // namespace

// A media error will not read better; file-system I/O is retried, other
// commands unless the device refused them as such.
bool ata_eh_worth_retry(const ata_queued_cmd* qc) {
  if (qc->err_mask & AC_ERR_MEDIA) return false;
  if (qc->flags & ATA_QCFLAG_IO) return true;
  return !(qc->err_mask & AC_ERR_INVALID) && qc->err_mask != AC_ERR_DEV;
}

void ata_ering_record(ata_ering* ering, u32 eflags, u32 err_mask) {
  WARN_ON(!err_mask);
  ering->cursor = (ering->cursor + 1) % static_cast<s32>(ATA_ERING_SIZE);
  ata_ering_entry* ent = &ering->ring[ering->cursor];
  ent->eflags = eflags;
  ent->err_mask = err_mask;
  ent->timestamp = get_jiffies_64();
}

namespace {

// Newest first, stopping at an empty entry or the first non-zero step.
template <typename Step> int ata_ering_map(ata_ering* ering, Step step) {
  s32 idx = ering->cursor;
  do {
    ata_ering_entry* ent = &ering->ring[idx];
    if (!ent->err_mask) break;
    if (int rc = step(ent)) return rc;
    idx = (idx + static_cast<s32>(ATA_ERING_SIZE) - 1) % static_cast<s32>(ATA_ERING_SIZE);
  } while (idx != ering->cursor);
  return 0;
}

void ata_ering_clear(ata_ering* ering) {
  ata_ering_map(ering, [](ata_ering_entry* ent) {
    ent->eflags |= ATA_EFLAG_OLD_ER;
    return 0;
  });
}

}  // namespace

u32 ata_eh_categorize_error(u32 eflags, u32 err_mask, bool* xfer_ok) {
  if (!(eflags & ATA_EFLAG_DUBIOUS_XFER)) *xfer_ok = true;
  u32 base = *xfer_ok ? 0 : ATA_ECAT_DUBIOUS_NONE;
  if (err_mask & AC_ERR_ATA_BUS) return base + ATA_ECAT_ATA_BUS;
  if (err_mask & AC_ERR_TIMEOUT) return base + ATA_ECAT_TOUT_HSM;
  if (eflags & ATA_EFLAG_IS_IO) {
    if (err_mask & AC_ERR_HSM) return base + ATA_ECAT_TOUT_HSM;
    if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV) return base + ATA_ECAT_UNK_DEV;
  }
  return 0;
}

// What the device's recent errors call for: counts by category over the
// last five minutes, then over the last ten.
u32 ata_eh_speed_down_verdict(ata_device* dev) {
  u64 now = get_jiffies_64();
  u32 verdict = 0;
  const u64 windows[] = {5ull * 60 * HZ, 10ull * 60 * HZ};
  for (u64 window : windows) {
    u32 nr[ATA_ECAT_NR] = {};
    bool xfer_ok = false;
    u64 since = now > window ? now - window : 0;
    ata_ering_map(&dev->ering, [&](ata_ering_entry* ent) {
      if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp < since) return -1;
      nr[ata_eh_categorize_error(ent->eflags, ent->err_mask, &xfer_ok)]++;
      return 0;
    });
    if (window == 5ull * 60 * HZ) {
      if (nr[ATA_ECAT_DUBIOUS_ATA_BUS] + nr[ATA_ECAT_DUBIOUS_TOUT_HSM] > 1)
        verdict |= ATA_SPDN_SPEED_DOWN | ATA_SPDN_FALLBACK_TO_PIO | ATA_SPDN_KEEP_ERRORS;
      if (nr[ATA_ECAT_DUBIOUS_TOUT_HSM] + nr[ATA_ECAT_DUBIOUS_UNK_DEV] > 1) verdict |= ATA_SPDN_NCQ_OFF | ATA_SPDN_KEEP_ERRORS;
      if (nr[ATA_ECAT_ATA_BUS] + nr[ATA_ECAT_TOUT_HSM] + nr[ATA_ECAT_UNK_DEV] > 6) verdict |= ATA_SPDN_FALLBACK_TO_PIO;
    } else {
      if (nr[ATA_ECAT_TOUT_HSM] + nr[ATA_ECAT_UNK_DEV] > 3) verdict |= ATA_SPDN_NCQ_OFF;
      if (nr[ATA_ECAT_ATA_BUS] + nr[ATA_ECAT_TOUT_HSM] > 3 || nr[ATA_ECAT_UNK_DEV] > 6) verdict |= ATA_SPDN_SPEED_DOWN;
    }
  }
  return verdict;
}

namespace {

// PIO is the last resort of a DMA device on a parallel cable and of a
// packet device; a serial ATA disk stays with DMA.
bool ata_eh_may_fall_back_to_pio(const ata_device* dev) {
  return (dev->link->ap->cbl != ATA_CBL_SATA || dev->dev_class == ATA_DEV_ATAPI) && dev->xfer_shift != ATA_SHIFT_PIO;
}

}  // namespace

u32 ata_eh_speed_down(ata_device* dev, u32 eflags, u32 err_mask) {
  bool xfer_ok = false;
  if (!ata_eh_categorize_error(eflags, err_mask, &xfer_ok)) return 0;
  ata_ering_record(&dev->ering, eflags, err_mask);
  u32 verdict = ata_eh_speed_down_verdict(dev);
  u32 action = 0;
  if ((verdict & ATA_SPDN_NCQ_OFF) && (dev->flags & ATA_DFLAG_NCQ) &&
      !(dev->flags & (ATA_DFLAG_NCQ_OFF | ATA_DFLAG_PIO))) {
    dev->flags |= ATA_DFLAG_NCQ_OFF;
    ata_dev_printk(dev, KERN_WARNING, "NCQ disabled due to excessive errors\n");
  } else if ((verdict & ATA_SPDN_SPEED_DOWN) && sata_down_spd_limit(ata_dev_phys_link(dev), 0) == 0) {
    action = ATA_EH_RESET;
  } else if ((verdict & ATA_SPDN_SPEED_DOWN) && dev->spdn_cnt < 2) {
    static const u32 dma_sel[] = {ATA_DNXFER_DMA, ATA_DNXFER_40C};
    static const u32 pio_sel[] = {ATA_DNXFER_PIO, ATA_DNXFER_FORCE_PIO0};
    u32 sel = dev->xfer_shift != ATA_SHIFT_PIO ? dma_sel[dev->spdn_cnt] : pio_sel[dev->spdn_cnt];
    dev->spdn_cnt++;
    if (ata_down_xfermask_limit(dev, sel) == 0) action = ATA_EH_RESET;
    else return 0;
  } else if ((verdict & ATA_SPDN_FALLBACK_TO_PIO) && dev->spdn_cnt >= 2 && ata_eh_may_fall_back_to_pio(dev) &&
             ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO) == 0) {
    dev->spdn_cnt = 0;
    action = ATA_EH_RESET;
  } else if ((verdict & ATA_SPDN_SPEED_DOWN) && !ata_eh_may_fall_back_to_pio(dev) &&
             !(dev->flags & ATA_DFLAG_DETACH)) {
    // Nothing is left to lower: a device that keeps failing is taken out
    // of service rather than tried for ever. One that may still fall back
    // to PIO waits for the error count that calls for it.
    ata_dev_printk(dev, KERN_ERR, "device keeps failing, giving up\n");
    dev->flags |= ATA_DFLAG_DETACH;
    return ATA_EH_RESET;
  } else {
    return 0;
  }
  if (!(verdict & ATA_SPDN_KEEP_ERRORS)) ata_ering_clear(&dev->ering);
  return action;
}

namespace {

void ata_eh_link_autopsy(ata_link* link) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  if (ehc->i.flags & ATA_EHI_NO_AUTOPSY) return;
  u32 serror;
  int rc = sata_scr_read(link, SCR_ERROR, &serror);
  if (rc == 0) {
    ehc->i.serror |= serror;
    sata_scr_write(link, SCR_ERROR, serror);
    ehc->i.action |= ata_eh_analyze_serror(link);
  } else if (rc != -EOPNOTSUPP) {
    ehc->i.probe_mask |= 0x3;
    ehc->i.action |= ATA_EH_RESET;
    ehc->i.err_mask |= AC_ERR_OTHER;
  }
  ata_eh_analyze_ncq_error(link);
  if (ehc->i.err_mask & ~AC_ERR_OTHER) ehc->i.err_mask &= ~AC_ERR_OTHER;
  u32 all_err_mask = ehc->i.err_mask, eflags = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link) continue;
    qc->err_mask |= ehc->i.err_mask;
    ehc->i.action |= ata_eh_analyze_tf(qc, &qc->result_tf);
    if (qc->err_mask & AC_ERR_ATA_BUS) qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
    if (qc->err_mask & ~AC_ERR_OTHER) qc->err_mask &= ~AC_ERR_OTHER;
    if (qc->flags & ATA_QCFLAG_SENSE_VALID) qc->err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
    if (ata_eh_worth_retry(qc)) qc->flags |= ATA_QCFLAG_RETRY;
    ehc->i.dev = qc->dev;
    all_err_mask |= qc->err_mask;
    if (qc->flags & ATA_QCFLAG_IO) eflags |= ATA_EFLAG_IS_IO;
  }
  if ((ap->pflags & ATA_PFLAG_FROZEN) || (all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT)))
    ehc->i.action |= ATA_EH_RESET;
  else if (((eflags & ATA_EFLAG_IS_IO) && all_err_mask) || (all_err_mask & ~AC_ERR_DEV))
    ehc->i.action |= ATA_EH_REVALIDATE;
  if (ehc->i.dev) {
    ehc->i.dev_action[ehc->i.dev->devno] |= ehc->i.action & ATA_EH_PERDEV_MASK;
    ehc->i.action &= ~ATA_EH_PERDEV_MASK;
  }
  ata_device* dev = ehc->i.dev;
  if (!dev && ata_link_max_devices(link) == 1 && ata_dev_enabled(&link->device[0])) dev = &link->device[0];
  if (dev) {
    if (dev->flags & ATA_DFLAG_DUBIOUS_XFER) eflags |= ATA_EFLAG_DUBIOUS_XFER;
    ehc->i.action |= ata_eh_speed_down(dev, eflags, all_err_mask);
  }
}

}  // namespace

void ata_eh_autopsy(ata_port* ap) {
  ata_link* link;
  ata_for_each_edge_link(link, ap) ata_eh_link_autopsy(link);
  if (sata_pmp_attached(ap)) ata_eh_link_autopsy(&ap->link);
}

const char* ata_get_cmd_descript(u8 command) {
  static const struct { u8 command; const char* text; } names[] = {
      {0x08, "DEVICE RESET"}, {0xE5, "CHECK POWER MODE"}, {0xE2, "STANDBY"}, {0xE3, "IDLE"},
      {0x90, "EXECUTE DEVICE DIAGNOSTIC"}, {0x92, "DOWNLOAD MICROCODE"}, {0x00, "NOP"}, {0xE7, "FLUSH CACHE"},
      {0xEA, "FLUSH CACHE EXT"}, {0xEC, "IDENTIFY DEVICE"}, {0xA1, "IDENTIFY PACKET DEVICE"}, {0xA2, "SERVICE"},
      {0xC8, "READ DMA"}, {0x25, "READ DMA EXT"}, {0x26, "READ DMA QUEUED"}, {0x2B, "READ STREAM EXT"},
      {0x2A, "READ STREAM DMA EXT"}, {0xCA, "WRITE DMA"}, {0x35, "WRITE DMA EXT"}, {0x36, "WRITE DMA QUEUED EXT"},
      {0x3B, "WRITE STREAM EXT"}, {0x3A, "WRITE STREAM DMA EXT"}, {0x3D, "WRITE DMA FUA EXT"},
      {0x3E, "WRITE DMA QUEUED FUA EXT"}, {0x60, "READ FPDMA QUEUED"}, {0x61, "WRITE FPDMA QUEUED"},
      {0x20, "READ SECTOR(S)"}, {0x24, "READ SECTOR(S) EXT"}, {0x30, "WRITE SECTOR(S)"}, {0x34, "WRITE SECTOR(S) EXT"},
      {0xC4, "READ MULTIPLE"}, {0x29, "READ MULTIPLE EXT"}, {0xC5, "WRITE MULTIPLE"}, {0x39, "WRITE MULTIPLE EXT"},
      {0xCE, "WRITE MULTIPLE FUA EXT"}, {0xEF, "SET FEATURES"}, {0xC6, "SET MULTIPLE MODE"},
      {0x40, "READ VERIFY SECTOR(S)"}, {0x42, "READ VERIFY SECTOR(S) EXT"}, {0x45, "WRITE UNCORRECTABLE EXT"},
      {0xE0, "STANDBY IMMEDIATE"}, {0xE1, "IDLE IMMEDIATE"}, {0xE6, "SLEEP"}, {0x91, "INITIALIZE DEVICE PARAMETERS"},
      {0xF8, "READ NATIVE MAX ADDRESS"}, {0x27, "READ NATIVE MAX ADDRESS EXT"}, {0xF9, "SET MAX ADDRESS"},
      {0x37, "SET MAX ADDRESS EXT"}, {0x2F, "READ LOG EXT"}, {0x3F, "WRITE LOG EXT"}, {0x47, "READ LOG DMA EXT"},
      {0x57, "WRITE LOG DMA EXT"}, {0x5C, "TRUSTED RECEIVE"}, {0x5D, "TRUSTED RECEIVE DMA"}, {0x5E, "TRUSTED SEND"},
      {0x5F, "TRUSTED SEND DMA"}, {0xE4, "READ BUFFER"}, {0xE8, "WRITE BUFFER"}, {0xB1, "DEVICE CONFIGURATION OVERLAY"},
      {0xF1, "SECURITY SET PASSWORD"}, {0xF2, "SECURITY UNLOCK"}, {0xF3, "SECURITY ERASE PREPARE"},
      {0xF4, "SECURITY ERASE UNIT"}, {0xF5, "SECURITY FREEZE LOCK"}, {0xF6, "SECURITY DISABLE PASSWORD"},
      {0x51, "CONFIGURE STREAM"}, {0xB0, "SMART"}, {0xDE, "DOOR LOCK"}, {0xDF, "DOOR UNLOCK"},
      {0x06, "DATA SET MANAGEMENT"}, {0xD1, "CHECK MEDIA CARD TYPE"}, {0x03, "CFA REQUEST EXTENDED ERROR"},
      {0x38, "CFA WRITE SECTORS WITHOUT ERASE"}, {0x87, "CFA TRANSLATE SECTOR"}, {0xC0, "CFA ERASE SECTORS"},
      {0xCD, "CFA WRITE MULTIPLE WITHOUT ERASE"}, {0x22, "READ LONG (with retries)"},
      {0x23, "READ LONG (without retries)"}, {0x32, "WRITE LONG (with retries)"},
      {0x33, "WRITE LONG (without retries)"}, {0x10, "RECALIBRATE"},
  };
  for (const auto& n : names)
    if (n.command == command) return n.text;
  return nullptr;
}

namespace {

const char* err_mask_name(u32 mask) {
  static const struct { u32 bit; const char* name; } names[] = {
      {AC_ERR_HOST_BUS, "host bus error"}, {AC_ERR_ATA_BUS, "ATA bus error"}, {AC_ERR_TIMEOUT, "timeout"},
      {AC_ERR_HSM, "HSM violation"},       {AC_ERR_SYSTEM, "internal error"}, {AC_ERR_MEDIA, "media error"},
      {AC_ERR_INVALID, "invalid argument"}, {AC_ERR_DEV, "device error"},
  };
  for (const auto& n : names)
    if (mask & n.bit) return n.name;
  return "unknown error";
}

// Messages about the link go out for its offending device when it has one.
#define eh_link_err(link, ...)                                                        \
  do {                                                                                \
    if ((link)->eh_context.i.dev) ata_dev_printk((link)->eh_context.i.dev, KERN_ERR, __VA_ARGS__); \
    else ata_link_printk(link, KERN_ERR, __VA_ARGS__);                                \
  } while (0)

void ata_eh_link_report(ata_link* link) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  if (ehc->i.flags & ATA_EHI_QUIET) return;
  int nr_failed = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link) continue;
    if ((qc->flags & ATA_QCFLAG_QUIET) && qc->err_mask == AC_ERR_DEV) continue;
    if ((qc->flags & ATA_QCFLAG_SENSE_VALID) && !qc->err_mask) continue;
    nr_failed++;
  }
  if (!nr_failed && !ehc->i.err_mask) return;
  const char* frozen = (ap->pflags & ATA_PFLAG_FROZEN) ? " frozen" : "";
  char tries[6] = "";
  if (ap->eh_tries < static_cast<s32>(ATA_EH_MAX_TRIES)) snprintf(tries, sizeof tries, " t%d", ap->eh_tries);
  eh_link_err(link, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s%s\n", ehc->i.err_mask, link->sactive,
              ehc->i.serror, ehc->i.action, frozen, tries);
  if (ehc->i.desc[0]) eh_link_err(link, "%s\n", ehc->i.desc);
  if (u32 s = ehc->i.serror) {
    static const char* const words[] = {"RecovData ", "RecovComm ", "UnrecovData ", "Persist ", "Proto ", "HostInt ",
                                        "PHYRdyChg ", "PHYInt ",    "CommWake ",    "10B8B ",   "Dispar ", "BadCRC ",
                                        "Handshk ",   "LinkSeq ",   "TrStaTrns ",   "UnrecFIS ", "DevExch "};
    static const u32 bits[] = {0x1,     0x2,     0x100,    0x200,    0x400,     0x800,     0x10000,   0x20000, 0x40000,
                               0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000};
    char text[200] = "";
    for (u32 i = 0; i < array_size(bits); ++i)
      if (s & bits[i]) strlcat(text, words[i], sizeof text);
    eh_link_err(link, "SError: { %s}\n", text);
  }
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED) || ata_dev_phys_link(qc->dev) != link || !qc->err_mask) continue;
    const ata_taskfile* cmd = &qc->tf;
    const ata_taskfile* res = &qc->result_tf;
    char data[32] = "", cdb[80] = "";
    u8 prot = cmd->protocol;
    if (ata_is_data(prot) || prot == ATAPI_PROT_PIO || prot == ATAPI_PROT_DMA) {
      const char* kind = ata_is_pio(prot) ? "pio" : prot == ATA_PROT_NCQ ? "ncq" : "dma";
      const char* dir = qc->dma_dir == DMA_BIDIRECTIONAL ? "bidi" : qc->dma_dir == DMA_TO_DEVICE ? "out" : "in";
      snprintf(data, sizeof data, " %s %u %s", kind, qc->nbytes, dir);
    }
    if (prot >= ATAPI_PROT_NODATA) {
      const u8* c = qc->cdb;
      snprintf(cdb, sizeof cdb,
               "cdb %02x %02x %02x %02x %02x %02x %02x %02x  %02x %02x %02x %02x %02x %02x %02x %02x\n         ", c[0],
               c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
    } else if (const char* name = ata_get_cmd_descript(cmd->command)) {
      ata_dev_printk(qc->dev, KERN_ERR, "failed command: %s\n", name);
    }
    ata_dev_printk(qc->dev, KERN_ERR,
                   "cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         "
                   "%sres %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
                   cmd->command, cmd->feature, cmd->nsect, cmd->lbal, cmd->lbam, cmd->lbah, cmd->hob_feature,
                   cmd->hob_nsect, cmd->hob_lbal, cmd->hob_lbam, cmd->hob_lbah, cmd->device, qc->tag, data, cdb,
                   res->command, res->feature, res->nsect, res->lbal, res->lbam, res->lbah, res->hob_feature,
                   res->hob_nsect, res->hob_lbal, res->hob_lbam, res->hob_lbah, res->device, qc->err_mask,
                   err_mask_name(qc->err_mask), qc->err_mask & AC_ERR_NCQ ? " <F>" : "");
    u8 st = res->command;
    if (st & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)) {
      if (st & ATA_BUSY) ata_dev_printk(qc->dev, KERN_ERR, "status: { Busy }\n");
      else
        ata_dev_printk(qc->dev, KERN_ERR, "status: { %s%s%s%s}\n", st & ATA_DRDY ? "DRDY " : "", st & ATA_DF ? "DF " : "",
                       st & ATA_DRQ ? "DRQ " : "", st & ATA_ERR ? "ERR " : "");
    }
    u8 e = res->feature;
    if (cmd->command != ATA_CMD_PACKET && (e & (ATA_ICRC | ATA_UNC | ATA_IDNF | ATA_ABORTED)))
      ata_dev_printk(qc->dev, KERN_ERR, "error: { %s%s%s%s}\n", e & ATA_ICRC ? "ICRC " : "", e & ATA_UNC ? "UNC " : "",
                     e & ATA_IDNF ? "IDNF " : "", e & ATA_ABORTED ? "ABRT " : "");
  }
}

}  // namespace

void ata_eh_report(ata_port* ap) {
  ata_link* link;
  if (sata_pmp_attached(ap)) ata_eh_link_report(&ap->link);
  ata_for_each_edge_link(link, ap) ata_eh_link_report(link);
}

// ---- pending and done actions ----

namespace {

void ata_eh_clear_action(ata_link* link, ata_device* dev, ata_eh_info* ehi, u32 action) {
  if (!dev) {
    ehi->action &= ~action;
    ata_device* tdev;
    ata_for_each_dev(tdev, link) ehi->dev_action[tdev->devno] &= ~action;
    return;
  }
  ehi->dev_action[dev->devno] &= ~(action & ATA_EH_PERDEV_MASK);
  ehi->action &= ~(action & ~ATA_EH_PERDEV_MASK);
}

}  // namespace

void ata_eh_about_to_do(ata_link* link, ata_device* dev, u32 action) {
  u32 flags = spin_lock_irqsave(link->ap->lock);
  ata_eh_clear_action(link, dev, &link->eh_info, action);
  spin_unlock_irqrestore(link->ap->lock, flags);
}

void ata_eh_done(ata_link* link, ata_device* dev, u32 action) {
  ata_eh_clear_action(link, dev, &link->eh_context.i, action);
}

// ---- reset ----

// A hard reset that found the link up wants a soft reset to classify;
// behind a multiplier-capable host link one always follows, since a
// multiplier answers only to a soft reset of its control port.
bool ata_eh_followup_srst_needed(ata_link* link, int rc) {
  if (rc == -EAGAIN) return true;
  return !rc && (link->ap->flags & ATA_FLAG_PMP) && ata_is_host_link(link) && !ata_link_offline(link);
}

int ata_do_reset(ata_link* link, ata_reset_fn_t reset, u32* classes, u32 deadline, bool clear_classes) {
  ata_device* dev;
  if (clear_classes) ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_UNKNOWN;
  return reset(link, classes, deadline);
}

namespace {

// Each attempt of a reset gets its own time: a drive spinning up gets the
// long third one, the last is short. A link is reset at most once per
// cool-down period within one EH run, and the prereset gets its own time.
constexpr u32 ata_eh_reset_timeouts[] = {10000, 10000, 35000, 5000};
constexpr u32 ATA_EH_RESET_COOL_DOWN = 5000, ATA_EH_PRERESET_TIMEOUT = 10000;

void reset_device_modes(ata_link* link) {
  ata_port* ap = link->ap;
  ata_device* dev;
  ata_for_each_dev(dev, link) {
    dev->pio_mode = XFER_PIO_0;
    dev->dma_mode = 0xFF;
    if (ap->ops->set_piomode) ap->ops->set_piomode(ap, dev);
  }
}

void set_pflag_resetting(ata_port* ap, bool on) {
  u32 flags = spin_lock_irqsave(ap->lock);
  if (on) ap->pflags |= ATA_PFLAG_RESETTING;
  else ap->pflags &= ~ATA_PFLAG_RESETTING;
  spin_unlock_irqrestore(ap->lock, flags);
}

// The prereset of the link (and of its slave): 0 to go on with the reset,
// 1 when the reset is over without one (the result in *rc).
int ata_eh_prereset(ata_link* link, ata_prereset_fn_t prereset, ata_reset_fn_t reset, u32* classes, int* rc) {
  ata_port* ap = link->ap;
  ata_link* slave = ap->slave_link;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  u32 deadline = ata_deadline(jiffies, ATA_EH_PRERESET_TIMEOUT);
  if (slave) {
    slave->eh_context.i.action &= ~ATA_EH_RESET;
    slave->eh_context.i.action |= ehc->i.action;
  }
  *rc = prereset(link, deadline);
  if (slave && (*rc == 0 || *rc == -ENOENT)) {
    int tmp = prereset(slave, deadline);
    if (tmp != -ENOENT) *rc = tmp;
    ehc->i.action |= slave->eh_context.i.action;
  }
  if (*rc == -ENOENT) {
    ata_link_printk(link, KERN_DEBUG, "port disabled--ignoring\n");
    ehc->i.action &= ~ATA_EH_RESET;
    ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_NONE;
    *rc = 0;
    return 1;
  }
  if (*rc) {
    ata_link_printk(link, KERN_ERR, "prereset failed (errno=%d)\n", *rc);
    return 1;
  }
  // The prereset found nothing to reset (an empty port, say).
  if (reset && !(ehc->i.action & ATA_EH_RESET)) {
    ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_NONE;
    if ((ap->pflags & ATA_PFLAG_FROZEN) && ata_is_host_link(link)) ata_eh_thaw_port(ap);
    return 1;
  }
  return 0;
}

// One attempt with the chosen method, the slave's hard reset and the
// follow-up soft reset: 0 or -EAGAIN when it worked, else the error with
// the link that failed.
int ata_eh_reset_once(ata_link* link, ata_reset_fn_t* reset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                      u32* classes, u32 deadline, ata_link** failed_link) {
  ata_port* ap = link->ap;
  ata_link* slave = ap->slave_link;
  ata_eh_context* ehc = &link->eh_context;
  bool verbose = !(ehc->i.flags & ATA_EHI_QUIET);
  if (verbose) ata_link_printk(link, KERN_INFO, "%s resetting link\n", *reset == softreset ? "soft" : "hard");
  ehc->last_reset = jiffies;
  *failed_link = link;
  int rc = ata_do_reset(link, *reset, classes, deadline, true);
  // Marked once the method ran: until then the link counts as not reset.
  ehc->i.flags |= *reset == softreset ? ATA_EHI_DID_SOFTRESET : ATA_EHI_DID_HARDRESET;
  if (rc && rc != -EAGAIN) return rc;
  if (slave && *reset == hardreset) {
    if (verbose) ata_link_printk(slave, KERN_INFO, "hard resetting link\n");
    ata_eh_about_to_do(slave, nullptr, ATA_EH_RESET);
    int tmp = ata_do_reset(slave, *reset, classes, deadline, false);
    if (tmp == -EAGAIN) rc = -EAGAIN;
    else if (tmp) {
      *failed_link = slave;
      return tmp;
    }
  }
  if (*reset == hardreset && ata_eh_followup_srst_needed(link, rc)) {
    *reset = softreset;
    if (!softreset) {
      ata_link_printk(link, KERN_ERR, "follow-up softreset required but no softreset available\n");
      return -EINVAL;
    }
    ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
    rc = ata_do_reset(link, softreset, classes, deadline, true);
  }
  return rc;
}

// What the reset found, checked against the link state: classes nobody
// can have answered with are cleared. The number of devices on an online
// link whose class stayed unknown.
int ata_eh_check_classes(ata_link* link, u32* classes) {
  ata_device* dev;
  int nr_unknown = 0;
  ata_for_each_dev(dev, link) {
    ata_link* plink = ata_dev_phys_link(dev);
    u32* cls = &classes[dev->devno];
    if (ata_phys_link_online(plink)) {
      if (*cls == ATA_DEV_UNKNOWN) {
        ata_dev_printk(dev, KERN_DEBUG, "link online but device misclassified\n");
        *cls = ATA_DEV_NONE;
        nr_unknown++;
      }
    } else if (ata_phys_link_offline(plink)) {
      if (ata_class_enabled(*cls)) ata_dev_printk(dev, KERN_DEBUG, "link offline, clearing class %d to NONE\n", *cls);
      *cls = ATA_DEV_NONE;
    } else if (*cls == ATA_DEV_UNKNOWN) {
      ata_dev_printk(dev, KERN_DEBUG, "link status unknown, clearing UNKNOWN to NONE\n");
      *cls = ATA_DEV_NONE;
    }
  }
  return nr_unknown;
}

// After a reset that worked: modes back to PIO0, the classes the link
// assumes, the speed it came up at, the post-reset method, and whatever
// was reported during the reset discarded (the reset caused it).
void ata_eh_after_reset(ata_link* link, u32 lflags, ata_postreset_fn_t postreset, u32* classes) {
  ata_port* ap = link->ap;
  ata_link* slave = ap->slave_link;
  ata_device* dev;
  ata_for_each_dev(dev, link) {
    dev->pio_mode = XFER_PIO_0;
    dev->flags &= ~ATA_DFLAG_SLEEPING;
    if (ata_phys_link_offline(ata_dev_phys_link(dev))) continue;
    if (lflags & ATA_LFLAG_ASSUME_ATA) classes[dev->devno] = ATA_DEV_ATA;
    else if (lflags & ATA_LFLAG_ASSUME_SEMB) classes[dev->devno] = ATA_DEV_SEMB_UNSUP;
  }
  u32 sstatus;
  if (!sata_scr_read(link, SCR_STATUS, &sstatus)) link->sata_spd = (sstatus >> 4) & 0xF;
  if (slave && !sata_scr_read(slave, SCR_STATUS, &sstatus)) slave->sata_spd = (sstatus >> 4) & 0xF;
  if (ata_is_host_link(link)) ata_eh_thaw_port(ap);
  if (postreset) {
    postreset(link, classes);
    if (slave) postreset(slave, classes);
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  memset(&link->eh_info, 0, sizeof link->eh_info);
  if (slave) memset(&slave->eh_info, 0, sizeof slave->eh_info);
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  spin_unlock_irqrestore(ap->lock, flags);
  if (ap->pflags & ATA_PFLAG_FROZEN) ata_eh_thaw_port(ap);
}

}  // namespace

// Resets the link: the prereset decides whether a reset is needed, then
// up to four attempts (one on a reset-once link), each with its own
// deadline, the next starting only when the last one's deadline passed.
// The link speed comes down before the last attempt (or on -EPIPE), and
// what the reset found is checked against the link state. classify asks
// for devices to be recognised: an online link with an unknown device is
// reset again.
int ata_eh_reset(ata_link* link, bool classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset) {
  ata_port* ap = link->ap;
  ata_link* slave = ap->slave_link;
  ata_eh_context* ehc = &link->eh_context;
  u32* classes = ehc->classes;
  u32 lflags = link->flags;
  int max_tries = (lflags & ATA_LFLAG_RST_ONCE) ? 1 : static_cast<int>(array_size(ata_eh_reset_timeouts));
  int try_no = 0, rc = 0;
  ata_link* failed_link = link;
  if (lflags & ATA_LFLAG_NO_HRST) hardreset = nullptr;
  if (lflags & ATA_LFLAG_NO_SRST) softreset = nullptr;
  // Resets of one link within an EH run keep their distance.
  if (ehc->i.flags & ATA_EHI_DID_RESET) {
    u32 now = jiffies;
    WARN_ON(time_after(ehc->last_reset, now));
    u32 deadline = ata_deadline(ehc->last_reset, ATA_EH_RESET_COOL_DOWN);
    if (time_before(now, deadline)) schedule_timeout_uninterruptible(static_cast<s32>(deadline - now));
  }
  set_pflag_resetting(ap, true);
  ata_eh_about_to_do(link, nullptr, ATA_EH_RESET);
  reset_device_modes(link);
  // The hard reset is preferred when there is one.
  ata_reset_fn_t reset = hardreset ? hardreset : softreset;
  ehc->i.action &= ~ATA_EH_RESET;
  if (hardreset) ehc->i.action |= ATA_EH_HARDRESET;
  else if (softreset) ehc->i.action |= ATA_EH_SOFTRESET;
  if (prereset && ata_eh_prereset(link, prereset, reset, classes, &rc)) goto out;
  for (;;) {
    if (ata_is_host_link(link)) ata_eh_freeze_port(ap);
    u32 deadline = ata_deadline(jiffies, ata_eh_reset_timeouts[try_no++]);
    if (reset) {
      rc = ata_eh_reset_once(link, &reset, softreset, hardreset, classes, deadline, &failed_link);
    } else {
      if (!(ehc->i.flags & ATA_EHI_QUIET))
        ata_link_printk(link, KERN_INFO, "no reset method available, skipping reset\n");
      if (!(lflags & ATA_LFLAG_ASSUME_CLASS)) lflags |= ATA_LFLAG_ASSUME_ATA;
      rc = 0;
    }
    if (!rc || rc == -EAGAIN) {
      ata_eh_after_reset(link, lflags, postreset, classes);
      int nr_unknown = ata_eh_check_classes(link, classes);
      rc = 0;
      if (!classify || !nr_unknown) break;
      if (try_no >= max_tries) {
        ata_link_printk(link, KERN_WARNING,
                        "link online but %d devices misclassified, device detection might fail\n", nr_unknown);
        break;
      }
      ata_link_printk(link, KERN_WARNING, "link online but %d devices misclassified, retrying\n", nr_unknown);
      failed_link = link;
      rc = -EAGAIN;
    }
    // The attempt failed. A fan-out link that cannot even be read: the
    // multiplier's error handler resets the multiplier and starts over.
    u32 sstatus;
    if (!ata_is_host_link(link) && sata_scr_read(link, SCR_STATUS, &sstatus)) rc = -ERESTART;
    if (try_no >= max_tries) {
      if (ata_is_host_link(link)) ata_eh_thaw_port(ap);
      goto out;
    }
    u32 now = jiffies;
    if (time_before(now, deadline)) {
      u32 delta = deadline - now;
      ata_link_printk(failed_link, KERN_WARNING, "reset failed (errno=%d), retrying in %u secs\n", rc,
                      (jiffies_to_msecs(delta) + 999) / 1000);
      ata_eh_release(ap);
      schedule_timeout_uninterruptible(static_cast<s32>(delta));
      ata_eh_acquire(ap);
    }
    if (rc == -ERESTART) {
      if (ata_is_host_link(link)) ata_eh_thaw_port(ap);
      goto out;
    }
    // The last attempt is made at a lower speed.
    if (try_no == max_tries - 1) {
      sata_down_spd_limit(link, 0);
      if (slave) sata_down_spd_limit(slave, 0);
    } else if (rc == -EPIPE) {
      sata_down_spd_limit(failed_link, 0);
    }
    if (hardreset) reset = hardreset;
  }
  ata_eh_done(link, nullptr, ATA_EH_RESET);
  if (slave) ata_eh_done(slave, nullptr, ATA_EH_RESET);
  ehc->last_reset = jiffies;
  ehc->i.action |= ATA_EH_REVALIDATE;
  {
    ata_device* dev;
    // Known devices are read again: the reset may have changed them.
    ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) ehc->i.dev_action[dev->devno] |= ATA_EH_REVALIDATE;
  }
  // The reset put the link to full power: its policy is applied anew.
  link->lpm_policy = ATA_LPM_UNKNOWN;
  rc = 0;
out:
  ehc->i.flags &= ~ATA_EHI_HOTPLUGGED;
  if (slave) slave->eh_context.i.flags &= ~ATA_EHI_HOTPLUGGED;
  set_pflag_resetting(ap, false);
  return rc;
}

// Identifies new devices and revalidates known ones after a reset; a
// known device whose link went quiet is detached.
int ata_eh_revalidate_and_attach(ata_link* link, ata_device** r_failed_dev) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  int rc = 0;
  // After a reset the cable is asked for again, before any device is
  // configured for a transfer mode.
  if ((ehc->i.flags & ATA_EHI_DID_RESET) && ata_is_host_link(link)) {
    if (ap->ops->cable_detect) ap->cbl = static_cast<u32>(ap->ops->cable_detect(ap));
    ata_force_cbl(ap);
  }
  ata_for_each_dev(dev, link) {
    u32 devno = dev->devno;
    u32 new_class = ehc->classes[devno];
    if (ata_dev_enabled(dev)) {
      // Nothing answers where a device was: it went away.
      if (new_class == ATA_DEV_NONE) {
        dev->flags |= ATA_DFLAG_DETACH;
        continue;
      }
      if (!(ehc->i.dev_action[devno] & ATA_EH_REVALIDATE)) continue;
      rc = ata_dev_revalidate(dev, new_class, ATA_READID_POSTRESET);
      if (rc) goto err;
      ehc->i.dev_action[devno] &= ~ATA_EH_REVALIDATE;
      ehc->i.flags |= ATA_EHI_SETMODE;
      // The SCSI side reads the device's data again once this pass is over.
      schedule_work(&ap->scsi_rescan_task);
    } else if ((ehc->i.probe_mask & (1u << devno)) && new_class == ATA_DEV_PMP) {
      // A port multiplier: its own error handling takes the port over.
      ata_dev_init(dev);
      dev->dev_class = ATA_DEV_PMP;
      rc = sata_pmp_attach(dev);
      if (rc) {
        dev->dev_class = ATA_DEV_UNKNOWN;
        goto err;
      }
    } else if ((ehc->i.probe_mask & (1u << devno)) && ata_class_enabled(new_class)) {
      ata_dev_init(dev);
      u32 cls = new_class;
      rc = ata_dev_read_id(dev, &cls, ATA_READID_POSTRESET, dev->id);
      if (rc == -ENOENT) {
        dev->dev_class = ATA_DEV_NONE;
        rc = 0;
        continue;
      }
      if (rc) {
        dev->dev_class = ATA_DEV_UNKNOWN;
        goto err;
      }
      // Identified: earlier failed probes no longer count.
      ata_ering_clear(&dev->ering);
      dev->dev_class = cls;
      ehc->i.flags |= ATA_EHI_PRINTINFO;
      rc = ata_dev_configure(dev);
      ehc->i.flags &= ~ATA_EHI_PRINTINFO;
      if (rc) {
        dev->dev_class = ATA_DEV_UNKNOWN;
        goto err;
      }
      ehc->i.flags |= ATA_EHI_SETMODE;
      u32 flags = spin_lock_irqsave(ap->lock);
      ap->pflags |= ATA_PFLAG_SCSI_HOTPLUG;
      spin_unlock_irqrestore(ap->lock, flags);
    }
  }
  return 0;
err:
  *r_failed_dev = dev;
  return rc;
}

bool ata_link_nr_enabled(ata_link* link) {
  ata_device* dev;
  ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) return true;
  return false;
}

constexpr s32 ATA_EH_DEV_TRIES = 3;

namespace {

constexpr u64 ATA_EH_PROBE_TRIAL_INTERVAL = 60ull * HZ;
constexpr int ATA_EH_PROBE_TRIALS = 2;

// Probes recorded in the last minute that no identification has cleared.
int ata_count_probe_trials(ata_device* dev) {
  u64 now = get_jiffies_64();
  int trials = 0;
  ata_ering_map(&dev->ering, [&](ata_ering_entry* ent) {
    if ((ent->eflags & ATA_EFLAG_OLD_ER) || ent->timestamp + ATA_EH_PROBE_TRIAL_INTERVAL < now) return -1;
    trials++;
    return 0;
  });
  return trials;
}

}  // namespace

// A device asked to be probed, once per run: its record starts over and
// its link is reset. A link allowed to sleep is woken first, since a
// sleeping PHY may not answer the reset. Probes that keep failing limit
// the link to its lowest speed.
bool ata_eh_schedule_probe(ata_device* dev) {
  ata_link* link = dev->link;
  ata_eh_context* ehc = &link->eh_context;
  u32 bit = 1u << dev->devno;
  if (!(ehc->i.probe_mask & bit) || (ehc->did_probe_mask & bit)) return false;
  ata_eh_detach_dev(dev);
  ata_dev_init(dev);
  ehc->did_probe_mask |= bit;
  ehc->i.action |= ATA_EH_RESET;
  ehc->saved_xfer_mode[dev->devno] = 0;
  ehc->saved_ncq_enabled &= ~bit;
  ata_link* phys = ata_dev_phys_link(dev);
  if (phys->lpm_policy > ATA_LPM_MAX_POWER) {
    const ata_port_operations* ops = link->ap->ops;
    if (!ata_is_host_link(phys)) sata_pmp_set_lpm(phys, ATA_LPM_MAX_POWER, ATA_LPM_EMPTY);
    else if (ops->set_lpm) ops->set_lpm(phys, ATA_LPM_MAX_POWER, ATA_LPM_EMPTY);
  }
  ata_ering_record(&dev->ering, 0, AC_ERR_OTHER);
  if (ata_count_probe_trials(dev) > ATA_EH_PROBE_TRIALS) sata_down_spd_limit(phys, 1);
  return true;
}

// A device that failed recovery: fewer tries, slower link and modes, and
// at last the device is given up.
bool ata_eh_handle_dev_fail(ata_device* dev, int err) {
  ata_eh_context* ehc = &dev->link->eh_context;
  s32& tries = ehc->tries[dev->devno];
  tries--;
  switch (err) {
    case -ENODEV: ehc->i.probe_mask |= 1u << dev->devno; [[fallthrough]];
    case -EINVAL: tries = tries < 1 ? tries : 1; break;
    case -EIO:
      if (tries == 1) {
        sata_down_spd_limit(dev->link, 0);
        if (dev->pio_mode > XFER_PIO_0) ata_down_xfermask_limit(dev, ATA_DNXFER_PIO);
      }
      break;
    default: break;
  }
  if (ata_dev_enabled(dev) && !tries) {
    ata_dev_disable(dev);
    if (ata_phys_link_offline(ata_dev_phys_link(dev))) ata_eh_detach_dev(dev);
    // A device that went away gets one more chance as a new device.
    if (ata_eh_schedule_probe(dev)) {
      tries = ATA_EH_DEV_TRIES;
      memset(ehc->cmd_timeout_idx[dev->devno], 0, sizeof ehc->cmd_timeout_idx[dev->devno]);
      return false;
    }
    ehc->i.probe_mask &= ~(1u << dev->devno);
    return true;
  }
  if (!ata_dev_enabled(dev) && !tries) {
    ehc->i.probe_mask &= ~(1u << dev->devno);
    return true;
  }
  ehc->i.action |= ATA_EH_RESET;
  return false;
}

// Unloads a drive's heads (IDLE IMMEDIATE with the unload signature; the
// drive answers 0xC4 in LBA low) or loads them again by any command.
void ata_eh_park_issue_cmd(ata_device* dev, bool park) {
  ata_eh_context* ehc = &dev->link->eh_context;
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  tf.protocol = ATA_PROT_NODATA;
  if (park) {
    ehc->unloaded_mask |= 1u << dev->devno;
    tf.command = ATA_CMD_IDLEIMMEDIATE;
    tf.feature = 0x44;
    tf.lbal = 0x4C;
    tf.lbam = 0x4E;
    tf.lbah = 0x55;
  } else {
    ehc->unloaded_mask &= ~(1u << dev->devno);
    tf.command = ATA_CMD_CHK_POWER;
  }
  u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
  if (park && (err_mask || tf.lbal != 0xC4)) {
    ata_dev_printk(dev, KERN_ERR, "head unload failed!\n");
    ehc->unloaded_mask &= ~(1u << dev->devno);
  }
}

// Heads stay unloaded until the latest deadline asked for; a new request
// while waiting starts the round again.
void ata_eh_park_heads(ata_port* ap) {
  ata_link* link = &ap->link;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  bool any = false;
  ata_for_each_dev(dev, link) any |= (ehc->i.dev_action[dev->devno] | link->eh_info.dev_action[dev->devno]) & ATA_EH_PARK;
  if (!any) return;
  for (;;) {
    u32 flags = spin_lock_irqsave(ap->lock);
    init_completion(&ap->park_req_pending);
    ata_for_each_dev(dev, link) {
      ehc->i.dev_action[dev->devno] |= link->eh_info.dev_action[dev->devno] & ATA_EH_PARK;
      link->eh_info.dev_action[dev->devno] &= ~ATA_EH_PARK;
    }
    spin_unlock_irqrestore(ap->lock, flags);
    u32 now = static_cast<u32>(jiffies), deadline = now;
    ata_for_each_dev(dev, link) {
      if (dev->dev_class != ATA_DEV_ATA || !(ehc->i.dev_action[dev->devno] & ATA_EH_PARK)) continue;
      if (time_after(dev->unpark_deadline, deadline)) deadline = dev->unpark_deadline;
      else if (time_before_eq(dev->unpark_deadline, now)) continue;
      if (ehc->unloaded_mask & (1u << dev->devno)) continue;
      ata_eh_park_issue_cmd(dev, true);
    }
    now = static_cast<u32>(jiffies);
    if (time_before_eq(deadline, now)) break;
    ata_eh_release(ap);
    unsigned long left = wait_for_completion_timeout(&ap->park_req_pending, deadline - now);
    ata_eh_acquire(ap);
    if (!left) break;
  }
  ata_for_each_dev(dev, link) {
    if (!(ehc->unloaded_mask & (1u << dev->devno))) continue;
    ata_eh_park_issue_cmd(dev, false);
  }
  ata_for_each_dev(dev, link) ehc->i.dev_action[dev->devno] &= ~ATA_EH_PARK;
}

// One link's devices after its reset: revalidation and attachment, the
// transfer modes, unit attentions of packet devices, power management.
// 0, or the error with the device to blame (if any) in *failed.
namespace {

// A cache flush that failed for a reason other than the device (a time-out,
// a host error) is sent once more from here, so that the data it covers is
// not reported lost while the drive could still write it.
int ata_eh_maybe_retry_flush(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  if (!ata_tag_valid(link->active_tag)) return 0;
  ata_queued_cmd* qc = ata_qc_from_tag(ap, link->active_tag);
  if (qc->dev != dev || (qc->tf.command != ATA_CMD_FLUSH_EXT && qc->tf.command != ATA_CMD_FLUSH)) return 0;
  if (qc->err_mask & AC_ERR_DEV) return 0;
  ata_dev_printk(dev, KERN_WARNING, "retrying FLUSH 0x%x Emask 0x%x\n", qc->tf.command, qc->err_mask);
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.command = qc->tf.command;
  tf.flags |= ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
  if (!err_mask) {
    // The flush went through: let the midlayer send the command again.
    if (qc->scsicmd && qc->scsicmd->allowed < 1) qc->scsicmd->allowed = 1;
    return 0;
  }
  ata_dev_printk(dev, KERN_WARNING, "FLUSH failed Emask 0x%x\n", err_mask);
  if (!(err_mask & AC_ERR_DEV)) return -EIO;
  // The device itself failed the flush: that is the command's result.
  qc->err_mask |= AC_ERR_DEV;
  qc->result_tf = tf;
  return (ap->pflags & ATA_PFLAG_FROZEN) ? -EIO : 0;
}

}  // namespace

int ata_eh_recover_link(ata_link* link, ata_device** failed) {
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  int rc = ata_eh_revalidate_and_attach(link, failed);
  ata_for_each_dev(dev, link) if (dev->flags & ATA_DFLAG_DETACH) ata_eh_detach_dev(dev);
  if (rc) return rc;
  if (link->device[0].dev_class == ATA_DEV_PMP) return 0;
  if ((ehc->i.flags & ATA_EHI_SETMODE) && ata_link_nr_enabled(link)) {
    rc = ata_set_mode(link, failed);
    if (rc) return rc;
    ehc->i.flags &= ~ATA_EHI_SETMODE;
  }
  if (ehc->i.flags & ATA_EHI_DID_RESET) {
    ata_for_each_dev(dev, link) {
      if (dev->dev_class != ATA_DEV_ATAPI) continue;
      rc = atapi_eh_clear_ua(dev);
      if (rc) {
        *failed = dev;
        return rc;
      }
    }
  }
  ata_for_each_dev(dev, link) {
    if (dev->dev_class != ATA_DEV_ATA) continue;
    rc = ata_eh_maybe_retry_flush(dev);
    if (rc) {
      *failed = dev;
      return rc;
    }
  }
  u32 target = link->ap->target_lpm_policy;
  if (target && link->lpm_policy != target && ata_link_nr_enabled(link)) return ata_eh_set_lpm(link, target, failed);
  return 0;
}

int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset, ata_link** r_failed_link) {
  ata_link* link;
  ata_device* dev;
  int rc = 0;
  // Any action asked of this run counts as a recovery, reported at its end.
  ata_for_each_edge_link(link, ap) {
    ata_eh_context* ehc = &link->eh_context;
    bool acting = ehc->i.action != 0;
    ata_for_each_dev(dev, link) acting |= ehc->i.dev_action[dev->devno] != 0;
    if (acting && !(ehc->i.flags & ATA_EHI_QUIET)) ap->pflags |= ATA_PFLAG_RECOVERED;
    if (ehc->i.action & ATA_EH_ENABLE_LINK) {
      ehc->i.action &= ~ATA_EH_ENABLE_LINK;
      u32 flags = spin_lock_irqsave(ap->lock);
      link->flags &= ~ATA_LFLAG_DISABLED;
      spin_unlock_irqrestore(ap->lock, flags);
    }
    ata_for_each_dev(dev, link) {
      ehc->tries[dev->devno] = (link->flags & ATA_LFLAG_NO_RETRY) ? 1 : ATA_EH_DEV_TRIES;
      if (dev->flags & ATA_DFLAG_DETACH) ata_eh_detach_dev(dev);
      if (!ata_dev_enabled(dev)) ata_eh_schedule_probe(dev);
    }
  }
  for (int loops = 0; loops < 16; ++loops) {
    if (ap->pflags & ATA_PFLAG_UNLOADING) goto out;
    ata_for_each_edge_link(link, ap) {
      ata_eh_context* ehc = &link->eh_context;
      // A disabled link, or one whose driver asked for no recovery, is
      // left as it is.
      if ((link->flags & ATA_LFLAG_DISABLED) || (ehc->i.flags & ATA_EHI_NO_RECOVERY)) {
        ehc->i.action = 0;
        continue;
      }
      bool frozen = ata_is_host_link(link) && (ap->pflags & ATA_PFLAG_FROZEN);
      if (!frozen && !(ehc->i.action & ATA_EH_RESET)) continue;
      rc = ata_eh_reset(link, ehc->i.probe_mask != 0, prereset, softreset, hardreset, postreset);
      if (rc) {
        ata_link_printk(link, KERN_ERR, "reset failed, giving up\n");
        ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) ata_eh_detach_dev(dev);
        if (r_failed_link) *r_failed_link = link;
        goto out;
      }
    }
    ata_eh_park_heads(ap);
    int nr_failed = 0;
    ata_for_each_edge_link(link, ap) {
      ata_eh_context* ehc = &link->eh_context;
      if (link->flags & ATA_LFLAG_DISABLED) continue;
      ata_device* failed = nullptr;
      rc = ata_eh_recover_link(link, &failed);
      if (!rc && link->device[0].dev_class == ATA_DEV_PMP) {
        ehc->i.action = 0;
        return 0;
      }
      if (!rc) continue;
      // A device out of tries on a link with nothing else left is done.
      if ((!failed || ata_eh_handle_dev_fail(failed, rc)) && !ata_link_nr_enabled(link)) continue;
      nr_failed++;
      ehc->i.action |= ATA_EH_RESET;
      if ((ap->pflags & ATA_PFLAG_FROZEN) && sata_pmp_attached(ap)) {
        if (r_failed_link) *r_failed_link = link;
        goto out;
      }
    }
    if (!nr_failed) break;
  }
  ata_for_each_edge_link(link, ap) link->eh_context.i.probe_mask = 0;
  if (ap->pflags & ATA_PFLAG_FROZEN) ata_eh_thaw_port(ap);
  rc = 0;
out:
  ata_for_each_edge_link(link, ap) {
    ata_eh_context* ehc = &link->eh_context;
    ehc->i.action = 0;
    ehc->i.flags &= ~(ATA_EHI_HOTPLUGGED | ATA_EHI_DID_RESET);
    ap->pflags |= ATA_PFLAG_RECOVERED * (ehc->i.err_mask != 0);
  }
  return rc;
}

void scsi_eh_noop_done(scsi_cmnd*) {}

// Hands a failed command back: finished (its sense stands) or retried.
void ata_eh_qc_done(ata_queued_cmd* qc, bool retry) {
  ata_port* ap = qc->ap;
  scsi_cmnd* scmd = qc->scsicmd;
  // A command failed only because another one did keeps its retry; one
  // that failed itself uses one up, so a device that keeps refusing a
  // command is not asked for ever.
  if (!retry) scmd->retries = scmd->allowed;
  else if (!qc->err_mask && scmd->retries > 0) scmd->retries--;
  u32 flags = spin_lock_irqsave(ap->lock);
  qc->scsidone = scsi_eh_noop_done;
  __ata_qc_complete(qc);
  spin_unlock_irqrestore(ap->lock, flags);
  scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

void ata_eh_qc_complete(ata_queued_cmd* qc) { ata_eh_qc_done(qc, false); }
void ata_eh_qc_retry(ata_queued_cmd* qc) { ata_eh_qc_done(qc, true); }

void ata_eh_finish(ata_port* ap) {
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED)) continue;
    if (!qc->scsicmd) continue;
    if (qc->err_mask) {
      if (qc->flags & ATA_QCFLAG_RETRY && ata_dev_enabled(qc->dev)) ata_eh_qc_done(qc, true);
      else ata_eh_qc_done(qc, false);
    } else if (qc->flags & ATA_QCFLAG_SENSE_VALID) {
      ata_eh_qc_done(qc, false);
    } else {
      memset(&qc->result_tf, 0, sizeof qc->result_tf);
      ata_eh_qc_done(qc, true);
    }
  }
  ap->nr_active_links = 0;
}

void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset) {
  ata_eh_autopsy(ap);
  ata_eh_report(ap);
  int rc = ata_eh_recover(ap, prereset, softreset, hardreset, postreset, nullptr);
  if (rc) {
    ata_device* dev;
    ata_for_each_dev(dev, &ap->link) ata_dev_disable(dev);
  }
  ata_eh_finish(ap);
}

void ata_std_error_handler(ata_port* ap) {
  const ata_port_operations* ops = ap->ops;
  ata_reset_fn_t hardreset = ops->hardreset;
  if (hardreset == sata_std_hardreset && !sata_scr_valid(&ap->link)) hardreset = nullptr;
  ata_do_eh(ap, ops->prereset, ops->softreset, hardreset, ops->postreset);
}

// ---- link power management ----

namespace {

bool id_word_valid(u16 w) { return w != 0 && w != 0xFFFF; }
bool ata_id_has_hipm(const u16* id) { return id_word_valid(id[76]) && (id[76] & (1 << 9)); }
bool ata_id_has_dipm(const u16* id) { return id_word_valid(id[78]) && (id[78] & (1 << 3)); }

}  // namespace

// Devices that initiate power transitions themselves are allowed to only
// at minimum power; the link follows the policy through the controller or
// the port multiplier. A link whose setting fails loses power management
// rather than its device.
int ata_eh_set_lpm(ata_link* link, u32 policy, ata_device** r_failed_dev) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  bool host_link = ata_is_host_link(link);
  if ((link->flags & ATA_LFLAG_NO_LPM) || (host_link && !ap->ops->set_lpm)) return 0;
  u32 old_policy = link->lpm_policy, hints = ATA_LPM_EMPTY | ATA_LPM_HIPM, err_mask;
  bool no_dipm = ap->flags & ATA_FLAG_NO_DIPM;
  ata_device *dev, *link_dev = nullptr, *lpm_dev = nullptr;
  int rc = 0;
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    bool hipm = ata_id_has_hipm(dev->id), dipm = ata_id_has_dipm(dev->id) && !no_dipm;
    if (!link_dev) link_dev = dev;
    if (!lpm_dev && (hipm || dipm)) lpm_dev = dev;
    hints &= ~ATA_LPM_EMPTY;
    if (!hipm) hints &= ~ATA_LPM_HIPM;
    if (policy != ATA_LPM_MIN_POWER && dipm) {
      err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_DISABLE, SATA_DIPM);
      if (err_mask && err_mask != AC_ERR_DEV) {
        ata_dev_printk(dev, KERN_WARNING, "failed to disable DIPM, Emask 0x%x\n", err_mask);
        rc = -EIO;
        goto fail;
      }
    }
  }
  rc = host_link ? ap->ops->set_lpm(link, policy, hints) : sata_pmp_set_lpm(link, policy, hints);
  if (rc == -EOPNOTSUPP) {
    link->flags |= ATA_LFLAG_NO_LPM;
    return 0;
  }
  if (rc) {
    dev = lpm_dev ? lpm_dev : link_dev;
    goto fail;
  }
  link->lpm_policy = policy;
  if (policy != ATA_LPM_MIN_POWER) return 0;
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev) || no_dipm || !ata_id_has_dipm(dev->id)) continue;
    err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_DIPM);
    if (err_mask && err_mask != AC_ERR_DEV) {
      ata_dev_printk(dev, KERN_WARNING, "failed to enable DIPM, Emask 0x%x\n", err_mask);
      rc = -EIO;
      goto fail;
    }
  }
  return 0;
fail:
  link->lpm_policy = old_policy;
  if (!dev || ehc->tries[dev->devno] <= 2) {
    ata_link_printk(link, KERN_WARNING, "disabling LPM on the link\n");
    link->flags |= ATA_LFLAG_NO_LPM;
  }
  if (r_failed_dev) *r_failed_dev = dev;
  return rc;
}

// ---- the SCSI host's recovery step ----

namespace {

void ata_scsi_cmd_error_handler(scsi_host* host, ata_port* ap, list_head* eh_work_q) {
  ata_sff_cancel_pio_task(ap);
  // An old-style port's commands are recovered by its eng_timeout.
  if (!ap->ops->error_handler) {
    spin_unlock_irqrestore(ap->lock, spin_lock_irqsave(ap->lock));
    return;
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  // A command whose interrupt went missing is completed now, under the
  // lock the interrupt handler takes, instead of being reset as timed out.
  if (ap->ops->lost_interrupt) ap->ops->lost_interrupt(ap);
  int nr_timedout = 0;
  list_head* pos = eh_work_q->next;
  while (pos != eh_work_q) {
    scsi_cmnd* scmd = list_entry(pos, scsi_cmnd, eh_entry);
    pos = pos->next;
    ata_queued_cmd* qc = nullptr;
    for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
      if ((ap->qcmd[tag].flags & ATA_QCFLAG_ACTIVE || ap->qcmd[tag].flags & ATA_QCFLAG_FAILED) &&
          ap->qcmd[tag].scsicmd == scmd) {
        qc = &ap->qcmd[tag];
        break;
      }
    }
    if (qc) {
      if (!(qc->flags & ATA_QCFLAG_FAILED)) {
        qc->err_mask |= AC_ERR_TIMEOUT;
        qc->flags |= ATA_QCFLAG_FAILED;
        nr_timedout++;
      }
    } else {
      // Completed normally while it was timing out.
      scmd->retries = scmd->allowed;
      spin_unlock_irqrestore(ap->lock, flags);
      scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
      flags = spin_lock_irqsave(ap->lock);
    }
  }
  if (nr_timedout) {
    ap->pflags |= ATA_PFLAG_FROZEN;
    if (ap->ops->freeze) ap->ops->freeze(ap);
  }
  ap->eh_tries = ATA_EH_MAX_TRIES;
  spin_unlock_irqrestore(ap->lock, flags);
  (void)host;
}

// Shuts the port down for good. Each link gets back the speed and power
// limits it had when it was first seen, so that the next driver does not
// inherit this one's speed-down.
void ata_eh_unload(ata_port* ap) {
  ata_link* link;
  ata_device* dev;
  ata_for_each_link_mode(link, ap, ATA_LITER_PMP_FIRST) {
    sata_scr_write(link, SCR_CONTROL, link->saved_scontrol & 0xFF0);
    ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) ata_dev_disable(dev);
  }
  ata_eh_freeze_port(ap);
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  ap->pflags |= ATA_PFLAG_UNLOADED;
  spin_unlock_irqrestore(ap->lock, flags);
}

// Runs the error handler until no new exception arrived during the run,
// at most ATA_EH_MAX_TRIES passes, owning the host's EH all along.
void ata_eh_run_passes(ata_port* ap) {
  ata_eh_acquire(ap);
  for (;;) {
    // The run takes over whatever is still draining.
    del_timer_sync(&ap->fastdrain_timer);
    u32 flags = spin_lock_irqsave(ap->lock);
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
    ata_link* link;
    ata_for_each_link(link, ap) {
      // Each run starts afresh: its tries, time-outs and classes found.
      memset(&link->eh_context, 0, sizeof link->eh_context);
      link->eh_context.i = link->eh_info;
      memset(&link->eh_info, 0, sizeof link->eh_info);
      // What each device ran with when this run began: a change made by
      // recovery leaves its transfers unverified.
      ata_device* dev;
      link->eh_context.saved_ncq_enabled = 0;
      link->eh_context.did_probe_mask = 0;
      ata_for_each_dev(dev, link) {
        link->eh_context.saved_xfer_mode[dev->devno] = dev->xfer_mode;
        if ((dev->flags & (ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF)) == ATA_DFLAG_NCQ)
          link->eh_context.saved_ncq_enabled |= 1u << dev->devno;
      }
    }
    ap->excl_link = nullptr;
    spin_unlock_irqrestore(ap->lock, flags);
    // A suspended port is left alone until it resumes, an unloading one is
    // shut down once: pending commands are only finished.
    if (!(ap->pflags & (ATA_PFLAG_UNLOADING | ATA_PFLAG_SUSPENDED))) {
      ap->ops->error_handler(ap);
    } else {
      if ((ap->pflags & ATA_PFLAG_UNLOADING) && !(ap->pflags & ATA_PFLAG_UNLOADED)) ata_eh_unload(ap);
      ata_eh_finish(ap);
    }
    flags = spin_lock_irqsave(ap->lock);
    if (ap->pflags & ATA_PFLAG_EH_PENDING) {
      if (--ap->eh_tries > 0) {
        spin_unlock_irqrestore(ap->lock, flags);
        continue;
      }
      ata_port_printk(ap, KERN_ERR, "EH pending after %d tries, giving up\n", ATA_EH_MAX_TRIES);
      ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    }
    ata_for_each_link(link, ap) memset(&link->eh_info, 0, sizeof link->eh_info);
    // The host's scheduled requests are forgotten before another port of
    // the host may take EH over.
    if (ap->ops->end_eh) ap->ops->end_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    break;
  }
  ata_eh_release(ap);
}

void ata_scsi_port_error_handler(scsi_host*, ata_port* ap) {
  if (ap->ops->error_handler) {
    ata_eh_run_passes(ap);
  } else {
    WARN_ON(!ata_tag_valid(ap->link.active_tag));
    if (ap->ops->eng_timeout) ap->ops->eng_timeout(ap);
  }
  // Every command of the work list is on the done list now.
  scsi_eh_flush_done_q(&ap->eh_done_q);
  u32 flags = spin_lock_irqsave(ap->lock);
  if (ap->pflags & ATA_PFLAG_LOADING) ap->pflags &= ~ATA_PFLAG_LOADING;
  else if (ap->pflags & ATA_PFLAG_SCSI_HOTPLUG) queue_delayed_work(system_long_wq, &ap->hotplug_task, 0);
  if (ap->pflags & ATA_PFLAG_RECOVERED) ata_port_printk(ap, KERN_INFO, "EH complete\n");
  ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_IN_PROGRESS);
  wake_up_all(&ap->eh_wait_q);
  spin_unlock_irqrestore(ap->lock, flags);
}

}  // namespace

void ata_scsi_error(scsi_host* host) {
  ata_port* ap = ata_shost_to_port(host);
  list_head eh_work_q;
  INIT_LIST_HEAD(&eh_work_q);
  u32 flags = spin_lock_irqsave(host->host_lock);
  while (!list_empty(&host->eh_cmd_q)) {
    list_head* e = host->eh_cmd_q.next;
    list_del_init(e);
    list_add_tail(e, &eh_work_q);
  }
  spin_unlock_irqrestore(host->host_lock, flags);
  ata_scsi_cmd_error_handler(host, ap, &eh_work_q);
  ata_scsi_port_error_handler(host, ap);
  WARN_ON(host->host_failed || !list_empty(&eh_work_q));
}

}  // namespace zelvo
