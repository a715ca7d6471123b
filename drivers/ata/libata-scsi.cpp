// Every ATA port as a SCSI host: the command path that translates SCSI
// commands into ATA taskfiles or answers them from the IDENTIFY data, the
// sense data built from ATA results, the legacy ATA ioctls, and the
// registration, scanning and removal of the ports' SCSI devices.
#include <asm/uaccess.h>
#include <zelvo/blkdev.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "libata.h"

namespace zelvo {

namespace {

// Opcodes the translation needs beyond the midlayer's list.
constexpr u8 ATA_12 = 0xA1, REZERO_UNIT = 0x01, SEEK_6 = 0x0B, SEEK_10 = 0x2B;

constexpr u32 RESULT_CHECK = (DRIVER_SENSE_FLAG << 24) | SAM_STAT_CHECK_CONDITION;

void put_be(u8* p, u64 v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
}
u64 get_be(const u8* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

void set_sense(scsi_cmnd* cmd, u8 sk, u8 asc, u8 ascq) {
  cmd->result = RESULT_CHECK;
  memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
  scsi_build_sense_buffer(0, cmd->sense_buffer, sk, asc, ascq);
}

void invalid_field(scsi_cmnd* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x24, 0x00); }
void out_of_range(scsi_cmnd* cmd) { set_sense(cmd, ILLEGAL_REQUEST, 0x21, 0x00); }

}  // namespace

ata_port* ata_shost_to_port(scsi_host* shost) { return *static_cast<ata_port**>(shost_priv(shost)); }

void scsi_host_put_ata(scsi_host* shost) { scsi_host_put(shost); }

// ---- sense from ATA results ----

void ata_to_sense_error(u32 id, u8 drv_stat, u8 drv_err, u8* sk, u8* asc, u8* ascq, int verbose) {
  // Error register bits to sense, first match wins.
  static const u8 sense_table[][4] = {
      {0xd1, ABORTED_COMMAND, 0x00, 0x00},  // device busy, DF, ERR, DRQ set: likely a bus problem
      {0xd0, ABORTED_COMMAND, 0x00, 0x00},
      {0x61, HARDWARE_ERROR, 0x00, 0x00},
      {0x84, ABORTED_COMMAND, 0x47, 0x00},  // ICRC | ABRT: parity error
      {0x37, NOT_READY, 0x04, 0x00},
      {0x09, NOT_READY, 0x04, 0x00},
      {0x80, ABORTED_COMMAND, 0x47, 0x00},  // ICRC
      {0x40, MEDIUM_ERROR, 0x11, 0x04},     // UNC: unrecovered read error, auto reallocate failed
      {0x10, ILLEGAL_REQUEST, 0x21, 0x00},  // IDNF: address out of range
      {0x08, NOT_READY, 0x04, 0x00},
      {0x04, ABORTED_COMMAND, 0x00, 0x00},  // ABRT
      {0x02, HARDWARE_ERROR, 0x00, 0x00},
      {0x01, MEDIUM_ERROR, 0x13, 0x00},     // AMNF
  };
  static const u8 stat_table[][4] = {
      {0x80, ABORTED_COMMAND, 0x47, 0x00},
      {0x40, ILLEGAL_REQUEST, 0x21, 0x04},
      {0x20, HARDWARE_ERROR, 0x44, 0x00},
      {0x08, ABORTED_COMMAND, 0x47, 0x00},
      {0x04, RECOVERED_ERROR, 0x11, 0x00},
  };
  auto take = [&](const u8* row) {
    *sk = row[1];
    *asc = row[2];
    *ascq = row[3];
  };
  auto report = [&] {
    if (verbose)
      printk(KERN_ERR "ata%u: translated ATA stat/err 0x%02x/%02x to SCSI SK/ASC/ASCQ 0x%x/%02x/%02x\n", id, drv_stat,
             drv_err, *sk, *asc, *ascq);
  };
  if (drv_stat & ATA_BUSY) drv_err = 0;  // the error register is meaningless while busy
  if (drv_err) {
    for (const auto& row : sense_table) {
      if ((row[0] & drv_err) == row[0]) {
        take(row);
        return report();
      }
    }
    if (verbose) printk(KERN_WARNING "ata%u: no sense translation for error 0x%02x\n", id, drv_err);
  }
  for (const auto& row : stat_table) {
    if (row[0] & drv_stat) {
      take(row);
      return report();
    }
  }
  if (verbose) printk(KERN_WARNING "ata%u: no sense translation for status: 0x%02x\n", id, drv_stat);
  *sk = ABORTED_COMMAND;
  *asc = 0;
  *ascq = 0;
  report();
}

namespace {

// A failed command's registers in words, for ports whose driver has no
// error handler to report them.
void ata_dump_status(u32 id, const ata_taskfile* tf) {
  u8 stat = tf->command, err = tf->feature;
  char line[160];
  int n = snprintf(line, sizeof line, "ata%u: status=0x%02x { ", id, stat);
  if (stat & ATA_BUSY) {
    printk(KERN_WARNING "%sBusy }\n", line);
    return;
  }
  static const struct {
    u8 bit;
    const char* word;
  } stat_words[] = {{0x40, "DriveReady "}, {0x20, "DeviceFault "}, {0x10, "SeekComplete "}, {0x08, "DataRequest "},
                    {0x04, "CorrectedError "}, {0x02, "Index "}, {0x01, "Error "}};
  for (const auto& w : stat_words)
    if (stat & w.bit) n += snprintf(line + n, sizeof line - n, "%s", w.word);
  printk(KERN_WARNING "%s}\n", line);
  if (!err) return;
  n = snprintf(line, sizeof line, "ata%u: error=0x%02x { ", id, err);
  if (err & 0x04) n += snprintf(line + n, sizeof line - n, "DriveStatusError ");
  if (err & 0x80) n += snprintf(line + n, sizeof line - n, "%s", (err & 0x04) ? "BadCRC " : "Sector ");
  static const struct {
    u8 bit;
    const char* word;
  } err_words[] = {{0x40, "UncorrectableError "}, {0x10, "SectorIdNotFound "}, {0x02, "TrackZeroNotFound "},
                   {0x01, "AddrMarkNotFound "}};
  for (const auto& w : err_words)
    if (err & w.bit) n += snprintf(line + n, sizeof line - n, "%s", w.word);
  printk(KERN_WARNING "%s}\n", line);
}

}  // namespace

void ata_gen_ata_sense(ata_queued_cmd* qc) {
  ata_device* dev = qc->dev;
  scsi_cmnd* cmd = qc->scsicmd;
  ata_taskfile* tf = &qc->result_tf;
  u8* sb = cmd->sense_buffer;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->result = RESULT_CHECK;
  if (!ata_dev_enabled(dev)) {
    // The device went away: not ready, logical unit not supported.
    scsi_build_sense_buffer(0, sb, NOT_READY, 0x04, 0x21);
    return;
  }
  u8 sk = ABORTED_COMMAND, asc = 0, ascq = 0;
  if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ))
    ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sk, &asc, &ascq, !qc->ap->ops->error_handler);
  if (qc->err_mask & AC_ERR_TIMEOUT && !(tf->command & ATA_ERR)) {
    sk = ABORTED_COMMAND;
    asc = 0;
    ascq = 0;
  }
  scsi_build_sense_buffer(0, sb, sk, asc, ascq);
  // The failing block goes into the information field, so that the disk
  // driver completes what came before it.
  u64 block = ata_tf_read_block(tf, dev);
  if (qc->err_mask & AC_ERR_MEDIA || (tf->command & ATA_ERR && tf->feature & ATA_UNC)) {
    sb[0] |= 0x80;
    put_be(sb + 3, block, 4);
  }
}

namespace {

// ATA PASS-THROUGH results: descriptor sense with the ATA status return
// descriptor.
void ata_gen_passthru_sense(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  ata_taskfile* tf = &qc->result_tf;
  u8* sb = cmd->sense_buffer;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  cmd->result = RESULT_CHECK;
  u8 sk, asc, ascq;
  if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_ERR | ATA_DRQ)) {
    ata_to_sense_error(qc->ap->print_id, tf->command, tf->feature, &sk, &asc, &ascq, !qc->ap->ops->error_handler);
  } else {
    sk = RECOVERED_ERROR;
    asc = 0x00;
    ascq = 0x1D;  // ATA pass-through information available
  }
  scsi_build_sense_buffer(1, sb, sk, asc, ascq);
  u8* desc = sb + 8;
  sb[7] = 14;
  desc[0] = 0x09;
  desc[1] = 12;
  desc[3] = tf->feature;
  desc[5] = tf->nsect;
  desc[7] = tf->lbal;
  desc[9] = tf->lbam;
  desc[11] = tf->lbah;
  desc[12] = tf->device;
  desc[13] = tf->command;
  if (tf->flags & ATA_TFLAG_LBA48) {
    desc[2] |= 0x01;
    desc[4] = tf->hob_nsect;
    desc[6] = tf->hob_lbal;
    desc[8] = tf->hob_lbam;
    desc[10] = tf->hob_lbah;
  }
}

void ata_scsi_qc_complete(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  u8* cdb = cmd->cmnd;
  bool need_sense = qc->err_mask != 0;
  bool passthru = cdb[0] == ATA_16 || cdb[0] == ATA_12;
  if (passthru && ((cdb[2] & 0x20) || need_sense)) {
    ata_gen_passthru_sense(qc);
  } else if (!need_sense) {
    cmd->result = SAM_STAT_GOOD;
  } else {
    ata_gen_ata_sense(qc);
  }
  if (need_sense && !qc->ap->ops->error_handler) ata_dump_status(qc->ap->print_id, &qc->result_tf);
  qc->scsidone(cmd);
  ata_qc_free(qc);
}

