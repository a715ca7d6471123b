// SFF controllers: taskfile register access, the host state machine that
// moves PIO data and finishes commands from the interrupt or the polling
// task, soft and hard resets with device classification, and the
// bus-master DMA engine driven through PRD tables.
#include <asm/io.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/utility.h>
#include <zelvo/workqueue.h>

#include "libata.h"

namespace zelvo {

namespace {

workqueue* ata_sff_wq;

dma_data_direction dir_of(const ata_queued_cmd* qc) { return static_cast<dma_data_direction>(qc->dma_dir); }

}  // namespace

// ---- DMA mapping of a command's scatter list ----

int ata_sg_map(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  int n = get_dma_ops(ap->dev)->map_sg(ap->dev, qc->sg, static_cast<int>(qc->n_elem), dir_of(qc));
  if (n < 1) return -1;
  qc->orig_n_elem = qc->n_elem;
  qc->n_elem = static_cast<u32>(n);
  qc->flags |= ATA_QCFLAG_DMAMAP;
  return 0;
}

void ata_sg_clean(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  WARN_ON_ONCE(!qc->sg);
  if (qc->n_elem) get_dma_ops(ap->dev)->unmap_sg(ap->dev, qc->sg, static_cast<int>(qc->orig_n_elem), dir_of(qc));
  qc->flags &= ~ATA_QCFLAG_DMAMAP;
  qc->sg = nullptr;
}

// ---- register access ----

u8 ata_sff_check_status(ata_port* ap) { return static_cast<u8>(ioread8(ap->ioaddr.status_addr)); }

u8 ata_sff_altstatus(ata_port* ap) {
  if (ap->ops->sff_check_altstatus) return ap->ops->sff_check_altstatus(ap);
  return static_cast<u8>(ioread8(ap->ioaddr.altstatus_addr));
}

void ata_sff_pause(ata_port* ap) {
  ata_sff_altstatus(ap);
  ndelay(400);
}

void ata_sff_dma_pause(ata_port* ap) { ata_sff_altstatus(ap); }

namespace {

u8 ata_wait_idle(ata_port* ap) {
  u8 status = 0;
  for (int i = 0; i < 1000; ++i) {
    status = ap->ops->sff_check_status(ap);
    if (status == 0xFF || !(status & (ATA_BUSY | ATA_DRQ))) break;
    udelay(10);
  }
  return status;
}

void set_devctl(ata_port* ap, u8 ctl) {
  if (ap->ops->sff_set_devctl) ap->ops->sff_set_devctl(ap, ctl);
  else iowrite8(ctl, ap->ioaddr.ctl_addr);
}

}  // namespace

int ata_sff_busy_sleep(ata_port* ap, u32 tmout_pat, u32 tmout) {
  u32 start = jiffies;
  u8 status = ap->ops->sff_check_status(ap);
  while ((status & ATA_BUSY) && status != 0xFF && time_before(jiffies, start + tmout_pat + tmout)) {
    ata_msleep(ap, 50);
    status = ap->ops->sff_check_status(ap);
  }
  if (status == 0xFF) return -ENODEV;
  if (status & ATA_BUSY) {
    ata_port_printk(ap, KERN_ERR, "port failed to respond (%lu secs, Status 0x%x)\n",
                    static_cast<unsigned long>((tmout_pat + tmout) / HZ), status);
    return -EBUSY;
  }
  return 0;
}

namespace {

int ata_sff_check_ready(ata_link* link) {
  u8 status = link->ap->ops->sff_check_status(link->ap);
  if (status == 0xFF || status == 0x7F) return -ENODEV;
  return !(status & ATA_BUSY);
}

}  // namespace

int ata_sff_wait_ready(ata_link* link, u32 deadline) { return ata_wait_ready(link, deadline, ata_sff_check_ready); }

void ata_sff_dev_select(ata_port* ap, u32 device) {
  u8 tmp = device == 0 ? ATA_DEVICE_OBS : ATA_DEVICE_OBS | ATA_DEV1;
  iowrite8(tmp, ap->ioaddr.device_addr);
  ata_sff_pause(ap);
}

namespace {

void dev_select(ata_port* ap, u32 device) {
  if (ap->ops->sff_dev_select) ap->ops->sff_dev_select(ap, device);
  else ata_sff_dev_select(ap, device);
}

}  // namespace

void ata_sff_tf_load(ata_port* ap, const ata_taskfile* tf) {
  ata_ioports* io = &ap->ioaddr;
  bool is_addr = tf->flags & ATA_TFLAG_ISADDR;
  if (tf->ctl != ap->last_ctl) {
    set_devctl(ap, tf->ctl);
    ap->last_ctl = tf->ctl;
    ata_wait_idle(ap);
  }
  if (is_addr && (tf->flags & ATA_TFLAG_LBA48)) {
    iowrite8(tf->hob_feature, io->feature_addr);
    iowrite8(tf->hob_nsect, io->nsect_addr);
    iowrite8(tf->hob_lbal, io->lbal_addr);
    iowrite8(tf->hob_lbam, io->lbam_addr);
    iowrite8(tf->hob_lbah, io->lbah_addr);
  }
  if (is_addr) {
    iowrite8(tf->feature, io->feature_addr);
    iowrite8(tf->nsect, io->nsect_addr);
    iowrite8(tf->lbal, io->lbal_addr);
    iowrite8(tf->lbam, io->lbam_addr);
    iowrite8(tf->lbah, io->lbah_addr);
  }
  if (tf->flags & ATA_TFLAG_DEVICE) iowrite8(tf->device, io->device_addr);
  ata_wait_idle(ap);
}

void ata_sff_tf_read(ata_port* ap, ata_taskfile* tf) {
  ata_ioports* io = &ap->ioaddr;
  tf->command = ap->ops->sff_check_status(ap);
  tf->feature = static_cast<u8>(ioread8(io->error_addr));
  tf->nsect = static_cast<u8>(ioread8(io->nsect_addr));
  tf->lbal = static_cast<u8>(ioread8(io->lbal_addr));
  tf->lbam = static_cast<u8>(ioread8(io->lbam_addr));
  tf->lbah = static_cast<u8>(ioread8(io->lbah_addr));
  tf->device = static_cast<u8>(ioread8(io->device_addr));
  if (tf->flags & ATA_TFLAG_LBA48) {
    iowrite8(tf->ctl | ATA_HOB, io->ctl_addr);
    tf->hob_feature = static_cast<u8>(ioread8(io->error_addr));
    tf->hob_nsect = static_cast<u8>(ioread8(io->nsect_addr));
    tf->hob_lbal = static_cast<u8>(ioread8(io->lbal_addr));
    tf->hob_lbam = static_cast<u8>(ioread8(io->lbam_addr));
    tf->hob_lbah = static_cast<u8>(ioread8(io->lbah_addr));
    iowrite8(tf->ctl, io->ctl_addr);
    ap->last_ctl = tf->ctl;
  }
}

void ata_sff_exec_command(ata_port* ap, const ata_taskfile* tf) {
  iowrite8(tf->command, ap->ioaddr.command_addr);
  ata_sff_pause(ap);
}

namespace {

void ata_tf_to_host(ata_port* ap, const ata_taskfile* tf) {
  ap->ops->sff_tf_load(ap, tf);
  ap->ops->sff_exec_command(ap, tf);
}

}  // namespace

u32 ata_sff_data_xfer(ata_device* dev, u8* buf, u32 buflen, int rw) {
  ata_port* ap = dev->link->ap;
  void __iomem* data_addr = ap->ioaddr.data_addr;
  u32 words = buflen >> 1;
  if (rw) ioread16_rep(data_addr, buf, static_cast<s32>(words));
  else iowrite16_rep(data_addr, buf, static_cast<s32>(words));
  if (buflen & 1) {
    u16 pad = 0;
    if (rw) {
      pad = static_cast<u16>(ioread16(data_addr));
      buf[buflen - 1] = static_cast<u8>(pad);
    } else {
      pad = buf[buflen - 1];
      iowrite16(pad, data_addr);
    }
    words++;
  }
  return words << 1;
}

u32 ata_sff_data_xfer32(ata_device* dev, u8* buf, u32 buflen, int rw) {
  ata_port* ap = dev->link->ap;
  if (!(ap->pflags & ATA_PFLAG_PIO32)) return ata_sff_data_xfer(dev, buf, buflen, rw);
  void __iomem* data_addr = ap->ioaddr.data_addr;
  u32 words = buflen >> 2;
  if (rw) ioread32_rep(data_addr, buf, static_cast<s32>(words));
  else iowrite32_rep(data_addr, buf, static_cast<s32>(words));
  // The last 1 to 3 bytes go through a padded word: one 16-bit access
  // when they fit in it, else one 32-bit access.
  u32 tail = buflen & 3;
  if (tail) {
    u8* rest = buf + (buflen & ~3u);
    bool wide = tail == 3;
    if (rw) {
      u32 v = wide ? ioread32(data_addr) : ioread16(data_addr);
      for (u32 i = 0; i < tail; ++i) rest[i] = static_cast<u8>(v >> (8 * i));
    } else {
      u32 v = 0;
      for (u32 i = 0; i < tail; ++i) v |= static_cast<u32>(rest[i]) << (8 * i);
      if (wide) iowrite32(v, data_addr);
      else iowrite16(static_cast<u16>(v), data_addr);
    }
  }
  return (buflen + 1) & ~1u;
}

// For controllers whose data port must not be interrupted mid-block.
u32 ata_sff_data_xfer_noirq(ata_device* dev, u8* buf, u32 buflen, int rw) {
  u32 flags = arch_local_irq_save();
  u32 consumed = ata_sff_data_xfer32(dev, buf, buflen, rw);
  arch_local_irq_restore(flags);
  return consumed;
}

void ata_sff_irq_on(ata_port* ap) {
  if (ap->ops->sff_irq_on) {
    ap->ops->sff_irq_on(ap);
    return;
  }
  ap->ctl &= static_cast<u8>(~ATA_NIEN);
  ap->last_ctl = ap->ctl;
  set_devctl(ap, ap->ctl);
  ata_wait_idle(ap);
  if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
}

void ata_sff_freeze(ata_port* ap) {
  ap->ctl |= ATA_NIEN;
  ap->last_ctl = ap->ctl;
  set_devctl(ap, ap->ctl);
  // Reading the status clears a pending interrupt.
  ap->ops->sff_check_status(ap);
  if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
}

void ata_sff_thaw(ata_port* ap) {
  ap->ops->sff_check_status(ap);
  if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
  ata_sff_irq_on(ap);
}

// ---- host state machine ----

namespace {

void ata_hsm_qc_complete(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  if (ap->ops->error_handler && (qc->flags & ATA_QCFLAG_FAILED) == 0 && !qc->err_mask) {
    // Commands that come back with a bad status end in the error handler.
    u8 status = qc->result_tf.command;
    (void)status;
  }
  ata_qc_complete(qc);
}

void ata_pio_sector(ata_queued_cmd* qc) {
  bool do_write = qc->tf.flags & ATA_TFLAG_WRITE;
  ata_port* ap = qc->ap;
  if (qc->curbytes == qc->nbytes - qc->sect_size) ap->hsm_task_state = HSM_ST_LAST;
  scatterlist* sg = qc->cursg;
  u8* buf = static_cast<u8*>(sg_virt(sg)) + qc->cursg_ofs;
  ap->ops->sff_data_xfer(qc->dev, buf, qc->sect_size, !do_write);
  qc->curbytes += qc->sect_size;
  qc->cursg_ofs += qc->sect_size;
  if (qc->cursg_ofs == sg->length) {
    qc->cursg = sg_next(qc->cursg);
    qc->cursg_ofs = 0;
  }
}

// One DRQ block: a sector, or up to multi_count sectors for the MULTIPLE
// commands.
void ata_pio_sectors(ata_queued_cmd* qc) {
  if (qc->dev->multi_count && (qc->tf.command == ATA_CMD_READ_MULTI || qc->tf.command == ATA_CMD_WRITE_MULTI ||
                               qc->tf.command == ATA_CMD_READ_MULTI_EXT || qc->tf.command == ATA_CMD_WRITE_MULTI_EXT ||
                               qc->tf.command == ATA_CMD_WRITE_MULTI_FUA_EXT)) {
    u32 nsect = (qc->nbytes - qc->curbytes) / qc->sect_size;
    if (nsect > qc->dev->multi_count) nsect = qc->dev->multi_count;
    while (nsect--) ata_pio_sector(qc);
  } else {
    ata_pio_sector(qc);
  }
  ata_sff_altstatus(qc->ap);
}

u32 ac_err_mask(u8 status) {
  if (status & (ATA_BUSY | ATA_DRQ)) return AC_ERR_HSM;
  if (status & (ATA_ERR | ATA_DF)) return AC_ERR_DEV;
  return 0;
}

bool ata_ok(u8 status) { return (status & (ATA_BUSY | ATA_DF | ATA_DRQ | ATA_ERR)) == 0; }

void ata_sff_queue_pio_task(ata_link* link, u32 delay) {
  ata_port* ap = link->ap;
  ap->sff_pio_task_link = link;
  ata_sff_queue_delayed_work(&ap->sff_pio_task, msecs_to_jiffies(delay));
}

constexpr u8 ATAPI_COD = 0x01, ATAPI_IO = 0x02;

bool is_atapi(u8 prot) { return prot >= ATAPI_PROT_NODATA; }

// The command packet of a packet command, then the phase it leads to; a
// DMA command's engine starts once the device has its packet.
void atapi_send_cdb(ata_port* ap, ata_queued_cmd* qc) {
  u32 len = qc->dev->cdb_len;
  WARN_ON_ONCE(len < 12);
  ap->ops->sff_data_xfer(qc->dev, qc->cdb, len < 12 ? 12 : len, 0);
  ata_sff_altstatus(ap);
  switch (qc->tf.protocol) {
    case ATAPI_PROT_PIO: ap->hsm_task_state = HSM_ST; break;
    case ATAPI_PROT_NODATA: ap->hsm_task_state = HSM_ST_LAST; break;
    case ATAPI_PROT_DMA:
      ap->hsm_task_state = HSM_ST_LAST;
      ap->ops->bmdma_start(qc);
      break;
    default: break;
  }
}

// One DRQ block of a PIO packet command: the device names its size and
// direction; the bytes move through the scatter list, never across the end
// of an element or of a page. False when the device's request does not fit
// the command.
bool atapi_pio_bytes(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_eh_info* ehi = &qc->dev->link->eh_info;
  bool do_write = qc->tf.flags & ATA_TFLAG_WRITE;
  ap->ops->sff_tf_read(ap, &qc->result_tf);
  u8 ireason = qc->result_tf.nsect;
  u32 bytes = u32(qc->result_tf.lbah) << 8 | qc->result_tf.lbam;
  bool to_device = !(ireason & ATAPI_IO);
  if ((ireason & ATAPI_COD) || to_device != do_write || !bytes) {
    ata_ehi_push_desc(ehi, "ATAPI check failed (ireason=0x%x bytes=%u)", ireason, bytes);
    return false;
  }
  while (bytes) {
    scatterlist* sg = qc->cursg;
    if (!sg) {
      ata_ehi_push_desc(ehi, "unexpected or too much trailing data buf=%u cur=%u bytes=%u", qc->nbytes,
                        qc->curbytes, bytes);
      return false;
    }
    u8* buf = static_cast<u8*>(sg_virt(sg)) + qc->cursg_ofs;
    u32 count = min(bytes, sg->length - qc->cursg_ofs);
    u32 in_page = PAGE_SIZE - ((sg->offset + qc->cursg_ofs) & (PAGE_SIZE - 1));
    count = min(count, in_page);
    ap->ops->sff_data_xfer(qc->dev, buf, count, !do_write);
    bytes -= count;
    qc->curbytes += count;
    qc->cursg_ofs += count;
    if (qc->cursg_ofs == sg->length) {
      qc->cursg = sg_next(sg);
      qc->cursg_ofs = 0;
    }
  }
  ata_sff_altstatus(ap);
  return true;
}

}  // namespace

// Moves the command one step on the status just read; returns whether a
// polled command needs another look.
int ata_sff_hsm_move(ata_port* ap, ata_queued_cmd* qc, u8 status, int in_wq) {
  bool poll_next = false;
  for (;;) {
    switch (ap->hsm_task_state) {
      case HSM_ST_FIRST:
        // The device asks for the first block of a PIO write.
        if (!(status & ATA_DRQ)) {
          qc->err_mask |= (status & ATA_ERR) ? AC_ERR_DEV : AC_ERR_HSM;
          ap->hsm_task_state = HSM_ST_ERR;
          continue;
        }
        if ((status & (ATA_ERR | ATA_DF)) && !(qc->dev->horkage & HORK_STUCK_ERR)) {
          ata_ehi_push_desc(&ap->link.eh_info, "ST_FIRST: DRQ=1 with device error, dev_stat 0x%X", status);
          qc->err_mask |= AC_ERR_HSM;
          ap->hsm_task_state = HSM_ST_ERR;
          continue;
        }
        if (is_atapi(qc->tf.protocol)) {
          atapi_send_cdb(ap, qc);
        } else {
          ap->hsm_task_state = HSM_ST;
          ata_pio_sectors(qc);
        }
        return in_wq && (qc->tf.flags & ATA_TFLAG_POLLING);
      case HSM_ST:
        if (qc->tf.protocol == ATAPI_PROT_PIO) {
          // The device ends the data phase by dropping DRQ; errors are judged last.
          if (!(status & ATA_DRQ)) {
            ap->hsm_task_state = HSM_ST_LAST;
            continue;
          }
          if (status & (ATA_ERR | ATA_DF)) {
            ata_ehi_push_desc(&ap->link.eh_info, "ST-ATAPI: DRQ=1 with device error, dev_stat 0x%X", status);
            qc->err_mask |= AC_ERR_HSM;
            ap->hsm_task_state = HSM_ST_ERR;
            continue;
          }
          if (!atapi_pio_bytes(qc)) {
            qc->err_mask |= AC_ERR_HSM;
            ap->hsm_task_state = HSM_ST_ERR;
            continue;
          }
          return 1;
        }
        if (!(status & ATA_DRQ)) {
          qc->err_mask |= (status & (ATA_ERR | ATA_DF)) ? AC_ERR_DEV : AC_ERR_HSM;
          ap->hsm_task_state = HSM_ST_ERR;
          continue;
        }
        if (status & (ATA_ERR | ATA_DF)) {
          qc->err_mask |= AC_ERR_DEV;
          if (!(qc->tf.flags & ATA_TFLAG_WRITE)) ata_sff_drain_fifo(qc);
          ap->hsm_task_state = HSM_ST_ERR;
          continue;
        }
        ata_pio_sectors(qc);
        if (ap->hsm_task_state == HSM_ST_LAST && !(qc->tf.flags & ATA_TFLAG_WRITE)) {
          status = ata_wait_idle(ap);
          continue;
        }
        return in_wq && (qc->tf.flags & ATA_TFLAG_POLLING);
      case HSM_ST_LAST:
        if (!ata_ok(status)) {
          qc->err_mask |= ac_err_mask(status);
          ap->hsm_task_state = HSM_ST_ERR;
          continue;
        }
        ap->hsm_task_state = HSM_ST_IDLE;
        ata_hsm_qc_complete(qc);
        return 0;
      case HSM_ST_ERR:
        ap->hsm_task_state = HSM_ST_IDLE;
        ata_hsm_qc_complete(qc);
        return 0;
      default:
        poll_next = false;
        return poll_next;
    }
  }
}

namespace {

void ata_sff_pio_task(work_struct* work) {
  ata_port* ap = container_of(to_delayed_work(work), ata_port, sff_pio_task);
  ata_link* link = ap->sff_pio_task_link;
  if (!link) return;
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_queued_cmd* qc = ata_tag_valid(link->active_tag) ? ata_qc_from_tag(ap, link->active_tag) : nullptr;
  if (!qc || !(qc->flags & ATA_QCFLAG_ACTIVE) || ap->hsm_task_state == HSM_ST_IDLE) {
    ap->sff_pio_task_link = nullptr;
    spin_unlock_irqrestore(ap->lock, flags);
    return;
  }
  u8 status = ap->ops->sff_check_status(ap);
  if (status & ATA_BUSY) {
    spin_unlock_irqrestore(ap->lock, flags);
    ata_sff_queue_pio_task(link, 1);
    return;
  }
  ap->sff_pio_task_link = nullptr;
  int poll_next = ata_sff_hsm_move(ap, qc, status, 1);
  spin_unlock_irqrestore(ap->lock, flags);
  if (poll_next) ata_sff_queue_pio_task(link, 0);
}

}  // namespace

void ata_sff_cancel_pio_task(ata_port* ap) {
  if (ap->sff_pio_task.work.func) cancel_delayed_work_sync(&ap->sff_pio_task);
}

void ata_sff_flush_pio_task(ata_port* ap) {
  if (!ap->sff_pio_task.work.func) return;
  cancel_delayed_work_sync(&ap->sff_pio_task);
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->hsm_task_state = HSM_ST_IDLE;
  spin_unlock_irqrestore(ap->lock, flags);
  ap->sff_pio_task_link = nullptr;
}

u32 ata_sff_qc_issue(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_link* link = qc->dev->link;
  if (ap->flags & ATA_FLAG_PIO_POLLING) qc->tf.flags |= ATA_TFLAG_POLLING;
  dev_select(ap, qc->dev->devno);
  switch (qc->tf.protocol) {
    case ATA_PROT_NODATA:
      if (qc->tf.flags & ATA_TFLAG_POLLING) qc->tf.ctl |= ATA_NIEN;
      ata_tf_to_host(ap, &qc->tf);
      ap->hsm_task_state = HSM_ST_LAST;
      if (qc->tf.flags & ATA_TFLAG_POLLING) ata_sff_queue_pio_task(link, 0);
      break;
    case ATA_PROT_PIO:
      if (qc->tf.flags & ATA_TFLAG_POLLING) qc->tf.ctl |= ATA_NIEN;
      ata_tf_to_host(ap, &qc->tf);
      if (qc->tf.flags & ATA_TFLAG_WRITE) {
        // The first block goes out without an interrupt.
        ap->hsm_task_state = HSM_ST_FIRST;
        ata_sff_queue_pio_task(link, 0);
      } else {
        ap->hsm_task_state = HSM_ST;
        if (qc->tf.flags & ATA_TFLAG_POLLING) ata_sff_queue_pio_task(link, 0);
      }
      break;
    case ATAPI_PROT_NODATA:
    case ATAPI_PROT_PIO:
      if (qc->tf.flags & ATA_TFLAG_POLLING) qc->tf.ctl |= ATA_NIEN;
      ata_tf_to_host(ap, &qc->tf);
      ap->hsm_task_state = HSM_ST_FIRST;
      // The packet goes out from the task unless the device asks for it by interrupt.
      if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR) || (qc->tf.flags & ATA_TFLAG_POLLING))
        ata_sff_queue_pio_task(link, 0);
      break;
    default: return AC_ERR_SYSTEM;
  }
  return 0;
}

