// Devices and links: IDENTIFY and configuration, the protected area,
// revalidation, packed transfer-mode masks and mode setting, and SATA link
// control through the status and control registers.
#include <asm/io.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>
#include <zelvo/utility.h>

#include "libata.h"

namespace zelvo {

// ---- time ----

u32 ata_deadline(u32 from_jiffies, u32 timeout_msecs) { return from_jiffies + msecs_to_jiffies(timeout_msecs); }

void ata_msleep(ata_port* ap, u32 msecs) {
  bool owns_eh = ap && ap->host->eh_owner == get_current();
  if (owns_eh) ata_eh_release(ap);
  msleep(msecs);
  if (owns_eh) ata_eh_acquire(ap);
}

// The deadline starts after the first read, so that writes posted before
// the call have reached the controller when the time begins to run.
u32 ata_wait_register(ata_port* ap, void __iomem* reg, u32 mask, u32 val, u32 interval, u32 timeout) {
  u32 tmp = ioread32(reg);
  u32 deadline = ata_deadline(jiffies, timeout);
  while ((tmp & mask) == val && time_before(jiffies, deadline)) {
    ata_msleep(ap, interval);
    tmp = ioread32(reg);
  }
  return tmp;
}

// ---- IDENTIFY data ----

void ata_id_string(const u16* id, u8* s, u32 ofs, u32 len) {
  while (len > 0) {
    u16 c = id[ofs];
    *s++ = static_cast<u8>(c >> 8);
    *s++ = static_cast<u8>(c);
    ofs++;
    len -= len >= 2 ? 2 : len;
  }
}

void ata_id_c_string(const u16* id, u8* s, u32 ofs, u32 len) {
  ata_id_string(id, s, ofs, len - 1);
  u8* p = s + strnlen(reinterpret_cast<char*>(s), len - 1);
  while (p > s && p[-1] == ' ') p--;
  *p = '\0';
}

namespace {

bool id_has_lba(const u16* id) { return id[49] & (1 << 9); }
bool id_has_lba48(const u16* id) { return (id[83] & 0xC000) == 0x4000 && (id[83] & (1 << 10)); }
bool id_is_ata(const u16* id) { return !(id[0] & (1 << 15)); }
bool id_hpa_enabled(const u16* id) {
  if ((id[83] & 0xC000) != 0x4000 || !(id[82] & (1 << 10))) return false;
  return id[85] & (1 << 10);
}
u32 id_major_version(const u16* id) {
  if (id[80] == 0xFFFF) return 0;
  u32 mver = 14;
  while (mver >= 1 && !(id[80] & (1u << mver))) mver--;
  return mver;
}
bool id_is_sata(const u16* id) { return id[222] != 0 && (id[222] >> 12) == 1; }

}  // namespace

u32 ata_id_major_version(const u16* id) { return id_major_version(id); }

u64 ata_id_n_sectors(const u16* id) {
  if (id_has_lba(id)) {
    if (id_has_lba48(id)) return u64(id[100]) | u64(id[101]) << 16 | u64(id[102]) << 32 | u64(id[103]) << 48;
    return u64(id[60]) | u64(id[61]) << 16;
  }
  if (id[53] & 1) return u64(id[54]) * id[55] * id[56];
  return u64(id[1]) * id[3] * id[6];
}

u32 ata_do_dev_read_id(ata_device* dev, ata_taskfile* tf, u16* id) {
  return ata_exec_internal(dev, tf, nullptr, DMA_FROM_DEVICE_DIR, id, sizeof(u16) * ATA_ID_WORDS, 0);
}

int ata_dev_read_id(ata_device* dev, u32* p_class, u32 flags, u16* id) {
  ata_port* ap = dev->link->ap;
  u32 cls = *p_class;
  bool may_fallback = true, tried_spinup = false;
  const char* reason = nullptr;
  u32 err_mask = 0;
  int rc;
  for (;;) {
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    switch (cls) {
      case ATA_DEV_SEMB: cls = ATA_DEV_ATA; [[fallthrough]];
      case ATA_DEV_ATA: tf.command = ATA_CMD_ID_ATA; break;
      case ATA_DEV_ATAPI: tf.command = ATA_CMD_ID_ATAPI; break;
      default:
        rc = -ENODEV;
        reason = "unsupported class";
        goto err_out;
    }
    tf.protocol = ATA_PROT_PIO;
    err_mask = ap->ops->read_id ? ap->ops->read_id(dev, &tf, id) : ata_do_dev_read_id(dev, &tf, id);
    if (err_mask) {
      if (err_mask & AC_ERR_NODEV_HINT) return -ENOENT;
      if ((err_mask == AC_ERR_DEV) && (tf.feature & ATA_ABORTED)) {
        if (may_fallback) {
          may_fallback = false;
          cls = cls == ATA_DEV_ATA ? ATA_DEV_ATAPI : ATA_DEV_ATA;
          continue;
        }
        return -ENOENT;
      }
      rc = -EIO;
      reason = "I/O error";
      goto err_out;
    }
    rc = -EINVAL;
    reason = "device reports invalid type";
    if (cls == ATA_DEV_ATA) {
      if (!id_is_ata(id) && !ata_id_is_cfa(id)) goto err_out;
      if (ap->host->flags & ATA_HOST_IGNORE_ATA) return -ENOENT;
    } else if (id_is_ata(id)) {
      goto err_out;
    }
    if (!tried_spinup && (id[2] == 0x37C8 || id[2] == 0x738C)) {
      tried_spinup = true;
      err_mask = ata_dev_set_feature(dev, SETFEATURES_SPINUP, 0);
      if (err_mask && id[2] != 0x738C) {
        rc = -EIO;
        reason = "SPINUP failed";
        goto err_out;
      }
      if (id[2] == 0x37C8) continue;
    }
    if ((flags & ATA_READID_POSTRESET) && cls == ATA_DEV_ATA && (id_major_version(id) < 4 || !id_has_lba(id))) {
      ata_taskfile t;
      ata_tf_init(dev, &t);
      u16 sectors = id[6], heads = id[3];
      if (sectors < 1 || sectors > 255 || heads < 1 || heads > 16) err_mask = AC_ERR_INVALID;
      else {
        t.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
        t.protocol = ATA_PROT_NODATA;
        t.command = ATA_CMD_INIT_DEV_PARAMS;
        t.nsect = static_cast<u8>(sectors);
        t.device |= static_cast<u8>((heads - 1) & 0xF);
        err_mask = ata_exec_internal(dev, &t, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
        if (err_mask == AC_ERR_DEV && (t.feature & ATA_ABORTED)) err_mask = 0;
      }
      if (err_mask) {
        rc = -EIO;
        reason = "INIT_DEV_PARAMS failed";
        goto err_out;
      }
      flags &= ~ATA_READID_POSTRESET;
      continue;
    }
    *p_class = cls;
    return 0;
  }
err_out:
  if (ap->msg_enable & 0x8)
    ata_dev_printk(dev, KERN_WARNING, "failed to IDENTIFY (%s, err_mask=0x%x)\n", reason, err_mask);
  return rc;
}

int ata_dev_reread_id(ata_device* dev, u32 readid_flags) {
  u32 cls = dev->dev_class;
  u16* id = reinterpret_cast<u16*>(dev->link->ap->sector_buf);
  int rc = ata_dev_read_id(dev, &cls, readid_flags, id);
  if (rc) return rc;
  if (dev->dev_class != cls) {
    ata_dev_printk(dev, KERN_INFO, "class mismatch %d != %d\n", dev->dev_class, cls);
    return -ENODEV;
  }
  u8 a[41], b[41];
  ata_id_c_string(dev->id, a, ATA_ID_PROD, sizeof a);
  ata_id_c_string(id, b, ATA_ID_PROD, sizeof b);
  if (strcmp(reinterpret_cast<char*>(a), reinterpret_cast<char*>(b))) {
    ata_dev_printk(dev, KERN_INFO, "model number mismatch '%s' != '%s'\n", a, b);
    return -ENODEV;
  }
  u8 sa[21], sb[21];
  ata_id_c_string(dev->id, sa, ATA_ID_SERNO, sizeof sa);
  ata_id_c_string(id, sb, ATA_ID_SERNO, sizeof sb);
  if (strcmp(reinterpret_cast<char*>(sa), reinterpret_cast<char*>(sb))) {
    ata_dev_printk(dev, KERN_INFO, "serial number mismatch '%s' != '%s'\n", sa, sb);
    return -ENODEV;
  }
  memcpy(dev->id, id, sizeof dev->id);
  return 0;
}

namespace {

int ata_read_native_max_address(ata_device* dev, u64* max_sectors) {
  bool lba48 = id_has_lba48(dev->id);
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  if (lba48) {
    tf.command = ATA_CMD_READ_NATIVE_MAX_EXT;
    tf.flags |= ATA_TFLAG_LBA48;
  } else {
    tf.command = ATA_CMD_READ_NATIVE_MAX;
  }
  tf.protocol = ATA_PROT_NODATA;
  tf.device |= ATA_LBA;
  u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
  if (err_mask) {
    ata_dev_printk(dev, KERN_WARNING, "failed to read native max address (err_mask=0x%x)\n", err_mask);
    if (err_mask == AC_ERR_DEV && (tf.feature & ATA_ABORTED)) return -EACCES;
    return -EIO;
  }
  *max_sectors = (lba48 ? ata_tf_to_lba48(&tf) : ata_tf_to_lba(&tf)) + 1;
  if (dev->horkage & HORK_HPA_SIZE) (*max_sectors)--;
  return 0;
}

int ata_set_max_sectors(ata_device* dev, u64 new_sectors) {
  bool lba48 = id_has_lba48(dev->id);
  ata_taskfile tf;
  new_sectors--;
  ata_tf_init(dev, &tf);
  tf.flags |= ATA_TFLAG_DEVICE | ATA_TFLAG_ISADDR;
  if (lba48) {
    tf.command = ATA_CMD_SET_MAX_EXT;
    tf.flags |= ATA_TFLAG_LBA48;
    tf.hob_lbal = static_cast<u8>(new_sectors >> 24);
    tf.hob_lbam = static_cast<u8>(new_sectors >> 32);
    tf.hob_lbah = static_cast<u8>(new_sectors >> 40);
  } else {
    tf.command = ATA_CMD_SET_MAX;
    tf.device |= static_cast<u8>((new_sectors >> 24) & 0xF);
  }
  tf.protocol = ATA_PROT_NODATA;
  tf.device |= ATA_LBA;
  tf.lbal = static_cast<u8>(new_sectors);
  tf.lbam = static_cast<u8>(new_sectors >> 8);
  tf.lbah = static_cast<u8>(new_sectors >> 16);
  u32 err_mask = ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
  if (err_mask) {
    ata_dev_printk(dev, KERN_WARNING, "failed to set max address (err_mask=0x%x)\n", err_mask);
    if (err_mask == AC_ERR_DEV && (tf.feature & (ATA_ABORTED | ATA_IDNF))) return -EACCES;
    return -EIO;
  }
  return 0;
}

int ata_hpa_resize(ata_device* dev) {
  bool print_info = dev->link->eh_context.i.flags & ATA_EHI_PRINTINFO;
  bool unlock = libata_ignore_hpa || (dev->flags & ATA_DFLAG_UNLOCK_HPA);
  u64 sectors = ata_id_n_sectors(dev->id);
  if (dev->dev_class != ATA_DEV_ATA || !id_has_lba(dev->id) || !id_hpa_enabled(dev->id) ||
      (dev->horkage & HORK_BROKEN_HPA))
    return 0;
  u64 native = 0;
  int rc = ata_read_native_max_address(dev, &native);
  if (rc) {
    if (rc == -EACCES || !unlock) {
      ata_dev_printk(dev, KERN_WARNING, "HPA support seems broken, skipping HPA handling\n");
      dev->horkage |= HORK_BROKEN_HPA;
      if (rc == -EACCES) rc = 0;
    }
    return rc;
  }
  dev->n_native_sectors = native;
  if (native <= sectors || !unlock) {
    if (print_info && native > sectors)
      ata_dev_printk(dev, KERN_INFO, "HPA detected: current %llu, native %llu\n",
                     static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(native));
    else if (native < sectors)
      ata_dev_printk(dev, KERN_WARNING, "native sectors (%llu) is smaller than sectors (%llu)\n",
                     static_cast<unsigned long long>(native), static_cast<unsigned long long>(sectors));
    return 0;
  }
  rc = ata_set_max_sectors(dev, native);
  if (rc == -EACCES) {
    ata_dev_printk(dev, KERN_WARNING, "device aborted resize (%llu -> %llu), skipping HPA handling\n",
                   static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(native));
    dev->horkage |= HORK_BROKEN_HPA;
    return 0;
  }
  if (rc) return rc;
  rc = ata_dev_reread_id(dev, 0);
  if (rc) {
    ata_dev_printk(dev, KERN_ERR, "failed to re-read IDENTIFY data after HPA resizing\n");
    return rc;
  }
  if (print_info) {
    u64 new_sectors = ata_id_n_sectors(dev->id);
    ata_dev_printk(dev, KERN_INFO, "HPA unlocked: %llu -> %llu, native %llu\n",
                   static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(new_sectors),
                   static_cast<unsigned long long>(native));
  }
  return 0;
}

}  // namespace

namespace {

// Queued commands: the depth the host and the drive agree on goes into
// desc for the identification line; drives that advertise auto-activate
// get it switched on when the port can use it.
int ata_dev_config_ncq(ata_device* dev, char* desc, size_t desc_sz) {
  ata_port* ap = dev->link->ap;
  const u16* id = dev->id;
  desc[0] = '\0';
  // Word 76 reads 0 or all ones on drives that do not report it.
  if (id[76] == 0 || id[76] == 0xFFFF || !(id[76] & (1 << 8))) return 0;
  if (dev->horkage & HORK_NONCQ) {
    snprintf(desc, desc_sz, "NCQ (not used)");
    return 0;
  }
  int hdepth = 0;
  if (ap->flags & ATA_FLAG_NCQ) {
    hdepth = ap->scsi_host ? min(ap->scsi_host->can_queue, static_cast<int>(ATA_MAX_QUEUE) - 1) : 1;
    dev->flags |= ATA_DFLAG_NCQ;
  }
  const char* aa_desc = "";
  if (!(dev->horkage & HORK_BROKEN_FPDMA_AA) && (ap->flags & ATA_FLAG_FPDMA_AA) && (id[78] & (1 << 2))) {
    u32 err_mask = ata_dev_set_feature(dev, SETFEATURES_SATA_ENABLE, SATA_FPDMA_AA);
    if (err_mask) {
      ata_dev_printk(dev, KERN_ERR, "failed to enable AA (error_mask=0x%x)\n", err_mask);
      if (err_mask != AC_ERR_DEV) {
        dev->horkage |= HORK_BROKEN_FPDMA_AA;
        return -EIO;
      }
    } else {
      aa_desc = ", AA";
    }
  }
  int ddepth = (id[75] & 0x1F) + 1;
  if (hdepth >= ddepth) snprintf(desc, desc_sz, "NCQ (depth %d)%s", ddepth, aa_desc);
  else snprintf(desc, desc_sz, "NCQ (depth %d/%d)%s", hdepth, ddepth, aa_desc);
  return 0;
}

}  // namespace

namespace {

// Device Sleep: its timings come from the SATA settings page of the
// Identify Device Data log.
void ata_dev_config_devslp(ata_device* dev) {
  u8* buf = dev->link->ap->sector_buf;
  dev->flags |= ATA_DFLAG_DEVSLP;
  u32 err_mask = ata_read_log_page(dev, ATA_LOG_IDENTIFY_DEVICE, ATA_LOG_SATA_SETTINGS, buf, 1);
  if (err_mask) {
    ata_dev_printk(dev, KERN_DEBUG, "failed to get Identify Device Data, Emask 0x%x\n", err_mask);
    return;
  }
  memcpy(dev->devslp_timing, buf + ATA_LOG_DEVSLP_OFFSET, sizeof dev->devslp_timing);
}

}  // namespace

int ata_dev_configure(ata_device* dev) {
  ata_port* ap = dev->link->ap;
  ata_eh_context* ehc = &dev->link->eh_context;
  bool print_info = ehc->i.flags & ATA_EHI_PRINTINFO;
  const u16* id = dev->id;
  if (!ata_dev_enabled(dev)) return 0;
  dev->horkage |= ata_dev_blacklisted(dev);
  ata_force_horkage(dev);
  if (dev->horkage & HORK_DISABLE) {
    ata_dev_printk(dev, KERN_INFO, "unsupported device, disabling\n");
    ata_dev_disable(dev);
    return 0;
  }
  if (dev->dev_class == ATA_DEV_ATAPI && (!atapi_enabled || (ap->flags & ATA_FLAG_NO_ATAPI))) {
    ata_dev_printk(dev, KERN_WARNING, "WARNING: ATAPI is %s, device ignored\n",
                   !atapi_enabled ? "disabled" : "not supported with this driver");
    ata_dev_disable(dev);
    return 0;
  }
  // A link the drive cannot keep above 1.5 Gbps is reset at that speed.
  ata_link* plink = ata_dev_phys_link(dev);
  if (sata_scr_valid(plink) && (dev->horkage & HORK_1_5_GBPS) && plink->sata_spd_limit > 1) {
    plink->sata_spd_limit = 1;
    if (plink->sata_spd > 1) {
      ata_dev_printk(dev, KERN_INFO, "applying link speed limit horkage to %s\n", "1.5 Gbps");
      return -EAGAIN;
    }
  }
  int rc = ata_hpa_resize(dev);
  if (rc) return rc;
  dev->flags &= ~ATA_DFLAG_CFG_MASK;
  dev->max_sectors = 0;
  dev->cdb_len = 0;
  dev->n_sectors = 0;
  dev->cylinders = dev->heads = dev->sectors = 0;
  dev->multi_count = 0;
  u32 xfer_mask = ata_id_xfermask(id);
  u8 fwrevbuf[9], modelbuf[41];
  ata_id_c_string(id, fwrevbuf, ATA_ID_FW_REV, sizeof fwrevbuf);
  ata_id_c_string(id, modelbuf, ATA_ID_PROD, sizeof modelbuf);
  if (dev->dev_class == ATA_DEV_ATA) {
    char revbuf[8];
    if (ata_id_is_cfa(id)) snprintf(revbuf, 7, "CFA");
    else snprintf(revbuf, 7, "ATA-%d", id_major_version(id));
    dev->n_sectors = ata_id_n_sectors(id);
    if ((id[47] >> 8) == 0x80 && (id[59] & 0x100)) {
      u32 max = id[47] & 0xFF, cnt = id[59] & 0xFF;
      if (max && !(max & (max - 1)) && cnt && !(cnt & (cnt - 1)) && cnt <= max) dev->multi_count = cnt;
    }
    if (id_has_lba(id)) {
      const char* lba_desc = "LBA";
      dev->flags |= ATA_DFLAG_LBA;
      if (id_has_lba48(id)) {
        dev->flags |= ATA_DFLAG_LBA48;
        lba_desc = "LBA48";
        if (dev->n_sectors >= (1ull << 28) && (id[83] & (1 << 13))) dev->flags |= ATA_DFLAG_FLUSH_EXT;
      }
      char ncq_desc[24];
      rc = ata_dev_config_ncq(dev, ncq_desc, sizeof ncq_desc);
      if (rc) return rc;
      if (print_info) {
        ata_dev_printk(dev, KERN_INFO, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
        ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u: %s %s\n",
                       static_cast<unsigned long long>(dev->n_sectors), dev->multi_count, lba_desc, ncq_desc);
      }
    } else {
      dev->cylinders = id[1];
      dev->heads = id[3];
      dev->sectors = id[6];
      if ((id[53] & 1) && id[54] && id[55] && id[56]) {
        dev->cylinders = id[54];
        dev->heads = id[55];
        dev->sectors = id[56];
      }
      if (print_info) {
        ata_dev_printk(dev, KERN_INFO, "%s: %s, %s, max %s\n", revbuf, modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
        ata_dev_printk(dev, KERN_INFO, "%llu sectors, multi %u, CHS %u/%u/%u\n",
                       static_cast<unsigned long long>(dev->n_sectors), dev->multi_count, dev->cylinders,
                       dev->heads, dev->sectors);
      }
    }
    if (id[78] & (1 << 8)) ata_dev_config_devslp(dev);
    dev->cdb_len = 16;
  } else if (dev->dev_class == ATA_DEV_ATAPI) {
    u32 len = (id[0] & 3) == 0 ? 12 : (id[0] & 3) == 1 ? 16 : 0;
    if (!len) {
      ata_dev_printk(dev, KERN_WARNING, "unsupported CDB len\n");
      return -EINVAL;
    }
    dev->cdb_len = len;
    if ((id[0] & 0x60) == 0x20) dev->flags |= ATA_DFLAG_CDB_INTR;
    // Bridges whose packet DMA needs the direction say so from ATA/ATAPI-7 on.
    if (atapi_dmadir || (id_major_version(id) >= 7 && (id[62] & 0x8000))) dev->flags |= ATA_DFLAG_DMADIR;
    if (id[77] & (1 << 4)) dev->flags |= ATA_DFLAG_DA;
    if (print_info) ata_dev_printk(dev, KERN_INFO, "ATAPI: %s, %s, max %s\n", modelbuf, fwrevbuf, ata_mode_string(xfer_mask));
  }
  dev->max_sectors = (dev->flags & ATA_DFLAG_LBA48) ? 65535 : 256;
  if (ap->cbl == ATA_CBL_SATA && !id_is_sata(id) && !(dev->horkage & HORK_BRIDGE_OK)) {
    if (print_info) ata_dev_printk(dev, KERN_INFO, "applying bridge limits\n");
    dev->udma_mask &= 0x3F;
    dev->max_sectors = 256;
  }
  if (dev->horkage & HORK_MAX_SEC_128) dev->max_sectors = min<u32>(128, dev->max_sectors);
  if (dev->horkage & HORK_MAX_SEC_LBA48) dev->max_sectors = 65535;
  if (ap->ops->dev_config) ap->ops->dev_config(dev);
  if (print_info && (dev->horkage & HORK_DIAGNOSTIC)) {
    ata_dev_printk(dev, KERN_WARNING, "Drive reports diagnostics failure. This may indicate a drive\n");
    ata_dev_printk(dev, KERN_WARNING, "fault or invalid emulation. Contact drive vendor for information.\n");
  }
  if (print_info && (dev->horkage & HORK_FIRMWARE_WARN)) {
    ata_dev_printk(dev, KERN_WARNING, "WARNING: device requires firmware update to be fully functional\n");
    ata_dev_printk(dev, KERN_WARNING, "         contact the vendor or visit %s\n", "file:///usr/share/doc/zelvo/ata");
  }
  return 0;
}

int ata_dev_revalidate(ata_device* dev, u32 new_class, u32 readid_flags) {
  u64 n_sectors = dev->n_sectors, n_native_sectors = dev->n_native_sectors;
  int rc;
  if (!ata_dev_enabled(dev)) return -ENODEV;
  if (ata_class_enabled(new_class) && new_class != ATA_DEV_ATA && new_class != ATA_DEV_ATAPI &&
      new_class != ATA_DEV_SEMB) {
    ata_dev_printk(dev, KERN_INFO, "class mismatch %u != %u\n", dev->dev_class, new_class);
    rc = -ENODEV;
    goto fail;
  }
  rc = ata_dev_reread_id(dev, readid_flags);
  if (rc) goto fail;
  rc = ata_dev_configure(dev);
  if (rc) goto fail;
  if (dev->dev_class != ATA_DEV_ATA || !n_sectors || dev->n_sectors == n_sectors) return 0;
  ata_dev_printk(dev, KERN_WARNING, "n_sectors mismatch %llu != %llu\n", static_cast<unsigned long long>(n_sectors),
                 static_cast<unsigned long long>(dev->n_sectors));
  if (dev->n_native_sectors == n_native_sectors && dev->n_sectors > n_sectors &&
      dev->n_sectors == n_native_sectors) {
    ata_dev_printk(dev, KERN_WARNING, "new n_sectors matches native, probably late HPA unlock, n_sectors updated\n");
    return 0;
  }
  if (dev->n_native_sectors == n_native_sectors && dev->n_sectors < n_sectors && n_sectors == n_native_sectors &&
      !(dev->horkage & HORK_BROKEN_HPA)) {
    ata_dev_printk(dev, KERN_WARNING, "old n_sectors matches native, probably late HPA lock, will try to unlock HPA\n");
    dev->flags |= ATA_DFLAG_UNLOCK_HPA;
    rc = -EIO;
  } else {
    rc = -ENODEV;
  }
  dev->n_sectors = n_sectors;
  dev->n_native_sectors = n_native_sectors;
fail:
  ata_dev_printk(dev, KERN_ERR, "revalidation failed (errno=%d)\n", rc);
  return rc;
}

// ---- transfer modes ----

namespace {

struct xfer_shift_entry {
  u32 shift, bits;
  u8 base;
};
const xfer_shift_entry xfer_shift_tbl[] = {
    {ATA_SHIFT_PIO, ATA_NR_PIO_MODES, XFER_PIO_0},
    {ATA_SHIFT_MWDMA, ATA_NR_MWDMA_MODES, XFER_MW_DMA_0},
    {ATA_SHIFT_UDMA, ATA_NR_UDMA_MODES, XFER_UDMA_0},
};

int fls32(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

}  // namespace

u32 ata_pack_xfermask(u32 pio_mask, u32 mwdma_mask, u32 udma_mask) {
  return ((pio_mask << ATA_SHIFT_PIO) & ATA_MASK_PIO) | ((mwdma_mask << ATA_SHIFT_MWDMA) & ATA_MASK_MWDMA) |
         ((udma_mask << ATA_SHIFT_UDMA) & ATA_MASK_UDMA);
}

void ata_unpack_xfermask(u32 xfer_mask, u32* pio_mask, u32* mwdma_mask, u32* udma_mask) {
  if (pio_mask) *pio_mask = (xfer_mask & ATA_MASK_PIO) >> ATA_SHIFT_PIO;
  if (mwdma_mask) *mwdma_mask = (xfer_mask & ATA_MASK_MWDMA) >> ATA_SHIFT_MWDMA;
  if (udma_mask) *udma_mask = (xfer_mask & ATA_MASK_UDMA) >> ATA_SHIFT_UDMA;
}

u8 ata_xfer_mask2mode(u32 xfer_mask) {
  int highbit = fls32(xfer_mask) - 1;
  for (const auto& ent : xfer_shift_tbl)
    if (highbit >= static_cast<int>(ent.shift) && highbit < static_cast<int>(ent.shift + ent.bits))
      return static_cast<u8>(ent.base + highbit - ent.shift);
  return 0xFF;
}

u32 ata_xfer_mode2mask(u8 xfer_mode) {
  for (const auto& ent : xfer_shift_tbl)
    if (xfer_mode >= ent.base && xfer_mode < ent.base + ent.bits)
      return ((2u << (ent.shift + xfer_mode - ent.base)) - 1) & ~((1u << ent.shift) - 1);
  return 0;
}

int ata_xfer_mode2shift(u8 xfer_mode) {
  for (const auto& ent : xfer_shift_tbl)
    if (xfer_mode >= ent.base && xfer_mode < ent.base + ent.bits) return static_cast<int>(ent.shift);
  return -1;
}

const char* ata_mode_string(u32 xfer_mask) {
  static const char* const xfer_mode_str[] = {
      "PIO0", "PIO1", "PIO2", "PIO3", "PIO4", "PIO5", "PIO6", "MWDMA0", "MWDMA1", "MWDMA2", "MWDMA3", "MWDMA4",
      "UDMA/16", "UDMA/25", "UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100", "UDMA/133", "UDMA7",
  };
  int highbit = fls32(xfer_mask) - 1;
  if (highbit >= 0 && highbit < static_cast<int>(sizeof xfer_mode_str / sizeof xfer_mode_str[0]))
    return xfer_mode_str[highbit];
  return "<n/a>";
}

u32 ata_id_xfermask(const u16* id) {
  u32 pio_mask, mwdma_mask, udma_mask = 0;
  if (id[53] & 2) {
    pio_mask = id[64] & 0x03;
    pio_mask <<= 3;
    pio_mask |= 0x7;
  } else {
    u8 mode = static_cast<u8>(id[51] >> 8);
    pio_mask = mode < 5 ? (2u << mode) - 1 : 1;
  }
  mwdma_mask = id[63] & 0x07;
  if (id[53] & 4) udma_mask = id[88] & 0xFF;
  return ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
}

ata_device* ata_dev_pair(ata_device* adev) {
  ata_link* link = adev->link;
  ata_device* pair = &link->device[1 - adev->devno];
  if (ata_link_max_devices(link) < 2 || !ata_dev_enabled(pair)) return nullptr;
  return pair;
}

bool ata_pio_need_iordy(const ata_device* adev) {
  const ata_port* ap = adev->link->ap;
  // IORDY can hang some controllers while an empty port is reset.
  if (ap->pflags & ATA_PFLAG_RESETTING) return false;
  if (ap->flags & ATA_FLAG_NO_IORDY) return false;
  if (ata_id_is_cfa(adev->id) && (adev->pio_mode == XFER_PIO_5 || adev->pio_mode == XFER_PIO_6)) return false;
  if (adev->pio_mode > XFER_PIO_2) return true;
  return ata_id_has_iordy(adev->id);
}

namespace {

inline constexpr u32 ATA_MASK_CFA_ADVANCED = 0xC60;  // PIO5-6, MWDMA3-4
inline constexpr u32 ATA_MASK_UDMA_ABOVE_33 = 0xF8000;  // UDMA3-7

// What the device's IDENTIFY data says about the cable it sits on.
bool ata_dev_shows_80wire(const ata_device* dev) {
  const u16* id = dev->id;
  if (ata_id_is_sata(id)) return true;
  if (dev->horkage & HORK_IVB) return id[93] & 0x2000;
  return static_cast<s16>(id[93]) >= 0x6000;
}

// Whether the port's cable limits UDMA to mode 2.
bool ata_cable_is_40wire(ata_port* ap) {
  switch (ap->cbl) {
    case ATA_CBL_PATA40: return true;
    case ATA_CBL_PATA80:
    case ATA_CBL_PATA40_SHORT:
    case ATA_CBL_SATA: return false;
    default: break;
  }
  ata_link* link;
  ata_device* dev;
  ata_for_each_edge_link(link, ap) {
    ata_for_each_dev(dev, link) {
      if (ata_dev_enabled(dev) && ata_dev_shows_80wire(dev)) return false;
    }
  }
  return true;
}

// PIO modes a controller without IORDY may use with this device.
u32 ata_pio_mask_no_iordy(const ata_device* dev) {
  const u16* id = dev->id;
  if ((id[53] & 2) && id[67] >= 1 && id[67] <= 240) return 0x7;
  return 0x3;
}

void ata_dev_xfermask(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  ata_host* host = ap->host;
  u32 xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
  xfer_mask &= ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
  xfer_mask &= ata_id_xfermask(dev->id);
  // The CompactFlash advanced modes are not allowed on a shared cable.
  if (ata_dev_pair(dev)) xfer_mask &= ~ATA_MASK_CFA_ADVANCED;
  if (((ap->flags & ATA_FLAG_PIO_POLLING) && (dev->flags & ATA_DFLAG_CDB_INTR)) || (dev->horkage & HORK_NODMA)) {
    xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
    ata_dev_printk(dev, KERN_WARNING, "device is on DMA blacklist, disabling DMA\n");
  }
  if ((host->flags & ATA_HOST_SIMPLEX) && host->simplex_claimed && host->simplex_claimed != ap) {
    xfer_mask &= ~(ATA_MASK_MWDMA | ATA_MASK_UDMA);
    ata_dev_printk(dev, KERN_WARNING, "simplex DMA is claimed by other device, disabling DMA\n");
  }
  if (ap->flags & ATA_FLAG_NO_IORDY) xfer_mask &= ata_pio_mask_no_iordy(dev);
  if (ap->ops->mode_filter) xfer_mask = ap->ops->mode_filter(dev, xfer_mask);
  if ((xfer_mask & ATA_MASK_UDMA_ABOVE_33) && ata_cable_is_40wire(ap)) {
    ata_dev_printk(dev, KERN_WARNING, "limited to UDMA/33 due to 40-wire cable\n");
    xfer_mask &= ~ATA_MASK_UDMA_ABOVE_33;
  }
  xfer_mask = ata_force_xfermask(dev, xfer_mask);
  ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
}

// Whether libata.dma lets this kind of device use DMA.
bool ata_dma_allowed_by_option(const ata_device* dev) {
  if (ata_id_is_cfa(dev->id)) return libata_dma_mask & 4;
  if (dev->dev_class == ATA_DEV_ATAPI) return libata_dma_mask & 2;
  return libata_dma_mask & 1;
}

// SET FEATURES with the chosen mode; no command at all for a device that
// can neither use IORDY nor needs a mode named.
u32 ata_dev_set_xfermode(ata_device* dev) {
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.command = ATA_CMD_SET_FEATURES;
  tf.feature = SETFEATURES_XFER;
  // Some controllers and packet devices misbehave on an interrupt right
  // after a mode change.
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_POLLING;
  tf.protocol = ATA_PROT_NODATA;
  if (ata_pio_need_iordy(dev)) tf.nsect = dev->xfer_mode;
  else if (ata_id_has_iordy(dev->id)) tf.nsect = 0x01;  // PIO default mode without IORDY
  else return 0;
  return ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
}

// A device that refused a mode it can hardly name, or the best one it
// reports, still runs in it.
bool ata_xfermode_error_tolerated(const ata_device* dev) {
  const u16* id = dev->id;
  if (dev->xfer_shift == ATA_SHIFT_PIO) {
    if (ata_id_is_cfa(id)) return true;
    if (id_major_version(id) == 0 && dev->pio_mode <= XFER_PIO_2) return true;
    if (!ata_id_has_iordy(id) && dev->pio_mode <= XFER_PIO_2) return true;
  }
  if (dev->xfer_shift == ATA_SHIFT_MWDMA && dev->xfer_mode == XFER_MW_DMA_0 && (id[63] & 0x100)) return true;
  return dev->xfer_mode == ata_xfer_mask2mode(ata_id_xfermask(id));
}

}  // namespace

int ata_dev_set_mode_one(ata_device* dev) {
  ata_port* ap = dev->link->ap;
  ata_eh_context* ehc = &dev->link->eh_context;
  const char* dev_err_whine = "";
  bool nosetxfer = false;
  dev->flags &= ~ATA_DFLAG_PIO;
  if (dev->xfer_shift == ATA_SHIFT_PIO) dev->flags |= ATA_DFLAG_PIO;
  if (dev->horkage & HORK_NOSETXFER) {
    if ((ap->flags & ATA_FLAG_SATA) && ata_id_is_sata(dev->id)) {
      nosetxfer = true;
      dev_err_whine = " (SET_XFERMODE skipped)";
    } else {
      ata_dev_printk(dev, KERN_WARNING, "NOSETXFER but PATA detected - can't skip SETXFER, might malfunction\n");
    }
  }
  u32 err_mask = nosetxfer ? 0 : ata_dev_set_xfermode(dev);
  if (err_mask & ~AC_ERR_DEV) goto fail;
  ehc->i.flags |= ATA_EHI_POST_SETMODE;
  {
    int rc = ata_dev_revalidate(dev, ATA_DEV_UNKNOWN, 0);
    ehc->i.flags &= ~ATA_EHI_POST_SETMODE;
    if (rc) return rc;
  }
  if (err_mask) {
    if (!ata_xfermode_error_tolerated(dev)) goto fail;
    dev_err_whine = " (device error ignored)";
  }
  ata_dev_printk(dev, KERN_INFO, "configured for %s%s\n", ata_mode_string(ata_xfer_mode2mask(dev->xfer_mode)),
                 dev_err_whine);
  return 0;
fail:
  ata_dev_printk(dev, KERN_ERR, "failed to set xfermode (err_mask=0x%x)\n", err_mask);
  return -EIO;
}

int ata_do_set_mode(ata_link* link, ata_device** r_failed_dev) {
  ata_port* ap = link->ap;
  ata_device* dev;
  int rc = 0, used_dma = 0, found = 0;
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    ata_dev_xfermask(dev);
    u32 pio_mask = ata_pack_xfermask(dev->pio_mask, 0, 0);
    u32 dma_mask = ata_pack_xfermask(0, dev->mwdma_mask, dev->udma_mask);
    dev->pio_mode = ata_xfer_mask2mode(pio_mask);
    dev->dma_mode = ata_dma_allowed_by_option(dev) ? ata_xfer_mask2mode(dma_mask) : 0xFF;
    found = 1;
    if (ata_dma_enabled(dev)) used_dma = 1;
  }
  if (!found) return 0;
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    if (dev->pio_mode == 0xFF) {
      ata_dev_printk(dev, KERN_WARNING, "no PIO support\n");
      *r_failed_dev = dev;
      return -EINVAL;
    }
    dev->xfer_mode = dev->pio_mode;
    dev->xfer_shift = ATA_SHIFT_PIO;
    if (ap->ops->set_piomode) ap->ops->set_piomode(ap, dev);
  }
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev) || !ata_dma_enabled(dev)) continue;
    dev->xfer_mode = dev->dma_mode;
    dev->xfer_shift = static_cast<u8>(ata_xfer_mode2shift(dev->dma_mode));
    if (ap->ops->set_dmamode) ap->ops->set_dmamode(ap, dev);
  }
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    rc = ata_dev_set_mode_one(dev);
    if (rc) {
      *r_failed_dev = dev;
      return rc;
    }
  }
  if (used_dma && (ap->host->flags & ATA_HOST_SIMPLEX)) ap->host->simplex_claimed = ap;
  return 0;
}