// ---- packet commands ----

void atapi_sense_complete(ata_queued_cmd* qc) {
  // A device error leaves the preset sense standing; a failure of another
  // kind says more as pass-through sense.
  if (qc->err_mask && !(qc->err_mask & AC_ERR_DEV)) ata_gen_passthru_sense(qc);
  qc->scsidone(qc->scsicmd);
  ata_qc_free(qc);
}

// An old-style port has no error handler to fetch a packet device's sense,
// so the failed command's tag asks the device for it right away, into the
// SCSI command's sense buffer. Runs under the port lock, from completion.
void atapi_request_sense(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  scsi_cmnd* cmd = qc->scsicmd;
  u8* sb = cmd->sense_buffer;
  memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
  ata_taskfile tf = qc->result_tf;
  if (ap->ops->sff_tf_read) ap->ops->sff_tf_read(ap, &tf);
  // What stands if the device answers nothing: the key it put in the
  // error register's high nibble.
  sb[0] = 0x70;
  sb[2] = tf.feature >> 4;
  ata_qc_reinit(qc);
  sg_init_one(&qc->sgent, sb, SCSI_SENSE_BUFFERSIZE);
  ata_sg_init(qc, &qc->sgent, 1);
  qc->dma_dir = DMA_FROM_DEVICE_DIR;
  memset(qc->cdb, 0, qc->dev->cdb_len);
  qc->cdb[0] = REQUEST_SENSE;
  qc->cdb[4] = static_cast<u8>(SCSI_SENSE_BUFFERSIZE);
  qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  qc->tf.command = ATA_CMD_PACKET;
  if (ap->flags & ATA_FLAG_PIO_DMA) {
    qc->tf.protocol = ATAPI_PROT_DMA;
    qc->tf.feature |= ATAPI_PKT_DMA;
  } else {
    qc->tf.protocol = ATAPI_PROT_PIO;
    qc->tf.lbam = static_cast<u8>(SCSI_SENSE_BUFFERSIZE);
    qc->tf.lbah = 0;
  }
  qc->nbytes = SCSI_SENSE_BUFFERSIZE;
  qc->complete_fn = atapi_sense_complete;
  ata_qc_issue(qc);
}

void atapi_qc_complete(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  scsi_cmnd* cmd = qc->scsicmd;
  u32 err_mask = qc->err_mask;
  // The error handler fetched the device's sense (or pass-through sense
  // stands in for it).
  if (ap->ops->error_handler && (err_mask || (qc->flags & ATA_QCFLAG_SENSE_VALID))) {
    if (!(qc->flags & ATA_QCFLAG_SENSE_VALID)) ata_gen_passthru_sense(qc);
    // A door lock that fails must not loop in the midlayer's recovery.
    if (cmd->cmnd[0] == ALLOW_MEDIUM_REMOVAL && cmd->device) cmd->device->locked = 0;
    cmd->result = RESULT_CHECK;
  } else if (err_mask & AC_ERR_DEV) {
    cmd->result = RESULT_CHECK;
    atapi_request_sense(qc);
    return;  // the sense command completes the SCSI command
  } else if (err_mask) {
    ata_gen_passthru_sense(qc);
  } else {
    // Packet drives that claim no standard get the one the host speaks.
    if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 0x03)) {
      u8 head[4] = {};
      if (scsi_sg_copy_to_buffer(cmd, head, sizeof head, 0) > 2 && head[2] == 0) {
        head[2] = 0x05;
        head[3] = 0x32;
        scsi_sg_copy_from_buffer(cmd, head, sizeof head, 0);
      }
    }
    cmd->result = SAM_STAT_GOOD;
  }
  qc->scsidone(cmd);
  ata_qc_free(qc);
}

// ---- translators: 0 issues the command, 1 means the SCSI command is done ----

using ata_xlat_func_t = u32 (*)(ata_queued_cmd* qc);

u32 ata_scsi_rw_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  u32 tf_flags = 0;
  u64 block;
  u32 n_block;
  if (cdb[0] == WRITE_10 || cdb[0] == WRITE_6 || cdb[0] == WRITE_16) tf_flags |= ATA_TFLAG_WRITE;
  switch (cdb[0]) {
    case READ_6:
    case WRITE_6:
      if (cmd->cmd_len < 6) goto invalid;
      block = (cdb[1] & 0x1Fu) << 16 | cdb[2] << 8 | cdb[3];
      n_block = cdb[4] ? cdb[4] : 256;
      break;
    case READ_10:
    case WRITE_10:
      if (cmd->cmd_len < 10) goto invalid;
      block = get_be(cdb + 2, 4);
      n_block = static_cast<u32>(get_be(cdb + 7, 2));
      if (cdb[1] & 0x8) tf_flags |= ATA_TFLAG_FUA;
      break;
    case READ_16:
    case WRITE_16:
      if (cmd->cmd_len < 16) goto invalid;
      block = get_be(cdb + 2, 8);
      n_block = static_cast<u32>(get_be(cdb + 10, 4));
      if (cdb[1] & 0x8) tf_flags |= ATA_TFLAG_FUA;
      break;
    default: goto invalid;
  }
  if (!n_block) {
    cmd->result = SAM_STAT_GOOD;
    return 1;
  }
  qc->flags |= ATA_QCFLAG_IO;
  qc->nbytes = n_block * cmd->device->sector_size;
  // PIO moves one logical sector a data request: 4096 bytes on some drives.
  qc->sect_size = cmd->device->sector_size;
  {
    int rc = ata_build_rw_tf(&qc->tf, qc->dev, block, n_block, tf_flags, qc->tag);
    if (rc == 0) return 0;
    if (rc == -ERANGE) {
      out_of_range(cmd);
      return 1;
    }
  }
invalid:
  invalid_field(cmd);
  return 1;
}

u32 ata_scsi_verify_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  ata_device* dev = qc->dev;
  ata_taskfile* tf = &qc->tf;
  u64 block;
  u32 n_block;
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf->protocol = ATA_PROT_NODATA;
  if (cdb[0] == VERIFY && cmd->cmd_len >= 10) {
    block = get_be(cdb + 2, 4);
    n_block = static_cast<u32>(get_be(cdb + 7, 2));
  } else if (cdb[0] == VERIFY_16 && cmd->cmd_len >= 16) {
    block = get_be(cdb + 2, 8);
    n_block = static_cast<u32>(get_be(cdb + 10, 4));
  } else {
    invalid_field(cmd);
    return 1;
  }
  if (!n_block) {
    cmd->result = SAM_STAT_GOOD;
    return 1;
  }
  if (block >= dev->n_sectors || block + n_block > dev->n_sectors) {
    out_of_range(cmd);
    return 1;
  }
  int rc = ata_build_rw_tf(tf, dev, block, n_block, 0, qc->tag);
  if (rc) {
    out_of_range(cmd);
    return 1;
  }
  tf->protocol = ATA_PROT_NODATA;
  tf->command = (tf->flags & ATA_TFLAG_LBA48) ? ATA_CMD_VERIFY_EXT : ATA_CMD_VERIFY;
  return 0;
}

u32 ata_scsi_flush_xlat(ata_queued_cmd* qc) {
  ata_taskfile* tf = &qc->tf;
  tf->flags |= ATA_TFLAG_DEVICE;
  tf->protocol = ATA_PROT_NODATA;
  tf->command = (qc->dev->flags & ATA_DFLAG_FLUSH_EXT) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
  qc->flags |= ATA_QCFLAG_IO;
  return 0;
}

u32 ata_scsi_start_stop_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  ata_taskfile* tf = &qc->tf;
  if (cmd->cmd_len < 5 || (cdb[4] & 0x2) || (cdb[4] & 0xF0)) {
    invalid_field(cmd);
    return 1;
  }
  tf->flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  tf->protocol = ATA_PROT_NODATA;
  if (cdb[4] & 0x1) {
    tf->nsect = 1;
    if (qc->dev->flags & ATA_DFLAG_LBA) {
      tf->flags |= ATA_TFLAG_LBA;
      tf->device |= ATA_LBA;
    } else {
      tf->lbal = 0x1;
    }
    tf->command = ATA_CMD_VERIFY;
  } else {
    tf->command = ATA_CMD_STANDBYNOW1;
  }
  return 0;
}

bool ata_is_block_command(u8 cmd) {
  static const u8 cmds[] = {0x20, 0x24, 0x25, 0x26, 0x29, 0x2A, 0x2B, 0x30, 0x34, 0x35, 0x36, 0x38, 0x39, 0x3A,
                            0x3B, 0x3D, 0x3E, 0x40, 0x42, 0x60, 0x61, 0x87, 0xC4, 0xC5, 0xC8, 0xCA, 0xCD, 0xCE};
  for (u8 c : cmds)
    if (c == cmd) return true;
  return false;
}

