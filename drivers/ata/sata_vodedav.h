// The SoC SATA driver's host record and the calls its tests reach.
#pragma once

#include <zelvo/libata.h>

namespace zelvo {

struct clk;
struct pci_dev;

struct tarn_host_priv {
  spinlock lock;      // guards next_hotplug against the interrupt handler
  mutex pm_mutex;     // serialises power off and on, which sleep
  int power_off;      // 1 while the controller is powered down
  clk* clk;
  void __iomem* mmio_base;
  u32 next_hotplug;   // no hot-plug event is reported again before this tick
};

extern int sata_vodedav_s2;
extern int sata_vodedav_ssc;

u32 mdio_read_reg(void __iomem* mmio, u32 reg);
void mdio_write_reg(void __iomem* mmio, u32 port, u32 reg, u32 value);
void srvt_InitSata2_3Gb(void __iomem* mmio, u32 port);
void srvt_InitSata_1_5Gb(void __iomem* mmio, u32 port);
void svt_sg_workaround(void __iomem* mmio, u32 port);
int tarn_sata_pm_cb(int event, void* arg);
int tarn_power_on(ata_host* host, bool reset_links);
// The driver's power-management callbacks (no power-management core calls them yet).
extern const dev_pm_ops tarn_sata_pm_ops;
int tarn_sata_scr_read_for_test(ata_link* link, u32 reg, u32* val);
// The controller's operations, SCSI host template, and its probe with a
// given port description, interrupt handler and template (null: the
// SoC's own): a host that offers more than the SoC's own table (a port
// multiplier) builds on them.
extern ata_port_operations tarn_sata_ops;
extern const scsi_host_template tarn_sata_sht;
irqreturn_t tarn_sata_interrupt(int irq, void* dev_instance);
int tarn_sata_init_host(pci_dev* pdev, const ata_port_info* pi, irqreturn_t (*handler)(int, void*),
                        const scsi_host_template* sht = nullptr);
void tarn_sata_remove_one(pci_dev* pdev);
int tarn_sata_init();
void tarn_sata_exit();

}  // namespace zelvo
