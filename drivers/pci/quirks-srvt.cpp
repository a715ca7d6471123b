// Quirks of the SoC maker's own Ethernet controllers: VPD reads past the
// first 128 bytes hang one family, and one revision of the other cannot
// take read requests above 2 KB.
#include <zelvo/pci.h>
#include <zelvo/pci_ids.h>

#include "quirks.h"

namespace zelvo {

void quirk_srvt_nxa_limit_vpd(pci_dev* dev) {
  switch (dev->device) {
    case PCI_DEVICE_ID_SRVT_NXA_ETH0:
    case PCI_DEVICE_ID_SRVT_NXA_ETH1:
    case PCI_DEVICE_ID_SRVT_NXA_ETH2:
    case PCI_DEVICE_ID_SRVT_NXA_ETH3:
      break;
    case PCI_DEVICE_ID_SRVT_NXA_ETH4:
      if (dev->revision >> 4) return;  // later steppings read all of it
      break;
    default:
      return;
  }
  if (dev->vpd) pci_vpd_truncate(dev, 128);
}

void quirk_srvt_nxb_limit_mrrs(pci_dev* dev) {
  u8 rev = 0;
  pci_read_config_byte(dev, 0xf4, &rev);
  if (rev != SRVT_NXB_REV_MRRS_LIMITED) return;
  if (pcie_get_readrq(dev) > 2048) pcie_set_readrq(dev, 2048);
}

}  // namespace zelvo