bool ata_sff_qc_fill_rtf(ata_queued_cmd* qc) {
  qc->ap->ops->sff_tf_read(qc->ap, &qc->result_tf);
  return true;
}

u32 ata_sff_port_intr(ata_port* ap, ata_queued_cmd* qc) {
  switch (ap->hsm_task_state) {
    case HSM_ST_FIRST:
      // A PIO write's first block and the packet of a device that does not
      // ask for it by interrupt are the polling task's.
      if (!is_atapi(qc->tf.protocol) || !(qc->dev->flags & ATA_DFLAG_CDB_INTR)) {
        ap->stats.idle_irq++;
        return 0;
      }
      break;
    case HSM_ST_IDLE: ap->stats.idle_irq++; return 0;
    default: break;
  }
  u8 status = ata_sff_altstatus(ap);
  if (status & ATA_BUSY) return 0;
  status = ap->ops->sff_check_status(ap);
  if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
  ata_sff_hsm_move(ap, qc, status, 0);
  return 1;
}

void ata_sff_lost_interrupt(ata_port* ap) {
  ata_link* link = ata_active_link(ap);
  ata_queued_cmd* qc = ata_tag_valid(link->active_tag) ? ata_qc_from_tag(ap, link->active_tag) : nullptr;
  if (!qc || (qc->tf.flags & ATA_TFLAG_POLLING)) return;
  u8 status = ata_sff_altstatus(ap);
  if (status & ATA_BUSY) return;
  ata_port_printk(ap, KERN_WARNING, "lost interrupt (Status 0x%x)\n", status);
  // A port with a bus master takes its interrupts through it: its engine
  // is stopped before the command completes.
  if (ap->ioaddr.bmdma_addr) ata_bmdma_port_intr(ap, qc);
  else ata_sff_port_intr(ap, qc);
}