int ata_set_mode(ata_link* link, ata_device** r_failed_dev) {
  ata_port* ap = link->ap;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev;
  // A device whose transfers were verified since its newest error: that
  // error no longer counts as one of an unverified mode.
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev) || (dev->flags & ATA_DFLAG_DUBIOUS_XFER)) continue;
    ata_ering_entry* ent = &dev->ering.ring[dev->ering.cursor];
    if (ent->err_mask) ent->eflags &= ~ATA_EFLAG_DUBIOUS_XFER;
  }
  int rc = ap->ops->set_mode ? ap->ops->set_mode(link, r_failed_dev) : ata_do_set_mode(link, r_failed_dev);
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    bool ncq = (dev->flags & (ATA_DFLAG_NCQ | ATA_DFLAG_NCQ_OFF)) == ATA_DFLAG_NCQ;
    if (dev->xfer_mode != ehc->saved_xfer_mode[dev->devno] || ncq != !!(ehc->saved_ncq_enabled & (1u << dev->devno)))
      dev->flags |= ATA_DFLAG_DUBIOUS_XFER;
  }
  return rc;
}

int ata_down_xfermask_limit(ata_device* dev, u32 sel) {
  bool quiet = sel & ATA_DNXFER_QUIET;
  sel &= ~ATA_DNXFER_QUIET;
  u32 xfer_mask = ata_pack_xfermask(dev->pio_mask, dev->mwdma_mask, dev->udma_mask);
  if (!xfer_mask) return -EINVAL;
  u32 orig_mask = xfer_mask;
  u32 pio_mask, mwdma_mask, udma_mask;
  ata_unpack_xfermask(xfer_mask, &pio_mask, &mwdma_mask, &udma_mask);
  switch (sel) {
    case ATA_DNXFER_PIO: {
      int highbit = fls32(pio_mask) - 1;
      pio_mask &= ~(1u << highbit);
      break;
    }
    case ATA_DNXFER_DMA:
      // Losing the last mode of a class is not a step down.
      if (udma_mask) {
        udma_mask &= ~(1u << (fls32(udma_mask) - 1));
        if (!udma_mask) return -ENOENT;
      } else if (mwdma_mask) {
        mwdma_mask &= ~(1u << (fls32(mwdma_mask) - 1));
        if (!mwdma_mask) return -ENOENT;
      }
      break;
    case ATA_DNXFER_40C: udma_mask &= 0x7; break;
    case ATA_DNXFER_FORCE_PIO0: pio_mask &= 1; [[fallthrough]];
    case ATA_DNXFER_FORCE_PIO:
      mwdma_mask = 0;
      udma_mask = 0;
      break;
    default: return -EINVAL;
  }
  xfer_mask &= ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
  if (!(xfer_mask & ATA_MASK_PIO) || xfer_mask == orig_mask) return -ENOENT;
  if (!quiet) {
    char buf[32];
    if (xfer_mask & (ATA_MASK_MWDMA | ATA_MASK_UDMA))
      snprintf(buf, sizeof buf, "%s:%s", ata_mode_string(xfer_mask), ata_mode_string(xfer_mask & ATA_MASK_PIO));
    else snprintf(buf, sizeof buf, "%s", ata_mode_string(xfer_mask));
    ata_dev_printk(dev, KERN_WARNING, "limiting speed to %s\n", buf);
  }
  ata_unpack_xfermask(xfer_mask, &dev->pio_mask, &dev->mwdma_mask, &dev->udma_mask);
  return 0;
}

