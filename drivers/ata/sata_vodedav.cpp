// The SoC's two-port SATA controller: a PCI function whose taskfile
// registers are 32-bit slots in BAR 5, with a standard bus-master DMA
// engine, SATA status and control registers per port, and PHYs programmed
// through an MDIO-style window. Hot-plug shows in SError; the platform's
// SATA power control switches the controller off and on.
#include <asm/io.h>
#include <asm/srvt_pm.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>
#include <zelvo/printk.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo {

int sata_vodedav_s2 = 0;
int sata_vodedav_ssc = 0;
module_param_named_full("sata_vodedav.s2", s2, sata_vodedav_s2, int, 0444);
module_param_named_full("sata_vodedav.ssc", ssc, sata_vodedav_ssc, int, 0444);

namespace {

constexpr const char* DRV_NAME = "sata_vodedav";
constexpr u32 TARN_GEN2 = 0x8000000;  // driver port flag: second-generation PHY
constexpr u32 PORT_STRIDE = 0x100;
constexpr u32 IF_CTRL1 = 0x80, IF_CTRL2 = 0x84, INT_MASK = 0x88, MDIO = 0x8C, QCTL = 0xB0, QSTAT = 0xB8,
              PHY_E0 = 0xE0, PHY_F0 = 0xF0, SCR_BASE = 0x40;
constexpr u32 MDIO_IDLE = 0x8000, MDIO_WRITE = 0x2000, MDIO_READ = 0x4000;
constexpr u32 MDIO_POLLS = 10000;
constexpr u32 PWR_FIELD = 0x001C0000, PWR_OFF = 0x00080000, PWR_ON = 0x00100000;

// Ports that fall back to 1.5 Gb/s during one PHY initialisation.
u32 speed_fallback_mask;

u8 __iomem* port_base(void __iomem* mmio, u32 port) { return static_cast<u8 __iomem*>(mmio) + port * PORT_STRIDE; }

tarn_host_priv* priv_of(ata_host* host) { return static_cast<tarn_host_priv*>(host->private_data); }

bool mdio_wait_idle(void __iomem* mmio) {
  for (u32 i = 0; i < MDIO_POLLS; ++i) {
    if (readl(port_base(mmio, 0) + MDIO) & MDIO_IDLE) return true;
    udelay(1);
  }
  return false;
}

}  // namespace

u32 mdio_read_reg(void __iomem* mmio, u32 reg) {
  mdio_wait_idle(mmio);
  writel(MDIO_READ | reg, port_base(mmio, 0) + MDIO);
  mdio_wait_idle(mmio);
  return readl(port_base(mmio, 0) + MDIO) >> 16;
}

// Selects the port's PHY, then writes; both waits give up after 10,000
// polls so that a dead PHY cannot hang the probe.
void mdio_write_reg(void __iomem* mmio, u32 port, u32 reg, u32 value) {
  if (reg >= 0x14) return;
  u8 __iomem* p = port_base(mmio, 0) + MDIO;
  mdio_wait_idle(mmio);
  writel((0x10000u << port) | MDIO_WRITE | 0x7, p);
  mdio_wait_idle(mmio);
  writel((value << 16) | MDIO_WRITE | reg, p);
  mdio_wait_idle(mmio);
}

namespace {

void scr_write_port(void __iomem* mmio, u32 port, u32 reg, u32 val) { writel(val, port_base(mmio, port) + SCR_BASE + 4 * reg); }
u32 scr_read_port(void __iomem* mmio, u32 port, u32 reg) { return readl(port_base(mmio, port) + SCR_BASE + 4 * reg); }

void set_bits(u8 __iomem* reg, u32 bits) { writel(readl(reg) | bits, reg); }

void srvt_SetPllTxRxCtrl(void __iomem* mmio, u32 port) {
  mdio_write_reg(mmio, port, 0x0A, 0x0260);
  mdio_write_reg(mmio, port, 0x11, 0x0A10);
  mdio_write_reg(mmio, port, 0x0F, (mdio_read_reg(mmio, 0x0F) & 0xC000) | 0x1000);
}

void srvt_EnableOOBWindowFix(void __iomem* mmio, u32 port) {
  mdio_write_reg(mmio, port, 0x0D, mdio_read_reg(mmio, 0x0D) | 0x0400);
}

void srvt_TunePLL(void __iomem* mmio, u32 port) {
  mdio_write_reg(mmio, port, 0x13, 0x1C00);
  mdelay(100);
  mdio_write_reg(mmio, port, 0x13, 0x1E00);
  mdelay(10);
  for (u32 i = 0; i < 10000; ++i) {
    if (mdio_read_reg(mmio, 7) & 0x8000) break;
    udelay(1);
  }
}

}  // namespace

