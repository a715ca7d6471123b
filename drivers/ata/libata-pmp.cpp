// Port multipliers: one host port fanned out to up to 15 device ports.
// The multiplier answers on the host link as device 0 of class PMP and is
// driven through its control port by READ/WRITE PORT MULTIPLIER, which
// reach its own general registers (GSCR) and the link registers of each
// fan-out port. This file attaches and configures a multiplier, gives the
// fan-out links their register access and power management, decides which
// link may issue when the controller cannot switch freely, and runs the
// port's error handling across the multiplier and its fan-out links.
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "libata.h"

namespace zelvo {

namespace {

constexpr s32 SATA_PMP_LINK_TRIES = 3, SATA_PMP_TRIES = 5;
constexpr u32 SATA_PMP_DISABLED_RESET_MS = 5000;
constexpr u32 SIL_VENDOR = 0x1095, SIL3726_PRIV_REG = 129, SIL3726_EARLY_ROK = 0x1;

u32 gscr_vendor(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] & 0xFFFF; }
u32 gscr_devid(const u32* gscr) { return gscr[SATA_PMP_GSCR_PROD_ID] >> 16; }
u32 gscr_rev(const u32* gscr) { return (gscr[SATA_PMP_GSCR_REV] >> 8) & 0xFF; }
u32 gscr_nr_ports(const u32* gscr) { return gscr[SATA_PMP_GSCR_PORT_INFO] & 0xF; }

const char* gscr_spec(const u32* gscr) {
  u32 rev = gscr[SATA_PMP_GSCR_REV];
  if (rev & (1 << 3)) return "1.2";
  if (rev & (1 << 2)) return "1.1";
  if (rev & (1 << 1)) return "1.0";
  return "<unknown>";
}

// One register access through the control port: the register number in
// Features, the target port in Device, the value in the four address and
// count bytes.
u32 sata_pmp_rw(ata_link* link, u32 reg, u8 command, ata_taskfile* tf) {
  ata_port* ap = link->ap;
  ata_device* pmp_dev = ap->link.device;
  ata_tf_init(pmp_dev, tf);
  tf->command = command;
  tf->protocol = ATA_PROT_NODATA;
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
  tf->feature = static_cast<u8>(reg);
  tf->device = static_cast<u8>(link->pmp);
  return ata_exec_internal(pmp_dev, tf, nullptr, DMA_NONE_DIR, nullptr, 0, SATA_PMP_RW_TIMEOUT);
}

}  // namespace

u32 sata_pmp_read(ata_link* link, u32 reg, u32* r_val) {
  ata_taskfile tf;
  u32 err_mask = sata_pmp_rw(link, reg, ATA_CMD_PMP_READ, &tf);
  if (err_mask) return err_mask;
  *r_val = tf.nsect | u32(tf.lbal) << 8 | u32(tf.lbam) << 16 | u32(tf.lbah) << 24;
  return 0;
}

u32 sata_pmp_write(ata_link* link, u32 reg, u32 val) {
  ata_port* ap = link->ap;
  ata_device* pmp_dev = ap->link.device;
  ata_taskfile tf;
  ata_tf_init(pmp_dev, &tf);
  tf.command = ATA_CMD_PMP_WRITE;
  tf.protocol = ATA_PROT_NODATA;
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA48;
  tf.feature = static_cast<u8>(reg);
  tf.device = static_cast<u8>(link->pmp);
  tf.nsect = static_cast<u8>(val);
  tf.lbal = static_cast<u8>(val >> 8);
  tf.lbam = static_cast<u8>(val >> 16);
  tf.lbah = static_cast<u8>(val >> 24);
  return ata_exec_internal(pmp_dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, SATA_PMP_RW_TIMEOUT);
}