void ata_sff_drain_fifo(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  if (!qc || qc->dma_dir == DMA_TO_DEVICE_DIR) return;
  int count = 0;
  for (; count < 65536 && (ata_sff_altstatus(ap) & ATA_DRQ); count += 2) ioread16(ap->ioaddr.data_addr);
  if (count) ata_port_printk(ap, KERN_DEBUG, "drained %d bytes to clear DRQ\n", count);
}

// ---- classification and resets ----

u32 ata_dev_classify(const ata_taskfile* tf) {
  if (tf->lbam == 0 && tf->lbah == 0) return ATA_DEV_ATA;
  if (tf->lbam == 0x14 && tf->lbah == 0xEB) return ATA_DEV_ATAPI;
  if (tf->lbam == 0x69 && tf->lbah == 0x96) return ATA_DEV_PMP;
  if (tf->lbam == 0x3C && tf->lbah == 0xC3) return ATA_DEV_SEMB;
  return ATA_DEV_UNKNOWN;
}

u32 ata_sff_dev_classify(ata_device* dev, int present, u8* r_err) {
  ata_port* ap = dev->link->ap;
  ata_taskfile tf;
  memset(&tf, 0, sizeof tf);
  dev_select(ap, dev->devno);
  ap->ops->sff_tf_read(ap, &tf);
  u8 err = tf.feature;
  if (r_err) *r_err = err;
  // The diagnostic code: 1 passed; 0x81 on device 0 means only device 1
  // failed; 0 is a device that failed its diagnostic yet may work.
  if (err == 0) dev->horkage |= HORK_DIAGNOSTIC;
  else if (err == 0x81 && dev->devno == 0) err = 1;
  else if (err != 1) return ATA_DEV_NONE;
  u32 cls = ata_dev_classify(&tf);
  if (cls == ATA_DEV_UNKNOWN) {
    if (present && (dev->horkage & HORK_DIAGNOSTIC)) return ATA_DEV_ATA;
    return ATA_DEV_NONE;
  }
  if (cls == ATA_DEV_ATA && ap->ops->sff_check_status(ap) == 0) return ATA_DEV_NONE;
  return cls;
}