void svt_sg_workaround(void __iomem* mmio, u32 port) {
  scr_write_port(mmio, port, SCR_CONTROL, 1);
  if (sata_vodedav_ssc) mdio_write_reg(mmio, port, 9, mdio_read_reg(mmio, 9) | 0x1);
  u32 v = mdio_read_reg(mmio, 4);
  mdio_write_reg(mmio, port, 4, v | 0x8);
  mdelay(1);
  mdio_write_reg(mmio, port, 4, v & ~0x8u);
  mdelay(1);
  scr_write_port(mmio, port, SCR_CONTROL, 0);
}

namespace {

void srvt_AnalogReset(void __iomem* mmio, u32 port) {
  mdio_write_reg(mmio, port, 4, 0x8);
  mdelay(10);
  mdio_write_reg(mmio, port, 4, 0);
  svt_sg_workaround(mmio, 0);
}

void init_phy(void __iomem* mmio, u32 port, bool fast) {
  u8 __iomem* b = port_base(mmio, port);
  mdio_write_reg(mmio, port, 7, 1u << port);
  mdio_write_reg(mmio, port, 0x0D, 0x4800);
  msleep(10);
  mdio_write_reg(mmio, port, 0x0D, 0x0800);
  msleep(10);
  if (fast) {
    mdio_write_reg(mmio, port, 8, mdio_read_reg(mmio, 8) & ~0x10u);
    msleep(10);
    mdio_write_reg(mmio, port, 0x13, mdio_read_reg(mmio, 0x13) | 0x2);
    set_bits(b + PHY_F0, 0x10500);
  } else {
    mdio_write_reg(mmio, port, 8, mdio_read_reg(mmio, 8) | 0x10);
    mdio_write_reg(mmio, port, 0x13, mdio_read_reg(mmio, 0x13) | 0x2);
    msleep(10);
    writel(readl(b + PHY_F0) & ~0x400u, b + PHY_F0);
  }
  msleep(10);
  set_bits(b + IF_CTRL2, 0x20009400);
  writel((readl(b + IF_CTRL1) & 0xFFFF0000u) | 0x0F10, b + IF_CTRL1);
  set_bits(b + PHY_E0, 0x2);
  srvt_SetPllTxRxCtrl(mmio, port);
  srvt_EnableOOBWindowFix(mmio, port);
  set_bits(b + IF_CTRL1, 0x08000000);
  set_bits(b + IF_CTRL2, 0x00800000);
  if (port == 0) {
    mdio_write_reg(mmio, 0, 0, 0x1404);
    srvt_TunePLL(mmio, 0);
    srvt_AnalogReset(mmio, 0);
    mdelay(10);
  }
  scr_write_port(mmio, port, SCR_CONTROL, 0);
}

}  // namespace

void srvt_InitSata2_3Gb(void __iomem* mmio, u32 port) { init_phy(mmio, port, true); }
void srvt_InitSata_1_5Gb(void __iomem* mmio, u32 port) { init_phy(mmio, port, false); }