// ---- SATA link ----

const u32 sata_deb_timing_normal[3] = {5, 100, 2000};
const u32 sata_deb_timing_hotplug[3] = {25, 500, 2000};

int sata_scr_valid(ata_link* link) {
  ata_port* ap = link->ap;
  return (ap->flags & ATA_FLAG_SATA) && ap->ops->scr_read;
}

// The host and slave links are the port's own PHYs; fan-out links behind a
// port multiplier are reached through it.
int sata_scr_read(ata_link* link, u32 reg, u32* val) {
  if (!sata_scr_valid(link)) return -EOPNOTSUPP;
  if (!ata_is_host_or_slave_link(link)) return sata_pmp_scr_read(link, reg, val);
  return link->ap->ops->scr_read(link, reg, val);
}

int sata_scr_write(ata_link* link, u32 reg, u32 val) {
  if (!sata_scr_valid(link)) return -EOPNOTSUPP;
  if (!ata_is_host_or_slave_link(link)) return sata_pmp_scr_write(link, reg, val);
  return link->ap->ops->scr_write(link, reg, val);
}

// Reading the register back pushes the posted write out to the PHY.
int sata_scr_write_flush(ata_link* link, u32 reg, u32 val) {
  int rc = sata_scr_write(link, reg, val);
  if (rc) return rc;
  return sata_scr_read(link, reg, &val);
}