int sata_pmp_read_gscr(ata_device* dev, u32* gscr) {
  static const u32 regs[] = {SATA_PMP_GSCR_PROD_ID, SATA_PMP_GSCR_REV,      SATA_PMP_GSCR_PORT_INFO,
                             SATA_PMP_GSCR_ERROR,   SATA_PMP_GSCR_ERROR_EN, SATA_PMP_GSCR_FEAT,
                             SATA_PMP_GSCR_FEAT_EN};
  for (u32 reg : regs) {
    u32 err_mask = sata_pmp_read(dev->link, reg, &gscr[reg]);
    if (err_mask) {
      ata_dev_printk(dev, KERN_ERR, "failed to read PMP GSCR[%d] (Emask=0x%x)\n", reg, err_mask);
      return -EIO;
    }
  }
  return 0;
}

int sata_pmp_scr_read(ata_link* link, u32 reg, u32* r_val) {
  if (reg > SATA_PMP_PSCR_CONTROL) return -EINVAL;
  u32 err_mask = sata_pmp_read(link, reg, r_val);
  if (err_mask) {
    ata_link_printk(link, KERN_WARNING, "failed to read SCR %d (Emask=0x%x)\n", reg, err_mask);
    return -EIO;
  }
  return 0;
}

int sata_pmp_scr_write(ata_link* link, u32 reg, u32 val) {
  if (reg > SATA_PMP_PSCR_CONTROL) return -EINVAL;
  u32 err_mask = sata_pmp_write(link, reg, val);
  if (err_mask) {
    ata_link_printk(link, KERN_WARNING, "failed to write SCR %d (Emask=0x%x)\n", reg, err_mask);
    return -EIO;
  }
  return 0;
}

int sata_pmp_set_lpm(ata_link* link, u32 policy, u32) { return sata_link_scr_lpm(link, policy, true); }

// For controllers with one command slot for all fan-out links: a link may
// issue while no other link has commands, or while it holds the exclusive
// right; otherwise it takes the right and waits for the others to drain.
int sata_pmp_qc_defer_cmd_switch(ata_queued_cmd* qc) {
  ata_link* link = qc->dev->link;
  ata_port* ap = link->ap;
  if (ap->excl_link == nullptr || ap->excl_link == link) {
    if (ap->nr_active_links == 0 || ata_tag_valid(link->active_tag) || link->sactive) {
      qc->flags |= ATA_QCFLAG_CLEAR_EXCL;
      return ata_std_qc_defer(qc);
    }
    ap->excl_link = link;
  }
  return ATA_DEFER_PORT;
}

int sata_pmp_configure(ata_device* dev, bool print_info) {
  ata_port* ap = dev->link->ap;
  u32* gscr = dev->gscr;
  u32 nr_ports = gscr_nr_ports(gscr), err_mask = 0;
  const char* reason = nullptr;
  int rc = 0;
  if (nr_ports == 0) {
    rc = -EINVAL;
    reason = "invalid nr_ports";
  } else {
    if ((ap->flags & ATA_FLAG_AN) && (gscr[SATA_PMP_GSCR_FEAT] & SATA_PMP_FEAT_NOTIFY)) dev->flags |= ATA_DFLAG_AN;
    err_mask = sata_pmp_write(dev->link, SATA_PMP_GSCR_ERROR_EN, SERR_PHYRDY_CHG);
    if (err_mask) {
      rc = -EIO;
      reason = "failed to write GSCR_ERROR_EN";
    }
  }
  if (!rc && gscr_vendor(gscr) == SIL_VENDOR && gscr_devid(gscr) == 0x3726) {
    // Early R_OK confuses some controllers: turn it off.
    u32 reg;
    err_mask = sata_pmp_read(&ap->link, SIL3726_PRIV_REG, &reg);
    if (err_mask) {
      rc = -EIO;
      reason = "failed to read Sil3726 Private Register";
    } else {
      err_mask = sata_pmp_write(&ap->link, SIL3726_PRIV_REG, reg & ~SIL3726_EARLY_ROK);
      if (err_mask) {
        rc = -EIO;
        reason = "failed to write Sil3726 Private Register";
      }
    }
  }
  if (rc) {
    ata_dev_printk(dev, KERN_ERR, "failed to configure Port Multiplier (%s, Emask=0x%x)\n", reason, err_mask);
    return rc;
  }
  if (print_info) {
    ata_dev_printk(dev, KERN_INFO, "Port Multiplier %s, 0x%04x:0x%04x r%d, %d ports, feat 0x%x/0x%x\n",
                   gscr_spec(gscr), gscr_vendor(gscr), gscr_devid(gscr), gscr_rev(gscr), nr_ports,
                   gscr[SATA_PMP_GSCR_FEAT_EN], gscr[SATA_PMP_GSCR_FEAT]);
    if (!(dev->flags & ATA_DFLAG_AN))
      ata_dev_printk(dev, KERN_INFO,
                     "Asynchronous notification not supported, hotplug won't work on fan-out ports. Use warm-plug "
                     "instead.\n");
  }
  return 0;
}