namespace {

// PHY programming of both ports, at 3 Gb/s where allowed, once more at
// 1.5 Gb/s for ports whose drive did not answer at 3 Gb/s.
void tarn_phy_init(void __iomem* mmio, u32 n_ports) {
  for (bool first = true;; first = false) {
    for (u32 p = 0; p < n_ports; ++p) scr_write_port(mmio, p, SCR_CONTROL, 1);
    for (u32 p = 0; p < n_ports; ++p) {
      if (!sata_vodedav_s2 || (speed_fallback_mask & (1u << p))) srvt_InitSata_1_5Gb(mmio, p);
      else srvt_InitSata2_3Gb(mmio, p);
    }
    if (!sata_vodedav_s2 || !first) break;
    msleep(10);
    for (u32 p = 0; p < n_ports; ++p) {
      u32 sstatus = scr_read_port(mmio, p, SCR_STATUS);
      if ((sstatus & 0xF) >= 5 && !(sstatus & 0xFF0)) speed_fallback_mask |= 1u << p;
    }
    if (!speed_fallback_mask) break;
  }
  speed_fallback_mask = 0;
}

// ---- port operations ----

int tarn_sata_scr_read(ata_link* link, u32 sc_reg, u32* val) {
  if (sc_reg > SCR_CONTROL) return -EINVAL;
  *val = readl(static_cast<u8 __iomem*>(link->ap->ioaddr.scr_addr) + 4 * sc_reg);
  return 0;
}

int tarn_sata_scr_write(ata_link* link, u32 sc_reg, u32 val) {
  if (sc_reg > SCR_CONTROL) return -EINVAL;
  writel(val, static_cast<u8 __iomem*>(link->ap->ioaddr.scr_addr) + 4 * sc_reg);
  return 0;
}

u8 tarn_stat_check_status(ata_port* ap) { return static_cast<u8>(readl(ap->ioaddr.status_addr)); }

void tarn_wait_idle(ata_port* ap) {
  for (int i = 0; i < 1000; ++i) {
    udelay(10);
    u8 status = ap->ops->sff_check_status(ap);
    if (status == 0xFF || !(status & (ATA_BUSY | ATA_DRQ))) break;
  }
}

void tarn_sata_tf_load(ata_port* ap, const ata_taskfile* tf) {
  ata_ioports* io = &ap->ioaddr;
  if (tf->ctl != ap->last_ctl) {
    writeb(tf->ctl, io->ctl_addr);
    ap->last_ctl = tf->ctl;
    tarn_wait_idle(ap);
  }
  if (tf->flags & ATA_TFLAG_ISADDR) {
    bool lba48 = tf->flags & ATA_TFLAG_LBA48;
    auto word = [lba48](u8 hob, u8 cur) { return static_cast<u16>(lba48 ? (hob << 8) | cur : cur); };
    writew(word(tf->hob_feature, tf->feature), io->feature_addr);
    writew(word(tf->hob_nsect, tf->nsect), io->nsect_addr);
    writew(word(tf->hob_lbal, tf->lbal), io->lbal_addr);
    writew(word(tf->hob_lbam, tf->lbam), io->lbam_addr);
    writew(word(tf->hob_lbah, tf->lbah), io->lbah_addr);
  }
  if (tf->flags & ATA_TFLAG_DEVICE) writeb(tf->device, io->device_addr);
  tarn_wait_idle(ap);
}

void tarn_sata_tf_read(ata_port* ap, ata_taskfile* tf) {
  ata_ioports* io = &ap->ioaddr;
  u8 __iomem* b = static_cast<u8 __iomem*>(io->cmd_addr);
  u32 qctl = readl(b + QCTL);
  bool paused = false;
  if ((qctl & 3) == 1) {
    writel(qctl | 2, b + QCTL);
    paused = true;
    u32 i = 0;
    for (; i < 1000 && !(readl(b + QSTAT) & 2); ++i) udelay(1);
    if (i == 1000) ata_port_printk(ap, KERN_WARNING, "error pausing queue for taskfile read\n");
  }
  tf->command = static_cast<u8>(readl(io->status_addr));
  tf->device = static_cast<u8>(readw(io->device_addr));
  u16 feature = readw(io->error_addr), nsect = readw(io->nsect_addr), lbal = readw(io->lbal_addr),
      lbam = readw(io->lbam_addr), lbah = readw(io->lbah_addr);
  tf->feature = static_cast<u8>(feature);
  tf->nsect = static_cast<u8>(nsect);
  tf->lbal = static_cast<u8>(lbal);
  tf->lbam = static_cast<u8>(lbam);
  tf->lbah = static_cast<u8>(lbah);
  if (tf->flags & ATA_TFLAG_LBA48) {
    tf->hob_feature = static_cast<u8>(feature >> 8);
    tf->hob_nsect = static_cast<u8>(nsect >> 8);
    tf->hob_lbal = static_cast<u8>(lbal >> 8);
    tf->hob_lbam = static_cast<u8>(lbam >> 8);
    tf->hob_lbah = static_cast<u8>(lbah >> 8);
  }
  if (paused) writel(qctl, b + QCTL);
}

void tarn_bmdma_setup_mmio(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  u8 __iomem* mmio = static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr);
  bool rw = qc->tf.flags & ATA_TFLAG_WRITE;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // the PRD table is in memory before the engine reads it
  writel(ap->bmdma_prd_dma, mmio + ATA_DMA_TABLE_OFS);
  u8 dmactl = readb(mmio + ATA_DMA_CMD);
  dmactl &= static_cast<u8>(~(ATA_DMA_WR | ATA_DMA_START));
  if (!rw) dmactl |= ATA_DMA_WR;
  writeb(dmactl, mmio + ATA_DMA_CMD);
  if (qc->tf.protocol != ATA_PROT_DMA) ap->ops->sff_exec_command(ap, &qc->tf);
}

