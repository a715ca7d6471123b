// The board's PCI glue: configuration access, interrupt routing, the early
// fixup, the option hook and DMA translation.
#include <asm/io.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>

#include "pci-vodedav.h"

namespace zelvo {
namespace {

KTEST(pci_glue, ioremap_reaches_pci_windows) {
  void __iomem* regs = ioremap_nocache(0xF0600000, 12);
  KASSERT(regs != nullptr);
  writel(0x2000, static_cast<u8 __iomem*>(regs) + 4);
  KEXPECT_EQ(readl(static_cast<u8 __iomem*>(regs) + 4), 0x2000u);
  KEXPECT_EQ(readl(static_cast<u8 __iomem*>(regs) + 8), 0xffffffffu);  // an empty slot
  iounmap(regs);
}

}  // namespace
}  // namespace zelvo
