// SFF and bus-master DMA hosts on PCI IDE functions: the two channels'
// command and control blocks from BARs 0-3, the bus master from BAR 4
// (falling back to PIO when it cannot be used), simplex controllers, and
// native or legacy interrupts.
#include <asm/io.h>
#include <zelvo/device.h>
#include <zelvo/interrupt.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_regs.h>
#include <zelvo/printk.h>

#include "libata.h"

namespace zelvo {

namespace {

constexpr u8 ATA_PCI_CTL_OFS = 2;
constexpr u8 PCI_PROGIF_NATIVE_PRIMARY = 0x01, PCI_PROGIF_NATIVE_SECONDARY = 0x04;
constexpr u32 ATA_PRIMARY_IRQ = 14, ATA_SECONDARY_IRQ = 15;

pci_dev* sff_pci_dev(ata_host* host) { return to_pci_dev(host->dev); }

u8 __iomem* sff_bmdma_reg(void __iomem* bmdma, u32 offset) { return static_cast<u8 __iomem*>(bmdma) + offset; }

// The ports keep PIO: the bus master is missing or unusable.
void ata_bmdma_nodma(ata_host* host, const char* reason) {
  dev_err(host->dev, "BMDMA: %s, falling back to PIO\n", reason);
  for (u32 i = 0; i < 2 && i < host->n_ports; ++i) {
    host->ports[i]->mwdma_mask = 0;
    host->ports[i]->udma_mask = 0;
  }
}

// Legacy mode: an IDE function that runs either channel at the fixed ISA
// ports and interrupts.
bool ata_resources_legacy(pci_dev* pdev) {
  if ((pdev->class_ >> 8) != PCI_CLASS_STORAGE_IDE) return false;
  u8 progif = static_cast<u8>(pdev->class_);
  constexpr u8 native = PCI_PROGIF_NATIVE_PRIMARY | PCI_PROGIF_NATIVE_SECONDARY;
  return (progif & native) != native;
}

int request_legacy_irqs(ata_host* host, irq_handler_t handler, const char* name) {
  const u32 irqs[2] = {ATA_PRIMARY_IRQ, ATA_SECONDARY_IRQ};
  for (u32 i = 0; i < 2 && i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ata_port_is_dummy(ap)) continue;
    int rc = devm_request_irq(host->dev, irqs[i], handler, IRQF_SHARED, name, host);
    if (rc) return rc;
    ata_port_desc(ap, "irq %u", irqs[i]);
  }
  return 0;
}

int ata_pci_init_one(pci_dev* pdev, const ata_port_info* const* ppi, const scsi_host_template* sht, void* host_priv,
                     u32 hflags, bool bmdma) {
  device* dev = &pdev->dev;
  const ata_port_info* pi = nullptr;
  for (u32 i = 0; i < 2 && ppi[i]; ++i)
    if (ppi[i]->port_ops != &ata_dummy_port_ops) {
      pi = ppi[i];
      break;
    }
  if (!pi) {
    dev_err(dev, "no valid port_info specified\n");
    return -EINVAL;
  }
  void* group = devres_open_group(dev, nullptr, GFP_KERNEL);
  if (!group) return -ENOMEM;
  ata_host* host = nullptr;
  int rc = pcim_enable_device(pdev);
  if (!rc) rc = bmdma ? ata_pci_bmdma_prepare_host(pdev, ppi, &host) : ata_pci_sff_prepare_host(pdev, ppi, &host);
  if (!rc) {
    host->private_data = host_priv;
    host->flags |= hflags;
    if (bmdma) pci_set_master(pdev);
    rc = ata_pci_sff_activate_host(host, bmdma ? ata_bmdma_interrupt : ata_sff_interrupt, sht);
  }
  if (rc) devres_release_group(dev, nullptr);
  else devres_remove_group(dev, nullptr);
  return rc;
}

}  // namespace

void ata_sff_std_ports(ata_ioports* ioaddr) {
  auto* cmd = static_cast<u8 __iomem*>(ioaddr->cmd_addr);
  ioaddr->data_addr = cmd + ATA_REG_DATA;
  ioaddr->error_addr = cmd + ATA_REG_ERR;
  ioaddr->feature_addr = cmd + ATA_REG_FEATURE;
  ioaddr->nsect_addr = cmd + ATA_REG_NSECT;
  ioaddr->lbal_addr = cmd + ATA_REG_LBAL;
  ioaddr->lbam_addr = cmd + ATA_REG_LBAM;
  ioaddr->lbah_addr = cmd + ATA_REG_LBAH;
  ioaddr->device_addr = cmd + ATA_REG_DEVICE;
  ioaddr->status_addr = cmd + ATA_REG_STATUS;
  ioaddr->command_addr = cmd + ATA_REG_CMD;
}

int ata_pci_sff_init_host(ata_host* host) {
  pci_dev* pdev = sff_pci_dev(host);
  const char* drv_name = dev_driver_string(host->dev);
  u32 mask = 0;
  for (u32 i = 0; i < 2 && i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    int base = static_cast<int>(i * 2);
    if (ata_port_is_dummy(ap)) continue;
    if (!pci_resource_start(pdev, base) || !pci_resource_len(pdev, base) || !pci_resource_start(pdev, base + 1) ||
        !pci_resource_len(pdev, base + 1)) {
      ap->ops = &ata_dummy_port_ops;
      continue;
    }
    int rc = pcim_iomap_regions(pdev, 0x3 << base, drv_name);
    if (rc) {
      dev_warn(host->dev, "failed to request/iomap BARs for port %u (errno=%d)\n", i, rc);
      if (rc == -EBUSY) pcim_pin_device(pdev);
      ap->ops = &ata_dummy_port_ops;
      continue;
    }
    host->iomap = pcim_iomap_table(pdev);
    ata_ioports* io = &ap->ioaddr;
    io->cmd_addr = host->iomap[base];
    io->altstatus_addr = io->ctl_addr = static_cast<u8 __iomem*>(host->iomap[base + 1]) + ATA_PCI_CTL_OFS;
    ata_sff_std_ports(io);
    ata_port_desc(ap, "cmd 0x%llx ctl 0x%llx", static_cast<unsigned long long>(pci_resource_start(pdev, base)),
                  static_cast<unsigned long long>(pci_resource_start(pdev, base + 1)));
    mask |= 1u << i;
  }
  if (!mask) {
    dev_err(host->dev, "no available native port\n");
    return -ENODEV;
  }
  return 0;
}