void tarn_bmdma_start_mmio(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  u8 __iomem* mmio = static_cast<u8 __iomem*>(ap->ioaddr.bmdma_addr);
  writeb(readb(mmio + ATA_DMA_CMD) | ATA_DMA_START, mmio + ATA_DMA_CMD);
  // The command goes out only once the engine runs.
  if (qc->tf.protocol == ATA_PROT_DMA) ap->ops->sff_exec_command(ap, &qc->tf);
}

int tarn_sata_port_start(ata_port* ap) { return ata_bmdma_port_start(ap); }

void tarn_sata_error_handler(ata_port* ap) { ata_sff_error_handler(ap); }

void tarn_sata_postreset(ata_link* link, u32* classes) {
  ata_port* ap = link->ap;
  u8 __iomem* mask = static_cast<u8 __iomem*>(ap->ioaddr.cmd_addr) + INT_MASK;
  u32 v = readl(mask);
  ap->ops->freeze(ap);
  writel(v | 0x10000, mask);
  ap->ops->thaw(ap);
  ata_sff_postreset(link, classes);
}

}  // namespace

ata_port_operations tarn_sata_ops = {
    .postreset = tarn_sata_postreset,
    .error_handler = tarn_sata_error_handler,
    .scr_read = tarn_sata_scr_read,
    .scr_write = tarn_sata_scr_write,
    .port_start = tarn_sata_port_start,
    .sff_check_status = tarn_stat_check_status,
    .sff_tf_load = tarn_sata_tf_load,
    .sff_tf_read = tarn_sata_tf_read,
    .bmdma_setup = tarn_bmdma_setup_mmio,
    .bmdma_start = tarn_bmdma_start_mmio,
    .inherits = &ata_bmdma_port_ops,
};

namespace {

const ata_port_info tarn_port_info[] = {
    {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0xFF, &tarn_sata_ops, nullptr},
    {ATA_FLAG_SATA | TARN_GEN2, 0, 0x1F, 0x07, 0xFF, &tarn_sata_ops, nullptr},
};

}  // namespace

const scsi_host_template tarn_sata_sht = {
    .name = DRV_NAME,
    .ioctl = ata_scsi_ioctl,
    .queuecommand = ata_scsi_queuecmd,
    .slave_configure = ata_scsi_slave_config,
    .slave_destroy = ata_scsi_slave_destroy,
    .bios_param = ata_std_bios_param,
    .proc_name = DRV_NAME,
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 128,
    .max_sectors = 1024,
    .dma_boundary = 0xFFFF,
    .cmd_per_lun = 1,
    .emulated = 1,
    .use_clustering = 1,
    .sdev_attrs = ata_common_sdev_attrs,
};

