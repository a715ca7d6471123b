// The MIPS side of PCI BAR mapping: I/O BARs are windows of the
// controller's memory-mapped port space; unmapping goes through the board's
// direct windows first.
#include <zelvo/kernel.h>
#include <zelvo/panic.h>
#include <zelvo/pci.h>

namespace zelvo {

namespace {
// Where the warning below sends whoever meets it.
constexpr char PLATFORM_CONTACT[] = "<platform-support@zelvo.example>";
}  // namespace

void __iomem* __pci_ioport_map(pci_dev* dev, unsigned long port, unsigned int nr) {
  auto* ctrl = static_cast<pci_controller*>(dev->bus->host_data);
  if (!ctrl->io_map_base) {
    // A single port space would do; with several PCI domains each needs its
    // own window, and guessing one would corrupt data.
    pci_bus* root = dev->bus;
    while (root->parent) root = root->parent;
    ctrl->io_map_base = mips_io_port_base;
    char name[16];
    snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(root), root->number);
    printk(KERN_WARNING "io_map_base of root PCI bus %s unset.  Trying to continue but you better\n"
                        "fix this issue or report it to %s or your vendor.\n",
           name, PLATFORM_CONTACT);
    panic("To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
  }
  return from_kaddr(ctrl->io_map_base + static_cast<u32>(port));
}

void pci_iounmap(pci_dev* dev, void __iomem* cookie) { iounmap(cookie); }

}  // namespace zelvo