int ata_sff_prereset(ata_link* link, u32 deadline) {
  ata_eh_context* ehc = &link->eh_context;
  int rc = ata_std_prereset(link, deadline);
  if (rc) return rc;
  if (ehc->i.action & ATA_EH_HARDRESET) return 0;
  if (!ata_link_offline(link)) {
    rc = ata_sff_wait_ready(link, deadline);
    if (rc && rc != -ENODEV) {
      ata_link_printk(link, KERN_WARNING, "device not ready (errno=%d), forcing hardreset\n", rc);
      ehc->i.action |= ATA_EH_HARDRESET;
    }
  }
  return 0;
}

// Whether a device answers at device: its count and LBA-low registers
// keep what is written to them (nothing on the bus reads back).
bool ata_devchk(ata_port* ap, u32 device) {
  const ata_ioports* ioaddr = &ap->ioaddr;
  dev_select(ap, device);
  static const u8 pattern[][2] = {{0x55, 0xAA}, {0xAA, 0x55}, {0x55, 0xAA}};
  for (const auto& p : pattern) {
    iowrite8(p[0], ioaddr->nsect_addr);
    iowrite8(p[1], ioaddr->lbal_addr);
  }
  u8 nsect = static_cast<u8>(ioread8(ioaddr->nsect_addr));
  u8 lbal = static_cast<u8>(ioread8(ioaddr->lbal_addr));
  return nsect == 0x55 && lbal == 0xAA;
}