namespace {

const pci_device_id tarn_sata_pci_tbl[] = {
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},  // first generation
    {PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1},  // second, 3 Gb/s
    {},
};

}  // namespace

// ---- interrupt ----

irqreturn_t tarn_sata_interrupt(int irq, void* dev_instance) {
  auto* host = static_cast<ata_host*>(dev_instance);
  tarn_host_priv* hp = priv_of(host);
  bool handled = false;
  u32 flags = spin_lock_irqsave(&host->lock);
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    ata_link* link = &ap->link;
    u32 serror;
    if (sata_scr_read(link, SCR_ERROR, &serror) || !(serror & (SERR_PHYRDY_CHG | SERR_DEV_XCHG))) continue;
    handled = true;
    if (time_after(jiffies, hp->next_hotplug)) {
      sata_scr_write(link, SCR_ERROR, serror);
      spin_lock(&hp->lock);
      hp->next_hotplug = jiffies + 2000;
      spin_unlock(&hp->lock);
      ata_eh_info* ehi = &link->eh_info;
      ehi->err_mask |= AC_ERR_ATA_BUS;
      ehi->action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
      ehi->flags |= ATA_EHI_HOTPLUGGED;
      ehi->probe_mask |= 0x3;
      ata_ehi_push_desc(ehi, "hotplug");
      ata_port_freeze(ap);
    } else {
      sata_scr_write(link, SCR_ERROR, serror);
    }
  }
  spin_unlock_irqrestore(&host->lock, flags);
  if (handled) return IRQ_HANDLED;
  return ata_bmdma_interrupt(irq, dev_instance);
}

namespace {

// ---- power ----

void power_command(void __iomem* mmio, u32 port, bool on) {
  u8 __iomem* b = port_base(mmio, port);
  if (on) writel(readl(b + IF_CTRL1) & ~0x02000000u, b + IF_CTRL1);
  else set_bits(b + IF_CTRL1, 0x02000000);
  udelay(10);
  writel((readl(b + IF_CTRL2) & ~PWR_FIELD) | (on ? PWR_ON : PWR_OFF), b + IF_CTRL2);
  udelay(50);
  writel(readl(b + IF_CTRL2) & ~PWR_FIELD, b + IF_CTRL2);
}

void tarn_power_off(ata_host* host) {
  tarn_host_priv* hp = priv_of(host);
  hp->power_off = 1;
  for (u32 i = 0; i < host->n_ports; ++i) power_command(hp->mmio_base, i, false);
  disable_irq(to_pci_dev(host->dev)->irq);
  clk_disable(hp->clk);
}

u32 bound_devices(ata_host* host) {
  u32 n = 0;
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_device* dev;
    ata_for_each_dev(dev, &host->ports[i]->link) if (dev->sdev) n++;
  }
  return n;
}

}  // namespace

int tarn_power_on(ata_host* host, bool reset_links) {
  tarn_host_priv* hp = priv_of(host);
  mutex_lock(&hp->pm_mutex);
  if (!hp->power_off) {
    mutex_unlock(&hp->pm_mutex);
    return 0;
  }
  clk_enable(hp->clk);
  tarn_phy_init(hp->mmio_base, host->n_ports);
  enable_irq(to_pci_dev(host->dev)->irq);
  for (u32 i = 0; i < host->n_ports; ++i) {
    power_command(hp->mmio_base, i, true);
    if (reset_links) {
      mutex_unlock(&hp->pm_mutex);
      sata_std_hardreset(&host->ports[i]->link, nullptr, ata_deadline(jiffies, 1000));
      mutex_lock(&hp->pm_mutex);
    }
  }
  hp->power_off = 0;
  mutex_unlock(&hp->pm_mutex);
  return 0;
}