bool ata_phys_link_online(ata_link* link) {
  u32 sstatus;
  return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xF) == 0x3;
}

bool ata_phys_link_offline(ata_link* link) {
  u32 sstatus;
  return sata_scr_read(link, SCR_STATUS, &sstatus) == 0 && (sstatus & 0xF) != 0x3;
}

// A slave device has its own PHY: the host link counts as online when
// either PHY is, and as offline only when both are.
bool ata_link_online(ata_link* link) {
  ata_link* slave = link->ap->slave_link;
  WARN_ON(link == slave);
  return ata_phys_link_online(link) || (slave && ata_phys_link_online(slave));
}

bool ata_link_offline(ata_link* link) {
  ata_link* slave = link->ap->slave_link;
  WARN_ON(link == slave);
  return ata_phys_link_offline(link) && (!slave || ata_phys_link_offline(slave));
}

const char* sata_spd_string(u32 spd) {
  static const char* const spd_str[] = {"1.5 Gbps", "3.0 Gbps", "6.0 Gbps"};
  if (spd == 0 || spd - 1 >= 3) return "<unknown>";
  return spd_str[spd - 1];
}

void sata_link_init_spd(ata_link* link) {
  if (sata_scr_read(link, SCR_CONTROL, &link->saved_scontrol)) return;
  u32 spd = (link->saved_scontrol >> 4) & 0xF;
  if (spd) link->hw_sata_spd_limit &= (1u << spd) - 1;
  ata_force_link_limits(link);
  link->sata_spd_limit = link->hw_sata_spd_limit;
}