namespace {

// After SRST: device 0 must become ready; a present device 1 shows its
// signature (count and LBA low 1) and becomes ready too, or is gone.
int ata_sff_wait_after_reset(ata_link* link, u32 devmask, u32 deadline) {
  ata_port* ap = link->ap;
  ata_msleep(ap, 150);
  int rc = ata_sff_wait_ready(link, deadline);
  if (rc) return rc;
  int ret = 0;
  if (devmask & 2) {
    dev_select(ap, 1);
    for (int i = 0; i < 2; ++i) {
      u8 nsect = static_cast<u8>(ioread8(ap->ioaddr.nsect_addr));
      u8 lbal = static_cast<u8>(ioread8(ap->ioaddr.lbal_addr));
      if (nsect == 1 && lbal == 1) break;
      ata_msleep(ap, 50);
    }
    rc = ata_sff_wait_ready(link, deadline);
    if (rc) {
      if (rc != -ENODEV) return rc;
      ret = rc;
    }
  }
  dev_select(ap, 0);
  if (devmask & 2) dev_select(ap, 1);
  if (devmask & 1) dev_select(ap, 0);
  return ret;
}

}  // namespace

int ata_sff_softreset(ata_link* link, u32* classes, u32 deadline) {
  ata_port* ap = link->ap;
  bool slave_possible = ap->flags & ATA_FLAG_SLAVE_POSS;
  u32 devmask = 0;
  if (ata_devchk(ap, 0)) devmask |= 1;
  if (slave_possible && ata_devchk(ap, 1)) devmask |= 2;
  dev_select(ap, 0);
  iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
  udelay(20);
  iowrite8(ap->ctl | ATA_SRST, ap->ioaddr.ctl_addr);
  udelay(20);
  iowrite8(ap->ctl, ap->ioaddr.ctl_addr);
  ap->last_ctl = ap->ctl;
  int rc = ata_sff_wait_after_reset(link, devmask, deadline);
  // Nothing answering is an empty port, unless the link says a device
  // is there.
  if (rc && (rc != -ENODEV || sata_scr_valid(link))) {
    ata_link_printk(link, KERN_ERR, "SRST failed (errno=%d)\n", rc);
    return rc;
  }
  u8 err = 0;
  classes[0] = ata_sff_dev_classify(&link->device[0], devmask & 1, &err);
  if (slave_possible && err != 0x81) classes[1] = ata_sff_dev_classify(&link->device[1], devmask & 2, &err);
  return 0;
}

