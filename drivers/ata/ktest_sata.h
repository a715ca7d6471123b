// Kernel tests' start-up of the SATA stack on the board: the block layer,
// workqueues, the SCSI midlayer with its disk and generic drivers, the PCI
// bus with its interrupt lines, and the ATA library.
#pragma once

#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/pci.h>
#include <asm/setup.h>
#include <zelvo/async.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci_ids.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/pci.h>
#include <zelvo/scsi_host.h>
#include <zelvo/scsi_sg.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "../../kernel/irq/test_lines.h"
#include "../scsi/ktest_scsi.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

inline void sata_stack_up() {
  static bool up;
  if (up) return;
  up = true;
  scsi_up();
  irq_test::init_arch_once();
  // Coherent DMA memory needs the cache routines.
  if (!_dma_cache_wback_inv) {
    cpu_probe();
    cpu_cache_init();
  }
  board_pci_up();
  // Interrupt lines as the PCI start-up assigns them after its scan.
  pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
  ata_init();
}

// The driver bound to the controller with the given drives on its ports
// (null: the port is empty), and unbound again at the end.
struct sata_rig {
  bool ok = false;
  // driver: another host driver for the controller (null: the SoC's own).
  sata_rig(const char* port0, const char* port1 = nullptr, pci_driver* driver = nullptr) : driver(driver) {
    sata_stack_up();
    // A null port keeps what is plugged there.
    if (port0) {
      zs_ktest_sata_unplug(0);
      KEXPECT_EQ(zs_ktest_sata_plug(port0), 0);
    }
    if (port1) {
      zs_ktest_sata_unplug(1);
      KEXPECT_EQ(zs_ktest_sata_plug(port1), 0);
    }
    u64 mark = log_mark();
    // Disks are added by asynchronous probes; wait for them as start-up does.
    ok = run_in_thread(
        [this] {
          this->driver ? pci_register_driver(this->driver) : tarn_sata_init();
          async_synchronize_full();
        },
        2000000, tick_once);
    if (!host()) KEXPECT_STREQ(log_since(mark), "");
  }
  ~sata_rig() {
    run_in_thread([this] { driver ? pci_unregister_driver(driver) : tarn_sata_exit(); }, 2000000, tick_once);
    zs_ktest_sata_unplug(0);
    zs_ktest_sata_unplug(1);
  }
  pci_dev* pdev() const {
    pci_dev* d = pci_get_device(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA3, nullptr);
    if (!d) d = pci_get_device(PCI_VENDOR_ID_SRVT, PCI_DEVICE_ID_SRVT_SATA2, nullptr);
    if (d) pci_dev_put(d);
    return d;
  }
  ata_host* host() const { return pdev() ? ata_host_of(&pdev()->dev) : nullptr; }
  ata_port* port(u32 n) const { return host() ? host()->ports[n] : nullptr; }
  ata_device* dev(u32 n) const { return port(n) ? &port(n)->link.device[0] : nullptr; }
  scsi_device* sdev(u32 n) const { return dev(n) ? dev(n)->sdev : nullptr; }
  pci_driver* driver;
};

// A READ(10) of count sectors at lba through the disk's queue, as the
// midlayer's own commands go; the result word, sense in sb.
inline int read_blocks(scsi_device* sdev, u32 lba, u32 count, u8* buf, u8* sb, int retries) {
  u8 cdb[10] = {READ_10, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
                static_cast<u8>(lba), 0, static_cast<u8>(count >> 8), static_cast<u8>(count), 0};
  int result = -1;
  run_in_thread([&] { result = scsi_execute(sdev, cdb, DMA_FROM_DEVICE, buf, count * 512, sb, 5 * HZ, retries, 0, nullptr); },
                4000000, tick_once);
  return result;
}

// An attribute of the transport class device of tdev, in the class named
// cls; "<none>" when there is no such device or attribute.
inline const char* transport_attr(device* tdev, const char* cls, const char* name) {
  static char text[PAGE_SIZE];
  auto match = [](device* d, void* want) {
    return static_cast<int>(d->class_ && !strcmp(d->class_->name, static_cast<const char*>(want)));
  };
  device* cdev = tdev ? device_find_child(tdev, const_cast<char*>(cls), match) : nullptr;
  device_attribute* attr = cdev ? device_find_attribute(cdev, name) : nullptr;
  strcpy(text, "<none>");
  if (attr) text[attr->show(cdev, attr, text)] = '\0';
  if (cdev) put_device(cdev);
  return text;
}

}  // namespace zelvo::ktest