int sata_down_spd_limit(ata_link* link, u32 spd_limit) {
  u32 sstatus;
  if (!sata_scr_valid(link)) return -EOPNOTSUPP;
  int rc = sata_scr_read(link, SCR_STATUS, &sstatus);
  u32 spd = (rc == 0 && (sstatus & 0xF) == 3) ? (sstatus >> 4) & 0xF : link->sata_spd;
  u32 mask = link->sata_spd_limit;
  if (mask <= 1) return -EINVAL;
  int highbit = fls32(mask) - 1;
  mask &= ~(1u << highbit);
  if (spd > 1) mask &= (1u << (spd - 1)) - 1;
  else mask &= 1;
  if (!mask) return -EINVAL;
  if (spd_limit) {
    if (mask & ((1u << spd_limit) - 1)) mask &= (1u << spd_limit) - 1;
    else mask = 1u << (fls32(mask) - 1);
  }
  link->sata_spd_limit = mask;
  ata_link_printk(link, KERN_WARNING, "limiting SATA link speed to %s\n", sata_spd_string(static_cast<u32>(fls32(mask))));
  return 0;
}

namespace {

bool sata_set_spd_needed(ata_link* link, u32* scontrol) {
  u32 limit = link->sata_spd_limit == ~0u ? 0 : static_cast<u32>(fls32(link->sata_spd_limit));
  if (link->sata_spd_limit == link->hw_sata_spd_limit) limit = (link->saved_scontrol >> 4) & 0xF;
  u32 spd = (*scontrol >> 4) & 0xF;
  *scontrol = (*scontrol & ~0xF0u) | ((limit & 0xF) << 4);
  return spd != limit;
}

}  // namespace