int sata_sff_hardreset(ata_link* link, u32* classes, u32 deadline) {
  bool online = false;
  int rc = sata_link_hardreset(link, sata_deb_timing_normal, deadline, &online, ata_sff_check_ready);
  if (online) classes[0] = ata_sff_dev_classify(&link->device[0], 1, nullptr);
  return rc;
}

void ata_sff_postreset(ata_link* link, u32* classes) {
  ata_port* ap = link->ap;
  ata_std_postreset(link, classes);
  if (classes[0] != ATA_DEV_NONE) dev_select(ap, 0);
  set_devctl(ap, ap->ctl);
  ap->last_ctl = ap->ctl;
}

void ata_sff_eh_stop_transfer(ata_port* ap) {
  ata_link* link = ata_active_link(ap);
  ata_queued_cmd* qc = ata_tag_valid(link->active_tag) ? ata_qc_from_tag(ap, link->active_tag) : nullptr;
  if (qc && !(qc->flags & ATA_QCFLAG_FAILED)) qc = nullptr;
  u32 flags = spin_lock_irqsave(ap->lock);
  // A stuck DRQ on a failed PIO read is drained; a port stuck busy is frozen.
  if (qc && ap->ops->sff_drain_fifo) ap->ops->sff_drain_fifo(qc);
  if (ap->ops->bmdma_stop && qc && ata_is_dma(qc->tf.protocol)) {
    u8 host_stat = ap->ops->bmdma_status(ap);
    if (host_stat & ATA_DMA_ERR) {
      qc->err_mask |= AC_ERR_HOST_BUS;
      host_stat &= static_cast<u8>(~ATA_DMA_ERR);
    }
    ap->ops->bmdma_stop(qc);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  ata_sff_flush_pio_task(ap);
}

void ata_sff_error_handler(ata_port* ap) {
  ata_sff_eh_stop_transfer(ap);
  ata_reset_fn_t softreset = ap->ops->softreset, hardreset = ap->ops->hardreset;
  if (hardreset == sata_sff_hardreset && !sata_scr_valid(&ap->link)) hardreset = nullptr;
  ata_do_eh(ap, ap->ops->prereset, softreset, hardreset, ap->ops->postreset);
}

// ---- bus-master DMA ----

namespace {

void ata_bmdma_add_prd(ata_port* ap, u32* pi, u32 addr, u32 len) {
  if (*pi >= ATA_MAX_PRD) return;
  ap->bmdma_prd[*pi].addr = addr;
  ap->bmdma_prd[*pi].flags_len = len & 0xFFFF;
  (*pi)++;
}

// Fills the PRD table from the mapped scatter list. No entry crosses a
// 64 KB boundary; a length of 0 stands for 64 KB, which controllers that
// misread it (dumb) get as two 32 KB entries instead.
void ata_bmdma_fill_sg(ata_queued_cmd* qc, bool dumb) {
  if (!(qc->flags & ATA_QCFLAG_DMAMAP)) return;
  ata_port* ap = qc->ap;
  u32 pi = 0;
  scatterlist* sg = qc->sg;
  for (u32 si = 0; si < qc->n_elem && sg; ++si, sg = sg_next(sg)) {
    u32 addr = sg->dma_address, sg_len = sg->length;
    while (sg_len && pi < ATA_MAX_PRD) {
      u32 offset = addr & 0xFFFF;
      u32 len = sg_len;
      if (offset + len > 0x10000) len = 0x10000 - offset;
      if (dumb && (len & 0xFFFF) == 0) {
        ata_bmdma_add_prd(ap, &pi, addr, 0x8000);
        ata_bmdma_add_prd(ap, &pi, addr + 0x8000, 0x8000);
      } else {
        ata_bmdma_add_prd(ap, &pi, addr, len);
      }
      sg_len -= len;
      addr += len;
    }
  }
  if (pi) ap->bmdma_prd[pi - 1].flags_len |= ATA_PRD_EOT;
}

}  // namespace

void ata_bmdma_qc_prep(ata_queued_cmd* qc) { ata_bmdma_fill_sg(qc, false); }

void ata_bmdma_dumb_qc_prep(ata_queued_cmd* qc) { ata_bmdma_fill_sg(qc, true); }

void ata_bmdma_setup(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  bool rw = qc->tf.flags & ATA_TFLAG_WRITE;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the PRD table is in memory before the engine reads it
  iowrite32(ap->bmdma_prd_dma, static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_TABLE_OFS);
  u8 dmactl = static_cast<u8>(ioread8(static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_CMD));
  dmactl &= static_cast<u8>(~(ATA_DMA_WR | ATA_DMA_START));
  if (!rw) dmactl |= ATA_DMA_WR;
  iowrite8(dmactl, static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_CMD);
  ap->ops->sff_exec_command(ap, &qc->tf);
}

void ata_bmdma_start(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  u8 dmactl = static_cast<u8>(ioread8(static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_CMD));
  iowrite8(dmactl | ATA_DMA_START, static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_CMD);
}

void ata_bmdma_stop(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  void __iomem* mmio = ap->ioaddr.bmdma_addr;
  iowrite8(static_cast<u8>(ioread8(static_cast<u8 __iomem*>(mmio) + ATA_DMA_CMD) & ~ATA_DMA_START),
           static_cast<u8 __iomem*>(mmio) + ATA_DMA_CMD);
  ata_sff_dma_pause(ap);
}

u8 ata_bmdma_status(ata_port* ap) {
  return static_cast<u8>(ioread8(static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_STATUS));
}

void ata_bmdma_irq_clear(ata_port* ap) {
  void __iomem* mmio = ap->ioaddr.bmdma_addr;
  if (!mmio) return;
  u8* status = static_cast<u8 __iomem*>(mmio) + ATA_DMA_STATUS;
  iowrite8(static_cast<u8>(ioread8(status)), status);
}

u32 ata_bmdma_qc_issue(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_link* link = qc->dev->link;
  if (!ata_is_dma(qc->tf.protocol)) return ata_sff_qc_issue(qc);
  dev_select(ap, qc->dev->devno);
  switch (qc->tf.protocol) {
    case ATA_PROT_DMA:
      ap->ops->sff_tf_load(ap, &qc->tf);
      ap->ops->bmdma_setup(qc);
      ap->ops->bmdma_start(qc);
      ap->hsm_task_state = HSM_ST_LAST;
      return 0;
    case ATAPI_PROT_DMA:
      WARN_ON_ONCE(qc->tf.flags & ATA_TFLAG_POLLING);
      ap->ops->sff_tf_load(ap, &qc->tf);
      ap->ops->bmdma_setup(qc);
      // The engine starts after the packet (from the task or the interrupt).
      ap->hsm_task_state = HSM_ST_FIRST;
      if (!(qc->dev->flags & ATA_DFLAG_CDB_INTR)) ata_sff_queue_pio_task(link, 0);
      return 0;
    default: return AC_ERR_SYSTEM;
  }
}

u32 ata_bmdma_port_intr(ata_port* ap, ata_queued_cmd* qc) {
  ata_eh_info* ehi = &ap->link.eh_info;
  u8 host_stat = 0;
  bool bmdma_stopped = false;
  if (ap->hsm_task_state == HSM_ST_LAST && ata_is_dma(qc->tf.protocol)) {
    host_stat = ap->ops->bmdma_status(ap);
    if (!(host_stat & ATA_DMA_INTR)) return 0;
    ap->ops->bmdma_stop(qc);
    bmdma_stopped = true;
    if (host_stat & ATA_DMA_ERR) {
      qc->err_mask |= AC_ERR_HOST_BUS;
      ap->hsm_task_state = HSM_ST_ERR;
    }
  }
  u32 handled = ata_sff_port_intr(ap, qc);
  if (!handled && bmdma_stopped) {
    // The engine ended but the device is still busy: let the handler finish it.
    handled = 1;
  }
  if (qc->err_mask == AC_ERR_HOST_BUS && !(qc->flags & ATA_QCFLAG_ACTIVE))
    ata_ehi_push_desc(ehi, "BMDMA stat 0x%x", host_stat);
  return handled;
}

namespace {

// Whether the port's interrupt is pending: the controller's own check when
// it has one, else the bus master's interrupt bit.
bool sff_irq_pending(ata_port* ap) {
  if (ap->ops->sff_irq_check) return ap->ops->sff_irq_check(ap);
  if (!ap->ioaddr.bmdma_addr) return false;
  return ioread8(static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr) + ATA_DMA_STATUS) & ATA_DMA_INTR;
}

ata_queued_cmd* in_flight_qc(ata_port* ap) {
  ata_link* link = ata_active_link(ap);
  if (!ata_tag_valid(link->active_tag)) return nullptr;
  ata_queued_cmd* qc = ata_qc_from_tag(ap, link->active_tag);
  return qc && (qc->flags & ATA_QCFLAG_ACTIVE) ? qc : nullptr;
}

// Nobody claimed the interrupt: quiet every pending port that is not polled.
// An idle port is acknowledged; a port with a command only gets its status
// read (its controller state is left for the completion) and asks for one
// more scan when the device is no longer busy. Without this a line held by a
// port whose command error handling owns would interrupt for ever.
bool quiet_unclaimed_ports(ata_host* host, u32 polling) {
  bool retry = false;
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if ((polling & (1u << i)) || !sff_irq_pending(ap)) continue;
    u8 status = ap->ops->sff_check_status(ap);
    if (!in_flight_qc(ap)) {
      if (ap->ops->sff_irq_clear) ap->ops->sff_irq_clear(ap);
    } else if (!(status & ATA_BUSY)) {
      retry = true;
    }
  }
  return retry;
}

