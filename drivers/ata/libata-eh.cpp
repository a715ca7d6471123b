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

constexpr u32 ATA_EH_CMD_TIMEOUT_IDX_MAX = 3;

const u32* timeouts_for(u8 cmd) {
  static const u32 identify[] = {5000, 10000, 30000};
  static const u32 flush[] = {15000, 15000, 30000};
  static const u32 other[] = {5000, 10000, 10000};
  switch (cmd) {
    case ATA_CMD_ID_ATA:
    case ATA_CMD_ID_ATAPI: return identify;
    case ATA_CMD_FLUSH:
    case ATA_CMD_FLUSH_EXT: return flush;
    default: return other;
  }
}

}  // namespace

u32 ata_internal_cmd_timeout(ata_device* dev, u8 cmd) {
  s32 idx = dev->link->eh_context.cmd_timeout_idx[dev->devno];
  if (idx < 0 || idx >= static_cast<s32>(ATA_EH_CMD_TIMEOUT_IDX_MAX)) idx = ATA_EH_CMD_TIMEOUT_IDX_MAX - 1;
  return timeouts_for(cmd)[idx];
}

void ata_internal_cmd_timed_out(ata_device* dev, u8) {
  s32& idx = dev->link->eh_context.cmd_timeout_idx[dev->devno];
  if (idx + 1 < static_cast<s32>(ATA_EH_CMD_TIMEOUT_IDX_MAX)) idx++;
}

// ---- descriptions ----

void ata_ehi_push_desc(ata_eh_info* ehi, const char* fmt, ...) {
  if (ehi->desc_len >= sizeof ehi->desc - 1) return;
  if (ehi->desc_len && fmt[0] != ' ') {
    ehi->desc[ehi->desc_len++] = ',';
    ehi->desc[ehi->desc_len++] = ' ';
  }
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(ehi->desc + ehi->desc_len, sizeof ehi->desc - ehi->desc_len, fmt, args);
  va_end(args);
  if (n > 0) ehi->desc_len = min<u32>(static_cast<u32>(sizeof ehi->desc - 1), ehi->desc_len + static_cast<u32>(n));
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

void ata_eh_set_pending(ata_port* ap, bool) {
  if (ap->pflags & ATA_PFLAG_EH_PENDING) return;
  ap->pflags |= ATA_PFLAG_EH_PENDING;
}

void ata_qc_schedule_eh(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  qc->flags |= ATA_QCFLAG_FAILED;
  ata_eh_set_pending(ap, true);
  // The command goes to the midlayer's recovery list as if it timed out.
  if (qc->scsicmd && qc->scsicmd->request) blk_abort_request(qc->scsicmd->request);
}

void ata_port_schedule_eh(ata_port* ap) {
  if (ap->pflags & ATA_PFLAG_INITIALIZING) return;
  ata_eh_set_pending(ap, true);
  if (ap->scsi_host) scsi_schedule_eh(ap->scsi_host);
}

int ata_port_abort(ata_port* ap) {
  int nr_aborted = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (qc->flags & ATA_QCFLAG_ACTIVE) {
      qc->flags |= ATA_QCFLAG_FAILED;
      ata_qc_complete(qc);
      nr_aborted++;
    }
  }
  if (!nr_aborted) ata_port_schedule_eh(ap);
  return nr_aborted;
}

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

int ata_scsi_timed_out(scsi_cmnd*) { return BLK_EH_VERDICT_NOT_HANDLED; }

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

