// The capability set-up of a function as it is added, and its undoing when
// the record goes.
#include <zelvo/pci.h>

#include "pci_internal.h"

namespace zelvo {

void pci_pm_init(pci_dev* dev);
int pci_vpd_pci22_init(pci_dev* dev);
void pci_vpd_release(pci_dev* dev);

void pci_init_capabilities(pci_dev* dev) {
  pci_allocate_cap_save_buffers(dev);
  pci_pm_init(dev);
  pci_vpd_pci22_init(dev);
  pci_configure_ari(dev);
  pci_enable_acs(dev);
}

void pci_release_capabilities(pci_dev* dev) {
  pci_vpd_release(dev);
  pci_free_cap_save_buffers(dev);
}

}  // namespace zelvo
