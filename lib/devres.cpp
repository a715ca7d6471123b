// Register mappings tied to a device: each mapping is recorded as a managed
// resource of the device, so that it is undone when the driver detaches.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/io.h>
#include <zelvo/pci.h>

namespace zelvo {

// ---- Mappings of physical ranges -------------------------------------------

void devm_ioremap_release(device* dev, void* res) { iounmap(*static_cast<void __iomem**>(res)); }

int devm_ioremap_match(device* dev, void* res, void* match_data) {
  return *static_cast<void __iomem**>(res) == match_data;
}

void __iomem* devm_ioremap(device* dev, resource_size_t offset, unsigned long size) {
  auto* ptr = static_cast<void __iomem**>(devres_alloc(devm_ioremap_release, sizeof(void*), GFP_KERNEL));
  if (!ptr) return nullptr;
  void __iomem* addr = ioremap(offset, static_cast<u32>(size));
  if (!addr) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

void __iomem* devm_ioremap_nocache(device* dev, resource_size_t offset, unsigned long size) {
  return devm_ioremap(dev, offset, size);
}

void devm_iounmap(device* dev, void __iomem* addr) {
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
  iounmap(addr);
}

void __iomem* devm_ioremap_resource(device* dev, resource* res) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  const char* name = res->name ? res->name : dev_name(dev);
  if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void __iomem* dest = (res->flags & IORESOURCE_CACHEABLE) ? devm_ioremap(dev, res->start, size)
                                                           : devm_ioremap_nocache(dev, res->start, size);
  if (!dest) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    __devm_release_region(dev, &iomem_resource, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest;
}

void __iomem* devm_request_and_ioremap(device* dev, resource* res) {
  void __iomem* dest = devm_ioremap_resource(dev, res);
  return IS_ERR(dest) ? nullptr : dest;
}

// ---- Port mappings -----------------------------------------------------------

void devm_ioport_map_release(device* dev, void* res) { ioport_unmap(*static_cast<void __iomem**>(res)); }

int devm_ioport_map_match(device* dev, void* res, void* match_data) {
  return *static_cast<void __iomem**>(res) == match_data;
}

void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr) {
  auto* ptr = static_cast<void __iomem**>(devres_alloc(devm_ioport_map_release, sizeof(void*), GFP_KERNEL));
  if (!ptr) return nullptr;
  void __iomem* addr = ioport_map(port, nr);
  if (!addr) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

void devm_ioport_unmap(device* dev, void __iomem* addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// ---- Managed BAR table of a PCI device ---------------------------------------

namespace {
struct pcim_iomap_devres {
  void __iomem* table[PCIM_IOMAP_MAX];
};

pci_dev* pci_dev_of(device* dev) { return reinterpret_cast<pci_dev*>(dev); }  // dev is its first member
}  // namespace

void pcim_iomap_release(device* gendev, void* res) {
  auto* dr = static_cast<pcim_iomap_devres*>(res);
  for (int i = 0; i < PCIM_IOMAP_MAX; ++i)
    if (dr->table[i]) pci_iounmap(pci_dev_of(gendev), dr->table[i]);
}

void __iomem* const* pcim_iomap_table(pci_dev* pdev) {
  auto* dr = static_cast<pcim_iomap_devres*>(devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr));
  if (dr) return dr->table;
  void* fresh = devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL);
  if (!fresh) return nullptr;
  dr = static_cast<pcim_iomap_devres*>(devres_get(&pdev->dev, fresh, nullptr, nullptr));
  return dr->table;
}

void __iomem* pcim_iomap(pci_dev* pdev, int bar, unsigned long maxlen) {
  BUG_ON(bar < 0 || bar >= PCIM_IOMAP_MAX);
  auto** tbl = const_cast<void __iomem**>(pcim_iomap_table(pdev));
  if (!tbl || tbl[bar]) return nullptr;  // never map a BAR twice
  tbl[bar] = pci_iomap(pdev, bar, maxlen);
  return tbl[bar];
}

void pcim_iounmap(pci_dev* pdev, void __iomem* addr) {
  pci_iounmap(pdev, addr);
  auto** tbl = const_cast<void __iomem**>(pcim_iomap_table(pdev));
  if (!tbl) return;
  for (int i = 0; i < PCIM_IOMAP_MAX; ++i) {
    if (tbl[i] == addr) {
      tbl[i] = nullptr;
      return;
    }
  }
  WARN_ON(1);
}

int pcim_iomap_regions(pci_dev* pdev, int mask, const char* name) {
  void __iomem* const* iomap = pcim_iomap_table(pdev);
  if (!iomap) return -ENOMEM;

  int rc = 0;
  int i = 0;
  for (; i <= PCI_STD_RESOURCE_END; ++i) {
    if (!(mask & (1 << i))) continue;
    if (!pci_resource_len(pdev, i)) {
      rc = -EINVAL;
      break;
    }
    rc = pci_request_region(pdev, i, name);
    if (rc) break;
    if (!pcim_iomap(pdev, i, 0)) {
      pci_release_region(pdev, i);
      rc = -ENOMEM;
      break;
    }
  }
  if (!rc) return 0;

  // Undo the BARs before the failing one, the highest first.
  while (--i >= 0) {
    if (!(mask & (1 << i))) continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
  return rc;
}

int pcim_iomap_regions_request_all(pci_dev* pdev, int mask, const char* name) {
  int request_mask = ((1 << 6) - 1) & ~mask;
  int rc = pci_request_selected_regions(pdev, request_mask, name);
  if (rc) return rc;
  rc = pcim_iomap_regions(pdev, mask, name);
  if (rc) pci_release_selected_regions(pdev, request_mask);
  return rc;
}

void pcim_iounmap_regions(pci_dev* pdev, int mask) {
  void __iomem* const* iomap = pcim_iomap_table(pdev);
  if (!iomap) return;
  for (int i = 0; i <= PCI_STD_RESOURCE_END; ++i) {
    if (!(mask & (1 << i))) continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
}

}  // namespace zelvo
