// The board's PCI glue: configuration access on both buses, interrupt
// routing, DMA translation, the option hook and late registration.
#include <asm/io.h>
#include <asm/vodedav.h>
#include <asm/vodedav_dma.h>
#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pci.h>
#include <zelvo/pci_ktest_seam.h>
#include <zelvo/string.h>

#include "ktest_board_pci.h"

namespace zelvo {
namespace {

using ktest::board_pci_up;

KTEST(pci_glue, ioremap_reaches_pci_windows) {
  void __iomem* regs = ioremap_nocache(0xF0600000, 12);
  KASSERT(regs != nullptr);
  writel(0x2000, static_cast<u8 __iomem*>(regs) + 4);
  KEXPECT_EQ(readl(static_cast<u8 __iomem*>(regs) + 4), 0x2000u);
  KEXPECT_EQ(readl(static_cast<u8 __iomem*>(regs) + 8), 0xffffffffu);  // an empty slot
  iounmap(regs);
}

KTEST(pci_glue, configuration_access_on_both_buses) {
  board_pci_up();
  pci_bus* sata = srvt_sata_controller.bus;
  pci_bus* pci23 = srvt_pci23_controller.bus;
  KASSERT(sata && pci23);
  pci_bus child = {};
  child.parent = pci23;
  child.host_data = &srvt_pci23_controller;
  pci_bus pcie = {};
  pcie.host_data = &srvt_pcie_controller;
  struct {
    pci_bus* bus;
    u32 devfn;
    int where, size;
    int result;
    u32 value;
  } reads[] = {
      {sata, 0, 0x3D, 1, 0, 1},            // interrupt pin A
      {sata, 0, 0x40, 4, 0, 0},            // past the emulated words
      {sata, 0, 0x08, 4, 0, 0x01010F00},   // IDE, interface 0x0f
      {sata, 0, 0x09, 1, 0, 0},            // entry 9: legacy mode
      {sata, 8, 0x00, 4, PCIBIOS_FUNC_NOT_SUPPORTED, 0},
      {&child, 0, 0x00, 4, PCIBIOS_FUNC_NOT_SUPPORTED, 0},  // the index has no bus field
      {&pcie, 0, 0x00, 4, PCIBIOS_FUNC_NOT_SUPPORTED, 0},
      {pci23, PCI_DEVFN(9, 0), 0x00, 4, 0, 0xffffffff},     // an empty slot
  };
  for (auto& r : reads) {
    u32 v = 0;
    KEXPECT_EQ(r.bus->ops ? r.bus->ops->read(r.bus, r.devfn, r.where, r.size, &v)
                          : srvt_pci_read_config(r.bus, r.devfn, r.where, r.size, &v),
               r.result);
    if (!r.result) KEXPECT_EQ(v, r.value);
  }
  u32 v = 0;
  KEXPECT_EQ(srvt_sata_read_config(sata, 0, 0x24, 4, &v), 0);
  KEXPECT_EQ(v, 0x10510000u);  // BAR 5 as placed

  // A 2-byte write at 0x06 leaves the command word below it alone.
  KEXPECT_EQ(zs_ktest_pci_function("slot=7 vendor=0x1B7E device=0x1641 class=0x020000 pin=1 bar0=mem32:0x1000"), 0);
  KEXPECT_EQ(srvt_pci_write_config(pci23, PCI_DEVFN(7, 0), 0x04, 4, 0x0002), 0);
  KEXPECT_EQ(srvt_pci_write_config(pci23, PCI_DEVFN(7, 0), 0x06, 2, 0xffff), 0);
  KEXPECT_EQ(srvt_pci_read_config(pci23, PCI_DEVFN(7, 0), 0x04, 2, &v), 0);
  KEXPECT_EQ(v, 0x0002u);
  KEXPECT_EQ(srvt_pci_read_config(pci23, PCI_DEVFN(7, 0), 0x02, 2, &v), 0);
  KEXPECT_EQ(v, 0x1641u);
  zs_ktest_pci_clear();
}

KTEST(pci_glue, interrupts_dma_and_options) {
  board_pci_up();
  pci_dev on23 = {};
  on23.bus = srvt_pci23_controller.bus;
  on23.dev.bus = &pci_bus_type;
  pci_dev onsata = {};
  onsata.bus = srvt_sata_controller.bus;
  onsata.dev.bus = &pci_bus_type;
  u32 docsis = srvt_docsis_platform;
  struct {
    u32 docsis;
    pci_dev* dev;
    u8 slot, pin;
    int irq;
  } irqs[] = {
      {1, &on23, 7, 1, 34}, {0, &on23, 7, 1, 0},  {0, &on23, 4, 2, 33}, {1, &on23, 14, 1, 35},
      {0, &on23, 14, 1, 34}, {0, &on23, 16, 1, 0}, {0, &on23, 4, 5, 0},  {0, &onsata, 0, 1, 42},
  };
  for (auto& c : irqs) {
    srvt_docsis_platform = c.docsis;
    KEXPECT_EQ(pcibios_map_irq(c.dev, c.slot, c.pin), c.irq);
  }
  srvt_docsis_platform = docsis;

  // PCI 2.3 devices miss the register hole; the SATA controller does not.
  void* buf = from_kaddr(0xC0100000u);  // physical 0x20100000
  KEXPECT_EQ(dev_collapses_memory_hole(&on23.dev), 1);
  KEXPECT_EQ(plat_map_dma_mem(&on23.dev, buf, 64), 0x10100000u);
  KEXPECT_EQ(plat_dma_addr_to_phys(&on23.dev, 0x10100000u), 0x20100000u);
  KEXPECT_EQ(plat_map_dma_mem(&onsata.dev, buf, 64), 0x20100000u);
  KEXPECT_EQ(dev_collapses_memory_hole(nullptr), 0);
  device plain = {};
  KEXPECT_EQ(dev_collapses_memory_hole(&plain), 0);

  // "pci=off" through the hook; other words go back to the core.
  u32 pci = srvt_pci_enabled, sata = srvt_sata_enabled, pcie = srvt_pcie_enabled;
  char off[] = "off", other[] = "realloc";
  KEXPECT(pcibios_setup(off) == nullptr);
  KEXPECT_EQ(srvt_pci_enabled, 0u);
  KEXPECT_EQ(srvt_sata_enabled, 0u);
  KEXPECT(pcibios_setup(other) == other);
  srvt_pci_enabled = pci;
  srvt_sata_enabled = sata;
  srvt_pcie_enabled = pcie;
}

// Registers a controller as one that comes after the start-up scan.
void register_late(pci_controller* ctrl) {
  int initialized = pci_initialized;
  pci_initialized = 1;
  register_pci_controller(ctrl);
  pci_initialized = initialized;
}

// The fixture's controller with windows apart from the board's, first bus 0,
// registered late.
void register_fixture_late(ktest::fake_host& host) {
  host.mem = {0x48000000, 0x480fffff, "late mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  host.io = {0x9000, 0x90ff, "late io", IORESOURCE_IO, nullptr, nullptr, nullptr};
  host.ctrl.get_busno = [] { return 0; };
  register_late(&host.ctrl);
}

KTEST(pci_glue, late_controller_is_scanned_at_once) {
  board_pci_up();
  ktest::fake_host host;
  host.add(0, 3).ids(0x1111, 0x2222, 0x02000000);
  register_fixture_late(host);
  KASSERT(host.ctrl.bus);
  host.root = host.ctrl.bus;
  KEXPECT(host.dev(3) != nullptr);
  // A second controller over the same windows is skipped.
  pci_controller twin = host.ctrl;
  twin.bus = nullptr;
  u64 mark = ktest::log_mark();
  register_pci_controller(&twin);
  KEXPECT(strstr(ktest::log_since(mark), "Skipping PCI bus scan due to resource conflict"));
  KEXPECT(twin.bus == nullptr);
  unregister_pci_controller(&host.ctrl);
  host.root = nullptr;
}

bool soc_line_asserted(int line) {
  u32 status = readl(from_kaddr(0xB0001400u + 4 * ((line - 1) / 32)));
  return status >> ((line - 1) % 32) & 1;
}

// A card's pin raises the SoC line the kernel's table names for its slot
// and pin, on either board variant; with INTx disabled it raises nothing.
KTEST(pci_glue, slot_pins_raise_the_mapped_soc_lines) {
  board_pci_up();
  pci_dev on23 = {};
  on23.bus = srvt_pci23_controller.bus;
  u32 docsis = srvt_docsis_platform;
  const u32 variants[] = {1, 0};
  const int slots[] = {4, 7, 13, 14, 15};
  for (u32 variant : variants) {
    srvt_docsis_platform = variant;
    zs_ktest_pci_docsis_wiring(static_cast<int>(variant));
    for (int slot : slots) {
      for (int pin = 1; pin <= 4; ++pin) {
        char words[96];
        snprintf(words, sizeof(words), "slot=%d vendor=0x1B7E device=0x1641 class=0x020000 pin=%d", slot, pin);
        KASSERT_EQ(zs_ktest_pci_function(words), 0);
        int expect = pcibios_map_irq(&on23, static_cast<u8>(slot), static_cast<u8>(pin));
        bool ok = KEXPECT_EQ(zs_ktest_pci_intx(slot, 0, 1), expect);
        if (expect) ok &= KEXPECT(soc_line_asserted(expect));
        zs_ktest_pci_intx(slot, 0, 0);
        if (expect) ok &= KEXPECT(!soc_line_asserted(expect));
        if (!ok) printk("docsis %u slot %d pin %d\n", variant, slot, pin);
        zs_ktest_pci_clear();
      }
    }
  }
  // INTx disabled in the command register holds the line low.
  KASSERT_EQ(zs_ktest_pci_function("slot=13 vendor=0x1B7E device=0x1641 class=0x020000 pin=2"), 0);
  KEXPECT_EQ(zs_ktest_pci_intx(13, 0, 1), 34);
  KEXPECT(soc_line_asserted(34));
  u32 status = 0;
  srvt_pci_read_config(srvt_pci23_controller.bus, PCI_DEVFN(13, 0), 0x06, 2, &status);
  KEXPECT_EQ(status & 0x08, 0x08u);  // the status register shows the pending interrupt
  srvt_pci_write_config(srvt_pci23_controller.bus, PCI_DEVFN(13, 0), 0x04, 2, PCI_COMMAND_INTX_DISABLE);
  KEXPECT(!soc_line_asserted(34));
  srvt_pci_write_config(srvt_pci23_controller.bus, PCI_DEVFN(13, 0), 0x04, 2, 0);
  KEXPECT(soc_line_asserted(34));
  zs_ktest_pci_intx(13, 0, 0);
  zs_ktest_pci_clear();
  srvt_docsis_platform = docsis;
  zs_ktest_pci_docsis_wiring(static_cast<int>(docsis));
}

// A bridge card on the first controller takes bus 1 as its secondary bus
// before a controller with the fixed first number 1 comes up: that one's
// root bus takes the next free number instead of being lost.
KTEST(pci_glue, fixed_bus_number_taken_by_a_bridge_card) {
  board_pci_up();
  ktest::fake_host host;
  ktest::fake_function& card = host.add(0, 2);
  card.bridge(0x104c, 0xac23, 0x06040000, 1);
  host.add_behind(card, 0).ids(0x1111, 0x2222, 0x02000000);
  register_fixture_late(host);
  KASSERT(host.ctrl.bus);
  host.root = host.ctrl.bus;
  KEXPECT_EQ(card.cfg[0x19], 1);
  resource mem2 = {0x48100000, 0x481fffff, "second mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  resource io2 = {0x9100, 0x91ff, "second io", IORESOURCE_IO, nullptr, nullptr, nullptr};
  pci_controller second = host.ctrl;
  second.bus = nullptr;
  second.next = nullptr;
  second.mem_resource = &mem2;
  second.io_resource = &io2;
  second.get_busno = [] { return 1; };
  u64 mark = ktest::log_mark();
  register_late(&second);
  KEXPECT(strstr(ktest::log_since(mark), "PCI: bus 01 is in use, the controller's root bus is 02"));
  KEXPECT(second.bus && second.bus->number == 2);
  KEXPECT(pci_find_bus(host.ctrl.index, 1) == host.dev(2)->child_bus);
  unregister_pci_controller(&second);
  unregister_pci_controller(&host.ctrl);
  host.root = nullptr;
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// A card whose ROM header claims 16 KB behind a 2 KB ROM BAR, and says a
// second image follows: the length stops at the window, and the header
// that would lie outside it is never read.
KTEST(pci_glue, lying_rom_image_is_cut_at_the_window) {
  ktest::board_pci_up();
  KASSERT_EQ(zs_ktest_pci_function("slot=11 vendor=0x1B7E device=0x1641 class=0x020000 bar0=mem32:0x1000 "
                                   "rom=0x800 rom_image=0x4000 rom_chained=1"),
             0);
  pci_bus* bus = srvt_pci23_controller.bus;
  pci_rescan_bus(bus);
  pci_dev* d = pci_get_slot(bus, PCI_DEVFN(11, 0));
  KASSERT(d);
  KEXPECT_EQ(pci_enable_device(d), 0);
  size_t size = 0;
  void __iomem* rom = pci_map_rom(d, &size);
  KASSERT(rom);
  KEXPECT_EQ(size, 0x800u);
  KEXPECT_EQ(readb(rom), 0x55);
  pci_unmap_rom(d, rom);
  u32 bar = 0;
  pci_read_config_dword(d, PCI_ROM_ADDRESS, &bar);
  KEXPECT_EQ(bar & PCI_ROM_ADDRESS_ENABLE, 0u);  // the decoder is off again
  pci_disable_device(d);
  pci_dev_put(d);
  pci_stop_and_remove_bus_device(d);
  zs_ktest_pci_clear();
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// The core's quirk rows that act on configuration space, on cards in the
// board's slots: the early fixup clears their BARs first, which these rows
// do not depend on.
KTEST(pci_glue, quirk_rows_on_cards_in_the_slots) {
  ktest::board_pci_up();
  pci_apply_final_quirks();
  struct {
    int slot;
    const char* words;
  } cards[] = {
      {4, "vendor=0x9710 device=0x9835 class=0x070002 subsys_vendor=0x1000 subsys_device=0x0012 bar0=io:8 pin=1"},
      {5, "vendor=0x1B7E device=0x0001 class=0x060000"},
      {14, "vendor=0x15B3 device=0x5a46 class=0x0c0600 bar0=mem32:0x100000 pin=1"},
      {6, "vendor=0x197B device=0x2363 class=0x010185 bar0=io:8 vendor_regs=1"},
      {7, "vendor=0x197B device=0x2365 class=0x010600 bar5=mem32:0x2000 vendor_regs=1"},
  };
  for (auto& c : cards) {
    char words[160];
    snprintf(words, sizeof(words), "slot=%d %s", c.slot, c.words);
    KASSERT_EQ(zs_ktest_pci_function(words), 0);
  }
  pci_bus* bus = srvt_pci23_controller.bus;
  pci_rescan_bus(bus);
  pci_dev* netmos = pci_get_slot(bus, PCI_DEVFN(4, 0));
  pci_dev* host = pci_get_slot(bus, PCI_DEVFN(5, 0));
  pci_dev* mellanox = pci_get_slot(bus, PCI_DEVFN(14, 0));
  KASSERT(netmos && host && mellanox);
  KEXPECT_EQ(netmos->class_, 0x078002u);  // one parallel port and two serial ports: "other"
  KEXPECT_EQ(host->mmio_always_on, 1u);
  KEXPECT_EQ(netmos->mmio_always_on, 0u);
  KEXPECT_EQ(mellanox->broken_parity, 1u);
  KEXPECT_EQ(netmos->broken_parity, 0u);
  // The JMicron rows write the controller's own set-up registers, which
  // the function keeps: the AHCI and PATA split of each model.
  struct {
    int slot;
    u32 conf1, conf5;
  } jmicron[] = {{6, 0x00C2A1B3, 0}, {7, 0x00C2A1B3, 1u << 24}};
  for (auto& j : jmicron) {
    pci_dev* d = pci_get_slot(bus, PCI_DEVFN(j.slot, 0));
    KASSERT(d);
    u32 conf1 = 0, conf5 = 0;
    pci_read_config_dword(d, 0x40, &conf1);
    pci_read_config_dword(d, 0x80, &conf5);
    KEXPECT_EQ(conf1, j.conf1);
    KEXPECT_EQ(conf5, j.conf5);
    pci_dev_put(d);
    pci_stop_and_remove_bus_device(d);
  }
  pci_dev* found[] = {netmos, host, mellanox};
  for (pci_dev* d : found) {
    pci_dev_put(d);
    pci_stop_and_remove_bus_device(d);
  }
  zs_ktest_pci_clear();
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

// A conventional card that offers only the advanced-features FLR is reset
// through it, and comes back with its BAR.
KTEST(pci_glue, advanced_features_reset_of_a_card) {
  ktest::board_pci_up();
  KASSERT_EQ(zs_ktest_pci_function("slot=9 vendor=0x1B7E device=0x1641 class=0x020000 bar0=mem32:0x1000 af=1"), 0);
  pci_bus* bus = srvt_pci23_controller.bus;
  pci_rescan_bus(bus);
  pci_dev* d = pci_get_slot(bus, PCI_DEVFN(9, 0));
  KASSERT(d);
  u32 bar = 0, after = 0;
  pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &bar);
  int rc = -1;
  KEXPECT_EQ(pci_probe_reset_function(d), 0);
  KASSERT(ktest::pci_sleeping([&] { rc = pci_reset_function(d); }));
  KEXPECT_EQ(rc, 0);
  KEXPECT_EQ(zs_ktest_pci_resets(9, 0), 1);
  pci_read_config_dword(d, PCI_BASE_ADDRESS_0, &after);
  KEXPECT_EQ(after, bar);
  pci_dev_put(d);
  pci_stop_and_remove_bus_device(d);
  zs_ktest_pci_clear();
}

}  // namespace
}  // namespace zelvo