irqreturn_t sff_interrupt_loop(ata_host* host, u32 (*port_intr)(ata_port*, ata_queued_cmd*)) {
  u32 handled = 0;
  u32 flags = spin_lock_irqsave(&host->lock);
  for (bool retried = false;; retried = true) {
    u32 polling = 0;
    for (u32 i = 0; i < host->n_ports; ++i) {
      ata_port* ap = host->ports[i];
      ata_queued_cmd* qc = in_flight_qc(ap);
      if (!qc) continue;
      if (qc->tf.flags & ATA_TFLAG_POLLING) polling |= 1u << i;
      else handled |= port_intr(ap, qc);
    }
    if (handled || retried || !quiet_unclaimed_ports(host, polling)) break;
  }
  spin_unlock_irqrestore(&host->lock, flags);
  return handled ? IRQ_HANDLED : IRQ_NONE;
}

}  // namespace

irqreturn_t ata_bmdma_interrupt(int, void* dev_instance) {
  return sff_interrupt_loop(static_cast<ata_host*>(dev_instance), ata_bmdma_port_intr);
}

irqreturn_t ata_sff_interrupt(int, void* dev_instance) {
  return sff_interrupt_loop(static_cast<ata_host*>(dev_instance), ata_sff_port_intr);
}

void ata_bmdma_post_internal_cmd(ata_queued_cmd* qc) {
  if (!ata_is_dma(qc->tf.protocol)) return;
  u32 flags = spin_lock_irqsave(qc->ap->lock);
  qc->ap->ops->bmdma_stop(qc);
  spin_unlock_irqrestore(qc->ap->lock, flags);
}