namespace {

u32 ata_eh_analyze_tf(ata_queued_cmd* qc, const ata_taskfile* tf) {
  u8 stat = tf->command, err = tf->feature;
  if ((stat & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
    qc->err_mask |= AC_ERR_HSM;
    return ATA_EH_RESET;
  }
  if (stat & (ATA_ERR | ATA_DF)) qc->err_mask |= AC_ERR_DEV;
  else return 0;
  if (qc->dev->dev_class == ATA_DEV_ATA) {
    if (err & ATA_ICRC) qc->err_mask |= AC_ERR_ATA_BUS;
    if (err & (ATA_UNC | ATA_AMNF)) qc->err_mask |= AC_ERR_MEDIA;
    if (err & ATA_IDNF) qc->err_mask |= AC_ERR_INVALID;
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
  if (serror & (SERR_PHYRDY_CHG | SERR_DEV_XCHG)) ata_ehi_hotplugged(&ehc->i);
  ehc->i.err_mask |= err_mask;
  return action;
}

bool ata_eh_worth_retry(const ata_queued_cmd* qc) {
  if (qc->err_mask & AC_ERR_MEDIA) return false;  // the medium will not read better
  if (qc->flags & ATA_QCFLAG_IO) {
    // A device error on file-system I/O that the device aborted is final.
    if (qc->err_mask & AC_ERR_INVALID) return false;
    if (qc->err_mask == AC_ERR_DEV && (qc->result_tf.feature & ATA_ABORTED)) return false;
  }
  return qc->err_mask != AC_ERR_DEV;
}

constexpr u32 ATA_EFLAG_IS_IO = 0x1;

void ata_ering_record(ata_ering* ering, u32 eflags, u32 err_mask) {
  if (!err_mask) return;
  ering->cursor = (ering->cursor + 1) % static_cast<s32>(ATA_ERING_SIZE);
  ata_ering_entry* ent = &ering->ring[ering->cursor];
  ent->eflags = eflags;
  ent->err_mask = err_mask;
  ent->timestamp = get_jiffies_64();
}

// Errors that say the link or transfer mode is not holding up.
constexpr u32 SPEED_DOWN_ERRORS = AC_ERR_TIMEOUT | AC_ERR_HSM | AC_ERR_ATA_BUS | AC_ERR_HOST_BUS;

// Two such errors since the last step lower the link speed, then the
// transfer mode to PIO; two more after that disable the device.
u32 ata_eh_speed_down(ata_device* dev, u32 eflags, u32 err_mask) {
  ata_link* link = dev->link;
  if (!err_mask) return 0;
  ata_ering_record(&dev->ering, eflags, err_mask);
  if (!(err_mask & SPEED_DOWN_ERRORS)) return 0;
  if (++dev->spdn_cnt < 2) return 0;
  dev->spdn_cnt = 0;
  memset(&dev->ering, 0, sizeof dev->ering);
  if (sata_down_spd_limit(link, 0) == 0) return ATA_EH_RESET;
  if (ata_dma_enabled(dev) && ata_down_xfermask_limit(dev, ATA_DNXFER_FORCE_PIO) == 0) return ATA_EH_RESET;
  ata_dev_printk(dev, KERN_ERR, "device keeps failing, giving up\n");
  dev->flags |= ATA_DFLAG_DETACH;
  return ATA_EH_RESET;
}

void ata_eh_link_autopsy(ata_link* link) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  if (ehc->i.flags & ATA_EHI_NO_AUTOPSY) return;
  u32 serror;
  if (sata_scr_read(link, SCR_ERROR, &serror) == 0) {
    ehc->i.serror |= serror;
    sata_scr_write(link, SCR_ERROR, serror);
  }
  u32 action = ata_eh_analyze_serror(link);
  u32 all_err_mask = 0, eflags = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link) continue;
    qc->err_mask |= ehc->i.err_mask;
    action |= ata_eh_analyze_tf(qc, &qc->result_tf);
    if (qc->err_mask & AC_ERR_ATA_BUS) action |= ATA_EH_RESET;
    if (ata_eh_worth_retry(qc)) qc->flags |= ATA_QCFLAG_RETRY;
    ehc->i.dev = qc->dev;
    all_err_mask |= qc->err_mask;
    if (qc->flags & ATA_QCFLAG_IO) eflags |= ATA_EFLAG_IS_IO;
  }
  if (ap->pflags & ATA_PFLAG_FROZEN || all_err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_HOST_BUS))
    action |= ATA_EH_RESET;
  else if (all_err_mask & (AC_ERR_DEV | AC_ERR_OTHER) && ehc->i.dev)
    ehc->i.dev_action[ehc->i.dev->devno] |= ATA_EH_REVALIDATE;
  if (ehc->i.dev) action |= ata_eh_speed_down(ehc->i.dev, eflags, all_err_mask);
  ehc->i.err_mask |= all_err_mask;
  ehc->i.action |= action;
}

const char* err_names(u32 mask, char* buf, u32 len) {
  static const char* const names[] = {"device error", "HSM violation", "timeout", "media error",
                                      "ATA bus error", "host bus error", "system error", "invalid argument",
                                      "unknown error"};
  buf[0] = '\0';
  u32 used = 0;
  for (u32 i = 0; i < 9; ++i)
    if (mask & (1u << i)) used += static_cast<u32>(snprintf(buf + used, len - used, "%s%s", used ? ", " : "", names[i]));
  return buf;
}

