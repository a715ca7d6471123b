// The "pci=" boot option and the resource-alignment list, which can also be
// replaced at run time through /sys/bus/pci/resource_alignment.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

#include "pci_internal.h"

namespace zelvo {

u32 pci_cardbus_io_size = 256, pci_cardbus_mem_size = 64u << 20;
u32 pci_hotplug_io_size = 256, pci_hotplug_mem_size = 2u << 20;
int pcie_bus_config;
bool pcie_ari_disabled;
int pci_domains_supported = 1;

namespace {

constexpr int RESOURCE_ALIGNMENT_PARAM_SIZE = 4096;
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
spinlock resource_alignment_lock;

bool prefix(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

void pci_core_keyword(char* str) {
  if (!strcmp(str, "nomsi") || !strcmp(str, "noaer") || prefix(str, "ecrc=")) return;
  if (prefix(str, "realloc=")) pci_realloc_get_opt(str + 8);
  else if (prefix(str, "realloc")) pci_realloc_get_opt("on");
  else if (!strcmp(str, "nodomains")) pci_domains_supported = 0;
  else if (prefix(str, "noari")) pcie_ari_disabled = true;
  else if (prefix(str, "cbiosize=")) pci_cardbus_io_size = static_cast<u32>(memparse(str + 9, nullptr));
  else if (prefix(str, "cbmemsize=")) pci_cardbus_mem_size = static_cast<u32>(memparse(str + 10, nullptr));
  else if (prefix(str, "resource_alignment="))
    pci_set_resource_alignment_param(str + 19, strlen(str + 19));
  else if (prefix(str, "hpiosize=")) pci_hotplug_io_size = static_cast<u32>(memparse(str + 9, nullptr));
  else if (prefix(str, "hpmemsize=")) pci_hotplug_mem_size = static_cast<u32>(memparse(str + 10, nullptr));
  else if (prefix(str, "pcie_bus_tune_off")) pcie_bus_config = 0;
  else if (prefix(str, "pcie_bus_safe")) pcie_bus_config = 1;
  else if (prefix(str, "pcie_bus_perf")) pcie_bus_config = 2;
  else if (prefix(str, "pcie_bus_peer2peer")) pcie_bus_config = 3;
  else if (prefix(str, "pcie_scan_all")) pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
  else printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
}

}  // namespace

int pci_setup(char* str) {
  while (str) {
    char* k = strchr(str, ',');
    if (k) *k++ = 0;
    if (*str) {
      char* rest = pcibios_setup(str);
      if (rest && *rest) pci_core_keyword(rest);
    }
    str = k;
  }
  return 0;
}
early_param("pci", pci_setup);

size_t pci_set_resource_alignment_param(const char* buf, size_t count) {
  if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1) count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
  spin_lock(&resource_alignment_lock);
  size_t n = 0;
  while (n < count && buf[n]) {
    resource_alignment_param[n] = buf[n];
    ++n;
  }
  resource_alignment_param[count] = 0;
  if (n < count) resource_alignment_param[n] = 0;
  spin_unlock(&resource_alignment_lock);
  return count;
}

size_t pci_get_resource_alignment_param(char* buf, size_t size) {
  spin_lock(&resource_alignment_lock);
  size_t n = static_cast<size_t>(snprintf(buf, size, "%s", resource_alignment_param));
  spin_unlock(&resource_alignment_lock);
  return n;
}

// The alignment the list gives the device, or 0. An order too large for a
// 32-bit address makes the entry unusable rather than a shift past the word.
u32 pci_specified_resource_alignment(pci_dev* dev) {
  u32 align = 0;
  spin_lock(&resource_alignment_lock);
  const char* p = resource_alignment_param;
  while (*p) {
    int order = -1, count = 0;
    if (sscanf(p, "%d%n", &order, &count) == 1 && p[count] == '@') p += count + 1;
    else order = -1;
    u32 seg, bus, slot, func;
    if (sscanf(p, "%x:%x:%x.%x%n", &seg, &bus, &slot, &func, &count) != 4) {
      seg = 0;
      if (sscanf(p, "%x:%x.%x%n", &bus, &slot, &func, &count) != 3) {
        printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
        break;
      }
    }
    p += count;
    if (seg == static_cast<u32>(pci_domain_nr(dev->bus)) && bus == dev->bus->number && slot == PCI_SLOT(dev->devfn) &&
        func == PCI_FUNC(dev->devfn)) {
      if (order < 0) align = 4096;
      else if (order < 32) align = 1u << order;
      else printk(KERN_ERR "PCI: resource_alignment order %d is too large\n", order);
      break;
    }
    if (*p != ';' && *p != ',') break;
    ++p;
  }
  spin_unlock(&resource_alignment_lock);
  return align;
}

void pci_reassigndev_resource_alignment(pci_dev* dev) {
  u32 align = pci_specified_resource_alignment(dev);
  if (!align) return;
  if (dev->header_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
    dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
    return;
  }
  dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  pci_write_config_word(dev, PCI_COMMAND, static_cast<u16>(cmd & ~PCI_COMMAND_MEMORY));
  for (int i = 0; i <= PCI_ROM_RESOURCE; ++i) {
    resource* r = &dev->resource[i];
    if (!(r->flags & IORESOURCE_MEM)) continue;
    u32 size = resource_size(r);
    if (size < align) {
      size = align;
      dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i, static_cast<unsigned long long>(size));
    }
    r->start = 0;
    r->end = size - 1;
  }
  // A bridge's memory windows are sized again around what moved, and
  // closed until they are placed.
  if (dev->header_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
    for (int i = PCI_BRIDGE_RESOURCES; i < PCI_BRIDGE_RESOURCES + PCI_BRIDGE_RESOURCE_NUM; ++i) {
      resource* r = &dev->resource[i];
      if (!(r->flags & IORESOURCE_MEM)) continue;
      r->end = resource_size(r) - 1;
      r->start = 0;
    }
    pci_disable_bridge_window(dev);
  }
}

namespace {

long pci_resource_alignment_show(bus_type*, char* buf) {
  return static_cast<long>(pci_get_resource_alignment_param(buf, 4096));
}

long pci_resource_alignment_store(bus_type*, const char* buf, size_t count) {
  return static_cast<long>(pci_set_resource_alignment_param(buf, count));
}

bus_attribute bus_attr_resource_alignment = {{"resource_alignment", 0644}, pci_resource_alignment_show,
                                             pci_resource_alignment_store};

}  // namespace

int pci_resource_alignment_sysfs_init() { return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment); }
late_initcall(pci_resource_alignment_sysfs_init);

}  // namespace zelvo