namespace {

int sata_pmp_init_links(ata_port* ap, u32 nr_ports) {
  if (!ap->pmp_link) {
    auto* links = static_cast<ata_link*>(kzalloc(sizeof(ata_link) * SATA_PMP_MAX_PORTS, GFP_NOIO));
    if (!links) return -ENOMEM;
    for (u32 i = 0; i < SATA_PMP_MAX_PORTS; ++i) ata_link_init(ap, &links[i], static_cast<s32>(i));
    ap->pmp_link = links;
    for (u32 i = 0; i < SATA_PMP_MAX_PORTS; ++i) {
      int rc = ata_tlink_add(&links[i]);
      if (rc) {
        while (i--) ata_tlink_delete(&links[i]);
        kfree(links);
        ap->pmp_link = nullptr;
        return rc;
      }
    }
  }
  for (u32 i = 0; i < nr_ports; ++i) {
    ata_link* link = &ap->pmp_link[i];
    link->flags = 0;
    link->eh_context.i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
    link->eh_context.i.action |= ATA_EH_RESET;
  }
  return 0;
}

// Flags that known multipliers need on their fan-out links.
void sata_pmp_quirks(ata_port* ap) {
  const u32* gscr = ap->link.device[0].gscr;
  u32 vendor = gscr_vendor(gscr), devid = gscr_devid(gscr);
  for (ata_link* link = ap->pmp_link; link < ap->pmp_link + ap->nr_pmp_links; ++link) {
    u32 port = static_cast<u32>(link->pmp);
    if (vendor == SIL_VENDOR && devid == 0x3726) {
      link->flags |= ATA_LFLAG_NO_LPM;
      if (port < 5) link->flags |= ATA_LFLAG_ASSUME_ATA;
      else if (port == 5) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB;
    } else if (vendor == SIL_VENDOR && devid == 0x4723) {
      link->flags |= ATA_LFLAG_NO_LPM;
      if (port < 2) link->flags |= ATA_LFLAG_ASSUME_ATA;
      else if (port == 2) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
    } else if (vendor == SIL_VENDOR && devid == 0x4726) {
      link->flags |= ATA_LFLAG_NO_LPM;
      if (port < 6) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
      else if (port == 6) link->flags |= ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_SEMB;
    } else if (vendor == SIL_VENDOR && (devid == 0x5723 || devid == 0x5733 || devid == 0x5734 || devid == 0x5744)) {
      if (port == ap->nr_pmp_links - 1) link->flags |= ATA_LFLAG_NO_RETRY;
    } else if (vendor == 0x197B && devid == 0x2352) {
      link->flags |= ATA_LFLAG_NO_LPM | ATA_LFLAG_NO_SRST | ATA_LFLAG_ASSUME_ATA;
    }
  }
}

}  // namespace

