// Mapping a PCI BAR for register access.
#include <zelvo/pci.h>

namespace zelvo {

void __iomem* pci_iomap(pci_dev* dev, int bar, unsigned long maxlen) {
  resource_size_t start = pci_resource_start(dev, bar);
  if (!start) return nullptr;
  resource_size_t len = pci_resource_end(dev, bar) + 1 - start;
  if (!len) return nullptr;
  if (maxlen && maxlen < len) len = static_cast<resource_size_t>(maxlen);

  u32 flags = pci_resource_flags(dev, bar);
  if (flags & IORESOURCE_IO) return __pci_ioport_map(dev, start, len);
  // Memory BARs are mapped uncached whatever their cacheable and
  // prefetchable flags say.
  if (flags & IORESOURCE_MEM) return ioremap_nocache(start, len);
  return nullptr;
}

}  // namespace zelvo