// A packet command carries its SCSI command block as it stands; data by
// DMA where the device and the length allow it.
u32 atapi_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  ata_device* dev = qc->dev;
  bool to_device = cmd->sc_data_direction == DMA_TO_DEVICE;
  memset(qc->cdb, 0, dev->cdb_len);
  memcpy(qc->cdb, cmd->cmnd, min<u32>(cmd->cmd_len, static_cast<u32>(sizeof qc->cdb)));
  qc->complete_fn = atapi_qc_complete;
  qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  if (to_device) qc->tf.flags |= ATA_TFLAG_WRITE;
  qc->tf.command = ATA_CMD_PACKET;
  // The padding and drain the block layer added are part of the transfer.
  qc->nbytes = scsi_bufflen(cmd) + (cmd->request ? cmd->request->extra_len : 0);
  bool using_pio = !(dev->flags & ATA_DFLAG_PIO) ? atapi_check_dma(qc) != 0 : true;
  // The byte count limit per DRQ block: even, at most 63 KB.
  u32 nbytes = min<u32>(scsi_bufflen(cmd), 63 * 1024);
  if (nbytes & 1) nbytes++;
  qc->tf.lbam = static_cast<u8>(nbytes);
  qc->tf.lbah = static_cast<u8>(nbytes >> 8);
  if (cmd->sc_data_direction == DMA_NONE || !scsi_bufflen(cmd)) {
    qc->tf.protocol = ATAPI_PROT_NODATA;
  } else if (using_pio) {
    qc->tf.protocol = ATAPI_PROT_PIO;
  } else {
    qc->tf.protocol = ATAPI_PROT_DMA;
    qc->tf.feature |= ATAPI_PKT_DMA;
    if ((dev->flags & ATA_DFLAG_DMADIR) && !to_device) qc->tf.feature |= ATAPI_DMADIR;
  }
  return 0;
}

u32 ata_scsi_pass_thru(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  ata_device* dev = qc->dev;
  ata_taskfile* tf = &qc->tf;
  static const u8 protocols[16] = {0, 0, 0, ATA_PROT_NODATA, ATA_PROT_PIO, ATA_PROT_PIO, ATA_PROT_DMA, 0,
                                   0, 0, ATA_PROT_DMA, ATA_PROT_DMA, 0, 0, 0, 0};
  tf->protocol = protocols[(cdb[1] >> 1) & 0xF];
  if (!tf->protocol) goto invalid;
  if (cdb[0] == ATA_16) {
    if (cmd->cmd_len < 16) goto invalid;
    if (cdb[1] & 0x01) {
      tf->hob_feature = cdb[3];
      tf->hob_nsect = cdb[5];
      tf->hob_lbal = cdb[7];
      tf->hob_lbam = cdb[9];
      tf->hob_lbah = cdb[11];
      tf->flags |= ATA_TFLAG_LBA48;
    } else {
      tf->flags &= ~ATA_TFLAG_LBA48;
    }
    tf->feature = cdb[4];
    tf->nsect = cdb[6];
    tf->lbal = cdb[8];
    tf->lbam = cdb[10];
    tf->lbah = cdb[12];
    tf->device = cdb[13];
    tf->command = cdb[14];
  } else {
    if (cmd->cmd_len < 12) goto invalid;
    tf->flags &= ~ATA_TFLAG_LBA48;
    tf->feature = cdb[3];
    tf->nsect = cdb[4];
    tf->lbal = cdb[5];
    tf->lbam = cdb[6];
    tf->lbah = cdb[7];
    tf->device = cdb[8];
    tf->command = cdb[9];
  }
  tf->device = static_cast<u8>(dev->devno ? tf->device | ATA_DEV1 : tf->device & ~ATA_DEV1);
  switch (tf->command) {
    case 0x22: case 0x23: case 0x32: case 0x33:  // READ/WRITE LONG
      if (tf->protocol != ATA_PROT_PIO || tf->nsect != 1) goto invalid;
      qc->sect_size = scsi_bufflen(cmd);
      break;
    default:
      qc->sect_size = ata_is_block_command(tf->command) ? cmd->device->sector_size : ATA_SECT_SIZE;
      break;
  }
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  if (cmd->sc_data_direction == DMA_TO_DEVICE) tf->flags |= ATA_TFLAG_WRITE;
  qc->flags |= ATA_QCFLAG_RESULT_TF | ATA_QCFLAG_QUIET;
  qc->nbytes = scsi_bufflen(cmd);
  if (tf->protocol == ATA_PROT_DMA && !ata_dma_enabled(dev)) goto invalid;
  {
    u32 multi = cdb[1] >> 5;
    bool multi_cmd = tf->command == ATA_CMD_READ_MULTI || tf->command == ATA_CMD_WRITE_MULTI ||
                     tf->command == ATA_CMD_READ_MULTI_EXT || tf->command == ATA_CMD_WRITE_MULTI_EXT ||
                     tf->command == ATA_CMD_WRITE_MULTI_FUA_EXT;
    if (multi && !multi_cmd) goto invalid;
    if (multi_cmd && (1u << multi) != dev->multi_count)
      ata_dev_printk(dev, KERN_WARNING, "invalid multi_count %u ignored\n", 1u << multi);
  }
  if (tf->command == ATA_CMD_SET_FEATURES && tf->feature == SETFEATURES_XFER) goto invalid;
  if (tf->command >= 0x5C && tf->command <= 0x5F && !libata_allow_tpm) goto invalid;
  // A data protocol must move data, and no-data must not.
  if (ata_is_data(tf->protocol) != (scsi_bufflen(cmd) != 0)) goto invalid;
  return 0;
invalid:
  invalid_field(cmd);
  return 1;
}

int ata_scsi_translate(ata_device* dev, scsi_cmnd* cmd, ata_xlat_func_t xlat) {
  ata_port* ap = dev->link->ap;
  ata_queued_cmd* qc = ata_qc_new_init(dev);
  if (!qc) {
    cmd->result = SAM_STAT_TASK_SET_FULL;
    cmd->scsi_done(cmd);
    return 0;
  }
  qc->scsicmd = cmd;
  qc->scsidone = cmd->scsi_done;
  if (cmd->sc_data_direction == DMA_FROM_DEVICE || cmd->sc_data_direction == DMA_TO_DEVICE) {
    if (scsi_bufflen(cmd) < 1) {
      ata_dev_printk(dev, KERN_WARNING, "WARNING: zero len r/w req\n");
      ata_qc_free(qc);
      cmd->result = u32(HB_ERROR) << 16;
      cmd->scsi_done(cmd);
      return 0;
    }
    ata_sg_init(qc, cmd->sdb.sgl, cmd->sdb.nents);
    qc->dma_dir = static_cast<s32>(cmd->sc_data_direction);
  }
  qc->complete_fn = ata_scsi_qc_complete;
  if (xlat(qc)) {
    ata_qc_free(qc);
    cmd->scsi_done(cmd);
    return 0;
  }
  // The link may be busy with commands that cannot share it with this one
  // (a queued command beside a non-queued one): the midlayer retries.
  if (ap->ops->qc_defer) {
    int rc = ap->ops->qc_defer(qc);
    if (rc) {
      ata_qc_free(qc);
      return rc == ATA_DEFER_LINK ? MLQUEUE_DEVICE_BUSY : MLQUEUE_HOST_BUSY;
    }
  }
  ata_qc_issue(qc);
  return 0;
}

// ---- simulated commands ----

void reply(scsi_cmnd* cmd, const u8* data, u32 len) {
  u32 alloc = scsi_bufflen(cmd);
  u32 n = min(len, alloc);
  scsi_sg_copy_from_buffer(cmd, data, n, 0);
  scsi_set_resid(cmd, static_cast<s32>(alloc - n));
  cmd->result = SAM_STAT_GOOD;
}

// What IDENTIFY tells of a drive's blocks and of TRIM, as the simulated
// answers report it: the unit is thin provisioned when the drive trims.
bool ata_id_has_trim(const u16* id) { return ata_id_major_version(id) >= 7 && (id[169] & 0x1); }
bool ata_id_zero_after_trim(const u16* id) { return ata_id_has_trim(id) && (id[69] & 0x4020) == 0x4020; }

// Words 217 and 168 mean something from ATA-7 on, and only their defined
// values are passed on: a rate of 1 (no rotation) or above 1024 rpm, and
// the form factors 1 to 5; anything else reads as not reported.
u16 ata_id_rotation_rate(const u16* id) {
  u16 rate = id[217];
  if (ata_id_major_version(id) < 7 || rate == 0 || rate == 0xFFFF) return 0;
  return rate == 1 || rate > 1024 ? rate : 0;
}
u8 ata_id_form_factor(const u16* id) {
  if (ata_id_major_version(id) < 7 || id[168] == 0 || id[168] == 0xFFFF) return 0;
  u8 form = id[168] & 0xF;
  return form <= 5 ? form : 0;
}

// A TRIM command carries one block of 64 ranges of at most 0xFFFF blocks:
// the longest WRITE SAME the translation can send.
constexpr u64 ATA_MAX_TRIM_BLOCKS = 65535ull * ATA_SECT_SIZE / 8;

