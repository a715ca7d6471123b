// Claiming a function's BAR regions for a driver, selecting BARs by kind,
// mapping them and finding their registers, on the software host bridge.
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

KTEST(pci_regions, claims_selection_mapping_and_registers) {
  fake_host host;
  fake_function& f = host.add(0, 1);
  f.ids(0x1111, 0x2222, 0x02000000);
  f.bar(0, 0x1000, 0);
  f.bar(1, 0x100, 1);  // I/O
  f.bar(2, 0x1000, 0);
  f.bar(3, 0x1000, 0);
  f.rom(0x800);
  KASSERT(host.scan());
  pci_dev* dev = host.dev(1);
  KASSERT(pci_resource_start(dev, 3));

  KEXPECT_EQ(pci_select_bars(dev, IORESOURCE_MEM), 0x4d);  // BARs 0, 2, 3 and the ROM
  KEXPECT_EQ(pci_select_bars(dev, IORESOURCE_IO), 0x02);

  // Another owner holds BAR 3: nothing stays claimed.
  resource* taken = __request_region(&iomem_resource, pci_resource_start(dev, 3), 0x1000, "taken", 0);
  KASSERT(taken);
  KEXPECT_EQ(pci_request_regions(dev, "drv"), -EBUSY);
  for (int bar = 0; bar < 3; ++bar) KEXPECT_EQ(pci_request_region(dev, bar, "again"), 0);
  for (int bar = 0; bar < 3; ++bar) pci_release_region(dev, bar);
  __release_region(&iomem_resource, pci_resource_start(dev, 3), 0x1000);
  KEXPECT_EQ(pci_request_regions_exclusive(dev, "drv"), 0);
  KEXPECT_EQ(pci_request_region(dev, 2, "second"), -EBUSY);
  pci_release_regions(dev);
  KEXPECT_EQ(pci_request_regions(dev, "drv"), 0);
  pci_release_regions(dev);

  KEXPECT(!pci_ioremap_bar(dev, 1));  // an I/O BAR is not mapped

  pci_bar_type kind = pci_bar_io;
  KEXPECT_EQ(pci_resource_bar(dev, 4, &kind), 0x20);
  KEXPECT_EQ(kind, pci_bar_unknown);
  KEXPECT_EQ(pci_resource_bar(dev, PCI_ROM_RESOURCE, &kind), 0x30);
  KEXPECT_EQ(kind, pci_bar_mem32);
  KEXPECT_EQ(pci_resource_bar(dev, PCI_ROM_RESOURCE + 1, &kind), 0);

  KEXPECT_EQ(pci_set_dma_max_seg_size(dev, 4096), 0);
  KEXPECT_EQ(dev->dma_parms.max_segment_size, 4096u);
  KEXPECT_EQ(pci_set_dma_seg_boundary(dev, 0xffff), 0);
  KEXPECT_EQ(dev->dma_parms.segment_boundary_mask, 0xffffu);
}

}  // namespace
}  // namespace zelvo