void ata_bmdma_error_handler(ata_port* ap) { ata_sff_error_handler(ap); }

int ata_bmdma_port_start(ata_port* ap) {
  if (ap->mwdma_mask || ap->udma_mask) {
    dma_addr_t dma = 0;
    ap->bmdma_prd = static_cast<ata_bmdma_prd*>(dmam_alloc_coherent(ap->host->dev, ATA_PRD_TBL_SZ, &dma, GFP_KERNEL));
    if (!ap->bmdma_prd) return -ENOMEM;
    ap->bmdma_prd_dma = dma;
  }
  return 0;
}

void ata_sff_port_init(ata_port* ap) {
  INIT_DELAYED_WORK(&ap->sff_pio_task, ata_sff_pio_task);
  ap->ctl = ATA_DEVCTL_OBS;
  ap->last_ctl = 0xFF;
}

// The bus master with 32-bit PIO, which the port may switch off again.
int ata_bmdma_port_start32(ata_port* ap) {
  ap->pflags |= ATA_PFLAG_PIO32 | ATA_PFLAG_PIO32CHANGE;
  return ata_bmdma_port_start(ap);
}

const ata_port_operations ata_sff_port_ops = {
    .qc_prep = [](ata_queued_cmd*) {},
    .qc_issue = ata_sff_qc_issue,
    .qc_fill_rtf = ata_sff_qc_fill_rtf,
    .freeze = ata_sff_freeze,
    .thaw = ata_sff_thaw,
    .prereset = ata_sff_prereset,
    .softreset = ata_sff_softreset,
    .hardreset = sata_sff_hardreset,
    .postreset = ata_sff_postreset,
    .error_handler = ata_sff_error_handler,
    .lost_interrupt = ata_sff_lost_interrupt,
    .sff_dev_select = ata_sff_dev_select,
    .sff_check_status = ata_sff_check_status,
    .sff_tf_load = ata_sff_tf_load,
    .sff_tf_read = ata_sff_tf_read,
    .sff_exec_command = ata_sff_exec_command,
    .sff_data_xfer = ata_sff_data_xfer,
    .sff_drain_fifo = ata_sff_drain_fifo,
    .inherits = &ata_base_port_ops,
};

const ata_port_operations ata_bmdma_port_ops = {
    .qc_prep = ata_bmdma_qc_prep,
    .qc_issue = ata_bmdma_qc_issue,
    .error_handler = ata_bmdma_error_handler,
    .post_internal_cmd = ata_bmdma_post_internal_cmd,
    .port_start = ata_bmdma_port_start,
    .sff_irq_clear = ata_bmdma_irq_clear,
    .bmdma_setup = ata_bmdma_setup,
    .bmdma_start = ata_bmdma_start,
    .bmdma_stop = ata_bmdma_stop,
    .bmdma_status = ata_bmdma_status,
    .inherits = &ata_sff_port_ops,
};

const ata_port_operations ata_bmdma32_port_ops = {
    .port_start = ata_bmdma_port_start32,
    .sff_data_xfer = ata_sff_data_xfer32,
    .inherits = &ata_bmdma_port_ops,
};

bool ata_sff_queue_work(work_struct* work) { return queue_work(ata_sff_wq, work); }

bool ata_sff_queue_delayed_work(delayed_work* dwork, u32 delay) {
  return queue_delayed_work(ata_sff_wq, dwork, delay);
}

int ata_sff_init() {
  ata_sff_wq = alloc_workqueue("ata_sff", 0x8 /* memory reclaim */, 512);
  return ata_sff_wq ? 0 : -ENOMEM;
}

void ata_sff_exit() {
  destroy_workqueue(ata_sff_wq);
  ata_sff_wq = nullptr;
}

}  // namespace zelvo