void simulate_inquiry(ata_device* dev, scsi_cmnd* cmd) {
  const u8* cdb = cmd->cmnd;
  const u16* id = dev->id;
  u8 buf[96] = {};
  if (cdb[1] & 0x2) return invalid_field(cmd);  // CmdDt
  if (!(cdb[1] & 0x1)) {
    if (cdb[2]) return invalid_field(cmd);
    buf[0] = TYPE_DISK;
    buf[2] = 0x05;  // SPC-3
    buf[3] = 0x02;
    buf[4] = 95 - 4;
    memcpy(buf + 8, "ATA     ", 8);
    ata_id_string(id, buf + 16, ATA_ID_PROD, 16);
    ata_id_string(id, buf + 32, ATA_ID_FW_REV + 2, 4);
    if (!memcmp(buf + 32, "    ", 4)) ata_id_string(id, buf + 32, ATA_ID_FW_REV, 4);
    // SAM-3, SPC-3, SBC-2, ATA/ATAPI-6 version descriptors.
    static const u8 versions[] = {0x00, 0x60, 0x03, 0x20, 0x02, 0x60};
    memcpy(buf + 58, versions, sizeof versions);
    return reply(cmd, buf, 96);
  }
  buf[0] = TYPE_DISK;
  buf[1] = cdb[2];
  switch (cdb[2]) {
    case 0x00: {
      static const u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xB0, 0xB1, 0xB2};
      buf[3] = sizeof pages;
      memcpy(buf + 4, pages, sizeof pages);
      return reply(cmd, buf, 4 + sizeof pages);
    }
    case 0x80:
      buf[3] = ATA_ID_SERNO_LEN;
      ata_id_string(id, buf + 4, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
      return reply(cmd, buf, 4 + ATA_ID_SERNO_LEN);
    case 0x83: {
      // The serial number as a vendor-specific ASCII designator, then a
      // T10 vendor identification of "ATA", model and serial number.
      u32 n = 4;
      buf[n++] = 0x02;
      buf[n++] = 0x00;
      buf[n++] = 0;
      buf[n++] = ATA_ID_SERNO_LEN;
      ata_id_string(id, buf + n, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
      n += ATA_ID_SERNO_LEN;
      buf[n++] = 0x02;
      buf[n++] = 0x01;
      buf[n++] = 0;
      buf[n++] = 68;
      memcpy(buf + n, "ATA     ", 8);
      n += 8;
      u8 tail[60];
      ata_id_string(id, tail, ATA_ID_PROD, ATA_ID_PROD_LEN);
      ata_id_string(id, tail + ATA_ID_PROD_LEN, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
      u32 room = sizeof buf - n;
      memcpy(buf + n, tail, min<u32>(60, room));
      n += min<u32>(60, room);
      buf[3] = static_cast<u8>(n - 4);
      return reply(cmd, buf, n);
    }
    case 0x89: {
      // ATA information: the SAT layer, the device signature and IDENTIFY.
      static u8 page[572];
      memset(page, 0, sizeof page);
      page[1] = 0x89;
      page[2] = (572 - 4) >> 8;
      page[3] = (572 - 4) & 0xFF;
      memcpy(page + 8, "ZELVO   ", 8);
      memcpy(page + 16, "libata          ", 16);
      memcpy(page + 32, "3.00", 4);
      page[36] = 0x34;  // register D2H FIS with the device's signature
      page[37] = 0x00;
      page[38] = ATA_DRDY;
      page[40] = 1;
      page[48] = 1;
      page[56] = ATA_CMD_ID_ATA;
      memcpy(page + 60, id, 512);
      return reply(cmd, page, sizeof page);
    }
    case 0xB0:
      buf[3] = 0x3C;
      put_be(buf + 6, 1u << ata_id_log2_per_physical(id), 2);  // optimal transfer length granularity
      put_be(buf + 8, dev->max_sectors, 4);  // maximum transfer length
      if (ata_id_has_trim(id)) {
        put_be(buf + 28, 1, 4);  // optimal unmap granularity
        put_be(buf + 36, ATA_MAX_TRIM_BLOCKS, 8);
      }
      return reply(cmd, buf, 64);
    case 0xB1:
      buf[3] = 0x3C;
      put_be(buf + 4, ata_id_rotation_rate(id), 2);
      buf[7] = ata_id_form_factor(id);
      return reply(cmd, buf, 64);
    case 0xB2:
      buf[3] = 4;
      buf[5] = 0x40;  // unmapping by WRITE SAME(16), which becomes TRIM
      return reply(cmd, buf, 8);
    default: return invalid_field(cmd);
  }
}

bool ata_id_wcache_enabled(const u16* id) { return (id[87] & 0xC000) == 0x4000 && (id[85] & 0x20); }
bool ata_id_rahead_enabled(const u16* id) { return (id[87] & 0xC000) == 0x4000 && (id[85] & 0x40); }

u32 mode_page(ata_device* dev, u8 page, u8* p) {
  switch (page) {
    case 0x01: {  // read-write error recovery
      static const u8 rw_recovery[12] = {0x01, 10, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      memcpy(p, rw_recovery, sizeof rw_recovery);
      return sizeof rw_recovery;
    }
    case 0x08: {  // caching
      u8 cache[20] = {0x08, 18};
      if (ata_id_wcache_enabled(dev->id)) cache[2] |= 0x04;
      if (!ata_id_rahead_enabled(dev->id)) cache[12] |= 0x20;
      memcpy(p, cache, sizeof cache);
      return sizeof cache;
    }
    case 0x0A: {  // control
      static const u8 control[12] = {0x0A, 10, 0x02, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 30};
      memcpy(p, control, sizeof control);
      return sizeof control;
    }
    default: return 0;
  }
}

void simulate_mode_sense(ata_device* dev, scsi_cmnd* cmd) {
  const u8* cdb = cmd->cmnd;
  bool six = cdb[0] == MODE_SENSE;
  u8 pg = cdb[2] & 0x3F, spg = six ? 0 : cdb[3];
  if ((cdb[2] >> 6) == 3) return set_sense(cmd, ILLEGAL_REQUEST, 0x39, 0x00);  // saved values
  if (spg && spg != 0xFF) return invalid_field(cmd);
  u8 buf[128] = {};
  u32 hdr = six ? 4 : 8, len = hdr;
  if (pg == 0x3F) {
    len += mode_page(dev, 0x01, buf + len);
    len += mode_page(dev, 0x08, buf + len);
    len += mode_page(dev, 0x0A, buf + len);
  } else {
    u32 n = mode_page(dev, pg, buf + len);
    if (!n) return invalid_field(cmd);
    len += n;
  }
  u8 dpofua = (libata_fua && (dev->flags & ATA_DFLAG_LBA48) && ata_dma_enabled(dev)) ? 0x10 : 0;
  if (six) {
    buf[0] = static_cast<u8>(len - 1);
    buf[2] = dpofua;
  } else {
    put_be(buf, len - 2, 2);
    buf[3] = dpofua;
  }
  reply(cmd, buf, len);
}

void simulate_read_capacity(ata_device* dev, scsi_cmnd* cmd) {
  u64 last = dev->n_sectors - 1;
  const u8* cdb = cmd->cmnd;
  if (cdb[0] == READ_CAPACITY) {
    u8 buf[8];
    put_be(buf, last > 0xFFFFFFFFull ? 0xFFFFFFFFull : last, 4);
    put_be(buf + 4, ata_id_logical_sector_size(dev->id), 4);
    return reply(cmd, buf, 8);
  }
  u8 buf[32] = {};
  put_be(buf, last, 8);
  put_be(buf + 8, ata_id_logical_sector_size(dev->id), 4);
  buf[13] = static_cast<u8>(ata_id_log2_per_physical(dev->id));
  put_be(buf + 14, ata_id_first_aligned_block(dev->id) & 0x3FFF, 2);
  if (ata_id_has_trim(dev->id)) {
    buf[14] |= 0x80;  // thin provisioned: blocks can be unmapped
    if (ata_id_zero_after_trim(dev->id)) buf[14] |= 0x40;  // and read back as zeros
  }
  u32 alloc = static_cast<u32>(get_be(cdb + 10, 4));
  scsi_sg_copy_from_buffer(cmd, buf, min<u32>(alloc, min<u32>(32, scsi_bufflen(cmd))), 0);
  scsi_set_resid(cmd, static_cast<s32>(scsi_bufflen(cmd) - min<u32>(alloc, min<u32>(32, scsi_bufflen(cmd)))));
  cmd->result = SAM_STAT_GOOD;
}

// MODE SELECT: only the caching page's WCE bit can change, by SET FEATURES.
u32 ata_scsi_mode_select_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  ata_taskfile* tf = &qc->tf;
  bool six = cdb[0] == MODE_SELECT;
  if (cmd->cmd_len < (six ? 5u : 9u) || (cdb[1] & 0x11) != 0x10) {
    invalid_field(cmd);
    return 1;
  }
  u32 len = six ? cdb[4] : static_cast<u32>(get_be(cdb + 7, 2)), hdr_len = six ? 4 : 8;
  // What is looked at fits here: header, one block descriptor, the caching page.
  u8 buf[64] = {};
  constexpr u8 PARAM_LIST_LENGTH = 0x1A, INVALID_PARAM = 0x26;
  u8 asc = PARAM_LIST_LENGTH;
  if (!cmd->sdb.nents || cmd->sdb.sgl[0].length < len || len < hdr_len) goto fail;
  scsi_sg_copy_to_buffer(cmd, buf, min<u32>(len, sizeof buf), 0);
  {
    u32 bd_len = six ? buf[3] : static_cast<u32>(get_be(buf + 6, 2));
    len -= hdr_len;
    if (bd_len > len) goto fail;
    asc = INVALID_PARAM;
    if (bd_len != 0 && bd_len != 8) goto fail;
    len -= bd_len;
    if (!len) {
      cmd->result = SAM_STAT_GOOD;
      return 1;
    }
    const u8* p = buf + hdr_len + bd_len;
    u8 pg = p[0] & 0x3F, spg = 0;
    u32 pg_len;
    asc = PARAM_LIST_LENGTH;
    if (p[0] & 0x40) {
      if (len < 4) goto fail;
      spg = p[1];
      pg_len = static_cast<u32>(get_be(p + 2, 2));
      p += 4;
      len -= 4;
    } else {
      if (len < 2) goto fail;
      pg_len = p[1];
      p += 2;
      len -= 2;
    }
    if (spg && spg != 0xFF) {
      asc = INVALID_PARAM;
      goto fail;
    }
    if (pg_len > len) goto fail;
    asc = INVALID_PARAM;
    if (pg != 0x08 || pg_len != 18) goto fail;
    // Everything but WCE must read as MODE SENSE shows it now.
    u8 cur[20];
    mode_page(qc->dev, 0x08, cur);
    bool wce = p[0] & 0x04;
    cur[2] = static_cast<u8>((cur[2] & ~0x04) | (wce ? 0x04 : 0));
    if (memcmp(cur + 2, p, 18) || len != pg_len) goto fail;
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
    tf->protocol = ATA_PROT_NODATA;
    tf->nsect = 0;
    tf->command = ATA_CMD_SET_FEATURES;
    tf->feature = wce ? SETFEATURES_WC_ON : SETFEATURES_WC_OFF;
    return 0;
  }
fail:
  set_sense(cmd, ILLEGAL_REQUEST, asc, 0x00);
  return 1;
}

// WRITE SAME(16) with UNMAP: the blocks are trimmed by DATA SET MANAGEMENT,
// its one block of ranges written over the command's buffer.
u32 ata_scsi_write_same_xlat(ata_queued_cmd* qc) {
  scsi_cmnd* cmd = qc->scsicmd;
  const u8* cdb = cmd->cmnd;
  ata_taskfile* tf = &qc->tf;
  if (!ata_dma_enabled(qc->dev) || cmd->cmd_len < 16 || !(cdb[1] & 0x08) || !cmd->sdb.nents) {
    invalid_field(cmd);
    return 1;
  }
  u64 lba = get_be(cdb + 2, 8);
  u32 n_block = static_cast<u32>(get_be(cdb + 10, 4));
  // More blocks than one TRIM holds would be trimmed only in part while the
  // command reports success: such a request is refused instead.
  if (n_block > ATA_MAX_TRIM_BLOCKS) {
    invalid_field(cmd);
    return 1;
  }
  u8 ranges[ATA_SECT_SIZE] = {};
  constexpr u32 RANGE_MAX = 0xFFFF, RANGES = ATA_SECT_SIZE / 8;
  for (u32 i = 0; n_block && i < RANGES; ++i) {
    u32 count = min(n_block, RANGE_MAX);
    u64 entry = (lba & 0xFFFFFFFFFFFFull) | u64(count) << 48;
    for (u32 b = 0; b < 8; ++b) ranges[8 * i + b] = static_cast<u8>(entry >> (8 * b));
    lba += count;
    n_block -= count;
  }
  scsi_sg_copy_from_buffer(cmd, ranges, sizeof ranges, 0);
  tf->protocol = ATA_PROT_DMA;
  tf->flags |= ATA_TFLAG_LBA48 | ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_WRITE;
  tf->feature = ATA_DSM_TRIM;
  tf->hob_feature = 0;
  tf->nsect = 1;
  tf->hob_nsect = 0;
  tf->command = ATA_CMD_DSM;
  qc->nbytes = scsi_bufflen(cmd);
  return 0;
}

}  // namespace

void ata_scsi_simulate(ata_device* dev, scsi_cmnd* cmd) {
  const u8* cdb = cmd->cmnd;
  cmd->result = SAM_STAT_GOOD;
  switch (cdb[0]) {
    case INQUIRY: simulate_inquiry(dev, cmd); break;
    case MODE_SENSE:
    case MODE_SENSE_10: simulate_mode_sense(dev, cmd); break;
    case READ_CAPACITY: simulate_read_capacity(dev, cmd); break;
    case SERVICE_ACTION_IN:
      if ((cdb[1] & 0x1F) == SAI_READ_CAPACITY_16) simulate_read_capacity(dev, cmd);
      else invalid_field(cmd);
      break;
    case REPORT_LUNS: {
      u8 buf[16] = {0, 0, 0, 8};
      reply(cmd, buf, 16);
      break;
    }
    case REQUEST_SENSE: {
      u8 buf[18] = {};
      scsi_build_sense_buffer(0, buf, NO_SENSE, 0, 0);
      reply(cmd, buf, sizeof buf);
      break;
    }
    case SYNCHRONIZE_CACHE:  // a device that cannot flush has nothing to write back
    case REZERO_UNIT:
    case SEEK_6:
    case SEEK_10:
    case TEST_UNIT_READY: break;
    case SEND_DIAGNOSTIC:
      if ((cdb[1] & 0x4) != 0x4) invalid_field(cmd);
      break;
    default: set_sense(cmd, ILLEGAL_REQUEST, 0x20, 0x00); break;
  }
  cmd->scsi_done(cmd);
}

namespace {

bool ata_try_flush_cache(const ata_device* dev) {
  const u16* id = dev->id;
  return ata_id_wcache_enabled(id) || ((id[83] & 0xC000) == 0x4000 && (id[83] & 0x3000));
}

ata_xlat_func_t ata_get_xlat_func(ata_device* dev, u8 cmd) {
  switch (cmd) {
    case READ_6: case READ_10: case READ_16: case WRITE_6: case WRITE_10: case WRITE_16: return ata_scsi_rw_xlat;
    case SYNCHRONIZE_CACHE: return ata_try_flush_cache(dev) ? ata_scsi_flush_xlat : nullptr;
    case VERIFY: case VERIFY_16: return ata_scsi_verify_xlat;
    case ATA_12: case ATA_16: return ata_scsi_pass_thru;
    case START_STOP: return ata_scsi_start_stop_xlat;
    case MODE_SELECT: case MODE_SELECT_10: return ata_scsi_mode_select_xlat;
    case WRITE_SAME_16: return ata_scsi_write_same_xlat;
    default: return nullptr;
  }
}

}  // namespace

// Behind a port multiplier the SCSI channel names the fan-out port;
// otherwise the id names the device on the host link.
ata_device* ata_scsi_find_dev(ata_port* ap, const scsi_device* sdev) {
  if (sdev->lun != 0) return nullptr;
  ata_device* dev;
  if (!sata_pmp_attached(ap)) {
    if (sdev->channel != 0 || sdev->id >= ata_link_max_devices(&ap->link)) return nullptr;
    dev = &ap->link.device[sdev->id];
  } else {
    if (sdev->id != 0 || sdev->channel >= ap->nr_pmp_links) return nullptr;
    dev = &ap->pmp_link[sdev->channel].device[0];
  }
  return ata_dev_enabled(dev) ? dev : nullptr;
}

// Translates, simulates or refuses a command for the device (none: a bad
// target); MLQUEUE_DEVICE_BUSY when it must wait for the link.
int __ata_scsi_queuecmd(scsi_cmnd* cmd, ata_device* dev) {
  ata_port* ap = dev ? dev->link->ap : nullptr;
  int rc = 0;
  if (!dev) {
    cmd->result = u32(HB_BAD_TARGET) << 16;
    cmd->scsi_done(cmd);
  } else if (dev->dev_class == ATA_DEV_ATAPI) {
    // Packet devices get their command blocks as they stand; ATA
    // PASS-THROUGH(16) is the library's own unless turned off.
    u8 op = cmd->cmnd[0];
    ata_xlat_func_t xlat = atapi_xlat;
    bool ok = cmd->cmd_len != 0;
    if (ok && op == ATA_16 && atapi_passthru16) {
      ok = cmd->cmd_len <= 16;
      xlat = ata_scsi_pass_thru;
    } else if (ok) {
      u32 len = scsi_command_size_tbl[op >> 5];
      ok = len <= cmd->cmd_len && len <= dev->cdb_len;
    }
    if (!ok) {
      cmd->result = u32(HB_ERROR) << 16;
      cmd->scsi_done(cmd);
    } else if (ap->ops->qc_defer && ata_tag_valid(dev->link->active_tag)) {
      rc = MLQUEUE_DEVICE_BUSY;
    } else {
      rc = ata_scsi_translate(dev, cmd, xlat);
    }
  } else if (!cmd->cmd_len || cmd->cmd_len > dev->cdb_len) {
    cmd->result = u32(HB_ERROR) << 16;
    cmd->scsi_done(cmd);
  } else if (ata_xlat_func_t xlat = ata_get_xlat_func(dev, cmd->cmnd[0])) {
    // One non-queued command at a time: the midlayer retries later.
    if (ap->ops->qc_defer && ata_tag_valid(dev->link->active_tag)) rc = MLQUEUE_DEVICE_BUSY;
    else rc = ata_scsi_translate(dev, cmd, xlat);
  } else {
    ata_scsi_simulate(dev, cmd);
  }
  return rc;
}

int ata_scsi_queuecmd(scsi_host* shost, scsi_cmnd* cmd) {
  ata_port* ap = ata_shost_to_port(shost);
  u32 flags = spin_lock_irqsave(ap->lock);
  int rc = __ata_scsi_queuecmd(cmd, ata_scsi_find_dev(ap, cmd->device));
  spin_unlock_irqrestore(ap->lock, flags);
  return rc;
}

// ---- ioctls ----

namespace {

constexpr u32 HDIO_GET_32BIT = 0x0309, HDIO_GET_IDENTITY = 0x030D, HDIO_DRIVE_TASK = 0x031E,
              HDIO_DRIVE_CMD = 0x031F, HDIO_SET_32BIT = 0x0324;

int ata_get_identity(ata_port* ap, scsi_device* sdev, u32 arg) {
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  if (!dev) return -ENOMSG;
  u16 id[ATA_ID_WORDS];
  memcpy(id, dev->id, sizeof id);
  // Model, firmware and serial number go out in byte order.
  u8 text[40];
  ata_id_string(dev->id, text, ATA_ID_PROD, ATA_ID_PROD_LEN);
  memcpy(id + ATA_ID_PROD, text, ATA_ID_PROD_LEN);
  ata_id_string(dev->id, text, ATA_ID_FW_REV, ATA_ID_FW_REV_LEN);
  memcpy(id + ATA_ID_FW_REV, text, ATA_ID_FW_REV_LEN);
  ata_id_string(dev->id, text, ATA_ID_SERNO, ATA_ID_SERNO_LEN);
  memcpy(id + ATA_ID_SERNO, text, ATA_ID_SERNO_LEN);
  return copy_to_user(arg, id, sizeof id) ? -EFAULT : 0;
}

// HDIO_DRIVE_CMD: command, sector number, feature, sector count, then
// sector-count sectors of data read back; the result replaces the first
// four bytes with status, error and sector count.
int ata_cmd_ioctl(scsi_device* sdev, u32 arg) {
  u8 args[4];
  if (!arg) return 0;
  if (copy_from_user(args, arg, sizeof args)) return -EFAULT;
  u8 cdb[16] = {};
  cdb[0] = ATA_16;
  u32 len = args[3] * 512u;
  u8* buf = nullptr;
  if (args[3]) {
    buf = static_cast<u8*>(kzalloc(len, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    cdb[1] = 4 << 1;   // PIO data in
    cdb[2] = 0x0E;     // from the device, length in sectors from the count
  } else {
    cdb[1] = 3 << 1;   // no data
    cdb[2] = 0x20;     // return the registers
  }
  cdb[4] = args[2];
  if (args[0] == ATA_CMD_SMART) {
    cdb[6] = args[3];
    cdb[8] = args[1];
    cdb[10] = 0x4F;
    cdb[12] = 0xC2;
  } else {
    cdb[6] = args[1];
  }
  cdb[14] = args[0];
  u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
  int cmd_result = scsi_execute(sdev, cdb, args[3] ? DMA_FROM_DEVICE : DMA_NONE, buf, len, sense, 10 * HZ, 5, 0, nullptr);
  int rc = 0;
  if ((cmd_result >> 24) & DRIVER_SENSE_FLAG) {
    scsi_sense_hdr sshdr;
    scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &sshdr);
    if (sshdr.sense_key == RECOVERED_ERROR && sshdr.asc == 0 && sshdr.ascq == 0x1D) {
      const u8* desc = sense + 8;
      if (desc[0] == 0x09) {
        args[0] = desc[13];
        args[1] = desc[3];
        args[2] = desc[5];
        if (copy_to_user(arg, args, sizeof args)) rc = -EFAULT;
      }
    } else {
      rc = -EIO;
    }
  } else if (cmd_result) {
    rc = -EIO;
  }
  if (!rc && args[3] && copy_to_user(arg + 4, buf, len)) rc = -EFAULT;
  kfree(buf);
  return rc;
}

// HDIO_DRIVE_TASK: seven register bytes in, the results back in place.
int ata_task_ioctl(scsi_device* sdev, u32 arg) {
  u8 args[7];
  if (!arg) return 0;
  if (copy_from_user(args, arg, sizeof args)) return -EFAULT;
  u8 cdb[16] = {};
  cdb[0] = ATA_16;
  cdb[1] = 3 << 1;
  cdb[2] = 0x20;
  cdb[4] = args[1];
  cdb[6] = args[2];
  cdb[8] = args[3];
  cdb[10] = args[4];
  cdb[12] = args[5];
  cdb[13] = args[6] & 0x4F;
  cdb[14] = args[0];
  u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
  int cmd_result = scsi_execute(sdev, cdb, DMA_NONE, nullptr, 0, sense, 10 * HZ, 5, 0, nullptr);
  if ((cmd_result >> 24) & DRIVER_SENSE_FLAG) {
    scsi_sense_hdr sshdr;
    scsi_normalize_sense(sense, SCSI_SENSE_BUFFERSIZE, &sshdr);
    if (sshdr.sense_key == RECOVERED_ERROR && sshdr.asc == 0 && sshdr.ascq == 0x1D) {
      const u8* desc = sense + 8;
      if (desc[0] == 0x09) {
        args[0] = desc[13];
        args[1] = desc[3];
        args[2] = desc[5];
        args[3] = desc[7];
        args[4] = desc[9];
        args[5] = desc[11];
        args[6] = desc[12];
        if (copy_to_user(arg, args, sizeof args)) return -EFAULT;
      }
      return 0;
    }
    return -EIO;
  }
  return cmd_result ? -EIO : 0;
}

}  // namespace

int ata_sas_scsi_ioctl(ata_port* ap, scsi_device* sdev, u32 cmd, u32 arg) {
  switch (cmd) {
    case HDIO_GET_32BIT: {
      u32 flags = spin_lock_irqsave(ap->lock);
      u32 val = (ap->pflags & ATA_PFLAG_PIO32) ? 1 : 0;
      spin_unlock_irqrestore(ap->lock, flags);
      return put_user(val, arg) ? -EFAULT : 0;
    }
    case HDIO_SET_32BIT: {
      if (arg > 1) return -EINVAL;
      u32 flags = spin_lock_irqsave(ap->lock);
      int rc = 0;
      if (ap->pflags & ATA_PFLAG_PIO32CHANGE) {
        if (arg) ap->pflags |= ATA_PFLAG_PIO32;
        else ap->pflags &= ~ATA_PFLAG_PIO32;
      } else if (!!arg != !!(ap->pflags & ATA_PFLAG_PIO32)) {
        rc = -EINVAL;
      }
      spin_unlock_irqrestore(ap->lock, flags);
      return rc;
    }
    case HDIO_GET_IDENTITY: return ata_get_identity(ap, sdev, arg);
    case HDIO_DRIVE_CMD:
      if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
      return ata_cmd_ioctl(sdev, arg);
    case HDIO_DRIVE_TASK:
      if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_RAWIO)) return -EACCES;
      return ata_task_ioctl(sdev, arg);
    default: return -ENOTTY;
  }
}