int sata_set_spd(ata_link* link) {
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc) return rc;
  if (!sata_set_spd_needed(link, &scontrol)) return 0;
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  return rc ? rc : 1;
}

namespace {

// Waits until DET has stayed the same for the debounce interval; a link
// that settles on 3 (or 0 without a device) is done.
int sata_link_debounce(ata_link* link, const u32* params, u32 deadline) {
  u32 interval = params[0], duration = params[1];
  u32 last_jiffies = jiffies, t = ata_deadline(jiffies, params[2]);
  if (time_before(t, deadline)) deadline = t;
  u32 last, cur;
  int rc = sata_scr_read(link, SCR_STATUS, &cur);
  if (rc) return rc;
  cur &= 0xF;
  last = cur;
  for (;;) {
    ata_msleep(link->ap, interval);
    rc = sata_scr_read(link, SCR_STATUS, &cur);
    if (rc) return rc;
    cur &= 0xF;
    if (cur == last) {
      if (cur == 1 && time_before(jiffies, deadline)) continue;
      if (time_after(jiffies, ata_deadline(last_jiffies, duration))) return 0;
      continue;
    }
    last = cur;
    last_jiffies = jiffies;
    if (time_after(jiffies, deadline)) return -EPIPE;
  }
}

}  // namespace