int tarn_sata_pm_cb(int event, void* arg) {
  auto* host = static_cast<ata_host*>(arg);
  tarn_host_priv* hp = priv_of(host);
  if (event == PM_EVENT_RESUME) return tarn_power_on(host, false);
  if (event != PM_EVENT_SUSPEND) return -EINVAL;
  mutex_lock(&hp->pm_mutex);
  if (hp->power_off) {
    mutex_unlock(&hp->pm_mutex);
    return 0;
  }
  // Give the SCSI layer up to about 10 s to let go of the disks.
  for (int sleeps = 0; bound_devices(host) && sleeps < 101; ++sleeps) msleep(100);
  tarn_power_off(host);
  mutex_unlock(&hp->pm_mutex);
  return 0;
}

// Power off for a suspend: the SCSI layer has quiesced the disks already,
// so there is nothing to wait for. System and runtime suspend are the same.
int tarn_sata_suspend(device* dev) {
  ata_host* host = ata_host_of(dev);
  tarn_host_priv* hp = priv_of(host);
  mutex_lock(&hp->pm_mutex);
  if (!hp->power_off) tarn_power_off(host);
  mutex_unlock(&hp->pm_mutex);
  return 0;
}

// Power on and reset every link, so that the drives come back through the
// error handler's usual recovery.
int tarn_sata_resume(device* dev) { return tarn_power_on(ata_host_of(dev), true); }

int tarn_sata_runtime_idle(device*) {
  printk(KERN_DEBUG "%s [%lu] disabling the SATA clock\n", __func__, static_cast<unsigned long>(jiffies));
  return 0;
}

const dev_pm_ops tarn_sata_pm_ops = {
    .runtime_suspend = tarn_sata_suspend,
    .runtime_resume = tarn_sata_resume,
    .runtime_idle = tarn_sata_runtime_idle,
};

namespace {

int tarn_sata_init_one(pci_dev* pdev, const pci_device_id* ent) {
  static bool printed_version;
  if (!printed_version) {
    printed_version = true;
    ata_print_version(&pdev->dev, "4.0");
  }
  return tarn_sata_init_host(pdev, &tarn_port_info[ent->driver_data], tarn_sata_interrupt);
}

}  // namespace