void ata_eh_link_report(ata_link* link) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  if (ehc->i.flags & ATA_EHI_QUIET) return;
  int nr_failed = 0;
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if ((qc->flags & ATA_QCFLAG_FAILED) && qc->dev->link == link && !(qc->flags & ATA_QCFLAG_QUIET)) nr_failed++;
  }
  if (!nr_failed && !ehc->i.err_mask) return;
  const char* frozen = (ap->pflags & ATA_PFLAG_FROZEN) ? " frozen" : "";
  if (ehc->i.dev)
    ata_dev_printk(ehc->i.dev, KERN_ERR, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s\n", ehc->i.err_mask,
                   link->sactive, ehc->i.serror, ehc->i.action, frozen);
  else
    ata_link_printk(link, KERN_ERR, "exception Emask 0x%x SAct 0x%x SErr 0x%x action 0x%x%s\n", ehc->i.err_mask,
                    link->sactive, ehc->i.serror, ehc->i.action, frozen);
  if (ehc->i.desc[0]) ata_link_printk(link, KERN_ERR, "%s\n", ehc->i.desc);
  for (u32 tag = 0; tag < ATA_MAX_QUEUE; ++tag) {
    ata_queued_cmd* qc = &ap->qcmd[tag];
    if (!(qc->flags & ATA_QCFLAG_FAILED) || qc->dev->link != link || !qc->err_mask) continue;
    const ata_taskfile* cmd = &qc->tf;
    const ata_taskfile* res = &qc->result_tf;
    char names[128];
    ata_dev_printk(qc->dev, KERN_ERR,
                   "failed command: cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d\n",
                   cmd->command, cmd->feature, cmd->nsect, cmd->lbal, cmd->lbam, cmd->lbah, cmd->hob_feature,
                   cmd->hob_nsect, cmd->hob_lbal, cmd->hob_lbam, cmd->hob_lbah, cmd->device, qc->tag);
    ata_dev_printk(qc->dev, KERN_ERR,
                   "res %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)\n",
                   res->command, res->feature, res->nsect, res->lbal, res->lbam, res->lbah, res->hob_feature,
                   res->hob_nsect, res->hob_lbal, res->hob_lbam, res->hob_lbah, res->device, qc->err_mask,
                   err_names(qc->err_mask, names, sizeof names));
    if (res->command & ATA_ERR) {
      u8 e = res->feature;
      ata_dev_printk(qc->dev, KERN_ERR, "status: { DRDY ERR }\n");
      ata_dev_printk(qc->dev, KERN_ERR, "error: { %s%s%s%s}\n", e & ATA_ICRC ? "ICRC " : "", e & ATA_UNC ? "UNC " : "",
                     e & ATA_IDNF ? "IDNF " : "", e & ATA_ABORTED ? "ABRT " : "");
    }
  }
}

}  // namespace

// ---- reset ----