// Brings the PHY out of reset: DET 0 with partial and slumber disallowed,
// written until it reads back (some controllers drop SControl writes), at
// most five times; then DET is debounced and SError cleared.
int sata_link_resume(ata_link* link, const u32* params, u32 deadline) {
  constexpr int kTries = 5;
  u32 scontrol, serror;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc) return rc;
  int tries = 0;
  do {
    scontrol = (scontrol & 0x0F0) | 0x300;
    rc = sata_scr_write(link, SCR_CONTROL, scontrol);
    if (rc) return rc;
    // Some PHYs misbehave when SStatus is read right after the resume.
    ata_msleep(link->ap, 200);
    rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
    if (rc) return rc;
  } while ((scontrol & 0xF0F) != 0x300 && ++tries < kTries);
  if ((scontrol & 0xF0F) != 0x300) {
    ata_link_printk(link, KERN_WARNING, "failed to resume link (SControl %X)\n", scontrol);
    return 0;
  }
  if (tries > 0) ata_link_printk(link, KERN_WARNING, "link resume succeeded after %d retries\n", tries);
  rc = sata_link_debounce(link, params, deadline);
  if (rc) return rc;
  if (!sata_scr_read(link, SCR_ERROR, &serror)) sata_scr_write(link, SCR_ERROR, serror);
  return rc != -EINVAL ? rc : 0;
}

int ata_wait_ready(ata_link* link, u32 deadline, int (*check_ready)(ata_link*)) {
  u32 start = jiffies;
  bool warned = false;
  for (;;) {
    int ready = check_ready(link);
    if (ready > 0) return 0;
    if (ready == -ENODEV) {
      if (ata_link_online(link)) ready = 0;
      else if ((link->ap->flags & ATA_FLAG_SATA) && !ata_link_offline(link) && !ata_link_online(link)) ready = 0;
    }
    if (ready) return ready;
    if (time_after(jiffies, deadline)) return -EBUSY;
    if (!warned && time_after(jiffies, start + 5 * HZ) && time_before(deadline, start + 5 * HZ + 1000000)) {
      warned = true;
      ata_link_printk(link, KERN_WARNING, "link is slow to respond, please be patient (ready=%d)\n", ready);
    }
    ata_msleep(link->ap, 50);
  }
}

int sata_link_hardreset(ata_link* link, const u32* timing, u32 deadline, bool* online,
                        int (*check_ready)(ata_link*)) {
  u32 scontrol;
  if (online) *online = false;
  // COMRESET with the speed limit in force, then bring the link back.
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (!rc) {
    sata_set_spd_needed(link, &scontrol);
    scontrol = (scontrol & 0x0F0) | 0x301;
    rc = sata_scr_write_flush(link, SCR_CONTROL, scontrol);
  }
  if (!rc) {
    ata_msleep(link->ap, 1);
    rc = sata_link_resume(link, timing, deadline);
  }
  if (!rc && !ata_phys_link_offline(link)) {
    if (online) *online = true;
    if (check_ready) rc = ata_wait_ready(link, deadline, check_ready);
  }
  if (rc && rc != -EAGAIN) {
    if (online) *online = false;
    ata_link_printk(link, KERN_ERR, "COMRESET failed (errno=%d)\n", rc);
  }
  return rc;
}