int tarn_sata_init_host(pci_dev* pdev, const ata_port_info* pi, irqreturn_t (*handler)(int, void*),
                        const scsi_host_template* sht) {
  const ata_port_info* ppi[] = {pi, nullptr};
  ata_host* host = ata_host_alloc_pinfo(&pdev->dev, ppi, 2);
  if (!host) return -ENOMEM;
  auto* hp = static_cast<tarn_host_priv*>(devm_kzalloc(&pdev->dev, sizeof(tarn_host_priv), GFP_KERNEL));
  if (!hp) return -ENOMEM;
  host->private_data = hp;
  spin_lock_init(&hp->lock);
  __mutex_init(&hp->pm_mutex, "&hp->pm_mutex", nullptr);
  hp->clk = clk_get(&pdev->dev, "sata");
  if (hp->clk) clk_enable(hp->clk);
  hp->power_off = 0;
  int rc = pcim_enable_device(pdev);
  if (rc) return rc;
  if (!pci_resource_len(pdev, 5)) {
    pcim_pin_device(pdev);
    return -ENODEV;
  }
  // The controller decodes the window the bridge start-up gave it; the
  // emulated configuration space must have handed out the same one.
  if (pci_resource_start(pdev, 5) != 0x10510000) {
    dev_printk(KERN_ERR, &pdev->dev, "BAR 5 at 0x%08x, not at the controller's window 0x10510000\n",
               static_cast<u32>(pci_resource_start(pdev, 5)));
    return -ENODEV;
  }
  rc = pcim_iomap_regions(pdev, 1 << 5, DRV_NAME);
  if (rc == -EBUSY) pcim_pin_device(pdev);
  if (rc) return rc;
  host->iomap = pcim_iomap_table(pdev);
  void __iomem* mmio = host->iomap[5];
  hp->mmio_base = mmio;
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    u8 __iomem* b = port_base(mmio, i);
    ata_ioports* io = &ap->ioaddr;
    io->cmd_addr = io->data_addr = b;
    io->error_addr = io->feature_addr = b + 0x04;
    io->nsect_addr = b + 0x08;
    io->lbal_addr = b + 0x0C;
    io->lbam_addr = b + 0x10;
    io->lbah_addr = b + 0x14;
    io->device_addr = b + 0x18;
    io->status_addr = io->command_addr = b + 0x1C;
    io->altstatus_addr = io->ctl_addr = b + 0x20;
    io->bmdma_addr = b + 0x30;
    io->scr_addr = b + 0x40;
    ata_port_pbar_desc(ap, 5, -1, "mmio");
    ata_port_pbar_desc(ap, 5, i * PORT_STRIDE, "port");
  }
  rc = pci_set_dma_mask(pdev, 0xFFFFFFFFull);
  if (!rc) rc = pci_set_consistent_dma_mask(pdev, 0xFFFFFFFFull);
  if (rc) return -EIO;
  u8 __iomem* b0 = port_base(mmio, 0);
  writel(readl(b0 + IF_CTRL1) & ~0x40000u, b0 + IF_CTRL1);
  writel(0xFFFFFFFF, b0 + SCR_BASE + 4 * SCR_ERROR);
  writel(0, b0 + INT_MASK);
  pci_set_master(pdev);
  if (ppi[0]->flags & TARN_GEN2) {
    tarn_phy_init(mmio, host->n_ports);
  } else {
    for (u32 p = 0; p < 2; ++p) {
      u32 sc = scr_read_port(mmio, 0, SCR_CONTROL);
      scr_write_port(mmio, 0, SCR_CONTROL, (sc & ~0xFu) | 1);
      mdio_write_reg(mmio, p, 7, 1u << p);
      mdio_write_reg(mmio, p, 0x0D, mdio_read_reg(mmio, 0x0D) | 0x4);
      mdio_write_reg(mmio, p, 7, 1u << p);
      mdio_read_reg(mmio, 0x0D);
      sc = scr_read_port(mmio, 0, SCR_CONTROL);
      scr_write_port(mmio, 0, SCR_CONTROL, sc & ~0xFu);
    }
    svt_sg_workaround(mmio, 0);
    svt_sg_workaround(mmio, 1);
  }
  hp->next_hotplug = jiffies;
  rc = ata_host_activate(host, static_cast<int>(pdev->irq), handler, IRQF_SHARED, sht ? sht : &tarn_sata_sht);
  if (rc) return rc;
  srvt_pm_register_cb("sata", tarn_sata_pm_cb, host);
  return 0;
}

void tarn_sata_remove_one(pci_dev* pdev) {
  ata_host* host = ata_host_of(&pdev->dev);
  tarn_host_priv* hp = priv_of(host);
  srvt_pm_unregister_cb("sata");
  tarn_power_on(host, false);
  ata_pci_remove_one(pdev);
  // The register window goes back now, so that a later probe can claim it.
  pcim_iounmap_regions(pdev, 1 << 5);
  if (hp->clk) {
    clk_disable(hp->clk);
    clk_put(hp->clk);
  }
}

namespace {

pci_driver tarn_sata_pci_driver = {
    .name = DRV_NAME,
    .id_table = tarn_sata_pci_tbl,
    .probe = tarn_sata_init_one,
    .remove = tarn_sata_remove_one,
    .driver = {.pm = &tarn_sata_pm_ops},
};

}  // namespace

int tarn_sata_scr_read_for_test(ata_link* link, u32 reg, u32* val) { return tarn_sata_scr_read(link, reg, val); }

int tarn_sata_init() { return pci_register_driver(&tarn_sata_pci_driver); }
void tarn_sata_exit() { pci_unregister_driver(&tarn_sata_pci_driver); }
device_initcall(tarn_sata_init);

}  // namespace zelvo