int ata_scsi_ioctl(scsi_device* sdev, u32 cmd, u32 arg) {
  return ata_sas_scsi_ioctl(ata_shost_to_port(sdev->host), sdev, cmd, arg);
}

// ---- head unloading through the unit's unload_heads file ----

namespace {

// Milliseconds the heads stay unloaded while recovery holds them so.
long ata_scsi_park_show(device* device, device_attribute*, char* buf) {
  scsi_device* sdev = to_scsi_device(device);
  ata_port* ap = ata_shost_to_port(sdev->host);
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  long rc;
  if (!dev) rc = -ENODEV;
  else if (dev->flags & ATA_DFLAG_NO_UNLOAD) rc = -EOPNOTSUPP;
  else {
    u32 msecs = 0, now = static_cast<u32>(jiffies);
    if ((ap->pflags & ATA_PFLAG_EH_IN_PROGRESS) && (dev->link->eh_context.unloaded_mask & (1u << dev->devno)) &&
        time_after(dev->unpark_deadline, now))
      msecs = jiffies_to_msecs(dev->unpark_deadline - now);
    rc = sprintf(buf, "%u\n", msecs);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return rc;
}

// n >= 0 unloads the heads for n ms (at most 30000); -1 allows unloading
// again, -2 forbids it.
long ata_scsi_park_store(device* device, device_attribute*, const char* buf, size_t len) {
  constexpr long PARK_MAX_MS = 30000;
  scsi_device* sdev = to_scsi_device(device);
  ata_port* ap = ata_shost_to_port(sdev->host);
  long input;
  int rc = kstrtol(buf, 10, &input);
  if (rc) return rc;
  if (input < -2) return -EINVAL;
  if (input > PARK_MAX_MS) {
    rc = -EOVERFLOW;
    input = PARK_MAX_MS;
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  if (!dev) rc = -ENODEV;
  else if (dev->dev_class != ATA_DEV_ATA) rc = -EOPNOTSUPP;
  else if (input >= 0) {
    if (dev->flags & ATA_DFLAG_NO_UNLOAD) {
      rc = -EOPNOTSUPP;
    } else {
      dev->unpark_deadline = static_cast<u32>(jiffies) + msecs_to_jiffies(static_cast<u32>(input));
      dev->link->eh_info.dev_action[dev->devno] |= ATA_EH_PARK;
      ata_port_schedule_eh(ap);
      complete(&ap->park_req_pending);
    }
  } else if (input == -1) {
    dev->flags &= ~ATA_DFLAG_NO_UNLOAD;
  } else {
    dev->flags |= ATA_DFLAG_NO_UNLOAD;
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return rc ? rc : static_cast<long>(len);
}

const device_attribute dev_attr_unload_heads = {{"unload_heads", 0644}, ata_scsi_park_show, ata_scsi_park_store};

}  // namespace

const device_attribute* const ata_common_sdev_attrs[] = {&dev_attr_unload_heads, nullptr};

// ---- link power management through the host's link_power_management_policy file ----

namespace {

// Names by policy; an unknown policy shows as maximum performance.
const char* const ata_lpm_policy_names[] = {"max_performance", "max_performance", "medium_power", "min_power"};

ata_port* ata_port_of_host_dev(device* dev) {
  return ata_shost_to_port(container_of(dev, scsi_host, shost_gendev));
}

long ata_scsi_lpm_show(device* dev, device_attribute*, char* buf) {
  u32 policy = ata_port_of_host_dev(dev)->target_lpm_policy;
  if (policy >= array_size(ata_lpm_policy_names)) return -EINVAL;
  return sprintf(buf, "%s\n", ata_lpm_policy_names[policy]);
}

// The text must begin with a policy's name; recovery applies the policy.
long ata_scsi_lpm_store(device* dev, device_attribute*, const char* buf, size_t count) {
  ata_port* ap = ata_port_of_host_dev(dev);
  u32 policy = ATA_LPM_UNKNOWN;
  for (u32 p = ATA_LPM_MAX_POWER; p <= ATA_LPM_MIN_POWER && !policy; ++p) {
    size_t len = strlen(ata_lpm_policy_names[p]);
    if (count >= len && !strncmp(buf, ata_lpm_policy_names[p], len)) policy = p;
  }
  if (!policy) return -EINVAL;
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->target_lpm_policy = policy;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  return static_cast<long>(count);
}

}  // namespace

const device_attribute dev_attr_link_power_management_policy = {
    {"link_power_management_policy", 0644}, ata_scsi_lpm_show, ata_scsi_lpm_store};

// ---- enclosure messages and activity LEDs, for drivers that drive them ----

namespace {

long ata_scsi_em_message_show(device* dev, device_attribute*, char* buf) {
  ata_port* ap = ata_port_of_host_dev(dev);
  if (!(ap->flags & ATA_FLAG_EM) || !ap->ops->em_show) return -EINVAL;
  return ap->ops->em_show(ap, buf);
}

long ata_scsi_em_message_store(device* dev, device_attribute*, const char* buf, size_t count) {
  ata_port* ap = ata_port_of_host_dev(dev);
  if (!(ap->flags & ATA_FLAG_EM) || !ap->ops->em_store) return -EINVAL;
  return ap->ops->em_store(ap, buf, count);
}

long ata_scsi_em_message_type_show(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", static_cast<int>(ata_port_of_host_dev(dev)->em_message_type));
}

// The unit's ATA device, when its port drives the activity LEDs.
ata_device* ata_activity_dev(device* device, ata_port** app) {
  scsi_device* sdev = to_scsi_device(device);
  ata_port* ap = ata_shost_to_port(sdev->host);
  *app = ap;
  if (!(ap->flags & ATA_FLAG_SW_ACTIVITY)) return nullptr;
  return ata_scsi_find_dev(ap, sdev);
}

long ata_scsi_activity_show(device* device, device_attribute*, char* buf) {
  ata_port* ap;
  ata_device* dev = ata_activity_dev(device, &ap);
  if (!dev || !ap->ops->sw_activity_show) return -EINVAL;
  return ap->ops->sw_activity_show(dev, buf);
}

// 0 turns the LED off, 1 blinks it on activity, 2 blinks it off.
long ata_scsi_activity_store(device* device, device_attribute*, const char* buf, size_t count) {
  constexpr u32 BLINK_OFF = 2;
  ata_port* ap;
  ata_device* dev = ata_activity_dev(device, &ap);
  if (!dev || !ap->ops->sw_activity_store) return -EINVAL;
  u32 val;
  if (kstrtouint(buf, 0, &val) || val > BLINK_OFF) return -EINVAL;
  long err = ap->ops->sw_activity_store(dev, val);
  return err ? err : static_cast<long>(count);
}

}  // namespace

const device_attribute dev_attr_em_message = {{"em_message", 0644}, ata_scsi_em_message_show,
                                              ata_scsi_em_message_store};
const device_attribute dev_attr_em_message_type = {{"em_message_type", 0444}, ata_scsi_em_message_type_show, nullptr};
const device_attribute dev_attr_sw_activity = {{"sw_activity", 0644}, ata_scsi_activity_show, ata_scsi_activity_store};

// ---- SCSI devices of the ports ----

void ata_scsi_sdev_config(scsi_device* sdev) {
  sdev->use_10_for_rw = 1;
  sdev->use_10_for_ms = 1;
  sdev->no_report_opcodes = 1;
  sdev->no_write_same = 1;
  // A command the error handler hands back goes out again at the next
  // queue run rather than after delayed runs.
  sdev->max_device_blocked = 1;
}

namespace {

constexpr u32 ATAPI_DMA_PAD_MASK = 3, ATAPI_MAX_DRAIN = 16 * 1024;

// A packet device may send more than a pass-through read of unknown size
// (INQUIRY, MODE SENSE and the like) asked for; the rest goes to the drain
// buffer instead of stopping the transfer midway.
int atapi_drain_needed(request* rq) {
  if (rq->cmd_type != REQ_TYPE_BLOCK_PC) return 0;
  if (!blk_rq_bytes(rq) || (rq->cmd_flags & IOF_WRITE)) return 0;
  return atapi_cmd_type(rq->cmd[0]) == ATAPI_MISC;
}

int atapi_config_drain(ata_device* dev, blkdev_queue* q) {
  blk_queue_update_dma_pad(q, ATAPI_DMA_PAD_MASK);
  void* buf = kmalloc(ATAPI_MAX_DRAIN, GFP_NOIO);
  if (!buf) {
    ata_dev_printk(dev, KERN_ERR, "drain buffer allocation failed\n");
    return -ENOMEM;
  }
  if (blk_queue_dma_drain(q, atapi_drain_needed, buf, ATAPI_MAX_DRAIN)) kfree(buf);
  return 0;
}

}  // namespace

int ata_scsi_dev_config(scsi_device* sdev, ata_device* dev) {
  blk_queue_max_hw_sectors(sdev->request_queue, dev->max_sectors);
  if (dev->dev_class == ATA_DEV_ATAPI) {
    int rc = atapi_config_drain(dev, sdev->request_queue);
    if (rc) return rc;
  } else {
    // Disks transfer whole logical sectors, which may hold 4096 bytes.
    u32 sector_size = ata_id_logical_sector_size(dev->id);
    if (sector_size > PAGE_SIZE)
      ata_dev_printk(dev, KERN_WARNING, "sector_size=%u > PAGE_SIZE, PIO may malfunction\n", sector_size);
    // Nonsense IDENTIFY data keep 512: the disk driver then refuses the
    // size READ CAPACITY reports and leaves the disk empty.
    if (sector_size > PAGE_SIZE || sector_size < 512 || (sector_size & (sector_size - 1))) sector_size = 512;
    sdev->sector_size = sector_size;
    blk_queue_logical_block_size(sdev->request_queue, static_cast<u16>(sector_size));
    blk_queue_dma_alignment(sdev->request_queue, sector_size - 1);
  }
  // The disk driver stops a disk (STANDBY IMMEDIATE) when the system goes down.
  if (dev->dev_class != ATA_DEV_ATAPI) sdev->manage_start_stop = 1;
  // A queueing drive takes as many commands as it and the host have tags for.
  if (dev->flags & ATA_DFLAG_NCQ) {
    int depth = min(sdev->host->can_queue, ata_id_queue_depth(dev->id));
    scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, min(depth, static_cast<int>(ATA_MAX_QUEUE) - 1));
  }
  dev->sdev = sdev;
  return 0;
}

int ata_scsi_slave_config(scsi_device* sdev) {
  ata_port* ap = ata_shost_to_port(sdev->host);
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  ata_scsi_sdev_config(sdev);
  return dev ? ata_scsi_dev_config(sdev, dev) : 0;
}

int __ata_change_queue_depth(ata_port* ap, scsi_device* sdev, int queue_depth, int reason) {
  if (reason != SCSI_QDEPTH_DEFAULT) return -EOPNOTSUPP;
  if (queue_depth < 1 || queue_depth == sdev->queue_depth) return sdev->queue_depth;
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  if (!dev || !ata_dev_enabled(dev)) return sdev->queue_depth;
  // Depth 1 means no queued commands at all: the drive gets them one by one.
  u32 flags = spin_lock_irqsave(ap->lock);
  dev->flags &= ~ATA_DFLAG_NCQ_OFF;
  if (queue_depth == 1 || !ata_ncq_enabled(dev)) {
    dev->flags |= ATA_DFLAG_NCQ_OFF;
    queue_depth = 1;
  }
  spin_unlock_irqrestore(ap->lock, flags);
  queue_depth = min(queue_depth, sdev->host->can_queue);
  queue_depth = min(queue_depth, ata_id_queue_depth(dev->id));
  queue_depth = min(queue_depth, static_cast<int>(ATA_MAX_QUEUE) - 1);
  if (sdev->queue_depth == queue_depth) return -EINVAL;
  scsi_adjust_queue_depth(sdev, MSG_SIMPLE_TAG, queue_depth);
  return queue_depth;
}

int ata_scsi_change_queue_depth(scsi_device* sdev, int queue_depth, int reason) {
  return __ata_change_queue_depth(ata_shost_to_port(sdev->host), sdev, queue_depth, reason);
}

void ata_scsi_slave_destroy(scsi_device* sdev) {
  ata_port* ap = ata_shost_to_port(sdev->host);
  u32 flags = spin_lock_irqsave(ap->lock);
  for (u32 i = 0; i < ATA_MAX_DEVICES; ++i) {
    ata_device* dev = &ap->link.device[i];
    if (dev->sdev == sdev) {
      dev->sdev = nullptr;
      // A device whose SCSI unit went away by request is detached too.
      if (ata_dev_enabled(dev) && !(dev->flags & ATA_DFLAG_DETACHED)) {
        dev->flags |= ATA_DFLAG_DETACH;
        ata_port_schedule_eh(ap);
      }
    }
  }
  spin_unlock_irqrestore(ap->lock, flags);
  blkdev_queue* q = sdev->request_queue;
  kfree(q->dma_drain_buffer);
  q->dma_drain_buffer = nullptr;
  q->dma_drain_size = 0;
}

int ata_std_bios_param(scsi_device*, block_device*, u64 capacity, int geom[3]) {
  geom[0] = 255;
  geom[1] = 63;
  geom[2] = static_cast<int>(capacity / (255 * 63));
  return 0;
}

// A protected area hides part of the drive: the error handler lifts it
// with a reset and revalidation, and the caller waits for that, so that
// the next READ CAPACITY already sees the whole drive.
void ata_scsi_unlock_native_capacity(scsi_device* sdev) {
  ata_port* ap = ata_shost_to_port(sdev->host);
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_device* dev = ata_scsi_find_dev(ap, sdev);
  if (dev && dev->n_sectors < dev->n_native_sectors) {
    dev->flags |= ATA_DFLAG_UNLOCK_HPA;
    dev->link->eh_info.action |= ATA_EH_RESET;
    ata_port_schedule_eh(ap);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  ata_port_wait_eh(ap);
}

namespace {

// Takes back the SCSI hosts of the first n ports, last first.
void ata_scsi_drop_hosts(ata_host* host, u32 n) {
  while (n--) {
    ata_port* ap = host->ports[n];
    scsi_remove_host(ap->scsi_host);
    scsi_host_put(ap->scsi_host);
    ap->scsi_host = nullptr;
  }
}

}  // namespace

// Each port's SCSI host hangs under the port's transport device ("ataN");
// its data is mapped for the controller, which does the DMA.
int ata_scsi_add_hosts(ata_host* host, const scsi_host_template* sht) {
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    scsi_host* shost = scsi_host_alloc(sht, sizeof(ata_port*));
    if (!shost) {
      ata_scsi_drop_hosts(host, i);
      return -ENOMEM;
    }
    *static_cast<ata_port**>(shost_priv(shost)) = ap;
    ap->scsi_host = shost;
    shost->transportt = ata_scsi_transport_template;
    shost->max_id = 16;
    shost->max_lun = 1;
    shost->max_channel = (ap->flags & ATA_FLAG_PMP) ? SATA_PMP_MAX_PORTS - 1 : 1;
    shost->max_cmd_len = 16;
    // Deferral is the port's business: the midlayer never holds commands
    // back on its own beyond one busy answer.
    shost->max_host_blocked = 1;
    shost->unique_id = ap->print_id;
    int rc = scsi_add_host_with_dma(shost, ap->tdev, ap->host->dev);
    if (rc) {
      scsi_host_put(shost);
      ap->scsi_host = nullptr;
      ata_scsi_drop_hosts(host, i);
      return rc;
    }
  }
  return 0;
}

void ata_scsi_scan_host(ata_port* ap, int) {
  if (!ap->scsi_host) return;
  ata_link* link;
  ata_for_each_edge_link(link, ap) {
    ata_device* dev;
    ata_for_each_dev(dev, link) {
      if (!ata_dev_enabled(dev) || dev->sdev || dev->dev_class == ATA_DEV_PMP) continue;
      u32 channel = ata_is_host_link(link) ? 0 : static_cast<u32>(link->pmp);
      u32 id = ata_is_host_link(link) ? dev->devno : 0;
      scsi_device* sdev = __scsi_add_device(ap->scsi_host, channel, id, 0, nullptr);
      if (!IS_ERR(sdev)) {
        dev->sdev = sdev;
        scsi_device_put(sdev);
      }
    }
  }
}

void ata_scsi_offline_dev(ata_device* dev) {
  if (dev->sdev) scsi_device_set_state(dev->sdev, SDEV_OFFLINE);
}

void ata_scsi_remove_port(ata_port* ap) {
  if (!ap->scsi_host) return;
  scsi_remove_host(ap->scsi_host);
}

namespace {

// The unit is unbound and offline before it goes: by then the device
// record may hold a new drive, which neither the unit's last commands
// (the disk driver's cache flush) nor its removal may reach.
void ata_scsi_handle_dev_detach(ata_port* ap, ata_device* dev) {
  u32 flags = spin_lock_irqsave(ap->lock);
  dev->flags &= ~ATA_DFLAG_DETACHED;
  spin_unlock_irqrestore(ap->lock, flags);
  scsi_host* shost = ap->scsi_host;
  mutex_lock(&shost->scan_mutex);
  flags = spin_lock_irqsave(ap->lock);
  scsi_device* sdev = dev->sdev;
  dev->sdev = nullptr;
  if (sdev && scsi_device_get(sdev)) {
    ata_dev_printk(dev, KERN_WARNING, "failed to take a reference of the SCSI device\n");
    sdev = nullptr;
  }
  if (sdev) scsi_device_set_state(sdev, SDEV_OFFLINE);
  spin_unlock_irqrestore(ap->lock, flags);
  mutex_unlock(&shost->scan_mutex);
  if (!sdev) return;
  ata_dev_printk(dev, KERN_INFO, "detaching (SCSI %s)\n", sdev->name);
  scsi_remove_device(sdev);
  scsi_device_put(sdev);
}

void ata_scsi_handle_link_detach(ata_port* ap) {
  ata_link* link;
  ata_device* dev;
  ata_for_each_dev(dev, &ap->link) if (dev->flags & ATA_DFLAG_DETACHED) ata_scsi_handle_dev_detach(ap, dev);
  // Every fan-out link, also those no longer in use after the multiplier went.
  for (link = ap->pmp_link; link && link < ap->pmp_link + SATA_PMP_MAX_PORTS; ++link)
    ata_for_each_dev(dev, link) if (dev->flags & ATA_DFLAG_DETACHED) ata_scsi_handle_dev_detach(ap, dev);
}

}  // namespace

void ata_scsi_hotplug(work_struct* work) {
  ata_port* ap = container_of(to_delayed_work(work), ata_port, hotplug_task);
  if (ap->pflags & ATA_PFLAG_UNLOADING) return;
  mutex_lock(&ap->scsi_scan_mutex);
  ata_scsi_handle_link_detach(ap);
  ata_scsi_scan_host(ap, 0);
  mutex_unlock(&ap->scsi_scan_mutex);
}

// After revalidation a device may report other data (a capacity grown by
// a late protected-area unlock, say): the upper driver of every bound unit
// reads it again. The port lock guards the binding but is dropped around
// the rescan, which sleeps; the reference keeps the unit meanwhile.
void ata_scsi_dev_rescan(work_struct* work) {
  ata_port* ap = container_of(work, ata_port, scsi_rescan_task);
  ata_link* link;
  ata_device* dev;
  mutex_lock(&ap->scsi_scan_mutex);
  u32 flags = spin_lock_irqsave(ap->lock);
  ata_for_each_link(link, ap) {
    ata_for_each_dev(dev, link) {
      scsi_device* sdev = dev->sdev;
      if (!ata_dev_enabled(dev) || !sdev || scsi_device_get(sdev)) continue;
      spin_unlock_irqrestore(ap->lock, flags);
      scsi_rescan_device(&sdev->sdev_gendev);
      scsi_device_put(sdev);
      flags = spin_lock_irqsave(ap->lock);
    }
  }
  spin_unlock_irqrestore(ap->lock, flags);
  mutex_unlock(&ap->scsi_scan_mutex);
}

void ata_scsi_media_change_notify(ata_device* dev) {
  if (dev->sdev) sdev_evt_send_simple(dev->sdev, SDEV_EVT_MEDIA_CHANGE, GFP_ATOMIC);
}

}  // namespace zelvo

namespace zelvo {

// A scan asked from user space: the addressed devices (all of them for a
// wild card) are probed anew by the error handler, which this waits for.
int ata_scsi_user_scan(scsi_host* shost, u32 channel, u32 id, u32 lun) {
  constexpr u32 WILD = ~0u;
  ata_port* ap = *static_cast<ata_port**>(shost_priv(shost));
  if (!ap->ops->error_handler) return -EOPNOTSUPP;
  if (lun != 0 && lun != WILD) return -EINVAL;
  u32 devno;
  if (!ap->nr_pmp_links) {
    if (channel != 0 && channel != WILD) return -EINVAL;
    devno = id;
  } else {
    if (id != 0 && id != WILD) return -EINVAL;
    devno = channel;
  }
  int rc = 0;
  u32 flags = spin_lock_irqsave(ap->lock);
  if (devno == WILD) {
    ata_link* link;
    ata_for_each_edge_link(link, ap) {
      link->eh_info.probe_mask |= 0x3;
      link->eh_info.action |= ATA_EH_RESET;
    }
  } else if (!sata_pmp_attached(ap) && devno < ata_link_max_devices(&ap->link)) {
    ap->link.eh_info.probe_mask |= 1u << devno;
    ap->link.eh_info.action |= ATA_EH_RESET;
  } else if (sata_pmp_attached(ap) && devno < ap->nr_pmp_links) {
    // A scan also brings back a fan-out link disabled after failures.
    ata_eh_info* ehi = &ap->pmp_link[devno].eh_info;
    ehi->probe_mask |= 0x1;
    ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
  } else {
    rc = -EINVAL;
  }
  if (!rc) ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
  if (!rc) ata_port_wait_eh(ap);
  return rc;
}

}  // namespace zelvo