namespace {

bool ata_eh_followup_srst_needed(int rc) { return rc == -EAGAIN; }

int ata_do_reset(ata_link* link, ata_reset_fn_t reset, u32* classes, u32 deadline) {
  ata_device* dev;
  ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_UNKNOWN;
  return reset(link, classes, deadline);
}

int ata_eh_reset(ata_link* link, bool classify, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                 ata_reset_fn_t hardreset, ata_postreset_fn_t postreset) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  u32 classes[ATA_MAX_DEVICES];
  static const u32 reset_timeouts[] = {10000, 10000, 35000};
  ata_device* dev;
  int try_no = 0, rc = 0;
  if (link->flags & ATA_LFLAG_NO_HRST) hardreset = nullptr;
  if (link->flags & ATA_LFLAG_NO_SRST) softreset = nullptr;
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->pflags |= ATA_PFLAG_RESETTING;
  spin_unlock_irqrestore(ap->lock, flags);
  ata_eh_freeze_port(ap);
  ehc->i.action &= ~ATA_EH_RESET;
  ehc->i.action |= hardreset ? ATA_EH_HARDRESET : ATA_EH_SOFTRESET;
  if (prereset) {
    rc = prereset(link, ata_deadline(jiffies, reset_timeouts[0]));
    if (rc == -ENOENT) {
      ata_for_each_dev(dev, link) classes[dev->devno] = ATA_DEV_NONE;
      rc = 0;
      goto done;
    }
    if (rc) {
      ata_link_printk(link, KERN_ERR, "prereset failed (errno=%d)\n", rc);
      goto out;
    }
  }
  for (;;) {
    ata_reset_fn_t reset = (ehc->i.action & ATA_EH_HARDRESET) && hardreset ? hardreset : softreset;
    if (!reset) {
      ata_for_each_dev(dev, link) classes[dev->devno] = ata_link_offline(link) ? ATA_DEV_NONE : ATA_DEV_UNKNOWN;
      break;
    }
    u32 deadline = ata_deadline(jiffies, reset_timeouts[try_no < 3 ? try_no : 2]);
    rc = ata_do_reset(link, reset, classes, deadline);
    ehc->i.flags |= reset == hardreset ? ATA_EHI_DID_HARDRESET : ATA_EHI_DID_SOFTRESET;
    if (reset == hardreset && ata_eh_followup_srst_needed(rc)) {
      if (softreset) rc = ata_do_reset(link, softreset, classes, deadline);
      else rc = 0;
    }
    if (rc == -EAGAIN) rc = 0;
    if (!rc) break;
    if (++try_no >= 3 || rc == -ENODEV) {
      ata_link_printk(link, KERN_ERR, "reset failed, giving up\n");
      goto out;
    }
    ata_link_printk(link, KERN_WARNING, "reset failed (errno=%d), retrying in %u secs\n", rc, 5u);
    if (try_no == 2) sata_down_spd_limit(link, 0);
    ata_msleep(ap, 5000);
  }
done:
  ata_for_each_dev(dev, link) {
    if (ata_link_offline(link)) classes[dev->devno] = ATA_DEV_NONE;
    else if (classes[dev->devno] == ATA_DEV_UNKNOWN && dev->devno == 0 && ata_link_online(link))
      classes[dev->devno] = ATA_DEV_ATA;
  }
  if (postreset) postreset(link, classes);
  // Commands may go out again: the revalidation that follows needs them.
  if (ap->pflags & ATA_PFLAG_FROZEN) ata_eh_thaw_port(ap);
  ata_for_each_dev(dev, link) {
    ehc->classes[dev->devno] = classes[dev->devno];
    ehc->i.dev_action[dev->devno] &= ~ATA_EH_PERDEV_MASK;
    if (ata_dev_enabled(dev)) ehc->i.dev_action[dev->devno] |= ATA_EH_REVALIDATE;
  }
  (void)classify;
  ehc->i.action &= ~ATA_EH_RESET;
  ehc->i.flags |= ATA_EHI_SETMODE;
  ehc->last_reset = jiffies;
  rc = 0;
out:
  flags = spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_RESETTING;
  spin_unlock_irqrestore(ap->lock, flags);
  return rc;
}

// Identifies new devices and revalidates known ones after a reset; a
// known device whose link went quiet is detached.
int ata_eh_revalidate_and_attach(ata_link* link, ata_device** r_failed_dev) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  int rc = 0;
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
    if (ata_link_offline(dev->link)) ata_eh_detach_dev(dev);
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

int ata_eh_recover(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
                   ata_postreset_fn_t postreset) {
  ata_link* link = &ap->link;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  int rc = 0;
  ata_for_each_dev(dev, link) {
    ehc->tries[dev->devno] = ATA_EH_DEV_TRIES;
    if (dev->flags & ATA_DFLAG_DETACH) ata_eh_detach_dev(dev);
    if (ehc->i.probe_mask & (1u << dev->devno) && !ata_dev_enabled(dev)) ata_dev_init(dev);
  }
  for (int loops = 0; loops < 16; ++loops) {
    if (ap->pflags & ATA_PFLAG_UNLOADING) goto out;
    if ((ap->pflags & ATA_PFLAG_FROZEN) || (ehc->i.action & ATA_EH_RESET)) {
      rc = ata_eh_reset(link, ehc->i.probe_mask != 0, prereset, softreset, hardreset, postreset);
      if (rc) {
        ata_link_printk(link, KERN_ERR, "reset failed, giving up\n");
        ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) ata_eh_detach_dev(dev);
        goto out;
      }
    }
    ata_device* failed = nullptr;
    rc = ata_eh_revalidate_and_attach(link, &failed);
    ata_for_each_dev(dev, link) if (dev->flags & ATA_DFLAG_DETACH) ata_eh_detach_dev(dev);
    if (!rc && (ehc->i.flags & ATA_EHI_SETMODE) && ata_link_nr_enabled(link)) {
      rc = ata_set_mode(link, &failed);
      if (!rc) ehc->i.flags &= ~ATA_EHI_SETMODE;
    }
    if (!rc) break;
    if (!failed || ata_eh_handle_dev_fail(failed, rc)) {
      if (!ata_link_nr_enabled(link)) break;
    }
    ehc->i.action |= ATA_EH_RESET;
  }
  ata_for_each_dev(dev, link) if (!ata_dev_enabled(dev)) ehc->i.probe_mask &= ~(1u << dev->devno);
  ehc->i.probe_mask = 0;
  if (ap->pflags & ATA_PFLAG_FROZEN) ata_eh_thaw_port(ap);
  rc = 0;
