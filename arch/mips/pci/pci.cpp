// The architecture's side of PCI: host controllers registered by the board,
// their scan at start-up, where devices' BARs may go, enabling decoding,
// mapping BARs into programs, and the "pci=" hook.
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/pci.h>
#include <asm/pgtable-bits.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

namespace zelvo {

u32 PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;
int pci_initialized;
int pci_dma_bus_is_phys;
u8 pci_dfl_cache_line_size = 8;  // words, until the board reads the CPU's line size
char* (*pcibios_plat_setup)(char* str);

namespace {

pci_controller* hose_head;
pci_controller** hose_tail = &hose_head;
mutex pci_scan_mutex;
int next_busno;
int need_domain_info;

}  // namespace

void pcibios_scanbus(pci_controller* hose) {
  if (!hose->iommu) pci_dma_bus_is_phys = 1;
  if (hose->get_busno) {
    // A controller's fixed first number may already be the secondary bus of
    // a bridge card on an earlier controller: then it takes the next free one.
    int want = hose->get_busno();
    if (!pci_find_bus(hose->index, want)) {
      next_busno = want;
    } else {
      while (next_busno < 0xff && pci_find_bus(hose->index, next_busno)) ++next_busno;
      printk(KERN_INFO "PCI: bus %02x is in use, the controller's root bus is %02x\n", want, next_busno);
    }
  }
  list_head resources = {&resources, &resources};
  pci_add_resource_offset(&resources, hose->mem_resource, hose->mem_offset);
  pci_add_resource_offset(&resources, hose->io_resource, hose->io_offset);
  pci_bus* bus = pci_scan_root_bus(nullptr, next_busno, hose->pci_ops, hose, &resources);
  hose->bus = bus;
  need_domain_info = need_domain_info || hose->index;
  hose->need_domain_info = need_domain_info;
  if (!bus) {
    pci_free_resource_list(&resources);
    return;
  }
  next_busno = bus->busn_res.end + 1;
  // No hose runs out of 8-bit bus numbers: start again in a new domain.
  if (next_busno > 224) {
    next_busno = 0;
    need_domain_info = 1;
  }
  if (!(pci_flags & PCI_PROBE_ONLY)) {
    pci_bus_size_bridges(bus);
    pci_bus_assign_resources(bus);
    pci_enable_bridges(bus);
  }
}

void register_pci_controller(pci_controller* hose) {
  resource* parent = &iomem_resource;
  if (request_resource(parent, hose->mem_resource) < 0) goto out;
  if (request_resource(&ioport_resource, hose->io_resource) < 0) {
    release_resource(hose->mem_resource);
    goto out;
  }
  *hose_tail = hose;
  hose_tail = &hose->next;
  if (!hose->io_map_base) printk(KERN_WARNING "registering PCI controller with io_map_base unset\n");
  // A controller that comes after the start-up scan is scanned at once.
  if (pci_initialized) {
    mutex_lock(&pci_scan_mutex);
    pcibios_scanbus(hose);
    mutex_unlock(&pci_scan_mutex);
  }
  return;
out:
  printk(KERN_WARNING "Skipping PCI bus scan due to resource conflict\n");
}

// Takes a controller out again: its root bus with every function, its
// windows, its place in the list.
void unregister_pci_controller(pci_controller* hose) {
  for (pci_controller** p = &hose_head; *p; p = &(*p)->next) {
    if (*p != hose) continue;
    *p = hose->next;
    if (hose_tail == &hose->next) hose_tail = p;
    break;
  }
  hose->next = nullptr;
  if (hose->bus) pci_remove_root_bus(hose->bus);
  hose->bus = nullptr;
  release_resource(hose->io_resource);
  release_resource(hose->mem_resource);
}

int pcibios_init() {
  const cpuinfo_mips& c = cpu_data[0];
  u32 line = !(c.tcache.flags & MIPS_CACHE_NOT_PRESENT) && c.tcache.line_size ? c.tcache.line_size
             : !(c.scache.flags & MIPS_CACHE_NOT_PRESENT) && c.scache.line_size ? c.scache.line_size
                                                                                 : c.dcache.line_size;
  BUG_ON(!line);
  pci_dfl_cache_line_size = static_cast<u8>(line >> 2);
  for (pci_controller* hose = hose_head; hose; hose = hose->next) pcibios_scanbus(hose);
  pci_fixup_irqs(pci_common_swizzle, pcibios_map_irq);
  pci_initialized = 1;
  return 0;
}
subsys_initcall(pcibios_init);

resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t, resource_size_t) {
  auto* dev = static_cast<pci_dev*>(data);
  auto* hose = static_cast<pci_controller*>(dev->host_data);
  resource_size_t start = res->start;
  if (res->flags & IORESOURCE_IO) {
    if (start < PCIBIOS_MIN_IO + hose->io_resource->start) start = PCIBIOS_MIN_IO + hose->io_resource->start;
    // Keep clear of the ISA aliases of the first 256 ports.
    if (start & 0x300) start = (start + 0x3ff) & ~0x3ffu;
  } else if (res->flags & IORESOURCE_MEM) {
    if (start < PCIBIOS_MIN_MEM + hose->mem_resource->start) start = PCIBIOS_MIN_MEM + hose->mem_resource->start;
  }
  return start;
}

int pcibios_enable_device(pci_dev* dev, int mask) {
  u16 cmd = 0;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  u16 old = cmd;
  for (int idx = 0; idx < PCI_BRIDGE_RESOURCES + 4 && idx < DEVICE_COUNT_RESOURCE; ++idx) {
    if (!(mask & (1 << idx))) continue;
    resource* r = &dev->resource[idx];
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) continue;
    if (idx == PCI_ROM_RESOURCE && !(r->flags & PCI_ROM_ADDRESS_ENABLE)) continue;
    if (!r->start && r->end) {
      printk(KERN_ERR "PCI: Device %s not available because of resource collisions\n", pci_name(dev));
      return -EINVAL;
    }
    if (r->flags & IORESOURCE_IO) cmd |= PCI_COMMAND_IO;
    if (r->flags & IORESOURCE_MEM) cmd |= PCI_COMMAND_MEMORY;
  }
  if (cmd != old) {
    printk("PCI: Enabling device %s (%04x -> %04x)\n", pci_name(dev), old, cmd);
    pci_write_config_word(dev, PCI_COMMAND, cmd);
  }
  return pcibios_plat_dev_init(dev);
}

void pcibios_fixup_bus(pci_bus* bus) {
  if (!(pci_flags & PCI_PROBE_ONLY)) return;
  pci_dev* dev = bus->self;
  if (dev && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) pci_read_bridge_bases(bus);
}

int pci_mmap_page_range(pci_dev*, vm_area_struct* vma, pci_mmap_state mmap_state, int) {
  if (mmap_state == pci_mmap_io) return -EINVAL;
  u32 shift = current_pte_layout().cache_shift;
  vma->vm_page_prot = (vma->vm_page_prot & ~(7u << shift)) | _cache_uncached();
  return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

char* pcibios_setup(char* str) { return pcibios_plat_setup ? pcibios_plat_setup(str) : str; }

}  // namespace zelvo