int sata_std_hardreset(ata_link* link, u32*, u32 deadline) {
  bool online;
  int rc = sata_link_hardreset(link, sata_deb_timing_normal, deadline, &online, nullptr);
  return online ? -EAGAIN : rc;
}

int ata_std_prereset(ata_link* link, u32 deadline) {
  ata_eh_context* ehc = &link->eh_context;
  if (ehc->i.action & ATA_EH_HARDRESET) return 0;
  if (link->ap->flags & ATA_FLAG_SATA) {
    int rc = sata_link_resume(link, sata_deb_timing_normal, deadline);
    if (rc && rc != -EOPNOTSUPP)
      ata_link_printk(link, KERN_WARNING, "failed to resume link for reset (errno=%d)\n", rc);
  }
  if (ata_phys_link_offline(link)) ehc->i.action &= ~ATA_EH_SOFTRESET;
  return 0;
}

// Power management by SControl's IPM field: which low-power states the
// link may enter; an empty port at minimum power takes its PHY offline.
int sata_link_scr_lpm(ata_link* link, u32 policy, bool spm_wakeup) {
  constexpr u32 IPM = 0xF00, IPM_NO_PARTIAL = 0x100, IPM_NO_ALL = 0x700, SPM_GO_ACTIVE = 0x4000;
  u32 scontrol;
  int rc = sata_scr_read(link, SCR_CONTROL, &scontrol);
  if (rc) return rc;
  switch (policy) {
    case ATA_LPM_MAX_POWER:
      scontrol |= IPM_NO_ALL;
      if (spm_wakeup) scontrol = (scontrol & ~0xF000u) | SPM_GO_ACTIVE;
      break;
    case ATA_LPM_MED_POWER:
      scontrol = (scontrol & ~IPM_NO_PARTIAL) | 0x600;
      break;
    case ATA_LPM_MIN_POWER:
      if (ata_link_nr_enabled(link)) scontrol &= ~IPM;
      else scontrol = (scontrol & ~0xFu) | 0x4;
      break;
    default: WARN_ON(1); break;
  }
  rc = sata_scr_write(link, SCR_CONTROL, scontrol);
  if (rc) return rc;
  if (spm_wakeup) ata_msleep(link->ap, 10);
  // The transition itself flags a PHY change: not a hot plug.
  link->eh_context.i.serror &= ~SERR_PHYRDY_CHG;
  return sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
}

void ata_std_postreset(ata_link* link, u32*) {
  u32 serror;
  if (!sata_scr_read(link, SCR_ERROR, &serror)) sata_scr_write(link, SCR_ERROR, serror);
  u32 sstatus, scontrol;
  if (sata_scr_read(link, SCR_STATUS, &sstatus)) return;
  sata_scr_read(link, SCR_CONTROL, &scontrol);
  if ((sstatus & 0xF) == 3) {
    link->sata_spd = (sstatus >> 4) & 0xF;
    ata_link_printk(link, KERN_INFO, "SATA link up %s (SStatus %X SControl %X)\n", sata_spd_string(link->sata_spd),
                    sstatus, scontrol);
  } else {
    link->sata_spd = 0;
    ata_link_printk(link, KERN_INFO, "SATA link down (SStatus %X SControl %X)\n", sstatus, scontrol);
  }
}

// ---- old-style bus probe ----

namespace {

inline constexpr int ATA_PROBE_MAX_TRIES = 3;

// Resets the bus through the port's phy_reset and reads IDENTIFY of every
// device it found, the slave first so that it releases its diagnostic
// signal before the master is read. The failing device, if any, in *failed.
int ata_bus_identify(ata_port* ap, const int* tries, ata_device** failed) {
  ata_link* link = &ap->link;
  ata_device* dev;
  u32 classes[ATA_MAX_DEVICES];
  ata_for_each_dev(dev, link) {
    dev->pio_mode = XFER_PIO_0;
    dev->dma_mode = 0xFF;
    if (ap->ops->set_piomode) ap->ops->set_piomode(ap, dev);
  }
  if (ap->ops->phy_reset) ap->ops->phy_reset(ap);
  ata_for_each_dev(dev, link) {
    classes[dev->devno] = dev->dev_class != ATA_DEV_UNKNOWN ? dev->dev_class : u32(ATA_DEV_NONE);
    dev->dev_class = ATA_DEV_UNKNOWN;
  }
  ata_for_each_dev_mode(dev, link, ATA_DITER_ALL_REVERSE) {
    u32 n = dev->devno;
    if (tries[n]) dev->dev_class = classes[n];
    if (!ata_dev_enabled(dev)) continue;
    int rc = ata_dev_read_id(dev, &dev->dev_class, ATA_READID_POSTRESET, dev->id);
    if (rc) return *failed = dev, rc;
  }
  return 0;
}

// Cable, configuration and transfer modes of the devices found.
int ata_bus_configure(ata_port* ap, ata_device** failed) {
  ata_link* link = &ap->link;
  ata_device* dev;
  if (ap->ops->cable_detect) ap->cbl = static_cast<u32>(ap->ops->cable_detect(ap));
  ata_for_each_dev(dev, link) if (ata_dev_enabled(dev) && ata_id_is_sata(dev->id)) ap->cbl = ATA_CBL_SATA;
  ata_for_each_dev(dev, link) {
    if (!ata_dev_enabled(dev)) continue;
    link->eh_context.i.flags |= ATA_EHI_PRINTINFO;
    int rc = ata_dev_configure(dev);
    link->eh_context.i.flags &= ~ATA_EHI_PRINTINFO;
    if (rc) return *failed = dev, rc;
  }
  return ata_set_mode(link, failed);
}

}  // namespace

int ata_bus_probe(ata_port* ap) {
  ata_link* link = &ap->link;
  int tries[ATA_MAX_DEVICES];
  ata_device* dev;
  ata_for_each_dev(dev, link) tries[dev->devno] = ATA_PROBE_MAX_TRIES;
  for (;;) {
    ata_device* failed = nullptr;
    int rc = ata_bus_identify(ap, tries, &failed);
    if (!rc) rc = ata_bus_configure(ap, &failed);
    if (!rc) {
      ata_for_each_dev(dev, link) if (ata_dev_enabled(dev)) return 0;
      return -ENODEV;
    }
    // A failure without a device to blame cannot be retried usefully.
    if (!failed) return rc;
    int& left = tries[failed->devno];
    left--;
    if (rc == -EINVAL) left = 0;
    if (rc == -ENODEV && left > 1) left = 1;
    if ((rc == -ENODEV || rc == -EIO) && left == 1) {
      // The last try runs at the lowest link speed and in PIO.
      sata_down_spd_limit(link, 0);
      ata_down_xfermask_limit(failed, ATA_DNXFER_PIO);
    }
    if (!left) ata_dev_disable(failed);
  }
}

}  // namespace zelvo