int sata_pmp_attach(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  if (!(ap->flags & ATA_FLAG_PMP)) {
    ata_dev_printk(dev, KERN_ERR, "host does not support Port Multiplier\n");
    return -EINVAL;
  }
  if (!ata_is_host_link(link)) {
    ata_dev_printk(dev, KERN_ERR, "Port Multipliers cannot be nested\n");
    return -EINVAL;
  }
  if (dev->devno) {
    ata_dev_printk(dev, KERN_ERR, "Port Multiplier must be the first device\n");
    return -EINVAL;
  }
  WARN_ON(link->pmp != 0);
  link->pmp = SATA_PMP_CTRL_PORT;
  int rc = sata_pmp_read_gscr(dev, dev->gscr);
  if (!rc) rc = sata_pmp_configure(dev, true);
  if (!rc) {
    rc = sata_pmp_init_links(ap, gscr_nr_ports(dev->gscr));
    if (rc) ata_dev_printk(dev, KERN_INFO, "failed to initialize PMP links\n");
  }
  if (rc) {
    link->pmp = 0;
    return rc;
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  WARN_ON(ap->nr_pmp_links);
  ap->nr_pmp_links = gscr_nr_ports(dev->gscr);
  spin_unlock_irqrestore(ap->lock, flags);
  sata_pmp_quirks(ap);
  if (ap->ops->pmp_attach) ap->ops->pmp_attach(ap);
  for (ata_link* tlink = ap->pmp_link; tlink < ap->pmp_link + ap->nr_pmp_links; ++tlink) sata_link_init_spd(tlink);
  return 0;
}

void sata_pmp_detach(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  ata_dev_printk(dev, KERN_INFO, "Port Multiplier detaching\n");
  WARN_ON(!ata_is_host_link(link) || dev->devno || link->pmp != static_cast<s32>(SATA_PMP_CTRL_PORT));
  if (ap->ops->pmp_detach) ap->ops->pmp_detach(ap);
  for (ata_link* tlink = ap->pmp_link; tlink < ap->pmp_link + ap->nr_pmp_links; ++tlink) {
    ata_device* tdev;
    ata_for_each_dev(tdev, tlink) ata_eh_detach_dev(tdev);
  }
  u32 flags = spin_lock_irqsave(ap->lock);
  ap->nr_pmp_links = 0;
  link->pmp = 0;
  spin_unlock_irqrestore(ap->lock, flags);
}

int sata_pmp_handle_link_fail(ata_link* link, s32* link_tries) {
  ata_port* ap = link->ap;
  s32& tries = link_tries[link->pmp];
  if (tries && --tries) return 1;
  if (!(link->flags & ATA_LFLAG_DISABLED)) {
    ata_link_printk(link, KERN_WARNING, "failed to recover link after %d tries, disabling\n", SATA_PMP_LINK_TRIES);
    u32 flags = spin_lock_irqsave(ap->lock);
    link->flags |= ATA_LFLAG_DISABLED;
    spin_unlock_irqrestore(ap->lock, flags);
  }
  ata_dev_disable(link->device);
  link->eh_context.i.action = 0;
  return 0;
}

namespace {

// Full revalidation after a reset: the same multiplier must still be
// there, with the same number of ports.
int sata_pmp_revalidate(ata_device* dev, u32 new_class) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  u32* old_gscr = dev->gscr;
  u32* new_gscr = reinterpret_cast<u32*>(ap->sector_buf);
  int rc = -ENODEV;
  ata_eh_about_to_do(link, nullptr, ATA_EH_REVALIDATE);
  if (ata_dev_enabled(dev) && !(ata_class_enabled(new_class) && new_class != ATA_DEV_PMP)) {
    rc = sata_pmp_read_gscr(dev, new_gscr);
    if (!rc) {
      static const struct { u32 (*field)(const u32*); const char* fmt; } checks[] = {
          {gscr_vendor, "Port Multiplier vendor mismatch '0x%x' != '0x%x'\n"},
          {gscr_devid, "Port Multiplier device ID mismatch '0x%x' != '0x%x'\n"},
          {gscr_nr_ports, "Port Multiplier nr_ports mismatch '0x%x' != '0x%x'\n"},
      };
      for (const auto& c : checks) {
        if (c.field(old_gscr) == c.field(new_gscr)) continue;
        ata_dev_printk(dev, KERN_INFO, c.fmt, c.field(old_gscr), c.field(new_gscr));
        rc = -ENODEV;
        break;
      }
    }
    if (!rc) {
      memcpy(dev->gscr, new_gscr, sizeof(u32) * SATA_PMP_GSCR_DWORDS);
      rc = sata_pmp_configure(dev, false);
    }
    if (!rc) ata_eh_done(link, nullptr, ATA_EH_REVALIDATE);
  }
  if (rc) ata_dev_printk(dev, KERN_ERR, "PMP revalidation failed (errno=%d)\n", rc);
  return rc;
}

// Between resets only the product id is checked.
int sata_pmp_revalidate_quick(ata_device* dev) {
  u32 prod_id;
  u32 err_mask = sata_pmp_read(dev->link, SATA_PMP_GSCR_PROD_ID, &prod_id);
  if (err_mask) {
    ata_dev_printk(dev, KERN_ERR, "failed to read PMP product ID (Emask=0x%x)\n", err_mask);
    return -EIO;
  }
  if (prod_id != dev->gscr[SATA_PMP_GSCR_PROD_ID]) {
    ata_dev_printk(dev, KERN_ERR, "PMP product ID mismatch\n");
    return -EIO;
  }
  return 0;
}

void sata_pmp_request_fanout_resets(ata_port* ap) {
  for (ata_link* tlink = ap->pmp_link; tlink < ap->pmp_link + ap->nr_pmp_links; ++tlink) {
    tlink->eh_context.i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
    tlink->eh_context.i.action |= ATA_EH_RESET;
  }
}

// Resets and revalidates the multiplier itself; 0, or the error after
// which it is detached or disabled.
int sata_pmp_eh_recover_pmp(ata_port* ap, ata_prereset_fn_t prereset, ata_reset_fn_t softreset,
                            ata_reset_fn_t hardreset, ata_postreset_fn_t postreset) {
  ata_link* link = &ap->link;
  ata_eh_context* ehc = &link->eh_context;
  ata_device* dev = link->device;
  s32 tries = SATA_PMP_TRIES;
  bool detach = false;
  int rc = 0;
  if (dev->flags & ATA_DFLAG_DETACH) {
    detach = true;
    rc = -ENODEV;
    goto fail;
  }
  for (;;) {
    if (ehc->i.action & ATA_EH_RESET) {
      rc = ata_eh_reset(link, 0, prereset, softreset, hardreset, postreset);
      if (rc) {
        ata_link_printk(link, KERN_ERR, "failed to reset PMP, giving up\n");
        goto fail;
      }
      sata_pmp_request_fanout_resets(ap);
    }
    if ((ehc->i.action | ehc->i.dev_action[0]) & ATA_EH_REVALIDATE) rc = sata_pmp_revalidate(dev, ehc->classes[0]);
    else rc = sata_pmp_revalidate_quick(dev);
    if (!rc) break;
    tries--;
    if (rc == -ENODEV) {
      ehc->i.probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
      detach = true;
      if (tries > 2) tries = 2;
    }
    if (!tries) {
      ata_dev_printk(dev, KERN_ERR, "failed to recover PMP after %d tries, giving up\n", SATA_PMP_TRIES);
      goto fail;
    }
    if (tries < SATA_PMP_TRIES - 1) sata_down_spd_limit(link, 0);
    ehc->i.action |= ATA_EH_RESET;
  }
  ehc->i.flags = 0;
  return 0;
fail:
  sata_pmp_detach(dev);
  if (detach) ata_eh_detach_dev(dev);
  else ata_dev_disable(dev);
  return rc;
}

// Fan-out links disabled after failing recovery are kept quiet: a hard
// reset with the PHY-change bit cleared afterwards.
int sata_pmp_eh_handle_disabled_links(ata_port* ap) {
  u32 flags = spin_lock_irqsave(ap->lock);
  for (ata_link* link = ap->pmp_link; link < ap->pmp_link + ap->nr_pmp_links; ++link) {
    if (!(link->flags & ATA_LFLAG_DISABLED)) continue;
    spin_unlock_irqrestore(ap->lock, flags);
    sata_link_hardreset(link, sata_deb_timing_normal, ata_deadline(jiffies, SATA_PMP_DISABLED_RESET_MS), nullptr,
                        nullptr);
    int rc = sata_scr_write(link, SCR_ERROR, SERR_PHYRDY_CHG);
    if (rc) {
      ata_link_printk(link, KERN_ERR, "failed to clear SError.N (errno=%d)\n", rc);
      return rc;
    }
    flags = spin_lock_irqsave(ap->lock);
  }
  spin_unlock_irqrestore(ap->lock, flags);
  return 0;
}

bool sata_pmp_any_lpm(ata_port* ap) {
  for (ata_link* link = ap->pmp_link; link < ap->pmp_link + ap->nr_pmp_links; ++link)
    if (link->lpm_policy > ATA_LPM_MAX_POWER) return true;
  return false;
}

// Writes GSCR 96 with the notification bit set or cleared.
u32 sata_pmp_set_notify(ata_device* pmp_dev, bool on) {
  u32* feat_en = &pmp_dev->gscr[SATA_PMP_GSCR_FEAT_EN];
  if (on) *feat_en |= SATA_PMP_FEAT_NOTIFY;
  else *feat_en &= ~SATA_PMP_FEAT_NOTIFY;
  return sata_pmp_write(&pmp_dev->link->ap->link, SATA_PMP_GSCR_FEAT_EN, *feat_en);
}

enum class pmp_step { done, retry, pmp_fail };

// Fan-out links whose PHY changed since the last run are probed again
// while they have tries left.
pmp_step sata_pmp_eh_check_phy_changes(ata_port* ap, ata_device* pmp_dev, s32* link_tries) {
  u32 gscr_error;
  u32 err_mask = sata_pmp_read(&ap->link, SATA_PMP_GSCR_ERROR, &gscr_error);
  if (err_mask) {
    ata_dev_printk(pmp_dev, KERN_ERR, "failed to read PMP_GSCR_ERROR (Emask=0x%x)\n", err_mask);
    return pmp_step::pmp_fail;
  }
  int cnt = 0;
  for (ata_link* link = ap->pmp_link; link < ap->pmp_link + ap->nr_pmp_links; ++link) {
    if (!(gscr_error & (1u << link->pmp))) continue;
    if (sata_pmp_handle_link_fail(link, link_tries)) {
      ata_ehi_hotplugged(&link->eh_context.i);
      cnt++;
    } else {
      ata_link_printk(link, KERN_WARNING, "PHY status changed but maxed out on retries, giving up\n");
      ata_link_printk(link, KERN_WARNING, "Manually issue scan to resume this link\n");
    }
  }
  if (!cnt) return pmp_step::done;
  ata_port_printk(ap, KERN_INFO, "PMP SError.N set for some ports, repeating recovery\n");
  return pmp_step::retry;
}

// Everything after the multiplier itself recovered: notification off
// while links are reset, the links, notification back on, PHY changes.
pmp_step sata_pmp_eh_recover_fanout(ata_port* ap, s32* link_tries) {
  const ata_port_operations* ops = ap->ops;
  ata_device* pmp_dev = ap->link.device;
  if (pmp_dev->gscr[SATA_PMP_GSCR_FEAT_EN] & SATA_PMP_FEAT_NOTIFY) {
    u32 err_mask = sata_pmp_set_notify(pmp_dev, false);
    if (err_mask) {
      ata_dev_printk(pmp_dev, KERN_WARNING, "failed to disable NOTIFY (err_mask=0x%x)\n", err_mask);
      return pmp_step::pmp_fail;
    }
  }
  if (sata_pmp_eh_handle_disabled_links(ap)) return pmp_step::pmp_fail;
  ata_link* failed_link = nullptr;
  int rc = ata_eh_recover(ap, ops->pmp_prereset, ops->pmp_softreset, ops->pmp_hardreset, ops->pmp_postreset,
                          &failed_link);
  if (rc) {
    if (failed_link && sata_pmp_handle_link_fail(failed_link, link_tries)) {
      ap->link.eh_context.i.action |= ATA_EH_RESET;
      return pmp_step::retry;
    }
    return pmp_step::pmp_fail;
  }
  u32 sntf;
  if (!sata_scr_read(&ap->link, SCR_NOTIFICATION, &sntf)) sata_scr_write(&ap->link, SCR_NOTIFICATION, sntf);
  // Hot plug on fan-out ports is not reported while links may sleep.
  if (sata_pmp_any_lpm(ap)) return pmp_step::done;
  if (pmp_dev->flags & ATA_DFLAG_AN) {
    u32 err_mask = sata_pmp_set_notify(pmp_dev, true);
    if (err_mask) {
      ata_dev_printk(pmp_dev, KERN_ERR, "failed to write PMP_FEAT_EN (Emask=0x%x)\n", err_mask);
      return pmp_step::pmp_fail;
    }
  }
  return sata_pmp_eh_check_phy_changes(ap, pmp_dev, link_tries);
}

void sata_pmp_eh_recover(ata_port* ap) {
  const ata_port_operations* ops = ap->ops;
  ata_link* host_link = &ap->link;
  ata_device* pmp_dev = host_link->device;
  s32 link_tries[SATA_PMP_MAX_PORTS];
  s32 pmp_tries = SATA_PMP_TRIES;
  for (s32& t : link_tries) t = SATA_PMP_LINK_TRIES;
  for (;;) {
    if (!sata_pmp_attached(ap)) {
      int rc = ata_eh_recover(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset, nullptr);
      if (rc) {
        ata_device* dev;
        ata_for_each_dev(dev, host_link) ata_dev_disable(dev);
        return;
      }
      if (pmp_dev->dev_class != ATA_DEV_PMP) return;
      for (s32& t : link_tries) t = SATA_PMP_LINK_TRIES;
    }
    if (sata_pmp_eh_recover_pmp(ap, ops->prereset, ops->softreset, ops->hardreset, ops->postreset)) continue;
    pmp_step step = sata_pmp_eh_recover_fanout(ap, link_tries);
    if (step == pmp_step::done) return;
    if (step == pmp_step::retry) continue;
    // The multiplier failed: reset it while tries are left.
    if (ap->pflags & ATA_PFLAG_UNLOADING) return;
    if (!sata_pmp_attached(ap)) continue;
    if (--pmp_tries) {
      host_link->eh_context.i.action |= ATA_EH_RESET;
      continue;
    }
    ata_port_printk(ap, KERN_ERR, "failed to recover PMP after %d tries, giving up\n", SATA_PMP_TRIES);
    sata_pmp_detach(pmp_dev);
    ata_dev_disable(pmp_dev);
    return;
  }
}

}  // namespace

void sata_pmp_error_handler(ata_port* ap) {
  ata_eh_autopsy(ap);
  ata_eh_report(ap);
  sata_pmp_eh_recover(ap);
  ata_eh_finish(ap);
}

// Multiplier-capable ports: the standard SATA methods on the fan-out links.
const ata_port_operations sata_pmp_port_ops = {
    .qc_defer = sata_pmp_qc_defer_cmd_switch,
    .pmp_prereset = ata_std_prereset,
    .pmp_hardreset = sata_std_hardreset,
    .pmp_postreset = ata_std_postreset,
    .error_handler = sata_pmp_error_handler,
    .inherits = &sata_port_ops,
};

}  // namespace zelvo