int ata_pci_sff_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host) {
  device* dev = &pdev->dev;
  if (!devres_open_group(dev, nullptr, GFP_KERNEL)) return -ENOMEM;
  int rc = -ENOMEM;
  ata_host* host = ata_host_alloc_pinfo(dev, ppi, 2);
  if (!host) {
    dev_err(dev, "failed to allocate ATA host\n");
  } else {
    rc = ata_pci_sff_init_host(host);
  }
  if (rc) {
    devres_release_group(dev, nullptr);
    return rc;
  }
  devres_remove_group(dev, nullptr);
  *r_host = host;
  return 0;
}

void ata_pci_bmdma_init(ata_host* host) {
  pci_dev* pdev = sff_pci_dev(host);
  if (!pci_resource_start(pdev, 4)) {
    ata_bmdma_nodma(host, "BAR4 is zero");
    return;
  }
  // A refused mask leaves the bus master mapped: commands then use PIO.
  if (pci_set_dma_mask(pdev, 0xFFFFFFFFull)) ata_bmdma_nodma(host, "failed to set dma mask");
  else if (pci_set_consistent_dma_mask(pdev, 0xFFFFFFFFull)) ata_bmdma_nodma(host, "failed to set consistent dma mask");
  if (pcim_iomap_regions(pdev, 1 << 4, dev_driver_string(host->dev))) {
    ata_bmdma_nodma(host, "failed to request/iomap BAR4");
    return;
  }
  host->iomap = pcim_iomap_table(pdev);
  for (u32 i = 0; i < 2 && i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ata_port_is_dummy(ap)) continue;
    void __iomem* bmdma = static_cast<u8 __iomem*>(host->iomap[4]) + 8 * i;
    ap->ioaddr.bmdma_addr = bmdma;
    if (!(ap->flags & ATA_FLAG_IGN_SIMPLEX) && (ioread8(sff_bmdma_reg(bmdma, ATA_DMA_STATUS)) & ATA_DMA_SIMPLEX))
      host->flags |= ATA_HOST_SIMPLEX;
    ata_port_pbar_desc(ap, 4, 8 * i, "bmdma");
  }
}

int ata_pci_bmdma_prepare_host(pci_dev* pdev, const ata_port_info* const* ppi, ata_host** r_host) {
  int rc = ata_pci_sff_prepare_host(pdev, ppi, r_host);
  if (rc) return rc;
  ata_pci_bmdma_init(*r_host);
  return 0;
}

int ata_pci_sff_activate_host(ata_host* host, irq_handler_t irq_handler, const scsi_host_template* sht) {
  device* dev = host->dev;
  pci_dev* pdev = to_pci_dev(dev);
  const char* drv_name = dev_driver_string(dev);
  int rc = ata_host_start(host);
  if (rc) return rc;
  bool legacy = ata_resources_legacy(pdev);
  if (!devres_open_group(dev, nullptr, GFP_KERNEL)) return -ENOMEM;
  if (!legacy && pdev->irq) {
    rc = devm_request_irq(dev, pdev->irq, irq_handler, IRQF_SHARED, drv_name, host);
    if (!rc)
      for (u32 i = 0; i < host->n_ports; ++i)
        if (!ata_port_is_dummy(host->ports[i])) ata_port_desc(host->ports[i], "irq %u", pdev->irq);
  } else if (legacy) {
    rc = request_legacy_irqs(host, irq_handler, drv_name);
  }
  if (!rc) rc = ata_host_register(host, sht);
  if (rc) devres_release_group(dev, nullptr);
  else devres_remove_group(dev, nullptr);
  return rc;
}

int ata_pci_sff_init_one(pci_dev* pdev, const ata_port_info* const* ppi, const scsi_host_template* sht, void* host_priv,
                         u32 hflags) {
  return ata_pci_init_one(pdev, ppi, sht, host_priv, hflags, false);
}

int ata_pci_bmdma_init_one(pci_dev* pdev, const ata_port_info* const* ppi, const scsi_host_template* sht,
                           void* host_priv, u32 hflags) {
  return ata_pci_init_one(pdev, ppi, sht, host_priv, hflags, true);
}

int ata_pci_bmdma_clear_simplex(pci_dev* pdev) {
  if (!pci_resource_start(pdev, 4)) return -ENOENT;
  void __iomem* bmdma = pci_iomap(pdev, 4, 0);
  if (!bmdma) return -ENOENT;
  u8 __iomem* status = sff_bmdma_reg(bmdma, ATA_DMA_STATUS);
  // Only the drives' DMA-capable bits are written back, clearing simplex.
  iowrite8(static_cast<u8>(ioread8(status) & 0x60), status);
  u8 simplex = static_cast<u8>(ioread8(status));
  pci_iounmap(pdev, bmdma);
  return simplex & ATA_DMA_SIMPLEX ? -EOPNOTSUPP : 0;
}

}  // namespace zelvo
