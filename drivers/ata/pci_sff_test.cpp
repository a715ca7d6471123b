// SFF and bus-master hosts on a PCI IDE function of the external bus: a
// disk on its first channel is found and used by a program through
// /dev/sda, by DMA or, without the bus master, by PIO; channels without
// BARs become dummies; simplex bus masters are flagged and cleared.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/sata_ktest_seam.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "ktest_sata.h"

namespace zelvo::ktest {

namespace {

constexpr int IDE_SLOT = 4;
constexpr const char* NATIVE_IDE = "slot=4 vendor=0x1B7E device=0x1DE0 class=0x01018F pin=1 model=ide ";
// Memory BARs: the board's PCI I/O window is not reachable from the
// kernel tests.
constexpr const char* CHANNEL_BARS = "bar0=mem32:16 bar1=mem32:16 bar2=mem32:16 bar3=mem32:16 ";
constexpr const char* ALL_BARS = "bar0=mem32:16 bar1=mem32:16 bar2=mem32:16 bar3=mem32:16 bar4=mem32:16 ";

// The driver uses the library's read-only tables as they are; each rig
// picks one.
const ata_port_operations* ide_ops = &ata_bmdma_port_ops;

int ide_probe(pci_dev* pdev, const pci_device_id*) {
  const ata_port_info ide_port_info = {
      .flags = 0,
      .pio_mask = 0x1F,
      .mwdma_mask = 0x07,
      .udma_mask = 0x7F,
      .port_ops = ide_ops,
  };
  const ata_port_info* ppi[] = {&ide_port_info, nullptr};
  return ata_pci_bmdma_init_one(pdev, ppi, &tarn_sata_sht, nullptr, 0);
}

const pci_device_id ide_ids[] = {
    {0x1B7E, 0x1DE0, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_STORAGE_IDE << 8, 0xFFFF00, 0},
    {},
};

pci_driver ide_driver = {
    .name = "pci_ide_test",
    .id_table = ide_ids,
    .probe = ide_probe,
    .remove = ata_pci_remove_one,
};

// 32-bit PIO with local interrupts off for every block.
const ata_port_operations noirq_port_ops = {
    .sff_data_xfer = ata_sff_data_xfer_noirq,
    .inherits = &ata_bmdma32_port_ops,
};

// The function on the bus with a disk on channel 0 (null: none), bound to
// the driver; unbound and taken off again at the end.
struct ide_rig {
  u64 mark = 0;
  ide_rig(const char* bars, const char* disk, const char* extra = "",
          const ata_port_operations* ops = &ata_bmdma_port_ops) {
    sata_stack_up();
    ide_ops = ops;
    char words[256];
    snprintf(words, sizeof words, "%s%s%s", NATIVE_IDE, bars, extra);
    KEXPECT_EQ(zs_ktest_pci_function(words), 0);
    if (disk) {
      KEXPECT_EQ(zs_ktest_pci_ide_plug(IDE_SLOT, disk), 0);
      write_mbr();
    }
    mark = log_mark();
    pci_bus* bus = srvt_pci23_controller.bus;
    run_in_thread(
        [bus] {
          pci_rescan_bus(bus);
          pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
          pci_register_driver(&ide_driver);
          async_synchronize_full();
        },
        4000000, tick_once);
  }
  ~ide_rig() {
    pci_bus* bus = srvt_pci23_controller.bus;
    run_in_thread(
        [bus] {
          pci_unregister_driver(&ide_driver);
          if (pci_dev* d = pci_get_slot(bus, PCI_DEVFN(IDE_SLOT, 0))) {
            pci_dev_put(d);
            pci_stop_and_remove_bus_device(d);
          }
        },
        2000000, tick_once);
    zs_ktest_pci_clear();
  }
  pci_dev* pdev() const {
    pci_dev* d = pci_get_slot(srvt_pci23_controller.bus, PCI_DEVFN(IDE_SLOT, 0));
    if (d) pci_dev_put(d);
    return d;
  }
  ata_host* host() const { return pdev() ? ata_host_of(&pdev()->dev) : nullptr; }
  // One data partition from 4 MiB, 2 MiB long.
  static void write_mbr() {
    u8 mbr[512] = {};
    u8* e = mbr + 446;
    e[4] = 0x83;
    const u32 start = 8192, size = 4096;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<u8>(start >> (8 * i));
      e[12 + i] = static_cast<u8>(size >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    zs_ktest_pci_ide_write_medium(IDE_SLOT, 0, 0, mbr);
  }
};

bool ide_medium_is(u64 lba, u32 sectors, u8 byte) {
  u8 sector[512];
  for (u32 i = 0; i < sectors; ++i) {
    if (zs_ktest_pci_ide_read_medium(IDE_SLOT, 0, lba + i, sector)) return false;
    for (u8 b : sector)
      if (b != byte) return false;
  }
  return true;
}

// The disk by DMA through the bus master, and by PIO on a function
// without one, with the 16-bit and the 32-bit data transfers; either way a
// program's patterns reach the medium and it sees the data width (also
// with the transfers run with interrupts off). The
// library's shared tables stay as they were built.
KTEST(pci_sff, a_program_uses_the_disk_by_dma_and_by_pio) {
  struct {
    const char* bars;
    const ata_port_operations* ops;
    const char* mode;
    const char* note;
    const char* io32;
  } cases[] = {
      {ALL_BARS, &ata_bmdma_port_ops, "configured for UDMA/133", " bmdma 0x", "0"},
      {CHANNEL_BARS, &ata_bmdma_port_ops, "configured for PIO4", "BMDMA: BAR4 is zero, falling back to PIO", "0"},
      {ALL_BARS, &ata_bmdma32_port_ops, "configured for UDMA/133", " bmdma 0x", "1"},
      {CHANNEL_BARS, &ata_bmdma32_port_ops, "configured for PIO4", "BMDMA: BAR4 is zero, falling back to PIO", "1"},
      {CHANNEL_BARS, &noirq_port_ops, "configured for PIO4", "BMDMA: BAR4 is zero, falling back to PIO", "1"},
  };
  for (auto& c : cases) {
    ide_rig rig(c.bars, "port=0 sectors=16384", "", c.ops);
    KASSERT(rig.host() != nullptr);
    const char* log = log_since(rig.mark);
    bool found = KEXPECT(strstr(log, c.mode) != nullptr) && KEXPECT(strstr(log, c.note) != nullptr) &&
                 KEXPECT(strstr(log, " sda: sda1") != nullptr) && KEXPECT(strstr(log, " cmd 0x") != nullptr);
    if (!found) KEXPECT_STREQ(log, "");
    exec_env env;
    program_run run(env, "pmp_disks_io", "1", c.io32);
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "");
    KEXPECT(ide_medium_is(2048, 128, 0x40));
    KEXPECT(ide_medium_is(4096, 128, 0x50));
    KEXPECT(ide_medium_is(8192, 16, 0x60));
  }
  KEXPECT(ata_bmdma_port_ops.inherits == &ata_sff_port_ops);
  KEXPECT(ata_bmdma_port_ops.softreset == nullptr);
  KEXPECT(ata_bmdma32_port_ops.inherits == &ata_bmdma_port_ops);
  KEXPECT(ata_bmdma32_port_ops.qc_issue == nullptr);
}

// A channel whose BARs are missing is a dummy port; with neither channel
// there is no host.
KTEST(pci_sff, channels_without_bars_are_dummies) {
  {
    ide_rig rig("bar0=mem32:16 bar1=mem32:16 bar4=mem32:16 ", nullptr);
    KASSERT(rig.host() != nullptr);
    KEXPECT(!ata_port_is_dummy(rig.host()->ports[0]));
    KEXPECT(ata_port_is_dummy(rig.host()->ports[1]));
  }
  {
    ide_rig rig("bar4=mem32:16 ", nullptr);
    KEXPECT(rig.host() == nullptr);
    KEXPECT(strstr(log_since(rig.mark), "no available native port") != nullptr);
  }
}

// The simplex bit flags the host; clearing it works unless the bit is
// stuck, and needs the bus master.
KTEST(pci_sff, simplex_is_flagged_and_cleared) {
  struct {
    const char* bars;
    const char* simplex;
    u32 host_flag;
    int clear;
  } cases[] = {
      {ALL_BARS, "ide_simplex=1", ATA_HOST_SIMPLEX, 0},
      {ALL_BARS, "ide_simplex=2", ATA_HOST_SIMPLEX, -EOPNOTSUPP},
      {ALL_BARS, "ide_simplex=0", 0, 0},
      {CHANNEL_BARS, "ide_simplex=1", 0, -ENOENT},
  };
  for (auto& c : cases) {
    ide_rig rig(c.bars, nullptr, c.simplex);
    KASSERT(rig.host() != nullptr);
    KEXPECT_EQ(rig.host()->flags & ATA_HOST_SIMPLEX, c.host_flag);
    KEXPECT_EQ(ata_pci_bmdma_clear_simplex(rig.pdev()), c.clear);
  }
}

}  // namespace
}  // namespace zelvo::ktest