out:
  ehc->i.action = 0;
  ehc->i.flags &= ~(ATA_EHI_HOTPLUGGED | ATA_EHI_DID_RESET);
  ap->pflags |= ATA_PFLAG_RECOVERED * (ehc->i.err_mask != 0);
  return rc;
}

void scsi_eh_noop_done(scsi_cmnd*) {}

// Hands a failed command back: finished (its sense stands) or retried.
void ata_eh_qc_done(ata_queued_cmd* qc, bool retry) {
  ata_port* ap = qc->ap;
  scsi_cmnd* scmd = qc->scsicmd;
  if (!retry) scmd->retries = scmd->allowed;
  else if (!(qc->err_mask & AC_ERR_TIMEOUT)) scmd->allowed++;  // the retry is not the command's fault
  u32 flags = spin_lock_irqsave(ap->lock);
  qc->scsidone = scsi_eh_noop_done;
  __ata_qc_complete(qc);
  spin_unlock_irqrestore(ap->lock, flags);
  scsi_eh_finish_cmd(scmd, &ap->eh_done_q);
}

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

}  // namespace

void ata_do_eh(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset, ata_reset_fn_t hardreset,
               ata_postreset_fn_t postreset) {
  ata_eh_link_autopsy(&ap->link);
  ata_eh_link_report(&ap->link);
  int rc = ata_eh_recover(ap, prereset, softreset, hardreset, postreset);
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

// ---- the SCSI host's recovery step ----

namespace {

void ata_scsi_cmd_error_handler(scsi_host* host, ata_port* ap, list_head* eh_work_q) {
  u32 flags = spin_lock_irqsave(ap->lock);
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

void ata_eh_unload(ata_port* ap) {
  ata_device* dev;
  ata_for_each_dev(dev, &ap->link) if (ata_dev_enabled(dev)) ata_dev_disable(dev);
  ata_eh_freeze_port(ap);
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->pflags &= ~ATA_PFLAG_EH_PENDING;
  ap->pflags |= ATA_PFLAG_UNLOADED;
  spin_unlock_irqrestore(ap->lock, flags);
}

void ata_scsi_port_error_handler(scsi_host* host, ata_port* ap) {
  for (int repeat = ATA_EH_MAX_TRIES;; --repeat) {
    ata_eh_acquire(ap);
    u32 flags = spin_lock_irqsave(ap->lock);
    ap->pflags &= ~ATA_PFLAG_EH_PENDING;
    ap->pflags |= ATA_PFLAG_EH_IN_PROGRESS;
    ata_link* link = &ap->link;
    memset(&link->eh_context.i, 0, sizeof link->eh_context.i);
    link->eh_context.i = link->eh_info;
    link->eh_context.i.flags |= 0;
    memset(&link->eh_info, 0, sizeof link->eh_info);
    ap->excl_link = nullptr;
    spin_unlock_irqrestore(ap->lock, flags);
    if (!(ap->pflags & ATA_PFLAG_UNLOADING)) ap->ops->error_handler(ap);
    else {
      ata_eh_finish(ap);
      ata_eh_unload(ap);
    }
    ata_eh_release(ap);
    flags = spin_lock_irqsave(ap->lock);
    bool again = (ap->pflags & ATA_PFLAG_EH_PENDING) && repeat > 1 && !(ap->pflags & ATA_PFLAG_UNLOADED);
    spin_unlock_irqrestore(ap->lock, flags);
    if (!again) break;
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  memset(&ap->link.eh_info, 0, sizeof ap->link.eh_info);
  if (ap->pflags & ATA_PFLAG_LOADING) ap->pflags &= ~ATA_PFLAG_LOADING;
  else if (ap->pflags & ATA_PFLAG_SCSI_HOTPLUG) queue_delayed_work(system_long_wq, &ap->hotplug_task, 0);
  if (ap->pflags & ATA_PFLAG_RECOVERED) ata_port_printk(ap, KERN_INFO, "EH complete\n");
  ap->pflags &= ~(ATA_PFLAG_SCSI_HOTPLUG | ATA_PFLAG_RECOVERED | ATA_PFLAG_EH_PENDING);
  ap->pflags &= ~ATA_PFLAG_EH_IN_PROGRESS;
  wake_up_all(&ap->eh_wait_q);
  spin_unlock_irqrestore(ap->lock, flags);
  (void)host;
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
  // Every command of the work list is on the done list now.
  scsi_eh_flush_done_q(&ap->eh_done_q);
  flags = spin_lock_irqsave(host->host_lock);
  host->host_eh_scheduled = 0;
  spin_unlock_irqrestore(host->host_lock, flags);
}

}  // namespace zelvo
